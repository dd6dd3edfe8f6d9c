/*
 * Turns pushed 16 kHz audio into numbered utterances: a live stream gives changing partial text,
 * and an optional second decode at lower priority gives the final text. A push rates its audio for
 * voice, runs `recognize` as a scheduler job, then publishes a partial event or queues the
 * utterances that closed. One background task, `refineAll`, works through that queue in order and
 * otherwise decodes ahead on the open utterance. These coroutines share their state on one serial
 * executor, and model work goes through the scheduler. Once `finish` has begun, pushes and skips
 * are refused; it settles the queue, releases the streams and ends the events.
 */
#include "Recognition/NemotronSession.hpp"

#include <algorithm>

#include "Foundation/ServiceError.hpp"
#include "Foundation/TextTrim.hpp"

namespace TavikOnDevice {
namespace {

using TavikServices::ASREvent;
using TavikServices::SampleRange;
using TavikServices::ServiceError;
using Priority = InferenceScheduler::Priority;

ServiceError closed() { return ServiceError("asr_closed", "Nemotron stream is closed"); }

// Compares bytes, as the full-width marks take three each in UTF-8. The text must be trimmed
// first: "Yes. " with its trailing space would not count as ended.
bool endsWithSentenceMark(const std::string& text) {
    for (std::string_view mark : {".", "?", "!", "。", "？", "！"})
        if (text.size() >= mark.size() && text.compare(text.size() - mark.size(), mark.size(), mark) == 0) return true;
    return false;
}

std::string trimmedText(const std::string& text) { return std::string(TavikServices::trimmed(text)); }

// Seconds to samples, cut to a whole number: 1.25 s is 20,000. A negative time counts as the
// start.
std::uint64_t sampleOffset(double seconds) { return static_cast<std::uint64_t>(std::max(0.0, seconds * 16000.0)); }

// How many tokens from `from` on one recognition result carries within the engine's bounds.
std::size_t fitting(const std::vector<NemoAlignedToken>& tokens, std::size_t from) {
    // Stops at whichever bound is met first, tokens or bytes of text. Zero means that the token at
    // `from` is too long on its own, which `nextCaption` has to step over.
    std::size_t bytes = 0;
    std::size_t count = 0;
    for (std::size_t i = from; i < tokens.size() && count < NemotronSession::wordLimit; ++i, ++count) {
        if (bytes + tokens[i].text.size() > NemotronSession::textLimit) break;
        bytes += tokens[i].text.size();
    }
    return count;
}

// Where the caption after the one that starts at token `from` begins: at the frame of the first
// token that does not fit, so that one frame's symbols stay together, unless that frame starts
// the caption too.
std::size_t nextCaption(const std::vector<NemoAlignedToken>& tokens, std::size_t from) {
    const std::size_t end = from + fitting(tokens, from);
    if (end == tokens.size()) return end;
    // If token 10 is the first that does not fit and tokens 8 and 9 start at the same time as it
    // does, the next caption begins at 8.
    std::size_t at = end;
    while (at > from && tokens[at - 1].start == tokens[end].start) --at;
    // When the whole caption shares that one start time, the cut stays at `end`. The `from + 1`
    // covers a first token that does not fit at all; without it the loop in `withinBounds` would
    // not advance.
    return at > from ? at : std::max(end, from + 1);
}

// An utterance cut into consecutive ones the engine takes, numbered on from its own id; each
// keeps its audio and its tokens timed from its own start. A token too long for any result
// (more than the text bound on its own) is left out.
std::vector<Utterance> withinBounds(Utterance whole) {
    const auto& tokens = whole.tokens;
    // An utterance that fits goes through untouched, with its `sentenceEnd`; the pieces made below
    // carry none.
    if (fitting(tokens, 0) == tokens.size()) return {std::move(whole)};
    const std::uint64_t length = whole.range.end - whole.range.start;
    std::vector<Utterance> pieces;
    std::uint64_t cut = 0;
    for (std::size_t from = 0; from < tokens.size();) {
        const std::size_t to = nextCaption(tokens, from);
        // `to` can lie one past what fits when a single token is too long, and this leaves that
        // token out while its audio stays in the piece.
        const std::size_t kept = std::min(to, from + fitting(tokens, from));
        // The last piece runs to the end of the audio, the others to the start of the next
        // caption's first token. The clamp keeps the cuts in order and inside the utterance, so
        // the ranges join without gap or overlap.
        const std::uint64_t next = to == tokens.size() ? length : std::clamp(sampleOffset(tokens[to].start), cut, length);
        std::vector<NemoAlignedToken> own(tokens.begin() + static_cast<std::ptrdiff_t>(from),
                                          tokens.begin() + static_cast<std::ptrdiff_t>(kept));
        // With a cut at 32,000 samples, a token at 2.5 s of the whole is at 0.5 s of its piece.
        for (auto& token : own) token.start -= static_cast<double>(cut) / 16000.0;
        const auto sampleAt = [&whole](std::uint64_t offset) {
            return whole.samples.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(offset, whole.samples.size()));
        };
        std::string text = joinedText(own, own.size());
        pieces.push_back(Utterance{whole.id + pieces.size(),
                                   SampleRange{whole.range.start + cut, whole.range.start + next},
                                   std::vector<float>(sampleAt(cut), sampleAt(next)),
                                   std::move(text),
                                   std::move(own),
                                   std::nullopt});
        from = to;
        cut = next;
    }
    return pieces;
}

// Brings spellings of one locale together: "pt_BR" and "pt-br" both become "pt-br".
std::string foldedLocale(std::string locale) {
    std::replace(locale.begin(), locale.end(), '_', '-');
    return TavikNemotron::asciiLowercase(locale);
}

} // namespace

