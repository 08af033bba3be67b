#include "algorithms/sfm/camera_insertion_bearing_initializer.h"

#include <omp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/camera_insertion_evidence.h"
#include "algorithms/sfm/camera_insertion_geometry.h"
#include "algorithms/sfm/camera_insertion_pose.h"
#include "insertion_scene_support.h"
#include "rassert_capture.h"
#include "stream_capture.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::Vec3;
using testing::failedCondition;

constexpr double kPi = 3.141592653589793;

CorrespondenceEvidence fiducial(double weight, std::uint64_t group) {
    return {CorrespondenceEvidenceSource::FiducialGeometry, weight, group};
}

// An edge of `pairs` pairs of its own kind; pair i carries i in its first
// coordinate so that a thinned job shows which pairs it kept.
BearingEdgeCorrespondences edgeOf(std::size_t pairs, bool full_sphere, CorrespondenceEvidence item = {}) {
    BearingEdgeCorrespondences edge;
    edge.uses_full_sphere = full_sphere;
    for (std::size_t i = 0; i < pairs; ++i) {
        const double x = static_cast<double>(i);
        if (full_sphere) {
            edge.bearing_pairs.push_back({{x, 0.0, 1.0}, {0.0, x, 1.0}});
        } else {
            edge.pinhole_pairs.push_back({x, 0.0, 0.0, x});
        }
        edge.evidence.push_back(item);
    }
    return edge;
}

struct SelectionCase {
    const char* name;
    std::map<std::int32_t, BearingEdgeCorrespondences> edges;
    std::int32_t min_pair_correspondences;
    std::int32_t maximum_bearing_anchors;
    std::vector<std::int32_t> expected;
};

TEST(BearingAnchorSelectionTest, EligibilityAndOrder) {
    const std::vector<SelectionCase> cases = {
        {"seven heavy fiducial pairs are too few", {{1, edgeOf(7, false, fiducial(40.0, 1))}}, 8, 4, {}},
        {"eight natural pairs reach a minimum weight of 8", {{1, edgeOf(8, false)}}, 8, 4, {1}},
        {"eight natural pairs miss a minimum weight of 9", {{1, edgeOf(8, false)}}, 9, 4, {}},
        {"eight light fiducial pairs miss the weight", {{1, edgeOf(8, false, fiducial(0.5, 1))}}, 8, 4, {}},
        {"more pairs first, equal counts by ascending id",
         {{4, edgeOf(50, false)}, {9, edgeOf(60, false)}, {2, edgeOf(50, false)}},
         8,
         4,
         {9, 2, 4}},
        {"sphere and pinhole edges count their own pairs",
         {{12, edgeOf(30, false)}, {5, edgeOf(30, true)}},
         8,
         4,
         {5, 12}},
        {"cut to the anchor limit after ordering",
         {{1, edgeOf(10, false)}, {2, edgeOf(20, false)}, {3, edgeOf(30, true)}},
         8,
         2,
         {3, 2}},
    };
    for (const SelectionCase& c : cases) {
        CameraInsertionInitializerConfig config;
        config.min_pair_correspondences = c.min_pair_correspondences;
        config.maximum_bearing_anchors = c.maximum_bearing_anchors;
        EXPECT_EQ(selectBearingAnchors(c.edges, config), c.expected) << c.name;
    }
}

// The first coordinate of every kept pair, i.e. the kept pair indices.
std::vector<std::size_t> keptIndices(const BearingAnchorJob& job) {
    std::vector<std::size_t> kept;
    if (job.uses_full_sphere) {
        for (const BearingCorrespondence& p : job.bearing_pairs) {
            kept.push_back(static_cast<std::size_t>(p.bearing_a[0]));
        }
    } else {
        for (const NormalizedCorrespondence& p : job.pinhole_pairs) {
            kept.push_back(static_cast<std::size_t>(p.x_a));
        }
    }
    return kept;
}

std::vector<std::size_t> spread(std::size_t n, std::size_t m) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < m; ++i) {
        out.push_back(i * (n - 1) / (m - 1));
    }
    return out;
}

std::vector<std::size_t> all(std::size_t n) {
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = i;
    }
    return out;
}

