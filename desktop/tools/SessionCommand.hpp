#pragma once

#include <string>

// `session --config C.json --file speech.wav [--timeline OUT.txt]`: one whole session over an audio
// file. With a timeline file, writes the seconds since the session was prepared at which it started
// ("<s> started"), each caption became final ("<s> final <key> <text>") and its translation final
// ("<s> translated <key> <text>"), and the process's resident memory every 10 s ("<s> rss <MiB>"). Returns the process exit status.
int runSessionCommand(const std::string& configPath, const std::string& audioPath, const std::string& timelinePath = {});
