#include "algorithms/sfm/pairwise_relative_pose_estimation.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/sfm/stream_capture.h"
#include "algorithms/sfm/fundamental_matrix_estimation.h"
#include "algorithms/sfm/two_view_scene.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::makeTwoViewScene;
using testing::TwoViewOptions;
using testing::TwoViewScene;
using test_support::failedCondition;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

RelativePoseConfig sceneConfig() {
    RelativePoseConfig config;
    config.min_inliers = 30;
    config.ransac_threshold_normalized = 2.0 / 2400.0;  // 2 px at the scene's focal length
    config.ransac_confidence = 0.999;
    config.ransac_max_iterations = 1000;
    config.ransac_seed = 2391;
    return config;
}

// True matches count once; three markers add heavier fiducial corners
// (groups 1 to 3) on true matches; outliers stay natural.
std::vector<CorrespondenceEvidence> fiducialEvidence(const TwoViewScene& two_view, int groups = 3) {
    std::vector<CorrespondenceEvidence> evidence(two_view.matches.size());
    int fiducial = 0;
    for (std::size_t i = 0; i < two_view.matches.size(); ++i) {
        if (two_view.matches[i].point >= 0 && i % 7 == 0 && fiducial < groups * 6) {
            evidence[i].source = CorrespondenceEvidenceSource::FiducialGeometry;
            evidence[i].weight = 40.0 / 12.0;
            evidence[i].semantic_group = static_cast<std::uint64_t>(1 + fiducial % groups);
            ++fiducial;
        }
    }
    return evidence;
}

// Every returned inlier index is ascending and in range; most true matches
// and few outliers are among them.
void expectPlausibleInliers(const TwoViewScene& two_view, const RelativePoseResult& result) {
    ASSERT_EQ(result.inliers, static_cast<std::int32_t>(result.inlier_indices.size()));
    EXPECT_DOUBLE_EQ(result.inlier_ratio, static_cast<double>(result.inliers) / result.correspondences);
    std::size_t true_inliers = 0;
    std::size_t true_matches = 0;
    std::size_t outlier_inliers = 0;
    std::size_t outliers = 0;
    for (const auto& m : two_view.matches) {
        (m.point >= 0 ? true_matches : outliers) += 1;
    }
    for (std::size_t k = 0; k < result.inlier_indices.size(); ++k) {
        const std::int32_t index = result.inlier_indices[k];
        ASSERT_GE(index, 0);
        ASSERT_LT(static_cast<std::size_t>(index), two_view.matches.size());
        if (k > 0) {
            ASSERT_LT(result.inlier_indices[k - 1], index);
        }
        (two_view.matches[static_cast<std::size_t>(index)].point >= 0 ? true_inliers : outlier_inliers) += 1;
    }
    EXPECT_GE(true_inliers, true_matches * 7 / 10);
    EXPECT_LE(outlier_inliers, outliers / 10);
}

void expectSameResult(const RelativePoseResult& a, const RelativePoseResult& b) {
    EXPECT_EQ(a.success, b.success);
    EXPECT_EQ(a.reason, b.reason);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(a.inliers, b.inliers);
    EXPECT_EQ(a.inlier_indices, b.inlier_indices);
    EXPECT_EQ(a.weighted_inliers, b.weighted_inliers);
    EXPECT_EQ(a.inlier_fiducial_groups, b.inlier_fiducial_groups);
    EXPECT_EQ(a.rotation, b.rotation);
    EXPECT_EQ(a.translation, b.translation);
}

// ---------------------------------------------------------------------------
// Normalized image correspondences.

std::vector<CorrespondenceEvidence> unitEvidence(std::size_t n) { return std::vector<CorrespondenceEvidence>(n); }

// The same scene point seen behind both cameras: X' = C_a + C_b - X has
// depth -(X - C_b) along a's axis and -(X - C_a) along b's, both negative for
// cameras that look the same way. Its projections still satisfy the
// epipolar constraint, so only the cheirality test can reject it.
NormalizedCorrespondence behindBothCameras(const TwoViewScene& two_view, const test_support::Vec3& x) {
    const test_support::SceneCamera& a = two_view.scene.cameras[0];
    const test_support::SceneCamera& b = two_view.scene.cameras[1];
    const test_support::Vec3 mirrored{a.centre.x + b.centre.x - x.x, a.centre.y + b.centre.y - x.y,
                                      a.centre.z + b.centre.z - x.z};
    const test_support::Vec3 pa = test_support::worldToCameraPoint(a, mirrored);
    const test_support::Vec3 pb = test_support::worldToCameraPoint(b, mirrored);
    EXPECT_LT(pa.z, 0.0);
    EXPECT_LT(pb.z, 0.0);
    return {pa.x / pa.z, pa.y / pa.z, pb.x / pb.z, pb.y / pb.z};
}

