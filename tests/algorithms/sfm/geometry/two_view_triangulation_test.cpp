#include "algorithms/sfm/geometry/opencv_adapter/two_view_triangulation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "algorithms/sfm/triangulation_scene.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

using sfm::testing::worldToCameraMatrix;
using test_support::SceneCamera;
using test_support::SceneOptions;
using test_support::Vec3;

using Matrix34 = std::array<double, 12>;

// Camera b's world-to-camera matrix expressed in camera a's frame:
// [R_b^T R_a | R_b^T (C_a - C_b)].
Matrix34 relativeExtrinsics(const SceneCamera& a, const SceneCamera& b) {
    const Matrix34 eb = worldToCameraMatrix(b);
    const auto& ra = a.camera_to_world;
    Matrix34 m{};
    for (std::size_t row = 0; row < 3; ++row) {
        for (std::size_t col = 0; col < 3; ++col) {
            m[row * 4 + col] = eb[row * 4] * ra[col] + eb[row * 4 + 1] * ra[3 + col] + eb[row * 4 + 2] * ra[6 + col];
        }
        m[row * 4 + 3] =
            eb[row * 4] * a.centre.x + eb[row * 4 + 1] * a.centre.y + eb[row * 4 + 2] * a.centre.z + eb[row * 4 + 3];
    }
    return m;
}

ProjectionMatrix withIntrinsics(const Matrix34& e, double f, double cx, double cy) {
    ProjectionMatrix p{};
    for (std::size_t k = 0; k < 4; ++k) {
        p[k] = f * e[k] + cx * e[8 + k];
        p[4 + k] = f * e[4 + k] + cy * e[8 + k];
        p[8 + k] = e[8 + k];
    }
    return p;
}

const Matrix34 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

TEST(TriangulatePoints, SceneCorrespondencesLandOnTheTruthWithinTheNoise) {
    for (const double sigma : {0.0, 0.5}) {
        SceneOptions options;
        options.seed = 17;
        options.pixel_noise_sigma = sigma;
        options.dropout = 0.0;
        const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
        const SceneCamera& a = scene.cameras[2];
        const SceneCamera& b = scene.cameras[4];
        const auto pixels = sfm::testing::observedPixels(scene);
        const std::vector<int> shared = sfm::testing::pointsSeenByAll(scene, {2, 4});
        ASSERT_GT(shared.size(), 50U);

        // Camera a's frame as the world, so that z is the depth in view a.
        const ProjectionMatrix pa = withIntrinsics(kIdentity, a.focal_px, a.cx, a.cy);
        const ProjectionMatrix pb = withIntrinsics(relativeExtrinsics(a, b), b.focal_px, b.cx, b.cy);
        std::vector<std::array<double, 2>> points_a;
        std::vector<std::array<double, 2>> points_b;
        for (const int p : shared) {
            points_a.push_back(pixels.at({2, p}));
            points_b.push_back(pixels.at({4, p}));
        }
        const TriangulationResult result = triangulatePoints(pa, pb, points_a, points_b);
        ASSERT_EQ(result.points.size(), shared.size());
        EXPECT_EQ(result.triangulated_count, shared.size());
        EXPECT_EQ(result.positive_depth_count, shared.size());
        ASSERT_EQ(result.reprojection_errors.size(), shared.size());
        for (std::size_t i = 0; i < shared.size(); ++i) {
            const Vec3& world = scene.points[static_cast<std::size_t>(shared[i])].position;
            const Vec3 truth = test_support::worldToCameraPoint(a, world);
            const double depth_b = test_support::worldToCameraPoint(b, world).z;
            const double angle = sfm::testing::rayAngleDeg(world, a.centre, b.centre) * 3.141592653589793 / 180.0;
            // A pixel of noise moves the point by about depth / f across the
            // ray and by that over sin(angle) along it.
            const double bound = 5.0 * sigma * (truth.z + depth_b) / (a.focal_px * std::sin(angle)) + 1e-7;
            EXPECT_LT(sfm::testing::distance(result.points[i], truth), bound) << "sigma " << sigma << " point " << i;
        }
        if (sigma == 0.0) {
            EXPECT_LT(result.p95_reprojection_error, 1e-6);
        } else {
            EXPECT_GT(result.median_reprojection_error, 0.0);
            EXPECT_LT(result.median_reprojection_error, sigma);
        }
    }
}

