// Photo order: reference sweep orders, every photo exactly once per sweep,
// iteration addresses, updates per pass, and the request plan against the
// per-update rule.

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_pyramid_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {
namespace {

using Policy = GaussianSplatPhotoOrderPolicy;

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition();
    }
    return "";
}

TEST(GaussianSplatPhotoOrder, ReferenceOrdersForSeed2391) {
    struct Case {
        Policy policy;
        std::uint32_t sweep;
        std::vector<std::uint32_t> order;
    };
    const Case cases[] = {
        {Policy::ShuffledCompleteSweeps, 0, {5, 0, 2, 4, 3, 1, 8, 7, 9, 6}},
        {Policy::ShuffledCompleteSweeps, 1, {5, 2, 1, 4, 8, 0, 6, 3, 9, 7}},
        {Policy::PairedEvenThenOddCompleteSweeps, 0, {5, 1, 3, 7, 9, 4, 0, 2, 6, 8}},
        {Policy::AlternatingParityHalfSweeps, 0, {5, 1, 3, 7, 9}},
        {Policy::AlternatingParityHalfSweeps, 1, {4, 2, 8, 0, 6}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gaussianSplatPhotoSweepPermutation(10, 2391, 0, c.sweep, c.policy), c.order)
            << static_cast<int>(c.policy) << " sweep " << c.sweep;
    }
}

TEST(GaussianSplatPhotoOrder, SweepsHoldTheirPhotosExactlyOnce) {
    for (const std::uint32_t n : {1U, 2U, 3U, 7U, 10U, 33U}) {
        for (const Policy policy : {Policy::ShuffledCompleteSweeps, Policy::PairedEvenThenOddCompleteSweeps,
                                    Policy::AlternatingParityHalfSweeps}) {
            for (std::uint32_t sweep = 0; sweep < 6; ++sweep) {
                std::vector<std::uint32_t> order = gaussianSplatPhotoSweepPermutation(n, 77, 0, sweep, policy);
                EXPECT_EQ(order, gaussianSplatPhotoSweepPermutation(n, 77, 0, sweep, policy));
                if (policy == Policy::PairedEvenThenOddCompleteSweeps) {
                    // All odd photos (one-based even) first, pairs kept in one order.
                    const std::size_t odd = n / 2U;
                    for (std::size_t k = 0; k < order.size(); ++k) {
                        EXPECT_EQ(order[k] % 2U, k < odd ? 1U : 0U) << n << " " << k;
                    }
                    // The pair order of both halves agrees; an odd count's
                    // last pair has only its even member.
                    std::vector<std::uint32_t> odd_pairs;
                    std::vector<std::uint32_t> even_pairs;
                    for (std::size_t k = 0; k < order.size(); ++k) {
                        if (k < odd) {
                            odd_pairs.push_back(order[k] / 2U);
                        } else if (order[k] + 1U < n) {
                            even_pairs.push_back(order[k] / 2U);
                        }
                    }
                    EXPECT_EQ(odd_pairs, even_pairs) << n;
                }
                std::vector<std::uint32_t> expected;
                for (std::uint32_t i = 0; i < n; ++i) {
                    if (policy != Policy::AlternatingParityHalfSweeps || i % 2U != sweep % 2U) {
                        expected.push_back(i);
                    }
                }
                std::sort(order.begin(), order.end());
                EXPECT_EQ(order, expected) << n << " policy " << static_cast<int>(policy) << " sweep " << sweep;
            }
        }
    }
    EXPECT_NE(gaussianSplatPhotoSweepPermutation(33, 77, 0, 0, Policy::ShuffledCompleteSweeps),
              gaussianSplatPhotoSweepPermutation(33, 77, 0, 1, Policy::ShuffledCompleteSweeps));
    EXPECT_NE(gaussianSplatPhotoSweepPermutation(33, 77, 0, 0, Policy::ShuffledCompleteSweeps),
              gaussianSplatPhotoSweepPermutation(33, 78, 0, 0, Policy::ShuffledCompleteSweeps));
    EXPECT_EQ(failure([] { gaussianSplatPhotoSweepPermutation(0, 1, 0, 0, Policy::ShuffledCompleteSweeps); }),
              "photo_count > 0U && validPolicy(policy)");
    EXPECT_EQ(failure([] { gaussianSplatPhotoSweepPermutation(4, 1, 0, 0, static_cast<Policy>(3)); }),
              "photo_count > 0U && validPolicy(policy)");
}

