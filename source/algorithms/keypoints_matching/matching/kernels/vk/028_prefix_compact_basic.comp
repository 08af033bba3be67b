#version 450
// Places every job's accepted matches: an exclusive prefix sum of the counts
// into the jobs' output_begin, and the total. Job counts of a chunk are at
// most 8192, so one invocation is cheap next to the passes around it. A total
// past 32 bits writes status 2 and stops.

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Params {
    uint job_count;
} params;

struct CompactJob {
    uint forward_base;
    uint forward_count;
    uint reverse_base;
    uint reverse_count;
    uint output_begin;
    uint reserved;
};

layout(std430, set = 0, binding = 0) buffer CompactJobs { CompactJob compact_jobs[]; };
layout(std430, set = 0, binding = 1) readonly buffer CompactCounts { uint compact_counts[]; };
layout(std430, set = 0, binding = 2) buffer CompactMetadata {
    uint status;
    uint total_compact_matches;
};

void main() {
    if (gl_GlobalInvocationID.x != 0u || gl_GlobalInvocationID.y != 0u) {
        return;
    }
    uint running = 0u;
    for (uint i = 0u; i < params.job_count; ++i) {
        compact_jobs[i].output_begin = running;
        const uint count = compact_counts[i];
        if (count > 0xFFFFFFFFu - running) {
            status = 2u;
            total_compact_matches = 0u;
            return;
        }
        running += count;
    }
    total_compact_matches = running;
}
