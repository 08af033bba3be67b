#include "algorithms/gaussian_splatting/trainer/pup_3dgs_policy.h"

#include <omp.h>

#include <Eigen/Core>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

constexpr std::array<std::array<int, 2>, kPupFisherUpperTriangleLanes> kLaneEntries{{
    {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5},
    {2, 2}, {2, 3}, {2, 4}, {2, 5}, {3, 3}, {3, 4}, {3, 5}, {4, 4}, {4, 5}, {5, 5},
}};

bool policyKnown(PupLogDetPolicy policy) {
    return policy == PupLogDetPolicy::OfficialSvdNoFloor || policy == PupLogDetPolicy::RegularizedSvd ||
           policy == PupLogDetPolicy::SingularOnlySvdFloor;
}

// Counters and extremes of one worker, merged once at the end.
struct Tally {
    std::uint64_t finite = 0;
    std::uint64_t non_finite_lanes = 0;
    std::uint64_t singular = 0;
    std::uint64_t non_finite_scores = 0;
    float score_min = std::numeric_limits<float>::infinity();
    float score_max = -std::numeric_limits<float>::infinity();
    float singular_min_positive = std::numeric_limits<float>::infinity();
    float singular_max = 0.0F;
};

void scoreRow(const float* lanes, PupLogDetPolicy policy, float relative_floor, float absolute_floor, float& score,
              Tally& tally) {
    bool lanes_finite = true;
    for (std::size_t k = 0; k < kPupFisherUpperTriangleLanes; ++k) {
        if (!std::isfinite(lanes[k])) {
            ++tally.non_finite_lanes;
            lanes_finite = false;
        }
    }
    if (!lanes_finite) {
        ++tally.non_finite_scores;
        return;
    }
    Eigen::Matrix<float, 6, 6> fisher;
    for (std::size_t k = 0; k < kPupFisherUpperTriangleLanes; ++k) {
        fisher(kLaneEntries[k][0], kLaneEntries[k][1]) = lanes[k];
        fisher(kLaneEntries[k][1], kLaneEntries[k][0]) = lanes[k];
    }
    // The scores are defined by this routine's singular values to the last
    // bit, so no other decomposition stands in for it.
    const Eigen::JacobiSVD<Eigen::Matrix<float, 6, 6>> svd(fisher);
    const Eigen::Matrix<float, 6, 1>& sigma = svd.singularValues();
    const float trace = ((fisher(5, 5) + fisher(4, 4)) + fisher(3, 3)) + ((fisher(2, 2) + fisher(1, 1)) + fisher(0, 0));
    const float floor = std::max(relative_floor * std::max(0.0F, trace / 6.0F), absolute_floor);
    float sum = 0.0F;
    bool singular = false;
    for (int i = 0; i < 6; ++i) {
        const float s = sigma(i);
        const bool finite = std::isfinite(s);
        if (finite) {
            tally.singular_max = std::max(s, tally.singular_max);
            if (s > 0.0F) {
                tally.singular_min_positive = std::min(tally.singular_min_positive, s);
            }
        }
        float value = 0.0F;
        bool rejected = false;
        if (finite && s > 0.0F) {
            value = policy == PupLogDetPolicy::RegularizedSvd ? std::max(s, floor) : s;
        } else {
            singular = true;
            if (policy == PupLogDetPolicy::RegularizedSvd) {
                value = std::isnan(s) ? s : std::max(floor, s);
            } else if (policy == PupLogDetPolicy::SingularOnlySvdFloor && s == 0.0F) {
                value = floor;
            } else {
                rejected = true;
            }
        }
        if (rejected || !(std::isfinite(value) && value > 0.0F)) {
            tally.singular += singular ? 1 : 0;
            ++tally.non_finite_scores;
            return;
        }
        sum += std::log(value);
    }
    tally.singular += singular ? 1 : 0;
    if (std::isfinite(sum)) {
        score = sum;
        ++tally.finite;
        tally.score_min = std::min(tally.score_min, sum);
        tally.score_max = std::max(tally.score_max, sum);
    } else {
        ++tally.non_finite_scores;
    }
}

}  // namespace

