/*
 * Converts the construction records of the prediction and joint networks from parsed JSON and to a
 * JSON writer. There is one readJson and one writeJson for each record, and overload resolution on
 * the record's type picks between them, which is how an outer writer hands on its nested network
 * record. Readers fill a complete local record before they assign it, and writers emit fields in
 * the order of their calls.
 */
#include "NemoTransducerConfig.hpp"

#include "Records/Json.hpp"
#include "Records/RecordCoding.hpp"

namespace TavikNemotron {

using TavikServices::JSON;
using TavikServices::JsonWriter;
using TavikServices::ObjectReader;
using TavikServices::writeField;

void readJson(const JSON& json, NemoPredictNetworkConfig& out) {
    ObjectReader r(json, "NemoPredictNetworkConfig");
    // The fields go into a local, so a throw from the reader leaves out as it was; the assignment
    // comes only after the last read.
    NemoPredictNetworkConfig c;
    r.required("predHidden", c.predHidden);
    r.required("predRnnLayers", c.predRnnLayers);
    r.optional("rnnHiddenSize", c.rnnHiddenSize);
    out = c;
}

void readJson(const JSON& json, NemoPredictConfig& out) {
    ObjectReader r(json, "NemoPredictConfig");
    NemoPredictConfig c;
    r.required("blankAsPad", c.blankAsPad);
    r.required("vocabSize", c.vocabSize);
    r.required("prednet", c.prednet);
    out = c;
}

void readJson(const JSON& json, NemoJointNetworkConfig& out) {
    ObjectReader r(json, "NemoJointNetworkConfig");
    NemoJointNetworkConfig c;
    r.required("jointHidden", c.jointHidden);
    r.required("activation", c.activation);
    r.required("encoderHidden", c.encoderHidden);
    r.required("predHidden", c.predHidden);
    out = c;
}

void readJson(const JSON& json, NemoJointConfig& out) {
    ObjectReader r(json, "NemoJointConfig");
    NemoJointConfig c;
    r.required("numClasses", c.numClasses);
    r.required("vocabulary", c.vocabulary);
    r.required("jointnet", c.jointnet);
    // The empty optional tells an absent key from a given number: absent becomes 0, while 2 stays
    // 2.
    std::optional<std::int64_t> extra;
    r.optional("numExtraOutputs", extra);
    c.numExtraOutputs = extra.value_or(0);
    out = c;
}

void writeJson(JsonWriter& w, const NemoPredictNetworkConfig& value) {
    w.beginObject();
    writeField(w, "pred_hidden", value.predHidden);
    writeField(w, "pred_rnn_layers", value.predRnnLayers);
    writeField(w, "rnn_hidden_size", value.rnnHiddenSize);
    w.endObject();
}

void writeJson(JsonWriter& w, const NemoPredictConfig& value) {
    w.beginObject();
    writeField(w, "blank_as_pad", value.blankAsPad);
    writeField(w, "vocab_size", value.vocabSize);
    // The nested writer emits its own braces, so its key has to be written just before the call.
    w.key("prednet");
    writeJson(w, value.prednet);
    w.endObject();
}

void writeJson(JsonWriter& w, const NemoJointNetworkConfig& value) {
    w.beginObject();
    writeField(w, "joint_hidden", value.jointHidden);
    writeField(w, "activation", value.activation);
    writeField(w, "encoder_hidden", value.encoderHidden);
    writeField(w, "pred_hidden", value.predHidden);
    w.endObject();
}

void writeJson(JsonWriter& w, const NemoJointConfig& value) {
    w.beginObject();
    writeField(w, "num_classes", value.numClasses);
    writeField(w, "vocabulary", value.vocabulary);
    w.key("jointnet");
    writeJson(w, value.jointnet);
    writeField(w, "num_extra_outputs", value.numExtraOutputs);
    w.endObject();
}

} // namespace TavikNemotron
