/*
 * Implements the service layer's error value: building it, wrapping other exceptions in it,
 * comparing it and converting it to and from JSON. Wrapping keeps the innermost reason while the
 * message grows by one prefix per layer. Comparison first tries plain equality and falls back to
 * Unicode normalisation, so differently composed accents still match. The helpers at the end read
 * a stored exception by rethrowing it locally, and the exception does not escape them.
 */
#include "Foundation/ServiceError.hpp"

#include "Records/Json.hpp"
#include "Records/RecordCoding.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace TavikServices {
namespace {

// Brings text to composed form, so that "e" followed by a combining acute accent equals the single
// letter "é". If ICU fails, the text is returned unchanged and the comparison becomes one of
// bytes.
std::string nfc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return text;
    // ICU functions do nothing when handed a failed status, so a failure of the check above must
    // be cleared first.
    status = U_ZERO_ERROR;
    icu::UnicodeString normalized = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return text;
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool textEqual(const std::string& a, const std::string& b) { return a == b || nfc(a) == nfc(b); }

// An absent text differs from an empty one; two absent texts are equal.
bool textEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || textEqual(*a, *b);
}

// Builds a new map because normalising can change keys and with them their order.
ServiceError::Arguments normalized(const ServiceError::Arguments& arguments) {
    ServiceError::Arguments out;
    for (const auto& [key, value] : arguments) out.emplace(nfc(key), nfc(value));
    return out;
}

bool argumentsEqual(const std::optional<ServiceError::Arguments>& a,
                      const std::optional<ServiceError::Arguments>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Identical maps skip the normalisation, which copies every key and value.
    if (!a || *a == *b) return true;
    return normalized(*a) == normalized(*b);
}

} // namespace

// Members are initialised in declaration order, with description_ last. It reads the members,
// since the parameters have been moved from by then.
ServiceError::ServiceError(std::string code, std::string message, std::optional<std::string> reason,
                           std::optional<Arguments> arguments)
    : code_(std::move(code)), message_(std::move(message)), reason_(std::move(reason)),
      arguments_(std::move(arguments)), description_(code_ + ": " + message_) {}

ServiceError ServiceError::wrapping(std::string code, const std::exception& error) {
    if (const auto* inner = dynamic_cast<const ServiceError*>(&error)) {
        // Wrapping {code "a", message "m"} with code "b" gives message "a: m", reason "a" and
        // description "b: a: m". A further layer "c" keeps reason "a".
        return ServiceError(std::move(code), inner->description(), inner->reason() ? inner->reason() : inner->code(),
                            inner->arguments());
    }
    return ServiceError(std::move(code), error.what(), std::string("generic"));
}

// Rethrowing is the way to look inside an exception_ptr. A null pointer and a thrown object not
// derived from std::exception both end at the fallback below.
ServiceError ServiceError::wrapping(std::string code, const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return wrapping(std::move(code), e);
    } catch (...) {
    }
    return ServiceError(std::move(code), "unknown error", std::string("generic"));
}

// Prefers the reason because after wrapping it names the original failure, while the code names
// the outer layer.
std::string ServiceError::diagnosticCode() const { return safeDiagnosticCode(reason_ ? *reason_ : code_); }

std::string ServiceError::safeDiagnosticCode(std::string_view code) {
    // Every passing character is a single ASCII byte, so a byte walk decides the same as a walk over
    // user-perceived characters: any non-ASCII byte (letter, combining mark) fails.
    if (code.empty() || code.size() > 64) return "unknown";
    for (char c : code) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) return "unknown";
    }
    return std::string(code);
}

// description_ is left out because it follows from code and message.
bool operator==(const ServiceError& a, const ServiceError& b) {
    return textEqual(a.code_, b.code_) && textEqual(a.message_, b.message_) && textEqual(a.reason_, b.reason_) &&
           argumentsEqual(a.arguments_, b.arguments_);
}

void writeJson(JsonWriter& writer, const ServiceError& error) {
    writer.beginObject();
    writer.key("code");
    writer.value(std::string_view(error.code()));
    writer.key("message");
    writer.value(std::string_view(error.message()));
    // Absent members are omitted instead of written as null. An empty arguments map is still
    // written, as {}, so it stays distinct from an absent one.
    if (error.reason()) {
        writer.key("reason");
        writer.value(std::string_view(*error.reason()));
    }
    if (error.arguments()) {
        writer.key("arguments");
        writer.beginObject();
        for (const auto& [key, value] : *error.arguments()) {
            writer.key(key);
            writer.value(std::string_view(value));
        }
        writer.endObject();
    }
    writer.endObject();
}

// Goes through the constructor, so the description is derived afresh and is not expected in the
// JSON.
ServiceError ServiceError::fromJson(const JSON& json) {
    ObjectReader reader(json, "ServiceError");
    std::string code;
    std::string message;
    std::optional<std::string> reason;
    std::optional<Arguments> arguments;
    reader.required("code", code);
    reader.required("message", message);
    reader.optional("reason", reason);
    reader.optional("arguments", arguments);
    return ServiceError(std::move(code), std::move(message), std::move(reason), std::move(arguments));
}

void readJson(const JSON& json, ServiceError& out) { out = ServiceError::fromJson(json); }

std::string ServiceError::toJson() const { return toJsonText(*this); }

ServiceError ServiceError::fromJson(std::string_view text) { return fromJson(JSON::parse(text)); }

std::string errorDescription(const std::exception& error) {
    if (const auto* service = dynamic_cast<const ServiceError*>(&error)) return service->description();
    return error.what();
}

std::string errorDescription(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorDescription(e);
    } catch (...) {
    }
    return "unknown error";
}

bool isServiceError(const std::exception_ptr& error, std::string_view code, std::optional<std::string_view> reason) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const ServiceError& serviceError) {
        // Compares exact bytes, unlike operator==. When a reason is asked for, an error without
        // one does not match.
        return serviceError.code() == code && (!reason || serviceError.reason() == *reason);
    } catch (...) {
    }
    return false;
}

} // namespace TavikServices
