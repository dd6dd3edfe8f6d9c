/*
 * Runs the update settings' rows and the box that tells a check's outcome against an AppUpdater
 * built on a hand-turned main loop, an in-memory store and a transport that fails. A click starts
 * a check, but the check ends only when the test runs the loop, so the state in between can be
 * examined. Texts come from the localization that yields keys, so the expectations name keys with
 * their arguments rather than sentences.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include "settings/AppUpdateSettings.hpp"
#include "Foundation/ServiceError.hpp"
#include "test_support/QtApplication.hpp"

using namespace TavikDesktop;
using TavikServices::JSON;

namespace {

// Every request fails at once, so a check ends on the next turn of the main loop.
struct UnreachableServer final : TavikServices::HTTPTransport {
    TavikServices::Async<TavikServices::HTTPReply> send(TavikServices::HTTPRequest) override {
        throw TavikServices::ServiceError("http_connection", "unreachable");
        // Never reached, but a co_return in the body is what makes send() a coroutine: the throw
        // above then goes to the coroutine's promise instead of leaving an ordinary call.
        co_return TavikServices::HTTPReply{};
    }
};

struct Fixture {
    // Shared with the updater's environment, so a test can turn the same loop, and below read or
    // break the same store, that the updater works with.
    std::shared_ptr<tavik::platform::ManualMainLoop> main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<tavik::platform::MemorySettingsStore> store = std::make_shared<tavik::platform::MemorySettingsStore>();
    std::shared_ptr<AppUpdater> updater;

    Fixture() {
        // Widgets need a QApplication, and the tests build theirs only after this constructor has
        // run.
        tavik::test_support::ensureQtApplication();
        AppUpdater::Environment environment;
        environment.main = main;
        environment.store = store;
        environment.transport = [](std::int64_t) { return std::make_shared<UnreachableServer>(); };
        updater = AppUpdater::make(
            JSON::object({{"CFBundleShortVersionString", JSON::string("1.4.0")},
                          {"TavikBuildConfiguration", JSON::string("release")},
                          {"TavikExperimentalFeatures", JSON::boolean(false)},
                          {"TavikBenchmarkBuild", JSON::boolean(false)},
                          {std::string(updateFeedKey), JSON::string("https://updates.example.org/feed.json")},
                          {std::string(updatePublicKeyKey), JSON::string(std::string(43, 'A') + "=")}}),
            std::move(environment));
    }
};

} // namespace

TEST(AppUpdateSettings, TheRowsFollowTheUpdater) {
    Fixture f;
    ASSERT_TRUE(f.updater);
    std::vector<AppUpdater::Outcome> outcomes;
    f.updater->didFinishCheck = [&](const AppUpdater::Outcome& outcome) { outcomes.push_back(outcome); };
    AppUpdateSettings rows(f.updater, DesktopLocalization::keys());
    EXPECT_FALSE(rows.automaticSwitch()->isChecked());
    EXPECT_EQ(rows.automaticSwitch()->accessibleName(), "updates.automatic");
    EXPECT_EQ(rows.checkButton()->text(), "updates.check");

    rows.automaticSwitch()->click();
    EXPECT_TRUE(rows.automaticSwitch()->isChecked());
    // The same string serves as the label's key above and as the key in the store, where the
    // setting is kept as the text "true".
    EXPECT_EQ(f.store->data("updates.automatic"), "true");
    // A setting that cannot be stored stays as it was, and so does the switch.
    f.store->failWrites(true);
    // Qt flips a check box before it reports the click, so with writes failing the switch has to
    // be set back to on.
    rows.automaticSwitch()->click();
    EXPECT_TRUE(rows.automaticSwitch()->isChecked());

    // Disabled while the check runs.
    EXPECT_TRUE(rows.checkButton()->isEnabled());
    rows.checkButton()->click();
    EXPECT_FALSE(rows.checkButton()->isEnabled());
    f.main->runUntilIdle();
    EXPECT_TRUE(rows.checkButton()->isEnabled());
    // Stops the test here if no outcome came, since the next line indexes the first one. The
    // transport's "http_connection" error arrives as "updates.connection_failed".
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].code, "updates.connection_failed");
}

TEST(AppUpdateSettings, TheOutcomeBoxOffersTheFolderOnlyForADownload) {
    tavik::test_support::ensureQtApplication();
    using Kind = AppUpdater::Outcome::Kind;
    struct Case {
        AppUpdater::Outcome outcome;
        QString text;
        int buttons;
    };
    const Case cases[] = {
        {{Kind::downloaded, "1.5.0", "/tmp/updates/Tavik-1.5.0.tar.gz", "", true},
         "updates.downloaded(1.5.0, /tmp/updates/Tavik-1.5.0.tar.gz)", 2},
        {{Kind::upToDate, "1.4.0", "", "", true}, "updates.up_to_date(1.4.0)", 1},
        {{Kind::failed, "", "", "updates.signature_invalid", true}, "updates.signature_invalid", 1},
    };
    for (const auto& c : cases) {
        // The box is not modal, so the call returns while it is still showing and its text and
        // buttons can be read before it is closed.
        auto* box = showUpdateOutcome(c.outcome, DesktopLocalization::keys());
        EXPECT_EQ(box->text(), c.text);
        EXPECT_EQ(box->buttons().size(), c.buttons);
        EXPECT_FALSE(box->isModal());
        box->close();
    }
}
