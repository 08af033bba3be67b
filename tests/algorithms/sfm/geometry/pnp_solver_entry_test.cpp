#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/geometry/pnp_solver.h"
#include "pnp_test_support.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

using pnp_test::centreError;
using pnp_test::makePnpCase;
using pnp_test::PnpCase;
using pnp_test::rotationErrorDegrees;
using pnp_test::sceneConfig;
using pnp_test::toCamera;

// The scene of these tests: a 1200 px lens with 0.5 px noise and 20 %
// outliers, fine enough for the unrefined bearing P3P pose as well.
const PnpCase& entryCase() {
    static const PnpCase c = makePnpCase(0.2, 7, 120, 1200.0);
    return c;
}

const test_support::SceneCamera& entryCamera() {
    return entryCase().scene.cameras[static_cast<std::size_t>(entryCase().camera)];
}

PinholeIntrinsics entryIntrinsics() {
    PinholeIntrinsics intrinsics;
    intrinsics.f = entryCamera().focal_px;
    intrinsics.cx = entryCamera().cx;
    intrinsics.cy = entryCamera().cy;
    return intrinsics;
}

MetashapeFrameCalibration entryCalibration(CentralCameraProjection projection) {
    MetashapeFrameCalibration calibration;
    calibration.projection = projection;
    calibration.width = entryCamera().width;
    calibration.height = entryCamera().height;
    calibration.f = entryCamera().focal_px;
    // Principal point relative to the image centre.
    calibration.cx = entryCamera().cx - 0.5 * entryCamera().width;
    calibration.cy = entryCamera().cy - 0.5 * entryCamera().height;
    return calibration;
}

// Every available solver through every entry form that serves it finds the
// held-out camera; the OpenCV and owned solvers refine their pose, the
// bearing P3P leaves it to the bundle adjustment (a minimal-sample bound).
TEST(PnpSolverEntryPoints, EveryAvailableSolverFindsTheHeldOutCameraInEveryForm) {
    const PnpCase& c = entryCase();
    const double focal = entryCamera().focal_px;
    for (const std::int32_t value : {0, 1, 2, 3, 4, 5}) {
        const auto solver = static_cast<PnpSolver>(value);
        ASSERT_TRUE(pnpSolverAvailable(solver));
        PnpSolverConfig config = sceneConfig(solver);
        config.maximum_workers = 4;
        const double rotation_bound = solver == PnpSolver::OpenGvKneip ? 0.3 : 0.1;
        const PnpSolverResult results[] = {
            solvePnpRansacNormalized(c.points_3d(), c.rays, config, {}, focal),
            solvePnpRansacBearings(c.points_3d(), c.bearings, config, {}, focal),
            solvePnpRansacPinhole(c.points_3d(), c.pixels(), config, {}, entryIntrinsics()),
            solvePnpRansacFrameCalibration(c.points_3d(), c.pixels(), entryCalibration(CentralCameraProjection::Frame),
                                           config, {}),
        };
        for (int form = 0; form < 4; ++form) {
            const PnpSolverResult& result = results[form];
            SCOPED_TRACE(testing::Message() << toString(solver) << " form " << form);
            ASSERT_EQ(result.error_code, "");
            EXPECT_EQ(result.solver, solver);
            EXPECT_LT(rotationErrorDegrees(result.pose, c.true_pose), rotation_bound);
            EXPECT_LT(centreError(result.pose, c.true_pose), 0.01 * c.scene_size);
            EXPECT_GT(result.solver_seconds, 0.0);
            int wrong = 0;
            for (const std::int32_t index : result.inliers) {
                wrong += c.correspondences.outlier[static_cast<std::size_t>(index)];
            }
            EXPECT_EQ(wrong, 0);
            if (value <= 2) {
                EXPECT_EQ(result.iterations, -1);
                EXPECT_TRUE(result.returned_pose_checked);
            }
        }
    }
}