TEST(GaussianSplatPhotoOrder, AddressesAndUpdatesPerPass) {
    const std::pair<std::uint32_t, std::uint32_t> half[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {2, 0}};
    for (std::uint32_t i = 0; i < 6; ++i) {
        const auto address = gaussianSplatPhotoIterationAddress(5, i, Policy::AlternatingParityHalfSweeps);
        EXPECT_EQ(address.sweep, half[i].first) << i;
        EXPECT_EQ(address.offset, half[i].second) << i;
    }
    const auto full = gaussianSplatPhotoIterationAddress(5, 13, Policy::PairedEvenThenOddCompleteSweeps);
    EXPECT_EQ(full.sweep, 2U);
    EXPECT_EQ(full.offset, 3U);
    // One photo: the even half sweep is empty, every update lands in the odd one.
    for (std::uint32_t i = 0; i < 4; ++i) {
        const auto single = gaussianSplatPhotoIterationAddress(1, i, Policy::AlternatingParityHalfSweeps);
        EXPECT_EQ(single.sweep, 2U * i + 1U);
        EXPECT_EQ(single.offset, 0U);
    }
    EXPECT_EQ(gaussianSplatPhotoUpdatesForPasses(5, 3, Policy::AlternatingParityHalfSweeps), 7U);
    EXPECT_EQ(gaussianSplatPhotoUpdatesForPasses(5, 4, Policy::AlternatingParityHalfSweeps), 10U);
    EXPECT_EQ(gaussianSplatPhotoUpdatesForPasses(5, 3, Policy::ShuffledCompleteSweeps), 15U);
    EXPECT_EQ(failure([] { gaussianSplatPhotoUpdatesForPasses(0, 3, Policy::ShuffledCompleteSweeps); }),
              "photo_count > 0U && photo_passes > 0U");
    EXPECT_EQ(failure([] { gaussianSplatPhotoUpdatesForPasses(65536, 65536, Policy::ShuffledCompleteSweeps); }),
              "updates <= std::numeric_limits<std::uint32_t>::max()");
    EXPECT_EQ(failure([] { gaussianSplatPhotoIterationAddress(0, 3, Policy::ShuffledCompleteSweeps); }),
              "photo_count > 0U");
}

// The photo of update i of a phase, straight from the rule.
std::uint64_t photoOfUpdate(std::uint32_t n, std::uint32_t i, std::uint64_t seed, Policy policy, bool shuffle) {
    if (!shuffle || n == 1U) {
        return i % n;
    }
    const auto address = gaussianSplatPhotoIterationAddress(n, i, policy);
    return gaussianSplatPhotoSweepPermutation(n, seed, 0, address.sweep, policy).at(address.offset);
}

TEST(GaussianSplatPhotoOrder, RequestPlanFollowsTheRulePhaseByPhase) {
    const std::vector<std::uint32_t> phases{23, 1, 17};
    for (const std::uint32_t n : {1U, 5U, 6U}) {
        for (const Policy policy : {Policy::ShuffledCompleteSweeps, Policy::PairedEvenThenOddCompleteSweeps,
                                    Policy::AlternatingParityHalfSweeps}) {
            for (const bool shuffle : {false, true}) {
                const std::vector<std::uint64_t> plan =
                    gaussianSplatTrainingTargetRequestPlan(n, phases, 2391, policy, shuffle);
                ASSERT_EQ(plan.size(), 41U);
                std::size_t at = 0;
                for (const std::uint32_t count : phases) {
                    for (std::uint32_t i = 0; i < count; ++i, ++at) {
                        EXPECT_EQ(plan[at], photoOfUpdate(n, i, 2391, policy, shuffle))
                            << n << " " << static_cast<int>(policy) << " " << shuffle << " at " << at;
                    }
                }
            }
        }
    }
    // Full sweeps visit every photo once per sweep.
    const std::vector<std::uint32_t> one{30};
    const auto plan = gaussianSplatTrainingTargetRequestPlan(10, one, 5, Policy::ShuffledCompleteSweeps, true);
    for (std::size_t sweep = 0; sweep < 3; ++sweep) {
        std::vector<std::uint64_t> photos(plan.begin() + sweep * 10, plan.begin() + sweep * 10 + 10);
        std::sort(photos.begin(), photos.end());
        for (std::uint64_t k = 0; k < 10; ++k) {
            EXPECT_EQ(photos[k], k);
        }
    }
    const std::vector<std::uint32_t> with_zero{4, 0};
    EXPECT_EQ(failure([&] {
                  gaussianSplatTrainingTargetRequestPlan(3, with_zero, 1, Policy::ShuffledCompleteSweeps, true);
              }),
              "count > 0U && total <= std::numeric_limits<std::uint64_t>::max() - count");
    EXPECT_EQ(failure([] {
                  gaussianSplatTrainingTargetRequestPlan(3, {}, 1, Policy::ShuffledCompleteSweeps, true);
              }),
              "photo_count > 0U && !phase_iterations.empty()");
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting
