#pragma once

// Vulkan back end of guided Hamming matching: every query row is matched
// only against the train rows its prediction admits, with the candidate rule
// and top-2 order of the CUDA guided matcher, by program
// "030_match_hamming_guided_comp" (one invocation per query, no train-row
// limit). Also the thread's retained guided workspace and its scope.
//
// Locking: as every Vulkan matcher, under avk2::vulkanContextMutex(); the
// workspace slot is thread-local and unlocked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/gpu/hamming_guided_records.h"
#include "base/gpu/hamming_match_types.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace avk2 {
class VulkanEngine;
}

namespace gpu {
class Context;
}

namespace kestrivan::algorithms {

inline constexpr std::size_t kVulkanGuidedProgramSlot = 8;

// Device memory of guided matching for up to `rows` query rows and `rows`
// train rows of up to `words` 32-bit words, bound to program 030 in this
// order: query words, predictions, train words, train keypoints, train tile
// bounds, best index, best distance, second distance, candidate count.
struct VulkanGuidedHammingWorkspace {
    VulkanGuidedHammingWorkspace(std::shared_ptr<gpu::Context> context, std::uint64_t rows, std::uint64_t words);

    // Declared first, released last: the buffers belong to this context.
    std::shared_ptr<gpu::Context> context;
    std::shared_ptr<avk2::VulkanEngine> engine;
    std::uint64_t rows = 0;
    std::uint64_t words = 0;
    // Directions run with it.
    std::uint64_t calls = 0;
    gpu::shared_device_buffer query_words;
    gpu::shared_device_buffer predictions;
    gpu::shared_device_buffer train_words;
    gpu::shared_device_buffer train_keypoints;
    gpu::shared_device_buffer train_tile_bounds;
    gpu::shared_device_buffer best_index;
    gpu::shared_device_buffer best_distance;
    gpu::shared_device_buffer second_distance;
    gpu::shared_device_buffer candidate_count;

    // 8 * (rows * (words + 7) + 2 * ceil(rows / 16)).
    static std::uint64_t byteTotal(std::uint64_t rows, std::uint64_t words);
};

// Scope of the thread's guided workspace. While it is open every guided
// direction on the thread runs in that workspace and must fit into it;
// closing it writes "stage=guided_workspace backend=vulkan calls=..." to
// standard error and frees the buffers.
class VulkanGuidedHammingWorkspaceScope {
public:
    VulkanGuidedHammingWorkspaceScope() = default;
    ~VulkanGuidedHammingWorkspaceScope();
    VulkanGuidedHammingWorkspaceScope(const VulkanGuidedHammingWorkspaceScope&) = delete;
    VulkanGuidedHammingWorkspaceScope& operator=(const VulkanGuidedHammingWorkspaceScope&) = delete;

    // True when this scope created the thread's guided workspace.
    bool available() const { return active_; }
    const std::string& error() const { return error_; }

private:
    friend void openVulkanGuidedHammingWorkspace(VulkanGuidedHammingWorkspaceScope& scope,
                                                 std::uint64_t maximum_rows, int bit_count);
    bool active_ = false;
    std::string error_;
};

// Opens the thread's guided workspace for maximum_rows (1 .. 67108863) rows
// of bit_count (128, 256, 512) bits. Never throws a standard exception: a
// nested open, bad sizes or an unusable Vulkan context leave the scope
// inactive with the reason in error().
void openVulkanGuidedHammingWorkspace(VulkanGuidedHammingWorkspaceScope& scope, std::uint64_t maximum_rows,
                                      int bit_count);

// One direction on program 030: one Top2Match per query row in *output and
// the number of candidates. Rows are packed bytes of desc_words * 4 bytes.
// False when the GPU path failed (logged on standard error) or no Vulkan
// context is usable.
bool tryGpuGuidedDirection(const std::uint8_t* query_rows, std::uint64_t query_count, const std::uint8_t* train_rows,
                           std::uint64_t train_count, std::uint64_t desc_words,
                           const base::gpu::CudaGuidedHammingPrediction* predictions, float max_angle_degrees,
                           const base::gpu::CudaKeypoint* train_keypoints, std::vector<base::gpu::Top2Match>* output,
                           std::uint64_t* candidate_count);

// The inputs of the CUDA guided matcher. Unlike it, a query with a single
// candidate is accepted (nothing to compare against), and bad inputs are
// reported through executed false and error, never thrown; the ratio test
// and the angle tolerance are taken as given. Label "vulkan_guided_shader".
base::gpu::HammingMatchResult matchBinaryDescriptorsGuidedTilesVulkan(
    const base::gpu::BinaryDescriptorView& query, const base::gpu::BinaryDescriptorView& train,
    const base::gpu::CudaGuidedHammingPredictionView& forward_predictions,
    const base::gpu::CudaKeypointView& train_keypoints,
    const base::gpu::CudaGuidedHammingPredictionView* reverse_predictions,
    const base::gpu::CudaKeypointView* query_keypoints_for_reverse, const base::gpu::HammingMatchConfig& config);

}  // namespace kestrivan::algorithms
