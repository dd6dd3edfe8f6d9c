/*
 * Turns JSON text into JSON values with nlohmann's SAX parser, and supplies lookup, comparison and
 * output for those values. JSON::parse refuses a NUL or byte-order mark, then lets the parser
 * drive a Builder, which keeps a stack of open containers and hands each finished value to the one
 * below it. When a Builder callback returns false the parser stops, and parse throws a JsonError
 * with the first message recorded. Strings compare by canonical equivalence through ICU, while
 * object keys compare byte for byte.
 */
#include "Records/Json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "Records/RecordCoding.hpp"

namespace TavikServices {
namespace {

// Normalization leaves ASCII text as it is, so canonicallyEqual can settle such texts without ICU.
bool isAscii(std::string_view text) {
    // The bytes are read as unsigned because a signed char would hold 0x80 and above as negative
    // numbers.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// ICU calls do nothing once status holds a failure, so the caller can check it once after several
// calls.
icu::UnicodeString nfd(std::string_view text, const icu::Normalizer2& normalizer, UErrorCode& status) {
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return normalizer.normalize(source, status);
}

// The 513th container open at once is refused. Values are compared, written and destroyed
// recursively, so this also bounds the call stack those steps need for parsed values.
constexpr std::size_t maxDepth = 512;

// Builds a JSON value from nlohmann's SAX events.
class Builder {
public:
    using number_integer_t = std::int64_t;
    using number_unsigned_t = std::uint64_t;
    using number_float_t = double;
    using string_t = std::string;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return put(JSON::null()); }
    bool boolean(bool value) { return put(JSON::boolean(value)); }
    // The text "-0" arrives here as 0 and becomes uint, so parsed text gives int_ for negative
    // numbers only.
    bool number_integer(std::int64_t value) {
        return put(value >= 0 ? JSON::uint(static_cast<std::uint64_t>(value)) : JSON::integer(value));
    }
    bool number_unsigned(std::uint64_t value) { return put(JSON::uint(value)); }
    // "1e3" gives uint 1000, "-5.0" gives int -5 and "0.5" stays a double. The literal
    // 18446744073709551616 has no point or exponent, so it stays a double too.
    bool number_float(double value, const std::string& literal) {
        if (!std::isfinite(value)) return fail("number outside the 64-bit floating-point range");
        // An integer literal arrives here only when it does not fit 64 bits. Other whole numbers
        // ("5.0", "1e3") that fit read as integers (2^64 and -2^63 are exact doubles).
        const bool integerLiteral = literal.find_first_of(".eE") == std::string::npos;
        if (!integerLiteral && std::trunc(value) == value) {
            // The upper bound is exclusive because 2^64 itself does not fit, and converting it
            // would be undefined behaviour.
            if (value >= 0 && value < 18446744073709551616.0) return put(JSON::uint(static_cast<std::uint64_t>(value)));
            if (value < 0 && value >= -9223372036854775808.0) return put(JSON::integer(static_cast<std::int64_t>(value)));
        }
        return put(JSON::number(value));
    }
    bool string(std::string& value) { return put(JSON::string(std::move(value))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(true); }
    // The name waits in the object's own frame until its value is complete, so containers nested
    // in that value cannot overwrite it.
    bool key(std::string& name) {
        stack_.back().key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        if (error_.empty()) error_ = error.what();
        return false;
    }

    // Moves the document out, so it is to be called once, after a successful parse.
    JSON take() { return std::move(result_); }
    const std::string& error() const { return error_; }

private:
    // One open container: isObject tells which of object and array is filled, and key is used for
    // objects only.
    struct Frame {
        bool isObject;
        JSON::Object object;
        JSON::Array array;
        std::string key;
    };

    // The first message is kept, and the false result tells the parser to stop.
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }
    bool put(JSON value) {
        // With no container open, the value is the whole document.
        if (stack_.empty()) {
            result_ = std::move(value);
            return true;
        }
        Frame& frame = stack_.back();
        // A repeated name replaces the earlier value: {"a":1,"a":2} gives a = 2.
        if (frame.isObject)
            frame.object.insert_or_assign(std::move(frame.key), std::move(value));
        else
            frame.array.push_back(std::move(value));
        return true;
    }
    bool open(bool isObject) {
        if (stack_.size() >= maxDepth) return fail("JSON nested too deeply");
        stack_.push_back(Frame{isObject, {}, {}, {}});
        return true;
    }
    bool close() {
        // The frame must leave the stack before put runs, or the container would be added to
        // itself rather than to its parent.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        return put(frame.isObject ? JSON(std::move(frame.object)) : JSON(std::move(frame.array)));
    }

    std::vector<Frame> stack_;
    JSON result_;
    std::string error_;
};

// "Malformed JSON: " and the parser's account of the fault, which quotes the text it read last:
// all of a long number or string. Past a sentence's length only the account's start is kept.
std::string malformed(std::string account) {
    constexpr std::size_t kLongestAccount = 300;
    if (account.size() > kLongestAccount) {
        // If a two-byte character starts at byte 299, the cut moves back from 300 to 299 and the
        // whole character is dropped.
        std::size_t cut = kLongestAccount;
        while (cut > 0 && (static_cast<unsigned char>(account[cut]) & 0xC0) == 0x80) --cut; // not inside a character
        account = account.substr(0, cut) + "…";
    }
    return "Malformed JSON: " + account;
}

} // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Both texts must be ASCII for this shortcut: the Kelvin sign U+212A is not, yet it is
    // canonically equal to "K".
    if (isAscii(a) && isAscii(b)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
    // An ICU failure, here or while normalizing, makes the texts count as different.
    if (U_FAILURE(status)) return false;
    icu::UnicodeString left = nfd(a, *normalizer, status);
    icu::UnicodeString right = nfd(b, *normalizer, status);
    return U_SUCCESS(status) && left == right;
}

const JSON* JSON::find(std::string_view name) const {
    const Object* object = asObject();
    if (!object) return nullptr;
    auto it = object->find(name);
    return it == object->end() ? nullptr : &it->second;
}

const JSON& JSON::at(std::string_view name) const {
    // A value that is not an object also ends in the missing-key error, but a member that is
    // present and null is returned.
    const JSON* value = find(name);
    if (!value) throw JsonError("missing key \"" + std::string(name) + "\"");
    return *value;
}

bool operator==(const JSON& a, const JSON& b) {
    // Equal kinds make every payload pointer below non-null.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case JSON::Kind::object: {
        const auto& x = *a.asObject();
        const auto& y = *b.asObject();
        // Both maps are sorted alike, so equal objects match pair by pair, and equal sizes keep
        // the second iterator in range.
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !(i->second == j->second)) return false;
        return true;
    }
    case JSON::Kind::array: return *a.asArray() == *b.asArray();
    case JSON::Kind::string: return canonicallyEqual(*a.asString(), *b.asString());
    case JSON::Kind::uint: return *a.asUint() == *b.asUint();
    case JSON::Kind::int_: return *a.asInt() == *b.asInt();
    case JSON::Kind::double_: return *a.asDouble() == *b.asDouble();
    case JSON::Kind::bool_: return *a.asBool() == *b.asBool();
    case JSON::Kind::null: return true;
    }
    return false;
}

std::string JSON::dump() const { return toJsonText(*this); }

JSON JSON::parse(std::string_view text) {
    // nlohmann's lexer takes a NUL for the end of the text and skips a byte-order mark; neither is
    // part of a JSON text, and whatever follows a NUL would be read as nothing.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw JsonError("Malformed JSON: a NUL byte at offset " + std::to_string(nul));
    if (text.starts_with("\xEF\xBB\xBF")) throw JsonError("Malformed JSON: the text starts with a byte-order mark");
    Builder builder;
    bool ok = false;
    try {
        // The last argument makes the parser refuse text after the document, such as the second
        // value in "1 2".
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception& error) {
        throw JsonError(malformed(error.what()));
    }
    if (!ok) throw JsonError(malformed(builder.error().empty() ? std::string("unreadable text") : builder.error()));
    return builder.take();
}

} // namespace TavikServices
