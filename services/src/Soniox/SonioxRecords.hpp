#pragma once

// What crosses the connection to the cloud speech-to-text service: the configuration message, the
// control frames, the reply record and its tokens, the short-lived key record, the service's error
// record and its language list.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/Clock.h"

namespace TavikServices {

struct SonioxConfiguration {
    std::vector<std::string> languages; // service codes sent as language hints, in order
    bool strict = false;
    bool diarization = false;

    friend bool operator==(const SonioxConfiguration&, const SonioxConfiguration&) = default;
};

// The first text frame of every stream. The key travels only here: never log this text.
std::string configurationMessage(std::string_view apiKey, const std::vector<std::string>& languages, bool strict,
                                 bool diarization);

// Exactly {"type":"keepalive"}.
std::string_view keepAliveMessage() noexcept;

// Samples as 32-bit little-endian floats, the "pcm_f32le" audio frame payload.
std::string audioFrame(const float* samples, std::size_t count);

// One reply of the service. Member names follow the wire keys.
struct SonioxResponse {
    struct Token {
        std::string text;
        bool is_final = false;
        std::optional<double> start_ms;
        std::optional<double> end_ms;
        std::optional<std::string> language;
        std::optional<std::string> speaker;

        friend bool operator==(const Token&, const Token&) = default;
    };

    std::optional<std::vector<Token>> tokens;
    std::optional<bool> finished;
    std::optional<std::int64_t> error_code;
    std::optional<std::string> error_type;
    std::optional<double> final_audio_proc_ms;
    std::optional<double> total_audio_proc_ms;

    friend bool operator==(const SonioxResponse&, const SonioxResponse&) = default;

    // Throws JsonError for text that is not a reply object of the expected shape. Unknown members
    // are ignored; absent and null members read as absent.
    static SonioxResponse decode(std::string_view bytes);
};

// True for "<end>" and "<fin>", the service's control tokens.
bool isControlToken(std::string_view text) noexcept;

// A temporary service key. The key is run-time data and is never logged.
struct SonioxCredential {
    std::string apiKey;
    std::string expiresAt; // ISO 8601 date-time

    // Throws JsonError unless the text is an object with string members "apiKey" and "expiresAt".
    static SonioxCredential decode(std::string_view bytes);

    // The expiry on the wall clock's timeline (time since the Unix epoch). Throws ServiceError
    // "soniox_key" for an empty key, an unreadable date, or 30 seconds or less of life left at `now`.
    tavik::platform::Instant expiration(tavik::platform::Instant now) const;
};

// Reads an ISO 8601 internet date-time ("2030-01-01T00:00:00Z", "...00.250+02:00") as time since
// the Unix epoch; nullopt when the text is not one.
std::optional<tavik::platform::Instant> parseInternetDateTime(std::string_view text);

// An error the service reported for a stream, or one the session raises for a stream.
class SonioxRemoteError : public std::exception {
public:
    SonioxRemoteError(std::int64_t status, std::string type);
    std::int64_t status() const noexcept { return status_; }
    const std::string& type() const noexcept { return type_; }
    // 401, 408, 413, 429, 500, 503, or the type "temp_api_key_session_expired".
    bool isRecoverable() const noexcept;
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::int64_t status_;
    std::string type_;
    std::string description_;
};

namespace SonioxLanguages {
// The service's 60 language codes, in the service's order.
const std::vector<std::string>& all();
// The service code of a locale: its language subtag, with "nb"/"nn" as "no" and "fil" as "tl".
// Codes the service does not list are returned unchanged.
std::string code(std::string_view locale);
} // namespace SonioxLanguages

} // namespace TavikServices
