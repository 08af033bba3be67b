// PUP log-det scores of packed Fisher blocks, their statistics and floors,
// and the simplification plan.

#include "algorithms/gaussian_splatting/trainer/pup_3dgs_policy.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

bool fails(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError&) {
        return true;
    }
    return false;
}

// The 21 upper-triangle lanes of a symmetric matrix, row-major.
std::vector<float> packUpper(const Eigen::Matrix<double, 6, 6>& m) {
    std::vector<float> lanes;
    for (int r = 0; r < 6; ++r) {
        for (int c = r; c < 6; ++c) {
            lanes.push_back(static_cast<float>(m(r, c)));
        }
    }
    return lanes;
}

// A sum of outer products, as the Fisher matrix is: positive definite for
// rank >= 6, singular below.
Eigen::Matrix<double, 6, 6> fisherOfRank(int rank, std::mt19937& rng) {
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::Matrix<double, 6, 6> m = Eigen::Matrix<double, 6, 6>::Zero();
    for (int k = 0; k < rank; ++k) {
        Eigen::Matrix<double, 6, 1> g;
        for (int i = 0; i < 6; ++i) {
            g(i) = normal(rng);
        }
        m += g * g.transpose();
    }
    return m;
}

TEST(PupLogDetScores, FullRankBlocksScoreTheirLogDeterminant) {
    std::mt19937 rng(5);
    std::vector<float> lanes;
    std::vector<double> expected;
    for (int s = 0; s < 40; ++s) {
        const Eigen::Matrix<double, 6, 6> m = fisherOfRank(12, rng);
        const std::vector<float> block = packUpper(m);
        lanes.insert(lanes.end(), block.begin(), block.end());
        expected.push_back(std::log(m.determinant()));
    }
    for (const PupLogDetPolicy policy : {PupLogDetPolicy::OfficialSvdNoFloor, PupLogDetPolicy::SingularOnlySvdFloor}) {
        const PupLogDetScoreResult result = computePupLogDetScores(lanes, 40, policy, 1e-9F, 1e-12F);
        ASSERT_EQ(result.scores.size(), 40U);
        for (std::size_t s = 0; s < 40; ++s) {
            EXPECT_NEAR(result.scores[s], expected[s], 1e-3 * std::max(1.0, std::fabs(expected[s]))) << s;
        }
        EXPECT_EQ(result.statistics.finite_score_count, 40U);
        EXPECT_EQ(result.statistics.singular_block_count, 0U);
        EXPECT_EQ(result.statistics.non_finite_score_count, 0U);
        EXPECT_GT(result.statistics.singular_min_positive, 0.0F);
        EXPECT_GE(result.statistics.singular_max, result.statistics.singular_min_positive);
        EXPECT_LE(result.statistics.score_min, result.statistics.score_max);
    }
}

