#pragma once

// What a session preparation reaches outside itself. `system()` gives the machine's services;
// tests replace single members with fakes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Async/Executors.hpp"
#include "Auxiliary/NativeAuxiliary.hpp"
#include "Contracts/BackendNames.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Engine/EngineLibrary.hpp"
#include "NativeModels.hpp"
#include "Soniox/SonioxRecords.hpp"
#include "SystemSpeech/SpeechAssets.hpp"
#include "clock/Clock.h"
#include "translation/SystemTranslator.h"

namespace TavikSession {

struct SessionConfiguration;

// One audio source to open: the microphone, the system's audio or a file (never both).
struct CaptureRequest {
    TavikServices::CaptureSourceKind kind;
    std::optional<std::uint32_t> microphoneDeviceID;
    std::optional<std::string> applicationExecutable;
    std::string filePath;
};

struct SessionServices {
    using Diagnostic = std::function<void(const std::string&)>;

    std::shared_ptr<tavik::platform::SystemTranslator> systemTranslator;
    // The system recogniser: its speech assets and its sessions.
    TavikServices::SpeechSystemRef speech;
    // The recogniser factory of every backend but the cloud one, over the registry.
    std::function<std::shared_ptr<TavikServices::ASRFactory>(const SessionConfiguration&, const NativeModelsRef&)>
        nativeRecognisers;
    // The cloud recogniser factory for a service configuration, realtime flag and diagnostic.
    std::function<std::shared_ptr<TavikServices::ASRFactory>(TavikServices::SonioxConfiguration, bool, Diagnostic)>
        cloudRecognisers;
    // Auxiliary analysis over the registry; empty: runs go without auxiliary analysis.
    std::function<std::shared_ptr<TavikServices::AuxiliaryFactory>(const NativeModelsRef&,
                                                                   TavikServices::NativeAuxiliary::Switches)>
        auxiliary;
    // The automatic language selector; empty: none.
    std::function<std::shared_ptr<TavikServices::LanguageSelecting>()> languageSelector;
    // The on-device translator over the registry; empty: "translation_unavailable".
    std::function<std::shared_ptr<TavikServices::TranslationProvider>(const NativeModelsRef&)> onDeviceTranslator;
    // The web translator for a key; empty: "translation_unavailable".
    std::function<std::shared_ptr<TavikServices::TranslationProvider>(std::optional<std::string> key)> webTranslator;
    std::function<std::map<std::string, std::string>()> environment;
    std::function<std::shared_ptr<TavikServices::CaptureSource>(const CaptureRequest&)> captureSource;
    // Where capture sources are created; null: on the preparing task.
    TavikServices::ExecutorRef main;
    TavikServices::EngineLibrary library = TavikServices::EngineLibrary::system();
    tavik::platform::Clocks clocks = tavik::platform::Clocks::system();

    static SessionServices system();
};

} // namespace TavikSession
