// tavik-speech-probe: runs the system speech session over an audio file, as fast as the recogniser
// goes, and prints every event it emits, one line each.
//
//   tavik-speech-probe [--locale en-US] FILE

#include <cstdio>
#include <cstring>
#include <string>

#include <algorithm>

#include "SystemSpeech/SystemSpeechSession.hpp"
#include "SystemSpeech/EventText.hpp"
#include "SystemSpeech/SpeechFile.hpp"

using namespace TavikServices;

namespace {

// Feeds an audio file through a speech session and prints the events as they come. After
// preparation a separate pool task reads the event mailbox, while run loads the samples, pushes
// them in chunks, finishes with a drain and waits for the printer. main blocks on that chain and
// turns an exception into a message and exit status 1.
Async<void> printEvents(Mailbox<ASREvent> events) {
    while (auto event = co_await events.next()) std::printf("%s\n", describeEvent(*event).c_str());
}

Async<void> run(std::string path, std::string locale) {
    auto session = std::make_shared<SystemSpeechSession>(ASRSpec(0, 0, locale, RecognitionBackend::system, 0), false,
                                                        SystemSpeechConfiguration{false, true, true});
    co_await session->prepare();
    auto printer = spawn(ThreadPool::shared().executor(), printEvents(session->events()));
    std::vector<float> samples = co_await readSpeechFile(std::move(path));
    // The last chunk may be shorter: 40000 samples go out as 16000, 16000 and 8000.
    for (std::size_t at = 0; at < samples.size(); at += 16000) {
        std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                 samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + 16000)));
        co_await session->push(std::move(chunk));
    }
    co_await session->finish(true);
    // The printer ends when the event mailbox does. Without this wait the program could exit
    // before the last lines are printed.
    co_await printer.value();
}

} // namespace

int main(int argc, char** argv) {
    std::string locale = "en-US";
    std::string path;
    for (int i = 1; i < argc; ++i) {
        // A --locale without a value fails this test and, as it starts with a dash, ends in the
        // usage message.
        if (std::strcmp(argv[i], "--locale") == 0 && i + 1 < argc)
            locale = argv[++i];
        else if (path.empty() && argv[i][0] != '-')
            path = argv[i];
        else
            path.clear(), i = argc;
    }
    // Empty when no file was named, but also after an unknown option or a second file, which clear
    // the path and end the loop.
    if (path.empty()) {
        std::fprintf(stderr, "usage: tavik-speech-probe [--locale LOCALE] FILE\n");
        return 2;
    }
    try {
        spawn(ThreadPool::shared().executor(), run(path, locale)).get();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tavik-speech-probe: %s\n", errorDescription(error).c_str());
        return 1;
    }
    return 0;
}
