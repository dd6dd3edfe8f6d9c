#pragma once

// Recognition sessions on the device: the on-device backend runs the streaming recogniser through a
// NemotronSession; the system backend goes to the system recogniser's factory.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Contracts/SystemOnlyFactory.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Registry/NativeModels.hpp"

namespace TavikOnDevice {

class NativeASRFactory final : public TavikServices::ASRFactory {
public:
    NativeASRFactory(std::shared_ptr<NativeModels> models, std::int64_t chunkMilliseconds, bool twoPass, bool fastResults,
                     std::shared_ptr<TavikServices::SystemSpeech> speech = TavikServices::SystemSpeech::installed());

    Async<void> prepare(TavikServices::RecognitionBackendName backend, std::vector<std::string> locales) override;
    std::shared_ptr<TavikServices::ASRSession> make(const TavikServices::ASRSpec& spec) override;

    static bool acceptedChunk(std::int64_t milliseconds);

private:
    std::shared_ptr<NativeModels> models_;
    std::int64_t chunkMilliseconds_;
    bool twoPass_;
    bool fastResults_;
    std::shared_ptr<TavikServices::SystemSpeech> speech_;
};

} // namespace TavikOnDevice
