#include "algorithms/sfm/calibration_group_scout_trials.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "algorithms/sfm/calibration_group_scout_coarse_trial.h"
#include "algorithms/sfm/calibration_group_scout_shadow_trial.h"
#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr double kSameScaleTolerance = 1e-12;

bool shadowRanked(const EquidistantCalibrationCandidateReport& report, std::int32_t support_floor) {
    return report.baseline ||
           (report.seed_success && report.unified_micro_attempted && std::isfinite(report.shadow_p95_px) &&
            report.shadow_p95_px >= 0.0 && report.seed_validated_points >= support_floor);
}

std::vector<const EquidistantCalibrationCandidateReport*> rankedReports(
    const std::vector<EquidistantCalibrationCandidateReport>& reports,
    std::int32_t support_floor,
    bool dense_only) {
    std::vector<const EquidistantCalibrationCandidateReport*> ranked;
    for (const EquidistantCalibrationCandidateReport& report : reports) {
        if ((!dense_only || report.unified_dense_shortlisted) && shadowRanked(report, support_floor)) {
            ranked.push_back(&report);
        }
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto* a, const auto* b) { return scoutRankingBefore(*a, *b); });
    return ranked;
}

}  // namespace

std::vector<std::int32_t> calibrationScoutDenseShortlist(
    const std::vector<const EquidistantCalibrationCandidateReport*>& eligible,
    const EquidistantCalibrationCandidateReport& baseline,
    std::size_t maximum_candidates,
    std::int32_t forced_candidate_id,
    std::size_t candidate_count) {
    std::vector<std::int32_t> shortlist{baseline.candidate_id};
    if (forced_candidate_id >= 0) {
        RASSERT(static_cast<std::size_t>(forced_candidate_id) < candidate_count, forced_candidate_id,
                candidate_count);
        if (forced_candidate_id != baseline.candidate_id) {
            shortlist.push_back(forced_candidate_id);
        }
        return shortlist;
    }
    // Distinct focal scales first: the dense stage should compare focal
    // lengths before it compares radial terms of one focal length.
    std::vector<double> scales{baseline.focal_scale};
    for (const EquidistantCalibrationCandidateReport* report : eligible) {
        if (shortlist.size() >= maximum_candidates) {
            break;
        }
        if (report->baseline) {
            continue;
        }
        const bool seen = std::any_of(scales.begin(), scales.end(), [report](double scale) {
            return std::abs(scale - report->focal_scale) <= kSameScaleTolerance;
        });
        if (!seen) {
            shortlist.push_back(report->candidate_id);
            scales.push_back(report->focal_scale);
        }
    }
    for (const EquidistantCalibrationCandidateReport* report : eligible) {
        if (shortlist.size() >= maximum_candidates) {
            break;
        }
        if (std::find(shortlist.begin(), shortlist.end(), report->candidate_id) == shortlist.end()) {
            shortlist.push_back(report->candidate_id);
        }
    }
    return shortlist;
}

CalibrationScoutDenseBudget calibrationScoutDenseBudget(std::size_t finalists, std::int32_t total_thread_budget) {
    CalibrationScoutDenseBudget budget;
    const auto size = static_cast<std::int64_t>(finalists);
    budget.dense_workers = static_cast<std::int32_t>(std::min<std::int64_t>(size, total_thread_budget));
    budget.dense_threads_per_finalist =
        size > 0 ? std::max<std::int32_t>(1, static_cast<std::int32_t>(total_thread_budget / size)) : 0;
    RASSERT(budget.dense_workers >= 1 && budget.dense_threads_per_finalist >= 1, total_thread_budget, finalists,
            budget.dense_workers, budget.dense_threads_per_finalist);
    return budget;
}

