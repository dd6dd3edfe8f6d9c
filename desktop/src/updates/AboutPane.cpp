/*
 * Packs the build settings into a JSON record and reads the version and short commit back out of
 * it for the about page. compiledInformation builds the record from the macros through
 * information, and fromInformation turns such a record into the two texts that AboutView joins. A
 * setting left empty gets no entry, which is why it shows as an em dash. The same record carries
 * the entries for the update gate, so key names and value types matter beyond this page.
 */
#include "updates/AboutPane.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "updates/UpdateGate.hpp"

// The build system defines these for this file; empty means not set.
#ifndef TAVIK_BUILD_VERSION
#define TAVIK_BUILD_VERSION ""
#endif
#ifndef TAVIK_BUILD_COMMIT
#define TAVIK_BUILD_COMMIT ""
#endif
#ifndef TAVIK_BUILD_CONFIGURATION
#define TAVIK_BUILD_CONFIGURATION ""
#endif
#ifndef TAVIK_EXPERIMENTAL_FEATURES
#define TAVIK_EXPERIMENTAL_FEATURES ""
#endif
#ifndef TAVIK_BENCHMARK_BUILD
#define TAVIK_BENCHMARK_BUILD ""
#endif
#ifndef TAVIK_UPDATE_FEED_URL
#define TAVIK_UPDATE_FEED_URL ""
#endif
#ifndef TAVIK_UPDATE_PUBLIC_KEY
#define TAVIK_UPDATE_PUBLIC_KEY ""
#endif

namespace TavikDesktop {
namespace {

// The first `count` grapheme clusters of UTF-8 text (all of it when shorter).
std::string leadingCharacters(const std::string& text, std::size_t count) {
    // ICU calls do nothing once the status holds a failure, so the one test below covers both the
    // iterator and the text; after a failure the whole text is returned.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Reads the bytes of `text` in place, so `text` must outlive it.
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    std::size_t end = text.size();
    if (U_SUCCESS(status) && characters) {
        characters->setText(utext, status);
        std::size_t seen = 0;
        for (std::int32_t at = characters->next(); at != icu::BreakIterator::DONE; at = characters->next()) {
            if (++seen == count) {
                // Boundaries in a UTF-8 UText are byte offsets, so `at` can go straight to substr:
                // for seven ASCII characters it is 7, and more when a character takes several
                // bytes.
                end = static_cast<std::size_t>(at);
                break;
            }
        }
    }
    utext_close(utext);
    return text.substr(0, end);
}

std::string textEntry(const TavikServices::JSON& information, std::string_view key) {
    const auto* entry = information.find(key);
    const auto* text = entry ? entry->asString() : nullptr;
    return text ? *text : std::string(DesktopBuildInfo::missing);
}

} // namespace

DesktopBuildInfo DesktopBuildInfo::fromInformation(const TavikServices::JSON& information) {
    DesktopBuildInfo info;
    info.version = textEntry(information, "CFBundleShortVersionString");
    const auto* commit = information.find("TavikGitCommit");
    // Otherwise `commit` keeps the em dash it was initialised with.
    if (commit && commit->asString()) info.commit = leadingCharacters(*commit->asString(), commitLength);
    return info;
}

TavikServices::JSON DesktopBuildInfo::information(const BuildSettings& settings) {
    using TavikServices::JSON;
    JSON::Object entries;
    // An empty setting is not set; development builds leave the release entries empty and so fail
    // the update gate.
    const std::pair<std::string_view, const std::string&> texts[] = {
        {"CFBundleShortVersionString", settings.version},
        {"TavikGitCommit", settings.commit},
        {"TavikBuildConfiguration", settings.configuration},
        {updateFeedKey, settings.updateFeedURL},
        {updatePublicKeyKey, settings.updatePublicKey},
    };
    // The pairs only refer to the strings in `settings`; the text is copied into the record here.
    for (const auto& [key, value] : texts)
        if (!value.empty()) entries.emplace(std::string(key), JSON::string(value));
    // Flags are Booleans when written "true" or "false"; anything else stays text, which the gate refuses.
    const std::pair<std::string_view, const std::string&> flags[] = {
        {"TavikExperimentalFeatures", settings.experimentalFeatures},
        {"TavikBenchmarkBuild", settings.benchmarkBuild},
    };
    for (const auto& [key, value] : flags) {
        // The match is exact: "true" becomes a Boolean, "TRUE" or "1" stays text, and an empty
        // setting adds nothing.
        if (value == "true" || value == "false") entries.emplace(std::string(key), JSON::boolean(value == "true"));
        else if (!value.empty()) entries.emplace(std::string(key), JSON::string(value));
    }
    return JSON::object(std::move(entries));
}

const TavikServices::JSON& DesktopBuildInfo::compiledInformation() {
    // Built once, on the first call, and kept until the program ends. The macros must follow the
    // field order of BuildSettings: all the fields are strings, so two swapped values would still
    // compile.
    static const TavikServices::JSON compiled = information({TAVIK_BUILD_VERSION, TAVIK_BUILD_COMMIT, TAVIK_BUILD_CONFIGURATION,
                                                             TAVIK_EXPERIMENTAL_FEATURES, TAVIK_BENCHMARK_BUILD,
                                                             TAVIK_UPDATE_FEED_URL, TAVIK_UPDATE_PUBLIC_KEY});
    return compiled;
}

std::string AboutView::title(const DesktopLocalization& localization) const {
    return localizedText("Tavik", localization);
}

// With neither entry set this gives "— (—)".
std::string AboutView::buildLine() const {
    return info.version + " (" + info.commit + ")";
}

} // namespace TavikDesktop
