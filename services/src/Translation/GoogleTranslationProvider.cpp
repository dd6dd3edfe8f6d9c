/*
 * Translates a job's text by posting it as HTML and reading the reply back into text and speaker
 * runs. The translate overloads and translateResult all end in perform, which builds the markup,
 * sends it with one possible retry, unwraps the JSON and hands the html with its anchors to
 * TranslatedMarkup. The anchors made before sending must be the ones used for reading, since they
 * tie span identifiers to audio ranges. Emit is ignored, so a translation arrives whole.
 */
#include "Translation/GoogleTranslationProvider.hpp"

#include "Foundation/ServiceError.hpp"
#include "Foundation/TextTrim.hpp"
#include "Http/URL.hpp"
#include "Models/ModelLanguages.hpp"
#include "Records/Json.hpp"
#include "Records/RecordCoding.hpp"
#include "Speakers/SpeakerAttribution.hpp"
#include "Translation/TranslatedMarkup.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace TavikServices {
namespace {

constexpr std::size_t anchorLimit = 4;
constexpr auto retryDelay = std::chrono::milliseconds(250);

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Escapes in one pass over the source, so the ampersands it writes are not escaped again. Bytes of
// multi-byte UTF-8 characters pass through unchanged, as none of them equals an ASCII character.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out += c;
        }
    }
    return out;
}

ServiceError invalidList() { return ServiceError("google_response", "Google returned an invalid translation list"); }

// These statuses earn a second try; other statuses outside 2xx fail at once.
bool retriedStatus(std::int64_t status) { return status == 429 || (status >= 500 && status <= 599); }

// The translated html of an accepted reply body: an array whose first element is an array of
// exactly one string.
std::string translatedHtml(const std::string& body) {
    JSON json;
    try {
        json = JSON::parse(body);
    } catch (const JsonError&) {
        // Malformed JSON is reported with the same error as a wrong shape, so callers handle one
        // code for both.
        throw invalidList();
    }
    const JSON::Array* outer = json.asArray();
    if (!outer || outer->empty()) throw invalidList();
    const JSON::Array* list = (*outer)[0].asArray();
    if (!list || list->size() != 1 || !(*list)[0].asString()) throw invalidList();
    return *(*list)[0].asString();
}

} // namespace

GoogleTranslationSettings GoogleTranslationSettings::fromEnvironment() {
    GoogleTranslationSettings settings;
    if (auto origin = environment("TAVIK_GOOGLE_TRANSLATE_ORIGIN")) settings.origin = *origin;
    return settings;
}

// The environment is read on each call. A variable that is set but empty still counts as set and
// wins over the default.
std::string GoogleTranslationSettings::apiKey() const { return environment("TAVIK_GOOGLE_API_KEY").value_or(defaultAPIKey); }

std::shared_ptr<HTTPTransport> GoogleTranslationSettings::makeTransport() {
    BoundedHTTPTransport::Options options{maximumBytes};
    options.requestTimeout = std::chrono::seconds(8);
    return std::make_shared<BoundedHTTPTransport>(options);
}

GoogleTranslationProvider::GoogleTranslationProvider(std::string apiKey, std::shared_ptr<HTTPTransport> transport,
                                                     std::string endpoint, tavik::platform::ClockRef clock)
    : key_(std::move(apiKey)), transport_(std::move(transport)), endpoint_(std::move(endpoint)), clock_(std::move(clock)) {
    // The key is put into a request header unchanged, so spaces and line breaks must be refused
    // before any request is built.
    if (hasInvalidKeyCharacter(key_))
        throw ServiceError("google_credential", "Google API key must be one nonempty ASCII token");
    const auto url = parseURL(endpoint_);
    // Plain http is limited to loopback because the key and the caption text would otherwise cross
    // the network unencrypted.
    if (!url || !(url->scheme == "https" || (url->scheme == "http" && url->isLoopback())))
        throw ServiceError("google_endpoint",
                           "Google translation endpoint must be an https:// URL (http:// only on this computer)");
}

