#version 450
#extension GL_GOOGLE_include_directive : require

// Adam on packed SH rows in place: 3 DC floats, then the directional values
// as binary16 halves two per word; the first moment has the same layout with
// bfloat16 halves (its DC values stay float); one second moment per row. 32
// invocations per row, 8 rows per group. The row's v takes the mean of the
// squared gradients over 3c channels (channels with scale 0 add 0); lanes
// 0-2 update the DC values, then the lanes stride over the directional words,
// each decoding, updating and re-encoding its pair of halves.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"
#include "splat_vk_train_common.glsl"
#include "splat_vk_sh_rows.glsl"

layout(std430, set = 0, binding = 0) buffer Tensor { uint tensor[]; };
layout(std430, set = 0, binding = 1) readonly buffer Grad { float grad[]; };
layout(std430, set = 0, binding = 2) buffer M1 { uint m1[]; };
layout(std430, set = 0, binding = 3) buffer M2 { float m2[]; };
layout(std430, set = 0, binding = 4) readonly buffer Scale { float scale[]; };

layout(push_constant) uniform Params {
    uint rows;
    uint coefficients;
    float lr;
    float beta1;
    float beta2;
    float epsilon;
    float bias_correction1;
    float bias_correction2;
    float one_minus_beta1;
    float one_minus_beta2;
    uint factorized_gradients;
} p;

shared float s_sum[256];
shared float s_denominator[8];

void main() {
    const uint l = gl_LocalInvocationIndex;
    const uint slot = l / 32u;
    const uint lane = l % 32u;
    const uint row = linearGroup() * 8u + slot;
    const bool live = row < p.rows;
    const uint mode = p.factorized_gradients != 0u ? kGradientFactorized : kGradientDense;
    const uint width = 3u * p.coefficients;
    float sum = 0.0;
    if (live) {
        for (uint j = lane; j < width; j += 32u) {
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
        const float v = p.beta2 * m2[row] + p.one_minus_beta2 * (s_sum[l] / float(width));
        m2[row] = v;
        s_denominator[slot] = sqrt(v * p.bias_correction2) + p.epsilon;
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
        const float m = p.beta1 * uintBitsToFloat(m1[base + lane]) + p.one_minus_beta1 * g;
        m1[base + lane] = floatBitsToUint(m);
        tensor[base + lane] = floatBitsToUint(uintBitsToFloat(tensor[base + lane]) - scale[0] * p.lr * (m * p.bias_correction1) / denominator);
    }
    const uint directional = width - 3u;
    for (uint w = lane; 2u * w < directional; w += 32u) {
        uint value_word = tensor[base + 3u + w];
        uint moment_word = m1[base + 3u + w];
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
            const float m = p.beta1 * bf16ToFloat(halfOfWord(moment_word, h)) + p.one_minus_beta1 * g;
            const float x = halfToFloat(halfOfWord(value_word, h)) - s * p.lr * (m * p.bias_correction1) / denominator;
            const uint shift = 16u * h;
            value_word = (value_word & ~(0xFFFFu << shift)) | (floatToHalf(x) << shift);
            moment_word = (moment_word & ~(0xFFFFu << shift)) | (floatToBf16(m) << shift);
            changed = true;
        }
        if (changed) {
            tensor[base + 3u + w] = value_word;
            m1[base + 3u + w] = moment_word;
        }
    }
}
