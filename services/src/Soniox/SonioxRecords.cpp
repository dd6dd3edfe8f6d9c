/*
 * Builds what is sent to the speech service and reads what comes back. Outgoing text goes through
 * JsonWriter and samples are packed as raw bytes; incoming text is parsed to JSON and picked apart
 * by small typed readers that throw JsonError when a member has the wrong type. A credential is
 * handled in two stages: decode() checks its shape, and expiration() later parses its date and
 * judges its life against the caller's clock. The functions keep no state between calls apart from
 * the constant language list.
 */
#include "Soniox/SonioxRecords.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "Foundation/ServiceError.hpp"
#include "Models/ModelLanguages.hpp"
#include "Records/Json.hpp"
#include "Records/RecordCoding.hpp"

namespace TavikServices {

using tavik::platform::Duration;
using tavik::platform::Instant;

std::string configurationMessage(std::string_view apiKey, const std::vector<std::string>& languages, bool strict,
                                 bool diarization) {
    // The audio settings are fixed and other code relies on them: audioFrame() packs 32-bit
    // little-endian floats, and sonioxPosition() counts 16 samples per millisecond, which holds
    // only at 16000 Hz. Changing one means changing the others.
    JsonWriter w;
    w.beginObject();
    w.key("api_key");
    w.value(apiKey);
    w.key("model");
    w.value(std::string_view("stt-rt-v5"));
    w.key("audio_format");
    w.value(std::string_view("pcm_f32le"));
    w.key("sample_rate");
    w.value(std::uint64_t{16000});
    w.key("num_channels");
    w.value(std::uint64_t{1});
    w.key("language_hints");
    writeJson(w, languages);
    w.key("language_hints_strict");
    w.value(strict);
    w.key("enable_language_identification");
    w.value(true);
    w.key("enable_endpoint_detection");
    w.value(true);
    w.key("enable_speaker_diarization");
    w.value(diarization);
    w.endObject();
    return std::move(w).text();
}

std::string_view keepAliveMessage() noexcept { return R"({"type":"keepalive"})"; }

std::string audioFrame(const float* samples, std::size_t count) {
    std::string bytes(count * 4, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        // The bit pattern is copied as an integer so that the byte order can be set: 1.0 is
        // 0x3F800000 and goes out as 00 00 80 3F on every platform.
        auto bits = std::bit_cast<std::uint32_t>(samples[i]);
        if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
        std::memcpy(bytes.data() + i * 4, &bits, 4);
    }
    return bytes;
}

namespace {

// Null is folded into absent here, so the optional readers below need no case of their own for it.
// The pointer refers into the object and lives no longer than it.
const JSON* member(const JSON::Object& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end() || it->second.isNull()) return nullptr;
    return &it->second;
}

std::optional<double> optionalNumber(const JSON::Object& object, std::string_view name) {
    const JSON* value = member(object, name);
    if (!value) return std::nullopt;
    // A JSON number may be held as a double or as either integer kind, so all three are tried; a
    // time such as 120 need not be written as 120.0.
    if (auto* d = value->asDouble()) return *d;
    if (auto* u = value->asUint()) return static_cast<double>(*u);
    if (auto* i = value->asInt()) return static_cast<double>(*i);
    throw JsonError("Expected a number for " + std::string(name));
}

std::optional<std::string> optionalString(const JSON::Object& object, std::string_view name) {
    const JSON* value = member(object, name);
    if (!value) return std::nullopt;
    if (auto* s = value->asString()) return *s;
    throw JsonError("Expected a string for " + std::string(name));
}

std::optional<bool> optionalBool(const JSON::Object& object, std::string_view name) {
    const JSON* value = member(object, name);
    if (!value) return std::nullopt;
    if (auto* b = value->asBool()) return *b;
    throw JsonError("Expected a Boolean for " + std::string(name));
}

std::optional<std::int64_t> optionalInteger(const JSON::Object& object, std::string_view name) {
    const JSON* value = member(object, name);
    if (!value) return std::nullopt;
    if (auto* i = value->asInt()) return *i;
    if (auto* u = value->asUint(); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    // A double is accepted when it is whole, so 429.0 reads as 429 and 429.5 throws. The bound of
    // 9.2e18 lies just under the largest 64-bit integer, which keeps the cast defined and shuts
    // out infinity.
    if (auto* d = value->asDouble(); d && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
    throw JsonError("Expected an integer for " + std::string(name));
}

// The result is a reference into json, so the caller must keep the parsed value alive while using
// it; both decode() functions hold it in a local.
const JSON::Object& objectOf(const JSON& json) {
    const auto* object = json.asObject();
    if (!object) throw JsonError("Expected a JSON object");
    return *object;
}

SonioxResponse::Token decodeToken(const JSON& json) {
    const auto& object = objectOf(json);
    SonioxResponse::Token token;
    auto text = optionalString(object, "text");
    auto isFinal = optionalBool(object, "is_final");
    // Text and finality are required because the later stages sort and join tokens by them. One
    // token without them fails the whole response.
    if (!text || !isFinal) throw JsonError("A token needs text and is_final");
    token.text = std::move(*text);
    token.is_final = *isFinal;
    token.start_ms = optionalNumber(object, "start_ms");
    token.end_ms = optionalNumber(object, "end_ms");
    token.language = optionalString(object, "language");
    token.speaker = optionalString(object, "speaker");
    return token;
}

} // namespace

SonioxResponse SonioxResponse::decode(std::string_view bytes) {
    JSON json = JSON::parse(bytes);
    const auto& object = objectOf(json);
    SonioxResponse response;
    if (const JSON* tokens = member(object, "tokens")) {
        const auto* list = tokens->asArray();
        if (!list) throw JsonError("Expected an array of tokens");
        // The list is created before it is filled, so an empty array stays distinct from a missing
        // member.
        response.tokens.emplace();
        response.tokens->reserve(list->size());
        for (const auto& token : *list) response.tokens->push_back(decodeToken(token));
    }
    response.finished = optionalBool(object, "finished");
    response.error_code = optionalInteger(object, "error_code");
    response.error_type = optionalString(object, "error_type");
    response.final_audio_proc_ms = optionalNumber(object, "final_audio_proc_ms");
    response.total_audio_proc_ms = optionalNumber(object, "total_audio_proc_ms");
    return response;
}

bool isControlToken(std::string_view text) noexcept { return text == "<end>" || text == "<fin>"; }

SonioxCredential SonioxCredential::decode(std::string_view bytes) {
    JSON json = JSON::parse(bytes);
    const auto& object = objectOf(json);
    auto apiKey = object.find("apiKey");
    auto expiresAt = object.find("expiresAt");
    // Only presence and type are tested here. An empty key or an unreadable date still decodes and
    // is refused by expiration().
    if (apiKey == object.end() || !apiKey->second.asString() || expiresAt == object.end() ||
        !expiresAt->second.asString())
        throw JsonError("A temporary key needs string members apiKey and expiresAt");
    return SonioxCredential{*apiKey->second.asString(), *expiresAt->second.asString()};
}

namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    // The length test comes first, so a short text fails without a read past its end. Callers ask
    // for at most four digits, which cannot overflow an int.
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last.
    // For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 × 146097 +
    // 135080 − 719468 is 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: January
    // of year 0 becomes y = -1, era -1, yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months are numbered from March = 0. The -3 is converted to unsigned and wraps, and the sum
    // wraps back to the right value.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

} // namespace

std::optional<Instant> parseInternetDateTime(std::string_view t) {
    int year, month, day, hour, minute, second;
    // The order of the tests matters: the size is known to be at least 19 before any character is
    // indexed directly.
    if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' ||
        !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
        return std::nullopt;
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Second 60 is let through for leap seconds; 23:59:60 comes out as the same instant as
    // 00:00:00 of the next day.
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::size_t at = 19;
    std::chrono::nanoseconds fraction{0};
    if (at < t.size() && t[at] == '.') {
        ++at;
        std::size_t first = at;
        std::int64_t nanos = 0, scale = 100000000;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            // Each digit is worth a tenth of the one before: ".25" gives 200000000 + 50000000 ns.
            // After nine digits scale is 0, so further digits are read but add nothing.
            nanos += (t[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) return std::nullopt;
        fraction = std::chrono::nanoseconds(nanos);
    }
    if (at >= t.size()) return std::nullopt;
    int offsetMinutes = 0;
    if (t[at] == 'Z' || t[at] == 'z') {
        ++at;
    } else if (t[at] == '+' || t[at] == '-') {
        int oh, om;
        if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !digits(t, at + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // The offset is how far local time runs ahead of UTC, so it is subtracted below:
        // 2030-01-01T00:00:00+02:00 has 120 minutes and becomes 22:00 UTC on the day before.
        offsetMinutes = (oh * 60 + om) * (t[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the zone makes the whole text invalid.
    if (at != t.size()) return std::nullopt;
    std::int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                           hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    return Instant{std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds)) + fraction};
}

Instant SonioxCredential::expiration(Instant now) const {
    auto expiry = parseInternetDateTime(expiresAt);
    // The margin is inclusive: a key with exactly 30 seconds left is refused. The empty optional
    // is tested before it is dereferenced.
    if (apiKey.empty() || !expiry || *expiry - now <= std::chrono::seconds(30))
        throw ServiceError("soniox_key", "Soniox returned an expired or invalid temporary key");
    return *expiry;
}

// The description is built from the members, not the parameter, because type has already been
// moved from. This relies on description_ being declared after status_ and type_.
SonioxRemoteError::SonioxRemoteError(std::int64_t status, std::string type)
    : status_(status), type_(std::move(type)),
      description_("Soniox stream ended (HTTP " + std::to_string(status_) + ", " + type_ + ")") {}

bool SonioxRemoteError::isRecoverable() const noexcept {
    switch (status_) {
    case 401:
    case 408:
    case 413:
    case 429:
    case 500:
    case 503:
        return true;
    default:
        // The type decides only when the status is not listed above, so an expired key session is
        // recoverable under any status.
        return type_ == "temp_api_key_session_expired";
    }
}

namespace SonioxLanguages {

const std::vector<std::string>& all() {
    static const std::vector<std::string> codes = [] {
        // The pieces join into one string, so each but the last must end in a space; without it
        // two codes would fuse, such as "it" and "ja". Codes are split at single spaces, and a
        // double space would add an empty one.
        std::string_view text = "af sq ar az eu be bn bs bg ca zh hr cs da nl en et fi fr gl de el gu he hi hu id it "
                                "ja kn kk ko lv lt mk ms ml mr no fa pl pt pa ro ru sr sk sl es sw sv tl ta te th tr "
                                "uk ur vi cy";
        std::vector<std::string> list;
        while (!text.empty()) {
            auto space = text.find(' ');
            list.emplace_back(text.substr(0, space));
            text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        }
        return list;
    }();
    return codes;
}

std::string code(std::string_view locale) {
    // The Norwegian and Filipino subtags are mapped because the list above carries "no" and "tl"
    // instead.
    std::string language = ModelLanguages::language(locale);
    if (language == "nb" || language == "nn") return "no";
    if (language == "fil") return "tl";
    return language;
}

} // namespace SonioxLanguages

} // namespace TavikServices
