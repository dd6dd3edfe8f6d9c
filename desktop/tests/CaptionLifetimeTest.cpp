/*
 * Drives the record of visible captions with hand-written snapshots and times in seconds, and
 * checks what is displayed, expired and kept in the history. update() merges a snapshot and
 * refreshes the clocks of what changed, nextExpiry() tells the next deadline, and expire() removes
 * what has reached it. The caller passes the time in, and in these tests a caption past its
 * deadline remains until expire() is called.
 */
#include "captions/CaptionLifetime.hpp"

#include <gtest/gtest.h>

#include "CaptionTestSupport.hpp"

using namespace CaptionTest;
using TavikDesktop::CaptionLifetime;
using Texts = std::vector<std::string>;

namespace {

// Separates a caption displayed with an empty translation, "", from one with no translation,
// nullopt. The segment must be on screen, since at() throws otherwise.
std::optional<std::string> shownTranslation(const CaptionLifetime& lifetime, std::uint64_t segment) {
    const auto& displayed = lifetime.entries.at(key(segment)).displayed;
    return displayed ? std::optional<std::string>(displayed->text) : std::nullopt;
}

} // namespace

TEST(CaptionLifetimeTest, LingerDeadlines) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, Caption>> updates;
        // The first two deadlines are 100 + 5 and, for partial text, two seconds more. A
        // translation at 109 extends the deadline to 112, short of a full linger of 109 + 5 = 114.
        // That caption is still there at 109, past 105, because no expire() runs in between.
        double expectedDeadline;
    } cases[] = {
        {"settled caption", {{100, caption(1, "hello")}}, 105},
        {"partial caption", {{100, caption(1, "hello", "partial")}}, 107},
        {"translation later", {{100, caption(1, "hello")}, {109, translated(caption(1, "hello"), "你好")}}, 112},
    };
    for (const auto& c : cases) {
        CaptionLifetime lifetime;
        for (const auto& [now, update] : c.updates) lifetime.update(snapshot({update}), now, 5);
        EXPECT_EQ(lifetime.nextExpiry(5), c.expectedDeadline) << c.name;
        lifetime.expire(c.expectedDeadline - 0.1, 5);
        EXPECT_EQ(lifetime.entries.size(), 1u) << c.name;
        const auto version = lifetime.version;
        lifetime.expire(c.expectedDeadline, 5);
        EXPECT_TRUE(lifetime.entries.empty()) << c.name;
        EXPECT_EQ(lifetime.version, version + 1) << c.name;
        // The key alone would not do: the identity stored with it tells a later update whether
        // this is the same caption or a new one under the same key.
        EXPECT_EQ(lifetime.expired.at(key(1)), (CaptionLifetime::Identity{1, 1})) << c.name;
        EXPECT_EQ(lifetime.history.size(), 1u) << c.name;
    }
}

TEST(CaptionLifetimeTest, AnUnchangedCaptionLeavesAfterThirtySecondsWhileOthersStay) {
    CaptionLifetime lifetime;
    lifetime.update(snapshot({caption(1, "still"), caption(2, "a")}), 100, 8);
    // Caption 2 changes each time and would be due at 128 + 8 = 136; caption 1 has been unchanged
    // since 100 and is due at 130, the earlier of the two.
    for (double now : {110.0, 120.0, 128.0})
        lifetime.update(snapshot({caption(1, "still"), caption(2, "a" + std::to_string(now))}), now, 8);
    EXPECT_EQ(lifetime.nextExpiry(8), 130);
    lifetime.expire(130, 8);
    EXPECT_EQ(texts(lifetime.displayedCaptions()), Texts{"a128.000000"});
    EXPECT_TRUE(lifetime.expired.count(key(1)));

    // Expired under the same identity: it stays off screen even when its text changes ...
    lifetime.update(snapshot({caption(1, "still, changed"), caption(2, "a128.000000")}), 131, 8);
    EXPECT_EQ(lifetime.entries.count(key(1)), 0u);
    // ... and comes back as a new caption under a new ordinal.
    Caption renewed = caption(1, "renewed");
    renewed.ordinal = 9;
    lifetime.update(snapshot({renewed}), 132, 8);
    EXPECT_EQ(texts(lifetime.displayedCaptions()), Texts{"renewed"});
}

TEST(CaptionLifetimeTest, LingerZeroNeverExpiresByTime) {
    CaptionLifetime lifetime;
    lifetime.update(snapshot({caption(1, "forever")}), 100, 0);
    lifetime.update(snapshot({caption(1, "forever")}), 200, 0);
    EXPECT_EQ(lifetime.nextExpiry(0), std::nullopt);
    // A linger of zero also switches off the thirty-second limit: at 1000 the text has been
    // unchanged for 900 seconds.
    lifetime.expire(1000, 0);
    EXPECT_EQ(lifetime.entries.size(), 1u);
}

