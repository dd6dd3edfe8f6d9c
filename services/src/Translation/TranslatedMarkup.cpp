/*
 * Turns HTML-like markup from a translation into plain text and, where possible, runs tied to
 * source audio ranges through the ids of span tags. One pass from left to right splits tags from
 * text, keeps a stack of open elements and gives each piece of text the anchor of the innermost
 * one. Irregular markup does not stop the reading: it clears a validity flag, and at the end the
 * text is returned without runs. Entities are decoded after the tags are split off, so decoded
 * characters cannot form new tags.
 */
#include "Translation/TranslatedMarkup.hpp"

#include "Foundation/TextTrim.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace TavikServices::TranslatedMarkup {
namespace {

// Names stand without "&" and ";" and are matched with case, so "&AMP;" is not found and stays as
// written.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> namedEntities{{
    {"amp", "&"},
    {"lt", "<"},
    {"gt", ">"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", "\u00A0"},
    {"ndash", "\u2013"},
    {"mdash", "\u2014"},
    {"hellip", "\u2026"},
    {"lsquo", "\u2018"},
    {"rsquo", "\u2019"},
    {"ldquo", "\u201C"},
    {"rdquo", "\u201D"},
    {"copy", "\u00A9"},
    {"reg", "\u00AE"},
}};

// These elements have no closing tag. Pushed on the stack they would stay open to the end and cost
// the reading its runs.
constexpr std::array<std::string_view, 14> voidElements{"area", "base", "br",   "col",   "embed",  "hr",    "img",
                                                        "input", "link", "meta", "param", "source", "track", "wbr"};

// Plain ASCII tests do not depend on the locale and accept negative `char` values, which the bytes
// of non-ASCII UTF-8 may be.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAsciiAlphanumeric(char c) { return isAsciiLetter(c) || isDigit(c); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Expects a valid code point, which `numericCharacter` ensures. U+2014 takes the three-byte branch
// and becomes E2 80 94.
void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The character a numeric reference's digits stand for; U+FFFD when they name none.
std::uint32_t numericCharacter(std::string_view digits, unsigned base) {
    std::uint64_t value = 0;
    for (char c : digits) {
        // Setting bit 0x20 folds upper case to lower, so "F" and "f" both give 15. The caller has
        // already checked that the digits fit the base.
        const unsigned digit = isDigit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        value = value * base + digit;
        // Leaving here keeps `value` within 32 bits before each multiplication, so a long digit
        // string cannot overflow the 64-bit sum.
        if (value > 0xFFFFFFFFull) return 0xFFFD;
    }
    // Zero, surrogates and values above U+10FFFF are not characters that may be written out.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0xFFFD;
    return static_cast<std::uint32_t>(value);
}

// The length of the reference starting at `text[at]` == '&' (through its ';'), or 0 when none does.
std::size_t referenceLength(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (hex) ++i;
        const std::size_t digitsStart = i;
        while (i < text.size() && (hex ? isHexDigit(text[i]) : isDigit(text[i]))) ++i;
        if (i == digitsStart) return 0;
    } else {
        if (i >= text.size() || !isAsciiLetter(text[i])) return 0;
        ++i;
        const std::size_t restStart = i;
        while (i < text.size() && isAsciiAlphanumeric(text[i])) ++i;
        // A name needs at least two characters, so "&a;" is not a reference.
        if (i == restStart) return 0;
    }
    // Without the closing ";" there is no reference, which leaves "AT&T" alone. The length counts
    // both ends: 5 for "&amp;", 6 for "&#x41;".
    return i < text.size() && text[i] == ';' ? i + 1 - at : 0;
}

// `anchor` is the range in force inside the element, its own or one inherited from outside, so the
// top of the stack alone answers for new text.
struct OpenElement {
    std::string name;
    std::optional<SampleRange> anchor;
};

} // namespace

