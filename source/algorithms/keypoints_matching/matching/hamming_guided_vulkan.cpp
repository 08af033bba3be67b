#include "algorithms/keypoints_matching/matching/hamming_guided_vulkan.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>
#include <utility>

#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::gpu::BinaryDescriptorView;
using base::gpu::CudaGuidedHammingPrediction;
using base::gpu::CudaGuidedHammingPredictionView;
using base::gpu::CudaKeypoint;
using base::gpu::CudaKeypointView;
using base::gpu::GuidedTrainTileAabb;
using base::gpu::HammingMatchConfig;
using base::gpu::HammingMatchResult;
using base::gpu::Top2Match;

constexpr std::uint64_t kTileRows = 16;
constexpr std::size_t kMaxGroupsX = 65535;
constexpr std::uint64_t kMaximumWorkspaceRows = 67108863;
constexpr std::int32_t kNoDistance = 2147483647;

// Released silently at thread exit if a scope was never closed.
thread_local std::unique_ptr<VulkanGuidedHammingWorkspace> t_guided;

struct GuidedProgramParams {
    std::uint32_t query_count;
    std::uint32_t train_count;
    std::uint32_t tile_count;
    std::uint32_t desc_words;
    float max_angle_degrees;
    std::uint32_t tile_size;
    std::uint32_t query_stride;
    std::uint32_t train_stride;
};
static_assert(sizeof(GuidedProgramParams) == 32);

// A binding larger than the device's storage-buffer range cannot be read
// whole by the program.
void allocate(gpu::shared_device_buffer& buffer, std::uint64_t count, std::uint64_t element_bytes,
              std::uint64_t max_range) {
    RASSERT(count <= std::numeric_limits<std::size_t>::max() / element_bytes, count, element_bytes);
    const std::uint64_t bytes = count * element_bytes;
    RASSERT(bytes <= max_range, bytes, max_range);
    buffer.resize(static_cast<std::size_t>(bytes));
}

std::vector<std::uint32_t> packRows(const std::uint8_t* rows, std::uint64_t count, std::uint64_t words) {
    std::vector<std::uint32_t> packed(static_cast<std::size_t>(count * words));
    for (std::uint64_t row = 0; row < count; ++row) {
        packDescriptorWords(rows + row * words * 4U, packed.data() + row * words, static_cast<std::size_t>(words));
    }
    return packed;
}

template <typename T>
std::vector<T> readBack(const gpu::shared_device_buffer& buffer, std::uint64_t count) {
    std::vector<T> values(static_cast<std::size_t>(count));
    buffer.read(values.data(), values.size() * sizeof(T));
    return values;
}

// The Vulkan acceptance of one direction's entry: a best candidate, and
// either no second one or second * ratio > best in double precision.
bool passesVulkanRatio(const Top2Match& top2, double ratio_test) {
    return top2.best_distance != kNoDistance &&
           (top2.second_distance == kNoDistance ||
            static_cast<double>(top2.second_distance) * ratio_test > static_cast<double>(top2.best_distance));
}

}  // namespace

std::uint64_t VulkanGuidedHammingWorkspace::byteTotal(std::uint64_t rows_in, std::uint64_t words_in) {
    return 8U * (rows_in * (words_in + 7U) + 2U * ((rows_in + kTileRows - 1) / kTileRows));
}

