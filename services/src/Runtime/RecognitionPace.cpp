/*
 * Judges from its growing backlog whether a recogniser is slower than the audio, and picks where
 * in the held audio it resumes.
 */
#include "Runtime/RecognitionPace.hpp"

#include <algorithm>

namespace TavikServices {

void RecognitionPace::handed(tavik::platform::Instant now, std::uint64_t cursor, std::uint64_t captured) {
    // A cursor beyond the captured end gives zero instead of wrapping.
    const std::uint64_t backlog = captured - std::min(cursor, captured);
    if (backlog <= keepingUp) {
        mark_.reset();
        skippedSinceMark_ = 0;
        return;
    }
    // Skipped audio is backlog the recogniser never took: a skip does not make it faster.
    const std::uint64_t grown = backlog + skippedSinceMark_;
    // With a mark of 30000, a backlog of 25000 after skipping 10000 counts as 35000, so the mark
    // stays.
    if (!mark_ || grown <= mark_->backlog) {
        mark_ = Mark{now, backlog};
        skippedSinceMark_ = 0;
        return;
    }
    if (now - mark_->time >= growingFor) slower_ = true;
}

void RecognitionPace::waiting() {
    mark_.reset();
    skippedSinceMark_ = 0;
    slower_ = false;
}

std::uint64_t RecognitionPace::resumeAt(SampleRange held) const {
    if (slower_ || held.end - held.start <= resumeLead) return held.end;
    return held.start + resumeLead;
}

void RecognitionPace::skipped(std::uint64_t from, std::uint64_t to) {
    if (mark_ && to > from) skippedSinceMark_ += to - from;
}

} // namespace TavikServices
