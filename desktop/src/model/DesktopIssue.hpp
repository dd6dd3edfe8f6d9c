#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>

#include "localization/Localization.hpp"

namespace TavikDesktop {

// A problem to show the user: a reason code with named arguments, turned into one sentence only when
// shown, in the interface language of that moment.
struct DesktopIssue {
    std::string reason;
    std::map<std::string, std::string> arguments{};
    std::optional<std::string> details{}; // the error's full description; not part of the message

    // A ServiceError gives its reason (else its code) and its arguments; any other error "generic".
    static DesktopIssue from(const std::exception& error);
    static DesktopIssue from(const std::exception_ptr& error);

    // The sentence: the reason's own text with its arguments (languages by name); a reason without
    // its own text shows the generic text, naming the reason when it is a plain code; an issue that
    // lacks an argument its text needs shows the generic text, never a half-filled sentence.
    std::string message(const DesktopLocalization& localization) const;

    friend bool operator==(const DesktopIssue&, const DesktopIssue&) = default;
};

// Whether the storage issue is a save that failed: a change not stored yet, which "Try Again" and
// quitting save again.
bool savingFailed(const std::optional<DesktopIssue>& storageIssue) noexcept;

} // namespace TavikDesktop
