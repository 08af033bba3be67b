#pragma once

// Fixed-layout records passed between the SIFT stages on the GPU. The CUDA
// kernels use these structs directly; the Vulkan programs hold the same
// records as flat arrays of 32-bit fields in the same order, so every size
// and offset below is part of that contract and checked at compile time.
//
// This header is compiled by the host compiler and by nvcc (C++17).

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kestrivan::algorithms::keypoints_detector::kernel_contract {

// One extremum candidate of one flag level of one octave.
struct PackedCandidate {
    std::int32_t x;     // column in the octave image
    std::int32_t y;     // row in the octave image
    std::uint32_t flag; // the pixel's flag byte, zero-extended
};

// The result of refining one candidate. A record is valid when valid >= 0.5.
struct RefinedKeypointRecord {
    float x;        // refined column times the octave's coordinate scale
    float y;        // refined row times the coordinate scale
    float sigma;    // scale in input-image pixels
    float layer;    // flag level of the candidate (0, 1 or 2), not refined
    float response; // interpolated difference of Gaussians (signed)
    float valid;    // 1 accepted, 0 rejected
};

// What a stable compaction reads: flag bytes of one level or refined records.
enum class Input : std::int32_t {
    Flags = 0,
    Refined = 1,
};

// Passed by value to the stable compaction kernels.
struct StableCompactParameters {
    std::int32_t count;  // number of input slots
    std::int32_t width;  // row length that turns a flag slot into (x, y)
    std::int32_t height; // rows; refined records whose truncated y is outside are dropped
    Input input;
};

// A record is kept as valid from this value of RefinedKeypointRecord::valid on.
inline constexpr float kValidRecordThreshold = 0.5F;

static_assert(sizeof(PackedCandidate) == 12 && alignof(PackedCandidate) == 4);
static_assert(offsetof(PackedCandidate, x) == 0 && offsetof(PackedCandidate, y) == 4 &&
              offsetof(PackedCandidate, flag) == 8);
static_assert(sizeof(RefinedKeypointRecord) == 24 && alignof(RefinedKeypointRecord) == 4);
static_assert(offsetof(RefinedKeypointRecord, x) == 0 && offsetof(RefinedKeypointRecord, y) == 4 &&
              offsetof(RefinedKeypointRecord, sigma) == 8 && offsetof(RefinedKeypointRecord, layer) == 12 &&
              offsetof(RefinedKeypointRecord, response) == 16 && offsetof(RefinedKeypointRecord, valid) == 20);
static_assert(sizeof(Input) == 4);
static_assert(sizeof(StableCompactParameters) == 16 && alignof(StableCompactParameters) == 4);
static_assert(offsetof(StableCompactParameters, count) == 0 && offsetof(StableCompactParameters, width) == 4 &&
              offsetof(StableCompactParameters, height) == 8 && offsetof(StableCompactParameters, input) == 12);
static_assert(std::is_trivially_copyable_v<PackedCandidate> && std::is_standard_layout_v<PackedCandidate>);
static_assert(std::is_trivially_copyable_v<RefinedKeypointRecord> &&
              std::is_standard_layout_v<RefinedKeypointRecord>);
static_assert(std::is_trivially_copyable_v<StableCompactParameters> &&
              std::is_standard_layout_v<StableCompactParameters>);

}  // namespace kestrivan::algorithms::keypoints_detector::kernel_contract

namespace kestrivan::algorithms::keypoints_detector::sift_contract {

// Fields per record in the flat arrays of the Vulkan programs: 3 ints per
// candidate, 6 floats per refined record, field for field as above.
inline constexpr int kPackedCandidateFieldCount = 3;
inline constexpr int kRefinedKeypointFieldCount = 6;

static_assert(sizeof(kernel_contract::PackedCandidate) == kPackedCandidateFieldCount * sizeof(std::int32_t));
static_assert(sizeof(kernel_contract::RefinedKeypointRecord) == kRefinedKeypointFieldCount * sizeof(float));

}  // namespace kestrivan::algorithms::keypoints_detector::sift_contract

namespace kestrivan::algorithms {

// The names the pipelines use for the two stage records.
using SiftPackedCandidate = keypoints_detector::kernel_contract::PackedCandidate;
using SiftRefinedKeypointRecord = keypoints_detector::kernel_contract::RefinedKeypointRecord;

}  // namespace kestrivan::algorithms
