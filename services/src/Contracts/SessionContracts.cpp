/*
 * Spells two enumerations as text and supplies the default behaviour of recogniser factories,
 * recogniser sessions and translation providers. The translation defaults form a chain:
 * translateResult awaits translate with the emit callback, which in turn awaits the plain
 * translate. A provider that implements just the plain form therefore answers through all three.
 */
#include "Contracts/SessionContracts.hpp"

#include "Foundation/ServiceError.hpp"

namespace TavikServices {

std::string_view rawValue(AuxiliaryCapability capability) noexcept {
    switch (capability) {
    case AuxiliaryCapability::diarization: return "diarization";
    case AuxiliaryCapability::languageDetection: return "language_detection";
    }
    // Reached for a value outside the enumeration. With no default case above, a compiler that
    // warns about unhandled enumerators can flag one added later.
    return "";
}

std::optional<AuxiliaryCapability> auxiliaryCapability(std::string_view raw) noexcept {
    if (raw == "diarization") return AuxiliaryCapability::diarization;
    if (raw == "language_detection") return AuxiliaryCapability::languageDetection;
    return std::nullopt;
}

std::string_view rawValue(LanguageSelectionDecision::Outcome outcome) noexcept {
    switch (outcome) {
    case LanguageSelectionDecision::Outcome::accepted: return "accepted";
    case LanguageSelectionDecision::Outcome::insufficient: return "insufficient";
    case LanguageSelectionDecision::Outcome::outside: return "outside";
    }
    return "";
}

Async<void> ASRFactory::prepare(RecognitionBackendName, std::vector<std::string>) { co_return; }

Async<void> ASRSession::skip(std::uint64_t) {
    throw ServiceError("audio_unavailable", "Requested audio has not arrived or left bounded history");
    // Never reached, but it makes this function a coroutine, so the throw happens inside the
    // coroutine body and goes to the Async's promise.
    co_return;
}

std::optional<TranslationInput> TranslationProvider::reusableInput(const TranslationJob&) const { return std::nullopt; }

Async<TranslationResult> TranslationProvider::translateResult(TranslationJob job, Emit emit) {
    std::string text = co_await translate(std::move(job), std::move(emit));
    co_return TranslationResult{std::move(text), {}};
}

Async<std::string> TranslationProvider::translate(TranslationJob job, Emit) { co_return co_await translate(std::move(job)); }

} // namespace TavikServices
