/*
 * Checks how verification lanes, each a locale with its transcript and confidence, lead to one
 * decision: accepted with a locale, insufficient, or outside. A scripted identifier gives fixed
 * language scores for a few transcripts, so the outcomes depend on the lanes, the hint and the
 * thresholds alone. The first test runs whole decisions from a table; the second looks at the
 * helpers that identify or confirm a single transcript and reduce a locale to its base language.
 */
#include <gtest/gtest.h>

#include "SystemSpeech/SelectionDecision.hpp"

using namespace TavikServices;
using tavik::platform::language::FakeLanguageIdentifier;
using Outcome = LanguageSelectionDecision::Outcome;
using Status = VerificationLane::Status;

namespace {

// `mean` is the confidence that the 0.9 and 0.85 limits in the table refer to. The default
// coverage of 0.8 is enough for a foreign transcript to count, which 0.3 is not.
VerificationLane completed(std::string locale, std::string text, double mean, double coverage = 0.8) {
    return VerificationLane{std::move(locale), Status::completed, std::move(text), mean, 4, coverage, 1.0, std::nullopt};
}
// A lane without transcript or confidence. The status still matters: next to a strong match, a
// timed-out or unfinished lane blocks the decision, while an empty one lets the other lane win.
VerificationLane ended(std::string locale, Status status) {
    return VerificationLane{std::move(locale), status, "", std::nullopt, 0, 0, 1.0, std::nullopt};
}

// Transcripts and what the identifier makes of them.
const std::string english = "the weather is nice today";
const std::string french = "il fait beau aujourd'hui";
const std::string german = "das wetter ist heute schön";
const std::string chinese = "今天天气很好我们去公园";
const std::string twoWords = "weather today";

// Scores are looked up by the exact transcript. The two-word text scores 0.99, so when it is not
// identified the score cannot be the cause.
FakeLanguageIdentifier identifier() {
    FakeLanguageIdentifier fake;
    fake.answers[english] = {{"en", 0.97}, {"fr", 0.02}};
    fake.answers[french] = {{"fr", 0.96}, {"en", 0.03}};
    fake.answers[german] = {{"de", 0.95}, {"en", 0.01}};
    fake.answers[chinese] = {{"zh", 0.95}};
    fake.answers[twoWords] = {{"en", 0.99}};
    return fake;
}

} // namespace

