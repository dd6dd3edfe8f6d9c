/*
 * Turns a finished HTTP exchange into either an accepted status or a typed failure, and judges
 * from that failure whether and when to try again. checkResponse asks serverDelay for the server's
 * hint, which the parsers above it read from the headers, and stores it unjudged in a
 * ModelTransferError. retryDelay later weighs that hint together with the status. The text of an
 * error is built on creation, because both what() and equality rest on it.
 */
#include "Download/ModelTransfer.hpp"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <locale.h>
#include <string_view>

namespace TavikOnDevice {
namespace {

constexpr double kDefaultRetrySeconds = 2.0;
constexpr double kLongestRetrySeconds = 604800.0; // seven days

// The shortest decimal that reads back to `value`, with ".0" after a whole number.
std::string decimal(double value) {
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
    // The letters cover an exponent, "nan" and "inf", which must not gain a fraction: 120 becomes
    // "120.0", while "1e+30" stays as it is.
    if (text.find_first_of(".enai") == std::string::npos) text += ".0";
    return text;
}

// The text in double quotation marks with backslash escapes.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Unsigned, because a plain char may be signed and bytes from 0x80 up would then count as
        // below 0x20; as it is, UTF-8 text passes through unescaped.
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (u < 0x20 || u == 0x7f) {
                char escape[16];
                std::snprintf(escape, sizeof escape, "\\u{%x}", u);
                out += escape;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// The whole text as a C floating-point number (hexadecimal, exponent, infinity and NaN included),
// independent of the process's locale.
std::optional<double> wholeNumber(const std::string& text) {
    // strtod_l skips leading white space by itself, so " 5" has to be refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    // Created once and kept for the life of the process. Under a locale with a decimal comma,
    // plain strtod would stop at the point in "1.5".
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    double value = strtod_l(text.c_str(), &end, cLocale);
    // Refuses text without a number and text with a remainder, such as "120s". An overflowing
    // "1e999" comes back as infinity, which retryDelay then rejects as longer than a week.
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    return value;
}

// "EEE, dd MMM yyyy HH:mm:ss z" in English, at GMT (or a "GMT+hh:mm" offset).
std::optional<std::chrono::system_clock::time_point> httpDate(std::string_view text) {
    static constexpr std::array<std::string_view, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Reads exactly `width` digits at a fixed column, without sign or padding. It sees `text` by
    // reference, which the zone parsing below makes use of.
    auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
        if (at + width > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto literal = [&](std::size_t at, std::string_view what) { return text.substr(at, what.size()) == what; };
    // Must come before the first use of `literal`, since substr throws when its start lies past
    // the end. With 29 characters every fixed column below exists.
    if (text.size() < 29) return std::nullopt;
    bool dayKnown = false;
    for (auto d : days) dayKnown = dayKnown || literal(0, d);
    if (!dayKnown || !literal(3, ", ") || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
        text[22] != ':' || text[25] != ' ')
        return std::nullopt;
    int month = -1;
    for (std::size_t m = 0; m < months.size(); ++m)
        if (literal(8, months[m])) month = static_cast<int>(m);
    auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2), second = number(23, 2);
    // Second 60 admits a leap second; timegm carries it over, so 23:59:60 becomes 00:00:00 of the
    // next day.
    if (month < 0 || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;
    std::string_view zone = text.substr(26);
    long offset = 0;
    if (zone.starts_with("GMT") || zone.starts_with("UTC")) {
        std::string_view rest = zone.substr(3);
        if (!rest.empty()) {
            if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
            // `number` reads through the captured `text`, so that is pointed at the offset for two
            // calls and then restored. For "+02:30" columns 1 and 4 give 2 and 30.
            std::string_view saved = text;
            text = rest;
            auto h = number(1, 2), m = number(4, 2);
            text = saved;
            if (!h || !m) return std::nullopt;
            offset = (rest[0] == '-' ? -1 : 1) * (*h * 3600L + *m * 60L);
        }
    } else if (zone != "UT" && zone != "Z") {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = *year - 1900;
    parts.tm_mon = month;
    parts.tm_mday = *day;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    parts.tm_sec = *second;
    // timegm takes the fields as UTC whatever the process's time zone is; mktime would shift them.
    // Subtracting the offset then gives GMT: 10:00 at GMT+02:00 has offset 7200 and becomes 08:00.
    std::time_t seconds = timegm(&parts);
    return std::chrono::system_clock::from_time_t(seconds - offset);
}

// The digits of the first whole "t=" parameter: the name must start the value or follow a
// separator, so "at=5" or "limit=5" never count.
std::optional<double> rateLimitDelay(std::string_view value) {
    // In "limit=5;t=30" the first match is the end of "limit" and is passed over because an "i"
    // precedes it; the second follows ";" and yields 30.
    for (std::size_t at = value.find("t="); at != std::string_view::npos; at = value.find("t=", at + 1)) {
        if (at > 0) {
            char before = value[at - 1];
            if (before != ';' && before != ',' && before != ' ' && before != '\t') continue;
        }
        std::size_t digits = at + 2;
        std::size_t end = digits;
        while (end < value.size() && value[end] >= '0' && value[end] <= '9') ++end;
        if (end == digits) continue;
        return wholeNumber(std::string(value.substr(digits, end - digits)));
    }
    return std::nullopt;
}

// Retry-After wins over RateLimit, which is consulted only when the former is absent or
// unreadable. A number is passed on even when it makes no sense: "-5" is returned as -5, and
// retryDelay replaces it with the default.
std::optional<double> serverDelay(const TavikServices::HTTPReply& reply, std::chrono::system_clock::time_point now) {
    if (auto retryAfter = reply.header("Retry-After")) {
        if (auto seconds = wholeNumber(*retryAfter)) return seconds;
        if (auto moment = httpDate(*retryAfter)) {
            double ahead = std::chrono::duration<double>(*moment - now).count();
            // A date already past means no wait. Passed on as a negative number, it would be taken
            // for a useless hint and cost the default delay.
            return ahead > 0 ? ahead : 0.0;
        }
    }
    if (auto rateLimit = reply.header("RateLimit")) return rateLimitDelay(*rateLimit);
    return std::nullopt;
}

} // namespace

// Sets the bare name as text; the http and integrity factories overwrite it with their details,
// without which errors with different statuses or paths would compare equal.
ModelTransferError::ModelTransferError(Kind kind) : kind_(kind) {
    switch (kind) {
    case Kind::http: text_ = "http"; break;
    case Kind::integrity: text_ = "integrity"; break;
    case Kind::metadata: text_ = "metadata"; break;
    case Kind::storage: text_ = "storage"; break;
    case Kind::ownership: text_ = "ownership"; break;
    }
}

ModelTransferError ModelTransferError::http(std::int64_t status, std::optional<double> delay) {
    ModelTransferError error(Kind::http);
    error.status_ = status;
    error.delay_ = delay;
    // Without a hint the text reads "http(503, nil)".
    error.text_ = "http(" + std::to_string(status) + ", " + (delay ? "Optional(" + decimal(*delay) + ")" : "nil") + ")";
    return error;
}

ModelTransferError ModelTransferError::integrity(std::string path) {
    ModelTransferError error(Kind::integrity);
    // Built before the next line moves `path` away.
    error.text_ = "integrity(" + quoted(path) + ")";
    error.path_ = std::move(path);
    return error;
}

std::optional<double> ModelTransferError::retryDelay() const noexcept {
    if (kind_ != Kind::http) return std::nullopt;
    // Only these statuses count as temporary; for another one, such as 404, even a valid hint is
    // ignored.
    switch (status_) {
    case 408: case 429: case 500: case 502: case 503: case 504: break;
    default: return std::nullopt;
    }
    // A hint that is negative or not a number is no hint at all; one beyond a week is not a
    // temporary failure.
    if (!delay_ || std::isnan(*delay_) || *delay_ < 0) return kDefaultRetrySeconds;
    // Exactly seven days is still accepted, and a hint of 0 allows an immediate retry.
    if (*delay_ > kLongestRetrySeconds) return std::nullopt;
    return *delay_;
}

std::int64_t checkResponse(const TavikServices::HTTPReply& reply, std::chrono::system_clock::time_point now) {
    if (reply.status < 100 || reply.status > 999) throw ModelTransferError::metadata();
    // Redirects are failures here too: a 302 throws http, and retryDelay gives no delay for it.
    if (reply.status >= 200 && reply.status < 300) return reply.status;
    throw ModelTransferError::http(reply.status, serverDelay(reply, now));
}

} // namespace TavikOnDevice
