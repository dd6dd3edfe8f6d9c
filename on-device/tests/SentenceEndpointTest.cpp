#include "Recognition/SentenceEndpoint.hpp"

#include <gtest/gtest.h>

namespace TavikOnDevice {
namespace {

using TavikServices::SampleRange;
using TavikServices::TimedText;

// Tokens 0.1 s long, one after the other from `start`.
std::vector<NemoAlignedToken> tokens(const std::vector<std::string>& pieces, double start = 0, double step = 0.1) {
    std::vector<NemoAlignedToken> out;
    for (std::size_t i = 0; i < pieces.size(); ++i)
        out.push_back({static_cast<std::int64_t>(i), pieces[i], start + step * static_cast<double>(i), 0.1});
    return out;
}

TEST(SentenceEndpoint, SentenceEndsNeedThreeLettersBeforeASingleMark) {
    struct Case {
        std::vector<std::string> pieces;
        bool ends;
    };
    const std::vector<Case> cases = {
        {{" It", " works", "."}, true},  {{" Dr", "."}, false},      {{"。"}, true},
        {{" wow!"}, true},               {{" wow!!"}, false},        {{" really", "."}, true},
        {{" 3", ".", "5"}, false},       {{" done", ".", " "}, true}, {{" e", ".g", "."}, false},
        {{" a", " b", " c", " d", " xyz", "?"}, true},
    };
    for (const Case& c : cases) {
        const auto t = tokens(c.pieces);
        std::size_t last = t.size() - 1;
        if (c.pieces.back() == " ") last -= 1; // the mark sits before a blank token
        EXPECT_EQ(SentenceEndpoint::isSentenceEnd(t, last), c.ends) << ::testing::PrintToString(c.pieces);
    }
}

TEST(SentenceEndpoint, BoundaryIsTheLatestSentenceEndCutBetweenOneSecondAndTheLimit) {
    // "Hello world." ending at 1.3 s, the next word at 2.0 s: cut 0.2 s before it.
    auto t = tokens({" Hello", " world", "."}, 1.1);
    t.push_back({9, " Next", 2.0, 0.1});
    t.push_back({10, " words", 2.1, 0.1});
    const auto found = SentenceEndpoint::boundary(t, 130000);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->samples, 28800);
    EXPECT_EQ(found->text, "Hello world.");
    EXPECT_DOUBLE_EQ(found->tokenEnd, 1.4);
    EXPECT_EQ(found->tokenCount, 3);
    EXPECT_FALSE(SentenceEndpoint::boundary(t, 28800)); // the cut must lie before the end

    // The only sentence end is followed by a word at 0.9 s: cut 11,200 < one second.
    const auto early = tokens({" One", " two", "."}, 0.5, 0.1);
    auto withNext = early;
    withNext.push_back({7, " three", 0.9, 0.1});
    EXPECT_FALSE(SentenceEndpoint::boundary(withNext, 130000));

    // The sentence end as the last non-blank token: cut 0.2 s before that token's end.
    auto last = tokens({" Good", " night", "!"}, 2.0);
    last.push_back({8, " ", 2.5, 0.1});
    const auto atEnd = SentenceEndpoint::boundary(last, 130000);
    ASSERT_TRUE(atEnd);
    EXPECT_EQ(atEnd->samples, static_cast<std::int64_t>((last[2].end() - 0.2) * 16000));
}

TEST(SentenceEndpoint, SecondPassTextTakesTheNearestSentenceEndWithinOneAndAHalfSeconds) {
    auto t = tokens({" First", " one", ".", " Second", " one", "."}, 0.0, 1.0);
    for (auto& token : t) token.duration = 0.5;
    // Sentence ends at 2.5 s and 5.5 s.
    EXPECT_EQ(SentenceEndpoint::text(t, 4.0), "First one."); // 1.5 s from both: the earlier
    EXPECT_EQ(SentenceEndpoint::text(t, 5.0), "First one. Second one.");
    EXPECT_EQ(SentenceEndpoint::text(t, 7.0), "First one. Second one."); // 1.5 s
    EXPECT_FALSE(SentenceEndpoint::text(t, 7.1));                        // 1.6 s
    EXPECT_FALSE(SentenceEndpoint::text(tokens({" no", " end"}), 0.1));
}

TEST(SentenceEndpoint, TimedWordsFollowTheTokensInsideTheRange) {
    auto t = tokens({" ", " Hi", " there"}, 0.0, 0.5);
    const SampleRange range{1000, 1000 + 16000};
    EXPECT_EQ(timedWords(t, "Hi there", range),
              (std::vector<TimedText>{{"Hi", {9000, 10600}}, {" there", {17000, 17000}}}));
    EXPECT_TRUE(timedWords(t, "Hi  there", range).empty());
    EXPECT_TRUE(timedWords({}, "", range).empty());
    EXPECT_TRUE(timedWords(tokens({" ", "  "}), "", range).empty());
    t = {{1, " early", -0.5, 0.1}};
    EXPECT_EQ(timedWords(t, "early", range), (std::vector<TimedText>{{"early", {1000, 1000}}}));
}

} // namespace
} // namespace TavikOnDevice
