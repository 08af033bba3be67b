#version 450
#extension GL_GOOGLE_include_directive : require

// target[i] = r | g << 8 | b << 16 | a << 24 of the 3- or 4-byte source pixel
// i; alpha 255 for 3 channels. The byte source is read as words.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Source { uint source_words[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Target { uint target[]; };

layout(push_constant) uniform Params {
    uint count;
    uint width;
    uint height;
    uint channels;
} p;

uint sourceByte(uint index) {
    return (source_words[index >> 2] >> ((index & 3u) * 8u)) & 0xFFu;
}

void main() {
    const uint i = linearInvocation();
    if (i >= p.count) {
        return;
    }
    const uint j = i * p.channels;
    const uint a = p.channels == 3u ? 255u : sourceByte(j + 3u);
    target[i] = sourceByte(j) | (sourceByte(j + 1u) << 8) | (sourceByte(j + 2u) << 16) | (a << 24);
}
