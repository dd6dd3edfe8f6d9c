#pragma once

// The streaming recogniser's configuration file ("config.json" beside the weight files), decoded
// into plain records that every network component takes its sizes and switches from.
// Torch-free: other modules may include it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TavikServices {
class JSON;
}

namespace TavikNemotron {

// Cleans "config.json" for the strict JSON reader: a bare NaN (never text inside strings) becomes
// null, taken as absent; a bare Infinity or -Infinity becomes a mark that decoding refuses where a
// setting is read (and that keys it does not read may hold).
std::string cleanConfigText(std::string_view text);

// Throws TavikServices::JsonError naming where in `value` (a part of cleaned text that is all
// settings) an infinity stands, if one does.
void refuseInfinityIn(const TavikServices::JSON& value);

// Names in the configuration (window, normalisation, activation, "causal") compare without regard
// to ASCII case: this gives the lower-case form.
std::string asciiLowercase(std::string_view text);

// Log-mel front end.
struct NemotronASRPreprocessConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t features = 128;
    std::int64_t nFft = 512;
    float windowSize = 0.025f;
    float windowStride = 0.01f;
    std::string window = "hann";
    float preemph = 0.97f;
    float dither = 0.00001f; // kept, never applied
    std::string normalize = "NA";
    float logZeroGuardValue = 5.9604645e-8f;
    std::int64_t padTo = 0;
    float padValue = 0;

    // windowSize and windowStride times sampleRate, multiplied in float and truncated (400 and 160).
    std::int64_t winLength() const;
    std::int64_t hopLength() const;

    friend bool operator==(const NemotronASRPreprocessConfig&, const NemotronASRPreprocessConfig&) = default;
};

// Context of the encoder's depthwise convolution: explicit (left, right) frames, or causal.
struct NemotronASRConvContextSize {
    enum class Kind { explicitContext, causal };
    Kind kind = Kind::causal;
    std::int64_t left = 0;
    std::int64_t right = 0;

    static NemotronASRConvContextSize causal() { return {}; }
    static NemotronASRConvContextSize explicitContext(std::int64_t left, std::int64_t right) {
        return {Kind::explicitContext, left, right};
    }
    friend bool operator==(const NemotronASRConvContextSize& a, const NemotronASRConvContextSize& b) {
        return a.kind == b.kind && (a.kind == Kind::causal || (a.left == b.left && a.right == b.right));
    }
};

// FastConformer encoder. causalDownsampling, convNormType and selfAttentionModel are kept but select
// nothing: the network always has one form.
struct NemotronASRConformerConfig {
    std::int64_t featIn = 128;
    std::int64_t nLayers = 24;
    std::int64_t dModel = 1024;
    std::int64_t nHeads = 8;
    std::int64_t ffExpansionFactor = 4;
    std::int64_t subsamplingFactor = 8;
    std::int64_t subsamplingConvChannels = 256;
    std::int64_t convKernelSize = 9;
    bool causalDownsampling = true;
    NemotronASRConvContextSize convContextSize = NemotronASRConvContextSize::causal();
    std::string convNormType = "layer_norm";
    std::string selfAttentionModel = "rel_pos";
    std::string attContextStyle = "chunked_limited";
    std::vector<std::vector<std::int64_t>> attContextSize = {{56, 13}};
    std::int64_t posEmbMaxLen = 5000;
    bool useBias = false;
    bool xscaling = false;

    friend bool operator==(const NemotronASRConformerConfig&, const NemotronASRConformerConfig&) = default;
};

// Language prompt.
struct NemotronASRPromptConfig {
    std::int64_t numPrompts = 128;
    std::int64_t promptHidden = 2048;
    std::map<std::string, std::int64_t> promptDictionary;

    friend bool operator==(const NemotronASRPromptConfig&, const NemotronASRPromptConfig&) = default;
};

// Prediction network; the file may nest the two sizes under "prednet".
struct NemotronASRPredictConfig {
    std::int64_t predHidden = 0;
    std::int64_t predRnnLayers = 0;
    std::int64_t vocabSize = 0; // also the blank token's id
    bool blankAsPad = true;

    friend bool operator==(const NemotronASRPredictConfig&, const NemotronASRPredictConfig&) = default;
};

// Joint network; the file may nest four fields under "jointnet".
struct NemotronASRJointConfig {
    std::int64_t jointHidden = 0;
    std::string activation;
    std::int64_t encoderHidden = 0;
    std::int64_t predHidden = 0;
    std::int64_t numClasses = 0;
    std::optional<std::vector<std::string>> vocabulary;

    friend bool operator==(const NemotronASRJointConfig&, const NemotronASRJointConfig&) = default;
};

// The whole file.
struct NemotronASRConfig {
    std::string modelType = "nemotron_asr";
    std::string target = "nemo.collections.asr.models.rnnt_bpe_models_prompt.EncDecRNNTBPEModelWithPrompt";
    NemotronASRPreprocessConfig preprocessor;
    NemotronASRConformerConfig encoder;
    NemotronASRPromptConfig prompt;
    NemotronASRPredictConfig decoder;
    NemotronASRJointConfig joint;
    std::vector<std::string> vocabulary;
    std::string defaultLanguage = "en";
    std::vector<std::int64_t> defaultAttContextSize = {56, 13};
    std::optional<std::int64_t> maxSymbols;
    bool hasPromptConditioning = false; // the file has a (non-null) "prompt" object

    // Decodes the bytes of "config.json". Throws TavikServices::JsonError for malformed JSON, a
    // missing required key, a value of the wrong type, an unrecognised convolution context, or a
    // window or stride that gives no usable sample count.
    static NemotronASRConfig decode(std::string_view bytes);

    // The flat JSON form under the file's keys (never "prednet" or "jointnet").
    std::string toJson() const;

    friend bool operator==(const NemotronASRConfig&, const NemotronASRConfig&) = default;
};

} // namespace TavikNemotron
