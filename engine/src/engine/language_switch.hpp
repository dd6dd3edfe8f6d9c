#pragma once

#include "engine/error.hpp"

namespace tavik_core {

inline constexpr EngineError kLanguageSelectionRequired{"language_selection_required",
                                                        "Automatic changes require an accepted Apple selection"};
inline constexpr EngineError kSwitchDuringTransition{"source_busy", "Wait until the active ASR transition completes"};
inline constexpr EngineError kSwitchDuringReplay{"source_busy", "Wait for the pending replacement"};

// Warning of an automatic switch put off because its replay is not available.
inline constexpr const char* kSwitchDeferredWarning = "language_switch_deferred: replay_unavailable";

}  // namespace tavik_core
