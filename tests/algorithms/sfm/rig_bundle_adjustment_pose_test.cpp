// Rig adjustment pose operations, the seed gauge, and the acceptance
// verdicts.

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/pose_algebra.h"
#include "algorithms/sfm/rig_bundle_adjustment.h"
#include "rig_test_poses.h"
#include "algorithms/sfm/staged_ba.h"

namespace kestrivan::algorithms::sfm {
namespace {

using rig_test::centreError;
using rig_test::expectRuntimeCheck;
using rig_test::rotationErrorDegrees;

std::array<double, 4> turn(double degrees, std::array<double, 3> axis) {
    const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const double half = 0.5 * degrees * 3.141592653589793 / 180.0;
    return {std::cos(half), std::sin(half) * axis[0] / n, std::sin(half) * axis[1] / n, std::sin(half) * axis[2] / n};
}

std::array<double, 7> poseFrom(const std::array<double, 4>& q, double x, double y, double z) {
    return {q[0], q[1], q[2], q[3], x, y, z};
}

TEST(RigBaPose, ComposeAndRecoverTheCapturePoseThroughTheCameraPoseHelpers) {
    // A capture and a role; the member camera is their composition, and the
    // capture is recovered from the camera and the role.
    const std::array<double, 7> capture = poseFrom(turn(30.0, {0.2, 1.0, 0.1}), 1.0, -2.0, 0.5);
    const std::array<double, 7> role = poseFrom(turn(-12.0, {1.0, 0.0, 0.3}), 0.3, 0.05, -0.1);
    const std::array<double, 7> camera = composePose(capture, role);
    EXPECT_LT(centreError(composePoseWithInverse(camera, role), capture), 1e-12);
    EXPECT_LT(rotationErrorDegrees(composePoseWithInverse(camera, role), capture), 1e-9);
    // The camera as a block of the frame-camera convention comes back
    // unchanged, and a world point lands where the two frames put it.
    RegisteredCamera registered;
    registered.pose = camera;
    const BaPoseBlock block = registeredCameraToBaPose(registered, 1);
    const std::array<double, 7> back = baPoseToRegisteredCamera(block.values, 1);
    EXPECT_LT(centreError(back, camera), 1e-12);
    const std::array<double, 3> in_role{0.4, -0.2, 3.0};
    const std::array<double, 3> in_rig = rotateByQuaternion({role[0], role[1], role[2], role[3]}, in_role);
    const std::array<double, 3> rig_offset{in_rig[0] + role[4], in_rig[1] + role[5], in_rig[2] + role[6]};
    const std::array<double, 3> in_world = rotateByQuaternion({capture[0], capture[1], capture[2], capture[3]}, rig_offset);
    const std::array<double, 3> direct = rotateByQuaternion({camera[0], camera[1], camera[2], camera[3]}, in_role);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(in_world[i] + capture[4 + i], direct[i] + camera[4 + i], 1e-12);
    }
}

TEST(RigBaPose, QuaternionProductRotationAndFinitePose) {
    // (0, 0, 1, 0)-turn of 90 degrees about z takes x to y.
    const std::array<double, 3> y = rotateByQuaternion(turn(90.0, {0.0, 0.0, 1.0}), {1.0, 0.0, 0.0});
    EXPECT_NEAR(y[0], 0.0, 1e-15);
    EXPECT_NEAR(y[1], 1.0, 1e-15);
    const std::array<double, 4> twice = rigBaQuaternionProduct(turn(45.0, {0, 0, 1}), turn(45.0, {0, 0, 1}));
    const std::array<double, 4> once = turn(90.0, {0, 0, 1});
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(twice[i], once[i], 1e-15);
    }
    // Not normalised: norms multiply.
    const std::array<double, 4> scaled = rigBaQuaternionProduct({2.0, 0.0, 0.0, 0.0}, {3.0, 0.0, 0.0, 0.0});
    EXPECT_EQ(scaled[0], 6.0);
    EXPECT_TRUE(finitePose({1, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(finitePose({1, 0, 0, 0, std::numeric_limits<double>::quiet_NaN(), 0, 0}));
    EXPECT_FALSE(finitePose({std::numeric_limits<double>::infinity(), 0, 0, 0, 0, 0, 0}));
    expectRuntimeCheck([] { rigBaNormalizedQuaternion({0.0, 0.0, 0.0, 0.0}); }, "std::isfinite(norm) && norm > 1e-12");
    expectRuntimeCheck([] { rigBaNormalizedQuaternion({1e-13, 0.0, 0.0, 0.0}); },
                       "std::isfinite(norm) && norm > 1e-12");
}

TEST(RigBaPose, TrackIdSetHashIsFnvOverAscendingLittleEndianIds) {
    std::uint64_t one = 0x14650fb0739d0383ULL;
    for (const std::uint8_t byte : {1, 0, 0, 0}) {
        one = (one ^ byte) * 0x100000001b3ULL;
    }
    EXPECT_EQ(rigBaTrackIdSetHash({1}), one);
    EXPECT_EQ(rigBaTrackIdSetHash({}), 0x14650fb0739d0383ULL);
    EXPECT_EQ(rigBaTrackIdSetHash({2, 1}), rigBaTrackIdSetHash({1, 2}));
    EXPECT_NE(rigBaTrackIdSetHash({1, 2}), rigBaTrackIdSetHash({1, 3}));
    EXPECT_NE(rigBaTrackIdSetHash({256}), rigBaTrackIdSetHash({1}));
}

TEST(RigBaPose, PoseBlockBaselineReadsTheCentresOfSevenValueBlocks) {
    ba::BaProblem problem;
    const ba::ManifoldId pose = problem.registerManifold(std::make_unique<ba::SE3Manifold>(), "rig_pose");
    const ba::ManifoldId point = problem.registerManifold(std::make_unique<ba::HomogeneousPoint3DManifold>(), "rig_point");
    const std::array<double, 7> a{1, 0, 0, 0, 0, 0, 0};
    const std::array<double, 7> b{1, 0, 0, 0, 3, 4, 0};
    const std::array<double, 4> x{0, 0, 0, 1};
    const ba::ParameterBlockId block_a = problem.addParameterBlock(ba::ParameterBlockType::PoseSE3, pose, a.data(), 7, false, "a");
    const ba::ParameterBlockId block_b = problem.addParameterBlock(ba::ParameterBlockType::PoseSE3, pose, b.data(), 7, false, "b");
    const ba::ParameterBlockId block_x =
        problem.addParameterBlock(ba::ParameterBlockType::PointHomogeneous3D, point, x.data(), 4, false, "x");
    EXPECT_EQ(rigBaPoseBlockBaseline(problem, block_a, block_b), 5.0);
    expectRuntimeCheck([&] { rigBaPoseBlockBaseline(problem, block_a, block_x); }, "a.size() == 7U && b.size() == 7U");
    expectRuntimeCheck([&] { rigBaPoseBlockBaseline(problem, block_x, block_b); }, "a.size() == 7U && b.size() == 7U");
}

std::vector<RegisteredCamera> threeCameras() {
    std::vector<RegisteredCamera> cameras(3);
    cameras[0] = {4, poseFrom(turn(20.0, {0.3, 1.0, 0.0}), 1.0, 2.0, 3.0)};
    cameras[1] = {7, poseFrom(turn(-35.0, {1.0, 0.2, 0.5}), -2.0, 0.5, 1.0)};
    cameras[2] = {9, poseFrom(turn(50.0, {0.0, 0.1, 1.0}), 0.3, -1.0, 4.0)};
    return cameras;
}

std::vector<TriangulatedPoint> twoPoints() {
    std::vector<TriangulatedPoint> points(2);
    points[0].track_id = 1;
    points[0].xyz = {0.5, 0.2, 8.0};
    points[1].track_id = 2;
    points[1].xyz = {-1.0, 3.0, 6.0};
    return points;
}

TEST(RigBaSeedGauge, SeedBecomesTheExactOriginAndRelativeGeometryIsKept) {
    std::vector<RegisteredCamera> cameras = threeCameras();
    std::vector<TriangulatedPoint> points = twoPoints();
    const std::vector<RegisteredCamera> before = cameras;
    const std::vector<TriangulatedPoint> before_points = points;
    ASSERT_TRUE(canonicalizeSeedGauge(&cameras, &points, 7));
    EXPECT_EQ(cameras[1].pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
    // Poses relative to the seed (seed^-1 o camera) do not change.
    const std::array<double, 7> identity{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const std::array<double, 7> seed_inverse = composePoseWithInverse(identity, before[1].pose);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const std::array<double, 7> relative_before = composePose(seed_inverse, before[i].pose);
        const std::array<double, 7>& relative_after = cameras[i].pose;
        EXPECT_LT(centreError(relative_before, relative_after), 1e-12) << i;
        EXPECT_LT(rotationErrorDegrees(relative_before, relative_after), 1e-9) << i;
    }
    // A point's coordinates in the seed camera are its new position.
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::array<double, 4> q{before[1].pose[0], -before[1].pose[1], -before[1].pose[2], -before[1].pose[3]};
        const std::array<double, 3> expected = rotateByQuaternion(
            q, {before_points[i].xyz[0] - before[1].pose[4], before_points[i].xyz[1] - before[1].pose[5],
                before_points[i].xyz[2] - before[1].pose[6]});
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(points[i].xyz[k], expected[k], 1e-12);
        }
    }
    // Once more changes nothing but rounding.
    std::vector<RegisteredCamera> again = cameras;
    std::vector<TriangulatedPoint> again_points = points;
    ASSERT_TRUE(canonicalizeSeedGauge(&again, &again_points, 7));
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        EXPECT_LT(centreError(again[i].pose, cameras[i].pose), 1e-12);
    }
}

TEST(RigBaSeedGauge, TwoReconstructionsOneRigidMotionApartBecomeEqual) {
    std::vector<RegisteredCamera> a = threeCameras();
    std::vector<TriangulatedPoint> a_points = twoPoints();
    std::vector<RegisteredCamera> b = a;
    std::vector<TriangulatedPoint> b_points = a_points;
    const std::array<double, 7> motion = poseFrom(turn(70.0, {0.5, -0.4, 1.0}), 10.0, -3.0, 2.0);
    for (RegisteredCamera& camera : b) {
        camera.pose = composePose(motion, camera.pose);
    }
    for (TriangulatedPoint& point : b_points) {
        const std::array<double, 3> r = rotateByQuaternion({motion[0], motion[1], motion[2], motion[3]}, point.xyz);
        point.xyz = {r[0] + motion[4], r[1] + motion[5], r[2] + motion[6]};
    }
    ASSERT_TRUE(canonicalizeSeedGauge(&a, &a_points, 4));
    ASSERT_TRUE(canonicalizeSeedGauge(&b, &b_points, 4));
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_LT(centreError(a[i].pose, b[i].pose), 1e-12) << i;
        EXPECT_LT(rotationErrorDegrees(a[i].pose, b[i].pose), 1e-9) << i;
    }
    for (std::size_t i = 0; i < a_points.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(a_points[i].xyz[k], b_points[i].xyz[k], 1e-12);
        }
    }
}

