#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Auxiliary/NativeAuxiliaryInference.hpp"
#include "BoundedChild.hpp"
#include "Foundation/ServiceError.hpp"
#include "Network/TinyModel.hpp"
#include "Registry/NativeModels.hpp"
#include "test_support/TemporaryFolder.hpp"

namespace TavikOnDevice {
namespace {

using namespace TavikServices;
using Priority = InferenceScheduler::Priority;
using tavik::platform::FakeVoiceActivityModel;
using tavik::platform::ManualExecutor;
using tavik::platform::VirtualClock;

// The sizes have to agree with each other: d_model and encoder_hidden are both 16, pred_hidden is
// 8 in the decoder and the joint, and vocab_size, num_classes and the vocabulary all count 3
// entries.
const std::string tinyRecognizer = R"({"encoder": {"feat_in": 128, "n_layers": 1, "d_model": 16, "n_heads": 2,
 "ff_expansion_factor": 2, "subsampling_conv_channels": 4},
 "prompt": {"num_prompts": 2, "prompt_hidden": 8, "prompt_dictionary": {"en-US": 1}},
 "decoder": {"vocab_size": 3, "pred_hidden": 8, "pred_rnn_layers": 1},
 "joint": {"num_classes": 3, "joint_hidden": 8, "activation": "relu", "encoder_hidden": 16, "pred_hidden": 8},
 "vocabulary": ["<unk>", "▁a", "."], "default_language": "en-US"})";

// Log-probabilities that favour English.
class FakeSpokenLanguageModel final : public SpokenLanguageModel {
public:
    std::vector<float> logProbabilities(const std::vector<float>&, std::int64_t) override {
        // Position 0 belongs to label 0, "en". The tests expect the exponential of these values
        // back, so English must come out as 0.75.
        return {std::log(0.75f), std::log(0.25f)};
    }
    const std::map<std::int64_t, std::string>& labels() const override { return labels_; }

private:
    std::map<std::int64_t, std::string> labels_{{0, "en"}, {1, "de"}};
};

// Each test gets a fresh folder, loop, clock and registry, so load counts, warmed sets and
// summaries start from nothing.
class NativeModelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"nemotron", "ecapa"}) std::filesystem::create_directories(root / name);
        // One byte is enough for files that need only be present and not empty, since the
        // fixture's loaders ignore the path they are given. The same "x" serves as malformed JSON
        // where a registry without these loaders reads config.json.
        for (const char* file : {"config.json", "model.safetensors", "vocab.txt"}) std::ofstream(root / "nemotron" / file) << "x";
        for (const char* file : {"config.json", "ecapa_tdnn_lid107.safetensors"}) std::ofstream(root / "ecapa" / file) << "x";
    }

    // Starts the operation on the loop, drains the loop until no work is left, then hands back the
    // result. An exception from the operation comes out of get and fails the calling test, so
    // expected errors go through failure instead.
    template <class F>
    auto run(F operation) {
        auto task = spawn(loop, std::move(operation));
        loop->runUntilIdle();
        return task.get();
    }
    // Turns a ServiceError into "code / message" for comparison. An exception of another type is
    // not caught and fails the test, and an operation that succeeds gives "no failure", which
    // matches none of the expected texts.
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
    std::string summary() {
        // The operation holds its own pointer to the scheduler, taken before the task starts, and
        // asks for the summary on the loop where the scheduler runs.
        return run([s = models->scheduler()] { return s->summary(); });
    }
    bool detectorLoaded() {
        return run([d = models->speechDetector()] { return d->isLoaded(); });
    }

    // The order of these members matters, because they are initialised from top to bottom: root
    // needs folder, and models needs root, clock and loop. The recogniser loader also writes to
    // recognizerLoads through this, so the counter must be ready before the registry exists.
    tavik::test_support::TemporaryFolder folder{"tavik-registry"};
    std::filesystem::path root = folder.path();
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    // Counts real calls of the recogniser loader, which the scheduler's summary cannot show: a
    // second prepare is scheduled too, but must not load again.
    int recognizerLoads = 0;
    // Only the recogniser and the language identifier get a loader here; the last two loader slots
    // stay empty. The scheduler and the detector are both serialised over the same loop, so one
    // drain finishes the work of both.
    std::shared_ptr<NativeModels> models = NativeModels::make(
        ModelRepository(root / "hub", {}, false), {{"nemotron-3.5", root / "nemotron"}, {"ecapa", root / "ecapa"}}, 134217728,
        NativeModels::Loaders{[this](const std::filesystem::path&) {
                                  ++recognizerLoads;
                                  // The network is made from its configuration alone, so no weight
                                  // file is read.
                                  return TavikNemotron::NemotronASRModel::make(TavikNemotron::NemotronASRConfig::decode(tinyRecognizer));
                              },
                              [](const std::filesystem::path&) { return std::make_unique<FakeSpokenLanguageModel>(); }, {}, {}},
        InferenceScheduler::make(clock, SerialExecutor::over(loop)),
        SpeechDetector::make(std::filesystem::path("/models/vad.onnx"),
                             [](const std::filesystem::path&) { return std::make_unique<FakeVoiceActivityModel>(); },
                             SerialExecutor::over(loop)));
};

