/*
 * Compares word timings with labelled speaker spans, both given as sample ranges, to decide who
 * holds each part of a caption and why. Spans are first gathered per speaker and merged; shares of
 * a range are measured on that map, and a range without exactly one holder gets its reason from
 * the spans and the analysed stretches. Caption text is judged word by word and neighbours with
 * equal results are joined, whereas a translation takes its speakers from the caption ranges it
 * refers to, under a stricter test. Nothing is kept between calls.
 */
#include "Speakers/SpeakerAttribution.hpp"

#include "Foundation/TextTrim.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace TavikServices {
namespace {

using Reason = SpeakerAttribution::Reason;

// Stretches shorter than 160 ms count as interruptions; overlaps from 160 ms count as shared speech.
constexpr std::uint64_t shortStretch = 2560;

// Serves both directions, so written and accepted names cannot drift apart. A reason missing here
// would be written as "timing_uncertain" and could not be read back as itself.
constexpr std::array<std::pair<Reason, std::string_view>, 7> reasonNames{{
    {Reason::pending, "pending"},
    {Reason::disabled, "disabled"},
    {Reason::noActivity, "no_activity"},
    {Reason::timingUncertain, "timing_uncertain"},
    {Reason::ambiguous, "ambiguous"},
    {Reason::overlap, "overlap"},
    {Reason::identified, "identified"},
}};

// Ranges are half open, so 0..100 and 100..200 share nothing. The comparison guards the
// subtraction, which is unsigned and would wrap for disjoint ranges.
std::uint64_t overlap(SampleRange a, SampleRange b) {
    const std::uint64_t start = std::max(a.start, b.start);
    const std::uint64_t end = std::min(a.end, b.end);
    return end > start ? end - start : 0;
}

// Correct only if `ranges` are disjoint, as merged() leaves them; otherwise shared samples would
// be added twice.
std::uint64_t coveredLength(SampleRange range, const std::vector<SampleRange>& ranges) {
    std::uint64_t total = 0;
    for (const auto& r : ranges) total += overlap(range, r);
    return total;
}

bool isEmpty(SampleRange range) { return range.start >= range.end; }

std::vector<SampleRange> merged(std::vector<SampleRange> ranges) {
    std::erase_if(ranges, isEmpty);
    std::stable_sort(ranges.begin(), ranges.end(), [](SampleRange a, SampleRange b) { return a.start < b.start; });
    std::vector<SampleRange> result;
    for (const auto& r : ranges) {
        // Touching ranges join as well as overlapping ones, and taking the larger end keeps a
        // contained range from shortening the result: 0..100, 100..200 and 120..150 become 0..200.
        if (!result.empty() && r.start <= result.back().end) {
            result.back().end = std::max(result.back().end, r.end);
        } else {
            result.push_back(r);
        }
    }
    return result;
}

// Each speaker's merged ranges, speakers in order of first appearance.
using SpeakerMap = std::vector<std::pair<std::string, std::vector<SampleRange>>>;

SpeakerMap speakerMap(const std::vector<SpeakerSpan>& spans) {
    SpeakerMap map;
    for (const auto& span : spans) {
        auto found = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == span.speaker; });
        if (found == map.end()) {
            map.emplace_back(span.speaker, std::vector<SampleRange>{span.range});
        } else {
            found->second.push_back(span.range);
        }
    }
    // Overlapping spans of one label must not count twice: 0..100 and 50..150 hold 150 samples,
    // not 200.
    for (auto& entry : map) entry.second = merged(std::move(entry.second));
    return map;
}

