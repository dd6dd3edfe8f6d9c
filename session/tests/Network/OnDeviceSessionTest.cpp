// The machine's session services over the on-device registry: a session with the on-device
// recogniser gates its audio by voice, captions what was voiced and runs its second pass when the
// configuration asks for it; the on-device translator fails as its registry does. Only the model
// files (a tiny recogniser saying " la" on every encoder frame), the voice detector (it hears
// loudness) and the capture stand in.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "FakeCapture.hpp"
#include "Network/TinyModel.hpp"
#include "OnDeviceModels.hpp"
#include "PreparedSession.hpp"
#include "Registry/NativeModels.hpp"
#include "test_support/TemporaryFolder.hpp"

namespace TavikSession {
namespace {

using namespace TavikServices;

template <class T> T await(Async<T> operation) { return spawn(ThreadPool::shared().executor(), std::move(operation)).get(); }

std::shared_ptr<TavikOnDevice::NativeModels> tinyRegistry(const std::filesystem::path& folder) {
    for (const char* file : {"config.json", "model.safetensors", "vocab.txt"}) std::ofstream(folder / file) << "x";
    TavikOnDevice::NativeModels::Loaders loaders;
    loaders.recognizer = [](const std::filesystem::path&) {
        auto model = TavikNemotron::testing::tinyModel(R"(, "max_symbols": 1)");
        TavikNemotron::testing::rigJoint(*model, 1);
        return model;
    };
    auto detector = TavikOnDevice::SpeechDetector::make(folder / "vad.onnx", [](const std::filesystem::path&) {
        return std::make_unique<tavik::platform::FakeVoiceActivityModel>();
    });
    return TavikOnDevice::NativeModels::make(ModelRepository(folder / "hub", {}, false), {{"nemotron-3.5", folder}}, 0,
                                             std::move(loaders), nullptr, std::move(detector));
}

struct Outcome {
    std::vector<std::string> captions; // text/phase
    std::string schedulerSteps;
    std::vector<std::string> translationFailures;
};

// Two seconds of voice from a file through a whole session of the machine's services.
Outcome runSession(SessionConfiguration configuration) {
    tavik::test_support::TemporaryFolder folder{"tavik-on-device-session"};
    const auto registry = tinyRegistry(folder.path());
    configuration.backend = TavikServices::RecognitionBackend::onDevice;
    configuration.locale = "en-US";
    configuration.candidates = {};
    configuration.source = CaptureSourceKind::file;
    configuration.fileURL = "file:///speech.wav";
    SessionServices services = SessionServices::system();
    services.captureSource = [](const CaptureRequest&) { return std::make_shared<testing::FakeCapture>(20, false, 0.1f); };
    auto failures = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    PreparedSession::Callbacks callbacks;
    callbacks.translationFailed = [failures](std::exception_ptr error) {
        std::lock_guard lock(failures->first);
        failures->second.push_back(errorDescription(error));
    };

    auto session = await(PreparedSession::prepare(configuration, onDeviceModels(registry), callbacks, services));
    await(session->start());
    await(session->wait());
    await(session->finish(true));
    await(session->runtime()->idle());
    Outcome run;
    for (const auto& caption : session->core()->snapshot(200).captions) run.captions.push_back(caption.text + "/" + caption.phase);
    session->core()->close();
    run.schedulerSteps = await(registry->scheduler()->summary());
    std::lock_guard lock(failures->first);
    run.translationFailures = failures->second;
    return run;
}

TEST(OnDeviceSession, TheRecogniserCaptionsVoicedAudioWithItsSecondPassWhenAsked) {
    for (const bool twoPass : {true, false}) {
        SCOPED_TRACE(twoPass ? "two passes" : "one pass");
        SessionConfiguration configuration;
        configuration.translation = TavikServices::TranslationService::none;
        configuration.twoPass = twoPass;
        const Outcome run = runSession(configuration);
        ASSERT_EQ(run.captions.size(), 1u);
        EXPECT_TRUE(run.captions[0].starts_with("la la la") && run.captions[0].ends_with("/committed")) << run.captions[0];
        EXPECT_EQ(run.schedulerSteps.find("asr-refine") != std::string::npos, twoPass) << run.schedulerSteps;
    }
}

// Linux has no runtime for the translation model: the captions stay, each translation fails.
TEST(OnDeviceSession, TheOnDeviceTranslatorFailsAsItsRegistryDoes) {
    SessionConfiguration configuration;
    configuration.translation = TavikServices::TranslationService::onDevice;
    configuration.target = "es";
    const Outcome run = runSession(configuration);
    ASSERT_EQ(run.captions.size(), 1u);
    ASSERT_FALSE(run.translationFailures.empty());
    for (const auto& failure : run.translationFailures)
        EXPECT_EQ(failure, "model_missing: The on-device translator (hy-mt2-1.8b-8bit) needs a language-model runtime that "
                           "cannot be had on Linux");
}

} // namespace
} // namespace TavikSession