// The summary of a scheduler that has run nothing. Comparing the whole string proves that no
// operation was recorded, as each kind that has run adds its own part, such as "load n=2".
constexpr const char* idle = "queue=0 oldest=0.0ms cancelled=0";

TEST_F(NativeModelsTest, PrepareLoadsEachRequestedModelOnceAndRefusesSpeakerSeparation) {
    // The recogniser and the detector are requested along with speaker separation, yet neither may
    // load: the refusal has to come before any work starts.
    EXPECT_EQ(failure([m = models] { return m->prepare(true, true, false, false, true, Priority::realtime); }),
              "diarization_unavailable / Speaker separation is provided by Soniox only");
    EXPECT_EQ(summary(), idle);
    EXPECT_FALSE(detectorLoaded());

    run([m = models] { return m->prepare(false, false, false, false, true, Priority::realtime); });
    EXPECT_EQ(summary(), idle); // the detector alone never reaches the scheduler
    EXPECT_TRUE(detectorLoaded());

    // Both calls pass through the scheduler, hence "load n=2", but the second finds the recogniser
    // present and leaves the loader count at 1.
    run([m = models] { return m->prepare(true, false, false, false, false, Priority::realtime); });
    run([m = models] { return m->prepare(true, false, false, false, false, Priority::realtime); });
    EXPECT_EQ(recognizerLoads, 1);
    EXPECT_NE(summary().find("load n=2"), std::string::npos);
    EXPECT_GT(models->activeBytes(), 0u);

    // The first 13 characters are exactly the code "model_missing"; the rest of the message is
    // checked in the next test.
    EXPECT_EQ(failure([m = models] { return m->prepare(false, false, false, true, false, Priority::realtime); }).substr(0, 13),
              "model_missing");
    EXPECT_TRUE(models->state().asr); // what loaded before the failure stays
}

