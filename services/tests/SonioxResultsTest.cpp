/*
 * Follows recognised tokens from raw timestamps to the transcript events shown to a user. Times
 * arrive in milliseconds relative to a stream and become sample positions at 16 samples per
 * millisecond, offset by the stream's origin and checked against the audio sent.
 * SonioxTokenBoundary filters out words already covered, SonioxHandoff collects replies, and
 * SonioxResults turns replies into numbered segments. These objects carry state from call to call,
 * so the order of the calls within a test matters. Replacing a stream calls for rebase() before
 * its replies are applied.
 */
#include "Soniox/SonioxResults.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "Foundation/ServiceError.hpp"
#include "ServiceTestSupport.hpp"

using namespace TavikServices;

namespace {

SonioxToken token(std::string text, bool final, std::optional<double> start = {}, std::optional<double> end = {},
                  std::optional<std::string> language = {}, std::optional<std::string> speaker = {}) {
    return SonioxToken{std::move(text), final, start, end, std::move(language), std::move(speaker)};
}

// `tokens` is set even when the list is empty, so reply({}, 250) is a reply with an empty token
// list and some progress, not one without the member.
SonioxResponse reply(std::vector<SonioxToken> tokens, std::optional<double> finalMs = {}) {
    SonioxResponse response;
    response.tokens = std::move(tokens);
    response.final_audio_proc_ms = finalMs;
    return response;
}

// Checks the code here so that callers need to compare only the message.
std::string protocolMessage(const std::function<void()>& body) {
    ServiceError error = TavikServices::testing::serviceErrorOf(body);
    EXPECT_EQ(error.code(), "soniox_protocol");
    return error.message();
}

} // namespace

TEST(SonioxTimestamps, MillisecondsBecomePositionsWithinTheSentAudio) {
    // 2001 ms is sample 32016, slightly past the 32000 sent, and is clamped; 2001.5 ms, sample
    // 32024, is refused below. Small overshoots are thus tolerated and larger ones are errors.
    EXPECT_EQ(sonioxPosition(2001, 0, 32000), 32000u);
    // 0.03125 ms is half a sample and rounds up to 1.
    EXPECT_EQ(sonioxPosition(0.03125, 0, 32000), 1u);
    // Negative zero counts as zero, although -1.0 is refused.
    EXPECT_EQ(sonioxPosition(-0.0, 100, 32000), 100u);
    // 1000 ms is 16000 samples, added to the stream's origin of 16000.
    EXPECT_EQ(sonioxPosition(1000, 16000, 64000), 32000u);
    for (double bad : {2001.5, -1.0, std::nan(""), HUGE_VAL})
        EXPECT_EQ(protocolMessage([&] { sonioxPosition(bad, 0, 32000); }),
                  "Soniox returned a timestamp outside the submitted audio")
            << bad;
}

TEST(SonioxTokenBoundary, TokensAtOrBeforeTheFloorAreDroppedAndStraddlersWaitInStrictMode) {
    SonioxTokenBoundary base;
    // Sample 16000 is 1000 ms. filter() changes the boundary it is called on, so each case below
    // starts from its own copy of this one.
    base.floor = 16000;
    // 900 to 1100 ms covers samples 14400 to 17600, on both sides of the floor. The lenient mode
    // keeps such a word; the strict one throws SonioxBoundaryPending.
    std::vector<SonioxToken> straddling{token("word", true, 900, 1100)};
    SonioxTokenBoundary lenient = base;
    EXPECT_EQ(lenient.filter(straddling, 0, 32000, false), straddling);
    SonioxTokenBoundary strict = base;
    EXPECT_THROW(strict.filter(straddling, 0, 32000, true), SonioxBoundaryPending);
    SonioxTokenBoundary atFloor = base;
    // Ending exactly on the floor counts as old, so even strict mode drops the word instead of
    // waiting.
    EXPECT_TRUE(atFloor.filter({token("old", true, 900, 1000)}, 0, 32000, true).empty());

    // Untimed tokens wait for their timed neighbour and share its fate.
    SonioxTokenBoundary waiting = base;
    // "b" ends at sample 19200, past the floor, so it is kept and brings the untimed "a" with it
    // in the original order.
    auto kept = waiting.filter({token("a", true), token("b", true, 1100, 1200)}, 0, 32000, false);
    EXPECT_EQ(kept, (std::vector<SonioxToken>{token("a", true), token("b", true, 1100, 1200)}));
    SonioxTokenBoundary dropped = base;
    // Here "b" ends at sample 14400 and is dropped, and the untimed "a" goes with it. "c" has no
    // kept word to attach to and is not returned either.
    EXPECT_TRUE(dropped.filter({token("a", true), token("b", true, 800, 900), token("c", true)}, 0, 32000, false).empty());
}

