#pragma once

// Cuts whole-result recognition events into sentence-level events whose segment numbers survive the
// recogniser's revisions: sentence boundaries and long pauses cut where the word timing allows a
// clean cut; segments a revision no longer holds are retracted; final ones are forgotten.

#include <cstdint>
#include <optional>
#include <vector>

#include "Contracts/SessionContracts.hpp"

namespace TavikServices {

// Belongs to one result stream; changed only by segmentEvents.
struct SegmentState {
    std::uint64_t nextSegment = 0;
    std::uint64_t lastSequence = 0;     // the first event gets 1
    std::vector<ASREvent> pending;      // the sentence events of the last result, while it is not final
};

// A pause of at least this many samples between two words cuts even inside a sentence.
inline constexpr std::uint64_t silenceCutSamples = 12800;

// The events to send for one whole-result event, given its finalisation position when known.
std::vector<ASREvent> segmentEvents(const ASREvent& whole, std::optional<std::uint64_t> finalizedThrough, SegmentState& state);

// The sentence pieces of an event (segment and sequence 0).
std::vector<ASREvent> sentencePieces(const ASREvent& event);

} // namespace TavikServices
