#include "algorithms/sfm/camera_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>

namespace kestrivan::algorithms::sfm {
namespace {

using Intrinsics = std::array<double, kMetashapeIntrinsicsCount>;
using domain::cameraPixelToBearing;
using domain::undistortPixelIteratively;
using domain::UndistortOptions;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

Intrinsics intrinsicsOf(const MetashapeFrameCalibration& c) {
    return {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
}

TEST(ApplyCameraDistortion, HandWorkedPixels) {
    // Intrinsics in order f, cx, cy, b1, b2, k1, k2, k3, k4, p1, p2, p3, p4,
    // with cx, cy already pixel positions.
    const struct {
        const char* name;
        Intrinsics parameters;
        double x;
        double y;
        double u;
        double v;
    } cases[] = {
        {"centre ignores every other term", {1000, 500, 400, 3, -2, 0.1, 0.2, 0.3, 0.4, 0.01, 0.02, 0.5, 0.6}, 0.0, 0.0,
         500.0, 400.0},
        {"no distortion", {100, 7, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0.25, -0.5, 32.0, -41.0},
        {"k1 alone", {1000, 500, 400, 0, 0, 0.1, 0, 0, 0, 0, 0, 0, 0}, 1.0, 0.0, 1600.0, 400.0},
        // r2 = 0.25: R = 1 + 0.1/4 + 0.2/16 + 0.4/64 + 0.8/256 = 1.046875.
        {"all radial terms", {100, 0, 0, 0, 0, 0.1, 0.2, 0.4, 0.8, 0, 0, 0, 0}, 0.5, 0.0, 52.34375, 0.0},
        {"radial terms on y", {100, 0, 0, 0, 0, 0.1, 0.2, 0.4, 0.8, 0, 0, 0, 0}, 0.0, -0.5, 0.0, -52.34375},
        // r2 = 0.05, T = 1 + 0.5 r2 = 1.025;
        // dx = (2 p2 x y + p1 (r2 + 2 x^2)) T = 0.0015 T,
        // dy = (p2 (r2 + 2 y^2) + 2 p1 x y) T = 0.003 T.
        {"tangential with its scale", {100, 0, 0, 0, 0, 0, 0, 0, 0, 0.01, 0.02, 0.5, 0}, 0.1, 0.2, 10.15375, 20.3075},
        {"p4 scales the tangential part", {100, 0, 0, 0, 0, 0, 0, 0, 0, 0.01, 0.02, 0, 10}, 0.1, 0.2,
         10.0 + 0.15 * 1.025, 20.0 + 0.3 * 1.025},
        // b1 widens u only; b2 adds b2 * y' to u.
        {"affinity and skew", {100, 0, 0, 10, 5, 0, 0, 0, 0, 0.01, 0.02, 0.5, 0}, 0.1, 0.2,
         0.1015375 * 110.0 + 5.0 * 0.203075, 20.3075},
    };
    for (const auto& c : cases) {
        double u = 0.0;
        double v = 0.0;
        EXPECT_TRUE(applyCameraDistortion(c.parameters.data(), c.x, c.y, u, v)) << c.name;
        EXPECT_NEAR(u, c.u, 1e-12) << c.name;
        EXPECT_NEAR(v, c.v, 1e-12) << c.name;
    }
}

TEST(ApplyCameraDistortion, TangentialScaleWithoutTangentialTermsChangesNothing) {
    const Intrinsics plain = {900, 10, 20, 0, 0, -0.2, 0.05, 0.01, -0.001, 0, 0, 0, 0};
    Intrinsics scaled = plain;
    scaled[intrinsic::kP3] = 3.0;
    scaled[intrinsic::kP4] = -7.0;
    for (const auto& [x, y] : {std::array<double, 2>{0.3, -0.7}, {-1.2, 0.4}, {0.05, 0.0}}) {
        double u0 = 0.0;
        double v0 = 0.0;
        double u1 = 0.0;
        double v1 = 0.0;
        applyCameraDistortion(plain.data(), x, y, u0, v0);
        applyCameraDistortion(scaled.data(), x, y, u1, v1);
        EXPECT_EQ(u0, u1);
        EXPECT_EQ(v0, v1);
    }
}

TEST(ApplyCameraDistortion, NonFiniteInputGivesNonFinitePixelsAndStillSucceeds) {
    const Intrinsics parameters = {1000, 500, 400, 0, 0, 0.1, 0, 0, 0, 0, 0, 0, 0};
    double u = 0.0;
    double v = 0.0;
    EXPECT_TRUE(applyCameraDistortion(parameters.data(), kNan, 0.2, u, v));
    EXPECT_TRUE(std::isnan(u));
    EXPECT_TRUE(std::isnan(v));
}

// f = 100, principal point at the image centre (100, 50) of a 200 x 100
// image, no distortion.
constexpr Intrinsics kPlainCamera = {100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(ProjectPointWithCameraModel, ProjectionsAndTheirRejections) {
    constexpr auto kFrame = CentralCameraProjection::Frame;
    constexpr auto kEquidistant = CentralCameraProjection::Equidistant;
    constexpr auto kEquisolid = CentralCameraProjection::Equisolid;
    const double pi = std::numbers::pi;
    const struct {
        const char* name;
        CentralCameraProjection projection;
        std::array<double, 3> point;
        bool allowNegativeDepth;
        bool projects;
        double u;
        double v;
    } cases[] = {
        {"frame in front", kFrame, {0.5, -0.25, 2}, false, true, 125.0, 37.5},
        {"frame behind", kFrame, {0.5, -0.25, -2}, false, false, 0, 0},
        {"frame behind, mirrored when allowed", kFrame, {0.5, -0.25, -2}, true, true, 75.0, 62.5},
        {"frame at depth zero", kFrame, {0.5, -0.25, 0}, false, false, 0, 0},
        {"frame at depth zero even when allowed", kFrame, {0.5, -0.25, 0}, true, false, 0, 0},
        {"frame at the camera centre", kFrame, {0, 0, 0}, true, false, 0, 0},
        // The bound is on the squared normalised radius, 4 passing; there is
        // no test against the image rectangle.
        {"frame at radius 2", kFrame, {2, 0, 1}, false, true, 300.0, 50.0},
        {"frame beyond radius 2", kFrame, {2.001, 0, 1}, false, false, 0, 0},
        {"equidistant on the axis", kEquidistant, {0, 0, 5}, false, true, 100.0, 50.0},
        {"equisolid on the axis", kEquisolid, {0, 0, 5}, false, true, 100.0, 50.0},
        {"equidistant at the centre", kEquidistant, {0, 0, 0}, false, false, 0, 0},
        {"equisolid at the centre", kEquisolid, {0, 0, 0}, false, false, 0, 0},
        {"equidistant on the axis behind", kEquidistant, {0, 0, -1}, true, false, 0, 0},
        {"equisolid on the axis behind", kEquisolid, {0, 0, -1}, true, false, 0, 0},
        {"equidistant beside", kEquidistant, {1, 0, 0}, false, true, 100.0 + 100.0 * pi / 2.0, 50.0},
        {"equisolid beside", kEquisolid, {1, 0, 0}, false, true, 100.0 + 100.0 * std::sqrt(2.0), 50.0},
        {"equidistant below", kEquidistant, {0, 3, 0}, false, true, 100.0, 50.0 + 100.0 * pi / 2.0},
        // theta = 3 pi / 4.
        {"equidistant behind", kEquidistant, {1, 0, -1}, false, true, 100.0 + 75.0 * pi, 50.0},
        {"equisolid behind", kEquisolid, {1, 0, -1}, false, true, 100.0 + 200.0 * std::sin(3.0 * pi / 8.0), 50.0},
        {"projection 3", static_cast<CentralCameraProjection>(3), {0.5, -0.25, 2}, false, false, 0, 0},
        {"projection -1", static_cast<CentralCameraProjection>(-1), {0.5, -0.25, 2}, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        const Intrinsics intrinsics = kPlainCamera;
        double u = -1.0;
        double v = -1.0;
        const bool projects = projectPointWithCameraModel(c.projection, c.point[0], c.point[1], c.point[2],
                                                          intrinsics.data(), 200.0, 100.0, u, v, c.allowNegativeDepth);
        EXPECT_EQ(projects, c.projects) << c.name;
        if (c.projects) {
            EXPECT_NEAR(u, c.u, 1e-9) << c.name;
            EXPECT_NEAR(v, c.v, 1e-9) << c.name;
        }
        EXPECT_EQ(intrinsics, kPlainCamera) << c.name;
    }
    // Hand values of the two "behind" rows.
    EXPECT_NEAR(100.0 + 75.0 * pi, 335.62, 0.01);
    EXPECT_NEAR(200.0 * std::sin(3.0 * pi / 8.0), 184.78, 0.01);
}

TEST(ProjectPointWithCameraModel, PrincipalPointIsRelativeToTheImageCentre) {
    const Intrinsics intrinsics = {1000, 12.5, -8.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const auto projection :
         {CentralCameraProjection::Frame, CentralCameraProjection::Equidistant, CentralCameraProjection::Equisolid}) {
        double u = 0.0;
        double v = 0.0;
        ASSERT_TRUE(projectPointWithCameraModel(projection, 0.0, 0.0, 3.0, intrinsics.data(), 4000.0, 3000.0, u, v,
                                                false));
        EXPECT_EQ(u, 2012.5);
        EXPECT_EQ(v, 1492.0);
    }
}

TEST(ProjectPointWithCameraModel, NonFinitePointsAreNotRejected) {
    double u = 0.0;
    double v = 0.0;
    EXPECT_TRUE(projectPointWithCameraModel(CentralCameraProjection::Equidistant, kNan, 0.0, 1.0, kPlainCamera.data(),
                                            200.0, 100.0, u, v, false));
    EXPECT_TRUE(std::isnan(u));
}

// A 4000 x 3000 camera with every distortion term of a real lens at a
// plausible size.
MetashapeFrameCalibration realisticFrameCamera() {
    MetashapeFrameCalibration c;
    c.projection = CentralCameraProjection::Frame;
    c.width = 4000;
    c.height = 3000;
    c.f = 2900.0;
    c.cx = 12.5;
    c.cy = -8.25;
    c.b1 = 0.8;
    c.b2 = -0.3;
    c.k1 = -0.12;
    c.k2 = 0.09;
    c.k3 = -0.02;
    c.k4 = 0.003;
    c.p1 = 4e-4;
    c.p2 = -2.5e-4;
    c.p3 = 0.05;
    c.p4 = -0.01;
    return c;
}

// Fisheyes on a 2000 x 2000 sensor with milder terms.
MetashapeFrameCalibration realisticFisheye(CentralCameraProjection projection) {
    MetashapeFrameCalibration c;
    c.projection = projection;
    c.width = 2000;
    c.height = 2000;
    c.f = 620.0;
    c.cx = -3.5;
    c.cy = 6.0;
    c.b1 = -0.4;
    c.b2 = 0.2;
    c.k1 = 0.03;
    c.k2 = -0.008;
    c.k3 = 0.001;
    c.k4 = -0.0001;
    c.p1 = 1e-4;
    c.p2 = -2e-4;
    c.p3 = 0.01;
    c.p4 = 0.002;
    return c;
}

TEST(UndistortPixelIteratively, InvertsTheProjectionOverTheWholeImage) {
    // Pixels on an 11 x 11 grid over the frame image, corners included: to
    // the normalised point that the forward model maps back to the pixel.
    const MetashapeFrameCalibration camera = realisticFrameCamera();
    const Intrinsics intrinsics = intrinsicsOf(camera);
    const UndistortOptions options{50, 1e-12};
    for (int i = 0; i <= 10; ++i) {
        for (int j = 0; j <= 10; ++j) {
            const double px = camera.width * i / 10.0;
            const double py = camera.height * j / 10.0;
            double x = 0.0;
            double y = 0.0;
            ASSERT_TRUE(undistortPixelIteratively(camera, &x, &y, options, px, py)) << px << " " << py;
            double u = 0.0;
            double v = 0.0;
            ASSERT_TRUE(projectPointWithCameraModel(camera.projection, x, y, 1.0, intrinsics.data(),
                                                    static_cast<double>(camera.width),
                                                    static_cast<double>(camera.height), u, v, false));
            EXPECT_NEAR(u, px, 1e-6) << px << " " << py;
            EXPECT_NEAR(v, py, 1e-6) << px << " " << py;
        }
    }
}

// Bearing of a camera direction whose angle off the axis is `theta` and
// whose azimuth is `phi`.
std::array<double, 3> direction(double theta, double phi) {
    return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

TEST(CameraPixelToBearing, RecoversTheDirectionThatProjectedToThePixel) {
    const struct {
        const char* name;
        MetashapeFrameCalibration camera;
        double maximum_theta;  // radians off axis
    } cases[] = {
        // Up to the image corners (about 39 degrees).
        {"frame", realisticFrameCamera(), 0.65},
        // Fisheyes well past 90 degrees, behind the image plane.
        {"equidistant", realisticFisheye(CentralCameraProjection::Equidistant), 1.75},
        {"equisolid", realisticFisheye(CentralCameraProjection::Equisolid), 1.75},
    };
    const UndistortOptions options{50, 1e-12};
    for (const auto& c : cases) {
        const Intrinsics intrinsics = intrinsicsOf(c.camera);
        for (int ring = 0; ring <= 8; ++ring) {
            const double theta = c.maximum_theta * ring / 8.0;
            for (int spoke = 0; spoke < 12; ++spoke) {
                const std::array<double, 3> d = direction(theta, 2.0 * std::numbers::pi * spoke / 12.0 + 0.1);
                double u = 0.0;
                double v = 0.0;
                ASSERT_TRUE(projectPointWithCameraModel(c.camera.projection, d[0], d[1], d[2], intrinsics.data(),
                                                        static_cast<double>(c.camera.width),
                                                        static_cast<double>(c.camera.height), u, v, false))
                    << c.name << " theta " << theta;
                std::array<double, 3> bearing{};
                ASSERT_TRUE(cameraPixelToBearing(c.camera, bearing.data(), options, u, v))
                    << c.name << " theta " << theta << " spoke " << spoke;
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(bearing[k], d[k], 1e-9) << c.name << " theta " << theta << " spoke " << spoke;
                }
            }
        }
    }
}

MetashapeFrameCalibration plainCamera(CentralCameraProjection projection) {
    MetashapeFrameCalibration c;
    c.projection = projection;
    c.width = 200;
    c.height = 100;
    c.f = 100.0;
    return c;
}

TEST(UndistortPixelIteratively, AcceptsAndRejects) {
    const MetashapeFrameCalibration plain = plainCamera(CentralCameraProjection::Frame);
    MetashapeFrameCalibration distorted = plain;
    distorted.k1 = -0.2;
    MetashapeFrameCalibration tinyDistortion = plain;
    tinyDistortion.k1 = 1e-14;
    MetashapeFrameCalibration noAffinity = plain;
    noAffinity.b1 = -100.0 + 1e-13;
    MetashapeFrameCalibration zeroFocal = plain;
    zeroFocal.f = 0.0;
    MetashapeFrameCalibration negativeFocal = plain;
    negativeFocal.f = -100.0;
    MetashapeFrameCalibration infiniteFocal = plain;
    infiniteFocal.f = std::numeric_limits<double>::infinity();
    MetashapeFrameCalibration skewed = plain;
    skewed.b1 = 20.0;
    skewed.b2 = 10.0;
    skewed.cx = 4.0;
    skewed.cy = -2.0;
    const struct {
        const char* name;
        MetashapeFrameCalibration camera;
        UndistortOptions options;
        double px;
        double py;
        bool succeeds;
        double x;
        double y;
    } cases[] = {
        // Exact at the first evaluation without distortion, so even a single
        // update suffices.
        {"no distortion", plain, {1, 1e-10}, 150.0, 25.0, true, 0.5, -0.25},
        {"principal point", distorted, {50, 1e-10}, 100.0, 50.0, true, 0.0, 0.0},
        // The pixel mapping's skew and affinity are undone before iterating:
        // yd = (py - 50 + 2) / 100, xd = (px - 100 - 4 - 10 yd) / 120.
        {"skew and affinity", skewed, {50, 1e-10}, 167.9, 27.0, true, 0.55, -0.21},
        // No update allowed: the distorted point itself, judged against
        // 100 x tolerance.
        {"no updates, negligible distortion", tinyDistortion, {0, 1e-10}, 150.0, 25.0, true, 0.5, -0.25},
        {"no updates, real distortion", distorted, {0, 1e-10}, 150.0, 25.0, false, 0, 0},
        {"too few updates", distorted, {1, 1e-14}, 199.0, 99.0, false, 0, 0},
        {"nan pixel", plain, {50, 1e-10}, kNan, 25.0, false, 0, 0},
        {"infinite pixel", plain, {50, 1e-10}, 150.0, std::numeric_limits<double>::infinity(), false, 0, 0},
        {"zero focal length", zeroFocal, {50, 1e-10}, 150.0, 25.0, false, 0, 0},
        {"negative focal length", negativeFocal, {50, 1e-10}, 150.0, 25.0, false, 0, 0},
        {"infinite focal length", infiniteFocal, {50, 1e-10}, 150.0, 25.0, false, 0, 0},
        {"degenerate affinity", noAffinity, {50, 1e-10}, 150.0, 25.0, false, 0, 0},
    };
    for (const auto& c : cases) {
        double x = 123.0;
        double y = 456.0;
        EXPECT_EQ(undistortPixelIteratively(c.camera, &x, &y, c.options, c.px, c.py), c.succeeds) << c.name;
        if (c.succeeds) {
            EXPECT_NEAR(x, c.x, 1e-12) << c.name;
            EXPECT_NEAR(y, c.y, 1e-12) << c.name;
        } else {
            EXPECT_EQ(x, 123.0) << c.name;
            EXPECT_EQ(y, 456.0) << c.name;
        }
    }
    double x = 0.0;
    EXPECT_FALSE(undistortPixelIteratively(plain, &x, nullptr, UndistortOptions{}, 150.0, 25.0));
    EXPECT_FALSE(undistortPixelIteratively(plain, nullptr, &x, UndistortOptions{}, 150.0, 25.0));
}

TEST(CameraPixelToBearing, EdgesOfTheThreeProjections) {
    const double pi = std::numbers::pi;
    const MetashapeFrameCalibration frame = plainCamera(CentralCameraProjection::Frame);
    const MetashapeFrameCalibration equidistant = plainCamera(CentralCameraProjection::Equidistant);
    const MetashapeFrameCalibration equisolid = plainCamera(CentralCameraProjection::Equisolid);
    const double inverseSqrt2 = 1.0 / std::sqrt(2.0);
    const double farNorm = std::sqrt(1e10 + 9e8 + 1.0);
    const struct {
        const char* name;
        MetashapeFrameCalibration camera;
        double px;
        double py;
        bool succeeds;
        std::array<double, 3> bearing;
    } cases[] = {
        {"frame principal point", frame, 100.0, 50.0, true, {0, 0, 1}},
        {"frame at 45 degrees", frame, 200.0, 50.0, true, {inverseSqrt2, 0, inverseSqrt2}},
        // Far outside the image: still a unit bearing in front.
        {"frame far outside", frame, 100.0 + 1.0e7, 50.0 - 3.0e6, true,
         {1e5 / farNorm, -3e4 / farNorm, 1.0 / farNorm}},
        {"equidistant principal point", equidistant, 100.0, 50.0, true, {0, 0, 1}},
        {"equisolid principal point", equisolid, 100.0, 50.0, true, {0, 0, 1}},
        // r = pi / 2 and r = sqrt(2) are 90 degrees off the axis.
        {"equidistant at 90 degrees", equidistant, 100.0 + 50.0 * pi, 50.0, true, {1, 0, 0}},
        {"equisolid at 90 degrees", equisolid, 100.0, 50.0 + 100.0 * std::sqrt(2.0), true, {0, 1, 0}},
        // Behind the image plane: theta = 3 (equidistant), theta = 2 asin(0.95).
        {"equidistant behind", equidistant, 100.0 - 300.0, 50.0, true, {-std::sin(3.0), 0, std::cos(3.0)}},
        {"equisolid behind", equisolid, 100.0, 50.0 - 190.0, true,
         {0, -std::sin(2.0 * std::asin(0.95)), std::cos(2.0 * std::asin(0.95))}},
        {"equidistant at pi", equidistant, 100.0 + 100.0 * pi, 50.0, false, {}},
        {"equidistant beyond pi", equidistant, 100.0, 50.0 + 400.0, false, {}},
        {"equisolid at radius 2", equisolid, 300.0, 50.0, false, {}},
        {"equisolid beyond radius 2", equisolid, 100.0, 50.0 - 250.0, false, {}},
        {"unknown projection", plainCamera(static_cast<CentralCameraProjection>(3)), 100.0, 50.0, false, {}},
        {"failed undistortion", plainCamera(CentralCameraProjection::Frame), kNan, 50.0, false, {}},
    };
    const UndistortOptions options{50, 1e-10};
    for (const auto& c : cases) {
        std::array<double, 3> bearing{};
        ASSERT_EQ(cameraPixelToBearing(c.camera, bearing.data(), options, c.px, c.py), c.succeeds) << c.name;
        if (c.succeeds) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(bearing[k], c.bearing[k], 1e-12) << c.name << " component " << k;
            }
        }
    }
    EXPECT_FALSE(cameraPixelToBearing(frame, nullptr, options, 100.0, 50.0));
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