VulkanGuidedHammingWorkspace::VulkanGuidedHammingWorkspace(std::shared_ptr<gpu::Context> context_in,
                                                           std::uint64_t rows_in, std::uint64_t words_in)
    : context(std::move(context_in)), rows(rows_in), words(words_in) {
    RASSERT(context != nullptr && context->vk() != nullptr);
    engine = context->vk();
    const std::uint64_t max_range = engine->device().max_storage_buffer_range;
    RASSERT(words == 0 || rows <= std::numeric_limits<std::uint64_t>::max() / words, rows, words);
    allocate(query_words, rows * words, 4, max_range);
    allocate(predictions, rows, sizeof(CudaGuidedHammingPrediction), max_range);
    allocate(train_words, rows * words, 4, max_range);
    allocate(train_keypoints, rows, sizeof(CudaKeypoint), max_range);
    allocate(train_tile_bounds, (rows + kTileRows - 1) / kTileRows, sizeof(GuidedTrainTileAabb), max_range);
    allocate(best_index, rows, 4, max_range);
    allocate(best_distance, rows, 4, max_range);
    allocate(second_distance, rows, 4, max_range);
    allocate(candidate_count, rows, 4, max_range);
}

VulkanGuidedHammingWorkspaceScope::~VulkanGuidedHammingWorkspaceScope() {
    if (!active_ || !t_guided) {
        return;
    }
    std::fprintf(stderr,
                 "stage=guided_workspace backend=vulkan calls=%llu allocation_calls=9 in_loop_allocations=0 "
                 "allocated_bytes=%llu\n",
                 static_cast<unsigned long long>(t_guided->calls),
                 static_cast<unsigned long long>(
                     VulkanGuidedHammingWorkspace::byteTotal(t_guided->rows, t_guided->words)));
    try {
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        std::unique_ptr<VulkanGuidedHammingWorkspace> released = std::move(t_guided);
        released.reset();
    } catch (...) {
        // A destructor must not throw; the buffers are gone either way.
        t_guided.reset();
    }
}

void openVulkanGuidedHammingWorkspace(VulkanGuidedHammingWorkspaceScope& scope, std::uint64_t maximum_rows,
                                      int bit_count) {
    scope.active_ = false;
    scope.error_.clear();
    if (t_guided) {
        scope.error_ = "Nested Vulkan guided workspace";
        return;
    }
    if (!base::gpu::isSupportedBitCount(bit_count) || maximum_rows == 0 || maximum_rows > kMaximumWorkspaceRows) {
        scope.error_ = "Invalid Vulkan guided workspace capacity";
        return;
    }
    try {
        VulkanHammingMatcherContext& vk = vulkanHammingMatcherContext();
        if (!vk.ok) {
            scope.error_ = vk.error;
            return;
        }
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        vk.context->activate();
        const std::uint64_t words = static_cast<std::uint64_t>(bit_count) / 32U;
        auto workspace = std::make_unique<VulkanGuidedHammingWorkspace>(vk.context, maximum_rows, words);
        std::fprintf(stderr, "stage=guided_workspace backend=vulkan buffers=9 allocated_bytes=%llu maximum_rows=%llu\n",
                     static_cast<unsigned long long>(VulkanGuidedHammingWorkspace::byteTotal(maximum_rows, words)),
                     static_cast<unsigned long long>(maximum_rows));
        t_guided = std::move(workspace);
        scope.active_ = true;
    } catch (const std::exception& error) {
        scope.active_ = false;
        scope.error_ = error.what();
    }
}

