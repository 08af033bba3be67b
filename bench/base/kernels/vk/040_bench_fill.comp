#version 450

// A launch with next to no device work, so that host costs dominate.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) writeonly buffer Output {
    uint values[];
};

layout(push_constant) uniform Params {
    uint count;
    uint value;
} params;

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i < params.count) {
        values[i] = params.value;
    }
}
