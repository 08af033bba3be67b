#version 450
#extension GL_GOOGLE_include_directive : require

// Flags 3x3x3 extrema of the difference-of-Gaussians: 1 where the centre is
// at least 0.8 threshold and no smaller than any of its 26 neighbours, or at
// most -0.8 threshold and no larger than any of them. The comparisons are not
// strict, so plateaus give several flags; the one-pixel border gets 0.

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Below { float below[]; };
layout(std430, set = 0, binding = 1) readonly buffer Centre { float centre[]; };
layout(std430, set = 0, binding = 2) readonly buffer Above { float above[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Flags { uint flags[]; };

layout(push_constant) uniform Params {
    float threshold;
    int width;
    int height;
    int pitch_bytes;
    int count;
} p;

void main() {
    const uint i = siftLinearInvocation();
    if (p.count <= 0 || i >= uint(p.count) || p.width <= 0) {
        return;
    }
    const int x = int(i % uint(p.width));
    const int y = int(i / uint(p.width));
    if (x < 1 || x >= p.width - 1 || y < 1 || y >= p.height - 1) {
        flags[i] = 0u;
        return;
    }
    const int stride = p.pitch_bytes / 4;
    const float v = centre[i];
    bool is_max = v >= 0.8 * p.threshold;
    bool is_min = v <= -0.8 * p.threshold;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const int n = (y + dy) * stride + (x + dx);
            const float b = below[n];
            const float a = above[n];
            is_max = is_max && v >= b && v >= a;
            is_min = is_min && v <= b && v <= a;
            if (dx != 0 || dy != 0) {
                const float c = centre[n];
                is_max = is_max && v >= c;
                is_min = is_min && v <= c;
            }
        }
    }
    flags[i] = (is_max || is_min) ? 1u : 0u;
}
