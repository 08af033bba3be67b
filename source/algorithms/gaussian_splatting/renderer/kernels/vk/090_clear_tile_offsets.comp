#version 450
#extension GL_GOOGLE_include_directive : require

// Clears the tile ranges, 4 consecutive words per invocation.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) writeonly buffer Ranges { uint ranges[]; };

layout(push_constant) uniform Params {
    uint words;
} p;

void main() {
    const uint first = linearInvocation() * 4u;
    for (uint k = 0u; k < 4u; ++k) {
        if (first + k < p.words) {
            ranges[first + k] = 0u;
        }
    }
}
