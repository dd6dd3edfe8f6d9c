#pragma once

#include <string_view>
#include <vector>

#include "Foundation/TextTrim.hpp"

namespace TavikServices {

// The byte ranges of the sentences of UTF-8 `text`, in order, each trimmed of white space and line
// breaks; blank pieces are dropped. Sentence ends come from ICU's sentence rules for the language
// of `locale` (a locale or a language code).
std::vector<ByteRange> sentenceRanges(std::string_view text, std::string_view locale);

} // namespace TavikServices
