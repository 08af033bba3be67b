#pragma once

// Focal length and first radial coefficient of one frame calibration from
// square fiducial tags (AprilTag and ArUco quads) seen in the images of one
// calibration group. Every admitted quad is a planar unit square whose pose
// is solved afresh for each trial calibration, so only the intrinsics are
// shared: a fixed grid of 13 focal scales 1.1^e (e = -8..4) times 7 values
// of k1 is swept, and the best grid point is accepted only when the focal
// profile is coherent on two independent halves of the tag identities (even
// and odd tag ids). Otherwise the input calibration is kept with a reason.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algorithms/markers/fiducial_family.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm {

// One quad seen in one image. Consecutive corners are adjacent corners of
// the square; which corner comes first does not matter.
struct SquareTagObservation {
    markers::FiducialFamily family = markers::FiducialFamily::Aruco4x4_250;
    std::uint32_t tag_id = 0;
    std::uint64_t image_index = 0;
    std::array<std::array<double, 2>, 4> corners{};  // pixels (x, y)
};

// One grid point: f = initial f * 1.1^exponent, and the summed squared
// reprojection error over fold 0 (every quad), fold 1 (even tag ids) and
// fold 2 (odd tag ids).
struct SquareTagProfileCandidate {
    std::int32_t exponent = 0;
    double f = 0.0;
    double k1 = 0.0;
    std::array<double, 3> sse{0.0, 0.0, 0.0};
};

// Counters start at zero and lists empty; a run that stops early leaves the
// later fields so.
struct SquareTagCalibrationResult {
    bool accepted = false;  // only with "ACCEPTED_COHERENT_F_K1"
    // The input; on acceptance with the winner's f and k1.
    MetashapeFrameCalibration calibration;
    std::string reason;  // one code, or the comma-joined rejection codes
    std::uint64_t input = 0;
    std::uint64_t admitted = 0;
    std::uint64_t invalid = 0;    // family or quad geometry
    std::uint64_t duplicate = 0;  // identity seen twice in one image
    std::array<std::uint64_t, 3> fold_observations{0, 0, 0};
    std::array<std::uint64_t, 3> fold_identities{0, 0, 0};
    std::array<std::vector<std::int32_t>, 3> fold_confidence_exponents;  // ascending
    std::array<SquareTagProfileCandidate, 3> fold_best{};
    std::array<double, 3> fold_initial_f_profile_sse{0.0, 0.0, 0.0};
    std::array<double, 3> fold_confidence_delta_sse{0.0, 0.0, 0.0};
    std::vector<SquareTagProfileCandidate> profile;  // evaluation order: exponent-major, k1-minor
    SquareTagProfileCandidate winner;               // smallest fold-0 error
    double seconds = 0.0;
};

// The initial calibration must have a positive size and a finite positive f
// (runtime check). Any other input gives a result; bad observations are
// counted and left out. Pure: safe to run for several owners at once.
SquareTagCalibrationResult calibrateFromSquareTags(const MetashapeFrameCalibration& initial,
                                                   std::span<const SquareTagObservation> observations);

// The result's one-line report ("policy=owner_square_profile_f_k1_v1 ...").
std::string formatSquareTagCalibrationReport(const SquareTagCalibrationResult& result);

}  // namespace kestrivan::algorithms::sfm
