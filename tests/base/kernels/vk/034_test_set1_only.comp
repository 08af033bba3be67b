#version 450

// A program without descriptor set 0: it cannot be compiled into a kernel.

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 1, binding = 0) buffer Output {
    uint values[];
};

layout(push_constant) uniform Params {
    uint value;
} params;

void main() {
    values[0] = params.value;
}
