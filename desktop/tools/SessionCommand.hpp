#pragma once

#include <string>

// `session --config C.json --file speech.wav`: one whole session over an audio file. Returns the
// process exit status.
int runSessionCommand(const std::string& configPath, const std::string& audioPath);
