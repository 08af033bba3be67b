#include "algorithms/sfm/fundamental_matrix_estimation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/sfm/two_view_scene.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::makeTwoViewScene;
using testing::TwoViewScene;
using test_support::failedCondition;

constexpr double kInf = std::numeric_limits<double>::infinity();

FundamentalMatrixConfig pixelConfig() {
    FundamentalMatrixConfig config;
    config.ransac_threshold_px = 2.0;
    config.confidence = 0.99;
    config.seed = 2391;
    config.maximum_iterations = 500;
    return config;
}

// Heavier fiducial corners on true matches, three markers; the rest natural.
std::vector<CorrespondenceEvidence> fiducialEvidence(const TwoViewScene& two_view) {
    std::vector<CorrespondenceEvidence> evidence(two_view.matches.size());
    int fiducial = 0;
    for (std::size_t i = 0; i < two_view.matches.size(); ++i) {
        if (two_view.matches[i].point >= 0 && i % 5 == 0 && fiducial < 30) {
            evidence[i] = {CorrespondenceEvidenceSource::FiducialGeometry, 40.0 / 12.0,
                           static_cast<std::uint64_t>(1 + fiducial % 3)};
            ++fiducial;
        }
    }
    return evidence;
}

FundamentalMatrixEstimate estimate(const TwoViewScene& two_view,
                                   const FundamentalMatrixConfig& config,
                                   const std::vector<CorrespondenceEvidence>& evidence = {}) {
    return estimateFundamentalMatrix(testing::pixelsA(two_view), testing::pixelsB(two_view), config,
                                     evidence.data(), evidence.size());
}

// Mostly true matches flagged, few outliers; the flags agree with the count.
// The matrix is the best sample's fit, not refined on its inliers, so at
// 0.5 px of noise and a 2 px threshold some true matches miss it.
void expectSceneInliers(const TwoViewScene& two_view, const FundamentalMatrixEstimate& f) {
    ASSERT_EQ(f.inliers.size(), two_view.matches.size());
    std::int32_t flagged = 0;
    std::size_t true_flagged = 0;
    std::size_t true_matches = 0;
    std::size_t outliers_flagged = 0;
    std::size_t outliers = 0;
    for (std::size_t i = 0; i < f.inliers.size(); ++i) {
        ASSERT_LE(f.inliers[i], 1U);
        flagged += f.inliers[i];
        if (two_view.matches[i].point >= 0) {
            ++true_matches;
            true_flagged += f.inliers[i];
        } else {
            ++outliers;
            outliers_flagged += f.inliers[i];
        }
    }
    EXPECT_EQ(flagged, f.inlier_count);
    EXPECT_DOUBLE_EQ(f.inlier_ratio, static_cast<double>(f.inlier_count) / static_cast<double>(f.inliers.size()));
    EXPECT_GE(true_flagged, true_matches * 8 / 10);
    EXPECT_LE(outliers_flagged, outliers / 10);
}

void expectSameEstimate(const FundamentalMatrixEstimate& a, const FundamentalMatrixEstimate& b) {
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.fundamental, b.fundamental);
    EXPECT_EQ(a.inliers, b.inliers);
    EXPECT_EQ(a.inlier_count, b.inlier_count);
    EXPECT_EQ(a.inlier_weight, b.inlier_weight);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(a.median_epipolar_error_px, b.median_epipolar_error_px);
    EXPECT_EQ(a.p95_epipolar_error_px, b.p95_epipolar_error_px);
}

TEST(FundamentalMatrixTest, SymmetricEpipolarDistance) {
    // Forward motion: F = [e]x with the epipole at the origin of both images.
    const std::array<double, 9> f{0, -1, 0, 1, 0, 0, 0, 0, 0};
    struct Case {
        EpipolarPoint first;
        EpipolarPoint second;
        double distance;
    };
    const Case cases[] = {
        {{1, 0}, {2, 0}, 0.0},    // on the same radial line
        {{1, 0}, {0, 1}, 1.0},    // a quarter turn: 1 from each line
        {{3, 4}, {0, 5}, 3.0},    // |x1 y2 - y1 x2| = 15 over line lengths 5 and 5
        {{3, 4}, {0, 10}, 4.5},   // 30 / 5 in b, 30 / 10 in a
        {{0, 0}, {1, 1}, kInf},   // the first point is the epipole
        {{1, 1}, {0, 0}, kInf},   // the second point is the epipole
    };
    std::vector<EpipolarPoint> first;
    std::vector<EpipolarPoint> second;
    for (const Case& c : cases) {
        first.push_back(c.first);
        second.push_back(c.second);
    }
    const std::vector<double> distances = symmetricEpipolarErrors(f, first, second);
    ASSERT_EQ(distances.size(), std::size(cases));
    for (std::size_t i = 0; i < distances.size(); ++i) {
        EXPECT_DOUBLE_EQ(distances[i], cases[i].distance) << i;
    }
    EXPECT_EQ(failedCondition([&] { symmetricEpipolarErrors(f, first, std::vector<EpipolarPoint>(2)); }),
              "first.size() == second.size()");
}

