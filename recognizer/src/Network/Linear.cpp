/*
 * Computes a linear layer's product and ties its weight to the parameter table. A call goes to
 * packedProduct once the weight is packed, to matrixVector for one or a few rows, and to
 * at::linear otherwise. Whichever way the table delivers new values, unpack runs before pack,
 * because pack returns early while the layer still counts as packed.
 */
#include "Network/Layers.hpp"

#include <ATen/ATen.h>

#include "Network/EncoderParts.hpp"
#include "Network/MatrixVector.hpp"

namespace TavikNemotron {

Linear::Linear(std::int64_t in, std::int64_t out, bool withBias) : weight(initialParameter({out, in})) {
    if (withBias) bias = initialParameter({out});
}

Tensor Linear::operator()(const Tensor& x) const {
    const InEncoderPart product(EncoderPart::products);
    if (packed()) return packedProduct(x);
    const bool summedInFloat = weight.scalar_type() == at::kFloat || weight.scalar_type() == at::kBFloat16;
    // A single row takes this path whatever the weight's type, several rows only with a float or
    // bfloat16 weight. The sum is made in float, so the result is converted back to the input's
    // type.
    if (singleRow(x) || (fewRows(x) && summedInFloat)) {
        std::vector<std::int64_t> shape(x.sizes().begin(), x.sizes().end());
        shape.back() = weight.size(0);
        return matrixVector({{weight, x}}, bias).reshape(shape).to(x.scalar_type());
    }
    return at::linear(x, weight, bias.defined() ? c10::optional<Tensor>(bias) : c10::nullopt);
}

void Linear::parameters(ParameterTable& table, const std::string& prefix, StoredLayout layout) {
    // The slot's functions capture this layer's address, so the layer must neither move nor die
    // while the table is in use.
    ParameterTable::Slot slot;
    slot.held = &weight;
    slot.layout = layout;
    slot.settled = [this] {
        unpack();
        pack();
    };
    slot.dense = [this] { return denseWeight(); };
    slot.bytes = [this] { return packed() ? packedBytes_ : TavikNemotron::residentBytes(weight); };
    // Checkpoint codes are requantised per row: one dense layer exists only while it is packed.
    slot.takeGroupQuantized = [this](const Tensor& codes, const Tensor& scales, const Tensor& biases, std::int64_t groupSize,
                                     QuantizationMode mode) {
        if (codes.sizes() != weight.sizes())
            throw ParameterError("The quantised weight has shape " + shapeText(codes.sizes()) + ", expected " +
                                 shapeText(weight.sizes()));
        if (const auto mismatch = groupsMismatch(codes, scales, biases, groupSize))
            throw ParameterError("The quantised weight does not fit its " + *mismatch);
        // Set before pack, which does nothing on a layer not marked int8.
        int8 = true;
        unpack();
        weight = dequantizeGroups(codes, scales, biases, groupSize, mode);
        pack();
    };
    table.add(parameterPath(prefix, "weight"), std::move(slot));
    if (bias.defined()) table.add(parameterPath(prefix, "bias"), bias);
}

Tensor Linear::denseWeight() const {
    if (!packed()) return weight;
    // The identity's rows quantise exactly, so the layer gives back its dequantised weight.
    const std::int64_t in = weight.size(1);
    // The copy shares the packed weight, and clearing its bias leaves this layer's own in place.
    // With a bias, every row of the identity's product would be shifted by it.
    Linear unbiased = *this;
    unbiased.bias = Tensor();
    return unbiased(at::eye(in, at::kFloat)).t().contiguous();
}

std::uint64_t Linear::residentBytes() const {
    return (packed() ? packedBytes_ : TavikNemotron::residentBytes(weight)) + TavikNemotron::residentBytes(bias);
}

} // namespace TavikNemotron