TEST(PnpSolverEntryPoints, ResultsDoNotDependOnTheThreadCount) {
    const PnpCase& c = entryCase();
    for (const PnpSolver solver : {PnpSolver::OpenCvOwnedParallel, PnpSolver::OpenCvEpnp, PnpSolver::OpenGvKneip}) {
        PnpSolverConfig config = sceneConfig(solver);
        config.maximum_workers = 1;
        const PnpSolverResult one = solvePnpRansacNormalized(c.points_3d(), c.rays, config, {}, entryCamera().focal_px);
        config.maximum_workers = 8;
        const PnpSolverResult eight =
            solvePnpRansacNormalized(c.points_3d(), c.rays, config, {}, entryCamera().focal_px);
        EXPECT_EQ(one.pose, eight.pose) << toString(solver);
        EXPECT_EQ(one.inliers, eight.inliers) << toString(solver);
        EXPECT_EQ(one.sample_ordered_hash, eight.sample_ordered_hash) << toString(solver);
    }
}

TEST(PnpSolverEntryPoints, DispatchAndItsOwnCodes) {
    const PnpCase& c = entryCase();
    const double focal = entryCamera().focal_px;
    std::vector<CorrespondenceEvidence> fiducial(c.rays.size());
    for (std::size_t i = 0; i < fiducial.size(); i += 5) {
        if (c.correspondences.outlier[i] == 0) {
            fiducial[i] = {CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 1 + i % 3};
        }
    }
    const std::vector<CorrespondenceEvidence> unit(c.rays.size());
    // One bearing turned to exactly z = 1e-12 (x carries the rest).
    std::vector<Point3> edge = c.bearings;
    edge[3] = {1.0, 0.0, 1e-12};

    struct Case {
        const char* name;
        int form;  // 0 normalized, 1 bearings
        PnpSolver solver;
        const std::vector<CorrespondenceEvidence>* evidence;
        const std::vector<Point3>* bearings;
        const char* code;
        PnpSolver reported;
    };
    const Case cases[] = {
        {"gao on rays", 0, PnpSolver::OpenGvGao, nullptr, nullptr, "OPENGV_METHOD_UNAVAILABLE", PnpSolver::OpenGvGao},
        {"weighted epnp of opengv on rays", 0, PnpSolver::OpenGvEpnp, &fiducial, nullptr, "OPENGV_METHOD_UNAVAILABLE",
         PnpSolver::OpenGvEpnp},
        {"gao on bearings", 1, PnpSolver::OpenGvGao, &unit, nullptr, "OPENGV_METHOD_UNAVAILABLE", PnpSolver::OpenGvGao},
        {"weighted gao on bearings", 1, PnpSolver::OpenGvGao, &fiducial, nullptr, "PNP_FAILED", PnpSolver::OpenGvGao},
        {"poselib on rays", 0, PnpSolver::PoseLibDing, nullptr, nullptr, "POSELIB_NOT_AVAILABLE",
         PnpSolver::PoseLibDing},
        {"poselib on bearings", 1, PnpSolver::PoseLibDing, nullptr, nullptr, "POSELIB_NOT_AVAILABLE",
         PnpSolver::PoseLibDing},
        {"weighted current on rays", 0, PnpSolver::OpenCvCurrent, &fiducial, nullptr, "", PnpSolver::OpenCvOwnedSerial},
        {"weighted poselib on rays", 0, PnpSolver::PoseLibDing, &fiducial, nullptr, "", PnpSolver::OpenCvOwnedSerial},
        {"weighted parallel on bearings", 1, PnpSolver::OpenCvOwnedParallel, &fiducial, nullptr, "",
         PnpSolver::OpenCvOwnedSerial},
        {"unit evidence with epnp", 0, PnpSolver::OpenCvEpnp, &unit, nullptr, "", PnpSolver::OpenCvEpnp},
        {"z at 1e-12", 1, PnpSolver::OpenCvOwnedSerial, nullptr, &edge, "FULL_SPHERE_BEARINGS_REQUIRE_CENTRAL_PNP",
         PnpSolver::OpenCvOwnedSerial},
        {"weighted, z at 1e-12", 1, PnpSolver::OpenCvCurrent, &fiducial, &edge,
         "WEIGHTED_FULL_SPHERE_PNP_REQUIRES_OWNED_CENTRAL_SOLVER", PnpSolver::OpenCvCurrent},
        {"kneip takes z at 1e-12", 1, PnpSolver::OpenGvKneip, nullptr, &edge, "", PnpSolver::OpenGvKneip},
        {"weighted kneip takes z at 1e-12", 1, PnpSolver::OpenGvKneip, &fiducial, &edge, "", PnpSolver::OpenGvKneip},
    };
    for (const Case& k : cases) {
        PnpSolverConfig config = sceneConfig(k.solver);
        config.max_iterations = 200;
        config.owned_epnp_use_opencv_symmetric_mtm = k.solver == PnpSolver::OpenCvOwnedParallel;
        const std::span<const CorrespondenceEvidence> evidence =
            k.evidence != nullptr ? std::span<const CorrespondenceEvidence>(*k.evidence)
                                  : std::span<const CorrespondenceEvidence>();
        const PnpSolverResult result =
            k.form == 0 ? solvePnpRansacNormalized(c.points_3d(), c.rays, config, evidence, focal)
                        : solvePnpRansacBearings(c.points_3d(), k.bearings != nullptr ? *k.bearings : c.bearings,
                                                 config, evidence, focal);
        EXPECT_EQ(result.error_code, k.code) << k.name;
        EXPECT_EQ(result.solver, k.reported) << k.name;
        EXPECT_GT(result.solver_seconds, 0.0) << k.name;
        if (std::string(k.code) == "") {
            EXPECT_LT(rotationErrorDegrees(result.pose, c.true_pose), 0.3) << k.name;
        } else if (std::string(k.code) == "PNP_FAILED") {
            EXPECT_EQ(result.iterations, 200) << k.name;
            EXPECT_EQ(result.hypotheses, 0) << k.name;
        } else {
            EXPECT_EQ(result.pose, PnpSolverResult{}.pose) << k.name;
            EXPECT_TRUE(result.inliers.empty()) << k.name;
        }
    }
    // No correspondences pass the checks; the back end reports.
    EXPECT_EQ(solvePnpRansacNormalized({}, {}, sceneConfig(PnpSolver::OpenGvKneip), {}, focal).error_code,
              "NOT_ENOUGH_POINTS");
}

