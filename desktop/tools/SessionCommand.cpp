// Runs one captioning session over an audio file through the real services: validate, prepare,
// start, the end of the file, a draining finish and a last snapshot. Prints every diagnostic line
// as "diagnostic <line>", what the user would be told as "notice <sentence>" (in the interface
// language the locale environment selects), and the captions as "caption <text>", each followed by
// "translation <text>" when it has one; a session that fails prints the captions it had before its
// failure.

#include "SessionCommand.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <unistd.h>

#include "localization/Localization.hpp"
#include "model/DesktopModel.hpp"
#include "model/DiagnosticSink.hpp"
#include "OnDeviceModels.hpp"
#include "Foundation/ServiceError.hpp"
#include "Http/URL.hpp"
#include "PreparedSession.hpp"
#include "Records/Json.hpp"

using namespace TavikServices;
using namespace TavikSession;

namespace {

std::mutex outputLock;

void printLine(const std::string& line) {
    std::lock_guard lock(outputLock);
    std::cout << line << "\n" << std::flush;
}

void printCaptions(const EngineSnapshot& snapshot) {
    std::vector<Caption> captions = snapshot.retainedCaptions.value_or(std::vector<Caption>{});
    for (const auto& caption : snapshot.captions)
        if (std::none_of(captions.begin(), captions.end(), [&](const Caption& c) { return c.key == caption.key; }))
            captions.push_back(caption);
    std::stable_sort(captions.begin(), captions.end(),
                     [](const Caption& a, const Caption& b) { return a.displayOrder() < b.displayOrder(); });
    for (const auto& caption : captions) {
        if (caption.text.empty()) continue;
        printLine("caption " + caption.text);
        if (caption.translation && !caption.translation->text.empty())
            printLine("translation " + caption.translation->text);
    }
}

std::string keyText(const CaptionKey& key) {
    return std::to_string(key.source) + ":" + std::to_string(key.epoch) + ":" + std::to_string(key.segment);
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Follows the engine's snapshot revisions until `stop` and writes when captions and their
// translations became final. Each revision brings only the history captions that changed since
// the last one (and the few captions on screen), so the timeline costs what the session's own
// observers cost, whatever the length of the history.
void watchTimeline(std::shared_ptr<PreparedSession> session, const std::string& path, const std::atomic<bool>& started,
                   const std::atomic<bool>& stop) {
    constexpr std::int64_t historyLimit = 200;
    constexpr std::uint32_t waitMilliseconds = 250;
    std::ofstream out(path);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::set<std::string> final, translated;
    std::vector<CaptionKey> known; // the history captions already seen
    std::uint64_t version = 0;
    double nextMemory = 0;
    bool startSeen = false;
    const auto note = [&](const Caption& caption, double at) {
        const std::string key = keyText(caption.key);
        if (caption.phase != "partial" && !caption.text.empty() && final.insert(key).second)
            out << at << " final " << key << " " << caption.text << "\n";
        if (caption.translation && !caption.translation->text.empty() && !caption.translation->provisional.value_or(false) &&
            translated.insert(key).second)
            out << at << " translated " << key << " " << caption.translation->text << "\n";
    };
    while (!stop) {
        std::optional<SnapshotChanges> changes = session->core()->snapshotChanges(version, historyLimit, known, waitMilliseconds);
        const double at = std::chrono::duration<double>(Clock::now() - start).count();
        if (started && !startSeen) {
            startSeen = true;
            out << at << " started\n";
        }
        if (changes) {
            for (const auto& caption : changes->captionChanges) note(caption, at);
            for (const auto& caption : changes->snapshot.captions) note(caption, at);
            version = changes->snapshot.version;
            known = std::move(changes->historyMembers);
        }
        if (at >= nextMemory) {
            out << at << " rss " << residentMiB() << "\n";
            nextMemory += 10;
        }
        out.flush();
    }
}

Async<void> run(SessionConfiguration configuration, std::function<void(const std::string&)> diagnostic,
                std::string timelinePath) {
    auto models = makeOnDeviceModels(ModelRepository(ModelRepository::processEnvironment()), {},
                                           128ull * 1024 * 1024);
    PreparedSession::Callbacks callbacks;
    callbacks.diagnostic = diagnostic;
    callbacks.recognitionLagging = [](EngineRuntime::RecognitionLag lag, const RecognitionBackendName& backend) {
        printLine("notice " + TavikDesktop::DesktopModel::lagNotice(lag, backend).message(TavikDesktop::systemLocalization()));
    };
    auto preparing = PreparedSession::prepare(configuration, models, callbacks);
    auto session = co_await std::move(preparing);
    std::exception_ptr failure;
    std::atomic<bool> started{false}, stopWatching{false};
    std::thread watcher;
    if (!timelinePath.empty())
        watcher = std::thread(watchTimeline, session, timelinePath, std::cref(started), std::cref(stopWatching));
    try {
        co_await session->start();
        started = true;
        co_await session->wait();
    } catch (...) {
        failure = std::current_exception();
    }
    stopWatching = true;
    if (watcher.joinable()) watcher.join();
    try {
        co_await session->finish(!failure);
    } catch (const std::exception& error) {
        diagnostic("cleanup: " + errorDescription(error));
    }
    // What was captioned stays worth having when the session failed; the failure is told last.
    try {
        printCaptions(session->core()->snapshot(200));
    } catch (const std::exception& error) {
        if (!failure) throw;
        diagnostic("captions: " + errorDescription(error));
    }
    session->core()->close();
    if (failure) std::rethrow_exception(failure);
}

} // namespace

int runSessionCommand(const std::string& configPath, const std::string& audioPath, const std::string& timelinePath) {
    std::ifstream in(configPath, std::ios::binary);
    if (!in) {
        std::cerr << "tavik-desktop-tool: cannot read " << configPath << "\n";
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    SessionConfiguration configuration;
    try {
        configuration = readSessionConfiguration(JSON::parse(text.str()));
    } catch (const std::exception& error) {
        std::cerr << "tavik-desktop-tool: " << configPath << ": " << errorDescription(error) << "\n";
        return 1;
    }
    configuration.source = CaptureSourceKind::file;
    configuration.fileURL = TavikServices::fileURL(std::filesystem::absolute(audioPath).string());

    auto sink = std::make_shared<const TavikDesktop::DiagnosticSink>();
    auto diagnostic = [sink](const std::string& line) {
        printLine("diagnostic " + line);
        (*sink)(line);
    };
    try {
        spawn(ThreadPool::shared().executor(), run(configuration, diagnostic, timelinePath)).get();
    } catch (const std::exception& error) {
        std::cerr << "tavik-desktop-tool: session: " << errorDescription(error) << "\n";
        return 1;
    }
    return 0;
}
