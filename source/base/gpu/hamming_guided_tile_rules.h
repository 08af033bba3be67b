#pragma once

// Rules of guided tile Hamming matching, shared by the CUDA kernels, the
// host drivers and the tests (which prove the kernels' rules against a plain
// reference through these very functions). The Vulkan program restates the
// candidate rule in GLSL with the same operations.
//
// Float arithmetic here is spelled out without fused multiply-adds
// (__fmul_rn / __fadd_rn on the device), so device and host decide every
// boundary case identically.
//
// Compiles as C++17 for nvcc and as C++20 for the host.

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/gpu/hamming_guided_records.h"
#include "base/gpu/hamming_match_types.h"
#include "base/gpu/hamming_top2.h"

namespace kestrivan::base::gpu::cuda_detail {

// Train rows per tile and queries per query block.
constexpr std::uint32_t kGuidedTileRows = 16;
// Rows of one pass: the packed top-2 word holds 16-bit rows and 0xFFFF is
// "empty".
constexpr std::uint64_t kGuidedPassMaxTrainRows = 65535;
// Threads per block of both kernels: 8 groups of 16 lanes.
constexpr int kGuidedBlockThreads = 128;
constexpr int kGuidedGroupsPerBlock = kGuidedBlockThreads / static_cast<int>(kGuidedTileRows);

// One entry of the active tile list: a block of 16 queries and a train tile
// that at least one of those queries' search circles reaches.
struct GuidedActiveTile {
    std::uint32_t query_tile;
    std::uint32_t train_tile;
};
static_assert(sizeof(GuidedActiveTile) == 8, "GuidedActiveTile is an 8-byte device record");

KESTRIVAN_HAMMING_HD inline float guidedMul(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fmul_rn(a, b);
#else
    return a * b;
#endif
}

KESTRIVAN_HAMMING_HD inline float guidedAdd(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fadd_rn(a, b);
#else
    return a + b;
#endif
}

KESTRIVAN_HAMMING_HD inline float guidedSquaredDistance(float ax, float ay, float bx, float by) {
    const float dx = ax - bx;
    const float dy = ay - by;
    return guidedAdd(guidedMul(dx, dx), guidedMul(dy, dy));
}

// Orientation difference brought into (-180, 180]: add 360 while <= -180,
// subtract 360 while > 180. Done literally, a huge or infinite difference
// would spin for ever (a + 360 == a), so the difference is first reduced by
// exact subtractions of 360 * 2^k (each operand lies in [m, 2m), so every
// subtraction is exact): the result equals the literal loops wherever they
// end, and a non-finite difference gives NaN, which no tolerance accepts.
KESTRIVAN_HAMMING_HD inline float wrapGuidedAngleDifference(float a) {
    float magnitude = a < 0.0F ? -a : a;
    if (!(magnitude <= FLT_MAX)) {
        return NAN;
    }
    if (magnitude >= 360.0F) {
        float step = 360.0F;
        while (step <= magnitude * 0.5F) {
            step *= 2.0F;
        }
        while (step >= 360.0F) {
            if (magnitude >= step) {
                magnitude -= step;
            }
            step *= 0.5F;
        }
        a = a < 0.0F ? -magnitude : magnitude;
    }
    while (a <= -180.0F) {
        a += 360.0F;
    }
    while (a > 180.0F) {
        a -= 360.0F;
    }
    return a;
}

// The candidate rule: a positive radius, within the radius (a NaN position
// is never within), scale neither below min_scale nor above max_scale, and
// the wrapped orientation difference within max_angle_degrees.
KESTRIVAN_HAMMING_HD inline bool isGuidedCandidate(const CudaGuidedHammingPrediction& prediction,
                                                   const CudaKeypoint& keypoint, float max_angle_degrees) {
    if (!(prediction.radius > 0.0F)) {
        return false;
    }
    const float r2 = guidedMul(prediction.radius, prediction.radius);
    if (!(guidedSquaredDistance(keypoint.x, keypoint.y, prediction.x, prediction.y) <= r2)) {
        return false;
    }
    if (keypoint.scale < prediction.min_scale || keypoint.scale > prediction.max_scale) {
        return false;
    }
    const float wrapped = wrapGuidedAngleDifference(keypoint.angle_degrees - prediction.angle_degrees);
    const float magnitude = wrapped < 0.0F ? -wrapped : wrapped;
    return magnitude <= max_angle_degrees;
}

KESTRIVAN_HAMMING_HD inline float guidedMax3(float a, float b, float c) {
    const float ab = a > b ? a : b;
    return ab > c ? ab : c;
}

// Squared distance from (x, y) to a tile's box; 0 inside. Never larger than
// the squared distance to any keypoint of the tile (rounding is monotonic),
// so a box that fails proves every keypoint fails.
KESTRIVAN_HAMMING_HD inline float guidedBoxSquaredDistance(const GuidedTrainTileAabb& box, float x, float y) {
    const float dx = guidedMax3(box.min_x - x, 0.0F, x - box.max_x);
    const float dy = guidedMax3(box.min_y - y, 0.0F, y - box.max_y);
    return guidedAdd(guidedMul(dx, dx), guidedMul(dy, dy));
}

// Bit k set when keypoint k of the tile (count <= 16) lies within the circle
// of squared radius r2 around (x, y); position only. 0 for a negative r2.
KESTRIVAN_HAMMING_HD inline std::uint32_t guidedTileKeypointMask(const CudaKeypoint* tile_keypoints, std::uint32_t count,
                                                                 float x, float y, float r2) {
    std::uint32_t mask = 0;
    if (r2 < 0.0F) {
        return mask;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
        if (guidedSquaredDistance(tile_keypoints[k].x, tile_keypoints[k].y, x, y) <= r2) {
            mask |= 1U << k;
        }
    }
    return mask;
}

// One lane's test of one tile in the collect pass: the box first, then the
// keypoints. r2 is the squared radius, -1 for a lane without a query.
KESTRIVAN_HAMMING_HD inline bool guidedLaneReachesTile(const GuidedTrainTileAabb& box,
                                                       const CudaKeypoint* tile_keypoints, std::uint32_t count,
                                                       float x, float y, float r2) {
    if (r2 < 0.0F || !(guidedBoxSquaredDistance(box, x, y) <= r2)) {
        return false;
    }
    return guidedTileKeypointMask(tile_keypoints, count, x, y, r2) != 0U;
}

// The squared radius a collect lane keeps: -1 for no query or a radius that
// admits nothing, so such a lane never lists a tile.
KESTRIVAN_HAMMING_HD inline float guidedCollectRadiusSquared(const CudaGuidedHammingPrediction& prediction) {
    return prediction.radius > 0.0F ? guidedMul(prediction.radius, prediction.radius) : -1.0F;
}

// A lane's top-2 over the rows of one tile, visited in increasing row order
// so equal distances keep the smaller row.
struct GuidedLocalPair {
    std::int32_t best_row;
    std::int32_t best_distance;
    std::int32_t second_row;
    std::int32_t second_distance;
};

KESTRIVAN_HAMMING_HD inline GuidedLocalPair emptyGuidedLocalPair() {
    GuidedLocalPair pair;
    pair.best_row = -1;
    pair.best_distance = INT_MAX;
    pair.second_row = -1;
    pair.second_distance = INT_MAX;
    return pair;
}

KESTRIVAN_HAMMING_HD inline void offerGuidedLocal(GuidedLocalPair& pair, std::int32_t row, std::int32_t distance) {
    if (distance < pair.best_distance) {
        pair.second_row = pair.best_row;
        pair.second_distance = pair.best_distance;
        pair.best_row = row;
        pair.best_distance = distance;
    } else if (distance < pair.second_distance) {
        pair.second_row = row;
        pair.second_distance = distance;
    }
}

KESTRIVAN_HAMMING_HD inline std::int32_t guidedHammingDistance(const std::uint32_t* query, const std::uint32_t* train,
                                                               int words) {
    std::int32_t distance = 0;
    for (int w = 0; w < words; ++w) {
#if defined(__CUDA_ARCH__)
        distance += __popc(query[w] ^ train[w]);
#else
        distance += __builtin_popcount(query[w] ^ train[w]);
#endif
    }
    return distance;
}

// A packed word as the host reports it; the second row is dropped.
inline Top2Match decodeGuidedTop2(std::uint64_t word) {
    const PackedTop2 pair = decodePackedTop2(word);
    Top2Match top2;
    top2.best_index = pair.best_row;
    top2.best_distance = pair.best_distance;
    top2.second_distance = pair.second_distance;
    return top2;
}

// Folds the top-2 list of one train chunk (rows local to the chunk, which
// starts at first_row) into the running list of earlier chunks. Equal
// distances keep the earlier chunk's row.
inline void mergeGuidedChunkTop2(std::vector<Top2Match>& merged, const std::vector<Top2Match>& chunk,
                                 std::int32_t first_row) {
    for (std::size_t q = 0; q < merged.size() && q < chunk.size(); ++q) {
        const Top2Match& entry = chunk[q];
        Top2Match& target = merged[q];
        if (entry.best_index == -1) {
            continue;
        }
        if (target.best_index == -1) {
            target = Top2Match{entry.best_index + first_row, entry.best_distance, entry.second_distance};
        } else if (entry.best_distance < target.best_distance) {
            const std::int32_t old_best = target.best_distance;
            target.best_index = entry.best_index + first_row;
            target.best_distance = entry.best_distance;
            target.second_distance = entry.second_distance < old_best ? entry.second_distance : old_best;
        } else if (entry.best_distance < target.second_distance) {
            target.second_distance = entry.best_distance;
        }
    }
}

// The CUDA guided acceptance of one direction's entry: a best and a second
// candidate, and second * ratio > best in double precision. A query with a
// single candidate has nothing to compare against and is refused.
inline bool passesGuidedCudaRatio(const Top2Match& top2, double ratio_test) {
    return top2.best_index >= 0 && top2.second_distance != INT_MAX &&
           static_cast<double>(top2.second_distance) * ratio_test > static_cast<double>(top2.best_distance);
}

}  // namespace kestrivan::base::gpu::cuda_detail