TEST(PnpSolverEntryPoints, PinholePixelsBecomeRaysUnlessOpenCvTakesThemAsTheyAre) {
    const PnpCase& c = entryCase();
    const PinholeIntrinsics intrinsics = entryIntrinsics();
    std::vector<Point2> rays;
    for (const Point2& p : c.pixels()) {
        rays.push_back({(p[0] - intrinsics.cx) / intrinsics.f, (p[1] - intrinsics.cy) / intrinsics.f});
    }
    const PnpSolverConfig owned = sceneConfig(PnpSolver::OpenCvOwnedSerial);
    const PnpSolverResult from_pixels = solvePnpRansacPinhole(c.points_3d(), c.pixels(), owned, {}, intrinsics);
    const PnpSolverResult from_rays = solvePnpRansacNormalized(c.points_3d(), rays, owned, {}, intrinsics.f);
    EXPECT_EQ(from_pixels.pose, from_rays.pose);
    EXPECT_EQ(from_pixels.inliers, from_rays.inliers);

    // OpenCV's own path sees the pixels, so its gate is in pixels.
    const PnpSolverResult opencv =
        solvePnpRansacPinhole(c.points_3d(), c.pixels(), sceneConfig(PnpSolver::OpenCvIterative), {}, intrinsics);
    EXPECT_EQ(opencv.gate_solver_units, 2.0);

    // Radial distortion inverted in 12 fixed-point steps: pixels distorted
    // with k1, k2 give the same pose as their undistorted rays.
    PinholeIntrinsics distorted = intrinsics;
    distorted.k1 = -0.05;
    distorted.k2 = 0.01;
    std::vector<Point2> distorted_pixels;
    for (const Point2& r : rays) {
        const double r2 = r[0] * r[0] + r[1] * r[1];
        const double d = 1.0 + distorted.k1 * r2 + distorted.k2 * r2 * r2;
        distorted_pixels.push_back({distorted.cx + distorted.f * r[0] * d, distorted.cy + distorted.f * r[1] * d});
    }
    const PnpSolverResult undistorted = solvePnpRansacPinhole(c.points_3d(), distorted_pixels, owned, {}, distorted);
    ASSERT_EQ(undistorted.error_code, "");
    EXPECT_LT(rotationErrorDegrees(undistorted.pose, from_rays.pose), 1e-3);

    // A pixel where 1 + k1 r^2 vanishes cannot be inverted.
    PinholeIntrinsics singular = intrinsics;
    singular.k1 = -1.0;
    std::vector<Point2> pixels = c.pixels();
    pixels[4] = {intrinsics.cx + intrinsics.f, intrinsics.cy};  // r = 1
    const PnpSolverResult failed = solvePnpRansacPinhole(c.points_3d(), pixels, owned, {}, singular);
    EXPECT_EQ(failed.error_code, "PINHOLE_UNDISTORT_FAILED");
    EXPECT_EQ(failed.solver_seconds, 0.0);
}

