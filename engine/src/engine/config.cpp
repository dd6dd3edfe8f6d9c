/*
 * Turns configuration JSON into a Config and checks it. parse_config drives the path: read_config
 * fills a default-built Config through the record reader, then validated() passes it to
 * validate_into, which checks the language policy, then the bounds, and finally normalises the
 * target. Reading and checking are separate steps, so a Config built in code goes through the same
 * checks as one read from text. Failures come back as error values, so a caller does not receive a
 * half-filled Config.
 */
#include "engine/config.hpp"

#include <cmath>

#include "language/locale.hpp"
#include "wire/record_reader.hpp"

namespace tavik_core {

using wire::read_field;
using wire::RecordShape;
using wire::UnknownMembers;

namespace {

// A name's position is the index the switch in read_field receives (hop_samples is 3), so names
// and cases must be reordered together.
constexpr std::string_view kLidFields[] = {
    "min_probability",   "min_margin",       "confirmations",      "hop_samples",
    "min_residence_samples", "max_age_samples", "min_speech_samples", "min_speech_fraction"};
constexpr RecordShape kLidShape{kLidFields, 8, UnknownMembers::reject, 0, 0};

constexpr std::string_view kConfigFields[] = {
    "history_seconds",   "commit_delay_samples", "max_segments",
    "visible_segments",  "translation_queue",    "target",
    "context_sentences", "previews",             "lid",
    "reuse_translation_previews", "translation_preview_max_chars", "incremental_translation",
    "translation_chunk_chars"};
// The count must match kConfigFields. Unknown members are rejected, so a misspelt key fails the
// read instead of silently leaving a default in place.
constexpr RecordShape kConfigShape{kConfigFields, 13, UnknownMembers::reject, 0, 0};

// Every field has a default: missing members and a short array keep it.
bool read_config_value(JsonReader& r, Config& c) {
  return wire::read_record(r, kConfigShape, [&](std::uint32_t i) {
    switch (i) {
      case 0: return read_field(r, c.history_seconds);
      case 1: return read_field(r, c.commit_delay_samples);
      case 2: return read_field(r, c.max_segments);
      case 3: return read_field(r, c.visible_segments);
      case 4: return read_field(r, c.translation_queue);
      case 5: return read_field(r, c.target);
      case 6: return read_field(r, c.context_sentences);
      case 7: return read_field(r, c.previews);
      case 8: return read_field(r, c.lid);
      case 9: return read_field(r, c.reuse_translation_previews);
      case 10: return read_field(r, c.translation_preview_max_chars);
      case 11: return read_field(r, c.incremental_translation);
      // Takes index 12, the last name. A name appended without its own case would also land here
      // and overwrite the chunk size.
      default: return read_field(r, c.translation_chunk_chars);
    }
  });
}

bool config_bounds_hold(const Config& c) {
  if (c.history_seconds < 10 || c.history_seconds > 120) return false;
  // The history check has to come first: the arithmetic is unsigned, and below 5 seconds the
  // subtraction would wrap to a huge limit. The default 15 seconds gives 240000 - 80000 = 160000
  // samples, so the default delay of 96000 fits.
  const std::uint64_t delay_limit = c.history_seconds * 16000 - 80000;
  if (c.commit_delay_samples < 88000 || c.commit_delay_samples > delay_limit) return false;
  if (c.max_segments < 16 || c.max_segments > 4096) return false;
  // Both values can be in their own range and still clash: 32 visible with a maximum of 16 is
  // refused.
  if (c.visible_segments < 1 || c.visible_segments > 64 || c.visible_segments > c.max_segments) return false;
  if (c.translation_queue < 1 || c.translation_queue > 256) return false;
  if (c.context_sentences > 20) return false;
  // An absent limit passes, but a present one may not be 0.
  if (c.translation_preview_max_chars &&
      (*c.translation_preview_max_chars < 1 || *c.translation_preview_max_chars > 65536)) {
    return false;
  }
  if (c.translation_chunk_chars < 24 || c.translation_chunk_chars > 512) return false;
  return true;
}

Result<Config> validate_into(Config c) {
  if (auto lid = c.lid.validate(); !lid) return lid.error();
  if (!config_bounds_hold(c)) return kInvalidConfigBounds;
  // An absent target stays absent. A locale that cannot be normalised returns the normaliser's own
  // error, not kInvalidConfigBounds.
  if (c.target) {
    auto normalized = normalize_locale(*c.target);
    if (!normalized) return normalized.error();
    c.target = std::move(normalized).value();
  }
  return c;
}

}  // namespace

bool read_field(JsonReader& r, LidPolicy& p) {
  return wire::read_record(r, kLidShape, [&](std::uint32_t i) {
    switch (i) {
      case 0: return read_field(r, p.min_probability);
      case 1: return read_field(r, p.min_margin);
      case 2: return read_field(r, p.confirmations);
      case 3: return read_field(r, p.hop_samples);
      case 4: return read_field(r, p.min_residence_samples);
      case 5: return read_field(r, p.max_age_samples);
      case 6: return read_field(r, p.min_speech_samples);
      default: return read_field(r, p.min_speech_fraction);
    }
  });
}

Result<void> LidPolicy::validate() const {
  // Written as one conjunction of conditions that must hold, so a NaN or infinity makes it false.
  // Probability and margin stop short of 1.0, while the speech fraction accepts both 0.0 and 1.0.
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
  Config config;
  // A failed read may already have stored some members; they are dropped with the local config.
  const bool read = wire::read_document(json, NestingLimit::every_value,
                                        [&](JsonReader& r) { return read_config_value(r, config); });
  if (!read) return kInvalidConfigJson;
  return config;
}

Result<Config> parse_config(std::string_view json) {
  auto config = read_config(json);
  if (!config) return config.error();
  return std::move(config).value().validated();
}

}  // namespace tavik_core
