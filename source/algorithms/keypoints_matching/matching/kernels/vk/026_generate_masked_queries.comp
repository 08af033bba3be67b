#version 450
// One query record per row of every direction of a chunk: the row's first
// descriptor word, the train set's first word and the candidate list of
// (train set, the row's own signature). Invocation x is the row within its
// direction, y the directional job; invocations past a direction's rows
// return at once.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Params {
    uint directional_job_count;
    uint words_per_row;
} params;

struct DirectionalJob {
    uint query_word_offset;
    uint train_word_offset;
    uint query_row_offset;  // first global row of the query set
    uint range_base;        // train set * signature count
    uint output_query_offset;
    uint query_count;
};

layout(std430, set = 0, binding = 0) readonly buffer RowSignatureIndices { uint row_signature_indices[]; };
layout(std430, set = 0, binding = 1) readonly buffer CandidateRanges { uvec2 candidate_ranges[]; };
layout(std430, set = 0, binding = 2) readonly buffer DirectionalJobs { DirectionalJob directional_jobs[]; };
layout(std430, set = 0, binding = 3) writeonly buffer GeneratedQueries { uvec4 generated_queries[]; };

void main() {
    const uint x = gl_GlobalInvocationID.x;
    const uint y = gl_GlobalInvocationID.y;
    if (y >= params.directional_job_count) {
        return;
    }
    const DirectionalJob job = directional_jobs[y];
    if (x >= job.query_count) {
        return;
    }
    const uint signature = row_signature_indices[job.query_row_offset + x];
    const uvec2 range = candidate_ranges[job.range_base + signature];
    generated_queries[job.output_query_offset + x] =
        uvec4(job.query_word_offset + x * params.words_per_row, job.train_word_offset, range.x, range.y);
}