TEST(CaptionLifetimeTest, SpeechActivityKeepsALiveSessionOnScreen) {
    struct Case {
        std::uint32_t source;
        std::uint64_t session;
        // The caption arrives at 98, the starting value of lastOriginal. Speech at 99.5 counts
        // when reported at 100, but not at 101, when it is 1.5 seconds old; speech at 100.5 lies
        // ahead of now and is ignored, as is another session or source. Speech at 97 cannot move
        // the value back from 98.
        double at, now, expected;
    } cases[] = {
        {0, 1, 99.5, 100, 99.5}, {0, 1, 99.5, 101, 98}, {0, 1, 100.5, 100, 98}, {0, 2, 99.5, 100, 98}, {1, 1, 99.5, 100, 98},
        {0, 1, 97, 97.5, 98},
    };
    for (const auto& c : cases) {
        CaptionLifetime lifetime;
        lifetime.update(snapshot({caption(1, "talking")}), 98, 5);
        const auto version = lifetime.version;
        lifetime.noteSpeechActivity(c.source, c.session, c.at, c.now);
        EXPECT_EQ(lifetime.lastOriginal, c.expected) << c.at << " reported at " << c.now;
        // Speech moves a deadline, not the content, so the version stays.
        EXPECT_EQ(lifetime.version, version);
    }
}

TEST(CaptionLifetimeTest, HistoryLimit) {
    CaptionLifetime lifetime;
    // Limits are clamped to the range 1 to 200, and setting the value already in force does not
    // count as a change.
    lifetime.limitHistory(0);
    EXPECT_EQ(lifetime.historyLimit, 1);
    lifetime.limitHistory(500);
    EXPECT_EQ(lifetime.historyLimit, 200);
    const auto version = lifetime.version;
    lifetime.limitHistory(200);
    EXPECT_EQ(lifetime.version, version);

    lifetime.limitHistory(1);
    Caption late = caption(1, "shown first, ordered last");
    // Snapshot position and ordinal would both put this caption first; its presentation order puts
    // it last, so with room for one it is the one that stays, and the other two are marked
    // expired.
    late.presentationOrder = 10;
    lifetime.update(snapshot({late, caption(2, "b"), caption(3, "c")}), 100, 5);
    EXPECT_EQ(texts(lifetime.displayedCaptions()), Texts{"shown first, ordered last"});
    EXPECT_TRUE(lifetime.expired.count(key(2)) && lifetime.expired.count(key(3)));
    EXPECT_EQ(lifetime.history.size(), 1u);
}

TEST(CaptionLifetimeTest, MembershipWithholdingAndBlankText) {
    CaptionLifetime lifetime;
    lifetime.update(snapshot({caption(1, "one"), caption(2, " \n")}), 100, 5);
    EXPECT_EQ(texts(lifetime.displayedCaptions()), Texts{"one"});
    EXPECT_EQ(lifetime.history.count(key(2)), 0u);

    EngineSnapshot held = snapshot({caption(1, "one")});
    held.withheldCaptions = std::vector<CaptionKey>{key(1)};
    lifetime.update(held, 101, 5);
    EXPECT_TRUE(lifetime.entries.empty());
    EXPECT_TRUE(lifetime.history.empty());
    // Withholding takes the caption off screen and out of the history without marking it expired;
    // such a mark would keep the same caption from coming back at 102.
    EXPECT_TRUE(lifetime.expired.empty());
    lifetime.update(snapshot({caption(1, "one")}), 102, 5);
    EXPECT_EQ(texts(lifetime.displayedCaptions()), Texts{"one"});

    // Projections and retained captions refresh an entry but never create one.
    EngineSnapshot projected = snapshot({});
    // The three members reach the history, while the display keeps just caption 1, which was
    // already an entry.
    projected.captionMembers = std::vector<CaptionKey>{key(1), key(3), key(4)};
    projected.captionProjections = std::vector<Caption>{caption(1, "one, projected"), caption(3, "three")};
    projected.retainedCaptions = std::vector<Caption>{caption(4, "four")};
    lifetime.update(projected, 103, 5);
    EXPECT_EQ(texts(lifetime.displayedCaptions()), Texts{"one, projected"});
    EXPECT_EQ(lifetime.history.size(), 3u);
}

