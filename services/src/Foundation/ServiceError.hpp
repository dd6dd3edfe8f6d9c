#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace TavikServices {

class JSON;
class JsonWriter;

// The service layer's one error value: a stable code, a sentence for people, an optional narrower
// code and optional details. Immutable; copied, compared and thrown by value.
class ServiceError : public std::exception {
public:
    using Arguments = std::map<std::string, std::string>;

    ServiceError(std::string code, std::string message, std::optional<std::string> reason = std::nullopt,
                 std::optional<Arguments> arguments = std::nullopt);

    // Builds an error with `code` around another error: message is the wrapped error's description,
    // reason its reason or code ("generic" for an error that is not a ServiceError).
    static ServiceError wrapping(std::string code, const std::exception& error);
    static ServiceError wrapping(std::string code, const std::exception_ptr& error);

    const std::string& code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const std::optional<std::string>& reason() const noexcept { return reason_; }
    const std::optional<Arguments>& arguments() const noexcept { return arguments_; }

    // "code: message".
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // The code as it may appear in logs: safeDiagnosticCode of the reason when present, else of the code.
    std::string diagnosticCode() const;
    // The text itself when it has 1 to 64 bytes, all "a"-"z" or "_"; otherwise "unknown".
    static std::string safeDiagnosticCode(std::string_view code);

    // Texts compare by Unicode canonical equivalence.
    friend bool operator==(const ServiceError& a, const ServiceError& b);

    // JSON form {"code","message","reason"?,"arguments"?}. Reading throws JsonError (Records/Json.hpp);
    // members other than the four are ignored, a null "reason" or "arguments" reads as absent.
    std::string toJson() const;
    static ServiceError fromJson(std::string_view text);
    static ServiceError fromJson(const JSON& json);

private:
    std::string code_;
    std::string message_;
    std::optional<std::string> reason_;
    std::optional<Arguments> arguments_;
    std::string description_;
};

// Record coding (Records/RecordCoding.hpp).
void writeJson(JsonWriter& writer, const ServiceError& error);
void readJson(const JSON& json, ServiceError& out);

// The text an error gives of itself: a ServiceError's description, else what().
std::string errorDescription(const std::exception& error);
std::string errorDescription(const std::exception_ptr& error);
// Whether `error` holds a ServiceError with `code` (and, when given, `reason`).
bool isServiceError(const std::exception_ptr& error, std::string_view code,
                    std::optional<std::string_view> reason = std::nullopt);

} // namespace TavikServices
