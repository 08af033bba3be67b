#include "algorithms/sfm/camera_insertion_pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "algorithms/sfm/camera_insertion_projection.h"
#include "rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;

constexpr double kPi = std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void expectNear(const InsertionMat3& a, const InsertionMat3& b, double tolerance, const std::string& what) {
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_NEAR(a[i], b[i], tolerance) << what << " entry " << i;
    }
}

// Unit quaternion of a rotation by `angle` about a unit axis.
InsertionQuaternion axisQuaternion(const InsertionVec3& axis, double angle) {
    const double s = std::sin(angle / 2.0);
    return {std::cos(angle / 2.0), axis[0] * s, axis[1] * s, axis[2] * s};
}

InsertionPose poseOf(const InsertionQuaternion& q, const InsertionVec3& c) {
    return {q[0], q[1], q[2], q[3], c[0], c[1], c[2]};
}

MetashapeFrameCalibration calibration(CentralCameraProjection projection) {
    MetashapeFrameCalibration c;
    c.projection = projection;
    c.width = 120;
    c.height = 80;
    c.f = 100.0;
    c.cx = 60.0;  // from the top-left corner: the image centre
    c.cy = 40.0;
    return c;
}

TEST(CameraInsertionPoseTest, QuaternionToRotationNormalisesAndChecksTheNorm) {
    expectNear(quaternionToRotation({2, 0, 0, 0}), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0, "scaled identity");
    // A quarter turn about z takes the camera's x axis to the world's y axis.
    expectNear(quaternionToRotation(axisQuaternion({0, 0, 1}, kPi / 2.0)), {0, -1, 0, 1, 0, 0, 0, 0, 1}, 1e-15,
               "quarter turn about z");
    // Scaling the quaternion does not change the rotation.
    const InsertionQuaternion q{0.3, -0.5, 0.1, 0.8};
    expectNear(quaternionToRotation({3 * q[0], 3 * q[1], 3 * q[2], 3 * q[3]}), quaternionToRotation(q), 1e-15,
               "scale");
    const InsertionQuaternion broken[] = {{0, 0, 0, 0}, {1e-13, 0, 0, 0}, {kNaN, 0, 0, 1}, {kInf, 0, 0, 0}};
    for (const InsertionQuaternion& b : broken) {
        EXPECT_EQ(failedCondition([&] { quaternionToRotation(b); }), "std::isfinite(norm) && norm > 1e-12")
            << b[0];
    }
}

TEST(CameraInsertionPoseTest, RotationToQuaternionTakesTheBranchOfTheLargestEntry) {
    struct Case {
        const char* name;
        InsertionMat3 r;
        InsertionQuaternion q;
    };
    const Case cases[] = {
        {"identity (trace)", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0}},
        {"half turn about x (R00 largest)", {1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 1, 0, 0}},
        {"half turn about y (R11 largest)", {-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 1, 0}},
        {"half turn about z (R22 largest)", {-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 0, 1}},
        // The x branch would give w < 0 here; the result is flipped to w >= 0.
        {"near half turn about x, negative sense",
         quaternionToRotation({-0.1, 0.99498743710662, 0, 0}),
         {0.1, -0.99498743710662, 0, 0}},
    };
    for (const Case& c : cases) {
        const InsertionQuaternion q = rotationToQuaternion(c.r);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(q[i], c.q[i], 1e-12) << c.name << " component " << i;
        }
    }
    EXPECT_EQ(failedCondition([] { rotationToQuaternion({kNaN, 0, 0, 0, 1, 0, 0, 0, 1}); }),
              "std::isfinite(length) && length > 1e-12");
}

TEST(CameraInsertionPoseTest, QuaternionRoundTripOverEveryBranch) {
    // Rotations near half turns about each axis reach the three diagonal
    // branches; small rotations the trace branch.
    const InsertionVec3 axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.6, 0, 0.8}, {0, -0.8, 0.6}};
    const double angles[] = {0.0, 0.3, -1.2, 2.9, kPi - 1e-3, -(kPi - 1e-3)};
    for (const InsertionVec3& axis : axes) {
        for (const double angle : angles) {
            InsertionQuaternion q = axisQuaternion(axis, angle);
            if (q[0] < 0.0) {
                for (double& v : q) {
                    v = -v;
                }
            }
            const InsertionQuaternion back = rotationToQuaternion(quaternionToRotation(q));
            for (std::size_t i = 0; i < 4; ++i) {
                EXPECT_NEAR(back[i], q[i], 1e-12) << "angle " << angle << " component " << i;
            }
        }
    }
}

