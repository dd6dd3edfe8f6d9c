#pragma once

#include <string>

#include "Contracts/SessionContracts.hpp"

namespace TavikServices {

// One line describing a recognition event, for probes and diagnostics:
//   segment=0 sequence=3 range=16000..27200 final=true language=en confidence=0.82 text="hello world" words=2
//   finalized through=27200 sequence=3
std::string describeEvent(const ASREvent& event);

} // namespace TavikServices