TEST(RelativePoseNormalizedTest, RecoversTheSceneRotationAndBaseline) {
    enum class Estimator { Classic, Usac, Weighted };
    struct Case {
        double outlier_fraction;  // outliers per true match: 0.11, 0.25, 0.43 make 10, 20, 30 % of all
        double noise_px;
        Estimator estimator;
        double threshold_px;
        // The estimate is the best minimal-sample model, never refined on its
        // inliers, so 0.5 px of noise leaves errors of a degree or two (the
        // bearing form refines); the weighted 8-point fit is not even
        // projected onto the essential manifold before pose recovery.
        // Without noise, and a threshold that admits no outlier, every
        // estimator is exact.
        double max_rotation_degrees;
        double max_direction_degrees;
    };
    const Case cases[] = {
        {0.11, 0.5, Estimator::Classic, 2.0, 2.5, 2.5},     {0.25, 0.5, Estimator::Classic, 2.0, 2.5, 2.5},
        {0.43, 0.5, Estimator::Classic, 2.0, 2.5, 2.5},     {0.11, 0.5, Estimator::Usac, 2.0, 2.5, 2.5},
        {0.43, 0.5, Estimator::Usac, 2.0, 2.5, 2.5},        {0.11, 0.5, Estimator::Weighted, 2.0, 5.0, 10.0},
        {0.43, 0.5, Estimator::Weighted, 2.0, 5.0, 10.0},   {0.43, 0.0, Estimator::Classic, 0.05, 1e-3, 1e-3},
        {0.43, 0.0, Estimator::Usac, 0.05, 1e-3, 1e-3},     {0.43, 0.0, Estimator::Weighted, 0.05, 1e-3, 1e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "outliers=" << c.outlier_fraction << " noise=" << c.noise_px
                                          << " estimator=" << static_cast<int>(c.estimator));
        const TwoViewScene two_view =
            makeTwoViewScene({.outlier_fraction = c.outlier_fraction, .pixel_noise_sigma = c.noise_px});
        RelativePoseConfig config = sceneConfig();
        config.ransac_threshold_normalized = c.threshold_px / 2400.0;
        config.use_usac = c.estimator == Estimator::Usac;
        const bool weighted = c.estimator == Estimator::Weighted;
        const std::vector<CorrespondenceEvidence> evidence =
            weighted ? fiducialEvidence(two_view) : std::vector<CorrespondenceEvidence>{};
        const RelativePoseResult result = estimateRelativePose(testing::normalizedCorrespondences(two_view), config,
                                                               evidence.data(), evidence.size());
        ASSERT_TRUE(result.success) << result.reason;
        EXPECT_EQ(result.reason, "OK");
        EXPECT_EQ(result.correspondences, static_cast<std::int32_t>(two_view.matches.size()));
        EXPECT_LT(testing::rotationErrorDegrees(result.rotation, two_view.rotation), c.max_rotation_degrees);
        EXPECT_LT(testing::directionErrorDegrees(result.translation, two_view.translation), c.max_direction_degrees);
        EXPECT_NEAR(std::hypot(result.translation[0], result.translation[1], result.translation[2]), 1.0, 1e-9);
        expectPlausibleInliers(two_view, result);
        if (weighted) {
            std::vector<std::uint8_t> selection(evidence.size(), 0U);
            for (const std::int32_t index : result.inlier_indices) {
                selection[static_cast<std::size_t>(index)] = 1U;
            }
            EXPECT_EQ(result.inlier_fiducial_groups, distinctFiducialEvidenceGroups(evidence, selection));
            EXPECT_GE(result.inlier_fiducial_groups, 2U);
            EXPECT_DOUBLE_EQ(result.weighted_inliers, inlierEvidenceWeight(evidence, selection));
            EXPECT_DOUBLE_EQ(result.weighted_inlier_ratio, result.weighted_inliers / totalEvidenceWeight(evidence));
        } else {
            EXPECT_EQ(result.weighted_inliers, static_cast<double>(result.inliers));
            EXPECT_EQ(result.weighted_inlier_ratio, result.inlier_ratio);
            EXPECT_EQ(result.inlier_fiducial_groups, 0U);
        }
    }
}