// A recogniser that no cache holds whole names the page that installs it, one whose files do not
// load names the file and the page that installs it again, one whose file cannot be read says why;
// the translator says it cannot run here, whether or not its files are present.
TEST_F(NativeModelsTest, ModelsThatCannotLoadSayWhatToDo) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        // Gives a model a folder of its own. A model that is not named here is looked up in the
        // cache under hub.
        std::map<std::string, fs::path> folders;
        // True prepares the recogniser alone, false the translator alone.
        bool asr;
        std::string error; // code, reason, start of the message; empty: it loads
        bool unprivileged = false; // run as a user who is not root, whom permissions bind
        std::string hub = "hub";
    };
    const std::string noRuntime =
        "model_missing model_unavailable The on-device translator (hy-mt2-1.8b-8bit) needs a language-model runtime";
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const fs::path refs = root / "piped-hub/models--mlx-community--nemotron-3.5-asr-streaming-0.6b/refs";
    const fs::path closedRefs = root / "closed-hub/models--mlx-community--nemotron-3.5-asr-streaming-0.6b/refs";
    // Each error is compared as the start of the outcome, so an entry may stop in the middle of a
    // sentence, as after "(Malformed JSON", where the rest is the parser's own wording.
    const Case cases[] = {
        {"recogniser in no cache", {}, true,
         "model_missing recogniser_model_missing Nemotron 3.5 \u00B7 0.6B is not installed: install it on the models page "
         "(tavik-models-page). No cached revision main"},
        {"recogniser folder without its weights", {{"nemotron-3.5", root / "incomplete"}}, true,
         "model_incomplete recogniser_model_missing Nemotron 3.5 \u00B7 0.6B is not installed: install it on the models page "
         "(tavik-models-page). Missing or empty model.safetensors"},
        {"recogniser whose configuration is damaged", {{"nemotron-3.5", root / "nemotron"}}, true,
         "model_incomplete model_damaged Nemotron 3.5 \u00B7 0.6B is damaged: its file config.json cannot be used (Malformed JSON"},
        {"recogniser whose weight file is cut short", {{"nemotron-3.5", root / "cut"}}, true,
         "model_incomplete model_damaged Nemotron 3.5 \u00B7 0.6B is damaged: its file model.safetensors cannot be used "
         "(Weight file: array"},
        {"recogniser whose vocabulary is in config.json alone", {{"nemotron-3.5", root / "vocabulary-in-config"}}, true, ""},
        {"recogniser whose config.json cannot be read", {{"nemotron-3.5", root / "unreadable-config"}}, true,
         "model_incomplete model_unreadable Nemotron 3.5 \u00B7 0.6B cannot be read: its file config.json: the file cannot be "
         "read (Permission denied). Let your user read",
         true},
        {"recogniser whose vocab.txt cannot be read", {{"nemotron-3.5", root / "unreadable-vocabulary"}}, true,
         "model_incomplete model_unreadable Nemotron 3.5 \u00B7 0.6B cannot be read: its file vocab.txt: the file cannot be "
         "read (Permission denied)",
         true},
        {"recogniser whose weight file cannot be read", {{"nemotron-3.5", root / "unreadable-weights"}}, true,
         "model_incomplete model_unreadable Nemotron 3.5 \u00B7 0.6B cannot be read: its file model.safetensors: the file "
         "cannot be read (Permission denied)",
         true},
        {"recogniser whose ref is a named pipe", {}, true,
         "model_missing recogniser_model_missing Nemotron 3.5 \u00B7 0.6B is not installed: install it on the models page "
         "(tavik-models-page). The ref " + (refs / "main").string() + " cannot be read: the file is a named pipe, not a regular file",
         false, "piped-hub"},
        // Files behind a folder this user may not enter are not told as missing.
        {"recogniser whose folder cannot be entered", {{"nemotron-3.5", root / "closed-folder"}}, true,
         "model_incomplete model_unreadable Nemotron 3.5 \u00B7 0.6B cannot be read: its file config.json: the file cannot be "
         "read (Permission denied)",
         true},
        {"recogniser whose cache cannot be entered", {}, true,
         "model_missing recogniser_model_missing Nemotron 3.5 \u00B7 0.6B is not installed: install it on the models page "
         "(tavik-models-page). The ref " + (closedRefs / "main").string() + " cannot be read: the file cannot be read (Permission denied)",
         true, "closed-hub"},
        {"translator with its files", {{"hy-mt2-1.8b-8bit", root / "nemotron"}}, false, noRuntime},
        {"translator without", {}, false, noRuntime},
    };
    using TavikNemotron::testing::tinyConfigText;
    using TavikNemotron::testing::writeSafeTensors;
    // Every recogniser folder written below gets these same tensors, so the cases differ only in
    // the damage done afterwards.
    const auto stored = TavikNemotron::testing::tinyCheckpoint().stored;
    // A whole tiny recogniser, its vocabulary in vocab.txt unless `inConfig`.
    const auto writeRecognizer = [&](const fs::path& folder, bool inConfig) {
        fs::create_directories(folder);
        std::ofstream(folder / "config.json") << tinyConfigText("", inConfig);
        // One token per line, where U+2581 is the mark SentencePiece puts at the start of a word.
        // With inConfig no such file exists, which shows that the vocabulary in config.json is
        // enough.
        if (!inConfig) std::ofstream(folder / "vocab.txt") << "<unk>\n\u2581la\n\u2581NaN\n<en-US>\n.\n\u2581di\n";
        writeSafeTensors(folder / "model.safetensors", stored);
    };
    writeRecognizer(root / "cut", false);
    // Safetensors keeps its header at the front, so cutting 100 bytes off the end leaves the list
    // of arrays readable and makes the array data run short. That leads to the error about an
    // array and not one about the header.
    fs::resize_file(root / "cut" / "model.safetensors", fs::file_size(root / "cut" / "model.safetensors") - 100);
    writeRecognizer(root / "vocabulary-in-config", true);
    for (const auto& [name, file] : {std::pair{"unreadable-config", "config.json"}, std::pair{"unreadable-vocabulary", "vocab.txt"},
                                     std::pair{"unreadable-weights", "model.safetensors"}}) {
        writeRecognizer(root / name, false);
        // The mode is removed only after the file is written. Root can read it all the same, which
        // is why these cases are marked unprivileged.
        fs::permissions(root / name / file, fs::perms::none);
    }
    // Others need the search permission to pass through this folder. Without it a child that has
    // given up root would be stopped here, and the cases about vocab.txt and model.safetensors
    // would not get as far as those files.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Holds the two small files and no weights, so the only thing to report is model.safetensors.
    fs::create_directories(root / "incomplete");
    for (const char* file : {"config.json", "vocab.txt"}) std::ofstream(root / "incomplete" / file) << "x";
    // The ref itself becomes a named pipe that nobody writes to. An ordinary blocking open for
    // reading would wait on it for ever, so the cache has to look at the kind of file before it
    // opens it.
    fs::create_directories(refs);
    ::mkfifo((refs / "main").c_str(), 0644);
    writeRecognizer(root / "closed-folder", false);
    // Here the files keep their modes and the folder alone is closed to users other than its
    // owner. The error must then speak of permission and not of a missing file.
    fs::permissions(root / "closed-folder", fs::perms::owner_all);
    fs::create_directories(closedRefs);
    std::ofstream(closedRefs / "main") << commit;
    fs::permissions(root / "closed-hub", fs::perms::owner_all);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool asr = c.asr;
        const auto outcome = [&] {
            // The group has to change first, because a process that has given up root may no
            // longer change its group. A process that is not root skips both calls. If root cannot
            // be dropped, "root stays" is returned, which matches no expected text, so the case
            // fails instead of passing by root's rights.
            if (c.unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("root stays");
            // A new registry for each case keeps a model loaded by one from hiding the error of
            // the next. No loaders are given, so the files themselves are read.
            const auto registry = NativeModels::make(ModelRepository(root / c.hub, {}, false), c.folders, 0, {},
                                                     InferenceScheduler::make(clock, SerialExecutor::over(loop)),
                                                     models->speechDetector());
            // The task holds the registry for as long as it runs. Exactly one of the recogniser
            // and the translator is requested, so the error cannot come from the other.
            auto task = spawn(loop, [registry, asr = c.asr] {
                return registry->prepare(asr, false, false, !asr, false, Priority::realtime);
            });
            loop->runUntilIdle();
            try {
                task.get();
                return std::string();
            } catch (const ServiceError& error) {
                std::string seen = error.code() + " " + error.reason().value_or("") + " " + error.message();
                if (asr && error.arguments()->at("model") != "nemotron-3.5") seen += " [another model]";
                // Why a file cannot be read is the system's own words alone, which the desktop's sentence quotes.
                if (error.reason() == "model_unreadable") seen += " [why " + error.arguments()->at("detail") + "]";
                // The file a damaged or unreadable recogniser names is its argument too.
                if (error.reason() == "model_damaged" || error.reason() == "model_unreadable")
                    seen += " [file " + error.arguments()->at("file") + "]";
                return seen;
            }
        };
        // Giving up root cannot be undone within a process, so those cases run in a child and send
        // back only their text. The other cases run in this process.
        const std::string seen = c.unprivileged ? TavikNemotron::testing::inBoundedChild(outcome) : outcome();
        EXPECT_EQ(seen.substr(0, c.error.size()), c.error);
        // The closing bracket right after the words proves that the detail argument holds nothing
        // else, and the space after it that the file tag follows.
        if (c.error.find(" model_unreadable ") != std::string::npos) {
            EXPECT_NE(seen.find(" [why Permission denied] "), std::string::npos) << seen;
        }
        // An empty prefix matches any outcome, so a case that should load needs this exact
        // comparison.
        if (c.error.empty()) {
            EXPECT_EQ(seen, "");
        }
        // Takes the file name out of the expected sentence: "its file " is 9 characters long, and
        // the name ends at the next space or colon. From "its file config.json cannot be used"
        // comes config.json, so the outcome must end with " [file config.json]".
        const auto named = c.error.find("its file ");
        if (named != std::string::npos) {
            const std::string file = c.error.substr(named + 9);
            EXPECT_TRUE(seen.ends_with(" [file " + file.substr(0, file.find_first_of(" :")) + "]")) << seen;
        }
    }
}

