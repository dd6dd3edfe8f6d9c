#pragma once

// Well-formed UTF-8, as every reader of outside text checks it.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::platform {

// The length of the UTF-8 sequence that `lead` starts; 0 for a byte that starts none.
std::size_t utf8SequenceLength(unsigned char lead);

// Whether `text` is well-formed UTF-8: no stray or missing continuation bytes, overlong forms,
// surrogates or values past U+10FFFF.
bool validUtf8(std::string_view text);

// `text` with every byte that is not part of well-formed UTF-8 written as "\xFF": outside text that
// a message quotes, made fit to show.
std::string escapedUtf8(std::string_view text);

} // namespace tavik::platform
