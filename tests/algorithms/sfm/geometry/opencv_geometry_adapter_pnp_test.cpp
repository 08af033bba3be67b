#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "pnp_test_support.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

using pnp_test::centreError;
using pnp_test::makePnpCase;
using pnp_test::PnpCase;
using pnp_test::rotationErrorDegrees;

OpenCvPnpConfig sceneSettings(bool use_epnp, bool refine) {
    OpenCvPnpConfig config;
    config.reprojection_error_px = 2.0;
    config.confidence = 0.999;
    config.min_inliers = 6;
    config.max_iterations = 1000;
    config.seed = 2391;
    config.use_epnp = use_epnp;
    config.refine_with_inliers = refine;
    return config;
}

std::array<double, 12> asPose(const OpenCvPnpResult& r) {
    std::array<double, 12> pose{};
    for (int column = 0; column < 3; ++column) {
        for (int row = 0; row < 3; ++row) {
            pose[static_cast<std::size_t>(3 * column + row)] = r.rotation[static_cast<std::size_t>(3 * row + column)];
        }
    }
    pose[9] = r.center[0];
    pose[10] = r.center[1];
    pose[11] = r.center[2];
    return pose;
}

void expectCountersAddUp(const OpenCvPnpResult& r) {
    EXPECT_TRUE(r.returned_pose_checked);
    EXPECT_EQ(r.verified_count + r.nonpositive_depth + r.nonfinite + r.reprojection_outliers, r.support_input_count);
    EXPECT_EQ(r.verified_count, static_cast<std::uint64_t>(r.inlier_count));
    EXPECT_EQ(r.inliers.size(), static_cast<std::size_t>(r.inlier_count));
    EXPECT_LE(r.retained_mask_count, r.ransac_mask_count);
}

TEST(OpenCvPnpWrappers, RecoverTheHeldOutCameraOnPixelsAndRays) {
    const PnpCase c = makePnpCase(0.3);
    const test_support::SceneCamera& camera = c.scene.cameras[static_cast<std::size_t>(c.camera)];
    PinholeIntrinsics intrinsics;
    intrinsics.f = camera.focal_px;
    intrinsics.cx = camera.cx;
    intrinsics.cy = camera.cy;
    for (const bool use_epnp : {false, true}) {
        for (const bool refine : {false, true}) {
            SCOPED_TRACE(testing::Message() << use_epnp << refine);
            const OpenCvPnpConfig settings = sceneSettings(use_epnp, refine);
            const OpenCvPnpResult pixels = solveOpenCvPnpRansacPinhole(c.points_3d(), c.pixels(), intrinsics, settings);
            const OpenCvPnpResult rays =
                solveOpenCvPnpRansacNormalized(c.points_3d(), c.rays, settings, camera.focal_px);
            for (const OpenCvPnpResult* r : {&pixels, &rays}) {
                ASSERT_EQ(r->error_code, "");
                EXPECT_LT(rotationErrorDegrees(asPose(*r), c.true_pose), 0.1);
                EXPECT_LT(centreError(asPose(*r), c.true_pose), 0.01 * c.scene_size);
                EXPECT_EQ(r->refinement_attempted, refine);
                EXPECT_EQ(r->support_input_count, c.rays.size());
                expectCountersAddUp(*r);
                int wrong = 0;
                for (const std::int32_t index : r->inliers) {
                    wrong += c.correspondences.outlier[static_cast<std::size_t>(index)];
                }
                EXPECT_EQ(wrong, 0);
            }
            EXPECT_EQ(pixels.gate_solver_units, 2.0);
            EXPECT_NEAR(rays.gate_solver_units, 2.0 / camera.focal_px, 1e-15);
        }
    }
}

