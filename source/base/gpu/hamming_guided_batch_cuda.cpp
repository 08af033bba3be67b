#include "base/gpu/hamming_guided_batch_cuda.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <cuda_runtime_api.h>

#include "base/gpu/hamming_cuda_workspaces.h"
#include "base/gpu/hamming_guided_cuda.h"
#include "base/gpu/hamming_guided_cuda_kernels.h"
#include "base/gpu/hamming_guided_tile_rules.h"
#include "base/gpu/hamming_guided_tile_timing.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/gpu/hamming_matcher_cuda_kernels.h"
#include "base/rassert/rassert.h"

namespace kestrivan::base::gpu {
namespace {

using cuda_detail::DeviceGuidedBatchJob;
using cuda_detail::GuidedBatchActiveTile;

bool failWith(std::string* error, const char* text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

// The thread's batch buffers, in this order: query words, train words,
// predictions, train keypoints, train tile bounds, jobs, query tile jobs,
// query tile locals, active tile count, active tiles, packed top-2, valid
// counts. They only grow, and go when the thread ends.
enum GuidedBatchBuffer : std::size_t {
    kQueryWords,
    kTrainWords,
    kPredictions,
    kTrainKeypoints,
    kTrainTileBounds,
    kJobs,
    kQueryTileJobs,
    kQueryTileLocals,
    kActiveTileCount,
    kActiveTiles,
    kPackedTop2,
    kValidCounts,
    kGuidedBatchBufferCount,
};

constexpr const char* kAllocationLabels[kGuidedBatchBufferCount] = {
    "cudaMalloc(batch_guided_query)",
    "cudaMalloc(batch_guided_train)",
    "cudaMalloc(batch_guided_predictions)",
    "cudaMalloc(batch_guided_train_keypoints)",
    "cudaMalloc(batch_guided_train_aabbs)",
    "cudaMalloc(batch_guided_jobs)",
    "cudaMalloc(batch_guided_query_tile_jobs)",
    "cudaMalloc(batch_guided_query_tile_locals)",
    "cudaMalloc(batch_guided_active_tile_count)",
    "cudaMalloc(batch_guided_active_tiles)",
    "cudaMalloc(batch_guided_packed_top2)",
    "cudaMalloc(batch_guided_valid_counts)",
};

struct GuidedBatchBuffers {
    CudaWorkspaceBuffer buffers[kGuidedBatchBufferCount];
    ~GuidedBatchBuffers() {
        for (CudaWorkspaceBuffer& buffer : buffers) {
            cuda_detail::releaseWorkspaceBuffer(buffer);
        }
    }
};
thread_local GuidedBatchBuffers t_guided_batch;

template <typename T>
bool upload(std::string* error, std::size_t buffer, const std::vector<T>& values, const char* label) {
    return checkedCopyToDevice(error, t_guided_batch.buffers[buffer].device, values.data(), values.size() * sizeof(T),
                               label);
}

}  // namespace

bool computeGuidedTileBatchTop2(const GuidedTileDirectionJob* jobs, std::size_t job_count, int bit_count,
                                std::vector<std::vector<Top2Match>>* output,
                                std::vector<std::uint64_t>* candidate_counts, std::string* error,
                                float max_angle_degrees) {
    using Clock = std::chrono::steady_clock;
    const bool timing = std::getenv("KESTRIVAN_CUDA_GUIDED_TIMING") != nullptr;
    const Clock::time_point t0 = Clock::now();

    GuidedTileBatchPlan plan;
    if (!planGuidedTileBatch(jobs, job_count, bit_count, &plan, error)) {
        return false;
    }
    output->assign(job_count, std::vector<Top2Match>());
    if (candidate_counts != nullptr) {
        candidate_counts->assign(job_count, 0);
    }
    if (plan.query_count == 0) {
        return true;
    }

    const std::uint64_t needs[kGuidedBatchBufferCount] = {
        plan.query_words.size() * 4U,
        plan.train_words.size() * 4U,
        plan.query_count * sizeof(CudaGuidedHammingPrediction),
        plan.train_keypoints.size() * sizeof(CudaKeypoint),
        plan.train_tile_bounds.size() * sizeof(GuidedTrainTileAabb),
        plan.jobs.size() * sizeof(DeviceGuidedBatchJob),
        plan.query_tile_jobs.size() * 4U,
        plan.query_tile_locals.size() * 4U,
        4U,
        plan.active_tile_capacity * sizeof(GuidedBatchActiveTile),
        plan.query_count * 8U,
        plan.query_count * 4U,
    };
    for (std::size_t i = 0; i < kGuidedBatchBufferCount; ++i) {
        if (!cuda_detail::ensureCapacity(t_guided_batch.buffers[i], needs[i], kAllocationLabels[i], error)) {
            return false;
        }
    }
    const Clock::time_point t_alloc = Clock::now();

    const auto at = [](std::size_t buffer) { return t_guided_batch.buffers[buffer].device; };
    if (!upload(error, kQueryWords, plan.query_words, "cudaMemcpy(batch_guided_query)") ||
        !upload(error, kTrainWords, plan.train_words, "cudaMemcpy(batch_guided_train)") ||
        !upload(error, kPredictions, plan.predictions, "cudaMemcpy(batch_guided_predictions)") ||
        !upload(error, kTrainKeypoints, plan.train_keypoints, "cudaMemcpy(batch_guided_train_keypoints)") ||
        !upload(error, kTrainTileBounds, plan.train_tile_bounds, "cudaMemcpy(batch_guided_train_aabbs)") ||
        !upload(error, kJobs, plan.jobs, "cudaMemcpy(batch_guided_jobs)") ||
        !upload(error, kQueryTileJobs, plan.query_tile_jobs, "cudaMemcpy(batch_guided_query_tile_jobs)") ||
        !upload(error, kQueryTileLocals, plan.query_tile_locals, "cudaMemcpy(batch_guided_query_tile_locals)") ||
        !checkCudaCall(cudaMemset(at(kActiveTileCount), 0, 4U), "cudaMemset(batch_guided_active_tile_count)",
                       error) ||
        !checkCudaCall(cudaMemset(at(kPackedTop2), 0xFF, plan.query_count * 8U), "cudaMemset(batch_guided_packed_top2)",
                       error) ||
        !checkCudaCall(cudaMemset(at(kValidCounts), 0, plan.query_count * 4U), "cudaMemset(batch_guided_valid_counts)",
                       error)) {
        return false;
    }
    const Clock::time_point t_upload = Clock::now();

    cuda_detail::launchCollectGuidedBatchActiveTiles(
        static_cast<std::uint32_t>(plan.query_tile_jobs.size()), static_cast<const DeviceGuidedBatchJob*>(at(kJobs)),
        static_cast<const std::uint32_t*>(at(kQueryTileJobs)), static_cast<const std::uint32_t*>(at(kQueryTileLocals)),
        static_cast<const CudaGuidedHammingPrediction*>(at(kPredictions)),
        static_cast<const CudaKeypoint*>(at(kTrainKeypoints)),
        static_cast<const GuidedTrainTileAabb*>(at(kTrainTileBounds)), static_cast<std::uint32_t*>(at(kActiveTileCount)),
        static_cast<GuidedBatchActiveTile*>(at(kActiveTiles)));
    if (!checkCudaCall(cudaGetLastError(), "collectGuidedBatchActiveTilesKernel launch", error) ||
        !checkCudaCall(cudaDeviceSynchronize(), "collectGuidedBatchActiveTilesKernel synchronize", error)) {
        return false;
    }
    const Clock::time_point t_collect = Clock::now();
    std::uint32_t active_tile_count = 0;
    if (!checkCudaCall(cudaMemcpy(&active_tile_count, at(kActiveTileCount), 4U, cudaMemcpyDeviceToHost),
                       "cudaMemcpy(batch_guided_active_tile_count)", error)) {
        return false;
    }
    const Clock::time_point t_active = Clock::now();

    if (active_tile_count != 0) {
        if (!cuda_detail::launchMatchGuidedBatchActiveTiles(
                bit_count / 32, static_cast<const std::uint32_t*>(at(kQueryWords)),
                static_cast<const std::uint32_t*>(at(kTrainWords)), static_cast<const DeviceGuidedBatchJob*>(at(kJobs)),
                static_cast<const CudaGuidedHammingPrediction*>(at(kPredictions)),
                static_cast<const CudaKeypoint*>(at(kTrainKeypoints)), max_angle_degrees, active_tile_count,
                static_cast<const GuidedBatchActiveTile*>(at(kActiveTiles)),
                static_cast<unsigned long long*>(at(kPackedTop2)), static_cast<std::uint32_t*>(at(kValidCounts)))) {
            return failWith(error, "unsupported guided tile batch Hamming descriptor bit count");
        }
        if (!checkCudaCall(cudaGetLastError(), "matchGuidedBatchActiveTilesKernel launch", error) ||
            !checkCudaCall(cudaDeviceSynchronize(), "matchGuidedBatchActiveTilesKernel synchronize", error)) {
            return false;
        }
    }
    const Clock::time_point t_match = Clock::now();

    std::vector<std::uint64_t> packed(plan.query_count);
    std::vector<std::uint32_t> valid(plan.query_count);
    if (!checkCudaCall(cudaMemcpy(packed.data(), at(kPackedTop2), plan.query_count * 8U, cudaMemcpyDeviceToHost),
                       "cudaMemcpy(batch_guided_packed_top2)", error) ||
        !checkCudaCall(cudaMemcpy(valid.data(), at(kValidCounts), plan.query_count * 4U, cudaMemcpyDeviceToHost),
                       "cudaMemcpy(batch_guided_valid_counts)", error)) {
        return false;
    }
    const Clock::time_point t_readback = Clock::now();

    std::uint64_t candidates = 0;
    for (std::size_t j = 0; j < job_count; ++j) {
        const DeviceGuidedBatchJob& job = plan.jobs[j];
        std::vector<Top2Match>& list = (*output)[j];
        list.resize(job.query_count);
        std::uint64_t job_candidates = 0;
        for (std::uint32_t i = 0; i < job.query_count; ++i) {
            list[i] = cuda_detail::decodeGuidedTop2(packed[job.query_begin + i]);
            job_candidates += valid[job.query_begin + i];
        }
        if (candidate_counts != nullptr) {
            (*candidate_counts)[j] = job_candidates;
            candidates += job_candidates;
        }
    }
    if (timing) {
        std::ostringstream line;
        line << "cuda_guided_tile_batch jobs=" << job_count << " queries=" << plan.query_count
             << " max_active_tiles=" << plan.active_tile_capacity << " active_tiles=" << active_tile_count
             << " candidates=" << candidates;
        cuda_detail::writeGuidedTileStageTimes(line,
                                               {t0, t_alloc, t_upload, t_collect, t_active, t_match, t_readback});
        line << "\n";
        std::cerr << line.str();
    }
    return true;
}

bool runGuidedTileBatchTop2(const GuidedTileDirectionJob* jobs, std::size_t job_count, int bit_count,
                            std::vector<std::vector<Top2Match>>* output, std::vector<std::uint64_t>* candidate_counts,
                            std::string* error, float max_angle_degrees) {
    if (output == nullptr) {
        return failWith(error, "guided tile batch output pointer is null");
    }
    if (candidate_counts != nullptr) {
        candidate_counts->clear();
    }
    if (!checkCudaDeviceAvailable(error)) {
        return false;
    }
    if (job_count == 0) {
        output->clear();
        return true;
    }
    if (jobs == nullptr) {
        return failWith(error, "CUDA guided tile batch job pointer is null");
    }
    if (!isSupportedBitCount(bit_count)) {
        return failWith(error, "CUDA guided tile batch Hamming descriptor bit count is unsupported");
    }
    if (!(max_angle_degrees >= 0.0F)) {
        return failWith(error, "CUDA guided tile batch angle tolerance is invalid");
    }
    return computeGuidedTileBatchTop2(jobs, job_count, bit_count, output, candidate_counts, error, max_angle_degrees);
}

HammingBatchResult matchBinaryDescriptorsGuidedTilesBatchCuda(const CudaGuidedHammingBatchJob* jobs,
                                                              std::size_t job_count, const HammingMatchConfig& config) {
    RASSERT(job_count > 0U, "CUDA guided tile batch request is empty");
    RASSERT(jobs != nullptr, "CUDA guided tile batch jobs are null");
    RASSERT(config.ratio_test > 0.0 && config.ratio_test <= 1.0 && std::isfinite(config.ratio_test),
            "CUDA guided tile batch ratio test is invalid");
    RASSERT(config.max_angle_degrees >= 0.0f && std::isfinite(config.max_angle_degrees),
            "CUDA guided tile batch angle tolerance is invalid");
    const int bit_count = jobs[0].query.bit_count;
    validateDescriptorView(jobs[0].query);
    validateDescriptorView(jobs[0].train);
    RASSERT(bit_count == jobs[0].train.bit_count, "CUDA guided tile batch first job bit count mismatch");
    (void)rowBytes(bit_count);

    std::vector<GuidedTileDirectionJob> forward_jobs;
    std::vector<GuidedTileDirectionJob> reverse_jobs;
    for (std::size_t j = 0; j < job_count; ++j) {
        const CudaGuidedHammingBatchJob& job = jobs[j];
        validateDescriptorView(job.query);
        validateDescriptorView(job.train);
        RASSERT(job.query.bit_count == bit_count && job.train.bit_count == bit_count,
                "CUDA guided tile batch job bit count mismatch");
        validatePredictionView(job.forward_predictions, job.query.descriptor_count);
        validateKeypointView(job.train_keypoints, job.train.descriptor_count);
        forward_jobs.push_back({job.query.packed_bytes, job.query.descriptor_count, job.train.packed_bytes,
                                job.train.descriptor_count, job.forward_predictions.predictions,
                                job.train_keypoints.keypoints});
        if (config.bidirectional) {
            validatePredictionView(job.reverse_predictions, job.train.descriptor_count);
            validateKeypointView(job.query_keypoints_for_reverse, job.query.descriptor_count);
            reverse_jobs.push_back({job.train.packed_bytes, job.train.descriptor_count, job.query.packed_bytes,
                                    job.query.descriptor_count, job.reverse_predictions.predictions,
                                    job.query_keypoints_for_reverse.keypoints});
        }
    }

    HammingBatchResult result;
    result.backend = "cuda_hamming_guided_match_" + std::to_string(bit_count);
    std::vector<std::vector<Top2Match>> forward;
    std::vector<std::uint64_t> forward_candidate_counts;
    if (!runGuidedTileBatchTop2(forward_jobs.data(), job_count, bit_count, &forward, &forward_candidate_counts,
                                &result.error, config.max_angle_degrees)) {
        return result;
    }
    std::vector<std::vector<Top2Match>> reverse;
    std::vector<std::uint64_t> reverse_candidate_counts;
    if (config.bidirectional &&
        !runGuidedTileBatchTop2(reverse_jobs.data(), job_count, bit_count, &reverse, &reverse_candidate_counts,
                                &result.error, config.max_angle_degrees)) {
        return result;
    }
    RASSERT(forward.size() == job_count && forward_candidate_counts.size() == job_count,
            "CUDA guided tile batch forward result count mismatch");
    if (config.bidirectional) {
        RASSERT(reverse.size() == job_count && reverse_candidate_counts.size() == job_count,
                "CUDA guided tile batch reverse result count mismatch");
    }

    result.executed = true;
    result.jobs.resize(job_count);
    for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
        const CudaGuidedHammingBatchJob& job = jobs[job_index];
        HammingBatchJobResult& out = result.jobs[job_index];
        out.candidate_count =
            forward_candidate_counts[job_index] + (config.bidirectional ? reverse_candidate_counts[job_index] : 0U);
        const std::vector<Top2Match>& job_forward = forward[job_index];
        for (std::size_t q = 0; q < job_forward.size(); ++q) {
            const Top2Match& best = job_forward[q];
            if (!cuda_detail::passesGuidedCudaRatio(best, config.ratio_test)) {
                continue;
            }
            if (config.bidirectional) {
                RASSERT(best.best_index >= 0 && static_cast<std::size_t>(best.best_index) < reverse[job_index].size(),
                        "CUDA guided tile batch reverse match index out of bounds");
                const Top2Match& back = reverse[job_index][static_cast<std::size_t>(best.best_index)];
                if (!cuda_detail::passesGuidedCudaRatio(back, config.ratio_test) ||
                    back.best_index != static_cast<std::int32_t>(q)) {
                    continue;
                }
            }
            RASSERT(best.best_index >= 0 && static_cast<std::size_t>(best.best_index) < job.train.descriptor_count,
                    "CUDA guided tile batch train match index out of bounds");
            out.matches.push_back({static_cast<std::int32_t>(q), best.best_index, best.best_distance});
        }
    }
    return result;
}

}  // namespace kestrivan::base::gpu