// Finds the dictionary's own spelling of a locale: an exact key first, then one that differs only
// in case or separator. Without a match the locale comes back unchanged, so callers that need a
// prompt must look the result up again.
std::string promptLanguage(const std::map<std::string, std::int64_t>& dictionary, const std::string& locale) {
    if (dictionary.contains(locale)) return locale;
    for (const auto& [key, index] : dictionary)
        if (foldedLocale(key) == foldedLocale(locale)) return key;
    return locale;
}

std::shared_ptr<NemotronSession> NemotronSession::make(TavikServices::ASRSpec spec, std::shared_ptr<NativeModels> models,
                                                       std::int64_t chunkMilliseconds, bool twoPass,
                                                       std::shared_ptr<TavikServices::SerialExecutor> executor) {
    return std::shared_ptr<NemotronSession>(
        new NemotronSession(std::move(spec), std::move(models), chunkMilliseconds, twoPass, std::move(executor)));
}

NemotronSession::NemotronSession(TavikServices::ASRSpec spec, std::shared_ptr<NativeModels> models, std::int64_t chunkMilliseconds,
                                 bool twoPass, std::shared_ptr<TavikServices::SerialExecutor> executor)
    : spec_(std::move(spec)), models_(std::move(models)), speechStream_(SpeechDetector::newStream()),
      chunkMilliseconds_(chunkMilliseconds), twoPass_(twoPass),
      executor_(executor ? std::move(executor) : TavikServices::SerialExecutor::make()) {}

// Runs `body` as one scheduler job and resumes with its result. `progress_` counts only jobs that
// returned; one that throws passes its exception on and leaves the count alone.
template <class T>
Async<T> NemotronSession::scheduled(std::string label, Priority priority, std::function<T()> body) {
    std::function<Async<T>()> operation = [body = std::move(body)]() -> Async<T> { co_return body(); };
    T result = co_await models_->scheduler()->run<T>(std::move(label), priority, std::move(operation));
    progress_.fetch_add(1);
    co_return result;
}

