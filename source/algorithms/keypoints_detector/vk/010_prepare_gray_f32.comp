#version 450
#extension GL_EXT_shader_8bit_storage : require
#extension GL_GOOGLE_include_directive : require

// 8-bit grey input to float, unscaled (0..255); the output is dense.

layout(local_size_x = 256) in;

#include "sift_dispatch.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Input { uint8_t src[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Gray { float gray[]; };

layout(push_constant) uniform Params {
    int width;
    int height;
    int stride_bytes;
    int count;
} p;

void main() {
    const uint i = siftLinearInvocation();
    if (p.count <= 0 || i >= uint(p.count)) {
        return;
    }
    const uint x = i % uint(p.width);
    const uint y = i / uint(p.width);
    gray[i] = float(uint(src[y * uint(p.stride_bytes) + x]));
}
