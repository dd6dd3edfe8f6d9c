/*
 * Checks the functions that turn byte counts, time spans, search words and exceptions into the
 * texts of the models page. Each is called directly with a localisation, and no page is built. A
 * failure takes two steps: operationFailure() reads the exception into short details, and
 * operationFailureLine() turns the result into a sentence in the given language.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Foundation/ServiceError.hpp"
#include "models/ModelsText.hpp"

namespace TavikDesktop {
namespace {

TEST(ModelsText, ByteCountsInDecimalUnits) {
    const auto english = DesktopLocalization::english();
    // A unit is 1000 of the one before. KB is shown without decimals, so 1,499 gives 1 KB; MB has
    // up to one and GB up to two. The unit is chosen after rounding: 999,999 bytes would be 1000
    // KB and so become 1 MB.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {0, "0 bytes"},         {1, "1 byte"},          {999, "999 bytes"},        {1'000, "1 KB"},
        {1'499, "1 KB"},        {999'999, "1 MB"},      {1'050'000, "1.1 MB"},     {2'000'000, "2 MB"},
        {1'234'567'890, "1.23 GB"}, {5'000'000'000'000, "5 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byteCountText(bytes, english), text) << bytes;
    EXPECT_EQ(byteCountText(12, DesktopLocalization::simplifiedChinese()), "12 字节");
}

TEST(ModelsText, RelativeTimesPickAUnit) {
    const auto english = DesktopLocalization::english();
    // The sign gives the direction: a positive span lies ahead, a negative one in the past.
    EXPECT_EQ(relativeTimeText(std::chrono::seconds(30), english), "in 30 seconds");
    EXPECT_EQ(relativeTimeText(std::chrono::seconds(120), english), "in 2 minutes");
    EXPECT_EQ(relativeTimeText(std::chrono::seconds(-5), english), "5 seconds ago");
}

TEST(ModelsText, SearchIgnoresCaseButNotAccents) {
    const auto english = DesktopLocalization::english();
    // An empty search matches everything. Case is folded beyond ASCII, so Ç finds ç, but c and ç
    // remain different letters.
    EXPECT_TRUE(containsIgnoringCase("PocketSphinx", "SPHINX", english));
    EXPECT_TRUE(containsIgnoringCase("anything", "", english));
    EXPECT_FALSE(containsIgnoringCase("Francais", "Français", english));
    EXPECT_TRUE(containsIgnoringCase("Français", "FRANÇAIS", english));
}

TEST(ModelsText, PlatformFailuresShowDomainAndCode) {
    EXPECT_EQ(operationFailure(std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::permission_denied)))).details,
              "posix (13)");
    // filesystem_error derives from system_error, so its code is read in the same way; its text
    // "x" does not appear in the details.
    EXPECT_EQ(operationFailure(std::make_exception_ptr(
                  std::filesystem::filesystem_error("x", std::error_code(28, std::system_category())))).details,
              "posix (28)");
    EXPECT_EQ(operationFailure(std::make_exception_ptr(TavikServices::ServiceError("speech_unavailable", "No recogniser"))).details,
              "speech_unavailable: No recogniser");
}

// A preparation the package service refused reads as the desktop's sentence for its reason, in the
// interface language; an error without a sentence of its own is named inside "hub.operation_failed".
TEST(ModelsText, AFailedPreparationReadsAsTheDesktopsSentenceForItsReason) {
    const auto refused = std::make_exception_ptr(
        TavikServices::ServiceError("translation_download_required", "Translation download was not approved"));
    const auto full = std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::no_space_on_device)));
    for (const auto& text : {DesktopLocalization::english(), DesktopLocalization::simplifiedChinese()}) {
        // Names the language in a failure message, since both pass through the same expectations.
        SCOPED_TRACE(text.identifier);
        const std::string line = operationFailureLine(operationFailure(refused), text);
        EXPECT_EQ(line, localizedText("error.translation_download_required", text));
        EXPECT_EQ(operationFailure(refused).details, "translation_download_required: Translation download was not approved")
            << "the log keeps the code";
        // A full disk has no sentence of its own, so its details fill the general one.
        EXPECT_EQ(operationFailureLine(operationFailure(full), text), localizedText("hub.operation_failed", {"posix (28)"}, text));
    }
}

} // namespace
} // namespace TavikDesktop
