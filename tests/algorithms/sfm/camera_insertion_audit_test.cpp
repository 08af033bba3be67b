#include "algorithms/sfm/camera_insertion_audit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <iostream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "rassert_capture.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;
using testing::StreamCapture;

TriangulatedPoint point(std::int32_t track_id, double x, double y, double z) {
    TriangulatedPoint p;
    p.track_id = track_id;
    p.xyz = {x, y, z};
    return p;
}

CameraInsertionAnchorObservation anchor(std::int32_t image, double x, double y) {
    CameraInsertionAnchorObservation a;
    a.image_id = image;
    a.pixel = {x, y};
    return a;
}

// Frame cameras 200 x 100 with f = 100 and the principal point at the centre:
// camera point (x, y, z) images at (100 + 100 x / z, 50 + 100 y / z).
// Registered camera 1 at the origin, camera 2 at (1, 0, 0), both looking
// along +z; the candidate 5 at (0, 1, 0).
struct AuditFixture {
    CameraInsertionEvidence evidence;
    std::vector<TriangulatedPoint> points = {point(0, 0, 0, 10), point(1, 1, 0, 10), point(2, 0, 0, -5),
                                             point(3, 100, 0, 1)};
    std::vector<TriangulatedPoint> reference = {point(0, 0, 0, 10.5), point(1, 1, 0, 10)};
    std::vector<RegisteredCamera> registered = {
        {1, {1, 0, 0, 0, 0, 0, 0}},
        {2, {1, 0, 0, 0, 1, 0, 0}},
        {1, {1, 0, 0, 0, 50, 50, 50}},  // a later copy of image 1: the first one counts
        {5, {0, 1, 0, 0, 9, 9, 9}},     // the candidate's own entry gives way to the audited pose
    };
    CameraInsertionCalibrationState calibrations;

    AuditFixture() {
        CameraInsertionCalibrationGroup& group = calibrations.groups.emplace_back();
        group.id = 0;
        group.calibration.width = 200;
        group.calibration.height = 100;
        group.calibration.f = 100;
        group.calibration.cx = 100;
        group.calibration.cy = 50;
        for (const std::int32_t image : {1, 2, 5}) {
            calibrations.group_by_image[image] = 0;
        }
        evidence.valid = true;
        evidence.candidate_image_id = 5;
        // Track 0, old_a2: the candidate sees (0, 0, 10) at (100, 40) and
        // observed (103, 44): 5 px; camera 1 exactly, camera 2 at (90, 50)
        // observed (90, 60): 10 px.
        CameraInsertionEvidenceTrack& t0 = evidence.tracks.emplace_back();
        t0.track_id = 0;
        t0.pixel = {103, 44};
        t0.has_point = true;
        t0.point = {0, 0, 10};
        t0.anchors = {anchor(1, 100, 50), anchor(2, 90, 60)};
        // Track 1, new_a1, weight 2: exact in the candidate, 1 px in camera 1.
        CameraInsertionEvidenceTrack& t1 = evidence.tracks.emplace_back();
        t1.track_id = 1;
        t1.evidence = {CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 1};
        t1.pixel = {110, 40};
        t1.anchors = {anchor(1, 111, 50)};
        // Track 2, new_a0: behind the candidate.
        CameraInsertionEvidenceTrack& t2 = evidence.tracks.emplace_back();
        t2.track_id = 2;
        t2.pixel = {100, 50};
        // Track 3, new_a1: too far off axis for both cameras (numerical).
        CameraInsertionEvidenceTrack& t3 = evidence.tracks.emplace_back();
        t3.track_id = 3;
        t3.pixel = {100, 50};
        t3.anchors = {anchor(2, 100, 50)};
    }

    std::string run() const {
        const StreamCapture capture(std::cout);
        logCameraInsertionGeometryAudit("trial_after_triangulation", evidence, {1, 0, 0, 0}, {0, 1, 0}, points,
                                        registered, 2.0, 4.0, calibrations, reference);
        return std::regex_replace(capture.text(), std::regex("elapsed_seconds=[^ ]+"), "elapsed_seconds=#");
    }
};

