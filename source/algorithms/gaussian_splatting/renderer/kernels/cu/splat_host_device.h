#pragma once

// Shared ground of the splat rasteriser's per-element maths: the functions of
// the *_math.h headers beside this one run unchanged in the CUDA kernels and
// on the host, where the tests hold them against plain references. Device
// code is compiled as C++17 and without fast-math, so the host and the device
// evaluate the same single-precision formulas.

#include <math.h>

#include <cstdint>
#include <cstring>

#if defined(__CUDACC__)
#define KESTRIVAN_SPLAT_HD __host__ __device__ inline
#else
#define KESTRIVAN_SPLAT_HD inline
#endif

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels {

KESTRIVAN_SPLAT_HD float floatFromBits(std::uint32_t bits) {
#if defined(__CUDA_ARCH__)
    return __uint_as_float(bits);
#else
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
#endif
}

KESTRIVAN_SPLAT_HD std::uint32_t bitsFromFloat(float value) {
#if defined(__CUDA_ARCH__)
    return __float_as_uint(value);
#else
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
#endif
}

KESTRIVAN_SPLAT_HD float clampFloat(float value, float low, float high) {
    return fminf(fmaxf(value, low), high);
}

KESTRIVAN_SPLAT_HD bool isFiniteFloat(float value) {
    return isfinite(value) != 0;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels
