#pragma once

// Seamless stream changes: the cut between tokens a replaced stream already published and the new
// stream's tokens, and the transcript a warm stream collects before it takes over.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "Soniox/SonioxRecords.hpp"

namespace TavikServices {

using SonioxToken = SonioxResponse::Token;

// The sample position of a service time in milliseconds, for a stream that starts at `origin` and
// has been sent audio up to `through`: origin + t × 16 (halves away from zero), capped at through.
// Throws ServiceError "soniox_protocol" for a time that is not finite, negative, or more than 1 ms
// beyond the sent audio.
std::uint64_t sonioxPosition(double milliseconds, std::uint64_t origin, std::uint64_t through);

// The cut cannot be decided yet: more tokens are needed.
class SonioxBoundaryPending : public std::exception {
public:
    const char* what() const noexcept override { return "Soniox token boundary is ambiguous"; }
};

// The responses of a stream that is not yet the active one.
struct SonioxHandoff {
    std::vector<SonioxToken> finals;
    std::vector<SonioxToken> partial;
    std::optional<double> finalMilliseconds;
    std::optional<double> totalMilliseconds;

    static constexpr std::size_t tokenLimit = 8192;

    // Throws ServiceError "soniox_buffer" past 8192 tokens (the new tokens stay).
    void accumulate(const SonioxResponse& response);
};

// Drops the tokens of a new stream that repeat words published before the change of stream.
struct SonioxTokenBoundary {
    std::uint64_t floor = 0;
    std::optional<bool> previousKept;
    bool bodyKept = false;
    std::vector<SonioxToken> prefix;
    bool retainedPrefix = false;
    std::optional<std::uint64_t> lastTimedEnd;
    std::string retainedPunctuation;

    // The tokens to use: kept final tokens, then kept non-final ones. Final tokens advance the
    // boundary, non-final ones never do. Throws SonioxBoundaryPending (strict only) or the
    // timestamp error.
    std::vector<SonioxToken> filter(const std::vector<SonioxToken>& tokens, std::uint64_t origin, std::uint64_t through,
                                    bool strict);
    // The token without the punctuation the old stream's words already end with; nullopt when nothing is left.
    std::optional<SonioxToken> stripRetainedPunctuation(SonioxToken token);

private:
    void pass(const std::vector<SonioxToken>& tokens, std::uint64_t origin, std::uint64_t through, bool strict,
              std::vector<SonioxToken>& out);
};

// True when a token with text, not a control token, ends at or after `position`.
bool tokensReach(const std::vector<SonioxToken>& tokens, std::uint64_t position, std::uint64_t origin);

} // namespace TavikServices