TEST(SonioxTokenBoundary, ControlTokensPassOnlyAfterAKeptWord) {
    SonioxTokenBoundary boundary;
    boundary.floor = 16000;
    // "new" is kept, so "<end>" may follow it. Passing the control token then resets both flags,
    // which sets up the second half of the test.
    auto out = boundary.filter({token("new", true, 1100, 1200), token("<end>", true)}, 0, 32000, false);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_FALSE(boundary.bodyKept);
    EXPECT_FALSE(boundary.previousKept);
    // No kept word since that control token: the next one is dropped with the waiting untimed tokens.
    EXPECT_TRUE(boundary.filter({token("x", true), token("<fin>", true)}, 0, 32000, false).empty());
    EXPECT_TRUE(boundary.prefix.empty());
}

TEST(SonioxTokenBoundary, NonFinalTokensNeverMoveTheBoundary) {
    SonioxTokenBoundary boundary;
    boundary.floor = 16000;
    std::vector<SonioxToken> partial{token("maybe", false), token("so", false, 1100, 1200)};
    auto first = boundary.filter(partial, 0, 32000, false);
    // Partial tokens may be sent again or replaced, so filtering them must leave no trace: a
    // second pass gives the same result and lastTimedEnd stays unset.
    EXPECT_EQ(boundary.filter(partial, 0, 32000, false), first);
    EXPECT_FALSE(boundary.lastTimedEnd);
}

TEST(SonioxTokenBoundary, RetainedPunctuationIsNotRepeated) {
    SonioxTokenBoundary boundary;
    boundary.floor = 16000;
    boundary.retainedPrefix = true;
    boundary.retainedPunctuation = ".";
    EXPECT_TRUE(boundary.filter({token(".", true, 1000, 1000)}, 0, 32000, false).empty());
    // The stored mark is used up by the match.
    EXPECT_EQ(boundary.retainedPunctuation, "");

    SonioxTokenBoundary spaced;
    spaced.retainedPunctuation = ".";
    // Only the punctuation is removed from the token; the space after it must survive to separate
    // the words.
    EXPECT_EQ(spaced.stripRetainedPunctuation(token(". ", true))->text, " ");
}

TEST(SonioxHandoff, CollectsFinalsReplacesPartialsAndKeepsProgress) {
    SonioxHandoff handoff;
    SonioxResponse first = reply({token("a", true), token("b", false)}, 100);
    handoff.accumulate(first);
    SonioxResponse partialOnly = reply({token("c", false)});
    // Final tokens accumulate, while partial ones are replaced by the newer reply: "b" gives way
    // to "c" and "a" stays.
    handoff.accumulate(partialOnly);
    EXPECT_EQ(handoff.finals, std::vector<SonioxToken>{token("a", true)});
    EXPECT_EQ(handoff.partial, std::vector<SonioxToken>{token("c", false)});
    SonioxResponse progress = reply({}, 250);
    handoff.accumulate(progress);
    // An empty token list brings progress but no new partial text, so "c" must not be cleared.
    EXPECT_EQ(handoff.partial, std::vector<SonioxToken>{token("c", false)});
    EXPECT_EQ(handoff.finalMilliseconds, 250.0);

    SonioxHandoff full;
    // 8192 final tokens are still accepted; one more raises soniox_buffer.
    SonioxResponse many = reply(std::vector<SonioxToken>(8192, token("x", true)));
    full.accumulate(many);
    SonioxResponse one = reply({token("y", true)});
    EXPECT_EQ(TavikServices::testing::serviceErrorOf([&] { full.accumulate(one); }),
              ServiceError("soniox_buffer", "Soniox warm transcript is too large"));
}

TEST(SonioxTokenBoundary, TokensReachIgnoresControlEmptyAndUntimedTokens) {
    // Each of these is passed over for its own reason: a control token, an empty text, and a
    // missing end time. The first two would otherwise reach sample 32000.
    std::vector<SonioxToken> tokens{token("<end>", true, 0, 2000), token("", true, 0, 2000), token("x", true, 0)};
    EXPECT_FALSE(tokensReach(tokens, 100, 0));
    tokens.push_back(token("y", true, 0, 10));
    // 10 ms is sample 160, which counts as reached; 161 does not.
    EXPECT_TRUE(tokensReach(tokens, 160, 0));
    EXPECT_FALSE(tokensReach(tokens, 161, 0));
}

