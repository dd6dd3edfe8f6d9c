#pragma once

// The rules that pace the on-device recogniser's session, apart from its machinery: when an
// utterance ends, and when the second pass may decode a piece without holding a live step back.
// Sample counts are of 16 kHz audio.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace TavikOnDevice {

constexpr std::uint64_t samplesIn(std::chrono::milliseconds duration) {
    return static_cast<std::uint64_t>(duration.count()) * 16;
}

// An utterance ends after a pause, a shorter one once its text ends a sentence, or at a length cap
// even while speech goes on.
struct UtteranceEnd {
    static constexpr std::uint64_t pause = samplesIn(std::chrono::milliseconds(1200));
    static constexpr std::uint64_t pauseAfterSentence = samplesIn(std::chrono::milliseconds(600));
    static constexpr std::uint64_t longest = samplesIn(std::chrono::seconds(20));

    // `silence` samples since the last voice, `length` samples of the utterance's audio.
    static bool reached(std::uint64_t silence, std::uint64_t length, bool sentenceEnded) noexcept {
        return silence >= (sentenceEnded ? pauseAfterSentence : pause) || length >= longest;
    }
};

// When the second pass may take its next step. A step costs about what the live stream spends on
// one 1,120 ms chunk, so one per `liveAudioPerStep` of live audio keeps the pass up with the speech
// and the live stream at its pace. A step is granted right after the live stream decoded a chunk
// (the next one is a chunk of audio away) or between utterances, never at a close, where the next
// utterance may open at once; every step may go while a push waits for the pass or once the
// session finishes.
class SecondPassPacing {
public:
    static constexpr std::uint64_t liveAudioPerStep = samplesIn(std::chrono::milliseconds(420));
    // Closed utterances waiting for their second pass beyond which a push waits for them.
    static constexpr std::size_t closedBacklog = 4;

    enum class LiveStep { closedAnUtterance, decodedAChunk, betweenUtterances, withinAChunk };

    // A live step over `samples` of audio; true when it grants the pass a step.
    bool live(std::uint64_t samples, LiveStep step) noexcept;
    // Whether the pass may take a step now.
    bool mayStep() const noexcept { return granted_ || pushWaits_ || finished_; }
    // The pass took its step: the next one waits for its grant.
    void stepped() noexcept { granted_ = false; }
    // Whether a push with `closed` utterances waiting for the pass waits for them.
    static bool holdsPush(std::size_t closed) noexcept { return closed > closedBacklog; }
    // A push waits for the pass, or goes on.
    void pushWaits(bool waits) noexcept { pushWaits_ = waits; }
    // Audio was skipped: like a close, what follows may open an utterance at once.
    void skipped() noexcept;
    void finish() noexcept { finished_ = true; }

private:
    bool granted_ = false;
    std::uint64_t sinceGrant_ = 0; // live audio since the last step granted
    bool pushWaits_ = false;
    bool finished_ = false;
};

} // namespace TavikOnDevice
