#pragma once

// Vulkan back end of exact Hamming matching: the calling thread's matcher
// context (the subsystem's compute programs bound to the thread's Vulkan
// context), the thread's retained pair workspace and its scope, and dense
// matching of two descriptor sets.
//
// Locking: every Vulkan use holds avk2::vulkanContextMutex() (the thread's
// worker-context mutex, else the process-wide one). Matcher context and
// workspace slots are thread-local and unlocked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/gpu/hamming_match_types.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"

namespace gpu {
class Context;
}

namespace kestrivan::algorithms {

// The compute programs of GPU Hamming matching, by slot.
inline constexpr std::array<const char*, 11> kVulkanHammingProgramNames = {
    "020_match_hamming_unguided_comp",   "025_match_hamming_masked_128_comp",
    "025_match_hamming_masked_256_comp", "025_match_hamming_masked_512_comp",
    "026_generate_masked_queries_comp",  "027_count_compact_basic_comp",
    "028_prefix_compact_basic_comp",     "029_emit_compact_basic_comp",
    "030_match_hamming_guided_comp",     "040_cluster_filter_comp",
    "041_cluster_filter_batch_comp",
};
inline constexpr std::size_t kVulkanDenseProgramSlot = 0;

struct VulkanHammingMatcherContext {
    // The programs are bound to a live Vulkan context.
    bool ok = false;
    // The thread's Vulkan context: identity and a reference that keeps it alive.
    std::shared_ptr<gpu::Context> context;
    // One source per slot of kVulkanHammingProgramNames; a slot stays empty
    // while its program is not part of this binary. Compiled on first use.
    std::array<std::optional<avk2::KernelSource>, 11> programs;
    // Why the last attempt to bind failed; empty when ok.
    std::string error;
};

// Device memory of dense matching: query and train words, then forward best
// index, best distance, second index, second distance (query_rows each), then
// the same four for the reverse direction (train_rows each).
struct VulkanHammingPairWorkspace {
    VulkanHammingPairWorkspace(std::shared_ptr<gpu::Context> context, std::uint64_t query_rows,
                               std::uint64_t train_rows, std::uint64_t words);

    std::shared_ptr<gpu::Context> context;
    std::uint64_t query_rows = 0;
    std::uint64_t train_rows = 0;
    std::uint64_t words = 0;
    gpu::shared_device_buffer query_words;
    gpu::shared_device_buffer train_words;
    gpu::shared_device_buffer forward_best_index;
    gpu::shared_device_buffer forward_best_distance;
    gpu::shared_device_buffer forward_second_index;
    gpu::shared_device_buffer forward_second_distance;
    gpu::shared_device_buffer reverse_best_index;
    gpu::shared_device_buffer reverse_best_distance;
    gpu::shared_device_buffer reverse_second_index;
    gpu::shared_device_buffer reverse_second_distance;
};

// The calling thread's matcher context, (re)bound to the thread's current
// Vulkan context first. A failed bind is retried on the next call.
VulkanHammingMatcherContext& vulkanHammingMatcherContext();

// Scope of the thread's retained pair workspace: while it is open every
// dense call on the thread uses that workspace and allocates nothing.
class VulkanHammingWorkspaceScope {
public:
    VulkanHammingWorkspaceScope() = default;
    ~VulkanHammingWorkspaceScope();
    VulkanHammingWorkspaceScope(const VulkanHammingWorkspaceScope&) = delete;
    VulkanHammingWorkspaceScope& operator=(const VulkanHammingWorkspaceScope&) = delete;

    // True when this scope created the thread's workspace.
    bool available() const { return active_; }
    const std::string& error() const { return error_; }

private:
    friend void openVulkanHammingPairWorkspace(VulkanHammingWorkspaceScope& scope, std::size_t rows, int bits);
    bool active_ = false;
    std::string error_;
};

// Opens the thread's pair workspace for `rows` rows of `bits` bits on both
// sides. Never throws a standard exception: a nested open, bad sizes or an
// unusable Vulkan context leave the scope inactive with the reason in error().
void openVulkanHammingPairWorkspace(VulkanHammingWorkspaceScope& scope, std::size_t rows, int bits);

// Dense matching under the shared top-2, ratio and mutual rules, except that
// a query without a second entry (one train row) is accepted without a ratio
// test. Label "vulkan_hamming_<bits>". Never throws for a GPU failure.
base::gpu::HammingMatchResult matchBinaryDescriptorsVulkan(const base::gpu::BinaryDescriptorView& query,
                                                           const base::gpu::BinaryDescriptorView& train,
                                                           const base::gpu::HammingMatchConfig& config);

// Word i of a row is bytes 4i..4i+3, byte 4i least significant.
void packDescriptorWords(const std::uint8_t* bytes, std::uint32_t* words, std::size_t word_count);

}  // namespace kestrivan::algorithms
