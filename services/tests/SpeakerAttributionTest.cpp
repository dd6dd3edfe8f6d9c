/*
 * Checks how speech spans are turned into speaker names for captions and their translations. The
 * tests climb in layers: first who takes part in a sample range, then the reason given for that
 * range, then the splitting of a caption into fragments and runs, and last the speaker a
 * translated run takes from its source range and the JSON form of a run. Every call is a static
 * function fed with literal values, so the tests share no state and can run in any order. Ranges
 * are half-open and counted in samples.
 */
#include "Records/Json.hpp"
#include "Speakers/SpeakerAttribution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace TavikServices;
using SA = TavikServices::SpeakerAttribution;
using Reason = SA::Reason;
using Names = std::vector<std::string>;

namespace {

SpeakerSpan span(std::string speaker, std::uint64_t start, std::uint64_t end) { return SpeakerSpan{std::move(speaker), {start, end}}; }

// Fields not passed in keep their defaults; a test that needs `speakerDisabled` sets it on the
// returned caption.
Caption caption(std::string text, std::vector<TimedText> words, std::vector<SpeakerSpan> speakers, SampleRange range) {
    Caption c;
    c.text = std::move(text);
    c.words = std::move(words);
    c.speakers = std::move(speakers);
    c.range = range;
    return c;
}

} // namespace