TEST(RigBaSeedGauge, NormalisesQuaternionsMissingSeedAndZeroQuaternion) {
    std::vector<RegisteredCamera> cameras = threeCameras();
    cameras[0].pose = {2.0, 0.0, 0.0, 0.0, 1.0, 2.0, 3.0};
    cameras[2].pose[0] *= 3.0;
    cameras[2].pose[1] *= 3.0;
    cameras[2].pose[2] *= 3.0;
    cameras[2].pose[3] *= 3.0;
    const std::vector<RegisteredCamera> before = cameras;
    std::vector<TriangulatedPoint> points = twoPoints();
    ASSERT_TRUE(canonicalizeSeedGauge(&cameras, &points, 4));
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const std::array<double, 7>& p = cameras[i].pose;
        EXPECT_NEAR(p[0] * p[0] + p[1] * p[1] + p[2] * p[2] + p[3] * p[3], 1.0, 1e-14) << i;
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(p[4 + k], before[i].pose[4 + k] - before[0].pose[4 + k], 1e-14) << i;
        }
    }
    // No camera with the seed id: false and nothing changed.
    std::vector<RegisteredCamera> untouched = threeCameras();
    std::vector<TriangulatedPoint> untouched_points = twoPoints();
    EXPECT_FALSE(canonicalizeSeedGauge(&untouched, &untouched_points, 5));
    EXPECT_EQ(untouched[2].pose, threeCameras()[2].pose);
    EXPECT_EQ(untouched_points[1].xyz, twoPoints()[1].xyz);
    std::vector<RegisteredCamera> zero = threeCameras();
    zero[0].pose = {0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0};
    expectRuntimeCheck([&] { canonicalizeSeedGauge(&zero, &untouched_points, 4); },
                       "std::isfinite(norm) && norm > 1e-12");
}