TEST(CameraInsertionPoseTest, PerturbPoseMovesOneCoordinate) {
    const InsertionPose pose = poseOf(axisQuaternion({0.6, 0, 0.8}, 0.7), {1, 2, 3});
    InsertionPose moved = perturbPose(pose, 4, 0.5, 2.0);
    EXPECT_EQ(moved, (InsertionPose{pose[0], pose[1], pose[2], pose[3], 1, 3, 3}));
    moved = perturbPose(pose, 5, -0.25, 4.0);
    EXPECT_EQ(moved, (InsertionPose{pose[0], pose[1], pose[2], pose[3], 1, 2, 2}));

    // A half turn about the identity camera's own x axis flips y and z; the
    // scale does not reach rotations.
    moved = perturbPose(poseOf({1, 0, 0, 0}, {0, 0, 0}), 0, kPi, 100.0);
    expectNear(quaternionToRotation({moved[0], moved[1], moved[2], moved[3]}), {1, 0, 0, 0, -1, 0, 0, 0, -1}, 1e-15,
               "half turn");
    EXPECT_EQ(moved[4], 0.0);

    // Rotations compose on the right: R(q') = R(q) R(axis, step), so the
    // camera turns about its own axis, not the world's.
    const InsertionVec3 unit_axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int d = 0; d < 3; ++d) {
        moved = perturbPose(pose, d, 0.2, 1.0);
        EXPECT_EQ((InsertionVec3{moved[4], moved[5], moved[6]}), (InsertionVec3{1, 2, 3}));
        const InsertionMat3 expected = multiply3x3(quaternionToRotation({pose[0], pose[1], pose[2], pose[3]}),
                                                   quaternionToRotation(axisQuaternion(unit_axes[d], 0.2)));
        expectNear(quaternionToRotation({moved[0], moved[1], moved[2], moved[3]}), expected, 1e-14, "own axis");
    }
    for (const int bad : {-1, 6}) {
        EXPECT_EQ(failedCondition([&] { perturbPose(pose, bad, 0.1, 1.0); }), "dimension >= 0 && dimension < 6");
    }
}

TEST(CameraInsertionPoseTest, ProjectionMatrixAndWorldBearing) {
    const InsertionQuaternion q = axisQuaternion({0, 0.6, 0.8}, 1.1);
    const InsertionPose pose = poseOf(q, {0.5, -2, 4});
    const InsertionProjectionMatrix m = poseProjectionMatrix(pose);
    const InsertionMat3 r = quaternionToRotation(q);
    const InsertionVec3 x{3, 1, -2};
    for (std::size_t row = 0; row < 3; ++row) {
        const double expected = r[row] * (x[0] - 0.5) + r[3 + row] * (x[1] + 2) + r[6 + row] * (x[2] - 4);
        EXPECT_NEAR(m[row * 3] * x[0] + m[row * 3 + 1] * x[1] + m[row * 3 + 2] * x[2] + m[9 + row], expected, 1e-12);
    }

    const InsertionPose quarter = poseOf(axisQuaternion({0, 0, 1}, kPi / 2.0), {7, 7, 7});
    NormalizedVec3 b = worldBearingDirection(quarter, {2, 0, 0});
    EXPECT_NEAR(b.unit[0], 0.0, 1e-15);
    EXPECT_NEAR(b.unit[1], 1.0, 1e-15);
    EXPECT_NEAR(b.norm, 2.0, 1e-15);
    b = worldBearingDirection(quarter, {0, 0, 0});
    EXPECT_EQ(b.unit, (InsertionVec3{0, 0, 0}));
    EXPECT_EQ(b.norm, 0.0);
}

