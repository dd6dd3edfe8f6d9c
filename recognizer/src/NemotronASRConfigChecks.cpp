#include "NemotronASRConfigChecks.hpp"

#include <algorithm>
#include <cstdint>

#include "NemotronASRModel.hpp"
#include "wire/utf8.hpp"

namespace TavikNemotron {
namespace {

// The longest analysis window or hop a front end may name, in samples.
constexpr std::int64_t kLongestWindow = std::int64_t{1} << 20;
// The rate of the audio every stream is given, and the longest transform a speech front end takes
// (a quarter of a second at 16 kHz, eight times the usual).
constexpr std::int64_t kStreamSampleRate = 16000;
constexpr std::int64_t kLongestFft = 4096;
// The longest attention context a configuration may name, in encoder frames (about a day).
constexpr std::int64_t kLongestContext = std::int64_t{1} << 20;
// The longest piece a vocabulary may hold, in bytes: a real piece is a few bytes, and each of a
// piece's bytes costs the decoding of every word it starts.
constexpr std::size_t kLongestPiece = 1024;

void refuse(const std::string& key, std::int64_t value, std::int64_t low, std::int64_t high) {
    if (value < low || value > high)
        throw NemotronASRModelError("The configuration's " + key + " is " + std::to_string(value) + ", outside " + std::to_string(low) +
                                    " to " + std::to_string(high));
}

// A name the network would otherwise read as another: an activation it does not know runs as
// tanh, a window as Hann, a normalisation other than none runs over the whole stream so far.
void checkNames(const NemotronASRConfig& config) {
    const std::string normalize = asciiLowercase(config.preprocessor.normalize);
    if (normalize != "na" && normalize != "none")
        throw NemotronASRModelError("The configuration's preprocessor.normalize is \"" + config.preprocessor.normalize +
                                    "\": a stream takes only \"NA\" or \"none\", which leave each frame as the front end makes it");
    const std::string activation = asciiLowercase(config.joint.activation);
    if (activation != "relu" && activation != "sigmoid" && activation != "tanh")
        throw NemotronASRModelError("The configuration's joint.activation is \"" + config.joint.activation +
                                    "\", none of relu, sigmoid and tanh");
    const std::string window = asciiLowercase(config.preprocessor.window);
    if (window != "hann" && window != "hanning" && window != "hamming" && window != "blackman" && window != "bartlett")
        throw NemotronASRModelError("The configuration's preprocessor.window is \"" + config.preprocessor.window +
                                    "\", none of hann, hamming, blackman and bartlett");
}

// A prompt outside the prompts would give a language no prompt at all. (Below one prompt the
// prompt's width is refused with the network's sizes.)
void checkPrompts(const NemotronASRConfig& config) {
    const std::int64_t prompts = config.prompt.numPrompts;
    if (!config.hasPromptConditioning || prompts < 1) return;
    for (const auto& [language, index] : config.prompt.promptDictionary)
        if (index < 0 || index >= prompts)
            throw NemotronASRModelError("The configuration's prompt.prompt_dictionary gives \"" + language + "\" the prompt " +
                                        std::to_string(index) + ", outside 0 to " + std::to_string(prompts - 1));
}

} // namespace

void checkRunningSettings(const NemotronASRConfig& config) {
    const auto& p = config.preprocessor;
    // The front end's bands and windows are set for this rate: at another, every one is off.
    if (p.sampleRate != kStreamSampleRate)
        throw NemotronASRModelError("The configuration's preprocessor.sample_rate is " + std::to_string(p.sampleRate) +
                                    ": the recogniser hears " + std::to_string(kStreamSampleRate) + " samples a second");
    refuse("preprocessor.n_fft", p.nFft, 1, kLongestFft);
    refuse("preprocessor window (window_size × sample_rate)", p.winLength(), 1, kLongestWindow);
    // At most a frame a millisecond: the front end runs over the whole stream at every step.
    refuse("preprocessor hop (window_stride × sample_rate)", p.hopLength(), std::max<std::int64_t>(1, p.sampleRate / 1000),
           kLongestWindow);
    // No more bands than the spectrum has bins, and as many as the encoder takes.
    refuse("preprocessor.features", p.features, 1, p.nFft / 2 + 1);
    if (p.features != config.encoder.featIn)
        throw NemotronASRModelError("The configuration's preprocessor.features is " + std::to_string(p.features) +
                                    ", but encoder.feat_in is " + std::to_string(config.encoder.featIn) +
                                    ": the encoder takes the front end's bands");
    // Below 1: no padding. Every step of a stream computes its features over at least this many
    // samples: a second of audio is far past any front end's need.
    refuse("preprocessor.pad_to", std::max<std::int64_t>(p.padTo, 0), 0, p.sampleRate);
    if (config.maxSymbols && *config.maxSymbols < 1)
        throw NemotronASRModelError("The configuration's max_symbols is " + std::to_string(*config.maxSymbols) +
                                    ": a frame takes at least one symbol before it moves on");
    const auto& e = config.encoder;
    if (e.convContextSize.kind == NemotronASRConvContextSize::Kind::explicitContext) {
        refuse("encoder.conv_context_size left", e.convContextSize.left, 0, e.convKernelSize - 1);
        refuse("encoder.conv_context_size right", e.convContextSize.right, 0, e.convKernelSize - 1);
    }
    for (const auto& pair : e.attContextSize)
        for (const std::int64_t frames : pair) refuse("encoder.att_context_size", frames, -1, kLongestContext);
    for (const std::int64_t frames : config.defaultAttContextSize) refuse("default_att_context_size", frames, -1, kLongestContext);
    checkNames(config);
    checkPrompts(config);
}

void checkVocabularySize(const NemotronASRConfig& config, const std::string& source) {
    const std::int64_t classes = config.joint.numClasses;
    const auto pieces = static_cast<std::int64_t>(config.vocabulary.size());
    // Fewer: a class would have no text. More: the vocabulary is another network's.
    if (pieces != classes)
        throw NemotronASRModelError("The vocabulary (" + source + ") has " + std::to_string(pieces) +
                                    (pieces == 1 ? " piece" : " pieces") + " for the " + std::to_string(classes) +
                                    " classes of joint.num_classes");
}

std::optional<std::string> unusablePiece(std::string_view piece) {
    if (!tavik_core::is_valid_utf8(piece)) return "is not UTF-8 text";
    if (piece.find('\0') != std::string_view::npos) return "holds a NUL byte, which no caption's text may hold";
    if (piece.size() > kLongestPiece)
        return "is " + std::to_string(piece.size()) + " bytes long, more than the " + std::to_string(kLongestPiece) +
               " bytes a piece may be";
    return std::nullopt;
}

void checkConfigurationPieces(const std::vector<std::string>& vocabulary) {
    for (std::size_t i = 0; i < vocabulary.size(); ++i)
        if (const auto fault = unusablePiece(vocabulary[i]))
            throw NemotronASRModelError("The vocabulary (config.json) has piece " + std::to_string(i) + ", which " + *fault);
}

} // namespace TavikNemotron
