#pragma once

// The on-device recogniser's session: the speech detector gates the audio, a short pre-roll of
// silence is kept, a recogniser stream opens when voice starts and publishes partial text as it
// grows; an utterance ends after enough silence, at the length cap, or at a sentence end inside
// long speech, or where its symbols would overflow what the engine takes of one result, and gets
// one final event, optionally after a second pass with a 1,120 ms chunk. The second pass runs
// beside the pushes, piece by piece at the scheduler's auxiliary priority, so live steps go
// between its pieces; it follows an utterance while it is spoken, so its final event waits only
// for the pieces its close left. Every model step runs on the registry's scheduler; the session's own
// operations run one at a time on its strand.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "Contracts/SessionContracts.hpp"
#include "NemotronASRStreamSession.hpp"
#include "Recognition/NemotronPacing.hpp"
#include "Recognition/SentenceEndpoint.hpp"
#include "Registry/NativeModels.hpp"

namespace TavikOnDevice {

// The prompt key a session locale decodes with: the exact key, else the key equal to it after "_"
// becomes "-" and letters are folded to lower case, else the locale itself.
std::string promptLanguage(const std::map<std::string, std::int64_t>& dictionary, const std::string& locale);

class NemotronSession final : public TavikServices::ASRSession, public std::enable_shared_from_this<NemotronSession> {
public:
    static constexpr std::int64_t eventsCapacity = 32;
    static constexpr std::size_t voiceWindow = 512;
    static constexpr float voiceThreshold = 0.5f;
    static constexpr std::size_t preroll = 5120;
    static constexpr std::size_t sentenceSearch = 128000;
    static constexpr std::int64_t refinementChunk = 1120;
    static constexpr std::size_t refinementPiece = 17920;
    // What the engine takes of one recognition result: at most this many words, and text bytes.
    static constexpr std::size_t wordLimit = 4096;
    static constexpr std::size_t textLimit = 65536;

    static std::shared_ptr<NemotronSession> make(TavikServices::ASRSpec spec, std::shared_ptr<NativeModels> models,
                                                 std::int64_t chunkMilliseconds, bool twoPass,
                                                 std::shared_ptr<TavikServices::SerialExecutor> executor = nullptr);

    const TavikServices::Mailbox<TavikServices::ASREvent>& events() const noexcept override { return events_; }
    Async<void> prepare() override;
    Async<void> push(std::vector<float> samples) override;
    Async<void> finish(bool drain) override;
    // Model steps done, the second pass's pieces included.
    std::uint64_t progress() const noexcept override { return progress_.load(); }
    // Closes the utterance heard before the gap (its final event follows); the detector and the
    // timeline go on after it.
    Async<void> skip(std::uint64_t samples) override;

private:
    struct RecognitionState {
        std::shared_ptr<TavikNemotron::NemotronASRStreamSession> stream;
        std::vector<float> preroll;
        std::vector<float> audio;
        std::uint64_t total = 0;
        std::uint64_t start = 0;
        std::uint64_t lastVoice = 0;
        std::uint64_t segment = 0;
        std::uint64_t sequence = 0;
        std::string lastText;
    };
    // A second pass's stream over one utterance's audio, and how much of that audio it was given.
    struct Refinement {
        std::shared_ptr<TavikNemotron::NemotronASRStreamSession> stream;
        std::size_t fed = 0;
    };
    struct Closed {
        Utterance utterance;
        std::shared_ptr<Refinement> refinement; // none: the pass starts over
    };
    struct Step {
        std::optional<TavikServices::ASREvent> event;
        std::vector<Utterance> utterances;
        std::shared_ptr<Refinement> refinement = nullptr; // the pass that followed the first utterance
        bool decoded = false; // the live stream decoded a chunk
    };

    NemotronSession(TavikServices::ASRSpec spec, std::shared_ptr<NativeModels> models, std::int64_t chunkMilliseconds, bool twoPass,
                    std::shared_ptr<TavikServices::SerialExecutor> executor);

    Step recognize(const std::vector<float>& samples, bool voice);
    std::vector<Utterance> closeUtterance();
    std::optional<Utterance> cutAtWordLimit();
    std::shared_ptr<TavikNemotron::NemotronASRStreamSession> openStream(std::int64_t chunkMs) const;
    // Queues closed utterances for their final events, decoded one after another beside the pushes;
    // `refinement` is what the second pass already decoded of the first one.
    void close(std::vector<Utterance> utterances, std::shared_ptr<Refinement> refinement);
    // Runs the second pass while it has work: the closed utterances first, then the open
    // utterance's audio, a piece as soon as its audio is in, so a close leaves little to decode.
    void refine();
    Async<void> refineAll();
    bool pieceDue() const;
    Async<void> refineOpen();
    // Waits until the pacing lets a second-pass step run (NemotronPacing.hpp).
    Async<void> secondPassTurn();
    void wakeSecondPass();
    Async<void> openRefinement(std::shared_ptr<Refinement> refinement);
    // The next piece of `samples` for `refinement`, counted as fed.
    static std::vector<float> nextPiece(Refinement& refinement, const std::vector<float>& samples);
    // Decodes one piece of the second pass at the live stream's headroom.
    Async<void> refinePiece(std::shared_ptr<Refinement> refinement, std::vector<float> piece);
    Async<void> finalize(Utterance utterance, std::shared_ptr<Refinement> refinement);
    // Numbers the event and sends it; one sender at a time, in numbering order.
    Async<void> publish(TavikServices::ASREvent event);
    Async<void> flush(bool drain);
    template <class T>
    Async<T> scheduled(std::string label, InferenceScheduler::Priority priority, std::function<T()> body);

    TavikServices::Mailbox<TavikServices::ASREvent> events_{eventsCapacity};
    TavikServices::ASRSpec spec_;
    std::shared_ptr<NativeModels> models_;
    RecognitionState state_;
    SpeechDetector::StreamId speechStream_;
    std::vector<float> vadPending_;
    std::int64_t chunkMilliseconds_;
    bool twoPass_;
    bool finished_ = false;
    TavikServices::Task<void> finishTask_;
    std::deque<Closed> closed_;
    std::shared_ptr<Refinement> open_; // the second pass over the open utterance
    bool finalizing_ = false;
    TavikServices::Task<void> finalizer_;
    std::exception_ptr finalFailure_;
    SecondPassPacing pacing_;
    std::optional<TavikServices::Continuation<void>> secondPassWaiter_;
    bool sending_ = false;
    std::deque<TavikServices::Continuation<void>> senders_;
    std::shared_ptr<TavikServices::SerialExecutor> executor_;
    std::atomic<std::uint64_t> progress_{0};
};

} // namespace TavikOnDevice
