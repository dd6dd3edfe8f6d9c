/*
 * Drives the speech asset functions against a fake speech system: listing locales, asking a status
 * and preparing models. Each operation is spawned on a manual loop that runs until idle, and its
 * result is read afterwards. The fake is set up through its statuses, equivalents and installation
 * outcomes, and its call log shows which locales were touched and in what order. Progress lines
 * and a service error are collected together, because a preparation can report progress and still
 * fail.
 */
#include <gtest/gtest.h>

#include "ServiceTestSupport.hpp"
#include "SpeechTestSupport.hpp"
#include "SystemSpeech/SpeechAssets.hpp"
#include "speech/FakeSpeech.h"

using namespace TavikServices;
using namespace TavikServices::testing;
using tavik::platform::speech::AssetStatus;
using tavik::platform::speech::FakeSpeechSystem;

namespace {

struct Prepared {
    std::vector<std::string> lines;
    std::optional<ServiceError> error;
};

// The receiver writes into `out` by reference, so the operation has to finish before this function
// returns; the check on `isDone` covers that. Only a ServiceError is kept as a result, and another
// exception reaches the test and fails it.
Prepared prepareOn(std::shared_ptr<FakeSpeechSystem> system, std::vector<std::string> locales, bool allowDownload) {
    ManualLoop loop;
    Prepared out;
    auto receiver = [&out](const std::string& line) { out.lines.push_back(line); };
    auto task = spawn(loop.executor, SystemSpeechAssets::prepare(std::move(locales), allowDownload, receiver, system));
    loop.run();
    EXPECT_TRUE(task.isDone());
    try {
        task.result();
    } catch (const ServiceError& error) {
        out.error = error;
    }
    return out;
}

// An exception from the operation comes out of `result()`. The loop must be run first, since
// nothing starts the work on its own.
template <class T>
T resultOf(Async<T> operation) {
    ManualLoop loop;
    auto task = spawn(loop.executor, std::move(operation));
    loop.run();
    return task.result();
}

std::shared_ptr<FakeSpeechSystem> fakeSystem(std::map<std::string, AssetStatus> statuses) {
    auto fake = std::make_shared<FakeSpeechSystem>();
    fake->statuses = std::move(statuses);
    return fake;
}

} // namespace

TEST(SpeechAssetsTest, LocalesAreSortedAndStatusIsTheServingLocales) {
    auto fake = fakeSystem({{"zh-CN", AssetStatus::supported}, {"en-US", AssetStatus::installed}});
    // The status map has no entry for "en_us"; the answer comes from the locale that serves it,
    // "en-US".
    fake->equivalents["en_us"] = "en-US";
    EXPECT_EQ(resultOf(SystemSpeechAssets::locales(fake)), (std::vector<std::string>{"en-US", "zh-CN"}));
    EXPECT_EQ(resultOf(SystemSpeechAssets::status("en_us", fake)), AssetStatus::installed);
    EXPECT_EQ(resultOf(SystemSpeechAssets::status("zh-CN", fake)), AssetStatus::supported);
    EXPECT_EQ(resultOf(SystemSpeechAssets::status("xx-XX", fake)), AssetStatus::unsupported);

    // The statuses stay as they were, with en-US installed. Availability is checked ahead of them,
    // so the list is empty, the status is unsupported and preparation fails even with downloads
    // allowed.
    fake->isAvailable = false;
    EXPECT_TRUE(resultOf(SystemSpeechAssets::locales(fake)).empty());
    EXPECT_EQ(resultOf(SystemSpeechAssets::status("en-US", fake)), AssetStatus::unsupported);
    auto unavailable = prepareOn(fake, {"en-US"}, true);
    ASSERT_TRUE(unavailable.error);
    EXPECT_EQ(unavailable.error->description(), "speech_unavailable: PocketSphinx is not available on this computer");
}

