#include "algorithms/sfm/camera_insertion_evidence_triangulation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/camera_insertion_pose.h"
#include "insertion_scene_support.h"
#include "rassert_capture.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

namespace ts = test_support;
using testing::failedCondition;

ts::SyntheticScene noiseFreeScene() {
    ts::SceneOptions options;
    options.seed = 41;
    options.pixel_noise_sigma = 0.0;
    options.dropout = 0.0;
    options.outlier_fraction = 0.0;
    return ts::makeSyntheticScene(options);
}

RegisteredCameraMap registeredMap(const ts::SyntheticScene& scene) {
    RegisteredCameraMap map;
    for (std::size_t c = 0; c < scene.cameras.size(); ++c) {
        map[static_cast<std::int32_t>(c)] = testing::sceneRegisteredCamera(scene, static_cast<int>(c));
    }
    return map;
}

// An anchor observation of world point X in scene camera c, from the exact
// projection.
CameraInsertionAnchorObservation anchorOf(const ts::SyntheticScene& scene, int c, const ts::Vec3& x) {
    const ts::SceneCamera& camera = scene.cameras[static_cast<std::size_t>(c)];
    const auto pixel = ts::projectToPixel(camera, x);
    EXPECT_TRUE(pixel.has_value());
    CameraInsertionAnchorObservation anchor;
    anchor.image_id = c;
    anchor.pixel = pixel.value_or(std::array<double, 2>{0.0, 0.0});
    const ts::Vec3 p = ts::worldToCameraPoint(camera, x);
    const double length = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    anchor.normalized = {p.x / p.z, p.y / p.z};
    anchor.bearing = {p.x / length, p.y / length, p.z / length};
    return anchor;
}

// The first true point that cameras 0..7 all see.
ts::Vec3 pointSeenByAll(const ts::SyntheticScene& scene) {
    for (const ts::ScenePoint& point : scene.points) {
        bool all = true;
        for (const ts::SceneCamera& camera : scene.cameras) {
            const auto pixel = ts::projectToPixel(camera, point.position);
            all = all && pixel.has_value() && (*pixel)[0] > 0 && (*pixel)[0] < camera.width && (*pixel)[1] > 0 &&
                  (*pixel)[1] < camera.height;
        }
        if (all) {
            return point.position;
        }
    }
    ADD_FAILURE() << "no point seen by every camera";
    return {};
}

TEST(CameraInsertionEvidenceTriangulationTest, HeldOutIndexWrapsUnsignedWithSignExtendedIds) {
    struct Case {
        std::uint64_t seed;
        std::int32_t track_id;
        std::size_t n;
    };
    for (const Case& c : {Case{2391, 5, 3}, Case{2391, 0, 4}, Case{2391, -1, 5}, Case{2391, 2147483647, 7}}) {
        const std::uint64_t id = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.track_id));
        const std::uint64_t expected = (c.seed + id * 0x9E3779B97F4A7C15ULL) % c.n;
        EXPECT_EQ(strictAnchorHeldOutIndex(c.seed, c.track_id, c.n), expected) << c.track_id;
    }
    // Fixed values: a track id of -1 gives 1 without the 64-bit wrap.
    EXPECT_EQ(strictAnchorHeldOutIndex(2391, 5, 3), 2U);
    EXPECT_EQ(strictAnchorHeldOutIndex(2391, -1, 5), 2U);
}

