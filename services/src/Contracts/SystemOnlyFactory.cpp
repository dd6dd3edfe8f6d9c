/*
 * Serves recogniser requests for the system backend and refuses other backends with
 * "backend_unavailable". One process-wide pointer, guarded by a mutex, holds the installed
 * implementation. A factory keeps its own shared pointer from construction, so a later install
 * does not change a factory that already exists.
 */
#include "Contracts/SystemOnlyFactory.hpp"

#include <algorithm>
#include <mutex>

namespace TavikServices {
namespace {

std::mutex installedMutex;
// Hands out a reference to the shared pointer itself, so callers hold installedMutex for as long
// as they use it.
std::shared_ptr<SystemSpeech>& installedSpeech() {
    static std::shared_ptr<SystemSpeech> speech;
    return speech;
}

ServiceError speechUnavailable() {
    return ServiceError("speech_unavailable", "On-device speech recognition is not available");
}

ServiceError backendUnavailable(const std::string& message, const std::string& backend) {
    return ServiceError("backend_unavailable", message + backend, std::nullopt, ServiceError::Arguments{{"backend", backend}});
}

} // namespace

void SystemSpeech::install(std::shared_ptr<SystemSpeech> speech) {
    std::lock_guard lock(installedMutex);
    installedSpeech() = std::move(speech);
}

std::shared_ptr<SystemSpeech> SystemSpeech::installed() {
    std::lock_guard lock(installedMutex);
    return installedSpeech();
}

Async<void> SystemOnlyFactory::prepare(RecognitionBackendName backend, std::vector<std::string> locales) {
    if (backend != RecognitionBackend::system) throw backendUnavailable("No adapter for ", backend.spelling());
    // std::unique drops adjacent duplicates only, so the sort must come first: "fr", "en", "fr"
    // becomes "en", "fr", "fr" and then "en", "fr".
    std::sort(locales.begin(), locales.end());
    locales.erase(std::unique(locales.begin(), locales.end()), locales.end());
    // Comes before the check for an implementation, so preparing no locales succeeds even when
    // none is installed.
    if (locales.empty()) co_return;
    if (!speech_) throw speechUnavailable();
    for (auto& locale : locales) co_await speech_->prepareAssets(std::move(locale), allowDownload);
}

std::shared_ptr<ASRSession> SystemOnlyFactory::make(const ASRSpec& spec) {
    if (spec.backend != RecognitionBackend::system)
        throw backendUnavailable("This build has no adapter for ", spec.backend.spelling());
    if (!speech_) throw speechUnavailable();
    // The session is given allowDownload false whatever the factory's own setting, which is passed
    // on by prepare alone.
    SystemSpeechSessionOptions options{Mailbox<ASREvent>(128), 16, false,
                                      SystemSpeechConfiguration{fastResults, true, true}};
    return speech_->makeSession(spec, std::move(options));
}

} // namespace TavikServices
