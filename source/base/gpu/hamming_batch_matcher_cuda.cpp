#include "base/gpu/hamming_batch_matcher_cuda.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>

#include "base/gpu/hamming_batch_cuda_kernels.h"
#include "base/gpu/hamming_cuda_workspaces.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/gpu/hamming_ratio_policy.h"
#include "base/rassert/rassert.h"

namespace kestrivan::base::gpu {
namespace {

bool passesRatio(const Top2Match& top2, double ratio_test) {
    return top2.best_index >= 0 && top2.second_distance != INT_MAX &&
           passesHammingRatioTest(top2.best_distance, top2.second_distance, ratio_test);
}

// Frees the thread's batch buffers when the call sized them itself, on every
// path out, thrown checks included.
class CallBatchBuffers {
public:
    explicit CallBatchBuffers(bool owned) : owned_(owned) {}
    ~CallBatchBuffers() {
        if (owned_) {
            releaseBatchWorkspace();
        }
    }
    CallBatchBuffers(const CallBatchBuffers&) = delete;
    CallBatchBuffers& operator=(const CallBatchBuffers&) = delete;

private:
    bool owned_;
};

}  // namespace

HammingBatchCapacities planHammingBatchCapacities(const BinaryDescriptorView* descriptor_sets,
                                                  std::size_t descriptor_set_count, const HammingBatchJob* jobs,
                                                  std::size_t job_count, const HammingMatchConfig& config) {
    RASSERT(job_count > 0U, "CUDA Hamming batch request is empty");
    RASSERT(descriptor_set_count > 0U && descriptor_sets != nullptr, "CUDA Hamming batch descriptor sets are null");
    RASSERT(jobs != nullptr, "CUDA Hamming batch jobs are null");
    RASSERT(config.ratio_test > 0.0 && config.ratio_test <= 1.0 && std::isfinite(config.ratio_test),
            "CUDA Hamming batch ratio test is invalid");

    HammingBatchCapacities capacities;
    for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
        validateDescriptorView(descriptor_sets[set_index]);
    }
    int bit_count = descriptor_sets[0].bit_count;
    bool found_rows = false;
    for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
        if (descriptor_sets[set_index].descriptor_count == 0) {
            continue;
        }
        if (!found_rows) {
            bit_count = descriptor_sets[set_index].bit_count;
            found_rows = true;
        }
        RASSERT(bit_count == descriptor_sets[set_index].bit_count, "CUDA Hamming batch descriptor bit counts differ");
    }
    capacities.bit_count = bit_count;
    const std::size_t row_bytes = rowBytes(bit_count);

    std::uint64_t original_descriptor_bytes = 0;
    bool masked_candidates = false;
    for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
        const std::size_t count = descriptor_sets[set_index].descriptor_count;
        RASSERT(count <= std::numeric_limits<std::size_t>::max() / row_bytes &&
                    count * row_bytes <= std::numeric_limits<std::size_t>::max() - original_descriptor_bytes,
                "CUDA Hamming batch descriptor capacity overflows");
        original_descriptor_bytes += count * row_bytes;
        masked_candidates = masked_candidates || descriptor_sets[set_index].candidate_membership_masks != nullptr;
    }
    capacities.original_descriptor_bytes = original_descriptor_bytes;
    capacities.masked_candidates = masked_candidates;

    const CudaBatchScopeState scope = currentCudaBatchScopeState();
    if (masked_candidates && scope.active && scope.descriptor_plan_prepared) {
        capacities.candidate_index_capacity = scope.maximum_candidate_indices;
        capacities.candidate_range_count = scope.maximum_candidate_ranges;
    } else if (masked_candidates) {
        std::vector<std::uint64_t> membership_signatures;
        for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
            const BinaryDescriptorView& set = descriptor_sets[set_index];
            if (set.candidate_membership_masks != nullptr) {
                membership_signatures.insert(membership_signatures.end(), set.candidate_membership_masks,
                                             set.candidate_membership_masks + set.descriptor_count);
            }
        }
        std::sort(membership_signatures.begin(), membership_signatures.end());
        membership_signatures.erase(std::unique(membership_signatures.begin(), membership_signatures.end()),
                                    membership_signatures.end());
        RASSERT(scope.descriptor_plan_prepared ||
                    (!membership_signatures.empty() && membership_signatures.size() <= 128U),
                "CUDA masked Hamming signature count is invalid");
        RASSERT(descriptor_set_count <= std::numeric_limits<std::size_t>::max() / membership_signatures.size(),
                "CUDA masked Hamming candidate range capacity overflows");
        capacities.candidate_range_count = descriptor_set_count * membership_signatures.size();
        std::uint64_t required_candidate_indices = 0;
        for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
            const BinaryDescriptorView& set = descriptor_sets[set_index];
            // An image without descriptors needs no masks: it takes part in no
            // comparison, and its pairs come back empty.
            if (set.descriptor_count == 0) {
                continue;
            }
            RASSERT(set.candidate_membership_masks != nullptr, "CUDA masked Hamming requires masks on every set");
            for (const std::uint64_t signature : membership_signatures) {
                for (std::uint64_t row = 0; row < set.descriptor_count; ++row) {
                    if ((set.candidate_membership_masks[row] & signature) != 0U) {
                        RASSERT(required_candidate_indices < std::numeric_limits<std::size_t>::max(),
                                "CUDA masked Hamming candidate capacity overflows");
                        ++required_candidate_indices;
                    }
                }
            }
        }
        capacities.candidate_index_capacity = required_candidate_indices;
    }

    std::uint64_t total_dense_pair_count = 0;
    std::size_t total_forward_query_rows = 0;
    std::size_t total_reverse_query_rows = 0;
    std::size_t maximum_compact_reverse_rows = 0;
    for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
        RASSERT(jobs[job_index].query_set_index < descriptor_set_count &&
                    jobs[job_index].train_set_index < descriptor_set_count,
                "CUDA Hamming batch job descriptor set index out of bounds");
        const BinaryDescriptorView& query = descriptor_sets[jobs[job_index].query_set_index];
        const BinaryDescriptorView& train = descriptor_sets[jobs[job_index].train_set_index];
        RASSERT(query.bit_count == bit_count && train.bit_count == bit_count,
                "CUDA Hamming batch job bit count mismatch");
        RASSERT(query.descriptor_count == 0U ||
                    train.descriptor_count <= std::numeric_limits<std::uint64_t>::max() / query.descriptor_count,
                "CUDA Hamming batch dense pair count overflow");
        const std::uint64_t job_dense_pair_count = query.descriptor_count * train.descriptor_count;
        RASSERT(job_dense_pair_count <= std::numeric_limits<std::uint64_t>::max() - total_dense_pair_count,
                "CUDA Hamming batch total dense pair count overflow");
        total_dense_pair_count += job_dense_pair_count;
        RASSERT(query.descriptor_count <= std::numeric_limits<std::size_t>::max() - total_forward_query_rows &&
                    train.descriptor_count <= std::numeric_limits<std::size_t>::max() - total_reverse_query_rows &&
                    std::min(query.descriptor_count, train.descriptor_count) <=
                        std::numeric_limits<std::size_t>::max() - maximum_compact_reverse_rows,
                "CUDA Hamming batch query capacity overflows");
        total_forward_query_rows += query.descriptor_count;
        total_reverse_query_rows += train.descriptor_count;
        maximum_compact_reverse_rows += std::min(query.descriptor_count, train.descriptor_count);
    }
    capacities.total_dense_pairs = total_dense_pair_count;
    capacities.compact_reverse =
        config.bidirectional && !masked_candidates && total_dense_pair_count >= kCompactReverseDensePairs;
    std::uint64_t maximum_descriptor_bytes = original_descriptor_bytes;
    std::uint64_t maximum_query_rows = total_forward_query_rows;
    if (config.bidirectional && !capacities.compact_reverse) {
        RASSERT(total_reverse_query_rows <= std::numeric_limits<std::size_t>::max() - maximum_query_rows,
                "CUDA Hamming full reverse query capacity overflows");
        maximum_query_rows += total_reverse_query_rows;
    } else if (capacities.compact_reverse) {
        RASSERT(maximum_compact_reverse_rows <= std::numeric_limits<std::size_t>::max() / row_bytes &&
                    maximum_compact_reverse_rows * row_bytes <=
                        std::numeric_limits<std::size_t>::max() - maximum_descriptor_bytes,
                "CUDA Hamming compact reverse descriptor capacity overflows");
        maximum_descriptor_bytes += maximum_compact_reverse_rows * row_bytes;
        maximum_query_rows = std::max(total_forward_query_rows, maximum_compact_reverse_rows);
    }
    capacities.maximum_descriptor_bytes = maximum_descriptor_bytes;
    capacities.maximum_query_rows = maximum_query_rows;
    return capacities;
}

