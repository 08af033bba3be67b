#version 450

// An arrayed image binding (one layer per channel) and a plain one: sums
// pixel (0, 0) of every layer and of the plain image into the output.

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0, r32f) uniform readonly image2DArray layers;

layout(set = 0, binding = 1, r32f) uniform readonly image2D plain;

layout(std430, set = 0, binding = 2) writeonly buffer Output {
    float sums[];
};

layout(push_constant) uniform Params {
    uint layer_count;
} params;

void main() {
    float sum = 0.0;
    for (uint layer = 0; layer < params.layer_count; ++layer) {
        sum += imageLoad(layers, ivec3(0, 0, int(layer))).x;
    }
    sums[0] = sum;
    sums[1] = imageLoad(plain, ivec2(0, 0)).x;
}