TEST_F(NativeModelsTest, WarmUpRetainAndMemorySummary) {
    run([m = models] { return m->prepare(false, false, false, false, true, Priority::realtime); });
    // A loaded detector does not count as a loaded model here, although the list further down
    // names it as voice-activity once other models are present.
    EXPECT_EQ(run([m = models] { return m->memorySummary(); }), "no on-device models loaded");

    run([m = models] { return m->warmup(true, false, false, false, false, Priority::realtime); });
    EXPECT_TRUE(models->state().warmed.empty()); // nothing loaded, nothing warmed
    run([m = models] { return m->prepare(true, false, true, false, false, Priority::realtime); });
    // The detector is asked for as well, but the warmed set records only the recogniser and the
    // language identifier.
    run([m = models] { return m->warmup(true, false, true, false, true, Priority::realtime); });
    EXPECT_EQ(models->state().warmed, (std::set<std::string>{"asr", "lid"}));

    // The figures are what they name: the weights' bytes, and what the process holds (more than
    // its weights: the libraries, the code, the buffers).
    const std::string loaded = run([m = models] { return m->memorySummary(); });
    EXPECT_EQ(loaded.substr(0, 8), "weights=") << loaded;
    const auto resident = loaded.find(" resident=");
    ASSERT_NE(resident, std::string::npos) << loaded;
    // The offsets skip the labels, 8 characters for "weights=" and 10 for " resident=". std::stod
    // stops at the first character that is not part of the number, so text after a figure does no
    // harm, but both figures must use the same unit for the comparison to hold.
    EXPECT_GT(std::stod(loaded.substr(resident + 10)), std::stod(loaded.substr(8))) << loaded;
    EXPECT_NE(loaded.find(" peak="), std::string::npos) << loaded;
    // The detector is in this list because the first prepare of the test loaded it; the later one
    // did not ask for it.
    EXPECT_EQ(loaded.substr(loaded.find(" models=")), " models=asr,voice-activity,lid");

    // A model that is not retained loses its warmed mark together with the model itself. If the
    // mark stayed, the registry would call a model warm that is no longer loaded.
    run([m = models] { return m->retainModels(true, true, false, false, false); });
    EXPECT_TRUE(models->state().asr);
    EXPECT_FALSE(models->state().lid);
    EXPECT_EQ(models->state().warmed, (std::set<std::string>{"asr"}));
    EXPECT_TRUE(detectorLoaded());

    run([m = models] { return m->retainModels(false, false, false, true, false); });
    EXPECT_FALSE(models->state().asr);
    EXPECT_FALSE(detectorLoaded());
    const std::string empty = run([m = models] { return m->memorySummary(); });
    // Once models have been loaded, an empty registry still reports its figures, with nothing
    // after "models=", and does not go back to the sentence seen at the start of the test.
    EXPECT_EQ(empty.substr(empty.find(" models=")), " models=");
}

