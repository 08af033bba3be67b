// The standalone quality seed on generated scenes: the pair it picks, the
// relative pose of its cameras against the truth, determinism over thread
// budgets, the third-view trial, the ranking rules, the state hashes and the
// caller contract.

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/pose_algebra.h"
#include "algorithms/sfm/standalone_quality_seed.h"
#include "growth_scene.h"
#include "rassert_capture.h"
#include "two_view_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;

// A seed input over the seeded scene: one track per observed point and one
// two-view track per outlier match, keypoints in dense rows, pinhole
// intrinsics of every image.
struct SeedScene {
    testing::GrowthScene g;
    std::vector<int> ids;
    CovisibilityReport covisibility;
    std::unordered_map<int, PinholeIntrinsics> pinhole;
    SeedImageSizes sizes;
};

// `outlier_share` is the share of false matches among all matches.
SeedScene makeSeedScene(double outlier_share, double noise = 0.5, int cameras = 7) {
    test_support::SceneOptions options;
    options.seed = 11;
    options.cameras = cameras;
    options.points_per_face = 80;
    options.pixel_noise_sigma = noise;
    options.outlier_fraction = outlier_share / (1.0 - outlier_share);
    SeedScene s;
    s.g = testing::makeGrowthScene(options);
    for (const test_support::ScenePointTrack& outlier : test_support::sceneOutlierTracks(s.g.scene)) {
        FeatureTrack track;
        track.track_id = 1000 + s.g.tracks.size();
        for (const auto& [camera, row] : outlier.views) {
            track.observations.push_back({camera, row});
        }
        s.g.tracks.push_back(track);
    }
    for (int c = 0; c < cameras; ++c) {
        const test_support::SceneCamera& camera = s.g.scene.cameras[static_cast<std::size_t>(c)];
        s.ids.push_back(c);
        s.pinhole[c] = PinholeIntrinsics{camera.focal_px, camera.cx, camera.cy, 0.0, 0.0};
        s.sizes.emplace_back(static_cast<std::size_t>(camera.width), static_cast<std::size_t>(camera.height));
    }
    s.covisibility = computeCovisibilityReport(s.g.tracks, static_cast<std::uint64_t>(cameras), CovisibilityStorage::Dense);
    return s;
}

StandaloneQualitySeedResult seedOf(const SeedScene& s, int workers, int forced_a = -1, int forced_b = -1,
                                   std::vector<int> ids = {}) {
    return initializeStandaloneQualitySeed(ids.empty() ? s.ids : ids, s.g.tracks, s.covisibility, nullptr,
                                           s.g.keypoints, s.pinhole, {}, s.sizes, forced_a, forced_b, 50, 20, workers,
                                           true);
}

// Rotation angle (degrees) between the seed's camera b and the truth, and
// the angle between its centre and the true baseline direction, both in
// camera a's frame.
std::pair<double, double> poseErrorsDegrees(const SeedScene& s, const StandaloneQualitySeedResult& seed) {
    const test_support::SyntheticScene local = test_support::sceneInCameraFrame(s.g.scene, seed.image_a);
    const test_support::SceneCamera& truth = local.cameras[static_cast<std::size_t>(seed.image_b)];
    const std::array<double, 7>& pose = seed.seed_cameras[1].pose;
    const double rotation = rotationDistanceDegrees({pose[0], pose[1], pose[2], pose[3]},
                                                    test_support::cameraToWorldQuaternion(truth));
    const double direction = testing::directionErrorDegrees({pose[4], pose[5], pose[6]},
                                                            {truth.centre.x, truth.centre.y, truth.centre.z});
    return {rotation, direction};
}

