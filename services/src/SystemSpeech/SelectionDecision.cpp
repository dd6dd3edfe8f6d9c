/*
 * Decides from the lanes of one probe which candidate locale was spoken, whether the speech lies
 * outside the candidates, or that the evidence is insufficient. decideLanguage weighs recogniser
 * confidence and coverage against what the language identifier makes of each transcript.
 * identifyTranscript gives the looser reading of a text and confirmTranscript the stricter one.
 * The rules run in a fixed order and the first that applies returns, so moving one changes
 * results.
 */
#include "SystemSpeech/SelectionDecision.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace TavikServices {
namespace {

using tavik::platform::language::LanguageHypothesis;
using Outcome = LanguageSelectionDecision::Outcome;
using Status = VerificationLane::Status;

constexpr std::size_t minimumLetters = 6;
constexpr std::size_t minimumWords = 3;
constexpr double leadNeeded = 0.2;
constexpr double sureProbability = 0.9;
constexpr double excludedAtMost = 0.05;
constexpr double confident = 0.7;
constexpr double coverageNeeded = 0.35;
constexpr double marginNeeded = 0.1;
constexpr double confirmedThreshold = 0.85;

// Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are skipped,
// so a two-byte "é" counts once.
std::size_t letterCount(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char byte : tavik::platform::language::letters(text))
        if ((byte & 0xC0) != 0x80) ++count;
    return count;
}

std::vector<LanguageHypothesis> hypotheses(const std::string& text, std::size_t maximum, const LanguageIdentifier& identifier) {
    auto out = identifier.hypotheses(text, maximum);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.probability > b.probability; });
    return out;
}

// zh transcripts serve a yue locale.
bool sameLanguage(const std::optional<std::string>& heard, const std::optional<std::string>& expected) {
    // The zh and yue match runs one way: a zh transcript fits a yue locale, but a yue transcript
    // does not fit a zh one. A missing code matches nothing.
    if (!heard || !expected) return false;
    return *heard == *expected || (*heard == "zh" && *expected == "yue");
}

// Points into the caller's lanes, so it must not outlive them. mean() may dereference because only
// lanes with a mean from 0 to 1 are scored.
struct Scored {
    const VerificationLane* lane;
    TranscriptLanguage identification;
    std::optional<std::string> confirmedLanguage;
    double mean() const { return *lane->confidenceMean; }
};

LanguageSelectionDecision decision(Outcome outcome, std::optional<std::string> locale = std::nullopt) {
    return LanguageSelectionDecision{outcome, std::move(locale)};
}

// The first entry is accepted when it reaches `threshold` and the coverage, and leads the next entry
// by the margin (or stands alone).
bool leads(const std::vector<const Scored*>& list, double threshold) {
    if (list.empty()) return false;
    const Scored& first = *list.front();
    // Written as negated comparisons so that a NaN fails the test instead of passing it.
    if (!(first.mean() >= threshold) || !(first.lane->coverage >= coverageNeeded)) return false;
    return list.size() == 1 || first.mean() - list[1]->mean() >= marginNeeded;
}

} // namespace

// Returns the first non-empty part between hyphens: "en-US" gives "en", "-en" also gives "en", and
// "" or "--" gives nothing. Letter case is left as it is.
std::optional<std::string> baseLanguageCode(const std::string& identifier) {
    std::size_t at = 0;
    while (at <= identifier.size()) {
        std::size_t end = identifier.find('-', at);
        if (end == std::string::npos) end = identifier.size();
        if (end > at) return identifier.substr(at, end - at);
        at = end + 1;
    }
    return std::nullopt;
}

// An empty answer means the text says nothing either way: it is too short, or the best language
// leads the second by less than 0.2.
TranscriptLanguage identifyTranscript(const std::string& text, const std::string& expected, const LanguageIdentifier& identifier) {
    TranscriptLanguage out;
    if (letterCount(text) < minimumLetters || tavik::platform::language::words(text).size() < minimumWords) return out;
    // Asks for many hypotheses because the expected language may stand far down the list, and its
    // probability is needed below.
    auto found = hypotheses(text, 64, identifier);
    if (found.empty() || (found.size() >= 2 && found[0].probability - found[1].probability < leadNeeded)) return out;
    out.language = baseLanguageCode(found[0].language);
    auto expectedCode = baseLanguageCode(expected);
    if (sameLanguage(out.language, expectedCode)) {
        out.matchesLocale = true;
        return out;
    }
    bool listed = false;
    double sum = 0;
    for (const auto& hypothesis : found) {
        // Variants of one language are added up: with zh expected, "zh-Hans" at 0.03 and "zh-Hant"
        // at 0.01 give 0.04, which is within 0.05 and excludes the locale. A language missing from
        // the list is not excluded, since its probability is unknown.
        if (expectedCode && baseLanguageCode(hypothesis.language) == expectedCode) {
            listed = true;
            sum += hypothesis.probability;
        }
    }
    out.excludesLocale = listed && sum <= excludedAtMost;
    return out;
}

// Stricter than identifyTranscript in asking for a probability of 0.9, but it sets no minimum
// number of words.
std::optional<std::string> confirmTranscript(const std::string& text, const LanguageIdentifier& identifier) {
    if (letterCount(text) < minimumLetters) return std::nullopt;
    auto found = hypotheses(text, 8, identifier);
    if (found.empty() || !(found[0].probability >= sureProbability)) return std::nullopt;
    if (found.size() >= 2 && !(found[0].probability - found[1].probability >= leadNeeded)) return std::nullopt;
    return baseLanguageCode(found[0].language);
}

