/*
 * Turns the engine's reply into JSON text. append_update_json works out a size estimate and gives
 * append_json a callback, which runs write_update; that writes the outer object and passes
 * effects, records and a translation job, if present, to their own writers. Each object written
 * here has its keys in alphabetical order, and only the order of the calls keeps it so, which
 * means a new field must be slotted in at its sorted place. The writers keep no state of their own
 * and share the one JsonWriter passed along.
 */
#include "engine/update.hpp"

#include <array>

#include "wire/json_writer.hpp"

namespace tavik_core {

namespace {

// Looked up by variant index, so the order must follow EngineEffect::Variant: a StopAsr has index
// 3 and gets "stop_asr". The size comes from the variant, so one name too few still compiles and
// leaves the last entry empty.
constexpr std::array<std::string_view, std::variant_size_v<EngineEffect::Variant>> kEffectNames = {
    "start_asr", "finish_utterance", "replay_deadline", "stop_asr",
    "pump_audio", "cancel_translation", "select_language"};

void write_strings(JsonWriter& w, const std::vector<std::string>& texts) {
  write_array(w, texts, [](JsonWriter& out, const std::string& text) { out.string(text); });
}

// Writes an effect's fields other than "type".
struct EffectWriter {
  // Borrowed from write_effect, which has already opened the object and closes it after the visit;
  // the overloads only add members.
  JsonWriter& w;

  void operator()(const EngineEffect::StartAsr& e) const {
    w.key("backend");
    w.string(e.backend);
    w.key("epoch");
    w.unsigned_integer(e.epoch);
    w.key("locale");
    w.string(e.locale);
    w.key("origin");
    w.unsigned_integer(e.origin);
    w.key("source");
    w.unsigned_integer(e.source);
  }
  void operator()(const EngineEffect::FinishUtterance& e) const {
    w.key("epoch");
    w.unsigned_integer(e.epoch);
    w.key("range");
    write_audio_range(w, e.range);
    w.key("request_id");
    w.unsigned_integer(e.request_id);
    w.key("session");
    w.unsigned_integer(e.session);
    w.key("source");
    w.unsigned_integer(e.source);
  }
  void operator()(const EngineEffect::ReplayDeadline& e) const {
    w.key("epoch");
    w.unsigned_integer(e.epoch);
    w.key("source");
    w.unsigned_integer(e.source);
  }
  void operator()(const EngineEffect::StopAsr& e) const {
    w.key("drain");
    w.boolean(e.drain);
    w.key("epoch");
    w.unsigned_integer(e.epoch);
    w.key("source");
    w.unsigned_integer(e.source);
  }
  void operator()(const EngineEffect::PumpAudio& e) const {
    w.key("epoch");
    w.unsigned_integer(e.epoch);
    w.key("origin");
    w.unsigned_integer(e.origin);
    w.key("source");
    w.unsigned_integer(e.source);
  }
  void operator()(const EngineEffect::CancelTranslation& e) const {
    w.key("request_id");
    w.unsigned_integer(e.request_id);
  }
  // The fields go out in key order, not in the order the struct declares them, so candidates comes
  // first here.
  void operator()(const EngineEffect::SelectLanguage& e) const {
    w.key("candidates");
    write_strings(w, e.candidates);
    w.key("epoch");
    w.unsigned_integer(e.epoch);
    w.key("outside_hint");
    w.boolean(e.outside_hint);
    w.key("range");
    write_audio_range(w, e.range);
    w.key("request_id");
    w.unsigned_integer(e.request_id);
    w.key("session");
    w.unsigned_integer(e.session);
    w.key("source");
    w.unsigned_integer(e.source);
  }
};

}  // namespace

std::string_view EngineEffect::type_name() const { return kEffectNames[value.index()]; }

void write_effect(JsonWriter& w, const EngineEffect& effect) {
  w.begin_object();
  // The visit needs an overload for each alternative, so adding an effect to the variant without
  // extending EffectWriter fails to compile.
  std::visit(EffectWriter{w}, effect.value);
  // Every effect field sorts before "type".
  w.key("type");
  w.string(effect.type_name());
  w.end_object();
}

void write_translation_job(JsonWriter& w, const TranslationJob& job) {
  w.begin_object();
  w.key("context");
  write_strings(w, job.context);
  w.key("final_request");
  w.boolean(job.final_request);
  w.key("force_refresh");
  w.boolean(job.force_refresh);
  w.key("id");
  w.unsigned_integer(job.id);
  w.key("key");
  write_key(w, job.key);
  w.key("lineage");
  w.unsigned_integer(job.lineage);
  w.key("source_locale");
  w.string(job.source_locale);
  // An unset optional leaves its key out altogether, here and for unit_id, whereas write_update
  // writes an absent translation as null.
  if (job.source_range) {
    w.key("source_range");
    write_audio_range(w, *job.source_range);
  }
  w.key("source_revision");
  w.unsigned_integer(job.source_revision);
  w.key("speakers");
  write_array(w, job.speakers, write_speaker_span);
  w.key("target");
  w.string(job.target);
  w.key("target_generation");
  w.unsigned_integer(job.target_generation);
  w.key("text");
  w.string(job.text);
  if (job.unit_id) {
    w.key("unit_id");
    w.unsigned_integer(*job.unit_id);
  }
  w.key("words");
  write_array(w, job.words, write_timed_text);
  w.end_object();
}

void write_update(JsonWriter& w, const EngineUpdate& update) {
  w.begin_object();
  w.key("effects");
  write_array(w, update.effects, write_effect);
  w.key("ignored");
  w.boolean(update.ignored);
  w.key("records");
  write_array(w, update.records, write_segment);
  w.key("translation");
  // The key is already written at this point, so both branches must supply a value.
  if (update.translation) {
    write_translation_job(w, *update.translation);
  } else {
    w.null();
  }
  w.key("version");
  w.unsigned_integer(update.version);
  w.key("warnings");
  write_strings(w, update.warnings);
  w.end_object();
}

Result<void> append_update_json(std::string& out, const EngineUpdate& update) {
  // A guess at the output size, not a bound: context, speakers and warnings are not counted one by
  // one. With two effects, no records and a job of 100 text bytes and ten words it comes to 256 +
  // 320 + 512 + 100 + 560 = 1748.
  std::size_t estimate = 256 + update.effects.size() * 160;
  // The extra byte per record covers the comma between array elements.
  for (const auto& record : update.records) estimate += estimated_caption_json_size(record) + 1;
  if (update.translation) {
    estimate += 512 + update.translation->text.size() + update.translation->words.size() * 56;
  }
  if (!append_json(out, estimate, [&](JsonWriter& w) { write_update(w, update); })) {
    return kSerializationError;
  }
  return {};
}

Result<std::string> update_to_json(const EngineUpdate& update) {
  std::string out;
  // The string starts out empty, so what gets appended is the whole result; on failure only the
  // error is returned.
  if (auto written = append_update_json(out, update); !written) return written.error();
  return out;
}

}  // namespace tavik_core
