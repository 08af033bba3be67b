#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include <opencv2/calib3d.hpp>

#include "algorithms/sfm/geometry/opencv_owned_epnp.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

struct Sample {
    std::array<cv::Point3f, 5> points{};
    std::array<cv::Point2f, 5> rays{};
};

// Rays of the points under X_cam = R(rvec) X + t.
Sample project(const std::array<cv::Point3f, 5>& points, const cv::Vec3d& rvec, const cv::Vec3d& t) {
    cv::Matx33d r;
    cv::Rodrigues(rvec, r);
    Sample sample;
    sample.points = points;
    for (std::size_t i = 0; i < 5; ++i) {
        const cv::Vec3d x = r * cv::Vec3d(points[i].x, points[i].y, points[i].z) + t;
        sample.rays[i] = cv::Point2f(static_cast<float>(x[0] / x[2]), static_cast<float>(x[1] / x[2]));
    }
    return sample;
}

Sample randomSample(std::mt19937_64& rng, cv::Vec3d& rvec, cv::Vec3d& t, double noise) {
    std::uniform_real_distribution<double> cube(-1.0, 1.0);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    std::array<cv::Point3f, 5> points{};
    for (auto& p : points) {
        p = cv::Point3f(static_cast<float>(cube(rng)), static_cast<float>(cube(rng)), static_cast<float>(cube(rng)));
    }
    rvec = cv::Vec3d(cube(rng), cube(rng), cube(rng));
    t = cv::Vec3d(0.3 * cube(rng), 0.3 * cube(rng), 4.0 + cube(rng));
    Sample sample = project(points, rvec, t);
    for (auto& ray : sample.rays) {
        ray.x += static_cast<float>(noise * gaussian(rng));
        ray.y += static_cast<float>(noise * gaussian(rng));
    }
    return sample;
}

TEST(OpenCvOwnedEpnp, HandCheckablePosesComeBackWithEitherDecomposition) {
    // Unit cube corners seen from 5 units along z: rays x/(z+5), y/(z+5)
    // for the identity, and the same scene turned 90 degrees about z, where
    // camera x = -world y and camera y = world x.
    const std::array<cv::Point3f, 5> points{cv::Point3f(0, 0, 0), cv::Point3f(1, 0, 0), cv::Point3f(0, 1, 0),
                                            cv::Point3f(0, 0, 1), cv::Point3f(1, 1, 1)};
    struct Case {
        cv::Vec3d rvec;
        cv::Vec3d t;
        std::array<cv::Point2f, 5> rays;
    };
    const Case cases[] = {
        {{0, 0, 0},
         {0, 0, 5},
         {cv::Point2f(0, 0), cv::Point2f(0.2F, 0), cv::Point2f(0, 0.2F), cv::Point2f(0, 0),
          cv::Point2f(1.0F / 6, 1.0F / 6)}},
        {{0, 0, CV_PI / 2},
         {0, 0, 5},
         {cv::Point2f(0, 0), cv::Point2f(0, 0.2F), cv::Point2f(-0.2F, 0), cv::Point2f(0, 0),
          cv::Point2f(-1.0F / 6, 1.0F / 6)}},
    };
    for (const Case& c : cases) {
        for (const bool symmetric : {false, true}) {
            OwnedEpnpPose pose;
            ASSERT_TRUE(solveOpenCvOwnedEpnp(points, c.rays, &pose, symmetric));
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(pose.rotation_vector[i], c.rvec[i], 1e-5) << symmetric;
                EXPECT_NEAR(pose.translation[i], c.t[i], 1e-5) << symmetric;
            }
        }
    }
}

TEST(OpenCvOwnedEpnp, MatchesOpenCvEpnpOnExactAndNoisySamples) {
    std::mt19937_64 rng(91);
    for (int trial = 0; trial < 200; ++trial) {
        cv::Vec3d rvec;
        cv::Vec3d t;
        const double noise = trial % 2 == 0 ? 0.0 : 0.002;
        const Sample sample = randomSample(rng, rvec, t, noise);
        cv::Mat cv_rvec;
        cv::Mat cv_t;
        ASSERT_TRUE(cv::solvePnP(sample.points, sample.rays, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), cv_rvec, cv_t,
                                 false, cv::SOLVEPNP_EPNP));
        OwnedEpnpPose svd;
        OwnedEpnpPose eigen;
        ASSERT_TRUE(solveOpenCvOwnedEpnp(sample.points, sample.rays, &svd, false));
        ASSERT_TRUE(solveOpenCvOwnedEpnp(sample.points, sample.rays, &eigen, true));
        for (int i = 0; i < 3; ++i) {
            // The SVD form is OpenCV's own arithmetic.
            EXPECT_NEAR(svd.rotation_vector[i], cv_rvec.at<double>(i), 1e-9) << trial;
            EXPECT_NEAR(svd.translation[i], cv_t.at<double>(i), 1e-9) << trial;
            if (noise == 0.0) {
                EXPECT_NEAR(svd.rotation_vector[i], rvec[i], 1e-4) << trial;
                EXPECT_NEAR(svd.translation[i], t[i], 1e-4) << trial;
                EXPECT_NEAR(eigen.rotation_vector[i], rvec[i], 1e-4) << trial;
                EXPECT_NEAR(eigen.translation[i], t[i], 1e-4) << trial;
            }
        }
    }
}

