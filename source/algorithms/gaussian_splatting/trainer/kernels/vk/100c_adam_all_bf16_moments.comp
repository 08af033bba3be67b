#version 450
#extension GL_GOOGLE_include_directive : require

// Adam with every moment held as bfloat16 (u16 values, two per word), by kind:
//   0 transforms: one invocation per element, f = scale[i mod 10] (no lr);
//   1 packed SH: 32 invocations per row, 8 rows per group, one v per row,
//     m1 as 3c u16 values per row, dense, DC-only or factorized gradients;
//   2 opacity: one invocation per row, f = lr;
//   3 expands factorized SH gradients into dense rows (binding 0 dense,
//     bindings 1-4 the compact gradients), one invocation per dense value.
// Moments are read, updated in float and written back rounded to nearest
// even (NaN as 0x7FC0); a half-word is replaced with two atomics so that the
// neighbouring value of another invocation stays intact.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"
#include "splat_vk_train_common.glsl"
#include "splat_vk_sh_rows.glsl"

layout(std430, set = 0, binding = 0) buffer Tensor { uint tensor[]; };
layout(std430, set = 0, binding = 1) buffer Grad { float grad[]; };
layout(std430, set = 0, binding = 2) buffer M1 { uint m1[]; };
layout(std430, set = 0, binding = 3) buffer M2 { uint m2[]; };
layout(std430, set = 0, binding = 4) buffer Scale { float scale[]; };

layout(push_constant) uniform Params {
    uint rows;
    uint coefficients;
    uint kind;
    float lr;
    float beta1;
    float beta2;
    float epsilon;
    float bias_correction1;
    float bias_correction2;
    uint gradient_mode;
} p;

shared float s_sum[256];
shared float s_denominator[8];

float readU16(uint index, bool second) {
    return second ? bf16ToFloat(halfOfWord(m2[index >> 1], index)) : bf16ToFloat(halfOfWord(m1[index >> 1], index));
}

void writeM1(uint index, float value) {
    const uint shift = 16u * (index & 1u);
    atomicAnd(m1[index >> 1], ~(0xFFFFu << shift));
    atomicOr(m1[index >> 1], floatToBf16(value) << shift);
}

void writeM2(uint index, float value) {
    const uint shift = 16u * (index & 1u);
    atomicAnd(m2[index >> 1], ~(0xFFFFu << shift));
    atomicOr(m2[index >> 1], floatToBf16(value) << shift);
}

// One element with per-element moments; returns the new parameter.
float elementUpdate(uint index, float x, float g, float f) {
    const float m = p.beta1 * readU16(index, false) + (1.0 - p.beta1) * g;
    const float v = p.beta2 * readU16(index, true) + (1.0 - p.beta2) * g * g;
    writeM1(index, m);
    writeM2(index, v);
    return x - f * (m * p.bias_correction1) / (sqrt(v * p.bias_correction2) + p.epsilon);
}

void packedSh() {
    const uint l = gl_LocalInvocationIndex;
    const uint slot = l / 32u;
    const uint lane = l % 32u;
    const uint row = linearGroup() * 8u + slot;
    const bool live = row < p.rows;
    const uint width = 3u * p.coefficients;
    const uint mode = p.gradient_mode;
    const uint contributing = mode == kGradientDcOnly ? 3u : width;
    float sum = 0.0;
    if (live) {
        for (uint j = lane; j < contributing; j += 32u) {
            if (scale[j / 3u] != 0.0) {
                const float g = SH_GRADIENT(grad, row, j, p.coefficients, mode);
                sum += g * g;
            }
        }
    }
    s_sum[l] = sum;
    for (uint stride = 16u; stride > 0u; stride >>= 1) {
        barrier();
        if (lane < stride) {
            s_sum[l] += s_sum[l + stride];
        }
    }
    barrier();
    if (live && lane == 0u) {
        const float v = p.beta2 * readU16(row, true) + (1.0 - p.beta2) * (s_sum[l] / float(width));
        writeM2(row, v);
        // The rounded value is what is stored, and what the update divides by.
        s_denominator[slot] = sqrt(bf16ToFloat(floatToBf16(v)) * p.bias_correction2) + p.epsilon;
    }
    barrier();
    if (!live) {
        return;
    }
    const float denominator = s_denominator[slot];
    const uint lanes = 3u + (3u * (p.coefficients - 1u) + 1u) / 2u;
    const uint base = row * lanes;
    if (lane < 3u && scale[0] != 0.0) {
        const float g = SH_GRADIENT(grad, row, lane, p.coefficients, mode);
        const uint e = row * width + lane;
        const float m = p.beta1 * readU16(e, false) + (1.0 - p.beta1) * g;
        writeM1(e, m);
        tensor[base + lane] =
            floatBitsToUint(uintBitsToFloat(tensor[base + lane]) - scale[0] * p.lr * (m * p.bias_correction1) / denominator);
    }
    if (mode == kGradientDcOnly) {
        return;
    }
    const uint directional = width - 3u;
    for (uint w = lane; 2u * w < directional; w += 32u) {
        uint value_word = tensor[base + 3u + w];
        bool changed = false;
        for (uint h = 0u; h < 2u; ++h) {
            const uint d = 2u * w + h;
            if (d >= directional) {
                break;
            }
            const uint j = 3u + d;
            const float s = scale[j / 3u];
            if (s == 0.0) {
                continue;
            }
            const float g = SH_GRADIENT(grad, row, j, p.coefficients, mode);
            const uint e = row * width + j;
            const float m = p.beta1 * readU16(e, false) + (1.0 - p.beta1) * g;
            writeM1(e, m);
            const float x = halfToFloat(halfOfWord(value_word, h)) - s * p.lr * (m * p.bias_correction1) / denominator;
            const uint shift = 16u * h;
            value_word = (value_word & ~(0xFFFFu << shift)) | (floatToHalf(x) << shift);
            changed = true;
        }
        if (changed) {
            tensor[base + 3u + w] = value_word;
        }
    }
}

void main() {
    if (p.kind == 1u) {
        packedSh();
        return;
    }
    const uint i = linearInvocation();
    if (p.kind == 0u) {
        if (i < p.rows * 10u) {
            tensor[i] = floatBitsToUint(elementUpdate(i, uintBitsToFloat(tensor[i]), grad[i], scale[i % 10u]));
        }
    } else if (p.kind == 2u) {
        if (i < p.rows) {
            tensor[i] = floatBitsToUint(elementUpdate(i, uintBitsToFloat(tensor[i]), grad[i], p.lr));
        }
    } else {
        // Expansion: binding 0 is the dense output, binding 1 the compact rows.
        const uint width = 3u * p.coefficients;
        if (i < p.rows * width) {
            const uint row = i / width;
            const uint j = i % width;
            const uint k = j / 3u;
            const uint compact = row * (p.coefficients + 2u);
            const float y = k == 0u ? kShY0 : grad[compact + 2u + k];
            tensor[i] = floatBitsToUint(grad[compact + j % 3u] * y);
        }
    }
}
