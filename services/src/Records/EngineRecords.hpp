#pragma once

// The desktop library's mirrors of the engine's state and reply records.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Records/CaptionRecords.hpp"

namespace TavikServices {

struct SourceStatus {
    std::optional<std::string> languageStatus{}; // "pending", "accepted", "rejected" as sent
    std::optional<std::uint64_t> languageBoundary{};
    std::optional<std::uint64_t> languageRequest{}; // the language selection request the engine awaits an answer to
    std::uint32_t source = 0;
    std::uint64_t epoch = 0;
    std::uint64_t session = 0;
    std::string locale{};
    std::string backend{};
    std::string state{}; // "starting", "running", "stopping", "stopped", "failed" as sent
    bool automatic = false;
    std::optional<bool> auxiliaryDisabled{};
    std::optional<bool> diarizationDisabled{};
    std::optional<bool> languageDetectionDisabled{};
    std::optional<std::string> error{};
    friend bool operator==(const SourceStatus&, const SourceStatus&);
};

struct CaptionReplacement {
    CaptionKey key{};
    std::vector<CaptionKey> previous{};
};

struct EngineSnapshot {
    std::uint64_t version = 0;
    std::vector<SourceStatus> sources{};
    std::vector<Caption> captions{};
    std::optional<std::vector<CaptionKey>> captionMembers{};
    std::optional<std::vector<Caption>> captionProjections{};
    std::optional<std::vector<CaptionKey>> withheldCaptions{};
    std::optional<std::vector<CaptionReplacement>> captionReplacements{};
    // Never sent by the engine; filled by the merge of a change set with the caller's history.
    std::optional<std::vector<Caption>> retainedCaptions{};
    std::optional<std::string> target{};
};

using RetainedCaptions = std::unordered_map<CaptionKey, Caption>;

struct SnapshotChanges {
    EngineSnapshot snapshot{};
    std::vector<CaptionKey> historyMembers{}; // history order
    std::vector<Caption> captionChanges{};    // history captions sent in full

    // Merges the change set into the caller's retained history captions: drops the captions the
    // engine no longer lists, stores the ones it sent (a later one of a key wins), and returns the
    // snapshot with `retainedCaptions` holding the retained captions in history order.
    EngineSnapshot apply(RetainedCaptions& retained) const&;
    EngineSnapshot apply(RetainedCaptions& retained) &&;
};

struct TranslationJob {
    std::optional<std::uint64_t> unitId{};
    std::uint64_t id = 0;
    CaptionKey key{};
    std::uint64_t sourceRevision = 0;
    std::uint64_t lineage = 0;
    std::uint64_t targetGeneration = 0;
    std::string sourceLocale{};
    std::string target{};
    std::string text{};
    std::vector<std::string> context{};
    bool finalRequest = false;
    std::optional<SampleRange> sourceRange{};
    std::optional<std::vector<TimedText>> words{};
    std::optional<std::vector<SpeakerSpan>> speakers{};
    std::optional<bool> forceRefresh{};
};

// One instruction from the engine; each type uses its own subset of the optional members. Reading
// checks neither the type nor the members it needs.
struct EngineEffect {
    std::optional<std::uint64_t> session{};
    std::optional<SampleRange> range{};
    std::optional<std::vector<std::string>> candidates{};
    std::optional<bool> outsideHint{};
    std::string type{};
    std::optional<std::uint32_t> source{};
    std::optional<std::uint64_t> epoch{};
    std::optional<std::string> locale{};
    std::optional<std::string> backend{};
    std::optional<std::uint64_t> origin{};
    std::optional<bool> drain{};
    std::optional<std::uint64_t> requestId{};
};

struct EngineUpdate {
    std::uint64_t version = 0;
    std::vector<EngineEffect> effects{}; // in the order to carry them out
    std::vector<Caption> records{};      // captions this call changed
    std::vector<std::string> warnings{};
    std::optional<TranslationJob> translation{};
    bool ignored = false;
};

void writeJson(JsonWriter&, const SourceStatus&);
void writeJson(JsonWriter&, const CaptionReplacement&);
void writeJson(JsonWriter&, const EngineSnapshot&);
void writeJson(JsonWriter&, const TranslationJob&);

void readJson(const JSON&, SourceStatus&);
void readJson(const JSON&, CaptionReplacement&);
void readJson(const JSON&, EngineSnapshot&);
void readJson(const JSON&, SnapshotChanges&);
void readJson(const JSON&, TranslationJob&);
void readJson(const JSON&, EngineEffect&);
void readJson(const JSON&, EngineUpdate&);

} // namespace TavikServices