TEST(BearingAnchorJobTest, ThinsNaturalEdgesEvenlyAndKeepsWeightedOnes) {
    BearingEdgeCorrespondences with_fiducial = edgeOf(2500, false);
    with_fiducial.evidence[1234] = fiducial(40.0, 3);
    struct Case {
        const char* name;
        BearingEdgeCorrespondences edge;
        std::int32_t cap;
        std::vector<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {"2500 natural pairs thinned to 1000", edgeOf(2500, false), 1000, spread(2500, 1000)},
        {"the same on the sphere", edgeOf(2500, true), 1000, spread(2500, 1000)},
        {"one fiducial item keeps all 2500", with_fiducial, 1000, all(2500)},
        {"an edge under the cap is whole", edgeOf(20, false), 1000, all(20)},
        {"an edge at the cap is whole", edgeOf(20, false), 20, all(20)},
        {"a cap of 2 keeps both ends", edgeOf(10, false), 2, {0, 9}},
        {"a cap of 1 keeps the first pair", edgeOf(10, false), 1, {0}},
    };
    for (const Case& c : cases) {
        const BearingAnchorJob job = makeBearingAnchorJob(17, c.edge, c.cap);
        EXPECT_EQ(job.anchor_image_id, 17) << c.name;
        EXPECT_EQ(job.uses_full_sphere, c.edge.uses_full_sphere) << c.name;
        EXPECT_EQ(keptIndices(job), c.expected) << c.name;
        EXPECT_TRUE(job.uses_full_sphere ? job.pinhole_pairs.empty() : job.bearing_pairs.empty()) << c.name;
        // Each pair travels with its own evidence item.
        ASSERT_EQ(job.evidence.size(), c.expected.size()) << c.name;
        for (std::size_t k = 0; k < c.expected.size(); ++k) {
            EXPECT_EQ(job.evidence[k], c.edge.evidence[c.expected[k]]) << c.name << " pair " << k;
        }
    }
}

// --- Cameras placed by hand, seeing the synthetic scene's points -----------

struct PlacedCamera {
    std::int32_t id = 0;
    test_support::SceneCamera camera;
};

Vec3 minus(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec3 unit(const Vec3& v) {
    const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / n, v.y / n, v.z / n};
}

// A 640 x 480 camera at `centre` looking at `target`, world up +z; columns of
// the camera-to-world rotation are its right, down and forward axes.
PlacedCamera lookAt(std::int32_t id, const Vec3& centre, const Vec3& target) {
    const Vec3 forward = unit(minus(target, centre));
    const Vec3 right = unit(cross(forward, {0.0, 0.0, 1.0}));
    const Vec3 down = cross(forward, right);
    PlacedCamera placed;
    placed.id = id;
    placed.camera.camera_to_world = {right.x, down.x, forward.x, right.y, down.y, forward.y,
                                     right.z, down.z, forward.z};
    placed.camera.centre = centre;
    placed.camera.focal_px = 500.0;
    placed.camera.width = 640;
    placed.camera.height = 480;
    placed.camera.cx = 320.0;
    placed.camera.cy = 240.0;
    return placed;
}

std::optional<CameraInsertionAnchorObservation> sighting(const PlacedCamera& placed, const Vec3& world) {
    const std::optional<std::array<double, 2>> pixel = test_support::projectToPixel(placed.camera, world);
    if (!pixel || (*pixel)[0] < 0.0 || (*pixel)[1] < 0.0 || (*pixel)[0] >= placed.camera.width ||
        (*pixel)[1] >= placed.camera.height) {
        return std::nullopt;
    }
    const Vec3 p = test_support::worldToCameraPoint(placed.camera, world);
    const Vec3 b = unit(p);
    CameraInsertionAnchorObservation o;
    o.image_id = placed.id;
    o.pixel = *pixel;
    o.normalized = {p.x / p.z, p.y / p.z};
    o.bearing = {b.x, b.y, b.z};
    return o;
}

// Noise-free evidence of `candidate` over the scene points it sees together
// with at least one anchor, exact directions included.
CameraInsertionEvidence projectedEvidence(const test_support::SyntheticScene& scene,
                                          const PlacedCamera& candidate,
                                          const std::vector<PlacedCamera>& anchors) {
    CameraInsertionEvidence evidence;
    evidence.valid = true;
    evidence.candidate_image_id = candidate.id;
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
        const std::optional<CameraInsertionAnchorObservation> own = sighting(candidate, scene.points[i].position);
        if (!own) {
            continue;
        }
        CameraInsertionEvidenceTrack track;
        track.track_id = static_cast<std::int32_t>(i);
        track.pixel = own->pixel;
        track.normalized = own->normalized;
        track.bearing = own->bearing;
        for (const PlacedCamera& anchor : anchors) {
            if (const auto seen = sighting(anchor, scene.points[i].position)) {
                track.anchors.push_back(*seen);
            }
        }
        if (!track.anchors.empty()) {
            evidence.tracks.push_back(track);
        }
    }
    return evidence;
}

std::unordered_map<std::int32_t, RegisteredCamera> registeredOf(const std::vector<PlacedCamera>& cameras) {
    std::unordered_map<std::int32_t, RegisteredCamera> out;
    for (const PlacedCamera& c : cameras) {
        const std::array<double, 4> q = test_support::cameraToWorldQuaternion(c.camera);
        out[c.id] = {c.id, {q[0], q[1], q[2], q[3], c.camera.centre.x, c.camera.centre.y, c.camera.centre.z}};
    }
    return out;
}

