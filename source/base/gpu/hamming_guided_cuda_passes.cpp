#include "base/gpu/hamming_guided_cuda_passes.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>

#include <cuda_runtime_api.h>

#include "base/gpu/hamming_cuda_workspaces.h"
#include "base/gpu/hamming_guided_cuda_kernels.h"
#include "base/gpu/hamming_guided_tile_rules.h"
#include "base/gpu/hamming_guided_tile_timing.h"
#include "base/gpu/hamming_matcher_cuda_kernels.h"
#include "base/rassert/rassert.h"

namespace kestrivan::base::gpu {
namespace {

using cuda_detail::GuidedActiveTile;
using cuda_detail::kGuidedPassMaxTrainRows;
using cuda_detail::kGuidedTileRows;

bool failWith(std::string* error, const char* text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

// Nine temporary buffers freed when the pass ends, on every path.
struct TemporaryGuidedBuffers {
    CudaGuidedBuffers buffers;
    ~TemporaryGuidedBuffers() { releaseGuidedBuffers(buffers); }
};

void printGuidedTrainChunkingNotice(std::uint64_t query_count, std::uint64_t train_count, std::uint64_t chunks) {
    static std::once_flag once;
    std::call_once(once, [&] {
        std::ostringstream line;
        line << "[cuda-guided] train_chunking=enabled first_query_count=" << query_count
             << " first_train_count=" << train_count << " chunk_size=" << kGuidedPassMaxTrainRows
             << " first_chunks=" << chunks << " reason=packed_uint16_local_train_index\n";
        std::cerr << line.str() << std::flush;
    });
}

}  // namespace

bool computeGuidedTileTop2(const std::uint8_t* query_bytes, std::uint64_t query_count, const std::uint8_t* train_bytes,
                           std::uint64_t train_count, int bit_count, const CudaGuidedHammingPrediction* predictions,
                           float max_angle_degrees, const CudaKeypoint* train_keypoints,
                           std::vector<Top2Match>* output, std::uint64_t* candidate_count, std::string* error) {
    using Clock = std::chrono::steady_clock;
    const bool timing = std::getenv("KESTRIVAN_CUDA_GUIDED_TIMING") != nullptr;
    const Clock::time_point t0 = Clock::now();

    const std::vector<GuidedTrainTileAabb> tile_bounds = buildTrainTileBounds(train_keypoints, train_count);
    TemporaryGuidedBuffers temporary;
    CudaGuidedBuffers* buffers = registeredGuidedBuffers();
    if (buffers == nullptr) {
        buffers = &temporary.buffers;
    }
    if (!ensureGuidedWorkspaceCapacity(*buffers, query_count, train_count, bit_count, error)) {
        return false;
    }
    const Clock::time_point t_alloc = Clock::now();

    const std::uint64_t row_bytes = static_cast<std::uint64_t>(bit_count) / 8U;
    const std::uint64_t query_tiles = (query_count + kGuidedTileRows - 1) / kGuidedTileRows;
    const std::uint64_t train_tiles = tile_bounds.size();
    const std::uint64_t max_active_tile_count = query_tiles * train_tiles;
    void* const device_query = buffers->buffers[0].device;
    void* const device_train = buffers->buffers[1].device;
    void* const device_predictions = buffers->buffers[2].device;
    void* const device_keypoints = buffers->buffers[3].device;
    void* const device_bounds = buffers->buffers[4].device;
    void* const device_active_count = buffers->buffers[5].device;
    void* const device_active_tiles = buffers->buffers[6].device;
    void* const device_packed = buffers->buffers[7].device;
    void* const device_valid = buffers->buffers[8].device;

    if (!checkCudaCall(cudaMemcpy(device_query, query_bytes, query_count * row_bytes, cudaMemcpyHostToDevice),
                       "cudaMemcpy(query)", error) ||
        !checkCudaCall(cudaMemcpy(device_train, train_bytes, train_count * row_bytes, cudaMemcpyHostToDevice),
                       "cudaMemcpy(train)", error) ||
        !checkCudaCall(cudaMemcpy(device_predictions, predictions, query_count * sizeof(CudaGuidedHammingPrediction),
                                  cudaMemcpyHostToDevice),
                       "cudaMemcpy(predictions)", error) ||
        !checkCudaCall(cudaMemcpy(device_keypoints, train_keypoints, train_count * sizeof(CudaKeypoint),
                                  cudaMemcpyHostToDevice),
                       "cudaMemcpy(train_keypoints)", error) ||
        !checkCudaCall(cudaMemcpy(device_bounds, tile_bounds.data(), train_tiles * sizeof(GuidedTrainTileAabb),
                                  cudaMemcpyHostToDevice),
                       "cudaMemcpy(train_aabbs)", error) ||
        !checkCudaCall(cudaMemset(device_active_count, 0, sizeof(std::uint32_t)), "cudaMemset(active_tile_count)",
                       error) ||
        !checkCudaCall(cudaMemset(device_packed, 0xFF, query_count * sizeof(std::uint64_t)),
                       "cudaMemset(packed_top2)", error) ||
        !checkCudaCall(cudaMemset(device_valid, 0, query_count * sizeof(std::uint32_t)), "cudaMemset(valid_counts)",
                       error)) {
        return false;
    }
    const Clock::time_point t_upload = Clock::now();

    cuda_detail::launchCollectGuidedActiveTiles(
        static_cast<const CudaGuidedHammingPrediction*>(device_predictions), static_cast<std::uint32_t>(query_count),
        static_cast<const CudaKeypoint*>(device_keypoints), static_cast<std::uint32_t>(train_count),
        static_cast<const GuidedTrainTileAabb*>(device_bounds), static_cast<std::uint32_t*>(device_active_count),
        static_cast<GuidedActiveTile*>(device_active_tiles));
    if (!checkCudaCall(cudaGetLastError(), "collectGuidedActiveTilesKernel launch", error) ||
        !checkCudaCall(cudaDeviceSynchronize(), "collectGuidedActiveTilesKernel synchronize", error)) {
        return false;
    }
    const Clock::time_point t_collect = Clock::now();

    std::uint32_t active_tile_count = 0;
    if (!checkCudaCall(cudaMemcpy(&active_tile_count, device_active_count, sizeof(active_tile_count),
                                  cudaMemcpyDeviceToHost),
                       "cudaMemcpy(active_tile_count)", error)) {
        return false;
    }
    // Each (query block, train tile) is listed at most once; more would mean
    // the list overran its buffer.
    RASSERT(active_tile_count <= max_active_tile_count, active_tile_count, max_active_tile_count);
    const Clock::time_point t_active = Clock::now();

    if (active_tile_count != 0) {
        if (!cuda_detail::launchMatchGuidedActiveTiles(
                bit_count / 32, static_cast<const std::uint32_t*>(device_query),
                static_cast<std::uint32_t>(query_count), static_cast<const std::uint32_t*>(device_train),
                static_cast<std::uint32_t>(train_count),
                static_cast<const CudaGuidedHammingPrediction*>(device_predictions),
                static_cast<const CudaKeypoint*>(device_keypoints), max_angle_degrees, active_tile_count,
                static_cast<const GuidedActiveTile*>(device_active_tiles),
                static_cast<unsigned long long*>(device_packed), static_cast<std::uint32_t*>(device_valid))) {
            return failWith(error, "unsupported guided tile Hamming descriptor bit count");
        }
        if (!checkCudaCall(cudaGetLastError(), "matchGuidedActiveTilesKernel launch", error) ||
            !checkCudaCall(cudaDeviceSynchronize(), "matchGuidedActiveTilesKernel synchronize", error)) {
            return false;
        }
    }
    const Clock::time_point t_match = Clock::now();

    std::vector<std::uint64_t> packed(query_count);
    std::vector<std::uint32_t> valid(query_count);
    if (!checkCudaCall(cudaMemcpy(packed.data(), device_packed, query_count * sizeof(std::uint64_t),
                                  cudaMemcpyDeviceToHost),
                       "cudaMemcpy(packed_top2)", error) ||
        !checkCudaCall(cudaMemcpy(valid.data(), device_valid, query_count * sizeof(std::uint32_t),
                                  cudaMemcpyDeviceToHost),
                       "cudaMemcpy(valid_counts)", error)) {
        return false;
    }
    const Clock::time_point t_readback = Clock::now();

    output->resize(query_count);
    std::uint64_t candidates = 0;
    for (std::uint64_t q = 0; q < query_count; ++q) {
        (*output)[q] = cuda_detail::decodeGuidedTop2(packed[q]);
        candidates += valid[q];
    }
    if (candidate_count != nullptr) {
        *candidate_count = candidates;
    }
    if (timing) {
        std::ostringstream line;
        line << "cuda_guided_tile q=" << query_count << " t=" << train_count << " active_tiles=" << active_tile_count
             << " candidates=" << candidates;
        cuda_detail::writeGuidedTileStageTimes(line,
                                               {t0, t_alloc, t_upload, t_collect, t_active, t_match, t_readback});
        line << "\n";
        std::cerr << line.str();
    }
    return true;
}

bool runGuidedTileTop2Direction(const std::uint8_t* query_bytes, std::uint64_t query_count,
                                const std::uint8_t* train_bytes, std::uint64_t train_count, int bit_count,
                                const CudaGuidedHammingPrediction* predictions, float max_angle_degrees,
                                const CudaKeypoint* train_keypoints, std::vector<Top2Match>* output,
                                std::uint64_t* candidate_count, std::string* error) {
    if (output == nullptr) {
        return failWith(error, "guided tile output pointer is null");
    }
    if (candidate_count != nullptr) {
        *candidate_count = 0;
    }
    if (!checkCudaDeviceAvailable(error)) {
        return false;
    }
    if (query_count == 0 || train_count == 0) {
        output->clear();
        return true;
    }
    if (query_bytes == nullptr || train_bytes == nullptr || predictions == nullptr || train_keypoints == nullptr) {
        return failWith(error, "CUDA guided tile Hamming input pointer is null");
    }
    if (!isSupportedBitCount(bit_count)) {
        return failWith(error, "CUDA guided tile Hamming descriptor bit count is unsupported");
    }
    if (query_count > 4294967295ULL || train_count > 2147483647ULL) {
        return failWith(error, "CUDA guided tile Hamming matcher requires query_count <= uint32 and train_count <= INT_MAX");
    }
    if (!(max_angle_degrees >= 0.0F)) {
        return failWith(error, "CUDA guided tile angle tolerance is invalid");
    }
    if (train_count <= kGuidedPassMaxTrainRows) {
        return computeGuidedTileTop2(query_bytes, query_count, train_bytes, train_count, bit_count, predictions,
                                     max_angle_degrees, train_keypoints, output, candidate_count, error);
    }

    const std::uint64_t chunks = (train_count + kGuidedPassMaxTrainRows - 1) / kGuidedPassMaxTrainRows;
    printGuidedTrainChunkingNotice(query_count, train_count, chunks);
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(bit_count) / 8U;
    output->assign(query_count, Top2Match{-1, INT_MAX, INT_MAX});
    std::uint64_t total = 0;
    std::vector<Top2Match> chunk_output;
    for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
        const std::uint64_t first = chunk * kGuidedPassMaxTrainRows;
        const std::uint64_t rows = std::min(kGuidedPassMaxTrainRows, train_count - first);
        std::uint64_t chunk_candidates = 0;
        if (!computeGuidedTileTop2(query_bytes, query_count, train_bytes + first * row_bytes, rows, bit_count,
                                   predictions, max_angle_degrees, train_keypoints + first, &chunk_output,
                                   &chunk_candidates, error)) {
            return false;
        }
        if (chunk_output.size() != query_count ||
            chunk_candidates > std::numeric_limits<std::uint64_t>::max() - total) {
            return failWith(error, "CUDA guided tile chunk output size or candidate count is invalid");
        }
        total += chunk_candidates;
        cuda_detail::mergeGuidedChunkTop2(*output, chunk_output, static_cast<std::int32_t>(first));
    }
    if (candidate_count != nullptr) {
        *candidate_count = total;
    }
    return true;
}

}  // namespace kestrivan::base::gpu
