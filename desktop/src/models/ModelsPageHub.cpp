/*
 * Looks up jobs and sizes in one hub snapshot; a returned job pointer aims into that snapshot's
 * own `jobs`.
 */
#include "models/ModelsPageHub.hpp"

namespace TavikDesktop {

const HubJob* ModelHubState::job(std::string_view id) const {
    for (const HubJob& job : jobs)
        if (job.id == id) return &job;
    return nullptr;
}

std::int64_t ModelHubState::size(const std::string& name) const {
    auto it = sizes.find(name);
    return it == sizes.end() ? 0 : it->second;
}

} // namespace TavikDesktop