PupLogDetScoreResult computePupLogDetScores(std::span<const float> fisher_upper, std::uint64_t splat_count,
                                            PupLogDetPolicy policy, float relative_singular_value_floor,
                                            float absolute_singular_value_floor) {
    RASSERT(splat_count > 0U &&
                splat_count <= std::numeric_limits<std::size_t>::max() / kPupFisherUpperTriangleLanes &&
                fisher_upper.size() == splat_count * kPupFisherUpperTriangleLanes,
            splat_count, fisher_upper.size());
    RASSERT(policyKnown(policy) && std::isfinite(relative_singular_value_floor) &&
                relative_singular_value_floor > 0.0F && std::isfinite(absolute_singular_value_floor) &&
                absolute_singular_value_floor > 0.0F,
            static_cast<std::uint32_t>(policy), relative_singular_value_floor, absolute_singular_value_floor);

    PupLogDetScoreResult result;
    result.splat_count = splat_count;
    result.scores.assign(static_cast<std::size_t>(splat_count), -std::numeric_limits<float>::infinity());
    Tally total;
    const auto n = static_cast<std::size_t>(splat_count);
    std::uint32_t workers = 1;
#pragma omp parallel
    {
        const auto threads = static_cast<std::size_t>(omp_get_num_threads());
        const auto t = static_cast<std::size_t>(omp_get_thread_num());
        // Contiguous blocks in thread order: n / T rows, one more for the
        // first n mod T threads.
        const std::size_t base = n / threads;
        const std::size_t extra = n % threads;
        const std::size_t begin = t * base + std::min(t, extra);
        const std::size_t end = begin + base + (t < extra ? 1 : 0);
#pragma omp single nowait
        workers = static_cast<std::uint32_t>(std::max<std::size_t>(1, threads));
        Tally mine;
        for (std::size_t row = begin; row < end; ++row) {
            scoreRow(fisher_upper.data() + row * kPupFisherUpperTriangleLanes, policy, relative_singular_value_floor,
                     absolute_singular_value_floor, result.scores[row], mine);
        }
#pragma omp barrier
#pragma omp critical(kestrivan_pup_log_det_merge)
        {
            total.finite += mine.finite;
            total.non_finite_lanes += mine.non_finite_lanes;
            total.singular += mine.singular;
            total.non_finite_scores += mine.non_finite_scores;
            total.score_min = std::min(total.score_min, mine.score_min);
            total.score_max = std::max(total.score_max, mine.score_max);
            total.singular_min_positive = std::min(total.singular_min_positive, mine.singular_min_positive);
            total.singular_max = std::max(total.singular_max, mine.singular_max);
        }
    }
    PupLogDetStatistics& statistics = result.statistics;
    statistics.finite_score_count = total.finite;
    statistics.non_finite_fisher_value_count = total.non_finite_lanes;
    statistics.singular_block_count = total.singular;
    statistics.non_finite_score_count = total.non_finite_scores;
    statistics.worker_count = workers;
    statistics.score_min = total.finite == 0 ? 0.0F : total.score_min;
    statistics.score_max = total.finite == 0 ? 0.0F : total.score_max;
    statistics.singular_min_positive = std::isfinite(total.singular_min_positive) ? total.singular_min_positive : 0.0F;
    statistics.singular_max = total.singular_max;
    return result;
}

std::uint32_t pupContextMinimumTargetSplats(std::uint32_t source_splats) {
    RASSERT(source_splats >= 2U, source_splats);
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(source_splats) * 5U + 99U) / 100U);
}

PupSimplificationPlan makePupSimplificationPlan(std::uint32_t source_splats, std::uint32_t exact_target_splats,
                                                std::uint32_t total_photo_passes) {
    PupSimplificationPlan plan;
    if (source_splats <= 1U || total_photo_passes <= 3U ||
        exact_target_splats < pupContextMinimumTargetSplats(source_splats) || exact_target_splats >= source_splats) {
        return plan;
    }
    const auto intermediate = static_cast<std::uint32_t>((static_cast<std::uint64_t>(source_splats) * 20U + 99U) / 100U);
    if (exact_target_splats >= intermediate) {
        plan.stage_count = 1;
        plan.stages[0] = {exact_target_splats, total_photo_passes};
    } else {
        plan.stage_count = 2;
        plan.stages[0] = {intermediate, total_photo_passes / 2U};
        plan.stages[1] = {exact_target_splats, total_photo_passes - total_photo_passes / 2U};
    }
    plan.source_splats = source_splats;
    plan.exact_target_splats = exact_target_splats;
    plan.total_photo_passes = total_photo_passes;
    plan.valid = true;
    return plan;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