TEST(SonioxResults, OneSentenceOfFinalWordsIsShownNonFinalUntilItCloses) {
    SonioxResults results(0, "en");
    auto events = results.apply(reply({token("Hello", true, 0, 300), token(" world.", true, 300, 600)}), 32000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "Hello world.");
    // The tokens are final but the segment is still open, so the event is not. confirmedBytes
    // gives the length of the text made of final tokens: 5 + 7 = 12. The range ends at 600 ms × 16
    // = 9600.
    EXPECT_FALSE(events[0].isFinal);
    EXPECT_EQ(events[0].confirmedBytes, 12);
    EXPECT_EQ(events[0].range, (SampleRange{0, 9600}));
    // The tokens name no language, so the one given to the constructor is used.
    EXPECT_EQ(events[0].language, "en");
    EXPECT_EQ(results.confirmed().size(), 2u);

    // A second sentence whose first word starts after the first sentence ends cuts the first.
    events = results.apply(reply({token(" Next", true, 700, 900), token(" one", false, 900, 1000)}), 32000);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].isFinal);
    EXPECT_EQ(events[0].text, "Hello world.");
    EXPECT_EQ(events[0].segment, 1u);
    EXPECT_EQ(events[1].text, " Next one");
    EXPECT_EQ(events[1].segment, 2u);
    // " Next" is final and 5 bytes long; " one" is still partial and is not counted.
    EXPECT_EQ(events[1].confirmedBytes, 5);
}

TEST(SonioxResults, RepeatedRepliesPublishOnce) {
    SonioxResults results(0, "en");
    SonioxResponse partial = reply({token("maybe", false, 0, 100)});
    EXPECT_EQ(results.apply(partial, 32000).size(), 1u);
    // The same partial gives the same event, which is not published again.
    EXPECT_TRUE(results.apply(partial, 32000).empty());
}

TEST(SonioxResults, ALanguageChangeClosesTheUtterance) {
    SonioxResults results(0, "en");
    // " Hallo" starts just where "Hi" ends and no sentence mark stands between them, so the change
    // from "en" to "de" is what closes the first segment.
    auto events = results.apply(reply({token("Hi", true, 0, 100, "en"), token(" Hallo", true, 100, 200, "de")}), 32000);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].isFinal);
    EXPECT_TRUE(events[0].utteranceEnd);
    EXPECT_EQ(events[0].language, "en");
    EXPECT_FALSE(events[1].isFinal);
    EXPECT_EQ(events[1].segment, events[0].segment + 1);
    EXPECT_EQ(events[1].language, "de");
}

TEST(SonioxResults, AnEndMarkerAfterAClosedSentenceRepeatsItsBoundary) {
    SonioxResults results(0, "en");
    results.apply(reply({token("One.", true, 0, 100), token(" Two", true, 200, 300)}), 32000);
    // "One." was already closed by the start of " Two", so the marker closes just " Two" and flags
    // it as the end of the utterance.
    auto events = results.apply(reply({token("<end>", true)}), 32000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].isFinal);
    EXPECT_EQ(events[0].text, " Two");
    EXPECT_TRUE(events[0].utteranceEnd);

    SonioxResults closed(0, "en");
    auto first = closed.apply(reply({token("One.", true, 0, 100), token(" Two", false, 200, 300)}), 32000);
    // The same word, now final instead of partial; this reply must begin with a final event.
    auto cut = closed.apply(reply({token(" Two", true, 200, 300)}), 32000);
    ASSERT_FALSE(cut.empty());
    ASSERT_TRUE(cut[0].isFinal);
    closed.apply(reply({token("<end>", true)}), 32000); // closes " Two"
    auto boundary = closed.apply(reply({token("<end>", true)}), 32000);
    EXPECT_TRUE(boundary.empty()); // nothing closed since the last end
}

TEST(SonioxResults, EightSecondsOfConfirmedAudioForceAFinalEvent) {
    struct Case {
        double endMs;
        bool forced;
    };
    // Neither text has a sentence mark or end marker, so length alone can force the final event.
    // At 16000 samples per second 128000 is exactly 8 s, and the limit of 200000 leaves room for
    // the token's end.
    for (Case c : {Case{7999.9375, false}, Case{8000, true}}) { // 127999 and 128000 samples
        SonioxResults results(0, "en");
        auto events = results.apply(reply({token("long", true, 0, 100), token(" talk", true, 100, c.endMs)}), 200000);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0].isFinal, c.forced) << c.endMs;
    }
}