// Shares are measured against the 6,000 samples of the range. 3,900 samples are 65%, just under
// two thirds, so A alone is not enough for a name. The two overlap cases give A 5,400 and B 2,400
// samples each, so only the length of the overlap can tell them apart: 3,000 samples (9400 to
// 12400) add B, 2,000 do not. With 90% and 70%, both are named although they overlap for 3,600
// samples.
TEST(SpeakerAttributionTest, ParticipantsByShareAndSharedSpeech) {
    struct Case {
        const char* name;
        std::vector<SpeakerSpan> spans;
        Names expected;
    };
    // Range [10000, 16000): 6,000 samples.
    const std::vector<Case> cases = {
        {"nobody", {}, {}},
        {"one clear speaker", {span("A", 10000, 16000)}, {"A"}},
        {"under two thirds", {span("A", 10000, 13900)}, {}},
        // A holds 5,400, B 2,400; their spans meet for 3,000 samples, partly before the range.
        {"overlap of 3,000 is shared speech", {span("A", 7000, 15400), span("B", 9400, 12400)}, {"A", "B"}},
        {"overlap of 2,000 is not", {span("A", 7000, 15400), span("B", 10000, 12000), span("B", 15600, 16000)}, {"A"}},
        {"5,400 and 4,200 share whatever the overlap", {span("A", 10000, 15400), span("B", 11800, 16000)}, {"A", "B"}},
        {"45% each", {span("A", 10000, 12700), span("B", 12000, 14700)}, {}},
        {"ties by label", {span("B", 10000, 16000), span("A", 10000, 16000)}, {"A", "B"}},
        {"touching spans merge", {span("A", 10000, 13000), span("A", 13000, 16000), span("B", 9000, 9000)}, {"A"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SA::participants({10000, 16000}, c.spans), c.expected) << c.name;
    // A range without samples has no shares to compare, so it names nobody even though A's span
    // covers it.
    EXPECT_EQ(SA::participants({10, 10}, {span("A", 0, 100)}), Names{});
}

TEST(SpeakerAttributionTest, ReasonOfARange) {
    struct Case {
        const char* name;
        SampleRange range;
        std::vector<SpeakerSpan> spans;
        std::vector<SampleRange> coverage;
        bool disabled;
        Reason expected;
    };
    // The order of the checks matters here. Spans are weighed before coverage and the disabled
    // flag: "one speaker" is identified although disabled, and "45% each" is not pending although
    // nothing is covered. Without spans, disabled wins over missing coverage. Coverage ranges may
    // overlap: [0, 60) and [50, 100) together fill the range, while [0, 50) alone leaves it
    // pending.
    const std::vector<Case> cases = {
        {"empty range", {5, 5}, {}, {}, false, Reason::timingUncertain},
        {"one speaker", {0, 100}, {span("A", 0, 100)}, {}, true, Reason::identified},
        {"not analysed", {0, 100}, {}, {{0, 50}}, false, Reason::pending},
        {"disabled", {0, 100}, {}, {}, true, Reason::disabled},
        {"analysed, nobody", {0, 100}, {}, {{0, 60}, {50, 100}}, false, Reason::noActivity},
        {"45% each, overlapping", {0, 100}, {span("A", 0, 45), span("B", 40, 85)}, {}, false, Reason::timingUncertain},
        {"two at once", {10000, 16000}, {span("A", 7000, 15400), span("B", 9400, 12400)}, {}, false, Reason::overlap},
        {"one after another", {0, 6000}, {span("A", 0, 3000), span("B", 3000, 6000)}, {}, false, Reason::timingUncertain},
        {"analysed but heard", {0, 6000}, {span("A", 0, 3000)}, {{0, 6000}}, true, Reason::timingUncertain},
    };
    for (const auto& c : cases) EXPECT_EQ(SA::reason(c.range, c.spans, c.coverage, c.disabled), c.expected) << c.name;
}

TEST(SpeakerAttributionTest, CaptionWithoutUsableWordsIsOneRun) {
    Caption plain = caption("Hello there", {}, {span("A", 0, 16000)}, {0, 16000});
    EXPECT_EQ(SA::original(plain), (std::vector<SA::Run>{{"Hello there", "A", Reason::identified}}));

    // With the spans gone the text still comes back as one run; only the speaker disappears, and
    // the reason explains why.
    plain.speakers.clear();
    plain.speakerDisabled = true;
    EXPECT_EQ(SA::original(plain), (std::vector<SA::Run>{{"Hello there", std::nullopt, Reason::disabled}}));

    // The timed words spell "Hello there" without the exclamation mark, so they no longer match
    // the text. The run must carry the caption's text, not the words joined together.
    Caption revised = caption("Hello there!", {{"Hello", {0, 8000}}, {" there", {8000, 16000}}}, {span("A", 0, 16000)}, {0, 16000});
    EXPECT_EQ(SA::original(revised).size(), 1u);
    EXPECT_EQ(SA::original(revised)[0].text, "Hello there!");
}

// A word whose start equals its end covers no samples and cannot earn a speaker by share. It joins
// the neighbouring fragment, the following one if it comes first. Between A and B it has no single
// owner, so it stays a fragment of its own with no speaker and the reason timingUncertain.
TEST(SpeakerAttributionTest, FragmentsFollowSpeakersAndMarksBorrowThem) {
    const std::vector<SpeakerSpan> spans{span("A", 0, 20000), span("B", 20000, 40000)};
    struct Case {
        const char* name;
        std::vector<TimedText> words;
        std::vector<SA::Fragment> expected;
    };
    const std::vector<Case> cases = {
        {"comma inside one speaker",
         {{"one", {0, 8000}}, {",", {8000, 8000}}, {" two", {8000, 16000}}},
         {{"one, two", {"A"}, {0, 16000}, Reason::identified}}},
        {"comma before the first word",
         {{"\xC2\xBF", {0, 0}}, {"one", {0, 8000}}},
         {{"\xC2\xBFone", {"A"}, {0, 8000}, Reason::identified}}},
        {"comma between speakers",
         {{"one", {8000, 16000}}, {",", {20000, 20000}}, {" two", {24000, 32000}}},
         {{"one", {"A"}, {8000, 16000}, Reason::identified},
          {",", {}, {20000, 20000}, Reason::timingUncertain},
          {" two", {"B"}, {24000, 32000}, Reason::identified}}},
    };
    // The text is joined from the words themselves, so the two always agree and the words are
    // usable.
    for (const auto& c : cases) {
        std::string text;
        for (const auto& w : c.words) text += w.text;
        EXPECT_EQ(SA::fragments(text, c.words, spans, {0, 40000}, {}, false), c.expected) << c.name;
    }
}

// B's stretch lies between two stretches of A. At 1,920 samples it is too short to trust and loses
// its speaker; at 3,200 it keeps B.
TEST(SpeakerAttributionTest, ShortInterruptionsBecomeAmbiguous) {
    for (const auto& [length, interrupted] : std::vector<std::pair<std::uint64_t, bool>>{{1920, true}, {3200, false}}) {
        const std::uint64_t b = 16000;
        // For a length of 1,920 the words cover [0, 16000), [16000, 17920) and [17920, 33920). A's
        // first span reaches 480 samples into the middle word, a quarter of it, while B covers it
        // whole.
        const std::vector<TimedText> words{{"long", {0, b}}, {" hm", {b, b + length}}, {" again", {b + length, 2 * b + length}}};
        // A's span runs on into B's short stretch.
        const std::vector<SpeakerSpan> spans{span("A", 0, b + length / 4), span("B", b, b + length),
                                             span("A", b + length, 2 * b + length)};
        auto fragments = SA::fragments("long hm again", words, spans, {0, 2 * b + length}, {}, false);
        // The short stretch stays a separate fragment in both cases instead of melting into A's
        // speech. The assertion also guards the indexing below.
        ASSERT_EQ(fragments.size(), 3u) << length;
        EXPECT_EQ(fragments[1].speakers, interrupted ? Names{} : Names{"B"}) << length;
        EXPECT_EQ(fragments[1].reason, interrupted ? Reason::ambiguous : Reason::identified) << length;
    }
}

TEST(SpeakerAttributionTest, TranslatedRunsTakeTheSpeakerOfTheirSource) {
    const Caption c = caption("one two", {{"one", {0, 8000}}, {" two", {8000, 16000}}},
                              {span("A", 0, 8000), span("B", 8000, 16000)}, {0, 16000});
    Translation t;
    t.text = "uno dos";
    t.sourceRange = SampleRange{0, 16000};
    t.runs = std::vector<TranslationRun>{{"uno", SampleRange{0, 8000}}, {" ", std::nullopt}, {"dos", SampleRange{8000, 16000}}};
    // The space has no source range and so no speaker. Translated runs carry no reason, even where
    // the speaker is missing.
    EXPECT_EQ(SA::translated(t, c), (std::vector<SA::Run>{{"uno", "A", std::nullopt}, {" ", std::nullopt, std::nullopt},
                                                          {"dos", "B", std::nullopt}}));

    // [4000, 12000) takes 4,000 samples from A and 4,000 from B, half each, so neither is named.
    Translation straddling = t;
    straddling.runs = std::vector<TranslationRun>{{"uno dos", SampleRange{4000, 12000}}};
    EXPECT_EQ(SA::translated(straddling, c)[0].speaker, std::nullopt);

    // The run's range goes 4,000 samples past the caption's end at 16000. It gets no speaker,
    // although B is the only one heard in it.
    Translation outside = t;
    outside.runs = std::vector<TranslationRun>{{"uno dos", SampleRange{8000, 20000}}};
    EXPECT_EQ(SA::translated(outside, c)[0].speaker, std::nullopt);

    // Runs that do not spell the text: one run with the whole translation's speaker.
    Caption single = c;
    single.speakers = {span("A", 0, 16000)};
    Translation broken = t;
    broken.runs = std::vector<TranslationRun>{{"uno", std::nullopt}};
    EXPECT_EQ(SA::translated(broken, single), (std::vector<SA::Run>{{"uno dos", "A", std::nullopt}}));
    // Without runs and without a source range nothing ties the translation to the audio, so it has
    // no speaker even though A fills the whole caption.
    broken.runs.reset();
    broken.sourceRange.reset();
    EXPECT_EQ(SA::translated(broken, single), (std::vector<SA::Run>{{"uno dos", std::nullopt, std::nullopt}}));
}

// Empty optionals are left out of the JSON rather than written as null. Reasons travel in snake
// case, and decoding refuses the enumerator's own spelling. The text is the one field shown to be
// required.
TEST(SpeakerAttributionTest, RunJson) {
    EXPECT_EQ(toJsonText(SA::Run{"hi", std::nullopt, std::nullopt}), R"({"text":"hi"})");
    EXPECT_EQ(toJsonText(SA::Run{"hi", "A", Reason::noActivity}), R"({"text":"hi","speaker":"A","reason":"no_activity"})");
    EXPECT_EQ(decodeJsonText<SA::Run>(R"({"text":"hi","reason":"timing_uncertain"})"),
              (SA::Run{"hi", std::nullopt, Reason::timingUncertain}));
    EXPECT_THROW(decodeJsonText<SA::Run>(R"({"text":"hi","reason":"noActivity"})"), JsonError);
    EXPECT_THROW(decodeJsonText<SA::Run>(R"({"speaker":"A"})"), JsonError);
}
