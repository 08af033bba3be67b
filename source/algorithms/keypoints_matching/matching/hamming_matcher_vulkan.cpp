#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>
#include <syncstream>
#include <utility>
#include <vector>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/engine/program_registry.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::gpu::BinaryDescriptorView;
using base::gpu::HammingMatch;
using base::gpu::HammingMatchConfig;
using base::gpu::HammingMatchResult;

constexpr std::uint32_t kNoDistance = 0xFFFFFFFFU;
constexpr std::size_t kDenseGroupSize = 64;
constexpr std::size_t kMaxGroupsX = 65535;

// Destroyed at thread exit: the workspace first, then the context it was
// made on; silently.
struct ThreadHammingState {
    std::unique_ptr<VulkanHammingPairWorkspace> pair;
    std::unique_ptr<VulkanHammingMatcherContext> matcher;
    ~ThreadHammingState() {
        pair.reset();
        matcher.reset();
    }
};
thread_local ThreadHammingState t_state;

std::unique_ptr<VulkanHammingMatcherContext> bindMatcherContext(std::shared_ptr<gpu::Context> context) {
    auto matcher = std::make_unique<VulkanHammingMatcherContext>();
    for (std::size_t slot = 0; slot < kVulkanHammingProgramNames.size(); ++slot) {
        if (const avk2::ProgramBinaries* program = avk2::findProgram(kVulkanHammingProgramNames[slot])) {
            matcher->programs[slot].emplace(*program);
        }
    }
    if (context == nullptr || context->data() == nullptr) {
        matcher->error = "Vulkan matcher context is null";
        return matcher;
    }
    if (!matcher->programs[kVulkanDenseProgramSlot]) {
        matcher->error = std::string("Vulkan program ") + kVulkanHammingProgramNames[kVulkanDenseProgramSlot] +
                         " is not registered";
        return matcher;
    }
    matcher->context = std::move(context);
    matcher->ok = true;
    return matcher;
}

void allocateWords(gpu::shared_device_buffer& buffer, std::uint64_t count, std::uint64_t max_range) {
    RASSERT(count <= std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t), count);
    const std::uint64_t bytes = count * sizeof(std::uint32_t);
    // A binding larger than the device's storage-buffer range cannot be read
    // whole by the program.
    RASSERT(bytes <= max_range, bytes, max_range);
    buffer.resize(static_cast<std::size_t>(bytes));
}

std::vector<std::uint32_t> packRows(const BinaryDescriptorView& view, std::size_t words) {
    const std::size_t row_bytes = words * sizeof(std::uint32_t);
    std::vector<std::uint32_t> packed(static_cast<std::size_t>(view.descriptor_count) * words);
    for (std::size_t row = 0; row < view.descriptor_count; ++row) {
        packDescriptorWords(view.packed_bytes + row * row_bytes, packed.data() + row * words, words);
    }
    return packed;
}

std::vector<std::uint32_t> readWords(const gpu::shared_device_buffer& buffer, std::size_t count) {
    std::vector<std::uint32_t> values(count);
    buffer.read(values.data(), count * sizeof(std::uint32_t));
    return values;
}

struct DenseProgramParams {
    std::uint32_t query_count;
    std::uint32_t train_count;
    std::uint32_t words_per_row;
};
static_assert(sizeof(DenseProgramParams) == 12);

void dispatchDense(avk2::KernelSource& program, std::uint64_t query_count, std::uint64_t train_count,
                   std::uint64_t words, const gpu::shared_device_buffer& query_words,
                   const gpu::shared_device_buffer& train_words, const gpu::shared_device_buffer& best_index,
                   const gpu::shared_device_buffer& best_distance, const gpu::shared_device_buffer& second_index,
                   const gpu::shared_device_buffer& second_distance) {
    const DenseProgramParams params{static_cast<std::uint32_t>(query_count),
                                    static_cast<std::uint32_t>(train_count), static_cast<std::uint32_t>(words)};
    const gpu::WorkSize work_size = gpu::WorkSize1DTo2D(kDenseGroupSize, query_count, kMaxGroupsX);
    program.exec(avk2::PushConstant(params), work_size, query_words, train_words, best_index, best_distance,
                 second_index, second_distance);
}

}  // namespace