// Judges by the two largest shares of the range. The top speaker needs at least two thirds, or
// nobody holds it. The runner-up joins when it trails by less than a third of the range, or when
// it has at least a third and spoke at the same time as the top speaker for long enough. Over
// 0..9000, A with 9000 samples and B with 7000 share the range, while A with 9000 and B with 2000
// gives A alone.
std::vector<std::string> participantsOver(SampleRange range, const SpeakerMap& map) {
    if (isEmpty(range)) return {};
    const double duration = static_cast<double>(range.end - range.start);
    struct Share {
        const std::pair<std::string, std::vector<SampleRange>>* speaker;
        std::uint64_t length;
    };
    std::vector<Share> shares;
    for (const auto& entry : map) {
        const std::uint64_t length = coveredLength(range, entry.second);
        if (length > 0) shares.push_back({&entry, length});
    }
    if (shares.empty()) return {};
    // Equal shares are ordered by label, so the result does not depend on the order of the spans.
    std::sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) {
        if (a.length != b.length) return a.length > b.length;
        return a.speaker->first < b.speaker->first;
    });
    const Share& top = shares[0];
    const double t = static_cast<double>(top.length);
    if (t / duration < 2.0 / 3.0) return {};
    if (shares.size() == 1) return {top.speaker->first};
    const Share& second = shares[1];
    const double s = static_cast<double>(second.length);
    if ((t - s) / duration < 1.0 / 3.0) return {top.speaker->first, second.speaker->first};
    if (s / duration >= 1.0 / 3.0) {
        for (const auto& a : top.speaker->second) {
            for (const auto& b : second.speaker->second) {
                // The common stretch is measured in full, even where it reaches outside the range,
                // so a short word inside longer shared speech can still qualify. It only has to
                // touch the range.
                const std::uint64_t start = std::max(a.start, b.start);
                const std::uint64_t end = std::min(a.end, b.end);
                if (end > start && end - start >= shortStretch && end > range.start && start < range.end)
                    return {top.speaker->first, second.speaker->first};
            }
        }
    }
    return {top.speaker->first};
}

bool overlapsRange(SampleRange span, SampleRange range) { return span.start < range.end && range.start < span.end; }

// The reason for a range whose participants are not exactly one speaker (steps after the first two).
Reason unattributedReason(SampleRange range, const std::vector<SpeakerSpan>& spans,
                          const std::vector<SampleRange>& mergedCoverage, bool disabled,
                          const std::vector<std::string>& participants) {
    Reason base = disabled ? Reason::disabled : Reason::pending;
    // Decides only when no span touches the range: one analysed from end to end had no activity,
    // while a gap leaves it pending or disabled. Callers rule out zero-length ranges first, since
    // those would count as fully covered.
    if (coveredLength(range, mergedCoverage) >= range.end - range.start) base = Reason::noActivity;
    std::vector<const SpeakerSpan*> overlapping;
    for (const auto& span : spans) {
        if (overlapsRange(span.range, range)) overlapping.push_back(&span);
    }
    if (overlapping.empty()) return base;
    if (participants.empty()) return Reason::timingUncertain;
    for (std::size_t i = 0; i < overlapping.size(); ++i) {
        for (std::size_t j = i + 1; j < overlapping.size(); ++j) {
            if (overlapping[i]->speaker == overlapping[j]->speaker) continue;
            // Clipped to the range, so simultaneous speech elsewhere does not count. Here a single
            // common sample is enough for an overlap.
            const SampleRange a{std::max(overlapping[i]->range.start, range.start), std::min(overlapping[i]->range.end, range.end)};
            const SampleRange b{std::max(overlapping[j]->range.start, range.start), std::min(overlapping[j]->range.end, range.end)};
            if (overlap(a, b) > 0) return Reason::overlap;
        }
    }
    // Reached for two participants whose common stretch lies outside the range, because
    // participantsOver does not clip it.
    return Reason::ambiguous;
}

Reason reasonOf(SampleRange range, const std::vector<SpeakerSpan>& spans, const std::vector<SampleRange>& mergedCoverage,
                bool disabled, const std::vector<std::string>& participants) {
    if (isEmpty(range)) return Reason::timingUncertain;
    if (participants.size() == 1) return Reason::identified;
    return unattributedReason(range, spans, mergedCoverage, disabled, participants);
}

std::string joinedWords(const std::vector<TimedText>& words) {
    std::string text;
    for (const auto& word : words) text += word.text;
    return text;
}

bool isContent(std::string_view text) { return !trimmed(text, true).empty(); }

} // namespace

std::string_view rawValue(Reason reason) noexcept {
    for (const auto& [value, name] : reasonNames) {
        if (value == reason) return name;
    }
    return "timing_uncertain";
}

std::optional<Reason> speakerReason(std::string_view raw) noexcept {
    for (const auto& [value, name] : reasonNames) {
        if (name == raw) return value;
    }
    return std::nullopt;
}

std::vector<std::string> SpeakerAttribution::participants(SampleRange range, const std::vector<SpeakerSpan>& spans) {
    return participantsOver(range, speakerMap(spans));
}

Reason SpeakerAttribution::reason(SampleRange range, const std::vector<SpeakerSpan>& spans,
                                  const std::vector<SampleRange>& coverage, bool disabled) {
    return reasonOf(range, spans, merged(coverage), disabled, participants(range, spans));
}

