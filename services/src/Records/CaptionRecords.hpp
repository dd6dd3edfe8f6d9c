#pragma once

// The desktop library's mirrors of the engine's caption records. Plain values; texts compare by
// canonical equivalence, floats by floating-point comparison.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Records/RecordCoding.hpp"

namespace TavikServices {

// Half-open range [start, end) of sample positions at 16 kHz. Nothing checks start <= end.
struct SampleRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

struct CaptionKey {
    std::uint32_t source = 0;
    std::uint64_t epoch = 0;
    std::uint64_t segment = 0;
    friend bool operator==(const CaptionKey&, const CaptionKey&) = default;
};

struct TimedText {
    std::string text{};
    SampleRange range{};
    friend bool operator==(const TimedText&, const TimedText&);
};

struct SpeakerSpan {
    std::string speaker{};
    SampleRange range{};
    friend bool operator==(const SpeakerSpan&, const SpeakerSpan&);
};

struct SpeakerFrame {
    SampleRange range{};
    std::vector<float> probabilities{};
    friend bool operator==(const SpeakerFrame&, const SpeakerFrame&) = default;
};

struct TranslationRun {
    std::string text{};
    std::optional<SampleRange> sourceRange{};
    friend bool operator==(const TranslationRun&, const TranslationRun&);
};

// What a translation provider returns for one request. No JSON form, no equality.
struct TranslationResult {
    std::string text{};
    std::vector<TranslationRun> runs{};
};

// A stretch of a caption's text covered by a translation: byte offsets into the text of `revision`.
struct TranslationSource {
    CaptionKey key{};
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint64_t revision = 0;
    friend bool operator==(const TranslationSource&, const TranslationSource&) = default;
};

struct Translation {
    std::optional<bool> managed{};
    std::optional<bool> provisional{};
    std::optional<std::vector<TranslationSource>> coverage{};
    std::string target{};
    std::string text{};
    std::uint64_t sourceRevision = 0;
    std::uint64_t requestId = 0;
    std::optional<SampleRange> sourceRange{};
    std::optional<std::vector<TranslationRun>> runs{};
    bool complete = false;
    std::optional<std::string> error{};
    friend bool operator==(const Translation&, const Translation&);
};

struct TranslationAttempt {
    std::uint64_t requestId = 0;
    std::uint64_t sourceRevision = 0;
    std::string target{};
    std::string state{}; // "pending", "complete", "failed" as sent
    std::optional<std::string> error{};
    friend bool operator==(const TranslationAttempt&, const TranslationAttempt&);
};

struct Caption {
    CaptionKey key{};
    std::uint64_t session = 0;
    std::uint64_t ordinal = 0;
    std::optional<std::uint64_t> presentationOrder{};
    std::uint64_t asrSequence = 0;
    SampleRange range{};
    std::string locale{};
    std::string text{};
    std::uint64_t textRevision = 0;
    std::uint64_t alignmentRevision = 0;
    std::uint64_t speakerRevision = 0;
    std::string phase{}; // "partial", "final", "committed" as sent
    std::vector<TimedText> words{};
    std::vector<SpeakerSpan> speakers{};
    std::optional<std::vector<SpeakerFrame>> speakerFrames{};
    std::optional<std::vector<SampleRange>> speakerCoverage{};
    std::optional<bool> speakerDisabled{};
    std::optional<Translation> translation{};
    std::optional<TranslationAttempt> translationAttempt{};

    // presentationOrder when present, else ordinal.
    std::uint64_t displayOrder() const noexcept { return presentationOrder.value_or(ordinal); }

    friend bool operator==(const Caption&, const Caption&);
};

// Mono samples on a source's timeline starting at `start`. Checks nothing.
struct PCMBlock {
    std::uint64_t start = 0;
    std::vector<float> samples{};

    // One past the last sample.
    std::uint64_t end() const noexcept { return start + samples.size(); }
};

void writeJson(JsonWriter&, const SampleRange&);
void writeJson(JsonWriter&, const CaptionKey&);
void writeJson(JsonWriter&, const TimedText&);
void writeJson(JsonWriter&, const SpeakerSpan&);
void writeJson(JsonWriter&, const SpeakerFrame&);
void writeJson(JsonWriter&, const TranslationRun&);
void writeJson(JsonWriter&, const TranslationSource&);
void writeJson(JsonWriter&, const Translation&);
void writeJson(JsonWriter&, const TranslationAttempt&);
void writeJson(JsonWriter&, const Caption&);

void readJson(const JSON&, SampleRange&);
void readJson(const JSON&, CaptionKey&);
void readJson(const JSON&, TimedText&);
void readJson(const JSON&, SpeakerSpan&);
void readJson(const JSON&, SpeakerFrame&);
void readJson(const JSON&, TranslationRun&);
void readJson(const JSON&, TranslationSource&);
void readJson(const JSON&, Translation&);
void readJson(const JSON&, TranslationAttempt&);
void readJson(const JSON&, Caption&);

} // namespace TavikServices

template <> struct std::hash<TavikServices::CaptionKey> {
    std::size_t operator()(const TavikServices::CaptionKey& key) const noexcept {
        std::size_t h = std::hash<std::uint64_t>{}(key.epoch);
        auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(key.segment);
        mix(key.source);
        return h;
    }
};
