/*
 * Checks a set of candidate locales and turns successive language-probability evidence into
 * proposals to change the active one. A setup comes from create, which fixes its policy and
 * candidates; observe reads those and keeps its streak in the setup's tracker. A proposal leaves
 * the active locale as it is: mark_recognizer_ready makes the change, restarts the residence clock
 * and drops the streak.
 */
#include "language/language_setup.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine_commands/language_records.hpp"
#include "language/locale.hpp"

namespace tavik_core {

std::string_view locale_language_part(std::string_view locale) {
  const auto dash = locale.find('-');
  return dash == std::string_view::npos ? locale : locale.substr(0, dash);
}

Result<LanguageSetup> LanguageSetup::create(const std::vector<std::string>& candidates,
                                            std::string_view initial_locale, const LidPolicy& policy) {
  if (auto checked = policy.validate(); !checked) return checked.error();
  if (candidates.size() < 2 || candidates.size() > 8) return kInvalidCandidates;

  LanguageSetup setup;
  for (const auto& candidate : candidates) {
    auto normalized = normalize_locale(candidate);
    if (!normalized) return normalized.error();
    std::string code(locale_language_part(*normalized));
    // Evidence is looked up by bare language code, so "en-US" and "en-GB", both "en", could not be
    // told apart when "en" wins.
    if (setup.candidates_.contains(code)) return kIndistinguishableCandidates;
    setup.candidates_.emplace(std::move(code), std::move(*normalized));
  }

  auto initial = normalize_locale(initial_locale);
  if (!initial) return initial.error();
  // The match is on the whole normalised locale: "en" becomes "en-US" and fails if the English
  // candidate is "en-GB".
  if (!setup.is_candidate(*initial)) return kInvalidInitialLocale;

  setup.policy_ = policy;
  setup.locale_ = std::move(*initial);
  return setup;
}

std::vector<std::string> LanguageSetup::candidate_locales() const {
  std::vector<std::string> out;
  out.reserve(candidates_.size());
  for (const auto& [code, locale] : candidates_) out.push_back(locale);
  return out;
}

bool LanguageSetup::is_candidate(std::string_view locale) const {
  return std::any_of(candidates_.begin(), candidates_.end(),
                     [&](const auto& entry) { return entry.second == locale; });
}

// observe compares locales as exact strings, so pass the candidate's normalised spelling.
// last_evidence_end is kept, so evidence already followed cannot start a new streak.
void LanguageSetup::mark_recognizer_ready(std::string_view locale, std::uint64_t sample) {
  locale_.assign(locale);
  active_since_ = sample;
  tracker_.clear_pending();
}

std::vector<std::pair<std::string_view, double>> ranked_languages(const Evidence& evidence) {
  std::vector<std::pair<std::string_view, double>> ranked(evidence.probabilities.begin(),
                                                          evidence.probabilities.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranked;
}

bool is_distribution(const Evidence& evidence) {
  double sum = 0.0;
  for (const auto& [code, p] : evidence.probabilities) {
    // NaN would pass both range comparisons, hence the finite test.
    if (!std::isfinite(p) || p < 0.0 || p > 1.0) return false;
    sum += p;
  }
  return std::fabs(sum - 1.0) <= 0.01;
}

namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// True when the evidence is fresh enough, holds enough speech and carries a plausible
// distribution under `policy`.
bool qualifies(const Evidence& evidence, std::uint64_t audio_end, const LidPolicy& policy) {
  // observe has already ensured start < end <= audio_end; otherwise these unsigned subtractions
  // would wrap.
  const std::uint64_t length = evidence.range.end - evidence.range.start;
  if (audio_end - evidence.range.end > policy.max_age_samples) return false;
  if (evidence.speech_samples < policy.min_speech_samples || evidence.speech_samples > length) return false;
  if (policy.min_speech_fraction * static_cast<double>(length) > static_cast<double>(evidence.speech_samples))
    return false;
  // observe reads ranked[1] for the margin, so two entries are the minimum.
  return evidence.probabilities.size() >= 2 && is_distribution(evidence);
}

}  // namespace

std::optional<LidProposal> LidTracker::observe(LanguageSetup& setup, const Evidence& evidence,
                                               std::uint64_t audio_end) {
  LidTracker& t = setup.tracker_;
  const LidPolicy& policy = setup.policy_;
  const std::uint64_t start = evidence.range.start;
  const std::uint64_t end = evidence.range.end;

  if (t.last_evidence_end && end <= *t.last_evidence_end) return std::nullopt;
  // Returns before last_evidence_end moves, so an end beyond the audio cannot shut out later
  // evidence.
  if (end > audio_end || end <= start) {
    t.clear_pending();
    return std::nullopt;
  }
  t.last_evidence_end = end;
  if (!qualifies(evidence, audio_end, policy)) {
    t.clear_pending();
    return std::nullopt;
  }

  const auto ranked = ranked_languages(evidence);

  const auto candidate = setup.candidates_.find(ranked[0].first);
  if (candidate == setup.candidates_.end()) {
    t.clear_pending();
    return std::nullopt;
  }
  const std::string& locale = candidate->second;
  if (locale == setup.locale_) {
    t.clear_pending();
    return std::nullopt;
  }
  // With min_margin 0.3, a lead of 0.6 over 0.35 fails even when 0.6 is probable enough.
  if (ranked[0].second < policy.min_probability || ranked[0].second - ranked[1].second < policy.min_margin) {
    t.clear_pending();
    return std::nullopt;
  }
  if (setup.active_since_) {
    const std::uint64_t since = *setup.active_since_;
    // Evidence that ended before the activation sample counts as zero residence instead of
    // wrapping.
    const std::uint64_t residence = end > since ? end - since : 0;
    if (residence < policy.min_residence_samples) {
      t.clear_pending();
      return std::nullopt;
    }
  }

  std::uint32_t count = 1;
  std::uint64_t streak_start = start;
  if (t.pending && *t.pending == locale) {
    const std::uint64_t gap = end - t.pending_last_end;
    // Too close to the last counted evidence to be a separate confirmation. pending_last_end stays
    // put: with a hop of 16000, ends at 16000, 24000 and 32000 count twice, not three times.
    if (gap < policy.hop_samples) return std::nullopt;
    // Up to two and a half hops keep the streak, so a hop of 16000 allows a gap of 40000 and one
    // missed item. A longer gap restarts at count 1 from this evidence.
    if (gap <= saturating_mul(policy.hop_samples, 5) / 2) {
      count = t.pending_count + 1;
      streak_start = t.pending_start;
    }
  }
  t.pending = locale;
  t.pending_start = streak_start;
  t.pending_last_end = end;
  t.pending_count = count;
  // The streak is not cleared here, so further agreeing evidence proposes again until
  // mark_recognizer_ready or contrary evidence clears it.
  if (count >= policy.confirmations) return LidProposal{locale, streak_start};
  return std::nullopt;
}

}  // namespace tavik_core
