/*
 * Turns audio into text in two ways. generate computes features for the whole input or for
 * overlapping windows, decodes each with a fresh state and merges the timed tokens. generateStream
 * and transcribeStreaming drive a stream session instead, and pass on the text it adds as they go.
 * Nothing here resamples, so the audio must already be at the rate the model expects.
 */
#include "Network/NemotronASRNetwork.hpp"

#include <algorithm>
#include <chrono>

#include <ATen/ATen.h>

#include "Foundation/TextTrim.hpp"
#include "Network/FrontEnd.hpp"
#include "NemotronASRStreamSession.hpp"

namespace TavikNemotron {
namespace {

// from_blob only borrows the vector's memory; the clone gives the tensor its own, so it may
// outlive the samples.
Tensor audioTensor(const std::vector<float>& samples) {
    return at::from_blob(const_cast<float*>(samples.data()), {static_cast<std::int64_t>(samples.size())}, at::kFloat).clone();
}

// Tokens of the whole input with a fresh state.
std::vector<NemoAlignedToken> transcribeFeatures(NemotronASRModel& model, Tensor features, const std::optional<std::string>& language) {
    // The encoder is given a batch axis, here a batch of one, which is why only the first output
    // length is read below.
    if (features.dim() == 2) features = features.unsqueeze(0);
    features = features.to(scalarType(model.computeType()));
    auto& network = model.network();
    const auto encoded = network.encoder.forward(features, std::nullopt, model.defaultAttContextSize());
    const Tensor x = network.applyPrompt(encoded.y, model.promptIndex(language), model.numPrompts());
    const std::int64_t frames = encoded.outLengths[0].item<std::int64_t>();
    NemotronASRStreamRNNTState state;
    state.lastToken = model.blankTokenID();
    // Frames past the encoder's reported length are cut off before decoding. With no valid frame
    // the decoder is not run and the token list stays empty.
    if (frames >= 1) decodeGreedy(model, x.slice(1, 0, frames), state, encoderFrameSeconds(model.config()));
    return state.results;
}

} // namespace

// The last axis is taken as the channels: [16000, 2] gives 16000 samples, whereas [2, 16000] would
// be averaged over time down to two. Integer samples keep their magnitude, as nothing is scaled to
// the range of -1 to 1.
std::vector<float> monoSamples(const Tensor& audio) {
    Tensor mono = audio;
    if (audio.dim() >= 2) {
        // Integer samples have no mean of their own type: they are averaged as floats.
        mono = at::isFloatingType(audio.scalar_type()) ? audio.mean(-1) : audio.to(at::kFloat).mean(-1);
    }
    mono = mono.to(at::kFloat).contiguous();
    const float* data = mono.data_ptr<float>();
    return {data, data + mono.numel()};
}

STTGenerateParameters NemotronASRModel::defaultGenerationParameters() const {
    STTGenerateParameters parameters;
    parameters.language = config_.defaultLanguage;
    return parameters;
}

STTOutput NemotronASRModel::generate(std::span<const float> audio, const STTGenerateParameters& parameters) {
    const auto began = std::chrono::steady_clock::now();
    const std::vector<float> samples(audio.begin(), audio.end());
    const auto count = static_cast<std::int64_t>(samples.size());
    const double rate = static_cast<double>(config_.preprocessor.sampleRate);
    const float d = parameters.chunkDuration;
    std::vector<NemoAlignedToken> tokens;
    // A chunk duration of zero or less, or audio no longer than one chunk, is transcribed in one
    // piece.
    if (d > 0 && static_cast<double>(count) / rate > static_cast<double>(d)) {
        const std::int64_t window = std::max<std::int64_t>(1, static_cast<std::int64_t>(rate * static_cast<double>(d)));
        // At 16000 samples a second and 30-second chunks, the window is 480000 samples, the
        // overlap 32000 and the stride 448000. Keeping the overlap below the window means the loop
        // advances. The two seconds here must match the 2.0 given to both merges.
        const std::int64_t overlap = std::clamp<std::int64_t>(static_cast<std::int64_t>(rate * 2.0), 0, window - 1);
        const std::int64_t stride = std::max<std::int64_t>(1, window - overlap);
        for (std::int64_t s = 0; s < count; s += stride) {
            const std::vector<float> piece(samples.begin() + s, samples.begin() + std::min(count, s + window));
            auto these = transcribeFeatures(*this, logMelFeatures(audioTensor(piece), config_.preprocessor), parameters.language);
            // Token times count from the start of their window. They are moved to the recording's
            // time before merging, so 1.5 s in a window that starts at 28 s becomes 29.5 s.
            for (auto& token : these) token.start += static_cast<double>(s) / rate;
            if (tokens.empty()) tokens = std::move(these);
            else if (!these.empty()) {
                // If the merge by run throws NemoAlignmentError, the merge by subsequence takes
                // over; any other exception leaves generate. A window without tokens skips both.
                try {
                    tokens = mergeChunkTokensByRun(tokens, these, 2.0);
                } catch (const NemoAlignmentError&) {
                    tokens = mergeChunkTokensBySubsequence(tokens, these, 2.0);
                }
            }
        }
    } else {
        tokens = transcribeFeatures(*this, logMelFeatures(audioTensor(samples), config_.preprocessor), parameters.language);
    }
    const NemoAlignedResult result = alignedResult(tokens);
    STTOutput output;
    output.text = result.text;
    output.segments = result.segments();
    // This repeats the language the caller asked for; it is not a detected one.
    output.language = parameters.language;
    output.totalTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return output;
}

STTOutput NemotronASRModel::generate(const at::Tensor& audio, const STTGenerateParameters& parameters) {
    return generate(monoSamples(audio), parameters);
}

// The events are returned together once the session has finished: the text deltas in order, then
// one STTOutput. The session is given shared_from_this(), so the model must be owned by a
// shared_ptr, or std::bad_weak_ptr is thrown.
std::vector<STTGeneration> NemotronASRModel::generateStream(const at::Tensor& audio, const STTGenerateParameters& parameters) {
    const std::vector<float> samples = monoSamples(audio);
    // The session's chunk loop over the whole audio in one final call; built directly, since a
    // whole buffer may be normalised as a whole.
    NemotronASRStreamSession session(shared_from_this(), parameters.language, std::nullopt);
    std::vector<STTGeneration> events;
    std::string previous;
    // The callback rebuilds the whole text from the tokens so far and emits only its difference
    // from the previous text; an unchanged text gives no event.
    session.finish(samples, [&] {
        std::string current = alignedResult(session.alignedTokens()).text;
        if (std::string delta = textDelta(previous, current); !delta.empty()) events.emplace_back(STTGenerationToken{std::move(delta)});
        previous = std::move(current);
    });
    const NemoAlignedResult result = alignedResult(session.alignedTokens());
    STTOutput output;
    output.text = result.text;
    output.segments = result.segments();
    output.language = parameters.language;
    // Here totalTime is the length of the audio, not the elapsed time as in generate: 48000
    // samples at 16000 a second give 3.
    output.totalTime = static_cast<double>(samples.size()) / static_cast<double>(config_.preprocessor.sampleRate);
    events.emplace_back(std::move(output));
    return events;
}

STTOutput NemotronASRModel::transcribeStreaming(std::span<const float> audio, const STTGenerateParameters& parameters,
                                                std::int64_t chunkMs, const std::function<void(const std::string&)>& onDelta) {
    // Pieces are sized for 16000 samples a second, so 80 ms is 1280 samples. The minimum of one
    // keeps the loop advancing when chunkMs is zero or negative.
    const std::int64_t piece = std::max<std::int64_t>(1, chunkMs * 16000 / 1000);
    auto session = makeStreamSession(parameters.language);
    const auto began = std::chrono::steady_clock::now();
    const auto count = static_cast<std::int64_t>(audio.size());
    for (std::int64_t offset = 0; offset < count; offset += piece) {
        const auto delta = session->step(audio.subspan(static_cast<std::size_t>(offset),
                                                       static_cast<std::size_t>(std::min(count, offset + piece) - offset)));
        if (!delta.text.empty() && onDelta) onDelta(delta.text);
    }
    // finish must follow the last step, as it can still bring text. It also runs when the audio is
    // empty.
    if (const auto delta = session->finish(); !delta.text.empty() && onDelta) onDelta(delta.text);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto n = static_cast<std::int64_t>(session->alignedTokens().size());
    STTOutput output;
    // Only the final text is trimmed here, so the joined deltas can differ from it in outer
    // whitespace.
    output.text = std::string(TavikServices::trimmed(session->text()));
    output.segments = session->segments();
    output.language = parameters.language;
    output.generationTokens = n;
    output.totalTokens = n;
    output.generationTps = elapsed > 0 ? static_cast<double>(n) / elapsed : 0;
    output.totalTime = elapsed;
    return output;
}

STTOutput NemotronASRModel::transcribeStreaming(const at::Tensor& audio, const STTGenerateParameters& parameters, std::int64_t chunkMs,
                                                const std::function<void(const std::string&)>& onDelta) {
    // The temporary vector lives until the call returns, so the span made from it stays valid
    // throughout.
    return transcribeStreaming(monoSamples(audio), parameters, chunkMs, onDelta);
}

} // namespace TavikNemotron
