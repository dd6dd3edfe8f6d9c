/*
 * Turns audio samples into mel features for two consumers. Both paths cut the signal into windowed
 * frames, take the power of a one-sided FFT and project it through a triangular mel filter bank;
 * they differ in scale, window and the logarithm that follows. The recogniser's path also pads,
 * pre-emphasises and optionally normalises, and has a shortcut that transforms only the tail of
 * the audio when later frames alone are wanted. The shortcut has to give the same frames as the
 * full computation.
 */
#include "Network/FrontEnd.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <ATen/ATen.h>

namespace TavikNemotron {
namespace {

// On the slaney scale a mel is 200/3 Hz up to 1000 Hz, which is mel 15; above that, every 27 mels
// multiply the frequency by 6.4, so 6400 Hz is mel 15 + 27 = 42.
double hzToMel(double hz, MelScale scale) {
    if (scale == MelScale::htk) return 2595.0 * std::log10(1.0 + hz / 700.0);
    constexpr double linearStep = 200.0 / 3.0;
    constexpr double logStartHz = 1000.0;
    constexpr double logStartMel = logStartHz / linearStep;
    const double logStep = std::log(6.4) / 27.0;
    return hz >= logStartHz ? logStartMel + std::log(hz / logStartHz) / logStep : hz / linearStep;
}

// Inverse of hzToMel, so its constants must stay equal to those there: mel 42 on the slaney scale
// gives back 6400 Hz.
double melToHz(double mel, MelScale scale) {
    if (scale == MelScale::htk) return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
    constexpr double linearStep = 200.0 / 3.0;
    constexpr double logStartHz = 1000.0;
    constexpr double logStartMel = logStartHz / linearStep;
    const double logStep = std::log(6.4) / 27.0;
    return mel >= logStartMel ? logStartHz * std::exp(logStep * (mel - logStartMel)) : linearStep * mel;
}

Tensor floatWindow(std::int64_t length, float (*value)(float n, float denominator)) {
    // A one-sample window would make the denominator 0, so it is a plain 1 instead.
    if (length <= 1) return at::ones({1}, at::kFloat);
    std::vector<float> w(static_cast<std::size_t>(length));
    const float denominator = static_cast<float>(length - 1);
    for (std::int64_t n = 0; n < length; ++n) w[static_cast<std::size_t>(n)] = value(static_cast<float>(n), denominator);
    return at::tensor(w, at::kFloat);
}

constexpr float twoPi = 6.283185f;

} // namespace

Tensor analysisWindow(std::string_view name, std::int64_t winLength, std::int64_t nFft) {
    const std::string kind = asciiLowercase(name);
    Tensor base;
    if (kind == "hamming") {
        base = floatWindow(winLength, [](float n, float d) { return 0.54f - 0.46f * std::cos(twoPi * n / d); });
    } else if (kind == "blackman") {
        base = floatWindow(winLength, [](float n, float d) {
            const float a = twoPi * n / d;
            return 0.42f - 0.5f * std::cos(a) + 0.08f * std::cos(2.0f * a);
        });
    } else if (kind == "bartlett") {
        base = floatWindow(winLength, [](float n, float d) { return 1.0f - std::abs((n - d / 2.0f) / (d / 2.0f)); });
    } else {
        base = at::hann_window(winLength, /*periodic=*/false, at::kFloat);
    }
    if (winLength < nFft) {
        // An odd difference puts the extra zero at the end. With 400 samples in a 512-point FFT,
        // 56 zeros go on each side.
        const std::int64_t before = (nFft - winLength) / 2;
        return at::constant_pad_nd(base, {before, nFft - winLength - before}, 0);
    }
    return base.slice(0, 0, nFft).contiguous();
}

Tensor melFilterBank(std::int64_t sampleRate, std::int64_t nFft, std::int64_t bands, MelScale scale, bool unitArea) {
    const std::int64_t bins = nFft / 2 + 1;
    const double nyquist = static_cast<double>(sampleRate) / 2.0;
    // Filter m rises from edge m to its peak at edge m + 1 and falls to edge m + 2, so neighbours
    // overlap and `bands` filters need two more edges. The edges are evenly spaced in mel, not in
    // Hz.
    std::vector<double> edges(static_cast<std::size_t>(bands + 2));
    const double lowMel = hzToMel(0.0, scale);
    const double highMel = hzToMel(nyquist, scale);
    for (std::size_t i = 0; i < edges.size(); ++i)
        edges[i] = melToHz(lowMel + (highMel - lowMel) * static_cast<double>(i) / static_cast<double>(bands + 1), scale);

    std::vector<float> weights(static_cast<std::size_t>(bins * bands), 0.0f);
    for (std::int64_t k = 0; k < bins; ++k) {
        const double hz = bins > 1 ? nyquist * static_cast<double>(k) / static_cast<double>(bins - 1) : 0.0;
        for (std::int64_t m = 0; m < bands; ++m) {
            const auto i = static_cast<std::size_t>(m);
            const double rising = (hz - edges[i]) / (edges[i + 1] - edges[i]);
            const double falling = (edges[i + 2] - hz) / (edges[i + 2] - edges[i + 1]);
            // The lower of the two ramps is the triangle; outside the filter one of them is
            // negative, hence the clamp to 0.
            double w = std::max(0.0, std::min(rising, falling));
            // A triangle of height 1 has an area of half its width, so this factor brings the area
            // over Hz to 1.
            if (unitArea) w *= 2.0 / (edges[i + 2] - edges[i]);
            weights[static_cast<std::size_t>(k * bands + m)] = static_cast<float>(w);
        }
    }
    return at::tensor(weights, at::kFloat).reshape({bins, bands});
}

namespace {

// Power of each frame of an already padded signal: [T, nFft / 2 + 1].
Tensor framePower(const Tensor& padded, const Tensor& window, std::int64_t nFft, std::int64_t hop) {
    const Tensor frames = padded.unfold(0, nFft, hop) * window; // [T, nFft]
    return at::view_as_real(at::fft_rfft(frames, nFft, -1)).pow(2).sum(-1);
}

// Log-mel energies of power spectra [T, bins], in their type.
Tensor melFeatures(const Tensor& power, const NemotronASRPreprocessConfig& config) {
    const Tensor filters =
        melFilterBank(config.sampleRate, config.nFft, config.features, MelScale::slaney, true).to(power.scalar_type());
    return at::log(at::matmul(power, filters) + config.logZeroGuardValue);
}

} // namespace

Tensor powerSpectrum(const Tensor& samples, const Tensor& window, std::int64_t nFft, std::int64_t hop) {
    return framePower(at::constant_pad_nd(samples, {nFft / 2, nFft / 2}, 0), window, nFft, hop);
}

Tensor logMelFeatures(const Tensor& audio, const NemotronASRPreprocessConfig& config) { return logMelFeatures(audio, config, 0); }

Tensor logMelFeatures(const Tensor& audio, const NemotronASRPreprocessConfig& config, std::int64_t firstFrame) {
    const at::ScalarType inputType = audio.scalar_type();
    // libtorch's CPU kernels lack half-precision FFTs and products; such input is computed in float.
    const at::ScalarType computeType = inputType == at::kHalf ? at::kFloat : inputType;
    Tensor x = audio.to(computeType);
    const std::int64_t n = x.size(0), half = config.nFft / 2, hop = config.hopLength();
    const std::string normalize = asciiLowercase(config.normalize);
    const bool padded = config.padTo >= 1 && n < config.padTo;
    const Tensor window = analysisWindow(config.window, config.winLength(), config.nFft);

    // Frame f (of the signal with half a window of zeros at each end) starts at sample f·hop − half.
    // From the first frame whose window starts inside the audio, only the samples from there on are
    // transformed (and one before them for the pre-emphasis), unless the utterance is normalised.
    const std::int64_t start = firstFrame * hop - half;
    if ((normalize == "na" || normalize == "none") && !padded && start > 0) {
        // With the zeros appended below, too few samples remain for one window. For nFft 512, hop
        // 160 and 1600 samples, frame 10 starts at 1344 and has exactly 512, while frame 11 starts
        // at 1504 and has 352, so the result has no frames.
        if (n - start + half < config.nFft) return at::zeros({1, 0, config.features}, at::TensorOptions().dtype(inputType));
        Tensor emphasised = x.slice(0, start);
        // The second slice is the same stretch one sample earlier; `start > 0` guarantees that the
        // earlier sample exists.
        if (config.preemph > 0) emphasised = emphasised - config.preemph * x.slice(0, start - 1, -1);
        // Zeros go only at the end, because the first window already starts inside the audio.
        const Tensor power = framePower(at::constant_pad_nd(emphasised.to(at::kFloat), {0, half}, 0), window, config.nFft, hop);
        return melFeatures(power.to(computeType), config).unsqueeze(0).to(inputType);
    }

    // Padding comes before the pre-emphasis, so the padded values are filtered like the audio.
    if (padded) x = at::constant_pad_nd(x, {0, config.padTo - n}, config.padValue);
    if (config.preemph > 0 && x.size(0) > 1)
        x = at::cat({x.slice(0, 0, 1), x.slice(0, 1) - config.preemph * x.slice(0, 0, -1)});
    Tensor features = melFeatures(powerSpectrum(x.to(at::kFloat), window, config.nFft, hop).to(computeType), config);

    // Each band gets its own mean and deviation over time, with divisor T − 1, held at 1 so that a
    // single frame does not divide by zero. Any other name except na and none takes one mean and
    // deviation over all values. The small constant keeps silent, constant features finite.
    if (normalize == "per_feature") {
        const Tensor mean = features.mean({0}, /*keepdim=*/true);
        const double divisor = static_cast<double>(std::max<std::int64_t>(features.size(0) - 1, 1));
        const Tensor std = at::sqrt((features - mean).pow(2).sum({0}, true) / divisor);
        features = (features - mean) / (std + 0.00001);
    } else if (normalize != "na" && normalize != "none") {
        const Tensor mean = features.mean();
        const Tensor std = at::sqrt((features - mean).pow(2).mean());
        features = (features - mean) / (std + 0.00001);
    }
    // The leading frames are dropped only after normalising, so the statistics cover the whole
    // utterance. The clamp makes a `firstFrame` past the end give zero frames.
    return features.slice(0, std::min(firstFrame, features.size(0))).unsqueeze(0).to(inputType);
}

// The FFT size of 400 here must match the one in operator(), since the filters have 201 rows, one
// for each bin.
LanguageIdentifierFeatures::LanguageIdentifierFeatures()
    : window_(at::hamming_window(400, /*periodic=*/true, at::kFloat)),
      filters_(melFilterBank(16000, 400, 60, MelScale::htk, false)) {}

Tensor LanguageIdentifierFeatures::operator()(const Tensor& samples) const {
    const Tensor energies = at::matmul(powerSpectrum(samples.to(at::kFloat), window_, 400, 160), filters_);
    Tensor decibels = 10.0 * at::log10(at::clamp_min(energies, 1e-10));
    // The limit follows the loudest value of this one call, so the same samples can give different
    // features when passed in a different stretch.
    decibels = at::maximum(decibels, decibels.max() - 80.0);
    return decibels.unsqueeze(0);
}

} // namespace TavikNemotron
