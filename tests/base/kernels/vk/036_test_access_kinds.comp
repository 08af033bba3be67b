#version 450

// One buffer per access kind: read only, write only, read and written, and
// one declared neither readable nor writable.

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer In {
    uint in_values[];
};

layout(std430, set = 0, binding = 1) writeonly buffer Out {
    uint out_values[];
};

layout(std430, set = 0, binding = 2) buffer InOut {
    uint inout_values[];
};

layout(std430, set = 0, binding = 3) readonly writeonly buffer Opaque {
    uint opaque_values[];
};

layout(push_constant) uniform Params {
    uint count;
} params;

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= params.count || gl_GlobalInvocationID.y != 0) {
        return;
    }
    out_values[i] = in_values[i];
    inout_values[i] += 1u;
}
