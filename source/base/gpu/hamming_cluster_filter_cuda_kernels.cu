// CUDA kernel of the approximate grid cluster filter and its host drivers.
// Everything runs on the calling thread's current device and the default
// stream, synchronously.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <cuda_runtime.h>

#include "base/gpu/hamming_cluster_filter_cuda.h"
#include "base/gpu/hamming_cluster_grid.h"
#include "base/gpu/hamming_cluster_k5.h"
#include "base/gpu/hamming_cuda_workspaces.h"
#include "base/gpu/hamming_matcher_cuda_kernels.h"

namespace kestrivan::base::gpu {
namespace cuda_detail {

constexpr unsigned int kClusterBlockThreads = 32;
// The largest grid y dimension used for jobs.
constexpr std::size_t kClusterJobsPerLaunch = 65535;

// One thread per match: block y is the job, block x * 32 + thread the match.
// Reverse exchanges the images (A = target, B = source).
template <bool Reverse>
__global__ void approximateClusterFilterK5Kernel(const ClusterMatchPoint* source_points,
                                                 const ClusterMatchPoint* target_points,
                                                 const std::uint32_t* source_offsets,
                                                 const std::uint32_t* source_counts,
                                                 const std::uint32_t* source_indices,
                                                 const std::uint32_t* target_offsets,
                                                 const std::uint32_t* target_counts,
                                                 const std::uint32_t* target_indices,
                                                 const DeviceClusterBatchJob* jobs, std::uint32_t job_count,
                                                 std::uint32_t* mask) {
    const std::uint32_t job_index = blockIdx.y;
    if (job_index >= job_count) {
        return;
    }
    const DeviceClusterBatchJob job = jobs[job_index];
    const std::uint32_t i = blockIdx.x * kClusterBlockThreads + threadIdx.x;
    if (i >= job.match_count) {
        return;
    }
    const ClusterImageView source{source_points + job.point_offset,
                                  source_offsets + job.source_cell_offset,
                                  source_counts + job.source_cell_offset,
                                  source_indices + job.source_index_offset,
                                  job.source_grid_width,
                                  job.source_grid_height,
                                  job.source_cell_size};
    const ClusterImageView target{target_points + job.point_offset,
                                  target_offsets + job.target_cell_offset,
                                  target_counts + job.target_cell_offset,
                                  target_indices + job.target_index_offset,
                                  job.target_grid_width,
                                  job.target_grid_height,
                                  job.target_cell_size};
    const bool passes = Reverse ? clusterMatchPasses(target, source, i, job.cell_radius, job.min_support,
                                                     kCudaClusterSlotStart, true)
                                : clusterMatchPasses(source, target, i, job.cell_radius, job.min_support,
                                                     kCudaClusterSlotStart, true);
    if (passes) {
        atomicOr(mask + job.point_offset + i, 1U);
    }
}

namespace {

// The thread's open cluster workspace, or a temporary one that grows to the
// call and is freed when the call ends.
class ClusterWorkspaceLease {
public:
    ClusterWorkspaceLease() : registered_(registeredClusterBuffers()) {}
    ~ClusterWorkspaceLease() {
        if (registered_ == nullptr) {
            releaseClusterBuffers(temporary_);
        }
    }
    ClusterWorkspaceLease(const ClusterWorkspaceLease&) = delete;
    ClusterWorkspaceLease& operator=(const ClusterWorkspaceLease&) = delete;