std::vector<std::int32_t> runCalibrationScoutTrials(CalibrationScoutContext& context) {
    EquidistantCalibrationScoutResult& result = *context.result;
    const EquidistantCalibrationScoutConfig& config = *context.config;
    const std::size_t candidate_count = context.trials.size();

    // Coarse candidate jobs.
    result.candidates.assign(candidate_count, EquidistantCalibrationCandidateReport{});
    context.trial_seeds.assign(candidate_count, CalibrationScoutSeed{});
    context.trial_keypoints = KeypointMap{};
    context.trial_keypoints.map = context.keypoints->map;
    result.coarse_inner_threads = 1;
    result.clean_replay_thread_budget = config.enable_clean_transfer_replay ? config.clean_replay_total_thread_budget : 0;
    {
        const ScopedConcurrentSfmLogging concurrent_lines;
        result.coarse_candidate_workers = runBoundedIndexedOpenMpJobs(
            candidate_count, config.coarse_candidate_workers,
            [&context](std::size_t n) { runCoarseCalibrationCandidateTrial(context, n); });
    }

    // Unified micro shadows, on as many workers as the coarse jobs had.
    context.candidate_states.assign(candidate_count, std::nullopt);
    {
        const int workers = static_cast<int>(std::min<std::size_t>(
            candidate_count, static_cast<std::size_t>(std::max(result.coarse_candidate_workers, 1))));
        const ScopedConcurrentSfmLogging concurrent_lines;
        runBoundedIndexedOpenMpJobs(candidate_count, std::max(workers, 1), [&context](std::size_t i) {
            const CalibrationScoutSeed& seed = context.trial_seeds[i];
            if (!seed.success || seed.seed_cameras.size() != 2U) {
                return;
            }
            std::vector<std::int32_t> domain{seed.image_a, seed.image_b};
            const std::vector<std::int32_t> probes =
                boundedIndependentProbeImages(context.result->shadow_image_ids, seed.image_a, seed.image_b,
                                              context.config->maximum_micro_probe_cameras);
            domain.insert(domain.end(), probes.begin(), probes.end());
            std::sort(domain.begin(), domain.end());
            domain.erase(std::unique(domain.begin(), domain.end()), domain.end());
            runCalibrationScoutShadowTrial(context, i, domain, false, -1, 1);
        });
    }

    // Eligible list and dense shortlist.
    const auto baseline = std::find_if(result.candidates.begin(), result.candidates.end(),
                                       [](const EquidistantCalibrationCandidateReport& r) { return r.baseline; });
    RASSERT(baseline != result.candidates.end(), result.candidates.size());
    const auto support_floor = static_cast<std::int32_t>(std::floor(0.8 * baseline->seed_validated_points));
    const std::vector<std::int32_t> shortlist = calibrationScoutDenseShortlist(
        rankedReports(result.candidates, support_floor, false), *baseline, config.maximum_dense_unified_candidates,
        config.diagnostic_forced_dense_candidate_id, candidate_count);
    const CalibrationScoutDenseBudget budget =
        calibrationScoutDenseBudget(shortlist.size(), config.dense_total_thread_budget);
    result.dense_workers = budget.dense_workers;
    result.dense_threads_per_finalist = budget.dense_threads_per_finalist;

    // Dense shadows: plain threads, so each finalist can open an OpenMP
    // team of its own without raising the nesting limit.
    {
        const ScopedConcurrentSfmLogging concurrent_lines;
        std::atomic<std::size_t> next_position{0};
        base::parallel::ExceptionDispatcher failure;
        const auto worker = [&]() {
            try {
                while (!failure.failed()) {
                    const std::size_t position = next_position.fetch_add(1);
                    if (position >= shortlist.size()) {
                        return;
                    }
                    const std::int32_t id = shortlist[position];
                    RASSERT(id >= 0 && static_cast<std::size_t>(id) < result.candidates.size(), id,
                            result.candidates.size(), position);
                    runCalibrationScoutShadowTrial(context, static_cast<std::size_t>(id), result.shadow_image_ids,
                                                   true, static_cast<std::int32_t>(position),
                                                   result.dense_threads_per_finalist);
                }
            } catch (...) {
                failure.dispatch();
            }
        };
        std::vector<std::thread> threads;
        threads.reserve(static_cast<std::size_t>(budget.dense_workers));
        for (std::int32_t t = 0; t < budget.dense_workers; ++t) {
            threads.emplace_back(worker);
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        failure.rethrowIfFailed();
    }

    // Dense ranking and coarse winner.
    const std::vector<const EquidistantCalibrationCandidateReport*> dense =
        rankedReports(result.candidates, support_floor, true);
    std::vector<std::int32_t> refinement;
    if (dense.empty()) {
        baseline->coarse_winner = true;
        return refinement;
    }
    const std::int32_t winner = dense.front()->candidate_id;
    result.candidates[static_cast<std::size_t>(winner)].coarse_winner = true;
    if (config.enable_focal_k1_refinement) {
        refinement.push_back(winner);  // one refinement per owner
    }
    return refinement;
}

}  // namespace kestrivan::algorithms::sfm
