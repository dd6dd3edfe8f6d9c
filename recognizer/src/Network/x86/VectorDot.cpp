#include "Network/VectorKernels.hpp"

#include <immintrin.h>

namespace TavikNemotron::vectorKernels {
namespace {

// Eight weights as floats: bfloat16 is the high half of a float, so widening is a shift.
__attribute__((target("avx2,fma"))) __m256 widen8(const float* w) { return _mm256_loadu_ps(w); }
__attribute__((target("avx2,fma"))) __m256 widen8(const std::uint16_t* w) {
    const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
}

__attribute__((target("avx2,fma"))) float horizontalSum(__m256 v) {
    const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

template <class Weight>
__attribute__((target("avx2,fma"))) float dotAvx2(const Weight* w, const float* x, std::int64_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    std::int64_t k = 0;
    for (; k + 32 <= n; k += 32) {
        s0 = _mm256_fmadd_ps(widen8(w + k), _mm256_loadu_ps(x + k), s0);
        s1 = _mm256_fmadd_ps(widen8(w + k + 8), _mm256_loadu_ps(x + k + 8), s1);
        s2 = _mm256_fmadd_ps(widen8(w + k + 16), _mm256_loadu_ps(x + k + 16), s2);
        s3 = _mm256_fmadd_ps(widen8(w + k + 24), _mm256_loadu_ps(x + k + 24), s3);
    }
    for (; k + 8 <= n; k += 8) s0 = _mm256_fmadd_ps(widen8(w + k), _mm256_loadu_ps(x + k), s0);
    return horizontalSum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
}

} // namespace

bool hasVectorDot() {
    static const bool present = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
    return present;
}

float dot(const float* w, const float* x, std::int64_t n) { return dotAvx2(w, x, n); }
float dot(const std::uint16_t* bfloat16, const float* x, std::int64_t n) { return dotAvx2(bfloat16, x, n); }

} // namespace TavikNemotron::vectorKernels
