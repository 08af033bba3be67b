#include "algorithms/sfm/incremental_sfm_engine_registration.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/engine_registration_scene.h"
#include "algorithms/sfm/pose_algebra.h"
#include "algorithms/sfm/stream_capture.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::failedCondition;
using testing::StreamCapture;

// ---------------------------------------------------------------------------
// Calibration maps

CameraInsertionCalibrationState groupState() {
    CameraInsertionCalibrationState state;
    MetashapeFrameCalibration calibration;
    calibration.width = 4000;
    calibration.height = 3000;
    calibration.f = 3500.0;
    calibration.cx = 2010.0;
    calibration.cy = 1490.0;
    calibration.k1 = -0.05;
    state.groups.push_back(CameraInsertionCalibrationGroup{7, calibration, IntrinsicsFreeMask{}});
    MetashapeFrameCalibration other = calibration;
    other.f = 1000.0;
    state.groups.push_back(CameraInsertionCalibrationGroup{9, other, IntrinsicsFreeMask{}});
    state.group_by_image = {{0, 7}, {1, 7}, {2, 9}};
    return state;
}

std::vector<RegisteredCamera> cameras(const std::vector<std::int32_t>& ids) {
    std::vector<RegisteredCamera> out;
    for (const std::int32_t id : ids) {
        out.push_back(RegisteredCamera{id, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}});
    }
    return out;
}

TEST(EngineCalibrationMapsTest, ByImageKeepsTheCornerPrincipalPointAndTheRegistrationMapCentresIt) {
    const CameraInsertionCalibrationState state = groupState();
    const auto by_image = frameCalibrationsByImage(cameras({1, 0, 2}), state);
    const auto centred = buildCurrentMetashapeCalibrationMap(state, cameras({1, 0, 2}));
    ASSERT_EQ(by_image.size(), 3U);
    ASSERT_EQ(centred.size(), 3U);
    EXPECT_EQ(by_image.at(0).cx, 2010.0);
    EXPECT_EQ(by_image.at(0).cy, 1490.0);
    EXPECT_EQ(centred.at(0).cx, 10.0);
    EXPECT_EQ(centred.at(0).cy, -10.0);
    EXPECT_EQ(centred.at(1).f, 3500.0);
    EXPECT_EQ(centred.at(1).k1, -0.05);
    EXPECT_EQ(centred.at(2).f, 1000.0);
    EXPECT_TRUE(frameCalibrationsByImage({}, state).empty());
    EXPECT_TRUE(buildCurrentMetashapeCalibrationMap(state, {}).empty());
}

TEST(EngineCalibrationMapsTest, BrokenGroupsAreRuntimeChecks) {
    struct Case {
        const char* name;
        CameraInsertionCalibrationState state;
        std::vector<std::int32_t> images;
        std::string by_image;
        std::string centred;
    };
    CameraInsertionCalibrationState no_groups;
    no_groups.group_by_image = {{0, 7}};
    CameraInsertionCalibrationState repeated_group = groupState();
    repeated_group.groups.push_back(repeated_group.groups.front());
    CameraInsertionCalibrationState no_owner = groupState();
    no_owner.group_by_image.erase(1);
    CameraInsertionCalibrationState no_group = groupState();
    no_group.group_by_image[1] = 42;
    const std::vector<Case> cases = {
        {"no groups, no cameras", no_groups, {}, "", "!state.groups.empty()"},
        {"repeated group id", repeated_group, {0}, "inserted.second", "inserted.second"},
        {"image without owner", no_owner, {1}, "owner != group_by_image.end()",
         "owner != state.group_by_image.end()"},
        {"owner without group", no_group, {1}, "group != group_by_id.end()", "group != group_by_id.end()"},
        {"repeated image", groupState(), {0, 0}, "inserted.second", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failedCondition([&] { frameCalibrationsByImage(cameras(c.images), c.state); }), c.by_image)
            << c.name;
        EXPECT_EQ(failedCondition([&] { buildCurrentMetashapeCalibrationMap(c.state, cameras(c.images)); }),
                  c.centred)
            << c.name;
    }
}

// ---------------------------------------------------------------------------
// Good track points

// Two registered cameras 0 and 1 at the origin and at x = 1, both looking
// along +z with f = 100 and the principal point at (50, 50); every track
// observes both, the keypoints placed at chosen errors from the exact
// projections.
struct GoodPointFixture {
    std::vector<RegisteredCamera> cams{RegisteredCamera{0, {1, 0, 0, 0, 0, 0, 0}},
                                       RegisteredCamera{1, {1, 0, 0, 0, 1, 0, 0}}};
    std::vector<FeatureTrack> tracks;
    std::vector<TriangulatedPoint> points;
    KeypointMap keypoints;
    std::unordered_map<std::int32_t, PinholeIntrinsics> pinhole{{0, {100, 50, 50, 0, 0}}, {1, {100, 50, 50, 0, 0}}};

