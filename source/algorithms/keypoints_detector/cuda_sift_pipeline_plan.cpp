#include "algorithms/keypoints_detector/cuda_sift_pipeline_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "algorithms/keypoints_detector/sift_kernel_contract.h"
#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "base/gpu/keypoint_selection.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

std::size_t cudaSiftOctaveCount(std::size_t width, std::size_t height) {
    RASSERT(width > 0U && height > 0U, width, height);
    const auto levels = static_cast<long long>(std::floor(std::log2(static_cast<double>(std::min(width, height)))));
    return static_cast<std::size_t>(std::max(1LL, levels - 3LL));
}

CudaSiftCapacities planCudaSiftCapacities(std::size_t max_width, std::size_t max_height,
                                          const SiftDetectorConfig& config) {
    RASSERT(max_width > 0 && max_height > 0, "SIFT preallocation size must be positive", max_width, max_height);
    RASSERT(max_width <= kCudaSiftMaximumKernelIndex / 2U && max_height <= kCudaSiftMaximumKernelIndex / 2U &&
                max_width <= std::numeric_limits<std::size_t>::max() / max_height,
            max_width, max_height);
    const std::size_t total_pixel_count = max_width * max_height;
    RASSERT(total_pixel_count <= kCudaSiftMaximumKernelIndex / 4U && config.max_keypoints > 0 &&
                config.keypoints_per_megapixel > 0,
            total_pixel_count, config.max_keypoints, config.keypoints_per_megapixel);

    CudaSiftCapacities capacities;
    capacities.pixel_count = total_pixel_count;
    capacities.octave_count = cudaSiftOctaveCount(max_width, max_height);
    std::size_t hard_cap = 0;
    for (std::size_t o = 0; o < capacities.octave_count; ++o) {
        const std::size_t interior_width = std::max<std::size_t>(max_width >> o, 2U) - 2U;
        const std::size_t interior_height = std::max<std::size_t>(max_height >> o, 2U) - 2U;
        RASSERT(interior_width == 0U || interior_height <= std::numeric_limits<std::size_t>::max() / interior_width /
                                                               static_cast<std::size_t>(kCudaSiftFlagLevelsPerOctave),
                o, interior_width, interior_height);
        const std::size_t level_count =
            interior_width * interior_height * static_cast<std::size_t>(kCudaSiftFlagLevelsPerOctave);
        RASSERT(level_count <= std::numeric_limits<std::size_t>::max() - hard_cap, o, level_count, hard_cap);
        hard_cap += level_count;
    }
    RASSERT(hard_cap <= kCudaSiftMaximumKernelIndex, hard_cap);
    capacities.hard_cap = hard_cap;

    const auto max_keypoints = static_cast<std::size_t>(config.max_keypoints);
    capacities.candidate_capacity = std::min(total_pixel_count, std::max(16U * max_keypoints, total_pixel_count / 32U));
    capacities.job_capacity = std::min(total_pixel_count, std::max<std::size_t>(100000U, 16U * max_keypoints));
    capacities.selected_capacity = std::max<std::size_t>(1U, effectiveKeypointLimit(config, max_width, max_height));
    return capacities;
}

CudaSiftCandidateWorkspace planCudaSiftCandidateWorkspace(std::span<const std::int32_t> level_totals,
                                                          std::size_t candidate_buffer_bytes,
                                                          std::size_t refined_float_buffer_bytes,
                                                          std::size_t refined_compact_buffer_bytes) {
    CudaSiftCandidateWorkspace workspace;
    for (const std::int32_t total : level_totals) {
        RASSERT(total >= 0, total);
        workspace.max_level_candidates = std::max(workspace.max_level_candidates, static_cast<std::size_t>(total));
    }
    workspace.candidate_bytes = sizeof(SiftPackedCandidate) * workspace.max_level_candidates;
    workspace.refined_bytes = sizeof(SiftRefinedKeypointRecord) * workspace.max_level_candidates;
    workspace.growth = candidate_buffer_bytes < workspace.candidate_bytes ||
                       refined_float_buffer_bytes < workspace.refined_bytes ||
                       refined_compact_buffer_bytes < workspace.refined_bytes;
    return workspace;
}

