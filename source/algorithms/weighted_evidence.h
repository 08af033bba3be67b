#pragma once

// Correspondence evidence: where a correspondence of structure from motion
// comes from, how much it counts and, for a fiducial correspondence, which
// physical marker it belongs to.
//
// Weights are added exactly in integer units: one whole correspondence is
// 2520 units, and 2520 is divisible by every integer from 1 to 10, so a
// weight such as 40/12 (a code corner of a circular target) is a whole
// number of units. Unit sums do not depend on the order of addition; a sum
// becomes a count of whole correspondences only when it is a multiple of
// 2520.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrivan::algorithms {

enum class CorrespondenceEvidenceSource : std::uint8_t {
    NaturalMatch = 0,      // two keypoints joined by descriptor matching
    FiducialGeometry = 1,  // two observations of one point of one fiducial marker
};

// Marker groups are numbered from 1; natural correspondences belong to none.
inline constexpr std::uint64_t kNoSemanticEvidenceGroup = 0;
inline constexpr std::uint64_t kCorrespondenceWeightUnitScale = 2520;
inline constexpr double kMaximumFiducialEvidenceWeight = 40.0;

struct CorrespondenceEvidence {
    CorrespondenceEvidenceSource source = CorrespondenceEvidenceSource::NaturalMatch;
    double weight = 1.0;
    std::uint64_t semantic_group = kNoSemanticEvidenceGroup;

    friend bool operator==(const CorrespondenceEvidence&, const CorrespondenceEvidence&) = default;
};

// Natural: weight exactly 1 and no group. Fiducial: weight in (0, 40], a
// whole number of units within 1e-9 units, and a group. Never fails.
bool validCorrespondenceEvidence(const CorrespondenceEvidence& item) noexcept;

// True when any item is fiducial or weighs other than exactly 1 (NaN
// included); does not apply the validity rule.
bool hasNonUnitEvidenceWeight(std::span<const CorrespondenceEvidence> evidence) noexcept;

// The weight in units of 1/2520; fails unless the weight is finite, positive,
// within 1e-9 units of a whole number and below 2^64 units.
std::uint64_t correspondenceWeightUnits(double weight);
// current_units plus the units of the weight; fails when the sum would wrap.
std::uint64_t addCorrespondenceWeightUnits(std::uint64_t current_units, double weight);
// Whole correspondences of a unit sum; fails unless it is a multiple of 2520.
std::size_t materializeCorrespondenceSupport(std::uint64_t units);

// Floating-point sums over validated items, in index order. Flags are one
// byte per item; any non-zero byte means yes.
double totalEvidenceWeight(std::span<const CorrespondenceEvidence> evidence);
double inlierEvidenceWeight(std::span<const CorrespondenceEvidence> evidence,
                            std::span<const std::uint8_t> inliers);

// Distinct marker groups among the flagged (or sampled) fiducial items;
// natural items never count.
std::size_t distinctFiducialEvidenceGroups(std::span<const CorrespondenceEvidence> evidence,
                                           std::span<const std::uint8_t> selected);
std::size_t distinctFiducialEvidenceGroupsInSample(std::span<const CorrespondenceEvidence> evidence,
                                                   std::span<const std::size_t> sample);

// Draws sample_size distinct item indices, each with probability
// proportional to its units among the items not yet drawn, one SplitMix64
// step of *state per draw. Returns the indices in the order drawn.
std::vector<std::size_t> sampleCorrespondenceEvidenceWithoutReplacement(
    std::span<const CorrespondenceEvidence> evidence, std::size_t sample_size, std::uint64_t* state);

}  // namespace kestrivan::algorithms
