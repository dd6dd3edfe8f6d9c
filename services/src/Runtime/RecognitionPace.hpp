#pragma once

// How far one recogniser is behind the audio of its source, and what follows from it: where it goes
// on when the audio it needs has left the history, and whether it stays slower than the speech. The
// pump of the recogniser tells it what it handed over, what it skipped and when it waits for audio;
// times are instants of one clock.

#include <chrono>
#include <cstdint>
#include <optional>

#include "Records/CaptionRecords.hpp"
#include "clock/Clock.h"

namespace TavikServices {

class RecognitionPace {
public:
    // A recogniser at most this far behind its source (2 s) keeps up with it.
    static constexpr std::uint64_t keepingUp = 32000;
    // A backlog that keeps growing this long, never falling back to where it was, is a recogniser
    // slower than the speech.
    static constexpr std::chrono::seconds growingFor{60};
    // After a skip a recogniser goes on this far (2 s) into what the history still holds, so that
    // the next audio it needs is not already leaving the history.
    static constexpr std::uint64_t resumeLead = 32000;

    // The recogniser has been handed the audio before `cursor`; its source has captured the audio
    // before `captured`.
    void handed(tavik::platform::Instant now, std::uint64_t cursor, std::uint64_t captured);
    // The recogniser has been handed all there is and waits for more: it keeps up.
    void waiting();
    // Where a recogniser whose next audio has left the history goes on: in what the history still
    // holds (`held`), or at its live end once the recogniser is known to be slower than the speech.
    std::uint64_t resumeAt(SampleRange held) const;
    // The audio from `from` to `to` was skipped: it counts as backlog the recogniser did not take.
    void skipped(std::uint64_t from, std::uint64_t to);
    // Whether the backlog has kept growing for `growingFor`, until the recogniser next waits for audio.
    bool slowerThanSpeech() const noexcept { return slower_; }

private:
    struct Mark {
        tavik::platform::Instant time;
        std::uint64_t backlog = 0;
    };
    std::optional<Mark> mark_; // where the backlog was when it was last seen not to grow
    std::uint64_t skippedSinceMark_ = 0;
    bool slower_ = false;
};

} // namespace TavikServices