TEST(CameraInsertionAuditTest, HandWorkedCohorts) {
    const std::string o = "[camera-insertion-population] stage=trial_after_triangulation candidate=5 cohort=";
    const std::string t = "[camera-insertion-population-tracks] stage=trial_after_triangulation candidate=5 cohort=";
    const std::string so = " huber_px=2 gate_px=4 seed=2391 mode=observational_only\n";
    const std::string st = " gate_px=4 seed=2391 mode=observational_only\n";
    const std::string expected =
        o + "all image=-1 observations=8 valid=5 behind=1 numerical=2 inliers=3 median_px=1 p95_px=5 "
            "weighted_robust_cost=27 valid_weight=7 cost_per_valid=3.85714" + so +
        o + "new_a0 image=-1 observations=1 valid=0 behind=1 numerical=0 inliers=0 median_px=-1 p95_px=-1 "
            "weighted_robust_cost=0 valid_weight=0 cost_per_valid=-1" + so +
        o + "new_a0 image=5 observations=1 valid=0 behind=1 numerical=0 inliers=0 median_px=-1 p95_px=-1 "
            "weighted_robust_cost=0 valid_weight=0 cost_per_valid=-1" + so +
        o + "new_a1 image=-1 observations=4 valid=2 behind=0 numerical=2 inliers=2 median_px=0 p95_px=0 "
            "weighted_robust_cost=1 valid_weight=4 cost_per_valid=0.25" + so +
        o + "new_a1 image=1 observations=1 valid=1 behind=0 numerical=0 inliers=1 median_px=1 p95_px=1 "
            "weighted_robust_cost=1 valid_weight=2 cost_per_valid=0.5" + so +
        o + "new_a1 image=2 observations=1 valid=0 behind=0 numerical=1 inliers=0 median_px=-1 p95_px=-1 "
            "weighted_robust_cost=0 valid_weight=0 cost_per_valid=-1" + so +
        o + "new_a1 image=5 observations=2 valid=1 behind=0 numerical=1 inliers=1 median_px=0 p95_px=0 "
            "weighted_robust_cost=0 valid_weight=2 cost_per_valid=0" + so +
        o + "old_a2 image=-1 observations=3 valid=3 behind=0 numerical=0 inliers=1 median_px=5 p95_px=5 "
            "weighted_robust_cost=26 valid_weight=3 cost_per_valid=8.66667" + so +
        o + "old_a2 image=1 observations=1 valid=1 behind=0 numerical=0 inliers=1 median_px=0 p95_px=0 "
            "weighted_robust_cost=0 valid_weight=1 cost_per_valid=0" + so +
        o + "old_a2 image=2 observations=1 valid=1 behind=0 numerical=0 inliers=0 median_px=10 p95_px=10 "
            "weighted_robust_cost=18 valid_weight=1 cost_per_valid=18" + so +
        o + "old_a2 image=5 observations=1 valid=1 behind=0 numerical=0 inliers=0 median_px=5 p95_px=5 "
            "weighted_robust_cost=8 valid_weight=1 cost_per_valid=8" + so +
        t + "all tracks=4 all_valid=2 all_observations_inliers=1 all_observations_le_8px=1 "
            "all_observations_le_16px=2 max_residual_median_px=1 old_xyz_exact=1 old_xyz_count=1 "
            "old_motion_median=0 reference_xyz_exact=1 reference_xyz_count=2 reference_motion_median=0" + st +
        t + "new_a0 tracks=1 all_valid=0 all_observations_inliers=0 all_observations_le_8px=0 "
            "all_observations_le_16px=0 max_residual_median_px=-1 old_xyz_exact=0 old_xyz_count=0 "
            "old_motion_median=-1 reference_xyz_exact=0 reference_xyz_count=0 reference_motion_median=-1" + st +
        t + "new_a0_anchors tracks=1 all_valid=0 all_observations_inliers=0 all_observations_le_8px=0 "
            "all_observations_le_16px=0 max_residual_median_px=-1 old_xyz_exact=0 old_xyz_count=0 "
            "old_motion_median=-1 reference_xyz_exact=0 reference_xyz_count=0 reference_motion_median=-1" + st +
        t + "new_a1 tracks=2 all_valid=1 all_observations_inliers=1 all_observations_le_8px=1 "
            "all_observations_le_16px=1 max_residual_median_px=1 old_xyz_exact=0 old_xyz_count=0 "
            "old_motion_median=-1 reference_xyz_exact=1 reference_xyz_count=1 reference_motion_median=0" + st +
        t + "new_a1_anchors_1 tracks=1 all_valid=1 all_observations_inliers=1 all_observations_le_8px=1 "
            "all_observations_le_16px=1 max_residual_median_px=1 old_xyz_exact=0 old_xyz_count=0 "
            "old_motion_median=-1 reference_xyz_exact=1 reference_xyz_count=1 reference_motion_median=0" + st +
        t + "new_a1_anchors_2 tracks=1 all_valid=0 all_observations_inliers=0 all_observations_le_8px=0 "
            "all_observations_le_16px=0 max_residual_median_px=-1 old_xyz_exact=0 old_xyz_count=0 "
            "old_motion_median=-1 reference_xyz_exact=0 reference_xyz_count=0 reference_motion_median=-1" + st +
        t + "old_a2 tracks=1 all_valid=1 all_observations_inliers=0 all_observations_le_8px=0 "
            "all_observations_le_16px=1 max_residual_median_px=10 old_xyz_exact=1 old_xyz_count=1 "
            "old_motion_median=0 reference_xyz_exact=0 reference_xyz_count=1 reference_motion_median=0.5" + st +
        t + "old_a2_anchors_1_2 tracks=1 all_valid=1 all_observations_inliers=0 all_observations_le_8px=0 "
            "all_observations_le_16px=1 max_residual_median_px=10 old_xyz_exact=1 old_xyz_count=1 "
            "old_motion_median=0 reference_xyz_exact=0 reference_xyz_count=1 reference_motion_median=0.5" + st +
        "[camera-insertion-population-end] stage=trial_after_triangulation candidate=5 elapsed_seconds=# "
        "seed=2391 mode=observational_only\n";
    EXPECT_EQ(AuditFixture().run(), expected);
}

