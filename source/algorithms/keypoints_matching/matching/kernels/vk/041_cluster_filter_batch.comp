#version 450
// Approximate grid cluster filter over a batch of image pairs: work group y
// selects the job (job_base + y), invocation x the match of that job. The
// test is that of 040_cluster_filter; with reverse set the two images trade
// places. A passing match ORs 1 into its mask word, so the forward and the
// reverse pass share one mask. No subgroup operations.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Params {
    uint job_base;
    uint job_count;
    uint reverse;
} params;

layout(std430, set = 0, binding = 0) readonly buffer SourcePoints { float source_points[]; };
layout(std430, set = 0, binding = 1) readonly buffer TargetPoints { float target_points[]; };
layout(std430, set = 0, binding = 2) readonly buffer SourceOffsets { uint source_offsets[]; };
layout(std430, set = 0, binding = 3) readonly buffer SourceCounts { uint source_counts[]; };
layout(std430, set = 0, binding = 4) readonly buffer SourceIndices { uint source_indices[]; };
layout(std430, set = 0, binding = 5) readonly buffer TargetOffsets { uint target_offsets[]; };
layout(std430, set = 0, binding = 6) readonly buffer TargetCounts { uint target_counts[]; };
layout(std430, set = 0, binding = 7) readonly buffer TargetIndices { uint target_indices[]; };
// Fourteen 32-bit members per job (the 56-byte job record).
layout(std430, set = 0, binding = 8) readonly buffer Jobs { uint jobs[]; };
layout(std430, set = 0, binding = 9) buffer Mask { uint mask[]; };

const uint kNone = 0xFFFFFFFFu;
const float kStart = 1.0e30;

float slot_distance[5];
uint slot_index[5];

void offerCandidate(float d, uint j) {
    if (!(d < slot_distance[4])) {
        return;
    }
    int position = 4;
    while (position > 0 && slot_distance[position - 1] > d) {
        slot_distance[position] = slot_distance[position - 1];
        slot_index[position] = slot_index[position - 1];
        --position;
    }
    slot_distance[position] = d;
    slot_index[position] = j;
}

int queryCell(float coordinate, float cell_size, uint extent) {
    const float scaled = coordinate / cell_size;
    if (!(scaled > 0.0)) {
        return 0;
    }
    if (scaled >= float(extent)) {
        return int(extent) - 1;
    }
    return min(int(scaled), int(extent) - 1);
}

void main() {
    if (gl_GlobalInvocationID.y >= params.job_count) {
        return;
    }
    const uint job = (params.job_base + gl_GlobalInvocationID.y) * 14u;
    const uint i = gl_GlobalInvocationID.x;
    const uint point_offset = jobs[job + 0u];
    if (i >= jobs[job + 1u]) {
        return;
    }
    const bool swap = params.reverse != 0u;
    const int radius = int(jobs[job + 12u]);
    const uint min_support = jobs[job + 13u];
    uint near_a[5];
    for (int image = 0; image < 2; ++image) {
        // Image A is the source unless reversed; image B the other one.
        const bool source = (image == 0) != swap;
        const uint cell_offset = source ? jobs[job + 2u] : jobs[job + 4u];
        const uint index_offset = source ? jobs[job + 3u] : jobs[job + 5u];
        const uint width = source ? jobs[job + 6u] : jobs[job + 8u];
        const uint height = source ? jobs[job + 7u] : jobs[job + 9u];
        const float cell_size = uintBitsToFloat(source ? jobs[job + 10u] : jobs[job + 11u]);
        const uint q = point_offset + i;
        const float qx = source ? source_points[2u * q] : target_points[2u * q];
        const float qy = source ? source_points[2u * q + 1u] : target_points[2u * q + 1u];
        for (int k = 0; k < 5; ++k) {
            slot_distance[k] = kStart;
            slot_index[k] = kNone;
        }
        const int column = queryCell(qx, cell_size, width);
        const int row = queryCell(qy, cell_size, height);
        for (int dy = -radius; dy <= radius; ++dy) {
            const int y = row + dy;
            if (y < 0 || y >= int(height)) {
                continue;
            }
            for (int dx = -radius; dx <= radius; ++dx) {
                const int x = column + dx;
                if (x < 0 || x >= int(width)) {
                    continue;
                }
                const uint cell = cell_offset + uint(y) * width + uint(x);
                const uint begin = index_offset + (source ? source_offsets[cell] : target_offsets[cell]);
                const uint count = source ? source_counts[cell] : target_counts[cell];
                for (uint e = 0u; e < count; ++e) {
                    const uint j = source ? source_indices[begin + e] : target_indices[begin + e];
                    const uint p = point_offset + j;
                    const float px = source ? source_points[2u * p] : target_points[2u * p];
                    const float py = source ? source_points[2u * p + 1u] : target_points[2u * p + 1u];
                    precise float ddx = px - qx;
                    precise float ddy = py - qy;
                    precise float d = ddx * ddx + ddy * ddy;
                    offerCandidate(d, j);
                }
            }
        }
        if (image == 0) {
            for (int k = 0; k < 5; ++k) {
                near_a[k] = slot_index[k];
            }
        }
    }
    uint support = 0u;
    for (int k = 0; k < 5; ++k) {
        if (near_a[k] == kNone) {
            continue;
        }
        for (int m = 0; m < 5; ++m) {
            if (near_a[k] == slot_index[m]) {
                ++support;
                break;
            }
        }
    }
    if (support >= min_support) {
        atomicOr(mask[point_offset + i], 1u);
    }
}
