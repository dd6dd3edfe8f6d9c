#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Async/Async.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Http/HTTPTransport.hpp"

namespace TavikServices {

// Where the web translation service is reached and the key to use. The key never appears in a log
// line, an error or a diagnostic.
struct GoogleTranslationSettings {
    static constexpr std::string_view path = "/v1/translateHtml";
    static constexpr std::int64_t maximumBytes = 2097152;

    // Scheme and host (and port): https://, or http:// only on this computer.
    std::string origin = "https://translate-pa.googleapis.com";
    // The deployment's key, used when TAVIK_GOOGLE_API_KEY is not set. Empty unless configured.
    std::string defaultAPIKey;

    // TAVIK_GOOGLE_TRANSLATE_ORIGIN replaces `origin` when set.
    static GoogleTranslationSettings fromEnvironment();
    // TAVIK_GOOGLE_API_KEY when set, else `defaultAPIKey`.
    std::string apiKey() const;
    std::string endpoint() const { return origin + std::string(path); }
    // The transport the provider is meant to use: 2 MiB replies, 8 s without data ends a request.
    static std::shared_ptr<HTTPTransport> makeTransport();
};

// Translates caption text as HTML with the web translation service. Up to four single-speaker
// stretches are wrapped in spans whose identifiers stand for audio ranges, so the translation can
// come back as runs that keep their speakers. Immutable; calls are independent and make at most two
// requests (one retry after 0.25 s for a failed connection, 429 or 5xx).
//
// Errors: ServiceError "google_credential", "google_endpoint" (creation), "google_http",
// "google_size", "google_response", "google_connection", the transport's "http_size"; TaskCancelled.
class GoogleTranslationProvider final : public TranslationProvider {
public:
    using TranslationProvider::translate;

    struct Markup {
        std::string html;
        std::map<std::string, SampleRange> anchors;
    };

    GoogleTranslationProvider(std::string apiKey, std::shared_ptr<HTTPTransport> transport,
                              std::string endpoint = GoogleTranslationSettings().endpoint(),
                              tavik::platform::ClockRef clock = tavik::platform::Clock::continuous());

    // The marked-up text with the web codes of the job's languages: sentences are reused by it.
    std::optional<TranslationInput> reusableInput(const TranslationJob& job) const override;
    Async<TranslationResult> translateResult(TranslationJob job, Emit emit) override;
    Async<std::string> translate(TranslationJob job) override;
    Async<std::string> translate(TranslationJob job, Emit emit) override;

    // The service's code for a locale: "zh-CN" and "zh-TW" for the Chinese scripts, "pt-br" and
    // "pt-pt" as they are, otherwise the language.
    static std::string webLanguageCode(std::string_view locale);
    static Markup markedUpText(const TranslationJob& job);
    // Empty, longer than 512 bytes, or holding anything but printable ASCII.
    static bool hasInvalidKeyCharacter(std::string_view key);

private:
    Async<TranslationResult> perform(TranslationJob job) const;
    Async<HTTPReply> sendWithRetry(HTTPRequest request) const;

    std::string key_;
    std::shared_ptr<HTTPTransport> transport_;
    std::string endpoint_;
    tavik::platform::ClockRef clock_;
};

} // namespace TavikServices
