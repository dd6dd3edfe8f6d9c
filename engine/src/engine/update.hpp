#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/audio_range.hpp"
#include "caption/segment.hpp"
#include "caption/value_records.hpp"
#include "engine/error.hpp"

namespace tavik_core {

class JsonWriter;

// GCC 12 reports the implicit moves of these records inside std::variant as "maybe
// uninitialized" at -O3 (a known false positive); the records are always initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace effects {

struct StartAsr {
  std::uint32_t source = 0;
  std::uint64_t epoch = 0;
  std::string locale;
  std::string backend;
  std::uint64_t origin = 0;
  friend bool operator==(const StartAsr&, const StartAsr&) = default;
};
struct FinishUtterance {
  std::uint32_t source = 0;
  std::uint64_t session = 0;
  std::uint64_t epoch = 0;
  std::uint64_t request_id = 0;
  AudioRange range;
  friend bool operator==(const FinishUtterance&, const FinishUtterance&) = default;
};
struct ReplayDeadline {
  std::uint32_t source = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const ReplayDeadline&, const ReplayDeadline&) = default;
};
struct StopAsr {
  std::uint32_t source = 0;
  std::uint64_t epoch = 0;
  bool drain = false;
  friend bool operator==(const StopAsr&, const StopAsr&) = default;
};
struct PumpAudio {
  std::uint32_t source = 0;
  std::uint64_t epoch = 0;
  std::uint64_t origin = 0;
  friend bool operator==(const PumpAudio&, const PumpAudio&) = default;
};
struct CancelTranslation {
  std::uint64_t request_id = 0;
  friend bool operator==(const CancelTranslation&, const CancelTranslation&) = default;
};
struct SelectLanguage {
  std::uint32_t source = 0;
  std::uint64_t session = 0;
  std::uint64_t epoch = 0;
  std::uint64_t request_id = 0;
  AudioRange range;
  std::vector<std::string> candidates;
  bool outside_hint = false;
  friend bool operator==(const SelectLanguage&, const SelectLanguage&) = default;
};

}  // namespace effects

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// One instruction from the engine to the host.
struct EngineEffect {
  using StartAsr = effects::StartAsr;
  using FinishUtterance = effects::FinishUtterance;
  using ReplayDeadline = effects::ReplayDeadline;
  using StopAsr = effects::StopAsr;
  using PumpAudio = effects::PumpAudio;
  using CancelTranslation = effects::CancelTranslation;
  using SelectLanguage = effects::SelectLanguage;

  using Variant = std::variant<StartAsr, FinishUtterance, ReplayDeadline, StopAsr, PumpAudio,
                               CancelTranslation, SelectLanguage>;
  Variant value;

  EngineEffect() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, EngineEffect>>>
  EngineEffect(T&& effect) : value(std::forward<T>(effect)) {}

  // The effect's "type" tag.
  std::string_view type_name() const;

  friend bool operator==(const EngineEffect&, const EngineEffect&) = default;
};

// One unit of translation work handed to the host.
struct TranslationJob {
  std::optional<std::uint64_t> unit_id;
  std::uint64_t id = 0;
  Key key;
  std::uint64_t source_revision = 0;
  std::uint64_t lineage = 0;
  std::uint64_t target_generation = 0;
  std::string source_locale;
  std::string target;
  std::string text;
  std::vector<std::string> context;
  bool final_request = false;
  bool force_refresh = false;
  std::optional<AudioRange> source_range;
  std::vector<TimedText> words;
  std::vector<SpeakerSpan> speakers;

  friend bool operator==(const TranslationJob&, const TranslationJob&) = default;
};

// The reply to one command or audio push.
struct EngineUpdate {
  std::optional<TranslationJob> translation;
  std::vector<EngineEffect> effects;
  std::vector<Segment> records;
  std::vector<std::string> warnings;
  std::uint64_t version = 0;
  bool ignored = false;
};

void write_effect(JsonWriter& writer, const EngineEffect& effect);
void write_translation_job(JsonWriter& writer, const TranslationJob& job);
void write_update(JsonWriter& writer, const EngineUpdate& update);

// Appends the update's JSON object to `out`. On failure `out` is left as it was and the
// error is kSerializationError.
Result<void> append_update_json(std::string& out, const EngineUpdate& update);
// The update's JSON object as a new string.
Result<std::string> update_to_json(const EngineUpdate& update);

}  // namespace tavik_core
