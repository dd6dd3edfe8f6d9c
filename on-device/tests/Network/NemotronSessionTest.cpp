#include "Recognition/NemotronSession.hpp"

#include <gtest/gtest.h>

#include "ComputeThreads.hpp"
#include "Foundation/ServiceError.hpp"
#include "Foundation/TextTrim.hpp"
#include "Network/TinyModel.hpp"
#include "Recognition/NativeASRFactory.hpp"
#include "test_support/TemporaryFolder.hpp"

namespace TavikOnDevice {
namespace {

using namespace TavikServices;
using tavik::platform::FakeVoiceActivityModel;
using tavik::platform::ManualExecutor;
using tavik::platform::VirtualClock;

// Settled before the registry settles its own count, which then changes nothing.
const bool singleThreaded = (TavikNemotron::settleComputeThreads(1), true);

// Rigs the tiny recogniser (one symbol a frame) to speak a fixed sequence whatever the audio: its
// prediction network keeps only the last token and the joint answers from it, so a fresh decoder
// state says " di", then " NaN", ".", " la", " NaN", ".", " la"... Sentences end every three
// frames; a stream that starts over says " di" again, one that carries the state on says " la".
void rigSentences(TavikNemotron::NemotronASRModel& model) {
    auto& network = model.network();
    auto& lstm = network.decoder.prediction.decRnn.layers.at(0);
    const std::int64_t width = lstm.Wh.size(1);
    lstm.Wx.zero_();
    lstm.Wh.zero_();
    lstm.bias.zero_();
    lstm.bias.slice(0, 0, width).fill_(100.0);             // input gate open
    lstm.bias.slice(0, width, 2 * width).fill_(-100.0);    // nothing remembered
    lstm.bias.slice(0, 3 * width, 4 * width).fill_(100.0); // output gate open
    lstm.Wx.slice(0, 2 * width, 3 * width).copy_(at::eye(width) * 4.0);
    auto& embed = network.decoder.prediction.embed.weight;
    embed.zero_();
    embed.copy_(at::eye(embed.size(0), embed.size(1))); // token t -> unit t
    auto& joint = network.joint;
    for (auto* linear : {&joint.enc, &joint.pred, &joint.outputProj}) {
        linear->weight.zero_();
        linear->bias.zero_();
    }
    joint.pred.weight.copy_(at::eye(joint.pred.weight.size(0), joint.pred.weight.size(1)));
    joint.outputProj.bias[5] = 1.0;                          // fresh: " di"
    for (const auto& [from, to] : {std::pair{5, 2}, {2, 4}, {4, 1}, {1, 2}}) joint.outputProj.weight[to][from] = 100.0;
}

// A registry whose recogniser says " la" on every encoder frame (unless a test rigs it otherwise) and whose detector hears voice in
// loud audio (the fake detector follows loudness).
class NemotronSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* file : {"config.json", "model.safetensors", "vocab.txt"}) std::ofstream(root / file) << "x";
    }

    template <class F>
    auto run(F operation) {
        auto task = spawn(loop, std::move(operation));
        loop->runUntilIdle();
        return task.get();
    }
    template <class F>
    std::string failure(F operation) {
        auto task = spawn(loop, std::move(operation));
        loop->runUntilIdle();
        try {
            task.get();
        } catch (const ServiceError& error) {
            return error.code() + " / " + error.message();
        }
        return "no failure";
    }
    std::shared_ptr<NemotronSession> session(bool twoPass, std::uint64_t origin = 1000, std::int64_t chunk = 560) {
        return NemotronSession::make(ASRSpec(1, 1, "en_US", RecognitionBackend::onDevice, origin), models, chunk, twoPass, SerialExecutor::over(loop));
    }
    void push(const std::shared_ptr<NemotronSession>& s, std::size_t count, float level) {
        run([s, samples = std::vector<float>(count, level)] { return s->push(samples); });
    }
    std::vector<ASREvent> drain(const std::shared_ptr<NemotronSession>& s) {
        std::vector<ASREvent> out;
        while (true) {
            auto next = run([s] { return s->events().next(); });
            if (!next) return out;
            out.push_back(std::move(*next));
        }
    }
    // Every event of `spoken` samples of speech pushed a second at a time, then finished.
    std::vector<ASREvent> speak(const std::shared_ptr<NemotronSession>& s, std::size_t spoken) {
        run([s] { return s->prepare(); });
        std::vector<ASREvent> seen;
        for (std::size_t pushed = 0; pushed < spoken; pushed += 16000) {
            push(s, 16000, 0.1f);
            while (s->events().count() > 0) seen.push_back(*run([s] { return s->events().next(); }));
        }
        run([s] { return s->finish(true); });
        for (auto& event : drain(s)) seen.push_back(std::move(event));
        return seen;
    }
    // Events queued now (the mailbox stays open).
    std::vector<ASREvent> queued(const std::shared_ptr<NemotronSession>& s, std::size_t count) {
        std::vector<ASREvent> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(*run([s] { return s->events().next(); }));
        return out;
    }

    tavik::test_support::TemporaryFolder folder{"tavik-session"};
    std::filesystem::path root = folder.path();
    std::string configuration = R"(, "max_symbols": 1)";
    std::function<void(TavikNemotron::NemotronASRModel&)> rig = [](TavikNemotron::NemotronASRModel& model) {
        TavikNemotron::testing::rigJoint(model, 1);
    };
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
    std::shared_ptr<NativeModels> models = NativeModels::make(
        ModelRepository(root / "hub", {}, false), {{"nemotron-3.5", root}}, 0,
        NativeModels::Loaders{[this](const std::filesystem::path&) {
                                  auto model = TavikNemotron::testing::tinyModel(configuration);
                                  rig(*model);
                                  return model;
                              },
                              {}, {}, {}},
        InferenceScheduler::make(std::make_shared<VirtualClock>(), SerialExecutor::over(loop)),
        SpeechDetector::make(std::filesystem::path("/models/vad.onnx"),
                             [](const std::filesystem::path&) { return std::make_unique<FakeVoiceActivityModel>(); },
                             SerialExecutor::over(loop)));
};

