#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Contracts/SessionContracts.hpp"
#include "Soniox/SonioxBoundary.hpp"

namespace TavikServices {

// Turns the active stream's token replies into sentence-level recognition events: timestamps
// become sample positions, speakers get session-wide numbers, final words are cut into utterances
// (sentence ends, language changes, end markers, 8 s of audio) and the changing tail is republished
// non-final after every reply. A plain value, copied by the hand-off to try a change of stream.
class SonioxResults {
public:
    struct Word {
        std::string text;
        std::optional<std::uint64_t> start;
        std::optional<std::uint64_t> end;
        std::optional<std::string> language;
        std::optional<std::string> speaker;

        friend bool operator==(const Word&, const Word&) = default;
    };

    SonioxResults(std::uint64_t origin, std::string fallbackLanguage);

    // The events of one reply of a stream that has been sent audio up to `through`. Throws
    // ServiceError "soniox_protocol" for timestamps outside the audio or reversed ones.
    std::vector<ASREvent> apply(const SonioxResponse& response, std::uint64_t through);
    // Recognition resumes at `position`: closes the utterance and reports the skipped audio.
    std::vector<ASREvent> skip(std::uint64_t position);
    // A new stream starting at `origin` takes over; its tokens that end at or before the floor
    // (at least the confirmed end) are dropped.
    void rebase(std::uint64_t origin, std::optional<std::uint64_t> floor);

    std::uint64_t confirmedEnd() const;
    std::string trailingPunctuation() const;

    std::uint64_t origin() const noexcept { return origin_; }
    std::uint64_t segment() const noexcept { return segment_; }
    std::uint64_t sequence() const noexcept { return sequence_; }
    std::uint64_t confirmedThrough() const noexcept { return confirmedThrough_; }
    void setConfirmedThrough(std::uint64_t position) noexcept { confirmedThrough_ = position; }
    const std::vector<Word>& confirmed() const noexcept { return confirmed_; }
    bool visible() const noexcept { return visible_; }
    std::uint64_t visibleThrough() const noexcept { return visibleThrough_; }
    const std::optional<SonioxTokenBoundary>& publicationBoundary() const noexcept { return publicationBoundary_; }
    const std::string& fallbackLanguage() const noexcept { return fallbackLanguage_; }

private:
    Word word(const SonioxToken& token, std::uint64_t through);
    void publish(const std::vector<Word>& words, bool final, std::vector<ASREvent>& events);
    void cutSentences(const std::vector<Word>& pending, std::vector<ASREvent>& events);
    void closeUtterance(std::vector<ASREvent>& events);
    ASREvent boundaryEvent(const ASREvent& closed) const;

    std::uint64_t origin_;
    std::map<std::string, std::int64_t> speakerIDs_;
    std::int64_t nextSpeaker_ = 0;
    std::uint64_t segment_ = 1;
    std::uint64_t sequence_ = 0;
    std::uint64_t confirmedThrough_;
    std::vector<Word> confirmed_;
    std::optional<ASREvent> lastClosed_;
    bool visible_ = false;
    std::uint64_t visibleThrough_ = 0;
    std::optional<std::vector<Word>> lastTokens_;
    bool lastFinal_ = false;
    std::optional<SonioxTokenBoundary> publicationBoundary_;
    std::string fallbackLanguage_;
};

// The furthest position a reply accounts for (token ends, progress values), for a stream at
// `origin` sent up to `through`. Throws the timestamp errors.
std::uint64_t processedThrough(const SonioxResponse& response, std::uint64_t origin, std::uint64_t through);
// Lowers both progress values to `limit` milliseconds. Throws ServiceError "soniox_protocol"
// "Invalid Soniox end progress" for a value that is not finite or negative.
void clampProgress(SonioxResponse& response, double limit);

} // namespace TavikServices
