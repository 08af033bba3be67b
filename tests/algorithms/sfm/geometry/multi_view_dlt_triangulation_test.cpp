#include "algorithms/sfm/geometry/opencv_adapter/multi_view_dlt_triangulation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/triangulation_scene.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

using Pixels = std::vector<std::array<double, 2>>;
using test_support::SceneCamera;
using test_support::Vec3;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

CameraExtrinsics extrinsicsOf(const SceneCamera& camera) {
    const std::array<double, 12> m = sfm::testing::worldToCameraMatrix(camera);
    return CameraExtrinsics{{m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]}, {m[3], m[7], m[11]}};
}

MetashapeFrameCalibration calibration(CentralCameraProjection projection, double f, double cx = 0.0,
                                      double cy = 0.0) {
    MetashapeFrameCalibration c;
    c.projection = projection;
    c.width = 320;
    c.height = 240;
    c.f = f;
    c.cx = cx;
    c.cy = cy;
    return c;
}

// The pixel of a world point through a posed camera and its model; NaN when
// the model cannot image it.
std::array<double, 2> pixelOf(const CameraExtrinsics& e, const MetashapeFrameCalibration& c, const Vec3& x) {
    double q[3];
    for (std::size_t r = 0; r < 3; ++r) {
        q[r] = e.rotation[r * 3] * x.x + e.rotation[r * 3 + 1] * x.y + e.rotation[r * 3 + 2] * x.z + e.translation[r];
    }
    const double parameters[13] = {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
    double u = 0.0;
    double v = 0.0;
    if (!projectPointWithCameraModel(c.projection, q[0], q[1], q[2], static_cast<const double*>(parameters),
                                     static_cast<double>(c.width), static_cast<double>(c.height), u, v, false)) {
        return {kNan, kNan};
    }
    return {u, v};
}

TEST(TriangulateMultiViewDlt, SceneViewsOfEveryModelLandOnTheTruth) {
    test_support::SceneOptions options;
    options.seed = 23;
    options.pixel_noise_sigma = 0.0;
    options.dropout = 0.0;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    const std::vector<int> views{1, 3, 5};
    const std::vector<int> shared = sfm::testing::pointsSeenByAll(scene, views);
    ASSERT_GT(shared.size(), 40U);

    MetashapeFrameCalibration distorted = calibration(CentralCameraProjection::Frame, 300.0, 2.5, -1.5);
    distorted.b1 = 1.5;
    distorted.b2 = 0.4;
    distorted.k1 = -0.08;
    distorted.k2 = 0.02;
    distorted.p1 = 2e-4;
    distorted.p2 = -1e-4;
    MetashapeFrameCalibration equidistant = calibration(CentralCameraProjection::Equidistant, 160.0, -3.0, 2.0);
    equidistant.k1 = 0.01;
    const MetashapeFrameCalibration equisolid = calibration(CentralCameraProjection::Equisolid, 170.0, 1.0, 1.0);
    const MetashapeFrameCalibration plain = calibration(CentralCameraProjection::Frame, 300.0);

    const struct {
        const char* name;
        std::vector<MetashapeFrameCalibration> calibrations;
        double sigma;
    } cases[] = {
        {"frame cameras", {plain, plain, plain}, 0.0},
        {"frame cameras with noise", {plain, plain, plain}, 0.5},
        {"distorted frame cameras", {distorted, plain, distorted}, 0.0},
        {"one equidistant fisheye", {plain, equidistant, plain}, 0.0},
        {"equisolid fisheyes with noise", {equisolid, equisolid, equisolid}, 0.5},
    };
    for (const auto& c : cases) {
        std::vector<CameraExtrinsics> cameras;
        for (const int v : views) {
            cameras.push_back(extrinsicsOf(scene.cameras[static_cast<std::size_t>(v)]));
        }
        std::mt19937_64 rng(99);
        std::normal_distribution<double> noise(0.0, c.sigma > 0.0 ? c.sigma : 1.0);
        std::vector<Pixels> observations(views.size());
        for (const int p : shared) {
            for (std::size_t k = 0; k < views.size(); ++k) {
                std::array<double, 2> pixel =
                    pixelOf(cameras[k], c.calibrations[k], scene.points[static_cast<std::size_t>(p)].position);
                if (c.sigma > 0.0) {
                    pixel[0] += noise(rng);
                    pixel[1] += noise(rng);
                }
                observations[k].push_back(pixel);
            }
        }
        const TriangulationResult result = triangulateMultiViewDlt(cameras, observations, c.calibrations);
        double min_focal = c.calibrations.front().f;
        for (const auto& calibration : c.calibrations) {
            min_focal = std::min(min_focal, calibration.f);
        }
        ASSERT_EQ(result.points.size(), shared.size()) << c.name;
        EXPECT_EQ(result.triangulated_count, shared.size()) << c.name;
        EXPECT_EQ(result.positive_depth_count, shared.size()) << c.name;
        ASSERT_EQ(result.reprojection_errors.size(), shared.size()) << c.name;
        for (std::size_t i = 0; i < shared.size(); ++i) {
            const Vec3& truth = scene.points[static_cast<std::size_t>(shared[i])].position;
            // A pixel of noise at focal length f moves a point at depth <= 10
            // by 10 / f across its rays; views 17 degrees apart stretch
            // that about fourfold along them; three sigma of margin.
            const double bound = c.sigma > 0.0 ? 3.0 * 4.0 * 10.0 * c.sigma / min_focal : 1e-6;
            EXPECT_LT(sfm::testing::distance(result.points[i], truth), bound) << c.name << " point " << i;
            EXPECT_TRUE(std::isfinite(result.reprojection_errors[i])) << c.name;
        }
        if (c.sigma == 0.0) {
            EXPECT_LT(result.p95_reprojection_error, 1e-6) << c.name;
        } else {
            EXPECT_GT(result.median_reprojection_error, 0.1 * c.sigma) << c.name;
            EXPECT_LT(result.median_reprojection_error, 2.0 * c.sigma) << c.name;
        }
    }
}

// Two frame cameras f = 100 on a 200 x 200 image, principal point at the
// centre: A at the origin, B one unit along x, both looking along +z.
struct TwoFrameCameras {
    std::vector<CameraExtrinsics> cameras{CameraExtrinsics{},
                                          CameraExtrinsics{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {-1, 0, 0}}};
    std::vector<MetashapeFrameCalibration> calibrations;

    TwoFrameCameras() {
        MetashapeFrameCalibration c = calibration(CentralCameraProjection::Frame, 100.0);
        c.width = 200;
        c.height = 200;
        calibrations = {c, c};
    }

    // The pinhole pixel of the line through the centre, also for points
    // behind the camera (the image of the mirrored point).
    std::array<double, 2> pixel(std::size_t camera, const Vec3& x) const {
        const double tx = x.x + cameras[camera].translation[0];
        return {100.0 + 100.0 * tx / x.z, 100.0 + 100.0 * x.y / x.z};
    }
};

TEST(TriangulateMultiViewDlt, InputsOutsideTheGateGiveTheEmptyResult) {
    const TwoFrameCameras two;
    const Pixels one_point{{100.0, 100.0}};
    const struct {
        const char* name;
        std::vector<CameraExtrinsics> cameras;
        std::vector<Pixels> observations;
        std::vector<MetashapeFrameCalibration> calibrations;
    } cases[] = {
        {"one camera", {two.cameras[0]}, {one_point}, {two.calibrations[0]}},
        {"three poses, two calibrations", {two.cameras[0], two.cameras[1], two.cameras[1]},
         {one_point, one_point, one_point}, two.calibrations},
        {"three observation lists", two.cameras, {one_point, one_point, one_point}, two.calibrations},
        {"an empty observation list", two.cameras, {one_point, {}}, two.calibrations},
    };
    for (const auto& c : cases) {
        const TriangulationResult result = triangulateMultiViewDlt(c.cameras, c.observations, c.calibrations);
        EXPECT_TRUE(result.points.empty()) << c.name;
        EXPECT_TRUE(result.reprojection_errors.empty()) << c.name;
        EXPECT_EQ(result.triangulated_count, 0U) << c.name;
        EXPECT_EQ(result.positive_depth_count, 0U) << c.name;
        EXPECT_EQ(result.median_reprojection_error, 0.0) << c.name;
        EXPECT_EQ(result.p95_reprojection_error, 0.0) << c.name;
    }
}

TEST(TriangulateMultiViewDlt, PointsBehindOrOutsideTheFrameKeepTheirPlaceButNotTheirScore) {
    const TwoFrameCameras two;
    const struct {
        Vec3 point;
        bool in_front;
        bool scored;  // some camera images it
    } cases[] = {
        {{0.2, 0.1, 4.0}, true, true},
        {{0.2, 0.1, -4.0}, false, false},  // behind both cameras
        {{3.0, 0.0, 1.0}, true, true},     // beyond radius 2 in A only (x = 3), B sees it at x = 2
        {{5.0, 0.0, 1.0}, true, false},    // beyond radius 2 in both
        {{-0.3, 0.2, 5.0}, true, true},
    };
    std::vector<Pixels> observations(2);
    for (const auto& c : cases) {
        for (std::size_t k = 0; k < 2; ++k) {
            observations[k].push_back(two.pixel(k, c.point));
        }
    }
    // Longer lists than the shortest are cut: a sixth pixel in A only.
    observations[0].push_back({50.0, 50.0});
    const TriangulationResult result = triangulateMultiViewDlt(two.cameras, observations, two.calibrations);
    ASSERT_EQ(result.points.size(), std::size(cases));
    ASSERT_EQ(result.reprojection_errors.size(), std::size(cases));
    std::uint64_t in_front = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_NEAR(result.points[i][0], cases[i].point.x, 1e-9) << i;
        EXPECT_NEAR(result.points[i][1], cases[i].point.y, 1e-9) << i;
        EXPECT_NEAR(result.points[i][2], cases[i].point.z, 1e-9) << i;
        in_front += cases[i].in_front ? 1U : 0U;
        if (cases[i].scored) {
            EXPECT_LT(result.reprojection_errors[i], 1e-9) << i;
        } else {
            EXPECT_TRUE(std::isnan(result.reprojection_errors[i])) << i;
        }
    }
    EXPECT_EQ(result.positive_depth_count, in_front);
    EXPECT_EQ(result.triangulated_count, std::size(cases));
    EXPECT_LT(result.median_reprojection_error, 1e-9);
}

