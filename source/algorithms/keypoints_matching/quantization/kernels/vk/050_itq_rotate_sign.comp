#version 450

// Sign matrix of one ITQ iteration: signs = sgn(V * R), +1 for a product
// >= 0 (so +0 and -0) and -1 otherwise (so NaN). V (rows x dim) and R
// (dim x dim) are row-major. Invocation x = column j, y = row; 16 x 16 tiles
// of both operands pass through shared memory. The dot product is summed in
// ascending k without fused multiply-adds ("precise"), so it equals a
// sequential float sum on the host bit for bit; padding outside the matrices
// adds exact zeros.

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Projected {
    float projected[];
};
layout(std430, set = 0, binding = 1) readonly buffer Rotation {
    float rotation[];
};
layout(std430, set = 0, binding = 2) writeonly buffer Signs {
    float signs[];
};

layout(push_constant) uniform Params {
    uint rows;
    uint dim;
    uint chunk_count;  // not read here
} params;

shared float v_tile[16][16];
shared float r_tile[16][16];

void main() {
    const uint lx = gl_LocalInvocationID.x;
    const uint ly = gl_LocalInvocationID.y;
    const uint column = gl_GlobalInvocationID.x;
    const uint row = gl_GlobalInvocationID.y;
    const uint rows = params.rows;
    const uint dim = params.dim;

    precise float acc = 0.0;
    for (uint k0 = 0u; k0 < dim; k0 += 16u) {
        v_tile[ly][lx] = (row < rows && k0 + lx < dim) ? projected[row * dim + k0 + lx] : 0.0;
        r_tile[ly][lx] = (k0 + ly < dim && column < dim) ? rotation[(k0 + ly) * dim + column] : 0.0;
        barrier();
        for (uint t = 0u; t < 16u; ++t) {
            precise float product = v_tile[ly][t] * r_tile[t][lx];
            acc = acc + product;
        }
        barrier();
    }
    if (row < rows && column < dim) {
        signs[row * dim + column] = (acc >= 0.0) ? 1.0 : -1.0;
    }
}
