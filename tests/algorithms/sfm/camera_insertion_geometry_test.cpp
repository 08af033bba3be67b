#include "algorithms/sfm/camera_insertion_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kestrivan::algorithms::sfm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr InsertionMat3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

BearingAnchorSlot line(InsertionVec3 origin, InsertionVec3 direction, std::int32_t support = 1) {
    BearingAnchorSlot slot;
    slot.support = support;
    slot.anchor_center = origin;
    slot.direction = direction;
    slot.filled = true;
    return slot;
}

// Rotation by the angle about a unit axis (Rodrigues).
InsertionMat3 axisAngle(const InsertionVec3& axis, double angle) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double t = 1.0 - c;
    const double x = axis[0];
    const double y = axis[1];
    const double z = axis[2];
    return {t * x * x + c,     t * x * y - s * z, t * x * z + s * y, t * x * y + s * z, t * y * y + c,
            t * y * z - s * x, t * x * z - s * y, t * y * z + s * x, t * z * z + c};
}

TEST(CameraInsertionGeometryTest, NormalizedOrZero) {
    struct Case {
        InsertionVec3 v;
        InsertionVec3 unit;
        double norm;
    };
    const Case cases[] = {
        {{3, 0, 4}, {0.6, 0, 0.8}, 5.0},
        {{0, -2, 0}, {0, -1, 0}, 2.0},
        {{0, 0, 1e-13}, {0, 0, 0}, 1e-13},
        {{0, 0, 1e-12}, {0, 0, 0}, 1e-12},
        {{0, 0, 0}, {0, 0, 0}, 0.0},
        {{kInf, 0, 0}, {0, 0, 0}, kInf},
    };
    for (const Case& c : cases) {
        const NormalizedVec3 result = normalizedOrZero(c.v);
        EXPECT_EQ(result.unit, c.unit) << c.v[0] << " " << c.v[1] << " " << c.v[2];
        EXPECT_DOUBLE_EQ(result.norm, c.norm);
    }
    const NormalizedVec3 nan = normalizedOrZero({kNaN, 1, 0});
    EXPECT_EQ(nan.unit, (InsertionVec3{0, 0, 0}));
    EXPECT_TRUE(std::isnan(nan.norm));
}

TEST(CameraInsertionGeometryTest, Solve3x3) {
    struct Case {
        const char* name;
        InsertionMat3 a;
        InsertionVec3 b;
        bool ok;
        InsertionVec3 x;
    };
    const Case cases[] = {
        {"identity", kIdentity, {1, -2, 3}, true, {1, -2, 3}},
        // Zero in the first pivot position: rows must be swapped.
        // x = (1, 2, -1): 0+4-1 = 3, 1+2+0 = 3, 2+0-3 = -1.
        {"needs pivoting", {0, 2, 1, 1, 1, 0, 2, 0, 3}, {3, 3, -1}, true, {1, 2, -1}},
        {"diagonal", {2, 0, 0, 0, 4, 0, 0, 0, 0.5}, {1, 1, 1}, true, {0.5, 0.25, 2}},
        {"singular", {1, 2, 3, 2, 4, 6, 0, 1, 1}, {1, 2, 3}, false, {}},
        {"pivot below 1e-10", {1, 0, 0, 0, 1, 0, 0, 0, 5e-11}, {1, 1, 1}, false, {}},
        {"pivot at 1e-10", {1, 0, 0, 0, 1, 0, 0, 0, 1e-10}, {1, 1, 1e-10}, true, {1, 1, 1}},
        {"infinite right-hand side", kIdentity, {kInf, 0, 0}, false, {}},
        {"NaN entry", {kNaN, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 1, 1}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Solve3x3Result result = solve3x3(c.a, c.b);
        ASSERT_EQ(result.ok, c.ok);
        if (c.ok) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(result.solution[k], c.x[k], 1e-12) << k;
            }
        }
    }
}

