/*
 * Turns the hub's jobs into the view of the downloads page, with all texts already localized.
 * downloadsList makes one row per job in the hub's order and uses the other functions for its
 * status, detail and buttons. Nothing here changes a job; the time and the texts come in through
 * the arguments.
 */
#include "models/DownloadsList.hpp"

#include <algorithm>
#include <chrono>

#include "Models/LocalModel.hpp"
#include "model/DesktopIssue.hpp"
#include "models/ModelsText.hpp"

namespace TavikDesktop {

JobStatusView jobStatus(const HubJob& job, const DesktopLocalization& localization, tavik::platform::Instant now) {
    JobStatusView view;
    view.phase = localizedText("hub.phase." + std::string(rawValue(job.phase)), localization);
    // Without a known total, neither byte counts nor progress are filled in.
    if (job.total >= 1) {
        view.bytes = byteCountText(job.completed, localization) + " / " + byteCountText(job.total, localization);
        view.progress = static_cast<double>(job.completed);
        // Never more than full, whatever the hub last reported.
        view.progressTotal = std::max(static_cast<double>(job.completed), static_cast<double>(job.total));
    }
    // The retry lines need both the phase and a set time.
    if (job.phase == HubJob::Phase::retrying && job.retryAt) {
        view.retryAttempt = localizedText("hub.retry_attempt", {std::to_string(job.attempt)}, localization);
        view.retryTime = relativeTimeText(std::chrono::duration<double>(*job.retryAt - now), localization);
    }
    return view;
}

std::vector<JobActionButton> jobActions(const HubJob& job, const DesktopLocalization& localization) {
    // Only a paused or failed job can be resumed, removed or discarded; in every other phase
    // pausing is the one action.
    if (job.phase == HubJob::Phase::paused || job.phase == HubJob::Phase::failed)
        return {{JobAction::resume, localizedText("hub.resume", localization)},
                {JobAction::remove, localizedText("hub.remove_task", localization)},
                {JobAction::discard, localizedText("hub.discard_files", localization), true}};
    return {{JobAction::pause, localizedText("hub.pause", localization)}};
}

// Tries an error text for the whole detail first, then a transfer text for the part before "(".
// Whatever matches neither is shown unchanged.
std::string jobDetailText(const std::string& detail, const DesktopLocalization& localization) {
    if (hasLocalizedText("error." + detail, localization)) return DesktopIssue{detail}.message(localization);
    const std::size_t open = detail.find('(');
    const std::string kind = detail.substr(0, open);
    const std::string key = "hub.transfer." + kind;
    if (!hasLocalizedText(key, localization)) return detail;
    if (kind != "http") return localizedText(key, localization);
    // "http(404, nil)": the status alone.
    if (open == std::string::npos) return detail;
    // In "http(404, nil)" the bracket is at 4 and the first non-digit at 8, so the three
    // characters from 5 give "404". With no digits, or nothing after them, the raw detail is
    // returned.
    const std::size_t end = detail.find_first_not_of("0123456789", open + 1);
    if (end == open + 1 || end == std::string::npos) return detail;
    return localizedText(key, {detail.substr(open + 1, end - open - 1)}, localization);
}

DownloadsListView downloadsList(const ModelsPageContext& context) {
    DownloadsListView view;
    view.backTitle = localizedText("hub.back", context.text);
    if (context.hub.jobs.empty()) view.empty = localizedText("hub.no_downloads", context.text);
    for (const HubJob& job : context.hub.jobs) {
        JobRowView row;
        row.id = job.id;
        // An id that names no local model throws; the job is still listed, under its id.
        try {
            row.title = TavikServices::LocalModel::named(job.id).title();
        } catch (const std::exception&) {
            row.title = job.id;
        }
        row.status = jobStatus(job, context.text, context.now);
        if (job.detail) row.detail = jobDetailText(*job.detail, context.text);
        row.actions = jobActions(job, context.text);
        view.rows.push_back(std::move(row));
    }
    view.lifetimeNote = localizedText("hub.download_lifetime", context.text);
    return view;
}

} // namespace TavikDesktop
