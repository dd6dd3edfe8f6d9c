#pragma once

// The golden fixture written by tests/reference/reference.py: tiny fixed weights, inputs and the
// reference outputs, with the configurations in the file's metadata.

#include <map>
#include <string>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "NemotronASRConfig.hpp"
#include "Network/Tensor.hpp"
#include "SafeTensors.hpp"

namespace TavikNemotron::testing {

class Golden {
public:
    static const Golden& instance() {
        static const Golden golden;
        return golden;
    }

    Tensor operator[](const std::string& name) const {
        const SafeTensorsEntry* entry = file_.find(name);
        if (!entry) throw std::runtime_error("golden fixture lacks " + name);
        return toTensor(*entry);
    }

    NemotronASRConfig config(const std::string& key) const { return NemotronASRConfig::decode(file_.metadata().at(key)); }
    const std::map<std::string, std::string>& metadata() const { return file_.metadata(); }

    // The tiny network's weights under their parameter names ("weights." removed), those of one
    // network part only when `prefix` is given.
    std::map<std::string, Tensor> weights(const std::string& prefix = "") const {
        std::map<std::string, Tensor> out;
        for (const SafeTensorsEntry& entry : file_.entries()) {
            if (entry.name.rfind("weights." + prefix, 0) != 0) continue;
            out.emplace(entry.name.substr(8), toTensor(entry));
        }
        return out;
    }

private:
    Golden() : file_(SafeTensorsFile::open(TAVIK_NEMOTRON_FIXTURES "/golden.safetensors")) {}
    SafeTensorsFile file_;
};

// Largest absolute difference, reported with the arrays' shapes when they differ.
inline ::testing::AssertionResult closeTo(const Tensor& actual, const Tensor& expected, double tolerance) {
    if (actual.sizes() != expected.sizes())
        return ::testing::AssertionFailure() << "shape " << actual.sizes() << " != " << expected.sizes();
    const double difference = (actual.to(at::kDouble) - expected.to(at::kDouble)).abs().max().item<double>();
    if (difference <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "largest difference " << difference << " exceeds " << tolerance;
}

} // namespace TavikNemotron::testing