Async<void> NemotronSession::prepare() {
    auto self = shared_from_this();
    co_await TavikServices::switchTo(executor_);
    co_await models_->speechDetector()->prepare();
    std::function<bool()> load = [self] {
        self->models_->loadModels(true, false, false);
        return true;
    };
    co_await scheduled<bool>("load", Priority::realtime, std::move(load));
}

// Takes the next stretch of audio, which must follow on from the last push or skip. A failure of
// the background task is raised here, since that task has no caller of its own to tell.
Async<void> NemotronSession::push(std::vector<float> samples) {
    auto self = shared_from_this();
    co_await TavikServices::switchTo(executor_);
    if (finished_) throw closed();
    if (finalFailure_) std::rethrow_exception(finalFailure_);
    vadPending_.insert(vadPending_.end(), samples.begin(), samples.end());
    // Only whole windows are rated and the remainder waits for the next push. If a window were 512
    // samples, 1,300 pending would give 1,024 to rate and keep 276. The recogniser still gets all
    // the samples of this push at once.
    const std::size_t whole = vadPending_.size() - vadPending_.size() % voiceWindow;
    std::vector<float> windows(vadPending_.begin(), vadPending_.begin() + static_cast<std::ptrdiff_t>(whole));
    vadPending_.erase(vadPending_.begin(), vadPending_.begin() + static_cast<std::ptrdiff_t>(whole));
    const auto probabilities = co_await models_->speechDetector()->probabilities(std::move(windows), speechStream_);
    const bool voice = std::any_of(probabilities.begin(), probabilities.end(), [](float p) { return p >= voiceThreshold; });
    // Checked again because `finish` may have run while the detector was awaited.
    if (finished_) throw closed();
    const std::size_t pushed = samples.size();
    std::function<Step()> step = [self, samples = std::move(samples), voice] {
        const auto* before = self->state_.stream.get();
        const std::int64_t decoded = before ? before->emittedFrames() : 0;
        Step result = self->recognize(samples, voice);
        // Taken in the same job that closed the utterance, so a pass begun on its audio cannot be
        // fed the audio of the next one.
        if (!result.utterances.empty()) result.refinement = std::exchange(self->open_, nullptr);
        const auto* after = self->state_.stream.get();
        // A stream opened during this step starts its count at zero, so the old stream's count is
        // used only if the stream is still the same.
        result.decoded = after && after->emittedFrames() > (after == before ? decoded : 0);
        return result;
    };
    Step result = co_await scheduled<Step>("asr", Priority::realtime, std::move(step));
    using LiveStep = SecondPassPacing::LiveStep;
    // A close outranks a decoded chunk: a step may do both, and the utterance that follows may
    // already be running.
    LiveStep live = LiveStep::withinAChunk;
    if (!result.utterances.empty()) live = LiveStep::closedAnUtterance;
    else if (result.decoded) live = LiveStep::decodedAChunk;
    else if (!state_.stream) live = LiveStep::betweenUtterances;
    if (pacing_.live(pushed, live)) wakeSecondPass();
    refine();
    if (result.event) co_await publish(std::move(*result.event));
    if (result.utterances.empty()) co_return;
    close(std::move(result.utterances), std::move(result.refinement));
    // A second pass slower than the speech holds the pushes back rather than the audio piling up.
    if (SecondPassPacing::holdsPush(closed_.size())) {
        // `close` has just made sure that a finalizer is running. Waiting for it ends when the
        // queue is empty and no piece is due, and throws if the pass failed. The wait is announced
        // before the wake-up, because `wakeSecondPass` does nothing unless a step is allowed.
        const auto finalizer = finalizer_;
        pacing_.pushWaits(true);
        wakeSecondPass();
        try {
            co_await finalizer.value();
        } catch (...) {
            pacing_.pushWaits(false);
            throw;
        }
        pacing_.pushWaits(false);
    }
}

