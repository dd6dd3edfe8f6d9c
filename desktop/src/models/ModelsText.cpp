/*
 * Turns numbers, search terms and exceptions into what the models page shows or matches, with ICU
 * supplying relative times and language-aware search. Simplified Chinese is told apart by its
 * identifier, and any other language is treated as English. When ICU reports an error, the
 * functions fall back to a plainer result instead of failing. An exception passes through two
 * steps: operationFailure makes it an issue, and operationFailureLine later words that issue.
 */
#include "models/ModelsText.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/stsearch.h>
#include <unicode/unistr.h>

#include "Foundation/ServiceError.hpp"
#include "Hub/InstallFailure.hpp"

namespace TavikDesktop {
namespace {

icu::Locale icuLocale(const DesktopLocalization& localization) {
    return localization.identifier == "zh-Hans" ? icu::Locale("zh_Hans") : icu::Locale("en");
}

bool chinese(const DesktopLocalization& localization) { return localization.identifier == "zh-Hans"; }

// The value with at most `digits` decimals, zeros at the end dropped.
std::string decimalText(double value, int digits) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    std::string text = buffer;
    // Only a text with a decimal point is trimmed, or "100" would become "1". "1.50" gives "1.5",
    // and "2.00" gives "2." and then "2".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

} // namespace

std::string byteCountText(std::int64_t bytes, const DesktopLocalization& localization) {
    const std::string sign = bytes < 0 ? "-" : "";
    // Converted to double before the sign is dropped, because the lowest 64-bit value has no
    // positive counterpart as an integer.
    const double magnitude = std::fabs(static_cast<double>(bytes));
    if (magnitude < 1000) {
        const std::string count = sign + std::to_string(static_cast<std::int64_t>(magnitude));
        if (chinese(localization)) return count + " 字节";
        return count + (magnitude == 1 ? " byte" : " bytes");
    }
    static constexpr std::array<const char*, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = magnitude / 1000;
    std::size_t unit = 0;
    // Each round picks the decimals for the current unit, then tests the rounded value.
    // 2,345,678,901 bytes start as 2345678.901 KB, become 2345.68 MB, then 2.3457 GB, and end as
    // "2.35 GB". The last unit ends the loop whatever the value.
    for (;;) {
        const int digits = unit == 0 ? 0 : unit == 1 ? 1 : 2;
        const double scale = std::pow(10.0, digits);
        // Rounding may reach the next unit: 999,999 bytes are "1 MB", not "1000 KB".
        if (std::round(value * scale) / scale >= 1000 && unit + 1 < units.size()) {
            value /= 1000;
            ++unit;
            continue;
        }
        return sign + decimalText(value, digits) + " " + units[unit];
    }
}

std::string relativeTimeText(std::chrono::duration<double> fromNow, const DesktopLocalization& localization) {
    const double seconds = fromNow.count();
    const double magnitude = std::fabs(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    // The unit follows from the unrounded magnitude and the sign stays in the amount: 90 seconds
    // are 1.5 minutes and round to 2, while -90 rounds to -2, which ICU words as the past.
    double amount = std::round(seconds);
    if (magnitude >= 86400) {
        unit = UDAT_REL_UNIT_DAY;
        amount = std::round(seconds / 86400);
    } else if (magnitude >= 3600) {
        unit = UDAT_REL_UNIT_HOUR;
        amount = std::round(seconds / 3600);
    } else if (magnitude >= 60) {
        unit = UDAT_REL_UNIT_MINUTE;
        amount = std::round(seconds / 60);
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icuLocale(localization), status);
    icu::UnicodeString text;
    // One status covers both the formatter's creation and the formatting, so the fallback below
    // serves either failure.
    if (U_SUCCESS(status)) formatter.formatNumeric(amount, unit, text, status);
    if (U_FAILURE(status)) return decimalText(seconds, 0) + " s";
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool containsIgnoringCase(std::string_view text, std::string_view term, const DesktopLocalization& localization) {
    // Answered before ICU is involved, since its string search does not accept an empty pattern.
    if (term.empty()) return true;
    const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(icu::StringPiece(term.data(), static_cast<int32_t>(term.size())));
    const icu::UnicodeString target = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    icu::StringSearch search(pattern, target, icuLocale(localization), nullptr, status);
    // Without a searcher, case folding still ignores case and keeps accents distinct. It works on
    // copies because foldCase() changes its string in place.
    if (U_FAILURE(status)) return icu::UnicodeString(target).foldCase().indexOf(icu::UnicodeString(pattern).foldCase()) >= 0;
    // Secondary strength: letter case does not count, accents do.
    search.getCollator()->setStrength(icu::Collator::SECONDARY);
    // A search picks up a changed collator strength only after a reset.
    search.reset();
    // A match at offset 0 counts, so the result is compared with USEARCH_DONE and not tested for
    // being nonzero.
    const int32_t found = search.first(status);
    return U_SUCCESS(status) && found != USEARCH_DONE;
}

DesktopIssue operationFailure(const std::exception_ptr& error) {
    try {
        // Rethrowing is the way to get at the type behind the pointer, which must not be null. The
        // handlers are tried in order, so a ServiceError is taken before the general case.
        std::rethrow_exception(error);
    } catch (const TavikServices::ServiceError& failure) {
        return DesktopIssue::from(failure);
    } catch (const std::exception& failure) {
        return DesktopIssue{"generic", {}, TavikOnDevice::platformFailureText(failure)};
    } catch (...) {
        return DesktopIssue{"generic", {}, "unknown"};
    }
}

std::string operationFailureLine(const DesktopIssue& failure, const DesktopLocalization& localization) {
    if (failure.reason != "generic" && hasLocalizedText("error." + failure.reason, localization))
        return failure.message(localization);
    // Reached for "generic" and for a reason without a sentence of its own; with no details
    // either, the bare reason is shown.
    return localizedText("hub.operation_failed", {failure.details.value_or(failure.reason)}, localization);
}

} // namespace TavikDesktop
