/*
 * Checks what the audio access section displays and what its buttons do. The rows are computed
 * afresh from the model, a session configuration and a localization, so the tests change the
 * model, by a check, a recorded failure or a button press, and then ask for the rows again.
 * Opening the sound settings goes through functions passed in as arguments, which lets the tests
 * fake installed programs and refusals. The last test covers the delay before progress is shown,
 * with a clock that moves only when told to.
 */
#include "access/AudioAccessSection.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "access/SoundSettings.hpp"
#include "DesktopModelTestSupport.hpp"
#include "test_support/TemporaryFolder.hpp"

namespace TavikDesktop {
namespace {

namespace fs = std::filesystem;
using support::ModelFixture;
using Kind = AudioAccessCheckState::Kind;
using MicrophoneAction = AudioAccessRows::MicrophoneAction;
using SystemAction = AudioAccessRows::SystemAction;
const DesktopLocalization keyTexts = DesktopLocalization::keys();

// The argument has three meanings: nullopt names no particular application, a path names one, and
// an empty string stands for an application that is still to be named.
SessionConfiguration forApplication(std::optional<std::string> application) {
    SessionConfiguration configuration;
    configuration.source = TavikServices::CaptureSourceKind::system;
    configuration.applicationExecutable = std::move(application);
    return configuration;
}

TEST(AudioAccessSection, MicrophoneRowFollowsTheAuthorisation) {
    struct Case {
        MicrophoneAuthorization authorization;
        std::string label;
        MicrophoneAction action;
        std::string button;
    };
    // Only an undetermined authorization can still be asked for, so it alone gets the allow
    // button. Denied and authorized both lead to the settings and differ just in their label.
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
        // The row stays idle whatever the authorization, because no check has been run; the label
        // alone carries the answer.
        EXPECT_EQ(rows.microphone.state.kind, Kind::idle) << c.label;
        EXPECT_EQ(rows.microphone.text, c.label);
        EXPECT_EQ(rows.microphone.toolTip, c.label);
        EXPECT_EQ(rows.microphoneAction, c.action) << c.label;
        EXPECT_EQ(rows.microphoneButton, c.button) << c.label;
        EXPECT_TRUE(rows.microphoneButtonEnabled) << c.label;
    }
}

TEST(AudioAccessSection, MicrophoneRowSaysWhatTheSoundServerHas) {
    struct Case {
        SoundServerMicrophones microphones;
        std::string label;
        std::string toolTip;
    };
    // The reason "microphone_list" becomes the tooltip key "error.microphone_list", while the
    // longer text is not part of the tooltip.
    const DesktopIssue unreachable{"microphone_list", {}, std::string("audio_devices: Cannot enumerate audio devices")};
    // The fields are read in order: a list still being fetched wins, then an issue, and the number
    // of microphones matters only when neither applies. So 0 gives "access.no_microphone" and 2
    // gives "access.microphone_available".
    const Case cases[] = {
        {{true}, "access.checking_short", "access.checking_short"},
        {{false, unreachable}, "access.no_sound_server", "error.microphone_list"},
        {{false, std::nullopt, 0}, "access.no_microphone", "access.no_microphone"},
        {{false, std::nullopt, 2}, "access.microphone_available", "access.microphone_available"},
    };
    for (const Case& c : cases) {
        ModelFixture f;
        auto model = f.make();
        const AudioAccessRows rows = audioAccessRows(*model, forApplication(std::nullopt), keyTexts, c.microphones);
        EXPECT_EQ(rows.microphone.text, c.label);
        EXPECT_EQ(rows.microphone.toolTip, c.toolTip) << c.label;
        // The reason is a click away, as a failed check's is.
        EXPECT_EQ(rows.microphone.detailsButton, c.label == "access.no_sound_server") << c.label;
        EXPECT_EQ(rows.microphoneAction, MicrophoneAction::openSettings) << c.label;
    }
}

TEST(AudioAccessSection, SoundSettingsTryTheDesktopsOwnThenTheVolumeControlAndNameWhatIsMissing) {
    using Commands = std::vector<std::vector<std::string>>;
    struct Case {
        std::string desktop;
        std::string anchor;
        std::set<std::string> installed;
        std::set<std::string> failing; // installed, but do not start
        std::optional<std::vector<std::string>> started;
        std::optional<DesktopIssue> issue;
    };
    // The desktop value may be a colon-separated list, as in "ubuntu:GNOME". The anchor selects
    // the page: for pavucontrol, Privacy_Microphone gives --tab=4 and Privacy_ScreenCapture
    // --tab=2. A program that fails to start is no issue as long as a later one starts. With none
    // installed the issue names every program that was tried, and with none starting it carries
    // the program and the cause.
    const Case cases[] = {
        {"ubuntu:GNOME", "Privacy_Microphone", {"gnome-control-center", "pavucontrol"}, {},
         std::vector<std::string>{"/usr/bin/gnome-control-center", "sound"}, std::nullopt},
        {"KDE", "Privacy_ScreenCapture", {"systemsettings", "gnome-control-center"}, {},
         std::vector<std::string>{"/usr/bin/systemsettings", "kcm_pulseaudio"}, std::nullopt},
        // Another desktop's settings are not started outside it.
        {"XFCE", "Privacy_Microphone", {"gnome-control-center", "pavucontrol"}, {},
         std::vector<std::string>{"/usr/bin/pavucontrol", "--tab=4"}, std::nullopt},
        {"GNOME", "Privacy_ScreenCapture", {"gnome-control-center", "pavucontrol"}, {"gnome-control-center"},
         std::vector<std::string>{"/usr/bin/pavucontrol", "--tab=2"}, std::nullopt},
        {"GNOME", "Privacy_Microphone", {}, {}, std::nullopt,
         DesktopIssue{"sound_settings_missing", {{"programs", "gnome-control-center, pavucontrol"}}}},
        {"", "Privacy_Microphone", {"pavucontrol"}, {"pavucontrol"}, std::nullopt,
         DesktopIssue{"sound_settings_start", {{"program", "pavucontrol"}, {"detail", "Permission denied"}}}},
    };
    for (const Case& c : cases) {
        // Stays empty unless a program really starts, so it also shows that a failed attempt was
        // not counted.
        std::optional<std::vector<std::string>> started;
        ProgramLauncher launcher;
        // An empty result means not installed, and the search moves on to the next command.
        launcher.find = [&](const std::string& program) -> std::optional<std::string> {
            if (!c.installed.count(program)) return std::nullopt;
            return "/usr/bin/" + program;
        };
        // Here an empty result means success and a string is the cause of failure, the reverse of
        // find above.
        launcher.start = [&](const std::string& path, const std::vector<std::string>& arguments) -> std::optional<std::string> {
            // Reduces the path to the program name used in the table: "/usr/bin/pavucontrol"
            // becomes "pavucontrol".
            if (c.failing.count(path.substr(path.rfind('/') + 1))) return std::string("Permission denied");
            started = std::vector<std::string>{path};
            // Path and arguments are joined into one list, so a single comparison checks the
            // program and the page it opens.
            started->insert(started->end(), arguments.begin(), arguments.end());
            return std::nullopt;
        };
        const Commands commands = soundSettingsCommands(c.desktop, c.anchor);
        EXPECT_EQ(startSoundSettings(commands, launcher), c.issue) << c.desktop;
        EXPECT_EQ(started, c.started) << c.desktop;
    }
    // The sentences name what is missing and why a program did not start.
    const DesktopLocalization english = DesktopLocalization::english();
    const std::string missing =
        DesktopIssue{"sound_settings_missing", {{"programs", "gnome-control-center, pavucontrol"}}}.message(english);
    // Looks for the inserted values, not the whole sentence, so the wording can change without
    // breaking the test.
    EXPECT_NE(missing.find("gnome-control-center, pavucontrol"), std::string::npos) << missing;
    const std::string failed =
        DesktopIssue{"sound_settings_start", {{"program", "pavucontrol"}, {"detail", "Permission denied"}}}.message(english);
    EXPECT_NE(failed.find("Permission denied"), std::string::npos) << failed;
}

TEST(AudioAccessSection, ShowTavikShowsTheInstalledProgram) {
    tavik::test_support::TemporaryFolder temporary{"tavik-show"};
    const fs::path root = temporary.path();
    fs::create_directories(root / "bin");
    fs::create_directories(root / "build");
    fs::create_directories(root / "applications");
    // Returns the resolved path, which needs the file to exist, so writing comes first.
    auto program = [&](const fs::path& file) {
        std::ofstream(file) << "#!/bin/sh\n";
        fs::permissions(file, fs::perms::owner_all);
        return fs::canonical(file);
    };
    const fs::path installed = program(root / "bin/tavik-app");
    const fs::path built = program(root / "build/tavik-app");
    const std::vector<fs::path> folders{root / "applications"};
    // Holds the bin folder and not the build folder, so the bare name tavik-app in the entry
    // resolves to the installed program.
    const std::string path = (root / "bin").string();
    // Nothing installed: the program itself.
    EXPECT_EQ(installedProgramLocation(folders, built, path), built);
    std::ofstream(root / "applications/tavik.desktop") << "[Desktop Entry]\nType=Application\nName=Tavik\nExec=tavik-app\n";
    // The installed program's desktop entry, also from a copy that runs from a build.
    EXPECT_EQ(installedProgramLocation(folders, installed, path), root / "applications/tavik.desktop");
    // The running copy's path differs from the one the entry resolves to, so the entry cannot be
    // found by comparing full paths alone.
    EXPECT_EQ(installedProgramLocation(folders, built, path), root / "applications/tavik.desktop");
}

TEST(AudioAccessSection, SystemVerdictShowsOnlyForTheApplicationItWasMadeFor) {
    ModelFixture f;
    auto model = f.make();
    TavikServices::ServiceError failure("system_audio_permission", "refused");
    // Records a failure as a real capture would, without running a check. The verdict is stored
    // together with the configuration's application, /usr/bin/a.
    model->access()->recordCaptureFailure(std::make_exception_ptr(failure), forApplication("/usr/bin/a"));

    AudioAccessRows forA = audioAccessRows(*model, forApplication("/usr/bin/a"), keyTexts);
    EXPECT_EQ(forA.system.state.kind, Kind::failed);
    ASSERT_TRUE(forA.system.state.issue);
    // The issue's reason is the first argument of the ServiceError, which has to survive the trip
    // through the exception pointer.
    EXPECT_EQ(forA.system.state.issue->reason, "system_audio_permission");
    EXPECT_EQ(forA.system.text, "access.check_failed_details");
    EXPECT_TRUE(forA.system.detailsButton);
    EXPECT_EQ(forA.systemAction, SystemAction::recheck);
    EXPECT_EQ(forA.systemButton, "access.recheck");

    AudioAccessRows forB = audioAccessRows(*model, forApplication("/usr/bin/b"), keyTexts);
    // The failure still stands in the model, but for another application the row falls back to
    // idle and offers a first check, not a recheck.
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
    // Cancelling is not finished when the press returns; the loop has to run until the model
    // clears its checking flag.
    f.runUntil([&] { return !model->checkingAudioAccess; });
    EXPECT_EQ(model->systemAccessCheck().kind, Kind::cancelled);
    EXPECT_EQ(audioAccessRows(*model, forApplication("/usr/bin/b"), keyTexts).system.text, "access.check_cancelled");
}

TEST(AudioAccessSection, OpeningTheSettingsResetsTheChecksAndReportsARefusal) {
    ModelFixture f;
    auto model = f.make();
    model->startAudioAccessCheck(false, std::nullopt);
    f.runUntil([&] { return !model->checkingAudioAccess; });
    // A success has to be in place first, or the idle state expected after the press would prove
    // nothing.
    ASSERT_EQ(model->systemAccessCheck().kind, Kind::success);

    std::vector<std::string> opened;
    // Filled beforehand to show that settings that open clear an earlier error.
    std::optional<DesktopIssue> error = DesktopIssue{"stale"};
    pressMicrophoneButton(*model, forApplication(std::nullopt), [&](const std::string& anchor) {
        opened.push_back(anchor);
        return std::optional<DesktopIssue>();
    }, error);
    EXPECT_EQ(opened, (std::vector<std::string>{"Privacy_Microphone"}));
    EXPECT_FALSE(error);
    EXPECT_EQ(model->systemAccessCheck().kind, Kind::idle);

    openAudioSettings(*model, "Privacy_ScreenCapture", [](const std::string&) {
        return std::optional<DesktopIssue>(DesktopIssue{"open_privacy_settings"});
    }, error);
    // The opener's refusal reaches the caller through the same error variable, which was empty
    // after the successful press.
    EXPECT_EQ(error, (DesktopIssue{"open_privacy_settings"}));
}

// Only settings that opened can change what was checked; a click that opens nothing says why and
// leaves every row as it was.
TEST(AudioAccessSection, SettingsThatDoNotOpenLeaveTheChecksAsTheyWere) {
    struct Case {
        const char* name;
        std::optional<DesktopIssue> refusal;
        Kind systemAfter;
    };
    const Case cases[] = {
        {"opened", std::nullopt, Kind::idle},
        {"no program installed", DesktopIssue{"sound_settings_missing"}, Kind::success},
        {"the program did not start", DesktopIssue{"sound_settings_start"}, Kind::success},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, because the opened case resets the check that the others rely
        // on.
        ModelFixture f;
        auto model = f.make();
        model->startAudioAccessCheck(false, std::nullopt);
        f.runUntil([&] { return !model->checkingAudioAccess; });
        ASSERT_EQ(model->systemAccessCheck().kind, Kind::success);
        // Taken before the press, as the text to compare with afterwards.
        const auto shownBefore = audioAccessRows(*model, forApplication(std::nullopt), keyTexts).system.text;
        std::optional<DesktopIssue> error;
        pressMicrophoneButton(*model, forApplication(std::nullopt), [&](const std::string&) { return c.refusal; }, error);
        EXPECT_EQ(error, c.refusal);
        EXPECT_EQ(model->systemAccessCheck().kind, c.systemAfter);
        // Compared only after a refusal: when the settings open, the check returns to idle and its
        // text may change.
        if (c.refusal) {
            EXPECT_EQ(audioAccessRows(*model, forApplication(std::nullopt), keyTexts).system.text, shownBefore);
        }
    }
}

TEST(AudioAccessSection, ProgressShowsOnlyOnceACheckHasLastedThreeTenthsOfASecond) {
    auto main = std::make_shared<tavik::platform::ManualMainLoop>();
    auto clock = std::make_shared<tavik::platform::VirtualClock>();
    auto delay = AccessProgressDelay::make(main, clock);
    int told = 0;
    delay->didChange = [&] { ++told; };
    // The loop runs before the clock moves, so that work queued by setState is in place when time
    // passes, and again afterwards to deliver what has come due.
    auto settle = [&](std::chrono::milliseconds by) {
        main->runUntilIdle();
        clock->advance(by);
        main->runUntilIdle();
    };

    // A check that ends within the delay never shows it.
    delay->setState({Kind::checking, std::nullopt});
    // One millisecond short of the 300 at which progress would appear.
    settle(std::chrono::milliseconds(299));
    EXPECT_FALSE(delay->showsProgress());
    delay->setState({Kind::success, std::nullopt});
    // Takes the total to 309 ms, past the first deadline, to show that the finished check left
    // nothing behind that still fires.
    settle(std::chrono::milliseconds(10));
    EXPECT_FALSE(delay->showsProgress());
    // The visible state never changed, so no notice was sent, although the check's own state
    // changed twice.
    EXPECT_EQ(told, 0);

    // A longer one shows it from 0.3 s on; the same state again does not start over.
    delay->setState({Kind::checking, std::nullopt});
    settle(std::chrono::milliseconds(200));
    delay->setState({Kind::checking, std::nullopt});
    // 200 + 100 ms reaches 300 counted from the first call. Had the repeated state restarted the
    // wait, only 100 ms would have passed and progress would still be hidden.
    settle(std::chrono::milliseconds(100));
    EXPECT_TRUE(delay->showsProgress());
    EXPECT_EQ(told, 1);
    delay->setState({Kind::cancelled, std::nullopt});
    // Checked without running the loop: the end of a check hides progress at once, and only its
    // appearance is delayed.
    EXPECT_FALSE(delay->showsProgress());
}

} // namespace
} // namespace TavikDesktop
