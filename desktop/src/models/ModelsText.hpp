#pragma once

// Texts the models page builds itself: byte counts, the time until a retry, its search matching and
// the text of a failed platform operation.

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "localization/Localization.hpp"
#include "model/DesktopIssue.hpp"

namespace TavikDesktop {

// A file size in decimal units: "0 bytes", "1 byte", "999 bytes", "12 KB", "1.5 MB", "2.35 GB"
// (kilobytes whole, megabytes with one decimal, larger units with two; zeros at the end dropped).
std::string byteCountText(std::int64_t bytes, const DesktopLocalization& localization);

// The time from now to a moment in the interface language: "in 30 seconds", "in 2 minutes",
// "5 seconds ago".
std::string relativeTimeText(std::chrono::duration<double> fromNow, const DesktopLocalization& localization);

// Whether `text` contains `term`, ignoring case but not accents, by the rules of the interface
// language; an empty term is contained in every text.
bool containsIgnoringCase(std::string_view text, std::string_view term, const DesktopLocalization& localization);

// A failed operation: a service error's reason and arguments, with its description as the details;
// any other error is "generic", its details a system error's domain and number ("posix (13)").
DesktopIssue operationFailure(const std::exception_ptr& error);

// The line the page shows for a failed operation: the sentence of its reason as the desktop shows
// it, or, for a reason without one, the text of "hub.operation_failed" with its details.
std::string operationFailureLine(const DesktopIssue& failure, const DesktopLocalization& localization);

} // namespace TavikDesktop
