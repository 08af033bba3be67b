#version 450
#extension GL_GOOGLE_include_directive : require

// Every SH gradient but the three DC values of its row (3c a row) becomes 0.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) buffer Gradients { float gradients[]; };

layout(push_constant) uniform Params {
    uint rows;
    uint coefficients;
    uint unused;
} p;

void main() {
    const uint i = linearInvocation();
    const uint width = 3u * p.coefficients;
    if (i < p.rows * width && i % width >= 3u) {
        gradients[i] = 0.0;
    }
}
