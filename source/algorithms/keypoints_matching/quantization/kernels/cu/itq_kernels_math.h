#pragma once

// Per-element maths of the stand-alone CUDA ITQ kernels (itq_center_project,
// itq_rotate, itq_pack_binary), shared with CPU tests.
//
// Their conventions differ from the model's and from the apply workspace's:
// the components are component-major (coefficient t of component c at
// c * dim + t), and the rotate step treats the projection as `bits` wide with
// one rotation block per `block` columns, each block stored output index
// first (element (j, k) at j * block + k). For one block whose matrix is
// supplied transposed they agree with the model's apply.

#include <math.h>

#include "algorithms/keypoints_matching/quantization/kernels/cu/device_function.h"

namespace kestrivan::algorithms::itq_kernels {

// projected[i] for i < rows x bits.
KESTRIVAN_HOST_DEVICE inline float centerProjectElement(const float* descriptors, const float* mean,
                                                        const float* components, int i, int dim, int bits) {
    const int row = i / bits;
    const int c = i - row * bits;
    float acc = 0.0F;
    for (int t = 0; t < dim; ++t) {
        acc = fmaf(descriptors[row * dim + t] - mean[t], components[c * dim + t], acc);
    }
    return acc;
}

// rotated[i] for i < rows x bits: block b = c / block rotates its own slice
// of the projection.
KESTRIVAN_HOST_DEVICE inline float rotateElement(const float* projected, const float* rotation, int i, int bits,
                                                 int block) {
    const int c = i % bits;
    const int j = c % block;
    float acc = 0.0F;
    for (int k = 0; k < block; ++k) {
        acc = fmaf(projected[i - j + k], rotation[c * block + k], acc);
    }
    return acc;
}

// Row r's (bits + 7) / 8 bytes, cleared first so that stale bytes never survive.
KESTRIVAN_HOST_DEVICE inline void packRow(const float* rotated, unsigned char* packed, int r, int bits) {
    if (bits < 1) {
        return;
    }
    const int bytes = (bits + 7) / 8;
    unsigned char* code = packed + r * bytes;
    for (int b = 0; b < bytes; ++b) {
        code[b] = 0;
    }
    for (int k = 0; k < bits; ++k) {
        if (rotated[r * bits + k] >= 0.0F) {
            code[k / 8] = static_cast<unsigned char>(code[k / 8] | (1U << (k % 8)));
        }
    }
}

}  // namespace kestrivan::algorithms::itq_kernels
