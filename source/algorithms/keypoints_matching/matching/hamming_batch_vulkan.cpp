#include "algorithms/keypoints_matching/matching/hamming_batch_vulkan.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/gpu/hamming_ratio_policy.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::gpu::BinaryDescriptorView;
using base::gpu::HammingBatchJob;
using base::gpu::HammingBatchJobResult;
using base::gpu::HammingBatchResult;
using base::gpu::HammingMatch;
using base::gpu::HammingMatchConfig;
using Clock = std::chrono::steady_clock;
using WordBuffer = gpu::shared_device_buffer_typed<std::uint32_t>;

// Slots of kVulkanHammingProgramNames.
constexpr std::size_t kMasked128Slot = 1;
constexpr std::size_t kMasked256Slot = 2;
constexpr std::size_t kMasked512Slot = 3;
constexpr std::size_t kGenerateQueriesSlot = 4;
constexpr std::size_t kCountCompactSlot = 5;
constexpr std::size_t kPrefixCompactSlot = 6;
constexpr std::size_t kEmitCompactSlot = 7;

constexpr std::size_t kGroupSize = 64;
constexpr std::size_t kMaxGroupsX = 65535;
constexpr std::size_t kMaxJobs = 8192;

struct DirectionalJobRecord {
    std::uint32_t query_word_offset;
    std::uint32_t train_word_offset;
    std::uint32_t query_row_offset;
    std::uint32_t range_base;
    std::uint32_t output_query_offset;
    std::uint32_t query_count;
};
static_assert(sizeof(DirectionalJobRecord) == 24);

struct CompactJobRecord {
    std::uint32_t forward_base;
    std::uint32_t forward_count;
    std::uint32_t reverse_base;
    std::uint32_t reverse_count;
    std::uint32_t output_begin;
    std::uint32_t reserved;
};
static_assert(sizeof(CompactJobRecord) == 24);

struct CompactMatchRecord {
    std::uint32_t query_row;
    std::uint32_t train_row;
    std::uint32_t distance;
    std::uint32_t mutual;
};
static_assert(sizeof(CompactMatchRecord) == 16);

thread_local VulkanMaskedBatchScratch t_scratch;

// Empties the scratch: flags, capacities, host lists and every buffer.
void releaseScratch(VulkanMaskedBatchScratch& scratch) { scratch = VulkanMaskedBatchScratch{}; }

void allocateWords(gpu::shared_device_buffer& buffer, std::size_t words, std::uint64_t max_range) {
    const std::size_t bytes = WordBuffer::checkedByteCount(words);
    // A binding larger than the device's storage-buffer range cannot be read
    // whole by the programs.
    RASSERT(bytes <= max_range, bytes, max_range);
    buffer.resize(bytes);
}

void writeBytes(gpu::shared_device_buffer& buffer, const void* data, std::size_t bytes) {
    // Sets without rows leave a plan list empty; there is nothing to send.
    if (bytes > 0) {
        buffer.write(data, bytes);
    }
}

template <typename T>
void writeVector(gpu::shared_device_buffer& buffer, const std::vector<T>& values) {
    writeBytes(buffer, values.data(), values.size() * sizeof(T));
}

template <typename T>
std::vector<T> readRecords(const gpu::shared_device_buffer& buffer, std::size_t count) {
    std::vector<T> values(count);
    if (count > 0) {
        buffer.read(values.data(), count * sizeof(T));
    }
    return values;
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

avk2::KernelSource& program(VulkanHammingMatcherContext& vk, std::size_t slot) {
    const bool registered = vk.programs.at(slot).has_value();
    RASSERT(registered, kVulkanHammingProgramNames.at(slot));
    return *vk.programs[slot];
}

std::size_t maskedProgramSlot(std::uint32_t words_per_row) {
    switch (words_per_row) {
    case 4:
        return kMasked128Slot;
    case 8:
        return kMasked256Slot;
    default:
        RASSERT(words_per_row == 16U, words_per_row);
        return kMasked512Slot;
    }
}

// Groups along x for `rows` invocations per row of a 2D grid.
std::size_t groupsFor(std::uint64_t rows) {
    const std::uint64_t groups = std::max<std::uint64_t>(1, (rows + kGroupSize - 1) / kGroupSize);
    RASSERT(groups <= kMaxGroupsX, rows, groups);
    return static_cast<std::size_t>(groups);
}

gpu::WorkSize gridOf(std::uint64_t rows_x, std::uint64_t rows_y) {
    return gpu::WorkSize(kGroupSize, 1, groupsFor(rows_x) * kGroupSize, static_cast<std::size_t>(rows_y));
}

}  // namespace

