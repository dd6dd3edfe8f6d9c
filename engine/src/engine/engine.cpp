/*
 * Creates an engine with its first snapshot, takes in audio and answers questions about a source.
 * Audio drives most of the work: push_audio appends samples, trims speaker data and withheld
 * captions that fell out of the retained window, then commits settled captions and finishes the
 * update. The other methods look a source up by id and answer kUnknownSource when it is missing.
 * The last two serve pending language decisions, which can hold back commits. The maps of sources
 * and captions are shared with the language switch code.
 */
#include "engine/engine.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "caption/selections.hpp"
#include "engine/snapshot_publisher.hpp"

namespace tavik_core {

namespace {

constexpr EngineError kNotRunning{"not_running", "Source is stopped"};
constexpr std::size_t kMaxTextBytes = 65'536;

}  // namespace

Result<void> check_text(std::string_view text) {
  if (text.size() > kMaxTextBytes || text.find('\0') != std::string_view::npos) return kInvalidText;
  return ok_result();
}

Result<Engine> Engine::create(Config config) {
  auto validated = std::move(config).validated();
  if (!validated) return validated.error();
  auto initial = std::make_shared<EngineSnapshot>();
  // Copies the target after validation, so the first snapshot shows the normalised locale, and
  // before the config is moved away below.
  initial->target = validated->target;
  auto publisher = std::make_shared<SnapshotPublisher>(std::move(initial));
  return Engine(std::move(*validated), std::move(publisher));
}

Engine::Engine(Config config, std::shared_ptr<SnapshotPublisher> publisher)
    : config_(std::move(config)), publisher_(std::move(publisher)) {
  // target() answers from the translation state, so it has to be seeded here. It reads config_
  // because the parameter has already been moved from.
  translation_.target = config_.target;
}

Engine::Engine(Engine&&) noexcept = default;

Engine::~Engine() {
  // The pointer is null in an engine that was moved from, so only the engine that now holds the
  // publisher closes it.
  if (publisher_) publisher_->close();
}

Result<EngineUpdate> Engine::push_audio(std::uint32_t source_id, std::uint64_t session, std::uint64_t start,
                                        std::span<const float> samples) {
  const auto found = sources_.find(source_id);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  // Audio of another session gets the same answer as a stopped source. A source in the stopping
  // state still takes samples, so audio keeps flowing during a language switch.
  if (session != source.session || source.state == SourceState::stopped ||
      source.state == SourceState::failed) {
    return kNotRunning;
  }
  if (auto appended = source.audio.append(start, samples); !appended) return appended.error();

  // Forget what refers to audio that has left the history.
  const std::uint64_t ws = source.window_start();
  // The window is read after the append, which may have moved its start. A start of 0 means
  // nothing has left yet.
  if (ws > 0) {
    auto& spans = source.speaker_history;
    // Erase first, then clip. With ws = 32000, a span 10000-32000 goes and a span 30000-40000
    // becomes 32000-40000. Probability frames are kept or dropped whole, without clipping.
    std::erase_if(spans, [ws](const SpeakerSpan& span) { return span.range.end <= ws; });
    for (SpeakerSpan& span : spans) span.range.start = std::max(span.range.start, ws);
    const auto expired = [ws](const SpeakerFrame& frame) { return frame.range.end <= ws; };
    std::erase_if(source.speaker_probability_history, expired);
    auto& coverage = source.speaker_coverage_history;
    std::erase_if(coverage, [ws](const AudioRange& range) { return range.end <= ws; });
    for (AudioRange& range : coverage) range.start = std::max(range.start, ws);

    for (auto& [key, caption] : source_captions(captions_, source_id)) {
      auto& frames = caption.speaker_frames;
      // Tests before erasing so that a caption losing no frames is not marked as changed, which
      // would cause a needless new version.
      if (std::any_of(frames.begin(), frames.end(), expired)) {
        changed_.insert(key);
        std::erase_if(frames, expired);
      }
    }

    // Keys are collected first because erase_caption could otherwise alter withheld_ while the
    // loop walks it.
    std::vector<Key> gone;
    for (const Key& key : source_captions(withheld_, source_id)) {
      const auto caption = captions_.find(key);
      if (caption == captions_.end() || caption->second.range.end > ws) continue;
      // A replay's base captions are kept even when their audio has gone, for as long as the
      // replay exists.
      if (source.replay && source.replay->base.contains(key)) continue;
      gone.push_back(key);
    }
    for (const Key& key : gone) erase_caption(key);
  }

  EngineUpdate update;
  commit_settled_captions(source_id, false, update);
  // The update started empty, so records here come from the commit step; they force a new version.
  const bool committed = !update.records.empty();
  return finish_update(std::move(update), committed);
}

Result<AudioRange> Engine::audio_window(std::uint32_t source) const {
  const auto found = sources_.find(source);
  if (found == sources_.end()) return kUnknownSource;
  return found->second.audio.window();
}

Result<void> Engine::read_audio(std::uint32_t source, std::uint64_t start, std::uint64_t end, float* out) const {
  const auto found = sources_.find(source);
  if (found == sources_.end()) return kUnknownSource;
  return found->second.audio.read_into(start, end, out);
}

Result<SourceStatus> Engine::source_status(std::uint32_t source) const {
  const auto found = sources_.find(source);
  if (found == sources_.end()) return kUnknownSource;
  return source_status_of(found->second);
}

// Language selection state kept by the lifecycle commands.

void Engine::discard_pending_selection(Source& source) {
  // Clears the open request and the accepted choice but leaves source.selection itself in place,
  // so host selection stays enabled.
  if (!source.selection) return;
  source.selection->selection_request.reset();
  source.selection->accepted_selection.reset();
}

// Returns the earliest of up to three starting points, or nothing when no decision is pending. A
// restart at 48000, a replay from 40000 and an accepted selection from 64000 give 40000.
std::optional<std::uint64_t> Engine::commit_hold_after(const Source& source) const {
  std::optional<std::uint64_t> hold;
  if (source.pending_restart) hold = source.pending_restart->origin;
  // The captions a replay may still replace stay open until it ends.
  if (source.replay) hold = hold ? std::min(*hold, source.replay->replay_start) : source.replay->replay_start;
  if (source.selection && source.selection->accepted_selection) {
    const std::uint64_t from = source.selection->accepted_selection->replay_from;
    hold = hold ? std::min(*hold, from) : from;
  }
  return hold;
}

}  // namespace tavik_core