TEST(TriangulatePoints, DegeneratePointsStayButLoseTheirError) {
    // Camera b is camera a moved one unit along x; both identity intrinsics.
    const ProjectionMatrix pa = kIdentity;
    const ProjectionMatrix pb{1, 0, 0, -1, 0, 1, 0, 0, 0, 0, 1, 0};
    const auto project = [](const ProjectionMatrix& p, double x, double y, double z) {
        const double d = p[8] * x + p[9] * y + p[10] * z + p[11];
        return std::array<double, 2>{(p[0] * x + p[1] * y + p[2] * z + p[3]) / d,
                                     (p[4] * x + p[5] * y + p[6] * z + p[7]) / d};
    };
    // In front, behind, in front.
    const std::array<std::array<double, 3>, 3> truth{{{0.2, -0.1, 4.0}, {0.3, 0.2, -5.0}, {-0.4, 0.1, 6.0}}};
    std::vector<std::array<double, 2>> in_a;
    std::vector<std::array<double, 2>> in_b;
    for (const auto& x : truth) {
        in_a.push_back(project(pa, x[0], x[1], x[2]));
        in_b.push_back(project(pb, x[0], x[1], x[2]));
    }
    const TriangulationResult result = triangulatePoints(pa, pb, in_a, in_b);
    ASSERT_EQ(result.points.size(), 3U);
    EXPECT_EQ(result.triangulated_count, 3U);
    EXPECT_EQ(result.positive_depth_count, 2U);
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(result.points[i][k], truth[i][k], 1e-9) << i;
        }
    }
    ASSERT_EQ(result.reprojection_errors.size(), 2U);
    EXPECT_LT(result.reprojection_errors[0], 1e-9);
    EXPECT_LT(result.reprojection_errors[1], 1e-9);

    // The same pixel in both views of a pure translation: no parallax, the
    // point lies at infinity (w = 0).
    const TriangulationResult infinite = triangulatePoints(pa, pb, {{0.0, 0.0}}, {{0.0, 0.0}});
    ASSERT_EQ(infinite.points.size(), 1U);
    EXPECT_EQ(infinite.triangulated_count, 1U);
    EXPECT_EQ(infinite.points[0][3], 0.0);
    EXPECT_FALSE(std::isfinite(infinite.points[0][2]));
    EXPECT_EQ(infinite.positive_depth_count, 0U);
    EXPECT_TRUE(infinite.reprojection_errors.empty());
    EXPECT_EQ(infinite.median_reprojection_error, 0.0);
    EXPECT_EQ(infinite.p95_reprojection_error, 0.0);
}

TEST(SummarizeReprojectionErrors, TakesTheFloorEntries) {
    const struct {
        const char* name;
        std::vector<double> errors;
        double median;
        double p95;
    } cases[] = {
        {"none", {}, 0.0, 0.0},
        {"one", {3.5}, 3.5, 3.5},
        // Sorted 0..9: median entry 5, 95th percentile entry min(9, 9).
        {"ten", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 5.0, 9.0},
        {"two", {2.0, 1.0}, 2.0, 2.0},
        // 21 values 0..20: floor(0.95 * 21) = 19.
        {"twenty-one", {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 10.0, 19.0},
    };
    for (const auto& c : cases) {
        double median = -1.0;
        double p95 = -1.0;
        summarizeReprojectionErrors(c.errors, &median, &p95);
        EXPECT_EQ(median, c.median) << c.name;
        EXPECT_EQ(p95, c.p95) << c.name;
    }
}

// Pixels of a two-view scene pair with known relative pose, and E = [t]x R.
struct RelativePair {
    std::vector<std::array<double, 2>> pixels_a;
    std::vector<std::array<double, 2>> pixels_b;
    std::array<double, 9> rotation{};
    std::array<double, 3> translation{};  // unit length
    std::array<double, 9> essential{};
    PinholeIntrinsics intrinsics;
};

RelativePair scenePair() {
    SceneOptions options;
    options.seed = 5;
    options.pixel_noise_sigma = 0.0;
    options.dropout = 0.0;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    const SceneCamera& a = scene.cameras[1];
    const SceneCamera& b = scene.cameras[3];
    const auto pixels = sfm::testing::observedPixels(scene);
    RelativePair pair;
    for (const int p : sfm::testing::pointsSeenByAll(scene, {1, 3})) {
        pair.pixels_a.push_back(pixels.at({1, p}));
        pair.pixels_b.push_back(pixels.at({3, p}));
    }
    const Matrix34 rel = relativeExtrinsics(a, b);
    const double norm = std::sqrt(rel[3] * rel[3] + rel[7] * rel[7] + rel[11] * rel[11]);
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) {
            pair.rotation[r * 3 + c] = rel[r * 4 + c];
        }
        pair.translation[r] = rel[r * 4 + 3] / norm;
    }
    const auto& t = pair.translation;
    const std::array<double, 9> skew{0, -t[2], t[1], t[2], 0, -t[0], -t[1], t[0], 0};
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 3; ++k) {
                sum += skew[r * 3 + k] * pair.rotation[k * 3 + c];
            }
            pair.essential[r * 3 + c] = sum;
        }
    }
    pair.intrinsics = PinholeIntrinsics{a.focal_px, a.cx, a.cy, 0.0, 0.0};
    return pair;
}