    // A point at (x, 0, 5) whose keypoints are off by `error0` and `error1`
    // pixels along u in the two cameras; `third` adds an observation in
    // unregistered image 2.
    void add(double x, double error0, double error1, bool third = false) {
        const auto id = static_cast<std::int32_t>(tracks.size());
        FeatureTrack t;
        t.track_id = static_cast<std::uint64_t>(id);
        const std::array<double, 2> errors{error0, error1};
        for (std::uint64_t c = 0; c < 2; ++c) {
            const double u = 50.0 + 100.0 * (x - static_cast<double>(c)) / 5.0 + errors[c];
            keypoints.insert(c, static_cast<std::uint64_t>(id), {u, 50.0});
            t.observations.push_back({c, static_cast<std::uint64_t>(id)});
        }
        if (third) {
            keypoints.insert(2, static_cast<std::uint64_t>(id), {0.0, 0.0});
            t.observations.push_back({2, static_cast<std::uint64_t>(id)});
        }
        tracks.push_back(t);
        TriangulatedPoint p;
        p.track_id = id;
        p.xyz = {x, 0.0, 5.0};
        points.push_back(p);
    }
};

TEST(GoodTrackPointsTest, MeanErrorGateOverTwoRegisteredViews) {
    GoodPointFixture f;
    f.add(0.5, 2.0, 4.0);         // 0: mean 3.0, good (gate inclusive)
    f.add(0.5, 2.0, 4.5);         // 1: mean 3.25, not good
    f.add(0.5, 0.0, 0.0, true);   // 2: unregistered third view ignored, good
    f.add(0.5, 0.0, 0.0);         // 3: camera 1 sees it behind below (moved later)
    f.points[3].xyz = {0.5, 0.0, -5.0};
    f.add(0.5, 0.0, 0.0);         // 4: only one registered view with a keypoint
    f.keypoints.dense_coordinates.resize(2);
    f.keypoints.map[1].erase(4);
    StreamCapture err(std::cerr);
    int workers = 0;
    const std::vector<GoodTrackPoint> good = buildGoodTrackPointsForIncrementalPnp(
        f.points, f.cams, f.tracks, f.keypoints, f.pinhole, {}, 8, &workers);
    std::vector<std::int32_t> ids;
    for (const GoodTrackPoint& p : good) {
        ids.push_back(p.track_id);
    }
    EXPECT_EQ(ids, (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(workers, 1);  // below 10,000 points
    EXPECT_NE(err.text().find("[pnp-point-quality] calibration_lookup=prepared_per_registered_view "
                              "cache_lifetime=one_immutable_validation cameras=2 points=5 dense_image_capacity=2 "
                              "sparse_view_entries=0 accepted=2 mean_error_gate_px=3 workers=1 "),
              std::string::npos)
        << err.text();
}

TEST(GoodTrackPointsTest, FrameCalibrationTakesPrecedenceOverPinhole) {
    GoodPointFixture f;
    f.add(0.5, 0.0, 0.0);
    // A pinhole that would put every projection far off.
    for (auto& [image, intrinsics] : f.pinhole) {
        intrinsics.f = 300.0;
    }
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> frame;
    for (const std::int32_t image : {0, 1}) {
        MetashapeFrameCalibration m;
        m.width = 100;
        m.height = 100;
        m.f = 100.0;  // centred principal point at (50, 50)
        frame[image] = m;
    }
    StreamCapture err(std::cerr);
    EXPECT_TRUE(buildGoodTrackPointsForIncrementalPnp(f.points, f.cams, f.tracks, f.keypoints, f.pinhole, {}, 1,
                                                      nullptr)
                    .empty());
    EXPECT_EQ(buildGoodTrackPointsForIncrementalPnp(f.points, f.cams, f.tracks, f.keypoints, f.pinhole, frame, 1,
                                                    nullptr)
                  .size(),
              1U);
    EXPECT_EQ(failedCondition([&] {
                  buildGoodTrackPointsForIncrementalPnp(f.points, f.cams, f.tracks, f.keypoints, f.pinhole, frame, 0,
                                                        nullptr);
              }),
              "maximum_workers >= 1");
}

TEST(GoodTrackPointsTest, SameListAtOneAndEightWorkersOnTheScene) {
    auto s = testing::makeEngineRegistrationScene(0.5);
    testing::buildState(*s, {0, 1, 2, 3, 4});
    IncrementalSfmEngineState& state = *s->state;
    // Perturb every seventh point so that both outcomes occur, and repeat
    // the list past the parallel threshold.
    std::vector<TriangulatedPoint> points;
    for (int copy = 0; points.size() < 12000; ++copy) {
        for (std::size_t i = 0; i < state.points_3d_reg.size(); ++i) {
            TriangulatedPoint p = state.points_3d_reg[i];
            if ((i + static_cast<std::size_t>(copy)) % 7 == 0) {
                p.xyz[0] += 0.05;
            }
            points.push_back(p);
        }
    }
    const FeatureTrackLookup lookup(s->g.tracks, FeatureTrackIdLayout::OrderedOriginalIds);
    StreamCapture err(std::cerr);
    int workers_one = 0;
    int workers_eight = 0;
    const auto one = buildGoodTrackPointsForIncrementalPnpImpl(points, state.registered_cams, s->g.tracks,
                                                               s->g.keypoints, s->pinhole, {}, 1, &workers_one, &lookup);
    const auto eight = buildGoodTrackPointsForIncrementalPnpImpl(points, state.registered_cams, s->g.tracks,
                                                                 s->g.keypoints, s->pinhole, {}, 8, &workers_eight,
                                                                 nullptr);
    EXPECT_EQ(workers_one, 1);
    EXPECT_GE(workers_eight, 1);
    ASSERT_EQ(one.size(), eight.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(one[i].track_id, eight[i].track_id) << i;
        ASSERT_EQ(one[i].position, eight[i].position) << i;
    }
    EXPECT_GT(one.size(), points.size() / 2);
    EXPECT_LT(one.size(), points.size());
}

// ---------------------------------------------------------------------------
// Registration paths

TEST(EngineRegistrationPathTest, OptionsFollowTheProfile) {
    IncrementalSfmEngineConfig config;
    config.pnp_solver = geometry::PnpSolver::OpenGvKneip;
    const RegistrationOptions production = engineRegistrationOptions(config, true);
    EXPECT_EQ(production.min_corr, 12);
    EXPECT_EQ(production.min_inliers, 12);
    EXPECT_EQ(production.pnp_reprojection_error_px, 4.0);
    EXPECT_EQ(production.pnp_seed, 2391U);
    EXPECT_EQ(production.pnp_max_iterations, 100);
    EXPECT_EQ(production.pnp_solver, geometry::PnpSolver::OpenGvKneip);
    EXPECT_TRUE(production.filter_pnp_input);
    EXPECT_FALSE(production.opencv_current_use_epnp);
    config.admission_profile = IncrementalAdmissionProfile::LadderLike;
    const RegistrationOptions ladder = engineRegistrationOptions(config, false);
    EXPECT_EQ(ladder.min_corr, 6);
    EXPECT_EQ(ladder.min_inliers, 6);
    EXPECT_FALSE(ladder.filter_pnp_input);
    EXPECT_TRUE(ladder.opencv_current_use_epnp);
    EXPECT_TRUE(ladder.opencv_current_refine_inliers);
}

TEST(EngineRegistrationPathTest, FrameCameraPathOnlyWhenEveryRegisteredCameraHasACalibration) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> frame_images;
        bool metashape;
    };
    const std::vector<Case> cases = {
        {"all framed", {0, 1, 2, 3}, true},
        {"one registered camera unframed", {0, 2, 3, 4, 5}, false},
        {"no frame calibrations", {}, false},
    };
    for (const Case& c : cases) {
        auto s = testing::makeEngineRegistrationScene(0.5);
        std::unordered_map<std::int32_t, MetashapeFrameCalibration> frame;
        for (const std::int32_t image : c.frame_images) {
            frame[image] = s->frame.at(image);
        }
        s->frame = frame;
        testing::buildState(*s);
        EngineRegistrationContext context;
        StreamCapture out(std::cout);
        prepareRegistration(*s->state, context);
        EXPECT_EQ(context.use_metashape_pnp, c.metashape) << c.name;
        EXPECT_EQ(context.registration_track_index.has_value(), !c.metashape) << c.name;
        EXPECT_EQ(out.text().find("using Metashape PnP path") != std::string::npos, c.metashape) << c.name;
        EXPECT_NE(out.text().find("[reconstruct-dataset] registration_config ladder_like=0 use_metashape_pnp=" +
                                  std::string(c.metashape ? "1" : "0") + " pnp_solver=opencv_current"),
                  std::string::npos)
            << c.name;
        EXPECT_EQ(out.text().find("registration_track_index image_count=") != std::string::npos, !c.metashape)
            << c.name;
    }
}

