#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Contracts/BackendNames.hpp"
#include "Records/Json.hpp"

namespace TavikServices {
class JsonWriter;
}

namespace TavikSession {

// The one value that describes a captioning session: where the audio comes from, which recogniser
// and translator run, the spoken language or the candidates, and the engine's buffer and
// language-decision parameters. Plain value; the stored strings are checked by validate().
struct SessionConfiguration {
    TavikServices::CaptureSourceName source = TavikServices::CaptureSourceKind::system;
    std::optional<std::string> fileURL{};             // absolute URL text, for the file source
    // System or both: one application's audio, by its executable's path (stored as "applicationBundleID").
    std::optional<std::string> applicationExecutable{};
    std::optional<std::uint32_t> microphoneDeviceID{}; // microphone or both: the input device
    TavikServices::RecognitionBackendName backend = TavikServices::RecognitionBackend::system;
    std::string locale = "en-US";
    std::vector<std::string> candidates{"en-US", "zh-CN"};
    TavikServices::TranslationServiceName translation = TavikServices::TranslationService::system;
    std::string target = "zh-CN";
    bool diarization = false;
    bool allLanguages = false;
    bool lidDebug = false;
    bool lidAssistance = false;
    std::int64_t chunkMilliseconds = 560;
    bool twoPass = true;
    bool fastResults = true; // the system recogniser's partial results
    std::int64_t contextSentences = 3;
    std::int64_t historySeconds = 30;
    double commitDelaySeconds = 6.0;
    double lidProbability = 0.85;
    std::int64_t lidConfirmations = 2;
    bool allowSystemAssetDownload = false;

    friend bool operator==(const SessionConfiguration&, const SessionConfiguration&) = default;

    // --- derived values, computed on each call ---

    // Empty with allLanguages; else the candidates when there are any; else [locale].
    std::vector<std::string> recognitionLocales() const;
    bool automaticRecognition() const { return allLanguages || !candidates.empty(); }
    // How many candidates the backend accepts: the cloud service's language count, else 8.
    std::size_t candidateLimit() const;
    bool usesSystemSelection() const {
        return backend == TavikServices::RecognitionBackend::system && candidates.size() > 1;
    }
    bool usesLID() const;
    // The microphone alone or with the system's audio; the system's audio alone or with the microphone.
    bool usesMicrophone() const {
        return source == TavikServices::CaptureSourceKind::microphone || source == TavikServices::CaptureSourceKind::both;
    }
    bool usesSystemAudio() const {
        return source == TavikServices::CaptureSourceKind::system || source == TavikServices::CaptureSourceKind::both;
    }
    // ["mic", "system"] for both, else [the source's spelling]: label i names engine source i.
    std::vector<std::string> sourceLabels() const;
    // The candidates, in order, that the on-device language identifier cannot recognise.
    std::vector<std::string> unsupportedLIDLanguages() const;
    std::set<std::string> requiredLocalModelNames() const;
    // Language problems of the on-device models: at most one line per model.
    std::vector<std::string> modelCompatibilityIssues() const;
    // The copy a session runs with: a single candidate becomes the fixed locale; with several, a
    // locale outside them becomes the first candidate.
    SessionConfiguration normalizedForSession() const;

    // Throws a ServiceError {code "configuration", reason "configuration.<area>"} for the first
    // rule the configuration breaks.
    void validate() const;
};

// The stored JSON form (camel-case keys). Reading throws TavikServices::JsonError for a missing
// required key or a wrong type; diarization reads as on only with the cloud backend.
void writeJson(TavikServices::JsonWriter& writer, const SessionConfiguration& configuration);
SessionConfiguration readSessionConfiguration(const TavikServices::JSON& json);

} // namespace TavikSession