TEST(CameraInsertionAuditTest, EmptyEvidenceAndNoReferences) {
    AuditFixture f;
    f.evidence.tracks.resize(1);  // track 0 only
    f.reference.clear();
    const std::string text = f.run();
    EXPECT_NE(text.find("cohort=all tracks=1 all_valid=1"), std::string::npos) << text;
    EXPECT_NE(text.find("reference_xyz_exact=0 reference_xyz_count=0 reference_motion_median=-1"), std::string::npos);
    f.evidence.tracks.clear();
    EXPECT_EQ(f.run(),
              "[camera-insertion-population-end] stage=trial_after_triangulation candidate=5 elapsed_seconds=# "
              "seed=2391 mode=observational_only\n");
}

TEST(CameraInsertionAuditTest, BrokenInputsFailBeforeAnyLine) {
    struct Case {
        const char* name;
        void (*spoil)(AuditFixture&);
        const char* condition;
    };
    const Case cases[] = {
        {"evidence track without a current point", [](AuditFixture& f) { f.points.pop_back(); },
         "point != point_by_track.end()"},
        {"anchor image without a pose",
         [](AuditFixture& f) { f.evidence.tracks.back().anchors.push_back(anchor(3, 0, 0)); },
         "pose != poses.end() && group != nullptr"},
        {"anchor image without a calibration group",
         [](AuditFixture& f) { f.calibrations.group_by_image.erase(2); },
         "pose != poses.end() && group != nullptr"},
        {"repeated current point", [](AuditFixture& f) { f.points.push_back(point(1, 0, 0, 0)); },
         "inserted.second"},
        {"repeated reference point", [](AuditFixture& f) { f.reference.push_back(point(0, 0, 0, 0)); },
         "inserted.second"},
    };
    for (const Case& c : cases) {
        AuditFixture f;
        c.spoil(f);
        const StreamCapture capture(std::cout);
        EXPECT_EQ(failedCondition([&] {
                      logCameraInsertionGeometryAudit("s", f.evidence, {1, 0, 0, 0}, {0, 1, 0}, f.points,
                                                      f.registered, 2.0, 4.0, f.calibrations, f.reference);
                  }),
                  c.condition)
            << c.name;
        EXPECT_EQ(capture.text(), "") << c.name;
    }
}

std::array<double, 3> unit(double x, double y, double z) {
    const double n = std::sqrt(x * x + y * y + z * z);
    return {x / n, y / n, z / n};
}

