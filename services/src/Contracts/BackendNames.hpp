#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace TavikServices {

// What recognises speech: the system recogniser (pocketsphinx), the on-device neural recogniser
// (libtorch) or the cloud service.
enum class RecognitionBackend { system, onDevice, cloud };
// What translates: nothing, the system translator (apertium), the web translator or the on-device
// translation model.
enum class TranslationService { none, system, web, onDevice };
// Where a session's audio comes from: the system's audio output (or one application's), the
// microphone, both at once, or an audio file.
enum class CaptureSourceKind { system, microphone, both, file };

// The one table of stored and wire spellings: the spelling of a kind, and the kind a spelling
// names (exact and case-sensitive; none for a name outside the table).
std::string_view storedName(RecognitionBackend backend);
std::string_view storedName(TranslationService service);
std::string_view storedName(CaptureSourceKind source);
std::optional<RecognitionBackend> parseRecognitionBackend(std::string_view name);
std::optional<TranslationService> parseTranslationService(std::string_view name);
std::optional<CaptureSourceKind> parseCaptureSource(std::string_view name);

inline std::optional<RecognitionBackend> parseKind(std::string_view name, RecognitionBackend*) {
    return parseRecognitionBackend(name);
}
inline std::optional<TranslationService> parseKind(std::string_view name, TranslationService*) {
    return parseTranslationService(name);
}
inline std::optional<CaptureSourceKind> parseKind(std::string_view name, CaptureSourceKind*) {
    return parseCaptureSource(name);
}

// A backend, service or source name as stored or sent, parsed once when it is read. It keeps the spelling
// it was read with, so a name outside the table is written back and shown unchanged and the
// configuration's check can refuse it; code compares its kind.
template <class Kind>
class BackendName {
public:
    BackendName(Kind kind) : kind_(kind), spelling_(storedName(kind)) {}
    explicit BackendName(std::string spelling)
        : kind_(parseKind(spelling, static_cast<Kind*>(nullptr))), spelling_(std::move(spelling)) {}

    std::optional<Kind> kind() const { return kind_; }
    const std::string& spelling() const { return spelling_; }

    friend bool operator==(const BackendName& name, Kind kind) { return name.kind_ == kind; }
    friend bool operator==(const BackendName&, const BackendName&) = default;

private:
    std::optional<Kind> kind_;
    std::string spelling_;
};

using RecognitionBackendName = BackendName<RecognitionBackend>;
using TranslationServiceName = BackendName<TranslationService>;
using CaptureSourceName = BackendName<CaptureSourceKind>;

} // namespace TavikServices
