#include "algorithms/sfm/incremental_triangulation_growth.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/growth_scene.h"
#include "algorithms/sfm/pinhole_projection.h"
#include "algorithms/sfm/stream_capture.h"
#include "support/runtime_check_condition.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::Vec3;
using testing::GrowthScene;
using testing::StreamCapture;

constexpr double kPi = 3.141592653589793;

std::array<double, 13> parametersOf(const MetashapeFrameCalibration& c) {
    return {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
}

std::array<double, 2> modelPixel(const MetashapeFrameCalibration& c, const Vec3& q) {
    const std::array<double, 13> parameters = parametersOf(c);
    double u = std::numeric_limits<double>::quiet_NaN();
    double v = u;
    projectPointWithCameraModel(c.projection, q.x, q.y, q.z, parameters.data(), static_cast<double>(c.width),
                                static_cast<double>(c.height), u, v, false);
    return {u, v};
}

std::set<int> idsOf(const std::vector<TriangulatedPoint>& points) {
    std::set<int> ids;
    for (const auto& p : points) {
        ids.insert(p.track_id);
    }
    return ids;
}

// ---------------------------------------------------------------------------
// Growth on the synthetic scene

enum class Form { Pinhole, Frame };

struct SceneLens {
    const char* name;
    Form form;
    std::optional<PinholeIntrinsics> pinhole;        // the pinhole form's lens
    std::optional<MetashapeFrameCalibration> frame;  // the frame form's lens
};

struct SceneRun {
    GrowthScene g;
    SceneLens lens;

    TriangulationGrowthResult grow(const std::vector<int>& cameras,
                                   const std::unordered_set<int>& already,
                                   const TriangulationGrowthConfig& config) const {
        const std::vector<RegisteredCamera> registered = testing::registeredCameras(g, cameras);
        if (lens.form == Form::Pinhole) {
            std::unordered_map<int, PinholeIntrinsics> intrinsics;
            for (const int c : cameras) {
                intrinsics[c] = *lens.pinhole;
            }
            return triangulateNewTracksWithKeypointsPerImage(registered, g.tracks, already, intrinsics, g.keypoints,
                                                             config, nullptr);
        }
        std::unordered_map<int, MetashapeFrameCalibration> calibrations;
        for (const int c : cameras) {
            calibrations[c] = *lens.frame;
        }
        return triangulateNewTracksWithKeypointsMetashape(registered, g.tracks, already, g.keypoints, calibrations,
                                                          config, nullptr);
    }
};

SceneRun makeSceneRun(const SceneLens& lens) {
    test_support::SceneOptions options;
    options.seed = 31;
    options.pixel_noise_sigma = 0.5;
    // The lens pixels need the scene's cameras, which follow from the options.
    const std::vector<test_support::SceneCamera> cameras = test_support::makeSyntheticScene(options).cameras;
    testing::LensPixel pixel;
    if (lens.pinhole && (lens.pinhole->k1 != 0.0 || lens.pinhole->k2 != 0.0)) {
        const PinholeIntrinsics k = *lens.pinhole;
        pixel = [k, cameras](int camera, const Vec3& world) {
            const Vec3 q = test_support::worldToCameraPoint(cameras[static_cast<std::size_t>(camera)], world);
            std::array<double, 2> out{};
            projectPinholePoint(k, q.x / q.z, q.y / q.z, &out[0], &out[1]);
            return out;
        };
    } else if (lens.frame) {
        const MetashapeFrameCalibration c = *lens.frame;
        pixel = [c, cameras](int camera, const Vec3& world) {
            return modelPixel(c, test_support::worldToCameraPoint(cameras[static_cast<std::size_t>(camera)], world));
        };
    }
    return SceneRun{testing::makeGrowthScene(options, pixel), lens};
}

TEST(TriangulationGrowth, SceneGrowthAddsExactlyTheNewlyObservableTracksAtTheirTruePositions) {
    MetashapeFrameCalibration frame;
    frame.width = 320;
    frame.height = 240;
    frame.f = 300.0;
    MetashapeFrameCalibration distorted = frame;
    distorted.cx = 1.5;
    distorted.cy = -2.0;
    distorted.b1 = 0.5;
    distorted.k1 = -0.06;
    distorted.k2 = 0.01;
    distorted.p1 = 1e-4;
    MetashapeFrameCalibration fisheye = frame;
    fisheye.projection = CentralCameraProjection::Equidistant;
    fisheye.f = 180.0;
    const SceneLens lenses[] = {
        {"pinhole in pixels", Form::Pinhole, PinholeIntrinsics{300.0, 160.0, 120.0, 0.0, 0.0}, std::nullopt},
        {"pinhole with radial terms", Form::Pinhole, PinholeIntrinsics{300.0, 160.0, 120.0, -0.05, 0.01}, std::nullopt},
        {"frame camera", Form::Frame, std::nullopt, frame},
        {"distorted frame camera", Form::Frame, std::nullopt, distorted},
        {"equidistant fisheye", Form::Frame, std::nullopt, fisheye},
    };
    TriangulationGrowthConfig config;
    config.min_triangulation_angle_deg = 2.0;
    config.maximum_workers = 4;
    for (const SceneLens& lens : lenses) {
        const SceneRun run = makeSceneRun(lens);
        const double focal = lens.pinhole ? lens.pinhole->f : lens.frame->f;
        std::unordered_set<int> already;
        for (const std::vector<int>& cameras : {std::vector<int>{0, 1, 2, 3}, std::vector<int>{0, 1, 2, 3, 4, 5}}) {
            StreamCapture quiet(std::cerr);
            const TriangulationGrowthResult result = run.grow(cameras, already, config);
            std::set<int> ambiguous;
            std::set<int> expected = testing::observableTrackIds(run.g, cameras, 0.3, &ambiguous);
            for (const int id : already) {
                expected.erase(id);
                ambiguous.erase(id);
            }
            const std::set<int> accepted = idsOf(result.points);
            for (const int id : expected) {
                EXPECT_EQ(accepted.count(id), 1U) << lens.name << ": track " << id << " with " << cameras.size();
            }
            for (const int id : accepted) {
                EXPECT_TRUE(expected.count(id) == 1 || ambiguous.count(id) == 1)
                    << lens.name << ": track " << id << " was not observable";
            }
            EXPECT_GT(expected.size(), 100U) << lens.name;
            EXPECT_EQ(result.attempted, static_cast<int>(run.g.tracks.size())) << lens.name;
            EXPECT_EQ(result.rejected_already, static_cast<int>(already.size())) << lens.name;
            EXPECT_EQ(result.attempted_track_ids.size(), run.g.tracks.size() - already.size()) << lens.name;
            EXPECT_EQ(result.accepted, static_cast<int>(result.points.size())) << lens.name;
            EXPECT_EQ(result.rejected_conflicted, 0) << lens.name;

            const std::set<int> registered(cameras.begin(), cameras.end());
            for (const TriangulatedPoint& point : result.points) {
                const std::size_t t = static_cast<std::size_t>(point.track_id - 1000);
                const Vec3& truth = run.g.scene.points[static_cast<std::size_t>(run.g.point_of_track[t])].position;
                // Half a pixel at depths below 15 over the pair's angle.
                const double bound = 6.0 * 0.5 * 15.0 / (focal * std::sin(point.triangulation_angle_deg * kPi / 180.0));
                const double error = std::hypot(point.xyz[0] - truth.x, point.xyz[1] - truth.y, point.xyz[2] - truth.z);
                EXPECT_LT(error, bound) << lens.name << ": track " << point.track_id;
                int observations = 0;
                for (const auto& o : run.g.tracks[t].observations) {
                    observations += registered.count(static_cast<int>(o.image_index)) != 0 ? 1 : 0;
                }
                EXPECT_EQ(point.observation_count, observations) << lens.name;
                EXPECT_GE(point.triangulation_angle_deg, 2.0) << lens.name;
                EXPECT_TRUE(point.label.empty());
            }
            already.insert(accepted.begin(), accepted.end());
        }
    }
}

// ---------------------------------------------------------------------------
// Hand-built cameras: identity rotations (looking along +z), f = 100 on a
// 200 x 200 image with the principal point at its centre.

struct HandFixture {
    std::vector<RegisteredCamera> cameras;
    std::unordered_map<int, PinholeIntrinsics> intrinsics;
    std::unordered_map<int, MetashapeFrameCalibration> calibrations;
    KeypointMap keypoints;
    std::vector<FeatureTrack> tracks;
    std::map<int, std::uint64_t> next_keypoint;

    static MetashapeFrameCalibration frameCalibration(CentralCameraProjection projection) {
        MetashapeFrameCalibration c;
        c.projection = projection;
        c.width = 200;
        c.height = 200;
        c.f = 100.0;
        return c;
    }

    void addCamera(int id,
                   const Vec3& centre,
                   bool with_model = true,
                   CentralCameraProjection projection = CentralCameraProjection::Frame) {
        cameras.push_back(RegisteredCamera{id, {1.0, 0.0, 0.0, 0.0, centre.x, centre.y, centre.z}});
        if (with_model) {
            intrinsics[id] = PinholeIntrinsics{100.0, 100.0, 100.0, 0.0, 0.0};
            calibrations[id] = frameCalibration(projection);
        }
    }

    Vec3 centreOf(int id) const {
        for (const auto& c : cameras) {
            if (c.image_id == id) {
                return {c.pose[4], c.pose[5], c.pose[6]};
            }
        }
        return {0.0, 0.0, 0.0};
    }

    // The pixel of x in camera `id`: through its fisheye model when it has
    // one, else the pinhole image of the line through the centre (a point
    // behind the camera images mirrored).
    std::array<double, 2> pixel(int id, const Vec3& x) const {
        const Vec3 c = centreOf(id);
        const Vec3 q{x.x - c.x, x.y - c.y, x.z - c.z};
        const auto calibration = calibrations.find(id);
        if (calibration != calibrations.end() && calibration->second.projection != CentralCameraProjection::Frame) {
            return modelPixel(calibration->second, q);
        }
        return {100.0 + 100.0 * q.x / q.z, 100.0 + 100.0 * q.y / q.z};
    }

    // One observation per entry: the image and its pixel, or no keypoint.
    void addTrack(int track_id, const std::vector<std::pair<int, std::optional<std::array<double, 2>>>>& sightings) {
        FeatureTrack track;
        track.track_id = static_cast<std::uint64_t>(track_id);
        for (const auto& [image, pixel] : sightings) {
            const std::uint64_t index = next_keypoint[image]++;
            if (pixel) {
                keypoints.map[static_cast<std::uint64_t>(image)][index] = *pixel;
            }
            track.observations.push_back({static_cast<std::uint64_t>(image), index});
        }
        tracks.push_back(track);
    }

    void addSeenTrack(int track_id, const Vec3& x, const std::vector<int>& images) {
        std::vector<std::pair<int, std::optional<std::array<double, 2>>>> sightings;
        for (const int image : images) {
            sightings.push_back({image, pixel(image, x)});
        }
        addTrack(track_id, sightings);
    }

    TriangulationGrowthResult pinhole(const TriangulationGrowthConfig& config,
                                      const std::unordered_set<int>& already = {},
                                      const std::vector<std::size_t>* candidates = nullptr) const {
        return triangulateNewTracksWithKeypointsPerImage(cameras, tracks, already, intrinsics, keypoints, config,
                                                         candidates);
    }

    TriangulationGrowthResult frame(const TriangulationGrowthConfig& config,
                                    const std::unordered_set<int>& already = {},
                                    const std::vector<std::size_t>* candidates = nullptr) const {
        return triangulateNewTracksWithKeypointsMetashape(cameras, tracks, already, keypoints, calibrations, config,
                                                          candidates);
    }
};

// The one outcome of a single-candidate run.
std::string outcomeOf(const TriangulationGrowthResult& r) {
    const std::pair<int, const char*> counters[] = {
        {r.accepted, "accepted"},
        {r.rejected_already, "already"},
        {r.rejected_insufficient, "insufficient"},
        {r.rejected_conflicted, "conflicted"},
        {r.rejected_low_angle, "low angle"},
        {r.rejected_behind, "behind"},
        {r.rejected_numerical, "numerical"},
        {r.rejected_reprojection, "reprojection"},
    };
    std::string outcome;
    for (const auto& [count, name] : counters) {
        if (count != 0) {
            outcome += outcome.empty() ? name : std::string(" + ") + name;
        }
    }
    return outcome.empty() ? "none" : outcome;
}

const Vec3 kPoint{0.5, 0.2, 5.0};

// Cameras 0, 1 and 2 at x = 0, 1 and 2; image 3 is not registered.
HandFixture threeCameras() {
    HandFixture f;
    f.addCamera(0, {0.0, 0.0, 0.0});
    f.addCamera(1, {1.0, 0.0, 0.0});
    f.addCamera(2, {2.0, 0.0, 0.0});
    return f;
}

using Sightings = std::vector<std::pair<int, std::optional<std::array<double, 2>>>>;

TEST(TriangulationGrowth, OneTrackEndsInOneOutcome) {
    const HandFixture cameras = threeCameras();
    const auto at = [&cameras](int image, const Vec3& x) { return std::optional(cameras.pixel(image, x)); };
    const Vec3 behind{0.0, 0.0, -4.0};
    const struct {
        const char* name;
        Sightings sightings;
        std::size_t min_observations;
        bool reject_conflicts;
        const char* outcome;
        int observation_count;  // of an accepted point
    } cases[] = {
        {"two good observations", {{0, at(0, kPoint)}, {2, at(2, kPoint)}}, 2, true, "accepted", 2},
        {"only an unregistered image, minimum 1", {{3, at(0, kPoint)}}, 1, true, "insufficient", 0},
        {"only an unregistered image, minimum 0", {{3, at(0, kPoint)}}, 0, true, "numerical", 0},
        {"one usable observation, minimum 1", {{0, at(0, kPoint)}, {3, at(0, kPoint)}}, 1, true, "numerical", 0},
        {"one usable observation, minimum 2", {{0, at(0, kPoint)}}, 2, true, "insufficient", 0},
        {"twice in one image", {{0, at(0, kPoint)}, {0, at(0, kPoint)}, {1, at(1, kPoint)}}, 2, true, "conflicted", 0},
        {"twice in one image, conflicts allowed",
         {{0, at(0, kPoint)}, {0, at(0, kPoint)}, {1, at(1, kPoint)}},
         2,
         false,
         "accepted",
         3},
        {"registered observations without keypoints", {{0, std::nullopt}, {1, std::nullopt}}, 0, true, "conflicted", 0},
        {"registered observations without keypoints, conflicts allowed",
         {{0, std::nullopt}, {1, std::nullopt}},
         0,
         false,
         "numerical",
         0},
        {"far point: the widest angle is too narrow",
         {{0, at(0, {0.5, 0.2, 500.0})}, {1, at(1, {0.5, 0.2, 500.0})}},
         2,
         true,
         "low angle",
         0},
        // The rays meet behind both cameras; the pair is not used.
        {"rays meet behind the first camera", {{0, at(0, behind)}, {1, at(1, behind)}}, 2, true, "numerical", 0},
    };
    for (const Form form : {Form::Pinhole, Form::Frame}) {
        for (const auto& c : cases) {
            HandFixture f = cameras;
            f.addTrack(7, c.sightings);
            TriangulationGrowthConfig config;
            config.min_registered_observations = c.min_observations;
            config.reject_conflicting_observations = c.reject_conflicts;
            StreamCapture quiet(std::cerr);
            const TriangulationGrowthResult result = form == Form::Pinhole ? f.pinhole(config) : f.frame(config);
            const char* form_name = form == Form::Pinhole ? "pinhole: " : "frame: ";
            EXPECT_EQ(outcomeOf(result), c.outcome) << form_name << c.name;
            EXPECT_EQ(result.attempted, 1) << form_name << c.name;
            EXPECT_EQ(result.attempted_track_ids, std::vector<int>{7}) << form_name << c.name;
            if (result.accepted == 1) {
                EXPECT_EQ(result.points[0].track_id, 7);
                EXPECT_EQ(result.points[0].observation_count, c.observation_count) << form_name << c.name;
                EXPECT_NEAR(result.points[0].xyz[0], kPoint.x, 1e-9) << form_name << c.name;
                EXPECT_NEAR(result.points[0].xyz[1], kPoint.y, 1e-9) << form_name << c.name;
                EXPECT_NEAR(result.points[0].xyz[2], kPoint.z, 1e-9) << form_name << c.name;
            }
        }
    }
}

TEST(TriangulationGrowth, AnAlreadyTriangulatedTrackIsCountedButNotAttempted) {
    HandFixture f = threeCameras();
    f.addSeenTrack(7, kPoint, {0, 1});
    f.addSeenTrack(8, kPoint, {1, 2});
    for (const Form form : {Form::Pinhole, Form::Frame}) {
        StreamCapture quiet(std::cerr);
        const TriangulationGrowthResult result = form == Form::Pinhole ? f.pinhole({}, {7}) : f.frame({}, {7});
        EXPECT_EQ(result.attempted, 2);
        EXPECT_EQ(result.rejected_already, 1);
        EXPECT_EQ(result.attempted_track_ids, std::vector<int>{8});
        EXPECT_EQ(idsOf(result.points), std::set<int>{8});
    }
}

TEST(TriangulationGrowth, APointBehindAnyRegisteredCameraIsRejected) {
    // Camera 4 at z = 10 looks past the point from in front of it; it sees
    // no track. Without pinhole intrinsics it still takes part in the test.
    for (const bool with_intrinsics : {true, false}) {
        HandFixture f = threeCameras();
        f.addCamera(4, {0.0, 0.0, 10.0}, with_intrinsics);
        f.addSeenTrack(7, kPoint, {0, 1, 2});
        for (const Form form : {Form::Pinhole, Form::Frame}) {
            StreamCapture log(std::cerr);
            const TriangulationGrowthResult result = form == Form::Pinhole ? f.pinhole({}) : f.frame({});
            EXPECT_EQ(outcomeOf(result), "behind") << with_intrinsics;
            const bool logged =
                log.text().find("[triangulation] missing pinhole intrinsics for registered image=4\n") !=
                std::string::npos;
            EXPECT_EQ(logged, form == Form::Pinhole && !with_intrinsics);
        }
        TriangulationGrowthConfig no_depth_test;
        no_depth_test.require_positive_depth = false;
        StreamCapture quiet(std::cerr);
        EXPECT_EQ(outcomeOf(f.pinhole(no_depth_test)), "accepted");
        EXPECT_EQ(outcomeOf(f.frame(no_depth_test)), "accepted");
    }
}

TEST(TriangulationGrowth, AnAngleEqualToTheMinimumPasses) {
    HandFixture f = threeCameras();
    f.addSeenTrack(7, kPoint, {0, 1});
    for (const Form form : {Form::Pinhole, Form::Frame}) {
        StreamCapture quiet(std::cerr);
        TriangulationGrowthConfig config;
        config.min_triangulation_angle_deg = 0.0;
        const auto run = [&](const TriangulationGrowthConfig& c) {
            return form == Form::Pinhole ? f.pinhole(c) : f.frame(c);
        };
        const TriangulationGrowthResult free = run(config);
        ASSERT_EQ(free.accepted, 1);
        const double angle = free.points[0].triangulation_angle_deg;
        EXPECT_NEAR(angle, testing::rayAngleDeg(kPoint, {0, 0, 0}, {1, 0, 0}), 1e-9);
        config.min_triangulation_angle_deg = angle;
        EXPECT_EQ(outcomeOf(run(config)), "accepted");
        config.min_triangulation_angle_deg = std::nextafter(angle, 90.0);
        EXPECT_EQ(outcomeOf(run(config)), "low angle");
    }
}

TEST(TriangulationGrowth, PinholeFirstViewCameraFollowsItsSwitch) {
    // Camera 9 heads the registered list and sees nothing.
    HandFixture f;
    f.addCamera(9, {-5.0, 0.0, 0.0});
    f.addCamera(0, {0.0, 0.0, 0.0});
    f.addCamera(1, {1.0, 0.0, 0.0});
    f.addSeenTrack(7, kPoint, {0, 1});
    StreamCapture quiet(std::cerr);
    TriangulationGrowthConfig config;
    config.locate_first_view_camera = true;
    const TriangulationGrowthResult own = f.pinhole(config);
    ASSERT_EQ(own.accepted, 1);
    EXPECT_NEAR(own.points[0].triangulation_angle_deg, testing::rayAngleDeg(kPoint, {0, 0, 0}, {1, 0, 0}), 1e-9);
    config.locate_first_view_camera = false;
    const TriangulationGrowthResult first = f.pinhole(config);
    ASSERT_EQ(first.accepted, 1);
    EXPECT_NEAR(first.points[0].triangulation_angle_deg, testing::rayAngleDeg(kPoint, {-5, 0, 0}, {1, 0, 0}), 1e-9);
}

TEST(TriangulationGrowth, PinholeWorksInNormalisedCoordinatesWhenAnyLensHasRadialTerms) {
    // Image 1's keypoint is distorted by k1 = 0.1; image 0 has no lens terms.
    HandFixture f = threeCameras();
    const Vec3 q{kPoint.x - 1.0, kPoint.y, kPoint.z};
    f.intrinsics[1].k1 = 0.1;
    std::array<double, 2> distorted{};
    ASSERT_TRUE(projectPinholePoint(f.intrinsics[1], q.x / q.z, q.y / q.z, &distorted[0], &distorted[1]));
    f.addTrack(7, {{0, f.pixel(0, kPoint)}, {1, distorted}});
    StreamCapture quiet(std::cerr);
    const TriangulationGrowthResult result = f.pinhole({});
    ASSERT_EQ(result.accepted, 1);
    EXPECT_NEAR(result.points[0].xyz[0], kPoint.x, 1e-9);
    EXPECT_NEAR(result.points[0].xyz[2], kPoint.z, 1e-9);
}

TEST(TriangulationGrowth, FrameTrackSeenByAnUncalibratedRegisteredImageIsNumerical) {
    HandFixture f = threeCameras();
    f.calibrations.erase(2);
    f.addSeenTrack(7, kPoint, {0, 1, 2});
    // An earlier conflict decides first.
    f.addTrack(8, {{0, f.pixel(0, kPoint)}, {0, f.pixel(0, kPoint)}, {2, f.pixel(2, kPoint)}});
    f.addSeenTrack(9, kPoint, {0, 1});
    for (const TriangulationValidation validation :
         {TriangulationValidation::BestAnglePair, TriangulationValidation::ObservingTrackStrict}) {
        TriangulationGrowthConfig config;
        config.validation = validation;
        StreamCapture quiet(std::cerr);
        const TriangulationGrowthResult result = f.frame(config);
        EXPECT_EQ(result.rejected_numerical, 1);
        EXPECT_EQ(result.rejected_conflicted, 1);
        EXPECT_EQ(idsOf(result.points), std::set<int>{9});
    }
}

TEST(TriangulationGrowth, StrictValidationChecksEveryObservation) {
    const Vec3 shift{40.0, 0.0, 0.0};
    const auto moved = [&shift](std::array<double, 2> pixel) {
        pixel[0] += shift.x;
        return std::optional(pixel);
    };
    const struct {
        const char* name;
        std::vector<std::pair<int, Vec3>> extra_cameras;
        std::vector<int> exact_images;
        int moved_image;  // -1 for none
        double max_error;
        const char* outcome;
    } cases[] = {
        {"every observation agrees", {}, {0, 1, 2}, -1, 8.0, "accepted"},
        // Pair (0, 1) fits its own images but not image 2.
        {"a third image 40 px away", {}, {0, 1}, 2, 8.0, "reprojection"},
        {"a third image 40 px away under a wide limit", {}, {0, 1}, 2, 100.0, "accepted"},
        // Image 5 sits next to image 0: that pair is too narrow.
        {"a narrow pair and a misfit", {{5, {0.01, 0.0, 0.0}}}, {0, 5, 1}, 2, 8.0, "reprojection"},
        {"only a narrow pair", {{5, {0.01, 0.0, 0.0}}}, {0, 5}, -1, 8.0, "low angle"},
    };
    for (const auto& c : cases) {
        HandFixture f = threeCameras();
        for (const auto& [id, centre] : c.extra_cameras) {
            f.addCamera(id, centre);
        }
        Sightings sightings;
        for (const int image : c.exact_images) {
            sightings.push_back({image, f.pixel(image, kPoint)});
        }
        if (c.moved_image >= 0) {
            sightings.push_back({c.moved_image, moved(f.pixel(c.moved_image, kPoint))});
        }
        f.addTrack(7, sightings);
        TriangulationGrowthConfig config;
        config.validation = TriangulationValidation::ObservingTrackStrict;
        config.max_reprojection_error_px = c.max_error;
        StreamCapture quiet(std::cerr);
        const TriangulationGrowthResult result = f.frame(config);
        EXPECT_EQ(outcomeOf(result), c.outcome) << c.name;
    }
}

TEST(TriangulationGrowth, StrictValidationLetsFisheyesJudgePointsBehindThem) {
    // Camera 6 at z = 6 looks along +z: the point lies 1 behind it.
    for (const auto projection : {CentralCameraProjection::Equidistant, CentralCameraProjection::Frame}) {
        HandFixture f = threeCameras();
        f.addCamera(6, {0.0, 0.0, 6.0}, true, projection);
        f.addSeenTrack(7, kPoint, {0, 1, 6});
        TriangulationGrowthConfig config;
        config.validation = TriangulationValidation::ObservingTrackStrict;
        StreamCapture quiet(std::cerr);
        const TriangulationGrowthResult result = f.frame(config);
        EXPECT_EQ(outcomeOf(result), projection == CentralCameraProjection::Frame ? "behind" : "accepted");
        if (result.accepted == 1) {
            EXPECT_NEAR(result.points[0].xyz[2], kPoint.z, 1e-9);
            EXPECT_EQ(result.points[0].observation_count, 3);
        }
    }
}

TEST(TriangulationGrowth, StrictValidationPrefersTheSmallestWorstError) {
    // Cameras at x = 0, 1, 2 see the point exactly; camera 3 at x = 3 sees
    // it 3 px off. A pair through camera 3 leaves the error on the others,
    // growing with their distance from the pair's exact camera: pair (1, 3)
    // keeps the worst error near 1.5 px, the widest pair (0, 3) near 2 px,
    // the pairs without camera 3 at 3 px.
    HandFixture f = threeCameras();
    f.addCamera(3, {3.0, 0.0, 0.0});
    std::array<double, 2> off = f.pixel(3, kPoint);
    off[0] += 3.0;
    f.addTrack(7, {{0, f.pixel(0, kPoint)}, {1, f.pixel(1, kPoint)}, {2, f.pixel(2, kPoint)}, {3, off}});
    TriangulationGrowthConfig config;
    config.validation = TriangulationValidation::ObservingTrackStrict;
    StreamCapture quiet(std::cerr);
    const TriangulationGrowthResult strict = f.frame(config);
    ASSERT_EQ(strict.accepted, 1);
    config.validation = TriangulationValidation::BestAnglePair;
    const TriangulationGrowthResult widest = f.frame(config);
    ASSERT_EQ(widest.accepted, 1);
    // Each pair's point lies on the ray of its exact camera.
    EXPECT_NEAR((strict.points[0].xyz[0] - 1.0) / strict.points[0].xyz[2], (kPoint.x - 1.0) / kPoint.z, 1e-9);
    EXPECT_NEAR(widest.points[0].xyz[0] / widest.points[0].xyz[2], kPoint.x / kPoint.z, 1e-9);
    EXPECT_LT(strict.points[0].triangulation_angle_deg, widest.points[0].triangulation_angle_deg - 5.0);
}

TEST(TriangulationGrowth, SummaryLines) {
    HandFixture f = threeCameras();
    f.addSeenTrack(7, kPoint, {0, 1});
    f.addSeenTrack(8, kPoint, {1});
    f.addTrack(9, {{0, f.pixel(0, kPoint)}, {0, f.pixel(0, kPoint)}});
    const std::vector<std::size_t> none;
    const std::vector<std::size_t> all{0, 1, 2};
    const struct {
        const char* name;
        Form form;
        const std::vector<std::size_t>* candidates;
        std::unordered_set<int> already;
        const char* line;
    } cases[] = {
        {"pinhole, every track",
         Form::Pinhole,
         nullptr,
         {},
         "[triangulation] attempted=3 accepted=1 rejected(already=0 insufficient=1 conflicted=1 low_angle=0 behind=0 "
         "invalid=0 numerical=0) elapsed="},
        {"pinhole, no candidates",
         Form::Pinhole,
         &none,
         {},
         "[triangulation] attempted=0 accepted=0 rejected(already=0 insufficient=0 conflicted=0 low_angle=0 behind=0 "
         "invalid=0 numerical=0) elapsed="},
        {"frame, listed tracks",
         Form::Frame,
         &all,
         {7},
         "[triangulation_metashape] attempted=3 workers=1 accepted=0 rejected(already=1 insufficient=1 conflicted=1 "
         "low_angle=0 behind=0 invalid=0 numerical=0 reprojection=0) elapsed="},
        {"frame, no candidates",
         Form::Frame,
         &none,
         {},
         "[triangulation_metashape] attempted=0 workers=1 accepted=0 rejected(already=0 insufficient=0 conflicted=0 "
         "low_angle=0 behind=0 invalid=0 numerical=0 reprojection=0) elapsed="},
    };
    for (const auto& c : cases) {
        StreamCapture log(std::cerr);
        if (c.form == Form::Pinhole) {
            f.pinhole({}, c.already, c.candidates);
        } else {
            f.frame({}, c.already, c.candidates);
        }
        const std::string text = log.text();
        EXPECT_EQ(text.rfind(c.line, 0), 0U) << c.name << ": " << text;
        EXPECT_EQ(text.substr(text.size() - 2), "s\n") << c.name;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name;
    }
}

TEST(TriangulationGrowth, FewerThanTwoRegisteredImagesExamineNothing) {
    HandFixture f;
    f.addCamera(0, {0.0, 0.0, 0.0});
    f.addCamera(1, {1.0, 0.0, 0.0}, false);  // no pinhole intrinsics
    f.addSeenTrack(7, kPoint, {0, 1});
    StreamCapture log(std::cerr);
    const TriangulationGrowthResult pinhole = f.pinhole({});
    EXPECT_EQ(pinhole.attempted, 0);
    EXPECT_EQ(log.text(), "[triangulation] missing pinhole intrinsics for registered image=1\n");
    HandFixture single;
    single.addCamera(0, {0.0, 0.0, 0.0});
    single.addSeenTrack(7, kPoint, {0});
    const std::vector<std::size_t> out_of_range{5};
    const TriangulationGrowthResult frame = single.frame({}, {}, &out_of_range);
    EXPECT_EQ(frame.attempted, 0);
    EXPECT_TRUE(frame.points.empty());
    EXPECT_EQ(log.text(), "[triangulation] missing pinhole intrinsics for registered image=1\n");
}

TEST(TriangulationGrowth, BrokenPreconditionsAreRuntimeChecks) {
    HandFixture f = threeCameras();
    f.addSeenTrack(7, kPoint, {0, 1});
    HandFixture twice = threeCameras();
    twice.addCamera(1, {5.0, 0.0, 0.0});
    const std::vector<std::size_t> out_of_range{0, 1};
    TriangulationGrowthConfig no_workers;
    no_workers.maximum_workers = 0;
    const auto strict = [](double max_error) {
        TriangulationGrowthConfig config;
        config.validation = TriangulationValidation::ObservingTrackStrict;
        config.max_reprojection_error_px = max_error;
        return config;
    };
    const struct {
        const char* name;
        std::function<void()> call;
        const char* condition;
    } cases[] = {
        {"frame, candidate outside the tracks", [&] { f.frame({}, {}, &out_of_range); },
         "track_index < all_tracks.size()"},
        {"pinhole, candidate outside the tracks", [&] { f.pinhole({}, {}, &out_of_range); },
         "track_index < all_tracks.size()"},
        {"frame, repeated image id", [&] { twice.frame({}); }, "inserted.second"},
        {"frame, no workers", [&] { f.frame(no_workers); }, "config.maximum_workers >= 1"},
        {"frame, strict with a zero limit", [&] { f.frame(strict(0.0)); },
         "std::isfinite(config.max_reprojection_error_px) && config.max_reprojection_error_px > 0.0"},
        {"frame, strict with a NaN limit", [&] { f.frame(strict(std::nan(""))); },
         "std::isfinite(config.max_reprojection_error_px) && config.max_reprojection_error_px > 0.0"},
    };
    for (const auto& c : cases) {
        StreamCapture quiet(std::cerr);
        EXPECT_EQ(test_support::failedCondition(c.call), c.condition) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Determinism

std::string pointBytes(const TriangulationGrowthResult& r) {
    std::string bytes;
    for (const auto& p : r.points) {
        bytes.append(reinterpret_cast<const char*>(&p.track_id), sizeof p.track_id);
        bytes.append(reinterpret_cast<const char*>(p.xyz.data()), sizeof(double) * 3);
        bytes.append(reinterpret_cast<const char*>(&p.triangulation_angle_deg), sizeof(double));
        bytes.append(reinterpret_cast<const char*>(&p.observation_count), sizeof p.observation_count);
    }
    return bytes;
}

// The summary line without its workers and elapsed values (the first DLT
// call of the process may have written its storage line before it).
std::string stableLine(const std::string& text) {
    std::string line = text.substr(text.find("[triangulation_metashape]"));
    const std::size_t workers = line.find(" workers=");
    line.erase(workers, line.find(' ', workers + 1) - workers);
    return line.substr(0, line.find(" elapsed="));
}

TEST(TriangulationGrowth, FrameResultsDoNotDependOnTheThreadCount) {
    test_support::SceneOptions options;
    options.seed = 47;
    options.pixel_noise_sigma = 1.0;
    const GrowthScene g = testing::makeGrowthScene(options);
    const std::vector<RegisteredCamera> registered = testing::registeredCameras(g, {0, 1, 2, 3, 4, 5, 6});
    std::unordered_map<int, MetashapeFrameCalibration> calibrations;
    for (const auto& camera : registered) {
        calibrations[camera.image_id] = HandFixture::frameCalibration(CentralCameraProjection::Frame);
        calibrations[camera.image_id].width = 320;
        calibrations[camera.image_id].height = 240;
        calibrations[camera.image_id].f = 300.0;
    }
    const int previous_threads = omp_get_max_threads();
    for (const TriangulationValidation validation :
         {TriangulationValidation::BestAnglePair, TriangulationValidation::ObservingTrackStrict}) {
        TriangulationGrowthConfig config;
        config.validation = validation;
        config.max_reprojection_error_px = 2.0;  // some tracks fail it at a pixel of noise
        std::string reference_bytes;
        std::string reference_line;
        TriangulationGrowthResult reference;
        for (const int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            config.maximum_workers = threads;
            StreamCapture log(std::cerr);
            const TriangulationGrowthResult result = triangulateNewTracksWithKeypointsMetashape(
                registered, g.tracks, {1000, 1001, 1002}, g.keypoints, calibrations, config, nullptr);
            // The team the runtime grants, never more than asked for (a
            // thread limit or dynamic teams may grant fewer).
            const std::size_t workers_at = log.text().find(" workers=");
            ASSERT_NE(workers_at, std::string::npos) << log.text();
            const int workers = std::stoi(log.text().substr(workers_at + 9));
            EXPECT_GE(workers, 1);
            EXPECT_LE(workers, threads);
            if (threads == 1) {
                reference = result;
                reference_bytes = pointBytes(result);
                reference_line = stableLine(log.text());
                EXPECT_GT(result.accepted, 300);
                continue;
            }
            EXPECT_EQ(pointBytes(result), reference_bytes) << threads << " threads";
            EXPECT_EQ(stableLine(log.text()), reference_line) << threads << " threads";
            EXPECT_EQ(result.attempted_track_ids, reference.attempted_track_ids) << threads << " threads";
        }
        if (validation == TriangulationValidation::ObservingTrackStrict) {
            EXPECT_GT(reference.rejected_reprojection, 0);
        }
    }
    omp_set_num_threads(previous_threads);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
