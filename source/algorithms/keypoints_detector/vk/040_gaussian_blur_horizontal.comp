#version 450
#extension GL_GOOGLE_include_directive : require

// One pass of the separable Gaussian blur along the row, border pixels
// replicated. Weights are taken in ascending k and the sum starts at 0; each
// term is a separate multiply and add (precise keeps the compiler from
// fusing them), so the result does not depend on the driver's contraction.

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Source { float src[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Destination { float dst[]; };
layout(std430, set = 0, binding = 2) readonly buffer Weights { float weights[]; };

layout(push_constant) uniform Params {
    int radius;
    int width;
    int height;
    int pitch_bytes;  // row pitch of source and destination
    int unused_pitch_bytes;
    int count;  // width height
} p;

void main() {
    const uint i = siftLinearInvocation();
    if (p.count <= 0 || i >= uint(p.count) || p.width <= 0 || p.height <= 0) {
        return;
    }
    const int x = int(i % uint(p.width));
    const int y = int(i / uint(p.width));
    const int stride = p.pitch_bytes / 4;
    precise float sum = 0.0;
    for (int k = -p.radius; k <= p.radius; ++k) {
        precise float term = weights[k + p.radius] * src[y * stride + clamp(x + k, 0, p.width - 1)];
        sum = sum + term;
    }
    dst[y * stride + x] = sum;
}
