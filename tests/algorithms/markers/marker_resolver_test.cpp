#include "algorithms/markers/marker_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/sfm/camera_model.h"
#include "base/rassert/rassert.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::markers {
namespace {

using base::rassert::RuntimeAssertError;
using sfm::CentralCameraProjection;
using sfm::MetashapeFrameCalibration;
using test_support::SceneCamera;
using test_support::Vec3;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double norm(const Vec3& a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }
Vec3 unit(const Vec3& a) {
    const double n = norm(a);
    return {a.x / n, a.y / n, a.z / n};
}
double distance(const std::array<double, 3>& a, const Vec3& b) { return norm(sub({a[0], a[1], a[2]}, b)); }

// A camera and the calibration its pixels follow. Pixels are made with the
// scene camera's own rotation matrix, independently of the quaternion the
// resolver reads.
struct TestCamera {
    SceneCamera pose;
    MetashapeFrameCalibration calibration;

    MarkerResolverCamera resolverCamera() const {
        return {"image", test_support::cameraToWorldQuaternion(pose), {pose.centre.x, pose.centre.y, pose.centre.z},
                calibration};
    }
    std::optional<std::array<double, 2>> pixel(const Vec3& world) const {
        const Vec3 p = test_support::worldToCameraPoint(pose, world);
        const std::array<double, 13> k{calibration.f,  calibration.cx, calibration.cy, calibration.b1, calibration.b2,
                                       calibration.k1, calibration.k2, calibration.k3, calibration.k4, calibration.p1,
                                       calibration.p2, calibration.p3, calibration.p4};
        double u = 0.0;
        double v = 0.0;
        if (!sfm::projectPointWithCameraModel(calibration.projection, p.x, p.y, p.z, k.data(),
                                              static_cast<double>(calibration.width),
                                              static_cast<double>(calibration.height), u, v, false)) {
            return std::nullopt;
        }
        return std::array<double, 2>{u, v};
    }
};

MetashapeFrameCalibration frameCalibration(double f, int width, int height) {
    MetashapeFrameCalibration c;
    c.projection = CentralCameraProjection::Frame;
    c.width = width;
    c.height = height;
    c.f = f;
    return c;
}

// A camera at `centre` looking at `target`, image x along the horizontal
// and image y down (the world's up is +z).
TestCamera lookingAt(const Vec3& centre, const Vec3& target, double f = 1000.0) {
    const Vec3 z = unit(sub(target, centre));
    const Vec3 x = unit(cross(z, {0.0, 0.0, 1.0}));
    const Vec3 y = cross(z, x);
    TestCamera camera;
    camera.pose.camera_to_world = {x.x, y.x, z.x, x.y, y.y, z.y, x.z, y.z, z.z};
    camera.pose.centre = centre;
    camera.calibration = frameCalibration(f, 1000, 800);
    return camera;
}

struct Rig {
    std::vector<TestCamera> cameras;
    std::vector<MarkerObservation> observations;

