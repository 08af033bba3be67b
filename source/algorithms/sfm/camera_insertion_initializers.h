#pragma once
// The first guesses of an insertion candidate's pose: metric PnP on the
// candidate's observations of already triangulated tracks, the multi-edge
// bearing initializer (two-view relative poses to a few anchor images) and,
// when enabled, PnP on points re-triangulated strictly from the anchor
// observations. Each reports availability, a status code, the pose and its
// diagnostics; later refinement and the candidate selection compare them.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/pnp_ransac_limits.h"
#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/registered_camera.h"

namespace kestrivan::algorithms::sfm {

// Always in kind order: metric PnP, multi-edge bearing, then the
// anchor-retriangulated PnP when it is enabled. Invalid evidence gives
// unavailable initializers that carry the evidence's reason (the
// configuration is then not checked). Broken configurations, repeated
// registered image ids and a candidate without a calibration group are
// runtime check failures; errors of the PnP layer pass through. Reads its
// inputs only, so several candidates may run at once.
std::vector<CameraInsertionInitializer> generateCameraInsertionInitializers(
    const CameraInsertionEvidence& evidence,
    const std::vector<RegisteredCamera>& registered,
    const CameraInsertionCalibrationState& calibration,
    const CameraInsertionInitializerConfig& config);

}  // namespace kestrivan::algorithms::sfm