std::vector<CudaSiftOrientationBatch> planCudaSiftOrientationBatches(
    std::span<const CudaSiftRefinedKeypoint> refined, std::size_t octave_count) {
    RASSERT(refined.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()), refined.size());
    std::vector<CudaSiftOrientationBatch> batches;
    // Batch index per (octave, level), -1 until the first member appears.
    std::vector<std::int32_t> batch_by_level(octave_count * static_cast<std::size_t>(kCudaSiftFlagLevelsPerOctave),
                                             -1);
    for (std::size_t i = 0; i < refined.size(); ++i) {
        const std::int32_t octave = refined[i].octave;
        const std::int32_t flag_level = refined[i].level;
        RASSERT(octave >= 0 && static_cast<std::size_t>(octave) < octave_count && flag_level >= 0 &&
                    flag_level < kCudaSiftFlagLevelsPerOctave,
                i, octave, flag_level, octave_count);
        const std::size_t level_slot =
            static_cast<std::size_t>(octave) * static_cast<std::size_t>(kCudaSiftFlagLevelsPerOctave) +
            static_cast<std::size_t>(flag_level);
        RASSERT(level_slot < batch_by_level.size(), level_slot, batch_by_level.size());
        std::int32_t bi = batch_by_level[level_slot];
        if (bi < 0) {
            RASSERT(batches.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()), batches.size());
            bi = static_cast<std::int32_t>(batches.size());
            batch_by_level[level_slot] = bi;
            batches.push_back({octave, flag_level, std::ldexp(1.0F, octave), {}});
        }
        RASSERT(bi >= 0 && static_cast<std::size_t>(bi) < batches.size(), bi, batches.size());
        batches[static_cast<std::size_t>(bi)].members.push_back(static_cast<std::int32_t>(i));
    }
    return batches;
}

void CudaSiftHostJobs::resize(std::size_t capacity) {
    x.assign(capacity, 0.0F);
    y.assign(capacity, 0.0F);
    sigma.assign(capacity, 0.0F);
    angle.assign(capacity, 0.0F);
    response.assign(capacity, 0.0F);
    bins.assign(capacity, 0U);
    batch.assign(capacity, 0);
    priority.assign(capacity, 0U);
    count = 0;
}

std::size_t CudaSiftHostJobs::prepareBatchSlots(std::size_t slots) {
    RASSERT(count <= capacity() && slots <= std::numeric_limits<std::size_t>::max() - count, count, capacity(),
            slots);
    const std::size_t needed = count + slots;
    if (needed > capacity()) {
        // Every batch lands behind the jobs already kept, so the sum of all
        // batches, not one batch, bounds what the arrays must hold. Grow
        // geometrically: the kept jobs stay, the rest is read over.
        const std::size_t grown = std::max(needed, capacity() + capacity() / 2U);
        x.resize(grown);
        y.resize(grown);
        sigma.resize(grown);
        angle.resize(grown);
        response.resize(grown);
        bins.resize(grown);
        batch.resize(grown);
        priority.resize(grown);
    }
    return count;
}

std::size_t CudaSiftHostJobs::keepBatch(std::span<const std::uint32_t> orientation_counts, std::int32_t batch_key) {
    const std::size_t keypoints = orientation_counts.size();
    RASSERT(keypoints <= (capacity() - count) / kCudaSiftJobSlotsPerKeypoint, keypoints, count, capacity());
    const std::size_t first_slot = count;
    std::size_t kept = count;
    for (std::size_t i = 0; i < keypoints; ++i) {
        const std::size_t orientations =
            std::min<std::size_t>(orientation_counts[i], kCudaSiftJobSlotsPerKeypoint);
        for (std::size_t s = 0; s < orientations; ++s) {
            // The source slot never lies before the destination, so moving
            // down in order never overwrites an unread slot.
            const std::size_t slot = first_slot + kCudaSiftJobSlotsPerKeypoint * i + s;
            x[kept] = x[slot];
            y[kept] = y[slot];
            sigma[kept] = sigma[slot];
            angle[kept] = angle[slot];
            response[kept] = response[slot];
            bins[kept] = bins[slot];
            batch[kept] = batch_key;
            ++kept;
        }
    }
    const std::size_t added = kept - count;
    count = kept;
    return added;
}