TEST(SonioxResults, SpeakersKeepSessionWideNumbers) {
    SonioxResults results(0, "en");
    auto events = results.apply(reply({token("a", false, 0, 10, {}, "1"), token("b", false, 10, 20, {}, "2")}), 32000);
    // Numbering starts at zero in order of appearance, so label "2" becomes speaker_1.
    EXPECT_EQ(events[0].speakers.at(1).speaker, "speaker_1");
    results.rebase(16000, std::nullopt);
    events = results.apply(reply({token("c", false, 100, 200, {}, "1")}), 48000);
    // A label belongs to its own stream. After rebase() the new "1" is not taken for the earlier
    // one and gets the next free number, 2.
    EXPECT_EQ(events.back().speakers.at(0).speaker, "speaker_2");
}

TEST(SonioxResults, SkipClosesAndReportsTheSkippedAudio) {
    SonioxResults results(0, "en");
    results.apply(reply({token("Hi", true, 0, 100)}), 32000);
    // "Hi" ends at 100 ms, sample 1600. Skipping to that point leaves no gap, so nothing is
    // reported and "Hi" stays open.
    EXPECT_TRUE(results.skip(1600).empty()); // at the confirmed end
    // A real gap first closes the open text, then reports the range from the old confirmed end to
    // the new one.
    auto events = results.skip(16000);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].isFinal);
    EXPECT_EQ(events[0].text, "Hi");
    EXPECT_EQ(events[1].skippedAudio, (SampleRange{1600, 16000}));
    EXPECT_EQ(results.confirmedThrough(), 16000u);
}

TEST(SonioxResults, ProgressWithoutTokensOnlyMovesTheConfirmedEndWhenNothingIsShown) {
    SonioxResults results(0, "en");
    SonioxResponse progress = reply({}, 500);
    results.apply(progress, 32000);
    // 500 ms of processed audio is sample 8000. With no text on show, silence can be confirmed
    // directly.
    EXPECT_EQ(results.confirmedThrough(), 8000u);
    results.apply(reply({token("shown", false, 600, 700)}), 32000);
    SonioxResponse more = reply({}, 1000);
    results.apply(more, 32000);
    // 1000 ms would be sample 16000, but "shown" is still partial. Moving the confirmed end past
    // it would treat unsettled words as settled.
    EXPECT_EQ(results.confirmedThrough(), 8000u);
}

TEST(SonioxResults, AReplacingStreamDoesNotRepeatConfirmedWords) {
    SonioxResults results(0, "en");
    results.apply(reply({token("One.", true, 0, 500), token(" Two", true, 600, 900)}), 32000); // cut later
    results.apply(reply({token(" three.", true, 900, 1200)}), 32000);
    // The new stream starts at 8000 (500 ms) and repeats "Two three." before new words.
    results.rebase(8000, std::nullopt);
    // With the origin at 8000, " Two" at 100 to 400 ms covers samples 9600 to 14400, exactly where
    // the first stream put it, and " three." again ends at 19200. Both are therefore recognised as
    // repeats. " Four" starts at 20800, so it is new and closes the sentence before it.
    auto events = results.apply(reply({token(" Two", true, 100, 400), token(" three.", true, 400, 700),
                                       token(" Four", true, 800, 1000)}),
                                64000);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].isFinal);
    EXPECT_EQ(events[0].text, " Two three.");
    EXPECT_EQ(events[1].text, " Four");
}

TEST(SonioxResponses, ProgressAndEndClamp) {
    SonioxResponse response = reply({token("a", true, 10, 20)}, 30);
    response.total_audio_proc_ms = 50;
    // The furthest of the reported times wins: the token ends at 20 ms, final progress is 30 and
    // total progress 50, and 50 × 16 = 800.
    EXPECT_EQ(processedThrough(response, 0, 32000), 800u);
    SonioxResponse reversed = reply({token("a", true, 20, 10)});
    EXPECT_EQ(protocolMessage([&] { processedThrough(reversed, 0, 32000); }), "Soniox returned reversed timestamps");

    SonioxResponse late = reply({});
    late.total_audio_proc_ms = 3000;
    // 3000 ms is sample 48000, beyond the 32000 sent. clampProgress() lowers the value in the
    // response itself to 2000 ms, after which the same call succeeds.
    EXPECT_THROW(processedThrough(late, 0, 32000), ServiceError);
    clampProgress(late, 2000);
    EXPECT_EQ(processedThrough(late, 0, 32000), 32000u);
    // Clamping lowers values that are too large but does not raise negative ones to zero; those
    // are protocol errors.
    SonioxResponse negative = reply({}, -1);
    EXPECT_EQ(protocolMessage([&] { clampProgress(negative, 2000); }), "Invalid Soniox end progress");
}
