/*
 * Decides whether bfloat16 instructions are usable, which takes both a CPUID feature bit and
 * register state enabled by the operating system, and fixes the precision preset, which does not
 * consult that answer.
 */
#include "NemotronASRPrecision.hpp"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace TavikNemotron {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// Register state the operating system saves on a context switch (XCR0).
std::uint64_t enabledStateComponents() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // XGETBV faults as an invalid opcode unless this bit is set; returning 0 makes both state
    // tests of the caller fail.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return 0; // no OSXSAVE
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}
#endif

} // namespace

bool cpuHasNativeBFloat16() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned maxSubleaf = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &maxSubleaf, &b, &c, &d)) return false;
    const bool amx = (d & (1u << 22)) != 0;
    bool avx512 = false;
    // Subleaf 0 reports the highest subleaf in EAX, so subleaf 1 is read only where it exists.
    if (unsigned a1 = 0, b1 = 0, c1 = 0, d1 = 0; maxSubleaf >= 1 && __get_cpuid_count(7, 1, &a1, &b1, &c1, &d1))
        avx512 = (a1 & (1u << 5)) != 0;
    const std::uint64_t state = enabledStateComponents();
    // All five bits must be set: 0xE7 passes, while 0x07 (AVX without AVX-512) leaves 0x06 and
    // fails.
    const bool avx512State = (state & 0xE6) == 0xE6;          // SSE, AVX and the three AVX-512 parts
    const bool amxState = (state & 0x60000) == 0x60000;       // tile configuration and data
    return (avx512 && avx512State) || (amx && amxState);
#else
    return false;
#endif
}

// Sets all four fields, so changed member defaults do not alter it.
NemotronASRPrecision NemotronASRPrecision::shipped() {
    NemotronASRPrecision precision;
    precision.compute = ComputeType::float32;
    precision.encoder = EncoderWeights::int8;
    precision.engine = Int8Engine::vnni;
    precision.predictor = PredictorWeights::bfloat16;
    return precision;
}

} // namespace TavikNemotron