// The request names zh-CN first and en-US twice, yet en-US is handled first and once: the locales
// are sorted and duplicates dropped. Each locale is reserved before its status is asked.
TEST(SpeechAssetsTest, PrepareChecksEachDistinctLocaleInOrderAndAsksTheStatusTwice) {
    auto fake = fakeSystem({{"zh-CN", AssetStatus::installed}, {"en-US", AssetStatus::installed}});
    auto prepared = prepareOn(fake, {"zh-CN", "en-US", "en-US"}, false);
    EXPECT_FALSE(prepared.error);
    EXPECT_EQ(prepared.lines, (std::vector<std::string>{"PocketSphinx en-US: using the installed model",
                                                        "PocketSphinx zh-CN: using the installed model"}));
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"reserve en-US", "status en-US", "status en-US", "reserve zh-CN",
                                                       "status zh-CN", "status zh-CN"}));

    // An empty list succeeds without a call to the speech system.
    auto none = fakeSystem({});
    auto empty = prepareOn(none, {}, true);
    EXPECT_FALSE(empty.error);
    EXPECT_TRUE(empty.lines.empty());
    EXPECT_TRUE(none->calls().empty());
}

TEST(SpeechAssetsTest, MissingAssetsAreRefusedOrReportedNotReady) {
    struct Case {
        const char* name;
        bool allowDownload;
        std::optional<AssetStatus> installs; // the platform offers an installation request
        std::vector<std::string> lines;
        std::optional<std::string> error;
    };
    // `installs` decides how far each case gets. With no value no installation is offered, which
    // ends in the same error as downloads off. With `supported` the progress line is already out
    // when the second look at the status fails. With `installed` the work goes on to zh-CN.
    const Case cases[] = {
        {"downloads off", false, std::nullopt, {}, "speech_assets_missing: PocketSphinx en-US: supported; this computer has no speech model for en-US and nothing can be downloaded"},
        {"no installation request", true, std::nullopt, {},
         "speech_assets_missing: PocketSphinx en-US: supported; this computer has no speech model for en-US and nothing can be downloaded"},
        {"an installation that does not install", true, AssetStatus::supported,
         {"PocketSphinx en-US: preparing the model (supported); existing downloads are reused"},
         "speech_assets_missing: PocketSphinx en-US is not ready after preparation: supported"},
        {"installation succeeds", true, AssetStatus::installed,
         {"PocketSphinx en-US: preparing the model (supported); existing downloads are reused",
          "PocketSphinx zh-CN: using the installed model"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = fakeSystem({{"en-US", AssetStatus::supported}, {"zh-CN", AssetStatus::installed}});
        // The caller asks for "en", but the messages and the error arguments name the resolved
        // locale, "en-US".
        fake->equivalents["en"] = "en-US";
        if (c.installs) fake->afterInstallation["en-US"] = *c.installs;
        auto prepared = prepareOn(fake, {"en", "zh-CN"}, c.allowDownload);
        EXPECT_EQ(prepared.lines, c.lines);
        if (c.error) {
            ASSERT_TRUE(prepared.error);
            EXPECT_EQ(prepared.error->description(), *c.error);
            EXPECT_EQ(prepared.error->arguments()->at("language"), "en-US");
            EXPECT_EQ(prepared.error->arguments()->at("status"), "supported");
            // Locales after the failing one are not touched.
            for (const auto& call : fake->calls()) EXPECT_EQ(call.find("zh-CN"), std::string::npos) << call;
        } else {
            EXPECT_FALSE(prepared.error.has_value());
        }
    }
}

// No serving locale exists here, so the error can only name what the caller wrote, "en_GB",
// underscore included. The arguments hold the language alone, with no status.
TEST(SpeechAssetsTest, UnsupportedLocaleCarriesTheCallersIdentifier) {
    auto fake = fakeSystem({{"en-US", AssetStatus::installed}});
    auto prepared = prepareOn(fake, {"en_GB"}, true);
    ASSERT_TRUE(prepared.error);
    EXPECT_EQ(prepared.error->description(), "unsupported_locale: PocketSphinx has no model for en_GB");
    EXPECT_EQ(prepared.error->arguments(), (ServiceError::Arguments{{"language", "en_GB"}}));
}