// One group (id 0) with the placed cameras' intrinsics owning `images`.
CameraInsertionCalibrationState placedCalibrations(const std::vector<std::int32_t>& images,
                                                   CentralCameraProjection projection) {
    CameraInsertionCalibrationState state;
    CameraInsertionCalibrationGroup& group = state.groups.emplace_back();
    group.calibration.projection = projection;
    group.calibration.width = 640;
    group.calibration.height = 480;
    group.calibration.f = 500.0;
    group.calibration.cx = 320.0;
    group.calibration.cy = 240.0;
    for (const std::int32_t image : images) {
        state.group_by_image[image] = 0;
    }
    return state;
}

test_support::SyntheticScene denseScene() {
    test_support::SceneOptions options;
    options.seed = 5;
    options.cameras = 2;
    options.points_per_face = 300;
    options.pixel_noise_sigma = 0.0;
    return test_support::makeSyntheticScene(options);
}

double rotationErrorDeg(const CameraInsertionInitializer& initializer, const test_support::SceneCamera& truth) {
    return rotationDifferenceDegrees(quaternionToRotation(initializer.rotation), truth.camera_to_world);
}

double centreError(const CameraInsertionInitializer& initializer, const test_support::SceneCamera& truth) {
    return norm3({initializer.center[0] - truth.centre.x, initializer.center[1] - truth.centre.y,
                  initializer.center[2] - truth.centre.z});
}

TEST(BearingEdgeCollectionTest, ProjectionsChooseThePairKindAndAnchorComesFirst) {
    const test_support::SyntheticScene scene = denseScene();
    const PlacedCamera candidate = lookAt(3, {0.0, -6.0, 2.5}, {0.0, 0.0, 0.5});
    const PlacedCamera anchor = lookAt(8, {2.0, -5.5, 2.5}, {0.0, 0.0, 0.5});
    const CameraInsertionEvidence evidence = projectedEvidence(scene, candidate, {anchor});
    ASSERT_GT(evidence.tracks.size(), 100U);
    using P = CentralCameraProjection;
    struct Case {
        P candidate;
        P anchor;
        bool full_sphere;
    };
    for (const Case c : {Case{P::Frame, P::Frame, false}, Case{P::Frame, P::Equidistant, true},
                         Case{P::Equisolid, P::Frame, true}, Case{P::Equidistant, P::Equisolid, true}}) {
        CameraInsertionCalibrationState state = placedCalibrations({3}, c.candidate);
        CameraInsertionCalibrationGroup other = state.groups.front();
        other.id = 1;
        other.calibration.projection = c.anchor;
        state.groups.push_back(other);
        state.group_by_image[8] = 1;
        const auto edges = collectBearingEdges(evidence, state);
        ASSERT_EQ(edges.size(), 1U);
        const BearingEdgeCorrespondences& edge = edges.at(8);
        EXPECT_EQ(edge.uses_full_sphere, c.full_sphere);
        ASSERT_EQ(bearingEdgePairCount(edge), evidence.tracks.size());
        ASSERT_EQ(edge.evidence.size(), evidence.tracks.size());
        EXPECT_TRUE(c.full_sphere ? edge.pinhole_pairs.empty() : edge.bearing_pairs.empty());
        const CameraInsertionEvidenceTrack& first = evidence.tracks.front();
        if (c.full_sphere) {
            EXPECT_EQ(edge.bearing_pairs.front().bearing_a, first.anchors.front().bearing);
            EXPECT_EQ(edge.bearing_pairs.front().bearing_b, first.bearing);
        } else {
            EXPECT_EQ(edge.pinhole_pairs.front().x_a, first.anchors.front().normalized[0]);
            EXPECT_EQ(edge.pinhole_pairs.front().y_b, first.normalized[1]);
        }
    }
    // Images without a calibration group are broken callers.
    EXPECT_EQ(failedCondition([&] { collectBearingEdges(evidence, placedCalibrations({8}, P::Frame)); }),
              "bearing_candidate_group != nullptr");
    EXPECT_EQ(failedCondition([&] { collectBearingEdges(evidence, placedCalibrations({3}, P::Frame)); }),
              "anchor_group != nullptr");
}

// --- Rotation medoid and line spread ---------------------------------------

BearingAnchorSlot slot(double turn_deg, std::int32_t support, const InsertionVec3& direction = {1.0, 0.0, 0.0}) {
    BearingAnchorSlot s;
    s.rotation = test_support::axisAngleRotation({0.2, 0.3, 1.0}, turn_deg);
    s.support = support;
    s.direction = direction;
    s.filled = true;
    return s;
}