TEST_F(NemotronSessionTest, UtterancesOpenOnVoiceAndCloseAfterSilence) {
    auto s = session(true);
    run([s] { return s->prepare(); });
    for (int i = 0; i < 3; ++i) push(s, 3200, 0.0f); // silence: only the pre-roll is kept
    push(s, 16000, 0.1f);
    auto first = queued(s, 1);
    EXPECT_FALSE(first[0].isFinal);
    EXPECT_FALSE(first[0].utteranceEnd);
    EXPECT_EQ(first[0].segment, 0u);
    EXPECT_EQ(first[0].sequence, 1u);
    // The utterance starts 5,120 samples before the voiced push.
    EXPECT_EQ(first[0].range, (SampleRange{1000 + 9600 - 5120, 1000 + 25600}));
    EXPECT_EQ(first[0].text.substr(0, 5), "la la");
    ASSERT_FALSE(first[0].words.empty());
    EXPECT_EQ(first[0].words[0].text, "la");

    // Silence of more than 19,199 samples ends the utterance after a few partial events; the
    // second pass, paced by the audio that follows, gives the final text. The voiced push left 128
    // loud samples for the detector, so the first silent push still counts as voice.
    std::size_t partials = 0;
    std::vector<ASREvent> seen;
    std::uint64_t total = 25600;
    while (seen.empty() || !seen.back().isFinal) {
        ASSERT_LT(total, 160000u) << "no final event";
        push(s, 4000, 0.0f);
        total += 4000;
        while (s->events().count() > 0) seen.push_back(*run([s] { return s->events().next(); }));
    }
    for (const auto& event : seen) partials += event.isFinal ? 0 : 1;
    const ASREvent& final = seen.back();
    EXPECT_TRUE(final.isFinal);
    EXPECT_TRUE(final.utteranceEnd);
    EXPECT_EQ(final.segment, 0u);
    EXPECT_EQ(final.sequence, 1 + partials + 1);
    EXPECT_EQ(final.range.start, 1000u + 4480);
    EXPECT_EQ(final.range.end, 1000u + 29600 + 20000);
    EXPECT_EQ(final.text.substr(0, 5), "la la");

    // The next voice opens segment 1 (too short for a whole chunk, so no partial text); a draining
    // finish decodes it and closes it with a final event, then ends the mailbox.
    push(s, 3000, 0.1f);
    run([s] { return s->finish(true); });
    const auto rest = drain(s);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(rest[0].isFinal);
    EXPECT_EQ(rest[0].segment, 1u);
    EXPECT_EQ(rest[0].sequence, final.sequence + 1);
    const std::uint64_t preroll = std::min<std::uint64_t>(5120, total - 49600); // silence after the close
    EXPECT_EQ(rest[0].range, (SampleRange{1000 + total - preroll, 1000 + total + 3000}));
    EXPECT_EQ(rest[0].text.substr(0, 5), "la la");
    EXPECT_EQ(failure([s] { return s->push(std::vector<float>(512, 0.1f)); }), "asr_closed / Nemotron stream is closed");

    const std::string summary = run([m = models] { return m->scheduler()->summary(); });
    for (const char* label : {"asr ", "asr-refine ", "asr-event ", "asr-flush ", "asr-release ", "load "})
        EXPECT_NE(summary.find(label), std::string::npos) << label;
}