TEST(FundamentalMatrixTest, SizeCodesComeFirst) {
    const std::vector<EpipolarPoint> seven(7, EpipolarPoint{1.0, 2.0});
    const std::vector<EpipolarPoint> five(5);
    const std::vector<EpipolarPoint> eight(8);
    const std::vector<EpipolarPoint> nine(9);
    const std::vector<CorrespondenceEvidence> wrong_evidence(
        3, {CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 1});
    EXPECT_EQ(estimateFundamentalMatrix(seven, five, pixelConfig(), nullptr, 0).error, "NOT_ENOUGH_MATCHES");
    EXPECT_EQ(estimateFundamentalMatrix(seven, seven, pixelConfig(), wrong_evidence.data(), 3).error,
              "NOT_ENOUGH_MATCHES");
    EXPECT_EQ(estimateFundamentalMatrix(eight, nine, pixelConfig(), wrong_evidence.data(), 3).error,
              "MISMATCHED_ARRAY_SIZES");
    const FundamentalMatrixEstimate failed = estimateFundamentalMatrix(eight, nine, pixelConfig(), nullptr, 0);
    EXPECT_EQ(failed.fundamental, (std::array<double, 9>{}));
    EXPECT_TRUE(failed.inliers.empty());
}

TEST(FundamentalMatrixTest, PlainRegimeFitsTheSceneAndSummarisesEveryPair) {
    const TwoViewScene two_view = makeTwoViewScene({.outlier_fraction = 0.43});
    const FundamentalMatrixEstimate f = estimate(two_view, pixelConfig());
    ASSERT_EQ(f.error, "");
    expectSceneInliers(two_view, f);
    EXPECT_EQ(f.iterations, 0);
    EXPECT_EQ(f.inlier_weight, 0.0);
    EXPECT_EQ(f.inlier_fiducial_groups, 0U);
    // Over all pairs: the median is a true match, the 95th percentile an
    // outlier (30 % of the pairs) far beyond the threshold.
    EXPECT_LT(f.median_epipolar_error_px, 2.0);
    EXPECT_GT(f.p95_epipolar_error_px, 20.0);
    // The matrix is the scene's: the true matches lie on its epipolar lines.
    std::vector<double> true_errors;
    const std::vector<double> errors =
        symmetricEpipolarErrors(f.fundamental, testing::pixelsA(two_view), testing::pixelsB(two_view));
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (two_view.matches[i].point >= 0) {
            true_errors.push_back(errors[i]);
        }
    }
    std::sort(true_errors.begin(), true_errors.end());
    EXPECT_LT(true_errors[true_errors.size() * 8 / 10], 2.0);

    // Natural unit evidence without group minimums is no evidence.
    const std::vector<CorrespondenceEvidence> unit(two_view.matches.size());
    expectSameEstimate(f, estimate(two_view, pixelConfig(), unit));
    expectSameEstimate(f, estimate(two_view, pixelConfig()));
}

TEST(FundamentalMatrixTest, WeightedRegimeRanksByEvidenceAndSummarisesInliers) {
    const TwoViewScene two_view = makeTwoViewScene({.outlier_fraction = 0.43});
    const std::vector<CorrespondenceEvidence> evidence = fiducialEvidence(two_view);
    FundamentalMatrixConfig config = pixelConfig();
    config.minimum_inlier_fiducial_groups = 3;
    const FundamentalMatrixEstimate f = estimate(two_view, config, evidence);
    ASSERT_EQ(f.error, "");
    expectSceneInliers(two_view, f);
    EXPECT_GE(f.iterations, 1);
    EXPECT_LT(f.iterations, config.maximum_iterations);
    EXPECT_DOUBLE_EQ(f.inlier_weight, inlierEvidenceWeight(evidence, f.inliers));
    EXPECT_DOUBLE_EQ(f.inlier_weight_ratio, f.inlier_weight / totalEvidenceWeight(evidence));
    EXPECT_EQ(f.inlier_fiducial_groups, 3U);
    // Over the inliers only: every one is within the threshold.
    EXPECT_LE(f.p95_epipolar_error_px, config.ransac_threshold_px);
    EXPECT_LE(f.median_epipolar_error_px, f.p95_epipolar_error_px);
    EXPECT_GT(f.median_epipolar_error_px, 0.0);
}