VulkanHammingPairWorkspace::VulkanHammingPairWorkspace(std::shared_ptr<gpu::Context> context_in,
                                                       std::uint64_t query_rows_in, std::uint64_t train_rows_in,
                                                       std::uint64_t words_in)
    : context(std::move(context_in)), query_rows(query_rows_in), train_rows(train_rows_in), words(words_in) {
    RASSERT(context != nullptr && context->vk() != nullptr);
    const std::uint64_t max_range = context->vk()->device().max_storage_buffer_range;
    RASSERT(words == 0 || query_rows <= std::numeric_limits<std::uint64_t>::max() / words, query_rows, words);
    RASSERT(words == 0 || train_rows <= std::numeric_limits<std::uint64_t>::max() / words, train_rows, words);
    allocateWords(query_words, query_rows * words, max_range);
    allocateWords(train_words, train_rows * words, max_range);
    allocateWords(forward_best_index, query_rows, max_range);
    allocateWords(forward_best_distance, query_rows, max_range);
    allocateWords(forward_second_index, query_rows, max_range);
    allocateWords(forward_second_distance, query_rows, max_range);
    allocateWords(reverse_best_index, train_rows, max_range);
    allocateWords(reverse_best_distance, train_rows, max_range);
    allocateWords(reverse_second_index, train_rows, max_range);
    allocateWords(reverse_second_distance, train_rows, max_range);
}

VulkanHammingMatcherContext& vulkanHammingMatcherContext() {
    try {
        const avk2::SelectedVulkanContext& selected = avk2::acquireSharedVulkanContext();
        const VulkanHammingMatcherContext* current = t_state.matcher.get();
        if (current != nullptr && current->ok && selected.context != nullptr &&
            current->context->data() == selected.context->data()) {
            return *t_state.matcher;
        }
        auto fresh = bindMatcherContext(selected.context);
        t_state.matcher = std::move(fresh);
    } catch (const std::exception& error) {
        if (!t_state.matcher) {
            t_state.matcher = std::make_unique<VulkanHammingMatcherContext>();
        }
        t_state.matcher->ok = false;
        t_state.matcher->error = error.what();
    }
    return *t_state.matcher;
}

VulkanHammingWorkspaceScope::~VulkanHammingWorkspaceScope() {
    if (!active_) {
        return;
    }
    try {
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        std::unique_ptr<VulkanHammingPairWorkspace> released = std::move(t_state.pair);
        released.reset();
    } catch (...) {
        // A destructor must not throw; the buffers are gone either way.
        t_state.pair.reset();
    }
}

void openVulkanHammingPairWorkspace(VulkanHammingWorkspaceScope& scope, std::size_t rows, int bits) {
    scope.active_ = false;
    scope.error_.clear();
    try {
        const bool retained_dense_pair = t_state.pair != nullptr;
        RASSERT(!retained_dense_pair && rows>0 && rows<=static_cast<std::size_t>(std::numeric_limits<int>::max()) && (bits==128 || bits==256 || bits==512) && rows<=std::numeric_limits<std::size_t>::max()/(2*(bits/8)+8*sizeof(std::uint32_t)),
                rows, bits);
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        VulkanHammingMatcherContext& vk = vulkanHammingMatcherContext();
        RASSERT(vk.ok, vk.error);
        vk.context->activate();
        auto workspace = std::make_unique<VulkanHammingPairWorkspace>(vk.context, rows, rows,
                                                                      static_cast<std::uint64_t>(bits / 32));
        t_state.pair = std::move(workspace);
        scope.active_ = true;
    } catch (const std::exception& error) {
        scope.active_ = false;
        scope.error_ = error.what();
    }
}

void packDescriptorWords(const std::uint8_t* bytes, std::uint32_t* words, std::size_t word_count) {
    for (std::size_t i = 0; i < word_count; ++i) {
        const std::uint8_t* b = bytes + 4 * i;
        words[i] = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8U) |
                   (static_cast<std::uint32_t>(b[2]) << 16U) | (static_cast<std::uint32_t>(b[3]) << 24U);
    }
}