    void observe(std::uint64_t camera, const Vec3& world) {
        const std::optional<std::array<double, 2>> px = cameras.at(camera).pixel(world);
        ASSERT_TRUE(px.has_value());
        observations.push_back({camera, (*px)[0], (*px)[1]});
    }
    std::vector<MarkerResolverCamera> resolverCameras() const {
        std::vector<MarkerResolverCamera> out;
        for (const TestCamera& camera : cameras) {
            out.push_back(camera.resolverCamera());
        }
        return out;
    }
    MarkerResolution resolve(const std::optional<std::array<double, 3>>& explicitCoordinate = std::nullopt,
                             const MarkerResolverOptions& options = {}) const {
        return resolveMarkerPosition(resolverCameras(), observations, explicitCoordinate, options);
    }
};

// Scene cameras with the calibration under test. The scene's pinhole
// principal point is absolute; the calibration's is relative to the centre.
TestCamera sceneCamera(const SceneCamera& camera, const MetashapeFrameCalibration& lens) {
    TestCamera out;
    out.pose = camera;
    out.calibration = lens;
    out.calibration.width = camera.width;
    out.calibration.height = camera.height;
    out.calibration.f = camera.focal_px;
    out.calibration.cx = camera.cx - 0.5 * camera.width;
    out.calibration.cy = camera.cy - 0.5 * camera.height;
    return out;
}

TEST(MarkerResolverTest, SceneMarkersResolveToTheirTruePositionsWithinTheNoise) {
    MetashapeFrameCalibration pinhole;
    MetashapeFrameCalibration distorted;
    distorted.k1 = -0.08;
    distorted.k2 = 0.01;
    distorted.p1 = 2e-4;
    distorted.p2 = -1e-4;
    distorted.b1 = 0.5;
    MetashapeFrameCalibration fisheye;
    fisheye.projection = CentralCameraProjection::Equidistant;
    fisheye.k1 = 0.02;
    MetashapeFrameCalibration equisolid;
    equisolid.projection = CentralCameraProjection::Equisolid;
    struct Lens {
        const char* name;
        MetashapeFrameCalibration calibration;
    };
    const std::vector<Lens> lenses = {
        {"pinhole", pinhole}, {"distorted frame", distorted}, {"equidistant", fisheye}, {"equisolid", equisolid}};

    for (const double sigma : {0.0, 0.3, 1.0}) {
        test_support::SceneOptions options;
        options.seed = 11;
        options.pixel_noise_sigma = sigma;
        options.points_per_face = 40;
        const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
        for (const Lens& lens : lenses) {
            SCOPED_TRACE(testing::Message() << lens.name << " sigma " << sigma);
            std::vector<TestCamera> cameras;
            for (const SceneCamera& camera : scene.cameras) {
                cameras.push_back(sceneCamera(camera, lens.calibration));
            }
            // Each scene point is a marker; its sightings carry the scene's
            // own pixel noise on top of the lens model's exact pixel.
            std::map<int, std::vector<MarkerObservation>> sightings;
            for (const test_support::SceneObservation& o : scene.observations) {
                const Vec3& truth = scene.points[static_cast<std::size_t>(o.point)].position;
                const std::optional<std::array<double, 2>> clean =
                    test_support::projectToPixel(scene.cameras[static_cast<std::size_t>(o.camera)], truth);
                const std::optional<std::array<double, 2>> lensed =
                    cameras[static_cast<std::size_t>(o.camera)].pixel(truth);
                ASSERT_TRUE(clean.has_value() && lensed.has_value());
                sightings[o.point].push_back({static_cast<std::uint64_t>(o.camera), (*lensed)[0] + (o.x - (*clean)[0]),
                                              (*lensed)[1] + (o.y - (*clean)[1])});
            }
            std::vector<MarkerResolverCamera> resolverCameras;
            for (const TestCamera& camera : cameras) {
                resolverCameras.push_back(camera.resolverCamera());
            }

            int resolved = 0;
            double worstRatio = 0.0;
            for (const auto& [point, observations] : sightings) {
                if (observations.size() < 2U) {
                    continue;
                }
                const Vec3& truth = scene.points[static_cast<std::size_t>(point)].position;
                const MarkerResolution result =
                    resolveMarkerPosition(resolverCameras, observations, std::nullopt, MarkerResolverOptions{});
                ASSERT_EQ(result.method, MarkerResolutionMethod::StrictLeastSquares) << point << " " << result.detail;
                ASSERT_TRUE(result.position.has_value());
                EXPECT_EQ(result.detail, "strict_least_squares");
                EXPECT_EQ(result.observationCount, observations.size());
                EXPECT_EQ(result.distinctCameraCount, observations.size());
                EXPECT_LE(result.finalCost, result.initialCost);
                EXPECT_LE(result.medianResidualPixels, result.p95ResidualPixels);
                EXPECT_LE(result.p95ResidualPixels, result.maxResidualPixels);
                // One pixel of noise moves the point by about depth / f
                // across the rays and depth / (f sin angle) along them.
                double depth = 0.0;
                for (const MarkerObservation& o : observations) {
                    depth = std::max(depth, norm(sub(truth, scene.cameras[o.cameraIndex].centre)));
                }
                const double angle = result.triangulationAngleDegrees * 3.141592653589793 / 180.0;
                const double pixelToWorld = depth / (options.focal_px * std::sin(std::min(angle, 1.5)));
                const double error = distance(*result.position, truth);
                // A least-squares minimum: the reported cost is the cost of
                // the reported point, and no small move lowers it.
                const auto cost = [&](const Vec3& x) {
                    double sum = 0.0;
                    for (const MarkerObservation& o : observations) {
                        const std::optional<std::array<double, 2>> px = cameras[o.cameraIndex].pixel(x);
                        if (!px.has_value()) {
                            return kInf;
                        }
                        sum += std::pow((*px)[0] - o.x, 2) + std::pow((*px)[1] - o.y, 2);
                    }
                    return sum;
                };
                const Vec3 found{(*result.position)[0], (*result.position)[1], (*result.position)[2]};
                EXPECT_NEAR(cost(found), result.finalCost, 1e-9 * result.finalCost + 1e-12) << point;
                const double step = 0.01 * pixelToWorld;
                for (const Vec3& move : {Vec3{step, 0.0, 0.0}, Vec3{0.0, step, 0.0}, Vec3{0.0, 0.0, step}}) {
                    EXPECT_GE(cost(sub(found, move)), result.finalCost * (1.0 - 1e-9)) << point;
                    EXPECT_GE(cost(sub(found, {-move.x, -move.y, -move.z})), result.finalCost * (1.0 - 1e-9)) << point;
                }
                if (sigma == 0.0) {
                    EXPECT_LT(error, 1e-7 * depth) << point;
                    EXPECT_LT(result.maxResidualPixels, 1e-6) << point;
                } else {
                    worstRatio = std::max(worstRatio, error / (sigma * pixelToWorld));
                    EXPECT_LT(error, 6.0 * sigma * pixelToWorld) << point;
                    EXPECT_LT(result.maxResidualPixels, 5.0 * sigma) << point;
                }
                ++resolved;
            }
            EXPECT_GT(resolved, 50);
            RecordProperty(std::string(lens.name) + "_sigma_" + std::to_string(sigma), std::to_string(worstRatio));
        }
    }
}

// A marker at the origin seen by A (from -x), B (from +x, nearly opposite
// A) and C (from -y). A's sighting is 5 px off, so the A-B lines, almost
// antiparallel, meet 20 units behind A: the widest pair cannot start the
// fit, the best pair meeting in front of its cameras can.
TEST(MarkerResolverTest, StartsFromAPairThatMeetsInFrontOfItsCameras) {
    const Vec3 marker{0.0, 0.0, 0.0};
    Rig rig;
    rig.cameras = {lookingAt({-5.0, 0.0, 0.0}, marker), lookingAt({5.0, 0.02, 0.0}, marker),
                   lookingAt({0.0, -5.0, 0.0}, marker)};
    rig.observe(0, {-4.0, 0.005, 0.0});
    rig.observe(1, marker);
    rig.observe(2, marker);
    const MarkerResolution result = rig.resolve();
    ASSERT_EQ(result.detail, "strict_least_squares");
    ASSERT_TRUE(result.position.has_value());
    EXPECT_LT(distance(*result.position, marker), 0.03);
    // B-C, the widest pair meeting in front of both cameras.
    EXPECT_NEAR(result.triangulationAngleDegrees, 90.23, 0.01);
    EXPECT_GT(result.maxResidualPixels, 1.0);  // A's error stays visible
}

TEST(MarkerResolverTest, ExactSightingsResolveExactly) {
    const Vec3 marker{0.3, 9.0, 1.2};
    Rig rig;
    rig.cameras = {lookingAt({-3.0, 0.0, 1.0}, {0.0, 10.0, 0.0}), lookingAt({3.0, 0.0, 2.0}, {0.0, 10.0, 1.0}),
                   lookingAt({0.0, 1.0, 4.0}, {0.5, 10.0, 0.0})};
    for (std::uint64_t camera = 0; camera < 3; ++camera) {
        rig.observe(camera, marker);
    }
    for (const std::uint64_t maximumIterations : {1U, 50U}) {
        MarkerResolverOptions options;
        options.maximumIterations = maximumIterations;
        const MarkerResolution result = rig.resolve(std::nullopt, options);
        ASSERT_EQ(result.method, MarkerResolutionMethod::StrictLeastSquares);
        EXPECT_LT(distance(*result.position, marker), 1e-9);
        EXPECT_LE(result.iterations, maximumIterations);
        EXPECT_LT(result.maxResidualPixels, 1e-6);
        EXPECT_EQ(result.distinctCameraCount, 3U);
        EXPECT_GT(result.triangulationAngleDegrees, 10.0);
    }
}

TEST(MarkerResolverTest, OutcomesThatEndACall) {
    const Vec3 target{0.0, 10.0, 0.0};
    const auto ahead = [](const Vec3& centre) { return lookingAt(centre, {centre.x, centre.y + 10.0, centre.z}); };
    struct Case {
        const char* name;
        std::function<void(Rig&)> build;
        std::optional<std::array<double, 3>> explicitCoordinate;
        std::string detail;
        MarkerResolutionMethod method;
        std::uint64_t distinctCameras;
    };
    using M = MarkerResolutionMethod;
    const std::vector<Case> cases = {
        {"bound coordinate, no sightings", [](Rig&) {}, std::array<double, 3>{1.0, -2.0, 3.5},
         "explicit_coordinate_bound_position", M::ExplicitCoordinate, 0},
        {"bound coordinate, sightings never looked at",
         [](Rig& r) { r.observations = {{7, kNan, 0.0}}; }, std::array<double, 3>{1.0, -2.0, 3.5},
         "explicit_coordinate_bound_position", M::ExplicitCoordinate, 0},
        {"non-finite bound coordinate", [](Rig&) {}, std::array<double, 3>{1.0, kNan, 3.5},
         "explicit_position_nonfinite", M::Unresolved, 0},
        {"no sightings", [](Rig&) {}, std::nullopt, "fewer_than_two_distinct_aligned_cameras", M::Unresolved, 0},
        {"ten sightings in one camera",
         [&](Rig& r) {
             r.cameras = {lookingAt({-2.0, 0.0, 0.0}, target), lookingAt({2.0, 0.0, 0.0}, target)};
             for (int i = 0; i < 10; ++i) {
                 r.observe(1, {0.1 * i, 10.0, 0.0});
             }
         },
         std::nullopt, "fewer_than_two_distinct_aligned_cameras", M::Unresolved, 1},
        {"parallel rays",
         [&](Rig& r) {
             r.cameras = {ahead({-2.0, 0.0, 0.0}), ahead({2.0, 0.0, 0.0})};
             r.observe(0, {-2.0, 10.0, 0.0});
             r.observe(1, {2.0, 10.0, 0.0});
         },
         std::nullopt, "no_nonparallel_observation_ray_pair", M::Unresolved, 2},
        {"only one camera gives rays",
         [&](Rig& r) {
             r.cameras = {lookingAt({-2.0, 0.0, 0.0}, target), lookingAt({2.0, 0.0, 0.0}, target)};
             r.observe(0, target);
             r.observe(1, target);
             r.cameras[1].calibration.f = 0.0;  // no bearing
         },
         std::nullopt, "no_nonparallel_observation_ray_pair", M::Unresolved, 2},
        {"rays that diverge in front of the cameras",
         [&](Rig& r) {
             r.cameras = {ahead({-2.0, 0.0, 0.0}), ahead({2.0, 0.0, 0.0})};
             r.observe(0, {-3.0, 10.0, 0.0});
             r.observe(1, {3.0, 10.0, 0.0});
         },
         std::nullopt, "initial_projection_invalid", M::Unresolved, 2},
        {"a camera that loses the marker at the slightest move",
         [&](Rig& r) {
             // The target sits just inside the third camera's widest
             // usable angle (normalised radius 2 - 1e-9).
             r.cameras = {lookingAt({-2.0, 0.0, 0.0}, target), lookingAt({2.0, 0.0, 0.0}, target),
                          ahead({target.x - (2.0 - 1e-9), target.y - 1.0, 0.0})};
             for (std::uint64_t camera = 0; camera < 3; ++camera) {
                 r.observe(camera, target);
             }
         },
         std::nullopt, "finite_difference_projection_invalid", M::Unresolved, 3},
        {"a Jacobian whose square overflows",
         [&](Rig& r) {
             // Finite pixel derivatives near 1e159 give an infinite J^T J.
             r.cameras = {lookingAt({-2.0, 0.0, 0.0}, target, 1e160), lookingAt({2.0, 0.0, 1.0}, target, 1e160)};
             r.observe(0, {0.1, 10.0, 0.0});
             r.observe(1, {0.1, 10.0, 0.0});
         },
         std::nullopt, "normal_equation_factorization_failed", M::Unresolved, 2},
        {"exact sightings",
         [&](Rig& r) {
             r.cameras = {lookingAt({-2.0, 0.0, 0.0}, target), lookingAt({2.0, 0.0, 1.0}, target)};
             r.observe(0, target);
             r.observe(1, target);
         },
         std::nullopt, "strict_least_squares", M::StrictLeastSquares, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.build(rig);
        const MarkerResolution result = rig.resolve(c.explicitCoordinate);
        EXPECT_EQ(result.detail, c.detail);
        EXPECT_EQ(result.method, c.method);
        EXPECT_EQ(result.position.has_value(), c.method != M::Unresolved);
        EXPECT_EQ(result.observationCount, rig.observations.size());
        EXPECT_EQ(result.distinctCameraCount, c.distinctCameras);
        if (c.method == M::ExplicitCoordinate) {
            EXPECT_EQ(*result.position, *c.explicitCoordinate);
        }
        if (c.detail == "initial_projection_invalid") {
            EXPECT_EQ(result.initialCost, 0.0);
        }
    }
}

TEST(MarkerResolverTest, BrokenPreconditionsThrow) {
    const Vec3 target{0.0, 10.0, 0.0};
    Rig rig;
    rig.cameras = {lookingAt({-2.0, 0.0, 0.0}, target), lookingAt({2.0, 0.0, 0.0}, target)};
    rig.observe(0, target);
    rig.observe(1, target);
    struct Case {
        const char* name;
        std::function<void(Rig&, MarkerResolverOptions&)> edit;
        std::string condition;
    };
    const std::string kIndex = "observation.cameraIndex < cameras.size()";
    const std::string kPixel = "std::isfinite(observation.x) && std::isfinite(observation.y)";
    const std::string kTolerance =
        "std::isfinite(options.relativeStepTolerance) && options.relativeStepTolerance > 0.0";
    const std::string kDamping = "std::isfinite(options.initialDamping) && options.initialDamping > 0.0";
    const std::vector<Case> cases = {
        {"valid", [](Rig&, MarkerResolverOptions&) {}, ""},
        {"no iterations", [](Rig&, MarkerResolverOptions& o) { o.maximumIterations = 0; },
         "options.maximumIterations > 0U"},
        {"zero tolerance", [](Rig&, MarkerResolverOptions& o) { o.relativeStepTolerance = 0.0; }, kTolerance},
        {"NaN tolerance", [](Rig&, MarkerResolverOptions& o) { o.relativeStepTolerance = kNan; }, kTolerance},
        {"infinite tolerance", [](Rig&, MarkerResolverOptions& o) { o.relativeStepTolerance = kInf; }, kTolerance},
        {"zero damping", [](Rig&, MarkerResolverOptions& o) { o.initialDamping = 0.0; }, kDamping},
        {"negative damping", [](Rig&, MarkerResolverOptions& o) { o.initialDamping = -1e-3; }, kDamping},
        {"infinite damping", [](Rig&, MarkerResolverOptions& o) { o.initialDamping = kInf; }, kDamping},
        {"camera index out of range", [](Rig& r, MarkerResolverOptions&) { r.observations[1].cameraIndex = 2; },
         kIndex},
        {"NaN column", [](Rig& r, MarkerResolverOptions&) { r.observations[0].x = kNan; }, kPixel},
        {"infinite row", [](Rig& r, MarkerResolverOptions&) { r.observations[1].y = -kInf; }, kPixel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig edited = rig;
        MarkerResolverOptions options;
        c.edit(edited, options);
        std::string condition;
        try {
            edited.resolve(std::nullopt, options);
        } catch (const RuntimeAssertError& error) {
            condition = error.condition();
            EXPECT_EQ(error.function(), "resolveMarkerPosition");
        }
        EXPECT_EQ(condition, c.condition);
    }
    // The options are checked before a bound coordinate is returned.
    MarkerResolverOptions noIterations;
    noIterations.maximumIterations = 0;
    EXPECT_THROW(rig.resolve(std::array<double, 3>{0.0, 0.0, 0.0}, noIterations), RuntimeAssertError);
}

TEST(MarkerResolverTest, PercentileTakesTheLowerRankWithoutInterpolation) {
    struct Case {
        std::vector<double> values;
        double q;
        double expected;
    };
    const std::vector<Case> cases = {
        {{}, 0.5, 0.0},
        {{7.0}, 0.95, 7.0},
        {{4.0, 1.0, 3.0, 2.0}, 0.5, 2.0},
        {{4.0, 1.0, 3.0, 2.0}, 0.95, 3.0},
        {{4.0, 1.0, 3.0, 2.0}, 1.0, 4.0},
        {{5.0, 1.0, 3.0}, 0.5, 3.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::percentile(c.values, c.q), c.expected);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::markers