// The push that ends an utterance returns before its second pass, and the pass goes on between
// the live steps that follow, one of its steps after each chunk of live audio: no push waits for
// more than one of them, and the next utterance's partial comes out before the pass's final. The
// session reports progress at each piece, so the runtime's deadline sees a long pass working.
TEST_F(NemotronSessionTest, TheSecondPassRunsBetweenLiveSteps) {
    // A live stream of 80 ms chunks decodes at every push, one of 560 ms at every other one.
    for (const std::int64_t chunk : {560, 80}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        auto s = session(true, 1000, chunk);
        run([s] { return s->prepare(); });
        push(s, 48000, 0.1f); // three seconds of voice: three pieces for the second pass
        push(s, 4000, 0.0f);
        while (s->events().count() > 0) run([s] { return s->events().next(); });
        std::uint64_t mostSteps = 0;
        const auto pushing = [&](std::size_t count, float level) {
            const std::uint64_t before = s->progress();
            auto task = spawn(loop, [s, samples = std::vector<float>(count, level)] { return s->push(samples); });
            while (!task.isDone() && loop->runOne()) {
            }
            task.get();
            mostSteps = std::max(mostSteps, s->progress() - before);
        };
        pushing(20000, 0.0f);
        EXPECT_EQ(s->events().count(), 0) << "the closing push waited for the final event";
        pushing(16000, 0.1f);
        EXPECT_EQ(s->events().count(), 1) << "the live step waited for the whole second pass";

        std::vector<ASREvent> events;
        std::size_t pushes = 0;
        const auto finalSeen = [&events] {
            return std::any_of(events.begin(), events.end(), [](const ASREvent& e) { return e.isFinal && e.segment == 0; });
        };
        while (!finalSeen()) {
            ASSERT_LT(pushes, 40u) << "no final event";
            pushing(4000, 0.0f);
            ++pushes;
            while (s->events().count() > 0) events.push_back(*run([s] { return s->events().next(); }));
        }
        // A push runs its own step, at most one step of the pass and the final event's numbering.
        EXPECT_LE(mostSteps, 3u);
        EXPECT_GE(pushes, 6u); // three pieces and the reading, one per two pushes of 250 ms
        ASSERT_FALSE(events.empty());
        EXPECT_FALSE(events.front().isFinal);
        EXPECT_EQ(events.front().segment, 1u);
        for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].sequence, events[i - 1].sequence);
        run([s] { return s->finish(true); });
        const auto rest = drain(s);
        ASSERT_FALSE(rest.empty());
        EXPECT_TRUE(rest.back().isFinal);
        EXPECT_EQ(rest.back().segment, 1u);
    }
}