HammingBatchJobResult decodeHammingBatchJob(std::uint64_t query_rows, std::uint64_t train_rows,
                                            const std::vector<Top2Match>& forward,
                                            const std::vector<std::int32_t>* reverse_best,
                                            const HammingMatchConfig& config) {
    HammingBatchJobResult job;
    job.candidate_count = query_rows * train_rows;
    for (std::size_t row = 0; row < forward.size(); ++row) {
        const Top2Match& best = forward[row];
        const HammingMatch match{static_cast<std::int32_t>(row), best.best_index, best.best_distance};
        if (config.keep_forward_best && best.best_index >= 0) {
            job.forward_best.push_back(match);
        }
        if (!passesRatio(best, config.ratio_test)) {
            continue;
        }
        if (config.bidirectional) {
            job.ratio_matches.push_back(match);
            RASSERT(reverse_best != nullptr && best.best_index >= 0 &&
                        static_cast<std::size_t>(best.best_index) < reverse_best->size(),
                    "CUDA Hamming full reverse match index out of bounds");
            if ((*reverse_best)[static_cast<std::size_t>(best.best_index)] != static_cast<std::int32_t>(row)) {
                continue;
            }
        }
        job.matches.push_back(match);
    }
    return job;
}

CompactReversePlan planCompactReverse(const BinaryDescriptorView* descriptor_sets, std::size_t descriptor_set_count,
                                      const HammingBatchJob* jobs, std::size_t job_count,
                                      const std::vector<std::vector<Top2Match>>& forward, int bit_count,
                                      double ratio_test) {
    const std::size_t row_bytes = rowBytes(bit_count);
    CompactReversePlan plan;
    plan.train_to_compact.resize(job_count);
    plan.compact_bytes.resize(job_count);
    plan.compact_masks.resize(job_count);
    plan.compact_rows.assign(job_count, 0U);
    for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
        RASSERT(job_index < forward.size(), "CUDA Hamming compact reverse forward index out of bounds");
        const BinaryDescriptorView& train = descriptor_sets[jobs[job_index].train_set_index];
        std::vector<std::int32_t>& train_to_compact = plan.train_to_compact[job_index];
        train_to_compact.assign(static_cast<std::size_t>(train.descriptor_count), -1);
        for (const Top2Match& best : forward[job_index]) {
            if (!passesRatio(best, ratio_test)) {
                continue;
            }
            RASSERT(static_cast<std::size_t>(best.best_index) < train.descriptor_count,
                    "CUDA Hamming compact reverse train index out of bounds");
            std::int32_t& compact = train_to_compact[static_cast<std::size_t>(best.best_index)];
            if (compact != -1) {
                continue;  // a train row is compared once, however many queries chose it
            }
            RASSERT(plan.compact_rows[job_index] <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
                    "CUDA Hamming compact reverse index exceeds int");
            compact = static_cast<std::int32_t>(plan.compact_rows[job_index]++);
            const std::uint8_t* row = train.packed_bytes + static_cast<std::size_t>(best.best_index) * row_bytes;
            plan.compact_bytes[job_index].insert(plan.compact_bytes[job_index].end(), row, row + row_bytes);
            if (train.candidate_membership_masks != nullptr) {
                plan.compact_masks[job_index].push_back(
                    train.candidate_membership_masks[static_cast<std::size_t>(best.best_index)]);
            }
        }
    }
    // The compact rows of each job become one more set, matched against the
    // job's query set. Moving the plan keeps the inner vectors' storage, so
    // the views stay valid.
    plan.sets.assign(descriptor_sets, descriptor_sets + descriptor_set_count);
    for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
        if (plan.compact_rows[job_index] == 0) {
            continue;
        }
        plan.sets.push_back(BinaryDescriptorView{
            plan.compact_bytes[job_index].data(), plan.compact_rows[job_index], bit_count,
            plan.compact_masks[job_index].empty() ? nullptr : plan.compact_masks[job_index].data()});
        plan.reverse_jobs.push_back(HammingBatchJob{plan.sets.size() - 1, jobs[job_index].query_set_index});
        plan.reverse_job_to_forward_job.push_back(job_index);
    }
    return plan;
}

