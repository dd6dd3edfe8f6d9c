#include "SystemSpeech/SpeechFile.hpp"

#include "Audio/FileAudioSource.hpp"

namespace TavikServices {
namespace {

// A clock on which every deadline has already passed: the file is not paced to real time.
class UnpacedClock final : public tavik::platform::Clock {
public:
    tavik::platform::Instant now() const override { return {}; }
    tavik::platform::TimerId schedule(tavik::platform::Instant, tavik::platform::Work fire) override {
        fire();
        return 0;
    }
    bool cancel(tavik::platform::TimerId) override { return false; }
};

} // namespace

Async<std::vector<float>> readSpeechFile(std::string path) {
    FileAudioSource::Options options;
    options.clock = std::make_shared<UnpacedClock>();
    FileAudioSource file(std::move(path), options);
    co_await file.start();
    std::vector<float> samples;
    while (auto block = co_await file.blocks().next()) samples.insert(samples.end(), block->samples.begin(), block->samples.end());
    co_await file.stop();
    co_return samples;
}

} // namespace TavikServices
