#version 450

// Counts how often each work group of a launch runs: invocation 0 of every
// group adds 1 to the counter of its linear group index. Group ids outside
// the launch land in the extra counter after the last group.

layout(local_size_x = 4, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) buffer Counters {
    uint counters[];
};

layout(push_constant) uniform Params {
    uint groups_x;
    uint groups_y;
    uint groups_z;
} params;

void main() {
    if (gl_LocalInvocationIndex != 0) {
        return;
    }
    const uvec3 group = gl_WorkGroupID;
    uint index = params.groups_x * params.groups_y * params.groups_z;
    if (group.x < params.groups_x && group.y < params.groups_y && group.z < params.groups_z) {
        index = group.x + params.groups_x * (group.y + params.groups_y * group.z);
    }
    atomicAdd(counters[index], 1u);
}
