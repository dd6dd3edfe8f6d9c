#pragma once

// Audio feature front ends: the recogniser's log-mel frames and the language identifier's decibel
// mel frames. Both are stateless functions of the samples they are given.

#include <cstdint>
#include <string_view>

#include "NemotronASRConfig.hpp"
#include "Network/Tensor.hpp"

namespace TavikNemotron {

// Log-mel frames of 1-D audio (time on the first axis, any floating type): [1, T, features] in the
// audio's element type, T = ⌊(M + 2·⌊nFft/2⌋ − nFft) / hop⌋ + 1 with M the samples after padding to
// `padTo`. Empty audio gives one frame. Half-precision input is computed in float and converted back.
Tensor logMelFeatures(const Tensor& audio, const NemotronASRPreprocessConfig& config);
// The same frames from `firstFrame` on, [1, max(T − firstFrame, 0), features]: without a normalisation
// over the utterance each frame reads only its own samples, so only those are transformed (a stream
// step does not redo its whole buffer).
Tensor logMelFeatures(const Tensor& audio, const NemotronASRPreprocessConfig& config, std::int64_t firstFrame);

// The analysis window named `name` (case-insensitive: hann or hanning, hamming, blackman, bartlett;
// any other name is hann), symmetric over `winLength` samples, then centred with zeros into `nFft`
// values or cut to its first `nFft` values. 32-bit float.
Tensor analysisWindow(std::string_view name, std::int64_t winLength, std::int64_t nFft);

enum class MelScale {
    slaney, // linear below 1 kHz, logarithmic above
    htk,    // 2595 · log10(1 + f / 700)
};

// Triangular mel filters from 0 Hz to half the sample rate over the nFft/2 + 1 bins of a one-sided
// spectrum: [nFft/2 + 1, bands], 32-bit float. With `unitArea` each filter is scaled by
// 2 / (upper edge − lower edge) in Hz.
Tensor melFilterBank(std::int64_t sampleRate, std::int64_t nFft, std::int64_t bands, MelScale scale, bool unitArea);

// Squared magnitudes of the one-sided FFTs of 1-D float samples, framed every `hop` samples after
// ⌊nFft/2⌋ zeros at both ends, each frame weighted by `window` [nFft]: [frames, nFft/2 + 1].
Tensor powerSpectrum(const Tensor& samples, const Tensor& window, std::int64_t nFft, std::int64_t hop);

// The language identifier's input: 60 HTK mel bands of a 400-point FFT every 160 samples under a
// periodic Hamming window, in decibels floored at 1e-10 and limited to 80 dB below the loudest
// value. 16 kHz samples give [1, ⌊n/160⌋ + 1, 60]. The window and filters are made once.
class LanguageIdentifierFeatures {
public:
    LanguageIdentifierFeatures();
    Tensor operator()(const Tensor& samples) const;

private:
    Tensor window_;
    Tensor filters_;
};

} // namespace TavikNemotron
