// The end of a run under the track lifecycles that restore tracks after the
// final alignment, through the engine's plain entry (its default stages):
// a run whose complete adjustments never bounded the working set has nothing
// to restore and still returns its cameras; a bounded run restores.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>
#include <unordered_map>

#include "algorithms/sfm/engine_scene.h"
#include "algorithms/sfm/incremental_sfm_engine.h"
#include "algorithms/sfm/stream_capture.h"
#include "complete_ba_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

TEST(IncrementalSfmEngineTerminalRestore, RunsWithAndWithoutABoundedWorkingSetEndWithTheirCameras) {
    struct Case {
        const char* name;
        BoundedTrackLifecycle lifecycle;
        std::int32_t target_projections;  // 0: no observation budget, nothing is ever bounded
        std::int32_t periodic_interval;
        const char* restore_line;  // what the terminal restore line must hold
    };
    const Case cases[] = {
        {"wide insertion, unbounded", BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment, 0, 0,
         "action=skipped_no_bounded_working_set"},
        {"restore, unbounded", BoundedTrackLifecycle::RestoreAfterFinalAlignment, 0, 0,
         "action=skipped_no_bounded_working_set"},
        {"restore, bounded by a periodic adjustment", BoundedTrackLifecycle::RestoreAfterFinalAlignment, 100, 2,
         " bounded_points="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::EngineScene e = testing::makeEngineScene(6, 2391);
        std::unordered_map<std::int32_t, PinholeIntrinsics> pinhole;
        for (std::int32_t image = 0; image < e.image_count; ++image) {
            pinhole[image] = e.default_intrinsics;
        }
        e.config.final_ba = testing::smallCompleteBaConfig();
        e.config.final_ba.target_projections_per_camera = c.target_projections;
        e.config.final_ba.bounded_track_lifecycle = c.lifecycle;
        e.config.target_projections_per_camera = c.target_projections;
        e.config.bounded_track_lifecycle = c.lifecycle;
        e.config.periodic_full_ba_camera_interval = c.periodic_interval;
        IncrementalSfmEngineResult result;
        std::string out;
        {
            testing::StreamCapture out_capture(std::cout);
            testing::StreamCapture err_capture(std::cerr);
            result = runIncrementalSfmEngine(e.image_count, e.seed_cameras, e.seed_points, e.tracks, e.covis,
                                             e.keypoints, &pinhole, nullptr, e.default_intrinsics, e.config);
            out = out_capture.text();
        }
        ASSERT_EQ(result.cameras.size(), static_cast<std::size_t>(e.image_count));
        EXPECT_EQ(result.final_ba_report.state, "APPLIED") << result.final_ba_report.reason;
        const std::size_t restore = out.find("[incremental-sfm-engine] TERMINAL_TRACK_RESTORE");
        ASSERT_NE(restore, std::string::npos);
        const std::string line = out.substr(restore, out.find('\n', restore) - restore);
        EXPECT_NE(line.find(c.restore_line), std::string::npos) << line;
        EXPECT_FALSE(result.points.empty());
        for (const RegisteredCamera& camera : result.cameras) {
            const RegisteredCamera truth = e.trueCamera(camera.image_id);
            EXPECT_LT(std::hypot(camera.pose[4] - truth.pose[4], camera.pose[5] - truth.pose[5],
                                 camera.pose[6] - truth.pose[6]),
                      0.04)
                << camera.image_id;
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
