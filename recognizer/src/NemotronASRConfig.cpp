/*
 * Turns the text of the recogniser's configuration into a NemotronASRConfig and writes one back as
 * JSON. cleanConfigText replaces the bare NaN and infinity tokens; decode does not call it, so
 * text that may hold them has to pass through it first. decode then parses the text and hands each
 * object to its own section reader, which starts from the record's defaults and overwrites what
 * the file gives. Those readers reach their values through present and readAt, where null counts
 * as absent, marked infinities are refused and errors gain the key they arose under.
 */
#include "NemotronASRConfig.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "Records/Json.hpp"
#include "Records/RecordCoding.hpp"

namespace TavikNemotron {
namespace {

// The member name that marks an infinity in cleaned text: a NUL no setting's name holds.
constexpr std::string_view kInfinityMarkEscaped = "\\u0000infinity";
// The length is given because a view built from the bare literal would end at its leading NUL: one
// NUL and eight letters make 9. This is the decoded form of the escaped name above, and the two
// have to change together.
constexpr std::string_view kInfinityMarkKey{"\0infinity", 9};

using TavikServices::JSON;
using TavikServices::JsonError;
using TavikServices::JsonWriter;

// The literal ("Infinity", "-Infinity") of a value that cleanConfigText marked as an infinity.
const std::string* infinityMark(const JSON& value) {
    // The size is tested before begin() is read, so an empty object is no mark. An object with a
    // second member is an ordinary one too, whatever its names.
    const JSON::Object* object = value.asObject();
    if (!object || object->size() != 1 || object->begin()->first != kInfinityMarkKey) return nullptr;
    return object->begin()->second.asString();
}

// Where in `value` an infinity stands ("" for the value itself, "[1]", "en-US"), and its literal.
std::optional<std::pair<std::string, std::string>> infinityIn(const JSON& value) {
    // The mark is itself an object, so this test has to come before the descent into members,
    // which would find only a harmless string in it.
    if (const std::string* literal = infinityMark(value)) return std::pair{std::string(), *literal};
    // Puts the outer step before the inner path, with a dot only before a member name. For {"a":
    // [1, Infinity]} the inner path is empty, the array makes it "[1]" and the object makes it
    // "a[1]"; for {"a": {"b": Infinity}} the result is "a.b".
    const auto within = [](std::string step, std::pair<std::string, std::string> inner) {
        if (!inner.first.empty()) step += (inner.first.front() == '[' ? "" : ".") + inner.first;
        return std::pair{std::move(step), std::move(inner.second)};
    };
    // The search goes depth first and stops at the first infinity, so an error names one place
    // even if there are several.
    if (const JSON::Array* array = value.asArray())
        for (std::size_t i = 0; i < array->size(); ++i)
            if (auto inner = infinityIn((*array)[i])) return within("[" + std::to_string(i) + "]", std::move(*inner));
    if (const JSON::Object* object = value.asObject())
        for (const auto& [name, member] : *object)
            if (auto inner = infinityIn(member)) return within(name, std::move(*inner));
    return std::nullopt;
}

// An infinity where a setting is read is refused: taken as absent, it would stand for the default.
[[noreturn]] void refuseInfinity(const std::string& path, const std::string& literal) {
    throw JsonError((path.empty() ? "" : "at " + path + ": ") + literal + " is no number a setting can take");
}

// A member that is present and not null, else nullptr.
const JSON* present(const JSON& object, std::string_view key) {
    // Looks only at the value itself, so that an infinity in place of a whole section is refused
    // here as well. One deeper inside is left to readAt, which searches the whole value.
    const JSON* value = object.find(key);
    if (const std::string* literal = value ? infinityMark(*value) : nullptr) refuseInfinity(std::string(key), *literal);
    return value && !value->isNull() ? value : nullptr;
}

// Every setting's value is decoded through here. A key that no reader asks for never arrives,
// which is why it may hold an infinity.
template <class T> void readAt(const JSON& value, std::string_view key, T& out) {
    try {
        // Runs before the decoding, which would otherwise meet the mark as an object of the wrong
        // type and hide the real cause.
        refuseInfinityIn(value);
        TavikServices::readJson(value, out);
    } catch (const JsonError&) {
        TavikServices::rethrowJsonAt(key);
    }
}

// Keeps `out` (the default) when the key is absent or null.
template <class T> void optionalKey(const JSON& object, std::string_view key, T& out) {
    if (const JSON* value = present(object, key)) readAt(*value, key, out);
}

// Does not return, so callers may dereference the pointer they have just tested.
[[noreturn]] void missing(std::string_view record, std::string_view key) {
    throw JsonError(std::string(record) + ": missing required key \"" + std::string(key) + "\"");
}

template <class T> void requiredKey(const JSON& object, std::string_view record, std::string_view key, T& out) {
    // A key that is there but null counts as missing, since present gives nullptr for both.
    const JSON* value = present(object, key);
    if (!value) missing(record, key);
    readAt(*value, key, out);
}

// The flat key wins; else the nested object's key, which is then required.
template <class T>
void flatOrNested(const JSON& object, std::string_view record, std::string_view nestedKey, const JSON* nested,
                  std::string_view key, T& out) {
    // A null flat key falls through to the nested object: {"pred_hidden": null, "prednet":
    // {"pred_hidden": 640}} gives 640. A flat value of the wrong type throws and does not fall
    // through.
    if (const JSON* value = present(object, key)) return readAt(*value, key, out);
    if (!nested) missing(record, key);
    requiredKey(*nested, std::string(record) + "." + std::string(nestedKey), key, out);
}

void requireObject(const JSON& value, std::string_view key) {
    if (!value.asObject()) throw JsonError("at " + std::string(key) + ": Expected an object");
}

// One of the file's objects read by `read`; the path of a value inside it gains the object's key.
template <class Record> Record section(const JSON& json, std::string_view key, Record (*read)(const JSON&)) {
    // Stays outside the try block: its message already starts with "at " and the key, which the
    // handler would add a second time.
    requireObject(json, key);
    try {
        return read(json);
    } catch (const JsonError& error) {
        // Only messages that start with a path are extended. Others, such as "decoder: missing
        // required key", already name their record and go on unchanged.
        if (std::string_view(error.what()).starts_with("at ")) TavikServices::rethrowJsonAt(key);
        throw;
    }
}

// A 32-bit float product truncated toward zero; refused when it cannot count samples.
std::int64_t samplesOf(float seconds, std::int64_t sampleRate) {
    // The product has to stay in float. 0.01f is slightly below 0.01, so in double its product
    // with 16000 is about 159.9999964 and would truncate to 159; in float it rounds to 160 first.
    const float product = seconds * static_cast<float>(sampleRate);
    // The limit, as a float, is 2 to the power 63, the first value too large for the result;
    // converting such a product, or a NaN, would be undefined. Zero and negative counts pass here
    // and are refused at the end of decode.
    if (!std::isfinite(product) || product >= 9.2233720e18f || product <= -9.2233720e18f)
        throw JsonError("preprocessor: window size or stride times the sample rate is not a sample count");
    return static_cast<std::int64_t>(product);
}

// No key is required here, so an empty object gives the defaults. The window and stride are not
// judged until decode has the whole record, because their sample counts also depend on the rate.
NemotronASRPreprocessConfig readPreprocessor(const JSON& json) {
    NemotronASRPreprocessConfig c;
    optionalKey(json, "sample_rate", c.sampleRate);
    optionalKey(json, "features", c.features);
    optionalKey(json, "n_fft", c.nFft);
    optionalKey(json, "window_size", c.windowSize);
    optionalKey(json, "window_stride", c.windowStride);
    optionalKey(json, "window", c.window);
    optionalKey(json, "preemph", c.preemph);
    optionalKey(json, "dither", c.dither);
    optionalKey(json, "normalize", c.normalize);
    optionalKey(json, "log_zero_guard_value", c.logZeroGuardValue);
    optionalKey(json, "pad_to", c.padTo);
    optionalKey(json, "pad_value", c.padValue);
    return c;
}

NemotronASRConvContextSize readConvContext(const JSON& json) {
    // The setting comes in two forms, a word or a list, so the type of the value is tested first.
    // The word matches in any ASCII case.
    if (const std::string* text = json.asString()) {
        if (asciiLowercase(*text) == "causal") return NemotronASRConvContextSize::causal();
        throw JsonError("at conv_context_size: \"" + *text + "\" is neither \"causal\" nor a list of integers");
    }
    std::vector<std::int64_t> values;
    readAt(json, "conv_context_size", values);
    // Entries left out count as 0 and those after the second are ignored: [4] gives left 4 and
    // right 0, and [] gives 0 and 0.
    return NemotronASRConvContextSize::explicitContext(values.empty() ? 0 : values[0], values.size() < 2 ? 0 : values[1]);
}

NemotronASRConformerConfig readEncoder(const JSON& json) {
    NemotronASRConformerConfig c;
    optionalKey(json, "feat_in", c.featIn);
    optionalKey(json, "n_layers", c.nLayers);
    optionalKey(json, "d_model", c.dModel);
    optionalKey(json, "n_heads", c.nHeads);
    optionalKey(json, "ff_expansion_factor", c.ffExpansionFactor);
    optionalKey(json, "subsampling_factor", c.subsamplingFactor);
    optionalKey(json, "subsampling_conv_channels", c.subsamplingConvChannels);
    optionalKey(json, "conv_kernel_size", c.convKernelSize);
    optionalKey(json, "causal_downsampling", c.causalDownsampling);
    // Goes around optionalKey because the value may be a string or a list, which readConvContext
    // tells apart.
    if (const JSON* value = present(json, "conv_context_size")) c.convContextSize = readConvContext(*value);
    optionalKey(json, "conv_norm_type", c.convNormType);
    optionalKey(json, "self_attention_model", c.selfAttentionModel);
    optionalKey(json, "att_context_style", c.attContextStyle);
    optionalKey(json, "att_context_size", c.attContextSize);
    optionalKey(json, "pos_emb_max_len", c.posEmbMaxLen);
    optionalKey(json, "use_bias", c.useBias);
    optionalKey(json, "xscaling", c.xscaling);
    return c;
}

NemotronASRPromptConfig readPrompt(const JSON& json) {
    NemotronASRPromptConfig c;
    optionalKey(json, "num_prompts", c.numPrompts);
    optionalKey(json, "prompt_hidden", c.promptHidden);
    optionalKey(json, "prompt_dictionary", c.promptDictionary);
    return c;
}

// Absent and null both give nullptr; a value of another type throws.
const JSON* nestedObject(const JSON& json, std::string_view key) {
    const JSON* nested = present(json, key);
    if (nested) requireObject(*nested, key);
    return nested;
}

NemotronASRPredictConfig readDecoder(const JSON& json) {
    // Fetched before the fields, so a "prednet" that is no object is refused even when the flat
    // keys would do without it.
    const JSON* prednet = nestedObject(json, "prednet");
    NemotronASRPredictConfig c;
    flatOrNested(json, "decoder", "prednet", prednet, "pred_hidden", c.predHidden);
    flatOrNested(json, "decoder", "prednet", prednet, "pred_rnn_layers", c.predRnnLayers);
    // Looked up only at this level: a vocab_size inside "prednet" does not count.
    requiredKey(json, "decoder", "vocab_size", c.vocabSize);
    optionalKey(json, "blank_as_pad", c.blankAsPad);
    return c;
}

NemotronASRJointConfig readJoint(const JSON& json) {
    const JSON* jointnet = nestedObject(json, "jointnet");
    NemotronASRJointConfig c;
    flatOrNested(json, "joint", "jointnet", jointnet, "joint_hidden", c.jointHidden);
    flatOrNested(json, "joint", "jointnet", jointnet, "activation", c.activation);
    flatOrNested(json, "joint", "jointnet", jointnet, "encoder_hidden", c.encoderHidden);
    flatOrNested(json, "joint", "jointnet", jointnet, "pred_hidden", c.predHidden);
    requiredKey(json, "joint", "num_classes", c.numClasses);
    // Stays an empty optional when absent, so that decode can tell a missing list from an empty
    // one.
    optionalKey(json, "vocabulary", c.vocabulary);
    return c;
}

template <class T> void field(JsonWriter& w, std::string_view key, const T& value) {
    TavikServices::writeField(w, key, value);
}

void writeIntegers(JsonWriter& w, const std::vector<std::int64_t>& values) {
    w.beginArray();
    for (std::int64_t v : values) w.value(v);
    w.endArray();
}

} // namespace

// Copies the text in one pass and keeps track of whether it is inside a string, where nothing is
// replaced. {"a": NaN, "b": "NaN"} becomes {"a": null, "b": "NaN"}, and text without bare tokens
// comes out unchanged.
std::string cleanConfigText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            out += c;
            // The byte after a backslash is copied along with it, so an escaped quote does not end
            // the string, and the second of two backslashes does not escape the quote behind it. A
            // backslash at the very end is copied alone.
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') inString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            out += c;
            ++i;
            continue;
        }
        bool replaced = false;
        // The minus sign belongs to the token: left behind, it would stand before the mark's
        // object and break the JSON.
        for (std::string_view token : {"-Infinity", "Infinity", "NaN"}) {
            // substr shortens itself at the end of the text, so a token cut off there simply does
            // not match.
            if (text.substr(i, token.size()) == token) {
                if (token == "NaN") out += "null";
                else out += "{\"" + std::string(kInfinityMarkEscaped) + "\": \"" + std::string(token) + "\"}";
                i += token.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

void refuseInfinityIn(const JSON& value) {
    if (const auto infinity = infinityIn(value)) refuseInfinity(infinity->first, infinity->second);
}

std::string asciiLowercase(std::string_view text) {
    std::string out(text);
    // Only the bytes A to Z change, so the result does not depend on the locale and multi-byte
    // UTF-8 characters stay whole.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Computed anew on each call from the current fields, so both lengths can throw JsonError if a
// record was changed after decoding.
std::int64_t NemotronASRPreprocessConfig::winLength() const { return samplesOf(windowSize, sampleRate); }
std::int64_t NemotronASRPreprocessConfig::hopLength() const { return samplesOf(windowStride, sampleRate); }

NemotronASRConfig NemotronASRConfig::decode(std::string_view bytes) {
    const JSON json = JSON::parse(bytes);
    if (!json.asObject()) throw JsonError("config: expected an object");
    NemotronASRConfig c;
    optionalKey(json, "model_type", c.modelType);
    optionalKey(json, "target", c.target);
    // An absent or null section keeps the record's defaults.
    if (const JSON* value = present(json, "preprocessor")) c.preprocessor = section(*value, "preprocessor", readPreprocessor);
    if (const JSON* value = present(json, "encoder")) c.encoder = section(*value, "encoder", readEncoder);
    if (const JSON* value = present(json, "prompt")) {
        c.prompt = section(*value, "prompt", readPrompt);
        // The object's presence alone decides this: even an empty "prompt" turns it on.
        c.hasPromptConditioning = true;
    }
    // Required, unlike the sections above, because the sizes of the decoder and joint records
    // default to 0.
    const JSON* decoder = present(json, "decoder");
    if (!decoder) missing("config", "decoder");
    c.decoder = section(*decoder, "decoder", readDecoder);
    const JSON* joint = present(json, "joint");
    if (!joint) missing("config", "joint");
    c.joint = section(*joint, "joint", readJoint);
    // The top-level list wins even when it is empty; the joint's list is used only if that key is
    // absent or null. With neither, the vocabulary stays empty.
    if (const JSON* value = present(json, "vocabulary")) readAt(*value, "vocabulary", c.vocabulary);
    else if (c.joint.vocabulary) c.vocabulary = *c.joint.vocabulary;
    // Has to follow the prompt section, which decides the fallback, and come before the key that
    // may replace it.
    c.defaultLanguage = c.hasPromptConditioning ? "auto" : "en";
    optionalKey(json, "default_language", c.defaultLanguage);
    // The encoder's first context is the fallback: [[56, 3], [56, 13]] gives {56, 3}. With an
    // empty list the record's own default stays, and the file's own key, read next, overrides
    // either.
    if (!c.encoder.attContextSize.empty()) c.defaultAttContextSize = c.encoder.attContextSize.front();
    optionalKey(json, "default_att_context_size", c.defaultAttContextSize);
    optionalKey(json, "max_symbols", c.maxSymbols);

    // A hop below one sample would divide by zero in the front end; other Parts use both as sizes.
    if (c.preprocessor.hopLength() < 1 || c.preprocessor.winLength() < 1)
        throw JsonError("preprocessor: window size and stride must each span at least one sample");
    return c;
}

// Writes straight through in call order, so every beginObject needs its endObject before the next
// section's key.
std::string NemotronASRConfig::toJson() const {
    JsonWriter w;
    w.beginObject();
    field(w, "model_type", modelType);
    field(w, "target", target);

    const auto& p = preprocessor;
    w.key("preprocessor");
    w.beginObject();
    field(w, "sample_rate", p.sampleRate);
    field(w, "features", p.features);
    field(w, "n_fft", p.nFft);
    field(w, "window_size", p.windowSize);
    field(w, "window_stride", p.windowStride);
    field(w, "window", p.window);
    field(w, "preemph", p.preemph);
    field(w, "dither", p.dither);
    field(w, "normalize", p.normalize);
    field(w, "log_zero_guard_value", p.logZeroGuardValue);
    field(w, "pad_to", p.padTo);
    field(w, "pad_value", p.padValue);
    w.endObject();

    const auto& e = encoder;
    w.key("encoder");
    w.beginObject();
    field(w, "feat_in", e.featIn);
    field(w, "n_layers", e.nLayers);
    field(w, "d_model", e.dModel);
    field(w, "n_heads", e.nHeads);
    field(w, "ff_expansion_factor", e.ffExpansionFactor);
    field(w, "subsampling_factor", e.subsamplingFactor);
    field(w, "subsampling_conv_channels", e.subsamplingConvChannels);
    field(w, "conv_kernel_size", e.convKernelSize);
    field(w, "causal_downsampling", e.causalDownsampling);
    w.key("conv_context_size");
    // Uses the two forms readConvContext takes. An explicit context is written with both numbers,
    // so one read from [4] comes out as [4, 0].
    if (e.convContextSize.kind == NemotronASRConvContextSize::Kind::causal) w.value(std::string_view("causal"));
    else writeIntegers(w, {e.convContextSize.left, e.convContextSize.right});
    field(w, "conv_norm_type", e.convNormType);
    field(w, "self_attention_model", e.selfAttentionModel);
    field(w, "att_context_style", e.attContextStyle);
    w.key("att_context_size");
    w.beginArray();
    for (const auto& pair : e.attContextSize) writeIntegers(w, pair);
    w.endArray();
    field(w, "pos_emb_max_len", e.posEmbMaxLen);
    field(w, "use_bias", e.useBias);
    field(w, "xscaling", e.xscaling);
    w.endObject();

    w.key("prompt");
    w.beginObject();
    field(w, "num_prompts", prompt.numPrompts);
    field(w, "prompt_hidden", prompt.promptHidden);
    field(w, "prompt_dictionary", prompt.promptDictionary);
    w.endObject();

    w.key("decoder");
    // The sizes go directly into this object, where flatOrNested looks first.
    w.beginObject();
    field(w, "pred_hidden", decoder.predHidden);
    field(w, "pred_rnn_layers", decoder.predRnnLayers);
    field(w, "vocab_size", decoder.vocabSize);
    field(w, "blank_as_pad", decoder.blankAsPad);
    w.endObject();

    w.key("joint");
    w.beginObject();
    field(w, "joint_hidden", joint.jointHidden);
    field(w, "activation", joint.activation);
    field(w, "encoder_hidden", joint.encoderHidden);
    field(w, "pred_hidden", joint.predHidden);
    field(w, "num_classes", joint.numClasses);
    field(w, "vocabulary", joint.vocabulary);
    w.endObject();

    field(w, "vocabulary", vocabulary);
    field(w, "default_language", defaultLanguage);
    w.key("default_att_context_size");
    writeIntegers(w, defaultAttContextSize);
    field(w, "max_symbols", maxSymbols);
    w.endObject();
    // The writer gives up its text here and must not be used afterwards.
    return std::move(w).text();
}

} // namespace TavikNemotron
