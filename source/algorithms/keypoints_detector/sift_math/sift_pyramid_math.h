#pragma once

// Per-pixel maths of the scale-space stages: conversion of the input, the
// octave downsampling, the separable Gaussian blur, the difference of
// Gaussians and the extremum flags. Images are row-major float arrays; a
// stride here is in elements (the launchers take bytes and divide by 4).

#include <cstdint>

#include "algorithms/keypoints_detector/sift_math/sift_host_device.h"

namespace kestrivan::algorithms::keypoints_detector::sift_math {

// Input bytes become floats 0 ... 255, unscaled.
KESTRIVAN_SIFT_HD float grayByteToFloat(std::uint8_t value) {
    return static_cast<float>(value);
}

// The next octave's base keeps every second pixel of every second row: no
// averaging, the source is already blurred enough.
KESTRIVAN_SIFT_HD float downsampleAt(const float* src, int src_stride, int ox, int oy) {
    return src[static_cast<long long>(2 * oy) * src_stride + 2 * ox];
}

// Twice the size, by linear interpolation between source pixel centres (the
// sample of output pixel (x, y) lies at (x / 2, y / 2) in the source), with the
// border replicated.
KESTRIVAN_SIFT_HD float upsampleAt(const float* src, int src_width, int src_height, int src_stride, int x, int y) {
    const int x0 = x / 2;
    const int y0 = y / 2;
    const int x1 = clampInt(x0 + (x & 1), 0, src_width - 1);
    const int y1 = clampInt(y0 + (y & 1), 0, src_height - 1);
    const float* row0 = src + static_cast<long long>(y0) * src_stride;
    const float* row1 = src + static_cast<long long>(y1) * src_stride;
    const float top = 0.5F * (row0[x0] + row0[x1]);
    const float bottom = 0.5F * (row1[x0] + row1[x1]);
    return 0.5F * (top + bottom);
}

// Horizontal pass: the sum over k = -radius ... radius, in ascending k, of
// weight[k + radius] times the pixel at column clamp(x + k), each term a fused
// multiply-add from 0. A negative radius gives 0.
KESTRIVAN_SIFT_HD float blurHorizontalAt(const float* src, int stride, const float* weights, int radius, int width,
                                         int x, int y) {
    const float* row = src + static_cast<long long>(y) * stride;
    float sum = 0.0F;
    for (int k = -radius; k <= radius; ++k) {
        sum = fmaf(weights[k + radius], row[clampInt(x + k, 0, width - 1)], sum);
    }
    return sum;
}

// Vertical pass, the same along the column.
KESTRIVAN_SIFT_HD float blurVerticalAt(const float* src, int stride, const float* weights, int radius, int height,
                                       int x, int y) {
    float sum = 0.0F;
    for (int k = -radius; k <= radius; ++k) {
        sum = fmaf(weights[k + radius], src[static_cast<long long>(clampInt(y + k, 0, height - 1)) * stride + x], sum);
    }
    return sum;
}

KESTRIVAN_SIFT_HD float differenceOfGaussians(float lower, float upper) {
    return upper - lower;
}

// 1 when the pixel is an extremum of its 3 x 3 x 3 neighbourhood across the
// previous, centre and next DoG levels, with |value| >= 0.8 threshold; the
// comparisons are not strict, so plateaus are flagged. The one-pixel border
// gets 0.
KESTRIVAN_SIFT_HD std::uint8_t extremumFlagAt(const float* previous, const float* centre, const float* next,
                                              int stride, float threshold, int width, int height, int x, int y) {
    if (x < 1 || x >= width - 1 || y < 1 || y >= height - 1) {
        return 0;
    }
    const long long at = static_cast<long long>(y) * stride + x;
    const float v = centre[at];
    const float limit = 0.8F * threshold;
    const bool may_be_max = v >= limit;
    const bool may_be_min = v <= -limit;
    if (!may_be_max && !may_be_min) {
        return 0;
    }
    bool is_max = may_be_max;
    bool is_min = may_be_min;
    const float* levels[3] = {previous, centre, next};
    for (int l = 0; l < 3; ++l) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                if (l == 1 && dx == 0 && dy == 0) {
                    continue;
                }
                const float n = levels[l][at + static_cast<long long>(dy) * stride + dx];
                is_max = is_max && v >= n;
                is_min = is_min && v <= n;
            }
        }
    }
    return (is_max || is_min) ? 1 : 0;
}

}  // namespace kestrivan::algorithms::keypoints_detector::sift_math