// Passes over audio that will not be recognised while keeping later positions right: whatever is
// open closes at the gap, and the clock moves on by its length.
Async<void> NemotronSession::skip(std::uint64_t samples) {
    auto self = shared_from_this();
    co_await TavikServices::switchTo(executor_);
    if (finished_) throw closed();
    if (finalFailure_) std::rethrow_exception(finalFailure_);
    vadPending_.clear(); // windows of audio before the gap are never completed
    std::function<Step()> step = [self, samples] {
        Step result;
        // Comes before `total` moves, since the utterance's range ends at `total` and would
        // otherwise take in the gap.
        result.utterances = self->closeUtterance();
        result.refinement = std::exchange(self->open_, nullptr);
        auto& s = self->state_;
        s.total += samples;
        // Keeps the gap from counting as silence; the preroll goes too, as it would no longer
        // adjoin the audio that follows.
        s.lastVoice = s.total;
        s.preroll.clear();
        return result;
    };
    Step result = co_await scheduled<Step>("asr-skip", Priority::realtime, std::move(step));
    co_await models_->speechDetector()->forget(speechStream_);
    if (result.utterances.empty()) co_return;
    pacing_.skipped();
    close(std::move(result.utterances), std::move(result.refinement));
}

void NemotronSession::wakeSecondPass() {
    if (!pacing_.mayStep()) return;
    // The slot is emptied before resuming, so a continuation is resumed once and the woken
    // coroutine may store a new one.
    if (auto waiter = std::exchange(secondPassWaiter_, std::nullopt)) waiter->resume();
}

// Holds the second pass until pacing allows a step, then uses up the grant. One waiter slot is
// enough because only `refineAll`, of which one runs at a time, leads here.
Async<void> NemotronSession::secondPassTurn() {
    auto self = shared_from_this();
    if (!pacing_.mayStep())
        co_await TavikServices::suspendWith<void>([this](TavikServices::Continuation<void> resume) { secondPassWaiter_ = std::move(resume); });
    pacing_.stepped();
}

void NemotronSession::close(std::vector<Utterance> utterances, std::shared_ptr<Refinement> refinement) {
    // A pass that went past the first utterance's audio (a cut inside it) starts over.
    if (refinement && (utterances.empty() || refinement->fed > utterances.front().samples.size())) refinement.reset();
    // The exchange gives the pass begun early to the first utterance; any further ones get null
    // and start their own in `finalize`.
    for (auto& utterance : utterances) closed_.push_back(Closed{std::move(utterance), std::exchange(refinement, nullptr)});
    refine();
}

// Due only when a full piece of the open utterance has not been fed yet. A shorter rest waits for
// more audio or for the close.
bool NemotronSession::pieceDue() const {
    return twoPass_ && !finished_ && state_.stream && state_.audio.size() >= (open_ ? open_->fed : 0) + refinementPiece;
}

void NemotronSession::refine() {
    if (finalizing_ || (closed_.empty() && !pieceDue())) return;
    // Set before the task is spawned, so calls made before it starts do not add a second one.
    finalizing_ = true;
    finalizer_ = TavikServices::spawn(executor_, shared_from_this(), &NemotronSession::refineAll);
}

Async<void> NemotronSession::refineAll() {
    auto self = shared_from_this();
    try {
        while (true) {
            // Closed utterances go before decoding ahead, and the queue is looked at again after
            // each piece, so final events are not kept back by the open utterance.
            if (!closed_.empty()) {
                Closed next = std::move(closed_.front());
                closed_.pop_front();
                co_await finalize(std::move(next.utterance), std::move(next.refinement));
            } else if (pieceDue()) {
                co_await refineOpen();
            } else {
                break;
            }
        }
    } catch (...) {
        // The next push or the draining finish reports it.
        if (!finalFailure_) finalFailure_ = std::current_exception();
        closed_.clear();
        open_.reset();
    }
    // Nothing suspends between the last look at the queue and this line, so an utterance closed on
    // the executor is either seen by the loop or starts a new task.
    finalizing_ = false;
    if (finalFailure_) std::rethrow_exception(finalFailure_);
}

