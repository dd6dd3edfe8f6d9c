/*
 * Checks that a recogniser's bare words become a written sentence: first letter raised, full stop
 * added and, in English only, "i" and its short forms raised. runsOf builds the input, textOf
 * joins the runs again for comparison.
 */
#include "speech/SentenceForm.h"

#include <gtest/gtest.h>

namespace tavik::platform::speech {
namespace {

std::vector<TranscriptRun> runsOf(const std::vector<std::string>& words) {
    std::vector<TranscriptRun> runs;
    for (const auto& word : words) {
        // The space goes on the end of the previous run, so the last one has none and the full
        // stop follows its word directly.
        if (!runs.empty()) runs.back().text += ' ';
        runs.push_back(TranscriptRun{word, std::nullopt, std::nullopt});
    }
    return runs;
}

std::string textOf(const std::vector<TranscriptRun>& runs) {
    std::string text;
    for (const auto& run : runs) text += run.text;
    return text;
}

TEST(SpeechSentenceFormTest, FinalsAreWrittenAsSentencesOfTheirLanguage) {
    struct Case {
        const char* locale;
        const char* fullStop;
        std::vector<std::string> words;
        const char* written;
    } cases[] = {
        {"en-US", ".", {"do", "i", "know"}, "Do I know."},
        {"en-US", ".", {"i", "think", "i'm", "here", "and", "i'll", "stay"}, "I think I'm here and I'll stay."},
        {"en-US", ".", {"in", "it", "is", "ill", "i've"}, "In it is ill I've."},
        {"en-US", ".", {"écoute"}, "Écoute."},
        {"fr-FR", ".", {"oui", "i", "a"}, "Oui i a."},
        {"es-ES", ".", {"y", "i"}, "Y i."},
        {"zh-CN", "\u3002", {"你好"}, "你好\u3002"},
    };
    for (const auto& c : cases) {
        auto runs = runsOf(c.words);
        sentenceForm(runs, sentenceStyle(c.locale, c.fullStop));
        EXPECT_EQ(textOf(runs), c.written) << c.locale;
        // The full stop joins the last run; a run of its own would raise the count.
        EXPECT_EQ(runs.size(), c.words.size()) << c.locale;
    }
}

TEST(SpeechSentenceFormTest, NoRunsStayNone) {
    std::vector<TranscriptRun> runs;
    sentenceForm(runs, sentenceStyle("en-US", "."));
    EXPECT_TRUE(runs.empty());
}

} // namespace
} // namespace tavik::platform::speech