TEST(BearingRotationMedoidTest, SupportWeightedMedoidAndCluster) {
    struct Case {
        const char* name;
        std::vector<BearingAnchorSlot> slots;
        double gate;
        std::size_t medoid;
        std::int32_t cluster;
        double cluster_max;
    };
    const std::vector<Case> cases = {
        // Costs 429, 409, 410, 1179.
        {"three agree, one turned away", {slot(0, 10), slot(1, 10), slot(2, 9), slot(40, 10)}, 5.0, 1, 3, 1.0},
        {"strong support pulls the medoid", {slot(0, 1), slot(10, 100)}, 5.0, 1, 1, 0.0},
        // Weightless slots still vote once: costs 22, 12, 14.
        {"zero support counts as one", {slot(0, 0), slot(10, 0), slot(12, 0)}, 5.0, 1, 2, 2.0},
        {"equal costs keep the earliest", {slot(0, 7), slot(10, 7)}, 15.0, 0, 2, 10.0},
        {"the gate is inclusive", {slot(0, 7), slot(10, 7)}, 10.0 + 1e-9, 0, 2, 10.0},
        {"a single slot is its own cluster", {slot(30, 3)}, 5.0, 0, 1, 0.0},
    };
    for (const Case& c : cases) {
        const BearingRotationMedoid m = bearingRotationMedoid(c.slots, c.gate);
        EXPECT_EQ(m.medoid, c.medoid) << c.name;
        EXPECT_EQ(m.cluster_size, c.cluster) << c.name;
        // acos near 1 leaves about 1e-6 degrees between equal rotations.
        EXPECT_NEAR(m.cluster_max_deg, c.cluster_max, 1e-5) << c.name;
    }
    EXPECT_EQ(bearingRotationMedoid({}, 5.0).cluster_max_deg, -1.0);
}

InsertionVec3 inPlane(double deg) { return {std::cos(deg * kPi / 180.0), std::sin(deg * kPi / 180.0), 0.0}; }

TEST(AnchorLineSpreadTest, WidestAngleBetweenLines) {
    struct Case {
        const char* name;
        std::vector<InsertionVec3> directions;
        double expected;
    };
    const std::vector<Case> cases = {
        {"perpendicular", {{1, 0, 0}, {0, 1, 0}}, 90.0},
        {"a line and its reverse are one line", {{1, 0, 0}, {-1, 0, 0}}, 0.0},
        {"half a degree", {inPlane(0.0), inPlane(0.5)}, 0.5},
        {"reversed and 120 degrees is 60", {inPlane(0.0), inPlane(120.0)}, 60.0},
        {"widest of three pairs", {inPlane(10.0), inPlane(30.0), inPlane(70.0)}, 60.0},
        {"lengths do not matter", {{2, 0, 0}, {0, 0, 0.25}}, 90.0},
        {"one line has no spread", {{1, 0, 0}}, 0.0},
    };
    for (const Case& c : cases) {
        std::vector<BearingAnchorSlot> slots;
        for (const InsertionVec3& d : c.directions) {
            slots.push_back(slot(0, 1, d));
        }
        EXPECT_NEAR(maximumAnchorLineAngleDegrees(slots), c.expected, 1e-7) << c.name;
    }
}

// --- Cross-initializer ambiguity -------------------------------------------

TEST(CrossInitializerAmbiguityTest, WeakPnpAndLooseCentreMarkBoth) {
    struct Case {
        const char* name;
        bool metric_available;
        bool bearing_available;
        std::int32_t pnp_support;
        double pnp_input_weight;
        double line_ratio;
        bool ambiguous;
    };
    // Defaults: ratio below 0.25 and line ratio above 0.25.
    const std::vector<Case> cases = {
        {"weak PnP and loose centre", true, true, 2, 10.0, 0.3, true},
        {"PnP ratio at the limit", true, true, 5, 20.0, 0.3, false},
        {"line ratio at the limit", true, true, 2, 10.0, 0.25, false},
        {"strong PnP", true, true, 9, 10.0, 3.0, false},
        {"tight centre", true, true, 0, 10.0, 0.01, false},
        {"no PnP input weight reads as ratio 0", true, true, 4, 0.0, 0.3, true},
        {"metric unavailable", false, true, 2, 10.0, 0.3, false},
        {"bearing unavailable", true, false, 2, 10.0, 0.3, false},
    };
    const CameraInsertionInitializerConfig config;
    for (const Case& c : cases) {
        CameraInsertionInitializer metric;
        metric.available = c.metric_available;
        metric.reason = c.metric_available ? "AVAILABLE" : "INSUFFICIENT_PNP_CORRESPONDENCES";
        metric.support = c.pnp_support;
        metric.input_weighted_support = c.pnp_input_weight;
        CameraInsertionInitializer bearing;
        bearing.kind = CameraInsertionInitializerKind::MultiEdgeBearing;
        bearing.available = c.bearing_available;
        bearing.reason = c.bearing_available ? "AVAILABLE" : "ANCHOR_LINES_NEAR_PARALLEL";
        bearing.line_median_scene_scale_ratio = c.line_ratio;
        const std::string metric_reason = metric.reason;
        const std::string bearing_reason = bearing.reason;
        applyCrossInitializerAmbiguity(config, metric, bearing);
        const std::string ambiguous = "AVAILABLE_CROSS_INITIALIZER_AMBIGUOUS_WEAK_PNP_AND_CENTER";
        EXPECT_EQ(metric.ambiguous, c.ambiguous) << c.name;
        EXPECT_EQ(bearing.ambiguous, c.ambiguous) << c.name;
        EXPECT_EQ(metric.reason, c.ambiguous ? ambiguous : metric_reason) << c.name;
        EXPECT_EQ(bearing.reason, c.ambiguous ? ambiguous : bearing_reason) << c.name;
        EXPECT_EQ(metric.available, c.metric_available) << c.name;
        EXPECT_EQ(bearing.available, c.bearing_available) << c.name;
    }
}

