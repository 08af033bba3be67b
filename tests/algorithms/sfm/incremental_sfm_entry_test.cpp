// The incremental SfM entry: dataset and seed checks, the track lifecycle
// decision, the rebuilt insertion calibrations and the fisheye gate, the
// start and result lines, the outcome codes and the canonical track hash.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algorithms/sfm/incremental_sfm.h"
#include "algorithms/sfm/rig_model.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"
#include "engine_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

// The generated scene as the entry takes it: one calibration group for
// every image, the true seed pair.
struct EntryScene {
    testing::EngineScene engine = testing::makeEngineScene(6);
    SfmCalibrationState calibration;
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> frames;
    std::unordered_map<std::int32_t, PinholeIntrinsics> pinholes;
    RigModel rig;

    EntryScene() {
        SfmCalibrationGroup group;
        group.group_id = 0;
        group.calibration = engine.config.camera_insertion_calibrations.groups.front().calibration;
        calibration.groups.push_back(group);
        for (std::int32_t image = 0; image < engine.image_count; ++image) {
            calibration.group_by_image[image] = 0;
            calibration.image_extent_by_image[image] = {group.calibration.width, group.calibration.height};
            pinholes[image] = engine.default_intrinsics;
        }
    }

    IncrementalSfmInput input() const {
        IncrementalSfmInput in;
        in.dataset.image_count = engine.image_count;
        in.dataset.tracks = &engine.tracks;
        in.dataset.covisibility = &engine.covis;
        in.dataset.keypoints = &engine.keypoints;
        in.dataset.calibration_state = &calibration;
        in.dataset.frame_calibrations = &frames;
        in.dataset.pinhole_calibrations = &pinholes;
        in.dataset.compatibility_intrinsics = engine.default_intrinsics;
        in.seed_image_a = 0;
        in.seed_image_b = 1;
        in.seed_cameras = engine.seed_cameras;
        in.seed_points = engine.seed_points;
        return in;
    }
};

// The lines of one call, whatever stream they went to.
struct CapturedLines {
    std::vector<std::string> lines;
    ScopedSfmLogSink sink{[this](std::string_view line) { lines.emplace_back(line); }};

    const std::string* find(std::string_view head) const {
        const auto it = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& line) { return line.rfind(head, 0) == 0; });
        return it == lines.end() ? nullptr : &*it;
    }
};

TEST(IncrementalSfmEntry, InvalidLifecycleStopsBeforeTheEngine) {
    const EntryScene scene;
    IncrementalSfmConfig config = makeStandaloneQualityIncrementalSfmExecutionProfile(1).config;
    config.bounded_track_lifecycle = static_cast<BoundedTrackLifecycle>(4);
    const CapturedLines captured;
    const IncrementalSfmResult result = runIncrementalSfm(scene.input(), config);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.failure_reason, "INVALID_BOUNDED_TRACK_LIFECYCLE");
    EXPECT_EQ(result.final_rig_ba_reason, "NOT_REQUIRED");
    const std::string* resolution = captured.find("[incremental-sfm] BOUNDED_TRACK_LIFECYCLE_RESOLUTION");
    ASSERT_NE(resolution, nullptr);
    EXPECT_EQ(*resolution,
              "[incremental-sfm] BOUNDED_TRACK_LIFECYCLE_RESOLUTION requested=unknown effective=unknown rig_images=0 "
              "supported=0 reason=invalid_requested_policy\n");
    EXPECT_NE(captured.find("[incremental-sfm] INPUT_REJECTED reason=INVALID_BOUNDED_TRACK_LIFECYCLE requested=unknown "
                            "rig_images=0 action=stop_before_optimization"),
              nullptr);
    EXPECT_EQ(captured.find("[incremental-sfm] start"), nullptr) << "the engine must not run";
}