// Copies the next stretch out, because the live audio may grow or be cut while the piece waits for
// its turn. The last piece of an utterance may be short.
std::vector<float> NemotronSession::nextPiece(Refinement& refinement, const std::vector<float>& samples) {
    const std::size_t at = refinement.fed;
    const std::size_t end = std::min(samples.size(), at + refinementPiece);
    refinement.fed = end; // taken now: a close meanwhile sees what the stream will have had
    return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.begin() + static_cast<std::ptrdiff_t>(end));
}

Async<void> NemotronSession::refineOpen() {
    auto self = shared_from_this();
    if (!open_) {
        auto refinement = open_ = std::make_shared<Refinement>();
        co_await openRefinement(refinement);
        // The utterance may have closed meanwhile; its final event takes the pass on from here.
        if (open_ != refinement) co_return;
    }
    // The piece is copied before the first suspension, while `open_` and the live audio still
    // belong together.
    co_await refinePiece(open_, nextPiece(*open_, state_.audio));
}

Async<void> NemotronSession::openRefinement(std::shared_ptr<Refinement> refinement) {
    auto self = shared_from_this();
    std::function<bool()> open = [self, refinement] {
        refinement->stream = self->openStream(refinementChunk);
        return true;
    };
    co_await scheduled<bool>("asr-refine", Priority::auxiliary, std::move(open));
}

Async<void> NemotronSession::refinePiece(std::shared_ptr<Refinement> refinement, std::vector<float> piece) {
    auto self = shared_from_this();
    std::function<bool()> step = [refinement, piece = std::move(piece)] {
        // Without a stream the piece is dropped, but `fed` has already moved on, so the loop in
        // `finalize` still ends and the first pass's text is used.
        if (refinement->stream) refinement->stream->step(piece);
        return true;
    };
    co_await secondPassTurn();
    co_await scheduled<bool>("asr-refine", Priority::auxiliary, std::move(step));
}

Async<void> NemotronSession::publish(ASREvent event) {
    auto self = shared_from_this();
    // Sends go out one at a time, as partial events from pushes and final ones from the background
    // task can meet here.
    if (sending_) co_await TavikServices::suspendWith<void>([this](TavikServices::Continuation<void> turn) { senders_.push_back(std::move(turn)); });
    sending_ = true;
    // Numbered after the turn is won, so sequence numbers rise in the order of sending.
    state_.sequence += 1;
    event.sequence = state_.sequence;
    std::exception_ptr error;
    try {
        co_await events_.send(std::move(event));
    } catch (...) {
        error = std::current_exception();
    }
    if (senders_.empty()) {
        sending_ = false;
    } else {
        // `sending_` stays true through the handover, so a newcomer queues up and cannot overtake
        // the sender being resumed. This happens after a failed send too; otherwise those waiting
        // would be stuck.
        const auto next = std::move(senders_.front());
        senders_.pop_front();
        next.resume();
    }
    if (error) std::rethrow_exception(error);
}

// Gives null when no recogniser is loaded. `recognize` rules that out before it opens a stream,
// while the second pass copes with a null one.
std::shared_ptr<TavikNemotron::NemotronASRStreamSession> NemotronSession::openStream(std::int64_t chunkMs) const {
    const auto& model = models_->state().asr;
    if (!model) return nullptr;
    return model->makeStreamSession(promptLanguage(model->promptDictionary(), spec_.locale), chunkMs);
}