// --- The whole initializer on the orbit scene ------------------------------

struct OrbitScene {
    test_support::SyntheticScene scene;
    std::vector<FeatureTrack> tracks;
    KeypointMap keypoints;
    CameraInsertionCalibrationState calibrations;
};

// Seven cameras 20 degrees apart on the orbit; 1280 x 960 pixels with f = 1000.
OrbitScene orbitScene(double noise_px) {
    test_support::SceneOptions options;
    options.seed = 31;
    options.cameras = 7;
    options.orbit_arc_degrees = 120.0;
    options.image_width = 1280;
    options.image_height = 960;
    options.focal_px = 1000.0;
    options.points_per_face = 250;
    options.pixel_noise_sigma = noise_px;
    options.dropout = 0.1;
    OrbitScene out;
    out.scene = test_support::makeSyntheticScene(options);
    out.tracks = testing::sceneFeatureTracks(test_support::scenePointTracks(out.scene, 2));
    out.keypoints = testing::sceneKeypoints(out.scene);
    out.calibrations = testing::sceneCalibrations(out.scene);
    return out;
}

struct OrbitRun {
    CameraInsertionInitializer bearing;
    CameraInsertionInitializer metric;
};

OrbitRun runOnOrbit(const OrbitScene& orbit,
                    int candidate,
                    const std::vector<int>& anchors,
                    const CameraInsertionInitializerConfig& config) {
    std::vector<RegisteredCamera> registered;
    std::unordered_map<std::int32_t, RegisteredCamera> by_image;
    for (const int a : anchors) {
        registered.push_back(testing::sceneRegisteredCamera(orbit.scene, a));
        by_image[a] = registered.back();
    }
    const CameraInsertionEvidence evidence = buildCameraInsertionEvidence(
        candidate, registered, {}, orbit.tracks, orbit.keypoints, orbit.calibrations, nullptr, {});
    EXPECT_TRUE(evidence.valid) << evidence.reason;
    OrbitRun run;
    run.bearing = runMultiEdgeBearingInitializer(evidence, by_image, orbit.calibrations, config, run.metric);
    return run;
}

TEST(MultiEdgeBearingInitializerTest, RecoversHeldOutOrbitCamera) {
    // The scene spans 8 m; its 1 % is the centre tolerance without noise
    // (measured: exact to 1e-13). With 0.5 px of noise the rotation is one
    // anchor's relative rotation, the best minimal-sample model that the
    // two-view estimate never refines: measured here 0.90, 0.49 and 0.49
    // degrees and 0.15, 0.055 and 0.017 m for 2, 3 and 4 anchors, and over
    // scene seeds 31 to 37 at most 1.74 degrees and 0.30 m. The bounds leave
    // room above those; a wrong composition of the poses misses by tens of
    // degrees.
    struct Case {
        double noise;
        std::vector<int> anchors;
        double rotation_deg;
        double centre_m;
    };
    const std::vector<Case> cases = {
        {0.0, {2, 4}, 0.1, 0.08},          {0.0, {1, 2, 4}, 0.1, 0.08},
        {0.0, {1, 2, 4, 5}, 0.1, 0.08},    {0.5, {2, 4}, 2.5, 0.4},
        {0.5, {1, 2, 4}, 2.5, 0.4},        {0.5, {1, 2, 4, 5}, 2.5, 0.4},
    };
    const OrbitScene exact = orbitScene(0.0);
    const OrbitScene noisy = orbitScene(0.5);
    for (const Case& c : cases) {
        const OrbitScene& orbit = c.noise > 0.0 ? noisy : exact;
        const OrbitRun run = runOnOrbit(orbit, 3, c.anchors, CameraInsertionInitializerConfig{});
        const CameraInsertionInitializer& b = run.bearing;
        const std::string label = "noise " + std::to_string(c.noise) + " anchors " + std::to_string(c.anchors.size());
        ASSERT_TRUE(b.available) << label << " " << b.reason;
        EXPECT_EQ(b.kind, CameraInsertionInitializerKind::MultiEdgeBearing);
        EXPECT_EQ(b.reason, "AVAILABLE") << label;
        EXPECT_EQ(b.anchors, static_cast<std::int32_t>(c.anchors.size())) << label;
        EXPECT_EQ(b.bearing_job_count, static_cast<std::int32_t>(c.anchors.size())) << label;
        EXPECT_EQ(b.rotation_cluster, b.anchors) << label;
        EXPECT_GE(b.rotation_max_deg, 0.0) << label;
        EXPECT_LT(b.rotation_max_deg, 5.0) << label;
        EXPECT_GT(b.support, 0) << label;
        EXPECT_LT(b.line_median_scene_scale_ratio, 0.05) << label;
        EXPECT_GE(b.line_p95, b.line_median) << label;
        const test_support::SceneCamera& truth = orbit.scene.cameras[3];
        const double rotation_error = rotationErrorDeg(b, truth);
        const double centre_error = centreError(b, truth);
        EXPECT_LT(rotation_error, c.rotation_deg) << label;
        EXPECT_LT(centre_error, c.centre_m) << label;
    }
}

