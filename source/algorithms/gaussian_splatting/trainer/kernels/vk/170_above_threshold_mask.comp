#version 450
#extension GL_GOOGLE_include_directive : require

// mask[i] = 1 when values[i] (the running maximum densification gradient) is above the threshold and the splat
// was seen (gate[i] > 0); strict comparisons, so a NaN gives 0.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Values { float values[]; };
layout(std430, set = 0, binding = 1) readonly buffer Gate { float gate[]; };
layout(std430, set = 0, binding = 2) buffer Mask { uint mask_words[]; };

layout(push_constant) uniform Params {
    float threshold;
    uint count;
} p;

void main() {
    const uint i = linearInvocation();
    if (i >= p.count) {
        return;
    }
    const uint selected = (values[i] > p.threshold && gate[i] > 0.0) ? 1u : 0u;
    // Bytes share words: set or clear this row's byte atomically.
    const uint shift = (i & 3u) * 8u;
    atomicAnd(mask_words[i >> 2], ~(0xFFu << shift));
    atomicOr(mask_words[i >> 2], selected << shift);
}