TEST(RelativePoseNormalizedTest, ReportsItsFailuresWithCodes) {
    const TwoViewScene exact = makeTwoViewScene({.outlier_fraction = 0.1, .pixel_noise_sigma = 0.0});
    const std::vector<NormalizedCorrespondence> all = testing::normalizedCorrespondences(exact);
    const std::vector<NormalizedCorrespondence> seven(all.begin(), all.begin() + 7);
    const std::vector<NormalizedCorrespondence> eight(all.begin(), all.begin() + 8);
    const std::vector<CorrespondenceEvidence> evidence = fiducialEvidence(exact);
    std::vector<CorrespondenceEvidence> seven_weighted(7);
    seven_weighted[0] = {CorrespondenceEvidenceSource::FiducialGeometry, 40.0, 1};
    const double total = totalEvidenceWeight(evidence);

    // Group 4 lies behind both cameras: it fits the essential matrix, so the
    // estimate keeps it, and only pose recovery drops it.
    std::vector<NormalizedCorrespondence> with_mirrored = all;
    std::vector<CorrespondenceEvidence> mirrored_evidence = evidence;
    for (std::size_t i = 0; i < exact.matches.size() && with_mirrored.size() < all.size() + 12; ++i) {
        if (exact.matches[i].point >= 0) {
            with_mirrored.push_back(behindBothCameras(
                exact, exact.scene.points[static_cast<std::size_t>(exact.matches[i].point)].position));
            mirrored_evidence.push_back({CorrespondenceEvidenceSource::FiducialGeometry, 40.0 / 12.0, 4});
        }
    }

    struct Case {
        const char* name;
        const std::vector<NormalizedCorrespondence>* correspondences;
        const std::vector<CorrespondenceEvidence>* evidence;  // null: none
        std::int32_t min_inliers;
        std::uint64_t sample_groups;
        std::uint64_t inlier_groups;
        const char* reason;
        bool pose_filled;
    };
    const std::vector<CorrespondenceEvidence> unit_seven = unitEvidence(7);
    const Case cases[] = {
        {"seven", &seven, nullptr, 0, 0, 0, "INSUFFICIENT_CORRESPONDENCES", false},
        {"seven with unit evidence", &seven, &unit_seven, 0, 0, 0, "INSUFFICIENT_CORRESPONDENCES", false},
        {"seven weighted", &seven, &seven_weighted, 0, 0, 0, "INSUFFICIENT_WEIGHTED_CORRESPONDENCES", false},
        {"eight proceed", &eight, nullptr, 8, 0, 0, "OK", true},
        {"count below minimum", &all, nullptr, static_cast<std::int32_t>(all.size()) + 1, 0, 0,
         "INSUFFICIENT_CORRESPONDENCES", false},
        {"unweighted ignores inlier minimum and groups", &all, nullptr, static_cast<std::int32_t>(all.size()), 0, 5,
         "OK", true},
        {"weight below minimum", &all, &evidence, static_cast<std::int32_t>(total) + 1, 0, 0,
         "INSUFFICIENT_WEIGHTED_CORRESPONDENCES", false},
        {"no sample passes the group gate", &all, &evidence, 0, 9, 0,
         "WEIGHTED_ESSENTIAL_MATRIX_FAILED:WEIGHTED_F_ESTIMATION_FAILED", false},
        {"inlier weight below minimum", &all, &evidence, static_cast<std::int32_t>(total), 0, 0,
         "INSUFFICIENT_WEIGHTED_INLIERS", true},
        {"group lost to cheirality", &with_mirrored, &mirrored_evidence, 0, 0, 4,
         "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS", true},
        {"groups kept", &with_mirrored, &mirrored_evidence, 0, 0, 3, "OK", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelativePoseConfig config = sceneConfig();
        config.min_inliers = c.min_inliers;
        config.minimum_sample_fiducial_groups = c.sample_groups;
        config.minimum_inlier_fiducial_groups = c.inlier_groups;
        config.ransac_max_iterations = 200;
        const CorrespondenceEvidence* items = c.evidence != nullptr ? c.evidence->data() : nullptr;
        const std::size_t count = c.evidence != nullptr ? c.evidence->size() : 0;
        const RelativePoseResult result = estimateRelativePose(*c.correspondences, config, items, count);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.success, std::string(c.reason) == "OK");
        EXPECT_EQ(result.correspondences, static_cast<std::int32_t>(c.correspondences->size()));
        if (c.pose_filled) {
            EXPECT_LT(testing::rotationErrorDegrees(result.rotation, exact.rotation), 1e-3);
            EXPECT_LT(testing::directionErrorDegrees(result.translation, exact.translation), 1e-3);
            EXPECT_GE(result.inliers, 8);
            EXPECT_EQ(result.inliers, static_cast<std::int32_t>(result.inlier_indices.size()));
        } else {
            EXPECT_EQ(result.rotation, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
            EXPECT_EQ(result.translation, (std::array<double, 3>{0, 0, 0}));
            EXPECT_EQ(result.inliers, 0);
            EXPECT_TRUE(result.inlier_indices.empty());
        }
    }
}

TEST(RelativePoseNormalizedTest, MismatchedWeightedEvidenceIsABrokenInvariant) {
    const TwoViewScene two_view = makeTwoViewScene({});
    const std::vector<NormalizedCorrespondence> correspondences = testing::normalizedCorrespondences(two_view);
    std::vector<CorrespondenceEvidence> evidence = fiducialEvidence(two_view);
    evidence.pop_back();
    EXPECT_EQ(failedCondition([&] {
                  estimateRelativePose(correspondences, sceneConfig(), evidence.data(), evidence.size());
              }),
              "evidence.size() == correspondences.size()");
}

TEST(RelativePoseNormalizedTest, DependsOnlyOnInputsAndSeed) {
    const TwoViewScene two_view = makeTwoViewScene({.outlier_fraction = 0.3});
    const std::vector<NormalizedCorrespondence> correspondences = testing::normalizedCorrespondences(two_view);
    const std::vector<CorrespondenceEvidence> fiducial = fiducialEvidence(two_view);
    const std::vector<CorrespondenceEvidence> unit = unitEvidence(correspondences.size());
    struct Case {
        const char* name;
        bool usac;
        const std::vector<CorrespondenceEvidence>* evidence;
    };
    const Case cases[] = {{"classic", false, nullptr}, {"usac", true, nullptr}, {"weighted", false, &fiducial}};
    const int default_threads = cv::getNumThreads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelativePoseConfig config = sceneConfig();
        config.use_usac = c.usac;
        const CorrespondenceEvidence* items = c.evidence != nullptr ? c.evidence->data() : nullptr;
        const std::size_t count = c.evidence != nullptr ? c.evidence->size() : 0;
        const RelativePoseResult first = estimateRelativePose(correspondences, config, items, count);
        ASSERT_TRUE(first.success) << first.reason;
        // Again, with OpenCV on one thread and with other calls running at
        // the same time on other threads.
        cv::setNumThreads(1);
        const RelativePoseResult single = estimateRelativePose(correspondences, config, items, count);
        cv::setNumThreads(default_threads);
        expectSameResult(first, single);
        std::vector<RelativePoseResult> concurrent(4);
        std::vector<std::thread> threads;
        for (RelativePoseResult& slot : concurrent) {
            threads.emplace_back([&] { slot = estimateRelativePose(correspondences, config, items, count); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const RelativePoseResult& result : concurrent) {
            expectSameResult(first, result);
        }
        if (c.evidence == nullptr) {
            // Unit natural evidence is no evidence; a cap of 0 is OpenCV's 1000.
            expectSameResult(first, estimateRelativePose(correspondences, config, unit.data(), unit.size()));
            RelativePoseConfig no_cap = config;
            no_cap.ransac_max_iterations = 0;
            expectSameResult(first, estimateRelativePose(correspondences, no_cap, nullptr, 0));
        }
    }
}

// Views a (identity) and b = [R | t] with a unit baseline; OpenCV's pose
// recovery drops points farther than 50 baselines as points at infinity.
struct NearFarCase {
    const char* name;
    int near;            // depth 3 to 6
    double near_noise;   // normalized offset added in view b, far beyond the threshold when non-zero
    int far;             // depth 100 to 200, exact
    std::int32_t min_inliers;
    const char* reason;
};

std::vector<NormalizedCorrespondence> nearFarCorrespondences(const NearFarCase& c,
                                                             const std::array<double, 9>& r,
                                                             const std::array<double, 3>& t) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(-0.4, 0.4);
    std::uniform_real_distribution<double> sign(-1.0, 1.0);
    std::vector<NormalizedCorrespondence> out;
    const auto add = [&](double depth, double noise) {
        const double xa[3] = {unit(rng) * depth, unit(rng) * depth, depth};
        double xb[3];
        for (int i = 0; i < 3; ++i) {
            xb[i] = r[i * 3] * xa[0] + r[i * 3 + 1] * xa[1] + r[i * 3 + 2] * xa[2] + t[i];
        }
        out.push_back({xa[0] / xa[2], xa[1] / xa[2], xb[0] / xb[2] + noise * (sign(rng) < 0 ? -1 : 1),
                       xb[1] / xb[2] + noise * (sign(rng) < 0 ? -1 : 1)});
    };
    std::uniform_real_distribution<double> near_depth(3.0, 6.0);
    std::uniform_real_distribution<double> far_depth(100.0, 200.0);
    for (int i = 0; i < c.near; ++i) {
        add(near_depth(rng), c.near_noise);
    }
    for (int i = 0; i < c.far; ++i) {
        add(far_depth(rng), 0.0);
    }
    return out;
}

TEST(RelativePoseNormalizedTest, PoseRecoveryKeepsOnlyFiniteDepthsAndFallsBackToAllCandidates) {
    const double angle = 5.0 * 3.141592653589793 / 180.0;
    const std::array<double, 9> r{std::cos(angle), 0, std::sin(angle), 0, 1, 0, -std::sin(angle), 0, std::cos(angle)};
    const std::array<double, 3> t{-1.0, 0.0, 0.0};
    const NearFarCase cases[] = {
        // The estimate keeps all 30; recovery keeps the 10 near ones, and an
        // unweighted call never compares them with its minimum of 20.
        {"near and far, exact", 10, 0.0, 20, 20, "OK"},
        // The estimate keeps only the far points (the near ones miss its
        // threshold), recovery finds none of them at a finite depth, and the
        // second recovery over every correspondence keeps the near ones.
        {"estimate holds only far points", 20, 0.01, 40, 8, "OK"},
        {"every point far", 0, 0.0, 40, 8, "RECOVER_POSE_FAILED"},
    };
    for (const NearFarCase& c : cases) {
        SCOPED_TRACE(c.name);
        RelativePoseConfig config = sceneConfig();
        config.ransac_threshold_normalized = 1e-4;
        config.min_inliers = c.min_inliers;
        const RelativePoseResult result = estimateRelativePose(nearFarCorrespondences(c, r, t), config, nullptr, 0);
        EXPECT_EQ(result.reason, c.reason);
        if (std::string(c.reason) != "OK") {
            EXPECT_EQ(result.rotation, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
            EXPECT_EQ(result.inliers, 0);
            continue;
        }
        std::vector<std::int32_t> near(static_cast<std::size_t>(c.near));
        std::iota(near.begin(), near.end(), 0);
        EXPECT_EQ(result.inlier_indices, near);
        EXPECT_EQ(result.inliers, c.near);
        EXPECT_LT(testing::rotationErrorDegrees(result.rotation, r), 1e-3);
        EXPECT_LT(testing::directionErrorDegrees(result.translation, t), 1e-2);
    }
}

// ---------------------------------------------------------------------------
// Bearings.

RelativePoseResult bearingsWith(const std::vector<BearingCorrespondence>& correspondences,
                                const RelativePoseConfig& config,
                                const std::vector<CorrespondenceEvidence>& evidence = {}) {
    return estimateRelativePoseBearings(correspondences, config, evidence.data(), evidence.size());
}

TEST(RelativePoseBearingsTest, RecoversTheSceneRotationAndBaseline) {
    struct Case {
        double outlier_fraction;  // outliers per true match
        double noise_px;
        bool weighted;
        double threshold_px;
        // The final refinement is opengv's least squares over the inliers:
        // the few outliers that fall within the threshold by chance pull it
        // by a few hundredths of a degree, and 0.5 px of noise leaves the
        // rotation of this scene determined to about 0.1 degree (measured
        // here: up to 0.21 degree of rotation, 0.64 of baseline direction).
        double max_rotation_degrees;
        double max_direction_degrees;
    };
    const Case cases[] = {
        {0.11, 0.5, false, 2.0, 0.3, 1.0}, {0.25, 0.5, false, 2.0, 0.3, 1.0}, {0.43, 0.5, false, 2.0, 0.3, 1.0},
        {0.11, 0.5, true, 2.0, 0.3, 1.0},  {0.43, 0.5, true, 2.0, 0.3, 1.0},  {0.43, 0.0, false, 0.05, 1e-5, 1e-5},
        {0.43, 0.0, true, 0.05, 1e-5, 1e-5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "outliers=" << c.outlier_fraction << " noise=" << c.noise_px
                                          << " weighted=" << c.weighted);
        const TwoViewScene two_view =
            makeTwoViewScene({.outlier_fraction = c.outlier_fraction, .pixel_noise_sigma = c.noise_px});
        const std::vector<CorrespondenceEvidence> evidence =
            c.weighted ? fiducialEvidence(two_view) : std::vector<CorrespondenceEvidence>{};
        RelativePoseConfig config = sceneConfig();
        config.ransac_threshold_normalized = c.threshold_px / 2400.0;
        const RelativePoseResult result = bearingsWith(testing::bearingCorrespondences(two_view), config, evidence);
        ASSERT_TRUE(result.success) << result.reason;
        EXPECT_EQ(result.reason, "OK");
        EXPECT_LT(testing::rotationErrorDegrees(result.rotation, two_view.rotation), c.max_rotation_degrees);
        EXPECT_LT(testing::directionErrorDegrees(result.translation, two_view.translation), c.max_direction_degrees);
        EXPECT_GE(result.iterations, 1);
        EXPECT_LT(result.iterations, sceneConfig().ransac_max_iterations);
        expectPlausibleInliers(two_view, result);
        if (c.weighted) {
            EXPECT_EQ(result.inlier_fiducial_groups, 3U);
            std::vector<std::uint8_t> selection(evidence.size(), 0U);
            for (const std::int32_t index : result.inlier_indices) {
                selection[static_cast<std::size_t>(index)] = 1U;
            }
            EXPECT_DOUBLE_EQ(result.weighted_inliers, inlierEvidenceWeight(evidence, selection));
            EXPECT_DOUBLE_EQ(result.weighted_inlier_ratio, result.weighted_inliers / totalEvidenceWeight(evidence));
        } else {
            EXPECT_EQ(result.weighted_inliers, static_cast<double>(result.inliers));
            EXPECT_EQ(result.weighted_inlier_ratio, result.inlier_ratio);
        }
    }
}

TEST(RelativePoseBearingsTest, ReportsItsFailuresWithCodes) {
    const TwoViewScene exact = makeTwoViewScene({.outlier_fraction = 0.1, .pixel_noise_sigma = 0.0});
    const std::vector<BearingCorrespondence> all = testing::bearingCorrespondences(exact);
    const std::vector<BearingCorrespondence> seven(all.begin(), all.begin() + 7);
    const std::vector<CorrespondenceEvidence> evidence = fiducialEvidence(exact);
    std::vector<CorrespondenceEvidence> seven_weighted(7);
    seven_weighted[0] = {CorrespondenceEvidenceSource::FiducialGeometry, 40.0, 1};
    const std::vector<CorrespondenceEvidence> none;
    const double total = totalEvidenceWeight(evidence);

    struct Case {
        const char* name;
        const std::vector<BearingCorrespondence>* correspondences;
        const std::vector<CorrespondenceEvidence>* evidence;
        std::int32_t min_inliers;
        std::int32_t max_iterations;
        std::uint64_t sample_groups;
        std::uint64_t inlier_groups;
        const char* reason;
        bool pose_filled;
    };
    const Case cases[] = {
        // The support check comes before the configuration is checked.
        {"seven", &seven, &none, 0, 0, 0, 0, "INSUFFICIENT_CORRESPONDENCES", false},
        {"seven weighted", &seven, &seven_weighted, 0, 0, 0, 0, "INSUFFICIENT_WEIGHTED_CORRESPONDENCES", false},
        {"count below minimum", &all, &none, static_cast<std::int32_t>(all.size()) + 1, 100, 0, 0,
         "INSUFFICIENT_CORRESPONDENCES", false},
        {"weight below minimum", &all, &evidence, static_cast<std::int32_t>(total) + 1, 100, 0, 0,
         "INSUFFICIENT_WEIGHTED_CORRESPONDENCES", false},
        {"unweighted call has no groups", &all, &none, 0, 100, 0, 1, "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS", true},
        {"no sample passes the group gate", &all, &evidence, 0, 37, 9, 0, "ESSENTIAL_MATRIX_FAILED", false},
        {"inlier weight below minimum", &all, &evidence, static_cast<std::int32_t>(total), 100, 0, 0,
         "INSUFFICIENT_INLIERS", true},
        {"inlier weight and groups below minimum", &all, &evidence, static_cast<std::int32_t>(total), 100, 0, 4,
         "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS", true},
        {"fewer groups than asked", &all, &evidence, 0, 100, 0, 4, "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS", true},
        {"groups met", &all, &evidence, 0, 100, 1, 3, "OK", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelativePoseConfig config = sceneConfig();
        config.ransac_threshold_normalized = 0.05 / 2400.0;  // no outlier within it
        config.min_inliers = c.min_inliers;
        config.ransac_max_iterations = c.max_iterations;
        config.minimum_sample_fiducial_groups = c.sample_groups;
        config.minimum_inlier_fiducial_groups = c.inlier_groups;
        const RelativePoseResult result = bearingsWith(*c.correspondences, config, *c.evidence);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.success, std::string(c.reason) == "OK");
        if (c.pose_filled) {
            EXPECT_LT(testing::rotationErrorDegrees(result.rotation, exact.rotation), 1e-5);
            EXPECT_LT(testing::directionErrorDegrees(result.translation, exact.translation), 1e-5);
            EXPECT_EQ(result.inliers, static_cast<std::int32_t>(result.inlier_indices.size()));
            EXPECT_GE(result.inliers, 8);
        } else {
            EXPECT_EQ(result.rotation, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
            EXPECT_EQ(result.translation, (std::array<double, 3>{0, 0, 0}));
            EXPECT_EQ(result.inliers, 0);
        }
        if (std::string(c.name) == "no sample passes the group gate") {
            EXPECT_EQ(result.iterations, 37);
        }
    }
}

TEST(RelativePoseBearingsTest, EightCorrespondencesDecideInOneSampleOrFailWithSeven) {
    const TwoViewScene exact = makeTwoViewScene({.outlier_fraction = 0.0, .pixel_noise_sigma = 0.0});
    std::vector<BearingCorrespondence> eight = testing::bearingCorrespondences(exact);
    eight.resize(8);

    // Every correspondence fits the first model: p = 1 ends the loop at once.
    RelativePoseConfig config = sceneConfig();
    config.min_inliers = 8;
    const RelativePoseResult clean = bearingsWith(eight, config);
    EXPECT_TRUE(clean.success) << clean.reason;
    EXPECT_EQ(clean.iterations, 1);
    EXPECT_EQ(clean.inliers, 8);
    EXPECT_LT(testing::rotationErrorDegrees(clean.rotation, exact.rotation), 1e-5);

    // One outlier caps the support at seven, below the eight a pose needs.
    std::vector<BearingCorrespondence> one_outlier = eight;
    one_outlier[5].bearing_b = {0.3, -0.2, 1.0};
    const RelativePoseResult seven = bearingsWith(one_outlier, config);
    EXPECT_FALSE(seven.success);
    EXPECT_EQ(seven.reason, "INSUFFICIENT_INLIERS");
    EXPECT_EQ(seven.inlier_indices, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 6, 7}));
    EXPECT_LT(testing::rotationErrorDegrees(seven.rotation, exact.rotation), 1e-5);
    config.minimum_inlier_fiducial_groups = 1;
    EXPECT_EQ(bearingsWith(one_outlier, config).reason, "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS");
}

TEST(RelativePoseBearingsTest, OversizedIterationEstimateKeepsTheLimitAndIsLogged) {
    // Random directions: every model explains little more than its own
    // sample, so the iterations needed exceed the 32-bit range.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> coordinate(-1.0, 1.0);
    std::vector<BearingCorrespondence> random(400);
    for (BearingCorrespondence& c : random) {
        c.bearing_a = {coordinate(rng), coordinate(rng), 1.0};
        c.bearing_b = {coordinate(rng), coordinate(rng), 1.0};
    }
    RelativePoseConfig config = sceneConfig();
    config.min_inliers = 0;
    config.ransac_threshold_normalized = 0.001;
    config.ransac_max_iterations = 50;
    std::string text;
    RelativePoseResult result;
    {
        testing::StreamCapture capture(std::cout);
        result = bearingsWith(random, config);
        text = capture.text();
    }
    EXPECT_EQ(result.iterations, 50);
    ASSERT_GT(result.oversized_estimates, 0);
    const std::string expected_start =
        "[central-relative-ransac] adaptive_limit_policy=bounded_before_cast correspondences=400 "
        "configured_max_iterations=50 iterations=50 oversized_estimates=" +
        std::to_string(result.oversized_estimates) + " best_inliers=";
    ASSERT_EQ(text.rfind(expected_start, 0), 0U) << text;
    EXPECT_NE(text.find(" confidence=0.999 threshold_normalized=0.001 seed=2391 elapsed_ms="), std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(RelativePoseBearingsTest, BrokenCallerObligationsAreRuntimeChecks) {
    const TwoViewScene two_view = makeTwoViewScene({.outlier_fraction = 0.0});
    std::vector<BearingCorrespondence> twenty = testing::bearingCorrespondences(two_view);
    twenty.resize(20);
    const std::string config_condition =
        "config.ransac_max_iterations > 0 && std::isfinite(config.ransac_threshold_normalized) && "
        "config.ransac_threshold_normalized > 0.0 && std::isfinite(config.ransac_confidence) && "
        "config.ransac_confidence > 0.0 && config.ransac_confidence < 1.0";
    const std::string norm_condition = "std::isfinite(norm) && norm > 1e-12";
    struct Case {
        const char* name;
        std::int32_t max_iterations;
        double threshold;
        double confidence;
        std::size_t evidence_count;
        std::array<double, 3> bearing_b5;
        std::string condition;
    };
    const std::array<double, 3> fine = twenty[5].bearing_b;
    const Case cases[] = {
        {"unit evidence of another length", 100, 1e-3, 0.99, 19, fine, "evidence.size() == correspondences.size()"},
        {"no iterations", 0, 1e-3, 0.99, 0, fine, config_condition},
        {"zero threshold", 100, 0.0, 0.99, 0, fine, config_condition},
        {"infinite threshold", 100, kInf, 0.99, 0, fine, config_condition},
        {"confidence 1", 100, 1e-3, 1.0, 0, fine, config_condition},
        {"confidence NaN", 100, 1e-3, kNaN, 0, fine, config_condition},
        {"zero bearing", 100, 1e-3, 0.99, 0, {0.0, 0.0, 0.0}, norm_condition},
        {"tiny bearing", 100, 1e-3, 0.99, 0, {0.0, 0.0, 1e-13}, norm_condition},
        {"NaN bearing", 100, 1e-3, 0.99, 0, {kNaN, 0.0, 1.0}, norm_condition},
        {"infinite bearing", 100, 1e-3, 0.99, 0, {kInf, 0.0, 1.0}, norm_condition},
        {"valid", 100, 1e-3, 0.99, 0, fine, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BearingCorrespondence> correspondences = twenty;
        correspondences[5].bearing_b = c.bearing_b5;
        RelativePoseConfig config = sceneConfig();
        config.min_inliers = 0;
        config.ransac_max_iterations = c.max_iterations;
        config.ransac_threshold_normalized = c.threshold;
        config.ransac_confidence = c.confidence;
        const std::vector<CorrespondenceEvidence> evidence = unitEvidence(c.evidence_count);
        EXPECT_EQ(failedCondition([&] { bearingsWith(correspondences, config, evidence); }), c.condition);
    }
}

TEST(RelativePoseBearingsTest, DependsOnlyOnInputsAndSeed) {
    const TwoViewScene two_view = makeTwoViewScene({.outlier_fraction = 0.3});
    const std::vector<BearingCorrespondence> correspondences = testing::bearingCorrespondences(two_view);
    const std::vector<CorrespondenceEvidence> fiducial = fiducialEvidence(two_view);
    const std::vector<CorrespondenceEvidence> none;
    for (const std::vector<CorrespondenceEvidence>* evidence : {&none, &fiducial}) {
        SCOPED_TRACE(evidence->empty() ? "unweighted" : "weighted");
        const RelativePoseResult first = bearingsWith(correspondences, sceneConfig(), *evidence);
        ASSERT_TRUE(first.success) << first.reason;
        expectSameResult(first, bearingsWith(correspondences, sceneConfig(), *evidence));
        std::vector<RelativePoseResult> concurrent(4);
        std::vector<std::thread> threads;
        for (RelativePoseResult& slot : concurrent) {
            threads.emplace_back([&] { slot = bearingsWith(correspondences, sceneConfig(), *evidence); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const RelativePoseResult& result : concurrent) {
            expectSameResult(first, result);
        }
    }
}

TEST(RelativePoseBearingsTest, UniformDrawStaysInRangeAndConsumesTheEngine) {
    struct Case {
        std::uint64_t low;
        std::uint64_t high;
    };
    const Case cases[] = {{5, 5}, {0, 1}, {10, 12}, {0, 6}, {1ULL << 63, (1ULL << 63) + 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.low << ".." << c.high);
        std::mt19937_64 engine(2391);
        std::vector<int> seen(static_cast<std::size_t>(c.high - c.low + 1), 0);
        for (int i = 0; i < 400; ++i) {
            const std::uint64_t value = uniformUint64V1(engine, c.low, c.high);
            ASSERT_GE(value, c.low);
            ASSERT_LE(value, c.high);
            ++seen[static_cast<std::size_t>(value - c.low)];
        }
        for (const int count : seen) {
            EXPECT_GT(count, 0);
        }
    }
    // A one-value range still takes one output; the full range returns the
    // output itself.
    std::mt19937_64 engine(2391);
    std::mt19937_64 reference(2391);
    EXPECT_EQ(uniformUint64V1(engine, 5, 5), 5U);
    reference.discard(1);
    EXPECT_EQ(engine, reference);
    EXPECT_EQ(uniformUint64V1(engine, 0, std::numeric_limits<std::uint64_t>::max()), reference());
    // A span just above half the range rejects almost half of the outputs,
    // and what it returns is still the high half of the product.
    const std::uint64_t low = 0;
    const std::uint64_t high = (1ULL << 63);
    std::mt19937_64 wide(17);
    std::mt19937_64 wide_reference(17);
    const std::uint64_t span = high - low + 1;
    const std::uint64_t threshold = (0 - span) % span;
    std::uint64_t expected = 0;
    for (;;) {
        const unsigned __int128 m = static_cast<unsigned __int128>(wide_reference()) * span;
        if (static_cast<std::uint64_t>(m) >= threshold) {
            expected = static_cast<std::uint64_t>(m >> 64);
            break;
        }
    }
    EXPECT_EQ(uniformUint64V1(wide, low, high), expected);
    EXPECT_EQ(wide, wide_reference);
    EXPECT_EQ(failedCondition([&] { uniformUint64V1(engine, 6, 5); }), "low <= high");
}

TEST(RelativePoseBearingsTest, IterationLimitOnlyShrinksAndNeverBelowCompletedWork) {
    struct Case {
        std::int32_t limit;
        std::int32_t completed;
        double estimate;
        std::int32_t expected;
    };
    const Case cases[] = {
        {1000, 10, 3.2e9, 1000}, {1000, 10, 3.2, 10},   {1000, 10, 40.1, 41},  {1000, 10, 0.0, 10},
        {1000, 10, kInf, 1000},  {1000, 10, 999.5, 1000}, {1000, 10, 998.2, 999}, {1000, 1000, 5.0, 1000},
        {2147483647, 1, 2147483646.5, 2147483647}, {2147483647, 1, 1e300, 2147483647},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reducedRansacIterationLimit(c.limit, c.completed, c.estimate), c.expected)
            << c.limit << " " << c.completed << " " << c.estimate;
    }
    const std::string condition =
        "current_limit > 0 && completed_iterations > 0 && completed_iterations <= current_limit && "
        "!std::isnan(estimated_required_iterations) && estimated_required_iterations >= 0.0";
    const Case broken[] = {{0, 0, 1.0, 0}, {10, 0, 1.0, 0}, {10, 11, 1.0, 0}, {10, 5, kNaN, 0}, {10, 5, -1.0, 0}};
    for (const Case& c : broken) {
        EXPECT_EQ(failedCondition([&] { reducedRansacIterationLimit(c.limit, c.completed, c.estimate); }), condition)
            << c.limit << " " << c.completed << " " << c.estimate;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
