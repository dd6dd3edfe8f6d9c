/*
 * Checks how the session state, an issue and the engine's report become the tray's status line,
 * tooltip and primary button. A table feeds TrayStatusInput values to trayStatus and compares
 * title, color, button text and whether the button is enabled, using localization keys as text.
 * Separate tests cover primaryAction, which decides what the button does, and wrappedLines, which
 * cuts an issue's sentence into rows. Throughout, an issue takes precedence over the language
 * warning, and a running session can still be stopped.
 */
#include <gtest/gtest.h>

#include "tray/TrayStatus.hpp"

using namespace TavikDesktop;
using TavikServices::EngineSnapshot;
using TavikServices::SourceStatus;

namespace {

// Builds a report with a single source, since the language warning depends on that source's own
// state together with its language status.
EngineSnapshot snapshotWith(std::string state, std::optional<std::string> languageStatus) {
    EngineSnapshot snapshot;
    SourceStatus source;
    source.state = std::move(state);
    source.languageStatus = std::move(languageStatus);
    snapshot.sources.push_back(source);
    return snapshot;
}

} // namespace

TEST(TrayStatus, Table) {
    // These snapshots are passed to the table by address, so they are declared before it and must
    // outlive it.
    const auto rejected = snapshotWith("running", "rejected");
    const auto undecided = snapshotWith("running", std::nullopt);
    // A rejection counts once the source itself is running. Here the session runs but its source
    // is still starting, so the status stays at plain listening.
    const auto startingRejected = snapshotWith("starting", "rejected");
    // The same reason is reused with different failed stages to show that the stage can decide the
    // title: at the speech stage it gives "startup.speech_missing", at permission, at connecting
    // or with no stage the general attention title.
    const DesktopIssue modelMissing{"model_missing"};
    struct Case {
        const char* name;
        // In order: the session state, the current startup stage, the stage that failed, the issue
        // and the engine snapshot. Trailing fields may be left out, and empty braces mean no
        // failed stage or no issue.
        TrayStatusInput input;
        const char* status;
        TrayColor color;
        const char* primary;
        bool enabled;
    };
    using S = DesktopState;
    using G = StartupStage;
    // Without an issue, the state picks the title, and preparing takes it from the current stage.
    // With one, the color is red and the title comes from the reason, or from the failed stage
    // where the reason has no title of its own. The button offers a retry when idle or paused,
    // except for the four reasons at the end, which leave it at start. A running session keeps its
    // stop button, and pausing or quitting disables the button.
    const Case cases[] = {
        {"idle", {S::idle}, "tray.not_listening", TrayColor::secondaryLabel, "action.start", true},
        {"paused", {S::paused}, "tray.not_listening", TrayColor::secondaryLabel, "action.start", true},
        {"preparing: permission", {S::preparing, G::permission}, "startup.permission", TrayColor::secondaryLabel, "action.cancel", true},
        {"preparing: speech", {S::preparing, G::speech}, "startup.speech", TrayColor::secondaryLabel, "action.cancel", true},
        {"preparing: translation", {S::preparing, G::translation}, "startup.translation", TrayColor::secondaryLabel, "action.cancel", true},
        {"preparing: connecting", {S::preparing, G::connecting}, "startup.connecting", TrayColor::secondaryLabel, "action.cancel", true},
        {"running", {S::running, G::connecting, {}, {}, &undecided}, "tray.listening", TrayColor::green, "tray.stop", true},
        {"running, language rejected", {S::running, G::connecting, {}, {}, &rejected}, "tray.language_unconfirmed", TrayColor::orange, "tray.stop", true},
        {"rejected while the source starts", {S::running, G::connecting, {}, {}, &startingRejected}, "tray.listening", TrayColor::green, "tray.stop", true},
        {"rejected but not running", {S::preparing, G::connecting, {}, {}, &rejected}, "startup.connecting", TrayColor::secondaryLabel, "action.cancel", true},
        {"pausing", {S::pausing}, "startup.stopping", TrayColor::secondaryLabel, "tray.stop", false},
        {"quitting", {S::quitting}, "startup.stopping", TrayColor::secondaryLabel, "action.quit", false},
        // Once the prompt has ended its answer is the title: waiting shows only while it is open.
        {"failed at permission", {S::idle, G::connecting, G::permission, modelMissing}, "tray.status_attention", TrayColor::red, "startup.retry", true},
        {"permission reason", {S::idle, G::connecting, std::nullopt, DesktopIssue{"microphone_permission"}}, "startup.permission_denied", TrayColor::red, "startup.retry", true},
        {"installation declined", {S::paused, G::connecting, G::permission, DesktopIssue{"translation_download_required"}}, "startup.installation_declined", TrayColor::red, "startup.retry", true},
        {"speech model installation declined", {S::paused, G::connecting, G::speech, DesktopIssue{"speech_download_required"}}, "startup.installation_declined", TrayColor::red, "startup.retry", true},
        // Each way an installation ended has its own title, for a pair as for a speech model.
        {"package not found", {S::paused, G::connecting, G::translation, DesktopIssue{"translation_package_not_found"}}, "startup.package_not_found", TrayColor::red, "startup.retry", true},
        {"speech package not found", {S::paused, G::connecting, G::speech, DesktopIssue{"speech_package_not_found"}}, "startup.package_not_found", TrayColor::red, "startup.retry", true},
        {"package manager failed", {S::paused, G::connecting, G::translation, DesktopIssue{"translation_install_failed"}}, "startup.installation_failed", TrayColor::red, "startup.retry", true},
        {"speech package manager failed", {S::paused, G::connecting, G::speech, DesktopIssue{"speech_install_failed"}}, "startup.installation_failed", TrayColor::red, "startup.retry", true},
        {"package service stopped", {S::paused, G::connecting, G::translation, DesktopIssue{"translation_install_stopped"}}, "startup.package_service_stopped", TrayColor::red, "startup.retry", true},
        {"package service stopped for speech", {S::paused, G::connecting, G::speech, DesktopIssue{"speech_install_stopped"}}, "startup.package_service_stopped", TrayColor::red, "startup.retry", true},
        {"cancelled without an end", {S::paused, G::connecting, G::translation, DesktopIssue{"translation_install_unknown"}}, "startup.installation_unknown", TrayColor::red, "startup.retry", true},
        {"speech cancelled without an end", {S::paused, G::connecting, G::speech, DesktopIssue{"speech_install_unknown"}}, "startup.installation_unknown", TrayColor::red, "startup.retry", true},
        {"installed, not the pair", {S::paused, G::connecting, G::translation, DesktopIssue{"translation_pair_unusable"}}, "startup.package_unusable", TrayColor::red, "startup.retry", true},
        {"installed, not the model", {S::paused, G::connecting, G::speech, DesktopIssue{"speech_model_unusable"}}, "startup.package_unusable", TrayColor::red, "startup.retry", true},
        {"attention wins over the stage", {S::idle, G::connecting, G::translation, DesktopIssue{"translation_unsupported"}}, "tray.status_attention", TrayColor::red, "startup.retry", true},
        {"failed preparing speech", {S::paused, G::connecting, G::speech, modelMissing}, "startup.speech_missing", TrayColor::red, "startup.retry", true},
        {"on-device recogniser not installed", {S::paused, G::connecting, G::connecting, DesktopIssue{"recogniser_model_missing"}}, "startup.speech_missing", TrayColor::red, "startup.retry", true},
        {"failed preparing translation", {S::paused, G::connecting, G::translation, DesktopIssue{"translation_package_required"}}, "startup.translation_missing", TrayColor::red, "startup.retry", true},
        {"failed connecting", {S::idle, G::connecting, G::connecting, modelMissing}, "tray.status_attention", TrayColor::red, "startup.retry", true},
        {"issue without stage", {S::idle, G::connecting, std::nullopt, modelMissing}, "tray.status_attention", TrayColor::red, "startup.retry", true},
        {"issue while running", {S::running, G::connecting, std::nullopt, modelMissing, &rejected}, "tray.status_attention", TrayColor::red, "tray.stop", true},
        {"a failed save", {S::idle, G::connecting, std::nullopt, DesktopIssue{"preferences_save"}}, "tray.status_attention", TrayColor::red, "startup.retry", true},
        // Told, but nothing failed to try again.
        {"a settings file kept aside", {S::idle, G::connecting, std::nullopt, DesktopIssue{"preferences_unreadable"}}, "tray.status_attention", TrayColor::red, "action.start", true},
        {"a session that skipped speech, over", {S::paused, G::connecting, std::nullopt, DesktopIssue{"recognition_skipped_busy"}}, "tray.status_attention", TrayColor::red, "action.start", true},
        {"a session slower than its speech, over", {S::paused, G::connecting, std::nullopt, DesktopIssue{"recognition_slow"}}, "tray.status_attention", TrayColor::red, "action.start", true},
        {"an on-device session slower than its speech, over", {S::idle, G::connecting, std::nullopt, DesktopIssue{"recognition_slow_on_device"}}, "tray.status_attention", TrayColor::red, "action.start", true},
    };
    for (const auto& c : cases) {
        // Texts are compared as keys, so rewording a translation does not break this table, while
        // pointing a status at another key does.
        const auto status = trayStatus(c.input, DesktopLocalization::keys());
        EXPECT_EQ(status.statusTitle, c.status) << c.name;
        EXPECT_EQ(status.statusColor, c.color) << c.name;
        EXPECT_EQ(status.primaryTitle, c.primary) << c.name;
        EXPECT_EQ(status.primaryEnabled, c.enabled) << c.name;
    }
}