std::vector<std::vector<std::int32_t>> compactReverseBest(const CompactReversePlan& plan,
                                                          const std::vector<std::vector<Top2Match>>& reverse) {
    RASSERT(reverse.size() == plan.reverse_job_to_forward_job.size(),
            "CUDA Hamming compact reverse result count mismatch");
    std::vector<std::vector<std::int32_t>> compact_best(plan.train_to_compact.size());
    for (std::size_t r = 0; r < reverse.size(); ++r) {
        for (const Top2Match& back : reverse[r]) {
            compact_best[plan.reverse_job_to_forward_job[r]].push_back(back.best_index);
        }
    }
    std::vector<std::vector<std::int32_t>> best(plan.train_to_compact.size());
    for (std::size_t job_index = 0; job_index < best.size(); ++job_index) {
        const std::vector<std::int32_t>& train_to_compact = plan.train_to_compact[job_index];
        best[job_index].assign(train_to_compact.size(), -1);
        for (std::size_t t = 0; t < train_to_compact.size(); ++t) {
            const std::int32_t c = train_to_compact[t];
            if (c >= 0 && static_cast<std::size_t>(c) < compact_best[job_index].size()) {
                best[job_index][t] = compact_best[job_index][static_cast<std::size_t>(c)];
            }
        }
    }
    return best;
}