TEST(StandaloneQualitySeed, PicksAValidPairWhosePoseMatchesTheTruth) {
    for (const double outliers : {0.1, 0.4}) {
        SCOPED_TRACE(outliers);
        const SeedScene s = makeSeedScene(outliers);
        const StandaloneQualitySeedResult seed = seedOf(s, 2);
        ASSERT_TRUE(seed.success) << seed.failure_reason;
        EXPECT_EQ(seed.geometry_model, "normalized_frame");
        EXPECT_LT(seed.image_a, seed.image_b);
        ASSERT_EQ(seed.seed_cameras.size(), 2U);
        EXPECT_EQ(seed.seed_cameras[0].image_id, seed.image_a);
        EXPECT_EQ(seed.seed_cameras[0].pose, (std::array<double, 7>{1, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(seed.seed_cameras[1].image_id, seed.image_b);
        // The seed keeps the pose of its best minimal sample (bundle
        // adjustment refines it later): within a few degrees of the truth at
        // 0.5 px of noise on 320 x 240 images, where a mix-up of pose
        // conventions would be off by tens of degrees.
        const auto [rotation, direction] = poseErrorsDegrees(s, seed);
        EXPECT_LT(rotation, 3.0);
        EXPECT_LT(direction, 5.0);
        EXPECT_GT(seed.seed_points.size(), 100U);
        EXPECT_EQ(seed.calibration_validated_points, static_cast<int>(seed.seed_points.size()));
        // Seed points are true tracks but for the false matches that happen
        // to triangulate within the 3 px gate (on 320 x 240 images about a
        // fifth of them at 40 % false matches).
        const auto false_points = std::count_if(
            seed.seed_points.begin(), seed.seed_points.end(), [&](const TriangulatedPoint& point) {
                return static_cast<std::size_t>(point.track_id - 1000) >= s.g.point_of_track.size();
            });
        EXPECT_LT(static_cast<double>(false_points), 0.2 * static_cast<double>(seed.seed_points.size()));
        ASSERT_FALSE(seed.candidate_reports.empty());
        EXPECT_TRUE(seed.candidate_reports.front().selected);
        EXPECT_EQ(seed.candidate_reports.front().seed_points, static_cast<int>(seed.seed_points.size()));
        EXPECT_EQ(std::count_if(seed.candidate_reports.begin(), seed.candidate_reports.end(),
                                [](const SeedCandidateReport& r) { return r.selected; }),
                  1);
        EXPECT_GE(seed.third_image, 0);
        EXPECT_GT(seed.third_pnp_inliers, 20);
    }
}

TEST(StandaloneQualitySeed, SameSeedAtThreadBudgetsOneAndEight) {
    const SeedScene s = makeSeedScene(0.4);
    const StandaloneQualitySeedResult one = seedOf(s, 1);
    const StandaloneQualitySeedResult eight = seedOf(s, 8);
    ASSERT_TRUE(one.success);
    EXPECT_EQ(one.image_a, eight.image_a);
    EXPECT_EQ(one.image_b, eight.image_b);
    EXPECT_EQ(one.third_image, eight.third_image);
    EXPECT_EQ(one.point_track_id_canonical_hash, eight.point_track_id_canonical_hash);
    EXPECT_EQ(one.point_state_canonical_hash, eight.point_state_canonical_hash);
    EXPECT_EQ(one.camera_state_canonical_hash, eight.camera_state_canonical_hash);
    ASSERT_EQ(one.candidate_reports.size(), eight.candidate_reports.size());
    for (std::size_t i = 0; i < one.candidate_reports.size(); ++i) {
        EXPECT_EQ(one.candidate_reports[i].image_a, eight.candidate_reports[i].image_a);
        EXPECT_EQ(one.candidate_reports[i].image_b, eight.candidate_reports[i].image_b);
        EXPECT_EQ(one.candidate_reports[i].final_score, eight.candidate_reports[i].final_score);
        EXPECT_EQ(one.candidate_reports[i].third_image, eight.candidate_reports[i].third_image);
    }
}

TEST(StandaloneQualitySeed, SparseKeypointRowsGiveTheSameSeedAsDenseRows) {
    const SeedScene s = makeSeedScene(0.1, 0.5, 5);
    SeedScene sparse = s;
    sparse.g.keypoints = KeypointMap{};
    for (std::size_t image = 0; image < s.g.keypoints.dense_coordinates.size(); ++image) {
        const std::vector<KeypointPixel>& row = s.g.keypoints.dense_coordinates[image];
        for (std::size_t k = 0; k < row.size(); ++k) {
            sparse.g.keypoints.map[image][k] = row[k];
        }
        sparse.g.keypoints.source_row_extents.push_back(row.size());
    }
    const StandaloneQualitySeedResult dense_seed = seedOf(s, 2);
    const StandaloneQualitySeedResult sparse_seed = seedOf(sparse, 2);
    ASSERT_TRUE(dense_seed.success);
    EXPECT_EQ(sparse_seed.image_a, dense_seed.image_a);
    EXPECT_EQ(sparse_seed.image_b, dense_seed.image_b);
    EXPECT_EQ(sparse_seed.point_state_canonical_hash, dense_seed.point_state_canonical_hash);
    EXPECT_EQ(sparse_seed.camera_state_canonical_hash, dense_seed.camera_state_canonical_hash);

    // Extents that do not cover a stored keypoint break the view's contract.
    SeedScene short_extent = sparse;
    short_extent.g.keypoints.source_row_extents[2] -= 1;
    EXPECT_EQ(failedCondition([&] { seedOf(short_extent, 1); }), "keypoint<keypoints.source_row_extents[image]");
}

TEST(StandaloneQualitySeed, ForcedPairsAndPairsWithoutSharedTracks) {
    const SeedScene s = makeSeedScene(0.1);
    // A forced pair given backwards is taken in increasing order.
    const StandaloneQualitySeedResult forced = seedOf(s, 2, 5, 1);
    ASSERT_TRUE(forced.success) << forced.failure_reason;
    EXPECT_EQ(forced.image_a, 1);
    EXPECT_EQ(forced.image_b, 5);
    ASSERT_EQ(forced.candidate_reports.size(), 1U);

    // Two cameras at the ends of the arc share no track once the others are
    // left out; the seed fails without reports.
    SeedScene apart = makeSeedScene(0.0, 0.5, 7);
    std::vector<FeatureTrack> tracks;
    for (const FeatureTrack& track : apart.g.tracks) {
        const bool in_0 = std::any_of(track.observations.begin(), track.observations.end(),
                                      [](const FeatureTrackObservation& o) { return o.image_index == 0; });
        const bool in_6 = std::any_of(track.observations.begin(), track.observations.end(),
                                      [](const FeatureTrackObservation& o) { return o.image_index == 6; });
        if (!(in_0 && in_6)) {
            tracks.push_back(track);
        }
    }
    apart.g.tracks = tracks;
    apart.covisibility = computeCovisibilityReport(tracks, 7, CovisibilityStorage::Dense);
    const StandaloneQualitySeedResult none = seedOf(apart, 2, -1, -1, {0, 6});
    EXPECT_FALSE(none.success);
    EXPECT_EQ(none.failure_reason, "NO_VALID_GEOMETRY_SEED");
    EXPECT_TRUE(none.candidate_reports.empty());
    EXPECT_EQ(none.point_state_canonical_hash, kSeedStateHashStart);
}

TEST(StandaloneQualitySeed, BrokenCallerContractsThrow) {
    const SeedScene s = makeSeedScene(0.0, 0.5, 4);
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const auto seed = [&](std::vector<int> ids, int a, int b, std::size_t proxy, std::size_t third, int workers) {
        initializeStandaloneQualitySeed(ids, s.g.tracks, s.covisibility, nullptr, s.g.keypoints, s.pinhole, {},
                                        s.sizes, a, b, proxy, third, workers, true);
    };
    const std::vector<Case> cases = {
        {"one id", [&] { seed({1}, -1, -1, 50, 20, 1); }},
        {"ids not increasing", [&] { seed({2, 1}, -1, -1, 50, 20, 1); }},
        {"an id twice", [&] { seed({1, 1}, -1, -1, 50, 20, 1); }},
        {"an id beyond the images", [&] { seed({1, 4}, -1, -1, 50, 20, 1); }},
        {"one forced id", [&] { seed({0, 1, 2}, 1, -1, 50, 20, 1); }},
        {"a forced id outside the set", [&] { seed({0, 1, 2}, 1, 3, 50, 20, 1); }},
        {"a forced pair of one image", [&] { seed({0, 1, 2}, 1, 1, 50, 20, 1); }},
        {"more third-view than proxy candidates", [&] { seed({0, 1, 2}, -1, -1, 5, 6, 1); }},
        {"no worker", [&] { seed({0, 1, 2}, -1, -1, 5, 5, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(failedCondition(c.call), "");
    }
    // Equal caps are accepted.
    EXPECT_EQ(failedCondition([&] { seed({0, 1, 2}, -1, -1, 5, 5, 1); }), "");
}

TEST(StandaloneQualitySeed, FisheyeImagesTakeTheCentralBearingModel) {
    test_support::SceneOptions options;
    options.seed = 11;
    options.cameras = 5;
    options.points_per_face = 80;
    options.outlier_fraction = 0.0;
    // An equidistant lens: a camera point at angle theta off the axis images
    // at radius f theta from the image centre.
    const auto equidistant = [&options](const test_support::SceneCamera& camera, const test_support::Vec3& world) {
        const test_support::Vec3 p = test_support::worldToCameraPoint(camera, world);
        const double r = std::hypot(p.x, p.y);
        const double theta = std::atan2(r, p.z);
        const double scale = r > 0.0 ? camera.focal_px * theta / r : 0.0;
        return std::array<double, 2>{options.image_width * 0.5 + scale * p.x, options.image_height * 0.5 + scale * p.y};
    };
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    const testing::GrowthScene g = testing::makeGrowthScene(options, [&](int camera, const test_support::Vec3& world) {
        return equidistant(scene.cameras[static_cast<std::size_t>(camera)], world);
    });
    std::vector<int> ids;
    std::unordered_map<int, PinholeIntrinsics> pinhole;
    std::unordered_map<int, MetashapeFrameCalibration> metashape;
    SeedImageSizes sizes;
    for (int c = 0; c < options.cameras; ++c) {
        ids.push_back(c);
        pinhole[c] = PinholeIntrinsics{options.focal_px, options.image_width * 0.5, options.image_height * 0.5, 0.0, 0.0};
        MetashapeFrameCalibration calibration;
        calibration.projection = CentralCameraProjection::Equidistant;
        calibration.width = options.image_width;
        calibration.height = options.image_height;
        calibration.f = options.focal_px;
        metashape[c] = calibration;
        sizes.emplace_back(options.image_width, options.image_height);
    }
    const CovisibilityReport covisibility = computeCovisibilityReport(g.tracks, 5, CovisibilityStorage::Dense);
    const StandaloneQualitySeedResult seed = initializeStandaloneQualitySeed(
        ids, g.tracks, covisibility, nullptr, g.keypoints, pinhole, metashape, sizes, -1, -1, 50, 20, 2, true);
    ASSERT_TRUE(seed.success) << seed.failure_reason;
    EXPECT_EQ(seed.geometry_model, "central_unit_bearing");
    ASSERT_EQ(seed.seed_cameras.size(), 2U);
    EXPECT_GT(seed.seed_points.size(), 50U);
    ASSERT_FALSE(seed.candidate_reports.empty());
    EXPECT_EQ(std::count_if(seed.candidate_reports.begin(), seed.candidate_reports.end(),
                            [](const SeedCandidateReport& r) { return r.selected; }),
              1);
    StandaloneQualitySeedResult rehashed = seed;
    populateSeedStateHashes(&rehashed);
    EXPECT_EQ(rehashed.camera_state_canonical_hash, seed.camera_state_canonical_hash);
    EXPECT_NE(seed.camera_state_canonical_hash, kSeedStateHashStart);

    // Without the fisheye calibrations the same images take the frame model.
    const StandaloneQualitySeedResult frame = initializeStandaloneQualitySeed(
        ids, g.tracks, covisibility, nullptr, g.keypoints, pinhole, {}, sizes, -1, -1, 50, 20, 2, true);
    EXPECT_EQ(frame.geometry_model, "normalized_frame");
}

// The geometry and third-view trial of one pair of a noise-free scene.
TEST(SeedThirdViewTrial, NoiseFreeThirdViewReprojectsExactly) {
    const SeedScene s = makeSeedScene(0.0, 0.0, 5);
    const SeedCoordinateView view(s.g.keypoints.dense_coordinates);
    const SeedGeometryCandidate candidate{1, 2, 500.0};
    const SeedCandidateEvaluation evaluation = evaluateGeometry(&candidate, s.g.tracks, view, s.pinhole, {}, true);
    ASSERT_EQ(evaluation.failure, "");
    EXPECT_EQ(evaluation.fundamental_inliers, 0);  // the calibrated frame path has no fundamental matrix
    EXPECT_EQ(evaluation.common_robust_inliers, evaluation.correspondences);
    EXPECT_GT(evaluation.two_view_score, 0.0);
    const SeedThirdViewTrial trial = evaluateSeedThirdView(evaluation, s.g.tracks, view, s.pinhole, s.sizes);
    ASSERT_TRUE(trial.accepted) << trial.failure;
    EXPECT_NE(trial.third_image, 1);
    EXPECT_NE(trial.third_image, 2);
    EXPECT_GT(trial.correspondences, 20);
    EXPECT_EQ(trial.reprojection_inliers, trial.correspondences);
    EXPECT_LT(trial.reprojection_p95_px, 1e-5);
    EXPECT_GT(trial.third_view_score, 0.0);

    // The pixel path (fundamental matrix, pose recovery) on the same pair.
    const SeedCandidateEvaluation pixels = evaluateGeometry(&candidate, s.g.tracks, view, s.pinhole, {}, false);
    ASSERT_EQ(pixels.failure, "");
    EXPECT_GT(pixels.fundamental_inliers, 0);
    EXPECT_LT(testing::rotationErrorDegrees(pixels.pose.rotation, evaluation.pose.rotation), 0.1);

    // Failed or thin two-view geometry never reaches the PnP.
    SeedCandidateEvaluation failed = evaluation;
    failed.failure = "TOO_FEW_COMMON_ROBUST_INLIERS";
    EXPECT_EQ(evaluateSeedThirdView(failed, s.g.tracks, view, s.pinhole, s.sizes).failure, "NO_VALID_TWO_VIEW_SEED");
    SeedCandidateEvaluation thin = evaluation;
    thin.triangulation.points.resize(5);
    EXPECT_EQ(evaluateSeedThirdView(thin, s.g.tracks, view, s.pinhole, s.sizes).failure, "TOO_FEW_SEED_POINTS");
    thin.triangulation.points = evaluation.triangulation.points;
    thin.triangulation.points.resize(6);
    EXPECT_NE(evaluateSeedThirdView(thin, s.g.tracks, view, s.pinhole, s.sizes).failure, "TOO_FEW_SEED_POINTS");
}

TEST(SeedCandidateGeometry, FailureCodes) {
    const SeedScene s = makeSeedScene(0.0, 0.5, 4);
    const SeedCoordinateView view(s.g.keypoints.dense_coordinates);
    const SeedGeometryCandidate candidate{0, 1, 10.0};
    std::unordered_map<int, PinholeIntrinsics> missing = s.pinhole;
    missing.erase(1);
    // Seven rows with pixels in both images.
    std::vector<FeatureTrack> seven;
    for (const FeatureTrack& track : s.g.tracks) {
        if (seven.size() < 7U && track.observations.size() >= 2U && track.observations[0].image_index == 0 &&
            track.observations[1].image_index == 1) {
            seven.push_back(track);
        }
    }
    ASSERT_EQ(seven.size(), 7U);
    EXPECT_EQ(evaluateGeometry(&candidate, s.g.tracks, view, missing, {}, true).failure, "MISSING_INTRINSICS");
    const SeedCandidateEvaluation few = evaluateGeometry(&candidate, seven, view, s.pinhole, {}, true);
    EXPECT_EQ(few.failure, "NOT_ENOUGH_CORRESPONDENCES");
    EXPECT_EQ(few.correspondences, 7);
    EXPECT_DOUBLE_EQ(few.two_view_score, 0.0);
    EXPECT_EQ(failedCondition([&] { evaluateGeometry(nullptr, s.g.tracks, view, s.pinhole, {}, true); }),
              "candidate != nullptr");
}

SeedCandidateEvaluation survivor(int a, int b, double proxy, double two_view, bool third, double third_score) {
    SeedCandidateEvaluation e;
    e.image_a = a;
    e.image_b = b;
    e.proxy_score = proxy;
    e.two_view_score = two_view;
    e.third_view.accepted = third;
    e.third_view.third_view_score = third_score;
    return e;
}

TEST(SeedCandidateRanking, FinalScoresAndOrder) {
    struct Case {
        const char* name;
        std::vector<SeedCandidateEvaluation> survivors;
        std::vector<int> order;        // image_b of the survivors in final order
        std::vector<double> finals;    // final scores in that order
    };
    const double p = std::pow(0.5, 0.2);
    const std::vector<Case> cases = {
        {"no third-view mode: proxy 1000 and two-view 1 score 1000",
         {survivor(0, 1, 1000.0, 1.0, false, 0.0), survivor(0, 2, 5000.0, 1.0, false, 0.0)},
         {2, 1},
         {1000.0, 1000.0}},
        {"a qualifying third view at 96 % outranks the best pair without one",
         {survivor(0, 1, 500.0, 1.0, false, 0.0), survivor(0, 2, 500.0, 0.96, true, 0.3)},
         {2, 1},
         {1000.0 * p * std::pow(0.96, 0.55) * std::pow(0.3, 0.25), 0.0}},
        {"94 % of the best cannot qualify",
         {survivor(0, 1, 500.0, 1.0, true, 0.3), survivor(0, 2, 500.0, 0.94, true, 0.9)},
         {1, 2},
         {1000.0 * p * std::pow(0.3, 0.25), 0.0}},
        {"a third-view score below 0.25 does not qualify",
         {survivor(0, 1, 500.0, 1.0, true, 0.2), survivor(0, 2, 500.0, 0.5, false, 0.0)},
         {1, 2},
         {1000.0 * p, 1000.0 * p * std::pow(0.5, 0.8)}},
        {"equal final scores order by two-view, then proxy score",
         {survivor(0, 1, 1000.0, 1.0, true, 1.0), survivor(0, 2, 10.0, 0.5, false, 0.0),
          survivor(0, 3, 5.0, 0.6, false, 0.0), survivor(0, 4, 20.0, 0.5, false, 0.0)},
         {1, 3, 4, 2},
         {1000.0, 0.0, 0.0, 0.0}},
        {"proxy scores above 1000 score as 1000",
         {survivor(0, 1, 1000.0, 0.5, false, 0.0), survivor(0, 2, 2000.0, 0.5, false, 0.0)},
         {2, 1},
         {1000.0 * std::pow(0.5, 0.8), 1000.0 * std::pow(0.5, 0.8)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SeedCandidateEvaluation> survivors = c.survivors;
        rankSeedSurvivorsByFinalScore(survivors);
        std::vector<int> order;
        for (std::size_t i = 0; i < survivors.size(); ++i) {
            order.push_back(survivors[i].image_b);
            EXPECT_NEAR(survivors[i].final_score, c.finals[i], 1e-9 * std::max(1.0, c.finals[i]));
        }
        EXPECT_EQ(order, c.order);
    }

    std::vector<SeedCandidateEvaluation> proxy = {survivor(0, 1, 10.0, 0.5, false, 0.0),
                                                  survivor(0, 2, 30.0, 0.5, false, 0.0),
                                                  survivor(0, 3, 1.0, std::nan(""), false, 0.0),
                                                  survivor(0, 4, 1.0, 0.9, false, 0.0)};
    sortSeedSurvivorsByProxyOrder(proxy);
    EXPECT_EQ(proxy[0].image_b, 4);
    EXPECT_EQ(proxy[1].image_b, 2);
    EXPECT_EQ(proxy[2].image_b, 1);
}

TEST(SeedAssembly, CamerasPointsHashesAndASeedWithoutPoints) {
    SeedCandidateEvaluation winner = survivor(3, 7, 100.0, 0.8, false, 0.0);
    // A rotation of pi about x; camera b then sits at -R^T t.
    winner.pose.rotation = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    winner.pose.translation = {0.5, 0.0, 4.0};
    winner.correspondences = 30;
    winner.common_robust_inliers = 25;
    // Camera b looks back towards camera a from z = 4: it sees the points
    // between the two cameras (depth 4 - z).
    for (int i = 0; i < 6; ++i) {
        winner.triangulation.points.push_back({0.1 * i, 0.0, 1.0 + 0.4 * i, 1.0});
        winner.pair_observations.push_back({0, 0, static_cast<std::uint64_t>(40 - i), {}});
    }
    winner.triangulation.points.push_back({0.0, 0.0, 6.0, 1.0});  // behind camera b
    winner.pair_observations.push_back({0, 0, 99, {}});
    SeedCandidateEvaluation runner_up = survivor(1, 2, 50.0, 0.4, false, 0.0);
    runner_up.third_view.failure = "NO_GOOD_THIRD_VIEW";

    const StandaloneQualitySeedResult seed = assembleNormalizedFrameSeed({winner, runner_up});
    ASSERT_TRUE(seed.success);
    EXPECT_EQ(seed.seed_cameras[1].pose, (std::array<double, 7>{0, -1, -0, -0, -0.5, 0.0, 4.0}));
    EXPECT_EQ(seed.seed_points.size(), 6U);
    EXPECT_EQ(seed.shared_tracks, 30);
    EXPECT_EQ(seed.essential_inliers, 25);
    ASSERT_EQ(seed.candidate_reports.size(), 2U);
    EXPECT_TRUE(seed.candidate_reports[0].selected);
    EXPECT_EQ(seed.candidate_reports[0].seed_points, 6);
    EXPECT_FALSE(seed.candidate_reports[1].selected);
    EXPECT_EQ(seed.candidate_reports[1].reason, "NO_GOOD_THIRD_VIEW");

    // The hashes do not depend on the order of the points and cameras.
    StandaloneQualitySeedResult shuffled = seed;
    std::reverse(shuffled.seed_points.begin(), shuffled.seed_points.end());
    std::reverse(shuffled.seed_cameras.begin(), shuffled.seed_cameras.end());
    populateSeedStateHashes(&shuffled);
    EXPECT_EQ(shuffled.point_track_id_canonical_hash, seed.point_track_id_canonical_hash);
    EXPECT_EQ(shuffled.point_state_canonical_hash, seed.point_state_canonical_hash);
    EXPECT_EQ(shuffled.camera_state_canonical_hash, seed.camera_state_canonical_hash);
    EXPECT_NE(seed.point_state_canonical_hash, kSeedStateHashStart);
    EXPECT_EQ(failedCondition([] { populateSeedStateHashes(nullptr); }), "result != nullptr");

    // Every point behind camera b: no usable seed, reported so that callers
    // skip it instead of starting a run without points.
    SeedCandidateEvaluation behind = winner;
    behind.pose.translation = {0.5, 0.0, -20.0};
    const StandaloneQualitySeedResult empty = assembleNormalizedFrameSeed({behind});
    EXPECT_FALSE(empty.success);
    EXPECT_EQ(empty.failure_reason, "TOO_FEW_SEED_POINTS");
    EXPECT_TRUE(empty.seed_points.empty());
    EXPECT_EQ(empty.calibration_validated_points, 0);
    EXPECT_EQ(empty.point_track_id_canonical_hash, kSeedStateHashStart);
    EXPECT_EQ(empty.point_state_canonical_hash, kSeedStateHashStart);

    EXPECT_EQ(assembleNormalizedFrameSeed({}).failure_reason, "NO_VALID_GEOMETRY_SEED");
}

TEST(SeedAssembly, RotationQuaternionCases) {
    struct Case {
        const char* name;
        std::array<double, 9> rotation;
        std::array<double, 4> quaternion;
    };
    const double h = std::sqrt(0.5);
    const std::vector<Case> cases = {
        {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0}},
        {"pi about x", {1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 1, 0, 0}},
        {"pi about y", {-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 1, 0}},
        {"pi about z", {-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 0, 1}},
        {"half pi about z", {0, -1, 0, 1, 0, 0, 0, 0, 1}, {h, 0, 0, h}},
        {"not a number", {std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::array<double, 4> q = seedRotationQuaternion(c.rotation);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(q[k], c.quaternion[k], 1e-12);
        }
    }
}

TEST(SeedCoordinates, DenseTableFromRowsOrTheSparseMap) {
    KeypointMap keypoints;
    keypoints.dense_coordinates = {{{1.0, 2.0}}, {}, {}};
    keypoints.map[1][0] = {5.0, 6.0};
    keypoints.map[1][1] = {7.0, 8.0};
    keypoints.map[2][1] = {9.0, 9.0};  // keypoint 0 missing
    const std::vector<std::vector<KeypointPixel>> table = denseCoordinates({0, 1, 3}, 4, keypoints);
    ASSERT_EQ(table.size(), 4U);
    EXPECT_EQ(table[0], (std::vector<KeypointPixel>{{1.0, 2.0}}));
    EXPECT_EQ(table[1], (std::vector<KeypointPixel>{{5.0, 6.0}, {7.0, 8.0}}));
    EXPECT_TRUE(table[2].empty());  // not in the id set
    EXPECT_TRUE(table[3].empty());  // in neither storage
    EXPECT_EQ(failedCondition([&] { denseCoordinates({2}, 4, keypoints); }), "coordinate != image->second.end()");
    EXPECT_EQ(failedCondition([&] { denseCoordinates({4}, 4, keypoints); }),
              "image_id >= 0 && static_cast<std::size_t>(image_id) < canonical_image_count");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
