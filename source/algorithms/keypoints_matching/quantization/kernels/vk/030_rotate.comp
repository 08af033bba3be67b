#version 460
// Rotate: rotated(row, j) = sum over t < block, ascending, of
// projection(row, t) * rotation(t, j), with the rotation block as the model
// stores it (row-major, element (t, j) at t * block + j).
//
// One invocation per element of rows x block, folded over two dispatch
// dimensions.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Projected { float projected[]; };
layout(std430, set = 0, binding = 1) readonly buffer Rotation { float rotation[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Rotated { float rotated[]; };

layout(push_constant) uniform Params {
    uint rows;
    uint block;
} params;

void main() {
    const uint index = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 256u;
    if (index >= params.rows * params.block) {
        return;
    }
    const uint row = index / params.block;
    const uint j = index - row * params.block;
    const uint base = row * params.block;
    float acc = 0.0;
    for (uint t = 0u; t < params.block; ++t) {
        acc += projected[base + t] * rotation[t * params.block + j];
    }
    rotated[index] = acc;
}