TEST(CameraInsertionGeometryTest, MatrixHelpers) {
    const InsertionMat3 a{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const InsertionMat3 b{0, 1, 0, 0, 0, 1, 1, 0, 0};  // cyclic permutation
    // Column j of A·B is column j - 1 (mod 3) of A; row i of B·A is row i + 1 of A.
    EXPECT_EQ(multiply3x3(a, b), (InsertionMat3{3, 1, 2, 6, 4, 5, 9, 7, 8}));
    EXPECT_EQ(multiply3x3(b, a), (InsertionMat3{4, 5, 6, 7, 8, 9, 1, 2, 3}));
    EXPECT_EQ(multiply3x3Vector(a, {1, 0, -1}), (InsertionVec3{-2, -2, -2}));
    EXPECT_EQ(norm3({2, 3, 6}), 7.0);

    struct Case {
        const char* name;
        InsertionMat3 a;
        InsertionMat3 b;
        double degrees;
    };
    const double quarter = std::acos(-1.0) / 2.0;
    const Case cases[] = {
        {"same", axisAngle({0, 0.6, 0.8}, 0.7), axisAngle({0, 0.6, 0.8}, 0.7), 0.0},
        {"quarter about x", kIdentity, axisAngle({1, 0, 0}, quarter), 90.0},
        {"quarter about y", kIdentity, axisAngle({0, 1, 0}, quarter), 90.0},
        {"quarter about a tilted axis", kIdentity, axisAngle({0.6, 0, -0.8}, quarter), 90.0},
        {"half turn", kIdentity, axisAngle({0, 0, 1}, 2.0 * quarter), 180.0},
        {"relative 30 degrees", axisAngle({0, 0, 1}, 0.5), axisAngle({0, 0, 1}, 0.5 + std::acos(-1.0) / 6.0), 30.0},
        // The trace rounds above 3: the cosine is clamped, not NaN.
        {"trace above 3", {1 + 4e-16, 0, 0, 0, 1 + 4e-16, 0, 0, 0, 1 + 4e-16}, kIdentity, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double degrees = rotationDifferenceDegrees(c.a, c.b);
        ASSERT_FALSE(std::isnan(degrees));
        EXPECT_NEAR(degrees, c.degrees, 1e-6);
    }
}

TEST(AnchorLineIntersectionTest, HandWorkedCases) {
    // x axis, y axis shifted to z = 2, z axis and y axis: with supports
    // (1, s, 1, 1) the normal equations are diag(s + 2, 2, s + 2) x =
    // (0, 0, 2s), so x = (0, 0, 2s / (s + 2)); the residuals |z|, |z - 2|,
    // 0, |z| all stay within 2.5 x their upper median, so no line is
    // down-weighted.
    struct Case {
        const char* name;
        std::vector<BearingAnchorSlot> lines;
        bool ok;
        InsertionVec3 point;
        std::vector<double> residuals;
    };
    const auto four = [](std::int32_t s) {
        return std::vector<BearingAnchorSlot>{line({0, 0, 0}, {2, 0, 0}), line({0, 0, 2}, {0, 1, 0}, s),
                                              line({0, 0, 0}, {0, 0, -1}), line({0, 0, 0}, {0, 3, 0})};
    };
    const Case cases[] = {
        {"support 1", four(1), true, {0, 0, 2.0 / 3.0}, {2.0 / 3.0, 4.0 / 3.0, 0, 2.0 / 3.0}},
        {"support 0 counts once", four(0), true, {0, 0, 2.0 / 3.0}, {2.0 / 3.0, 4.0 / 3.0, 0, 2.0 / 3.0}},
        {"support -3 counts once", four(-3), true, {0, 0, 2.0 / 3.0}, {2.0 / 3.0, 4.0 / 3.0, 0, 2.0 / 3.0}},
        {"support 4 counts four times", four(4), true, {0, 0, 4.0 / 3.0}, {4.0 / 3.0, 2.0 / 3.0, 0, 4.0 / 3.0}},
        {"two lines crossing",
         {line({1, 2, 3}, {1, 1, 0}), line({5, 0, 3}, {-1, 1, 0})},
         true,
         {2, 3, 3},
         {0, 0}},
        {"one line", {line({0, 0, 0}, {1, 0, 0})}, false, {}, {}},
        {"no lines", {}, false, {}, {}},
        {"parallel lines", {line({0, 0, 0}, {1, 0, 0}), line({0, 1, 0}, {-2, 0, 0})}, false, {}, {}},
        {"vanishing direction",
         {line({0, 0, 0}, {1, 0, 0}), line({0, 1, 0}, {0, 0, 1e-13}), line({0, 0, 1}, {0, 1, 0})},
         false,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InsertionVec3 point{-7, -7, -7};
        std::vector<double> residuals = {-1.0};
        ASSERT_EQ(intersectAnchorLines(c.lines, point, residuals), c.ok);
        if (!c.ok) {
            // Outputs untouched on failure.
            EXPECT_EQ(point, (InsertionVec3{-7, -7, -7}));
            EXPECT_EQ(residuals, std::vector<double>{-1.0});
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(point[k], c.point[k], 1e-12) << k;
        }
        ASSERT_EQ(residuals.size(), c.residuals.size());
        for (std::size_t i = 0; i < residuals.size(); ++i) {
            EXPECT_NEAR(residuals[i], c.residuals[i], 1e-12) << i;
        }
    }
}

// The plain (not reweighted) least-squares point of support-weighted lines,
// as a yardstick for what the reweighting buys.
InsertionVec3 plainLeastSquaresPoint(const std::vector<BearingAnchorSlot>& lines) {
    InsertionMat3 a{};
    InsertionVec3 b{};
    for (const BearingAnchorSlot& slot : lines) {
        const double length = norm3(slot.direction);
        const InsertionVec3 u{slot.direction[0] / length, slot.direction[1] / length, slot.direction[2] / length};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                const double p = (r == c ? 1.0 : 0.0) - u[r] * u[c];
                a[r * 3 + c] += slot.support * p;
                b[r] += slot.support * p * slot.anchor_center[c];
            }
        }
    }
    return solve3x3(a, b).solution;
}

// Anchors around a known candidate centre, their lines aimed at it with
// small angular noise, plus lines aimed at a point far away.
TEST(AnchorLineIntersectionTest, RecoversCentreDespiteOutlierLines) {
    const InsertionVec3 centre{1.5, -0.75, 2.0};
    const InsertionVec3 decoy{6.0, 4.0, -3.0};
    std::mt19937_64 random(2391);
    std::uniform_real_distribution<double> position(-5.0, 5.0);
    std::normal_distribution<double> noise(0.0, 1e-3);
    const auto aimed = [&](const InsertionVec3& target, std::int32_t support) {
        const InsertionVec3 origin{position(random), position(random), position(random)};
        return line(origin,
                    {target[0] - origin[0] + noise(random), target[1] - origin[1] + noise(random),
                     target[2] - origin[2] + noise(random)},
                    support);
    };
    for (const int outliers : {0, 1, 2, 3}) {
        SCOPED_TRACE(std::to_string(outliers) + " outlier lines");
        std::vector<BearingAnchorSlot> lines;
        for (int i = 0; i < 8; ++i) {
            lines.push_back(aimed(centre, 20 + i));
        }
        for (int i = 0; i < outliers; ++i) {
            lines.insert(lines.begin() + 2 * i, aimed(decoy, 8));
        }
        InsertionVec3 point{};
        std::vector<double> residuals;
        ASSERT_TRUE(intersectAnchorLines(lines, point, residuals));
        const double error = norm3({point[0] - centre[0], point[1] - centre[1], point[2] - centre[2]});
        const InsertionVec3 plain = plainLeastSquaresPoint(lines);
        const double plain_error = norm3({plain[0] - centre[0], plain[1] - centre[1], plain[2] - centre[2]});
        EXPECT_LT(error, 0.01);
        if (outliers > 0) {
            // Without the reweighting the decoys pull the point by decimetres.
            EXPECT_GT(plain_error, 0.2);
        }
        ASSERT_EQ(residuals.size(), lines.size());
        for (int i = 0; i < outliers; ++i) {
            EXPECT_GT(residuals[2 * i], 0.5) << "outlier " << i;
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