// The second pass decodes an utterance's audio while it is spoken, a piece once its audio is in,
// so the close leaves only its last pieces and the reading: the final event comes a few pushes
// after the close instead of after the whole pass (six steps at two pushes of 250 ms each).
TEST_F(NemotronSessionTest, TheSecondPassFollowsTheUtteranceWhileItIsSpoken) {
    auto s = session(true);
    run([s] { return s->prepare(); });
    for (int i = 0; i < 12; ++i) push(s, 4000, 0.1f); // three seconds of voice
    std::vector<ASREvent> events;
    const auto collect = [&] {
        while (s->events().count() > 0) events.push_back(*run([s] { return s->events().next(); }));
    };
    const auto finalSeen = [&events] {
        return std::any_of(events.begin(), events.end(), [](const ASREvent& e) { return e.isFinal; });
    };
    std::size_t afterClose = 0;
    for (std::size_t pushes = 0; !finalSeen(); ++pushes) {
        ASSERT_LT(pushes, 40u) << "no final event";
        push(s, 4000, 0.0f);
        collect();
        if (pushes >= 5) ++afterClose; // the sixth push of silence closes the utterance
    }
    // The closing push, then two pushes each for the two pieces left and the reading (none at
    // the close itself, where the next utterance may start).
    EXPECT_LE(afterClose, 7u);
    EXPECT_EQ(events.back().text.substr(0, 5), "la la");
    run([s] { return s->finish(true); });
}

TEST_F(NemotronSessionTest, LengthCapEndsLongSpeechAndFinishWithoutDrainEmitsNothingMore) {
    auto s = session(false);
    run([s] { return s->prepare(); });
    for (int i = 0; i < 21; ++i) push(s, 16000, 0.1f); // 336,000 samples of speech, no sentence end
    bool closedByCap = false;
    while (s->events().count() > 0) {
        const auto event = *run([s] { return s->events().next(); });
        if (event.isFinal) {
            closedByCap = true;
            EXPECT_EQ(event.range.end - event.range.start, 320000u);
        }
    }
    EXPECT_TRUE(closedByCap);
    push(s, 16000, 0.1f);
    run([s] { return s->finish(false); });
    EXPECT_THROW(run([s] { return s->events().next(); }), TaskCancelled);
}

// Long speech is cut at its latest sentence end: the text through it is final once, the audio after
// the cut goes to a stream that starts over, and the two utterances' audio and text meet without a
// gap or an overlap; with the second pass too.
TEST_F(NemotronSessionTest, SentenceEndInsideLongSpeechCutsTheUtteranceAndStartsTheDecoderOver) {
    rig = rigSentences;
    constexpr std::size_t spoken = 160000;
    for (const bool twoPass : {false, true}) {
        SCOPED_TRACE(twoPass ? "two passes" : "one pass");
        const std::vector<ASREvent> seen = speak(session(twoPass), spoken);

        std::vector<ASREvent> finals;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // The cut utterance's second pass may still run while the next one's partials come.
            if (i > 0) {
                EXPECT_GT(seen[i].sequence, seen[i - 1].sequence);
            }
            if (seen[i].isFinal) finals.push_back(seen[i]);
            else EXPECT_FALSE(!finals.empty() && finals.back().segment == seen[i].segment) << "partial after its final";
        }
        ASSERT_EQ(finals.size(), 2u);
        EXPECT_EQ(finals[0].segment, 0u);
        EXPECT_EQ(finals[1].segment, 1u);

        // The audio: the cut lies inside the speech and the second utterance starts where the first ends.
        const SampleRange first = finals[0].range;
        const SampleRange second = finals[1].range;
        EXPECT_EQ(first.start, 1000u);
        EXPECT_GT(first.end, first.start + 16000);
        EXPECT_EQ(second.start, first.end);
        EXPECT_EQ(second.end, 1000u + spoken);

        // The text: the first final is the uncut stream's text through a sentence end; the second is
        // what a fresh stream makes of the audio after the cut, starting over with " di".
        auto& model = models->state().asr;
        const auto decoded = [&model](std::size_t samples) {
            auto stream = model->makeStreamSession("en-US", 560);
            stream->step(std::vector<float>(samples, 0.1f));
            stream->finish();
            return std::string(TavikServices::trimmed(stream->text()));
        };
        const std::string whole = decoded(spoken);
        EXPECT_EQ(whole.substr(0, 13), "di NaN. la Na");
        EXPECT_EQ(finals[0].text.substr(0, 7), "di NaN.");
        EXPECT_EQ(finals[0].text.substr(finals[0].text.size() - 4), "NaN.");
        EXPECT_EQ(whole.substr(0, finals[0].text.size()), finals[0].text);
        EXPECT_LT(finals[0].text.size(), whole.size());
        EXPECT_EQ(finals[1].text, decoded(second.end - second.start));
        EXPECT_EQ(finals[1].text.substr(0, 7), "di NaN.");
        for (const auto& event : seen) {
            if (event.segment == 1) {
                EXPECT_EQ(event.text.substr(0, 2), "di");
            }
        }
    }
}