TEST(PnpSolverEntryPoints, FisheyeCalibrationsSolveOnBearingsAllAroundTheCamera) {
    // Exact equidistant fisheye pixels of the scene points, one of them
    // behind the image plane (theta above 90 degrees).
    const PnpCase& c = entryCase();
    MetashapeFrameCalibration calibration = entryCalibration(CentralCameraProjection::Equidistant);
    calibration.f = 300.0;
    std::vector<Point3> points;
    std::vector<Point2> pixels;
    const auto add = [&](const Point3& world) {
        const Point3 x = toCamera(c.true_pose, world);
        const double r = std::hypot(x[0], x[1]);
        const double theta = std::atan2(r, x[2]);
        points.push_back(world);
        pixels.push_back({0.5 * calibration.width + calibration.cx + calibration.f * x[0] / r * theta,
                          0.5 * calibration.height + calibration.cy + calibration.f * x[1] / r * theta});
    };
    for (std::size_t i = 0; i < c.rays.size() && points.size() < 60; ++i) {
        if (c.correspondences.outlier[i] == 0) {
            add(c.points_3d()[i]);
        }
    }
    // Behind the camera: its centre minus a little of the viewing direction
    // plus a sideways offset.
    const auto& p = c.true_pose;
    add({p[9] - 0.5 * p[2] + 2.0 * p[0], p[10] - 0.5 * p[5] + 2.0 * p[3], p[11] - 0.5 * p[8] + 2.0 * p[6]});

    std::vector<CorrespondenceEvidence> fiducial(points.size());
    fiducial[0] = {CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 1};
    struct Case {
        PnpSolver solver;
        bool weighted;
        const char* code;
        PnpSolver reported;
    };
    const Case cases[] = {
        {PnpSolver::OpenCvCurrent, false, "", PnpSolver::OpenGvKneip},
        {PnpSolver::OpenCvOwnedSerial, false, "FULL_SPHERE_BEARINGS_REQUIRE_CENTRAL_PNP", PnpSolver::OpenCvOwnedSerial},
        {PnpSolver::OpenCvOwnedSerial, true, "WEIGHTED_FULL_SPHERE_PNP_REQUIRES_OWNED_CENTRAL_SOLVER",
         PnpSolver::OpenCvOwnedSerial},
    };
    for (const Case& k : cases) {
        const std::span<const CorrespondenceEvidence> evidence =
            k.weighted ? std::span<const CorrespondenceEvidence>(fiducial) : std::span<const CorrespondenceEvidence>();
        const PnpSolverResult result =
            solvePnpRansacFrameCalibration(points, pixels, calibration, sceneConfig(k.solver), evidence);
        EXPECT_EQ(result.error_code, k.code) << toString(k.solver);
        EXPECT_EQ(result.solver, k.reported) << toString(k.solver);
        if (std::string(k.code).empty()) {
            EXPECT_EQ(result.inlier_count, static_cast<int>(points.size()));
            EXPECT_LT(rotationErrorDegrees(result.pose, c.true_pose), 1e-3);
        }
    }
}

