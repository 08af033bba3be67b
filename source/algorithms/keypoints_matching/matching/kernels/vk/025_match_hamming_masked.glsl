// Masked Hamming top-2, shared by the 128-, 256- and 512-bit programs, which
// define WORDS (32-bit words per row, a multiple of 4) before including it.
// One invocation per generated query row walks that row's candidate list;
// each invocation works alone (no subgroup operations), so the subgroup size
// of the device does not matter. The launch folds 1D work into 2D: the row is
// y * (groups in x) * 64 + x, and invocations past the last row return.
//
// Every row starts at a multiple of WORDS words, so rows are read as uvec4.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Params {
    uint total_query_rows;
} params;

layout(std430, set = 0, binding = 0) readonly buffer DescriptorWords { uvec4 descriptor_words[]; };
layout(std430, set = 0, binding = 1) readonly buffer CandidateIndices { uint candidate_indices[]; };
// (first word of the query row, first word of the train set, candidate begin, candidate count)
layout(std430, set = 0, binding = 2) readonly buffer GeneratedQueries { uvec4 generated_queries[]; };
layout(std430, set = 0, binding = 3) writeonly buffer BestIndex { int best_index[]; };
layout(std430, set = 0, binding = 4) writeonly buffer BestDistance { int best_distance[]; };
layout(std430, set = 0, binding = 5) writeonly buffer SecondDistance { int second_distance[]; };

const uint kVectors = WORDS / 4u;

void main() {
    const uint q = gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u + gl_GlobalInvocationID.x;
    if (q >= params.total_query_rows) {
        return;
    }
    const uvec4 record = generated_queries[q];
    uvec4 query[kVectors];
    for (uint v = 0u; v < kVectors; ++v) {
        query[v] = descriptor_words[record.x / 4u + v];
    }
    const uint train_vector = record.y / 4u;

    int best = 2147483647;
    int second = 2147483647;
    int best_row = -1;
    for (uint k = 0u; k < record.w; ++k) {
        const uint candidate = candidate_indices[record.z + k];
        const uint base = train_vector + candidate * kVectors;
        ivec4 counts = ivec4(0);
        for (uint v = 0u; v < kVectors; ++v) {
            counts += bitCount(query[v] ^ descriptor_words[base + v]);
        }
        const int d = counts.x + counts.y + counts.z + counts.w;
        // Lists are in ascending row order: on equal distances the earlier
        // row stays best and the later one becomes the second, so the ratio
        // test refuses the tie.
        if (d < best) {
            second = best;
            best = d;
            best_row = int(candidate);
        } else if (d < second && int(candidate) != best_row) {
            second = d;
        }
    }
    best_index[q] = best_row;
    best_distance[q] = best;
    second_distance[q] = second;
}