void CudaSiftHostJobs::dropIgnored(const SiftDetectionRegion& region) {
    if (region.ignored == nullptr) {
        return;
    }
    RASSERT(count <= x.size() && count <= y.size() && count <= sigma.size() && count <= angle.size() &&
                count <= response.size() && count <= batch.size(),
            count, x.size());
    std::size_t kept = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const float scale = std::ldexp(1.0F, batch[j] / 256);
        if (!region.allows(x[j] * scale, y[j] * scale)) {
            continue;
        }
        x[kept] = x[j];
        y[kept] = y[j];
        sigma[kept] = sigma[j];
        angle[kept] = angle[j];
        response[kept] = response[j];
        bins[kept] = bins[j];
        batch[kept] = batch[j];
        ++kept;
    }
    count = kept;
}

void CudaSiftSelectedJobs::clear() noexcept {
    x.clear();
    y.clear();
    sigma.clear();
    angle.clear();
    response.clear();
    batch.clear();
}

void CudaSiftSelectedJobs::append(const CudaSiftHostJobs& jobs, std::size_t job) {
    RASSERT(job < jobs.count, job, jobs.count);
    x.push_back(jobs.x[job]);
    y.push_back(jobs.y[job]);
    sigma.push_back(jobs.sigma[job]);
    angle.push_back(jobs.angle[job]);
    response.push_back(jobs.response[job]);
    batch.push_back(jobs.batch[job]);
}

std::vector<CudaSiftDescriptorRun> sortCudaSiftSelectedJobs(CudaSiftSelectedJobs& selected,
                                                            std::size_t octave_count) {
    const std::size_t n = selected.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&selected](std::size_t a, std::size_t b) { return selected.batch[a] < selected.batch[b]; });
    const auto permute = [&order](auto& values) {
        auto source = values;
        for (std::size_t i = 0; i < order.size(); ++i) {
            values[i] = source[order[i]];
        }
    };
    permute(selected.x);
    permute(selected.y);
    permute(selected.sigma);
    permute(selected.angle);
    permute(selected.response);
    permute(selected.batch);

    std::vector<CudaSiftDescriptorRun> runs;
    for (std::size_t si = 0; si < n;) {
        const std::int32_t batch_key = selected.batch[si];
        const std::int32_t octave = batch_key / 256;
        const std::int32_t flag_level = batch_key % 256;
        RASSERT(batch_key >= 0 && octave >= 0 && static_cast<std::size_t>(octave) < octave_count && flag_level >= 0 &&
                    flag_level < kCudaSiftFlagLevelsPerOctave &&
                    si <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
                si, batch_key, octave_count);
        std::size_t end = si + 1U;
        while (end < n && selected.batch[end] == batch_key) {
            ++end;
        }
        runs.push_back({octave, flag_level, si, end - si});
        si = end;
    }
    return runs;
}

std::vector<std::size_t> selectCudaSiftJobs(CudaSiftHostJobs& jobs, const SiftDetectorConfig& config,
                                            std::size_t width, std::size_t height,
                                            const SiftDetectionRegion& region, CudaSiftPeopleQuota& quota) {
    quota = CudaSiftPeopleQuota{};
    const std::size_t effective_max = effectiveKeypointLimit(config, width, height);
    RASSERT(jobs.count <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                jobs.count <= jobs.priority.size() &&
                width <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                height <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            jobs.count, jobs.priority.size(), width, height);
    quota.budget = effective_max;
    std::span<const std::uint8_t> membership;
    if (region.priority_membership != nullptr) {
        for (std::size_t j = 0; j < jobs.count; ++j) {
            const float scale = std::ldexp(1.0F, jobs.batch[j] / 256);
            const bool person = region.prioritizes(jobs.x[j] * scale, jobs.y[j] * scale);
            jobs.priority[j] = person ? 1U : 0U;
            quota.person_candidates += person ? 1U : 0U;
        }
        quota.background_candidates = jobs.count - quota.person_candidates;
        membership = std::span<const std::uint8_t>(jobs.priority.data(), jobs.count);
    }
    const base::gpu::KeypointJobArrays arrays{
        std::span<const float>(jobs.x.data(), jobs.count),
        std::span<const float>(jobs.y.data(), jobs.count),
        std::span<const float>(jobs.sigma.data(), jobs.count),
        std::span<const float>(jobs.response.data(), jobs.count),
        std::span<const std::int32_t>(jobs.batch.data(), jobs.count),
        static_cast<std::int32_t>(jobs.count)};
    std::vector<std::size_t> selected =
        base::gpu::selectKeypointBudget(arrays, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                                        std::min(effective_max, jobs.count), membership);
    if (!membership.empty()) {
        for (const std::size_t job : selected) {
            (membership[job] != 0U ? quota.person_selected : quota.background_selected) += 1U;
        }
    }
    return selected;
}