TEST(TriangulateMultiViewDlt, AnUnconvertibleObservationDropsOnlyItsPoint) {
    const TwoFrameCameras two;
    const std::vector<Vec3> points{{0.2, 0.1, 4.0}, {0.1, -0.2, 3.0}, {-0.3, 0.2, 5.0}};
    std::vector<Pixels> observations(2);
    for (const Vec3& p : points) {
        observations[0].push_back(two.pixel(0, p));
        observations[1].push_back(two.pixel(1, p));
    }
    observations[1][1] = {kNan, 120.0};
    const TriangulationResult result = triangulateMultiViewDlt(two.cameras, observations, two.calibrations);
    ASSERT_EQ(result.points.size(), 2U);
    EXPECT_EQ(result.triangulated_count, 2U);
    EXPECT_EQ(result.positive_depth_count, 2U);
    EXPECT_NEAR(result.points[0][2], 4.0, 1e-9);
    EXPECT_NEAR(result.points[1][2], 5.0, 1e-9);
}

TEST(TriangulateMultiViewDlt, AFisheyeSeesBehindItselfAndIsNotDepthTested) {
    const TwoFrameCameras two;
    // An equidistant camera further along +z, also looking along +z, with
    // its principal point off the image centre.
    const MetashapeFrameCalibration fisheye = calibration(CentralCameraProjection::Equidistant, 100.0, 3.0, -2.0);
    const CameraExtrinsics behind{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0.0, 0.0, -6.0}};
    std::vector<CameraExtrinsics> cameras = two.cameras;
    cameras.push_back(behind);
    std::vector<MetashapeFrameCalibration> calibrations = two.calibrations;
    calibrations.push_back(fisheye);
    // The first point lies 2 behind the fisheye; the second on its optical
    // axis in front of it, which images at the principal point.
    const std::vector<Vec3> points{{0.2, 0.1, 4.0}, {0.0, 0.0, 9.0}};
    std::vector<Pixels> observations(3);
    for (const Vec3& p : points) {
        observations[0].push_back(two.pixel(0, p));
        observations[1].push_back(two.pixel(1, p));
        observations[2].push_back(pixelOf(behind, fisheye, p));
    }
    EXPECT_EQ(observations[2][1][0], 160.0 + 3.0);
    EXPECT_EQ(observations[2][1][1], 120.0 - 2.0);
    const TriangulationResult result = triangulateMultiViewDlt(cameras, observations, calibrations);
    ASSERT_EQ(result.points.size(), 2U);
    EXPECT_EQ(result.positive_depth_count, 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(result.points[i][0], points[i].x, 1e-7) << i;
        EXPECT_NEAR(result.points[i][1], points[i].y, 1e-7) << i;
        EXPECT_NEAR(result.points[i][2], points[i].z, 1e-7) << i;
        EXPECT_LT(result.reprojection_errors[i], 1e-6) << i;
    }

    // The same point behind a frame camera in that place is stored but not
    // in front of every camera.
    calibrations[2] = calibration(CentralCameraProjection::Frame, 100.0);
    std::vector<Pixels> frame_observations = observations;
    frame_observations[2] = {{160.0 + 100.0 * 0.2 / -2.0, 120.0 + 100.0 * 0.1 / -2.0}};
    const TriangulationResult mirrored = triangulateMultiViewDlt(cameras, frame_observations, calibrations);
    ASSERT_EQ(mirrored.points.size(), 1U);
    EXPECT_NEAR(mirrored.points[0][2], 4.0, 1e-9);
    EXPECT_EQ(mirrored.positive_depth_count, 0U);
}

