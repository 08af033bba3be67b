#version 450
#extension GL_GOOGLE_include_directive : require

// Adam on full SH rows (3c floats) with one second moment per row: 32
// invocations per row, 8 rows per group. The row's v takes the mean of the
// squared gradients over all 3c channels (a channel whose scale is 0 adds 0
// but still counts); every channel with a non-zero scale updates m and its
// value with f = lr x scale[j / 3]; the others are copied unchanged.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) buffer TensorIn { float tensor_in[]; };
layout(std430, set = 0, binding = 1) readonly buffer Grad { float grad[]; };
layout(std430, set = 0, binding = 2) buffer M1In { float m1_in[]; };
layout(std430, set = 0, binding = 3) buffer M2In { float m2_in[]; };
layout(std430, set = 0, binding = 4) readonly buffer Scale { float scale[]; };
layout(std430, set = 0, binding = 5) buffer TensorOut { float tensor_out[]; };
layout(std430, set = 0, binding = 6) buffer M1Out { float m1_out[]; };
layout(std430, set = 0, binding = 7) buffer M2Out { float m2_out[]; };

layout(push_constant) uniform Params {
    uint rows;
    uint width;  // 3c
    float lr;
    float beta1;
    float beta2;
    float epsilon;
    float bias_correction1;
    float bias_correction2;
    float one_minus_beta1;
    float one_minus_beta2;
} p;

shared float s_sum[256];
shared float s_denominator[8];

void main() {
    const uint l = gl_LocalInvocationIndex;
    const uint slot = l / 32u;
    const uint lane = l % 32u;
    const uint row = linearGroup() * 8u + slot;
    const bool live = row < p.rows;
    float sum = 0.0;
    if (live) {
        for (uint j = lane; j < p.width; j += 32u) {
            if (scale[j / 3u] != 0.0) {
                const float g = grad[row * p.width + j];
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
        const float v = p.beta2 * m2_in[row] + p.one_minus_beta2 * (s_sum[l] / float(p.width));
        m2_out[row] = v;
        s_denominator[slot] = sqrt(v * p.bias_correction2) + p.epsilon;
    }
    barrier();
    if (!live) {
        return;
    }
    const float denominator = s_denominator[slot];
    for (uint j = lane; j < p.width; j += 32u) {
        const uint e = row * p.width + j;
        const float s = scale[j / 3u];
        if (s != 0.0) {
            const float m = p.beta1 * m1_in[e] + p.one_minus_beta1 * grad[e];
            m1_out[e] = m;
            tensor_out[e] = tensor_in[e] - s * p.lr * (m * p.bias_correction1) / denominator;
        } else {
            m1_out[e] = m1_in[e];
            tensor_out[e] = tensor_in[e];
        }
    }
}