TEST(CaptionLifetimeTest, PartialGrowthRefreshesTheClocks) {
    CaptionLifetime lifetime;
    lifetime.update(snapshot({caption(1, "same words", "partial")}), 100, 5);
    Caption longer = caption(1, "same words", "partial");
    // The text is unchanged, but a partial caption whose range has grown counts as changed.
    // Sending the same range again at 104 does not, so the time stays at 103.
    longer.range.end += 1600;
    lifetime.update(snapshot({longer}), 103, 5);
    EXPECT_EQ(lifetime.entries.at(key(1)).changed, 103);
    EXPECT_EQ(lifetime.lastOriginal, 103);
    EXPECT_TRUE(lifetime.pending);
    lifetime.update(snapshot({longer}), 104, 5);
    EXPECT_EQ(lifetime.entries.at(key(1)).changed, 103);
}

TEST(CaptionLifetimeTest, DisplayedTranslations) {
    CaptionLifetime lifetime;
    lifetime.update(snapshot({translated(caption(1, "hello"), "你好")}), 100, 5);
    EXPECT_EQ(shownTranslation(lifetime, 1), "你好");

    // Re-translation of the current text on its way: the previous one stays.
    Caption retranslating = caption(1, "hello");
    retranslating.translationAttempt = TranslationAttempt{8, 1, "zh-CN", "pending", std::nullopt};
    lifetime.update(snapshot({retranslating}), 101, 5);
    EXPECT_EQ(shownTranslation(lifetime, 1), "你好");
    EXPECT_TRUE(lifetime.pending);
    // The attempt now refers to revision 2 while the caption's text is at revision 1, so the
    // previous translation is no longer kept.
    retranslating.translationAttempt->sourceRevision = 2;
    lifetime.update(snapshot({retranslating}), 102, 5);
    EXPECT_EQ(shownTranslation(lifetime, 1), std::nullopt);

    // Punctuation alone is not shown; a failed translation keeps the one before.
    lifetime.update(snapshot({translated(caption(1, "hello"), "你好")}), 103, 5);
    lifetime.update(snapshot({translated(caption(1, "hello"), "……")}), 104, 5);
    EXPECT_EQ(shownTranslation(lifetime, 1), std::nullopt);
    lifetime.update(snapshot({translated(caption(1, "hello"), "你好")}), 105, 5);
    Caption failed = translated(caption(1, "hello"), "err");
    failed.translation->error = "timeout";
    lifetime.update(snapshot({failed}), 106, 5);
    EXPECT_EQ(shownTranslation(lifetime, 1), "你好");

    // A managed translation shows as it is, for the same target only.
    Caption managed = translated(caption(1, "hello"), "");
    managed.translation->managed = true;
    lifetime.update(snapshot({managed}), 107, 5);
    // An empty string, not nullopt: a managed translation counts as displayed even when it has no
    // text.
    EXPECT_EQ(shownTranslation(lifetime, 1), "");

    // A new target clears what is shown; the history keeps only translations of the new target.
    lifetime.update(snapshot({translated(caption(1, "hello"), "你好"), translated(caption(2, "bye"), "au revoir", "fr-FR")}), 108, 5);
    EXPECT_EQ(lifetime.history.at(key(1)).translation->text, "你好");
    EXPECT_FALSE(lifetime.history.at(key(2)).translation);
    lifetime.update(snapshot({caption(1, "hello"), caption(2, "bye")}, "fr-FR"), 109, 5);
    EXPECT_EQ(shownTranslation(lifetime, 1), std::nullopt);
    EXPECT_FALSE(lifetime.history.at(key(1)).translation);
    lifetime.update(snapshot({caption(1, "hello")}, std::nullopt), 110, 5);
    EXPECT_FALSE(lifetime.history.at(key(1)).translation);
}

TEST(CaptionLifetimeTest, AReplacementStartsWithTheReplacedTranslation) {
    CaptionLifetime lifetime;
    lifetime.update(snapshot({translated(caption(1, "hel"), "你"), translated(caption(2, "lo"), "好")}), 100, 5);
    Caption merged = caption(3, "hello");
    merged.translationAttempt = TranslationAttempt{9, 1, "zh-CN", "pending", std::nullopt};
    EngineSnapshot replaced = snapshot({merged});
    // Caption 3 takes the place of captions 1 and 2. While its own translation is pending it shows
    // that of the last one replaced, not the two joined.
    replaced.captionReplacements = std::vector<TavikServices::CaptionReplacement>{{key(3), {key(1), key(2)}}};
    lifetime.update(replaced, 101, 5);
    EXPECT_EQ(shownTranslation(lifetime, 3), "好");
}
