#pragma once

// What the loader refuses in a model folder's configuration and vocabulary before it builds a
// network: settings no weight shows, which a stream would run wrongly or could not run with.
// Each refusal is a NemotronASRModelError naming the setting. Torch-free.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NemotronASRConfig.hpp"

namespace TavikNemotron {

// As many pieces as the widest layer a configuration may name has classes.
inline constexpr std::size_t kMostPieces = std::size_t{1} << 20;

// The front end's windows, rate (that of the audio a stream is given) and padding, the contexts in
// frames, the symbols a frame takes, the names (window, normalisation, activation) and the prompts a
// language is given.
void checkRunningSettings(const NemotronASRConfig& config);

// One piece for every class the joint network scores, and no more: `source` names the file the
// vocabulary came from.
void checkVocabularySize(const NemotronASRConfig& config, const std::string& source);

// Why a piece cannot be a word's text (not UTF-8, a NUL byte the captions refuse, longer than any
// piece), or none when it can.
std::optional<std::string> unusablePiece(std::string_view piece);

// Every piece of a vocabulary read from config.json can be a word's text.
void checkConfigurationPieces(const std::vector<std::string>& vocabulary);

} // namespace TavikNemotron
