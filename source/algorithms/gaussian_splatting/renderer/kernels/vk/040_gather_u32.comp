#version 450
#extension GL_GOOGLE_include_directive : require

// out[i] = values[indices[i]]; an index past the values gives 0u.

layout(local_size_x = 256) in;

#include "splat_vk_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Values { uint values[]; };
layout(std430, set = 0, binding = 1) readonly buffer Indices { uint indices[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Output { uint outputs[]; };

layout(push_constant) uniform Params {
    uint count;
    uint value_count;
} p;

void main() {
    const uint i = linearInvocation();
    if (i >= p.count) {
        return;
    }
    const uint j = indices[i];
    outputs[i] = j < p.value_count ? values[j] : 0u;
}