TEST(EngineRegistrationPathTest, AttemptRegistersTheCameraOfTheScene) {
    for (const bool framed : {false, true}) {
        auto s = testing::makeEngineRegistrationScene(0.5);
        if (!framed) {
            s->frame.clear();
        }
        testing::buildState(*s);
        IncrementalSfmEngineState& state = *s->state;
        EngineRegistrationContext context;
        StreamCapture out(std::cout);
        StreamCapture err(std::cerr);
        prepareRegistration(state, context);
        const RegistrationResult result = registerCameraAttempt(state, context, {3, 4, 5});
        ASSERT_TRUE(result.registered) << result.reason;
        const EngineRegistrationOutcome outcome = engineRegistrationOutcomeOf(result, context.use_metashape_pnp);
        EXPECT_TRUE(outcome.success);
        EXPECT_EQ(outcome.frame_camera_path, framed);
        EXPECT_GT(outcome.inliers, 12);
        EXPECT_GE(outcome.correspondences, outcome.inliers);
        const RegisteredCamera truth = testing::registeredCameraOf(
            outcome.image_id, s->g.scene.cameras[static_cast<std::size_t>(outcome.image_id)]);
        EXPECT_LT(rotationDistanceDegrees({outcome.pose[0], outcome.pose[1], outcome.pose[2], outcome.pose[3]},
                                          {truth.pose[0], truth.pose[1], truth.pose[2], truth.pose[3]}),
                  0.05);
        EXPECT_LT(std::hypot(outcome.pose[4] - truth.pose[4], outcome.pose[5] - truth.pose[5],
                             outcome.pose[6] - truth.pose[6]),
                  0.01);
        EXPECT_NE(out.text().find("RETAINED_POINT_INFORMATION_VIEW round=0 total_points=" +
                                  std::to_string(state.points_3d_reg.size())),
                  std::string::npos);
    }
}

