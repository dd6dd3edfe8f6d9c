#pragma once

// The models page's download queue: one row per job with its model's title, the job's status block
// (phase, bytes, progress, retry time), its failure text and the buttons its phase allows. The status
// block and the buttons are shared with the catalogue rows and the model details.

#include <optional>
#include <string>
#include <vector>

#include "localization/Localization.hpp"
#include "models/ModelsPageHub.hpp"
#include "models/ModelsPageState.hpp"
#include "clock/Clock.h"

namespace TavikDesktop {

enum class JobAction { pause, resume, remove, discard };

struct JobActionButton {
    JobAction action;
    std::string title;
    bool destructive = false;

    friend bool operator==(const JobActionButton&, const JobActionButton&) = default;
};

struct JobStatusView {
    std::string phase;                   // "hub.phase." + the phase's raw value
    std::optional<std::string> bytes{};  // "<completed> / <total>" when the total is known
    std::optional<double> progress{};    // completed, and the bar's total, when the total is known
    double progressTotal = 0;
    std::optional<std::string> retryAttempt{}; // while retrying with a retry time
    std::optional<std::string> retryTime{};    // the time until the retry

    friend bool operator==(const JobStatusView&, const JobStatusView&) = default;
};

struct JobRowView {
    std::string id;
    std::string title; // the catalog title, or the id for a model the catalog lacks
    JobStatusView status;
    std::optional<std::string> detail{};
    std::vector<JobActionButton> actions;
};

struct DownloadsListView {
    std::string backTitle;
    std::optional<std::string> empty{}; // "hub.no_downloads" for an empty queue
    std::vector<JobRowView> rows;
    std::string lifetimeNote;
};

JobStatusView jobStatus(const HubJob& job, const DesktopLocalization& localization, tavik::platform::Instant now);
// Resume, remove and discard for a paused or failed job; pause for every other phase.
std::vector<JobActionButton> jobActions(const HubJob& job, const DesktopLocalization& localization);
// A failed job's detail as a sentence: a service error's code ("http_connection") by its sentence, a
// transfer error's text form ("http(404, nil)", "storage") by the hub's; other text (a platform
// error's "posix (28)") as it is.
std::string jobDetailText(const std::string& detail, const DesktopLocalization& localization);

DownloadsListView downloadsList(const ModelsPageContext& context);

} // namespace TavikDesktop