// Neighbouring rows mostly differ in one factor, which shows what tips the decision.
TEST(SelectionDecisionTest, DecisionTable) {
    const auto fake = identifier();
    struct Case {
        const char* name;
        std::vector<VerificationLane> lanes;
        // Both rows that expect `outside` set this; the same lanes without it are insufficient. It
        // also turns off the close race: 0.80 against 0.75 with an excluded rival is accepted
        // without the hint and insufficient with it.
        bool outsideHint;
        LanguageSelectionDecision expected;
    };
    // Neither of these outcomes names a locale; accepted does.
    const LanguageSelectionDecision insufficient{Outcome::insufficient, std::nullopt};
    const LanguageSelectionDecision outside{Outcome::outside, std::nullopt};
    // Confidence alone does not settle a row. A lead of 0.90 over 0.75 wins outright, but 0.80
    // over 0.75 wins only if the rival's own transcript speaks against its locale: the English
    // text scores fr at 0.02, so fr-FR is excluded, while the German text scores de at 0.95, so
    // de-DE is not. In the same way fr-FR at 0.95 is refused because its transcript is English,
    // although en-US at 0.95 is accepted.
    const Case cases[] = {
        {"a timed-out lane next to a perfect match", {completed("en-US", english, 0.99), ended("fr-FR", Status::timeout)}, false, insufficient},
        {"an unfinished lane", {completed("en-US", english, 0.99), ended("fr-FR", Status::unfinished)}, false, insufficient},
        {"a completed lane without confidence", {completed("en-US", english, 0.99), VerificationLane{"fr-FR", Status::completed, french, std::nullopt, 0, 0.5, 1, std::nullopt}}, false, insufficient},
        {"one usable lane reaching 0.9", {completed("en-US", english, 0.95), ended("fr-FR", Status::empty)}, false, {Outcome::accepted, "en-US"}},
        {"one usable lane below 0.9 and below the confirmed 0.85", {completed("en-US", english, 0.84), ended("fr-FR", Status::empty)}, false, insufficient},
        {"clear lead without hint", {completed("en-US", english, 0.9), completed("fr-FR", english, 0.75)}, false, {Outcome::accepted, "en-US"}},
        {"close race won when the rival's transcript excludes its locale",
         {completed("fr-FR", english, 0.75), completed("en-US", english, 0.80)}, false, {Outcome::accepted, "en-US"}},
        {"close race lost when the rival is not excluded",
         {completed("de-DE", german, 0.75), completed("en-US", english, 0.80)}, false, insufficient},
        {"close race is skipped with the hint", {completed("fr-FR", english, 0.75), completed("en-US", english, 0.80)}, true, insufficient},
        {"a confident foreign transcript without hint", {completed("en-US", german, 0.8), completed("fr-FR", german, 0.8)}, false, insufficient},
        {"a confident foreign transcript with hint", {completed("en-US", german, 0.8), completed("fr-FR", german, 0.8)}, true, outside},
        {"foreign with hint but another confident lane is not", {completed("en-US", german, 0.8), completed("fr-FR", french, 0.75)}, true, insufficient},
        {"foreign with too little coverage", {completed("en-US", german, 0.8, 0.3), completed("fr-FR", german, 0.8, 0.3)}, true, insufficient},
        {"every lane empty with hint", {ended("en-US", Status::empty), ended("fr-FR", Status::empty)}, true, outside},
        {"every lane empty without hint", {ended("en-US", Status::empty), ended("fr-FR", Status::empty)}, false, insufficient},
        {"zh transcript serves a yue locale", {completed("yue", chinese, 0.95), completed("zh-CN", chinese, 0.8)}, false, {Outcome::accepted, "yue"}},
        {"zh does not confirm zh-CN next to yue", {completed("zh-CN", chinese, 0.9), completed("yue", chinese, 0.85)}, true, insufficient},
        {"two words are never identified but may be accepted", {completed("en-US", twoWords, 0.95), ended("fr-FR", Status::empty)}, false, {Outcome::accepted, "en-US"}},
        {"five letters are never accepted directly", {completed("en-US", "hello", 0.99), ended("fr-FR", Status::empty)}, false, insufficient},
        {"direct acceptance vetoed by a confirmed other language", {completed("fr-FR", english, 0.95), ended("en-US", Status::empty)}, false, insufficient},
        {"confirmed acceptance when direct fails on the margin",
         {completed("en-US", english, 0.88), completed("fr-FR", french, 0.72)}, true, {Outcome::accepted, "en-US"}},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(decideLanguage(c.lanes, c.outsideHint, fake), c.expected) << c.name;
}

// Identifying is stricter than confirming: the same two words yield no language from
// identifyTranscript but "en" from confirmTranscript.
TEST(SelectionDecisionTest, IdentificationNeedsLettersWordsAndALead) {
    FakeLanguageIdentifier fake = identifier();
    // Four words are enough, but 0.5 against 0.45 is a lead of just 0.05, so neither language is
    // taken.
    fake.answers["one two three four"] = {{"en", 0.5}, {"de", 0.45}};
    EXPECT_EQ(identifyTranscript("one two three four", "en-US", fake).language, std::nullopt); // no clear leader
    EXPECT_EQ(identifyTranscript(twoWords, "en-US", fake).language, std::nullopt);             // two words
    auto match = identifyTranscript(english, "en-US", fake);
    EXPECT_TRUE(match.matchesLocale);
    EXPECT_EQ(match.language, "en");
    auto excluded = identifyTranscript(english, "fr-FR", fake); // fr at 0.02
    EXPECT_TRUE(excluded.excludesLocale);
    // German is missing from the scores altogether. That is no evidence against it, unlike French,
    // which is listed with a very low score.
    auto unlisted = identifyTranscript(english, "de-DE", fake);
    EXPECT_FALSE(unlisted.excludesLocale);
    EXPECT_EQ(confirmTranscript(twoWords, fake), "en"); // no word count here
    // Empty parts around hyphens are skipped, so the first part with letters is the code; hyphens
    // alone give none.
    EXPECT_EQ(baseLanguageCode("-zh--CN"), "zh");
    EXPECT_EQ(baseLanguageCode("--"), std::nullopt);
}
