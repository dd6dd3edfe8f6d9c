/*
 * Chooses the text, colour and tool tip of the tray menu's first rows, and breaks long sentences
 * into lines. trayStatus takes the title from the issue when there is one and from the state
 * otherwise; the helpers return localisation keys, and trayStatus looks up the text. primaryKey,
 * the enabled flag and primaryAction each depend on the same state, so a change to what a state
 * offers has to be made in all three. wrappedLines stands apart and works on UTF-8 text one code
 * point at a time. Nothing is kept between calls.
 */
#include "tray/TrayStatus.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace TavikDesktop {
namespace {

// An issue stands once the prompt has ended: it says what the answer was, never that it is awaited.
// Each way an installation ended has its own title.
struct InstallationEnding {
    // A match on either reason code gives `title`, which is a localisation key and not display
    // text.
    std::string_view translation;
    std::string_view speech;
    std::string_view title;
};
// The size must follow the number of rows: a spare entry would hold empty views and so match an
// issue whose reason is empty.
constexpr std::array<InstallationEnding, 6> installationEndings{{
    {"translation_download_required", "speech_download_required", "startup.installation_declined"},
    {"translation_package_not_found", "speech_package_not_found", "startup.package_not_found"},
    {"translation_install_failed", "speech_install_failed", "startup.installation_failed"},
    {"translation_install_stopped", "speech_install_stopped", "startup.package_service_stopped"},
    {"translation_install_unknown", "speech_install_unknown", "startup.installation_unknown"},
    {"translation_pair_unusable", "speech_model_unusable", "startup.package_unusable"},
}};
constexpr std::array<std::string_view, 2> deniedPermissions{"microphone_permission", "microphone_restricted"};
constexpr std::array<std::string_view, 2> attentionReasons{"unsupported_locale", "translation_unsupported"};
// Told, but nothing failed that a start could try again: a settings file that was kept aside, and a
// recogniser that fell behind its speech while the session went on.
constexpr std::array<std::string_view, 4> informationReasons{"preferences_unreadable", "recognition_skipped_busy",
                                                             "recognition_slow", "recognition_slow_on_device"};

bool listed(const auto& list, std::string_view reason) {
    return std::find(list.begin(), list.end(), reason) != list.end();
}

// The first match wins, so exact reasons come before the failed stage. With
// "translation_install_failed" in a failed translation stage, the loop returns
// "startup.installation_failed" before the stage test could answer "startup.translation_missing".
std::string_view issueTitleKey(const DesktopIssue& issue, std::optional<StartupStage> failureStage) {
    for (const auto& ending : installationEndings)
        if (issue.reason == ending.translation || issue.reason == ending.speech) return ending.title;
    if (listed(deniedPermissions, issue.reason)) return "startup.permission_denied";
    // Has to stay above the stage tests: "translation_unsupported" in a failed translation stage
    // would otherwise be titled as a missing translation.
    if (failureStage == StartupStage::permission || listed(attentionReasons, issue.reason)) return "tray.status_attention";
    // Nothing is downloaded here: a failed speech or translation stage means what it needs is not installed.
    if (failureStage == StartupStage::speech || issue.reason == "recogniser_model_missing") return "startup.speech_missing";
    if (failureStage == StartupStage::translation) return "startup.translation_missing";
    return "tray.status_attention";
}

std::string_view stageKey(StartupStage stage) {
    switch (stage) {
    case StartupStage::permission: return "startup.permission";
    case StartupStage::speech: return "startup.speech";
    case StartupStage::translation: return "startup.translation";
    case StartupStage::connecting: return "startup.connecting";
    }
    // Only a value outside the enumerators gets here; having no `default` lets compilers warn when
    // a new stage lacks a case.
    return "startup.connecting";
}

// `stage` counts only while preparing and `unconfirmed` only while running.
std::string_view stateTitleKey(DesktopState state, StartupStage stage, bool unconfirmed) {
    switch (state) {
    case DesktopState::idle:
    case DesktopState::paused: return "tray.not_listening";
    case DesktopState::preparing: return stageKey(stage);
    case DesktopState::running: return unconfirmed ? "tray.language_unconfirmed" : "tray.listening";
    case DesktopState::pausing:
    case DesktopState::quitting: return "startup.stopping";
    }
    return "tray.not_listening";
}

std::string_view primaryKey(DesktopState state, bool hasIssue) {
    switch (state) {
    case DesktopState::idle:
    case DesktopState::paused: return hasIssue ? "startup.retry" : "action.start";
    case DesktopState::preparing: return "action.cancel";
    case DesktopState::running:
    case DesktopState::pausing: return "tray.stop";
    case DesktopState::quitting: return "action.quit";
    }
    return "action.start";
}

// Reads the length from the high bits of the lead byte: 0xe4 >> 4 is 0xe, so 3 bytes. A stray
// continuation byte such as 0x80 fits no pattern and counts as 1; the result is never 0, so the
// loop in wrappedLines always moves on.
std::size_t codePointLength(unsigned char lead) {
    return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
}

// Ideographs, kana, hangul and their punctuation: a line may break before or after any of them.
bool breaksAround(std::string_view character) {
    const auto lead = static_cast<unsigned char>(character.front());
    // The byte test means U+2E80 and above, which starts at e2 ba 80; "…" is e2 80 a6 and falls
    // below it. The size is tested before character[1] is read.
    return lead >= 0xe2 && character.size() >= 3 && !(lead == 0xe2 && static_cast<unsigned char>(character[1]) < 0xba);
}

// Marks that close a clause or a bracket, and brackets that open: a line neither starts with the
// first nor ends with the second.
bool closingMark(std::string_view character) {
    static constexpr std::array<std::string_view, 20> marks{"。", "，", "、", "；", "：", "？", "！", "）", "」", "』", "】", "》", "…",
                                                 ".", ",", ";", ":", "?", "!", ")"};
    return listed(marks, character);
}
bool openingMark(std::string_view character) {
    static constexpr std::array<std::string_view, 6> marks{"（", "「", "『", "【", "《", "("};
    return listed(marks, character);
}

// Whether a line may end after `before` and go on with `after`: after a space, and around wide
// characters but never before a closing mark or after an opening one.
bool breaksBetween(std::string_view before, std::string_view after) {
    if (before == " ") return true;
    // Between "字" and "。" there is no break although both are wide; between "。" and "字" there is
    // one.
    return (breaksAround(before) || breaksAround(after)) && !closingMark(after) && !openingMark(before);
}

// Returns a copy, which lets wrappedLines assign the result to the very string the view points
// into.
std::string trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
}

} // namespace

