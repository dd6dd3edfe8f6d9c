/*
 * Converts service times to sample positions and cuts a new stream's tokens where the old stream's
 * words end. SonioxTokenBoundary::filter runs final tokens through pass() on the object itself and
 * non-final ones on a copy, so its state carries over between responses through final tokens
 * alone. Responses must therefore arrive in order. SonioxResults sets up a boundary in rebase()
 * and filters later responses through it in apply(), without strict.
 */
#include "Soniox/SonioxBoundary.hpp"

#include <cmath>

#include "Foundation/ServiceError.hpp"
#include "Foundation/TextTrim.hpp"

namespace TavikServices {

namespace {
// Nothing but punctuation, white space and line breaks (also when empty).
bool isPunctuationOnly(std::string_view text) { return trimmed(text, true).empty(); }
} // namespace

std::uint64_t sonioxPosition(double t, std::uint64_t origin, std::uint64_t through) {
    // The min() keeps the unsigned difference from wrapping when origin lies past through. With
    // origin 16000 and through 48000 the limit is 32000 / 16 + 1 = 2001 ms; a time of 2000.5 ms
    // passes and gives 48008, which is then capped to 48000.
    double limit = static_cast<double>(through - std::min(origin, through)) / 16.0 + 1.0;
    if (!std::isfinite(t) || t < 0 || t > limit)
        throw ServiceError("soniox_protocol", "Soniox returned a timestamp outside the submitted audio");
    auto position = origin + static_cast<std::uint64_t>(std::llround(t * 16.0));
    return std::min(position, through);
}

void SonioxHandoff::accumulate(const SonioxResponse& response) {
    bool hasTokens = response.tokens && !response.tokens->empty();
    if (hasTokens) {
        // Finals pile up, while the non-final list is replaced as a whole; a response without
        // tokens leaves the earlier list standing.
        std::vector<SonioxToken> nonFinal;
        for (const auto& token : *response.tokens) {
            if (token.is_final) finals.push_back(token);
            else nonFinal.push_back(token);
        }
        partial = std::move(nonFinal);
    }
    if (finals.size() + partial.size() > tokenLimit)
        throw ServiceError("soniox_buffer", "Soniox warm transcript is too large");
    if (response.final_audio_proc_ms) finalMilliseconds = response.final_audio_proc_ms;
    if (response.total_audio_proc_ms) totalMilliseconds = response.total_audio_proc_ms;
}

std::vector<SonioxToken> SonioxTokenBoundary::filter(const std::vector<SonioxToken>& tokens, std::uint64_t origin,
                                                     std::uint64_t through, bool strict) {
    std::vector<SonioxToken> finals, nonFinals;
    for (const auto& token : tokens) (token.is_final ? finals : nonFinals).push_back(token);
    std::vector<SonioxToken> out;
    pass(finals, origin, through, strict, out);
    // Later responses may revise non-final tokens, so these start from the state the finals left,
    // and their changes vanish with the copy. In strict mode, text still waiting in the copy's
    // prefix has no timed token to settle it.
    SonioxTokenBoundary copy = *this;
    copy.pass(nonFinals, origin, through, strict, out);
    if (strict)
        for (const auto& token : copy.prefix)
            if (!isPunctuationOnly(token.text)) throw SonioxBoundaryPending();
    return out;
}

void SonioxTokenBoundary::pass(const std::vector<SonioxToken>& tokens, std::uint64_t origin, std::uint64_t through,
                               bool strict, std::vector<SonioxToken>& out) {
    auto flushPrefix = [&] {
        out.insert(out.end(), prefix.begin(), prefix.end());
        prefix.clear();
    };
    // A timed token counts as new when it ends past the floor: with floor 48000, an end of 48000
    // is dropped and 48160 kept. Untimed tokens waiting in prefix share its fate.
    auto timed = [&](const SonioxToken& token, std::uint64_t end) {
        lastTimedEnd = end;
        bool kept = end > floor;
        if (kept) {
            flushPrefix();
            out.push_back(token);
            bodyKept = true;
        }
        prefix.clear();
        previousKept = kept;
    };
    // An untimed token follows the last timed one; before the first, it waits in prefix.
    auto untimed = [&](const SonioxToken& token) {
        if (!previousKept) prefix.push_back(token);
        else if (*previousKept) out.push_back(token);
    };
    for (const auto& token : tokens) {
        if (isControlToken(token.text)) {
            // A control token passes after newly kept text, or when carried-over words are still
            // open and the new stream has reached the floor. Either way the state below restarts
            // for the next utterance.
            if (bodyKept || (retainedPrefix && lastTimedEnd.value_or(origin) >= floor)) {
                flushPrefix();
                out.push_back(token);
                retainedPrefix = false;
            } else if (strict) {
                for (const auto& waiting : prefix)
                    if (!isPunctuationOnly(waiting.text)) throw SonioxBoundaryPending();
            }
            previousKept.reset();
            bodyKept = false;
            prefix.clear();
            continue;
        }
        std::optional<std::uint64_t> start, end;
        if (token.start_ms) start = sonioxPosition(*token.start_ms, origin, through);
        if (token.end_ms) end = sonioxPosition(*token.end_ms, origin, through);
        bool atFloor = false;
        if (start && end) {
            // The floor falls inside this token, so neither keeping nor dropping it would be
            // exact.
            if (strict && *start < floor && *end > floor) throw SonioxBoundaryPending();
            atFloor = retainedPrefix && *start == floor && *end == floor;
            if (!atFloor) {
                timed(token, *end);
                continue;
            }
        } else if (!start && !end) {
            atFloor = retainedPrefix && lastTimedEnd.value_or(origin) == floor;
        }
        if (!atFloor) {
            untimed(token);
            continue;
        }
        // Punctuation at the floor.
        if (!isPunctuationOnly(token.text)) {
            if (end) timed(token, *end);
            else untimed(token);
            continue;
        }
        if (end) lastTimedEnd = end;
        if (auto kept = stripRetainedPunctuation(token)) out.push_back(std::move(*kept));
    }
}

std::optional<SonioxToken> SonioxTokenBoundary::stripRetainedPunctuation(SonioxToken token) {
    // With "?!" retained, a token "?" is swallowed and leaves "!" to match next, while a token
    // "?!." is cut to ".". The first token that does not fit ends the matching.
    if (!retainedPunctuation.empty()) {
        if (retainedPunctuation.starts_with(token.text)) {
            retainedPunctuation.erase(0, token.text.size());
            return std::nullopt;
        }
        if (token.text.starts_with(retainedPunctuation)) token.text.erase(0, retainedPunctuation.size());
        retainedPunctuation.clear();
    }
    if (token.text.empty()) return std::nullopt;
    return token;
}

bool tokensReach(const std::vector<SonioxToken>& tokens, std::uint64_t position, std::uint64_t origin) {
    for (const auto& token : tokens) {
        if (token.text.empty() || isControlToken(token.text) || !token.end_ms) continue;
        // Working in double without sonioxPosition means an out-of-range time neither throws nor
        // overflows here.
        double end = static_cast<double>(origin) + std::round(*token.end_ms * 16.0);
        if (end >= static_cast<double>(position)) return true;
    }
    return false;
}

} // namespace TavikServices