// What the engine takes of a recognition result: at most 4,096 words that spell the text exactly
// inside the event's range, and a text of at most 65,536 bytes.
::testing::AssertionResult engineTakes(const ASREvent& event) {
    if (event.text.size() > 65536) return ::testing::AssertionFailure() << "text of " << event.text.size() << " bytes";
    if (event.words.size() > 4096) return ::testing::AssertionFailure() << event.words.size() << " words";
    std::string spelled;
    for (const auto& word : event.words) {
        spelled += word.text;
        if (word.range.start < event.range.start || word.range.start > word.range.end || word.range.end > event.range.end)
            return ::testing::AssertionFailure() << "word outside the range";
    }
    if (!event.words.empty() && spelled != event.text) return ::testing::AssertionFailure() << "words do not spell the text";
    return ::testing::AssertionSuccess();
}

// A recogniser that emits the most symbols a frame may carry (100 " la" a frame, 1,250 a second)
// runs through 12 s of speech: every event stays within what the engine takes, and the speech
// comes out as consecutive captions with words, with or without the second pass.
TEST_F(NemotronSessionTest, ARecogniserAtItsSymbolLimitGivesCaptionsTheEngineTakes) {
    configuration = R"(, "max_symbols": 100)";
    constexpr std::size_t spoken = 12 * 16000;
    for (const bool twoPass : {false, true}) {
        SCOPED_TRACE(twoPass ? "two passes" : "one pass");
        const std::vector<ASREvent> seen = speak(session(twoPass), spoken);

        std::vector<ASREvent> finals;
        for (const auto& event : seen) {
            EXPECT_TRUE(engineTakes(event)) << "segment " << event.segment << (event.isFinal ? " final" : " partial");
            if (event.isFinal) finals.push_back(event);
        }
        ASSERT_GE(finals.size(), 4u); // 15,000 symbols in captions of at most 4,096
        std::uint64_t through = 1000;
        for (const auto& final : finals) {
            EXPECT_EQ(final.range.start, through);
            EXPECT_FALSE(final.words.empty());
            EXPECT_EQ(final.text.substr(0, 5), "la la");
            through = final.range.end;
        }
        EXPECT_EQ(through, 1000 + spoken);
    }
}

// Audio that left the history is skipped: the utterance heard before the gap ends there with its
// final event, and the next one is placed after the gap.
TEST_F(NemotronSessionTest, AGapClosesTheUtteranceBeforeItAndPlacesTheNextAfterIt) {
    auto s = session(false);
    run([s] { return s->prepare(); });
    push(s, 16000, 0.1f);
    run([s] { return s->skip(32000); });
    push(s, 16000, 0.1f);
    run([s] { return s->finish(true); });
    std::vector<ASREvent> finals;
    for (auto& event : drain(s))
        if (event.isFinal) finals.push_back(std::move(event));
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0].range, (SampleRange{1000, 1000 + 16000}));
    EXPECT_EQ(finals[1].range, (SampleRange{1000 + 48000, 1000 + 64000}));
    EXPECT_EQ(finals[1].segment, finals[0].segment + 1);
    EXPECT_FALSE(finals[1].text.empty());
}