// One live step. It returns either a partial event, the utterances that closed, or nothing. Limits
// are checked from the most pressing: too many tokens for one result, then a sentence boundary
// inside the audio, then a pause or the length cap.
NemotronSession::Step NemotronSession::recognize(const std::vector<float>& samples, bool voice) {
    if (!models_->state().asr) throw ServiceError("model_missing", "ASR was not prepared", std::string("model_not_prepared"));
    RecognitionState& s = state_;
    const std::uint64_t origin = spec_.origin;
    s.total += samples.size();
    if (voice) {
        s.lastVoice = s.total;
        if (!s.stream) {
            // The utterance begins with the preroll, so the onset just before the voice was
            // noticed is not lost. With `total` at 48,000 after a push of 1,600 and a preroll of
            // 3,200, it starts at 43,200.
            s.start = s.total - (samples.size() + s.preroll.size());
            s.audio = std::move(s.preroll);
            s.preroll.clear();
            s.stream = openStream(chunkMilliseconds_);
            if (!s.audio.empty()) s.stream->step(s.audio);
        }
    }
    if (!voice && !s.stream) {
        s.preroll.insert(s.preroll.end(), samples.begin(), samples.end());
        // Silence between utterances keeps only its newest samples, so memory stays bounded
        // however long it lasts.
        if (s.preroll.size() > preroll) s.preroll.erase(s.preroll.begin(), s.preroll.end() - static_cast<std::ptrdiff_t>(preroll));
        return {};
    }
    s.audio.insert(s.audio.end(), samples.begin(), samples.end());
    s.stream->step(samples);
    if (fitting(s.stream->alignedTokens(), 0) < s.stream->alignedTokens().size()) {
        // If no cut can be made after the start, the whole utterance closes and `withinBounds`
        // divides it.
        if (auto cut = cutAtWordLimit()) return {std::nullopt, {std::move(*cut)}};
        return {std::nullopt, closeUtterance()};
    }

    const std::string text = trimmedText(s.stream->text());
    const std::uint64_t silence = s.total - s.lastVoice;
    const bool ending = endsWithSentenceMark(text);

    if (s.audio.size() >= sentenceSearch) {
        const auto& tokens = s.stream->alignedTokens();
        if (const auto cut = SentenceEndpoint::boundary(tokens, static_cast<std::int64_t>(s.audio.size()))) {
            const auto e = static_cast<std::uint64_t>(cut->samples);
            // The samples are the whole audio although the range ends at the cut: the second pass
            // decodes past the boundary too, and `finalize` uses `tokenEnd` to trim its text back.
            Utterance utterance{s.segment,
                                SampleRange{origin + s.start, origin + s.start + e},
                                s.audio,
                                cut->text,
                                std::vector<NemoAlignedToken>(tokens.begin(), tokens.begin() + cut->tokenCount),
                                cut->tokenEnd};
            s.start += e;
            s.audio.erase(s.audio.begin(), s.audio.begin() + static_cast<std::ptrdiff_t>(e));
            s.segment += 1;
            s.lastText.clear();
            s.stream = openStream(chunkMilliseconds_);
            // The audio after the cut is decoded again by the new stream, whose times then count
            // from the new start.
            if (!s.audio.empty()) s.stream->step(s.audio);
            return {std::nullopt, {std::move(utterance)}};
        }
    }
    // After "Yes." 9,600 silent samples are enough, after "Yes" it takes 19,200; at 320,000
    // samples the utterance ends in any case.
    if (UtteranceEnd::reached(silence, s.audio.size(), ending)) return {std::nullopt, closeUtterance()};
    // Unchanged text sends no event, so readers get a partial only when there is something new to
    // show.
    if (!text.empty() && text != s.lastText) {
        s.lastText = text;
        const SampleRange range{origin + s.start, origin + s.total};
        return {ASREvent(s.segment, 0, range, text, false, timedWords(s.stream->alignedTokens(), text, range)), {}};
    }
    return {};
}

