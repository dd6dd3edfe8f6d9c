// Runs one captioning session over an audio file through the real services: validate, prepare,
// start, the end of the file, a draining finish and a last snapshot. Prints every diagnostic line
// as "diagnostic <line>" and the final captions as "caption <text>", each followed by
// "translation <text>" when it has one.

#include "SessionCommand.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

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

Async<void> run(SessionConfiguration configuration, std::function<void(const std::string&)> diagnostic) {
    auto models = makeOnDeviceModels(ModelRepository(ModelRepository::processEnvironment()), {},
                                           128ull * 1024 * 1024);
    PreparedSession::Callbacks callbacks;
    callbacks.diagnostic = diagnostic;
    auto preparing = PreparedSession::prepare(configuration, models, callbacks);
    auto session = co_await std::move(preparing);
    std::exception_ptr failure;
    try {
        co_await session->start();
        co_await session->wait();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await session->finish(!failure);
    } catch (const std::exception& error) {
        diagnostic("cleanup: " + errorDescription(error));
    }
    if (!failure) printCaptions(session->core()->snapshot(200));
    session->core()->close();
    if (failure) std::rethrow_exception(failure);
}

} // namespace

int runSessionCommand(const std::string& configPath, const std::string& audioPath) {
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
    configuration.source = "file";
    configuration.fileURL = TavikServices::fileURL(std::filesystem::absolute(audioPath).string());

    auto sink = std::make_shared<const TavikDesktop::DiagnosticSink>();
    auto diagnostic = [sink](const std::string& line) {
        printLine("diagnostic " + line);
        (*sink)(line);
    };
    try {
        spawn(ThreadPool::shared().executor(), run(configuration, diagnostic)).get();
    } catch (const std::exception& error) {
        std::cerr << "tavik-desktop-tool: session: " << errorDescription(error) << "\n";
        return 1;
    }
    return 0;
}