// With a measure that counts characters and a width of 5, "ab cdef" notes a break at 3 on reaching
// "c". "ab cde" is too wide at "e", so "ab" is pushed, "cd" is carried over, and the result is
// "ab", "cdef".
std::vector<std::string> wrappedLines(std::string_view sentence, const std::function<double(std::string_view)>& measure,
                                      double width) {
    if (!measure) return {std::string(sentence)};
    std::vector<std::string> lines;
    std::string line;
    std::string_view previous;            // the last character of `line`
    std::optional<std::size_t> lastBreak; // where `line` may be cut
    for (std::size_t at = 0; at < sentence.size();) {
        const auto character = sentence.substr(at, codePointLength(static_cast<unsigned char>(sentence[at])));
        at += character.size();
        // `previous` is empty at the start and out of date after a space has ended a line, but
        // `line` is empty both times, so it is not read.
        const bool breakBefore = !line.empty() && breaksBetween(previous, character);
        // An empty line takes its first character whatever the width, so a very small `width`
        // cannot stall the loop.
        if (!line.empty() && measure(line + std::string(character)) > width) {
            // A space that does not fit ends the line and is dropped.
            if (character == " ") {
                lines.push_back(trimmed(line));
                line.clear();
                lastBreak.reset();
                continue;
            }
            // Cuts right before this character if a break is allowed there, else at the last break
            // noted; with none noted, the word itself is split here.
            const std::size_t cut = breakBefore || !lastBreak || *lastBreak == 0 ? line.size() : *lastBreak;
            lines.push_back(trimmed(std::string_view(line).substr(0, cut)));
            line = trimmed(std::string_view(line).substr(cut));
            // The offset belonged to the line before the cut, and the part carried over holds no
            // later break.
            lastBreak.reset();
        } else if (breakBefore) {
            lastBreak = line.size();
        }
        line += character;
        previous = character;
    }
    // Trailing spaces add no line of their own, but an empty sentence still gives one empty line.
    if (auto last = trimmed(line); !last.empty() || lines.empty()) lines.push_back(std::move(last));
    return lines;
}

bool languageUnconfirmed(DesktopState state, const TavikServices::EngineSnapshot* snapshot) {
    if (state != DesktopState::running || !snapshot) return false;
    // One such source is enough; a rejected source that is not running does not count.
    return std::any_of(snapshot->sources.begin(), snapshot->sources.end(), [](const auto& source) {
        return source.state == "running" && source.languageStatus == "rejected";
    });
}

TrayStatus trayStatus(const TrayStatusInput& input, const DesktopLocalization& localization) {
    const bool unconfirmed = languageUnconfirmed(input.state, input.snapshot);
    TrayStatus status;
    const auto titleKey = input.issue ? issueTitleKey(*input.issue, input.startupFailureStage)
                                      : stateTitleKey(input.state, input.startupStage, unconfirmed);
    status.statusTitle = localizedText(titleKey, localization);
    // The order is the priority: an issue is red even while running, and `unconfirmed` must
    // precede the running test because it is true only in that state.
    status.statusColor = input.issue                             ? TrayColor::red
                         : unconfirmed                           ? TrayColor::orange
                         : input.state == DesktopState::running ? TrayColor::green
                                                                 : TrayColor::secondaryLabel;
    if (input.issue) status.toolTip = input.issue->message(localization);
    else if (unconfirmed) status.toolTip = localizedText("tray.language_unconfirmed_help", localization);
    // An issue listed as information still gives the red dot and its title, but the item keeps
    // "action.start" instead of "startup.retry".
    const bool failed = input.issue && !listed(informationReasons, input.issue->reason);
    status.primaryTitle = localizedText(primaryKey(input.state, failed), localization);
    // Matches primaryAction, which returns none in these two states.
    status.primaryEnabled = input.state != DesktopState::pausing && input.state != DesktopState::quitting;
    return status;
}

PrimaryAction primaryAction(DesktopState state, bool saveFailed) noexcept {
    switch (state) {
    case DesktopState::idle:
    case DesktopState::paused: return saveFailed ? PrimaryAction::retrySave : PrimaryAction::start;
    // The item reads "action.cancel" while preparing and "tray.stop" while running, yet both lead
    // to stop.
    case DesktopState::preparing:
    case DesktopState::running: return PrimaryAction::stop;
    case DesktopState::pausing:
    case DesktopState::quitting: return PrimaryAction::none;
    }
    return PrimaryAction::none;
}

} // namespace TavikDesktop