bool tryGpuGuidedDirection(const std::uint8_t* query_rows, std::uint64_t query_count, const std::uint8_t* train_rows,
                           std::uint64_t train_count, std::uint64_t desc_words,
                           const CudaGuidedHammingPrediction* predictions, float max_angle_degrees,
                           const CudaKeypoint* train_keypoints, std::vector<Top2Match>* output,
                           std::uint64_t* candidate_count) {
    VulkanHammingMatcherContext& vk = vulkanHammingMatcherContext();
    if (!vk.ok) {
        return false;
    }
    const std::vector<GuidedTrainTileAabb> tile_bounds =
        base::gpu::buildTrainTileBounds(train_keypoints, static_cast<std::size_t>(train_count));
    const std::vector<std::uint32_t> query_words = packRows(query_rows, query_count, desc_words);
    const std::vector<std::uint32_t> train_words = packRows(train_rows, train_count, desc_words);

    std::unique_ptr<VulkanGuidedHammingWorkspace> temporary;
    try {
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        try {
            vk.context->activate();
            VulkanGuidedHammingWorkspace* workspace = t_guided.get();
            if (workspace == nullptr) {
                temporary = std::make_unique<VulkanGuidedHammingWorkspace>(
                    vk.context, std::max(query_count, train_count), desc_words);
                workspace = temporary.get();
            }
            const VulkanGuidedHammingWorkspace& scratch = *workspace;
            RASSERT(scratch.context == vk.context && query_count <= scratch.rows && train_count <= scratch.rows &&
                        desc_words <= scratch.words,
                    query_count, train_count, scratch.rows);
            RASSERT(vk.programs[kVulkanGuidedProgramSlot].has_value(),
                    kVulkanHammingProgramNames[kVulkanGuidedProgramSlot]);
            workspace->calls += 1;
            workspace->query_words.write(query_words.data(), query_words.size() * sizeof(std::uint32_t));
            workspace->predictions.write(predictions, query_count * sizeof(CudaGuidedHammingPrediction));
            workspace->train_words.write(train_words.data(), train_words.size() * sizeof(std::uint32_t));
            workspace->train_keypoints.write(train_keypoints, train_count * sizeof(CudaKeypoint));
            workspace->train_tile_bounds.write(tile_bounds.data(), tile_bounds.size() * sizeof(GuidedTrainTileAabb));

            vk.context->vk()->flushPendingLaunches();
            const GuidedProgramParams params{static_cast<std::uint32_t>(query_count),
                                             static_cast<std::uint32_t>(train_count),
                                             static_cast<std::uint32_t>(tile_bounds.size()),
                                             static_cast<std::uint32_t>(desc_words),
                                             max_angle_degrees,
                                             static_cast<std::uint32_t>(kTileRows),
                                             static_cast<std::uint32_t>(desc_words),
                                             static_cast<std::uint32_t>(desc_words)};
            const gpu::WorkSize work_size = gpu::WorkSize1DTo2D(1, query_count, kMaxGroupsX);
            vk.programs[kVulkanGuidedProgramSlot]->exec(
                avk2::PushConstant(params), work_size, workspace->query_words, workspace->predictions,
                workspace->train_words, workspace->train_keypoints, workspace->train_tile_bounds,
                workspace->best_index, workspace->best_distance, workspace->second_distance,
                workspace->candidate_count);
            vk.context->vk()->flushPendingLaunches();

            const std::vector<std::int32_t> best_index = readBack<std::int32_t>(workspace->best_index, query_count);
            const std::vector<std::int32_t> best_distance =
                readBack<std::int32_t>(workspace->best_distance, query_count);
            const std::vector<std::int32_t> second_distance =
                readBack<std::int32_t>(workspace->second_distance, query_count);
            const std::vector<std::uint32_t> counts = readBack<std::uint32_t>(workspace->candidate_count, query_count);
            output->assign(static_cast<std::size_t>(query_count), Top2Match{});
            std::uint64_t candidates = 0;
            for (std::size_t j = 0; j < output->size(); ++j) {
                (*output)[j] = Top2Match{best_index[j], best_distance[j], second_distance[j]};
                candidates += counts[j];
            }
            if (candidate_count != nullptr) {
                *candidate_count = candidates;
            }
            temporary.reset();
        } catch (...) {
            // Releases the temporaries while the context is still locked.
            temporary.reset();
            throw;
        }
    } catch (const std::exception& error) {
        std::cerr << "[vulkan_guided] GPU dispatch failed: " << error.what() << "; selected backend will fail"
                  << std::endl;
        return false;
    }
    return true;
}