std::vector<SpeakerAttribution::Fragment> SpeakerAttribution::fragments(std::string_view text,
                                                                        const std::vector<TimedText>& words,
                                                                        const std::vector<SpeakerSpan>& speakers,
                                                                        SampleRange range,
                                                                        const std::vector<SampleRange>& coverage,
                                                                        bool disabled) {
    const SpeakerMap map = speakerMap(speakers);
    const std::vector<SampleRange> analysed = merged(coverage);
    // Word timings are used only if the words spell out the text exactly. Otherwise cutting by
    // them could lose or alter text, so the whole caption becomes one fragment judged over its own
    // range.
    if (words.empty() || joinedWords(words) != text) {
        auto people = participantsOver(range, map);
        const Reason why = reasonOf(range, speakers, analysed, disabled, people);
        return {Fragment{std::string(text), std::move(people), range, why}};
    }

    const std::size_t count = words.size();
    std::vector<std::vector<std::string>> people(count);
    std::vector<bool> mark(count);
    for (std::size_t i = 0; i < count; ++i) {
        people[i] = participantsOver(words[i].range, map);
        mark[i] = words[i].range.start == words[i].range.end && !isContent(words[i].text);
    }

    // Marks (zero-length punctuation) borrow the speaker of the words around them.
    std::vector<std::optional<std::vector<std::string>>> next(count);
    // Unset means that no ordinary word follows, which is different from a following word without
    // participants (set, but empty).
    std::optional<std::vector<std::string>> following;
    for (std::size_t i = count; i-- > 0;) {
        next[i] = following;
        if (!mark[i]) following = people[i];
    }
    std::optional<std::vector<std::string>> previous;
    for (std::size_t i = 0; i < count; ++i) {
        if (!mark[i]) {
            previous = people[i];
            continue;
        }
        if (previous && previous->size() == 1) {
            // A mark between words of two speakers stays unattributed: in A, comma, B the next
            // word disagrees. At the end of the text the previous word decides alone, and at the
            // start the next one does.
            if (!next[i] || *next[i] == *previous) people[i] = *previous;
        } else if (!previous) {
            if (next[i] && next[i]->size() == 1) people[i] = *next[i];
        }
    }

    std::vector<Fragment> result;
    for (std::size_t i = 0; i < count; ++i) {
        const TimedText& word = words[i];
        Reason why;
        // Marks are tested first because they are zero-length themselves; the next test would call
        // them uncertain and split them from the run whose speaker they borrowed.
        if (mark[i] && people[i].size() == 1) why = Reason::identified;
        else if (word.range.start == word.range.end) why = Reason::timingUncertain;
        else if (people[i].size() == 1) why = Reason::identified;
        else why = unattributedReason(word.range, speakers, analysed, disabled, people[i]);

        // Speakers and reason must both match, so two unattributed neighbours stay apart when one
        // is pending and the other had no activity. Taking the larger end keeps the range from
        // moving back when a joined word ends earlier.
        if (!result.empty() && result.back().speakers == people[i] && result.back().reason == why) {
            result.back().text += word.text;
            result.back().range.end = std::max(result.back().range.end, word.range.end);
        } else {
            result.push_back(Fragment{word.text, people[i], word.range, why});
        }
    }

    // A short stretch of another speaker between two stretches of one speaker, while that speaker
    // is heard inside it, is more likely a timing error than a real interruption.
    if (result.size() >= 3) {
        // Works in place from left to right, so a cleared stretch no longer counts as a neighbour
        // with one speaker: in A, B, A, B, A both B stretches can be cleared, but not the middle A
        // once the first B is. Fragments are not joined again afterwards.
        for (std::size_t k = 1; k + 1 < result.size(); ++k) {
            Fragment& fragment = result[k];
            const SampleRange r = fragment.range;
            // A reversed range counts as length 0 instead of wrapping to a huge one.
            if ((r.end > r.start ? r.end - r.start : 0) >= shortStretch) continue;
            if (fragment.speakers.size() != 1 || result[k - 1].speakers.size() != 1) continue;
            if (result[k - 1].speakers != result[k + 1].speakers) continue;
            const bool otherHeard = std::any_of(speakers.begin(), speakers.end(), [&](const SpeakerSpan& span) {
                return span.speaker != fragment.speakers[0] && overlapsRange(span.range, fragment.range);
            });
            if (!otherHeard) continue;
            fragment.speakers.clear();
            fragment.reason = Reason::ambiguous;
        }
    }
    return result;
}