TEST(PupLogDetScores, PoliciesTreatZeroAndSmallSingularValuesAsDocumented) {
    const float absolute = 1e-6F;
    const std::vector<float> zero(21, 0.0F);
    struct Case {
        PupLogDetPolicy policy;
        bool finite;
    };
    for (const Case c : {Case{PupLogDetPolicy::OfficialSvdNoFloor, false}, Case{PupLogDetPolicy::RegularizedSvd, true},
                         Case{PupLogDetPolicy::SingularOnlySvdFloor, true}}) {
        const PupLogDetScoreResult result = computePupLogDetScores(zero, 1, c.policy, 0.5F, absolute);
        EXPECT_EQ(result.statistics.singular_block_count, 1U) << pupLogDetPolicyName(c.policy);
        if (c.finite) {
            EXPECT_FLOAT_EQ(result.scores[0], 6.0F * std::log(absolute)) << pupLogDetPolicyName(c.policy);
            EXPECT_EQ(result.statistics.finite_score_count, 1U);
        } else {
            EXPECT_EQ(result.scores[0], kNegInf);
            EXPECT_EQ(result.statistics.non_finite_score_count, 1U);
            EXPECT_EQ(result.statistics.score_min, 0.0F);
            EXPECT_EQ(result.statistics.score_max, 0.0F);
        }
        EXPECT_EQ(result.statistics.singular_min_positive, 0.0F);
    }

    // diag(4, 4, 4, 4, 1e-3, 0): one exact zero; the floor is
    // max(0.1 x trace / 6, absolute) = 0.1 x 16.001 / 6.
    Eigen::Matrix<double, 6, 6> m = Eigen::Matrix<double, 6, 6>::Zero();
    m.diagonal() << 4.0, 4.0, 4.0, 4.0, 1e-3, 0.0;
    const std::vector<float> lanes = packUpper(m);
    const float floor = 0.1F * (16.001F / 6.0F);
    const float base = 4.0F * std::log(4.0F);
    const PupLogDetScoreResult only_zero =
        computePupLogDetScores(lanes, 1, PupLogDetPolicy::SingularOnlySvdFloor, 0.1F, absolute);
    EXPECT_NEAR(only_zero.scores[0], base + std::log(1e-3F) + std::log(floor), 1e-4);
    const PupLogDetScoreResult regularized = computePupLogDetScores(lanes, 1, PupLogDetPolicy::RegularizedSvd, 0.1F, absolute);
    EXPECT_NEAR(regularized.scores[0], base + 2.0F * std::log(floor), 1e-4);
    EXPECT_EQ(computePupLogDetScores(lanes, 1, PupLogDetPolicy::OfficialSvdNoFloor, 0.1F, absolute).scores[0], kNegInf);
}

TEST(PupLogDetScores, NonFiniteLanesSpoilOnlyTheirSplatAndAreCountedPerLane) {
    std::mt19937 rng(9);
    std::vector<float> lanes;
    for (int s = 0; s < 3; ++s) {
        const std::vector<float> block = packUpper(fisherOfRank(10, rng));
        lanes.insert(lanes.end(), block.begin(), block.end());
    }
    const PupLogDetScoreResult clean = computePupLogDetScores(lanes, 3, PupLogDetPolicy::RegularizedSvd, 1e-4F, 1e-8F);
    lanes[21 + 4] = kNan;
    PupLogDetScoreResult one = computePupLogDetScores(lanes, 3, PupLogDetPolicy::RegularizedSvd, 1e-4F, 1e-8F);
    EXPECT_EQ(one.scores[1], kNegInf);
    EXPECT_EQ(one.scores[0], clean.scores[0]);
    EXPECT_EQ(one.scores[2], clean.scores[2]);
    EXPECT_EQ(one.statistics.non_finite_fisher_value_count, 1U);
    EXPECT_EQ(one.statistics.non_finite_score_count, 1U);
    lanes[21 + 20] = std::numeric_limits<float>::infinity();
    PupLogDetScoreResult two = computePupLogDetScores(lanes, 3, PupLogDetPolicy::RegularizedSvd, 1e-4F, 1e-8F);
    EXPECT_EQ(two.statistics.non_finite_fisher_value_count, 2U);
    EXPECT_EQ(two.statistics.non_finite_score_count, 1U);
    EXPECT_EQ(two.statistics.finite_score_count, 2U);
}

TEST(PupLogDetScores, ScoresAreTheSameForAnyThreadCount) {
    std::mt19937 rng(3);
    const int splats = 1001;
    std::vector<float> lanes;
    for (int s = 0; s < splats; ++s) {
        const std::vector<float> block = packUpper(fisherOfRank(s % 8, rng));
        lanes.insert(lanes.end(), block.begin(), block.end());
    }
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const PupLogDetScoreResult one = computePupLogDetScores(lanes, splats, PupLogDetPolicy::SingularOnlySvdFloor, 1e-4F, 1e-9F);
    omp_set_num_threads(7);
    const PupLogDetScoreResult seven =
        computePupLogDetScores(lanes, splats, PupLogDetPolicy::SingularOnlySvdFloor, 1e-4F, 1e-9F);
    omp_set_num_threads(saved);
    EXPECT_EQ(one.statistics.worker_count, 1U);
    EXPECT_EQ(seven.statistics.worker_count, 7U);
    ASSERT_EQ(one.scores.size(), seven.scores.size());
    for (std::size_t s = 0; s < one.scores.size(); ++s) {
        EXPECT_EQ(std::memcmp(&one.scores[s], &seven.scores[s], sizeof(float)), 0) << s;
    }
    EXPECT_EQ(one.statistics.finite_score_count, seven.statistics.finite_score_count);
    EXPECT_EQ(one.statistics.singular_block_count, seven.statistics.singular_block_count);
    EXPECT_EQ(one.statistics.score_min, seven.statistics.score_min);
    EXPECT_EQ(one.statistics.singular_max, seven.statistics.singular_max);
}

