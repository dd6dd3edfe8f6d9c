#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "caption/segment.hpp"
#include "caption/value_records.hpp"
#include "engine/error.hpp"

namespace tavik_core {

inline constexpr EngineError kCandidateOutsideReplay{"invalid_replay", "Candidate is outside its replay session"};
inline constexpr EngineError kReplayInFuture{"invalid_replay", "Replay begins in the future"};
inline constexpr EngineError kReplayUnavailable{
    "replay_unavailable", "Complete revisable utterance is not in history; language was not switched"};

// Most candidates one replay session holds; one more ends the replay.
inline constexpr std::size_t kMaxReplayCandidates = 32;

// A recognition result of the replay epoch, held until the cut-over.
struct ReplayCandidate {
  std::string text;
  std::vector<TimedText> words;
  std::uint64_t sequence = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool is_final = false;

  friend bool operator==(const ReplayCandidate&, const ReplayCandidate&) = default;
};

// The re-recognition of retained audio after a language switch.
struct ReplaySession {
  bool active = true;
  std::uint64_t replay_start = 0;     // first sample the new recogniser is fed from
  std::uint64_t switch_end = 0;       // audio end at the switch
  std::uint64_t requested_start = 0;  // asked-for start after its floor, before widening
  std::uint64_t through = 0;          // audio end at the switch: end of the replaced stretch
  std::uint64_t epoch = 0;            // the replay epoch
  std::uint64_t session = 0;          // the source's session at the switch
  std::map<Key, Segment> base;        // the captions as they were at the switch
  std::map<Key, ReplayCandidate> candidates;
};

using CaptionHistory = std::map<Key, Segment>;

// A recognition result cut to a floor.
struct ClippedText {
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<TimedText> words;

  friend bool operator==(const ClippedText&, const ClippedText&) = default;
};

// Cuts away the part of a result before `floor`, word by word. A result starting at or
// after the floor is returned unchanged; one ending at or before it, or straddling it
// without words, gives nothing.
std::optional<ClippedText> clip_words_to_range(std::uint64_t start, std::uint64_t end, std::string_view text,
                                               const std::vector<TimedText>& words, std::uint64_t floor);

// True when nothing but White_Space is left of `text`.
bool is_blank(std::string_view text);

// Keys, in key order, of the source's open captions of `session` that end after `start`.
std::vector<Key> keys_to_replay(const CaptionHistory& captions, std::uint32_t source, std::uint64_t session,
                                std::uint64_t start);

// Moves `start` back until no open caption of the source's session straddles it.
std::uint64_t widen_replay_start(const CaptionHistory& captions, std::uint32_t source, std::uint64_t session,
                                 std::uint64_t start);

// The latest range end among the base captions, or `requested_start` when larger.
std::uint64_t replay_projection_limit(const ReplaySession& replay);

// How one replay-epoch result is taken into the session.
struct CandidatePlan {
  // The result only records its sequence; nothing else changes.
  bool sequence_only = false;
  // The candidate to hold under the key; none removes an earlier one.
  std::optional<ReplayCandidate> candidate;
  // The part beyond the replaced stretch, shown at once; none removes a caption stored
  // under the key.
  std::optional<ClippedText> projection;
};

// Plans taking the result (key, sequence, range, text, is_final, words) into `replay`.
Result<CandidatePlan> plan_replay_candidate(const ReplaySession& replay, const CaptionHistory& captions,
                                            const Key& key, std::uint64_t sequence, std::uint64_t start,
                                            std::uint64_t end, std::string_view text, bool is_final,
                                            const std::vector<TimedText>& words);

// True when the candidates cover the replayed stretch well enough to cut over.
// `finalized_past_switch` tells whether the replay epoch's recognition has been finalised
// at or beyond the audio end of the switch.
bool replay_is_ready(const ReplaySession& replay, bool finalized_past_switch);

// A base caption cut back to the words before the requested start.
struct TrimmedCaption {
  Key key;
  std::string text;
  std::uint64_t end = 0;
  std::vector<TimedText> words;
};

// The cut-over of a complete replay.
struct CutOverPlan {
  std::optional<std::pair<Key, std::vector<Key>>> replacement;  // earliest candidate, base keys
  std::vector<TrimmedCaption> trimmed;
  std::vector<Key> removed;
  std::vector<std::pair<Key, ReplayCandidate>> stored;  // in ascending start order
};

// Either the cut-over or the reason to give the replay up.
using CutOverDecision = std::variant<CutOverPlan, std::string_view>;

// Checks the base against the history and plans the cut-over of a ready replay.
CutOverDecision plan_cut_over(const ReplaySession& replay, const CaptionHistory& captions,
                              std::uint64_t max_segments);

// A candidate kept when a replay is given up, cut to the open part of the timeline.
struct SuffixCaption {
  Key key;
  ClippedText clipped;
  bool is_final = false;
  std::uint64_t sequence = 0;
};

// The candidates, in ascending start order, clipped to start at `open_start`; those that
// keep nothing or overlap another caption of the source's session are left out.
std::vector<SuffixCaption> plan_replay_suffix(const ReplaySession& replay, const CaptionHistory& captions,
                                              std::uint32_t source, std::uint64_t open_start);

}  // namespace tavik_core
