#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/hierarchical_sfm_seed.h"
#include "algorithms/sfm/pairwise_pose_consistency_check.h"
#include "growth_scene.h"
#include "rassert_capture.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;
using testing::StreamCapture;

FeatureTrack trackOf(std::uint64_t id, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& observations) {
    FeatureTrack t;
    t.track_id = id;
    for (const auto& [image, keypoint] : observations) {
        t.observations.push_back({image, keypoint});
    }
    return t;
}

// ---- Seed pair correspondences ---------------------------------------------

struct CorrespondenceFixture {
    KeypointMap keypoints;
    PinholeIntrinsicsByImage pinhole;
    FrameCalibrationsByImage frame;
    CorrespondenceFixture() {
        keypoints.dense_coordinates = {{{110, 70}, {210, 170}, {160, 120}}, {{150, 100}, {250, 200}, {170, 140}}};
        pinhole[0] = {100.0, 160.0, 120.0, 0.0, 0.0};
        pinhole[1] = {50.0, 150.0, 100.0, 0.0, 0.0};
    }
};

TEST(SeedPairCorrespondences, TracksObservingBothImagesOnce) {
    const CorrespondenceFixture f;
    CorrespondenceEvidence fiducial{CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 7};
    std::vector<FeatureTrack> tracks = {
        trackOf(1, {{0, 0}, {1, 0}}),
        trackOf(2, {{1, 1}, {0, 1}, {5, 3}}),
        trackOf(3, {{0, 0}, {0, 2}, {1, 2}}),  // image a twice
        trackOf(4, {{0, 2}}),                  // no image b
        trackOf(5, {{0, 2}, {1, 9}}),          // keypoint missing
        trackOf(6, {{0, 2}, {1, 2}}),
    };
    tracks[1].evidence = fiducial;
    std::vector<CorrespondenceEvidence> evidence;
    const std::vector<NormalizedCorrespondence> c =
        trackNormalizedCorrespondences(0, 1, tracks, f.keypoints, f.pinhole, f.frame, evidence);
    ASSERT_EQ(c.size(), 3U);
    ASSERT_EQ(evidence.size(), 3U);
    EXPECT_EQ(evidence[1], fiducial);
    // Image a first: (110 - 160) / 100, (70 - 120) / 100; image b by its own intrinsics.
    EXPECT_DOUBLE_EQ(c[0].x_a, -0.5);
    EXPECT_DOUBLE_EQ(c[0].y_a, -0.5);
    EXPECT_DOUBLE_EQ(c[0].x_b, 0.0);
    EXPECT_DOUBLE_EQ(c[0].y_b, 0.0);
    EXPECT_DOUBLE_EQ(c[1].x_a, 0.5);
    EXPECT_DOUBLE_EQ(c[2].x_b, 0.4);

    // Pinhole-only bearings are the normalised point on the unit sphere.
    evidence.clear();
    const std::vector<BearingCorrespondence> b =
        trackBearingCorrespondences(0, 1, tracks, f.keypoints, f.pinhole, f.frame, evidence);
    ASSERT_EQ(b.size(), 3U);
    const double s = 1.0 / std::sqrt(1.5);
    EXPECT_DOUBLE_EQ(b[0].bearing_a[0], -0.5 * s);
    EXPECT_DOUBLE_EQ(b[0].bearing_a[1], -0.5 * s);
    EXPECT_DOUBLE_EQ(b[0].bearing_a[2], s);
}

