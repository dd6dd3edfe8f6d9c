#pragma once

// The device side of auxiliary analysis: speech probabilities from the speech detector, language
// identification from the registry's identifier behind loudness and voicing gates, and speaker
// separation refused. Model steps run on the registry's scheduler at auxiliary priority; the
// detector runs on its own strand. Each object is one owner to the registry and one stream to the
// detector.

#include <cstdint>
#include <memory>
#include <vector>

#include "Auxiliary/NativeAuxiliary.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Registry/NativeModels.hpp"

namespace TavikOnDevice {

class NativeAuxiliaryInference final : public TavikServices::AuxiliaryComputing,
                                       public std::enable_shared_from_this<NativeAuxiliaryInference> {
public:
    static constexpr double loudnessGate = 0.003;
    static constexpr std::uint64_t minimumVoicedChunks = 38;
    static constexpr std::uint64_t minimumVoicedSamples = 19200;

    static std::shared_ptr<NativeAuxiliaryInference> make(std::shared_ptr<NativeModels> models);

    AuxiliaryOwner owner() const noexcept { return owner_; }

    Async<void> prepare(bool diarization, bool lid, bool speechDetection) override;
    Async<std::vector<float>> speechProbabilities(std::vector<float> samples) override;
    Async<TavikServices::DiarizationResult> diarize(std::vector<float> samples, std::uint64_t start) override;
    Async<TavikServices::LanguageIdentification> identifyLanguage(std::vector<float> samples, std::uint64_t speech,
                                                                  bool detectSpeech) override;
    Async<void> retire(TavikServices::AuxiliaryCapability capability) override;
    Async<void> release() override;

private:
    explicit NativeAuxiliaryInference(std::shared_ptr<NativeModels> models);
    // Runs registry bookkeeping in a task the caller's cancellation does not reach.
    Async<void> detached(std::string label, std::function<void(NativeModels&)> body);

    std::shared_ptr<NativeModels> models_;
    AuxiliaryOwner owner_;
};

class NativeAuxiliaryFactory final : public TavikServices::AuxiliaryFactory {
public:
    // speechDetection is or-ed with lid and languageSelection.
    NativeAuxiliaryFactory(std::shared_ptr<NativeModels> models, bool diarization, bool lid, bool languageSelection, bool debug,
                           bool speechDetection, bool realtime);

    std::shared_ptr<TavikServices::AuxiliarySession> make(std::uint32_t source, std::uint64_t session) override;

    const TavikServices::NativeAuxiliary::Switches& switches() const noexcept { return switches_; }

private:
    std::shared_ptr<NativeModels> models_;
    TavikServices::NativeAuxiliary::Switches switches_;
};

} // namespace TavikOnDevice
