#version 450

// Copies the push-constant block into the output buffer, so the host can see
// what reached the program.

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) writeonly buffer Output {
    uint words[];
};

layout(push_constant) uniform Params {
    uint a;
    int b;
    float c;
    uint d;
} params;

void main() {
    words[0] = params.a;
    words[1] = uint(params.b);
    words[2] = floatBitsToUint(params.c);
    words[3] = params.d;
}
