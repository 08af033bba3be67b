#version 450
#extension GL_GOOGLE_include_directive : require

// Gradient of (weight / live rows) x max(0, L - M - threshold)^2 over all live
// rows, L the longest log scale (the first of equal ones) and M the middle
// one held fixed: only the longest axis's log scale receives
// (2 weight / live rows) x e when e = L - M - threshold is positive and finite.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Transforms { float transforms[]; };
layout(std430, set = 0, binding = 1) buffer Gradients { float transform_gradients[]; };

layout(push_constant) uniform Params {
    uint live_rows;
    float scaled_weight;  // 2 weight / live rows
    float log_ratio_threshold;
} p;

void main() {
    const uint i = linearInvocation();
    if (i >= p.live_rows) {
        return;
    }
    const uint b = 10u * i + 7u;
    const float l0 = transforms[b];
    const float l1 = transforms[b + 1u];
    const float l2 = transforms[b + 2u];
    uint longest = 0u;
    float largest = l0;
    if (l1 > largest) {
        longest = 1u;
        largest = l1;
    }
    if (l2 > largest) {
        longest = 2u;
        largest = l2;
    }
    const float middle = (l0 + l1 + l2) - min(l0, min(l1, l2)) - largest;
    const float e = largest - middle - p.log_ratio_threshold;
    if (e > 0.0 && !isinf(e) && !isnan(e)) {
        transform_gradients[b + longest] += p.scaled_weight * e;
    }
}
