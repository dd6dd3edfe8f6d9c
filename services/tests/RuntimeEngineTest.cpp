// The engine runtime and capture session against the real engine library.
#include <algorithm>
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "Audio/FileAudioSource.hpp"
#include "InstantClock.hpp"
#include "Runtime/CaptureSession.hpp"
#include "RuntimeTestSupport.hpp"
#include "ScriptedServices.hpp"
#include "ServiceTestSupport.hpp"
#include "audio/FakeAudioPort.h"

namespace TavikServices {
namespace {

using namespace testing;
using tavik::platform::FakeAudioFile;

// Plays a synthetic wave through the capture session, the runtime and the engine, with scripted
// recognisers that give their results at set sample counts. Audio goes from the fake file to the
// recogniser, its results go to the engine as JSON commands, and the tests compare those commands
// with exact lists. The options of the harness are filled in before its runtime is first used, and
// the checks wait until the session has ended. Caption text, push sizes and translation jobs are
// read back from the same run.
FakeAudioFile tone(std::int64_t frames) {
    FakeAudioFile file;
    file.sampleRate = 16000;
    file.declaredFrames = frames;
    // The wave depends on the index alone, so each run feeds the same samples. The recogniser's
    // text comes from its script, not from this sound.
    for (std::int64_t i = 0; i < frames; ++i) file.interleaved.push_back(0.25f * std::sin(static_cast<float>(i) * 0.05f));
    return file;
}

// A file of `frames` samples played at full speed.
std::shared_ptr<FileAudioSource> fileCapture(std::int64_t frames) {
    // The key must match the name given to the source below, because the fake opener looks files
    // up in this map.
    std::map<std::string, FakeAudioFile> files{{"speech.wav", tone(frames)}};
    return std::make_shared<FileAudioSource>(
        "speech.wav", FileAudioSource::Options{std::make_shared<InstantClock>(), {}, tavik::platform::fakeAudioFileOpener(files)});
}

// Keeps the order of the remaining commands, so that the result can be compared with a whole
// expected list.
std::vector<std::string> withoutTranslationPulls(const std::vector<std::string>& commands) {
    std::vector<std::string> kept;
    for (const auto& command : commands) {
        if (typeOf(command) != "next_translation") kept.push_back(command);
    }
    return kept;
}

// One partial and one final result for the first segment, then a mark that closes it. The first
// number of a cue is the sample count it waits for: "hel" comes at 16,000, and "hello" and the
// mark at 32,000, which is what the asr_finalized command with through 32000 shows.
RecogniserScript helloAgain() {
    RecogniserScript script;
    script.cues = {{16000, recognition(1, 1, {0, 16000}, "hel", false)},
                   {32000, recognition(1, 2, {0, 32000}, "hello", true)},
                   {32000, ASREvent::finalizationMark(32000, 2)}};
    // The last 16,000 samples give their text only when the recogniser is drained, so "again" is
    // lost if the session stops without draining.
    script.onDrain = {recognition(2, 3, {32000, 48000}, "again", true)};
    return script;
}

// The name goes to the start call as it is, and the list is the whole command sequence expected
// for it. Only the place of the stop is left open.
struct BackendCase {
    std::string backend;
    std::vector<std::string> commands; // without the translation pulls
};

class RuntimeFileSession : public ::testing::TestWithParam<BackendCase> {};

// Both backends get the same audio and the same script, so the differences between their lists
// come from the backend name alone. With soniox a result becomes provider_recognition followed by
// a translation_boundary; with apple-speech it is a single recognition command.
TEST_P(RuntimeFileSession, CapturedAudioBecomesFinalCaptions) {
    RuntimeHarness h;
    // The factory is kept in two places: the runtime takes it from the options, and the test reads
    // the sessions through the harness. Both must name the same object, or the checks below look
    // at a factory that made nothing.
    h.factory = std::make_shared<ScriptedRecogniserFactory>(helloAgain());
    h.options.factory = h.factory;
    auto session = CaptureSession::make(h.runtime(), fileCapture(48000), 0);

    await(session->start("en-US", RecognitionBackendName(GetParam().backend), {}));
    await(session->wait());

    // The capture's end (its draining stop) races the recogniser's results for audio already
    // pushed: its place among them is not fixed, only that it comes once, before the last
    // utterance is consumed.
    const std::string stop = R"({"drain":true,"source":0,"type":"stop"})";
    // Takes the list by value, so the commands themselves keep their stop for the count and the
    // position checks below.
    const auto withoutStop = [&](std::vector<std::string> list) {
        std::erase(list, stop);
        return list;
    };
    const auto commands = withoutTranslationPulls(h.commands());
    EXPECT_EQ(withoutStop(commands), withoutStop(GetParam().commands));
    // The comparison above would pass with no stop or with two, since it erases them all; the
    // count closes that gap.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), stop), 1);
    const auto consumed = std::find_if(commands.begin(), commands.end(),
                                       [](const std::string& c) { return c.find("utterance_consumed") != std::string::npos; });
    // Both searches run over the same vector, so comparing the iterators compares positions in the
    // command order.
    EXPECT_LT(std::find(commands.begin(), commands.end(), stop), consumed);
    const auto recogniser = h.factory->sessions().at(0);
    std::uint64_t fed = 0;
    for (std::size_t size : recogniser->pushSizes()) {
        // No push may exceed 1,600 samples, a tenth of a second at 16 kHz. The sum then shows that
        // none was lost or repeated: 48,000 samples need at least 30 such pushes.
        EXPECT_LE(size, 1600u);
        fed += size;
    }
    EXPECT_EQ(fed, 48000u);
    std::vector<std::string> captions;
    for (const auto& caption : h.core->snapshot().captions) captions.push_back(caption.text + "/" + caption.phase);
    EXPECT_EQ(captions, (std::vector<std::string>{"hello/committed", "again/committed"}));
    await(h.runtime()->finish(true));
}

// Sequence numbers run on across segments: "again" is sequence 3 though it opens segment 2. The
// request_id 0 in utterance_consumed stands for the drain at the end of the file. GoogleTest takes
// only letters, digits and underscores in a parameter's name, so the hyphen of apple-speech cannot
// go into the suffix.
INSTANTIATE_TEST_SUITE_P(
    Backends, RuntimeFileSession,
    ::testing::Values(
        BackendCase{"apple-speech",
                    {R"({"backend":"apple-speech","candidates":[],"locale":"en-US","source":0,"type":"start"})",
                     R"({"epoch":1,"source":0,"type":"ready"})",
                     R"({"is_final":false,"key":{"epoch":1,"segment":1,"source":0},"range":{"end":16000,"start":0},"sequence":1,"text":"hel","type":"recognition","words":[{"range":{"end":16000,"start":0},"text":"hel"}]})",
                     R"({"is_final":true,"key":{"epoch":1,"segment":1,"source":0},"range":{"end":32000,"start":0},"sequence":2,"text":"hello","type":"recognition","words":[{"range":{"end":32000,"start":0},"text":"hello"}]})",
                     R"({"epoch":1,"sequence":2,"source":0,"through":32000,"type":"asr_finalized"})",
                     R"({"drain":true,"source":0,"type":"stop"})",
                     R"({"is_final":true,"key":{"epoch":1,"segment":2,"source":0},"range":{"end":48000,"start":32000},"sequence":3,"text":"again","type":"recognition","words":[{"range":{"end":48000,"start":32000},"text":"again"}]})",
                     R"({"epoch":1,"request_id":0,"session":1,"source":0,"through":48000,"type":"utterance_consumed"})",
                     R"({"epoch":1,"source":0,"type":"retired"})"}},
        BackendCase{"soniox",
                    {R"({"backend":"soniox","candidates":[],"locale":"en-US","source":0,"type":"start"})",
                     R"({"epoch":1,"source":0,"type":"ready"})",
                     R"({"is_final":false,"key":{"epoch":1,"segment":1,"source":0},"locale":"en-US","range":{"end":16000,"start":0},"sequence":1,"speakers":[],"text":"hel","type":"provider_recognition","words":[{"range":{"end":16000,"start":0},"text":"hel"}]})",
                     R"({"confirmed_bytes":0,"key":{"epoch":1,"segment":1,"source":0},"sequence":1,"type":"translation_boundary","utterance_end":false})",
                     R"({"is_final":true,"key":{"epoch":1,"segment":1,"source":0},"locale":"en-US","range":{"end":32000,"start":0},"sequence":2,"speakers":[],"text":"hello","type":"provider_recognition","words":[{"range":{"end":32000,"start":0},"text":"hello"}]})",
                     R"({"confirmed_bytes":0,"key":{"epoch":1,"segment":1,"source":0},"sequence":2,"type":"translation_boundary","utterance_end":false})",
                     R"({"epoch":1,"sequence":2,"source":0,"through":32000,"type":"asr_finalized"})",
                     R"({"drain":true,"source":0,"type":"stop"})",
                     R"({"is_final":true,"key":{"epoch":1,"segment":2,"source":0},"locale":"en-US","range":{"end":48000,"start":32000},"sequence":3,"speakers":[],"text":"again","type":"provider_recognition","words":[{"range":{"end":48000,"start":32000},"text":"again"}]})",
                     R"({"confirmed_bytes":0,"key":{"epoch":1,"segment":2,"source":0},"sequence":3,"type":"translation_boundary","utterance_end":false})",
                     R"({"epoch":1,"request_id":0,"session":1,"source":0,"through":48000,"type":"utterance_consumed"})",
                     R"({"epoch":1,"source":0,"type":"retired"})"}}),
    [](const auto& info) { return info.param.backend == "soniox" ? std::string("soniox") : std::string("appleSpeech"); });

// Finals without punctuation that each end an utterance (the system recogniser's): every one is
// a sentence of its own, translated once as a final unit, not joined with the next.
TEST(RuntimeSentences, EachUtteranceEndClosesItsSentenceForTranslation) {
    RuntimeHarness h(R"({"target":"es"})");
    RecogniserScript script;
    ASREvent first = recognition(1, 1, {0, 16000}, "hello there", true);
    ASREvent second = recognition(2, 2, {16000, 32000}, "good morning", true);
    // The flag alone ends the sentences here, as neither text has punctuation. Without it nothing
    // would tell the engine to confirm "hello there" before "good morning" arrives.
    first.utteranceEnd = second.utteranceEnd = true;
    script.cues = {{16000, first}, {32000, second}};
    h.factory = std::make_shared<ScriptedRecogniserFactory>(script);
    h.options.factory = h.factory;
    // One answer is scripted although two jobs are expected. The test compares what is asked of
    // the translator, not what it returns.
    auto translator = std::make_shared<ScriptedTranslationProvider>(
        std::vector<ScriptedTranslationProvider::Answer>{{{}, "hola", {}, std::nullopt, std::nullopt}});
    h.options.translator = translator;
    auto session = CaptureSession::make(h.runtime(), fileCapture(48000), 0);

    await(session->start("en-US", RecognitionBackend::system, {}));
    await(session->wait());
    // The jobs are read after the runtime has finished too, so translation work that outlasts the
    // capture is still counted.
    await(h.runtime()->finish(true));

    std::vector<std::string> jobs;
    // A provisional request gets a suffix, so a single one in the list makes the comparison fail.
    for (const auto& job : translator->jobs()) jobs.push_back(job.text + (job.finalRequest ? "" : " (provisional)"));
    EXPECT_EQ(jobs, (std::vector<std::string>{"hello there", "good morning"}));
    // The confirmed bytes are the length of each whole text: 11 for "hello there" and 12 for "good
    // morning". With utterance_end true, nothing is left over to join the next sentence.
    EXPECT_EQ(h.commandsOfType("translation_boundary"),
              (std::vector<std::string>{
                  R"({"confirmed_bytes":11,"key":{"epoch":1,"segment":1,"source":0},"sequence":1,"type":"translation_boundary","utterance_end":true})",
                  R"({"confirmed_bytes":12,"key":{"epoch":1,"segment":2,"source":0},"sequence":2,"type":"translation_boundary","utterance_end":true})"}));
}

} // namespace
} // namespace TavikServices
