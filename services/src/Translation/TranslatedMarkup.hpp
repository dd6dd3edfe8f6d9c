#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Records/CaptionRecords.hpp"

// Reads translated HTML back into plain text and runs. The text is always returned; the runs only
// when the markup is well formed, every span it names was sent, and nothing is left open, so a
// damaged reply never attributes text to the wrong audio. Pure functions.
namespace TavikServices::TranslatedMarkup {

using Anchors = std::map<std::string, SampleRange>;

struct Reading {
    std::string text;
    std::vector<TranslationRun> runs; // empty unless valid and at least one run is anchored
};

// At most this many tags are read for runs, and at most this many elements are open at once.
inline constexpr std::size_t tagLimit = 8192;
inline constexpr std::size_t depthLimit = 128;

Reading translatedRuns(std::string_view markup, const Anchors& anchors);

struct AnchorAttribute {
    std::optional<std::string> identifier;
    bool wellFormed = true;
};
// The "id" of a start tag's attribute text (what follows the tag name).
AnchorAttribute anchorIdentifier(std::string_view attributes);

// Replaces named (a fixed table of 15), decimal and hexadecimal character references; a number
// that is 0, a surrogate, above U+10FFFF or beyond 32 bits becomes U+FFFD; unknown names stay.
std::string decodingEntities(std::string_view text);

// Adds `text` to `runs`: merged into the last run when it has the same anchor, else a new run.
void appendRun(std::string_view text, const std::optional<SampleRange>& anchor, std::vector<TranslationRun>& runs);

} // namespace TavikServices::TranslatedMarkup
