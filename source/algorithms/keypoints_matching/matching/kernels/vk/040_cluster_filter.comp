#version 450
// Approximate grid cluster filter, one pass over one image pair. Invocation
// i tests match i: the five matches nearest to its point in image A (searched
// in a square window of grid cells) and the five nearest to its point in
// image B; it passes when at least min_support of them are the same matches.
// Each invocation works alone (no subgroup operations), so the subgroup size
// does not matter. The launch folds 1D work into 2D.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Params {
    uint match_count;
    uint a_grid_width;
    uint a_grid_height;
    uint b_grid_width;
    uint b_grid_height;
    float a_cell_size;
    float b_cell_size;
    int cell_radius;
    uint min_support;
} params;

layout(std430, set = 0, binding = 0) readonly buffer APoints { float a_points[]; };
layout(std430, set = 0, binding = 1) readonly buffer BPoints { float b_points[]; };
layout(std430, set = 0, binding = 2) readonly buffer AOffsets { uint a_offsets[]; };
layout(std430, set = 0, binding = 3) readonly buffer ACounts { uint a_counts[]; };
layout(std430, set = 0, binding = 4) readonly buffer AIndices { uint a_indices[]; };
layout(std430, set = 0, binding = 5) readonly buffer BOffsets { uint b_offsets[]; };
layout(std430, set = 0, binding = 6) readonly buffer BCounts { uint b_counts[]; };
layout(std430, set = 0, binding = 7) readonly buffer BIndices { uint b_indices[]; };
layout(std430, set = 0, binding = 8) writeonly buffer Mask { uint mask[]; };

const uint kNone = 0xFFFFFFFFu;
const float kStart = 1.0e30;

float slot_distance[5];
uint slot_index[5];

// Strictly nearer than the fifth slot, inserted before the first slot that
// is strictly farther: equal distances keep the one found first.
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
    const uint i = gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u + gl_GlobalInvocationID.x;
    if (i >= params.match_count) {
        return;
    }
    const int radius = params.cell_radius;
    uint near_a[5];
    for (int image = 0; image < 2; ++image) {
        const bool first = image == 0;
        const uint width = first ? params.a_grid_width : params.b_grid_width;
        const uint height = first ? params.a_grid_height : params.b_grid_height;
        const float cell_size = first ? params.a_cell_size : params.b_cell_size;
        const float qx = first ? a_points[2u * i] : b_points[2u * i];
        const float qy = first ? a_points[2u * i + 1u] : b_points[2u * i + 1u];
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
                const uint cell = uint(y) * width + uint(x);
                const uint begin = first ? a_offsets[cell] : b_offsets[cell];
                const uint count = first ? a_counts[cell] : b_counts[cell];
                for (uint e = 0u; e < count; ++e) {
                    const uint j = first ? a_indices[begin + e] : b_indices[begin + e];
                    const float px = first ? a_points[2u * j] : b_points[2u * j];
                    const float py = first ? a_points[2u * j + 1u] : b_points[2u * j + 1u];
                    // precise: two rounded products and one rounded sum, as
                    // the CPU reference forms them.
                    precise float ddx = px - qx;
                    precise float ddy = py - qy;
                    precise float d = ddx * ddx + ddy * ddy;
                    offerCandidate(d, j);
                }
            }
        }
        if (first) {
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
    mask[i] = support >= params.min_support ? 1u : 0u;
}
