/*
 * Wires a session's outside needs to the real machine: translators, recognisers, the language
 * selector, the environment and the capture sources. system() creates the system translator and
 * the speech system at once; the other members it sets are functions that build their object or
 * read their settings when called. `main` is left null, so capture sources are created on the
 * preparing task.
 */
#include "SessionServices.hpp"

#include "Audio/FileAudioSource.hpp"
#include "Audio/MicrophoneCapture.hpp"
#include "Audio/SystemAudioCapture.hpp"
#include "Soniox/SonioxKeys.hpp"
#include "Soniox/SonioxSession.hpp"
#include "SystemSpeech/SystemLanguageSelector.hpp"
#include "Translation/GoogleTranslationProvider.hpp"
#include "SystemSpeech/SystemSpeechSession.hpp"
#include "environment/ProcessEnvironment.h"
#include "SessionConfiguration.hpp"
#include "OnDeviceModels.hpp"

namespace TavikSession {

using namespace TavikServices;

SessionServices SessionServices::system() {
    SessionServices services;
    services.systemTranslator = tavik::platform::makeApertiumTranslator();
    services.speech = tavik::platform::speech::systemSpeech();
    // The lambda holds its own reference to the speech system. Replacing `services.speech`
    // afterwards does not change what these recognisers use.
    services.nativeRecognisers = [speech = services.speech](const SessionConfiguration& c, const NativeModelsRef& models) {
        SystemSpeechEnvironment environment;
        environment.speech = speech;
        return onDeviceRecognisers(models, c.chunkMilliseconds, c.twoPass, c.fastResults,
                                   std::make_shared<SystemSpeechProvider>(environment));
    };
    // Endpoints are looked up on each call, not when system() runs.
    services.cloudRecognisers = [](SonioxConfiguration configuration, bool realtime, Diagnostic diagnostic) {
        return std::make_shared<SonioxFactory>(sonioxServiceEnvironment(SonioxEndpoints::fromEnvironment(),
                                                                        std::move(configuration), realtime,
                                                                        std::move(diagnostic)));
    };
    services.auxiliary = onDeviceAuxiliary;
    services.onDeviceTranslator = TavikSession::onDeviceTranslator;
    services.languageSelector = [] { return std::make_shared<SystemLanguageSelector>(); };
    // The default key stands in only when no key is given; an empty string counts as given and is
    // passed on.
    services.webTranslator = [](std::optional<std::string> key) {
        auto settings = GoogleTranslationSettings::fromEnvironment();
        return std::make_shared<GoogleTranslationProvider>(key.value_or(settings.defaultAPIKey),
                                                           GoogleTranslationSettings::makeTransport(),
                                                           settings.endpoint());
    };
    services.environment = [] { return tavik::platform::processEnvironment(); };
    // Whatever is neither microphone nor file opens system audio, so a caller with `both` has to
    // make two requests, one for each source.
    services.captureSource = [](const CaptureRequest& request) -> std::shared_ptr<CaptureSource> {
        if (request.kind == CaptureSourceKind::microphone) return std::make_shared<MicrophoneCapture>(request.microphoneDeviceID);
        if (request.kind == CaptureSourceKind::file) return std::make_shared<FileAudioSource>(request.filePath);
        return std::make_shared<SystemAudioCapture>(request.applicationExecutable);
    };
    return services;
}

} // namespace TavikSession