LanguageSelectionDecision decideLanguage(const std::vector<VerificationLane>& lanes, bool outsideHint,
                                         const LanguageIdentifier& identifier) {
    // One lane that did not run to its end spoils the comparison, since its locale might have been
    // the best.
    for (const auto& lane : lanes)
        if (lane.status == Status::unfinished || lane.status == Status::error || lane.status == Status::timeout)
            return decision(Outcome::insufficient);
    std::vector<const VerificationLane*> usable;
    for (const auto& lane : lanes) {
        if (lane.status != Status::completed) continue;
        // Empty lanes are passed over, but a completed lane without a usable confidence cannot be
        // ranked, so nothing is decided.
        if (lane.confidenceCount == 0 || !lane.confidenceMean || !(*lane.confidenceMean >= 0 && *lane.confidenceMean <= 1))
            return decision(Outcome::insufficient);
        usable.push_back(&lane);
    }
    std::stable_sort(usable.begin(), usable.end(),
                     [](const VerificationLane* a, const VerificationLane* b) { return *a->confidenceMean > *b->confidenceMean; });

    // Candidates come from all lanes, empty ones included, so a language that was tried but heard
    // nothing still does not count as foreign.
    std::set<std::string> candidates;
    for (const auto& lane : lanes)
        if (auto code = baseLanguageCode(lane.locale)) candidates.insert(*code);
    if (candidates.count("yue")) candidates.insert("zh");

    std::vector<Scored> scored;
    for (const VerificationLane* lane : usable) {
        Scored entry{lane, identifyTranscript(lane->text, lane->locale, identifier), std::nullopt};
        // The strict check runs only after the looser one named a language, so the three-word
        // minimum holds for both.
        if (entry.identification.language) entry.confirmedLanguage = confirmTranscript(lane->text, identifier);
        scored.push_back(std::move(entry));
    }

    // Foreign evidence: a confident transcript in a language none of the candidates speaks.
    auto foreign = [&](const Scored& entry) {
        if (!(entry.mean() >= confident)) return false;
        for (const auto& code : {entry.identification.language, entry.confirmedLanguage})
            if (code && !candidates.count(*code)) return true;
        return false;
    };
    bool anyForeign = std::any_of(scored.begin(), scored.end(), foreign);
    if (anyForeign) {
        if (!outsideHint) return decision(Outcome::insufficient);
        bool coveredForeign = std::any_of(scored.begin(), scored.end(),
                                          [&](const Scored& entry) { return foreign(entry) && entry.lane->coverage >= coverageNeeded; });
        // A single confident lane whose text is not foreign blocks the outside outcome, because
        // the evidence then conflicts.
        bool everyConfidentForeign = std::all_of(scored.begin(), scored.end(),
                                                 [&](const Scored& entry) { return !(entry.mean() >= confident) || foreign(entry); });
        return decision(coveredForeign && everyConfidentForeign ? Outcome::outside : Outcome::insufficient);
    }

    if (!scored.empty()) {
        const Scored& top = scored.front();
        // A lone lane has no rival to beat, so it needs 0.9. Means of 0.78 and 0.60 pass without
        // the hint (at least 0.7, lead 0.18), but with it 0.78 misses 0.85 and the later rules
        // decide.
        double threshold = scored.size() == 1 ? 0.9 : (outsideHint ? 0.85 : 0.7);
        bool qualifies = letterCount(top.lane->text) >= minimumLetters && top.mean() >= threshold &&
                         top.lane->coverage >= coverageNeeded &&
                         (scored.size() == 1 || top.mean() - scored[1].mean() >= marginNeeded);
        if (qualifies) {
            // A top lane that qualifies by confidence but whose text speaks against its locale
            // ends the decision here; the later rules do not get to pick another lane.
            if (top.identification.excludesLocale) return decision(Outcome::insufficient);
            if (top.confirmedLanguage && !sameLanguage(top.confirmedLanguage, baseLanguageCode(top.lane->locale)))
                return decision(Outcome::insufficient);
            return decision(Outcome::accepted, top.lane->locale);
        }
    }

    // In a near tie the text breaks it. With en at 0.82 and de at 0.78, a de transcript that
    // excludes de leaves en alone in `open`, and en is accepted if its text matches and its
    // coverage is enough.
    if (!outsideHint && scored.size() >= 2 && scored[0].mean() - scored[1].mean() < marginNeeded) {
        std::vector<const Scored*> open;
        for (const auto& entry : scored)
            if (!entry.identification.excludesLocale) open.push_back(&entry);
        if (!open.empty() && open.front()->identification.matchesLocale && leads(open, confident))
            return decision(Outcome::accepted, open.front()->lane->locale);
    }

    // Text confirmed as the lane's own language lowers the bar to 0.85: a lone lane at 0.87 misses
    // the 0.9 above but can pass here.
    std::vector<const Scored*> confirmed;
    for (const auto& entry : scored) {
        auto own = baseLanguageCode(entry.lane->locale);
        if (!entry.confirmedLanguage || entry.confirmedLanguage != own) continue;
        // With yue among the candidates a zh transcript fits both locales, so it cannot confirm
        // zh.
        if (*own == "zh" && candidates.count("yue")) continue;
        confirmed.push_back(&entry);
    }
    if (leads(confirmed, confirmedThreshold)) return decision(Outcome::accepted, confirmed.front()->lane->locale);

    // With the hint, the lack of any confident lane is itself taken as a sign of another language;
    // this includes the case where all lanes are empty.
    if (outsideHint) {
        bool anyConfident = std::any_of(lanes.begin(), lanes.end(), [](const VerificationLane& lane) {
            return lane.status == Status::completed && lane.confidenceMean && *lane.confidenceMean >= confident;
        });
        if (!anyConfident) return decision(Outcome::outside);
    }
    return decision(Outcome::insufficient);
}

} // namespace TavikServices