TEST(FundamentalMatrixTest, WeightedRegimeCodesAndIterations) {
    const TwoViewScene noisy = makeTwoViewScene({.outlier_fraction = 0.25});
    const TwoViewScene exact = makeTwoViewScene({.outlier_fraction = 0.0, .pixel_noise_sigma = 0.0});
    const std::vector<CorrespondenceEvidence> noisy_evidence = fiducialEvidence(noisy);
    const std::vector<CorrespondenceEvidence> exact_evidence = fiducialEvidence(exact);
    const std::vector<CorrespondenceEvidence> unit(noisy.matches.size());
    struct Case {
        const char* name;
        const TwoViewScene* scene;
        const std::vector<CorrespondenceEvidence>* evidence;
        std::uint64_t sample_groups;
        std::uint64_t inlier_groups;
        const char* error;
        std::int32_t iterations;  // -1: fewer than the cap
    };
    const Case cases[] = {
        // Eight draws cannot hold nine markers: every sample is rejected.
        {"sample gate never passes", &noisy, &noisy_evidence, 9, 0, "WEIGHTED_F_ESTIMATION_FAILED", 120},
        {"inliers hold three markers, four asked", &noisy, &noisy_evidence, 0, 4, "WEIGHTED_F_ESTIMATION_FAILED",
         120},
        // Without noise the first fit explains all the weight: m = 1 stops.
        {"first fit holds all the weight", &exact, &exact_evidence, 0, 0, "", 1},
        // Unit evidence with a group minimum still takes the weighted regime.
        {"unit evidence, group minimum", &noisy, &unit, 0, 1, "WEIGHTED_F_ESTIMATION_FAILED", 120},
        {"unit evidence, sample gate", &noisy, &unit, 1, 0, "WEIGHTED_F_ESTIMATION_FAILED", 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FundamentalMatrixConfig config = pixelConfig();
        config.maximum_iterations = 120;
        config.minimum_sample_fiducial_groups = c.sample_groups;
        config.minimum_inlier_fiducial_groups = c.inlier_groups;
        const FundamentalMatrixEstimate f = estimate(*c.scene, config, *c.evidence);
        EXPECT_EQ(f.error, c.error);
        EXPECT_EQ(f.iterations, c.iterations);
        if (f.error.empty()) {
            EXPECT_EQ(f.inlier_count, static_cast<std::int32_t>(c.scene->matches.size()));
            EXPECT_DOUBLE_EQ(f.inlier_weight_ratio, 1.0);
        }
    }
}

TEST(FundamentalMatrixTest, WeightedRegimeDependsOnlyOnInputsAndSeed) {
    const TwoViewScene two_view = makeTwoViewScene({.outlier_fraction = 0.43});
    const std::vector<CorrespondenceEvidence> evidence = fiducialEvidence(two_view);
    const FundamentalMatrixEstimate first = estimate(two_view, pixelConfig(), evidence);
    ASSERT_EQ(first.error, "");
    std::vector<FundamentalMatrixEstimate> concurrent(4);
    std::vector<std::thread> threads;
    for (FundamentalMatrixEstimate& slot : concurrent) {
        threads.emplace_back([&] { slot = estimate(two_view, pixelConfig(), evidence); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const FundamentalMatrixEstimate& other : concurrent) {
        expectSameEstimate(first, other);
    }
}

TEST(FundamentalMatrixTest, BrokenCallerObligationsAreRuntimeChecks) {
    const TwoViewScene two_view = makeTwoViewScene({.outlier_fraction = 0.1});
    std::vector<CorrespondenceEvidence> short_evidence = fiducialEvidence(two_view);
    short_evidence.pop_back();
    EXPECT_EQ(failedCondition([&] { estimate(two_view, pixelConfig(), short_evidence); }), "evidence.size() == n");
    FundamentalMatrixConfig no_iterations = pixelConfig();
    no_iterations.maximum_iterations = 0;
    EXPECT_EQ(failedCondition([&] { estimate(two_view, no_iterations, fiducialEvidence(two_view)); }),
              "config.maximum_iterations > 0");
    // The plain regime runs OpenCV's own cap and needs none.
    EXPECT_EQ(estimate(two_view, no_iterations).error, "");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