TEST(CameraInsertionEvidenceTriangulationTest, EvidenceTrackMeetsTheWidestAnchorRay) {
    const ts::SyntheticScene scene = noiseFreeScene();
    const RegisteredCameraMap registered = registeredMap(scene);
    const ts::Vec3 x = pointSeenByAll(scene);
    CameraInsertionEvidenceTrack track;
    const CameraInsertionAnchorObservation candidate = anchorOf(scene, 3, x);
    track.bearing = candidate.bearing;
    track.anchors = {anchorOf(scene, 2, x), anchorOf(scene, 7, x)};
    std::array<double, 3> point{};
    ASSERT_TRUE(triangulateEvidenceTrack(track, registered, registered.at(3).pose, point));
    EXPECT_NEAR(point[0], x.x, 1e-9);
    EXPECT_NEAR(point[1], x.y, 1e-9);
    EXPECT_NEAR(point[2], x.z, 1e-9);

    // Only a ray parallel to the candidate's: nothing to cross.
    track.anchors = {anchorOf(scene, 3, x)};
    EXPECT_FALSE(triangulateEvidenceTrack(track, registered, registered.at(3).pose, point));

    RegisteredCameraMap missing = registered;
    missing.erase(7);
    track.anchors = {anchorOf(scene, 2, x), anchorOf(scene, 7, x)};
    EXPECT_EQ(failedCondition([&] { triangulateEvidenceTrack(track, missing, registered.at(3).pose, point); }),
              "camera != registered.end()");
}

TEST(CameraInsertionEvidenceTriangulationTest, NearlyParallelRaysFallBackToTenBaselines) {
    struct Case {
        double baseline;
        double depth;
    };
    for (const Case& c : {Case{2.0, 20.0}, Case{0.0005, 0.01}}) {
        // Candidate at the origin looking along +z; the anchor sits beside it
        // on x with a ray whose squared sine to the candidate's is 1e-9.
        RegisteredCameraMap registered;
        registered[1] = {1, {1.0, 0.0, 0.0, 0.0, c.baseline, 0.0, 0.0}};
        CameraInsertionEvidenceTrack track;
        track.bearing = {0.0, 0.0, 1.0};
        const double s = std::sqrt(1e-9);
        CameraInsertionAnchorObservation anchor;
        anchor.image_id = 1;
        anchor.bearing = {s, 0.0, std::sqrt(1.0 - s * s)};
        track.anchors = {anchor};
        std::array<double, 3> point{};
        ASSERT_TRUE(triangulateEvidenceTrack(track, registered, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, point));
        const double expected_x = 0.5 * (c.baseline + c.depth * anchor.bearing[0]);
        const double expected_z = 0.5 * (c.depth + c.depth * anchor.bearing[2]);
        EXPECT_NEAR(point[0], expected_x, 1e-12) << c.baseline;
        EXPECT_NEAR(point[1], 0.0, 1e-12) << c.baseline;
        EXPECT_NEAR(point[2], expected_z, 1e-12) << c.baseline;
    }
}

struct StrictCase {
    std::string name;
    std::vector<int> anchor_cameras;
    int minimum_observations;
    double minimum_angle_deg;
    bool corrupt_held_out;  // move the held-out observation by 10 px
    std::int32_t StrictAnchorTriangulationCounters::*counter;
    bool accepted;
};