const VulkanMaskedBatchScratch& vulkanMaskedBatchScratch() { return t_scratch; }

VulkanMaskedHammingBatchWorkspace::VulkanMaskedHammingBatchWorkspace(
    std::size_t maximum_descriptor_bytes, std::size_t maximum_descriptor_rows, std::size_t maximum_query_rows,
    std::size_t maximum_candidate_indices, std::size_t maximum_descriptor_sets, std::size_t maximum_candidate_ranges,
    std::size_t maximum_jobs) {
    try {
        RASSERT(maximum_descriptor_bytes > 0U && maximum_descriptor_bytes % sizeof(std::uint32_t) == 0U && maximum_descriptor_rows > 0U && maximum_query_rows > 0U && maximum_candidate_indices > 0U && maximum_descriptor_sets > 0U && maximum_candidate_ranges > 0U && maximum_jobs > 0U && maximum_jobs <= 8192U && maximum_query_rows <= std::numeric_limits<std::size_t>::max() / 4U && maximum_candidate_ranges <= std::numeric_limits<std::size_t>::max() / 2U,
                maximum_descriptor_bytes, maximum_descriptor_rows, maximum_query_rows, maximum_candidate_indices,
                maximum_descriptor_sets, maximum_candidate_ranges, maximum_jobs);
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        VulkanHammingMatcherContext& vk = vulkanHammingMatcherContext();
        RASSERT(vk.ok, vk.error);
        vk.context->activate();
        VulkanMaskedBatchScratch& scratch = t_scratch;
        // Another workspace of this thread holds the scratch: it stays
        // untouched, this one only reports the refusal.
        RASSERT(!scratch.active);
        scratch.active = true;
        owns_scratch_ = true;
        scratch.maximum_descriptor_words = maximum_descriptor_bytes / sizeof(std::uint32_t);
        scratch.maximum_descriptor_rows = maximum_descriptor_rows;
        scratch.maximum_query_rows = maximum_query_rows;
        scratch.maximum_candidate_indices = maximum_candidate_indices;
        scratch.maximum_descriptor_sets = maximum_descriptor_sets;
        scratch.maximum_candidate_ranges = maximum_candidate_ranges;
        scratch.maximum_jobs = maximum_jobs;

        const std::uint64_t max_range = vk.context->vk()->device().max_storage_buffer_range;
        scratch.buffers = std::make_unique<VulkanMaskedBatchBuffers>();
        VulkanMaskedBatchBuffers& b = *scratch.buffers;
        allocateWords(b.descriptor_words, scratch.maximum_descriptor_words, max_range);
        allocateWords(b.candidate_indices, maximum_candidate_indices, max_range);
        allocateWords(b.row_signature_indices, maximum_descriptor_rows, max_range);
        allocateWords(b.candidate_ranges, maximum_candidate_ranges * 2U, max_range);
        allocateWords(b.directional_jobs, maximum_jobs * 2U * (sizeof(DirectionalJobRecord) / 4U), max_range);
        allocateWords(b.generated_queries, maximum_query_rows * 4U, max_range);
        allocateWords(b.best_index, maximum_query_rows, max_range);
        allocateWords(b.best_distance, maximum_query_rows, max_range);
        allocateWords(b.second_distance, maximum_query_rows, max_range);
        allocateWords(b.compact_jobs, maximum_jobs * (sizeof(CompactJobRecord) / 4U), max_range);
        allocateWords(b.ratio_thresholds, std::tuple_size_v<base::gpu::HammingRatioThresholds>, max_range);
        allocateWords(b.compact_counts, maximum_jobs, max_range);
        allocateWords(b.emit_counts, maximum_jobs, max_range);
        allocateWords(b.compact_metadata, 2, max_range);
        allocateWords(b.compact_matches, maximum_query_rows * 4U, max_range);
        available_ = true;
    } catch (const std::exception& error) {
        error_ = error.what();
        available_ = false;
        // Only a scratch this object set up is released; the context lock
        // is already given up.
        if (owns_scratch_) {
            releaseScratch(t_scratch);
            owns_scratch_ = false;
        }
    }
}

