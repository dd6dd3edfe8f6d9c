/*
 * Maps the weight names stored in a checkpoint to the model's parameter names and sorts vocabulary
 * pieces into special ones and text. A weight name first passes through fixed substring renames;
 * only names under the subsampling convolutions are then split at the dots and renumbered or
 * dropped.
 */
#include "CheckpointNaming.hpp"

#include <cstdint>
#include <sstream>
#include <vector>

namespace TavikNemotron {
namespace {

// The search resumes after the inserted text, so a replacement is never itself replaced. `from`
// must not be empty, since an empty pattern matches at every position.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::optional<std::int64_t> decimal(std::string_view text) {
    std::size_t i = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
    // Eighteen digits always fit in 64 bits, so the conversion below cannot overflow and throw. An
    // empty text or a lone sign also stops here.
    if (i == text.size() || text.size() - i > 18) return std::nullopt;
    for (std::size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    const std::int64_t value = std::stoll(std::string(text.substr(i)));
    return text[0] == '-' ? -value : value;
}

} // namespace

std::optional<std::string> parameterName(std::string name) {
    replaceAll(name, "joint.joint_net.2.", "joint.joint_net.");
    replaceAll(name, ".pos_bias_u", ".posBiasU");
    replaceAll(name, ".pos_bias_v", ".posBiasV");
    replaceAll(name, "prompt_kernel.0.", "prompt_kernel.linear0.");
    replaceAll(name, "prompt_kernel.2.", "prompt_kernel.linear2.");
    std::vector<std::string> parts;
    std::istringstream split(name);
    for (std::string part; std::getline(split, part, '.');) parts.push_back(part);
    if (parts.size() < 5 || parts[0] != "encoder" || parts[1] != "pre_encode" || parts[2] != "conv") return name;
    const auto n = decimal(parts[3]);
    if (!n) return name;
    std::string rest;
    for (std::size_t i = 4; i < parts.size(); ++i) rest += (i > 4 ? "." : "") + parts[i];
    if (*n == 0) return "encoder.pre_encode.conv0." + rest;
    // Keeps the subtraction below from going negative. For example, 5 gives index 1 with remainder
    // 0, and 6 gives index 1 with remainder 1.
    if (*n < 2) return name;
    const std::int64_t index = (*n - 2) / 3;
    switch ((*n - 2) % 3) {
    case 0: return "encoder.pre_encode.depthwise_layers." + std::to_string(index) + "." + rest;
    case 1: return "encoder.pre_encode.pointwise_layers." + std::to_string(index) + "." + rest;
    default: return std::nullopt;
    }
}

bool isSpecialPiece(std::string_view piece) {
    if (piece.starts_with("<") && piece.ends_with(">") && piece.find('-') != std::string_view::npos) return true;
    // The length check keeps "<|>" out, where one bar would count for both ends.
    if (piece.size() >= 4 && piece.starts_with("<|") && piece.ends_with("|>")) return true;
    return piece == "<unk>" || piece == "<pad>";
}

std::string pieceText(std::string_view piece) {
    std::string text(piece);
    replaceAll(text, "\xE2\x96\x81", " ");
    return text;
}

} // namespace TavikNemotron
