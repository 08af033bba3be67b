#version 450
#extension GL_GOOGLE_include_directive : require

// Difference of Gaussians: the upper level minus the lower one, per pixel.

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Lower { float lower[]; };
layout(std430, set = 0, binding = 1) readonly buffer Upper { float upper[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Difference { float difference[]; };

layout(push_constant) uniform Params {
    int count;
} p;

void main() {
    const uint i = siftLinearInvocation();
    if (p.count <= 0 || i >= uint(p.count)) {
        return;
    }
    difference[i] = upper[i] - lower[i];
}