// The numeric result, without the timings and the granted team size.
std::string resultBytes(const CameraInsertionInitializer& b) {
    std::ostringstream out;
    const auto raw = [&out](const auto& value) {
        out.write(reinterpret_cast<const char*>(&value), sizeof(value));
    };
    raw(b.available);
    raw(b.ambiguous);
    out << b.reason;
    raw(b.rotation);
    raw(b.center);
    raw(b.input_tracks);
    raw(b.input_weighted_support);
    raw(b.support);
    raw(b.anchors);
    raw(b.rotation_cluster);
    for (const double v : {b.rotation_max_deg, b.line_median, b.line_p95, b.anchor_baseline_median,
                           b.line_median_scene_scale_ratio, b.line_p95_scene_scale_ratio}) {
        raw(v);
    }
    raw(b.bearing_job_count);
    return out.str();
}

TEST(MultiEdgeBearingInitializerTest, SameBytesForAnyThreadCount) {
    const OrbitScene orbit = orbitScene(0.5);
    const int previous = omp_get_max_threads();
    std::string reference;
    for (const int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        CameraInsertionInitializerConfig config;
        config.maximum_bearing_edge_workers = threads;
        const OrbitRun run = runOnOrbit(orbit, 3, {0, 1, 2, 4, 5, 6}, config);
        ASSERT_TRUE(run.bearing.available) << run.bearing.reason;
        EXPECT_EQ(run.bearing.bearing_job_count, 4);
        // Four jobs: the team is as large as asked unless the environment
        // caps or shrinks it.
        if (!omp_get_dynamic()) {
            EXPECT_EQ(run.bearing.bearing_workers_used, std::min({threads, 4, omp_get_thread_limit()})) << threads;
        }
        EXPECT_GE(run.bearing.bearing_job_seconds_total, 0.0);
        EXPECT_GE(run.bearing.seconds, run.bearing.bearing_parallel_seconds);
        const std::string bytes = resultBytes(run.bearing);
        if (threads == 1) {
            reference = bytes;
        } else {
            EXPECT_EQ(bytes, reference) << threads << " threads";
        }
    }
    omp_set_num_threads(previous);
}

TEST(MultiEdgeBearingInitializerTest, TooFewAcceptedAnchors) {
    const OrbitScene orbit = orbitScene(0.0);
    // No anchor: nothing to run, one worker reported.
    {
        CameraInsertionInitializer metric;
        CameraInsertionEvidence evidence;
        evidence.valid = true;
        evidence.candidate_image_id = 3;
        const CameraInsertionInitializer b = runMultiEdgeBearingInitializer(
            evidence, {}, orbit.calibrations, CameraInsertionInitializerConfig{}, metric);
        EXPECT_EQ(b.reason, "INSUFFICIENT_BEARING_ANCHORS");
        EXPECT_EQ(b.anchors, 0);
        EXPECT_EQ(b.bearing_job_count, 0);
        EXPECT_EQ(b.bearing_workers_used, 1);
        EXPECT_FALSE(b.available);
    }
    // Two anchors, but the support minimum lets only the stronger edge in.
    const OrbitRun both = runOnOrbit(orbit, 3, {2, 5}, CameraInsertionInitializerConfig{});
    ASSERT_TRUE(both.bearing.available) << both.bearing.reason;
    std::vector<RegisteredCamera> registered = {testing::sceneRegisteredCamera(orbit.scene, 2),
                                                testing::sceneRegisteredCamera(orbit.scene, 5)};
    const CameraInsertionEvidence evidence = buildCameraInsertionEvidence(
        3, registered, {}, orbit.tracks, orbit.keypoints, orbit.calibrations, nullptr, {});
    const std::unordered_map<std::int32_t, RegisteredCamera> by_image = {{2, registered[0]}, {5, registered[1]}};
    const auto edges = collectBearingEdges(evidence, orbit.calibrations);
    // Every pair counts, so that the two supports differ.
    CameraInsertionInitializerConfig config;
    config.maximum_pair_correspondences = 100000;
    std::vector<std::int32_t> supports;
    for (const std::int32_t anchor : selectBearingAnchors(edges, config)) {
        const BearingAnchorSlot s = solveBearingAnchorJob(makeBearingAnchorJob(anchor, edges.at(anchor), 100000),
                                                          by_image, config);
        ASSERT_TRUE(s.filled);
        supports.push_back(s.support);
    }
    ASSERT_EQ(supports.size(), 2U);
    ASSERT_NE(supports[0], supports[1]);
    config.minimum_bearing_edge_support = std::min(supports[0], supports[1]) + 1;
    CameraInsertionInitializer metric;
    const CameraInsertionInitializer b =
        runMultiEdgeBearingInitializer(evidence, by_image, orbit.calibrations, config, metric);
    EXPECT_EQ(b.reason, "INSUFFICIENT_BEARING_ANCHORS");
    EXPECT_EQ(b.anchors, 1);
    EXPECT_EQ(b.bearing_job_count, 2);
    EXPECT_FALSE(b.available);
    EXPECT_EQ(b.input_tracks, static_cast<std::int32_t>(evidence.tracks.size()));
    EXPECT_EQ(b.input_weighted_support, static_cast<double>(evidence.tracks.size()));
    EXPECT_EQ(b.rotation, (std::array<double, 4>{1.0, 0.0, 0.0, 0.0}));
}