TEST(SeedPairCorrespondences, FrameCalibrationComesBeforePinholeAndNoCalibrationFails) {
    CorrespondenceFixture f;
    // Principal point from the image centre: pixel (110, 70) of a 320 x 240
    // image with f 50 lies at (-1, -1).
    f.frame[0] = MetashapeFrameCalibration{CentralCameraProjection::Frame, 320, 240, 50.0};
    double x = 0.0;
    double y = 0.0;
    ASSERT_TRUE(normalizedObservation(0, 0, f.keypoints, f.pinhole, f.frame, &x, &y));
    EXPECT_NEAR(x, -1.0, 1e-12);
    EXPECT_NEAR(y, -1.0, 1e-12);
    EXPECT_FALSE(normalizedObservation(0, 7, f.keypoints, f.pinhole, f.frame, &x, &y));
    EXPECT_FALSE(normalizedObservation(3, 0, f.keypoints, f.pinhole, f.frame, &x, &y));
    f.pinhole.erase(1);
    EXPECT_FALSE(normalizedObservation(1, 0, f.keypoints, f.pinhole, f.frame, &x, &y));

    // An equidistant fisheye maps a pixel 1.2 radians off axis (beyond 63.4
    // degrees) to a bearing, which no plane point could carry.
    f.frame[0] = MetashapeFrameCalibration{CentralCameraProjection::Equidistant, 320, 240, 50.0};
    f.keypoints.dense_coordinates[0].push_back({160.0 + 60.0, 120.0});
    std::array<double, 3> bearing{};
    ASSERT_TRUE(unitBearingObservation(0, 3, f.keypoints, f.pinhole, f.frame, &bearing));
    EXPECT_NEAR(bearing[0], std::sin(1.2), 1e-9);
    EXPECT_NEAR(bearing[2], std::cos(1.2), 1e-9);
}

TEST(SeedPairCorrespondences, DirectPairMatchesInEitherOrientation) {
    const CorrespondenceFixture f;
    PairwiseMatches swapped;  // stored as (b, a)
    swapped.image_index_a = 1;
    swapped.image_index_b = 0;
    swapped.matches = {{0, 1, 0.0F, {}}, {1, 9, 0.0F, {}}};
    PairwiseMatches other;
    other.image_index_a = 0;
    other.image_index_b = 2;
    other.matches = {{0, 0, 0.0F, {}}};
    PairwiseMatches ineligible_duplicate = swapped;
    ineligible_duplicate.image_index_a = 0;
    ineligible_duplicate.image_index_b = 1;
    ineligible_duplicate.accepted = false;

    std::vector<CorrespondenceEvidence> evidence;
    const std::vector<BearingCorrespondence> c = directPairBearingCorrespondences(
        0, 1, {other, swapped, ineligible_duplicate}, f.keypoints, f.pinhole, f.frame, evidence);
    ASSERT_EQ(c.size(), 1U);  // the second match names a missing keypoint of a
    ASSERT_EQ(evidence.size(), 1U);
    // Keypoint 1 of image a is (210, 170): (0.5, 0.5, 1) normalised.
    EXPECT_NEAR(c[0].bearing_a[0], 0.5 / std::sqrt(1.5), 1e-15);
    EXPECT_NEAR(c[0].bearing_b[0], 0.0, 1e-15);

    evidence.clear();
    EXPECT_TRUE(directPairBearingCorrespondences(0, 1, {other, ineligible_duplicate}, f.keypoints, f.pinhole, f.frame,
                                                 evidence)
                    .empty());
    PairwiseMatches eligible_duplicate = ineligible_duplicate;
    eligible_duplicate.accepted = true;
    EXPECT_EQ(failedCondition([&] {
                  directPairBearingCorrespondences(0, 1, {swapped, eligible_duplicate}, f.keypoints, f.pinhole,
                                                   f.frame, evidence);
              }),
              "!pair_found");
}

// ---- Hierarchical mini-group seed -------------------------------------------

CovisibilityReport covisibilityWith(std::size_t images,
                                    const std::vector<std::array<std::uint64_t, 3>>& cells) {
    CovisibilityReport report;
    report.image_count = images;
    report.covisibility_matrix.resize(images * images);
    for (const auto& [a, b, count] : cells) {
        report.covisibility_matrix.at(a * images + b) = count;
        report.covisibility_matrix.at(b * images + a) = count;
    }
    return report;
}

std::vector<std::int32_t> range(std::int32_t n) {
    std::vector<std::int32_t> ids;
    for (std::int32_t i = 0; i < n; ++i) {
        ids.push_back(i);
    }
    return ids;
}

std::vector<std::pair<std::int32_t, std::int32_t>> attempted(const HierarchicalMiniGroupSeedResult& r) {
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    for (const auto& report : r.candidate_reports) {
        pairs.emplace_back(report.image_a, report.image_b);
    }
    return pairs;
}

