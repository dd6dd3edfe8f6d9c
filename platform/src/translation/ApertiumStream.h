#pragma once

// The text that goes to apertium's programs and the answers that come back: pure functions. Used
// by ApertiumTranslator.cpp and ApertiumPipeline.cpp only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/utf8.hpp"

namespace tavik::platform::apertium {

// `text` (valid UTF-8) with every character a program may take for the end of its input replaced
// by a space: NUL, which ends a sentence, and the noncharacters (U+FDD0..U+FDEF, U+FFFE and U+FFFF
// of every plane), which the programs' readers take for the end of the file and so answer with a
// NUL of their own. None of them is text a translation needs.
std::string neutralised(std::string_view text);

// Whether `text` holds anything but blanks: such a text never has an empty translation.
bool hasText(std::string_view text);

// One sentence in the programs' stream format: the characters the format reserves escaped (as the
// apertium command's text reader does; "~" and "^" as format blocks of their own, which unframed
// reads back), between a first and a last format block that name
// `sentence` and that every program passes through unchanged, ended by the NUL that flushes the
// pipeline.
std::string framed(std::string_view text, std::uint64_t sentence);

// The plain text of `answer` (what came back up to a NUL) when it is the whole answer to
// framed(…, sentence): it opens with that sentence's first block and closes with its last block,
// with only blanks before and after them and no other sentence's block between. Anything else (an
// answer cut short, another sentence's answer, a piece of one) gives nullopt.
std::optional<std::string> unframed(std::string_view answer, std::uint64_t sentence);

// Apertium leaves a double space where it drops a word (a subject pronoun, say) and ends with a
// line break: whitespace runs become one space and the ends are trimmed, so captions read as plain
// text.
std::string tidied(std::string_view output);

} // namespace tavik::platform::apertium