HammingMatchResult matchBinaryDescriptorsVulkan(const BinaryDescriptorView& query, const BinaryDescriptorView& train,
                                                const HammingMatchConfig& config) {
    HammingMatchResult result;
    if (query.bit_count != train.bit_count) {
        result.error = "Vulkan Hamming matcher requires matching bit counts (query=" +
                       std::to_string(query.bit_count) + " train=" + std::to_string(train.bit_count) + ")";
        return result;
    }
    const int bits = query.bit_count;
    if (bits != 128 && bits != 256 && bits != 512) {
        result.error = "Vulkan Hamming matcher only supports 128-bit, 256-bit, or 512-bit descriptors (query=" +
                       std::to_string(query.bit_count) + " train=" + std::to_string(train.bit_count) + ")";
        return result;
    }
    result.backend = "vulkan_hamming_" + std::to_string(bits);
    const std::size_t desc_words = static_cast<std::size_t>(bits / 32);

    VulkanHammingMatcherContext& vk = vulkanHammingMatcherContext();
    if (!vk.ok) {
        result.error = vk.error.empty() ? std::string("Vulkan matcher not initialised") : vk.error;
        return result;
    }
    const std::uint64_t n_q = query.descriptor_count;
    const std::uint64_t n_t = train.descriptor_count;
    if (n_q == 0 || n_t == 0) {
        result.executed = true;
        return result;
    }
    if (avk2::isEnvironmentFlagSet("KESTRIVAN_MATCHING_BACKEND_TRACE")) {
        std::osyncstream(std::cout) << "[vulkan_matcher] matchBinaryDescriptorsVulkan: q=" << n_q << " t=" << n_t << " bits=" << bits
                  << " bidir=" << (config.bidirectional ? 1 : 0) << "\n";
    }
    // Rows without bytes would be read through a null pointer below.
    RASSERT(query.packed_bytes != nullptr && train.packed_bytes != nullptr, n_q, n_t);
    const std::vector<std::uint32_t> query_words = packRows(query, desc_words);
    const std::vector<std::uint32_t> train_words = packRows(train, desc_words);

    std::unique_ptr<VulkanHammingPairWorkspace> temporary;
    try {
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        try {
            vk.context->activate();
            VulkanHammingPairWorkspace* workspace = t_state.pair.get();
            if (workspace == nullptr) {
                temporary = std::make_unique<VulkanHammingPairWorkspace>(vk.context, n_q, n_t, desc_words);
                workspace = temporary.get();
            }
            const VulkanHammingPairWorkspace& scratch = *workspace;
            RASSERT(scratch.context==vk.context && n_q<=scratch.query_rows && n_t<=scratch.train_rows && desc_words<=scratch.words,
                    n_q, scratch.query_rows, n_t, scratch.train_rows, desc_words, scratch.words);
            workspace->query_words.write(query_words.data(), query_words.size() * sizeof(std::uint32_t));
            workspace->train_words.write(train_words.data(), train_words.size() * sizeof(std::uint32_t));

            avk2::KernelSource& program = *vk.programs[kVulkanDenseProgramSlot];
            dispatchDense(program, n_q, n_t, desc_words, workspace->query_words, workspace->train_words,
                          workspace->forward_best_index, workspace->forward_best_distance,
                          workspace->forward_second_index, workspace->forward_second_distance);
            if (config.bidirectional) {
                dispatchDense(program, n_t, n_q, desc_words, workspace->train_words, workspace->query_words,
                              workspace->reverse_best_index, workspace->reverse_best_distance,
                              workspace->reverse_second_index, workspace->reverse_second_distance);
            }
            vk.context->vk()->flushPendingLaunches();
            const std::vector<std::uint32_t> best_index = readWords(workspace->forward_best_index, n_q);
            const std::vector<std::uint32_t> best_distance = readWords(workspace->forward_best_distance, n_q);
            const std::vector<std::uint32_t> second_distance = readWords(workspace->forward_second_distance, n_q);
            std::vector<std::uint32_t> reverse_best;
            if (config.bidirectional) {
                reverse_best = readWords(workspace->reverse_best_index, n_t);
            }

            result.executed = true;
            for (std::size_t q = 0; q < n_q; ++q) {
                const HammingMatch match{static_cast<std::int32_t>(q), static_cast<std::int32_t>(best_index[q]),
                                         static_cast<std::int32_t>(best_distance[q])};
                if (config.keep_forward_best) {
                    result.forward_best.push_back(match);
                }
                // Without a second train row there is nothing to compare
                // against, and this matcher accepts the lone candidate.
                const bool accepted =
                    second_distance[q] == kNoDistance ||
                    static_cast<double>(second_distance[q]) * config.ratio_test > static_cast<double>(best_distance[q]);
                if (!accepted) {
                    continue;
                }
                if (config.bidirectional) {
                    result.ratio_matches.push_back(match);
                    if (best_index[q] >= n_t || reverse_best[best_index[q]] != q) {
                        continue;
                    }
                }
                result.matches.push_back(match);
            }
            temporary.reset();
        } catch (...) {
            // Releases the temporaries while the context is still locked.
            temporary.reset();
            throw;
        }
    } catch (const std::exception& error) {
        result.executed = false;
        result.error = error.what();
        result.matches.clear();
        result.ratio_matches.clear();
        result.forward_best.clear();
    }
    return result;
}

}  // namespace kestrivan::algorithms