    CudaClusterBuffers& buffers() { return registered_ != nullptr ? *registered_ : temporary_; }
    void* device(std::size_t index) { return buffers().buffers[index].device; }

private:
    CudaClusterBuffers* registered_;
    CudaClusterBuffers temporary_;
};

// Buffer order of the cluster workspace.
enum ClusterBuffer : std::size_t {
    kSourcePoints,
    kTargetPoints,
    kSourceOffsets,
    kSourceCounts,
    kSourceIndices,
    kTargetOffsets,
    kTargetCounts,
    kTargetIndices,
    kJobs,
    kKeepMask,
};

template <typename T>
bool copyArray(std::string* error, ClusterWorkspaceLease& lease, std::size_t buffer, const std::vector<T>& values,
               const char* label) {
    return checkedCopyToDevice(error, lease.device(buffer), values.data(), values.size() * sizeof(T), label);
}

bool failText(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

template <bool Reverse>
void launchCluster(ClusterWorkspaceLease& lease, dim3 grid, const DeviceClusterBatchJob* jobs,
                   std::uint32_t job_count) {
    approximateClusterFilterK5Kernel<Reverse><<<grid, dim3(kClusterBlockThreads, 1, 1)>>>(
        static_cast<const ClusterMatchPoint*>(lease.device(kSourcePoints)),
        static_cast<const ClusterMatchPoint*>(lease.device(kTargetPoints)),
        static_cast<const std::uint32_t*>(lease.device(kSourceOffsets)),
        static_cast<const std::uint32_t*>(lease.device(kSourceCounts)),
        static_cast<const std::uint32_t*>(lease.device(kSourceIndices)),
        static_cast<const std::uint32_t*>(lease.device(kTargetOffsets)),
        static_cast<const std::uint32_t*>(lease.device(kTargetCounts)),
        static_cast<const std::uint32_t*>(lease.device(kTargetIndices)), jobs, job_count,
        static_cast<std::uint32_t*>(lease.device(kKeepMask)));
}

// One direction of a single pair into its own mask.
template <bool Reverse>
bool runClusterDirection(ClusterWorkspaceLease& lease, std::uint64_t match_count,
                         std::vector<std::uint32_t>& output, const char* launch_label, const char* sync_label,
                         const char* copy_label, std::string* error) {
    const std::size_t mask_bytes = static_cast<std::size_t>(match_count) * sizeof(std::uint32_t);
    if (!checkCudaCall(cudaMemset(lease.device(kKeepMask), 0, mask_bytes), "cudaMemset(cluster_direction_mask)",
                       error)) {
        return false;
    }
    const dim3 grid(static_cast<unsigned int>((match_count + kClusterBlockThreads - 1) / kClusterBlockThreads), 1, 1);
    launchCluster<Reverse>(lease, grid, static_cast<const DeviceClusterBatchJob*>(lease.device(kJobs)), 1U);
    if (!checkCudaCall(cudaGetLastError(), launch_label, error) ||
        !checkCudaCall(cudaDeviceSynchronize(), sync_label, error)) {
        return false;
    }
    output.resize(static_cast<std::size_t>(match_count));
    return checkCudaCall(cudaMemcpy(output.data(), lease.device(kKeepMask), mask_bytes, cudaMemcpyDeviceToHost),
                         copy_label, error);
}

}  // namespace

bool runClusterFilterPair(const ClusterMatchPoint* source_match_points, const ClusterMatchPoint* target_match_points,
                          std::uint64_t match_count, const ApproximateGridClusterConfig& config,
                          std::vector<std::uint32_t>& forward_mask, std::vector<std::uint32_t>& reverse_mask,
                          std::string* error) {
    if (!checkCudaDeviceAvailable(error)) {
        return false;
    }
    if (match_count > 4294967295ULL) {
        return failText(error, "CUDA cluster match count exceeds uint32");
    }
    const std::vector<ClusterMatchPoint> source_points(source_match_points, source_match_points + match_count);
    const std::vector<ClusterMatchPoint> target_points(target_match_points, target_match_points + match_count);
    ClusterCellGrid source;
    ClusterCellGrid target;
    if (!buildClusterCellGrid(source_points.data(), match_count, config.source_image_width,
                              config.source_image_height, config.source_cell_size, source, error) ||
        !buildClusterCellGrid(target_points.data(), match_count, config.target_image_width,
                              config.target_image_height, config.target_cell_size, target, error)) {
        return false;
    }
    ClusterWorkspaceLease lease;
    if (!ensureClusterWorkspaceCapacity(lease.buffers(), match_count, source.cellCount(), target.cellCount(), 1U,
                                        error)) {
        return false;
    }
    DeviceClusterBatchJob job{};
    job.match_count = static_cast<std::uint32_t>(match_count);
    job.source_grid_width = source.grid_width;
    job.source_grid_height = source.grid_height;
    job.target_grid_width = target.grid_width;
    job.target_grid_height = target.grid_height;
    job.source_cell_size = static_cast<float>(config.source_cell_size);
    job.target_cell_size = static_cast<float>(config.target_cell_size);
    job.cell_radius = config.cell_radius;
    job.min_support = static_cast<std::uint32_t>(config.min_support);
    const std::vector<DeviceClusterBatchJob> jobs{job};
    if (!copyArray(error, lease, kSourcePoints, source_points, "cudaMemcpy(cluster_source_points)") ||
        !copyArray(error, lease, kTargetPoints, target_points, "cudaMemcpy(cluster_target_points)") ||
        !copyArray(error, lease, kSourceOffsets, source.offsets, "cudaMemcpy(cluster_source_offsets)") ||
        !copyArray(error, lease, kSourceCounts, source.counts, "cudaMemcpy(cluster_source_counts)") ||
        !copyArray(error, lease, kSourceIndices, source.indices, "cudaMemcpy(cluster_source_indices)") ||
        !copyArray(error, lease, kTargetOffsets, target.offsets, "cudaMemcpy(cluster_target_offsets)") ||
        !copyArray(error, lease, kTargetCounts, target.counts, "cudaMemcpy(cluster_target_counts)") ||
        !copyArray(error, lease, kTargetIndices, target.indices, "cudaMemcpy(cluster_target_indices)") ||
        !copyArray(error, lease, kJobs, jobs, "cudaMemcpy(cluster_jobs)") ||
        !checkCudaCall(cudaMemset(lease.device(kKeepMask), 0, static_cast<std::size_t>(match_count) * 4U),
                       "cudaMemset(cluster_keep_mask)", error)) {
        return false;
    }
    return runClusterDirection<false>(lease, match_count, forward_mask, "cluster forward kernel launch",
                                      "cluster forward kernel synchronize", "cudaMemcpy(cluster_forward_mask)",
                                      error) &&
           runClusterDirection<true>(lease, match_count, reverse_mask, "cluster reverse kernel launch",
                                     "cluster reverse kernel synchronize", "cudaMemcpy(cluster_reverse_mask)", error);
}

bool runClusterFilterBatch(const ApproximateGridClusterJob* jobs, std::size_t job_count,
                           std::vector<std::vector<std::uint32_t>>& kept_masks, std::string* error) {
    if (!checkCudaDeviceAvailable(error)) {
        return false;
    }
    ClusterBatchUpload upload;
    std::string grid_error;
    switch (buildClusterBatchUpload(jobs, job_count, upload, &grid_error)) {
        case ClusterBatchStatus::Ok:
            break;
        case ClusterBatchStatus::InvalidJob:
            return failText(error, "CUDA cluster count batch job is invalid");
        case ClusterBatchStatus::InvalidGrid:
            return failText(error, grid_error);
        case ClusterBatchStatus::ArraysTooLarge:
            return false;
    }
    const std::uint64_t points = upload.source_points.size();
    ClusterWorkspaceLease lease;
    if (!ensureClusterWorkspaceCapacity(lease.buffers(), points, upload.source_offsets.size(),
                                        upload.target_offsets.size(), upload.jobs.size(), error)) {
        return false;
    }
    if (!copyArray(error, lease, kSourcePoints, upload.source_points, "cudaMemcpy(cluster_batch_source_points)") ||
        !copyArray(error, lease, kTargetPoints, upload.target_points, "cudaMemcpy(cluster_batch_target_points)") ||
        !copyArray(error, lease, kSourceOffsets, upload.source_offsets, "cudaMemcpy(cluster_batch_source_offsets)") ||
        !copyArray(error, lease, kSourceCounts, upload.source_counts, "cudaMemcpy(cluster_batch_source_counts)") ||
        !copyArray(error, lease, kSourceIndices, upload.source_indices, "cudaMemcpy(cluster_batch_source_indices)") ||
        !copyArray(error, lease, kTargetOffsets, upload.target_offsets, "cudaMemcpy(cluster_batch_target_offsets)") ||
        !copyArray(error, lease, kTargetCounts, upload.target_counts, "cudaMemcpy(cluster_batch_target_counts)") ||
        !copyArray(error, lease, kTargetIndices, upload.target_indices, "cudaMemcpy(cluster_batch_target_indices)") ||
        !copyArray(error, lease, kJobs, upload.jobs, "cudaMemcpy(cluster_batch_jobs)") ||
        !checkCudaCall(cudaMemset(lease.device(kKeepMask), 0, static_cast<std::size_t>(points) * 4U),
                       "cudaMemset(cluster_batch_mask)", error)) {
        return false;
    }
    // Forward then reverse OR into the same mask, so a word is set when
    // either direction passed.
    const unsigned int blocks_x =
        static_cast<unsigned int>((upload.largest_match_count + kClusterBlockThreads - 1) / kClusterBlockThreads);
    const auto* device_jobs = static_cast<const DeviceClusterBatchJob*>(lease.device(kJobs));
    for (int direction = 0; direction < 2; ++direction) {
        for (std::size_t first = 0; first < upload.jobs.size(); first += kClusterJobsPerLaunch) {
            const std::size_t chunk = std::min(kClusterJobsPerLaunch, upload.jobs.size() - first);
            const dim3 grid(blocks_x, static_cast<unsigned int>(chunk), 1);
            if (direction == 0) {
                launchCluster<false>(lease, grid, device_jobs + first, static_cast<std::uint32_t>(chunk));
            } else {
                launchCluster<true>(lease, grid, device_jobs + first, static_cast<std::uint32_t>(chunk));
            }
            if (!checkCudaCall(cudaGetLastError(),
                               direction == 0 ? "cluster batch forward launch" : "cluster batch reverse launch",
                               error)) {
                return false;
            }
        }
    }
    if (!checkCudaCall(cudaDeviceSynchronize(), "cluster batch synchronize", error)) {
        return false;
    }
    std::vector<std::uint32_t> mask(static_cast<std::size_t>(points));
    if (!checkCudaCall(cudaMemcpy(mask.data(), lease.device(kKeepMask), mask.size() * sizeof(std::uint32_t),
                                  cudaMemcpyDeviceToHost),
                       "cudaMemcpy(cluster_batch_mask)", error)) {
        return false;
    }
    kept_masks = splitClusterBatchMask(upload, mask);
    return true;
}

}  // namespace cuda_detail
}  // namespace kestrivan::base::gpu
