#version 450
#extension GL_GOOGLE_include_directive : require

// Per-photo brightness correction z = m raw + o of the three colours:
//   mode 0: corrected = clamp(z, 0, 1), alpha copied;
//   mode 2: the gradient in place times m where 0 < z < 1, else 0; alpha 0;
//   mode 1: as mode 2, and adds sum g m raw (d/d log m) and sum g (d/d o)
//           into parameter_gradient[0..1] through a workgroup tree and one
//           float atomic per group.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"
#include "splat_vk_train_common.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Raw { float raw[]; };
layout(std430, set = 0, binding = 1) buffer Values { float values[]; };
layout(std430, set = 0, binding = 2) buffer ParameterGradient { uint parameter_bits[]; };

layout(push_constant) uniform Params {
    uint pixel_count;
    uint channels;
    uint mode;
    float multiplier;
    float offset;
} p;

shared float s_log_multiplier[256];
shared float s_offset[256];

void main() {
    const uint i = linearInvocation();
    float d_log_multiplier = 0.0;
    float d_offset = 0.0;
    if (i < p.pixel_count) {
        const uint b = i * p.channels;
        for (uint k = 0u; k < 3u; ++k) {
            const float r = raw[b + k];
            const float z = p.multiplier * r + p.offset;
            if (p.mode == 0u) {
                values[b + k] = clamp(z, 0.0, 1.0);
            } else {
                const float g = (z > 0.0 && z < 1.0) ? values[b + k] : 0.0;
                values[b + k] = g * p.multiplier;
                d_log_multiplier += g * p.multiplier * r;
                d_offset += g;
            }
        }
        if (p.channels == 4u) {
            values[b + 3u] = p.mode == 0u ? raw[b + 3u] : 0.0;
        }
    }
    if (p.mode != 1u) {
        return;
    }
    const uint l = gl_LocalInvocationIndex;
    s_log_multiplier[l] = d_log_multiplier;
    s_offset[l] = d_offset;
    for (uint stride = 128u; stride > 0u; stride >>= 1) {
        barrier();
        if (l < stride) {
            s_log_multiplier[l] += s_log_multiplier[l + stride];
            s_offset[l] += s_offset[l + stride];
        }
    }
    barrier();
    if (l == 0u) {
        ATOMIC_ADD_FLOAT(parameter_bits, 0u, s_log_multiplier[0]);
        ATOMIC_ADD_FLOAT(parameter_bits, 1u, s_offset[0]);
    }
}
