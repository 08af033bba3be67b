#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "algorithms/sfm/engine_scene.h"
#include "algorithms/sfm/incremental_sfm_engine_registration.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/rassert_capture.h"
#include "algorithms/sfm/stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::EngineScene;
using testing::ScriptedStages;

struct Captured {
    IncrementalSfmEngineResult result;
    std::string out;
};

Captured runCaptured(const EngineScene& e, ScriptedStages& stages,
                     const std::unordered_map<std::int32_t, MetashapeFrameCalibration>* frame_calibrations = nullptr) {
    testing::StreamCapture out(std::cout);
    testing::StreamCapture err(std::cerr);
    Captured c{internal::runIncrementalSfmEngineWithStages(e.image_count, e.seed_cameras, e.seed_points, e.tracks,
                                                           e.covis, e.keypoints, nullptr, frame_calibrations,
                                                           e.default_intrinsics, e.config, stages.stages(e)),
               ""};
    c.out = out.text();
    return c;
}

std::vector<std::string> linesStarting(const std::string& text, const std::string& start) {
    std::vector<std::string> lines;
    for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        lines.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return lines;
}

std::string withoutElapsed(std::string line) {
    const std::size_t at = line.find(" elapsed_seconds=");
    return at == std::string::npos ? line : line.substr(0, at);
}

