#pragma once

// Construction records of the prediction and joint networks, readable and writable as JSON objects.
// (The model's own file is read through NemotronASRConfig; these are filled from it.) Torch-free.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TavikServices {
class JSON;
class JsonWriter;
} // namespace TavikServices

namespace TavikNemotron {

struct NemoPredictNetworkConfig {
    std::int64_t predHidden = 0;
    std::int64_t predRnnLayers = 0;
    std::optional<std::int64_t> rnnHiddenSize; // LSTM width; absent means predHidden

    friend bool operator==(const NemoPredictNetworkConfig&, const NemoPredictNetworkConfig&) = default;
};

struct NemoPredictConfig {
    bool blankAsPad = true;
    std::int64_t vocabSize = 0;
    NemoPredictNetworkConfig prednet;

    friend bool operator==(const NemoPredictConfig&, const NemoPredictConfig&) = default;
};

struct NemoJointNetworkConfig {
    std::int64_t jointHidden = 0;
    std::string activation;
    std::int64_t encoderHidden = 0;
    std::int64_t predHidden = 0;

    friend bool operator==(const NemoJointNetworkConfig&, const NemoJointNetworkConfig&) = default;
};

struct NemoJointConfig {
    std::int64_t numClasses = 0;
    std::vector<std::string> vocabulary;
    NemoJointNetworkConfig jointnet;
    std::int64_t numExtraOutputs = 0;

    friend bool operator==(const NemoJointConfig&, const NemoJointConfig&) = default;
};

// Record coding (Records/RecordCoding.hpp): required keys missing or null and values of the wrong
// type throw TavikServices::JsonError; other keys are ignored.
void readJson(const TavikServices::JSON& json, NemoPredictNetworkConfig& out);
void readJson(const TavikServices::JSON& json, NemoPredictConfig& out);
void readJson(const TavikServices::JSON& json, NemoJointNetworkConfig& out);
void readJson(const TavikServices::JSON& json, NemoJointConfig& out);
void writeJson(TavikServices::JsonWriter& w, const NemoPredictNetworkConfig& value);
void writeJson(TavikServices::JsonWriter& w, const NemoPredictConfig& value);
void writeJson(TavikServices::JsonWriter& w, const NemoJointNetworkConfig& value);
void writeJson(TavikServices::JsonWriter& w, const NemoJointConfig& value);

} // namespace TavikNemotron
