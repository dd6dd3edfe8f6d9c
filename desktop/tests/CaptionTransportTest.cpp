/*
 * Checks two parts of sending captions: which differences go into a message, and when a
 * publication takes place. The transport compares captions with the accepted baseline and returns
 * a candidate holding a delta and the baseline that would follow; accept() then makes that one
 * current. A candidate that is not accepted leaves the baseline alone, so a refused message can be
 * built again. The publication gathers repeated requests into one block on a loop that the test
 * runs by hand.
 */
#include "captions/CaptionPublication.hpp"
#include "captions/CaptionTransport.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "CaptionTestSupport.hpp"
#include "Records/RecordCoding.hpp"

using namespace CaptionTest;
using TavikDesktop::CaptionDelta;
using TavikDesktop::CaptionPublication;
using TavikDesktop::CaptionTransport;
using Captions = std::vector<Caption>;

namespace {

std::vector<CaptionKey> keysOf(const std::vector<CaptionDelta::Entry>& entries) {
    std::vector<CaptionKey> keys;
    for (const auto& entry : entries) keys.push_back(entry.caption.key);
    return keys;
}

// Builds, accepts and returns the delta of one publication.
std::optional<CaptionDelta> publish(CaptionTransport& transport, std::uint64_t generation, const Captions& captions,
                                    std::optional<std::string> target = "zh-CN") {
    // The last two flags ask for speaker styles and for a full replacement.
    auto candidate = transport.candidate(generation, captions, target, false, false);
    transport.accept(candidate);
    return candidate.delta;
}

} // namespace

TEST(CaptionTransportTest, FirstMessageOfAGenerationIsAFullReplacement) {
    CaptionTransport transport;
    auto delta = publish(transport, 1, {caption(1, "a"), caption(2, "b")});
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->baseVersion, std::nullopt);
    EXPECT_EQ(delta->version, 1u);
    EXPECT_EQ(delta->order, (std::vector<CaptionKey>{key(1), key(2)}));
    EXPECT_EQ(keysOf(delta->upserts), delta->order);
    EXPECT_EQ(TavikServices::toJsonText(*delta).rfind("{\"version\":1,\"target\":\"zh-CN\",\"order\":[{\"source\":0,\"epoch\":1,\"segment\":1}", 0), 0u);

    // The same captions again: nothing to send, the baseline stays.
    auto same = transport.candidate(1, Captions{caption(1, "a"), caption(2, "b")}, "zh-CN", false, false);
    EXPECT_FALSE(same.delta);
    EXPECT_EQ(same.baseline->version, 1u);

    // A new generation discards the baseline.
    auto fresh = publish(transport, 2, {caption(1, "a")});
    EXPECT_EQ(fresh->baseVersion, std::nullopt);
    EXPECT_EQ(fresh->version, 1u);
}

TEST(CaptionTransportTest, DeltasCarryOnlyWhatChanged) {
    // The cases start from a and b accepted as version 1. Upserts hold new or changed captions; a
    // removal or a move shows in the order alone, so absence from the order is the sole sign that
    // a caption is gone.
    struct Case {
        const char* name;
        Captions captions;
        std::optional<std::string> target;
        std::vector<CaptionKey> order;
        std::vector<CaptionKey> upserts;
    } cases[] = {
        {"one changed", {caption(1, "a"), caption(2, "b!")}, "zh-CN", {key(1), key(2)}, {key(2)}},
        {"target only", {caption(1, "a"), caption(2, "b")}, "fr-FR", {key(1), key(2)}, {}},
        {"removed", {caption(2, "b")}, "zh-CN", {key(2)}, {}},
        {"reordered", {caption(2, "b"), caption(1, "a")}, "zh-CN", {key(2), key(1)}, {}},
        {"added", {caption(1, "a"), caption(2, "b"), caption(3, "c")}, "zh-CN", {key(1), key(2), key(3)}, {key(3)}},
    };
    for (const auto& c : cases) {
        CaptionTransport transport;
        publish(transport, 1, {caption(1, "a"), caption(2, "b")});
        auto delta = publish(transport, 1, c.captions, c.target);
        ASSERT_TRUE(delta) << c.name;
        EXPECT_EQ(delta->baseVersion, 1u) << c.name;
        EXPECT_EQ(delta->version, 2u) << c.name;
        EXPECT_EQ(delta->target, c.target) << c.name;
        EXPECT_EQ(delta->order, c.order) << c.name;
        EXPECT_EQ(keysOf(delta->upserts), c.upserts) << c.name;
    }
}

