#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"

namespace tavik_core {

struct Evidence;

inline constexpr EngineError kInvalidCandidates{"invalid_candidates", "Select 2 to 8 candidate languages"};
inline constexpr EngineError kIndistinguishableCandidates{"indistinguishable_candidates",
                                                          "Candidates must have distinct language codes"};
inline constexpr EngineError kInvalidInitialLocale{"invalid_initial_locale",
                                                   "Initial language must be selected"};

// A confirmed language change proposed by acoustic tracking.
struct LidProposal {
  std::string locale;
  std::uint64_t replay_from = 0;

  friend bool operator==(const LidProposal&, const LidProposal&) = default;
};

class LanguageSetup;

// The acoustic tracker's streak of evidence for one candidate other than the active locale.
struct LidTracker {
  std::optional<std::uint64_t> last_evidence_end;
  std::optional<std::string> pending;  // candidate locale whose streak is being counted
  std::uint64_t pending_start = 0;
  std::uint64_t pending_last_end = 0;
  std::uint32_t pending_count = 0;

  // Follows one evidence item; returns the candidate to switch to, with the sample to
  // replay from, once it has been confirmed often enough. Never fails.
  static std::optional<LidProposal> observe(LanguageSetup& setup, const Evidence& evidence,
                                            std::uint64_t audio_end);

  // Forgets the streak; the next evidence starts counting again.
  void clear_pending() { pending.reset(); }
};

// A source's automatic-language configuration: candidates, policy, the active locale and
// the acoustic tracker.
class LanguageSetup {
 public:
  // 2 to 8 candidates with distinct language codes, the initial locale among them and a
  // policy within bounds (checked first).
  static Result<LanguageSetup> create(const std::vector<std::string>& candidates,
                                      std::string_view initial_locale, const LidPolicy& policy);

  // Candidate locales keyed by language code (the text before the first "-").
  const std::map<std::string, std::string, std::less<>>& candidates() const { return candidates_; }
  // Candidate locales in ascending language-code order.
  std::vector<std::string> candidate_locales() const;
  // True when `locale` equals one of the candidate locales exactly.
  bool is_candidate(std::string_view locale) const;

  const LidPolicy& policy() const { return policy_; }
  const std::string& locale() const { return locale_; }
  // The sample since which the active locale has been recognised, when known.
  std::optional<std::uint64_t> active_since() const { return active_since_; }

  // Records `locale` as active since `sample` and clears the pending candidate.
  void mark_recognizer_ready(std::string_view locale, std::uint64_t sample);

  LidTracker& tracker() { return tracker_; }
  const LidTracker& tracker() const { return tracker_; }

 private:
  friend struct LidTracker;

  std::map<std::string, std::string, std::less<>> candidates_;
  LidPolicy policy_;
  std::string locale_;
  std::optional<std::uint64_t> active_since_;
  LidTracker tracker_;
};

// The evidence's language codes, most probable first; equal probabilities keep code order.
std::vector<std::pair<std::string_view, double>> ranked_languages(const Evidence& evidence);

// Every probability is finite within [0, 1] and together they come within 0.01 of 1.
bool is_distribution(const Evidence& evidence);

// The language part of a locale: the text before the first "-", or the whole text.
std::string_view locale_language_part(std::string_view locale);

}  // namespace tavik_core
