#version 450

// Set 0 uses bindings 0 and 2 but not 1: a gap the kernel layout refuses.

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) buffer First {
    uint first[];
};

layout(std430, set = 0, binding = 2) buffer Third {
    uint third[];
};

layout(push_constant) uniform Params {
    uint value;
} params;

void main() {
    first[0] = params.value;
    third[0] = params.value;
}
