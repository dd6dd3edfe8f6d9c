/*
 * Adapts the audio port's application observation to ProgramWatch, passing on identifiers alone.
 */
#include "catalogue/ProgramWatch.hpp"

#include "Audio/AudioDevices.hpp"

namespace TavikDesktop {

ProgramWatch systemProgramWatch() {
    return [](std::function<void(const ProgramChanges&)> changed) -> tavik::platform::Observation {
        return TavikServices::defaultAudioPort()->observeApplications([changed = std::move(changed)](const tavik::platform::ApplicationChanges& seen) {
            // Programs without an identifier are left out, so `changed` can receive two empty
            // lists. It runs on the thread that delivered the port's report.
            ProgramChanges changes;
            for (const auto& program : seen.launched)
                if (program.id) changes.started.push_back(*program.id);
            for (const auto& program : seen.terminated)
                if (program.id) changes.ended.push_back(*program.id);
            changed(changes);
        });
    };
}

} // namespace TavikDesktop
