#include "Network/VectorKernels.hpp"

#include <stdexcept>

// A build for a processor without the kernels' instructions: 8-bit projections take libtorch's
// portable engine and products of one row the plain loop.
namespace TavikNemotron::vectorKernels {
namespace {

[[noreturn]] void absent() { throw std::logic_error("This build has no vector kernels"); }

void noRowSums(const std::int8_t*, std::int64_t, const std::int16_t*, std::int64_t, std::int64_t, bool, std::int32_t*) { absent(); }

} // namespace

bool runs(Int8Instructions) { return false; }
RowSumsKernel rowSums(Int8Instructions, std::int64_t) { return noRowSums; }
float quantizeFrame(const float*, std::int64_t, std::int16_t*, std::int64_t, std::int64_t) { absent(); }
bool hasVectorDot() { return false; }
float dot(const float*, const float*, std::int64_t) { absent(); }
float dot(const std::uint16_t*, const float*, std::int64_t) { absent(); }
void rowProducts(const float*, std::int64_t, std::int64_t, const float*, std::int64_t, std::int64_t, std::int64_t, float*) {
    absent();
}
void weightedRows(const float*, std::int64_t, std::int64_t, const float*, std::int64_t, std::int64_t, float*, std::int64_t) {
    absent();
}

} // namespace TavikNemotron::vectorKernels