TEST(CameraInsertionPoseTest, FrameCameraProjectionOfHomogeneousPoints) {
    const double intrinsics[13] = {100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const double identity[7] = {1, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        int projection;
        double pose[7];
        double point[4];
        bool negative_depth;
        bool ok;
        double u;
        double v;
    };
    const Case cases[] = {
        // Half the image size is added to the centred principal point.
        {"identity", 0, {1, 0, 0, 0, 0, 0, 0}, {1, 2, 10, 1}, false, true, 10 + 60, 20 + 40},
        {"homogeneous scale", 0, {1, 0, 0, 0, 0, 0, 0}, {2, 4, 20, 2}, false, true, 70, 60},
        {"centre", 0, {1, 0, 0, 0, 1, 2, 0}, {2, 4, 10, 1}, false, true, 70, 60},
        // A non-unit quaternion is used as given: (0, 0, 0, sqrt 2) gives
        // diag(-3, -3, 1) where the unit one gives diag(-1, -1, 1).
        {"non-unit quaternion", 0, {0, 0, 0, std::sqrt(2.0), 0, 0, 0}, {1, 2, 10, 1}, false, true, 30, -20},
        {"unit quaternion", 0, {0, 0, 0, 1, 0, 0, 0}, {1, 2, 10, 1}, false, true, 50, 20},
        {"behind", 0, {1, 0, 0, 0, 0, 0, 0}, {1, 2, -10, 1}, false, false, 0, 0},
        {"behind, allowed", 0, {1, 0, 0, 0, 0, 0, 0}, {1, 2, -10, 1}, true, true, 50, 20},
        {"depth zero, allowed", 0, {1, 0, 0, 0, 0, 0, 0}, {1, 2, 0, 1}, true, false, 0, 0},
        {"far off axis", 0, {1, 0, 0, 0, 0, 0, 0}, {3, 0, 1, 1}, false, false, 0, 0},
        // Fisheyes see behind: theta = 3 pi / 4 on the x axis.
        {"equidistant behind", 1, {1, 0, 0, 0, 0, 0, 0}, {1, 0, -1, 1}, false, true, 60 + 100 * 3 * kPi / 4, 40},
        {"unknown projection", 7, {1, 0, 0, 0, 0, 0, 0}, {1, 2, 10, 1}, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        double u = -1.0;
        double v = -1.0;
        const bool ok = projectHomogeneousPointFrameCamera(c.projection, c.pose, c.point, intrinsics, &u, &v, 120.0,
                                                           80.0, c.negative_depth);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_NEAR(u, c.u, 1e-12) << c.name;
            EXPECT_NEAR(v, c.v, 1e-12) << c.name;
        }
    }
    // A top-left principal point with a 0 x 0 image gives the same pixel.
    const double corner[13] = {100, 60, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const double point[4] = {1, 2, 10, 1};
    double u = 0.0;
    double v = 0.0;
    ASSERT_TRUE(projectHomogeneousPointFrameCamera(0, identity, point, corner, &u, &v, 0.0, 0.0, false));
    EXPECT_EQ(u, 70.0);
    EXPECT_EQ(v, 60.0);
}

TEST(CameraInsertionPoseTest, ObservationReprojectionErrorFlagsBehindOnlyForFrameCameras) {
    const InsertionPose identity{1, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        CentralCameraProjection projection;
        InsertionVec3 point;
        std::array<double, 2> observed;
        bool ok;
        bool behind;
        double error;
    };
    const auto frame = CentralCameraProjection::Frame;
    const auto equidistant = CentralCameraProjection::Equidistant;
    const Case cases[] = {
        {"in front", frame, {0.1, 0.2, 1}, {73, 64}, true, false, 5.0},
        {"behind", frame, {0.1, 0.2, -1}, {70, 60}, false, true, -1.0},
        {"on the image plane's limit", frame, {0.1, 0.2, 1e-10}, {70, 60}, false, true, -1.0},
        {"far off axis", frame, {3, 0, 1}, {0, 0}, false, false, -1.0},
        {"not finite", frame, {kNaN, 0, 1}, {0, 0}, false, false, -1.0},
        {"infinite depth", frame, {0, 0, kInf}, {0, 0}, false, false, -1.0},
        // The same point behind a fisheye goes to the camera model, which
        // maps it: theta = 3 pi / 4 on the x axis.
        {"behind a fisheye", equidistant, {1, 0, -1}, {60 + 75 * kPi, 40}, true, false, 0.0},
        {"on the axis behind a fisheye", equidistant, {0, 0, -1}, {60, 40}, false, false, -1.0},
    };
    for (const Case& c : cases) {
        const ObservationReprojection r =
            observationReprojectionError(identity, c.point, calibration(c.projection), c.observed);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.behind, c.behind) << c.name;
        EXPECT_NEAR(r.error, c.error, 1e-9) << c.name;
    }

    // The residual is projected minus observed, through the distortion.
    MetashapeFrameCalibration distorted = calibration(frame);
    distorted.k1 = 0.5;
    std::array<double, 2> residual{};
    bool behind = true;
    const InsertionPose moved{1, 0, 0, 0, 0, 0, -1};  // the point is at depth 2
    ASSERT_TRUE(computeObservationResidual(moved, {0.2, 0.0, 1.0}, distorted, {60, 40}, &residual, &behind));
    EXPECT_FALSE(behind);
    // x = 0.1, r^2 = 0.01, x_d = 0.1 (1 + 0.005).
    EXPECT_NEAR(residual[0], 100 * 0.1005, 1e-12);
    EXPECT_NEAR(residual[1], 0.0, 1e-12);
}

TEST(CameraInsertionPoseTest, ObservationDirections) {
    std::array<double, 2> normalized{-1, -1};
    std::array<double, 3> bearing{0, 0, 1};
    ASSERT_TRUE(observationDirections(calibration(CentralCameraProjection::Frame), {70, 60}, &normalized, &bearing));
    EXPECT_NEAR(normalized[0], 0.1, 1e-12);
    EXPECT_NEAR(normalized[1], 0.2, 1e-12);
    const double length = std::sqrt(1.05);
    EXPECT_NEAR(bearing[0], 0.1 / length, 1e-12);
    EXPECT_NEAR(bearing[1], 0.2 / length, 1e-12);
    EXPECT_NEAR(bearing[2], 1.0 / length, 1e-12);

    // A principal point away from the centre is taken from the corner.
    MetashapeFrameCalibration shifted = calibration(CentralCameraProjection::Frame);
    shifted.cx = 20.0;
    ASSERT_TRUE(observationDirections(shifted, {30, 40}, &normalized, &bearing));
    EXPECT_NEAR(normalized[0], 0.1, 1e-12);
    EXPECT_NEAR(normalized[1], 0.0, 1e-12);

    // Fisheye: the normalised coordinates are the undistorted ones (the
    // mapped angle), the bearing looks sideways at theta = r.
    ASSERT_TRUE(observationDirections(calibration(CentralCameraProjection::Equidistant), {60 + 100 * kPi / 2, 40},
                                      &normalized, &bearing));
    EXPECT_NEAR(normalized[0], kPi / 2, 1e-9);
    EXPECT_NEAR(bearing[0], 1.0, 1e-9);
    EXPECT_NEAR(bearing[2], 0.0, 1e-9);

    MetashapeFrameCalibration no_focal = calibration(CentralCameraProjection::Frame);
    no_focal.f = 0.0;
    normalized = {-1, -1};
    bearing = {0, 0, 1};
    EXPECT_FALSE(observationDirections(no_focal, {70, 60}, &normalized, &bearing));
    EXPECT_EQ(normalized, (std::array<double, 2>{-1, -1}));
    EXPECT_EQ(bearing, (std::array<double, 3>{0, 0, 1}));

    // A frame bearing that lies in the image plane is a broken invariant: a
    // focal length of 1e-9 puts this pixel 1e15 focal lengths off the axis.
    MetashapeFrameCalibration tiny = calibration(CentralCameraProjection::Frame);
    tiny.f = 1e-9;
    EXPECT_EQ(failedCondition([&] { observationDirections(tiny, {60 + 1e6, 40}, &normalized, &bearing); }),
              "(*unit_bearing)[2] > 1e-12");
}

TEST(CameraInsertionPoseTest, PrincipalPointConversions) {
    struct Case {
        std::int32_t width;
        std::int32_t height;
        double corner_cx;
        double corner_cy;
        double centred_cx;
        double centred_cy;
    };
    const Case cases[] = {{120, 80, 60, 40, 0, 0}, {121, 81, 61.5, 39, 1, -1.5}, {0, 0, 3, 4, 3, 4}};
    for (const Case& c : cases) {
        MetashapeFrameCalibration corner = calibration(CentralCameraProjection::Frame);
        corner.width = c.width;
        corner.height = c.height;
        corner.cx = c.corner_cx;
        corner.cy = c.corner_cy;
        const MetashapeFrameCalibration centred = withCentredPrincipalPoint(corner);
        EXPECT_EQ(centred.cx, c.centred_cx) << c.width;
        EXPECT_EQ(centred.cy, c.centred_cy) << c.width;
        EXPECT_EQ(centred.f, corner.f);
        const MetashapeFrameCalibration back = withCornerPrincipalPoint(centred);
        EXPECT_EQ(back.cx, c.corner_cx) << c.width;
        EXPECT_EQ(back.cy, c.corner_cy) << c.width;
    }
}

TEST(CameraInsertionPoseTest, PercentileTakesTheFloorIndex) {
    struct Case {
        std::vector<double> values;
        double p;
        double expected;
    };
    const Case cases[] = {
        {{3, 1, 2}, 0.5, 2},
        {{3, 1, 2}, 0.95, 2},  // index floor(1.9) = 1
        {{3, 1, 2}, 1.0, 3},
        {{3, 1, 2}, 0.0, 1},
        {{4, 1, 3, 2}, 0.5, 2},  // the median of four is the second smallest
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.95, 9},
        {{}, 0.5, -1},
        {{}, 7.0, -1},
        {{5}, 1.0, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percentile(c.values, c.p), c.expected) << c.values.size() << " values at " << c.p;
    }
    for (const double bad : {1.5, -0.5, kNaN}) {
        EXPECT_EQ(failedCondition([&] { percentile({1, 2, 3}, bad); }), "index < values.size()") << bad;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