TEST(RigBaVerdicts, CostVerdictTable) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        bool usable;
        double before;
        double after;
        bool accepted;
        bool increased;
        const char* code;
    };
    const Case cases[] = {
        {"both zero", true, 0.0, 0.0, true, false, "FINITE_SOLVER_COST_ACCEPTED"},
        {"increase", true, 10.0, 12.0, true, true, "COST_INCREASE_ACCEPTED_DIAGNOSTIC"},
        {"decrease", true, 10.0, 4.0, true, false, "FINITE_SOLVER_COST_ACCEPTED"},
        {"nan final", true, 10.0, nan, false, false, "INVALID_COST"},
        {"infinite initial", true, inf, 1.0, false, false, "INVALID_COST"},
        {"negative", true, 1.0, -1.0, false, false, "INVALID_COST"},
        {"unusable wins", false, nan, nan, false, false, "SOLVER_SOLUTION_UNUSABLE"},
    };
    for (const Case& c : cases) {
        const RigBaCostVerdict v = evaluateRigBaCostVerdict(c.usable, c.before, c.after);
        EXPECT_EQ(v.accepted, c.accepted) << c.name;
        EXPECT_EQ(v.cost_increased, c.increased) << c.name;
        EXPECT_EQ(v.code, c.code) << c.name;
    }
    const RigBaCostVerdict zero = evaluateRigBaCostVerdict(true, 0.0, 0.0);
    EXPECT_EQ(zero.cost_ratio, inf);
    const RigBaCostVerdict up = evaluateRigBaCostVerdict(true, 10.0, 12.0);
    EXPECT_EQ(up.cost_delta, 2.0);
    EXPECT_DOUBLE_EQ(up.cost_ratio, 1.2);
}