TEST(CameraInsertionEvidenceTriangulationTest, StrictAnchorPointOutcomes) {
    const ts::SyntheticScene scene = noiseFreeScene();
    const RegisteredCameraMap registered = registeredMap(scene);
    const CameraInsertionCalibrationState calibration = testing::sceneCalibrations(scene);
    const ts::Vec3 x = pointSeenByAll(scene);
    using C = StrictAnchorTriangulationCounters;
    const std::vector<StrictCase> cases = {
        {"three views, held-out agrees", {0, 3, 6}, 3, 2.0, false, &C::accepted, true},
        {"two views, none held out", {0, 6}, 2, 2.0, false, &C::accepted_without_held_out, true},
        {"two views below the minimum", {0, 6}, 3, 2.0, false, &C::too_few_observations, false},
        {"held-out observation off by 10 px", {0, 3, 6}, 3, 2.0, true, &C::held_out_error_too_large, false},
        // Neighbouring orbit cameras see the point under well below 60 deg.
        {"views crossing too narrowly", {0, 1}, 2, 60.0, false, &C::angle_too_small, false},
    };
    for (const StrictCase& c : cases) {
        CameraInsertionEvidenceTrack track;
        track.track_id = 5;
        for (const int camera : c.anchor_cameras) {
            track.anchors.push_back(anchorOf(scene, camera, x));
        }
        CameraInsertionInitializerConfig config;
        config.anchor_retriangulated_minimum_observations = c.minimum_observations;
        config.anchor_retriangulated_minimum_angle_deg = c.minimum_angle_deg;
        if (c.corrupt_held_out) {
            track.anchors[strictAnchorHeldOutIndex(2391, 5, track.anchors.size())].pixel[0] += 10.0;
        }
        C counters;
        std::array<double, 3> point{};
        const bool ok = triangulateStrictAnchorPoint(track, registered, calibration, config, point, counters);
        EXPECT_EQ(ok, c.accepted) << c.name;
        EXPECT_EQ(counters.attempts, 1) << c.name;
        EXPECT_EQ(counters.*(c.counter), 1) << c.name;
        EXPECT_EQ(counters.accepted, c.accepted ? 1 : 0) << c.name;
        EXPECT_EQ(counters.no_held_out, c.anchor_cameras.size() <= 2 && c.counter != &C::too_few_observations ? 1 : 0)
            << c.name;
        if (c.accepted) {
            EXPECT_NEAR(point[0], x.x, 1e-6) << c.name;
            EXPECT_NEAR(point[1], x.y, 1e-6) << c.name;
            EXPECT_NEAR(point[2], x.z, 1e-6) << c.name;
        }
    }
}

TEST(CameraInsertionEvidenceTriangulationTest, StrictAngleGateUsesTheWidestPairAtTheDefaultMinimum) {
    // Two cameras 0.3 apart looking along +z at a point 10 ahead: 1.72 deg
    // fails the 2 deg default; 0.4 apart (2.29 deg) passes.
    struct Case {
        double baseline;
        bool accepted;
    };
    for (const Case& c : {Case{0.3, false}, Case{0.4, true}}) {
        RegisteredCameraMap registered;
        registered[0] = {0, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}};
        registered[1] = {1, {1.0, 0.0, 0.0, 0.0, c.baseline, 0.0, 0.0}};
        CameraInsertionCalibrationState calibration;
        CameraInsertionCalibrationGroup& group = calibration.groups.emplace_back();
        group.calibration.width = 640;
        group.calibration.height = 480;
        group.calibration.f = 500.0;
        group.calibration.cx = 320.0;
        group.calibration.cy = 240.0;
        calibration.group_by_image = {{0, 0}, {1, 0}};
        CameraInsertionEvidenceTrack track;
        const std::array<double, 3> x{0.0, 0.0, 10.0};
        for (const auto& [id, camera] : std::vector<std::pair<int, double>>{{0, 0.0}, {1, c.baseline}}) {
            CameraInsertionAnchorObservation anchor;
            anchor.image_id = id;
            anchor.pixel = {320.0 + 500.0 * (x[0] - camera) / x[2], 240.0};
            track.anchors.push_back(anchor);
        }
        CameraInsertionInitializerConfig config;
        config.anchor_retriangulated_minimum_observations = 2;
        StrictAnchorTriangulationCounters counters;
        std::array<double, 3> point{};
        EXPECT_EQ(triangulateStrictAnchorPoint(track, registered, calibration, config, point, counters), c.accepted)
            << c.baseline;
        EXPECT_EQ(counters.angle_too_small, c.accepted ? 0 : 1) << c.baseline;
        EXPECT_NEAR(point[2], 10.0, 1e-6) << c.baseline;

        calibration.group_by_image.erase(1);
        EXPECT_EQ(failedCondition([&] {
                      triangulateStrictAnchorPoint(track, registered, calibration, config, point, counters);
                  }),
                  "group != nullptr");
    }
}

