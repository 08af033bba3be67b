#pragma once

// Fiducial detections of one alignment run turned into structure-from-motion
// evidence: keypoints appended behind each image's own, one weighted track
// per observed marker point, and for every image pair that sees a common
// marker its fiducial matches and their exact weighted support.
//
// A marker identity is (family, tag id); it is used when seen in at least two
// images and never twice in one image, and becomes one semantic group. The
// weights make one marker count 80 per image pair whatever its kind: four
// square-tag corners of 20; a circular centre of 40 plus a shared code-corner
// budget of 40; QR semantic corners of 6 (at most 13 shared: 78).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/markers/fiducial_detector.h"
#include "algorithms/markers/fiducial_family.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/track_moment_directory.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::markers {

inline constexpr double kFiducialSquareCornerWeight = 20.0;
inline constexpr double kFiducialCircularCenterWeight = 40.0;
inline constexpr double kFiducialCircularCornerBudget = 40.0;
inline constexpr double kFiducialQrCornerWeight = 6.0;
// QR semantic corners above this index never become evidence.
inline constexpr std::uint8_t kFiducialQrLargestSemanticIndex = 12;
// Deliberately not the usual FNV-1a offset basis; stored fingerprints rely
// on this value.
inline constexpr std::uint64_t kFiducialEvidenceFingerprintSeed = 1469598103934665603ULL;

// One detection of the run.
struct FiducialEvidenceInput {
    FiducialFamily family = FiducialFamily::AprilTag16h5;
    std::uint32_t tag_id = 0;
    std::uint64_t image_index = 0;  // below the run's image count
    FiducialImagePoint center;
    std::array<FiducialImagePoint, 4> corners{};  // in the family's corner order
    std::vector<FiducialCodeCorner> code_corners;  // may be empty
};

// A keypoint the caller appends to the keypoints of its image.
struct FiducialEvidenceKeypoint {
    std::uint64_t image_index = 0;
    std::uint64_t keypoint_index = 0;
    double x = 0.0;
    double y = 0.0;
};

// The detections of an identity seen more than once in one image.
struct FiducialDuplicateExclusion {
    FiducialFamily family = FiducialFamily::AprilTag16h5;
    std::uint32_t tag_id = 0;
    std::uint64_t image_index = 0;
    std::vector<FiducialEvidenceInput> detections;
};

struct FiducialSfmEvidenceResult {
    std::vector<sfm::FeatureTrack> tracks;            // one per marker point, in creation order
    std::vector<FiducialEvidenceKeypoint> keypoints;  // in assignment order
    std::vector<ExternalPairSupport> supported_pairs;  // ascending by (a, b)
    std::vector<PairwiseMatches> pair_matches;         // the same pairs, same order
    std::vector<FiducialDuplicateExclusion> duplicate_exclusions;
    std::size_t input_detections = 0;
    std::size_t admitted_identities = 0;
    std::size_t correspondence_tracks = 0;
    std::size_t singleton_identities = 0;
    std::size_t duplicate_excluded_identities = 0;
    std::size_t duplicate_excluded_detections = 0;
    // Of the inputs and the weight policy; callers merging several results
    // start from a default record.
    std::uint64_t fingerprint = kFiducialEvidenceFingerprintSeed;
};

// next_keypoint_index holds, per image, the index the next appended keypoint
// gets (its current keypoint count); tracks are numbered from first_track_id.
// Malformed detections (image out of range, non-finite points, a repeated
// semantic index, inconsistent QR canonical coordinates, an unusable circular
// code-corner intersection) raise a runtime check.
FiducialSfmEvidenceResult buildFiducialSfmEvidence(const std::vector<FiducialEvidenceInput>& detections,
                                                   std::size_t image_count,
                                                   const std::vector<std::size_t>& next_keypoint_index,
                                                   std::size_t first_track_id);

// One marker as the finished alignment placed it.
struct OptimizedSemanticCorner {
    std::uint8_t semantic_index = 0;
    std::array<double, 3> point{0.0, 0.0, 0.0};
};

struct OptimizedFiducialGeometry {
    std::string family;  // family key
    std::uint32_t tag_id = 0;
    std::int32_t moment_id = -1;
    std::array<double, 3> center{0.0, 0.0, 0.0};
    std::array<std::array<double, 3>, 4> corners{};  // zero where the corner is absent
    std::uint8_t corner_mask = 0;                    // bit i: corner i present
    std::vector<OptimizedSemanticCorner> semantic_corners;  // ascending semantic index
};

struct OptimizedFiducialGeometries {
    std::vector<OptimizedFiducialGeometry> geometries;  // by (family key, tag id, moment)
    std::size_t fiducial_track_count = 0;     // tracks carrying fiducial evidence
    std::size_t verified_point_count = 0;     // of those, kept by the final adjustment with a finite point
    std::size_t incomplete_identity_count = 0;  // identities too incompletely seen to place
};

// Reads the optimised markers out of a finished reconstruction. Only
// fiducial tracks whose ids are in `final_ba_verified_track_ids` (strictly
// ascending) place anything; they are grouped by marker identity (family
// key, tag id, time moment of the track). A marker's centre is the mean of
// its four corners when all four are known, else its centre track, else,
// for QR codes, the middle of the code fitted to three or more semantic
// points; a marker with none of these is only counted as incomplete.
// Malformed input (unsorted or repeated ids, a point repeated or missing or
// non-finite, a track id or moment out of range, a point of a marker seen
// twice) raises a runtime check.
OptimizedFiducialGeometries extractOptimizedFiducialGeometries(const std::vector<sfm::FeatureTrack>& tracks,
                                                               const std::vector<sfm::TriangulatedPoint>& points,
                                                               const std::vector<int>& final_ba_verified_track_ids,
                                                               const sfm::TrackMomentDirectory& moments,
                                                               int moment_count);

// The same with the moment of every track id below moments.size().
OptimizedFiducialGeometries extractOptimizedFiducialGeometries(const std::vector<sfm::FeatureTrack>& tracks,
                                                               const std::vector<sfm::TriangulatedPoint>& points,
                                                               const std::vector<int>& final_ba_verified_track_ids,
                                                               const std::vector<int>& moments,
                                                               int moment_count);

}  // namespace kestrivan::algorithms::markers