TEST_F(NativeModelsTest, LanguageIdentifierIsDroppedWhenItsLastReleasingUserLetsGo) {
    models->state().lid = std::make_shared<LanguageIdentifier>(std::make_unique<FakeSpokenLanguageModel>());
    models->state().warmed.insert("lid");
    // Two owners share one language identifier. The first release returns false because owner 2
    // still uses the model; the second returns true, and the model, its warmed mark and the
    // owners' entries all go.
    models->registerAuxiliary(1, false, true);
    models->registerAuxiliary(2, false, true);
    EXPECT_FALSE(models->releaseAuxiliary(1, AuxiliaryCapability::languageDetection));
    EXPECT_TRUE(models->state().lid);
    EXPECT_TRUE(models->releaseAuxiliary(2, AuxiliaryCapability::languageDetection));
    EXPECT_FALSE(models->state().lid);
    EXPECT_TRUE(models->state().warmed.empty());
    EXPECT_TRUE(models->state().auxiliaryUsers.empty());

    // A whole owner released never marks a capability for eviction.
    models->state().lid = std::make_shared<LanguageIdentifier>(std::make_unique<FakeSpokenLanguageModel>());
    models->registerAuxiliary(3, true, true);
    // With no capability given, the owner goes as a whole. The call returns false and the model
    // stays loaded, even though no user is left.
    EXPECT_FALSE(models->releaseAuxiliary(3, std::nullopt));
    EXPECT_TRUE(models->state().lid);
}