// The audit fixture's cameras and calibrations with evidence whose tracks
// re-triangulate as scripted, one response per triangulation in track order.
struct ProvenanceFixture {
    AuditFixture base;
    CameraInsertionEvidence evidence;
    std::vector<CameraInsertionInitializer> initializers;
    std::deque<std::vector<std::array<double, 4>>> responses;
    std::vector<std::vector<InsertionProjectionMatrix>> matrices_seen;
    std::vector<std::vector<MetashapeFrameCalibration>> calibrations_seen;
    std::vector<std::vector<std::array<double, 2>>> pixels_seen;

    ProvenanceFixture() {
        base.registered.push_back({3, {1, 0, 0, 0, 0, 0, -1}});
        base.calibrations.group_by_image[3] = 0;
        evidence.candidate_image_id = 5;
        evidence.valid = true;
        const auto add = [&](std::int32_t id, bool has_point, std::array<double, 3> p, std::array<double, 2> pixel,
                             std::vector<CameraInsertionAnchorObservation> anchors) {
            CameraInsertionEvidenceTrack& t = evidence.tracks.emplace_back();
            t.track_id = id;
            t.has_point = has_point;
            t.point = p;
            t.pixel = pixel;
            t.anchors = std::move(anchors);
        };
        const auto withBearing = [](CameraInsertionAnchorObservation a, std::array<double, 3> b) {
            a.bearing = b;
            return a;
        };
        // A: exact re-triangulation; rays 5.71 degrees apart, baseline 1.
        add(0, true, {0, 0, 10}, {103, 44},
            {withBearing(anchor(1, 100, 50), {0, 0, 1}), withBearing(anchor(2, 90, 50), unit(-1, 0, 10))});
        // B: moved by 0.001 along z; camera 2's pixel is 2 px off.
        add(1, true, {1, 0, 10}, {110, 40},
            {withBearing(anchor(1, 110, 50), unit(0.1, 0, 1)), withBearing(anchor(2, 100, 52), {0, 0, 1})});
        // C: one anchor, never triangulated.
        add(2, true, {0, 0, 5}, {100, 50}, {anchor(1, 100, 50)});
        // D: three anchors; the DLT returns two points.
        add(3, true, {0, 0, 5}, {100, 50}, {anchor(1, 100, 50), anchor(2, 80, 50), anchor(3, 100, 50)});
        // E: no point, ignored.
        add(4, false, {0, 0, 0}, {100, 50}, {anchor(1, 100, 50), anchor(2, 80, 50)});
        // F: the DLT returns a NaN.
        add(5, true, {0, 0, 5}, {100, 50}, {anchor(1, 100, 50), anchor(2, 80, 50)});
        responses = {{{0, 0, 10, 1}},
                     {{1, 0, 10.001, 1}},
                     {{0, 0, 5, 1}, {0, 0, 6, 1}},
                     {{0, 0, std::numeric_limits<double>::quiet_NaN(), 1}}};
        CameraInsertionInitializer metric;  // available, but not the bearing kind
        metric.available = true;
        metric.center = {50, 50, 50};
        CameraInsertionInitializer unavailable;
        unavailable.kind = CameraInsertionInitializerKind::MultiEdgeBearing;
        unavailable.center = {60, 60, 60};
        CameraInsertionInitializer bearing;
        bearing.kind = CameraInsertionInitializerKind::MultiEdgeBearing;
        bearing.available = true;
        bearing.center = {0, 1, 0};
        initializers = {metric, unavailable, bearing};
    }

    std::string run() {
        const StreamCapture capture(std::cout);
        logCameraInsertionAnchorProvenanceAudit(
            evidence, initializers, base.registered, base.calibrations, 4.0,
            [&](std::span<const InsertionProjectionMatrix> m, std::span<const std::array<double, 2>> p,
                std::span<const MetashapeFrameCalibration> c) {
                matrices_seen.emplace_back(m.begin(), m.end());
                pixels_seen.emplace_back(p.begin(), p.end());
                calibrations_seen.emplace_back(c.begin(), c.end());
                std::vector<std::array<double, 4>> response = responses.front();
                responses.pop_front();
                return response;
            });
        return capture.text();
    }
};

