/*
 * Maps three enumerations to their fixed spellings and back, with one table per enumeration
 * serving both directions so that writing and parsing cannot drift apart.
 */
#include "Contracts/BackendNames.hpp"

#include <array>

#include "Contracts/Spellings.hpp"

namespace TavikServices {
namespace {

// Changing a spelling also changes what the parser accepts, so names saved earlier would no longer
// match. A new row needs the array size raised as well.
constexpr std::array<Spelling<RecognitionBackend>, 3> recognitionBackends{{
    {RecognitionBackend::system, "apple-speech"},
    {RecognitionBackend::onDevice, "nemotron-0.6b"},
    {RecognitionBackend::cloud, "soniox"},
}};

constexpr std::array<Spelling<TranslationService>, 4> translationServices{{
    {TranslationService::none, "none"},
    {TranslationService::system, "apple"},
    {TranslationService::web, "google"},
    {TranslationService::onDevice, "hy-mt2-1.8b-8bit"},
}};

// Enumerators such as system occur in all three enumerations with different spellings, so a name
// has meaning only together with its own table.
constexpr std::array<Spelling<CaptureSourceKind>, 4> captureSources{{
    {CaptureSourceKind::system, "system"},
    {CaptureSourceKind::microphone, "mic"},
    {CaptureSourceKind::both, "both"},
    {CaptureSourceKind::file, "file"},
}};

} // namespace

std::string_view storedName(RecognitionBackend backend) { return nameOf(recognitionBackends, backend); }
std::string_view storedName(TranslationService service) { return nameOf(translationServices, service); }
std::string_view storedName(CaptureSourceKind source) { return nameOf(captureSources, source); }

// The optional result lets callers tell an unknown name from a real choice.
std::optional<RecognitionBackend> parseRecognitionBackend(std::string_view name) {
    return kindOf(recognitionBackends, name);
}

std::optional<TranslationService> parseTranslationService(std::string_view name) {
    return kindOf(translationServices, name);
}

std::optional<CaptureSourceKind> parseCaptureSource(std::string_view name) { return kindOf(captureSources, name); }

} // namespace TavikServices