TEST(ProjectNormalizedFrameCamera, AgreesWithTheCameraModelsDistortion) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coefficient(-0.2, 0.2);
    std::uniform_real_distribution<double> coordinate(-1.2, 1.2);
    for (int trial = 0; trial < 200; ++trial) {
        std::array<double, 13> parameters{};
        parameters[0] = 500.0 + 100.0 * coefficient(rng);
        parameters[1] = 320.0 + 50.0 * coefficient(rng);
        parameters[2] = 240.0 + 50.0 * coefficient(rng);
        for (std::size_t k = 3; k < 13; ++k) {
            parameters[k] = coefficient(rng) * (k < 5 ? 20.0 : 1.0);
        }
        const double a = coordinate(rng);
        const double b = coordinate(rng);
        double u = 0.0;
        double v = 0.0;
        applyCameraDistortion(parameters.data(), a, b, u, v);
        const std::array<double, 2> pixel = projectNormalizedFrameCamera(parameters, a, b);
        EXPECT_NEAR(pixel[0], u, 1e-9 * std::max(1.0, std::abs(u))) << trial;
        EXPECT_NEAR(pixel[1], v, 1e-9 * std::max(1.0, std::abs(v))) << trial;
    }
}

TEST(DltActiveStorageSwitch, AcceptsExactlyZeroAndOne) {
    const struct {
        const char* value;
        int expected;  // 1 on, 0 off, -1 refused
    } cases[] = {
        {nullptr, 1}, {"1", 1}, {"0", 0}, {"", -1}, {"yes", -1}, {"true", -1},
        {" 1", -1},   {"1 ", -1}, {"01", -1}, {"2", -1}, {"off", -1},
    };
    for (const auto& c : cases) {
        const std::string name = c.value == nullptr ? "unset" : std::string("\"") + c.value + "\"";
        if (c.expected < 0) {
            try {
                parseDltActiveStorageSwitch(c.value);
                ADD_FAILURE() << name << " was accepted";
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "KESTRIVAN_SFM_DLT_ACTIVE_STORAGE must be 0 or 1") << name;
            }
        } else {
            EXPECT_EQ(parseDltActiveStorageSwitch(c.value), c.expected == 1) << name;
        }
    }
}

