#version 450
#extension GL_EXT_control_flow_attributes : require
// Guided Hamming top-2: one invocation per query row walks the train tiles
// (16 rows each) whose box meets the query's search circle and compares the
// query with every train row that its prediction admits. Each invocation
// works alone (no subgroup operations, no atomics). The launch folds 1D work
// into 2D with single-invocation groups: q = id.y * (groups in x) + id.x.
//
// The candidate rule is the CUDA matcher's, operation for operation: squared
// distances are `precise` so no fused multiply-add changes a boundary case.
//
// Loops over words are unrolled and the angle wrap is straight-line code in
// the common case: software rasterisers (lavapipe) cap the loop iterations
// of an invocation in total, so the row walk must be the only long loop.

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Params {
    uint query_count;
    uint train_count;
    uint tile_count;
    uint desc_words;
    float max_angle_degrees;
    uint tile_size;
    uint query_stride;  // words per query row
    uint train_stride;  // words per train row
} params;

struct Prediction {
    float x;
    float y;
    float radius;
    float angle_degrees;
    float min_scale;
    float max_scale;
};

struct Keypoint {
    float x;
    float y;
    float scale;
    float angle_degrees;
};

struct TileBox {
    float min_x;
    float max_x;
    float min_y;
    float max_y;
};

layout(std430, set = 0, binding = 0) readonly buffer QueryWords { uint query_words[]; };
layout(std430, set = 0, binding = 1) readonly buffer Predictions { Prediction predictions[]; };
layout(std430, set = 0, binding = 2) readonly buffer TrainWords { uint train_words[]; };
layout(std430, set = 0, binding = 3) readonly buffer TrainKeypoints { Keypoint train_keypoints[]; };
layout(std430, set = 0, binding = 4) readonly buffer TileBounds { TileBox tile_bounds[]; };
layout(std430, set = 0, binding = 5) writeonly buffer BestIndex { int best_index[]; };
layout(std430, set = 0, binding = 6) writeonly buffer BestDistance { int best_distance[]; };
layout(std430, set = 0, binding = 7) writeonly buffer SecondDistance { int second_distance[]; };
layout(std430, set = 0, binding = 8) writeonly buffer CandidateCount { uint candidate_count[]; };

const uint kMaxWords = 16u;
const uint kNone = 2147483647u;
const float kFloatMax = 3.40282347e38;

// The orientation difference in (-180, 180]: exact subtractions of
// 360 * 2^k first (so a huge difference cannot spin), then the +-360 steps.
// False for a non-finite difference.
bool wrapAngle(float a, out float wrapped) {
    float magnitude = abs(a);
    if (!(magnitude <= kFloatMax)) {
        wrapped = 0.0;
        return false;
    }
    if (magnitude >= 360.0) {
        float step = 360.0;
        while (step <= magnitude * 0.5) {
            step *= 2.0;
        }
        while (step >= 360.0) {
            if (magnitude >= step) {
                magnitude -= step;
            }
            step *= 0.5;
        }
        a = a < 0.0 ? -magnitude : magnitude;
    }
    // |a| < 360 here, so one step each is what the +-360 loops would do.
    if (a <= -180.0) {
        a += 360.0;
    }
    if (a > 180.0) {
        a -= 360.0;
    }
    wrapped = a;
    return true;
}

float maxOf3(float a, float b, float c) {
    const float ab = a > b ? a : b;
    return ab > c ? ab : c;
}

void main() {
    const uint q = gl_GlobalInvocationID.y * gl_NumWorkGroups.x + gl_GlobalInvocationID.x;
    if (q >= params.query_count) {
        return;
    }
    const Prediction p = predictions[q];
    if (!(p.radius > 0.0)) {
        best_index[q] = -1;
        best_distance[q] = int(kNone);
        second_distance[q] = int(kNone);
        candidate_count[q] = 0u;
        return;
    }
    precise float r2 = p.radius * p.radius;
    const uint words = params.desc_words;
    uint query[kMaxWords];
    [[unroll]] for (uint w = 0u; w < kMaxWords; ++w) {
        query[w] = w < words ? query_words[q * params.query_stride + w] : 0u;
    }

    int b_index = -1;
    uint b_distance = kNone;
    uint s_distance = kNone;
    uint count = 0u;
    for (uint t = 0u; t < params.tile_count; ++t) {
        const TileBox box = tile_bounds[t];
        const float bx = maxOf3(box.min_x - p.x, 0.0, p.x - box.max_x);
        const float by = maxOf3(box.min_y - p.y, 0.0, p.y - box.max_y);
        precise float box_d2 = bx * bx + by * by;
        if (!(box_d2 <= r2)) {
            continue;
        }
        const uint first = t * params.tile_size;
        const uint end = min(first + params.tile_size, params.train_count);
        for (uint i = first; i < end; ++i) {
            const Keypoint k = train_keypoints[i];
            const float dx = k.x - p.x;
            const float dy = k.y - p.y;
            precise float d2 = dx * dx + dy * dy;
            if (!(d2 <= r2)) {
                continue;
            }
            if (k.scale < p.min_scale || k.scale > p.max_scale) {
                continue;
            }
            float wrapped;
            if (!wrapAngle(k.angle_degrees - p.angle_degrees, wrapped) || !(abs(wrapped) <= params.max_angle_degrees)) {
                continue;
            }
            uint d = 0u;
            const uint base = i * params.train_stride;
            [[unroll]] for (uint w = 0u; w < kMaxWords; ++w) {
                if (w < words) {
                    d += uint(bitCount(query[w] ^ train_words[base + w]));
                }
            }
            count += 1u;
            // Rows arrive in increasing order, so an equal distance never
            // displaces the best and lands in second place.
            if (d < b_distance) {
                s_distance = b_distance;
                b_distance = d;
                b_index = int(i);
            } else if (d < s_distance && int(i) != b_index) {
                s_distance = d;
            }
        }
    }
    best_index[q] = b_index;
    best_distance[q] = int(b_distance);
    second_distance[q] = int(s_distance);
    candidate_count[q] = count;
}