VulkanMaskedHammingBatchWorkspace::~VulkanMaskedHammingBatchWorkspace() {
    if (!owns_scratch_) {
        return;
    }
    try {
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        releaseScratch(t_scratch);
    } catch (...) {
        // A destructor must not throw; the buffers go either way.
        releaseScratch(t_scratch);
    }
}

bool VulkanMaskedHammingBatchWorkspace::prepareDescriptorPlan(const BinaryDescriptorView* descriptor_sets,
                                                              std::size_t descriptor_set_count) {
    if (!available_ || descriptor_sets == nullptr || descriptor_set_count == 0) {
        error_ = "Vulkan masked descriptor plan inputs are invalid";
        return false;
    }
    try {
        const Clock::time_point t0 = Clock::now();
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        VulkanHammingMatcherContext& vk = vulkanHammingMatcherContext();
        RASSERT(vk.ok, vk.error);
        vk.context->activate();
        VulkanMaskedBatchScratch& scratch = t_scratch;
        RASSERT(scratch.active && !scratch.plan_ready && descriptor_set_count <= scratch.maximum_descriptor_sets,
                scratch.active, scratch.plan_ready, descriptor_set_count, scratch.maximum_descriptor_sets);

        // The bit count of the first set with rows: a set without rows (an
        // image without descriptors) has nothing to compare and may carry
        // any bit count and null pointers.
        std::int32_t bit_count = 0;
        for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
            if (descriptor_sets[set_index].descriptor_count > 0) {
                bit_count = descriptor_sets[set_index].bit_count;
                break;
            }
        }
        if (bit_count != 0) {
            RASSERT(bit_count == 128 || bit_count == 256 || bit_count == 512, bit_count);
        }
        const std::size_t words_per_row = static_cast<std::size_t>(bit_count) / 32U;
        const std::size_t row_bytes = static_cast<std::size_t>(bit_count) / 8U;

        scratch.descriptor_identities.clear();
        scratch.mask_identities.clear();
        scratch.descriptor_counts.clear();
        scratch.set_word_offsets.clear();
        scratch.set_row_offsets.clear();
        std::uint32_t cumulative_rows = 0;
        std::vector<std::uint32_t> packed_descriptors;
        std::vector<std::uint64_t> masks;
        for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
            const BinaryDescriptorView& set = descriptor_sets[set_index];
            if (set.descriptor_count > 0) {
                RASSERT(set.bit_count == bit_count && set.packed_bytes != nullptr && set.candidate_membership_masks != nullptr && set.descriptor_count <= std::numeric_limits<std::uint32_t>::max() - cumulative_rows,
                        set_index, set.bit_count, bit_count, set.descriptor_count, cumulative_rows);
            }
            RASSERT(packed_descriptors.size() <= std::numeric_limits<std::uint32_t>::max(), set_index,
                    packed_descriptors.size());
            scratch.set_word_offsets.push_back(static_cast<std::uint32_t>(packed_descriptors.size()));
            scratch.set_row_offsets.push_back(cumulative_rows);
            scratch.descriptor_identities.push_back(set.packed_bytes);
            scratch.mask_identities.push_back(set.candidate_membership_masks);
            scratch.descriptor_counts.push_back(set.descriptor_count);
            const auto rows = static_cast<std::size_t>(set.descriptor_count);
            packed_descriptors.resize(packed_descriptors.size() + rows * words_per_row);
            std::uint32_t* words = packed_descriptors.data() + packed_descriptors.size() - rows * words_per_row;
            for (std::size_t r = 0; r < rows; ++r) {
                packDescriptorWords(set.packed_bytes + r * row_bytes, words + r * words_per_row, words_per_row);
                const std::uint64_t mask = set.candidate_membership_masks[r];
                RASSERT(mask != 0U, set_index, r);
                masks.push_back(mask);
            }
            cumulative_rows += static_cast<std::uint32_t>(rows);
        }

        std::vector<std::uint64_t> signatures = masks;
        std::sort(signatures.begin(), signatures.end());
        signatures.erase(std::unique(signatures.begin(), signatures.end()), signatures.end());
        // A plan without any row has no signature and matches nothing.
        if (cumulative_rows > 0) {
            RASSERT(!signatures.empty() && signatures.size() <= 128U, signatures.size());
        }
        scratch.signatures = signatures;
        const std::size_t signature_count = signatures.size();
        const std::size_t list_count = signature_count * descriptor_set_count;

        scratch.row_signature_indices.assign(cumulative_rows, 0U);
        scratch.signature_populations.assign(list_count, 0U);
        std::vector<std::vector<std::uint32_t>> lists(list_count);
        std::size_t global_row = 0;
        for (std::size_t s = 0; s < descriptor_set_count; ++s) {
            const auto rows = static_cast<std::size_t>(descriptor_sets[s].descriptor_count);
            for (std::size_t r = 0; r < rows; ++r, ++global_row) {
                const std::uint64_t mask = masks[global_row];
                const auto exact = std::lower_bound(signatures.begin(), signatures.end(), mask);
                RASSERT(exact != signatures.end() && *exact == mask, s, r, mask);
                const auto g = static_cast<std::size_t>(exact - signatures.begin());
                scratch.row_signature_indices[scratch.set_row_offsets[s] + r] = static_cast<std::uint32_t>(g);
                scratch.signature_populations[s * signature_count + g] += 1U;
                for (std::size_t i = 0; i < signature_count; ++i) {
                    if ((mask & signatures[i]) != 0U) {
                        lists[s * signature_count + i].push_back(static_cast<std::uint32_t>(r));
                    }
                }
            }
        }

        scratch.candidate_ranges.assign(list_count, {0U, 0U});
        std::vector<std::uint32_t> packed_candidates;
        for (std::size_t list_index = 0; list_index < list_count; ++list_index) {
            RASSERT(packed_candidates.size() <= std::numeric_limits<std::uint32_t>::max() && lists.at(list_index).size() <= std::numeric_limits<std::uint32_t>::max(),
                    list_index, lists.at(list_index).size(), packed_candidates.size());
            scratch.candidate_ranges[list_index] = {static_cast<std::uint32_t>(packed_candidates.size()),
                                                    static_cast<std::uint32_t>(lists[list_index].size())};
            packed_candidates.insert(packed_candidates.end(), lists[list_index].begin(), lists[list_index].end());
        }

        RASSERT(packed_descriptors.size() <= scratch.maximum_descriptor_words && cumulative_rows <= scratch.maximum_descriptor_rows && packed_candidates.size() <= scratch.maximum_candidate_indices && scratch.candidate_ranges.size() <= scratch.maximum_candidate_ranges,
                packed_descriptors.size(), scratch.maximum_descriptor_words, cumulative_rows,
                scratch.maximum_descriptor_rows, packed_candidates.size(), scratch.maximum_candidate_indices,
                scratch.candidate_ranges.size(), scratch.maximum_candidate_ranges);

        const Clock::time_point t_build = Clock::now();
        VulkanMaskedBatchBuffers& b = *scratch.buffers;
        writeVector(b.descriptor_words, packed_descriptors);
        writeVector(b.candidate_indices, packed_candidates);
        writeVector(b.row_signature_indices, scratch.row_signature_indices);
        std::vector<std::uint32_t> range_words;
        range_words.reserve(scratch.candidate_ranges.size() * 2U);
        for (const auto& [begin, count] : scratch.candidate_ranges) {
            range_words.push_back(begin);
            range_words.push_back(count);
        }
        writeVector(b.candidate_ranges, range_words);
        vk.context->vk()->flushPendingLaunches();
        const Clock::time_point t_upload = Clock::now();

        scratch.plan_ready = true;
        scratch.bit_count = bit_count;
        std::ostringstream line;
        line << "[vulkan-hamming-retained-plan] descriptor_sets=" << descriptor_set_count
             << " descriptor_words=" << packed_descriptors.size() << " signatures=" << signature_count
             << " candidate_indices=" << packed_candidates.size() << " build_ms=" << millisecondsBetween(t0, t_build)
             << " upload_ms=" << millisecondsBetween(t_build, t_upload) << "\n";
        std::cout << line.str();
        return true;
    } catch (const std::exception& error) {
        error_ = error.what();
        return false;
    }
}

