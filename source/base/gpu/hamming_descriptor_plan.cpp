#include "base/gpu/hamming_descriptor_plan.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrivan::base::gpu {
namespace {

constexpr std::uint64_t kUint32Limit = 4294967295ULL;

bool fail(std::string* error, const char* text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

}  // namespace

bool buildDescriptorPlan(const BinaryDescriptorView* views, std::size_t set_count, int bit_count,
                         CudaHammingDescriptorPlan& plan, std::string* error) {
    plan = CudaHammingDescriptorPlan{};
    plan.bit_count = bit_count;
    if (set_count == 0 || views == nullptr || !isSupportedBitCount(bit_count)) {
        return fail(error, "CUDA Hamming descriptor plan inputs are invalid");
    }
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(bit_count) / 8U;
    std::uint64_t total_bytes = 0;
    bool any_masks = false;
    for (std::size_t s = 0; s < set_count; ++s) {
        const BinaryDescriptorView& set = views[s];
        if (set.bit_count != bit_count || set.descriptor_count > kUint32Limit ||
            (set.descriptor_count > 0 && set.packed_bytes == nullptr)) {
            return fail(error, "CUDA Hamming descriptor plan set is invalid");
        }
        const std::uint64_t bytes = set.descriptor_count * row_bytes;
        if (bytes > std::numeric_limits<std::uint64_t>::max() - total_bytes) {
            return fail(error, "CUDA Hamming descriptor plan bytes overflow");
        }
        total_bytes += bytes;
        plan.set_packed_bytes.push_back(set.packed_bytes);
        plan.set_masks.push_back(set.candidate_membership_masks);
        plan.set_descriptor_counts.push_back(set.descriptor_count);
        any_masks = any_masks || (set.descriptor_count > 0 && set.candidate_membership_masks != nullptr);
    }
    if (total_bytes > kUint32Limit) {
        return fail(error, "CUDA Hamming descriptor plan offsets exceed uint32");
    }
    plan.packed_descriptors.resize(static_cast<std::size_t>(total_bytes));
    std::uint64_t offset = 0;
    for (std::size_t s = 0; s < set_count; ++s) {
        plan.set_byte_offsets.push_back(static_cast<std::uint32_t>(offset));
        const std::uint64_t bytes = views[s].descriptor_count * row_bytes;
        if (bytes > 0) {
            std::memcpy(plan.packed_descriptors.data() + offset, views[s].packed_bytes, bytes);
        }
        offset += bytes;
    }
    if (!any_masks) {
        return true;
    }
    for (std::size_t s = 0; s < set_count; ++s) {
        const BinaryDescriptorView& set = views[s];
        if (set.descriptor_count > 0 && set.candidate_membership_masks != nullptr) {
            plan.membership_signatures.insert(plan.membership_signatures.end(), set.candidate_membership_masks,
                                              set.candidate_membership_masks + set.descriptor_count);
        }
    }
    std::sort(plan.membership_signatures.begin(), plan.membership_signatures.end());
    plan.membership_signatures.erase(
        std::unique(plan.membership_signatures.begin(), plan.membership_signatures.end()),
        plan.membership_signatures.end());
    const std::size_t signatures = plan.membership_signatures.size();
    if (signatures == 0 || signatures > kMaximumMembershipSignatures ||
        set_count > std::numeric_limits<std::size_t>::max() / signatures) {
        return fail(error, "CUDA masked Hamming signature plan is invalid");
    }
    plan.candidate_ranges.assign(set_count * signatures, cuda_detail::CandidateListRange{0U, 0U});
    for (std::size_t s = 0; s < set_count; ++s) {
        const BinaryDescriptorView& set = views[s];
        if (set.candidate_membership_masks == nullptr) {
            continue;
        }
        for (std::size_t k = 0; k < signatures; ++k) {
            if (plan.candidate_indices.size() > kUint32Limit) {
                return fail(error, "CUDA masked Hamming candidate offsets exceed uint32");
            }
            const std::size_t begin = plan.candidate_indices.size();
            for (std::uint64_t r = 0; r < set.descriptor_count; ++r) {
                if ((set.candidate_membership_masks[r] & plan.membership_signatures[k]) != 0U) {
                    plan.candidate_indices.push_back(static_cast<std::uint32_t>(r));
                }
            }
            const std::size_t count = plan.candidate_indices.size() - begin;
            if (count > kUint32Limit) {
                return fail(error, "CUDA masked Hamming candidate count exceeds uint32");
            }
            plan.candidate_ranges[s * signatures + k] = {static_cast<std::uint32_t>(begin),
                                                         static_cast<std::uint32_t>(count)};
        }
    }
    // Rows in all fit 32 bits (the byte total does), so no count overflows.
    for (std::size_t s = 0; s < set_count; ++s) {
        const BinaryDescriptorView& set = views[s];
        if (set.descriptor_count == 0) {
            continue;  // an image without descriptors needs no masks
        }
        if (set.candidate_membership_masks == nullptr) {
            return fail(error, "CUDA retained masked plan requires every mask set");
        }
        for (std::uint64_t r = 0; r < set.descriptor_count; ++r) {
            const auto found = std::lower_bound(plan.membership_signatures.begin(), plan.membership_signatures.end(),
                                                set.candidate_membership_masks[r]);
            if (found == plan.membership_signatures.end() || *found != set.candidate_membership_masks[r]) {
                return fail(error, "CUDA retained masked row signature is missing");
            }
            const auto position = static_cast<std::size_t>(found - plan.membership_signatures.begin());
            if (position > 255U) {
                return fail(error, "CUDA retained masked signature index exceeds uint8");
            }
            plan.signature_indices.push_back(static_cast<std::uint8_t>(position));
        }
    }
    return true;
}

bool planMatchesDescriptorSets(const CudaHammingDescriptorPlan& plan, const BinaryDescriptorView* views,
                               std::size_t set_count, int bit_count) {
    if (plan.bit_count != bit_count || plan.set_packed_bytes.size() != set_count || views == nullptr) {
        return false;
    }
    for (std::size_t s = 0; s < set_count; ++s) {
        if (views[s].packed_bytes != plan.set_packed_bytes[s] ||
            views[s].descriptor_count != plan.set_descriptor_counts[s] ||
            views[s].candidate_membership_masks != plan.set_masks[s] || views[s].bit_count != bit_count) {
            return false;
        }
    }
    return true;
}

bool appendJobQueries(const CudaHammingDescriptorPlan& plan, const BinaryDescriptorView* views,
                      std::uint64_t query_set_index, std::uint64_t train_set_index, BatchQueryPlan& queries,
                      std::uint64_t& first_slot, std::uint64_t& row_count, std::string* error) {
    const BinaryDescriptorView& query = views[query_set_index];
    const BinaryDescriptorView& train = views[train_set_index];
    first_slot = queries.total_query_rows;
    row_count = 0;
    // Nothing to compare: an image without descriptors gives an empty result
    // for every pair it is part of instead of failing the batch.
    if (query.descriptor_count == 0 || train.descriptor_count == 0) {
        return true;
    }
    const std::uint64_t rows = query.descriptor_count;
    if (rows > kUint32Limit - queries.total_query_rows) {
        return fail(error, "CUDA Hamming batch query count exceeds uint32");
    }
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(plan.bit_count) / 8U;
    const std::uint64_t query_offset = plan.set_byte_offsets[query_set_index];
    const std::uint64_t train_offset = plan.set_byte_offsets[train_set_index];
    const std::uint64_t signatures = plan.membership_signatures.size();
    if (queries.gpu_generated) {
        const std::uint64_t range_base = train_set_index * signatures;
        if (range_base > kUint32Limit) {
            return fail(error, "CUDA retained masked pair-job offset exceeds uint32");
        }
        queries.masked_jobs.push_back({static_cast<std::uint32_t>(query_offset / 4U),
                                       static_cast<std::uint32_t>(train_offset / 4U),
                                       static_cast<std::uint32_t>(query_offset / row_bytes),
                                       static_cast<std::uint32_t>(range_base),
                                       static_cast<std::uint32_t>(queries.total_query_rows),
                                       static_cast<std::uint32_t>(rows)});
        queries.largest_direction_rows = std::max(queries.largest_direction_rows, rows);
    } else {
        const bool masked = plan.masked();
        if ((query.candidate_membership_masks != nullptr) != masked ||
            (train.candidate_membership_masks != nullptr) != masked) {
            return fail(error, "CUDA Hamming masked batch requires masks on both job endpoints");
        }
        for (std::uint64_t i = 0; i < rows; ++i) {
            const std::uint64_t byte_offset = query_offset + i * row_bytes;
            if (byte_offset >= (std::uint64_t{1} << 34U)) {
                return fail(error, "CUDA Hamming batch word offset exceeds uint32");
            }
            cuda_detail::DeviceBinaryBatchQuery record{static_cast<std::uint32_t>(byte_offset / 4U),
                                                       static_cast<std::uint32_t>(train_offset / 4U),
                                                       static_cast<std::uint32_t>(train.descriptor_count),
                                                       0U,
                                                       0U,
                                                       0U};
            if (masked) {
                const std::uint64_t mask = query.candidate_membership_masks[i];
                const auto found =
                    std::lower_bound(plan.membership_signatures.begin(), plan.membership_signatures.end(), mask);
                if (found == plan.membership_signatures.end() || *found != mask) {
                    return fail(error, "CUDA masked Hamming query signature is missing");
                }
                const std::uint64_t position = static_cast<std::uint64_t>(found - plan.membership_signatures.begin());
                const cuda_detail::CandidateListRange& range =
                    plan.candidate_ranges[train_set_index * signatures + position];
                record.candidate_offset = range.offset;
                record.candidate_count = range.count;
                record.use_candidates = 1U;
            }
            queries.queries.push_back(record);
        }
        queries.largest_direction_rows = std::max(queries.largest_direction_rows, rows);
    }
    queries.total_query_rows += rows;
    row_count = rows;
    return true;
}

}  // namespace kestrivan::base::gpu