std::vector<Utterance> NemotronSession::closeUtterance() {
    RecognitionState& s = state_;
    if (!s.stream) return {};
    // The stream has to be finished before its text and tokens are read, so that they include the
    // end of the audio.
    s.stream->finish();
    auto utterances = withinBounds(Utterance{s.segment, SampleRange{spec_.origin + s.start, spec_.origin + s.total}, std::move(s.audio),
                                             trimmedText(s.stream->text()), s.stream->alignedTokens(), std::nullopt});
    s.stream.reset();
    s.audio.clear();
    s.lastText.clear();
    // Pieces are numbered on from the first id, so the counter moves by their number: segment 5 in
    // three pieces leaves 8 for the next utterance.
    s.segment += utterances.size();
    return utterances;
}

// More symbols than one result carries: the utterance ends at the frame where they overflow and
// a fresh stream goes on with the rest of the audio. None when the cut would fall at its start.
std::optional<Utterance> NemotronSession::cutAtWordLimit() {
    RecognitionState& s = state_;
    const auto& tokens = s.stream->alignedTokens();
    const std::size_t to = nextCaption(tokens, 0);
    // The tokens refer into the old stream, so everything needed from them is copied before that
    // stream is replaced below.
    const std::uint64_t e = std::min<std::uint64_t>(sampleOffset(tokens[to].start), s.audio.size());
    if (e == 0) return std::nullopt;
    std::vector<NemoAlignedToken> kept(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(std::min(to, fitting(tokens, 0))));
    std::string text = joinedText(kept, kept.size());
    Utterance utterance{s.segment,
                        SampleRange{spec_.origin + s.start, spec_.origin + s.start + e},
                        std::vector<float>(s.audio.begin(), s.audio.begin() + static_cast<std::ptrdiff_t>(e)),
                        std::move(text),
                        std::move(kept),
                        std::nullopt};
    s.start += e;
    s.audio.erase(s.audio.begin(), s.audio.begin() + static_cast<std::ptrdiff_t>(e));
    s.segment += 1;
    s.lastText.clear();
    s.stream = openStream(chunkMilliseconds_);
    if (!s.audio.empty()) s.stream->step(s.audio);
    return utterance;
}

// Produces the one final event of a closed utterance. With two passes it feeds whatever audio the
// early pass has not had, then reads the result; an utterance without text skips this but still
// gets its event.
Async<void> NemotronSession::finalize(Utterance utterance, std::shared_ptr<Refinement> refinement) {
    auto self = shared_from_this();
    std::string text = utterance.text;
    std::vector<NemoAlignedToken> tokens = utterance.tokens;
    if (twoPass_ && !utterance.text.empty()) {
        if (!refinement) {
            refinement = std::make_shared<Refinement>();
            co_await openRefinement(refinement);
        }
        while (refinement->fed < utterance.samples.size()) co_await refinePiece(refinement, nextPiece(*refinement, utterance.samples));
        using Result = std::pair<std::string, std::vector<NemoAlignedToken>>;
        std::function<Result()> read = [refinement, &utterance]() -> Result {
            Result result;
            if (auto& stream = refinement->stream) {
                stream->finish();
                result = {trimmedText(stream->text()), stream->alignedTokens()};
            }
            // A sentence cut left audio of the next sentence in the samples, so the second text is
            // cut at the same boundary. Tokens are dropped from the end until their joined text
            // equals the cut one, which keeps word times and text in step. If no matching cut is
            // found, the first pass stands.
            if (utterance.sentenceEnd) {
                if (const auto cut = SentenceEndpoint::text(result.second, *utterance.sentenceEnd)) {
                    auto& second = result.second;
                    while (!second.empty() && joinedText(second, second.size()) != *cut) second.pop_back();
                    result.first = *cut;
                } else {
                    result = {utterance.text, utterance.tokens};
                }
            }
            // The stream is let go inside the job, as soon as its result has been copied.
            refinement->stream.reset();
            // The first pass's own result when the second has nothing, or more than the engine takes.
            if (result.first.empty() || fitting(result.second, 0) < result.second.size() || result.first.size() > textLimit)
                result = {utterance.text, utterance.tokens};
            return result;
        };
        // Reading the result counts as a step of its own and waits for its turn like a piece.
        co_await secondPassTurn();
        Result refined = co_await scheduled<Result>("asr-refine", Priority::auxiliary, std::move(read));
        text = std::move(refined.first);
        tokens = std::move(refined.second);
    }
    std::vector<TavikServices::TimedText> words = timedWords(tokens, text, utterance.range);
    std::function<ASREvent()> build = [&utterance, &text, &words] {
        ASREvent event(utterance.id, 0, utterance.range, text, true, words);
        event.utteranceEnd = true; // the sentence closes here, punctuated or not
        return event;
    };
    ASREvent event = co_await scheduled<ASREvent>("asr-event", Priority::realtime, std::move(build));
    co_await publish(std::move(event));
}

