#include "algorithms/sfm/calibration_group_scout_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

// Configuration check: each row changes the runner's configuration and says
// whether the scout may run.
TEST(CalibrationGroupScoutConfig, ChecksEveryConditionOfTheConfiguration) {
    struct Case {
        const char* name;
        std::function<void(EquidistantCalibrationScoutConfig&)> change;
        bool valid;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"runner values", [](auto&) {}, true},
        {"18 probes in 20 cameras", [](auto& c) { c.maximum_micro_probe_cameras = 18; }, true},
        {"19 probes in 20 cameras", [](auto& c) { c.maximum_micro_probe_cameras = 19; }, false},
        {"no probe", [](auto& c) { c.maximum_micro_probe_cameras = 0; }, false},
        {"2 shadow cameras", [](auto& c) { c.maximum_shadow_cameras = 2; c.maximum_micro_probe_cameras = 1; }, false},
        {"0 dense candidates", [](auto& c) { c.maximum_dense_unified_candidates = 0; }, false},
        {"1 dense candidate", [](auto& c) { c.maximum_dense_unified_candidates = 1; }, true},
        {"256 dense candidates", [](auto& c) { c.maximum_dense_unified_candidates = 256; }, true},
        {"257 dense candidates", [](auto& c) { c.maximum_dense_unified_candidates = 257; }, false},
        {"negative geometry iterations", [](auto& c) { c.core8_geometry_iterations = -1; }, false},
        {"0 intrinsics iterations", [](auto& c) { c.core8_intrinsics_iterations = 0; }, true},
        {"0 solver threads", [](auto& c) { c.core8_solver_threads = 0; }, false},
        {"0 coarse workers", [](auto& c) { c.coarse_candidate_workers = 0; }, false},
        {"0 dense budget", [](auto& c) { c.dense_total_thread_budget = 0; }, false},
        {"clean replay with budget 0",
         [](auto& c) { c.enable_clean_transfer_replay = true; c.clean_replay_total_thread_budget = 0; }, false},
        {"p95 gate 0", [](auto& c) { c.core8_transfer_maximum_complete_p95_px = 0.0; }, false},
        {"p95 gate negative", [](auto& c) { c.core8_transfer_maximum_complete_p95_px = -1.0; }, false},
        {"p95 gate NaN", [nan](auto& c) { c.core8_transfer_maximum_complete_p95_px = nan; }, false},
        {"initial gate infinite",
         [](auto& c) { c.core8_initial_reprojection_gate_px = std::numeric_limits<double>::infinity(); }, false},
        {"one clean replay seed", [](auto& c) { c.diagnostic_clean_replay_seed_image_a = 4; }, false},
        {"two clean replay seeds without replay",
         [](auto& c) { c.diagnostic_clean_replay_seed_image_a = 4; c.diagnostic_clean_replay_seed_image_b = 5; },
         false},
        {"two clean replay seeds with replay",
         [](auto& c) {
             c.enable_clean_transfer_replay = true;
             c.diagnostic_clean_replay_seed_image_a = 4;
             c.diagnostic_clean_replay_seed_image_b = 5;
         },
         true},
        {"equal clean replay seeds",
         [](auto& c) {
             c.enable_clean_transfer_replay = true;
             c.diagnostic_clean_replay_seed_image_a = 4;
             c.diagnostic_clean_replay_seed_image_b = 4;
         },
         false},
        {"full scene without replay", [](auto& c) { c.diagnostic_clean_replay_full_scene = true; }, false},
        {"target projections without replay",
         [](auto& c) { c.diagnostic_clean_replay_target_projections_per_camera = 0; }, false},
        {"diagnostic budget without replay", [](auto& c) { c.diagnostic_clean_replay_total_thread_budget = 2; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EquidistantCalibrationScoutConfig config;
        config.coarse_candidate_workers = 8;
        config.dense_total_thread_budget = 8;
        config.core8_solver_threads = 8;
        c.change(config);
        const std::string failed = testing::failedCondition([&] { checkEquidistantCalibrationScoutConfig(config); });
        EXPECT_EQ(failed.empty(), c.valid) << failed;
    }
}

EquidistantCalibrationCandidateReport ranked(std::int32_t id, std::int32_t cameras, std::int32_t reliable, double p95,
                                             std::int32_t points = 10) {
    EquidistantCalibrationCandidateReport report;
    report.candidate_id = id;
    report.shadow_cameras = cameras;
    report.shadow_reliable_points_20px = reliable;
    report.shadow_p95_px = p95;
    report.shadow_points = points;
    return report;
}

TEST(CalibrationGroupScoutRanking, OrdersByCamerasReliablePointsP95ThenIds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        EquidistantCalibrationCandidateReport a;
        EquidistantCalibrationCandidateReport b;
        bool a_first;
        bool b_first;
    };
    const std::vector<Case> cases = {
        {"more cameras", ranked(5, 6, 1, 9.0), ranked(1, 5, 90, 1.0), true, false},
        {"more reliable points", ranked(5, 6, 20, 9.0), ranked(1, 6, 10, 1.0), true, false},
        {"smaller p95", ranked(5, 6, 20, 1.0), ranked(1, 6, 20, 2.0), true, false},
        {"p95 not a number ends undecided", ranked(5, 6, 20, nan, 90), ranked(1, 6, 20, 2.0, 10), false, false},
        {"more shadow points", ranked(5, 6, 20, 1.0, 11), ranked(1, 6, 20, 1.0, 10), true, false},
        {"equal but for the id", ranked(1, 6, 20, 1.0), ranked(2, 6, 20, 1.0), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scoutRankingBefore(c.a, c.b), c.a_first);
        EXPECT_EQ(scoutRankingBefore(c.b, c.a), c.b_first);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