TEST(RigBaVerdicts, CalibrationVerdictTable) {
    MetashapeFrameCalibration before;
    before.width = 100;
    before.height = 80;
    before.f = 1000.0;
    before.cx = 50.0;
    before.cy = 40.0;
    struct Case {
        const char* name;
        void (*edit)(MetashapeFrameCalibration&);
        bool accepted;
        const char* code;
        int warning;  // 0 none, 1 focal, 2 principal, 3 affinity, 4 radial, 5 tangential
    };
    const Case cases[] = {
        {"unchanged", [](MetashapeFrameCalibration&) {}, true, "CALIBRATION_INTEGRITY_ACCEPTED", 0},
        {"focal 2000", [](MetashapeFrameCalibration& c) { c.f = 2000.0; }, true, "CALIBRATION_INTEGRITY_ACCEPTED", 0},
        {"focal 2001", [](MetashapeFrameCalibration& c) { c.f = 2001.0; }, true,
         "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC", 1},
        {"focal 499", [](MetashapeFrameCalibration& c) { c.f = 499.0; }, true,
         "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC", 1},
        {"cx at 3 widths", [](MetashapeFrameCalibration& c) { c.cx = 300.0; }, true, "CALIBRATION_INTEGRITY_ACCEPTED", 0},
        {"cy beyond 3 heights", [](MetashapeFrameCalibration& c) { c.cy = -241.0; }, true,
         "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC", 2},
        {"b2 above 5", [](MetashapeFrameCalibration& c) { c.b2 = 5.5; }, true,
         "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC", 3},
        {"k4 above 50", [](MetashapeFrameCalibration& c) { c.k4 = -51.0; }, true,
         "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC", 4},
        {"p3 above 10", [](MetashapeFrameCalibration& c) { c.p3 = 11.0; }, true,
         "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC", 5},
        {"width", [](MetashapeFrameCalibration& c) { c.width = 101; }, false, "MODEL_OR_DIMENSIONS_CHANGED", 0},
        {"projection",
         [](MetashapeFrameCalibration& c) { c.projection = CentralCameraProjection::Equisolid; }, false,
         "MODEL_OR_DIMENSIONS_CHANGED", 0},
        {"nan k1", [](MetashapeFrameCalibration& c) { c.k1 = std::numeric_limits<double>::quiet_NaN(); }, false,
         "NONFINITE_CALIBRATION", 0},
        {"zero focal", [](MetashapeFrameCalibration& c) { c.f = 0.0; }, false, "NONPOSITIVE_FOCAL", 0},
    };
    for (const Case& c : cases) {
        MetashapeFrameCalibration candidate = before;
        c.edit(candidate);
        const RigBaCalibrationVerdict v = evaluateRigBaCalibrationVerdict(before, candidate);
        EXPECT_EQ(v.accepted, c.accepted) << c.name;
        EXPECT_EQ(v.code, c.code) << c.name;
        EXPECT_EQ(v.range_warning, c.warning != 0) << c.name;
        EXPECT_EQ(v.focal_range_warning, c.warning == 1) << c.name;
        EXPECT_EQ(v.principal_range_warning, c.warning == 2) << c.name;
        EXPECT_EQ(v.affinity_range_warning, c.warning == 3) << c.name;
        EXPECT_EQ(v.radial_range_warning, c.warning == 4) << c.name;
        EXPECT_EQ(v.tangential_range_warning, c.warning == 5) << c.name;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