CameraInsertionEvidence gridEvidence(const std::vector<std::array<double, 2>>& natural_pixels, int fiducials) {
    CameraInsertionEvidence evidence;
    evidence.valid = true;
    evidence.candidate_image_id = 4;
    for (std::size_t i = 0; i < natural_pixels.size(); ++i) {
        CameraInsertionEvidenceTrack& track = evidence.tracks.emplace_back();
        track.track_id = static_cast<std::int32_t>(evidence.tracks.size());
        track.pixel = natural_pixels[i];
        // Fiducial tracks sit among the natural ones, at positions 2 and 5.
        if (fiducials > 0 && (i == 1 || i == 3)) {
            CameraInsertionEvidenceTrack& fiducial = evidence.tracks.emplace_back();
            fiducial.track_id = static_cast<std::int32_t>(evidence.tracks.size());
            fiducial.evidence.source = CorrespondenceEvidenceSource::FiducialGeometry;
            fiducial.evidence.weight = 4.0;
            fiducial.pixel = {1.0, 1.0};
            --fiducials;
        }
    }
    return evidence;
}

CameraInsertionCalibrationState groupOf(int image, int width, int height) {
    CameraInsertionCalibrationState calibration;
    CameraInsertionCalibrationGroup& group = calibration.groups.emplace_back();
    group.id = 3;
    group.calibration.width = width;
    group.calibration.height = height;
    group.calibration.f = 100.0;
    calibration.group_by_image[image] = 3;
    return calibration;
}

TEST(CameraInsertionEvidenceTriangulationTest, SpatialSelectionTakesFiducialsThenRoundRobinOverCells) {
    // 600 x 600 image: cells are 100 px squares. Natural tracks (by natural
    // position): 0 in cell 35, 1 and 2 in cell 7, 3 in cell 0, 4 at
    // x = width (column 5, row 0: cell 5), 5 at negative x (cell 6), 6..9 in
    // cell 7.
    const std::vector<std::array<double, 2>> pixels = {{550, 550}, {150, 150}, {160, 150}, {10, 10},
                                                       {600, 50},  {-5, 150},  {170, 150}, {180, 150},
                                                       {190, 150}, {199, 199}};
    const CameraInsertionEvidence evidence = gridEvidence(pixels, 2);
    ASSERT_EQ(evidence.tracks.size(), 12U);
    // Track positions: natural 0,1 at 0,1; fiducial at 2; natural 2,3 at
    // 3,4; fiducial at 5; natural 4..9 at 6..11.
    const CameraInsertionCalibrationState calibration = groupOf(4, 600, 600);
    struct Case {
        std::uint64_t limit;
        std::vector<std::uint64_t> expected;
    };
    const std::vector<std::uint64_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::vector<Case> cases = {
        // Cells in order: 0 (natural 3 = pos 4), 5 (natural 4 = pos 6),
        // 6 (natural 5 = pos 7), 7 (natural 1 = pos 1).
        {4, {2, 5, 4, 6, 7, 1}},
        // A full first round adds cell 35 (natural 0 = pos 0); the second
        // takes cell 7's next track (natural 2 = pos 3).
        {6, {2, 5, 4, 6, 7, 1, 0, 3}},
        {0, all},
        {10, all},
        {11, all},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(selectSpatialEvidenceTrackIndices(evidence, calibration, c.limit), c.expected) << c.limit;
    }

    EXPECT_EQ(failedCondition([&] { selectSpatialEvidenceTrackIndices(evidence, groupOf(9, 600, 600), 4); }),
              "candidate_group != nullptr && candidate_group->calibration.width > 0 && "
              "candidate_group->calibration.height > 0");
    EXPECT_EQ(failedCondition([&] { selectSpatialEvidenceTrackIndices(evidence, groupOf(4, 0, 600), 4); }),
              "candidate_group != nullptr && candidate_group->calibration.width > 0 && "
              "candidate_group->calibration.height > 0");
    // Without a limit the group is never needed.
    EXPECT_EQ(selectSpatialEvidenceTrackIndices(evidence, groupOf(9, 600, 600), 0), all);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