TEST(IncrementalSfmEngineGrowthTest, RegistrationInputsAreBuiltOnceAndOnlyForThePathsThatUseThem) {
    const EngineScene base = testing::makeEngineScene();
    std::uint64_t keypoints = 0;
    for (const auto& image : base.keypoints.map) {
        keypoints += image.second.size();
    }
    std::uint64_t observations = 0;
    std::set<std::uint64_t> observed_images;
    for (const FeatureTrack& track : base.tracks) {
        observations += track.observations.size();
        for (const FeatureTrackObservation& observation : track.observations) {
            observed_images.insert(observation.image_index);
        }
    }
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> frames;
    for (std::int32_t image = 0; image < base.image_count; ++image) {
        frames[image] = base.config.camera_insertion_calibrations.groups.front().calibration;
    }
    const std::vector<std::string> index_line = {
        "[reconstruct-dataset] registration_track_index image_count=" + std::to_string(observed_images.size()) +
        " observation_count=" + std::to_string(observations) +
        " construction_policy=lazy_once_before_first_pinhole_pnp"};

    struct Case {
        const char* name;
        CameraInsertionMode mode;
        bool frame_path;
        std::string adapter;
        std::vector<std::string> index;
    };
    const std::vector<Case> cases = {
        {"pinhole", CameraInsertionMode::LegacyPnp, false,
         "[reconstruct-dataset] registration_keypoint_adapter image_count=6 keypoint_count=" + std::to_string(keypoints) +
             " construction_policy=once_before_incremental_loop",
         index_line},
        {"frame cameras", CameraInsertionMode::LegacyPnp, true,
         "[reconstruct-dataset] registration_keypoint_adapter image_count=6 keypoint_count=" + std::to_string(keypoints) +
             " construction_policy=once_before_incremental_loop",
         {}},
        {"unified bundle", CameraInsertionMode::UnifiedBundle, false,
         "[reconstruct-dataset] registration_keypoint_adapter image_count=0 keypoint_count=0 "
         "construction_policy=not_required_for_unified_bundle",
         index_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineScene e = base;
        e.config.camera_insertion_mode = c.mode;
        ScriptedStages stages;
        const Captured run = runCaptured(e, stages, c.frame_path ? &frames : nullptr);
        const std::vector<std::string> adapter =
            linesStarting(run.out, "[reconstruct-dataset] registration_keypoint_adapter");
        ASSERT_EQ(adapter.size(), 1U);
        EXPECT_EQ(withoutElapsed(adapter.front()), c.adapter);
        std::vector<std::string> index;
        for (const std::string& line : linesStarting(run.out, "[reconstruct-dataset] registration_track_index")) {
            index.push_back(withoutElapsed(line));
        }
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(run.result.cameras.size(), 6U);
    }
}

TEST(IncrementalSfmEngineGrowthTest, APinholeRoundWithoutTrackIndexFailsItsCheck) {
    const EngineScene e = testing::makeEngineScene();
    IncrementalSfmEngineState state(e.image_count, e.tracks, e.covis, e.keypoints, e.config);
    EngineRegistrationContext context;
    context.options.min_inliers = 17;
    context.use_metashape_pnp = true;
    publishRegistrationRound(state, context);
    EXPECT_TRUE(state.registration_frame_camera_path);
    EXPECT_EQ(state.registration_options.min_inliers, 17);
    EXPECT_EQ(state.registration_track_index, nullptr);

    context.use_metashape_pnp = false;
    EXPECT_EQ(testing::failedCondition([&] { publishRegistrationRound(state, context); }),
              "registration_track_index.has_value()");
    context.registration_track_index.emplace();
    publishRegistrationRound(state, context);
    EXPECT_EQ(state.registration_track_index, &*context.registration_track_index);
}

TEST(IncrementalSfmEngineGrowthTest, PeriodicSettingsLineNamesTheStallPolicies) {
    struct Case {
        std::int32_t cycles;
        std::int32_t minimum_additions;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {0, 0,
         " zero_disables=1 configured_stall_recovery_cycle_cap=0 stall_recovery_cap_mode=progress_bounded_no_count_cap"
         " complete_ba_epoch_progress_requirement=at_least_one_accepted_camera"
         " stall_full_ba_minimum_camera_additions=0 small_stall_recovery=disabled_full_ba_every_progress_stall "},
        {3, 2,
         " zero_disables=1 configured_stall_recovery_cycle_cap=3 stall_recovery_cap_mode=explicit_diagnostic_cap"
         " complete_ba_epoch_progress_requirement=at_least_one_accepted_camera"
         " stall_full_ba_minimum_camera_additions=2 small_stall_recovery=local_new_capture_rig_ba "},
    };
    for (const Case& c : cases) {
        EngineScene e = testing::makeEngineScene();
        e.config.allowed_image_ids = {0, 1};
        e.config.stall_recovery_full_ba_cycles = c.cycles;
        e.config.stall_full_ba_minimum_camera_additions = c.minimum_additions;
        e.config.periodic_full_ba_camera_interval = 4;
        e.config.final_ba.target_projections_per_camera = 0;
        e.config.initial_stale_retained_point_track_ids = {e.seed_points.front().track_id};
        ScriptedStages stages;
        const Captured run = runCaptured(e, stages);
        const std::vector<std::string> lines = linesStarting(run.out, "[incremental-sfm-engine] periodic_complete_ba ");
        ASSERT_EQ(lines.size(), 1U);
        const std::string& line = lines.front();
        EXPECT_EQ(line.rfind("[incremental-sfm-engine] periodic_complete_ba camera_interval=4 interval_domain="
                             "successful_camera_additions minimum_additions=0 maximum_remaining_images=0 "
                             "seed_camera_count=2 intrinsics_policy=core8",
                             0),
                  0U)
            << line;
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
        EXPECT_NE(line.find(" target_projections_per_camera=0 observation_budget_mode=all "), std::string::npos);
        EXPECT_NE(line.find(" bounded_track_lifecycle=reconcile_every_complete_ba "), std::string::npos);
        EXPECT_NE(line.find(" intermediate_consensus_scope=accepted_complete_state_only initial_stale_points=1 "
                            "stale_point_retry_policy=every_retriangulation final_ba_remains_required=1"),
                  std::string::npos)
            << line;
    }
}

TEST(IncrementalSfmEngineGrowthTest, EveryRegistrationStepReachesTheObserverInOrder) {
    EngineScene e = testing::makeEngineScene();
    e.config.initial_registration_step_sequence = 5;
    std::vector<std::string> seen;
    e.config.registration_diagnostic_observer = [&seen](const RegistrationStepDiagnostic& d) {
        seen.push_back(std::to_string(d.sequence) + ":" + std::to_string(d.round) + ":" + std::to_string(d.phase) +
                       ":" + std::to_string(d.registered_cameras) + ":" + std::to_string(d.candidates));
    };
    ScriptedStages stages;
    stages.unregistrable = {5};
    runCaptured(e, stages);
    // Rounds 0-2 add images 2-4; round 3 fails twice on image 5 (phase 2
    // already), and the loop stops.
    EXPECT_EQ(seen, (std::vector<std::string>{"6:0:1:2:4", "7:1:1:3:3", "8:2:2:4:2", "9:3:2:5:1"}));
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
