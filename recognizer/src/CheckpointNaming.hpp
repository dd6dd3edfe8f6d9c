#pragma once

// How a checkpoint names things: the weights it stores (mapped to the model's parameter names) and
// the pieces of its vocabulary (some of which are never text). Torch-free.

#include <optional>
#include <string>
#include <string_view>

namespace TavikNemotron {

// The model's name for a stored weight, none when the entry is dropped (the activations some
// exports store between the subsampling convolutions):
//   "joint.joint_net.2." -> "joint.joint_net.", ".pos_bias_u"/"v" -> ".posBiasU"/"V",
//   "prompt_kernel.0."/"2." -> "prompt_kernel.linear0."/"linear2.",
//   "encoder.pre_encode.conv.<n>.…" -> "conv0" (n = 0), "depthwise_layers.<(n−2)/3>" (n = 2, 5, …),
//   "pointwise_layers.<(n−2)/3>" (n = 3, 6, …), dropped (n = 4, 7, …), unchanged (n = 1 or n < 0).
std::optional<std::string> parameterName(std::string storedName);

// A language tag ("<xx-YY>"), "<|…|>", "<unk>" or "<pad>": decoded like any token, never text.
bool isSpecialPiece(std::string_view piece);
// A plain piece's text: "▁" (the word-piece space marker) becomes a space.
std::string pieceText(std::string_view piece);

} // namespace TavikNemotron