TEST(PnpSolverEntryPoints, FrameCalibrationCodes) {
    const PnpCase& c = entryCase();
    const PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
    const MetashapeFrameCalibration frame = entryCalibration(CentralCameraProjection::Frame);
    MetashapeFrameCalibration no_focal = frame;
    no_focal.f = std::numeric_limits<double>::quiet_NaN();
    MetashapeFrameCalibration unknown = frame;
    unknown.projection = static_cast<CentralCameraProjection>(7);
    std::vector<Point2> nan_pixel = c.pixels();
    nan_pixel[6][0] = std::nan("");
    const std::vector<Point2> short_pixels(c.pixels().begin(), c.pixels().end() - 1);
    struct Case {
        const char* name;
        const MetashapeFrameCalibration* calibration;
        const std::vector<Point2>* pixels;
        const char* code;
    };
    const Case cases[] = {
        {"sizes", &frame, &short_pixels, "MISMATCHED_ARRAY_SIZES"},
        {"sizes before focal", &no_focal, &short_pixels, "MISMATCHED_ARRAY_SIZES"},
        {"focal", &no_focal, &c.pixels(), "INVALID_CALIBRATION"},
        {"projection", &unknown, &c.pixels(), "UNSUPPORTED_PROJECTION"},
        {"pixel", &frame, &nan_pixel, "UNDISTORT_FAILED"},
    };
    for (const Case& k : cases) {
        const PnpSolverResult result =
            solvePnpRansacFrameCalibration(c.points_3d(), *k.pixels, *k.calibration, config, {});
        EXPECT_EQ(result.error_code, k.code) << k.name;
        EXPECT_EQ(result.solver_seconds, 0.0) << k.name;
        EXPECT_EQ(result.solver, PnpSolver::OpenCvOwnedSerial) << k.name;
    }
}

TEST(PnpSolverEntryPoints, BrokenPreconditionsAreRuntimeChecks) {
    const std::vector<Point3> points{{0, 0, 5}, {1, 0, 5}, {0, 1, 6}, {1, 1, 4}, {2, 1, 5}, {1, 2, 7}};
    const std::vector<Point2> rays{{0, 0}, {0.2, 0}, {0, 0.16}, {0.25, 0.25}, {0.4, 0.2}, {0.14, 0.28}};
    std::vector<Point3> bearings;
    for (const Point2& r : rays) {
        bearings.push_back({r[0], r[1], 1.0});
    }
    const std::string normalized_condition =
        "points_3d.size() == normalized_rays.size() && config.min_inliers >= 0 && config.max_iterations > 0 && "
        "config.maximum_workers >= 1 && std::isfinite(config.reprojection_error_px) && "
        "config.reprojection_error_px > 0.0 && std::isfinite(config.confidence) && config.confidence > 0.0 && "
        "config.confidence < 1.0 && std::isfinite(focal_length_px) && focal_length_px > 0.0";
    struct Case {
        const char* name;
        void (*change)(PnpSolverConfig&);
        double focal;
    };
    const Case cases[] = {
        {"min inliers", [](PnpSolverConfig& c) { c.min_inliers = -1; }, 300.0},
        {"iterations", [](PnpSolverConfig& c) { c.max_iterations = 0; }, 300.0},
        {"workers", [](PnpSolverConfig& c) { c.maximum_workers = 0; }, 300.0},
        {"threshold", [](PnpSolverConfig& c) { c.reprojection_error_px = 0.0; }, 300.0},
        {"confidence", [](PnpSolverConfig& c) { c.confidence = 1.0; }, 300.0},
        {"focal", [](PnpSolverConfig&) {}, std::numeric_limits<double>::infinity()},
    };
    for (const Case& k : cases) {
        PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
        k.change(config);
        EXPECT_EQ(test_support::failedCondition([&] { solvePnpRansacNormalized(points, rays, config, {}, k.focal); }),
                  normalized_condition)
            << k.name;
        EXPECT_EQ(test_support::failedCondition([&] { solvePnpRansacBearings(points, bearings, config, {}, k.focal); }),
                  "points_3d.size() == unit_bearings.size()" + normalized_condition.substr(42))
            << k.name;
    }
    const PnpSolverConfig config = sceneConfig(PnpSolver::OpenCvOwnedSerial);
    std::vector<Point3> zero = bearings;
    zero[2] = {0, 0, 0};
    EXPECT_EQ(test_support::failedCondition([&] { solvePnpRansacBearings(points, zero, config, {}, 300.0); }),
              "std::isfinite(squared_norm) && squared_norm > 1e-12");
    const std::vector<CorrespondenceEvidence> short_evidence(3,
                                                             {CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 1});
    EXPECT_EQ(
        test_support::failedCondition([&] { solvePnpRansacNormalized(points, rays, config, short_evidence, 300.0); }),
        "evidence.size() == points_3d.size()");
    EXPECT_EQ(
        test_support::failedCondition([&] { solvePnpRansacBearings(points, bearings, config, short_evidence, 300.0); }),
        "evidence.size() == points_3d.size()");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::geometry