TEST(IncrementalSfmEntry, TypedRigsRejectOnlyTheLifecyclesThatCannotHoldThem) {
    EntryScene scene;
    RigDefinition definition;
    definition.rig_id = 0;
    definition.reference_role_id = 0;
    definition.roles = {RigRoleDefinition{0, "a"}, RigRoleDefinition{1, "b"}};
    scene.rig.rigs = {definition};
    RigCapture capture;
    capture.rig_id = 0;
    capture.capture_id = 0;
    capture.images = {{2, 0}, {3, 1}};
    scene.rig.captures = {capture};
    struct Case {
        BoundedTrackLifecycle lifecycle;
        bool rejected;
    };
    for (const Case c : {Case{BoundedTrackLifecycle::ReconcileEveryCompleteBa, false},
                         Case{BoundedTrackLifecycle::RestoreAfterFinalAlignment, true},
                         Case{BoundedTrackLifecycle::SelectedOnly, true},
                         Case{BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment, false}}) {
        IncrementalSfmConfig config = makeStandaloneQualityIncrementalSfmExecutionProfile(1).config;
        config.bounded_track_lifecycle = c.lifecycle;
        IncrementalSfmInput input = scene.input();
        input.dataset.rig = &scene.rig;
        const CapturedLines captured;
        const IncrementalSfmResult result = runIncrementalSfm(input, config);
        EXPECT_EQ(result.failure_reason == "BOUNDED_TRACK_LIFECYCLE_UNSUPPORTED_WITH_TYPED_RIG", c.rejected)
            << toString(c.lifecycle) << " " << result.failure_reason;
        EXPECT_EQ(captured.find("[incremental-sfm] start") != nullptr, !c.rejected) << toString(c.lifecycle);
        EXPECT_TRUE(boundedTrackLifecyclePolicy(c.lifecycle).valid);
    }
    EXPECT_FALSE(boundedTrackLifecyclePolicy(static_cast<BoundedTrackLifecycle>(7)).valid);
}

TEST(IncrementalSfmEntry, DatasetCodesComeBeforeSeedChecks) {
    const EntryScene scene;
    const IncrementalSfmConfig config = makeStandaloneQualityIncrementalSfmExecutionProfile(1).config;
    IncrementalSfmInput same_seed = scene.input();
    same_seed.seed_image_b = 0;
    try {
        runIncrementalSfm(same_seed, config);
        ADD_FAILURE() << "a seed pair of one image must fail";
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_NE(std::string(error.what()).find("validateIncrementalInput"), std::string::npos) << error.what();
    }
    IncrementalSfmInput empty = same_seed;
    empty.dataset.image_count = 0;
    const CapturedLines captured;
    const IncrementalSfmResult rejected = runIncrementalSfm(empty, config);
    EXPECT_EQ(rejected.failure_reason, "NO_SFM_IMAGES");
    EXPECT_NE(captured.find("[incremental-sfm] INPUT_REJECTED reason=NO_SFM_IMAGES images=0 calibration_state=1 "
                            "pinhole_calibrations=6 frame_calibrations=0"),
              nullptr);
}

TEST(IncrementalSfmEntry, FisheyeGroupsTightenTheFirstGate) {
    for (const bool fisheye : {false, true}) {
        EntryScene scene;
        if (fisheye) {
            scene.calibration.groups.front().calibration.projection = CentralCameraProjection::Equidistant;
        }
        IncrementalSfmConfig config = makeStandaloneQualityIncrementalSfmExecutionProfile(1).config;
        // Keep the run short: the line is written before the engine starts.
        config.allowed_image_ids = {0, 1, 2};
        const CapturedLines captured;
        runIncrementalSfm(scene.input(), config);
        const std::string* start = captured.find("[incremental-sfm] start");
        ASSERT_NE(start, nullptr);
        EXPECT_NE(start->find(fisheye ? " complete_ba_initial_reprojection_gate_px=8 projection_aware_gate=fisheye "
                                      : " complete_ba_initial_reprojection_gate_px=100 projection_aware_gate=frame "),
                  std::string::npos)
            << *start;
        EXPECT_NE(start->find(" seed_a=0 seed_b=1 seed_cameras=2 "), std::string::npos);
        EXPECT_EQ(start->substr(start->size() - 11), " seed=2391\n");
        EXPECT_NE(captured.find("[incremental-sfm] result success="), nullptr);
    }
}

TEST(IncrementalSfmEntry, CanonicalTrackHashIgnoresOrder) {
    std::vector<FeatureTrack> tracks(3);
    tracks[0].track_id = 9;
    tracks[0].observations = {{2, 5}, {0, 1}};
    tracks[1].track_id = 4;
    tracks[1].observations = {{1, 7}};
    tracks[2].track_id = 6;
    tracks[2].observations = {{3, 3}, {1, 1}, {0, 0}};
    const std::uint64_t hash = trackObservationCanonicalHash(tracks);
    std::vector<FeatureTrack> shuffled = tracks;
    std::reverse(shuffled.begin(), shuffled.end());
    for (FeatureTrack& track : shuffled) {
        std::reverse(track.observations.begin(), track.observations.end());
    }
    EXPECT_EQ(trackObservationCanonicalHash(shuffled), hash);
    shuffled[0].observations[0].keypoint_index += 1;
    EXPECT_NE(trackObservationCanonicalHash(shuffled), hash);
    EXPECT_EQ(trackObservationCanonicalHash({}), 0x14650fb0739d0383ULL);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
