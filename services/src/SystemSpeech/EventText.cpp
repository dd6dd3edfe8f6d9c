/*
 * Renders a recogniser event as a line of key=value text, in a short form for events that only
 * report how far results are final and a longer one for segments, where optional fields appear
 * only if set.
 */
#include "SystemSpeech/EventText.hpp"

#include <charconv>

namespace TavikServices {

std::string describeEvent(const ASREvent& event) {
    auto number = [](auto value) { return std::to_string(value); };
    if (event.finalizedThrough)
        return "finalized through=" + number(*event.finalizedThrough) + " sequence=" + number(event.sequence);
    std::string line = "segment=" + number(event.segment) + " sequence=" + number(event.sequence) +
                       " range=" + number(event.range.start) + ".." + number(event.range.end) +
                       " final=" + (event.isFinal ? "true" : "false");
    if (event.utteranceEnd) line += " utterance_end";
    if (event.language) line += " language=" + *event.language;
    if (event.confidence) {
        // Two fixed decimals, independent of the locale: 0.876 becomes 0.88. A value too long for
        // the buffer is left out.
        char buffer[32];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *event.confidence, std::chars_format::fixed, 2);
        if (ec == std::errc()) line += " confidence=" + std::string(buffer, end);
    }
    line += " text=\"" + event.text + "\" words=" + number(event.words.size());
    return line;
}

} // namespace TavikServices
