/*
 * Decides whether a configuration can run. validate() takes the rules in a fixed order, from the
 * audio source through engines, languages and buffers to what the on-device models can handle, and
 * fail() throws at the first one broken. The order decides which error a user sees when several
 * rules are broken, and later steps lean on earlier ones. The methods that list language problems
 * only report them; validate() turns the first entry into an error. Language knowledge comes from
 * LanguageCatalogs.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Foundation/ServiceError.hpp"
#include "Foundation/TextJoin.hpp"
#include "LanguageCatalogs.hpp"
#include "SessionConfiguration.hpp"

namespace TavikSession {
namespace {

using TavikServices::CaptureSourceKind;
using TavikServices::RecognitionBackend;
using TavikServices::ServiceError;
using TavikServices::TranslationService;

// Blank once white space is trimmed from both ends: Unicode space separators and tab, and with
// `newlines` also line and paragraph breaks (all of Unicode's White_Space).
bool isBlank(std::string_view text, bool newlines) {
    // U8_NEXT moves i past one whole code point. Malformed bytes give a negative c, which counts
    // as text, so such a string is not blank. An empty string skips the loop and is blank.
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        // Tab is a control character, outside the space separator category, so it needs its own
        // test. A lone line feed is blank only with `newlines`.
        bool space = c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR);
        if (!space && !(newlines && c >= 0 && u_isUWhiteSpace(c))) return false;
    }
    return true;
}

// The area becomes the tail of the reason: "buffer" gives "configuration.buffer".
[[noreturn]] void fail(std::string message, std::string area, std::optional<ServiceError::Arguments> arguments = std::nullopt) {
    throw ServiceError("configuration", std::move(message), "configuration." + std::move(area), std::move(arguments));
}

const char* const sourceMessage = "Choose a valid audio source";
const char* const languagesMessage = "Choose a valid recognition language and distinct candidate languages";

bool buffersValid(const SessionConfiguration& c) {
    const std::vector<std::int64_t> chunks = {80, 160, 320, 560, 1120};
    // Only these exact lengths pass; a value between two of them is refused, not rounded.
    if (std::find(chunks.begin(), chunks.end(), c.chunkMilliseconds) == chunks.end()) return false;
    if (c.contextSentences < 0 || c.contextSentences > 20) return false;
    if (c.historySeconds < 10 || c.historySeconds > 120) return false;
    // The upper bound moves with the history: 30 seconds allow a delay from 5.5 to 25, while 11
    // seconds allow only up to 6. The isfinite test is needed because NaN compares false with both
    // bounds and would otherwise pass.
    if (!std::isfinite(c.commitDelaySeconds) || c.commitDelaySeconds < 5.5 ||
        c.commitDelaySeconds > static_cast<double>(c.historySeconds) - 5)
        return false;
    if (!std::isfinite(c.lidProbability) || c.lidProbability < 0.5 || c.lidProbability > 0.999) return false;
    return c.lidConfirmations >= 2 && c.lidConfirmations <= 4;
}

} // namespace

// The cloud limit follows the size of the catalog's code list, so it changes with that list.
std::size_t SessionConfiguration::candidateLimit() const {
    return backend == RecognitionBackend::cloud ? LanguageCatalogs::cloudCodes().size() : 8;
}

// Looks at the candidates whether or not the identifier will run; validate() first checks that it
// will.
std::vector<std::string> SessionConfiguration::unsupportedLIDLanguages() const {
    std::vector<std::string> result;
    for (const auto& candidate : candidates)
        if (!LanguageCatalogs::supportsAutomatic(candidate)) result.push_back(candidate);
    return result;
}

std::vector<std::string> SessionConfiguration::modelCompatibilityIssues() const {
    std::vector<std::string> issues;
    // The locales the model does not handle; none when the catalog does not know the model.
    auto unsupported = [](std::string_view model, const std::vector<std::string>& locales) {
        std::vector<std::string> result;
        for (const auto& locale : locales) {
            std::optional<bool> supported = LanguageCatalogs::modelSupports(model, locale);
            // One locale for which the catalog has no answer drops the whole result, including
            // locales already found unsupported.
            if (!supported) return std::vector<std::string>{};
            if (!*supported) result.push_back(locale);
        }
        return result;
    };
    // With allLanguages the locale list is empty, so no recogniser problem is reported.
    if (backend == RecognitionBackend::onDevice) {
        auto missing = unsupported("nemotron-3.5", recognitionLocales());
        if (!missing.empty()) issues.push_back("Nemotron: " + TavikServices::joinedText(missing, ", "));
    }
    // The translation model has to handle both ends, so the target is checked along with the
    // spoken locales.
    if (backend != RecognitionBackend::cloud && translation == TranslationService::onDevice) {
        std::vector<std::string> locales = recognitionLocales();
        locales.push_back(target);
        auto missing = unsupported("hy-mt2-1.8b-8bit", locales);
        if (!missing.empty()) issues.push_back("Hy-MT2: " + TavikServices::joinedText(missing, ", "));
    }
    return issues;
}

void SessionConfiguration::validate() const {
    // Steps 1-4: the source and what may come with it.
    if (!source.kind()) fail(sourceMessage, "source");
    // The URL only has to be present here; its text is not examined.
    if (source == CaptureSourceKind::file && !fileURL) fail(sourceMessage, "source");
    // An application can be chosen only when system audio is captured. Line breaks count as blank
    // in its path, unlike in the locale and target below.
    if (applicationExecutable && (!usesSystemAudio() || isBlank(*applicationExecutable, true))) fail(sourceMessage, "source");
    if (microphoneDeviceID && !usesMicrophone()) fail(sourceMessage, "source");

    // Step 5: engines that exist.
    if (!backend.kind() || !translation.kind())
        fail("The chosen engine is not available", "backend");

    // Steps 6-9: languages.
    if (isBlank(locale, false) || (translation != TranslationService::none && isBlank(target, false))) fail(languagesMessage, "languages");
    // The set's views point into `candidates` and last only for this block. The comparison is by
    // exact text; candidates that differ only by region are handled further down.
    if (!candidates.empty()) {
        std::set<std::string_view> distinct(candidates.begin(), candidates.end());
        if (candidates.size() > candidateLimit() || distinct.size() != candidates.size()) fail(languagesMessage, "languages");
    }
    // From here on, an empty recognitionLocales() can only belong to the cloud backend.
    if (allLanguages && backend != RecognitionBackend::cloud) fail("This engine needs an explicit language selection", "language_scope");
    // With allLanguages the loop has nothing to check. Otherwise each locale must map to a listed
    // code, and two locales that map to the same code are refused even if their texts differ,
    // because the second insert reports a duplicate.
    if (backend == RecognitionBackend::cloud) {
        const auto& all = LanguageCatalogs::cloudCodes();
        std::set<std::string> codes;
        for (const auto& locale : recognitionLocales()) {
            std::string code = LanguageCatalogs::cloudCode(locale);
            if (std::find(all.begin(), all.end(), code) == all.end() || !codes.insert(code).second)
                fail("Choose supported, distinct Soniox languages", "soniox_languages");
        }
    }

    // Step 10: the engine's buffers and language decisions.
    if (!buffersValid(*this)) fail("The recognition buffer or language decision settings are invalid", "buffer");

    // Steps 11-13: what the on-device models can tell apart.
    if (backend != RecognitionBackend::cloud && candidates.size() >= 2 &&
        (lidAssistance || backend != RecognitionBackend::system)) {
        // The condition above is the one usesLID() tests; keep the two in step, or a run could use
        // the identifier with languages not checked here. The error names only the first
        // unsupported candidate.
        auto unsupported = unsupportedLIDLanguages();
        if (!unsupported.empty())
            fail("Unsupported LID language", "lid_language", ServiceError::Arguments{{"language", unsupported.front()}});
    }
    // Applies to every backend, the cloud one included: two candidates with the same catalog
    // language cannot be told apart.
    if (candidates.size() >= 2) {
        std::set<std::string> languages;
        for (const auto& candidate : candidates)
            if (!languages.insert(LanguageCatalogs::language(candidate)).second)
                fail("Indistinguishable regional candidates", "language_variants");
    }
    // The recogniser's problem is listed before the translator's, so it is the one reported when
    // both exist.
    auto issues = modelCompatibilityIssues();
    if (!issues.empty()) fail(issues.front(), "model_languages", ServiceError::Arguments{{"detail", issues.front()}});
}

} // namespace TavikSession
