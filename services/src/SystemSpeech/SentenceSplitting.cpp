/*
 * Turns each recognition result into numbered sentence events. sentencePieces gathers candidate
 * cuts from sentence starts and long pauses, keeps those the word times allow, and builds one
 * event per stretch between cuts. segmentEvents then numbers the pieces by their position against
 * the pending list in SegmentState, so the results of one stream must pass through it in order and
 * with the same state.
 */
#include "SystemSpeech/SentenceSplitting.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "Foundation/TextTrim.hpp"
#include "language/NaturalLanguage.h"

namespace TavikServices {
namespace {

struct WordToken {
    std::size_t lower, upper;
    std::string text;
    std::uint64_t start, end;
};

struct ConfidenceToken {
    std::size_t lower, upper;
    std::string text;
    std::optional<double> confidence;
};


// Lays pieces of text end to end over `text`; empty when they do not spell it exactly.
template <class Item, class Make>
auto layOver(const std::string& text, const std::vector<Item>& items, Make make) {
    std::vector<decltype(make(items.front(), std::size_t{}))> out;
    std::string joined;
    for (const auto& item : items) joined += item.text;
    // Offsets mean something only when the joined pieces give exactly the text. Without word
    // tokens no inner cut can pass, so the event stays in one piece.
    if (items.empty() || joined != text) return out;
    std::size_t at = 0;
    for (const auto& item : items) {
        out.push_back(make(item, at));
        at += item.text.size();
    }
    return out;
}

ASREvent makePiece(std::size_t a, std::size_t b, const ASREvent& event, const std::vector<WordToken>& words,
                   const std::vector<ConfidenceToken>& confidences) {
    std::vector<TimedText> pieceWords;
    for (const auto& word : words) {
        // A word is clipped to the bytes [a, b) but keeps its whole time range; one outside them
        // gives low >= high and is left out.
        std::size_t low = std::max(word.lower, a), high = std::min(word.upper, b);
        if (low < high) pieceWords.push_back(TimedText{event.text.substr(low, high - low), SampleRange{word.start, word.end}});
    }
    SampleRange range = pieceWords.empty() ? event.range : SampleRange{pieceWords.front().range.start, pieceWords.back().range.end};
    ASREvent piece(0, 0, range, event.text.substr(a, b - a), event.isFinal, std::move(pieceWords));
    for (const auto& token : confidences)
        if (token.lower >= a && token.upper <= b) piece.confidenceRuns.push_back(ConfidenceRun{token.text, token.confidence});
    return piece;
}

} // namespace

std::vector<ASREvent> sentencePieces(const ASREvent& event) {
    std::vector<ASREvent> pieces;
    const std::string& text = event.text;
    if (isBlank(text)) return pieces;

    std::set<std::size_t> cuts{0, text.size()};
    auto sentences = tavik::platform::language::sentences(text);
    for (std::size_t i = 1; i < sentences.size(); ++i) cuts.insert(sentences[i].lower);

    auto words = layOver(text, event.words, [](const TimedText& word, std::size_t at) {
        return WordToken{at, at + word.text.size(), word.text, word.range.start, word.range.end};
    });
    // A word ending at 16000 and the next starting at 28800 are 12800 apart and cut; a start at
    // 28799 does not. The order test comes first because the unsigned subtraction would wrap for
    // overlapping words.
    for (std::size_t k = 1; k < words.size(); ++k)
        if (words[k].start >= words[k - 1].end && words[k].start - words[k - 1].end >= silenceCutSamples)
            cuts.insert(words[k].lower);
    auto confidences = layOver(text, event.confidenceRuns, [](const ConfidenceRun& run, std::size_t at) {
        return ConfidenceToken{at, at + run.text.size(), run.text, run.confidence};
    });

    // An inner cut must fall where a word other than the first begins, and no later word may start
    // before an earlier one ends. With ends 100 and 300 before the cut, a start of 200 after it
    // fails.
    auto clean = [&](std::size_t cut) {
        if (cut == 0 || cut == text.size()) return true;
        auto at = std::find_if(words.begin(), words.end(), [&](const WordToken& word) { return word.lower == cut; });
        if (at == words.end() || at == words.begin()) return false;
        std::uint64_t earliestAfter = UINT64_MAX, latestBefore = 0;
        for (auto it = at; it != words.end(); ++it) earliestAfter = std::min(earliestAfter, it->start);
        for (auto it = words.begin(); it != at; ++it) latestBefore = std::max(latestBefore, it->end);
        return earliestAfter >= latestBefore;
    };
    std::vector<std::size_t> passed;
    for (std::size_t cut : cuts)
        if (clean(cut)) passed.push_back(cut);
    for (std::size_t i = 1; i < passed.size(); ++i) pieces.push_back(makePiece(passed[i - 1], passed[i], event, words, confidences));
    return pieces;
}

std::vector<ASREvent> segmentEvents(const ASREvent& whole, std::optional<std::uint64_t> finalizedThrough, SegmentState& state) {
    if (finalizedThrough) {
        // With pending segments 4 (0 to 16000) and 5 (16000 to 40000), a result starting at 16000
        // and finalized through 20000 gives m = 16000: segment 4 leaves without a retraction and
        // the first piece reuses 5.
        std::uint64_t m = std::min(*finalizedThrough, whole.range.start);
        std::erase_if(state.pending, [m](const ASREvent& event) { return event.range.end <= m; });
    }
    std::vector<ASREvent> out;
    auto pieces = sentencePieces(whole);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::uint64_t segment = i < state.pending.size() ? state.pending[i].segment : state.nextSegment++;
        ASREvent event = std::move(pieces[i]);
        event.segment = segment;
        event.sequence = ++state.lastSequence;
        out.push_back(std::move(event));
    }
    // Copied before the retractions are added, so a withdrawn segment is not matched again by the
    // next result.
    std::vector<ASREvent> sentences = out;
    for (std::size_t i = pieces.size(); i < state.pending.size(); ++i) {
        const ASREvent& gone = state.pending[i];
        out.push_back(ASREvent(gone.segment, ++state.lastSequence, gone.range, std::string(), false, {}));
    }
    state.pending = whole.isFinal ? std::vector<ASREvent>() : std::move(sentences);
    return out;
}

} // namespace TavikServices
