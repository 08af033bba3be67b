// CUDA kernels of batched Hamming top-2 (one warp per query row), the
// compaction kernels of the basic path, and their host driver.

#include "base/gpu/hamming_batch_cuda_kernels.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <cuda_runtime.h>

#include "base/gpu/hamming_batch_top2.h"
#include "base/gpu/hamming_cuda_workspaces.h"
#include "base/gpu/hamming_descriptor_plan.h"
#include "base/gpu/hamming_matcher_cuda_kernels.h"
#include "base/gpu/hamming_ratio_policy.h"

namespace kestrivan::base::gpu {
namespace cuda_detail {
namespace {

constexpr unsigned int kBatchBlockThreads = 256;
constexpr unsigned int kWarpsPerBlock = 8;
constexpr unsigned int kWarpLanes = 32;
constexpr unsigned int kFullWarp = 0xFFFFFFFFU;

template <int W>
__device__ std::int32_t rowDistance(const std::uint32_t* words, std::uint32_t query_word, std::uint32_t train_word) {
    std::int32_t distance = 0;
    // Four words at a time.
#pragma unroll
    for (int w = 0; w < W; w += 4) {
        const uint4 q = *reinterpret_cast<const uint4*>(words + query_word + w);
        const uint4 t = *reinterpret_cast<const uint4*>(words + train_word + w);
        distance += __popc(q.x ^ t.x) + __popc(q.y ^ t.y) + __popc(q.z ^ t.z) + __popc(q.w ^ t.w);
    }
    return distance;
}

// Folds the 32 lanes' partial top-2s; lane 0 ends with the warp's result.
__device__ LaneTop2 warpMergeTop2(LaneTop2 top2) {
    for (int offset = 16; offset > 0; offset /= 2) {
        LaneTop2 other;
        other.best_row = __shfl_down_sync(kFullWarp, top2.best_row, offset);
        other.best_distance = __shfl_down_sync(kFullWarp, top2.best_distance, offset);
        other.second_row = __shfl_down_sync(kFullWarp, top2.second_row, offset);
        other.second_distance = __shfl_down_sync(kFullWarp, top2.second_distance, offset);
        laneMerge(top2, other);
    }
    return top2;
}

template <int W>
__global__ void computeBatchTop2Kernel(const std::uint32_t* words, const std::uint32_t* candidate_indices,
                                       const DeviceBinaryBatchQuery* queries, std::uint32_t query_count,
                                       DeviceCompactTop2Match* output) {
    const std::uint32_t record = blockIdx.x * kWarpsPerBlock + threadIdx.x / kWarpLanes;
    const std::uint32_t lane = threadIdx.x % kWarpLanes;
    if (record >= query_count) {
        return;  // the whole warp leaves together
    }
    const DeviceBinaryBatchQuery query = queries[record];
    const std::uint32_t n = query.use_candidates != 0U ? query.candidate_count : query.train_count;
    LaneTop2 top2 = emptyLaneTop2();
    for (std::uint32_t i = lane; i < n; i += kWarpLanes) {
        const std::uint32_t row = query.use_candidates != 0U ? candidate_indices[query.candidate_offset + i] : i;
        const std::int32_t distance =
            rowDistance<W>(words, query.query_word_offset, query.train_word_offset + row * static_cast<std::uint32_t>(W));
        laneOfferRow(top2, static_cast<std::int32_t>(row), distance);
    }
    top2 = warpMergeTop2(top2);
    if (lane == 0) {
        output[record] = DeviceCompactTop2Match{top2.best_row, top2.best_distance, top2.second_distance};
    }
}

template <int W>
__global__ void computeRetainedMaskedBatchTop2Kernel(const std::uint32_t* words,
                                                     const std::uint32_t* candidate_indices,
                                                     const std::uint8_t* signature_indices,
                                                     const CandidateListRange* ranges,
                                                     const DeviceMaskedBatchJob* jobs, std::uint32_t job_count,
                                                     DeviceCompactTop2Match* output) {
    if (blockIdx.y >= job_count) {
        return;
    }
    const DeviceMaskedBatchJob job = jobs[blockIdx.y];
    const std::uint32_t q = blockIdx.x * kWarpsPerBlock + threadIdx.x / kWarpLanes;
    const std::uint32_t lane = threadIdx.x % kWarpLanes;
    if (q >= job.query_count) {
        return;
    }
    const CandidateListRange range = ranges[job.candidate_range_base + signature_indices[job.query_row_offset + q]];
    const std::uint32_t query_word = job.query_word_offset + q * static_cast<std::uint32_t>(W);
    LaneTop2 top2 = emptyLaneTop2();
    for (std::uint32_t i = lane; i < range.count; i += kWarpLanes) {
        const std::uint32_t row = candidate_indices[range.offset + i];
        laneOfferRow(top2, static_cast<std::int32_t>(row),
                     rowDistance<W>(words, query_word, job.train_word_offset + row * static_cast<std::uint32_t>(W)));
    }
    top2 = warpMergeTop2(top2);
    if (lane == 0) {
        output[job.output_offset + q] = DeviceCompactTop2Match{top2.best_row, top2.best_distance, top2.second_distance};
    }
}

__global__ void countCompactedBasicMatchesKernel(const DeviceCompactTop2Match* top2,
                                                 const DeviceBasicCompactJob* jobs, std::uint32_t job_count,
                                                 const std::uint32_t* thresholds, std::uint32_t maximum_distance,
                                                 std::uint32_t* counts) {
    if (blockIdx.y >= job_count) {
        return;
    }
    const DeviceBasicCompactJob job = jobs[blockIdx.y];
    const std::uint32_t q = threadIdx.x + kBatchBlockThreads * blockIdx.x;
    if (q >= job.query_count) {
        return;
    }
    const DeviceCompactTop2Match record = top2[job.forward_offset + q];
    if (compactSelectionPasses(record.best_index, record.best_distance, record.second_distance, thresholds,
                               maximum_distance)) {
        atomicAdd(counts + blockIdx.y, 1U);
    }
}

__global__ void prefixCompactedBasicMatchesKernel(DeviceBasicCompactJob* jobs, const std::uint32_t* counts,
                                                  std::uint32_t job_count, std::uint32_t* metadata) {
    std::uint32_t sum = 0;
    for (std::uint32_t j = 0; j < job_count; ++j) {
        jobs[j].output_offset = sum;
        if (counts[j] > 0xFFFFFFFFU - sum) {
            metadata[0] = 2U;
            metadata[1] = 0U;
            return;
        }
        sum += counts[j];
    }
    metadata[1] = sum;
}

__global__ void emitCompactedBasicMatchesKernel(const DeviceCompactTop2Match* top2,
                                                const DeviceBasicCompactJob* jobs, std::uint32_t job_count,
                                                const std::uint32_t* thresholds, std::uint32_t maximum_distance,
                                                std::uint32_t* write_counts, DeviceCompactedBasicMatch* matches) {
    if (blockIdx.y >= job_count) {
        return;
    }
    const DeviceBasicCompactJob job = jobs[blockIdx.y];
    const std::uint32_t q = threadIdx.x + kBatchBlockThreads * blockIdx.x;
    if (q >= job.query_count) {
        return;
    }
    const DeviceCompactTop2Match record = top2[job.forward_offset + q];
    if (!compactSelectionPasses(record.best_index, record.best_distance, record.second_distance, thresholds,
                                maximum_distance)) {
        return;
    }
    const std::uint32_t b = static_cast<std::uint32_t>(record.best_index);
    const DeviceCompactTop2Match back = top2[job.reverse_offset + b];
    const std::uint32_t slot = job.output_offset + atomicAdd(write_counts + blockIdx.y, 1U);
    matches[slot] = DeviceCompactedBasicMatch{q, b, static_cast<std::uint32_t>(record.best_distance),
                                              back.best_index == static_cast<std::int32_t>(q) ? 1U : 0U};
}

// Buffer order of the batch workspace.
enum BatchBuffer : std::size_t {
    kDescriptors,
    kCandidateIndices,
    kCandidateRanges,
    kSignatureIndices,
    kQueries,
    kOutput,
    kCompactJobs,
    kRatioThresholds,
    kCompactCounts,
    kCompactWriteCounts,
    kCompactMetadata,
    kCompactMatches,
};

bool failText(std::string* error, const char* text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

double millisecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

struct DirectionSlots {
    std::uint64_t forward_first = 0;
    std::uint64_t forward_count = 0;
    std::uint64_t reverse_first = 0;
    std::uint64_t reverse_count = 0;
};

template <int W>
void launchTop2(const CudaBatchBuffers& b, const BatchQueryPlan& queries) {
    const auto* words = static_cast<const std::uint32_t*>(b.buffers[kDescriptors].device);
    const auto* candidates = static_cast<const std::uint32_t*>(b.buffers[kCandidateIndices].device);
    auto* output = static_cast<DeviceCompactTop2Match*>(b.buffers[kOutput].device);
    if (queries.gpu_generated) {
        const dim3 grid(static_cast<unsigned int>((queries.largest_direction_rows + kWarpsPerBlock - 1) / kWarpsPerBlock),
                        static_cast<unsigned int>(queries.masked_jobs.size()), 1);
        computeRetainedMaskedBatchTop2Kernel<W><<<grid, kBatchBlockThreads>>>(
            words, candidates, static_cast<const std::uint8_t*>(b.buffers[kSignatureIndices].device),
            static_cast<const CandidateListRange*>(b.buffers[kCandidateRanges].device),
            static_cast<const DeviceMaskedBatchJob*>(b.buffers[kQueries].device),
            static_cast<std::uint32_t>(queries.masked_jobs.size()), output);
    } else {
        const dim3 grid(static_cast<unsigned int>((queries.total_query_rows + kWarpsPerBlock - 1) / kWarpsPerBlock), 1,
                        1);
        computeBatchTop2Kernel<W><<<grid, kBatchBlockThreads>>>(
            words, candidates, static_cast<const DeviceBinaryBatchQuery*>(b.buffers[kQueries].device),
            static_cast<std::uint32_t>(queries.total_query_rows), output);
    }
}

bool runBatchTop2(const BinaryDescriptorView* views, std::size_t set_count, const HammingBatchJob* jobs,
                  std::size_t job_count, int bit_count, bool with_reverse, double ratio_test,
                  std::vector<std::vector<Top2Match>>* forward, std::vector<std::vector<Top2Match>>* reverse,
                  std::vector<std::vector<CompactedBasicMatch>>* compacted, std::string* error) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const bool timing = std::getenv("KESTRIVAN_CUDA_HAMMING_TIMING") != nullptr;
    CudaBatchBuffers& buffers = threadBatchBuffers();

    CudaHammingDescriptorPlan fresh;
    const bool retained = buffers.retained_plan_uploaded;
    if (retained) {
        if (!planMatchesDescriptorSets(buffers.retained_plan, views, set_count, bit_count)) {
            return failText(error, "CUDA retained Hamming descriptor plan identity changed");
        }
    } else if (!buildDescriptorPlan(views, set_count, bit_count, fresh, error)) {
        return false;
    }
    const CudaHammingDescriptorPlan& plan = retained ? buffers.retained_plan : fresh;
    BatchQueryPlan queries;
    queries.gpu_generated = retained && plan.masked();
    std::vector<DirectionSlots> slots(job_count);
    for (std::size_t j = 0; j < job_count; ++j) {
        if (jobs[j].query_set_index >= set_count || jobs[j].train_set_index >= set_count) {
            return failText(error, "CUDA Hamming batch job descriptor index is invalid");
        }
        if (!appendJobQueries(plan, views, jobs[j].query_set_index, jobs[j].train_set_index, queries,
                              slots[j].forward_first, slots[j].forward_count, error)) {
            return false;
        }
        if (with_reverse && !appendJobQueries(plan, views, jobs[j].train_set_index, jobs[j].query_set_index, queries,
                                              slots[j].reverse_first, slots[j].reverse_count, error)) {
            return false;
        }
    }
    std::vector<DeviceBasicCompactJob> compact_jobs;
    std::uint64_t forward_sum = 0;
    std::uint64_t largest_forward = 0;
    if (compacted != nullptr) {
        if (!with_reverse || !(ratio_test > 0.0 && ratio_test <= 1.0 && std::isfinite(ratio_test))) {
            return failText(error, "CUDA compact Basic batch configuration is invalid");
        }
        for (const DirectionSlots& s : slots) {
            if (s.forward_first > 0xFFFFFFFFULL || s.forward_count > 0xFFFFFFFFULL || s.reverse_first > 0xFFFFFFFFULL) {
                return failText(error, "CUDA compact Basic metadata exceeds uint32");
            }
            compact_jobs.push_back({static_cast<std::uint32_t>(s.forward_first),
                                    static_cast<std::uint32_t>(s.forward_count),
                                    static_cast<std::uint32_t>(s.reverse_first), 0U});
            forward_sum += s.forward_count;
            largest_forward = std::max(largest_forward, s.forward_count);
        }
    }
    const Clock::time_point plan_end = Clock::now();
    if (forward != nullptr) {
        forward->assign(job_count, {});
    }
    if (with_reverse && reverse != nullptr) {
        reverse->assign(job_count, {});
    }
    if (compacted != nullptr) {
        compacted->assign(job_count, {});
    }
    if (queries.total_query_rows == 0) {
        return true;
    }
    const std::uint64_t records = queries.gpu_generated ? queries.masked_jobs.size() : queries.queries.size();
    const auto* b = buffers.buffers;
    bool fits = b[kDescriptors].capacity >= plan.packed_descriptors.size() &&
                b[kCandidateIndices].capacity >= 4U * plan.candidate_indices.size() &&
                b[kQueries].capacity >= 24U * records && b[kOutput].capacity >= 12U * queries.total_query_rows;
    if (compacted != nullptr) {
        fits = fits && b[kCompactJobs].capacity >= 16U * job_count && b[kCompactCounts].capacity >= 4U * job_count &&
               b[kCompactWriteCounts].capacity >= 4U * job_count && b[kCompactMatches].capacity >= 16U * forward_sum;
    }
    if (!fits) {
        return failText(error, "CUDA Hamming batch workspace was not conservatively preallocated");
    }
    if (!retained && (!checkedCopyToDevice(error, b[kDescriptors].device, plan.packed_descriptors.data(),
                                           plan.packed_descriptors.size(), "cudaMemcpy(batch_descriptors)") ||
                      !checkedCopyToDevice(error, b[kCandidateIndices].device, plan.candidate_indices.data(),
                                           plan.candidate_indices.size() * 4U,
                                           "cudaMemcpy(batch_candidate_indices)"))) {
        return false;
    }
    if (queries.gpu_generated ? !checkedCopyToDevice(error, b[kQueries].device, queries.masked_jobs.data(),
                                                     queries.masked_jobs.size() * 24U,
                                                     "cudaMemcpy(batch_masked_pair_jobs)")
                              : !checkedCopyToDevice(error, b[kQueries].device, queries.queries.data(),
                                                     queries.queries.size() * 24U, "cudaMemcpy(batch_queries)")) {
        return false;
    }
    const Clock::time_point upload_end = Clock::now();
    switch (bit_count / 32) {
        case 4:
            launchTop2<4>(buffers, queries);
            break;
        case 8:
            launchTop2<8>(buffers, queries);
            break;
        case 16:
            launchTop2<16>(buffers, queries);
            break;
        default:
            return failText(error, "unsupported CUDA Hamming batch descriptor word count");
    }
    if (!checkCudaCall(cudaGetLastError(), "computeBatchTop2Kernel launch", error) ||
        !checkCudaCall(cudaDeviceSynchronize(), "computeBatchTop2Kernel synchronize", error)) {
        return false;
    }
    const Clock::time_point kernel_end = Clock::now();

    if (compacted == nullptr) {
        std::vector<DeviceCompactTop2Match> output(static_cast<std::size_t>(queries.total_query_rows));
        if (!checkCudaCall(cudaMemcpy(output.data(), b[kOutput].device, output.size() * 12U, cudaMemcpyDeviceToHost),
                           "cudaMemcpy(batch_output)", error)) {
            return false;
        }
        const Clock::time_point readback_end = Clock::now();
        const auto fill = [&output](std::vector<Top2Match>& list, std::uint64_t first, std::uint64_t count) {
            list.resize(static_cast<std::size_t>(count));
            for (std::uint64_t i = 0; i < count; ++i) {
                const DeviceCompactTop2Match& r = output[first + i];
                list[i] = Top2Match{r.best_index, r.best_distance, r.second_distance};
            }
        };
        for (std::size_t j = 0; j < job_count; ++j) {
            fill((*forward)[j], slots[j].forward_first, slots[j].forward_count);
            if (with_reverse && reverse != nullptr) {
                fill((*reverse)[j], slots[j].reverse_first, slots[j].reverse_count);
            }
        }
        if (timing) {
            const Clock::time_point now = Clock::now();
            std::cerr << "cuda_hamming_dense_batch_timing jobs=" << job_count << " queries=" << queries.total_query_rows
                      << " masked=" << (plan.masked() ? 1 : 0)
                      << " expanded_descriptor_bytes=" << plan.packed_descriptors.size()
                      << " candidate_indices=" << plan.candidate_indices.size()
                      << " retained_plan=" << (retained ? 1 : 0) << " plan_ms=" << millisecondsBetween(start, plan_end)
                      << " upload_ms=" << millisecondsBetween(plan_end, upload_end)
                      << " kernel_ms=" << millisecondsBetween(upload_end, kernel_end)
                      << " readback_ms=" << millisecondsBetween(kernel_end, readback_end)
                      << " decode_ms=" << millisecondsBetween(readback_end, now)
                      << " total_ms=" << millisecondsBetween(start, now) << "\n";
        }
        return true;
    }

    const HammingRatioThresholds table = buildExactHammingRatioThresholds(bit_count, ratio_test);
    std::vector<std::uint32_t> thresholds(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        thresholds[i] = static_cast<std::uint32_t>(table[i]);
    }
    if (!checkedCopyToDevice(error, b[kCompactJobs].device, compact_jobs.data(), compact_jobs.size() * 16U,
                             "cudaMemcpy(batch_compact_jobs)") ||
        !checkedCopyToDevice(error, b[kRatioThresholds].device, thresholds.data(), thresholds.size() * 4U,
                             "cudaMemcpy(batch_ratio_thresholds)") ||
        !checkCudaCall(cudaMemset(b[kCompactCounts].device, 0, job_count * 4U), "cudaMemset(batch_compact_counts)",
                       error) ||
        !checkCudaCall(cudaMemset(b[kCompactWriteCounts].device, 0, job_count * 4U),
                       "cudaMemset(batch_compact_write_counts)", error) ||
        !checkCudaCall(cudaMemset(b[kCompactMetadata].device, 0, 8U), "cudaMemset(batch_compact_metadata)", error)) {
        return false;
    }
    const auto* top2 = static_cast<const DeviceCompactTop2Match*>(b[kOutput].device);
    auto* device_jobs = static_cast<DeviceBasicCompactJob*>(b[kCompactJobs].device);
    const auto* device_thresholds = static_cast<const std::uint32_t*>(b[kRatioThresholds].device);
    auto* counts = static_cast<std::uint32_t*>(b[kCompactCounts].device);
    auto* write_counts = static_cast<std::uint32_t*>(b[kCompactWriteCounts].device);
    auto* metadata = static_cast<std::uint32_t*>(b[kCompactMetadata].device);
    const auto maximum_distance = static_cast<std::uint32_t>(bit_count);
    const dim3 grid(static_cast<unsigned int>((largest_forward + kBatchBlockThreads - 1) / kBatchBlockThreads),
                    static_cast<unsigned int>(job_count), 1);
    if (grid.x != 0) {
        countCompactedBasicMatchesKernel<<<grid, kBatchBlockThreads>>>(top2, device_jobs,
                                                                       static_cast<std::uint32_t>(job_count),
                                                                       device_thresholds, maximum_distance, counts);
        if (!checkCudaCall(cudaGetLastError(), "countCompactedBasicMatchesKernel launch", error)) {
            return false;
        }
    }
    prefixCompactedBasicMatchesKernel<<<1, 1>>>(device_jobs, counts, static_cast<std::uint32_t>(job_count), metadata);
    if (!checkCudaCall(cudaGetLastError(), "prefixCompactedBasicMatchesKernel launch", error) ||
        !checkCudaCall(cudaDeviceSynchronize(), "prefixCompactedBasicMatchesKernel synchronize", error)) {
        return false;
    }
    std::uint32_t host_metadata[2] = {0U, 0U};
    if (!checkCudaCall(cudaMemcpy(host_metadata, metadata, 8U, cudaMemcpyDeviceToHost),
                       "cudaMemcpy(batch_compact_metadata)", error)) {
        return false;
    }
    if (host_metadata[0] != 0U) {
        return failText(error, "CUDA compact Basic GPU prefix exceeds uint32");
    }
    if (grid.x != 0) {
        emitCompactedBasicMatchesKernel<<<grid, kBatchBlockThreads>>>(
            top2, device_jobs, static_cast<std::uint32_t>(job_count), device_thresholds, maximum_distance,
            write_counts, static_cast<DeviceCompactedBasicMatch*>(b[kCompactMatches].device));
        if (!checkCudaCall(cudaGetLastError(), "emitCompactedBasicMatchesKernel launch", error) ||
            !checkCudaCall(cudaDeviceSynchronize(), "emitCompactedBasicMatchesKernel synchronize", error)) {
            return false;
        }
    }
    std::vector<DeviceBasicCompactJob> jobs_back(job_count);
    std::vector<std::uint32_t> counts_back(job_count);
    std::vector<std::uint32_t> writes_back(job_count);
    if (!checkCudaCall(cudaMemcpy(jobs_back.data(), device_jobs, job_count * 16U, cudaMemcpyDeviceToHost),
                       "cudaMemcpy(batch_compact_jobs_with_gpu_offsets)", error) ||
        !checkCudaCall(cudaMemcpy(counts_back.data(), counts, job_count * 4U, cudaMemcpyDeviceToHost),
                       "cudaMemcpy(batch_compact_counts)", error) ||
        !checkCudaCall(cudaMemcpy(writes_back.data(), write_counts, job_count * 4U, cudaMemcpyDeviceToHost),
                       "cudaMemcpy(batch_compact_write_counts)", error)) {
        return false;
    }
    if (counts_back != writes_back) {
        return failText(error, "CUDA compact Basic count/emit mismatch");
    }
    const std::uint32_t total = host_metadata[1];
    std::vector<DeviceCompactedBasicMatch> matches(total);
    if (total != 0U &&
        !checkCudaCall(cudaMemcpy(matches.data(), b[kCompactMatches].device, total * 16ULL, cudaMemcpyDeviceToHost),
                       "cudaMemcpy(batch_compact_matches)", error)) {
        return false;
    }
    for (std::size_t j = 0; j < job_count; ++j) {
        const std::uint64_t first = jobs_back[j].output_offset;
        const std::uint64_t count = counts_back[j];
        if (count > compact_jobs[j].query_count || first + count > total) {
            return failText(error, "CUDA compact Basic GPU prefix range is invalid");
        }
        std::vector<CompactedBasicMatch>& list = (*compacted)[j];
        for (std::uint64_t k = 0; k < count; ++k) {
            const DeviceCompactedBasicMatch& m = matches[first + k];
            list.push_back({static_cast<std::int32_t>(m.query_index), static_cast<std::int32_t>(m.train_index),
                            static_cast<std::int32_t>(m.distance), m.mutual != 0U});
        }
        // The atomics wrote in any order; each query row occurs at most once.
        std::sort(list.begin(), list.end(), [](const CompactedBasicMatch& a, const CompactedBasicMatch& c) {
            return a.query_index < c.query_index;
        });
    }
    if (timing) {
        const Clock::time_point now = Clock::now();
        std::cerr << "cuda_hamming_compacted_batch_timing jobs=" << job_count
                  << " queries=" << queries.total_query_rows << " forward_queries=" << forward_sum
                  << " compact_matches=" << total << " masked=" << (plan.masked() ? 1 : 0)
                  << " retained_plan=" << (retained ? 1 : 0)
                  << " gpu_generated_queries=" << (queries.gpu_generated ? 1 : 0)
                  << " query_upload_bytes=" << records * 24U << " plan_ms=" << millisecondsBetween(start, plan_end)
                  << " upload_ms=" << millisecondsBetween(plan_end, upload_end)
                  << " kernel_ms=" << millisecondsBetween(upload_end, kernel_end)
                  << " compact_ms=" << millisecondsBetween(kernel_end, now)
                  << " total_ms=" << millisecondsBetween(start, now) << "\n";
    }
    return true;
}

}  // namespace
}  // namespace cuda_detail

bool uploadRetainedDescriptorPlan(const BinaryDescriptorView* views, std::size_t set_count, std::string* error) {
    using Clock = std::chrono::steady_clock;
    std::string device_error;
    if (!checkCudaDeviceAvailable(&device_error) || views == nullptr || set_count == 0) {
        if (error != nullptr) {
            *error = device_error.empty() ? std::string("CUDA Hamming retained descriptor plan is empty")
                                          : device_error;
        }
        return false;
    }
    const Clock::time_point start = Clock::now();
    CudaHammingDescriptorPlan plan;
    if (!buildDescriptorPlan(views, set_count, views[0].bit_count, plan, error)) {
        return false;
    }
    const Clock::time_point build_end = Clock::now();
    CudaBatchBuffers& buffers = threadBatchBuffers();
    const CudaWorkspaceBuffer* b = buffers.buffers;
    if (buffers.retained_plan_uploaded || b[0].capacity < plan.packed_descriptors.size() ||
        b[1].capacity < 4U * plan.candidate_indices.size() || b[2].capacity < 8U * plan.candidate_ranges.size() ||
        b[3].capacity < plan.signature_indices.size()) {
        return cuda_detail::failText(error, "CUDA retained descriptor plan capacity/lifecycle is invalid");
    }
    if (!checkedCopyToDevice(error, b[0].device, plan.packed_descriptors.data(), plan.packed_descriptors.size(),
                             "cudaMemcpy(retained_batch_descriptors)") ||
        !checkedCopyToDevice(error, b[1].device, plan.candidate_indices.data(), plan.candidate_indices.size() * 4U,
                             "cudaMemcpy(retained_batch_candidate_indices)") ||
        !checkedCopyToDevice(error, b[2].device, plan.candidate_ranges.data(), plan.candidate_ranges.size() * 8U,
                             "cudaMemcpy(retained_batch_candidate_ranges)") ||
        !checkedCopyToDevice(error, b[3].device, plan.signature_indices.data(), plan.signature_indices.size(),
                             "cudaMemcpy(retained_batch_signature_indices)")) {
        return false;
    }
    const Clock::time_point upload_end = Clock::now();
    std::cout << "[cuda-hamming-retained-plan] descriptor_sets=" << set_count
              << " descriptor_bytes=" << plan.packed_descriptors.size()
              << " signatures=" << plan.membership_signatures.size()
              << " candidate_indices=" << plan.candidate_indices.size()
              << " candidate_ranges=" << plan.candidate_ranges.size()
              << " signature_rows=" << plan.signature_indices.size()
              << " build_ms=" << cuda_detail::millisecondsBetween(start, build_end)
              << " upload_ms=" << cuda_detail::millisecondsBetween(build_end, upload_end) << "\n";
    buffers.retained_plan = std::move(plan);
    buffers.retained_plan_uploaded = true;
    return true;
}

bool computeBatchTop2Cuda(const BinaryDescriptorView* views, std::size_t set_count, const HammingBatchJob* jobs,
                          std::size_t job_count, int bit_count, bool with_reverse,
                          std::vector<std::vector<Top2Match>>* forward, std::vector<std::vector<Top2Match>>* reverse,
                          std::string* error) {
    using cuda_detail::failText;
    if (forward == nullptr) {
        return failText(error, "batch forward output pointer is null");
    }
    if (with_reverse && reverse == nullptr) {
        return failText(error, "batch reverse output pointer is null");
    }
    if (set_count > 0 && views == nullptr) {
        return failText(error, "batch descriptor set pointer is null");
    }
    if (job_count > 0 && jobs == nullptr) {
        return failText(error, "batch job pointer is null");
    }
    if (!checkCudaDeviceAvailable(error)) {
        return false;
    }
    if (job_count == 0) {
        forward->clear();
        if (reverse != nullptr) {
            reverse->clear();
        }
        return true;
    }
    if (!isSupportedBitCount(bit_count)) {
        return failText(error, "CUDA Hamming batch descriptor bit count is unsupported");
    }
    return cuda_detail::runBatchTop2(views, set_count, jobs, job_count, bit_count, with_reverse, 0.0, forward, reverse,
                                     nullptr, error);
}

bool computeCompactedBasicMatchesCuda(const BinaryDescriptorView* views, std::size_t set_count,
                                      const HammingBatchJob* jobs, std::size_t job_count, int bit_count,
                                      std::vector<std::vector<CompactedBasicMatch>>* compacted, double ratio_test,
                                      std::string* error) {
    if (compacted == nullptr || views == nullptr || jobs == nullptr || job_count == 0 || set_count == 0 ||
        !(ratio_test > 0.0 && ratio_test <= 1.0 && std::isfinite(ratio_test))) {
        return cuda_detail::failText(error, "CUDA compact Basic batch arguments are invalid");
    }
    if (!checkCudaDeviceAvailable(error)) {
        return false;
    }
    std::vector<std::vector<Top2Match>> forward;
    std::vector<std::vector<Top2Match>> reverse;
    return cuda_detail::runBatchTop2(views, set_count, jobs, job_count, bit_count, true, ratio_test, &forward, &reverse,
                                     compacted, error);
}

}  // namespace kestrivan::base::gpu