TEST(TrayStatus, ToolTip) {
    const auto rejected = snapshotWith("running", "rejected");
    const auto keys = DesktopLocalization::keys();
    // No issue and no rejected language leave the tooltip unset, not set to an empty string.
    EXPECT_EQ(trayStatus({DesktopState::idle}, keys).toolTip, std::nullopt);
    EXPECT_EQ(trayStatus({DesktopState::running, StartupStage::connecting, {}, {}, &rejected}, keys).toolTip,
              "tray.language_unconfirmed_help");
    const DesktopIssue issue{"microphone_permission"};
    // Both an issue and a rejected language are present, and the issue's full message wins. This
    // matches the title, which also puts the issue first.
    EXPECT_EQ(trayStatus({DesktopState::running, StartupStage::connecting, {}, issue, &rejected}, keys).toolTip,
              issue.message(keys));
}

TEST(TrayStatus, PrimaryAction) {
    // Covers the six states. Preparing maps to stop because the button then cancels the startup,
    // and the two states in which the session is already ending map to none, in line with the
    // disabled button in the table above.
    const std::pair<DesktopState, PrimaryAction> cases[] = {
        {DesktopState::idle, PrimaryAction::start},     {DesktopState::paused, PrimaryAction::start},
        {DesktopState::preparing, PrimaryAction::stop}, {DesktopState::running, PrimaryAction::stop},
        {DesktopState::pausing, PrimaryAction::none},   {DesktopState::quitting, PrimaryAction::none},
    };
    // The state's raw value is printed on failure, since the pairs have no case name.
    for (auto [state, action] : cases) EXPECT_EQ(primaryAction(state), action) << rawValue(state);
    // While a save failed, the item saves again instead of starting; a session that runs it stops.
    const std::pair<DesktopState, PrimaryAction> unsaved[] = {
        {DesktopState::idle, PrimaryAction::retrySave}, {DesktopState::paused, PrimaryAction::retrySave},
        {DesktopState::running, PrimaryAction::stop},    {DesktopState::quitting, PrimaryAction::none},
    };
    for (auto [state, action] : unsaved) EXPECT_EQ(primaryAction(state, true), action) << rawValue(state);
    // Being unable to write the preferences and finding them locked both count as a failed save,
    // so the button offers saving again.
    for (const char* reason : {"preferences_save", "preferences_locked"}) EXPECT_TRUE(savingFailed(DesktopIssue{reason})) << reason;
    // An unreadable settings file is a problem with reading, and a bad configuration value is not
    // about the file at all, so neither may turn the button into a save.
    for (const char* reason : {"preferences_unreadable", "configuration.source"}) EXPECT_FALSE(savingFailed(DesktopIssue{reason})) << reason;
    // No issue means no failed save, which lets a caller pass its optional issue without checking
    // it first.
    EXPECT_FALSE(savingFailed(std::nullopt));
}