TEST(PupLogDetScores, BrokenArgumentsFailTheirRuntimeCheck) {
    const std::vector<float> lanes(42, 1.0F);
    EXPECT_TRUE(fails([&] { computePupLogDetScores(lanes, 0, PupLogDetPolicy::RegularizedSvd, 1e-3F, 1e-6F); }));
    EXPECT_TRUE(fails([&] { computePupLogDetScores(lanes, 3, PupLogDetPolicy::RegularizedSvd, 1e-3F, 1e-6F); }));
    EXPECT_TRUE(fails([&] { computePupLogDetScores(lanes, 2, static_cast<PupLogDetPolicy>(3), 1e-3F, 1e-6F); }));
    EXPECT_TRUE(fails([&] { computePupLogDetScores(lanes, 2, PupLogDetPolicy::RegularizedSvd, 0.0F, 1e-6F); }));
    EXPECT_TRUE(fails([&] { computePupLogDetScores(lanes, 2, PupLogDetPolicy::RegularizedSvd, 1e-3F, kNan); }));
    EXPECT_FALSE(fails([&] { computePupLogDetScores(lanes, 2, PupLogDetPolicy::RegularizedSvd, 1e-3F, 1e-6F); }));
    EXPECT_STREQ(pupLogDetPolicyName(static_cast<PupLogDetPolicy>(3)), "invalid");
}

TEST(PupSimplification, MinimumTargetAndStagePlans) {
    EXPECT_EQ(pupContextMinimumTargetSplats(2), 1U);
    EXPECT_EQ(pupContextMinimumTargetSplats(100), 5U);
    EXPECT_EQ(pupContextMinimumTargetSplats(101), 6U);
    EXPECT_TRUE(fails([] { pupContextMinimumTargetSplats(1); }));
    // No overflow for the largest source.
    EXPECT_EQ(pupContextMinimumTargetSplats(4000000000U), 200000000U);

    struct Case {
        std::uint32_t source, target, passes;
        bool valid;
        std::uint32_t stages;
        PupSimplificationStage first, second;
    };
    for (const Case c : {Case{1000, 150, 10, true, 2, {200, 5}, {150, 5}},
                         Case{1000, 150, 11, true, 2, {200, 5}, {150, 6}},
                         Case{1000, 200, 7, true, 1, {200, 7}, {0, 0}},
                         Case{1000, 49, 10, false, 0, {}, {}},
                         Case{1000, 150, 3, false, 0, {}, {}},
                         Case{1000, 1000, 10, false, 0, {}, {}},
                         Case{1, 1, 10, false, 0, {}, {}}}) {
        const PupSimplificationPlan plan = makePupSimplificationPlan(c.source, c.target, c.passes);
        SCOPED_TRACE(std::to_string(c.source) + " " + std::to_string(c.target) + " " + std::to_string(c.passes));
        EXPECT_EQ(plan.valid, c.valid);
        if (!c.valid) {
            continue;
        }
        EXPECT_EQ(plan.stage_count, c.stages);
        EXPECT_EQ(plan.stages[0].target_splats, c.first.target_splats);
        EXPECT_EQ(plan.stages[0].photo_passes, c.first.photo_passes);
        EXPECT_EQ(plan.stages[1].target_splats, c.second.target_splats);
        EXPECT_EQ(plan.stages[1].photo_passes, c.second.photo_passes);
        EXPECT_EQ(plan.exact_target_splats, c.target);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
