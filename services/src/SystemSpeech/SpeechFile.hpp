#pragma once

#include <string>
#include <vector>

#include "Async/Task.hpp"

namespace TavikServices {

// The whole of an audio file as 16 kHz mono samples, read as fast as the disk allows (probes,
// tests and benchmarks). Throws the file reader's errors.
Async<std::vector<float>> readSpeechFile(std::string path);

} // namespace TavikServices
