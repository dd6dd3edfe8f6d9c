#include "translation/ApertiumModes.h"
#include "translation/FakeSystemTranslator.h"
#include "translation/SystemTranslator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace tavik::platform;
namespace ap = tavik::platform::apertium;

namespace {

// Waits for one Done callback, from whatever thread it comes.
struct Waiter {
    std::mutex mutex;
    std::condition_variable signal;
    bool done = false;
    std::string text;
    std::optional<TranslationFailure> failure;

    TranslatorSession::Done callback() {
        return [this](std::string t, std::optional<TranslationFailure> f) {
            std::lock_guard lock(mutex);
            text = std::move(t);
            failure = std::move(f);
            done = true;
            signal.notify_all();
        };
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return signal.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
};

// A modes directory holding the given mode names (empty files: only their names are read).
struct ModesDirectory {
    std::filesystem::path path;
    explicit ModesDirectory(const std::vector<std::string>& names) {
        path = std::filesystem::temp_directory_path() / ("tavik-modes-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        for (const auto& name : names) std::ofstream(path / name) << "";
    }
    ~ModesDirectory() { std::filesystem::remove_all(path); }
};

} // namespace

TEST(ApertiumModesTest, ParsesTranslationModesOnly) {
    struct Case {
        std::string name;
        std::optional<std::string> source, sourceVariant, target, targetVariant;
    };
    const std::vector<Case> cases = {
        {"eng-spa", "eng", "", "spa", ""},
        {"spa-eng_US", "spa", "", "eng", "US"},
        {"fr-es", "fr", "", "es", ""},
        {"eco-es-fr", std::nullopt, {}, {}, {}},
        {"eng", std::nullopt, {}, {}, {}},
        {"eng-spa_", std::nullopt, {}, {}, {}},
        {"eng-SPA", std::nullopt, {}, {}, {}},
        {"e-spa", std::nullopt, {}, {}, {}},
        {"eng-spa;rm", std::nullopt, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto mode = ap::parseMode(c.name);
        ASSERT_EQ(mode.has_value(), c.source.has_value()) << c.name;
        if (!mode) continue;
        EXPECT_EQ(mode->source.code, *c.source);
        EXPECT_EQ(mode->source.variant, *c.sourceVariant);
        EXPECT_EQ(mode->target.code, *c.target);
        EXPECT_EQ(mode->target.variant, *c.targetVariant);
    }
}

TEST(ApertiumModesTest, LocalesPickTheBestInstalledMode) {
    std::vector<ap::Mode> modes;
    for (const char* name : {"eng-spa", "spa-eng", "spa-eng_US", "fr-es", "cat-spa_valencia"}) modes.push_back(*ap::parseMode(name));
    struct Case {
        std::string source, target;
        std::optional<std::string> mode;
    };
    const std::vector<Case> cases = {
        {"en-US", "es-ES", "eng-spa"},   {"en_GB", "es", "eng-spa"},       {"es-ES", "en-US", "spa-eng_US"},
        {"es", "en-GB", "spa-eng"},      {"fr-FR", "es-MX", "fr-es"},      {"es", "fr", std::nullopt},
        {"", "es", std::nullopt},        {"ca", "es", "cat-spa_valencia"}, {"eng", "spa", "eng-spa"},
    };
    for (const auto& c : cases) {
        auto mode = ap::bestMode(modes, c.source, c.target);
        EXPECT_EQ(mode ? std::optional<std::string>(mode->name) : std::nullopt, c.mode) << c.source << " " << c.target;
    }
}

TEST(ApertiumModesTest, PackagesDecideWhatIsSupported) {
    EXPECT_EQ(ap::packageFor("en", "es"), "apertium-eng-spa");
    EXPECT_EQ(ap::packageFor("es", "en"), "apertium-eng-spa");
    EXPECT_EQ(ap::packageFor("nn", "nb"), "apertium-nno-nob");
    EXPECT_FALSE(ap::packageFor("en", "ja"));
    const auto languages = ap::packagedLanguages();
    EXPECT_NE(std::find(languages.begin(), languages.end(), "es"), languages.end());
    EXPECT_EQ(std::find(languages.begin(), languages.end(), "spa"), languages.end());
}

TEST(ApertiumTranslatorTest, StatusFollowsInstalledModesAndPackages) {
    ModesDirectory modes({"eng-spa.mode", "README", "eco-es-fr.mode"});
    auto translator = makeApertiumTranslator(ApertiumOptions{"/usr/bin/apertium", modes.path.string(), 1 << 20});
    EXPECT_EQ(translator->status("en-US", "es-ES"), TranslationPairStatus::installed);
    EXPECT_EQ(translator->status("es-ES", "en-US"), TranslationPairStatus::supported);
    EXPECT_EQ(translator->status("en-US", "ja-JP"), TranslationPairStatus::unsupported);
    EXPECT_EQ(translator->configuration("es", "en").package, "apertium-eng-spa");
    EXPECT_FALSE(translator->makeSession("es", "en"));
    EXPECT_TRUE(translator->makeSession("en", "es"));

    auto missing = makeApertiumTranslator(ApertiumOptions{"/usr/bin/apertium", (modes.path / "none").string(), 1 << 20});
    EXPECT_EQ(missing->status("en", "es"), TranslationPairStatus::supported);
}

TEST(ApertiumTranslatorTest, TranslatesWithTheInstalledEnglishSpanishPair) {
    auto translator = makeApertiumTranslator();
    ASSERT_EQ(translator->status("en-US", "es-ES"), TranslationPairStatus::installed)
        << "scripts/setup installs apertium-eng-spa";
    auto session = translator->makeSession("en-US", "es-ES");
    ASSERT_TRUE(session);
    Waiter waiter;
    session->translate("Good morning. How are you?", waiter.callback());
    ASSERT_TRUE(waiter.wait());
    ASSERT_FALSE(waiter.failure) << waiter.failure->code;
    EXPECT_NE(waiter.text.find("Buenos d\xC3\xAD" "as"), std::string::npos) << waiter.text;
}

TEST(ApertiumTranslatorTest, DroppedWordsLeaveNoDoubleSpaces) {
    // Spanish drops the subject pronoun "it"; the translator's gap and final line break are tidied.
    auto session = makeApertiumTranslator()->makeSession("en-US", "es-ES");
    ASSERT_TRUE(session);
    Waiter waiter;
    session->translate("are the it is a short", waiter.callback());
    ASSERT_TRUE(waiter.wait());
    ASSERT_FALSE(waiter.failure) << waiter.failure->code;
    EXPECT_EQ(waiter.text, "Es el es a escaso");
}

TEST(ApertiumTranslatorTest, FailuresOfTheProcessAreReported) {
    ModesDirectory modes({"eng-spa.mode"});
    struct Case {
        std::string executable;
        std::size_t limit;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"/nonexistent/apertium", 1 << 20, "translation_process"},
        {"/bin/false", 1 << 20, "translation_process"},
        {"/usr/bin/apertium", 4, "translation_output"}, // the mode file is empty: the real modes are used
    };
    for (const auto& c : cases) {
        auto translator = makeApertiumTranslator(ApertiumOptions{c.executable, c.limit == 4 ? "/usr/share/apertium/modes" : modes.path.string(), c.limit});
        auto session = translator->makeSession("en", "es");
        ASSERT_TRUE(session) << c.executable;
        Waiter waiter;
        session->translate("Good morning, my friends. How are you today?", waiter.callback());
        ASSERT_TRUE(waiter.wait());
        ASSERT_TRUE(waiter.failure) << c.executable;
        EXPECT_EQ(waiter.failure->code, c.code) << c.executable;
    }
}

TEST(ApertiumTranslatorTest, CancelStopsTheWholeRunningPipeline) {
    ModesDirectory modes({"eng-spa.mode"});
    // Stands in for a translator pipeline that never answers: the shell's child keeps the output
    // open, so only stopping the whole process group ends the run.
    const std::filesystem::path started = modes.path / "started";
    const std::filesystem::path script = modes.path / "stall";
    std::ofstream(script) << "#!/bin/sh\ntouch '" << started.string() << "'\nsleep 60\necho late\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto translator = makeApertiumTranslator(ApertiumOptions{script.string(), modes.path.string(), 1 << 20});
    auto session = translator->makeSession("en", "es");
    Waiter waiter;
    auto cancel = session->translate("Hello", waiter.callback());
    for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(started));
    cancel();
    ASSERT_TRUE(waiter.wait());
    ASSERT_TRUE(waiter.failure);
    EXPECT_EQ(waiter.failure->code, "translation_cancelled");
    cancel(); // idempotent after the end
}

TEST(ApertiumTranslatorTest, ARunPastItsDeadlineIsStoppedWithItsWholePipeline) {
    ModesDirectory modes({"eng-spa.mode"});
    // A pipeline that never answers: the shell's child keeps the output open, so only stopping the
    // whole process group ends the run.
    const std::filesystem::path script = modes.path / "stall";
    std::ofstream(script) << "#!/bin/sh\nsleep 120\necho late\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ApertiumOptions options{script.string(), modes.path.string(), 1 << 20};
    options.runDeadline = std::chrono::milliseconds(300);
    auto session = makeApertiumTranslator(options)->makeSession("en", "es");
    Waiter waiter;
    session->translate("Hello", waiter.callback());
    ASSERT_TRUE(waiter.wait()) << "the run had no deadline";
    ASSERT_TRUE(waiter.failure);
    EXPECT_EQ(waiter.failure->code, "translation_timeout");
}

TEST(FakeSystemTranslatorTest, ScriptsStatusesHoldsAndFailures) {
    auto fake = FakeSystemTranslator::make();
    fake->setStatus("en-US", "es-ES", TranslationPairStatus::installed);
    EXPECT_EQ(fake->status("en-US", "es-ES"), TranslationPairStatus::installed);
    EXPECT_EQ(fake->status("en-US", "es"), TranslationPairStatus::unsupported);
    EXPECT_FALSE(fake->makeSession("en-US", "es"));
    auto session = fake->makeSession("en-US", "es-ES");
    ASSERT_TRUE(session);
    EXPECT_EQ(FakeSystemTranslator::transform(FakeSystemTranslator::transform("Hello, World!")), "Hello, World!");

    Waiter direct;
    session->translate("Hello", direct.callback());
    EXPECT_EQ(direct.text, "Uryyb");

    fake->holdTranslations(true);
    Waiter held, cancelled;
    session->translate("abc", held.callback());
    auto cancel = session->translate("xyz", cancelled.callback());
    EXPECT_EQ(fake->heldCount(), 2u);
    cancel();
    EXPECT_EQ(cancelled.failure->code, "translation_cancelled");
    EXPECT_EQ(fake->release(), 1u);
    EXPECT_EQ(held.text, "nop");

    fake->holdTranslations(false);
    fake->failNextTranslation({"translation_failed", "boom"});
    Waiter failed;
    session->translate("abc", failed.callback());
    EXPECT_EQ(failed.failure->code, "translation_failed");
    EXPECT_EQ(fake->translations().size(), 4u);
}