std::vector<SpeakerAttribution::Run> SpeakerAttribution::original(const Caption& caption) {
    std::vector<Run> runs;
    // Missing coverage counts as nothing analysed, so parts without speaker spans read as pending
    // or disabled, not as no activity. Only a single participant becomes the run's speaker; with
    // two, the labels are dropped and the reason has to tell.
    for (auto& fragment : fragments(caption.text, caption.words, caption.speakers, caption.range,
                                    caption.speakerCoverage.value_or(std::vector<SampleRange>{}),
                                    caption.speakerDisabled.value_or(false))) {
        std::optional<std::string> speaker;
        if (fragment.speakers.size() == 1) speaker = fragment.speakers[0];
        runs.push_back(Run{std::move(fragment.text), std::move(speaker), fragment.reason});
    }
    return runs;
}

// Stricter than participants(): one sample of a second label inside the range is enough for no
// answer, and the words there must agree as well. Ranges reaching outside the caption are refused.
std::optional<std::string> SpeakerAttribution::speaker(SampleRange range, const Caption& caption) {
    if (isEmpty(range) || range.start < caption.range.start || range.end > caption.range.end) return std::nullopt;
    std::optional<std::string> label;
    for (const auto& span : caption.speakers) {
        if (std::max(span.range.start, range.start) >= std::min(span.range.end, range.end)) continue;
        if (label && *label != span.speaker) return std::nullopt;
        label = span.speaker;
    }
    if (!label) return std::nullopt;

    const SpeakerMap map = speakerMap(caption.speakers);
    const std::vector<std::string> only{*label};
    if (!caption.words.empty() && joinedWords(caption.words) == caption.text) {
        bool anyContent = false;
        for (const auto& word : caption.words) {
            if (!isContent(word.text)) continue;
            const bool overlaps = range.start < word.range.end && word.range.start < range.end;
            const bool emptyInside = word.range.start == word.range.end && range.start <= word.range.start &&
                                     word.range.start < range.end;
            if (!overlaps && !emptyInside) continue;
            anyContent = true;
            // A word cut by the edge of the range cannot be assigned: for 1000..5000, a word at
            // 4500..5200 means no speaker. A zero-length content word has the same effect, because
            // participantsOver returns nobody for it.
            if (word.range.start < range.start || word.range.end > range.end) return std::nullopt;
            if (participantsOver(word.range, map) != only) return std::nullopt;
        }
        // A range that touches no content word has no speaker, even if a span covers it.
        return anyContent ? label : std::nullopt;
    }
    // Without usable word timings the range itself is judged, so the label must hold at least two
    // thirds of it.
    return participantsOver(range, map) == only ? label : std::nullopt;
}

std::vector<SpeakerAttribution::Run> SpeakerAttribution::translated(const Translation& translation,
                                                                    const Caption& caption) {
    // Used for runs without a source range of their own. A run whose own range yields no speaker
    // stays without one and does not fall back to this.
    const std::optional<std::string> whole =
        translation.sourceRange ? speaker(*translation.sourceRange, caption) : std::nullopt;
    if (translation.runs && !translation.runs->empty()) {
        std::string joined;
        for (const auto& run : *translation.runs) joined += run.text;
        // Runs that do not spell out the translation are passed over for one single run, so the
        // displayed text equals the translation's either way.
        if (joined == translation.text) {
            std::vector<Run> runs;
            for (const auto& run : *translation.runs)
                runs.push_back(Run{run.text, run.sourceRange ? speaker(*run.sourceRange, caption) : whole, std::nullopt});
            return runs;
        }
    }
    return {Run{translation.text, whole, std::nullopt}};
}

void writeJson(JsonWriter& w, const SpeakerAttribution::Run& run) {
    w.beginObject();
    writeField(w, "text", run.text);
    writeField(w, "speaker", run.speaker);
    // Translated runs carry no reason, so the key is left out for them.
    if (run.reason) {
        w.key("reason");
        w.value(rawValue(*run.reason));
    }
    w.endObject();
}

void readJson(const JSON& json, SpeakerAttribution::Run& out) {
    ObjectReader r(json, "Run");
    // Filled separately and moved out at the end, so a throw leaves `out` as it was.
    SpeakerAttribution::Run run;
    r.required("text", run.text);
    r.optional("speaker", run.speaker);
    std::optional<std::string> reason;
    r.optional("reason", reason);
    if (reason) {
        run.reason = speakerReason(*reason);
        if (!run.reason) throw JsonError("at reason: unknown speaker reason \"" + *reason + "\"");
    }
    out = std::move(run);
}

} // namespace TavikServices
