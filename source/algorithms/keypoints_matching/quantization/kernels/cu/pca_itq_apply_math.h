#pragma once

// Per-element maths of the CUDA apply workspace's kernels, shared with CPU
// tests. Layouts (row-major 32-bit floats): descriptors rows x D, mean D,
// components_t D x P (the model's components transposed), projected and
// rotated rows x P, rotation P x P (row k, column c at k * P + c); codes are
// S bytes per row, bit j of a row at byte j / 8, value 1 << (j % 8).
//
// Indices are signed 32-bit: the workspace factory refuses shapes whose
// largest index would not fit.

#include <math.h>

#include "algorithms/keypoints_matching/quantization/kernels/cu/device_function.h"

namespace kestrivan::algorithms::cuda_apply {

// projected[t] for t < rows x P: the centred row r = t / P dotted with
// component c = t % P, ascending k, one fused multiply-add per step.
KESTRIVAN_HOST_DEVICE inline float centerProjectElement(const float* descriptors, const float* mean,
                                                        const float* components_t, int t, int descriptor_dim,
                                                        int block_bits) {
    const int r = t / block_bits;
    const int c = t - r * block_bits;
    const float* row = descriptors + r * descriptor_dim;
    float acc = 0.0F;
    for (int k = 0; k < descriptor_dim; ++k) {
        acc = fmaf(row[k] - mean[k], components_t[k * block_bits + c], acc);
    }
    return acc;
}

// rotated[t] for t < rows x P: the projected row of t times column c = t % P
// of the rotation block.
KESTRIVAN_HOST_DEVICE inline float rotateElement(const float* projected, const float* rotation, int t,
                                                 int block_bits) {
    const int c = t % block_bits;
    const float* row = projected + (t - c);
    float acc = 0.0F;
    for (int k = 0; k < block_bits; ++k) {
        acc = fmaf(row[k], rotation[k * block_bits + c], acc);
    }
    return acc;
}

// Sets bits bit_offset ... bit_offset + bit_count - 1 of row r's code from the
// first bit_count rotated values of the row; only row r's bytes are touched.
// Ordered test: +0 and -0 set a bit, NaN does not.
KESTRIVAN_HOST_DEVICE inline void packRow(const float* rotated, int r, int block_bits, int bit_offset, int bit_count,
                                          int code_bytes, unsigned char* packed) {
    const float* values = rotated + r * block_bits;
    unsigned char* code = packed + r * code_bytes;
    for (int j = 0; j < bit_count; ++j) {
        if (values[j] >= 0.0F) {
            const int bit = bit_offset + j;
            code[bit / 8] = static_cast<unsigned char>(code[bit / 8] | (1U << (bit % 8)));
        }
    }
}

}  // namespace kestrivan::algorithms::cuda_apply
