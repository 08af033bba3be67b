#version 460
// Pack: for k < bit_count, a rotated value >= 0 (ordered: +0 and -0 set the
// bit, NaN does not) sets code bit first_bit + k of its row. Codes are
// row_bytes long and addressed as 32-bit words: byte b of row r is byte
// b & 3 of word r * (row_bytes / 4) + b / 4, so read as little-endian bytes
// the buffer is the row-major byte layout. The launcher only passes row_bytes
// that are multiples of 4 and zero-fills the buffer first.
//
// One invocation per row, which owns its row's words: no atomics.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Rotated { float rotated[]; };
layout(std430, set = 0, binding = 1) buffer Packed { uint packed[]; };

layout(push_constant) uniform Params {
    uint rows;
    uint stride;
    uint first_bit;
    uint bit_count;
    uint row_bytes;
} params;

void main() {
    const uint row = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 256u;
    if (row >= params.rows) {
        return;
    }
    const uint words = params.row_bytes >> 2u;
    for (uint k = 0u; k < params.bit_count; ++k) {
        if (rotated[row * params.stride + k] >= 0.0) {
            const uint bit = params.first_bit + k;
            const uint byte_index = bit >> 3u;
            const uint word = row * words + (byte_index >> 2u);
            packed[word] |= 1u << ((byte_index & 3u) * 8u + (bit & 7u));
        }
    }
}
