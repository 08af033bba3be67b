#version 450
#extension GL_GOOGLE_include_directive : require

// Lanes 3..6 (w, x, y, z) of every 10-float transform row divided by their
// length; a zero or non-finite quaternion is left as it is.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) buffer Transforms { float transforms[]; };

layout(push_constant) uniform Params {
    uint count;
} p;

void main() {
    const uint i = linearInvocation();
    if (i >= p.count) {
        return;
    }
    const uint base = i * 10u + 3u;
    const vec4 q = vec4(transforms[base], transforms[base + 1u], transforms[base + 2u], transforms[base + 3u]);
    const float inv = 1.0 / sqrt(dot(q, q));
    if (isinf(inv) || isnan(inv) || !(inv > 0.0)) {
        return;
    }
    transforms[base] = q.x * inv;
    transforms[base + 1u] = q.y * inv;
    transforms[base + 2u] = q.z * inv;
    transforms[base + 3u] = q.w * inv;
}
