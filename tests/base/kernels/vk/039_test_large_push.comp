#version 450

// A push-constant block of 48 words (192 bytes): above the 128 bytes a
// device may stop at, so the engine must refuse it there.

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) writeonly buffer Output {
    uint words[];
};

layout(push_constant) uniform Params {
    uint w[48];
} params;

void main() {
    words[0] = params.w[47];
}
