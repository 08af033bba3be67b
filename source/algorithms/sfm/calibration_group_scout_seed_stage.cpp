// The scout's default seed stage: the standalone quality seed.

#include "algorithms/sfm/calibration_group_scout_records.h"
#include "algorithms/sfm/standalone_quality_seed.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

CalibrationScoutSeed runCalibrationScoutStandaloneQualitySeed(const CalibrationScoutSeedRequest& request) {
    RASSERT(request.sorted_image_ids != nullptr && request.tracks != nullptr && request.covisibility != nullptr &&
                request.keypoints != nullptr && request.pinhole_by_image != nullptr &&
                request.metashape_by_image != nullptr && request.image_sizes != nullptr,
            request.forced_image_a, request.forced_image_b);
    StandaloneQualitySeedResult seed = initializeStandaloneQualitySeed(
        *request.sorted_image_ids, *request.tracks, *request.covisibility, request.pairwise_matches, *request.keypoints,
        *request.pinhole_by_image, *request.metashape_by_image, *request.image_sizes, request.forced_image_a,
        request.forced_image_b, request.maximum_proxy_candidates, request.maximum_third_view_candidates,
        request.maximum_workers, request.calibrated_frame_seed);
    CalibrationScoutSeed out;
    out.success = seed.success;
    out.failure_reason = std::move(seed.failure_reason);
    out.image_a = seed.image_a;
    out.image_b = seed.image_b;
    out.third_image = seed.third_image;
    out.essential_inliers = seed.essential_inliers;
    out.calibration_validated_points = seed.calibration_validated_points;
    out.seed_cameras = std::move(seed.seed_cameras);
    out.seed_points = std::move(seed.seed_points);
    for (const SeedCandidateReport& report : seed.candidate_reports) {
        if (report.selected) {
            out.has_selected_third_view = true;
            out.third_correspondences = report.third_correspondences;
            out.third_reprojection_inliers = report.third_reprojection_inliers;
            out.third_inlier_ratio = report.third_inlier_ratio;
            break;
        }
    }
    return out;
}

}  // namespace kestrivan::algorithms::sfm
