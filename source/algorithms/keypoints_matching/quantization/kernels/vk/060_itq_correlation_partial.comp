#version 450

// Per-chunk correlation: partial[c][i][j] = sum over the rows r of chunk c
// (rows [512 c, min(512 (c + 1), rows))) of A[r][i] * B[r][j], A and B
// row-major rows x dim. Invocation x = j, y = i, work group z = chunk. Rows
// go through shared memory in 16-row tiles and are added in ascending order
// without fused multiply-adds ("precise"); rows past the end add exact
// zeros. Each chunk sum starts from zero, so the result does not depend on
// how the device schedules the chunks.

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Left {
    float a_values[];
};
layout(std430, set = 0, binding = 1) readonly buffer Right {
    float b_values[];
};
layout(std430, set = 0, binding = 2) writeonly buffer Partials {
    float partials[];
};

layout(push_constant) uniform Params {
    uint rows;
    uint dim;
    uint chunk_count;  // not read here
} params;

const uint kChunkRows = 512u;

shared float a_tile[16][16];
shared float b_tile[16][16];

void main() {
    const uint lx = gl_LocalInvocationID.x;
    const uint ly = gl_LocalInvocationID.y;
    const uint j = gl_GlobalInvocationID.x;
    const uint i = gl_GlobalInvocationID.y;
    const uint chunk = gl_WorkGroupID.z;
    const uint rows = params.rows;
    const uint dim = params.dim;
    const uint chunk_begin = chunk * kChunkRows;
    const uint chunk_end = min(chunk_begin + kChunkRows, rows);

    precise float acc = 0.0;
    for (uint r0 = chunk_begin; r0 < chunk_end; r0 += 16u) {
        // a_tile[ly][t] holds A[r0 + t][i], b_tile[t][lx] holds B[r0 + t][j].
        a_tile[ly][lx] = (i < dim && r0 + lx < rows) ? a_values[(r0 + lx) * dim + i] : 0.0;
        b_tile[ly][lx] = (j < dim && r0 + ly < rows) ? b_values[(r0 + ly) * dim + j] : 0.0;
        barrier();
        for (uint t = 0u; t < 16u; ++t) {
            precise float product = a_tile[ly][t] * b_tile[t][lx];
            acc = acc + product;
        }
        barrier();
    }
    if (i < dim && j < dim) {
        partials[(chunk * dim + i) * dim + j] = acc;
    }
}
