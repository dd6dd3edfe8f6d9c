// A session's recogniser that falls behind its speech, as the session's notice.

#include "model/DesktopModel.hpp"

namespace TavikDesktop {

using TavikServices::EngineRuntime;
using Lag = EngineRuntime::RecognitionLag;

DesktopIssue DesktopModel::lagNotice(Lag lag, const TavikServices::RecognitionBackendName& backend) {
    // The remedy for a recogniser that is slower than the speech depends on which one it is.
    const char* reason = "recognition_skipped_busy";
    if (lag == Lag::slowerThanSpeech) reason = "recognition_slow";
    if (lag == Lag::slowerThanSpeech && backend == TavikServices::RecognitionBackend::onDevice)
        reason = "recognition_slow_on_device";
    return DesktopIssue{reason};
}

EngineRuntime::RecognitionLagging DesktopModel::recognitionLaggingCallback(std::uint64_t generation) {
    std::weak_ptr<DesktopModel> weak = weak_from_this();
    auto main = environment_.main;
    return [weak, generation, main](Lag lag, const TavikServices::RecognitionBackendName& backend) {
        main->post([weak, generation, notice = lagNotice(lag, backend)] {
            if (auto model = weak.lock()) model->showRunNotice(generation, notice);
        });
    };
}

} // namespace TavikDesktop