TEST(OpenCvOwnedEpnp, ReturnedPosePutsThePointsInFrontOfTheCamera) {
    // The null space fixes the control points only up to sign; whichever
    // sign the decomposition picks, the pose must face the points.
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 100; ++trial) {
        cv::Vec3d rvec;
        cv::Vec3d t;
        const Sample sample = randomSample(rng, rvec, t, 0.0);
        for (const bool symmetric : {false, true}) {
            OwnedEpnpPose pose;
            ASSERT_TRUE(solveOpenCvOwnedEpnp(sample.points, sample.rays, &pose, symmetric));
            cv::Matx33d r;
            cv::Rodrigues(cv::Vec3d(pose.rotation_vector[0], pose.rotation_vector[1], pose.rotation_vector[2]), r);
            EXPECT_NEAR(cv::determinant(r), 1.0, 1e-9);
            for (const cv::Point3f& p : sample.points) {
                const cv::Vec3d x = r * cv::Vec3d(p.x, p.y, p.z);
                EXPECT_GT(x[2] + pose.translation[2], 0.0) << trial;
            }
        }
    }
}

TEST(OpenCvOwnedEpnp, ApproximationSelectionKeepsTheLowerOnTiesAndNeverTakesNaN) {
    const double nan = std::nan("");
    struct Case {
        std::array<double, 3> errors;
        int expected;
    };
    const Case cases[] = {
        {{1.0, 1.0, 1.0}, 0}, {{2.0, 1.0, 1.0}, 1}, {{2.0, 1.0, 0.5}, 2}, {{1.0, 2.0, 0.5}, 2},
        {{1.0, nan, nan}, 0}, {{nan, 1.0, 2.0}, 0}, {{2.0, 1.0, nan}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OpenCvOwnedEpnp::selectApproximation(c.errors), c.expected)
            << c.errors[0] << " " << c.errors[1] << " " << c.errors[2];
    }
}

TEST(OpenCvOwnedEpnp, QrSolveStopsOnAColumnWithoutScaleAndLeavesTheSolution) {
    std::array<cv::Point3f, 5> points{};
    std::array<cv::Point2f, 5> rays{};
    for (int i = 0; i < 5; ++i) {
        points[static_cast<std::size_t>(i)] = cv::Point3f(static_cast<float>(i), static_cast<float>(i * i), 1.0F);
    }
    OpenCvOwnedEpnp solver(cv::Mat::eye(3, 3, CV_64F), cv::Mat(5, 1, CV_32FC3, points.data()),
                           cv::Mat(5, 1, CV_32FC2, rays.data()));
    // Column 1 is zero in rows 1 to 4; only the last row, which the scale
    // ignores, is not.
    double a[6 * 4] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 0, 0};
    double b[6] = {1, 2, 3, 4, 5, 6};
    double x[4] = {7, 8, 9, 10};
    solver.qr_solve(a, 6, 4, b, x);
    EXPECT_EQ(x[0], 7);
    EXPECT_EQ(x[1], 8);
    EXPECT_EQ(x[2], 9);
    EXPECT_EQ(x[3], 10);

    // A full-rank system is solved in the least-squares sense.
    double a2[6 * 4] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    double b2[6] = {1, 2, 3, 4, 0, 0};
    solver.qr_solve(a2, 6, 4, b2, x);
    EXPECT_NEAR(x[0], 1, 1e-12);
    EXPECT_NEAR(x[1], 2, 1e-12);
    EXPECT_NEAR(x[2], 3, 1e-12);
    EXPECT_NEAR(x[3], 4, 1e-12);
}

TEST(OpenCvOwnedEpnp, OtherThanFivePointsIsABrokenInvariant) {
    for (const int count : {4, 6}) {
        std::vector<cv::Point3f> points(static_cast<std::size_t>(count), cv::Point3f(1, 2, 3));
        std::vector<cv::Point2f> rays(static_cast<std::size_t>(count), cv::Point2f(0, 0));
        EXPECT_EQ(test_support::failedCondition(
                      [&] { OpenCvOwnedEpnp solver(cv::Mat::eye(3, 3, CV_64F), cv::Mat(points), cv::Mat(rays)); }),
                  "input_correspondences == kNumberOfCorrespondences")
            << count;
    }
}

TEST(OpenCvOwnedEpnp, DegenerateSamplesGiveAPoseWithoutRaising) {
    const std::array<cv::Point2f, 5> rays{cv::Point2f(0, 0), cv::Point2f(0.1F, 0), cv::Point2f(0.2F, 0),
                                          cv::Point2f(0.3F, 0.1F), cv::Point2f(0, 0.2F)};
    const std::array<std::array<cv::Point3f, 5>, 2> samples{{
        {cv::Point3f(0, 0, 5), cv::Point3f(1, 0, 5), cv::Point3f(0, 1, 5), cv::Point3f(1, 1, 5),
         cv::Point3f(2, 1, 5)},  // coplanar
        {cv::Point3f(0, 0, 5), cv::Point3f(1, 0, 5), cv::Point3f(2, 0, 5), cv::Point3f(3, 0, 5),
         cv::Point3f(4, 0, 5)},  // collinear
    }};
    for (const auto& points : samples) {
        for (const bool symmetric : {false, true}) {
            OwnedEpnpPose pose;
            EXPECT_TRUE(solveOpenCvOwnedEpnp(points, rays, &pose, symmetric));
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::geometry
