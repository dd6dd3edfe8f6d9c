// The runtime carrying out scripted engine replies: effects, deadlines, translation work, selection
// and shutdown.
#include <chrono>

#include <gtest/gtest.h>

#include "RuntimeStubSupport.hpp"
#include "ServiceTestSupport.hpp"

namespace TavikServices {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Drives a runtime through command, push and finish while a stub plays the engine, and checks the
// commands the runtime sends back. Replies are queued per command type with reply(), and options
// are set before the first call to runtime(), which brings the runtime into being. From then on a
// scripted update can carry effects, a translation job and warnings, and what the runtime makes of
// them shows up in commands(), types() and the harness diagnostics. Work that goes on after a
// command has completed is awaited with eventually(), and deadlines move by advancing the harness
// clock by hand.
ServiceError errorOf(Async<void> operation) {
    try {
        await(std::move(operation));
    } catch (const ServiceError& error) {
        return error;
    }
    // Reached when the operation succeeds. The failure is recorded without ending the test, and
    // the placeholder code lets the caller's own comparison go on. An exception of another type is
    // not caught here and goes up to the test.
    ADD_FAILURE() << "no ServiceError";
    return ServiceError("none", "none");
}

// The type alone is enough for a command here, since it is the key under which the stub's replies
// are queued.
JSON::Object commandOfType(const std::string& type) { return JSON::Object{{"type", JSON::string(type)}}; }

TEST(RuntimeEffects, AnUnknownEffectStopsTheRestOfTheUpdate) {
    StubbedRuntime s;
    // The two stop effects differ in source and epoch (1/4 and 2/5), so the single "retired" line
    // in the result tells which of them ran.
    s.reply("target", update(R"([{"type":"stop_asr","source":1,"epoch":4},{"type":"wave"},{"type":"stop_asr","source":2,"epoch":5}])"));
    const ServiceError error = errorOf(s.runtime()->command(commandOfType("target")));
    EXPECT_EQ(error.code(), "invalid_effect");
    // The first effect ran (no recogniser: "retired" at once), the third did not, nothing was scheduled
    // after the failure.
    EXPECT_EQ(s.commands(), (std::vector<std::string>{R"({"type":"target"})", R"({"epoch":4,"source":1,"type":"retired"})",
                                                      R"({"type":"next_translation"})"}));
}

TEST(RuntimeEffects, IncompleteOrUnmatchedEffects) {
    struct Case {
        const char* effects;
        // True when the command itself must throw "invalid_effect"; false when the effect has
        // nothing to act on and the command must still complete.
        bool fails;
    };
    // A missing field fails the command, but a missing target is judged per effect: pump_audio
    // without its recogniser is an error, while finish_utterance and cancel_translation with
    // nothing to act on pass quietly.
    const Case cases[] = {
        {R"([{"type":"stop_asr","source":1}])", true},                            // no epoch
        {R"([{"type":"pump_audio","source":0,"epoch":3,"origin":0}])", true},     // no recogniser of that epoch
        {R"([{"type":"finish_utterance","source":0,"session":1,"epoch":3,"request_id":9,"range":{"start":0,"end":5}}])", false},
        {R"([{"type":"cancel_translation"}])", false},                            // nothing in flight
        {R"([{"type":"select_language","source":0}])", true},
    };
    for (const Case& c : cases) {
        // A new runtime for each row keeps the queued reply and the failure of one row out of the
        // next.
        StubbedRuntime s;
        s.reply("target", update(c.effects));
        if (c.fails) {
            EXPECT_EQ(errorOf(s.runtime()->command(commandOfType("target"))).code(), "invalid_effect") << c.effects;
        } else {
            EXPECT_NO_THROW(await(s.runtime()->command(commandOfType("target")))) << c.effects;
        }
    }
}

TEST(RuntimeEffects, ReplayDeadlineAsksForTheTimeoutAfterTenSecondsOfTheLatestArming) {
    StubbedRuntime s;
    // Replies of one type are used up in order, so the first "target" command arms the deadline
    // for epoch 6 and the second one arms it for epoch 7.
    s.reply("target", update(R"([{"type":"replay_deadline","source":0,"epoch":6}])"));
    s.reply("target", update(R"([{"type":"replay_deadline","source":0,"epoch":7}])"));
    await(s.runtime()->command(commandOfType("target")));
    s.harness.advanceWhenWaiting(1, 6s);
    // Arms the deadline again at 6 s, while the first one, due at 10 s, is still running. The new
    // one is due at 16 s.
    await(s.runtime()->command(commandOfType("target")));
    // The clock now stands at 6000 + 9999 = 15999 ms: well past the 10 s of the first arming and 1
    // ms short of the second. No timeout here means that the second arming replaced the first.
    s.harness.advanceWhenWaiting(1, 9999ms);
    EXPECT_TRUE(s.commandsOfType("replay_timeout").empty());
    s.harness.clock->advance(1ms);
    eventually([&] { return !s.commandsOfType("replay_timeout").empty(); });
    // Comparing the whole list also shows that no timeout was sent for epoch 6.
    EXPECT_EQ(s.commandsOfType("replay_timeout"), (std::vector<std::string>{R"({"epoch":7,"source":0,"type":"replay_timeout"})"}));
}

TEST(RuntimeEffects, WarningsGoToTheDiagnosticsAndRecordsWithoutASinkAreDropped) {
    StubbedRuntime s;
    // With no effects and no job in the update, the warning is the one thing left for the runtime
    // to act on.
    s.reply("target", update("[]", "null", 2, R"(["verification_mixed"])"));
    await(s.runtime()->command(commandOfType("target")));
    EXPECT_EQ(s.harness.diagnostics(), (std::vector<std::string>{"verification_mixed"}));
}

TEST(RuntimeTranslation, PartialsAreNumberedAndTheResultClosesTheJob) {
    StubbedRuntime s;
    // An answer starts with the list of partial texts, followed by the final text. Other tests use
    // its fourth field for an error to fail with and its fifth for a gate that holds the job.
    s.harness.options.translator = std::make_shared<ScriptedTranslationProvider>(
        std::vector<ScriptedTranslationProvider::Answer>{{{"你", "你好", "你好，"}, "你好，世界", {}, std::nullopt, std::nullopt}});
    s.reply("next_translation", update("[]", job(11, true)));
    await(s.runtime()->command(commandOfType("target")));
    // Three partials and one final result make four messages.
    eventually([&] { return s.commandsOfType("translation").size() == 4; });
    // The result goes on with the numbering of the partials: 1, 2 and 3 for them, then 4. It is
    // also the message that has "complete" set and carries "runs".
    EXPECT_EQ(s.commandsOfType("translation"),
              (std::vector<std::string>{
                  R"({"complete":false,"error":null,"request_id":11,"sequence":1,"text":"你","type":"translation"})",
                  R"({"complete":false,"error":null,"request_id":11,"sequence":2,"text":"你好","type":"translation"})",
                  R"({"complete":false,"error":null,"request_id":11,"sequence":3,"text":"你好，","type":"translation"})",
                  R"({"complete":true,"error":null,"request_id":11,"runs":[],"sequence":4,"text":"你好，世界","type":"translation"})"}));
}

TEST(RuntimeTranslation, WithoutATranslatorEveryJobFails) {
    StubbedRuntime s;
    s.reply("next_translation", update("[]", job(5, false)));
    await(s.runtime()->command(commandOfType("target")));
    eventually([&] { return !s.commandsOfType("translation").empty(); });
    // No partial came before it, so the failure result has sequence 1. It has an empty text, and
    // its error joins the code and the message with a colon.
    EXPECT_EQ(s.commandsOfType("translation").at(0),
              R"({"complete":true,"error":"translation_unavailable: No translation provider is configured","request_id":5,"runs":[],"sequence":1,"text":"","type":"translation"})");
    // Awaited separately, because seeing the result command does not yet mean that the diagnostic
    // has been written.
    eventually([&] { return s.harness.diagnostics().size() == 1; });
    EXPECT_EQ(s.harness.diagnostics().at(0), "translation failed: translation_unavailable: No translation provider is configured");
}

TEST(RuntimeTranslation, LivePreviewsAreHandedOutAtMostEveryFourHundredMilliseconds) {
    StubbedRuntime s;
    s.harness.options.realtime = true;
    s.harness.options.translator = std::make_shared<ScriptedTranslationProvider>(
        std::vector<ScriptedTranslationProvider::Answer>{{{}, "预览", {}, std::nullopt, std::nullopt}});
    s.reply("next_translation", update("[]", job(21, false)));
    await(s.runtime()->command(commandOfType("target")));
    // The preview's result asks again at once: inside the hold only final work may be handed out, and
    // the wake-up asks for any work when the hold ends.
    eventually([&] { return !s.commandsOfType("next_final_translation").empty(); });
    // One millisecond before the 400 ms hold ends: the wake-up timer must still be pending and the
    // first next_translation must still be the only one.
    s.harness.advanceWhenWaiting(1, 399ms);
    EXPECT_EQ(s.harness.clock->pendingTimers(), 1u) << "the wake-up fired inside the hold";
    EXPECT_EQ(s.commandsOfType("next_translation").size(), 1u);
    s.harness.clock->advance(1ms);
    eventually([&] { return s.commandsOfType("next_translation").size() == 2; });
    // Keeps the three command types that contain "translation" and drops the "target" command,
    // which leaves the order of pulls and results.
    std::vector<std::string> pulls;
    for (const auto& type : s.types()) {
        if (type.find("translation") != std::string::npos) pulls.push_back(type);
    }
    // The preview is pulled and answered, the pull inside the hold asks for final work, and the
    // unrestricted pull follows when the hold is over.
    EXPECT_EQ(pulls, (std::vector<std::string>{"next_translation", "translation", "next_final_translation",
                                               "next_translation"}));
}

TEST(RuntimeTranslation, WorkThePlannerProducesWhileHandingOutIsCarriedOut) {
    StubbedRuntime s;
    // This reply hands out no job, yet it brings an effect and a warning. Both must be handled
    // just as they are in the reply to any other command.
    s.reply("next_translation", update(R"([{"type":"stop_asr","source":3,"epoch":8}])", "null", 2, R"(["unit_replanned"])"));
    await(s.runtime()->command(commandOfType("target")));
    // Checked without waiting: the pull and the effects it brought are done by the time the
    // command completes.
    EXPECT_EQ(s.commandsOfType("retired"), (std::vector<std::string>{R"({"epoch":8,"source":3,"type":"retired"})"}));
    EXPECT_EQ(s.harness.diagnostics(), (std::vector<std::string>{"unit_replanned"}));
}

TEST(RuntimeTranslation, CancellingTheJobInFlightReturnsACancelledResult) {
    StubbedRuntime s;
    // Nothing in the test opens this gate, so the job cannot finish by itself and cancellation is
    // its way out.
    Gate never;
    s.harness.options.translator = std::make_shared<ScriptedTranslationProvider>(
        std::vector<ScriptedTranslationProvider::Answer>{{{}, "x", {}, std::nullopt, never}});
    s.reply("next_translation", update("[]", job(31, true)));
    s.reply("speakers", update(R"([{"type":"cancel_translation","request_id":31}])"));
    await(s.runtime()->command(commandOfType("target")));
    // Makes sure that the job has reached the translator. Cancelling sooner could meet a job that
    // is not yet running, which is a different path with a different error text.
    eventually([&] { return never.waiting() == 1; });
    await(s.runtime()->command(commandOfType("speakers")));
    eventually([&] { return !s.commandsOfType("translation").empty(); });
    // A job cancelled while running still gets exactly one closing result, with sequence 1 because
    // no partial was sent. The engine can then settle request 31.
    EXPECT_EQ(s.commandsOfType("translation").at(0),
              R"({"complete":true,"error":"Translation cancelled","request_id":31,"runs":[],"sequence":1,"text":"","type":"translation"})");
    // rfind with position 0 tests whether the line begins with the text; npos means that it does
    // not.
    for (const auto& line : s.harness.diagnostics()) EXPECT_EQ(line.rfind("translation failed", 0), std::string::npos);
}

// The engine warns "translation_failed" for every job answered with an error, cancelled ones
// included; a cancellation is never reported as a failure, neither as the diagnostic code nor to
// the session.
TEST(RuntimeTranslation, ACancelledJobIsNoFailure) {
    struct Case {
        const char* name;
        bool inFlight; // the job runs when it is cancelled (else it is still queued in the engine)
        // Run once the job is in the state that inFlight describes.
        std::function<void(StubbedRuntime&)> cancel;
    };
    const Case cases[] = {
        {"the engine cancels the job", true,
         [](StubbedRuntime& s) {
             s.reply("speakers", update(R"([{"type":"cancel_translation","request_id":31}])"));
             await(s.runtime()->command(commandOfType("speakers")));
         }},
        {"the session is abandoned (quit)", true, [](StubbedRuntime& s) { await(s.runtime()->finish(false)); }},
        {"the session is abandoned before the job runs", false, [](StubbedRuntime& s) { await(s.runtime()->finish(false)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubbedRuntime s;
        Gate never;
        std::vector<std::string> reported;
        s.harness.options.translationFailed = [&](std::exception_ptr error) { reported.push_back(errorDescription(error)); };
        s.harness.options.translator = std::make_shared<ScriptedTranslationProvider>(
            std::vector<ScriptedTranslationProvider::Answer>{{{}, "x", {}, std::nullopt, never}});
        s.reply("next_translation", update("[]", job(31, true)));
        // The scripted engine answers the cancelled result with its "translation_failed" warning.
        // The runtime has to hold this one back, although other warnings go to the diagnostics
        // unchanged.
        s.reply("translation", update("[]", "null", 2, R"(["translation_failed"])"));
        if (c.inFlight) {
            await(s.runtime()->command(commandOfType("target")));
            eventually([&] { return never.waiting() == 1; });
        } else {
            // Creates the runtime without sending a command, so the job has not been pulled when
            // cancel runs.
            s.runtime();
        }
        c.cancel(s);
        eventually([&] { return !s.commandsOfType("translation").empty(); });
        // Ends the run before the lists are checked, so that a late report would be seen. In the
        // rows that have already called finish, this call shares the earlier outcome.
        await(s.runtime()->finish(false));
        EXPECT_EQ(s.harness.diagnostics(), std::vector<std::string>{});
        EXPECT_EQ(reported, std::vector<std::string>{});
    }
}

TEST(RuntimeTranslation, AFailedJobIsReportedToTheSession) {
    StubbedRuntime s;
    std::vector<ServiceError> reported;
    // The session receives an exception_ptr, so the error must be rethrown to get at the
    // ServiceError with its code and arguments.
    s.harness.options.translationFailed = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const ServiceError& failure) {
            reported.push_back(failure);
        }
    };
    // Has arguments as well as a code and a message, so that the error handed to the session can
    // be compared with the original object and not just with a text.
    const ServiceError stopped("translation_program_stopped", "apertium-tagger was killed by signal 6", std::nullopt,
                               ServiceError::Arguments{{"program", "apertium-tagger"}, {"detail", "what(): locale"}});
    s.harness.options.translator = std::make_shared<ScriptedTranslationProvider>(
        std::vector<ScriptedTranslationProvider::Answer>{{{}, "", {}, stopped, std::nullopt}});
    s.reply("next_translation", update("[]", job(71, true)));
    await(s.runtime()->command(commandOfType("target")));
    eventually([&] { return !s.commandsOfType("translation").empty(); });
    // The result command may be seen before the callback has run; finishing first lets the report
    // arrive before the list is read.
    await(s.runtime()->finish(true));
    EXPECT_EQ(reported, std::vector<ServiceError>{stopped});
}

TEST(RuntimeShutdown, AbandoningAnswersQueuedJobsWithoutRunningThem) {
    StubbedRuntime s;
    std::vector<std::string> trace;
    // The trace callback may run on another thread than the test, so both the writing and the
    // final reading take this lock.
    std::mutex traceMutex;
    s.harness.options.translationTrace = [&](const std::string& line) {
        std::lock_guard lock(traceMutex);
        trace.push_back(line);
    };
    for (std::uint64_t id : {41, 42, 43}) s.reply("next_translation", update("[]", job(id, true)));
    // The runtime is created but given no command, so finish finds all three jobs still queued.
    s.runtime();
    await(s.harness.made->finish(false));
    // Each job is pulled and answered before the next pull. The fourth pull finds no job and ends
    // the loop: 3 pairs and 1 pull make 7 commands.
    EXPECT_EQ(s.types(), (std::vector<std::string>{"next_translation", "translation", "next_translation", "translation",
                                                   "next_translation", "translation", "next_translation"}));
    // A job that never ran has its own error text, and its result has no "runs", unlike that of a
    // job cancelled while running.
    EXPECT_EQ(s.commandsOfType("translation").at(0),
              R"({"complete":true,"error":"Translation cancelled before execution","request_id":41,"sequence":1,"text":"","type":"translation"})");
    std::lock_guard lock(traceMutex);
    EXPECT_EQ(trace, (std::vector<std::string>{"translation event=cancel request=41 reason=shutdown_before_execution",
                                               "translation event=cancel request=42 reason=shutdown_before_execution",
                                               "translation event=cancel request=43 reason=shutdown_before_execution"}));
}

TEST(RuntimeShutdown, WhatTheEngineAddsToAnAbandonedJobIsCarriedOut) {
    StubbedRuntime s;
    // The reply brings an effect and a warning together with the job, so abandoning the job must
    // not throw away the rest of the update.
    s.reply("next_translation", update(R"([{"type":"stop_asr","source":3,"epoch":8}])", job(61, false), 2, R"(["unit_replanned"])"));
    s.runtime();
    await(s.harness.made->finish(false));
    // "retired" comes before "translation": the effects of the update are carried out first, and
    // then its job is answered as cancelled.
    EXPECT_EQ(s.types(), (std::vector<std::string>{"next_translation", "retired", "translation", "next_translation"}));
    EXPECT_EQ(s.harness.diagnostics(), (std::vector<std::string>{"unit_replanned"}));
}

TEST(RuntimeShutdown, DrainingRunsEveryQueuedJob) {
    StubbedRuntime s;
    s.harness.options.translator = std::make_shared<ScriptedTranslationProvider>(
        std::vector<ScriptedTranslationProvider::Answer>{{{}, "一", {}, std::nullopt, std::nullopt}});
    s.reply("next_translation", update("[]", job(51, true)));
    s.reply("next_translation", update("[]", job(52, true)));
    // Passing true drains: finish keeps pulling and running jobs until a pull comes back without
    // one, and completes after that.
    await(s.runtime()->finish(true));
    EXPECT_EQ(s.types(), (std::vector<std::string>{"next_translation", "translation", "next_translation", "translation",
                                                   "next_translation"}));
}

TEST(RuntimeShutdown, AResultThatCannotBeDeliveredFailsTheShutdown) {
    StubbedRuntime s;
    s.harness.options.translator = std::make_shared<ScriptedTranslationProvider>(
        std::vector<ScriptedTranslationProvider::Answer>{{{}, "一", {}, std::nullopt, std::nullopt}});
    s.reply("next_translation", update("[]", job(51, true)));
    // A second job is queued so that a runtime which went on after the failed delivery would be
    // noticed by a second "translation" command.
    s.reply("next_translation", update("[]", job(52, true)));
    // Makes the stub engine fail commands of type "translation", so the job itself succeeds but
    // its result cannot be handed over.
    s.refuse("translation", "engine_down", "The engine is down");
    const ServiceError error = errorOf(s.runtime()->finish(true));
    EXPECT_EQ(error.code(), "shutdown_failed");
    // The message names the step that failed, then gives the code and message of the underlying
    // error, while the code of the whole is "shutdown_failed".
    EXPECT_EQ(error.message(), "translation_result: engine_down: The engine is down");
    EXPECT_EQ(s.commandsOfType("translation").size(), 1u); // the failed delivery ends the pulling
}

TEST(RuntimeShutdown, LaterCallsShareTheOutcomeAndNewWorkIsRefused) {
    StubbedRuntime s;
    await(s.runtime()->finish(true));
    // The second call asks for the other mode, but the shutdown is already over: it returns the
    // first outcome and sends nothing more.
    EXPECT_NO_THROW(await(s.runtime()->finish(false)));
    EXPECT_EQ(errorOf(s.runtime()->command(commandOfType("target"))).code(), "closing");
    EXPECT_EQ(errorOf(s.runtime()->push(0, 1, PCMBlock{0, std::vector<float>(10, 0.0f)})).code(), "closing");
    // The one pull belongs to the first finish. Neither the refused command nor the refused audio
    // reached the engine.
    EXPECT_EQ(s.types(), (std::vector<std::string>{"next_translation"}));
}

// Builds a complete select_language effect in which just the sample range varies. Source 0,
// session 1, epoch 1 and request 77 are fixed, because the answers and the source status in these
// tests are matched against them.
std::string selectEffect(std::uint64_t start, std::uint64_t end) {
    return R"([{"type":"select_language","source":0,"session":1,"epoch":1,"request_id":77,"range":{"start":)" +
           std::to_string(start) + R"(,"end":)" + std::to_string(end) +
           R"(},"candidates":["en-US","zh-CN"],"outside_hint":false}])";
}

TEST(RuntimeSelection, TheSelectorsDecisionIsReported) {
    StubbedRuntime s;
    // The source's audio reaches well past sample 64000, the end of the requested range, so the
    // probe can be read in full.
    s.audioEnd = 200000;
    auto selector = std::make_shared<ScriptedLanguageSelector>(std::vector<ScriptedLanguageSelector::Answer>{
        {LanguageSelectionDecision{LanguageSelectionDecision::Outcome::accepted, "zh-CN"}, std::nullopt, std::nullopt}});
    s.harness.options.languageSelector = selector;
    s.reply("target", update(selectEffect(16000, 64000)));
    await(s.runtime()->command(commandOfType("target")));
    eventually([&] { return !s.commandsOfType("language_selected").empty(); });
    EXPECT_EQ(s.commandsOfType("language_selected").at(0),
              R"({"epoch":1,"locale":"zh-CN","outcome":"accepted","request_id":77,"session":1,"source":0,"type":"language_selected"})");
    const auto request = selector->requests().at(0);
    // The end of the range is exclusive: 64000 - 16000 = 48000 samples. Starting at 16000 shows
    // that the range is cut out and not read from the beginning.
    EXPECT_EQ(request.samples.size(), 48000u);
    EXPECT_EQ(request.candidates, (std::vector<std::string>{"en-US", "zh-CN"}));
}

TEST(RuntimeSelection, RequestsThatCannotBeDecidedAreAnsweredInsufficient) {
    struct Case {
        std::uint64_t start, end, audioEnd;
        // False leaves the option unset, which is the case of a runtime without a selector.
        bool selector;
        std::string line;
    };
    // The rows fail for different reasons: no selector, a range one sample below the 48000 that
    // are accepted elsewhere, a range that is too long at 96001, and a valid range whose audio
    // stops 8000 samples early.
    const Case cases[] = {
        {0, 48000, 48000, false, "language selection unavailable source=0: language_selection_unavailable: No PocketSphinx language selector is configured"},
        {0, 47999, 48000, true, "language selection unavailable source=0: invalid_effect: The engine's effect is unsupported or incomplete"},
        {0, 96001, 96001, true, "language selection unavailable source=0: invalid_effect: The engine's effect is unsupported or incomplete"},
        {0, 48000, 40000, true, "language selection unavailable source=0: language_selection_audio: Probe audio is incomplete"},
    };
    for (const Case& c : cases) {
        StubbedRuntime s;
        s.audioEnd = c.audioEnd;
        // The selector gets no answers, because these requests are turned down before it would be
        // asked.
        if (c.selector) s.harness.options.languageSelector = std::make_shared<ScriptedLanguageSelector>(
                            std::vector<ScriptedLanguageSelector::Answer>{});
        s.reply("target", update(selectEffect(c.start, c.end)));
        // The command completes although the selection fails. These effects carry a request
        // number, so the failure goes back as an answer, while a select_language effect with
        // nothing but a source makes the command throw.
        await(s.runtime()->command(commandOfType("target")));
        // Every row gives the same answer, "insufficient" with a null locale, so that the engine
        // is not left waiting. The reason goes to the diagnostics alone.
        EXPECT_EQ(s.commandsOfType("language_selected"),
                  (std::vector<std::string>{R"({"epoch":1,"locale":null,"outcome":"insufficient","request_id":77,"session":1,"source":0,"type":"language_selected"})"}))
            << c.line;
        EXPECT_EQ(s.harness.diagnostics(), (std::vector<std::string>{c.line}));
    }
}

// A request is run only while the engine still awaits its answer from an automatic source.
TEST(RuntimeSelection, ASelectionTheEngineNoLongerAwaitsIsDropped) {
    // Each status breaks one condition for request 77: the source is not automatic, no request is
    // awaited, or the awaited request is 78.
    const char* statuses[] = {
        R"({"automatic":false,"backend":"apple-speech","epoch":1,"language_request":77,"locale":"en-US","session":1,"source":0,"state":"running"})",
        R"({"automatic":true,"backend":"apple-speech","epoch":1,"locale":"en-US","session":1,"source":0,"state":"running"})",
        R"({"automatic":true,"backend":"apple-speech","epoch":1,"language_request":78,"locale":"en-US","session":1,"source":0,"state":"running"})",
    };
    for (const char* status : statuses) {
        StubbedRuntime s;
        s.audioEnd = 200000;
        s.status = status;
        auto selector = std::make_shared<ScriptedLanguageSelector>(std::vector<ScriptedLanguageSelector::Answer>{});
        s.harness.options.languageSelector = selector;
        // The range is long enough and lies within the audio, so the status is the one thing that
        // can stop this request.
        s.reply("target", update(selectEffect(0, 48000)));
        await(s.runtime()->command(commandOfType("target")));
        // Finishing first gives a selection that was started by mistake the time to show up;
        // without it, the empty lists could merely mean that the check came too early.
        await(s.runtime()->finish(true));
        EXPECT_TRUE(selector->requests().empty()) << status;
        EXPECT_TRUE(s.commandsOfType("language_selected").empty()) << status;
    }
}

} // namespace
} // namespace TavikServices