TEST(HierarchicalMiniGroupSeed, CandidateOrderForcedPairsAndFailures) {
    // No tracks: every attempt stops at the estimator.
    const CovisibilityReport covisibility = covisibilityWith(10, {{3, 9, 40}, {1, 5, 40}, {0, 2, 55}, {4, 6, 7}, {3, 7, 9}});
    const KeypointMap keypoints;
    using Pairs = std::vector<std::pair<std::int32_t, std::int32_t>>;
    struct Case {
        const char* name;
        HierarchicalMiniGroupSeedConfig config;
        Pairs attempts;
        const char* failure;
    };
    HierarchicalMiniGroupSeedConfig primary_one;
    primary_one.primary_pair_candidates = 1;
    HierarchicalMiniGroupSeedConfig cut;
    cut.primary_pair_candidates = 1;
    cut.max_pair_candidates = 2;
    HierarchicalMiniGroupSeedConfig forced;
    forced.forced_image_a = 7;
    forced.forced_image_b = 3;
    HierarchicalMiniGroupSeedConfig weak_forced;
    weak_forced.forced_image_a = 4;
    weak_forced.forced_image_b = 6;
    HierarchicalMiniGroupSeedConfig required;
    required.required_image = 5;
    HierarchicalMiniGroupSeedConfig strict;
    strict.min_shared_tracks = 60;
    const std::vector<Case> cases = {
        {"largest first, then by image", {}, {{0, 2}, {1, 5}, {3, 9}, {3, 7}}, "NO_VALID_ESSENTIAL_SEED"},
        {"no seed yet: past the primary ones", primary_one, {{0, 2}, {1, 5}, {3, 9}, {3, 7}}, "NO_VALID_ESSENTIAL_SEED"},
        {"cut to the maximum", cut, {{0, 2}, {1, 5}}, "NO_VALID_ESSENTIAL_SEED"},
        {"forced pair given backwards", forced, {{3, 7}}, "NO_VALID_ESSENTIAL_SEED"},
        {"forced pair below the minimum", weak_forced, {}, "FORCED_SEED_PAIR_HAS_INSUFFICIENT_SUPPORT"},
        {"required image", required, {{1, 5}}, "NO_VALID_ESSENTIAL_SEED"},
        {"no pair with the minimum", strict, {}, "NO_PAIR_WITH_MINIMUM_SHARED_TRACKS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HierarchicalMiniGroupSeedResult r =
            initializeHierarchicalMiniGroupSeed(range(10), {}, covisibility, keypoints, {}, {}, c.config, nullptr);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.failure_reason, c.failure);
        EXPECT_EQ(attempted(r), c.attempts);
        EXPECT_EQ(r.image_a, -1);
        for (const auto& report : r.candidate_reports) {
            EXPECT_EQ(report.reason, "INSUFFICIENT_CORRESPONDENCES");
            EXPECT_EQ(report.geometry_model, "normalized_frame");
        }
    }

    // A fisheye pair whose focal lengths sum to nothing never reaches the
    // estimator.
    FrameCalibrationsByImage fisheye;
    fisheye[0] = MetashapeFrameCalibration{CentralCameraProjection::Equisolid, 320, 240, 0.0};
    const HierarchicalMiniGroupSeedResult r =
        initializeHierarchicalMiniGroupSeed({0, 2}, {}, covisibility, keypoints, {}, fisheye, {}, nullptr);
    ASSERT_EQ(r.candidate_reports.size(), 1U);
    EXPECT_EQ(r.candidate_reports[0].geometry_model, "central_unit_bearing");
    EXPECT_EQ(r.candidate_reports[0].reason, "INVALID_FULL_SPHERE_SEED_FOCAL");
}

