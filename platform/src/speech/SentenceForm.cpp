/*
 * Turns a final's recognised words into a written sentence by editing the runs' text in place,
 * leaving times and confidences untouched.
 */
#include "speech/SentenceForm.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tavik::platform::speech {
namespace {

void capitaliseFirstLetter(std::string& text) {
    std::int32_t at = 0;
    UChar32 letter = 0;
    U8_NEXT(text.data(), at, static_cast<std::int32_t>(text.size()), letter);
    // Malformed UTF-8 decodes to a negative value; it, digits and scripts without case stay
    // unchanged.
    if (letter < 0 || !u_islower(letter)) return;
    char upper[U8_MAX_LENGTH];
    std::int32_t length = 0;
    UBool failed = false;
    U8_APPEND(upper, length, U8_MAX_LENGTH, u_toupper(letter), failed);
    // `at` is now the byte length of the letter read, so the capital may take a different number
    // of bytes.
    if (!failed) text.replace(0, static_cast<std::size_t>(at), upper, static_cast<std::size_t>(length));
}

// "i", "i'm", "i'll" with the space after them.
bool isPronoun(std::string_view run) {
    while (!run.empty() && run.back() == ' ') run.remove_suffix(1);
    return run == "i" || run.starts_with("i'");
}

} // namespace

SentenceStyle sentenceStyle(std::string_view locale, std::string fullStop) {
    const bool english = locale == "en" || locale.starts_with("en-");
    return SentenceStyle{std::move(fullStop), english};
}

void sentenceForm(std::vector<TranscriptRun>& runs, const SentenceStyle& style) {
    // An utterance without words stays empty instead of becoming a lone full stop.
    if (runs.empty()) return;
    if (style.capitalPronoun)
        for (auto& run : runs)
            if (isPronoun(run.text)) run.text[0] = 'I';
    capitaliseFirstLetter(runs.front().text);
    std::string& tail = runs.back().text;
    while (!tail.empty() && tail.back() == ' ') tail.pop_back();
    // With the trailing spaces gone, "there " becomes "there.".
    tail += style.fullStop;
}

} // namespace tavik::platform::speech