// An issue's sentence as menu rows: lines no wider than the room, cut at spaces in Latin text and
// between characters in Chinese, never before a closing mark or after an opening one; nothing of
// the sentence is lost.
TEST(TrayStatus, IssueSentencesWrapIntoLinesThatFit) {
    // One point per byte: a Chinese character measures 3.
    const auto measure = [](std::string_view text) { return static_cast<double>(text.size()); };
    struct Case {
        const char* name;
        std::string sentence;
        double width;
        std::vector<std::string> lines;
    };
    // "The sound server" is exactly 16 wide and fits, so a line may fill the whole width; the
    // space at a break is dropped. A word too wide is cut to fit: at width 4, "abcdefghij" becomes
    // 4 + 4 + 2 letters, and "klm" starts a new line because "ij klm" would need 6. At width 12
    // four Chinese characters fit, but a full stop in fifth place pulls the fourth down with it,
    // leaving a line of three. The bracket case applies both rules, moving the opening bracket
    // down first and then the last character before the closing one.
    const Case cases[] = {
        {"fits", "No sound server.", 40, {"No sound server."}},
        {"at spaces", "The sound server could not be reached.", 16, {"The sound server", "could not be", "reached."}},
        {"a word wider than a line", "abcdefghij klm", 4, {"abcd", "efgh", "ij", "klm"}},
        {"between Chinese characters", "无法连接声音服务器", 12, {"无法连接", "声音服务", "器"}},
        {"mixed", "请检查 PulseAudio 设置", 12, {"请检查", "PulseAudio", "设置"}},
        // A closing mark stays with the character before it, an opening one with the one after it.
        {"a full stop at the edge", "无法连接。请检查", 12, {"无法连", "接。请检", "查"}},
        {"a comma at the edge", "安装未获批准，或关闭", 18, {"安装未获批", "准，或关闭"}},
        {"an opening bracket at the edge", "请安装（软件包）", 12, {"请安装", "（软件", "包）"}},
    };
    for (const auto& c : cases) {
        // Names the case in any failure inside the loop, since the compared lines alone do not
        // show which sentence they came from.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrappedLines(c.sentence, measure, c.width), c.lines);
    }
    // Without a measuring function the sentence comes back as one line, whatever the width; even a
    // width of 1 does not cut it.
    EXPECT_EQ(wrappedLines("No measure", nullptr, 1), std::vector<std::string>{"No measure"});
}
