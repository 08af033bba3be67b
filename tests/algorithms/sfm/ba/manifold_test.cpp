#include "algorithms/sfm/ba/manifold.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/ba/failed_check.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using testing::failedCheck;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

std::vector<double> plus(const Manifold& manifold, const std::vector<double>& x, const std::vector<double>& delta) {
    std::vector<double> out(static_cast<std::size_t>(manifold.GlobalSize()), kNaN);
    manifold.Plus(x.data(), delta.data(), out.data());
    return out;
}

std::vector<double> plusJacobian(const Manifold& manifold, const std::vector<double>& x) {
    std::vector<double> jacobian(static_cast<std::size_t>(manifold.GlobalSize() * manifold.LocalSize()), kNaN);
    manifold.PlusJacobian(x.data(), jacobian.data());
    return jacobian;
}

// Central differences with a step other than the numeric default's, so the
// check does not share its truncation error.
std::vector<double> finiteDifferenceJacobian(const Manifold& manifold, const std::vector<double>& x) {
    const int gs = manifold.GlobalSize();
    const int ls = manifold.LocalSize();
    constexpr double h = 1e-5;
    std::vector<double> jacobian(static_cast<std::size_t>(gs * ls));
    for (int i = 0; i < ls; ++i) {
        std::vector<double> delta(static_cast<std::size_t>(ls), 0.0);
        delta[static_cast<std::size_t>(i)] = h;
        const std::vector<double> forward = plus(manifold, x, delta);
        delta[static_cast<std::size_t>(i)] = -h;
        const std::vector<double> backward = plus(manifold, x, delta);
        for (int j = 0; j < gs; ++j) {
            jacobian[static_cast<std::size_t>(j * ls + i)] =
                (forward[static_cast<std::size_t>(j)] - backward[static_cast<std::size_t>(j)]) / (2.0 * h);
        }
    }
    return jacobian;
}

double norm(const double* v, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += v[i] * v[i];
    }
    return std::sqrt(sum);
}

std::vector<double> unit(std::vector<double> v) {
    const double n = norm(v.data(), static_cast<int>(v.size()));
    for (double& value : v) {
        value /= n;
    }
    return v;
}

// d(q ⊗ exp(delta / 2)) / d delta at 0 for a unit q: half the right
// multiplication matrix of q restricted to the vector part (4 x 3).
std::vector<double> quaternionRightJacobian(const std::vector<double>& q) {
    const double w = q[0];
    const double x = q[1];
    const double y = q[2];
    const double z = q[3];
    return {-0.5 * x, -0.5 * y, -0.5 * z,  //
            0.5 * w,  -0.5 * z, 0.5 * y,   //
            0.5 * z,  0.5 * w,  -0.5 * x,  //
            -0.5 * y, 0.5 * x,  0.5 * w};
}

struct JacobianCase {
    std::string label;
    std::shared_ptr<const Manifold> manifold;
    std::vector<double> x;
    std::vector<double> expected;  // the exact Jacobian, row-major
};

