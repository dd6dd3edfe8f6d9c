/*
 * Checks the stored spellings of recognition backends, translation services and capture sources
 * against their enum kinds. Each table row goes through the parser, the writer and the wrapper
 * type, so spelling and kind have to agree in both directions. The second test feeds in names from
 * outside the tables and expects no kind, with the text kept as given.
 */
#include "Contracts/BackendNames.hpp"

#include <gtest/gtest.h>

#include <string>

namespace TavikServices {
namespace {

// Stored documents and peers hold these spellings: each reads back as its kind and is written as read.
TEST(BackendNames, StoredSpellingsRoundTrip) {
    const struct {
        const char* name;
        RecognitionBackend kind;
    } backends[] = {{"apple-speech", RecognitionBackend::system},
                    {"nemotron-0.6b", RecognitionBackend::onDevice},
                    {"soniox", RecognitionBackend::cloud}};
    for (const auto& c : backends) {
        EXPECT_EQ(parseRecognitionBackend(c.name), c.kind) << c.name;
        EXPECT_EQ(storedName(c.kind), c.name);
        EXPECT_EQ(RecognitionBackendName(c.kind).spelling(), c.name);
        // A wrapper built from text has to equal one built from the kind, so "soniox" read from a
        // document compares equal to cloud set in code.
        EXPECT_EQ(RecognitionBackendName(std::string(c.name)), RecognitionBackendName(c.kind)) << c.name;
    }
    const struct {
        const char* name;
        TranslationService kind;
    } services[] = {{"none", TranslationService::none},
                    {"apple", TranslationService::system},
                    {"google", TranslationService::web},
                    {"hy-mt2-1.8b-8bit", TranslationService::onDevice}};
    for (const auto& c : services) {
        EXPECT_EQ(parseTranslationService(c.name), c.kind) << c.name;
        EXPECT_EQ(storedName(c.kind), c.name);
        EXPECT_EQ(TranslationServiceName(std::string(c.name)), TranslationServiceName(c.kind)) << c.name;
    }
    const struct {
        const char* name;
        CaptureSourceKind kind;
    } sources[] = {{"system", CaptureSourceKind::system},
                   {"mic", CaptureSourceKind::microphone},
                   {"both", CaptureSourceKind::both},
                   {"file", CaptureSourceKind::file}};
    for (const auto& c : sources) {
        EXPECT_EQ(parseCaptureSource(c.name), c.kind) << c.name;
        EXPECT_EQ(storedName(c.kind), c.name);
        EXPECT_EQ(CaptureSourceName(std::string(c.name)), CaptureSourceName(c.kind)) << c.name;
    }
}

// A name outside the table names no kind, is never taken for a near one, and keeps its spelling.
TEST(BackendNames, UnknownNamesKeepTheirSpellingAndNameNoKind) {
    // Matching is exact: no case folding, no trimming, no underscore for a hyphen, and no prefix
    // match that would take "nemotron-0.6b-8bit" for "nemotron-0.6b".
    for (const char* name : {"", "Soniox", " soniox", "apple_speech", "apple", "qwen3-0.6b", "nemotron-0.6b-8bit"}) {
        const RecognitionBackendName backend{std::string(name)};
        EXPECT_FALSE(backend.kind()) << name;
        EXPECT_EQ(backend.spelling(), name);
        EXPECT_NE(backend, RecognitionBackend::system) << name;
    }
    // "web" and "system" are enumerator names, stored as "google" and "apple"; "apple-speech"
    // belongs to the recognition table.
    for (const char* name : {"", "APPLE", "apple-speech", "web", "system"}) {
        EXPECT_FALSE(parseTranslationService(name)) << name;
        EXPECT_EQ(TranslationServiceName(std::string(name)).spelling(), name);
    }
    // "microphone" is likewise the enumerator's name, stored as "mic".
    for (const char* name : {"", "Mic", "microphone", "app", "system ", "line-in"}) {
        const CaptureSourceName source{std::string(name)};
        EXPECT_FALSE(source.kind()) << name;
        EXPECT_EQ(source.spelling(), name);
        EXPECT_NE(source, CaptureSourceKind::system) << name;
    }
}

} // namespace
} // namespace TavikServices