// May be called more than once: the work is spawned the first time and later calls wait for the
// same task. Without `drain` the running tasks and the events are cancelled first, which also cuts
// short an earlier draining finish.
Async<void> NemotronSession::finish(bool drain) {
    auto self = shared_from_this();
    co_await TavikServices::switchTo(executor_);
    if (!drain) {
        if (finishTask_) finishTask_.cancel();
        if (finalizing_) finalizer_.cancel();
        events_.cancel();
    }
    finished_ = true;
    // Comes before the wake-up, since a pass waiting for live audio that will not come would hold
    // up the flush for ever.
    pacing_.finish(); // the second pass no longer waits for live steps
    wakeSecondPass();
    if (!finishTask_) {
        finishTask_ = TavikServices::spawn(executor_, self, &NemotronSession::flush, drain);
    }
    const auto task = finishTask_;
    co_await task.value();
}

// Closes what is open if draining, lets the background task end, and only then frees the streams.
// An error on the way is held, so that the clean-up still runs.
Async<void> NemotronSession::flush(bool drain) {
    auto self = shared_from_this();
    std::exception_ptr held;
    if (drain) {
        try {
            std::function<Step()> last = [self] {
                Step step;
                step.utterances = self->closeUtterance();
                step.refinement = std::exchange(self->open_, nullptr);
                return step;
            };
            Step closing = co_await scheduled<Step>("asr-flush", Priority::realtime, std::move(last));
            close(std::move(closing.utterances), std::move(closing.refinement));
        } catch (...) {
            held = std::current_exception();
        }
    }
    // Every closed utterance's final event goes out first (a finish without drain cancelled them).
    if (finalizing_) {
        // The error is swallowed here because `refineAll` has stored it in `finalFailure_`, which
        // a draining finish picks up below.
        try {
            const auto finalizer = finalizer_;
            co_await finalizer.value();
        } catch (...) {
        }
    }
    if (drain && !held) held = finalFailure_;
    co_await models_->speechDetector()->forget(speechStream_);
    vadPending_.clear();
    // Released even when the finishing caller is cancelled.
    auto release = TavikServices::spawn(executor_, [self]() -> Async<void> {
        // Done as a scheduler job, like the steps that use these streams, and in a task of its
        // own.
        std::function<bool()> body = [self] {
            auto& s = self->state_;
            s.stream.reset();
            self->open_.reset();
            s.audio.clear();
            s.preroll.clear();
            return true;
        };
        co_await self->scheduled<bool>("asr-release", Priority::realtime, std::move(body));
    });
    try {
        co_await release.value();
    } catch (...) {
        // The reader must not be left waiting.
        events_.finish(std::current_exception());
        throw;
    }
    // The last step, after the final events: readers see a normal end when `held` is empty and the
    // error otherwise, and the caller of `finish` gets the same error.
    events_.finish(held);
    if (held) std::rethrow_exception(held);
}

} // namespace TavikOnDevice
