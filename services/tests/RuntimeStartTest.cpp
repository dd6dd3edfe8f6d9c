// Starting a source through the real engine, and a recogniser pumped twice.
#include <gtest/gtest.h>

#include "RuntimeStubSupport.hpp"

namespace TavikServices {
namespace {

using namespace testing;

// Starts sources under different conditions and checks the resulting error codes, commands and
// diagnostics. Most tests start through a helper that turns a start into a code, with "none" for
// success, so that successes and refusals compare alike; an exception other than a ServiceError
// passes through it and fails the test. The last test swaps the engine for canned replies, so it
// can order two pumps of one recogniser and count the samples that arrive.
std::string startCode(RuntimeHarness& h, std::string backend, std::vector<std::string> candidates) {
    try {
        await(h.runtime()->start(0, "en-US", RecognitionBackendName(std::move(backend)), std::move(candidates)));
    } catch (const ServiceError& error) {
        return error.code();
    }
    return "none";
}

TEST(RuntimeStart, LanguageSelectionIsEnabledOnlyForTheSystemRecogniserWithCandidatesAndASelector) {
    struct Case {
        std::string backend;
        std::vector<std::string> candidates;
        bool selector;
        bool enabled;
        std::vector<std::string> prepared;
    };
    // The first case meets all three conditions, and each of the others takes one away: the system
    // recogniser, the selector, the candidates. Without candidates the locale of the start itself
    // is prepared.
    const Case cases[] = {
        {"apple-speech", {"en-US", "zh-CN"}, true, true, {"en-US", "zh-CN"}},
        {"soniox", {"en-US", "zh-CN"}, true, false, {"en-US", "zh-CN"}},
        {"apple-speech", {"en-US", "zh-CN"}, false, false, {"en-US", "zh-CN"}},
        {"apple-speech", {}, true, false, {"en-US"}},
    };
    for (const Case& c : cases) {
        RuntimeHarness h;
        if (c.selector) h.options.languageSelector = std::make_shared<ScriptedLanguageSelector>(
                            std::vector<ScriptedLanguageSelector::Answer>{});
        // A missing condition is no error: the start succeeds and only the selection stays off.
        EXPECT_EQ(startCode(h, c.backend, c.candidates), "none");
        EXPECT_EQ(h.commandsOfType("enable_language_selection").size(), c.enabled ? 1u : 0u) << c.backend;
        EXPECT_EQ(h.factory->preparedLocales(), (std::vector<std::vector<std::string>>{c.prepared}));
    }
}

TEST(RuntimeStart, StartFailures) {
    {
        RuntimeHarness h; // the recogniser cannot be made
        h.factory->makeError = ServiceError("model_missing", "No model");
        // The caller sees backend_unavailable whatever the factory threw. The original code,
        // model_missing, survives in the message sent to the engine.
        EXPECT_EQ(startCode(h, "apple-speech", {}), "backend_unavailable");
        EXPECT_EQ(h.commandsOfType("failure"),
                  (std::vector<std::string>{R"({"epoch":1,"message":"backend_unavailable: model_missing: No model","source":0,"type":"failure"})"}));
    }
    {
        RuntimeHarness h; // a start while another start of the source waits
        RecogniserScript slow;
        // The gate is opened later through this script, so it has to be the same gate that the
        // factory's recogniser waits at.
        slow.prepareGate = Gate();
        h.factory = std::make_shared<ScriptedRecogniserFactory>(slow);
        h.options.factory = h.factory;
        Task<SourceStatus> first = spawn(ThreadPool::shared().executor(), h.runtime()->start(0, "en-US", RecognitionBackend::system, {}));
        // The second start is tried only when the first is known to be waiting in its preparation;
        // otherwise either of them could get the source.
        eventually([&] { return slow.prepareGate->waiting() == 1; });
        EXPECT_EQ(startCode(h, "apple-speech", {}), "source_busy");
        slow.prepareGate->open();
        // The refused start must leave the first one untouched, so that it still reaches running.
        EXPECT_EQ(first.get().state, "running");
    }
    {
        RuntimeHarness h; // the runtime has begun closing
        await(h.runtime()->finish(true));
        // Finishing may send commands of its own. With the log cleared after it, an empty log
        // shows that the refused start sent nothing to the engine.
        CommandLog::shared().clear();
        EXPECT_EQ(startCode(h, "apple-speech", {}), "closing");
        EXPECT_TRUE(h.commands().empty());
    }
}

TEST(RuntimeStart, AnAnalysisThatCannotBeMadeIsReportedAndTheStartGoesOn) {
    RuntimeHarness h;
    auto auxiliary = std::make_shared<ScriptedAuxiliaryFactory>();
    auxiliary->makeError = ServiceError("model_missing", "No analysis model");
    h.options.auxiliaryFactory = auxiliary;
    // A recogniser that cannot be made fails the start; here the analysis is optional, so the
    // start succeeds and the loss is only reported.
    EXPECT_EQ(startCode(h, "apple-speech", {}), "none");
    EXPECT_EQ(h.diagnostics(), (std::vector<std::string>{"auxiliary event=disabled source=0 reason=model_missing: No analysis model"}));
    EXPECT_EQ(h.commandsOfType("auxiliary_disabled"),
              (std::vector<std::string>{R"({"session":1,"source":0,"type":"auxiliary_disabled"})"}));
}

// The engine asks twice to pump one recogniser: the first pump stops, so the recogniser never gets
// the same audio from two pumps, and its cancellation is not reported as a failure.
TEST(RuntimeStart, ASecondPumpReplacesTheFirst) {
    StubbedRuntime s;
    // The stub's audio ends here at first, so a pump has to pause after 3,200 samples and wait for
    // more.
    s.audioEnd = 3200;
    const std::string pump = R"([{"type":"pump_audio","source":0,"epoch":1,"origin":0}])";
    // The replies are chosen by command type, and the types serve as triggers: "target" starts the
    // recogniser, while "ready" and "speakers" both bring the same pump order.
    s.reply("target", update(R"([{"type":"start_asr","source":0,"epoch":1,"locale":"en-US","backend":"apple-speech","origin":0}])"));
    s.reply("ready", update(pump));
    s.reply("speakers", update(pump));
    s.reply("stop", update(R"([{"type":"stop_asr","source":0,"epoch":1,"drain":false}])"));
    s.snapshot = R"({"captions":[],"sources":[{"automatic":false,"backend":"apple-speech","epoch":1,"locale":"en-US","session":1,"source":0,"state":"running"}],"version":1})";
    await(s.runtime()->command(JSON::Object{{"type", JSON::string("target")}}));
    eventually([&] { return !s.harness.factory->sessions().empty() && s.harness.factory->sessions().at(0)->fed() == 3200; });
    await(s.runtime()->command(JSON::Object{{"type", JSON::string("speakers")}}));
    // The second pump starts again from origin 0 and feeds the same 3,200 samples, which makes
    // 6,400. Waiting for this ensures that it is running before new audio arrives.
    eventually([&] { return s.harness.factory->sessions().at(0)->fed() == 6400; });
    {
        // The stub's audio end is shared with the runtime's threads, so it is changed under the
        // stub's lock.
        std::lock_guard lock(s.mutex);
        s.audioEnd = 4800;
    }
    await(s.runtime()->push(0, 1, PCMBlock{3200, std::vector<float>(1600, 0.0f)})); // wakes the recogniser's pump
    // The 1,600 new samples must arrive once: 6,400 + 1,600 = 8,000. If the first pump still ran,
    // it would feed them as well and the total would reach 9,600.
    eventually([&] { return s.harness.factory->sessions().at(0)->fed() == 8000; });
    // Finishing comes before the last count, so a late push from the first pump would still show
    // in it.
    await(s.runtime()->finish(true));
    EXPECT_EQ(s.harness.factory->sessions().at(0)->fed(), 8000u); // 3,200 + 4,800 from the new pump alone
    EXPECT_TRUE(s.commandsOfType("failure").empty());
}

} // namespace
} // namespace TavikServices
