/*
 * Gives the hub's job phases their text form and looks up jobs and sizes by name.
 */
#include "ModelsPageHub.hpp"

namespace TavikDesktop {

std::string_view rawValue(HubJobPhase phase) noexcept {
    switch (phase) {
    case HubJobPhase::queued: return "queued";
    case HubJobPhase::downloading: return "downloading";
    case HubJobPhase::verifying: return "verifying";
    case HubJobPhase::paused: return "paused";
    case HubJobPhase::waitingNetwork: return "waitingNetwork";
    case HubJobPhase::retrying: return "retrying";
    case HubJobPhase::failed: return "failed";
    }
    // Reached only by a value outside the enumeration.
    return "queued";
}

// The pointer refers into jobs, so changing that list may invalidate it; the first match wins.
const HubJobState* ModelHubState::job(std::string_view id) const {
    for (const HubJobState& job : jobs)
        if (job.id == id) return &job;
    return nullptr;
}

// Zero also stands for a name without an entry.
std::int64_t ModelHubState::size(const std::string& name) const {
    auto it = sizes.find(name);
    return it == sizes.end() ? 0 : it->second;
}

} // namespace TavikDesktop
