#include "algorithms/sfm/held_out_validator.h"

#include <unordered_set>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

TriangulationGrowthResult retriangulateTracksFrame(
    const std::vector<RegisteredCamera>& cameras,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<int, MetashapeFrameCalibration>& calibrations,
    const TriangulationGrowthConfig& config) {
    std::unordered_map<int, MetashapeFrameCalibration> centred;
    centred.reserve(calibrations.size());
    for (const auto& [image_id, calibration] : calibrations) {
        MetashapeFrameCalibration copy = calibration;
        copy.cx -= 0.5 * static_cast<double>(calibration.width);
        copy.cy -= 0.5 * static_cast<double>(calibration.height);
        const auto inserted = centred.emplace(image_id, copy);
        RASSERT(inserted.second, image_id);
    }
    const std::unordered_set<int> none;
    return triangulateNewTracksWithKeypointsMetashape(cameras, tracks, none, keypoints, centred, config, nullptr);
}

}  // namespace kestrivan::algorithms::sfm
