#version 450
#extension GL_EXT_samplerless_texture_functions : require

// Second reflection fixture: descriptor kinds the engine does not bind
// (uniform buffer, sampled image), a combined image sampler, a buffer with
// both access qualifiers, a set whose binding numbers have a gap, and a
// workgroup size taken from specialisation constants.

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;
layout(local_size_x_id = 0) in;

layout(set = 0, binding = 0) uniform sampler2D combined;

layout(set = 0, binding = 1) uniform texture2D sampled;

layout(std430, set = 0, binding = 2) readonly writeonly buffer Opaque {
    uint opaque_values[];
};

layout(std140, set = 1, binding = 0) uniform Constants {
    vec4 tint;
};

layout(std430, set = 2, binding = 0) buffer First {
    uint first_values[];
};

layout(std430, set = 2, binding = 2) buffer Third {
    uint third_values[];
};

layout(push_constant) uniform Params {
    uint count;
} params;

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= params.count) {
        return;
    }
    first_values[i] = uint(texture(combined, vec2(0.5)).x * tint.x) + opaque_values.length();
    third_values[i] = uint(texelFetch(sampled, ivec2(0), 0).x);
}
