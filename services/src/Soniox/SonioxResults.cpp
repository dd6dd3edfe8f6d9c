/*
 * Turns the token responses of a stream into caption events. apply() filters tokens through the
 * boundary if one is set, collects final ones in confirmed_, and publishes closed sentences as
 * final events and the rest as a replaceable non-final one. confirmed_ holds the final words of
 * the open segment; confirmedThrough_ marks how far the audio is settled and is what skip() and
 * rebase() build on. Responses must be applied in order, and rebase() must come before the first
 * response of a replacement stream.
 */
#include "Soniox/SonioxResults.hpp"

#include <algorithm>
#include <cmath>

#include "Foundation/ServiceError.hpp"
#include "Foundation/TextTrim.hpp"
#include "Translation/SentenceRanges.hpp"

namespace TavikServices {
namespace {

ServiceError protocolError(const char* message) { return ServiceError("soniox_protocol", message); }

// No separator is added, so any space between words must already be in the token texts.
std::string joined(std::vector<SonioxResults::Word>::const_iterator begin,
                   std::vector<SonioxResults::Word>::const_iterator end) {
    std::string text;
    for (auto it = begin; it != end; ++it) text += it->text;
    return text;
}

std::string joined(const std::vector<SonioxResults::Word>& words) { return joined(words.begin(), words.end()); }

} // namespace

SonioxResults::SonioxResults(std::uint64_t origin, std::string fallbackLanguage)
    : origin_(origin), confirmedThrough_(origin), fallbackLanguage_(std::move(fallbackLanguage)) {}

SonioxResults::Word SonioxResults::word(const SonioxToken& token, std::uint64_t through) {
    Word word{token.text, std::nullopt, std::nullopt, token.language, std::nullopt};
    if (token.start_ms) word.start = sonioxPosition(*token.start_ms, origin_, through);
    if (token.end_ms) word.end = sonioxPosition(*token.end_ms, origin_, through);
    if (word.start && word.end && *word.end < *word.start) throw protocolError("Soniox returned reversed token timestamps");
    if (token.speaker) {
        // A service label gets a number when first seen. rebase() clears the map but not the
        // counter, so a label from a later stream does not take over an earlier speaker's number.
        auto [it, added] = speakerIDs_.try_emplace(*token.speaker, nextSpeaker_);
        if (added) ++nextSpeaker_;
        word.speaker = "speaker_" + std::to_string(it->second);
    }
    return word;
}

void SonioxResults::publish(const std::vector<Word>& words, bool final, std::vector<ASREvent>& events) {
    // A response that changes nothing produces no event and uses no sequence number.
    if (lastTokens_ && *lastTokens_ == words && lastFinal_ == final) return;
    std::string text = joined(words);
    // Empty text is worth an event only when shown text has to be cleared.
    if (text.empty() && !visible_) return;
    std::optional<std::uint64_t> earliest, latest;
    for (const auto& w : words) {
        if (!w.start || !w.end) continue;
        earliest = std::min(earliest.value_or(*w.start), *w.start);
        latest = std::max(latest.value_or(*w.end), *w.end);
    }
    // Words lacking either time are left out of the range. If none has both, the range is empty
    // and sits at confirmedThrough_.
    SampleRange range{earliest.value_or(confirmedThrough_), 0};
    range.end = latest.value_or(range.start);
    if (range.end < range.start) throw protocolError("Soniox returned reversed timestamps");
    ++sequence_;
    std::vector<TimedText> timed;
    std::vector<SpeakerSpan> speakers;
    // A word without times gets an empty range where the previous one ended: after a word at
    // 16000–20800, an untimed "." is placed at 20800–20800. Such empty ranges get no speaker span.
    std::uint64_t p = range.start;
    for (const auto& w : words) {
        std::uint64_t start = w.start.value_or(p);
        std::uint64_t end = w.end.value_or(start);
        if (end < start) throw protocolError("Soniox returned reversed token timestamps");
        p = end;
        timed.push_back(TimedText{w.text, SampleRange{start, end}});
        if (w.speaker && end > start) speakers.push_back(SpeakerSpan{*w.speaker, SampleRange{start, end}});
    }
    std::optional<std::string> language;
    for (const auto& w : words)
        if (w.language) {
            language = w.language;
            break;
        }
    ASREvent event(segment_, sequence_, range, text, final, std::move(timed));
    event.speakers = std::move(speakers);
    // This counts bytes, not characters. For a non-final event it is right because apply() passes
    // the confirmed words first and the pending ones after them.
    event.confirmedBytes = static_cast<std::int64_t>(final ? text.size() : joined(confirmed_).size());
    event.language = language.value_or(fallbackLanguage_);
    lastTokens_ = words;
    lastFinal_ = final;
    visible_ = !text.empty();
    visibleThrough_ = range.end;
    // A final event ends its segment, so the next event starts a new one. Forgetting lastTokens_
    // lets the same words be published again there, and the copy in lastClosed_ lets
    // closeUtterance() refer back to this segment.
    if (final) {
        lastClosed_ = event;
        confirmedThrough_ = std::max(confirmedThrough_, range.end);
        ++segment_;
        visible_ = false;
        lastTokens_.reset();
    }
    events.push_back(std::move(event));
}

void SonioxResults::cutSentences(const std::vector<Word>& pending, std::vector<ASREvent>& events) {
    // Each round takes one finished sentence off the front, so several can close in a single call.
    // A sentence counts as finished once another follows it; the last one stays open.
    while (!confirmed_.empty()) {
        std::string text = joined(confirmed_) + joined(pending);
        std::string language = fallbackLanguage_;
        for (const std::vector<Word>* list : std::initializer_list<const std::vector<Word>*>{&confirmed_, &pending}) {
            auto it = std::find_if(list->begin(), list->end(), [](const Word& w) { return w.language.has_value(); });
            if (it != list->end()) {
                language = *it->language;
                break;
            }
        }
        auto sentences = sentenceRanges(text, language);
        if (sentences.size() < 2) return;
        std::string_view target = trimmed(std::string_view(text).substr(0, sentences[0].end));
        std::size_t k = 0;
        std::string prefix;
        // Finds the number of words that make up the first sentence. Both sides are trimmed
        // because a token may carry the space around it. With words "Hello." and " How", k is 1.
        // It stays 0 when the sentence ends inside a token or among pending words, and the cut
        // then waits.
        for (std::size_t i = 0; i < confirmed_.size(); ++i) {
            prefix += confirmed_[i].text;
            if (trimmed(prefix) == target) {
                k = i + 1;
                break;
            }
        }
        if (k == 0) return;
        std::optional<std::uint64_t> e;
        for (std::size_t i = 0; i < k; ++i)
            if (confirmed_[i].end) e = std::max(e.value_or(0), *confirmed_[i].end);
        if (!e) return;
        std::optional<std::uint64_t> nextStart;
        for (std::size_t i = k; i < confirmed_.size(); ++i)
            if (confirmed_[i].start) nextStart = std::min(nextStart.value_or(*confirmed_[i].start), *confirmed_[i].start);
        // A cut needs a later confirmed word with a known start, not before the sentence's end;
        // otherwise the two segments could overlap in time.
        if (!nextStart || *nextStart < *e) return;
        std::vector<Word> sentence(confirmed_.begin(), confirmed_.begin() + static_cast<std::ptrdiff_t>(k));
        confirmed_.erase(confirmed_.begin(), confirmed_.begin() + static_cast<std::ptrdiff_t>(k));
        publish(sentence, true, events);
    }
}

ASREvent SonioxResults::boundaryEvent(const ASREvent& closed) const {
    // The event repeats the segment, sequence and range of the closed one and carries no text, so
    // it adds an utterance end to a segment that is already published.
    ASREvent event(closed.segment, closed.sequence, closed.range, std::string(), false, {});
    event.confirmedBytes = static_cast<std::int64_t>(closed.text.size());
    event.utteranceEnd = true;
    event.translationBoundaryOnly = true;
    return event;
}

void SonioxResults::closeUtterance(std::vector<ASREvent>& events) {
    std::size_t before = events.size();
    cutSentences({}, events);
    std::vector<Word> rest = confirmed_;
    // With no words left this still publishes an empty final event if non-final text is showing,
    // which clears it.
    publish(rest, true, events);
    if (events.size() > before) events.back().utteranceEnd = true;
    else if (lastClosed_) events.push_back(boundaryEvent(*lastClosed_));
    lastClosed_.reset();
    confirmed_.clear();
}

std::vector<ASREvent> SonioxResults::apply(const SonioxResponse& response, std::uint64_t through) {
    std::vector<SonioxToken> tokens = response.tokens.value_or(std::vector<SonioxToken>{});
    if (publicationBoundary_) tokens = publicationBoundary_->filter(tokens, origin_, through, false);
    bool finished = response.finished.value_or(false);
    auto raiseConfirmed = [&] {
        if (response.final_audio_proc_ms)
            confirmedThrough_ = std::max(confirmedThrough_, sonioxPosition(*response.final_audio_proc_ms, origin_, through));
    };
    // Nothing usable arrived, so shown text is left as it is. Progress counts as settled only when
    // no words are open; otherwise confirmedThrough_ could pass words not yet final.
    if (tokens.empty() && !finished) {
        if (!visible_ && confirmed_.empty()) raiseConfirmed();
        return {};
    }
    std::vector<ASREvent> events;
    std::vector<Word> pending;
    for (const auto& token : tokens) {
        if (isControlToken(token.text)) {
            // A control token that is not final may still be withdrawn, so it closes nothing.
            if (token.is_final) closeUtterance(events);
            continue;
        }
        Word w = word(token, through);
        if (!token.is_final) {
            pending.push_back(std::move(w));
            continue;
        }
        if (w.language) {
            auto last = std::find_if(confirmed_.rbegin(), confirmed_.rend(), [](const Word& c) { return c.language.has_value(); });
            // A change of language ends the utterance before the new word joins it. The comparison
            // uses the last confirmed word that has a language, so untagged words cause no break.
            if (last != confirmed_.rend() && *last->language != *w.language) closeUtterance(events);
        }
        confirmed_.push_back(std::move(w));
    }
    if (finished) {
        closeUtterance(events);
    } else {
        cutSentences(pending, events);
        std::optional<std::uint64_t> earliest, latest;
        for (const auto& w : confirmed_) {
            if (w.start) earliest = std::min(earliest.value_or(*w.start), *w.start);
            if (w.end) latest = std::max(latest.value_or(*w.end), *w.end);
        }
        // At 16 samples per millisecond this is 8 seconds. Confirmed words spanning 16000 to
        // 144000 are published as final even without a sentence end, which bounds the open
        // segment; the utterance itself is not marked as ended.
        if (earliest && latest && *latest >= *earliest + 128000) {
            std::vector<Word> all = std::move(confirmed_);
            confirmed_.clear();
            publish(all, true, events);
        }
        std::vector<Word> shown = confirmed_;
        shown.insert(shown.end(), pending.begin(), pending.end());
        publish(shown, false, events);
    }
    if (confirmed_.empty() && pending.empty()) raiseConfirmed();
    return events;
}

std::vector<ASREvent> SonioxResults::skip(std::uint64_t position) {
    std::uint64_t c = confirmedEnd();
    if (c >= position) return {};
    std::vector<ASREvent> events;
    // Shown text without confirmed words makes closeUtterance() publish an empty final event and
    // put the end mark on that. The segment closed earlier therefore needs its own boundary event
    // first.
    if (confirmed_.empty() && visible_ && lastClosed_) events.push_back(boundaryEvent(*lastClosed_));
    closeUtterance(events);
    confirmedThrough_ = position;
    visibleThrough_ = position;
    // The stream is taken to restart at position, and with confirmedThrough_ raised just above,
    // the floor lands there too. From a confirmed end of 48000, skip(80000) reports 48000–80000 as
    // skipped.
    rebase(position, std::nullopt);
    ++sequence_;
    events.push_back(ASREvent::skipped(SampleRange{c, position}, sequence_));
    return events;
}

void SonioxResults::rebase(std::uint64_t origin, std::optional<std::uint64_t> floor) {
    SonioxTokenBoundary boundary;
    std::uint64_t confirmedEnd = this->confirmedEnd();
    // A floor below the confirmed end would let words already held come in a second time.
    boundary.floor = std::max(floor.value_or(confirmedEnd), confirmedEnd);
    boundary.retainedPrefix = !confirmed_.empty();
    boundary.retainedPunctuation = trailingPunctuation();
    publicationBoundary_ = std::move(boundary);
    origin_ = origin;
    // Speaker labels of the new stream have no relation to those of the old one. The confirmed
    // words are kept, so an open utterance goes on across the change.
    speakerIDs_.clear();
    lastTokens_.reset();
}

std::uint64_t SonioxResults::confirmedEnd() const {
    std::uint64_t end = confirmedThrough_;
    for (const auto& w : confirmed_)
        if (w.end) end = std::max(end, *w.end);
    return end;
}

std::string SonioxResults::trailingPunctuation() const {
    auto it = confirmed_.rbegin();
    for (; it != confirmed_.rend(); ++it) {
        // Punctuation with a real duration stops the walk, because the boundary can judge it by
        // its end time. Words "Yes", "?", "!" with untimed marks give "?!"; base() points just
        // after "Yes", so the text keeps its order.
        bool untimed = !it->start || !it->end || *it->start == *it->end;
        if (!untimed || !trimmed(it->text, true).empty()) break;
    }
    return joined(it.base(), confirmed_.end());
}

std::uint64_t processedThrough(const SonioxResponse& response, std::uint64_t origin, std::uint64_t through) {
    std::uint64_t result = origin;
    if (response.tokens)
        for (const auto& token : *response.tokens) {
            // Called only for its range check; the position is not used.
            if (token.start_ms) sonioxPosition(*token.start_ms, origin, through);
            if (token.end_ms) {
                std::uint64_t end = sonioxPosition(*token.end_ms, origin, through);
                if (token.start_ms && *token.start_ms > *token.end_ms) throw protocolError("Soniox returned reversed timestamps");
                result = std::max(result, end);
            }
        }
    // Non-final progress counts too, so the result says how far the service has worked, not how
    // far the text is settled. Without any times it is origin.
    for (const auto& progress : {response.final_audio_proc_ms, response.total_audio_proc_ms})
        if (progress) result = std::max(result, sonioxPosition(*progress, origin, through));
    return result;
}

void clampProgress(SonioxResponse& response, double limit) {
    for (auto* progress : {&response.final_audio_proc_ms, &response.total_audio_proc_ms}) {
        if (!*progress) continue;
        // Infinity is refused, not clamped. With a limit of 2000 ms, a progress of 2040 becomes
        // 2000, which sonioxPosition() accepts if that much audio was sent.
        if (!std::isfinite(**progress) || **progress < 0) throw protocolError("Invalid Soniox end progress");
        **progress = std::min(**progress, limit);
    }
}

} // namespace TavikServices
