#version 450
#extension GL_GOOGLE_include_directive : require

// buffer[i] = 0 for i < count.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) writeonly buffer Values { float values[]; };

layout(push_constant) uniform Params {
    uint count;
} p;

void main() {
    const uint i = linearInvocation();
    if (i < p.count) {
        values[i] = 0.0;
    }
}