TEST(CaptionTransportTest, RefusedDeltaThenAcceptedFullReplacement) {
    CaptionTransport transport;
    publish(transport, 1, {caption(1, "a")});
    publish(transport, 1, {caption(1, "a+")});
    ASSERT_EQ(transport.baseline()->version, 2u);

    // Built but not accepted, so the baseline remains at version 2 and the next candidate is again
    // compared with it.
    auto refused = transport.candidate(1, Captions{caption(1, "a++")}, "zh-CN", false, false);
    EXPECT_EQ(refused.delta->baseVersion, 2u);
    auto full = transport.candidate(1, Captions{caption(1, "a++")}, "zh-CN", false, true);
    EXPECT_EQ(full.delta->baseVersion, std::nullopt);
    // A forced full replacement drops the base version but goes on counting, 2 to 3, unlike a new
    // generation, which restarts at 1.
    EXPECT_EQ(full.delta->version, 3u);
    EXPECT_EQ(full.delta->upserts.size(), 1u);
    transport.accept(full);
    EXPECT_EQ(transport.baseline()->version, 3u);

    // Without an engine snapshot there is nothing to send and the baseline stays.
    auto empty = transport.candidate(1, std::nullopt, std::nullopt, false, false);
    EXPECT_FALSE(empty.delta);
    transport.accept(empty);
    EXPECT_EQ(transport.baseline()->version, 3u);
}

TEST(CaptionTransportTest, SpeakerStylesCarryTheAttributedRuns) {
    using TavikServices::SpeakerAttribution;
    Caption spoken = caption(1, "a");
    spoken.speakers = {{"S1", spoken.range}};
    const Caption withTranslation = translated(caption(2, "b"), "乙");
    CaptionTransport transport;
    auto styled = transport.candidate(1, Captions{spoken, withTranslation}, "zh-CN", true, false);
    const auto& first = styled.delta->upserts[0].style;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->key, key(1));
    EXPECT_EQ(first->translationRequestId, std::nullopt);
    EXPECT_TRUE(first->translation.empty());
    EXPECT_EQ(first->original, SpeakerAttribution::original(spoken));
    const auto& second = styled.delta->upserts[1].style;
    // 7 is the request id that the translation() helper sets; the style repeats it, which ties the
    // runs to that translation.
    EXPECT_EQ(second->translationRequestId, 7u);
    EXPECT_EQ(second->translation, SpeakerAttribution::translated(*withTranslation.translation, withTranslation));
    EXPECT_FALSE(second->translation.empty());
    transport.accept(styled);

    // Turning styles off re-sends every caption.
    auto off = transport.candidate(1, Captions{spoken, withTranslation}, "zh-CN", false, false);
    // Neither text changed, but the accepted entries include styles, so both differ from their
    // unstyled form.
    EXPECT_EQ(off.delta->upserts.size(), 2u);
    EXPECT_FALSE(off.delta->upserts[0].style);
}

TEST(CaptionPublicationTest, CaptionChangesCoalesceIntoOnePublication) {
    std::deque<CaptionPublication::Block> loop;
    auto publication = std::make_shared<CaptionPublication>([&](CaptionPublication::Block block) { loop.push_back(std::move(block)); });
    auto run = [&] {
        while (!loop.empty()) {
            // Taken off the queue before it runs, so a block that posts another one does not
            // disturb the removal.
            auto block = std::move(loop.front());
            loop.pop_front();
            block();
        }
    };
    int state = 0;
    std::vector<int> published;
    // Reads state when it runs, not when it is scheduled: the three requests below lead to one
    // publication with the last value, 3.
    auto publish = [&] { published.push_back(state); };

    for (int i = 1; i <= 3; ++i) {
        state = i;
        publication->schedule(publish);
    }
    run();
    EXPECT_EQ(published, std::vector<int>{3});

    // An immediate change publishes itself; the scheduled block then does nothing.
    publication->schedule(publish);
    publication->invalidate();
    run();
    EXPECT_EQ(published.size(), 1u);

    // schedule, invalidate, schedule: only the second block publishes.
    published.clear();
    publication->schedule([&] { published.push_back(1); });
    // The first block can still be in the loop when the second request is made, so it has to
    // recognise that it is outdated; otherwise a 1 or a second message would be published.
    publication->invalidate();
    publication->schedule([&] { published.push_back(2); });
    run();
    EXPECT_EQ(published, std::vector<int>{2});

    // Gone before its turn: nothing.
    publication->schedule([&] { published.push_back(3); });
    publication.reset();
    // A block left in the loop outlives the publication and must not use it when its turn comes.
    run();
    EXPECT_EQ(published, std::vector<int>{2});
}