HammingMatchResult matchBinaryDescriptorsGuidedTilesVulkan(const BinaryDescriptorView& query,
                                                           const BinaryDescriptorView& train,
                                                           const CudaGuidedHammingPredictionView& forward_predictions,
                                                           const CudaKeypointView& train_keypoints,
                                                           const CudaGuidedHammingPredictionView* reverse_predictions,
                                                           const CudaKeypointView* query_keypoints_for_reverse,
                                                           const HammingMatchConfig& config) {
    HammingMatchResult result;
    result.backend = "vulkan_guided_shader";
    const auto fail = [&result](std::string text) {
        result.executed = false;
        result.error = std::move(text);
        return result;
    };
    if (query.descriptor_count == 0 || train.descriptor_count == 0) {
        result.executed = true;
        return result;
    }
    if (query.packed_bytes == nullptr || train.packed_bytes == nullptr || forward_predictions.predictions == nullptr ||
        train_keypoints.keypoints == nullptr) {
        return fail("Vulkan guided tile: null input pointer(s)");
    }
    if (query.bit_count != train.bit_count) {
        return fail("Vulkan guided tile: query/train bit count mismatch");
    }
    if (!base::gpu::isSupportedBitCount(query.bit_count)) {
        return fail("Vulkan guided tile: unsupported bit count " + std::to_string(query.bit_count));
    }
    if (forward_predictions.query_count != query.descriptor_count ||
        train_keypoints.count != train.descriptor_count) {
        return fail("Vulkan guided tile: forward metadata count mismatch");
    }
    if (query.descriptor_count > 2147483647ULL || train.descriptor_count > 2147483647ULL) {
        return fail("Vulkan guided tile: descriptor count exceeds index range");
    }
    if (config.bidirectional) {
        if (reverse_predictions == nullptr || query_keypoints_for_reverse == nullptr ||
            reverse_predictions->predictions == nullptr || query_keypoints_for_reverse->keypoints == nullptr) {
            return fail("Vulkan guided tile: bidirectional requires reverse inputs");
        }
        if (reverse_predictions->query_count != train.descriptor_count ||
            query_keypoints_for_reverse->count != query.descriptor_count) {
            return fail("Vulkan guided tile: reverse metadata count mismatch");
        }
    }
    const std::uint64_t desc_words = (static_cast<std::uint64_t>(query.bit_count) + 31U) / 32U;

    std::vector<Top2Match> forward;
    std::uint64_t forward_candidates = 0;
    if (!tryGpuGuidedDirection(query.packed_bytes, query.descriptor_count, train.packed_bytes, train.descriptor_count,
                               desc_words, forward_predictions.predictions, config.max_angle_degrees,
                               train_keypoints.keypoints, &forward, &forward_candidates)) {
        return fail("Vulkan guided Hamming forward dispatch failed");
    }
    result.candidate_count = forward_candidates;
    std::vector<Top2Match> reverse;
    if (config.bidirectional) {
        std::uint64_t reverse_candidates = 0;
        if (!tryGpuGuidedDirection(train.packed_bytes, train.descriptor_count, query.packed_bytes,
                                   query.descriptor_count, desc_words, reverse_predictions->predictions,
                                   config.max_angle_degrees, query_keypoints_for_reverse->keypoints, &reverse,
                                   &reverse_candidates)) {
            return fail("Vulkan guided Hamming reverse dispatch failed");
        }
        result.candidate_count += reverse_candidates;
    }
    result.executed = true;
    for (std::size_t i = 0; i < forward.size(); ++i) {
        const Top2Match& f = forward[i];
        if (!passesVulkanRatio(f, config.ratio_test)) {
            continue;
        }
        if (config.bidirectional) {
            if (f.best_index < 0 || static_cast<std::size_t>(f.best_index) >= reverse.size()) {
                continue;
            }
            const Top2Match& r = reverse[static_cast<std::size_t>(f.best_index)];
            if (!passesVulkanRatio(r, config.ratio_test) || r.best_index != static_cast<std::int32_t>(i)) {
                continue;
            }
        }
        result.matches.push_back({static_cast<std::int32_t>(i), f.best_index, f.best_distance});
    }
    return result;
}

}  // namespace kestrivan::algorithms
