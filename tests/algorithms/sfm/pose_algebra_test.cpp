#include "algorithms/sfm/pose_algebra.h"

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/rig_test_poses.h"

namespace kestrivan::algorithms::sfm {
namespace {

using rig_test::centreError;
using rig_test::expectRuntimeCheck;
using rig_test::rotationErrorDegrees;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Eigen::Quaterniond eigenOf(const std::array<double, 4>& q) { return Eigen::Quaterniond(q[0], q[1], q[2], q[3]); }

// Non-unit on purpose: every operation must normalise what it is given.
const std::vector<std::array<double, 4>> kQuaternions = {
    {1.0, 0.0, 0.0, 0.0},    {2.0, 0.0, 0.0, 0.0},     {0.0, 1.0, 0.0, 0.0},  {0.3, -0.5, 0.7, 0.1},
    {-0.9, 0.2, 0.1, -0.4},  {0.01, 0.0, -0.02, 3.0},  {0.5, 0.5, 0.5, 0.5},
};

TEST(PoseAlgebra, FinitenessPredicatesRejectAnyNonFiniteComponent) {
    EXPECT_TRUE(finiteQuaternion({{1.0, -2.0, 0.0, 1e300}}));
    EXPECT_TRUE(finiteVec3({{0.0, -1e-300, 5.0}}));
    for (int k = 0; k < 4; ++k) {
        for (const double bad : {kNaN, kInf, -kInf}) {
            std::array<double, 4> q{1.0, 0.0, 0.0, 0.0};
            q[k] = bad;
            EXPECT_FALSE(finiteQuaternion(q)) << k;
            if (k < 3) {
                std::array<double, 3> v{0.0, 0.0, 0.0};
                v[k] = bad;
                EXPECT_FALSE(finiteVec3(v)) << k;
            }
        }
    }
}

TEST(PoseAlgebra, NormalizingRejectsZeroAndNonFiniteNorms) {
    const std::array<double, 4> n = normalizedQuaternion({{0.0, 3.0, 0.0, -4.0}});
    EXPECT_DOUBLE_EQ(n[1], 0.6);
    EXPECT_DOUBLE_EQ(n[3], -0.8);
    for (const std::array<double, 4>& bad : std::vector<std::array<double, 4>>{
             {0.0, 0.0, 0.0, 0.0}, {kInf, 0.0, 0.0, 0.0}, {1.0, kNaN, 0.0, 0.0}, {1e200, 1e200, 0.0, 0.0}}) {
        expectRuntimeCheck([&] { normalizedQuaternion(bad); }, "std::isfinite(norm) && norm > 0.0");
    }
}

TEST(PoseAlgebra, ProductsAndRotationsMatchAnIndependentQuaternionLibrary) {
    const std::array<double, 3> v{0.4, -1.2, 2.5};
    for (const auto& a : kQuaternions) {
        const Eigen::Vector3d expected = eigenOf(a).normalized() * Eigen::Vector3d(v[0], v[1], v[2]);
        const std::array<double, 3> rotated = rotateVector(a, v);
        EXPECT_NEAR(rotated[0], expected.x(), 1e-12);
        EXPECT_NEAR(rotated[1], expected.y(), 1e-12);
        EXPECT_NEAR(rotated[2], expected.z(), 1e-12);
        for (const auto& b : kQuaternions) {
            const std::array<double, 4> product = multiplyQuaternions(a, b);
            const Eigen::Quaterniond expected_product = (eigenOf(a) * eigenOf(b)).normalized();
            // The Hamilton product itself, not just the same rotation.
            EXPECT_NEAR(product[0], expected_product.w(), 1e-12);
            EXPECT_NEAR(product[1], expected_product.x(), 1e-12);
            EXPECT_NEAR(product[2], expected_product.y(), 1e-12);
            EXPECT_NEAR(product[3], expected_product.z(), 1e-12);
        }
    }
}

TEST(PoseAlgebra, RotationDistance) {
    const double s = std::sqrt(0.5);
    struct Case {
        std::array<double, 4> a;
        std::array<double, 4> b;
        double degrees;
    };
    const Case cases[] = {
        {{1.0, 0.0, 0.0, 0.0}, {-1.0, 0.0, 0.0, 0.0}, 0.0},    // q and -q
        {{0.3, -0.5, 0.7, 0.1}, {-0.6, 1.0, -1.4, -0.2}, 0.0},  // scaled negative
        {{1.0, 0.0, 0.0, 0.0}, {s, s, 0.0, 0.0}, 90.0},
        {{1.0, 0.0, 0.0, 0.0}, {s, 0.0, s, 0.0}, 90.0},
        {{1.0, 0.0, 0.0, 0.0}, {s, 0.0, 0.0, -s}, 90.0},
        {{2.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 5.0}, 180.0},
        {{s, s, 0.0, 0.0}, {s, -s, 0.0, 0.0}, 180.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(rotationDistanceDegrees(c.a, c.b), c.degrees, 1e-6);
        EXPECT_NEAR(rotationDistanceDegrees(c.b, c.a), c.degrees, 1e-6);
    }
}

TEST(PoseAlgebra, ComposeMapsPointsThroughBothFramesAndTheInverseUndoesIt) {
    const std::vector<std::array<double, 7>> poses = {
        {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
        {0.3, -0.5, 0.7, 0.1, 1.0, -2.0, 0.5},
        {-0.9, 0.2, 0.1, -0.4, -3.0, 0.25, 7.0},
        {0.0, 0.0, 1.0, 0.0, 0.1, 0.2, 0.3},
    };
    const Eigen::Vector3d x(0.7, -0.3, 1.9);
    for (const auto& a : poses) {
        for (const auto& b : poses) {
            // A point of b's frame: first into a's frame, then into a's parent.
            const Eigen::Quaterniond qa = eigenOf({a[0], a[1], a[2], a[3]}).normalized();
            const Eigen::Quaterniond qb = eigenOf({b[0], b[1], b[2], b[3]}).normalized();
            const Eigen::Vector3d expected =
                qa * (qb * x + Eigen::Vector3d(b[4], b[5], b[6])) + Eigen::Vector3d(a[4], a[5], a[6]);
            const std::array<double, 7> ab = composePose(a, b);
            const Eigen::Vector3d got =
                eigenOf({ab[0], ab[1], ab[2], ab[3]}) * x + Eigen::Vector3d(ab[4], ab[5], ab[6]);
            EXPECT_NEAR((got - expected).norm(), 0.0, 1e-12);

            // composePose(composePoseWithInverse(b, a), a) == b, the sign of
            // the quaternion aside.
            const std::array<double, 7> back = composePose(composePoseWithInverse(b, a), a);
            EXPECT_LT(rotationErrorDegrees(back, b), 1e-6);
            EXPECT_LT(centreError(back, b), 1e-12);
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
