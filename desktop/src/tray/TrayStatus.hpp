#pragma once

// The first two items of the status menu: the start/stop item and the status line under it, with
// its coloured dot and tool tip, from the session's state, start-up stage, issue and latest snapshot.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/DesktopIssue.hpp"
#include "model/DesktopState.hpp"
#include "localization/Localization.hpp"
#include "Records/EngineRecords.hpp"
#include "run/StartupStage.hpp"
#include "tray/TrayMenuRow.hpp"

namespace TavikDesktop {

struct TrayStatusInput {
    DesktopState state = DesktopState::idle;
    StartupStage startupStage = StartupStage::connecting;
    std::optional<StartupStage> startupFailureStage{};
    std::optional<DesktopIssue> issue{}; // the storage issue, else the capture-access issue, else the model's notice
    const TavikServices::EngineSnapshot* snapshot = nullptr;
};

struct TrayStatus {
    std::string statusTitle;
    TrayColor statusColor = TrayColor::secondaryLabel;
    std::optional<std::string> toolTip; // for the status item and its row
    std::string primaryTitle;
    bool primaryEnabled = true;
    friend bool operator==(const TrayStatus&, const TrayStatus&) = default;
};

// Running, with a source that runs although its language was rejected.
bool languageUnconfirmed(DesktopState state, const TavikServices::EngineSnapshot* snapshot);

TrayStatus trayStatus(const TrayStatusInput& input, const DesktopLocalization& localization);

// A sentence broken into lines no wider than `width` as `measure` measures them: at spaces, and
// around Chinese, Japanese and Korean characters; a word wider than a line is cut where it must be.
// One line when nothing measures.
std::vector<std::string> wrappedLines(std::string_view sentence, const std::function<double(std::string_view)>& measure,
                                      double width);

// What the start/stop item does in a state: while no session runs it saves again what failed to
// be saved (`saveFailed`), else it starts one.
enum class PrimaryAction { start, stop, retrySave, none };
PrimaryAction primaryAction(DesktopState state, bool saveFailed = false) noexcept;

} // namespace TavikDesktop