TEST(EngineRegistrationPathTest, StalePointsAreLeftOutUnlessRetainedPointsStayInUse) {
    for (const bool retained : {false, true}) {
        auto s = testing::makeEngineRegistrationScene(0.5);
        s->config.use_retained_points_after_failed_retriangulation = retained;
        testing::buildState(*s);
        IncrementalSfmEngineState& state = *s->state;
        state.stale_track_ids = {state.points_3d_reg[0].track_id, state.points_3d_reg[5].track_id};
        StreamCapture out(std::cout);
        std::size_t before = 0;
        const auto information = registrationInformationPoints(state, &before);
        EXPECT_EQ(before, state.points_3d_reg.size());
        EXPECT_EQ(information.size(), state.points_3d_reg.size() - (retained ? 0U : 2U));
        EXPECT_NE(out.text().find(retained ? "policy=use_retained_compatibility" : "policy=disable_until_retriangulated"),
                  std::string::npos);
    }
}

TEST(EngineRegistrationPathTest, LadderLikeFilterAndUnfilteredRescue) {
    // The good-point filter sees the registered cameras with a wrong focal
    // length (their group calibration), keeps almost nothing, and the
    // filtered registration fails; the rescue offers every point and
    // registers the camera.
    auto s = testing::makeEngineRegistrationScene(0.5);
    s->config.admission_profile = IncrementalAdmissionProfile::LadderLike;
    s->config.ladder_like_pnp_good_point_filter = true;
    s->frame.clear();
    testing::buildState(*s);
    IncrementalSfmEngineState& state = *s->state;
    state.insertion_calibrations.groups[0].calibration.f *= 1.5;
    EngineRegistrationContext context;
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    prepareRegistration(state, context);
    const RegistrationResult result = registerCameraAttempt(state, context, {3});
    EXPECT_TRUE(result.registered) << result.reason;
    EXPECT_NE(err.text().find("[reconstruct-dataset] ladder_like PnP good_point_filter input="), std::string::npos);
    EXPECT_NE(err.text().find("[reconstruct-dataset] ladder_like PnP rescue_unfiltered input=" +
                              std::to_string(state.points_3d_reg.size()) + " candidates=1 previous_failure="),
              std::string::npos)
        << err.text();
    EXPECT_NE(err.text().find("[reconstruct-dataset] ladder_like PnP rescue_unfiltered accepted img=3 inliers="),
              std::string::npos);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
