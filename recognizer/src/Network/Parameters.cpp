/*
 * Carries weights between the layout of the weight files and the tensors that layers hold. File
 * entries become tensors, by copy or as views; applyParameters checks a map of them against a
 * ParameterTable, then permutes, converts and copies each one into its layer and calls the slot's
 * `settled` hook. ParameterTable::stored goes the other way. A thread-local flag set by
 * ShapesOnlyParameters makes initialParameter hand out placeholders, which the byte count and the
 * type conversion recognise by their small storage.
 */
#include "Network/Parameters.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include <ATen/ATen.h>

#include "SafeTensors.hpp"

namespace TavikNemotron {
namespace {

// Held tensor from its stored form.
Tensor fromStored(const Tensor& stored, StoredLayout layout) {
    switch (layout) {
    case StoredLayout::asHeld: return stored;
    case StoredLayout::pointwise: return stored.squeeze(1);
    case StoredLayout::conv1d: return stored.permute({0, 2, 1});
    case StoredLayout::conv2d: return stored.permute({0, 3, 1, 2});
    }
    return stored;
}

// Undoes fromStored, so the two switches must change together. Both return views: a held conv2d
// weight [256, 1, 3, 3] reads as [256, 3, 3, 1] without a copy.
Tensor toStored(const Tensor& held, StoredLayout layout) {
    switch (layout) {
    case StoredLayout::asHeld: return held;
    case StoredLayout::pointwise: return held.unsqueeze(1);
    case StoredLayout::conv1d: return held.permute({0, 2, 1});
    case StoredLayout::conv2d: return held.permute({0, 2, 3, 1});
    }
    return held;
}

at::ScalarType torchType(SafeTensorsDType dtype) {
    switch (dtype) {
    case SafeTensorsDType::F32: return at::kFloat;
    case SafeTensorsDType::BF16: return at::kBFloat16;
    case SafeTensorsDType::F16: return at::kHalf;
    case SafeTensorsDType::U32: return at::kInt;
    case SafeTensorsDType::U8: return at::kByte;
    }
    return at::kFloat;
}

void settle(const ParameterTable::Slot& slot) {
    if (slot.settled) slot.settled();
}

} // namespace

std::string storedTypeName(const Tensor& stored) {
    switch (stored.scalar_type()) {
    case at::kFloat: return "F32";
    case at::kBFloat16: return "BF16";
    case at::kHalf: return "F16";
    case at::kByte: return "U8";
    case at::kInt: return "U32";
    default: return std::string(at::toString(stored.scalar_type()));
    }
}

std::string shapeText(at::IntArrayRef shape) {
    std::ostringstream out;
    out << '[';
    for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
    out << ']';
    return out.str();
}

namespace {
// Per thread, so a network built on another thread at the same time still gets real values.
thread_local bool shapesOnly = false;
} // namespace

// The earlier state is saved rather than assumed false, so guards nest: the end of an inner one
// leaves the outer one in force.
ShapesOnlyParameters::ShapesOnlyParameters() : previous_(shapesOnly) { shapesOnly = true; }
ShapesOnlyParameters::~ShapesOnlyParameters() { shapesOnly = previous_; }

Tensor initialParameter(at::IntArrayRef shape, float value) {
    if (shapesOnly) return shapeOnly(shape);
    if (value != 0) return at::full(shape, value, at::kFloat);
    std::int64_t count = 1;
    for (const std::int64_t size : shape) count *= size;
    // At least one element is requested, because calloc may return null for zero bytes and an
    // empty shape would then look like a failed allocation.
    void* data = std::calloc(static_cast<std::size_t>(std::max<std::int64_t>(count, 1)), sizeof(float));
    if (!data) throw std::bad_alloc();
    return at::from_blob(data, shape, [](void* p) { std::free(p); }, at::kFloat);
}

// Expanding gives every dimension stride 0, so all elements are the same float: [1024, 1024]
// reports 4 MiB but owns 4 bytes. Replace such a tensor, do not write into it.
Tensor shapeOnly(at::IntArrayRef shape) { return at::zeros({1}, at::kFloat).expand(shape); }

// A placeholder is known by storage smaller than its elements would need. With a single element
// the two sizes are equal, so that case counts as an ordinary tensor.
bool isShapeOnly(const Tensor& tensor) {
    return tensor.defined() && tensor.numel() > 1 && tensor.storage().nbytes() < tensor.nbytes();
}

std::uint64_t residentBytes(const Tensor& tensor) {
    if (!tensor.defined()) return 0;
    if (isShapeOnly(tensor)) return tensor.storage().nbytes();
    return tensor.nbytes();
}

void ParameterTable::add(const std::string& name, Tensor& held, StoredLayout layout) {
    Slot slot;
    slot.held = &held;
    slot.layout = layout;
    slots_[name] = std::move(slot);
}

// A name added twice keeps only the later slot.
void ParameterTable::add(const std::string& name, Slot slot) { slots_[name] = std::move(slot); }

Tensor ParameterTable::stored(const std::string& name) const {
    const auto it = slots_.find(name);
    if (it == slots_.end()) throw ParameterError("The network has no parameter \"" + name + "\"");
    const Slot& slot = it->second;
    return toStored(slot.dense ? slot.dense() : *slot.held, slot.layout);
}

std::uint64_t ParameterTable::residentBytes() const {
    std::uint64_t total = 0;
    // The qualified name is needed: inside the class, the member residentBytes hides the free
    // function.
    for (const auto& [name, slot] : slots_) total += slot.bytes ? slot.bytes() : TavikNemotron::residentBytes(*slot.held);
    return total;
}

std::string parameterPath(const std::string& prefix, const std::string& key) {
    return prefix.empty() ? key : prefix + "." + key;
}

void applyParameters(const ParameterTable& table, const std::map<std::string, Tensor>& weights, at::ScalarType computeType,
                     const std::set<std::string>& supplied) {
    // Every check runs before the first write, so a mismatch found here or in the next loop leaves
    // all layers as they were. Only shapes are read from `held`, so placeholders serve as well as
    // real tensors.
    for (const auto& [name, slot] : table.slots()) {
        if (supplied.contains(name)) continue;
        const auto it = weights.find(name);
        if (it == weights.end()) throw ParameterError("No weight for the parameter \"" + name + "\"");
        const Tensor expected = toStored(*slot.held, slot.layout);
        if (it->second.sizes() != expected.sizes())
            throw ParameterError("The weight \"" + name + "\" has shape " + shapeText(it->second.sizes()) + ", expected " +
                                     shapeText(expected.sizes()),
                                 name);
        // Integers taken for floats would be computed on as their bit patterns, or refused by
        // the first product that meets them.
        if (!at::isFloatingType(it->second.scalar_type()))
            throw ParameterError("The weight \"" + name + "\" is stored as " + storedTypeName(it->second) +
                                     ": its layer takes F32, BF16 or F16",
                                 name);
    }
    for (const auto& [name, weight] : weights)
        if (!table.slots().contains(name)) throw ParameterError("The network has no parameter \"" + name + "\"", name);

    for (const auto& [name, slot] : table.slots()) {
        if (supplied.contains(name)) continue;
        // For an F32 weight held as stored and computed in F32, neither the conversion here nor
        // contiguous() makes new memory; only the clone separates the layer from the source.
        const Tensor value = fromStored(weights.at(name), slot.layout).to(computeType);
        // A copy always: the weights may be views of a mapped file.
        *slot.held = value.contiguous().clone();
        settle(slot);
    }
}

void convertParameters(const ParameterTable& table, at::ScalarType computeType) {
    // Placeholders are passed over because the values they stand for live elsewhere, as in a
    // packed layer.
    for (const auto& [name, slot] : table.slots())
        if (at::isFloatingType(slot.held->scalar_type()) && !isShapeOnly(*slot.held)) {
            *slot.held = slot.held->to(computeType);
            settle(slot);
        }
}

void randomizeParameters(const ParameterTable& table, std::uint64_t seed) {
    auto generator = at::detail::createCPUGenerator(seed);
    // The slots come in name order and draw from one generator, so equal values need the same
    // names and shapes as well as the same seed; an added parameter shifts the draws of those
    // after it.
    for (const auto& [name, slot] : table.slots()) {
        Tensor& held = *slot.held;
        // One-dimensional parameters, such as biases, keep their value and draw nothing.
        if (held.dim() < 2) continue;
        // Fan-in is the number of elements behind one output: [256, 1, 3, 3] has 2304 / 256 = 9,
        // giving a deviation of 1/3.
        const double fanIn = static_cast<double>(held.numel() / held.size(0));
        held = at::normal(0.0, 1.0 / std::sqrt(fanIn), held.sizes(), generator, held.options());
        settle(slot);
    }
}

Tensor toTensor(const SafeTensorsEntry& entry) {
    const at::ScalarType type = torchType(entry.dtype);
    Tensor out = at::empty(entry.shape, at::TensorOptions().dtype(type));
    // Weight files are little-endian, as is every machine this runs on.
    std::memcpy(out.data_ptr(), entry.bytes.data(), entry.bytes.size());
    return out;
}

Tensor viewTensor(const SafeTensorsEntry& entry) {
    // An F32 entry whose bytes start at an address that is not a multiple of 4 is copied instead
    // of viewed.
    if (reinterpret_cast<std::uintptr_t>(entry.bytes.data()) % elementSize(entry.dtype) != 0) return toTensor(entry);
    // The tensor gets no deleter and does not own the bytes. The cast only satisfies from_blob's
    // signature: treat the result as read-only.
    return at::from_blob(const_cast<std::byte*>(entry.bytes.data()), entry.shape, at::TensorOptions().dtype(torchType(entry.dtype)));
}

std::map<std::string, Tensor> loadTensors(const SafeTensorsFile& file) {
    std::map<std::string, Tensor> out;
    // If a name repeats, emplace keeps the first entry.
    for (const SafeTensorsEntry& entry : file.entries()) out.emplace(entry.name, toTensor(entry));
    return out;
}

} // namespace TavikNemotron