TEST_F(NativeModelsTest, TrimRunsForACancelledCaller) {
    run([m = models] { return m->prepare(true, false, false, false, false, Priority::realtime); });
    const auto before = models->cacheClears();
    auto task = spawn(loop, [m = models] { return m->trimCache(); });
    // The cancel comes before the loop is drained, so the trim has to finish in a task that is
    // already cancelled. The counter shows that the cache was cleared exactly once.
    task.cancel();
    loop->runUntilIdle();
    EXPECT_EQ(models->cacheClears(), before + 1);
    // Only a negative value is refused here; the load-error test passes 0 and gets a working
    // registry.
    EXPECT_THROW(NativeModels::make(ModelRepository(root, {}, false), {}, -1), std::invalid_argument);
}

// Quiet 512-sample chunks, then loud ones (voiced for the fake detector, which smooths over
// chunks: a quiet chunk right after loud ones would still count as voiced).
std::vector<float> chunks(std::size_t loud, std::size_t quiet) {
    std::vector<float> samples;
    // Quiet chunks come first, as i counts up through them. Even their level of 0.004 lies above
    // the loudness gate of 0.003, so it is the voice count and not the loudness that decides these
    // clips.
    for (std::size_t i = 0; i < loud + quiet; ++i) samples.insert(samples.end(), 512, i < quiet ? 0.004f : 0.1f);
    return samples;
}