HammingBatchResult matchBinaryDescriptorMaskedBatchVulkan(const BinaryDescriptorView* descriptor_sets,
                                                          std::size_t descriptor_set_count,
                                                          const HammingBatchJob* jobs, std::size_t job_count,
                                                          const HammingMatchConfig& config) {
    HammingBatchResult result;
    result.backend = "vulkan_hamming_retained_masked_batch";
    // Written so that a NaN ratio is refused too.
    const bool ratio_valid = config.ratio_test > 0.0 && config.ratio_test <= 1.0;
    if (descriptor_sets == nullptr || jobs == nullptr || descriptor_set_count == 0 || job_count == 0 ||
        !config.bidirectional || !ratio_valid) {
        result.error = "Vulkan masked Hamming batch arguments are invalid";
        return result;
    }
    try {
        const Clock::time_point t0 = Clock::now();
        std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        VulkanHammingMatcherContext& vk = vulkanHammingMatcherContext();
        RASSERT(vk.ok, vk.error);
        vk.context->activate();
        const VulkanMaskedBatchScratch& scratch = t_scratch;
        RASSERT(scratch.active && scratch.plan_ready && scratch.descriptor_identities.size() == descriptor_set_count,
                scratch.active, scratch.plan_ready, scratch.descriptor_identities.size(), descriptor_set_count);
        for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
            RASSERT(scratch.descriptor_identities.at(set_index) == descriptor_sets[set_index].packed_bytes && scratch.mask_identities.at(set_index) == descriptor_sets[set_index].candidate_membership_masks && scratch.descriptor_counts.at(set_index) == descriptor_sets[set_index].descriptor_count,
                    set_index, scratch.descriptor_counts.at(set_index), descriptor_sets[set_index].descriptor_count);
        }
        const auto words_per_row = static_cast<std::uint32_t>(scratch.bit_count / 32);
        RASSERT(job_count <= scratch.maximum_jobs, job_count, scratch.maximum_jobs);

        const std::size_t signature_count = scratch.signatures.size();
        std::vector<DirectionalJobRecord> directional_jobs;
        directional_jobs.reserve(job_count * 2U);
        std::vector<CompactJobRecord> compact_jobs;
        compact_jobs.reserve(job_count);
        std::vector<std::uint64_t> candidate_counts(job_count, 0U);
        std::uint64_t total_query_rows = 0;
        std::uint64_t largest_direction_rows = 0;
        std::uint64_t largest_forward_rows = 0;
        // Appends the direction of query set Q against train set T and
        // returns its (first global row, row count).
        const auto append_direction = [&](std::size_t job_index, std::size_t query_set, std::size_t train_set) {
            const std::uint64_t query_count = scratch.descriptor_counts[query_set];
            RASSERT(total_query_rows <= std::numeric_limits<std::uint32_t>::max() && query_count <= std::numeric_limits<std::uint32_t>::max() - total_query_rows,
                    job_index, query_set, total_query_rows, query_count);
            RASSERT(train_set == 0U || signature_count <= std::numeric_limits<std::uint32_t>::max() / train_set,
                    job_index, train_set, signature_count);
            directional_jobs.push_back(DirectionalJobRecord{
                scratch.set_word_offsets[query_set], scratch.set_word_offsets[train_set],
                scratch.set_row_offsets[query_set], static_cast<std::uint32_t>(train_set * signature_count),
                static_cast<std::uint32_t>(total_query_rows), static_cast<std::uint32_t>(query_count)});
            const std::pair<std::uint32_t, std::uint32_t> span{static_cast<std::uint32_t>(total_query_rows),
                                                               static_cast<std::uint32_t>(query_count)};
            largest_direction_rows = std::max(largest_direction_rows, query_count);
            total_query_rows += query_count;
            std::uint64_t& output = candidate_counts[job_index];
            for (std::size_t g = 0; g < signature_count; ++g) {
                const std::uint64_t population = scratch.signature_populations[query_set * signature_count + g];
                const std::uint64_t candidates = scratch.candidate_ranges[train_set * signature_count + g].second;
                RASSERT(population == 0U || candidates <= (std::numeric_limits<std::uint64_t>::max() - output) / population,
                        job_index, query_set, train_set, g, population, candidates, output);
                output += population * candidates;
            }
            return span;
        };
        for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
            const HammingBatchJob& job = jobs[job_index];
            RASSERT(job.query_set_index < descriptor_set_count && job.train_set_index < descriptor_set_count,
                    job_index, job.query_set_index, job.train_set_index, descriptor_set_count);
            const auto forward = append_direction(job_index, job.query_set_index, job.train_set_index);
            const auto reverse = append_direction(job_index, job.train_set_index, job.query_set_index);
            largest_forward_rows = std::max<std::uint64_t>(largest_forward_rows, forward.second);
            compact_jobs.push_back(
                CompactJobRecord{forward.first, forward.second, reverse.first, reverse.second, 0U, 0U});
        }

        // Every job touches only sets without rows (images without
        // descriptors): there is nothing to compare, and each pair's answer
        // is empty.
        if (total_query_rows == 0) {
            result.jobs.resize(job_count);
            for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
                result.jobs[job_index].candidate_count = candidate_counts[job_index];
            }
            result.executed = true;
            return result;
        }
        RASSERT(total_query_rows <= scratch.maximum_query_rows && directional_jobs.size() == job_count * 2U,
                total_query_rows, scratch.maximum_query_rows, directional_jobs.size(), job_count);

        const Clock::time_point t_record = Clock::now();
        VulkanMaskedBatchBuffers& b = *t_scratch.buffers;
        const std::shared_ptr<avk2::VulkanEngine> engine = vk.context->vk();
        writeVector(b.directional_jobs, directional_jobs);
        engine->flushPendingLaunches();
        const Clock::time_point t_upload = Clock::now();

        const bool gpu_timing = std::getenv("KESTRIVAN_VULKAN_HAMMING_GPU_TIMING") != nullptr;
        if (gpu_timing) {
            engine->resetAsyncComputeStats();
        }
        const auto directional_count = static_cast<std::uint32_t>(directional_jobs.size());
        const struct {
            std::uint32_t directional_job_count;
            std::uint32_t words_per_row;
        } generate_params{directional_count, words_per_row};
        program(vk, kGenerateQueriesSlot)
            .exec(avk2::PushConstant(generate_params), gridOf(largest_direction_rows, directional_count),
                  b.row_signature_indices, b.candidate_ranges, b.directional_jobs, b.generated_queries);
        const std::uint32_t hamming_params = static_cast<std::uint32_t>(total_query_rows);
        program(vk, maskedProgramSlot(words_per_row))
            .exec(avk2::PushConstant(hamming_params),
                  gpu::WorkSize1DTo2D(kGroupSize, static_cast<std::size_t>(total_query_rows), kMaxGroupsX),
                  b.descriptor_words, b.candidate_indices, b.generated_queries, b.best_index, b.best_distance,
                  b.second_distance);
        engine->flushPendingLaunches();
        const double gpu_query_hamming_ms = gpu_timing ? 1000.0 * engine->asyncComputeStats(true).busy : -1.0;
        const Clock::time_point t_hamming = Clock::now();

        const base::gpu::HammingRatioThresholds thresholds =
            base::gpu::buildExactHammingRatioThresholds(scratch.bit_count, config.ratio_test);
        writeVector(b.compact_jobs, compact_jobs);
        writeBytes(b.ratio_thresholds, thresholds.data(), sizeof(thresholds));
        const std::vector<std::uint32_t> zero_counts(job_count, 0U);
        writeVector(b.compact_counts, zero_counts);
        writeVector(b.emit_counts, zero_counts);
        const std::vector<std::uint32_t> zero_metadata(2, 0U);
        writeVector(b.compact_metadata, zero_metadata);
        engine->flushPendingLaunches();
        if (gpu_timing) {
            engine->resetAsyncComputeStats();
        }

        const struct {
            std::uint32_t job_count;
            std::uint32_t bit_count;
        } compact_params{static_cast<std::uint32_t>(job_count), static_cast<std::uint32_t>(scratch.bit_count)};
        const gpu::WorkSize compact_grid = gridOf(largest_forward_rows, job_count);
        program(vk, kCountCompactSlot)
            .exec(avk2::PushConstant(compact_params), compact_grid, b.best_index, b.best_distance,
                  b.second_distance, b.compact_jobs, b.ratio_thresholds, b.compact_counts, b.compact_metadata);
        const auto prefix_params = static_cast<std::uint32_t>(job_count);
        program(vk, kPrefixCompactSlot)
            .exec(avk2::PushConstant(prefix_params), gpu::WorkSize(1, 1, 1, 1), b.compact_jobs, b.compact_counts,
                  b.compact_metadata);
        engine->flushPendingLaunches();
        const double gpu_count_ms = gpu_timing ? 1000.0 * engine->asyncComputeStats(true).busy : -1.0;

        const std::vector<std::uint32_t> compact_metadata = readRecords<std::uint32_t>(b.compact_metadata, 2);
        RASSERT(compact_metadata.at(0) == 0U, compact_metadata.at(0));
        const std::uint64_t total_compact_matches = compact_metadata.at(1);
        RASSERT(total_compact_matches <= scratch.maximum_query_rows, total_compact_matches,
                scratch.maximum_query_rows);
        engine->flushPendingLaunches();
        if (gpu_timing) {
            engine->resetAsyncComputeStats();
        }

        program(vk, kEmitCompactSlot)
            .exec(avk2::PushConstant(compact_params), compact_grid, b.best_index, b.best_distance, b.second_distance,
                  b.compact_jobs, b.ratio_thresholds, b.emit_counts, b.compact_matches);
        engine->flushPendingLaunches();
        const double gpu_emit_ms = gpu_timing ? 1000.0 * engine->asyncComputeStats(true).busy : -1.0;
        const double gpu_compact_ms = gpu_timing ? gpu_count_ms + gpu_emit_ms : -1.0;

        const std::vector<std::uint32_t> compact_counts = readRecords<std::uint32_t>(b.compact_counts, job_count);
        const std::vector<std::uint32_t> emitted_counts = readRecords<std::uint32_t>(b.emit_counts, job_count);
        RASSERT(emitted_counts == compact_counts, emitted_counts.size(), compact_counts.size());
        const std::vector<CompactJobRecord> placed_jobs = readRecords<CompactJobRecord>(b.compact_jobs, job_count);
        const std::vector<CompactMatchRecord> compact_matches =
            readRecords<CompactMatchRecord>(b.compact_matches, static_cast<std::size_t>(total_compact_matches));
        const Clock::time_point t_compact = Clock::now();

        result.jobs.resize(job_count);
        std::uint64_t total_candidates = 0;
        for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
            const std::uint64_t count = compact_counts[job_index];
            const std::uint64_t begin = placed_jobs[job_index].output_begin;
            RASSERT(count <= compact_jobs.at(job_index).forward_count && begin <= total_compact_matches && count <= total_compact_matches - begin,
                    job_index, begin, count, total_compact_matches, compact_jobs.at(job_index).forward_count);
            std::vector<CompactMatchRecord> records(compact_matches.begin() + static_cast<std::ptrdiff_t>(begin),
                                                    compact_matches.begin() + static_cast<std::ptrdiff_t>(begin + count));
            // Slots follow the device's atomic order; rows are unique within
            // a job, so sorting by row fixes the order completely.
            std::sort(records.begin(), records.end(),
                      [](const CompactMatchRecord& a, const CompactMatchRecord& c) { return a.query_row < c.query_row; });
            HammingBatchJobResult& out = result.jobs[job_index];
            out.candidate_count = candidate_counts[job_index];
            total_candidates += candidate_counts[job_index];
            out.ratio_matches.reserve(records.size());
            for (const CompactMatchRecord& record : records) {
                const HammingMatch match{static_cast<std::int32_t>(record.query_row),
                                         static_cast<std::int32_t>(record.train_row),
                                         static_cast<std::int32_t>(record.distance)};
                out.ratio_matches.push_back(match);
                if (record.mutual == 1U) {
                    out.matches.push_back(match);
                }
            }
        }

        const Clock::time_point t_end = Clock::now();
        std::ostringstream line;
        line << "[vulkan-hamming-masked-batch] jobs=" << job_count << " queries=" << total_query_rows
             << " candidates=" << total_candidates << " compact_matches=" << total_compact_matches
             << " gpu_generated_queries=1 gpu_compacted_results=1"
             << " pair_job_upload_bytes=" << sizeof(DirectionalJobRecord) * directional_jobs.size()
             << " record_build_ms=" << millisecondsBetween(t0, t_record)
             << " upload_ms=" << millisecondsBetween(t_record, t_upload)
             << " query_hamming_wall_ms=" << millisecondsBetween(t_upload, t_hamming)
             << " gpu_query_hamming_ms=" << gpu_query_hamming_ms
             << " compact_wall_ms=" << millisecondsBetween(t_hamming, t_compact)
             << " gpu_compact_ms=" << gpu_compact_ms << " convert_ms=" << millisecondsBetween(t_compact, t_end)
             << " total_ms=" << millisecondsBetween(t0, t_end) << "\n";
        std::cout << line.str();
        result.executed = true;
    } catch (const std::exception& error) {
        result.executed = false;
        result.error = error.what();
        result.jobs.clear();
    }
    return result;
}

}  // namespace kestrivan::algorithms
