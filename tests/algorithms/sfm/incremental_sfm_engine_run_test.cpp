#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/engine_scene.h"
#include "algorithms/sfm/incremental_sfm_engine.h"
#include "algorithms/sfm/incremental_sfm_engine_id_lists.h"
#include "algorithms/sfm/stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::EngineScene;

IncrementalSfmEngineResult runReal(const EngineScene& e, std::string* out_text = nullptr) {
    std::unordered_map<std::int32_t, PinholeIntrinsics> pinhole;
    for (std::int32_t image = 0; image < e.image_count; ++image) {
        pinhole[image] = e.default_intrinsics;
    }
    testing::StreamCapture out(std::cout);
    testing::StreamCapture err(std::cerr);
    IncrementalSfmEngineResult result = runIncrementalSfmEngine(e.image_count, e.seed_cameras, e.seed_points, e.tracks,
                                                                e.covis, e.keypoints, &pinhole, nullptr,
                                                                e.default_intrinsics, e.config);
    if (out_text != nullptr) {
        *out_text = out.text();
    }
    return result;
}

double centreDistance(const RegisteredCamera& a, const RegisteredCamera& b) {
    return std::hypot(a.pose[4] - b.pose[4], a.pose[5] - b.pose[5], a.pose[6] - b.pose[6]);
}

TEST(IncrementalSfmEngineRunTest, GrowsTheSeedToEveryCameraAndEndsWithAnAppliedFinalAdjustment) {
    EngineScene e = testing::makeEngineScene(6, 2391);
    e.config.final_ba.requested_policy = FinalBaIntrinsicsPolicy::Fixed;
    e.config.final_ba.complete_ba_geometry_max_iterations = 30;
    e.config.periodic_full_ba_camera_interval = 2;
    std::string out;
    const IncrementalSfmEngineResult result = runReal(e, &out);
    ASSERT_EQ(result.cameras.size(), 6U) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_EQ(result.final_ba_report.state, "APPLIED") << result.final_ba_report.reason;
    const double baseline = centreDistance(e.trueCamera(0), e.trueCamera(1));
    for (const RegisteredCamera& camera : result.cameras) {
        SCOPED_TRACE(camera.image_id);
        EXPECT_LT(centreDistance(camera, e.trueCamera(camera.image_id)), 0.02 * baseline);
    }
    EXPECT_EQ(firstNonIncreasingPoint(result.points), result.points.end());
    EXPECT_GT(result.points.size(), e.seed_points.size());
}

TEST(IncrementalSfmEngineRunTest, ResultsAreIdenticalAtOneAndEightThreads) {
    std::vector<IncrementalSfmEngineResult> results;
    for (const std::size_t threads : {1U, 8U}) {
        EngineScene e = testing::makeEngineScene(6, 2391);
        e.config.final_ba.requested_policy = FinalBaIntrinsicsPolicy::Fixed;
        e.config.total_thread_budget = threads;
        e.config.periodic_full_ba_camera_interval = 2;
        results.push_back(runReal(e));
    }
    const IncrementalSfmEngineResult& a = results[0];
    const IncrementalSfmEngineResult& b = results[1];
    ASSERT_EQ(a.cameras.size(), b.cameras.size());
    for (std::size_t i = 0; i < a.cameras.size(); ++i) {
        EXPECT_EQ(a.cameras[i].image_id, b.cameras[i].image_id);
        EXPECT_EQ(a.cameras[i].pose, b.cameras[i].pose);
    }
    ASSERT_EQ(a.points.size(), b.points.size());
    for (std::size_t i = 0; i < a.points.size(); ++i) {
        EXPECT_EQ(a.points[i].track_id, b.points[i].track_id);
        EXPECT_EQ(a.points[i].xyz, b.points[i].xyz);
    }
    EXPECT_EQ(a.stale_track_ids, b.stale_track_ids);
    EXPECT_EQ(a.verified_track_ids, b.verified_track_ids);
    EXPECT_EQ(a.warnings, b.warnings);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