TEST(MultiEdgeBearingInitializerTest, AnchorLinesNearlyParallel) {
    // Both anchors stand behind the candidate, on lines through its centre
    // that are half a degree apart.
    const test_support::SyntheticScene scene = denseScene();
    const Vec3 target{0.0, 0.0, 0.5};
    const Vec3 c{0.0, -6.0, 2.0};
    const double tilt = 0.5 * kPi / 180.0;
    const PlacedCamera candidate = lookAt(1, c, target);
    const std::vector<PlacedCamera> anchors = {
        lookAt(2, {c.x, c.y - 1.5, c.z}, target),
        lookAt(3, {c.x + 3.0 * std::sin(tilt), c.y - 3.0 * std::cos(tilt), c.z}, target)};
    const CameraInsertionEvidence evidence = projectedEvidence(scene, candidate, anchors);
    const CameraInsertionCalibrationState state = placedCalibrations({1, 2, 3}, CentralCameraProjection::Frame);
    struct Case {
        double minimum_deg;
        const char* reason;
    };
    for (const Case k : {Case{1.0, "ANCHOR_LINES_NEAR_PARALLEL"}, Case{0.25, "AVAILABLE"}}) {
        CameraInsertionInitializerConfig config;
        config.minimum_anchor_line_angle_deg = k.minimum_deg;
        CameraInsertionInitializer metric;
        const CameraInsertionInitializer b =
            runMultiEdgeBearingInitializer(evidence, registeredOf(anchors), state, config, metric);
        EXPECT_EQ(b.reason, k.reason) << k.minimum_deg;
        EXPECT_EQ(b.anchors, 2);
        if (b.available) {
            EXPECT_LT(centreError(b, candidate.camera), 0.05);
        }
    }
}

TEST(MultiEdgeBearingInitializerTest, FisheyeAnchorsUseTheSphereAndMarkAmbiguity) {
    // Exact bearings from fisheye groups go through the full-sphere solver.
    const test_support::SyntheticScene scene = denseScene();
    const Vec3 target{0.0, 0.0, 0.5};
    const PlacedCamera candidate = lookAt(1, {0.0, -6.0, 2.5}, target);
    const std::vector<PlacedCamera> anchors = {lookAt(2, {-2.5, -5.5, 2.5}, target),
                                               lookAt(3, {2.5, -5.5, 2.0}, target),
                                               lookAt(4, {1.0, -7.0, 3.0}, target)};
    const CameraInsertionEvidence evidence = projectedEvidence(scene, candidate, anchors);
    const CameraInsertionCalibrationState state =
        placedCalibrations({1, 2, 3, 4}, CentralCameraProjection::Equidistant);
    for (const auto& [anchor, edge] : collectBearingEdges(evidence, state)) {
        EXPECT_TRUE(edge.uses_full_sphere) << anchor;
    }
    // A metric initializer that explains 1 of its 10 inputs, and a line gate
    // that any residual exceeds.
    CameraInsertionInitializerConfig config;
    config.maximum_cross_initializer_line_median_scene_scale_ratio = 1e-300;
    CameraInsertionInitializer metric;
    metric.available = true;
    metric.reason = "AVAILABLE";
    metric.support = 1;
    metric.input_weighted_support = 10.0;
    const CameraInsertionInitializer b =
        runMultiEdgeBearingInitializer(evidence, registeredOf(anchors), state, config, metric);
    ASSERT_TRUE(b.available) << b.reason;
    EXPECT_EQ(b.anchors, 3);
    EXPECT_LT(rotationErrorDeg(b, candidate.camera), 0.1);
    EXPECT_LT(centreError(b, candidate.camera), 0.05);
    EXPECT_TRUE(b.ambiguous);
    EXPECT_TRUE(metric.ambiguous);
    EXPECT_EQ(b.reason, "AVAILABLE_CROSS_INITIALIZER_AMBIGUOUS_WEAK_PNP_AND_CENTER");
    EXPECT_EQ(metric.reason, b.reason);
}

