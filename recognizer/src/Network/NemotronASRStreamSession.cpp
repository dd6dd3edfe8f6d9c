/*
 * Recognises speech incrementally by turning a growing sample buffer into features, encoder
 * frames, tokens and finally new text. Both step and finish append samples and go through advance,
 * which runs the encoder chunk by chunk with caches carried from one chunk to the next. Two
 * positions track progress in different units: consumed counts feature frames and emitted counts
 * encoder frames after subsampling. Once finish has run, further calls return an empty delta.
 */
#include "NemotronASRStreamSession.hpp"

#include <algorithm>
#include <chrono>

#include <ATen/ATen.h>

#include "Foundation/TextTrim.hpp"
#include "Network/EncoderParts.hpp"
#include "Network/FrontEnd.hpp"
#include "Network/NemotronASRNetwork.hpp"

namespace TavikNemotron {

struct NemotronASRStreamSession::State {
    std::shared_ptr<NemotronASRModel> model;
    std::optional<std::string> language;
    std::optional<std::int64_t> chunkFrames;
    double frameSeconds = 0;
    // Holds the stream's audio from its first sample. Feature frames are numbered from that
    // sample, so dropping audio from the front would shift them against consumed.
    std::vector<float> rawBuffer;
    // Encoder caches and counters.
    std::vector<std::optional<Tensor>> attnCache;
    std::vector<std::optional<Tensor>> convCache;
    std::vector<std::optional<ProjectedKeys>> projectedKeys;
    std::optional<Tensor> melCache;
    std::int64_t emitted = 0;
    std::int64_t consumed = 0;
    NemotronASRStreamRNNTState rnnt;
    std::string emittedText;
    bool done = false;
    StageSeconds stages;
};

namespace {

// Feature frames kept as the subsampling's left context.
constexpr std::int64_t melCacheFrames = 16;

// Adds the seconds since the last mark to a stage.
class StageClock {
public:
    // Charges are consecutive: each stage gets the time since the previous charge, or since
    // construction for the first.
    void charge(double& stage) {
        const auto now = std::chrono::steady_clock::now();
        stage += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

} // namespace

NemotronASRStreamSession::NemotronASRStreamSession(std::shared_ptr<NemotronASRModel> model, std::optional<std::string> language,
                                                   std::optional<std::int64_t> chunkFrames)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    const auto layers = static_cast<std::size_t>(model->network().encoder.layers.size());
    s.attnCache.resize(layers);
    s.convCache.resize(layers);
    s.projectedKeys.resize(layers);
    // Decoding starts as if the blank had been the previous token.
    s.rnnt.lastToken = model->blankTokenID();
    s.frameSeconds = encoderFrameSeconds(model->config());
    s.language = std::move(language);
    s.chunkFrames = chunkFrames;
    // Moved last, because the lines above still read the layer count, blank id and configuration
    // through this pointer.
    s.model = std::move(model);
}

NemotronASRStreamSession::~NemotronASRStreamSession() = default;

NemotronASRStreamSession::Delta NemotronASRStreamSession::step(std::span<const float> samples) {
    state_->rawBuffer.insert(state_->rawBuffer.end(), samples.begin(), samples.end());
    return advance(false);
}

// The temporary vector lives until the full call ends, so the span made from it stays valid
// throughout step.
NemotronASRStreamSession::Delta NemotronASRStreamSession::step(const at::Tensor& samples) { return step(monoSamples(samples)); }

NemotronASRStreamSession::Delta NemotronASRStreamSession::finish() { return advance(true); }

NemotronASRStreamSession::Delta NemotronASRStreamSession::finish(std::span<const float> samples,
                                                                 const std::function<void()>& chunkDecoded) {
    state_->rawBuffer.insert(state_->rawBuffer.end(), samples.begin(), samples.end());
    return advance(true, chunkDecoded);
}

// Processes whatever the buffer allows. With final false only full chunks are run and the
// remainder waits for a later call; with final true the last short chunk is run too and the
// session is closed.
NemotronASRStreamSession::Delta NemotronASRStreamSession::advance(bool final, const std::function<void()>& chunkDecoded) {
    State& s = *state_;
    if (s.done) return {};
    // Finishing a stream that never received audio just closes it.
    if (s.rawBuffer.empty()) {
        s.done = final;
        return {};
    }
    NemotronASRModel& model = *s.model;
    const NemotronASRConfig& config = model.config();
    at::NoGradGuard noGrad;
    StageClock clock;
    // Wraps the buffer without copying, so rawBuffer must not grow while this tensor is in use.
    const Tensor audio = at::from_blob(s.rawBuffer.data(), {static_cast<std::int64_t>(s.rawBuffer.size())}, at::kFloat);
    // Frames before the consumed ones are in the subsampling's cache already.
    const std::int64_t computed = s.consumed;
    Tensor features = logMelFeatures(audio, config.preprocessor, computed);
    const std::int64_t total = computed + features.size(1);
    std::int64_t usable = total;
    if (!final) {
        const auto n = static_cast<std::int64_t>(s.rawBuffer.size());
        const std::int64_t half = config.preprocessor.nFft / 2;
        // Counts frames whose centred window lies wholly inside the audio so far; later ones would
        // change as samples arrive. With nFft 512, hop 160 and 1600 samples, (1600 - 256) / 160 +
        // 1 = 9: frame 8 needs samples up to 1536, while frame 9 would need 1696.
        const std::int64_t whole = n < half ? 0 : (n - half) / config.preprocessor.hopLength() + 1;
        usable = std::min(total, whole);
    }
    // Marks where this call's new tokens begin, for the ids in the delta.
    const std::size_t before = s.rnnt.results.size();
    clock.charge(s.stages.features);

    // The chunk loop.
    features = features.to(scalarType(model.computeType()));
    const auto& context = model.defaultAttContextSize();
    const std::int64_t left = context.empty() ? 56 : context[0];
    const std::int64_t right = context.size() < 2 ? 13 : context[1];
    const std::int64_t factor = config.encoder.subsamplingFactor;
    // Without an explicit length a chunk is the right context plus the current frame: 13 gives 14
    // encoder frames, or 112 feature frames at factor 8.
    const std::int64_t chunk = s.chunkFrames.value_or(std::max<std::int64_t>(right + 1, 1));
    const std::int64_t chunkFeatures = factor * chunk;
    const std::int64_t convCacheLength = config.encoder.convKernelSize - 1;
    auto& network = model.network();
    const std::int64_t prompt = model.promptIndex(s.language);
    while (s.consumed < usable) {
        const std::int64_t start = s.consumed;
        const std::int64_t nominalEnd = start + chunkFeatures;
        const std::int64_t end = std::min(usable, nominalEnd);
        // Leaves a partial chunk unconsumed, and its features are computed again on the next call.
        if (!final && end - start < chunkFeatures) break;
        // Positions are absolute in the stream, whereas features begins at frame computed.
        const Tensor piece = features.slice(1, start - computed, end - computed);
        const std::int64_t m = s.melCache ? s.melCache->size(1) : 0;
        const Tensor input = s.melCache ? at::cat({*s.melCache, piece}, 1) : piece;
        const std::int64_t length = input.size(1);
        const Tensor sub = network.encoder.preEncode.forward(input, at::full({1}, length, at::kInt)).y;
        // Position in the stream of the first encoder frame in sub. At factor 8 with 112-frame
        // chunks, the second chunk has start 112 and m 16, so first is 12, skip is 14 - 12 = 2 and
        // last is 28 - 12 = 16. The two frames covering cached context are dropped and 14 new ones
        // remain.
        const std::int64_t first = (start - m) / factor;
        const std::int64_t skip = s.emitted - first;
        // The closing chunk keeps the subsampling's output to its end; earlier chunks stop at the
        // boundary, leaving later frames to the next chunk.
        const std::int64_t last = final && nominalEnd >= usable ? sub.size(1) : end / factor - first;
        s.consumed = end;
        // The max keeps the start from going negative: a length of 128 keeps frames 112 to 127,
        // while a length of 10 keeps all ten.
        s.melCache = input.slice(1, std::max<std::int64_t>(length, melCacheFrames) - melCacheFrames, length);
        // When nothing new came out the layers are skipped, though consumed and melCache have
        // already moved on.
        if (skip < last) {
            s.emitted = first + last;
            Tensor x = sub.slice(1, skip, last);
            const EncoderPartSeconds partsBefore = encoderPartSeconds();
            // Each layer feeds the next, and its caches must be written back to its own slot
            // before the next chunk arrives.
            for (std::size_t i = 0; i < network.encoder.layers.size(); ++i) {
                auto step = network.encoder.cachedBlockStep(i, x, s.attnCache[i], s.convCache[i], left, convCacheLength,
                                                            s.projectedKeys[i]);
                x = step.y;
                s.attnCache[i] = step.newAttnCache;
                s.convCache[i] = step.newConvCache;
                s.projectedKeys[i] = std::move(step.newProjected);
            }
            // The part timers are read before and after and subtracted. These spans lie inside the
            // time charged to encoder, so adding them to it would count them twice.
            const EncoderPartSeconds parts = encoderPartSeconds();
            s.stages.products += parts.products - partsBefore.products;
            s.stages.attention += parts.attention - partsBefore.attention;
            s.stages.convolution += parts.convolution - partsBefore.convolution;
            x = network.applyPrompt(x, prompt, model.numPrompts());
            clock.charge(s.stages.encoder);
            decodeGreedy(model, x, s.rnnt, s.frameSeconds);
            clock.charge(s.stages.decoding);
            // Called before emittedText is updated, so text() read from the callback still gives
            // the previous call's text.
            if (chunkDecoded) chunkDecoded();
        }
    }

    // Text is rebuilt from the full token list, and the delta is taken against what the previous
    // call reported.
    const std::string current = alignedResult(s.rnnt.results).text;
    Delta delta;
    delta.text = textDelta(s.emittedText, current);
    s.emittedText = current;
    for (std::size_t i = before; i < s.rnnt.results.size(); ++i) delta.tokenIds.push_back(s.rnnt.results[i].id);
    if (final) s.done = true;
    return delta;
}

const std::string& NemotronASRStreamSession::text() const { return state_->emittedText; }
const std::vector<NemoAlignedToken>& NemotronASRStreamSession::alignedTokens() const { return state_->rnnt.results; }

std::vector<std::int64_t> NemotronASRStreamSession::tokens() const {
    std::vector<std::int64_t> ids;
    for (const auto& token : state_->rnnt.results) ids.push_back(token.id);
    return ids;
}

std::vector<NemoSegment> NemotronASRStreamSession::segments() const { return alignedResult(state_->rnnt.results).segments(); }
bool NemotronASRStreamSession::isFinished() const { return state_->done; }
// Empty when no length was requested, even though advance then uses a default.
std::optional<std::int64_t> NemotronASRStreamSession::chunkFrames() const { return state_->chunkFrames; }
// Measured in feature frames, unlike emittedFrames, which counts encoder frames.
std::int64_t NemotronASRStreamSession::consumedFrames() const { return state_->consumed; }
std::int64_t NemotronASRStreamSession::emittedFrames() const { return state_->emitted; }
const NemotronASRStreamSession::StageSeconds& NemotronASRStreamSession::stageSeconds() const { return state_->stages; }

} // namespace TavikNemotron
