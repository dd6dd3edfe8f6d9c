/*
 * Reads the engine configuration from JSON and checks it in two separate steps. read_config only
 * fills a default Config from the text, while parse_config also passes the result through
 * validated. Validation tests the language policy first, then the numeric bounds, and last
 * normalizes the target locale, so the first of these to fail decides the error.
 */
#include "engine/config.hpp"

#include <cmath>

#include "language/locale.hpp"
#include "wire/json_document.hpp"
#include "wire/record_reader.hpp"

namespace tavik_core {

using wire::RecordShape;
using wire::UnknownMembers;

namespace {

constexpr std::string_view kLidFields[] = {
    "min_probability",   "min_margin",       "confirmations",      "hop_samples",
    "min_residence_samples", "max_age_samples", "min_speech_samples", "min_speech_fraction"};
// Unknown members are rejected, so a misspelled setting fails instead of being ignored. The final
// 0 demands no elements of the array form, and the reader takes each slot as defaulted.
constexpr RecordShape kLidShape{kLidFields, 8, UnknownMembers::reject, 0};

constexpr std::string_view kConfigFields[] = {
    "history_seconds",   "commit_delay_samples", "max_segments",
    "visible_segments",  "translation_queue",    "target",
    "context_sentences", "previews",             "lid",
    "reuse_translation_previews", "translation_preview_max_chars", "incremental_translation",
    "translation_chunk_chars"};
constexpr RecordShape kConfigShape{kConfigFields, 13, UnknownMembers::reject, 0};

bool read_config_value(JsonValue v, Config& c) {
  // The array size, the count in kConfigShape and the indexes below must change together with the
  // name table, because s[i] belongs to name i.
  std::uint32_t s[13];
  if (!wire::gather_fields(v, kConfigShape, s)) return false;
  return wire::read_defaulted(v, s[0], c.history_seconds) &&
         wire::read_defaulted(v, s[1], c.commit_delay_samples) &&
         wire::read_defaulted(v, s[2], c.max_segments) &&
         wire::read_defaulted(v, s[3], c.visible_segments) &&
         wire::read_defaulted(v, s[4], c.translation_queue) &&
         wire::read_defaulted(v, s[5], c.target) &&
         wire::read_defaulted(v, s[6], c.context_sentences) &&
         wire::read_defaulted(v, s[7], c.previews) &&
         wire::read_defaulted(v, s[8], c.lid) &&
         wire::read_defaulted(v, s[9], c.reuse_translation_previews) &&
         wire::read_defaulted(v, s[10], c.translation_preview_max_chars) &&
         wire::read_defaulted(v, s[11], c.incremental_translation) &&
         wire::read_defaulted(v, s[12], c.translation_chunk_chars);
}

bool config_bounds_hold(const Config& c) {
  if (c.history_seconds < 10 || c.history_seconds > 120) return false;
  // Converts the history to samples at 16000 per second and keeps 80000 of them out of reach of
  // the delay. For 30 seconds the limit is 480000 - 80000 = 400000. The history bound above must
  // be tested first, as it keeps this subtraction from going below zero.
  const std::uint64_t delay_limit = c.history_seconds * 16000 - 80000;
  if (c.commit_delay_samples < 88000 || c.commit_delay_samples > delay_limit) return false;
  if (c.max_segments < 16 || c.max_segments > 4096) return false;
  // The visible count has a limit of its own and also depends on max_segments: with max_segments
  // at 16, a value of 17 fails although it is below 64.
  if (c.visible_segments < 1 || c.visible_segments > 64 || c.visible_segments > c.max_segments) return false;
  if (c.translation_queue < 1 || c.translation_queue > 256) return false;
  if (c.context_sentences > 20) return false;
  if (c.translation_preview_max_chars &&
      (*c.translation_preview_max_chars < 1 || *c.translation_preview_max_chars > 65536)) {
    return false;
  }
  if (c.translation_chunk_chars < 24 || c.translation_chunk_chars > 512) return false;
  return true;
}

// Takes its Config by value, so the target can be replaced in place without touching the caller's
// object.
Result<Config> validate_into(Config c) {
  if (auto lid = c.lid.validate(); !lid) return lid.error();
  if (!config_bounds_hold(c)) return kInvalidConfigBounds;
  if (c.target) {
    auto normalized = normalize_locale(*c.target);
    if (!normalized) return normalized.error();
    c.target = std::move(normalized).value();
  }
  return c;
}

}  // namespace

// Only shapes and types are checked here. The ranges are left to LidPolicy::validate.
bool read_field(JsonValue v, LidPolicy& p) {
  std::uint32_t s[8];
  if (!wire::gather_fields(v, kLidShape, s)) return false;
  return wire::read_defaulted(v, s[0], p.min_probability) && wire::read_defaulted(v, s[1], p.min_margin) &&
         wire::read_defaulted(v, s[2], p.confirmations) && wire::read_defaulted(v, s[3], p.hop_samples) &&
         wire::read_defaulted(v, s[4], p.min_residence_samples) &&
         wire::read_defaulted(v, s[5], p.max_age_samples) &&
         wire::read_defaulted(v, s[6], p.min_speech_samples) &&
         wire::read_defaulted(v, s[7], p.min_speech_fraction);
}

Result<void> LidPolicy::validate() const {
  // The upper limits differ: min_probability and min_margin must stay below 1.0, while
  // min_speech_fraction may equal it. min_residence_samples may be 0, unlike the other three
  // sample counts.
  const bool holds = std::isfinite(min_probability) && min_probability >= 0.5 && min_probability < 1.0 &&
                     std::isfinite(min_margin) && min_margin >= 0.0 && min_margin < 1.0 &&
                     confirmations >= 2 && confirmations <= 4 && hop_samples != 0 &&
                     min_residence_samples <= 1920000 && max_age_samples != 0 &&
                     min_speech_samples != 0 && std::isfinite(min_speech_fraction) &&
                     min_speech_fraction >= 0.0 && min_speech_fraction <= 1.0;
  if (!holds) return kInvalidLidPolicy;
  return {};
}

Result<Config> Config::validated() const& { return validate_into(*this); }
Result<Config> Config::validated() && { return validate_into(std::move(*this)); }

Result<Config> read_config(std::string_view json) {
  // The document is borrowed by reference and read_command uses the same accessor, so the values
  // are read out into config before returning.
  JsonDocument& doc = thread_json_document();
  if (!doc.parse(json)) return kInvalidConfigJson;
  Config config;
  if (!read_config_value(doc.root(), config)) return kInvalidConfigJson;
  return config;
}

Result<Config> parse_config(std::string_view json) {
  auto config = read_config(json);
  if (!config) return config.error();
  return std::move(config).value().validated();
}

}  // namespace tavik_core
