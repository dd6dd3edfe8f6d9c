#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Contracts/SessionContracts.hpp"

namespace TavikServices {

struct SystemSpeechConfiguration {
    bool fastResults = false;
    bool volatileResults = true;
    bool confidence = true;
};

// How a system speech session is made.
struct SystemSpeechSessionOptions {
    Mailbox<ASREvent> events;
    std::int64_t analyzerInputCapacity = 16;
    bool allowDownload = false;
    SystemSpeechConfiguration configuration;
};

// The operating system's on-device speech recogniser, as the factory reaches it. The recognition
// subsystem installs its implementation once at start-up; tests pass a fake to the factory.
class SystemSpeech {
public:
    virtual ~SystemSpeech() = default;
    // Prepares the speech assets of one locale (availability, support, installation when allowed).
    virtual Async<void> prepareAssets(std::string locale, bool allowDownload) = 0;
    virtual std::shared_ptr<ASRSession> makeSession(const ASRSpec& spec, SystemSpeechSessionOptions options) = 0;

    static void install(std::shared_ptr<SystemSpeech> speech);
    // The installed implementation, or null.
    static std::shared_ptr<SystemSpeech> installed();
};

// Makes system recogniser sessions and nothing else.
class SystemOnlyFactory : public ASRFactory {
public:
    SystemOnlyFactory(bool allowDownload, bool fastResults, std::shared_ptr<SystemSpeech> speech = SystemSpeech::installed())
        : allowDownload(allowDownload), fastResults(fastResults), speech_(std::move(speech)) {}

    // Prepares each distinct locale once, in ascending order; the first failure ends it.
    Async<void> prepare(RecognitionBackendName backend, std::vector<std::string> locales) override;
    std::shared_ptr<ASRSession> make(const ASRSpec& spec) override;

    bool allowDownload;
    bool fastResults;

private:
    std::shared_ptr<SystemSpeech> speech_;
};

} // namespace TavikServices