std::vector<JacobianCase> jacobianCases() {
    const std::vector<double> q = unit({0.3, -0.5, 0.7, 0.1});
    const std::vector<double> qj = quaternionRightJacobian(q);

    std::vector<double> identity3(9, 0.0);
    identity3[0] = identity3[4] = identity3[8] = 1.0;
    std::vector<double> identity13(13 * 13, 0.0);
    for (int i = 0; i < 13; ++i) {
        identity13[static_cast<std::size_t>(i * 13 + i)] = 1.0;
    }

    // Both pose manifolds: the quaternion block over the first three columns.
    const auto poseJacobian = [&qj](int local) {
        std::vector<double> j(static_cast<std::size_t>(7 * local), 0.0);
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 3; ++c) {
                j[static_cast<std::size_t>(r * local + c)] = qj[static_cast<std::size_t>(r * 3 + c)];
            }
        }
        return j;
    };
    // SE3: identity over the translation.
    std::vector<double> se3 = poseJacobian(6);
    for (int i = 0; i < 3; ++i) {
        se3[static_cast<std::size_t>((4 + i) * 6 + 3 + i)] = 1.0;
    }
    // Fixed norm with t = (0, 3, 4): n = (0, 0.6, 0.8) takes a = (1, 0, 0),
    // so b1 = (1, 0, 0) and b2 = n x b1 = (0, 0.8, -0.6).
    std::vector<double> fixed = poseJacobian(5);
    fixed[4 * 5 + 3] = 1.0;
    fixed[5 * 5 + 4] = 0.8;
    fixed[6 * 5 + 4] = -0.6;

    // Homogeneous point (0, 0, 0, 1): v = (-1, 0, 0, 1), the basis by hand.
    const std::vector<double> w_axis{0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0};
    // Homogeneous point (0.6, 0, 0.8, 0): v = (1.6, 0, 0.8, 0), s = 3.2.
    const std::vector<double> tilted{0.0, -0.8, 0.0, 1.0, 0.0, 0.0, 0.0, 0.6, 0.0, 0.0, 0.0, 1.0};

    std::vector<double> pose(q);
    pose.insert(pose.end(), {0.0, 3.0, 4.0});
    std::vector<double> pose_far(q);
    pose_far.insert(pose_far.end(), {-2.0, 0.5, 7.0});

    return {
        {"euclidean3", std::make_shared<EuclideanManifold>(3), {1.0, -2.0, 3.0}, identity3},
        {"euclidean13", std::make_shared<EuclideanManifold>(13), std::vector<double>(13, 0.25), identity13},
        {"so3", std::make_shared<SO3QuaternionManifold>(), q, qj},
        {"se3", std::make_shared<SE3Manifold>(), pose_far, se3},
        {"se3_fixed_norm", std::make_shared<SE3FixedTranslationNormManifold>(), pose, fixed},
        {"homogeneous_w_axis", std::make_shared<HomogeneousPoint3DManifold>(), {0.0, 0.0, 0.0, 1.0}, w_axis},
        {"homogeneous_tilted", std::make_shared<HomogeneousPoint3DManifold>(), {0.6, 0.0, 0.8, 0.0}, tilted},
    };
}

TEST(BaManifold, PlusJacobianMatchesTheExactDerivativeAndFiniteDifferences) {
    for (const JacobianCase& c : jacobianCases()) {
        SCOPED_TRACE(c.label);
        const std::vector<double> jacobian = plusJacobian(*c.manifold, c.x);
        const std::vector<double> numeric = finiteDifferenceJacobian(*c.manifold, c.x);
        ASSERT_EQ(jacobian.size(), c.expected.size());
        for (std::size_t i = 0; i < jacobian.size(); ++i) {
            EXPECT_NEAR(jacobian[i], c.expected[i], 1e-8) << "entry " << i;
            EXPECT_NEAR(numeric[i], c.expected[i], 1e-8) << "entry " << i;
        }
    }
}

TEST(BaManifold, HomogeneousBasisIsAnOrthonormalComplementOfTheStoredPoint) {
    const HomogeneousPoint3DManifold manifold;
    const std::vector<std::vector<double>> points{{1.0, 2.0, -3.0, 1.0}, {-0.2, 0.1, 5.0, 0.0}, {0.0, 0.0, 0.0, 2.0},
                                                  {-4.0, 0.0, 0.0, 0.5}, {0.0, 1e-3, 0.0, 0.0}};
    for (const std::vector<double>& x : points) {
        const std::vector<double> b = plusJacobian(manifold, x);
        for (int c = 0; c < 3; ++c) {
            double along_x = 0.0;
            for (int r = 0; r < 4; ++r) {
                along_x += b[static_cast<std::size_t>(r * 3 + c)] * x[static_cast<std::size_t>(r)];
            }
            EXPECT_NEAR(along_x, 0.0, 1e-12);
            for (int d = 0; d < 3; ++d) {
                double dot = 0.0;
                for (int r = 0; r < 4; ++r) {
                    dot += b[static_cast<std::size_t>(r * 3 + c)] * b[static_cast<std::size_t>(r * 3 + d)];
                }
                EXPECT_NEAR(dot, c == d ? 1.0 : 0.0, 1e-12);
            }
        }
        // At a unit point the normalisation of Plus has no first-order effect
        // along the basis, so finite differences of Plus give B itself.
        const std::vector<double> u = unit(x);
        const std::vector<double> exact = plusJacobian(manifold, u);
        const std::vector<double> numeric = finiteDifferenceJacobian(manifold, u);
        for (std::size_t i = 0; i < exact.size(); ++i) {
            EXPECT_NEAR(numeric[i], exact[i], 1e-8);
        }
    }
}

