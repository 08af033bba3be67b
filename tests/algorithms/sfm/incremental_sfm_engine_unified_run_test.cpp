#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/engine_scene.h"
#include "algorithms/sfm/incremental_sfm_engine.h"
#include "algorithms/sfm/stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::EngineScene;

struct UnifiedEngineRun {
    IncrementalSfmEngineResult result;
    std::string err;
    std::vector<RegistrationStepDiagnostic> diagnostics;
};

UnifiedEngineRun runUnifiedEngine(const std::size_t threads) {
    EngineScene e = testing::makeEngineScene(6, 2391);
    e.config.final_ba.requested_policy = FinalBaIntrinsicsPolicy::Fixed;
    e.config.final_ba.complete_ba_geometry_max_iterations = 30;
    e.config.periodic_full_ba_camera_interval = 2;
    e.config.total_thread_budget = threads;
    e.config.ba_total_thread_budget = threads;
    e.config.maximum_ba_solver_threads = static_cast<std::int32_t>(threads);
    e.config.camera_insertion_mode = CameraInsertionMode::UnifiedBundle;
    e.config.camera_insertion_maximum_initializer_candidates = 2;
    e.config.camera_insertion_maximum_bundle_candidates = 2;
    e.config.camera_insertion_bundle_max_iterations = 30;
    e.config.insertion_evidence_probe = true;
    e.config.insertion_evidence_probe_image_id = 2;
    UnifiedEngineRun run;
    e.config.registration_diagnostic_observer = [&run](const RegistrationStepDiagnostic& diagnostic) {
        run.diagnostics.push_back(diagnostic);
    };
    std::unordered_map<std::int32_t, PinholeIntrinsics> pinhole;
    for (std::int32_t image = 0; image < e.image_count; ++image) {
        pinhole[image] = e.default_intrinsics;
    }
    testing::StreamCapture out(std::cout);
    testing::StreamCapture err(std::cerr);
    run.result = runIncrementalSfmEngine(e.image_count, e.seed_cameras, e.seed_points, e.tracks, e.covis, e.keypoints,
                                         &pinhole, nullptr, e.default_intrinsics, e.config);
    run.err = err.text();
    return run;
}

double centreDistance(const RegisteredCamera& a, const RegisteredCamera& b) {
    return std::hypot(a.pose[4] - b.pose[4], a.pose[5] - b.pose[5], a.pose[6] - b.pose[6]);
}

TEST(IncrementalSfmEngineUnifiedRunTest, UnifiedInsertionGrowsTheSeedToEveryCamera) {
    const UnifiedEngineRun run = runUnifiedEngine(4);
    const EngineScene e = testing::makeEngineScene(6, 2391);
    ASSERT_EQ(run.result.cameras.size(), 6U) << run.err.substr(run.err.size() > 4000 ? run.err.size() - 4000 : 0);
    const double baseline = centreDistance(e.trueCamera(0), e.trueCamera(1));
    for (const RegisteredCamera& camera : run.result.cameras) {
        SCOPED_TRACE(camera.image_id);
        EXPECT_LT(centreDistance(camera, e.trueCamera(camera.image_id)), 0.02 * baseline);
    }
    EXPECT_NE(run.err.find("[camera-insertion] mode=unified_bundle mini_group=-1 "), std::string::npos);
    // Every registration step went through the insertion (status 0 or 9),
    // and only the probed image was evaluated in the shadow.
    ASSERT_FALSE(run.diagnostics.empty());
    int probes = 0;
    for (const RegistrationStepDiagnostic& diagnostic : run.diagnostics) {
        EXPECT_TRUE(diagnostic.result.status == 0 || diagnostic.result.status == 9) << diagnostic.result.status;
        if (diagnostic.insertion_probe_ran) {
            ++probes;
            EXPECT_EQ(diagnostic.insertion_probe_image_id, 2);
            ASSERT_EQ(diagnostic.insertion_probe_evidence.size(), 1U);
            EXPECT_TRUE(diagnostic.insertion_probe_evidence[0].valid);
        }
    }
    EXPECT_EQ(probes, 1);
    EXPECT_NE(run.err.find("[camera-insertion-shadow] candidate=2 evidence_valid=1 "), std::string::npos);
}

TEST(IncrementalSfmEngineUnifiedRunTest, ResultsAreIdenticalAtOneAndEightThreads) {
    const UnifiedEngineRun a = runUnifiedEngine(1);
    const UnifiedEngineRun b = runUnifiedEngine(8);
    ASSERT_EQ(a.result.cameras.size(), b.result.cameras.size());
    for (std::size_t i = 0; i < a.result.cameras.size(); ++i) {
        EXPECT_EQ(a.result.cameras[i].image_id, b.result.cameras[i].image_id);
        EXPECT_EQ(a.result.cameras[i].pose, b.result.cameras[i].pose);
    }
    ASSERT_EQ(a.result.points.size(), b.result.points.size());
    for (std::size_t i = 0; i < a.result.points.size(); ++i) {
        EXPECT_EQ(a.result.points[i].track_id, b.result.points[i].track_id);
        EXPECT_EQ(a.result.points[i].xyz, b.result.points[i].xyz);
    }
    EXPECT_EQ(a.result.warnings, b.result.warnings);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
