#include "translation/ApertiumStream.h"

namespace tavik::platform::apertium {
namespace {

constexpr std::string_view blanks = " \t\r\n";

// The names of the blocks around a sentence; no escaped text can form a block.
std::string firstBlock(std::uint64_t sentence) { return "sentence " + std::to_string(sentence); }
std::string lastBlock(std::uint64_t sentence) { return "end " + std::to_string(sentence); }
bool isSentenceBlock(std::string_view block) { return block.starts_with("sentence ") || block.starts_with("end "); }
// The block that stands for a caret. A caret, even escaped or inside a block, that follows a
// sentence's last word is read by the lexical selection program (lrx-proc) as the start of a
// word, which swallows the sentence's last block and its NUL; a caret is never part of a word.
constexpr std::string_view caretBlock = "caret";

bool isNoncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

} // namespace

std::string neutralised(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto* at = reinterpret_cast<const unsigned char*>(text.data()) + i;
        const auto lead = *at;
        const std::size_t length = std::max<std::size_t>(tavik_core::utf8_sequence_length(at, text.size() - i), 1);
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (text[i + k] & 0x3F);
        if (c == 0 || isNoncharacter(c)) out += ' ';
        else out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

bool hasText(std::string_view text) { return text.find_first_not_of(blanks) != std::string_view::npos; }

std::string framed(std::string_view text, std::uint64_t sentence) {
    std::string out = "[" + firstBlock(sentence) + "]";
    out.reserve(text.size() + 40);
    for (char c : text) {
        if (c == '~') {
            out += "[~]"; // a format block, so the post-generator leaves it alone
            continue;
        }
        if (c == '^') {
            out += "[" + std::string(caretBlock) + "]";
            continue;
        }
        if (std::string_view("[]$/\\@<>{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    out += "[" + lastBlock(sentence) + "]\n";
    out += '\0';
    return out;
}

std::optional<std::string> unframed(std::string_view answer, std::uint64_t sentence) {
    const std::string first = "[" + firstBlock(sentence) + "]";
    std::size_t at = answer.find_first_not_of(blanks);
    if (at == std::string_view::npos || answer.substr(at, first.size()) != first) return std::nullopt;
    at += first.size();
    std::string text;
    while (at < answer.size()) {
        const char c = answer[at];
        if (c == '\\') {
            if (at + 1 < answer.size()) text += answer[at + 1];
            at += 2;
        } else if (c == ']') {
            ++at;
        } else if (c != '[') {
            text += c;
            ++at;
        } else {
            // A format block, up to its unescaped ']'.
            std::string block;
            std::size_t end = at + 1;
            for (; end < answer.size() && answer[end] != ']'; ++end) {
                if (answer[end] == '\\' && end + 1 < answer.size()) ++end;
                block += answer[end];
            }
            if (end == answer.size()) return std::nullopt;
            at = end + 1;
            if (!isSentenceBlock(block)) {
                text += block == caretBlock ? "^" : block;
                continue;
            }
            if (block == lastBlock(sentence) && answer.find_first_not_of(blanks, at) == std::string_view::npos) return text;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string tidied(std::string_view output) {
    std::string text;
    text.reserve(output.size());
    bool space = false;
    for (char c : output) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            space = !text.empty();
            continue;
        }
        if (space) text += ' ';
        space = false;
        text += c;
    }
    return text;
}

} // namespace tavik::platform::apertium
