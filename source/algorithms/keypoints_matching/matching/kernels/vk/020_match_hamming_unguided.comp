#version 450
// Dense Hamming top-2: one invocation per query row streams every train row.
// Each invocation works alone (no subgroup operations), so the subgroup size
// of the device does not matter. The launch folds 1D work into 2D; the row is
// y * (groups in x) * 64 + x, and invocations past the last row return.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Params {
    uint query_count;
    uint train_count;
    uint words_per_row;  // 4, 8 or 16
} params;

layout(std430, set = 0, binding = 0) readonly buffer QueryWords { uint query_words[]; };
layout(std430, set = 0, binding = 1) readonly buffer TrainWords { uint train_words[]; };
layout(std430, set = 0, binding = 2) writeonly buffer BestIndex { uint best_index[]; };
layout(std430, set = 0, binding = 3) writeonly buffer BestDistance { uint best_distance[]; };
layout(std430, set = 0, binding = 4) writeonly buffer SecondIndex { uint second_index[]; };
layout(std430, set = 0, binding = 5) writeonly buffer SecondDistance { uint second_distance[]; };

const uint kMaxWords = 16u;
const uint kNone = 0xFFFFFFFFu;

void main() {
    const uint q = gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u + gl_GlobalInvocationID.x;
    if (q >= params.query_count) {
        return;
    }
    const uint words = params.words_per_row;
    uint query[kMaxWords];
    for (uint w = 0u; w < words; ++w) {
        query[w] = query_words[q * words + w];
    }

    uint b_index = 0u;
    uint b_distance = kNone;
    uint s_index = 0u;
    uint s_distance = kNone;
    for (uint t = 0u; t < params.train_count; ++t) {
        const uint base = t * words;
        uint d = 0u;
        for (uint w = 0u; w < words; ++w) {
            d += uint(bitCount(query[w] ^ train_words[base + w]));
        }
        // Rows arrive in increasing t, so on equal distances the lower train
        // row keeps its place.
        if (d < b_distance || (d == b_distance && t < b_index)) {
            s_index = b_index;
            s_distance = b_distance;
            b_index = t;
            b_distance = d;
        } else if ((d < s_distance || (d == s_distance && t < s_index)) && t != b_index) {
            s_index = t;
            s_distance = d;
        }
    }
    best_index[q] = b_index;
    best_distance[q] = b_distance;
    second_index[q] = s_index;
    second_distance[q] = s_distance;
}
