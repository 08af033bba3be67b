#include "algorithms/sfm/calibration_group_scout_records.h"

#include <cmath>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

void checkEquidistantCalibrationScoutConfig(const EquidistantCalibrationScoutConfig& config) {
    RASSERT(config.maximum_shadow_cameras >= 3U, config.maximum_shadow_cameras);
    RASSERT(config.maximum_dense_unified_candidates >= 1U && config.maximum_dense_unified_candidates <= 256U,
            config.maximum_dense_unified_candidates);
    RASSERT(config.maximum_micro_probe_cameras >= 1U &&
                config.maximum_micro_probe_cameras + 2U <= config.maximum_shadow_cameras,
            config.maximum_micro_probe_cameras, config.maximum_shadow_cameras);
    RASSERT(config.core8_geometry_iterations >= 0 && config.core8_intrinsics_iterations >= 0,
            config.core8_geometry_iterations, config.core8_intrinsics_iterations);
    RASSERT(config.core8_solver_threads >= 1 && config.coarse_candidate_workers >= 1 &&
                config.dense_total_thread_budget >= 1,
            config.core8_solver_threads, config.coarse_candidate_workers, config.dense_total_thread_budget);
    RASSERT(!config.enable_clean_transfer_replay || config.clean_replay_total_thread_budget >= 1,
            config.enable_clean_transfer_replay, config.clean_replay_total_thread_budget);
    RASSERT(std::isfinite(config.core8_initial_reprojection_gate_px) && config.core8_initial_reprojection_gate_px > 0.0 &&
                std::isfinite(config.core8_transfer_maximum_complete_p95_px) &&
                config.core8_transfer_maximum_complete_p95_px > 0.0,
            config.core8_initial_reprojection_gate_px, config.core8_transfer_maximum_complete_p95_px);
    RASSERT((config.diagnostic_clean_replay_seed_image_a < 0 && config.diagnostic_clean_replay_seed_image_b < 0) ||
                (config.diagnostic_clean_replay_seed_image_a >= 0 && config.diagnostic_clean_replay_seed_image_b >= 0 &&
                 config.diagnostic_clean_replay_seed_image_a != config.diagnostic_clean_replay_seed_image_b &&
                 config.enable_clean_transfer_replay),
            config.diagnostic_clean_replay_seed_image_a, config.diagnostic_clean_replay_seed_image_b,
            config.enable_clean_transfer_replay);
    RASSERT(!config.diagnostic_clean_replay_full_scene || config.enable_clean_transfer_replay,
            config.diagnostic_clean_replay_full_scene, config.enable_clean_transfer_replay);
    RASSERT(config.diagnostic_clean_replay_target_projections_per_camera < 0 || config.enable_clean_transfer_replay,
            config.diagnostic_clean_replay_target_projections_per_camera, config.enable_clean_transfer_replay);
    RASSERT(config.diagnostic_clean_replay_total_thread_budget == 0 || config.enable_clean_transfer_replay,
            config.diagnostic_clean_replay_total_thread_budget, config.enable_clean_transfer_replay);
}

bool scoutRankingBefore(const EquidistantCalibrationCandidateReport& a, const EquidistantCalibrationCandidateReport& b) {
    if (a.shadow_cameras != b.shadow_cameras) {
        return a.shadow_cameras > b.shadow_cameras;
    }
    if (a.shadow_reliable_points_20px != b.shadow_reliable_points_20px) {
        return a.shadow_reliable_points_20px > b.shadow_reliable_points_20px;
    }
    if (std::isnan(a.shadow_p95_px) || std::isnan(b.shadow_p95_px)) {
        return false;
    }
    if (a.shadow_p95_px != b.shadow_p95_px) {
        return a.shadow_p95_px < b.shadow_p95_px;
    }
    if (a.shadow_points != b.shadow_points) {
        return a.shadow_points > b.shadow_points;
    }
    if (a.independent_total_inliers != b.independent_total_inliers) {
        return a.independent_total_inliers > b.independent_total_inliers;
    }
    if (a.seed_validated_points != b.seed_validated_points) {
        return a.seed_validated_points > b.seed_validated_points;
    }
    return a.candidate_id < b.candidate_id;
}

}  // namespace kestrivan::algorithms::sfm