bool GoogleTranslationProvider::hasInvalidKeyCharacter(std::string_view key) {
    if (key.empty() || key.size() > 512) return true;
    return std::any_of(key.begin(), key.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Accepts 0x21 to 0x7E, so space, DEL, control characters and each byte of a non-ASCII
        // character are refused.
        return byte <= 0x20 || byte >= 0x7F;
    });
}

std::string GoogleTranslationProvider::webLanguageCode(std::string_view locale) {
    std::string code(locale);
    for (char& c : code) {
        if (c == '_') c = '-';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // These forms are matched before the general shortening below, which would cut them to "zh"
    // and lose the script.
    if (code == "zh" || code == "zh-cn" || code == "zh-hans" || code == "zh-sg") return "zh-CN";
    if (code == "zh-tw" || code == "zh-hant" || code == "zh-hk" || code == "zh-mo") return "zh-TW";
    // Any other Traditional Chinese form would otherwise fall back to "zh", which reads as Simplified.
    if (code.rfind("zh-hant-", 0) == 0) return "zh-TW";
    if (code == "pt-br" || code == "pt-pt") return code;
    std::size_t start = code.find_first_not_of('-');
    if (start == std::string::npos) return {};
    // "en_US" has become "en-us" and gives "en"; leading hyphens are skipped. Without a further
    // hyphen the count is huge and substr stops at the end of the string.
    return code.substr(start, code.find('-', start) - start);
}

GoogleTranslationProvider::Markup GoogleTranslationProvider::markedUpText(const TranslationJob& job) {
    Markup markup;
    // Word times are used only when the words joined together equal the text byte for byte;
    // otherwise ranges could not be matched to the text, and it is sent without spans.
    const bool timed = job.words && !job.words->empty() && [&] {
        std::string joined;
        for (const auto& word : *job.words) joined += word.text;
        return joined == job.text;
    }();
    if (!timed) {
        markup.html = escaped(job.text);
        return markup;
    }
    // Smallest range covering all words, whatever their order; taking the first word is valid
    // because timed implies a nonempty list.
    SampleRange range{job.words->front().range.start, job.words->front().range.end};
    for (const auto& word : *job.words) {
        range.start = std::min(range.start, word.range.start);
        range.end = std::max(range.end, word.range.end);
    }
    const auto fragments = SpeakerAttribution::fragments(job.text, *job.words,
                                                         job.speakers.value_or(std::vector<SpeakerSpan>{}), range, {}, false);
    for (const auto& fragment : fragments) {
        std::string text = escaped(fragment.text);
        // A stretch that has several speakers or none, an empty range or only blanks gets no span,
        // but its text is still appended, so the order and wording are kept.
        if (markup.anchors.size() < anchorLimit && fragment.speakers.size() == 1 &&
            fragment.range.start < fragment.range.end && !isBlank(fragment.text)) {
            // The map's size serves as the counter, giving tavik-0 to tavik-3; after four anchors
            // the remaining stretches go out as plain text.
            const std::string identifier = "tavik-" + std::to_string(markup.anchors.size());
            markup.anchors.emplace(identifier, fragment.range);
            text = "<span id=\"" + identifier + "\">" + text + "</span>";
        }
        markup.html += text;
    }
    if (!markup.anchors.empty()) markup.html = "<p>" + markup.html + "</p>";
    return markup;
}

// Built with the same functions perform uses for its request, so equal inputs mean equal requests.
// A change to what perform sends must be made here too.
std::optional<TranslationInput> GoogleTranslationProvider::reusableInput(const TranslationJob& job) const {
    Markup markup = markedUpText(job);
    return TranslationInput{std::move(markup.html), webLanguageCode(job.sourceLocale), webLanguageCode(job.target),
                            std::move(markup.anchors)};
}

Async<TranslationResult> GoogleTranslationProvider::translateResult(TranslationJob job, Emit) {
    co_return co_await perform(std::move(job));
}

Async<std::string> GoogleTranslationProvider::translate(TranslationJob job) {
    TranslationResult result = co_await perform(std::move(job));
    co_return std::move(result.text);
}

Async<std::string> GoogleTranslationProvider::translate(TranslationJob job, Emit) {
    co_return co_await translate(std::move(job));
}

Async<HTTPReply> GoogleTranslationProvider::sendWithRetry(HTTPRequest request) const {
    for (int attempt = 1;; ++attempt) {
        // A coroutine cannot co_await inside a catch handler, so the handlers only set this flag
        // and the wait happens after them.
        bool retry = false;
        try {
            // The original is kept intact for a second attempt, since the copy is moved into the
            // transport.
            HTTPRequest copy = request;
            HTTPReply reply = co_await transport_->send(std::move(copy));
            if (reply.status >= 200 && reply.status <= 299) co_return reply;
            if (attempt == 1 && retriedStatus(reply.status)) {
                retry = true;
            } else {
                const std::string status = std::to_string(reply.status);
                throw ServiceError("google_http", "Google translation HTTP " + status, std::nullopt,
                                   ServiceError::Arguments{{"status", status}});
            }
        } catch (const ServiceError& error) {
            // The google_http error thrown inside this try block lands here as well and must leave
            // unchanged. An oversized reply is not requested again.
            if (error.code() == "google_http" || error.code() == "http_size") throw;
            if (attempt > 1) throw ServiceError("google_connection", "Google translation connection failed or timed out");
            retry = true;
        } catch (const TaskCancelled&) {
            // Cancellation is passed on at once, neither retried nor reported as a connection
            // failure.
            throw;
        } catch (const std::exception&) {
            if (attempt > 1) throw ServiceError("google_connection", "Google translation connection failed or timed out");
            retry = true;
        }
        // Reached only after a failed first attempt: a 503 followed by a 200 waits 250 ms and
        // returns the second reply, while a second 503 throws google_http.
        if (retry) co_await sleepFor(clock_, retryDelay);
    }
}

Async<TranslationResult> GoogleTranslationProvider::perform(TranslationJob job) const {
    // No request is made when both locales count as the same language; the text returns unchanged
    // and without runs.
    if (ModelLanguages::sameTranslationLanguage(job.sourceLocale, job.target)) co_return TranslationResult{job.text, {}};

    const Markup markup = markedUpText(job);
    JsonWriter body;
    // The nesting is positional: for "Hi" from English to German the body is
    // [[["Hi"],"en","de"],"te_lib"].
    body.beginArray();
    body.beginArray();
    body.beginArray();
    body.value(std::string_view(markup.html));
    body.endArray();
    body.value(std::string_view(webLanguageCode(job.sourceLocale)));
    body.value(std::string_view(webLanguageCode(job.target)));
    body.endArray();
    body.value(std::string_view("te_lib"));
    body.endArray();

    HTTPRequest request;
    request.method = "POST";
    request.url = endpoint_;
    request.headers = {{"Content-Type", "application/json+protobuf"}, {"X-Goog-Api-Key", key_}};
    request.body = std::move(body).text();

    HTTPReply reply = co_await sendWithRetry(std::move(request));
    // Checked here too, because the transport is passed in and need not be the one from
    // makeTransport with its own limit.
    if (reply.data.size() > static_cast<std::size_t>(GoogleTranslationSettings::maximumBytes))
        throw ServiceError("google_size", "Google translation response is too large");
    const std::string html = translatedHtml(reply.data);
    const bool sourceBlank = isBlank(job.text);
    if (!sourceBlank && isBlank(html)) throw invalidList();
    TranslatedMarkup::Reading reading = TranslatedMarkup::translatedRuns(html, markup.anchors);
    // Html made only of tags passes the blank test above but leaves no text once read, hence this
    // second test. A blank source may have a blank translation.
    if (!sourceBlank && isBlank(reading.text)) throw ServiceError("google_response", "Google returned no translated text");
    co_return TranslationResult{std::move(reading.text), std::move(reading.runs)};
}

} // namespace TavikServices
