#include "access/AudioAccessSection.hpp"

#include <gtest/gtest.h>

#include "DesktopModelTestSupport.hpp"

namespace TavikDesktop {
namespace {

using support::ModelFixture;
using Kind = AudioAccessCheckState::Kind;
using MicrophoneAction = AudioAccessRows::MicrophoneAction;
using SystemAction = AudioAccessRows::SystemAction;
const DesktopLocalization keyTexts = DesktopLocalization::keys();

SessionConfiguration forApplication(std::optional<std::string> application) {
    SessionConfiguration configuration;
    configuration.source = "system";
    configuration.applicationBundleID = std::move(application);
    return configuration;
}

TEST(AudioAccessSection, MicrophoneRowFollowsTheAuthorisation) {
    struct Case {
        MicrophoneAuthorization authorization;
        std::string label;
        MicrophoneAction action;
        std::string button;
    };
    const Case cases[] = {
        {MicrophoneAuthorization::notDetermined, "access.not_determined", MicrophoneAction::allow, "access.allow"},
        {MicrophoneAuthorization::denied, "access.denied", MicrophoneAction::openSettings, "settings.open_system_settings"},
        {MicrophoneAuthorization::authorized, "access.authorized", MicrophoneAction::openSettings, "settings.open_system_settings"},
    };
    for (const Case& c : cases) {
        ModelFixture f;
        f.microphone = c.authorization;
        auto model = f.make();
        const AudioAccessRows rows = audioAccessRows(*model, forApplication(std::nullopt), keyTexts);
        EXPECT_EQ(rows.microphone.state.kind, Kind::idle) << c.label;
        EXPECT_EQ(rows.microphone.text, c.label);
        EXPECT_EQ(rows.microphone.toolTip, c.label);
        EXPECT_EQ(rows.microphoneAction, c.action) << c.label;
        EXPECT_EQ(rows.microphoneButton, c.button) << c.label;
        EXPECT_TRUE(rows.microphoneButtonEnabled) << c.label;
    }
}

TEST(AudioAccessSection, SystemVerdictShowsOnlyForTheApplicationItWasMadeFor) {
    ModelFixture f;
    auto model = f.make();
    TavikServices::ServiceError failure("system_audio_permission", "refused");
    model->access()->recordCaptureFailure(std::make_exception_ptr(failure), forApplication("/usr/bin/a"));

    AudioAccessRows forA = audioAccessRows(*model, forApplication("/usr/bin/a"), keyTexts);
    EXPECT_EQ(forA.system.state.kind, Kind::failed);
    ASSERT_TRUE(forA.system.state.issue);
    EXPECT_EQ(forA.system.state.issue->reason, "system_audio_permission");
    EXPECT_EQ(forA.system.text, "access.check_failed_details");
    EXPECT_TRUE(forA.system.detailsButton);
    EXPECT_EQ(forA.systemAction, SystemAction::recheck);
    EXPECT_EQ(forA.systemButton, "access.recheck");

    AudioAccessRows forB = audioAccessRows(*model, forApplication("/usr/bin/b"), keyTexts);
    EXPECT_EQ(forB.system.state.kind, Kind::idle);
    EXPECT_EQ(forB.system.text, "access.unverified");
    EXPECT_EQ(forB.systemAction, SystemAction::check);
    EXPECT_TRUE(forB.systemButtonEnabled);

    // An application chosen but not named yet cannot be checked.
    EXPECT_FALSE(audioAccessRows(*model, forApplication(""), keyTexts).systemButtonEnabled);

    // While a check runs its button cancels it and stays enabled.
    pressSystemButton(*model, forApplication("/usr/bin/b"));
    AudioAccessRows checking = audioAccessRows(*model, forApplication("/usr/bin/b"), keyTexts);
    EXPECT_EQ(checking.system.state.kind, Kind::checking);
    EXPECT_EQ(checking.system.toolTip, "access.wait_system");
    EXPECT_EQ(checking.systemAction, SystemAction::cancel);
    EXPECT_TRUE(checking.systemButtonEnabled);
    pressSystemButton(*model, forApplication("/usr/bin/b"));
    f.runUntil([&] { return !model->checkingAudioAccess; });
    EXPECT_EQ(model->systemAccessCheck().kind, Kind::cancelled);
    EXPECT_EQ(audioAccessRows(*model, forApplication("/usr/bin/b"), keyTexts).system.text, "access.check_cancelled");
}

TEST(AudioAccessSection, OpeningTheSettingsResetsTheChecksAndReportsARefusal) {
    ModelFixture f;
    auto model = f.make();
    model->startAudioAccessCheck(false, std::nullopt);
    f.runUntil([&] { return !model->checkingAudioAccess; });
    ASSERT_EQ(model->systemAccessCheck().kind, Kind::success);

    std::vector<std::string> opened;
    std::optional<DesktopIssue> error = DesktopIssue{"stale"};
    pressMicrophoneButton(*model, forApplication(std::nullopt), [&](const std::string& anchor) {
        opened.push_back(anchor);
        return true;
    }, error);
    EXPECT_EQ(opened, (std::vector<std::string>{"Privacy_Microphone"}));
    EXPECT_FALSE(error);
    EXPECT_EQ(model->systemAccessCheck().kind, Kind::idle);

    openAudioSettings(*model, "Privacy_ScreenCapture", [](const std::string&) { return false; }, error);
    EXPECT_EQ(error, (DesktopIssue{"open_privacy_settings"}));
}

TEST(AudioAccessSection, ProgressShowsOnlyOnceACheckHasLastedThreeTenthsOfASecond) {
    auto main = std::make_shared<tavik::platform::ManualMainLoop>();
    auto clock = std::make_shared<tavik::platform::VirtualClock>();
    auto delay = AccessProgressDelay::make(main, clock);
    int told = 0;
    delay->didChange = [&] { ++told; };
    auto settle = [&](std::chrono::milliseconds by) {
        main->runUntilIdle();
        clock->advance(by);
        main->runUntilIdle();
    };

    // A check that ends within the delay never shows it.
    delay->setState({Kind::checking, std::nullopt});
    settle(std::chrono::milliseconds(299));
    EXPECT_FALSE(delay->showsProgress());
    delay->setState({Kind::success, std::nullopt});
    settle(std::chrono::milliseconds(10));
    EXPECT_FALSE(delay->showsProgress());
    EXPECT_EQ(told, 0);

    // A longer one shows it from 0.3 s on; the same state again does not start over.
    delay->setState({Kind::checking, std::nullopt});
    settle(std::chrono::milliseconds(200));
    delay->setState({Kind::checking, std::nullopt});
    settle(std::chrono::milliseconds(100));
    EXPECT_TRUE(delay->showsProgress());
    EXPECT_EQ(told, 1);
    delay->setState({Kind::cancelled, std::nullopt});
    EXPECT_FALSE(delay->showsProgress());
}

} // namespace
} // namespace TavikDesktop