TEST(MultiEdgeBearingInitializerTest, AuditLinesOnlyForItsOneCase) {
    const test_support::SyntheticScene scene = denseScene();
    const Vec3 target{0.0, 0.0, 0.5};
    struct Case {
        bool diagnostics;
        std::int32_t candidate;
        int registered;  // all of them anchors
        std::size_t lines;
    };
    const std::vector<Case> cases = {
        {true, 39, 3, 3}, {false, 39, 3, 0}, {true, 38, 3, 0}, {true, 39, 2, 0}, {true, 39, 4, 0}};
    for (const Case& c : cases) {
        const PlacedCamera candidate = lookAt(c.candidate, {0.0, -6.0, 2.5}, target);
        std::vector<PlacedCamera> anchors = {lookAt(10, {-2.5, -5.5, 2.5}, target),
                                             lookAt(11, {2.5, -5.5, 2.0}, target),
                                             lookAt(12, {1.0, -7.0, 3.0}, target),
                                             lookAt(13, {-1.0, -7.5, 2.2}, target)};
        anchors.resize(static_cast<std::size_t>(c.registered));
        const CameraInsertionEvidence evidence = projectedEvidence(scene, candidate, anchors);
        const CameraInsertionCalibrationState state =
            placedCalibrations({c.candidate, 10, 11, 12, 13}, CentralCameraProjection::Frame);
        CameraInsertionInitializerConfig config;
        config.pnp_provenance_diagnostics = c.diagnostics;
        CameraInsertionInitializer metric;
        testing::StreamCapture capture(std::cout);
        const CameraInsertionInitializer b =
            runMultiEdgeBearingInitializer(evidence, registeredOf(anchors), state, config, metric);
        ASSERT_TRUE(b.available) << b.reason;
        const std::string text = capture.text();
        EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), c.lines) << text;
        if (c.lines == 0) {
            continue;
        }
        // One line per accepted anchor, in job order (most pairs first).
        std::istringstream stream(text);
        std::string line;
        std::vector<std::int32_t> seen;
        while (std::getline(stream, line)) {
            const std::string head = "[camera-insertion-bearing-audit] stage=initializer candidate=39 anchor=";
            ASSERT_EQ(line.rfind(head, 0), 0U) << line;
            const std::int32_t anchor_id = std::stoi(line.substr(head.size()));
            seen.push_back(anchor_id);
            EXPECT_NE(line.find(" support="), std::string::npos) << line;
            EXPECT_NE(line.find(" rotation_cluster_gate_deg=5 center_line_residual="), std::string::npos) << line;
            EXPECT_NE(line.find(" max_anchor_line_angle_deg="), std::string::npos) << line;
            const std::string tail = " seed=2391 mode=observational_only";
            EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
            // The candidate lies ahead of the anchor along its line, as far
            // as the two centres are apart.
            const std::string key = " signed_center_distance=";
            const std::size_t at = line.find(key);
            ASSERT_NE(at, std::string::npos) << line;
            const double distance = std::stod(line.substr(at + key.size()));
            const Vec3& o = anchors[static_cast<std::size_t>(anchor_id - 10)].camera.centre;
            EXPECT_NEAR(distance, std::sqrt(o.x * o.x + (o.y + 6.0) * (o.y + 6.0) + (o.z - 2.5) * (o.z - 2.5)), 0.02)
                << line;
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::int32_t>{10, 11, 12}));
    }
}

TEST(MultiEdgeBearingInitializerTest, UnregisteredAnchorReachesTheCaller) {
    const test_support::SyntheticScene scene = denseScene();
    const Vec3 target{0.0, 0.0, 0.5};
    const PlacedCamera candidate = lookAt(1, {0.0, -6.0, 2.5}, target);
    const std::vector<PlacedCamera> anchors = {lookAt(2, {-2.5, -5.5, 2.5}, target),
                                               lookAt(3, {2.5, -5.5, 2.0}, target)};
    const CameraInsertionEvidence evidence = projectedEvidence(scene, candidate, anchors);
    const CameraInsertionCalibrationState state = placedCalibrations({1, 2, 3}, CentralCameraProjection::Frame);
    CameraInsertionInitializerConfig config;
    config.maximum_bearing_edge_workers = 2;
    CameraInsertionInitializer metric;
    // Anchor 3 is missing from the registered cameras; anchor 2's job still runs.
    EXPECT_EQ(failedCondition([&] {
                  runMultiEdgeBearingInitializer(evidence, registeredOf({anchors[0]}), state, config, metric);
              }),
              "camera != registered.end()");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
