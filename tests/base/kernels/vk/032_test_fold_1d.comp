#version 450

// One item per invocation of a 1D range folded into 2D: the linear index is
// rebuilt from the 2D invocation id and the number of groups along x.

layout(local_size_x = 8, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Input {
    uint inputs[];
};

layout(std430, set = 0, binding = 1) buffer Output {
    uint outputs[];
};

layout(push_constant) uniform Params {
    uint count;
    uint groups_x;
} params;

uint workSize2DTo1D(uvec3 id) {
    return id.y * params.groups_x * gl_WorkGroupSize.x + id.x;
}

void main() {
    const uint i = workSize2DTo1D(gl_GlobalInvocationID);
    if (i >= params.count) {
        return;
    }
    outputs[i] += inputs[i] * 3u + 1u;
}