HammingBatchResult matchBinaryDescriptorBatchCuda(const BinaryDescriptorView* descriptor_sets,
                                                  std::size_t descriptor_set_count, const HammingBatchJob* jobs,
                                                  std::size_t job_count, const HammingMatchConfig& config) {
    const HammingBatchCapacities capacities =
        planHammingBatchCapacities(descriptor_sets, descriptor_set_count, jobs, job_count, config);
    const int bit_count = capacities.bit_count;
    HammingBatchResult result;
    result.backend = "cuda_hamming_batch_" + std::to_string(bit_count);
    const CudaBatchScopeState scope = currentCudaBatchScopeState();
    std::cout << "[cuda-hamming-batch] preallocation"
              << " original_descriptor_bytes=" << capacities.original_descriptor_bytes
              << " maximum_descriptor_bytes=" << capacities.maximum_descriptor_bytes
              << " maximum_query_rows=" << capacities.maximum_query_rows
              << " compact_reverse=" << (capacities.compact_reverse ? 1 : 0)
              << " masked_candidates=" << (capacities.masked_candidates ? 1 : 0)
              << " candidate_index_capacity=" << capacities.candidate_index_capacity
              << " total_dense_pairs=" << capacities.total_dense_pairs
              << " retained_workspace=" << (scope.active ? 1 : 0) << "\n";

    CallBatchBuffers call_buffers(!scope.active);
    if (!scope.active) {
        if (!ensureBatchWorkspaceCapacity(capacities.maximum_descriptor_bytes, capacities.maximum_query_rows,
                                          capacities.candidate_index_capacity, capacities.candidate_range_count,
                                          &result.error)) {
            return result;
        }
    } else if (scope.maximum_descriptor_bytes < capacities.maximum_descriptor_bytes ||
               scope.maximum_query_rows < capacities.maximum_query_rows ||
               scope.maximum_candidate_indices < capacities.candidate_index_capacity ||
               scope.maximum_candidate_ranges < capacities.candidate_range_count) {
        result.error = "CUDA Hamming retained batch workspace capacity is insufficient";
        return result;
    }

    if (capacities.masked_candidates && config.bidirectional && !config.keep_forward_best) {
        std::vector<std::vector<CompactedBasicMatch>> compacted;
        if (!computeCompactedBasicMatchesCuda(descriptor_sets, descriptor_set_count, jobs, job_count, bit_count,
                                              &compacted, config.ratio_test, &result.error)) {
            return result;
        }
        RASSERT(compacted.size() == job_count, "CUDA compact Basic job count mismatch");
        result.executed = true;
        result.jobs.resize(job_count);
        for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
            const BinaryDescriptorView& query = descriptor_sets[jobs[job_index].query_set_index];
            const BinaryDescriptorView& train = descriptor_sets[jobs[job_index].train_set_index];
            HammingBatchJobResult& job = result.jobs[job_index];
            job.candidate_count = query.descriptor_count * train.descriptor_count;
            for (const CompactedBasicMatch& match : compacted[job_index]) {
                RASSERT(match.query_index >= 0 && match.train_index >= 0 &&
                            static_cast<std::size_t>(match.query_index) < query.descriptor_count &&
                            static_cast<std::size_t>(match.train_index) < train.descriptor_count,
                        "CUDA compact Basic match index out of bounds");
                const HammingMatch accepted{match.query_index, match.train_index, match.distance};
                job.ratio_matches.push_back(accepted);
                if (match.mutual) {
                    job.matches.push_back(accepted);
                }
            }
        }
        return result;
    }

    const bool full_reverse = config.bidirectional && !capacities.compact_reverse;
    std::vector<std::vector<Top2Match>> forward;
    std::vector<std::vector<Top2Match>> reverse;
    if (!computeBatchTop2Cuda(descriptor_sets, descriptor_set_count, jobs, job_count, bit_count, full_reverse,
                              &forward, full_reverse ? &reverse : nullptr, &result.error)) {
        return result;
    }
    // Per job and train row: the best query row of the reverse direction.
    std::vector<std::vector<std::int32_t>> reverse_best(job_count);
    if (full_reverse) {
        for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
            RASSERT(job_index < reverse.size(), "CUDA Hamming batch reverse result index out of bounds");
            for (const Top2Match& back : reverse[job_index]) {
                reverse_best[job_index].push_back(back.best_index);
            }
        }
    } else if (capacities.compact_reverse) {
        const CompactReversePlan plan = planCompactReverse(descriptor_sets, descriptor_set_count, jobs, job_count,
                                                           forward, bit_count, config.ratio_test);
        std::vector<std::vector<Top2Match>> compact_reverse;
        if (!plan.reverse_jobs.empty() &&
            !computeBatchTop2Cuda(plan.sets.data(), plan.sets.size(), plan.reverse_jobs.data(),
                                  plan.reverse_jobs.size(), bit_count, false, &compact_reverse, nullptr,
                                  &result.error)) {
            return result;
        }
        reverse_best = compactReverseBest(plan, compact_reverse);
    }
    result.executed = true;
    result.jobs.resize(job_count);
    for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
        RASSERT(job_index < forward.size(), "CUDA Hamming batch forward result index out of bounds");
        const BinaryDescriptorView& query = descriptor_sets[jobs[job_index].query_set_index];
        const BinaryDescriptorView& train = descriptor_sets[jobs[job_index].train_set_index];
        result.jobs[job_index] = decodeHammingBatchJob(query.descriptor_count, train.descriptor_count,
                                                       forward[job_index],
                                                       config.bidirectional ? &reverse_best[job_index] : nullptr,
                                                       config);
    }
    return result;
}

}  // namespace kestrivan::base::gpu
