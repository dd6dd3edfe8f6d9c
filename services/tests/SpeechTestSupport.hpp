#pragma once

// Shared by the system speech tests and benchmarks: scripted transcriber results, a manual loop and
// speech made with espeak-ng at test time.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Async/Async.hpp"
#include "Contracts/SessionContracts.hpp"
#include "speech/SpeechRecognition.h"

extern char** environ;

namespace TavikServices::testing {

namespace speech = tavik::platform::speech;

// One word of a scripted result: its text (with the space before it) and its time in seconds.
struct ScriptedWord {
    std::string text;
    double start;
    double end;
    std::optional<double> confidence = 0.9;
};

inline speech::TranscriptResult transcript(const std::vector<ScriptedWord>& words, bool isFinal,
                                           std::optional<double> finalizationTime = std::nullopt) {
    speech::TranscriptResult result;
    result.isFinal = isFinal;
    result.finalizationTime = finalizationTime;
    for (const auto& word : words)
        result.runs.push_back(speech::TranscriptRun{word.text, speech::MediaTimeRange{word.start, word.end - word.start}, word.confidence});
    if (!words.empty()) result.range = speech::MediaTimeRange{words.front().start, words.back().end - words.front().start};
    return result;
}

// Everything runs on one manual executor, only when the test turns it.
struct ManualLoop {
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    void run() { executor->runUntilIdle(); }
};

// Runs a program with an argument vector (no shell); true when it exits with 0. Its standard output
// goes to `output` when given, else nowhere.
inline bool runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& output = {}) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.empty() ? "/dev/null" : output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// About a minute of continuous speech when espeak-ng speaks it.
inline const char* const minuteParagraph =
    "Please call the office tomorrow morning and ask for the weekly report. "
    "The weather was cold and windy, so we stayed at home and read the newspaper. "
    "Our team will meet on Monday to plan the next release of the program. "
    "She walked to the station, bought a ticket, and waited for the train to the city. "
    "The children played in the park while their parents talked about the garden. "
    "We need more time to finish the work, but the results so far look good. "
    "After dinner he washed the dishes and listened to music on the radio. "
    "The library opens at nine in the morning and closes at six in the evening. "
    "If the market is open on Sunday, we can buy fresh bread and fruit for the week. "
    "Thank you for your help with the project, it made a real difference to all of us. "
    "The doctor said that a short walk every day is good for the heart and the mind. "
    "When the meeting ended, everyone went back to their desks and started to write.";

// Speaks `text` into a WAV file (espeak-ng's own rate) under a fresh temporary folder, in espeak-ng's
// default voice unless `voice` names one; none when espeak-ng is missing.
inline std::optional<std::filesystem::path> spokenWav(const std::string& text, const std::string& name,
                                                      const std::string& voice = {}) {
    auto folder = std::filesystem::temp_directory_path() / ("tavik-speech-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto path = folder / (name + ".wav");
    std::vector<std::string> arguments{"espeak-ng", "-s", "140", "-w", path.string()};
    if (!voice.empty()) arguments.insert(arguments.end(), {"-v", voice});
    arguments.push_back(text);
    if (!runProgram(arguments)) return std::nullopt;
    return path;
}

// A result event of one segment over [start, end) with one confidence run per word of its text.
inline ASREvent resultEvent(std::uint64_t segment, std::uint64_t sequence, SampleRange range, std::string text, bool isFinal,
                            std::optional<double> confidence = 0.9) {
    ASREvent event(segment, sequence, range, text, isFinal, {});
    event.confidenceRuns.push_back(ConfidenceRun{text, confidence});
    return event;
}

} // namespace TavikServices::testing
