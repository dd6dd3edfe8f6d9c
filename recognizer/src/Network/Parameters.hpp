#pragma once

// A network's named parameters: the table that maps each dotted path to the tensor a layer holds,
// how a weight map is applied to it with full verification, and the tensors layers start from.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <ATen/core/Tensor.h>

#include "Network/GroupQuantization.hpp"

namespace TavikNemotron {

struct SafeTensorsEntry;
class SafeTensorsFile;

using Tensor = at::Tensor;

// How the weight files lay out a parameter relative to the tensor a layer holds.
enum class StoredLayout {
    asHeld, // same shape and order
    pointwise, // stored [out, 1, in]; held [out, in]
    conv1d, // stored [out, kernel, in/groups]; held [out, in/groups, kernel]
    conv2d, // stored [out, kh, kw, in/groups]; held [out, in/groups, kh, kw]
};

// Weights that do not fit a network: a parameter without a weight, a weight the network does not
// have, a shape that differs, or an element type its layer does not take.
class ParameterError : public std::runtime_error {
public:
    explicit ParameterError(const std::string& message, std::string weight = {})
        : std::runtime_error(message), weight_(std::move(weight)) {}
    // The weight the fault lies in, by the network's name for it; empty when it lies in none (a
    // parameter that has no weight).
    const std::string& weight() const noexcept { return weight_; }

private:
    std::string weight_;
};

// A network's named parameters: dotted path -> the tensor a layer holds. The table points into the
// layers, so build it when it is needed and do not keep it across a move of the network.
class ParameterTable {
public:
    struct Slot {
        Tensor* held = nullptr;
        StoredLayout layout = StoredLayout::asHeld;
        // Called after a new value was put in `held` (an 8-bit projection packs it there).
        std::function<void()> settled;
        // For a packed parameter: its dense value and its resident bytes (else `held` tells both).
        std::function<Tensor()> dense;
        std::function<std::uint64_t()> bytes;
        // Takes a group-quantised checkpoint weight: codes [rows, cols] (one per byte), float scales
        // and biases (or none) [rows, cols / groupSize]. Absent for parameters that cannot hold one.
        std::function<void(const Tensor&, const Tensor&, const Tensor&, std::int64_t, QuantizationMode)> takeGroupQuantized;
    };

    void add(const std::string& name, Tensor& held, StoredLayout layout = StoredLayout::asHeld);
    void add(const std::string& name, Slot slot);
    const std::map<std::string, Slot>& slots() const { return slots_; }
    // The parameter as the weight files store it (the inverse of the load-time permutation),
    // dequantised when it is held packed.
    Tensor stored(const std::string& name) const;
    // Bytes resident for all parameters, packed ones at their packed size.
    std::uint64_t residentBytes() const;

private:
    std::map<std::string, Slot> slots_;
};

// Joins a parameter path: prefix "a.b" and key "c" give "a.b.c"; an empty prefix gives "c".
std::string parameterPath(const std::string& prefix, const std::string& key);

// Applies weights by stored name: every parameter must receive a floating-point weight (F32, BF16 or
// F16) of its stored shape and no weight may be left over, else ParameterError and nothing
// changes. Weights become `computeType`. Weights are taken one at a time (an 8-bit
// projection packs its weight before the next is converted), so `weights` may be views of a file.
// Names in `supplied` were set by the caller (a packed checkpoint layer) and need no weight.
void applyParameters(const ParameterTable& table, const std::map<std::string, Tensor>& weights,
                     at::ScalarType computeType = at::kFloat, const std::set<std::string>& supplied = {});

// Converts every floating-point parameter to `computeType`; each is then settled like a loaded
// one, so a layer that holds a parameter in its own form (a compact LSTM's bfloat16) keeps it.
void convertParameters(const ParameterTable& table, at::ScalarType computeType);

// Fills every parameter of two or more dimensions with normal values of deviation 1/sqrt(fan-in),
// the same for the same seed. For benchmarks and tests: networks are constructed with zero weights
// (whose pages are not touched until written, so a network about to be loaded costs no memory).
void randomizeParameters(const ParameterTable& table, std::uint64_t seed);

// A weight file entry copied into a tensor: F32, BF16 and F16 keep their type; U32 becomes int32
// with the same bits (libtorch has no unsigned 32-bit type).
Tensor toTensor(const SafeTensorsEntry& entry);
std::map<std::string, Tensor> loadTensors(const SafeTensorsFile& file);
// The same without a copy: a tensor over the file's mapping, valid while the file is open (a copy
// when the bytes are not aligned for the element type).
Tensor viewTensor(const SafeTensorsEntry& entry);

// A parameter's value before weights arrive: `value` everywhere, 32-bit float. Zeros come from
// pages that stay untouched (and so not resident) until written: a network built only to be
// randomised does not hold a dense copy of itself first. Under ShapesOnlyParameters, a tensor that
// has only the shape.
Tensor initialParameter(at::IntArrayRef shape, float value = 0);

// While one lives on a thread, the parameters layers make there hold only their shapes: a network
// built to be loaded allocates nothing for its parameters, whatever sizes its configuration names,
// until applyParameters has compared every shape with its weight's.
class ShapesOnlyParameters {
public:
    ShapesOnlyParameters();
    ~ShapesOnlyParameters();
    ShapesOnlyParameters(const ShapesOnlyParameters&) = delete;
    ShapesOnlyParameters& operator=(const ShapesOnlyParameters&) = delete;

private:
    bool previous_;
};
// A tensor that has only a shape: a broadcast scalar standing for a weight held elsewhere.
Tensor shapeOnly(at::IntArrayRef shape);
bool isShapeOnly(const Tensor& tensor);
// The tensor's bytes, or only the bytes behind it when it is a broadcast placeholder.
std::uint64_t residentBytes(const Tensor& tensor);
// "[2, 3]".
std::string shapeText(at::IntArrayRef shape);
// The weight files' name of a tensor's element type ("F32", "U32").
std::string storedTypeName(const Tensor& stored);

} // namespace TavikNemotron