// Runs in a fresh process (the switch is read once per process): sets the
// switch, triangulates the same batch twice, writes the result's bytes to
// `output` and exits with 0, or with 3 when a call threw the switch's error.
[[noreturn]] void triangulateUnderSwitch(const char* value, const std::string& output) {
    if (value == nullptr) {
        ::unsetenv("KESTRIVAN_SFM_DLT_ACTIVE_STORAGE");
    } else {
        ::setenv("KESTRIVAN_SFM_DLT_ACTIVE_STORAGE", value, 1);
    }
    const TwoFrameCameras two;
    std::vector<Pixels> observations(2);
    for (const Vec3& p : {Vec3{0.2, 0.1, 4.0}, Vec3{-0.3, 0.2, 5.0}}) {
        observations[0].push_back(two.pixel(0, p));
        observations[1].push_back(two.pixel(1, p));
    }
    int refusals = 0;
    TriangulationResult result;
    for (int call = 0; call < 2; ++call) {
        // Early returns never read the switch.
        triangulateMultiViewDlt(two.cameras, {observations[0], {}}, two.calibrations);
        try {
            result = triangulateMultiViewDlt(two.cameras, observations, two.calibrations);
        } catch (const std::invalid_argument& error) {
            refusals += std::strcmp(error.what(), "KESTRIVAN_SFM_DLT_ACTIVE_STORAGE must be 0 or 1") == 0 ? 1 : 0;
        }
    }
    std::ofstream out(output, std::ios::binary);
    for (const auto& p : result.points) {
        out.write(reinterpret_cast<const char*>(p.data()), sizeof(double) * p.size());
    }
    out.write(reinterpret_cast<const char*>(result.reprojection_errors.data()),
              static_cast<std::streamsize>(sizeof(double) * result.reprojection_errors.size()));
    out.close();
    std::fflush(stderr);
    std::_Exit(refusals == 2 ? 3 : (refusals == 0 ? 0 : 1));
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DltActiveStorageSwitch, ReadOncePerProcessWithOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string line_on =
        "[triangulation-workspace] active_storage=1 policy=omit_unconsumed_observation_vectors read_once_process=1 "
        "production_default=1 seed=2391\n";
    const std::string line_off =
        "[triangulation-workspace] active_storage=0 policy=omit_unconsumed_observation_vectors read_once_process=1 "
        "production_default=1 seed=2391\n";
    const std::string dir = ::testing::TempDir();
    const std::string unset_path = dir + "dlt_switch_unset.bin";
    const std::string on_path = dir + "dlt_switch_1.bin";
    const std::string off_path = dir + "dlt_switch_0.bin";
    const std::string bad_path = dir + "dlt_switch_yes.bin";
    EXPECT_EXIT(triangulateUnderSwitch(nullptr, unset_path), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr(line_on),
                                 ::testing::Not(::testing::HasSubstr(line_on + line_on))));
    EXPECT_EXIT(triangulateUnderSwitch("1", on_path), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr(line_on),
                                 ::testing::Not(::testing::HasSubstr(line_on + line_on))));
    EXPECT_EXIT(triangulateUnderSwitch("0", off_path), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr(line_off),
                                 ::testing::Not(::testing::HasSubstr(line_off + line_off))));
    // A bad value fails every call that reaches the switch and prints nothing.
    EXPECT_EXIT(triangulateUnderSwitch("yes", bad_path), ::testing::ExitedWithCode(3),
                ::testing::Not(::testing::HasSubstr("[triangulation-workspace]")));
    EXPECT_EXIT(triangulateUnderSwitch("", bad_path), ::testing::ExitedWithCode(3),
                ::testing::Not(::testing::HasSubstr("[triangulation-workspace]")));

    const std::string reference = fileBytes(unset_path);
    EXPECT_EQ(reference.size(), 2U * 4U * sizeof(double) + 2U * sizeof(double));
    EXPECT_EQ(fileBytes(on_path), reference);
    EXPECT_EQ(fileBytes(off_path), reference);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::geometry