TEST_F(NemotronSessionTest, PushesFailWithoutPreparedModels) {
    auto s = session(false);
    EXPECT_EQ(failure([s] { return s->push(std::vector<float>(512, 0.1f)); }).substr(0, 13), "model_missing");
    run([d = models->speechDetector()] { return d->prepare(); });
    EXPECT_EQ(failure([s] { return s->push(std::vector<float>(512, 0.1f)); }),
              "model_missing / ASR was not prepared");
}

TEST_F(NemotronSessionTest, FactoryChecksBackendsChunksAndLocales) {
    const auto make = [this](std::string backend, std::int64_t chunk) {
        try {
            NativeASRFactory(models, chunk, false, false).make(ASRSpec(1, 1, "en-US", RecognitionBackendName(std::move(backend)), 0));
            return std::string("made");
        } catch (const ServiceError& error) {
            return error.code();
        }
    };
    EXPECT_EQ(make("nemotron-0.6b", 240), "asr_configuration");
    EXPECT_EQ(make("nemotron-0.6b", 560), "made");
    EXPECT_EQ(make("", 560), "asr_configuration");

    const auto prepare = [this](std::string backend, std::vector<std::string> locales) {
        return failure([f = std::make_shared<NativeASRFactory>(models, 560, false, false), backend, locales] {
            return f->prepare(RecognitionBackendName(backend), locales);
        });
    };
    EXPECT_EQ(prepare("", {}), "backend_unavailable / No native adapter for ");
    EXPECT_EQ(prepare("nemotron-0.6b", {}), "no failure");
    EXPECT_EQ(prepare("nemotron-0.6b", {"en_US", "de_DE"}), "no failure");
    EXPECT_EQ(prepare("nemotron-0.6b", {"en_US", "fr_FR"}), "asr_language / Nemotron has no transcription-ready prompt for fr_FR");

    // A locale that meets a prompt key after folding decodes with that key's prompt.
    const std::map<std::string, std::int64_t> prompts{{"en-US", 1}, {"de-DE", 2}};
    EXPECT_EQ(promptLanguage(prompts, "en_us"), "en-US");
    EXPECT_EQ(promptLanguage(prompts, "de-DE"), "de-DE");
    EXPECT_EQ(promptLanguage(prompts, "fr-FR"), "fr-FR");
}

// The registry's own loader: the recogniser computes in float32 even where the CPU has bfloat16
// arithmetic (measured faster beside 8-bit encoder weights), holds its encoder projections as 8-bit
// rows, and the memory figure counts what stays resident.
TEST_F(NemotronSessionTest, RegistryLoadsTheRecogniserCompactAndComputingInFloat32) {
    const auto folder = root / "shipped";
    std::filesystem::create_directories(folder);
    const TavikNemotron::testing::TinyCheckpoint checkpoint = TavikNemotron::testing::tinyCheckpoint();
    TavikNemotron::testing::writeSafeTensors(folder / "model.safetensors", checkpoint.stored);
    std::ofstream(folder / "config.json") << TavikNemotron::testing::tinyConfigText();
    std::ofstream(folder / "vocab.txt") << "x";
    auto registry = NativeModels::make(ModelRepository(root / "hub", {}, false), {{"nemotron-3.5", folder}}, 0, {},
                                       InferenceScheduler::make(std::make_shared<VirtualClock>(), SerialExecutor::over(loop)),
                                       models->speechDetector());
    run([registry] { return registry->prepare(true, false, false, false, false, InferenceScheduler::Priority::realtime); });

    const auto& model = registry->state().asr;
    ASSERT_TRUE(model);
    EXPECT_EQ(model->computeType(), TavikNemotron::ComputeType::float32);
    const auto& block = model->network().encoder.layers.at(0);
    for (const auto* linear : {&block.feedForward1.linear1, &block.selfAttn.linearQ, &block.conv.pointwiseConv2})
        EXPECT_TRUE(linear->packed());
    EXPECT_EQ(registry->activeBytes(), model->parameterBytes());
}

} // namespace
} // namespace TavikOnDevice
