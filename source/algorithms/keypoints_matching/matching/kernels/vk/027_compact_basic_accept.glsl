// The acceptance of a forward row, shared by the counting and the emitting
// pass so that both see exactly the same rows: a best row exists, a second
// distance exists within the bit count, and the best distance is within the
// exact ratio threshold of that second distance. Invocation x is the forward
// row of job y.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Params {
    uint job_count;
    uint bit_count;
} params;

struct CompactJob {
    uint forward_base;
    uint forward_count;
    uint reverse_base;
    uint reverse_count;
    uint output_begin;
    uint reserved;
};

layout(std430, set = 0, binding = 0) readonly buffer BestIndex { uint best_index[]; };
layout(std430, set = 0, binding = 1) readonly buffer BestDistance { uint best_distance[]; };
layout(std430, set = 0, binding = 2) readonly buffer SecondDistance { uint second_distance[]; };
layout(std430, set = 0, binding = 3) readonly buffer CompactJobs { CompactJob compact_jobs[]; };
// Largest accepted best distance per second distance; all ones where none is.
layout(std430, set = 0, binding = 4) readonly buffer RatioThresholds { uint ratio_thresholds[]; };

const uint kNone = 0xFFFFFFFFu;

// On acceptance: the global row q, its best train row b and the job.
bool acceptForwardRow(out uint q, out uint b, out CompactJob job) {
    const uint x = gl_GlobalInvocationID.x;
    const uint y = gl_GlobalInvocationID.y;
    q = 0u;
    b = kNone;
    if (y >= params.job_count) {
        return false;
    }
    job = compact_jobs[y];
    if (x >= job.forward_count) {
        return false;
    }
    q = job.forward_base + x;
    b = best_index[q];
    if (b == kNone) {
        return false;
    }
    // A row without a second candidate carries 2147483647 here.
    const uint second = second_distance[q];
    if (second > params.bit_count) {
        return false;
    }
    const uint threshold = ratio_thresholds[second];
    return threshold != kNone && best_distance[q] <= threshold;
}