TEST(CameraInsertionAuditTest, AnchorProvenanceHandWorked) {
    ProvenanceFixture f;
    EXPECT_EQ(f.run(),
              "[camera-insertion-anchor-provenance] stage=pre_bundle image_id=5 old_tracks=5 two_anchor_tracks=3 "
              "triangulated=2 triangulation_failed=3 exact_xyz_matches=1 xyz_motion_above_1e12=1 "
              "xyz_motion_max=0.001 two_anchor_angle_ge_2deg=2 angle_median_deg=5.71059 baseline_median=1 "
              "xyz_motion_median=0 xyz_motion_p95=0 xyz_motion_over_baseline_median=0 old_anchor_median_px=0 "
              "triangulated_anchor_median_px=0 old_candidate_valid=2 triangulated_candidate_valid=2 "
              "old_candidate_4px=1 triangulated_candidate_4px=1 old_candidate_median_px=0 "
              "triangulated_candidate_median_px=0.00141407 candidate_pose=unrefined_multi_edge gate_px=4 "
              "seed=2391 mode=observational_only\n");
    // The DLT gets the anchors' world-to-camera matrices, their pixels and
    // the calibrations with the principal point moved to the image centre.
    ASSERT_EQ(f.matrices_seen.size(), 4U);
    EXPECT_EQ(f.matrices_seen[0],
              (std::vector<InsertionProjectionMatrix>{poseProjectionMatrix(f.base.registered[0].pose),
                                                      poseProjectionMatrix(f.base.registered[1].pose)}));
    EXPECT_EQ(f.matrices_seen[0][1][9], -1.0);
    EXPECT_EQ(f.pixels_seen[1], (std::vector<std::array<double, 2>>{{110, 50}, {100, 52}}));
    ASSERT_EQ(f.calibrations_seen[2].size(), 3U);
    EXPECT_EQ(f.calibrations_seen[2][2].cx, 0.0);
    EXPECT_EQ(f.calibrations_seen[2][2].cy, 0.0);
    EXPECT_EQ(f.calibrations_seen[2][2].f, 100.0);
}

TEST(CameraInsertionAuditTest, AnchorProvenanceWithoutAReferenceOrEvidence) {
    ProvenanceFixture f;
    f.initializers.pop_back();
    const std::string text = f.run();
    EXPECT_NE(text.find(" old_candidate_valid=0 triangulated_candidate_valid=0 old_candidate_4px=0 "
                        "triangulated_candidate_4px=0 old_candidate_median_px=-1 triangulated_candidate_median_px=-1 "),
              std::string::npos)
        << text;

    ProvenanceFixture empty;
    empty.evidence.tracks.clear();
    EXPECT_EQ(empty.run(),
              "[camera-insertion-anchor-provenance] stage=pre_bundle image_id=5 old_tracks=0 two_anchor_tracks=0 "
              "triangulated=0 triangulation_failed=0 exact_xyz_matches=0 xyz_motion_above_1e12=0 xyz_motion_max=0 "
              "two_anchor_angle_ge_2deg=0 angle_median_deg=-1 baseline_median=-1 xyz_motion_median=-1 "
              "xyz_motion_p95=-1 xyz_motion_over_baseline_median=-1 old_anchor_median_px=-1 "
              "triangulated_anchor_median_px=-1 old_candidate_valid=0 triangulated_candidate_valid=0 "
              "old_candidate_4px=0 triangulated_candidate_4px=0 old_candidate_median_px=-1 "
              "triangulated_candidate_median_px=-1 candidate_pose=unrefined_multi_edge gate_px=4 "
              "seed=2391 mode=observational_only\n");
}

TEST(CameraInsertionAuditTest, AnchorProvenanceChecksBeforeItsLine) {
    struct Case {
        const char* name;
        void (*spoil)(ProvenanceFixture&);
        const char* condition;
    };
    const Case cases[] = {
        {"candidate without a group", [](ProvenanceFixture& f) { f.base.calibrations.group_by_image.erase(5); },
         "candidate_group != nullptr"},
        {"anchor image not registered", [](ProvenanceFixture& f) { f.base.registered.pop_back(); },
         "camera != registered.end()"},
        {"anchor image without a group", [](ProvenanceFixture& f) { f.base.calibrations.group_by_image.erase(3); },
         "group != nullptr"},
    };
    for (const Case& c : cases) {
        ProvenanceFixture f;
        c.spoil(f);
        std::string text = "not run";
        EXPECT_EQ(failedCondition([&] { text = f.run(); }), c.condition) << c.name;
        EXPECT_EQ(text, "not run") << c.name;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