std::string decodingEntities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    // Decoded output is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
    while (at < text.size()) {
        const std::size_t amp = text.find('&', at);
        if (amp == std::string_view::npos) break;
        out.append(text.substr(at, amp - at));
        const std::size_t length = referenceLength(text, amp);
        if (length == 0) {
            out += '&';
            at = amp + 1;
            continue;
        }
        const std::string_view body = text.substr(amp + 1, length - 2);
        if (body[0] == '#') {
            const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
            appendUtf8(out, numericCharacter(body.substr(hex ? 2 : 1), hex ? 16 : 10));
        } else {
            auto found = std::find_if(namedEntities.begin(), namedEntities.end(),
                                      [&](const auto& entry) { return entry.first == body; });
            // An unknown name is copied whole, with its "&" and ";".
            out.append(found == namedEntities.end() ? text.substr(amp, length) : found->second);
        }
        at = amp + length;
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

// Adjacent text with an equal anchor, or with none on both sides, joins the last run. Empty text
// is dropped, so no run is empty.
void appendRun(std::string_view text, const std::optional<SampleRange>& anchor, std::vector<TranslationRun>& runs) {
    if (text.empty()) return;
    if (!runs.empty() && runs.back().sourceRange == anchor) {
        runs.back().text.append(text);
        return;
    }
    runs.push_back(TranslationRun{std::string(text), anchor});
}

// Walks through the attributes and keeps only the value of `id`. An unclosed quote, an `id`
// without a value or a second `id` makes the result not well formed.
AnchorAttribute anchorIdentifier(std::string_view attributes) {
    AnchorAttribute result;
    std::size_t i = 0;
    const std::size_t n = attributes.size();
    while (true) {
        while (i < n && (isSpace(attributes[i]) || attributes[i] == '/')) ++i;
        const std::size_t nameStart = i;
        while (i < n && !isSpace(attributes[i]) && attributes[i] != '=' && attributes[i] != '/') ++i;
        // No name means the end of the input or a stray "=", and whatever follows the latter is
        // not read. Each further round consumes at least one byte, so the loop ends.
        if (i == nameStart) return result;
        const std::string name = lowercased(attributes.substr(nameStart, i - nameStart));

        while (i < n && isSpace(attributes[i])) ++i;
        std::optional<std::string_view> value;
        if (i < n && attributes[i] == '=') {
            ++i;
            while (i < n && isSpace(attributes[i])) ++i;
            if (i < n && (attributes[i] == '"' || attributes[i] == '\'')) {
                const char quote = attributes[i++];
                const std::size_t close = attributes.find(quote, i);
                if (close == std::string_view::npos) return AnchorAttribute{std::nullopt, false};
                value = attributes.substr(i, close - i);
                i = close + 1;
            } else {
                // An unquoted value also ends at "/": `id=a/b` gives "a", and "b" is read as the
                // next attribute's name.
                const std::size_t valueStart = i;
                while (i < n && !isSpace(attributes[i]) && attributes[i] != '/') ++i;
                value = attributes.substr(valueStart, i - valueStart);
            }
        }
        if (name == "id") {
            if (!value || result.identifier) return AnchorAttribute{std::nullopt, false};
            result.identifier = decodingEntities(*value);
        }
    }
}

Reading translatedRuns(std::string_view markup, const Anchors& anchors) {
    std::vector<OpenElement> stack;
    std::vector<TranslationRun> runs;
    bool valid = true;
    std::size_t tags = 0;
    const std::optional<SampleRange> none;
    auto innermostAnchor = [&]() { return stack.empty() ? none : stack.back().anchor; };
    // Looks at the whole stack, since text may sit in another element nested inside a script or
    // style.
    auto insideDroppedText = [&]() {
        return std::any_of(stack.begin(), stack.end(),
                           [](const OpenElement& e) { return e.name == "script" || e.name == "style"; });
    };
    auto lineBreak = [&]() { appendRun("\n", none, runs); };

    std::size_t at = 0;
    const std::size_t n = markup.size();
    while (at < n) {
        if (markup.compare(at, 4, "<!--") == 0) {
            const std::size_t close = markup.find("-->", at + 4);
            // A comment that is never closed falls through and is read like a tag.
            if (close != std::string_view::npos) {
                at = close + 3;
                continue;
            }
        }
        if (markup[at] != '<') {
            std::size_t end = markup.find('<', at);
            if (end == std::string_view::npos) end = n;
            if (!insideDroppedText()) appendRun(decodingEntities(markup.substr(at, end - at)), innermostAnchor(), runs);
            at = end;
            continue;
        }

        // Looks for the ">" that ends the tag, skipping those in quotes: in `<span id="a>b">` the
        // last one counts.
        std::size_t close = at + 1;
        char quote = 0;
        for (; close < n; ++close) {
            const char c = markup[close];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        // The tag never ends, so the rest is kept as unanchored text rather than lost.
        if (close >= n) {
            appendRun(decodingEntities(markup.substr(at)), none, runs);
            valid = false;
            break;
        }
        const std::string_view content = trimmed(markup.substr(at + 1, close - at - 1));
        at = close + 1;
        ++tags;
        // Tags beyond the limit are still read for their text, but the runs are given up.
        const bool inBounds = tags <= tagLimit;
        const bool closing = !content.empty() && content[0] == '/';
        const std::string_view afterSlash = content.substr(closing ? 1 : 0);
        std::size_t nameLength = 0;
        while (nameLength < afterSlash.size() && isAsciiAlphanumeric(afterSlash[nameLength])) ++nameLength;
        const std::string name = lowercased(afterSlash.substr(0, nameLength));

        // Covers "<>" and "<!doctype html>", which are kept as text. Past this point `content` is
        // not empty, which the `back()` call below relies on.
        if (name.empty()) {
            appendRun(decodingEntities("<" + std::string(content) + ">"), none, runs);
            valid = false;
            continue;
        }
        if (closing) {
            auto found = std::find_if(stack.rbegin(), stack.rend(), [&](const OpenElement& e) { return e.name == name; });
            if (found == stack.rend()) {
                valid = false;
                continue;
            }
            if (!inBounds || found != stack.rbegin()) valid = false;
            // `std::next(found).base()` is the forward iterator to the matched element itself.
            // With div, span and b open, "</span>" removes span and b and leaves div; as span was
            // not on top, the markup also counts as invalid.
            stack.erase(std::next(found).base(), stack.end());
            continue;
        }

        if (!inBounds) valid = false;
        if (name == "br" || name == "hr") {
            lineBreak();
        } else if (name == "p" || name == "div" || name == "li") {
            // Starts a new line only after earlier output that does not already end in one, so
            // there is no leading break and "<div><p>" adds just one.
            if (!runs.empty() && !runs.back().text.ends_with('\n')) lineBreak();
        }
        const AnchorAttribute attribute = anchorIdentifier(afterSlash.substr(nameLength));
        if (!attribute.wellFormed) valid = false;

        // Elements without an id of their own pass on the outer anchor, so text in a "<b>" within
        // a span keeps the span's range.
        std::optional<SampleRange> anchor = innermostAnchor();
        if (name == "span" && attribute.identifier) {
            auto found = anchors.find(*attribute.identifier);
            if (found == anchors.end()) {
                // An unknown id also clears the inherited anchor, as the text cannot be tied to
                // the outer range with confidence.
                valid = false;
                anchor.reset();
            } else {
                // A nested span with a different range wins for its own text, but the conflict
                // makes the runs unusable.
                if (anchor && *anchor != found->second) valid = false;
                anchor = found->second;
            }
        }
        if (name == "script" || name == "style") valid = false;

        const bool isVoid = std::find(voidElements.begin(), voidElements.end(), name) != voidElements.end();
        if (isVoid || content.back() == '/') continue;
        // Keeps the stack within `depthLimit`. The skipped element's text takes the anchor of the
        // one around it.
        if (stack.size() >= depthLimit) {
            valid = false;
            continue;
        }
        stack.push_back(OpenElement{name, anchor});
    }

    Reading reading;
    for (const auto& run : runs) reading.text += run.text;
    const bool anchored = std::any_of(runs.begin(), runs.end(), [](const TranslationRun& r) { return r.sourceRange.has_value(); });
    // Runs are handed out only if nothing irregular was met, all elements were closed and at least
    // one run has a range. Otherwise the text stands alone.
    if (valid && stack.empty() && anchored) reading.runs = std::move(runs);
    return reading;
}

} // namespace TavikServices::TranslatedMarkup
