#include "algorithms/sfm/pinhole_projection.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace kestrivan::algorithms::sfm {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ProjectPinholePoint, HandWorkedPixels) {
    const struct {
        const char* name;
        PinholeIntrinsics intrinsics;
        double x;
        double y;
        double u;
        double v;
    } cases[] = {
        {"no distortion", {800.0, 320.0, 240.0, 0.0, 0.0}, 0.25, -0.5, 520.0, -160.0},
        // r^2 = 0.25: d = 1 + 0.1 / 4 + 0.01 / 16 = 1.025625.
        {"two radial terms", {1000.0, 500.0, 400.0, 0.1, 0.01}, 0.3, -0.4, 807.6875, -10.25},
        {"principal point", {1000.0, 500.0, 400.0, -0.3, 0.2}, 0.0, 0.0, 500.0, 400.0},
    };
    for (const auto& c : cases) {
        double u = 0.0;
        double v = 0.0;
        ASSERT_TRUE(projectPinholePoint(c.intrinsics, c.x, c.y, &u, &v)) << c.name;
        EXPECT_NEAR(u, c.u, 1e-9) << c.name;
        EXPECT_NEAR(v, c.v, 1e-9) << c.name;
    }
}

TEST(PinholeProjection, InvalidInputFailsBothWays) {
    const PinholeIntrinsics good{1000.0, 500.0, 400.0, -0.1, 0.01};
    const struct {
        const char* name;
        PinholeIntrinsics intrinsics;
        double a;  // x or u
        double b;  // y or v
    } cases[] = {
        {"zero focal length", {0.0, 500.0, 400.0, 0.0, 0.0}, 0.1, 0.1},
        {"negative focal length", {-1000.0, 500.0, 400.0, 0.0, 0.0}, 0.1, 0.1},
        {"infinite focal length", {kInf, 500.0, 400.0, 0.0, 0.0}, 0.1, 0.1},
        {"nan cx", {1000.0, kNan, 400.0, 0.0, 0.0}, 0.1, 0.1},
        {"infinite cy", {1000.0, 500.0, -kInf, 0.0, 0.0}, 0.1, 0.1},
        {"nan k1", {1000.0, 500.0, 400.0, kNan, 0.0}, 0.1, 0.1},
        {"infinite k2", {1000.0, 500.0, 400.0, 0.0, kInf}, 0.1, 0.1},
        {"nan first coordinate", good, kNan, 0.1},
        {"infinite second coordinate", good, 0.1, kInf},
    };
    for (const auto& c : cases) {
        double first = 7.0;
        double second = 9.0;
        EXPECT_FALSE(projectPinholePoint(c.intrinsics, c.a, c.b, &first, &second)) << c.name;
        EXPECT_FALSE(unprojectPinholePixel(c.intrinsics, c.a, c.b, &first, &second)) << c.name;
        EXPECT_EQ(first, 7.0) << c.name;
        EXPECT_EQ(second, 9.0) << c.name;
    }
    double out = 0.0;
    EXPECT_FALSE(projectPinholePoint(good, 0.1, 0.1, &out, nullptr));
    EXPECT_FALSE(projectPinholePoint(good, 0.1, 0.1, nullptr, &out));
    EXPECT_FALSE(unprojectPinholePixel(good, 600.0, 500.0, &out, nullptr));
    EXPECT_FALSE(unprojectPinholePixel(good, 600.0, 500.0, nullptr, &out));
}

TEST(ProjectPinholePoint, FailsWhereTheFullModelsHigherPowersOverflow) {
    // With k1 = k2 = 0 the pinhole pixel would be finite, but where r^8
    // (x = 1e50) or r^6 (x = 1e60) of the full frame model overflows the zero
    // term gives 0 * inf, not a number.
    const PinholeIntrinsics plain{1000.0, 500.0, 400.0, 0.0, 0.0};
    double u = 0.0;
    double v = 0.0;
    EXPECT_TRUE(projectPinholePoint(plain, 1e30, 0.0, &u, &v));
    EXPECT_DOUBLE_EQ(u, 1e33);
    EXPECT_FALSE(projectPinholePoint(plain, 1e50, 0.0, &u, &v));
    EXPECT_FALSE(projectPinholePoint(plain, 0.0, -1e60, &u, &v));
}

TEST(UnprojectPinholePixel, HandWorkedPoints) {
    const struct {
        const char* name;
        PinholeIntrinsics intrinsics;
        double u;
        double v;
        double x;
        double y;
    } cases[] = {
        {"no distortion", {800.0, 320.0, 240.0, 0.0, 0.0}, 520.0, -160.0, 0.25, -0.5},
        {"principal point", {1000.0, 500.0, 400.0, -0.3, 0.2}, 500.0, 400.0, 0.0, 0.0},
        {"two radial terms", {1000.0, 500.0, 400.0, 0.1, 0.01}, 807.6875, -10.25, 0.3, -0.4},
    };
    for (const auto& c : cases) {
        double x = 0.0;
        double y = 0.0;
        ASSERT_TRUE(unprojectPinholePixel(c.intrinsics, c.u, c.v, &x, &y)) << c.name;
        EXPECT_NEAR(x, c.x, 1e-12) << c.name;
        EXPECT_NEAR(y, c.y, 1e-12) << c.name;
    }
}

TEST(UnprojectPinholePixel, RoundTripsProjectedPoints) {
    const PinholeIntrinsics intrinsics{1200.0, 640.5, 360.25, -0.1, 0.01};
    for (int ring = 0; ring <= 10; ++ring) {
        const double radius = ring / 10.0;
        for (int spoke = 0; spoke < 16; ++spoke) {
            const double angle = 2.0 * 3.141592653589793 * spoke / 16.0 + 0.05;
            const double x = radius * std::cos(angle);
            const double y = radius * std::sin(angle);
            double u = 0.0;
            double v = 0.0;
            ASSERT_TRUE(projectPinholePoint(intrinsics, x, y, &u, &v));
            double bx = 0.0;
            double by = 0.0;
            ASSERT_TRUE(unprojectPinholePixel(intrinsics, u, v, &bx, &by)) << radius << " " << angle;
            EXPECT_NEAR(bx, x, 1e-9) << radius << " " << angle;
            EXPECT_NEAR(by, y, 1e-9) << radius << " " << angle;
        }
    }
}

TEST(UnprojectPinholePixel, RefusesRadiiBeyondTheRisingPartOfTheCurve) {
    // k1 = -0.5: r (1 - r^2 / 2) peaks at about 0.544 (r^2 = 2/3), so a
    // distorted radius of 0.56 has no inverse, while 0.5 has one on the
    // rising part.
    const PinholeIntrinsics intrinsics{1000.0, 0.0, 0.0, -0.5, 0.0};
    double x = 0.0;
    double y = 0.0;
    EXPECT_FALSE(unprojectPinholePixel(intrinsics, 560.0, 0.0, &x, &y));
    ASSERT_TRUE(unprojectPinholePixel(intrinsics, 500.0, 0.0, &x, &y));
    EXPECT_NEAR(x * (1.0 - 0.5 * x * x), 0.5, 1e-10);
    EXPECT_GT(1.0 - 1.5 * x * x, 0.0);
    EXPECT_EQ(y, 0.0);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