TEST(BaManifold, AnUpdateFollowedByItsNegationReturnsToTheStart) {
    const std::vector<double> q = unit({-0.9, 0.2, 0.1, -0.4});
    std::vector<double> pose(q);
    pose.insert(pose.end(), {1.5, -2.0, 0.25});
    struct Case {
        std::string label;
        std::shared_ptr<const Manifold> manifold;
        std::vector<double> x;
        std::vector<double> delta;
    };
    const std::vector<Case> cases{
        {"euclidean", std::make_shared<EuclideanManifold>(2), {4.0, -1.0}, {0.5, 2.0}},
        {"so3", std::make_shared<SO3QuaternionManifold>(), q, {0.3, -0.2, 0.9}},
        {"so3_first_order", std::make_shared<SO3QuaternionManifold>(), q, {1e-17, 0.0, -1e-17}},
        {"se3", std::make_shared<SE3Manifold>(), pose, {0.1, 0.4, -0.3, 1.0, 2.0, -3.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<double> back(c.delta);
        for (double& value : back) {
            value = -value;
        }
        const std::vector<double> again = plus(*c.manifold, plus(*c.manifold, c.x, c.delta), back);
        for (std::size_t i = 0; i < c.x.size(); ++i) {
            EXPECT_NEAR(again[i], c.x[i], 1e-14);
        }
    }
}

TEST(BaManifold, QuaternionUpdateIsARightMultiplication) {
    const SO3QuaternionManifold manifold;
    // Turning the identity by pi about z gives (0, 0, 0, 1); then pi/2 about
    // the block's own x axis: (0, 0, 0, 1) ⊗ (c, s, 0, 0) = (0, 0, s, c).
    // A left multiplication would give (0, 0, -s, c).
    const double half = std::sqrt(0.5);
    const std::vector<double> turned = plus(manifold, {1.0, 0.0, 0.0, 0.0}, {0.0, 0.0, kPi});
    const std::vector<double> result = plus(manifold, turned, {kPi / 2.0, 0.0, 0.0});
    const std::vector<double> expected{0.0, 0.0, half, half};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(result[i], expected[i], 1e-15) << i;
    }
    // No update: the stored quaternion normalised; zero length stays zero.
    EXPECT_EQ(plus(manifold, {2.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}), (std::vector<double>{1.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(plus(manifold, {0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}), (std::vector<double>(4, 0.0)));
    // Both sides of the small-angle threshold give the first-order answer.
    for (const double theta : {1e-16, 2e-15}) {
        const std::vector<double> small = plus(manifold, {1.0, 0.0, 0.0, 0.0}, {theta, 0.0, 0.0});
        EXPECT_EQ(small[0], 1.0);
        EXPECT_DOUBLE_EQ(small[1], 0.5 * theta);
    }
}

TEST(BaManifold, FixedNormUpdateStaysOnTheSphereOfTheTranslation) {
    const SE3FixedTranslationNormManifold manifold;
    // t = (2, 0, 0): |n.x| >= 0.9 takes a = (0, 1, 0), b1 = (0, 1, 0), b2 = (0, 0, 1).
    const std::vector<double> moved = plus(manifold, {1.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 1.0, 0.0});
    EXPECT_NEAR(moved[4], 4.0 / std::sqrt(5.0), 1e-15);
    EXPECT_NEAR(moved[5], 2.0 / std::sqrt(5.0), 1e-15);
    EXPECT_EQ(moved[6], 0.0);
    const std::vector<double> second = plus(manifold, {1.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0, -3.0});
    EXPECT_NEAR(second[4], 4.0 / std::sqrt(13.0), 1e-15);
    EXPECT_NEAR(second[6], -6.0 / std::sqrt(13.0), 1e-15);
    // Large updates on an arbitrary translation keep its length.
    const std::vector<double> far = plus(manifold, {1.0, 0.0, 0.0, 0.0, -0.3, 7.0, 2.0}, {0.1, 0.2, 0.3, 40.0, -25.0});
    EXPECT_NEAR(norm(far.data() + 4, 3), std::sqrt(0.09 + 49.0 + 4.0), 1e-12);
}

TEST(BaManifold, HomogeneousUpdateAlwaysGivesAUnitPoint) {
    const HomogeneousPoint3DManifold manifold;
    for (const std::vector<double>& x : std::vector<std::vector<double>>{
             {3.0, 4.0, 12.0, 1.0}, {0.0, 0.0, 1.0, 0.0}, {-1.0, 0.0, 0.0, 0.0}, {0.5, 0.5, 0.5, 0.5}}) {
        const std::vector<double> result = plus(manifold, x, {0.2, -0.7, 0.05});
        EXPECT_NEAR(norm(result.data(), 4), 1.0, 1e-15);
    }
    // No update on a non-unit point only normalises it.
    const std::vector<double> scaled = plus(manifold, {0.0, 0.0, 6.0, 8.0}, {0.0, 0.0, 0.0});
    EXPECT_NEAR(scaled[2], 0.6, 1e-15);
    EXPECT_NEAR(scaled[3], 0.8, 1e-15);
}

TEST(BaManifold, TangentBasisOfADegenerateVectorIsTheIdentityTail) {
    const std::array<double, 12> fallback{0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    const double zero[4] = {0.0, 0.0, 0.0, 0.0};
    EXPECT_EQ(TangentBasis(zero), fallback);
    const double tiny[4] = {0.0, 1e-16, 0.0, 0.0};
    EXPECT_EQ(TangentBasis(tiny), fallback);
}

TEST(BaManifold, DescriptionsAndSizes) {
    struct Case {
        std::shared_ptr<const Manifold> manifold;
        int global;
        int local;
        std::string text;
    };
    const std::vector<Case> cases{
        {std::make_shared<EuclideanManifold>(13), 13, 13, "Euclidean<13>"},
        {std::make_shared<SO3QuaternionManifold>(), 4, 3, "SO3Quaternion(right-mult)"},
        {std::make_shared<SE3Manifold>(), 7, 6, "SE3(quat-right-mult + euclidean T)"},
        {std::make_shared<SE3FixedTranslationNormManifold>(), 7, 5, "SE3(quat-right-mult + fixed-|T| sphere)"},
        {std::make_shared<HomogeneousPoint3DManifold>(), 4, 3, "HomogeneousPoint3D(Householder B.2)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.manifold->GlobalSize(), c.global) << c.text;
        EXPECT_EQ(c.manifold->LocalSize(), c.local) << c.text;
        EXPECT_EQ(c.manifold->describe(), c.text);
    }
}

// A block larger than the numeric Jacobian's stack workspace: x + 2 delta
// on the first 18 values, the last two move only to second order.
class Doubling20 : public Manifold {
public:
    int GlobalSize() const override { return 20; }
    int LocalSize() const override { return 18; }
    void Plus(const double* x, const double* delta, double* out) const override {
        for (int j = 0; j < 20; ++j) {
            out[j] = x[j] + (j < 18 ? 2.0 * delta[j] : delta[0] * delta[1]);
        }
    }
    std::string describe() const override { return "Doubling20"; }
};

// Sizes the numeric Jacobian cannot use.
class WithoutTangent : public Manifold {
public:
    int GlobalSize() const override { return 3; }
    int LocalSize() const override { return 0; }
    void Plus(const double*, const double*, double*) const override {}
    std::string describe() const override { return "WithoutTangent"; }
};

TEST(BaManifold, NumericJacobianOfABlockBeyondTheStackWorkspace) {
    const Doubling20 manifold;
    const std::vector<double> jacobian = plusJacobian(manifold, std::vector<double>(20, 1.0));
    for (int j = 0; j < 20; ++j) {
        for (int i = 0; i < 18; ++i) {
            EXPECT_NEAR(jacobian[static_cast<std::size_t>(j * 18 + i)], j == i ? 2.0 : 0.0, 1e-9) << j << "," << i;
        }
    }
}

TEST(BaManifold, FailedChecks) {
    const double nan_quaternion[7] = {1.0, kNaN, 0.0, 0.0, 1.0, 0.0, 0.0};
    const double zero_translation[7] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const double nan_translation[7] = {1.0, 0.0, 0.0, 0.0, kNaN, 1.0, 0.0};
    const double unit_pose[7] = {1.0, 0.0, 0.0, 0.0, 0.0, 3.0, 4.0};
    const double zero4[4] = {0.0, 0.0, 0.0, 0.0};
    const double delta[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const double nan_delta[5] = {0.0, 0.0, 0.0, kNaN, 0.0};
    double out[7];
    double jacobian[12];
    const std::vector<testing::FailedCheckCase> cases{
        {"euclidean_zero", [] { EuclideanManifold m(0); }, "dimension > 0", "EuclideanManifold", "0"},
        {"euclidean_negative", [] { EuclideanManifold m(-3); }, "dimension > 0", "EuclideanManifold", "-3"},
        {"so3_nan", [&] { SO3QuaternionManifold().Plus(nan_quaternion, delta, out); },
         "std::isfinite(qw) && std::isfinite(qx) && std::isfinite(qy) && std::isfinite(qz)", "Plus", ""},
        {"se3_nan", [&] { SE3Manifold().Plus(nan_quaternion, delta, out); },
         "std::isfinite(qw) && std::isfinite(qx) && std::isfinite(qy) && std::isfinite(qz)", "Plus", ""},
        {"fixed_norm_zero", [&] { SE3FixedTranslationNormManifold().Plus(zero_translation, delta, out); },
         "std::isfinite(radius) && radius > 1e-12", "Plus", "0 0 0 0"},
        {"fixed_norm_nan", [&] { SE3FixedTranslationNormManifold().Plus(nan_translation, delta, out); },
         "std::isfinite(radius) && radius > 1e-12", "Plus", "nan nan 1 0"},
        {"fixed_norm_nan_update", [&] { SE3FixedTranslationNormManifold().Plus(unit_pose, nan_delta, out); },
         "std::isfinite(updated_norm) && updated_norm > 1e-12", "Plus", "nan nan nan nan"},
        {"homogeneous_zero", [&] { HomogeneousPoint3DManifold().Plus(zero4, delta, out); }, "n2 > 1e-30", "Plus", "0"},
        {"tangent_null", [] { TangentBasis(nullptr); }, "x_normalized != nullptr", "TangentBasis", ""},
        {"numeric_sizes", [&] { WithoutTangent().PlusJacobian(zero4, jacobian); }, "gs > 0 && ls > 0", "PlusJacobian",
         "3 0"},
        {"numeric_null_x", [&] { SO3QuaternionManifold().PlusJacobian(nullptr, jacobian); }, "x_global != nullptr",
         "PlusJacobian", ""},
        {"numeric_null_j", [&] { SO3QuaternionManifold().PlusJacobian(zero4, nullptr); },
         "J_global_by_local != nullptr", "PlusJacobian", ""},
    };
    testing::expectFailedChecks(cases, "source/algorithms/sfm/ba/manifold.cpp");
}

// A 5-dimensional parent whose update is mixed by a fixed matrix, so that its
// Jacobian has distinct columns to select.
class MixingManifold : public Manifold {
public:
    int GlobalSize() const override { return 5; }
    int LocalSize() const override { return 5; }
    void Plus(const double* x, const double* delta, double* x_plus_delta) const override {
        for (int r = 0; r < 5; ++r) {
            x_plus_delta[r] = x[r];
            for (int c = 0; c < 5; ++c) {
                x_plus_delta[r] += mix(r, c) * delta[c];
            }
        }
    }
    void PlusJacobian(const double*, double* jacobian) const override {
        for (int r = 0; r < 5; ++r) {
            for (int c = 0; c < 5; ++c) {
                jacobian[r * 5 + c] = mix(r, c);
            }
        }
    }
    std::string describe() const override { return "Mixing"; }
    static double mix(int r, int c) { return r == c ? 1.0 : 0.1 * (r + 1) + 0.01 * (c + 1); }
};

TEST(FreezeSubsetManifold, MovesOnlyTheFreeCoordinates) {
    const FreezeSubsetManifold manifold(std::make_unique<EuclideanManifold>(5), std::vector<int>{0, 3});
    EXPECT_EQ(manifold.GlobalSize(), 5);
    EXPECT_EQ(manifold.LocalSize(), 2);
    EXPECT_EQ(plus(manifold, {1.0, 2.0, 3.0, 4.0, 5.0}, {0.5, -2.0}),
              (std::vector<double>{1.5, 2.0, 3.0, 2.0, 5.0}));
    EXPECT_EQ(manifold.describe(), "FreezeSubset<Euclidean<5>>");

    // A later duplicate overwrites an earlier one; order follows the list.
    const FreezeSubsetManifold duplicates(std::make_unique<EuclideanManifold>(3), std::vector<int>{2, 0, 2});
    EXPECT_EQ(plus(duplicates, {0.0, 0.0, 0.0}, {1.0, 2.0, 3.0}), (std::vector<double>{2.0, 0.0, 3.0}));
}

TEST(FreezeSubsetManifold, JacobianIsTheParentsFreeColumnsInListOrder) {
    const std::unique_ptr<Manifold> manifold =
        makeFreezeSubsetManifold(std::make_unique<MixingManifold>(), std::vector<int>{3, 0});
    const std::vector<double> jacobian = plusJacobian(*manifold, {1.0, 2.0, 3.0, 4.0, 5.0});
    ASSERT_EQ(jacobian.size(), 10U);
    for (int r = 0; r < 5; ++r) {
        EXPECT_EQ(jacobian[static_cast<std::size_t>(r * 2)], MixingManifold::mix(r, 3));
        EXPECT_EQ(jacobian[static_cast<std::size_t>(r * 2 + 1)], MixingManifold::mix(r, 0));
    }
    // The copying creation gives the same manifold and leaves the list.
    const std::vector<int> free{1};
    const std::unique_ptr<Manifold> copied = makeFreezeSubsetManifold(std::make_unique<MixingManifold>(), free);
    EXPECT_EQ(free, std::vector<int>{1});
    EXPECT_EQ(copied->describe(), "FreezeSubset<Mixing>");
    EXPECT_EQ(plus(*copied, {0.0, 0.0, 0.0, 0.0, 0.0}, {1.0})[4], MixingManifold::mix(4, 1));
}

TEST(FreezeSubsetManifold, RefusesEmptyAndOutOfRangeLists) {
    const std::vector<testing::FailedCheckCase> cases{
        {"empty", [] { FreezeSubsetManifold m(std::make_unique<EuclideanManifold>(5), {}); }, "!free_.empty()",
         "FreezeSubsetManifold", ""},
        {"negative", [] { FreezeSubsetManifold m(std::make_unique<EuclideanManifold>(5), {0, -1}); },
         "free_[i] >= 0 && free_[i] < parent_->GlobalSize()", "FreezeSubsetManifold", "-1 5"},
        {"parent_size", [] { FreezeSubsetManifold m(std::make_unique<EuclideanManifold>(5), {5}); },
         "free_[i] >= 0 && free_[i] < parent_->GlobalSize()", "FreezeSubsetManifold", "5 5"},
    };
    testing::expectFailedChecks(cases, "source/algorithms/sfm/ba/manifold.cpp");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