TEST(RecoverRelativePose, RecoversTheScenePairsPose) {
    const RelativePair pair = scenePair();
    ASSERT_GT(pair.pixels_a.size(), 50U);
    const RelativePoseRecovery result =
        recoverRelativePose(pair.essential, pair.pixels_a, pair.pixels_b, pair.intrinsics, pair.intrinsics);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.inlier_count, static_cast<int>(pair.pixels_a.size()));
    ASSERT_EQ(result.inliers.size(), pair.pixels_a.size());
    for (const std::uint8_t flag : result.inliers) {
        EXPECT_EQ(flag, 1);
    }
    // Single-precision normalised points limit the agreement.
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_NEAR(result.rotation[i], pair.rotation[i], 1e-5) << i;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(result.translation[i], pair.translation[i], 1e-5) << i;
    }
}

TEST(RecoverRelativePose, ReportsItsFailures) {
    const RelativePair pair = scenePair();
    std::vector<std::array<double, 2>> nine(pair.pixels_b.begin(), pair.pixels_b.begin() + 9);
    std::vector<std::array<double, 2>> ten(pair.pixels_a.begin(), pair.pixels_a.begin() + 10);
    const PinholeIntrinsics good = pair.intrinsics;
    PinholeIntrinsics zero_focal = good;
    zero_focal.f = 0.0;
    PinholeIntrinsics nan_focal = good;
    nan_focal.f = std::nan("");
    // Pure sideways translation and the same pixels in both views: every
    // point lies at infinity, beyond OpenCV's distance limit.
    const std::array<double, 9> sideways{0, 0, 0, 0, 0, -1, 0, 1, 0};
    std::vector<std::array<double, 2>> same(pair.pixels_a.begin(), pair.pixels_a.begin() + 20);
    const struct {
        const char* name;
        std::array<double, 9> essential;
        std::vector<std::array<double, 2>> a;
        std::vector<std::array<double, 2>> b;
        PinholeIntrinsics intrinsics_b;
        const char* error;
    } cases[] = {
        {"sizes differ, which wins over the focal length", pair.essential, ten, nine, zero_focal,
         "MISMATCHED_ARRAY_SIZES"},
        {"focal length 0 in image b", pair.essential, ten, ten, zero_focal, "INVALID_INTRINSICS"},
        {"focal length NaN in image b", pair.essential, ten, ten, nan_focal, "INVALID_INTRINSICS"},
        {"no point passes the cheirality test", sideways, same, same, good, "RECOVER_POSE_FAILED"},
        {"no correspondences", pair.essential, {}, {}, good, "RECOVER_POSE_FAILED"},
    };
    for (const auto& c : cases) {
        const RelativePoseRecovery result = recoverRelativePose(c.essential, c.a, c.b, good, c.intrinsics_b);
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(result.inlier_count, 0) << c.name;
        EXPECT_TRUE(result.inliers.empty()) << c.name;
    }
}

TEST(PinholeCameraMatrix, PlacesFocalLengthAndPrincipalPoint) {
    const std::array<double, 9> expected{1000, 0, 640, 0, 1000, 360, 0, 0, 1};
    EXPECT_EQ(pinholeCameraMatrix(PinholeIntrinsics{1000.0, 640.0, 360.0, 0.3, -0.1}), expected);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::geometry