TEST(HierarchicalMiniGroupSeed, BrokenPreconditions) {
    const CovisibilityReport covisibility = covisibilityWith(4, {});
    const KeypointMap keypoints;
    const char* config_condition =
        "config.primary_pair_candidates > 0U && config.max_pair_candidates >= config.primary_pair_candidates && "
        "config.min_shared_tracks >= 8U && config.minimum_essential_inliers >= 5 && (config.required_image < 0 || "
        "std::binary_search(sorted_image_ids.begin(), sorted_image_ids.end(), config.required_image)) && "
        "config.deterministic_seed == 2391U && ((config.forced_image_a < 0 && config.forced_image_b < 0) || "
        "(config.forced_image_a >= 0 && config.forced_image_b >= 0 && config.forced_image_a != "
        "config.forced_image_b))";
    const auto with = [](auto change) {
        HierarchicalMiniGroupSeedConfig c;
        change(c);
        return c;
    };
    struct Case {
        const char* name;
        std::vector<std::int32_t> ids;
        HierarchicalMiniGroupSeedConfig config;
        std::string condition;
    };
    const std::vector<Case> cases = {
        {"one image", {1}, {}, "sorted_image_ids.size() >= 2U"},
        {"repeated image", {1, 1},
         {},
         "std::is_sorted(sorted_image_ids.begin(), sorted_image_ids.end()) && "
         "std::adjacent_find(sorted_image_ids.begin(), sorted_image_ids.end()) == sorted_image_ids.end()"},
        {"seed", {0, 1}, with([](auto& c) { c.deterministic_seed = 1; }), config_condition},
        {"required image outside", {0, 1}, with([](auto& c) { c.required_image = 3; }), config_condition},
        {"one forced image", {0, 1}, with([](auto& c) { c.forced_image_a = 1; }), config_condition},
        {"primary above maximum", {0, 1}, with([](auto& c) { c.primary_pair_candidates = 60; }), config_condition},
        {"image outside the report", {0, 4}, {},
         "image_a >= 0 && image_b >= 0 && static_cast<std::size_t>(image_a) < covisibility.image_count && "
         "static_cast<std::size_t>(image_b) < covisibility.image_count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failedCondition([&] {
                      initializeHierarchicalMiniGroupSeed(c.ids, {}, covisibility, keypoints, {}, {}, c.config,
                                                          nullptr);
                  }),
                  c.condition);
    }
}

struct SeedScene {
    testing::GrowthScene g;
    std::vector<FeatureTrack> tracks;
    CovisibilityReport covisibility;
    PinholeIntrinsicsByImage pinhole;
};

SeedScene makeSeedScene() {
    test_support::SceneOptions options;
    options.seed = 23;
    options.cameras = 5;
    options.orbit_arc_degrees = 90.0;
    options.points_per_face = 140;
    options.pixel_noise_sigma = 0.3;
    SeedScene s{testing::makeGrowthScene(options), {}, {}, {}};
    for (const FeatureTrack& t : s.g.tracks) {
        if (t.observations.size() >= 2) {
            s.tracks.push_back(t);
        }
    }
    s.covisibility = computeCovisibilityReport(s.tracks, 5, CovisibilityStorage::Dense);
    for (std::int32_t c = 0; c < 5; ++c) {
        const test_support::SceneCamera& camera = s.g.scene.cameras[static_cast<std::size_t>(c)];
        s.pinhole[c] = {camera.focal_px, camera.cx, camera.cy, 0.0, 0.0};
    }
    return s;
}

HierarchicalMiniGroupSeedResult runSeed(const SeedScene& s, const HierarchicalMiniGroupSeedConfig& config) {
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    return initializeHierarchicalMiniGroupSeed(range(5), s.tracks, s.covisibility, s.g.keypoints, s.pinhole, {},
                                               config, nullptr);
}