TEST_F(NativeModelsTest, AuxiliaryLanguageIdentificationGates) {
    auto inference = NativeAuxiliaryInference::make(models);
    // Identification does not load the model by itself: without a prepare it fails, even though
    // the registry knows the model's folder.
    EXPECT_EQ(failure([i = inference] { return i->identifyLanguage(std::vector<float>(48000, 0.1f), 24000, false); }),
              "model_missing / LID was not prepared");
    run([i = inference] { return i->prepare(false, true, false); });
    EXPECT_TRUE(models->state().warmed.contains("lid"));

    struct Case {
        const char* what;
        std::vector<float> samples;
        std::uint64_t speech;
        bool detectSpeech;
        bool identified;
        std::uint64_t speechSamples;
    };
    // Three gates apply: loudness, half the clip voiced, and a least amount of speech. 24000 of
    // 48000 samples is just half and passes. 19199 of 38000 is more than half but too little
    // speech, as are 37 chunks, or 18944 samples. 38 chunks are 19456 samples: enough within 74
    // chunks, where half is 18944, but not within 94, where half is 24064. A clip that is too
    // quiet reports 0 speech samples, whatever count was passed in.
    const std::vector<Case> cases = {
        {"digital silence", std::vector<float>(48000, 0.0f), 48000, false, false, 0},
        {"just below the loudness gate", std::vector<float>(48000, 0.0029f), 48000, false, false, 0},
        {"at the loudness gate", std::vector<float>(48000, 0.003f), 24000, false, true, 24000},
        {"half voiced", std::vector<float>(48000, 0.1f), 24000, false, true, 24000},
        {"one sample short of half", std::vector<float>(48000, 0.1f), 23999, false, false, 23999},
        {"short speech", std::vector<float>(38000, 0.1f), 19199, false, false, 19199},
        {"38 voiced chunks under half", chunks(38, 56), 0, true, false, 19456},
        {"38 voiced chunks over half", chunks(38, 36), 0, true, true, 19456},
        {"37 voiced chunks", chunks(37, 0), 0, true, false, 18944},
    };
    // The six clips that a gate stops add nothing to the scheduler's lid count, which is checked
    // after the loop.
    for (const Case& c : cases) {
        const auto result =
            run([i = inference, s = c.samples, sp = c.speech, d = c.detectSpeech] { return i->identifyLanguage(s, sp, d); });
        EXPECT_EQ(!result.probabilities.empty(), c.identified) << c.what;
        EXPECT_EQ(result.speechSamples, c.speechSamples) << c.what;
        if (c.identified) {
            EXPECT_NEAR(result.probabilities.at("en"), 0.75, 1e-6) << c.what;
        }
    }
    EXPECT_NE(summary().find("lid n=4"), std::string::npos); // three identifications and the unprepared call
}

TEST_F(NativeModelsTest, AuxiliaryPreparationAndRelease) {
    auto first = NativeAuxiliaryInference::make(models);
    auto second = NativeAuxiliaryInference::make(models);
    EXPECT_NE(first->owner(), second->owner());

    EXPECT_EQ(failure([i = first] { return i->prepare(true, false, false); }),
              "diarization_unavailable / Speaker separation is provided by Soniox only");
    // The owner is registered before the refusal, so a failed prepare leaves an entry behind that
    // only a release takes away.
    EXPECT_EQ(models->state().auxiliaryUsers.at(first->owner()), (std::set{AuxiliaryCapability::diarization}));
    EXPECT_FALSE(models->state().initializedInference);
    EXPECT_EQ(failure([i = first] { return i->diarize({}, 0); }).substr(0, 23), "diarization_unavailable");

    const std::string before = summary();
    run([i = second] { return i->prepare(false, false, true); });
    EXPECT_EQ(summary(), before); // speech detection alone stays off the scheduler
    EXPECT_TRUE(detectorLoaded());
    // The detector works in chunks of 512 samples, so 1024 samples give two probabilities.
    EXPECT_EQ(run([i = second] { return i->speechProbabilities(std::vector<float>(1024, 0.1f)); }).size(), 2u);

    const auto clears = models->cacheClears();
    // Retiring a capability that this owner does not hold is no error, and it still clears the
    // cache once.
    run([i = second] { return i->retire(AuxiliaryCapability::languageDetection); }); // never registered
    EXPECT_EQ(models->cacheClears(), clears + 1);
    run([i = first] { return i->release(); });
    // A second release of the same owner must go through without an error. The other owner is not
    // released at all, yet no entry may remain, so its speech detection has left none.
    run([i = first] { return i->release(); });
    EXPECT_TRUE(models->state().auxiliaryUsers.empty());

    const NativeAuxiliaryFactory factory(models, false, true, false, false, false, true);
    EXPECT_TRUE(factory.switches().speechDetection);
    EXPECT_NE(factory.switches().speechDetection, NativeAuxiliaryFactory(models, false, false, false, false, false, false).switches().speechDetection);
}

} // namespace
} // namespace TavikOnDevice
