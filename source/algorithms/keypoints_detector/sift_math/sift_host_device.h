#pragma once

// Shared ground of the per-element SIFT maths: the functions in the
// sift_*_math headers run unchanged in the CUDA kernels and on the host,
// where the tests hold them against plain references.

#include <math.h>

#include <cstdint>

#if defined(__CUDACC__)
#define KESTRIVAN_SIFT_HD __host__ __device__ inline
#else
#define KESTRIVAN_SIFT_HD inline
#endif

namespace kestrivan::algorithms::keypoints_detector::sift_math {

inline constexpr float kTwoPi = 6.28318530717958647692F;

// Truncation toward zero that saturates instead of being undefined: values
// beyond the int range give its ends and NaN gives the lowest int, which every
// caller treats as outside its image. (The device conversion saturates too.)
KESTRIVAN_SIFT_HD int truncToInt(float value) {
    if (!(value > -2147483648.0F)) {
        return static_cast<int>(-2147483647 - 1);
    }
    if (value >= 2147483648.0F) {
        return 2147483647;
    }
    return static_cast<int>(value);
}

KESTRIVAN_SIFT_HD int clampInt(int value, int low, int high) {
    return value < low ? low : (value > high ? high : value);
}

// Modulo that maps negative values into [0, m).
KESTRIVAN_SIFT_HD int positiveModulo(int value, int m) {
    const int r = value % m;
    return r < 0 ? r + m : r;
}

}  // namespace kestrivan::algorithms::keypoints_detector::sift_math