SiftKeypoint cudaSiftKeypointOfJob(float x, float y, float sigma, float angle, float response, std::int32_t batch) {
    RASSERT(batch >= 0 && batch / 256 < 31, batch);
    RASSERT(std::isfinite(response) && response != 0.0F, response, x, y, batch);
    const std::int32_t octave = batch / 256;
    const float s = std::pow(2.0F, static_cast<float>(octave));
    SiftKeypoint keypoint;
    keypoint.x = x * s;
    keypoint.y = y * s;
    keypoint.scale = s * sigma;
    keypoint.orientation = 180.0F * angle / 3.1415927F;
    keypoint.response = response;
    keypoint.octave = octave;
    return keypoint;
}

std::string cudaSiftCandidateWorkspaceLine(std::size_t candidates_total, std::size_t max_level_candidates,
                                           bool workspace_growth, std::size_t released_dog_bytes) {
    std::string line = "[cuda-sift] candidate_level_workspace candidates_total=";
    line += std::to_string(candidates_total);
    line += " max_level_candidates=";
    line += std::to_string(max_level_candidates);
    line += " workspace_growth=";
    line += workspace_growth ? "true" : "false";
    line += " released_dog_bytes=";
    line += std::to_string(released_dog_bytes);
    line += " dog_retention_policy=release_only_before_growth\n";
    return line;
}

std::string cudaSiftPeopleFirstQuotaLine(std::size_t width, std::size_t height, const SiftDetectionRegion& region,
                                         const CudaSiftPeopleQuota& quota) {
    std::string line = "stage=sift_people_first_quota backend=cuda width=";
    line += std::to_string(width);
    line += " height=" + std::to_string(height);
    line += " offset_x=" + std::to_string(region.offset_x);
    line += " offset_y=" + std::to_string(region.offset_y);
    line += " budget=" + std::to_string(quota.budget);
    line += " person_candidates=" + std::to_string(quota.person_candidates);
    line += " person_selected=" + std::to_string(quota.person_selected);
    line += " background_candidates=" + std::to_string(quota.background_candidates);
    line += " background_selected=" + std::to_string(quota.background_selected);
    // The budget can be below the person jobs selected only if the selection broke its contract.
    line += " remaining_after_person=" +
            std::to_string(static_cast<long long>(quota.budget) - static_cast<long long>(quota.person_selected));
    line += " policy=person_then_background_same_spatial_selector seed=2391\n";
    return line;
}

std::string cudaSiftHighwaterLine(const CudaSiftHighwater& h) {
    const auto percent = [](double value, std::size_t capacity) {
        return capacity == 0U ? 0.0 : 100.0 * value / static_cast<double>(capacity);
    };
    char buffer[512];
    const int length = std::snprintf(
        buffer, sizeof(buffer),
        "[detector_highwater] candidates_total=%d candidate_level_capacity=%zu refined: %d/%zu (%.0f%%), "
        "oriented_jobs: %d/%zu (%.0f%%), selected_jobs: %d, final_kp: %zu\n",
        h.candidates_total, h.candidate_level_capacity, h.refined, h.refined_capacity,
        percent(h.refined, h.refined_capacity), h.oriented_jobs, h.job_capacity,
        percent(h.oriented_jobs, h.job_capacity), h.selected_jobs, h.final_keypoints);
    RASSERT(length > 0 && static_cast<std::size_t>(length) < sizeof(buffer), length);
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace kestrivan::algorithms
