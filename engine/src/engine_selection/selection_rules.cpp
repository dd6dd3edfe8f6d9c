/*
 * Holds the decision rules for language selection as functions that change no engine state:
 * callers pass in positions, status and the HostSelection, and get back a plan, a verdict or an
 * error. The evidence rule first tests timing, then ranks the languages, then applies a policy per
 * status, and last picks the range to ask about. Positions are unsigned sample counts, so
 * differences are taken only after an order check or with saturation.
 */
#include "engine_selection/selection_rules.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <unicode/uchar.h>

#include "caption/selections.hpp"
#include "engine_commands/language_records.hpp"
#include "language/language_setup.hpp"
#include "translation_units/utf8.hpp"

namespace tavik_core {

namespace {

constexpr std::uint64_t kFreshLag = 32000;          // evidence may end at most 2 s before the audio end
constexpr std::uint64_t kSettledLag = 9600;         // below this the speech may still be going on
constexpr std::uint64_t kAcceptedReopenLag = 3200;  // fresh evidence after an acceptance
constexpr std::uint64_t kStretchSamples = 96000;    // longest unverified stretch asked about
constexpr std::uint64_t kRequestSpacing = 48000;
constexpr std::uint64_t kAcceptedQuietSpacing = 96000;
constexpr std::uint64_t kFormalReach = 24000;
constexpr std::size_t kMaxLanguages = 256;
constexpr double kConfidentProbability = 0.85;
constexpr double kConfidentMargin = 0.2;
constexpr double kFormalConfidence = 0.75;
// Compared with >=, so an answer 64000 samples behind the audio end is still usable and one 64001
// behind is stale.
constexpr std::uint64_t kStaleAnswerSamples = 64001;

// Stops at zero, where plain unsigned subtraction would wrap to a huge value.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// An empty list is valid and means there is no acoustic ranking. A list with a single language is
// refused, as is one with more than 256.
Result<void> check_distribution(const Evidence& evidence) {
  const auto& p = evidence.probabilities;
  if (p.empty()) return ok_result();
  if (p.size() == 1 || p.size() > kMaxLanguages || !is_distribution(evidence)) return kEvidenceDistribution;
  return ok_result();
}

struct Ranking {
  std::optional<std::string> top;
  bool confident = false;
};

Ranking rank(const Evidence& evidence) {
  Ranking out;
  if (evidence.probabilities.empty()) return out;
  const auto ranked = ranked_languages(evidence);
  out.top = std::string(ranked[0].first);
  const double second = ranked.size() > 1 ? ranked[1].second : 0.0;
  out.confident = ranked[0].second >= kConfidentProbability && ranked[0].second - second >= kConfidentMargin;
  return out;
}

bool some_candidate_speaks(const std::vector<std::string>& candidates, std::string_view code) {
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const std::string& c) { return locale_language_part(c) == code; });
}

// A report supports evidence ending up to 24000 samples after it: one at 40000 counts through
// 64000. A missing confidence passes, and the negated comparison makes NaN fail.
bool formal_report_agrees(const FormalReport& report, std::uint64_t position, std::string_view locale) {
  if (saturating_add(report.sample, kFormalReach) < position) return false;
  if (report.confidence && !(*report.confidence >= kFormalConfidence)) return false;
  return locale_language_part(locale) == report.language;
}

}  // namespace