TEST(OpenCvPnpWrappers, InputChecksInTheirOrder) {
    const std::vector<Point3> points{{0, 0, 5}, {1, 0, 5}, {0, 1, 6}, {1, 1, 4}, {2, 1, 5}, {1, 2, 7}};
    const std::vector<Point2> rays{{0, 0}, {0.2, 0}, {0, 0.16}, {0.25, 0.25}, {0.4, 0.2}, {0.14, 0.28}};
    const auto first = [](const auto& v, std::size_t n) {
        return std::vector<typename std::decay_t<decltype(v)>::value_type>(v.begin(), v.begin() + static_cast<long>(n));
    };
    PinholeIntrinsics intrinsics;
    intrinsics.f = 300.0;
    const OpenCvPnpConfig settings = sceneSettings(true, true);
    struct Case {
        const char* name;
        std::vector<Point3> points;
        std::vector<Point2> observations;
        const char* code;
    };
    std::vector<Point3> infinite_point = points;
    infinite_point[5][0] = std::numeric_limits<double>::infinity();
    std::vector<Point2> nan_ray = rays;
    nan_ray[2][1] = std::nan("");
    const Case cases[] = {
        {"3 and 3", first(points, 3), first(rays, 3), "NOT_ENOUGH_POINTS"},
        {"3 and 5", first(points, 3), first(rays, 5), "NOT_ENOUGH_POINTS"},
        {"4 and 5", first(points, 4), first(rays, 5), "MISMATCHED_ARRAY_SIZES"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(solveOpenCvPnpRansacPinhole(c.points, c.observations, intrinsics, settings).error_code, c.code)
            << c.name;
        EXPECT_EQ(solveOpenCvPnpRansacNormalized(c.points, c.observations, settings, 300.0).error_code, c.code)
            << c.name;
    }
    const OpenCvPnpResult ray_first = solveOpenCvPnpRansacNormalized(infinite_point, nan_ray, settings, 300.0);
    EXPECT_EQ(ray_first.error_code, "NON_FINITE_NORMALIZED_RAY");
    EXPECT_FALSE(ray_first.returned_pose_checked);
    EXPECT_EQ(solveOpenCvPnpRansacNormalized(infinite_point, rays, settings, 300.0).error_code, "NON_FINITE_3D_POINT");
}

TEST(OpenCvPnpWrappers, NormalizedThresholdIsThePixelThresholdOverTheFocalLength) {
    const PnpCase c = makePnpCase(0.1);
    OpenCvPnpConfig settings = sceneSettings(true, false);
    settings.reprojection_error_px = 4.0;
    EXPECT_EQ(solveOpenCvPnpRansacNormalized(c.points_3d(), c.rays, settings, 800.0).gate_solver_units, 0.005);
    // Without a usable focal length the threshold is taken as it is.
    EXPECT_EQ(solveOpenCvPnpRansacNormalized(c.points_3d(), c.rays, settings, 0.0).gate_solver_units, 4.0);
}

TEST(PnpSupportRevalidation, EachCorrespondenceIsVerifiedOrRejectedForOneCause) {
    // Camera at the origin looking along +z, f 100, principal point (50, 40),
    // k1 0.1: (x, y, z) images at 50 + 100 x/z (1 + 0.1 r^2), 40 + ...
    PinholeIntrinsics intrinsics;
    intrinsics.f = 100.0;
    intrinsics.cx = 50.0;
    intrinsics.cy = 40.0;
    intrinsics.k1 = 0.1;
    const double radial = 1.0 + 0.1 * 0.25;  // r = 0.5
    const std::vector<Point3> points{
        {0, 0, 2},   // 0: exact, RANSAC inlier
        {1, 0, 2},   // 1: exact with distortion, RANSAC outlier -> inlier, not retained
        {0, 0, 2},   // 2: observed 3 px off -> reprojection outlier although RANSAC kept it
        {0, 0, -2},  // 3: behind
        {0, 0, 0},   // 4: at the centre: depth 0
        {0, 0, 2},   // 5: NaN observation
    };
    const std::vector<Point2> observations{{50, 40}, {50 + 50 * radial, 40}, {53, 40}, {50, 40},
                                           {50, 40}, {std::nan(""), 40}};
    struct Case {
        const char* name;
        std::int32_t minimum;
        bool nan_pose;
        const char* code;
        std::vector<std::int32_t> inliers;
        std::uint64_t retained;
        std::uint64_t behind;
        std::uint64_t nonfinite;
        std::uint64_t outliers;
    };
    const Case cases[] = {
        {"verified", 2, false, "", {0, 1}, 1, 2, 1, 1},
        {"too few", 3, false, "INSUFFICIENT_RETURNED_POSE_INLIERS", {0, 1}, 1, 2, 1, 1},
        {"nan pose", 0, true, "NON_FINITE_PNP_POSE", {}, 0, 0, 6, 0},
    };
    for (const Case& c : cases) {
        OpenCvPnpResult result;
        result.inliers = {0, 2, 3};
        result.error_code = "STALE";
        if (c.nan_pose) {
            result.rotation[4] = std::nan("");
        }
        revalidatePnpSupport(points, observations, intrinsics, c.minimum, result, 2.0);
        EXPECT_EQ(result.error_code, c.code) << c.name;
        EXPECT_EQ(result.inliers, c.inliers) << c.name;
        EXPECT_EQ(result.ransac_mask_count, 3U) << c.name;
        EXPECT_EQ(result.retained_mask_count, c.retained) << c.name;
        EXPECT_EQ(result.nonpositive_depth, c.behind) << c.name;
        EXPECT_EQ(result.nonfinite, c.nonfinite) << c.name;
        EXPECT_EQ(result.reprojection_outliers, c.outliers) << c.name;
        EXPECT_EQ(result.gate_solver_units, 2.0) << c.name;
        expectCountersAddUp(result);
    }
    // No inlier at all fails even with a minimum of 0.
    OpenCvPnpResult none;
    none.center = {0, 0, 10};
    revalidatePnpSupport(points, observations, intrinsics, 0, none, 2.0);
    EXPECT_EQ(none.error_code, "INSUFFICIENT_RETURNED_POSE_INLIERS");

    OpenCvPnpResult repeated;
    repeated.inliers = {0, 0};
    EXPECT_NE(test_support::failedCondition(
                  [&] { revalidatePnpSupport(points, observations, intrinsics, 0, repeated, 2.0); }),
              "");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::geometry
