#include "base/gpu/hamming_guided_batch_plan.h"

#include <cstring>

namespace kestrivan::base::gpu {
namespace {

constexpr std::uint64_t kUint32Max = 4294967295ULL;
constexpr std::uint64_t kTileRows = 16;

bool failWith(std::string* error, const char* text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

std::uint64_t tilesOf(std::uint64_t rows) { return (rows + kTileRows - 1) / kTileRows; }

}  // namespace

std::uint64_t appendDeduplicatedWords(std::vector<std::uint32_t>& words, GuidedWordRegistry& registry,
                                      const std::uint8_t* bytes, std::uint64_t byte_length) {
    if (byte_length == 0) {
        return 0;
    }
    const auto key = std::make_pair(static_cast<const void*>(bytes), byte_length);
    if (const auto found = registry.offsets.find(key); found != registry.offsets.end()) {
        return found->second;
    }
    const std::uint64_t offset = words.size();
    words.resize(words.size() + static_cast<std::size_t>(byte_length / 4U));
    // Rows are read as little-endian words on the device, as on this host.
    std::memcpy(words.data() + offset, bytes, static_cast<std::size_t>(byte_length));
    registry.offsets.emplace(key, offset);
    return offset;
}

std::pair<std::uint64_t, std::uint64_t> appendDeduplicatedTrainKeypoints(std::vector<CudaKeypoint>& keypoints,
                                                                         std::vector<GuidedTrainTileAabb>& tile_bounds,
                                                                         GuidedKeypointRegistry& registry,
                                                                         const CudaKeypoint* set, std::uint64_t count) {
    if (count == 0) {
        return {0, 0};
    }
    const auto key = std::make_pair(static_cast<const void*>(set), count);
    if (const auto found = registry.offsets.find(key); found != registry.offsets.end()) {
        return found->second;
    }
    const std::pair<std::uint64_t, std::uint64_t> offsets{keypoints.size(), tile_bounds.size()};
    keypoints.insert(keypoints.end(), set, set + count);
    const std::vector<GuidedTrainTileAabb> boxes = buildTrainTileBounds(set, static_cast<std::size_t>(count));
    tile_bounds.insert(tile_bounds.end(), boxes.begin(), boxes.end());
    registry.offsets.emplace(key, offsets);
    return offsets;
}

bool planGuidedTileBatch(const GuidedTileDirectionJob* jobs, std::size_t job_count, int bit_count,
                         GuidedTileBatchPlan* plan, std::string* error) {
    *plan = GuidedTileBatchPlan{};
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(bit_count) / 8U;
    const std::uint64_t words_per_row = static_cast<std::uint64_t>(bit_count) / 32U;
    GuidedWordRegistry query_registry;
    GuidedWordRegistry train_registry;
    GuidedKeypointRegistry keypoint_registry;
    std::uint64_t query_tiles = 0;
    for (std::size_t j = 0; j < job_count; ++j) {
        const GuidedTileDirectionJob& job = jobs[j];
        if (job.query_count > 0 && (job.query_bytes == nullptr || job.predictions == nullptr)) {
            return failWith(error, "CUDA guided tile batch query inputs are null");
        }
        if (job.train_count > 0 && (job.train_bytes == nullptr || job.train_keypoints == nullptr)) {
            return failWith(error, "CUDA guided tile batch train inputs are null");
        }
        if (job.query_count > kUint32Max) {
            return failWith(error, "CUDA guided tile batch requires per-job query_count <= uint32");
        }
        if (job.train_count > 65535U) {
            return failWith(error, "CUDA guided tile batch requires train_count <= 65535");
        }
        if (plan->query_count + job.query_count > kUint32Max) {
            return failWith(error, "CUDA guided tile batch query count exceeds uint32");
        }
        if (plan->query_count * words_per_row > kUint32Max) {
            return failWith(error, "CUDA guided tile batch query descriptor offset exceeds uint32");
        }
        const std::uint64_t job_query_tiles = tilesOf(job.query_count);
        const std::uint64_t capacity = job_query_tiles * tilesOf(job.train_count);
        if (plan->active_tile_capacity + capacity > kUint32Max) {
            return failWith(error, "CUDA guided tile batch active tile capacity exceeds uint32");
        }
        if (query_tiles + job_query_tiles > kUint32Max) {
            return failWith(error, "CUDA guided tile batch query tile count exceeds uint32");
        }
        const std::uint64_t query_offset =
            appendDeduplicatedWords(plan->query_words, query_registry, job.query_bytes, job.query_count * row_bytes);
        const std::uint64_t train_offset =
            appendDeduplicatedWords(plan->train_words, train_registry, job.train_bytes, job.train_count * row_bytes);
        const auto [keypoint_offset, tile_offset] = appendDeduplicatedTrainKeypoints(
            plan->train_keypoints, plan->train_tile_bounds, keypoint_registry, job.train_keypoints, job.train_count);
        if (query_offset > kUint32Max || train_offset > kUint32Max || keypoint_offset > kUint32Max ||
            tile_offset > kUint32Max) {
            return failWith(error, "CUDA guided tile batch packed offset exceeds uint32");
        }
        plan->jobs.push_back(cuda_detail::DeviceGuidedBatchJob{
            static_cast<std::uint32_t>(plan->query_count), static_cast<std::uint32_t>(job.query_count),
            static_cast<std::uint32_t>(job.train_count), static_cast<std::uint32_t>(query_offset),
            static_cast<std::uint32_t>(train_offset), static_cast<std::uint32_t>(keypoint_offset),
            static_cast<std::uint32_t>(tile_offset)});
        if (job.query_count > 0) {
            plan->predictions.insert(plan->predictions.end(), job.predictions, job.predictions + job.query_count);
        }
        for (std::uint64_t i = 0; i < job_query_tiles; ++i) {
            plan->query_tile_jobs.push_back(static_cast<std::uint32_t>(j));
            plan->query_tile_locals.push_back(static_cast<std::uint32_t>(i));
        }
        plan->query_count += job.query_count;
        plan->active_tile_capacity += capacity;
        query_tiles += job_query_tiles;
    }
    return true;
}

}  // namespace kestrivan::base::gpu
