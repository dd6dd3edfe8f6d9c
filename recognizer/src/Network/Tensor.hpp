#pragma once

// The tensor layer: the few neural-network pieces the recogniser's networks are built from, over
// libtorch's CPU tensors.
//
// - Activations are [batch, time, channels]; layers compute in the element type of their weights
//   (32-bit float unless a loader asks for bfloat16). A projection may instead hold its weight as
//   8-bit integers with a scale per output row and compute with float activations; an embedding
//   may hold group-quantised rows. Both are unpacked only where they are used.
// - Weight files store convolution kernels channels-last; layers hold them in libtorch's order and
//   permute once, when weights are applied.
// - Every layer names its parameters into a ParameterTable under a dotted path, so a whole network
//   can be loaded from a weight map with full verification (applyParameters).
//
// - Callers run networks under c10::InferenceMode (no autograd bookkeeping) and choose the thread
//   count with setComputeThreads; nothing here changes either.
//
// Parameters.hpp holds the table and its loading, Layers.hpp the layers. These headers include only
// libtorch's tensor class; sources include the operator headers.

#include "Network/Layers.hpp"
#include "Network/Parameters.hpp"