TEST(HierarchicalMiniGroupSeed, RecoversTheRelativePoseOfGeneratedCamerasAndRegistersAThirdView) {
    const SeedScene s = makeSeedScene();
    HierarchicalMiniGroupSeedConfig config;
    config.primary_pair_candidates = 2;
    const HierarchicalMiniGroupSeedResult r = runSeed(s, config);
    ASSERT_TRUE(r.success) << r.failure_reason;
    // A seed at the first candidate: exactly the two primary ones attempted.
    ASSERT_EQ(r.candidate_reports.size(), 2U);
    ASSERT_EQ(r.cameras.size(), 2U);
    EXPECT_EQ(r.cameras[0].image_id, r.image_a);
    EXPECT_EQ(r.cameras[1].image_id, r.image_b);
    EXPECT_EQ(r.cameras[0].pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));

    const test_support::SceneCamera& a = s.g.scene.cameras[static_cast<std::size_t>(r.image_a)];
    const test_support::SceneCamera& b = s.g.scene.cameras[static_cast<std::size_t>(r.image_b)];
    // Camera b's world-to-camera rotation in a's frame is the rotation from
    // a's camera coordinates to b's.
    const RotationMatrix3 truth = test_support::relativeCameraRotation(a, b);
    const RotationMatrix3 b_to_world = rotationFromQuaternion(r.cameras[1].pose);
    const RotationMatrix3 estimated{b_to_world[0], b_to_world[3], b_to_world[6], b_to_world[1], b_to_world[4],
                                    b_to_world[7], b_to_world[2], b_to_world[5], b_to_world[8]};
    EXPECT_LT(rotationAngleDegrees(estimated, truth), 1.0);
    // The centre of b in a's frame, R_a^T (C_b - C_a), up to scale.
    const test_support::Vec3 centre_in_a = test_support::worldToCameraPoint(a, b.centre);
    const double true_length = std::sqrt(centre_in_a.x * centre_in_a.x + centre_in_a.y * centre_in_a.y +
                                         centre_in_a.z * centre_in_a.z);
    const std::array<double, 3> c{r.cameras[1].pose[4], r.cameras[1].pose[5], r.cameras[1].pose[6]};
    const double length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    const double cosine =
        (c[0] * centre_in_a.x + c[1] * centre_in_a.y + c[2] * centre_in_a.z) / (length * true_length);
    EXPECT_NEAR(length, 1.0, 1e-9);
    EXPECT_GT(cosine, std::cos(3.0 * 3.141592653589793 / 180.0));

    EXPECT_GT(r.triangulated_points, 100);
    EXPECT_GT(r.calibration_validated_points, 100);
    EXPECT_LE(r.calibration_validated_points, r.triangulated_points);
    EXPECT_EQ(static_cast<std::size_t>(r.triangulated_points), r.points.size());
    EXPECT_NE(r.third_image, -1);
    EXPECT_NE(r.third_image, r.image_a);
    EXPECT_NE(r.third_image, r.image_b);
    EXPECT_GE(r.third_pnp_inliers, 6);
    EXPECT_GE(r.third_pnp_correspondences, r.third_pnp_inliers);
    int selected = 0;
    for (const auto& report : r.candidate_reports) {
        EXPECT_TRUE(report.reason.empty()) << report.reason;
        selected += report.selected ? 1 : 0;
        if (report.selected) {
            EXPECT_EQ(report.image_a, r.image_a);
            EXPECT_TRUE(report.third_registered);
        }
    }
    EXPECT_EQ(selected, 1);
}

TEST(HierarchicalMiniGroupSeed, SameSeedAtThreadBudgetsOneAndEight) {
    const SeedScene s = makeSeedScene();
    HierarchicalMiniGroupSeedConfig config;
    config.primary_pair_candidates = 3;
    const int previous = omp_get_max_threads();
    omp_set_num_threads(1);
    const HierarchicalMiniGroupSeedResult one = runSeed(s, config);
    omp_set_num_threads(8);
    const HierarchicalMiniGroupSeedResult eight = runSeed(s, config);
    omp_set_num_threads(previous);
    ASSERT_TRUE(one.success);
    ASSERT_EQ(one.cameras.size(), eight.cameras.size());
    for (std::size_t i = 0; i < one.cameras.size(); ++i) {
        EXPECT_EQ(std::memcmp(one.cameras[i].pose.data(), eight.cameras[i].pose.data(), sizeof(double) * 7), 0);
    }
    ASSERT_EQ(one.points.size(), eight.points.size());
    for (std::size_t i = 0; i < one.points.size(); ++i) {
        EXPECT_EQ(one.points[i].track_id, eight.points[i].track_id);
        EXPECT_EQ(std::memcmp(one.points[i].xyz.data(), eight.points[i].xyz.data(), sizeof(double) * 3), 0);
    }
    EXPECT_EQ(attempted(one), attempted(eight));
    EXPECT_EQ(one.third_image, eight.third_image);
    EXPECT_EQ(one.third_pnp_inliers, eight.third_pnp_inliers);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
