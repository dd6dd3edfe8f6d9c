/*
 * Lets successive probes share analyzers instead of opening one each time. openAnalyzer takes a
 * matching analyzer out of free_, or opens one, and wraps it in a Lease; destroying the Lease
 * hands it back through giveBack. An analyzer in use is therefore never in free_, and two probes
 * cannot hold the same one.
 */
#include "SystemSpeech/ProbeRecognisers.hpp"

#include <algorithm>

namespace TavikServices {

namespace speech = tavik::platform::speech;

// A probe's use of a kept analyzer; it goes back to the keeper when the probe's session lets go.
class ProbeRecognisers::Lease final : public speech::SpeechAnalyzer {
public:
    Lease(std::weak_ptr<ProbeRecognisers> keeper, Kept kept) : keeper_(std::move(keeper)), kept_(std::move(kept)) {}
    // The keeper is held weakly, so a session that outlives it simply destroys the analyzer along
    // with the lease.
    ~Lease() override {
        if (auto keeper = keeper_.lock()) keeper->giveBack(std::move(kept_));
    }
    void analyze(std::vector<std::int16_t> samples, Done done) override { kept_.analyzer->analyze(std::move(samples), std::move(done)); }
    void finalize(Done done) override { kept_.analyzer->finalize(std::move(done)); }
    void skip(std::uint64_t samples, Done done) override { kept_.analyzer->skip(samples, std::move(done)); }
    void cancel() override { kept_.analyzer->cancel(); }
    void reset() override { kept_.analyzer->reset(); }

private:
    std::weak_ptr<ProbeRecognisers> keeper_;
    Kept kept_;
};

std::shared_ptr<ProbeRecognisers> ProbeRecognisers::over(SpeechSystemRef speech) {
    return std::shared_ptr<ProbeRecognisers>(new ProbeRecognisers(std::move(speech)));
}

std::unique_ptr<speech::SpeechAnalyzer> ProbeRecognisers::openAnalyzer(const std::string& locale, speech::AnalyzerOptions options) {
    std::optional<Kept> kept;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(free_.begin(), free_.end(),
                                        [&](const Kept& k) { return k.locale == locale && k.options == options; });
        if (found != free_.end()) {
            kept = std::move(*found);
            free_.erase(found);
        }
    }
    // The lock covers only the search of free_; resetting or opening an analyzer happens outside
    // it, so other probes need not wait for that.
    if (kept) {
        kept->analyzer->reset();
    } else {
        kept = Kept{locale, options, speech_->openAnalyzer(locale, options)};
    }
    return std::make_unique<Lease>(weak_from_this(), std::move(*kept));
}

void ProbeRecognisers::giveBack(Kept kept) {
    std::lock_guard lock(mutex_);
    const bool known = std::any_of(free_.begin(), free_.end(),
                                   [&](const Kept& k) { return k.locale == kept.locale && k.options == kept.options; });
    // Two probes of one locale at the same time each open an analyzer. The first one returned is
    // kept; the second is destroyed with the parameter, after the lock is released.
    if (!known) free_.push_back(std::move(kept));
}

ProbeSessionMaker probeSessions(std::shared_ptr<ProbeRecognisers> recognisers, SystemSpeechEnvironment environment) {
    environment.speech = std::move(recognisers);
    // The maker's copy of the environment keeps the recognisers alive. The observer passed in is
    // ignored.
    return [environment](const ASRSpec& spec, SystemSpeechObserver) -> std::shared_ptr<ASRSession> {
        return std::make_shared<SystemSpeechSession>(spec, false, SystemSpeechConfiguration{true, true, true},
                                                     SystemSpeechObserver(), environment);
    };
}

} // namespace TavikServices