Result<SelectionPlan> plan_selection_from_evidence(const Evidence& evidence, const SelectionInputs& in) {
  const HostSelection& sel = *in.selection;
  const std::uint64_t start = evidence.range.start;
  const std::uint64_t end = evidence.range.end;

  // The order of these tests matters, since each difference is computed only after its operands
  // are known to be in order.
  if (end > in.audio_end || start < in.oldest_retained || end < start ||
      end - start != kSelectionEvidenceSamples || in.audio_end - end > kFreshLag ||
      evidence.speech_samples > kSelectionEvidenceSamples)
    return kEvidenceNotFresh;

  SelectionPlan plan;
  const std::uint64_t lag = in.audio_end - end;
  // With audio_end at 100000, evidence ending after 90400 is too recent to ask about. It can only
  // reopen an accepted source, when no speech segment has been reported and the lag is below 3200.
  if (lag < kSettledLag) {
    if (sel.open_speech_id == 0 && lag < kAcceptedReopenLag && in.status == SelectionStatus::accepted) {
      plan.action = SelectionPlan::Action::note_boundary;
      plan.boundary = end;
    }
    return plan;
  }

  if (auto checked = check_distribution(evidence); !checked) return checked.error();
  const Ranking ranking = rank(evidence);
  const bool outside_hint = ranking.confident && !some_candidate_speaks(*in.candidates, *ranking.top);
  const bool formal_agrees =
      sel.formal_report && formal_report_agrees(*sel.formal_report, end, in.locale);
  // After a question on evidence ending at 100000, the next one needs evidence ending at 148000 or
  // later.
  const bool spaced = sel.last_request_sample == 0 ||
                      end >= saturating_add(sel.last_request_sample, kRequestSpacing);

  bool ask = false;
  switch (in.status) {
    case SelectionStatus::accepted:
      // An accepted language is questioned sparingly. Without a ranking, only the longer spacing
      // applies; with one, the top language must be confident and differ from the locale, and an
      // outside language is not asked about while the formal report supports the locale.
      if (evidence.probabilities.empty()) {
        ask = sel.last_request_sample == 0 ||
              end >= saturating_add(sel.last_request_sample, kAcceptedQuietSpacing);
      } else if (!ranking.confident || (outside_hint && formal_agrees) ||
                 *ranking.top == locale_language_part(in.locale)) {
        ask = false;
      } else {
        ask = spaced;
      }
      break;
    case SelectionStatus::rejected:
      // After a rejection, the same outside language is not asked about again; a changed hint or
      // less certain evidence may be, once spaced.
      ask = !(outside_hint && ranking.top == sel.answered_hint) && spaced;
      break;
    case SelectionStatus::pending:
    case SelectionStatus::none:
      ask = spaced;
      break;
  }
  if (!ask) return plan;

  AudioRange range{start, end};
  if (in.status == SelectionStatus::pending) {
    // Pending speech is asked about from its boundary, but over at most 96000 samples of retained
    // audio. With end at 200000 and the boundary at 80000, the range starts at 104000.
    range.start = std::max({sel.language_boundary, saturating_sub(end, kStretchSamples), in.oldest_retained});
  }
  // The boundary can lie beyond the evidence or too close to its end, so a range shorter than
  // three seconds waits for more audio.
  if (range.start > range.end || range.end - range.start < kSelectionEvidenceSamples) return plan;

  plan.action = SelectionPlan::Action::ask;
  // Pending speech keeps its boundary, while any other status opens a new stretch where this
  // evidence starts.
  plan.boundary = in.status == SelectionStatus::pending ? sel.language_boundary : start;
  plan.range = range;
  plan.hint = ranking.top;
  plan.outside_hint = outside_hint;
  return plan;
}

bool selection_answer_is_stale(const SelectionRequest& request, std::uint64_t audio_end,
                               std::uint64_t oldest_retained) {
  // An answer also expires when the start of its range has left the retained audio, whatever its
  // lag.
  return request.range_start < oldest_retained ||
         saturating_sub(audio_end, request.range_end) >= kStaleAnswerSamples;
}

Result<void> check_speech_segment(const HostSelection& sel, std::optional<std::uint64_t> start,
                                  std::optional<std::uint64_t> end, std::uint64_t through,
                                  std::uint64_t audio_end, std::uint64_t oldest_retained) {
  if (through > audio_end || through < sel.speech_through) return kInvalidSpeechSegment;
  // A report carries either a start or an end; both together or neither is invalid.
  if (start.has_value() == end.has_value()) return kInvalidSpeechSegment;
  const bool open = sel.open_speech_id != 0 && sel.speech_phase == SpeechPhase::open;
  if (start) {
    // A segment must be closed before another starts. The next may begin exactly where the last
    // ended, but not a sample earlier.
    if (*start > through || *start < oldest_retained || open) return kInvalidSpeechSegment;
    if (sel.speech_phase == SpeechPhase::closed && *start < sel.speech_end) return kInvalidSpeechSegment;
  } else {
    if (!open || *end > through || *end < sel.open_speech_start) return kInvalidSpeechSegment;
  }
  return ok_result();
}

Result<void> check_verification_window(const VerifiedDecision& d, std::uint64_t audio_end,
                                       std::uint64_t oldest_retained) {
  // These limits are exclusive: a lag of 32000, a length of 128000 and 512 base entries still
  // pass.
  constexpr std::uint64_t kMaxLag = 32001;
  constexpr std::uint64_t kMaxLength = 128001;
  constexpr std::size_t kMaxBase = 513;
  if (d.range.start >= d.range.end) return kInvalidVerification;
  if (d.range.end > audio_end) return kInvalidVerification;
  if (audio_end - d.range.end >= kMaxLag) return kInvalidVerification;
  if (d.range.end - d.range.start >= kMaxLength) return kInvalidVerification;
  if (d.range.start < oldest_retained) return kInvalidVerification;
  if (d.base.size() >= kMaxBase) return kInvalidVerification;
  return ok_result();
}

// Counts letters, not bytes, and stops as soon as enough are found; a count of zero holds even for
// empty text.
bool has_alphabetic_characters(std::string_view text, std::size_t count) {
  if (count == 0) return true;
  std::size_t found = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode_at(text, i);
    i += d.length;
    const char32_t c = d.c;
    const bool ascii_letter = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    // ASCII letters are settled without a Unicode lookup, and no code point between them and 0xAA
    // is alphabetic.
    const bool alphabetic = ascii_letter || (c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC));
    if (alphabetic && ++found >= count) return true;
  }
  return false;
}

}  // namespace tavik_core
