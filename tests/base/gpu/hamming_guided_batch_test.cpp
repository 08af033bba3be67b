#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/gpu/hamming_guided_batch_plan.h"
#include "base/gpu/hamming_guided_records.h"
#include "base/gpu/hamming_guided_tile_rules.h"

#if KESTRIVAN_HAVE_CUDA
#include "base/gpu/hamming_cuda_workspaces.h"
#include "base/gpu/hamming_guided_batch_cuda.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/rassert/rassert.h"
#endif

namespace {

using namespace kestrivan::base::gpu;

// Rows of bit_count bits with a prediction and a keypoint per row.
struct Side {
    std::vector<std::uint8_t> bytes;
    std::vector<CudaGuidedHammingPrediction> predictions;
    std::vector<CudaKeypoint> keypoints;

    Side(std::size_t rows, int bits, std::uint8_t seed) {
        bytes.resize(rows * static_cast<std::size_t>(bits / 8));
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 13U + seed);
        }
        for (std::size_t r = 0; r < rows; ++r) {
            predictions.push_back({static_cast<float>(r), static_cast<float>(seed), 3.0F, 0.0F, 0.0F, 9.0F});
            keypoints.push_back({static_cast<float>(r), static_cast<float>(seed), 1.0F, 0.0F});
        }
    }
    std::size_t rows() const { return keypoints.size(); }
};

GuidedTileDirectionJob directionJob(const Side& query, const Side& train) {
    return {query.bytes.data(), query.rows(), train.bytes.data(), train.rows(), query.predictions.data(),
            train.keypoints.data()};
}

TEST(GuidedTileBatchPlan, SharedSetsAreUploadedOnceAndJobsKeepTheirOwnQueries) {
    const Side a(20, 128, 1);
    const Side b(40, 128, 2);
    const Side c(3, 128, 3);
    Side other_predictions = a;
    other_predictions.predictions[0].x = 99.0F;
    // Job 1 reuses a's rows as queries with other predictions, and b as
    // train again; job 2 has no queries.
    GuidedTileDirectionJob jobs[] = {directionJob(a, b), directionJob(a, b), directionJob(c, a)};
    jobs[1].predictions = other_predictions.predictions.data();
    jobs[2].query_count = 0;
    jobs[2].query_bytes = nullptr;
    jobs[2].predictions = nullptr;

    GuidedTileBatchPlan plan;
    std::string error;
    ASSERT_TRUE(planGuidedTileBatch(jobs, 3, 128, &plan, &error)) << error;
    EXPECT_EQ(plan.query_count, 40U);
    // a once as queries; b then a as train sets.
    EXPECT_EQ(plan.query_words.size(), 20U * 4U);
    EXPECT_EQ(plan.train_words.size(), (40U + 20U) * 4U);
    EXPECT_EQ(plan.train_keypoints.size(), 60U);
    EXPECT_EQ(plan.train_tile_bounds.size(), 3U + 2U);
    ASSERT_EQ(plan.jobs.size(), 3U);
    const auto& j0 = plan.jobs[0];
    const auto& j1 = plan.jobs[1];
    const auto& j2 = plan.jobs[2];
    EXPECT_EQ(j0.query_begin, 0U);
    EXPECT_EQ(j1.query_begin, 20U);
    EXPECT_EQ(j2.query_begin, 40U);
    EXPECT_EQ(j1.query_word_offset, j0.query_word_offset);
    EXPECT_EQ(j1.train_word_offset, j0.train_word_offset);
    EXPECT_EQ(j1.train_keypoint_offset, 0U);
    EXPECT_EQ(j2.query_count, 0U);
    EXPECT_EQ(j2.train_word_offset, 40U * 4U);
    EXPECT_EQ(j2.train_keypoint_offset, 40U);
    EXPECT_EQ(j2.train_tile_offset, 3U);
    // Predictions are per job, not shared.
    ASSERT_EQ(plan.predictions.size(), 40U);
    EXPECT_EQ(plan.predictions[0].x, 0.0F);
    EXPECT_EQ(plan.predictions[20].x, 99.0F);
    // Two query tiles per job with queries, none for the empty job.
    EXPECT_EQ(plan.query_tile_jobs, (std::vector<std::uint32_t>{0, 0, 1, 1}));
    EXPECT_EQ(plan.query_tile_locals, (std::vector<std::uint32_t>{0, 1, 0, 1}));
    EXPECT_EQ(plan.active_tile_capacity, 2U * 3U + 2U * 3U);
    // The tile boxes of a's keypoints follow b's: x 0..15 and 16..19.
    EXPECT_EQ(plan.train_tile_bounds[3].min_x, 0.0F);
    EXPECT_EQ(plan.train_tile_bounds[4].max_x, 19.0F);
}

TEST(GuidedTileBatchPlan, DeduplicationIsByPointerAndLength) {
    const Side a(8, 256, 4);
    std::vector<std::uint32_t> words;
    GuidedWordRegistry registry;
    EXPECT_EQ(appendDeduplicatedWords(words, registry, a.bytes.data(), 0), 0U);
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(appendDeduplicatedWords(words, registry, a.bytes.data(), 64), 0U);
    EXPECT_EQ(appendDeduplicatedWords(words, registry, a.bytes.data(), 128), 16U);
    EXPECT_EQ(appendDeduplicatedWords(words, registry, a.bytes.data(), 64), 0U);
    EXPECT_EQ(words.size(), 16U + 32U);
    EXPECT_EQ(words[16], static_cast<std::uint32_t>(a.bytes[0]) | (static_cast<std::uint32_t>(a.bytes[1]) << 8U) |
                             (static_cast<std::uint32_t>(a.bytes[2]) << 16U) |
                             (static_cast<std::uint32_t>(a.bytes[3]) << 24U));

    std::vector<CudaKeypoint> keypoints;
    std::vector<GuidedTrainTileAabb> bounds;
    GuidedKeypointRegistry keypoint_registry;
    EXPECT_EQ(appendDeduplicatedTrainKeypoints(keypoints, bounds, keypoint_registry, a.keypoints.data(), 0),
              (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(appendDeduplicatedTrainKeypoints(keypoints, bounds, keypoint_registry, a.keypoints.data(), 8),
              (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(appendDeduplicatedTrainKeypoints(keypoints, bounds, keypoint_registry, a.keypoints.data(), 5),
              (std::pair<std::uint64_t, std::uint64_t>{8, 1}));
    EXPECT_EQ(appendDeduplicatedTrainKeypoints(keypoints, bounds, keypoint_registry, a.keypoints.data(), 8),
              (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(keypoints.size(), 13U);
    EXPECT_EQ(bounds.size(), 2U);
}

TEST(GuidedTileBatchPlan, RefusesWhatTheDeviceFieldsCannotHold) {
    const Side small(4, 128, 5);
    const Side big(65536, 128, 6);
    const GuidedTileDirectionJob good = directionJob(small, small);
    GuidedTileDirectionJob null_query = good;
    null_query.predictions = nullptr;
    GuidedTileDirectionJob null_train = good;
    null_train.train_bytes = nullptr;
    GuidedTileDirectionJob huge_query = good;
    huge_query.query_count = 4294967296ULL;
    GuidedTileDirectionJob many_queries = good;
    many_queries.query_count = 4294967295ULL;
    const struct {
        const char* name;
        std::vector<GuidedTileDirectionJob> jobs;
        const char* error;
    } cases[] = {
        {"query inputs", {good, null_query}, "CUDA guided tile batch query inputs are null"},
        {"train inputs", {null_train}, "CUDA guided tile batch train inputs are null"},
        {"per-job queries", {huge_query}, "CUDA guided tile batch requires per-job query_count <= uint32"},
        {"train rows", {good, directionJob(small, big)}, "CUDA guided tile batch requires train_count <= 65535"},
        {"total queries", {good, many_queries}, "CUDA guided tile batch query count exceeds uint32"},
    };
    for (const auto& c : cases) {
        GuidedTileBatchPlan plan;
        std::string error;
        EXPECT_FALSE(planGuidedTileBatch(c.jobs.data(), c.jobs.size(), 128, &plan, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // 65535 train rows still fit one job.
    const Side largest(65535, 128, 7);
    GuidedTileBatchPlan plan;
    std::string error;
    const GuidedTileDirectionJob fits = directionJob(small, largest);
    EXPECT_TRUE(planGuidedTileBatch(&fits, 1, 128, &plan, &error)) << error;
}

// Random rows in a 100 x 100 image: low-entropy descriptors (ties occur),
// predictions of radius 0 (every seventh) or 8..20.
Side randomSide(std::size_t rows, std::mt19937& rng) {
    Side side(rows, 128, 0);
    std::uniform_real_distribution<float> position(0.0F, 100.0F);
    for (std::uint8_t& b : side.bytes) {
        b = static_cast<std::uint8_t>(rng() & 0x11U);
    }
    for (std::size_t r = 0; r < rows; ++r) {
        side.keypoints[r] = {position(rng), position(rng), 1.0F + static_cast<float>(rng() % 3U), 0.0F};
        const float radius = r % 7 == 0 ? 0.0F : 8.0F + static_cast<float>(rng() % 13U);
        side.predictions[r] = {position(rng), position(rng), radius, 0.0F, 1.5F, 3.0F};
    }
    return side;
}

// The two batch kernels replayed on the host over a packed plan, through the
// shared rules: collect per query tile with the job's offsets, then every
// listed tile in shuffled order, merged into packed words.
std::vector<std::vector<Top2Match>> replayBatch(const GuidedTileBatchPlan& plan, std::mt19937& rng) {
    using namespace kestrivan::base::gpu::cuda_detail;
    constexpr std::uint32_t kWords = 4;
    std::vector<GuidedBatchActiveTile> active;
    for (std::size_t b = 0; b < plan.query_tile_jobs.size(); ++b) {
        const std::uint32_t j = plan.query_tile_jobs[b];
        const DeviceGuidedBatchJob& job = plan.jobs[j];
        const std::uint32_t first = job.query_begin + 16U * plan.query_tile_locals[b];
        const std::uint32_t end = job.query_begin + job.query_count;
        for (std::uint32_t tile = 0; tile < (job.train_count + 15U) / 16U; ++tile) {
            const std::uint32_t rows = std::min(16U, job.train_count - 16U * tile);
            bool listed = false;
            for (std::uint32_t q = first; q < std::min(first + 16U, end); ++q) {
                const CudaGuidedHammingPrediction& p = plan.predictions[q];
                listed = listed || guidedLaneReachesTile(plan.train_tile_bounds[job.train_tile_offset + tile],
                                                         plan.train_keypoints.data() + job.train_keypoint_offset +
                                                             16U * tile,
                                                         rows, p.x, p.y, guidedCollectRadiusSquared(p));
            }
            if (listed) {
                active.push_back({first, 16U * tile, j});
            }
        }
    }
    std::shuffle(active.begin(), active.end(), rng);
    std::vector<std::uint64_t> packed(plan.query_count, kEmptyPackedTop2);
    for (const GuidedBatchActiveTile& tile : active) {
        const DeviceGuidedBatchJob& job = plan.jobs[tile.job_index];
        for (std::uint32_t q = tile.query_begin; q < std::min(tile.query_begin + 16U, job.query_begin + job.query_count);
             ++q) {
            const std::uint32_t* query = plan.query_words.data() + job.query_word_offset + (q - job.query_begin) * kWords;
            GuidedLocalPair local = emptyGuidedLocalPair();
            for (std::uint32_t t = tile.train_begin; t < std::min(tile.train_begin + 16U, job.train_count); ++t) {
                if (isGuidedCandidate(plan.predictions[q], plan.train_keypoints[job.train_keypoint_offset + t], 30.0F)) {
                    offerGuidedLocal(local, static_cast<std::int32_t>(t),
                                     guidedHammingDistance(query, plan.train_words.data() + job.train_word_offset +
                                                                      t * kWords,
                                                           kWords));
                }
            }
            if (local.best_row != -1) {
                packed[q] = mergePackedTop2(packed[q], local.best_row, local.best_distance, local.second_row,
                                            local.second_distance);
            }
        }
    }
    std::vector<std::vector<Top2Match>> out;
    for (const DeviceGuidedBatchJob& job : plan.jobs) {
        std::vector<Top2Match> list;
        for (std::uint32_t i = 0; i < job.query_count; ++i) {
            list.push_back(decodeGuidedTop2(packed[job.query_begin + i]));
        }
        out.push_back(std::move(list));
    }
    return out;
}

std::vector<Top2Match> referenceJob(const GuidedTileDirectionJob& job) {
    std::vector<Top2Match> out(job.query_count);
    for (std::size_t q = 0; q < job.query_count; ++q) {
        std::vector<std::pair<int, int>> entries;
        for (std::size_t t = 0; t < job.train_count; ++t) {
            if (!kestrivan::base::gpu::cuda_detail::isGuidedCandidate(job.predictions[q], job.train_keypoints[t],
                                                                     30.0F)) {
                continue;
            }
            int d = 0;
            for (std::size_t k = 0; k < 16; ++k) {
                d += __builtin_popcount(static_cast<unsigned>(job.query_bytes[q * 16 + k] ^ job.train_bytes[t * 16 + k]));
            }
            entries.emplace_back(d, static_cast<int>(t));
        }
        std::sort(entries.begin(), entries.end());
        if (!entries.empty()) {
            out[q] = Top2Match{entries[0].second, entries[0].first, 2147483647};
        }
        if (entries.size() > 1) {
            out[q].second_distance = entries[1].first;
        }
    }
    return out;
}

// Jobs sharing sets, a job without train rows and one without queries: the
// plan's offsets lead every job to its own rows, and each job's top-2 is its
// reference.
TEST(GuidedTileBatchPlan, ReplayedBatchEqualsEachJobsReference) {
    std::mt19937 rng(31);
    const Side a = randomSide(70, rng);
    const Side b = randomSide(45, rng);
    const Side c = randomSide(33, rng);
    const Side none(0, 128, 0);
    const std::vector<GuidedTileDirectionJob> jobs = {directionJob(a, b), directionJob(b, a), directionJob(a, c),
                                                      directionJob(c, b), directionJob(a, none),
                                                      directionJob(none, c)};
    GuidedTileBatchPlan plan;
    std::string error;
    ASSERT_TRUE(planGuidedTileBatch(jobs.data(), jobs.size(), 128, &plan, &error)) << error;
    const std::vector<std::vector<Top2Match>> replayed = replayBatch(plan, rng);
    ASSERT_EQ(replayed.size(), jobs.size());
    std::size_t with_second = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const std::vector<Top2Match> want = referenceJob(jobs[j]);
        ASSERT_EQ(replayed[j].size(), want.size()) << "job " << j;
        for (std::size_t q = 0; q < want.size(); ++q) {
            EXPECT_EQ(replayed[j][q].best_index, want[q].best_index) << "job " << j << " query " << q;
            EXPECT_EQ(replayed[j][q].best_distance, want[q].best_distance) << "job " << j << " query " << q;
            EXPECT_EQ(replayed[j][q].second_distance, want[q].second_distance) << "job " << j << " query " << q;
            with_second += want[q].second_distance != 2147483647 ? 1U : 0U;
        }
    }
    EXPECT_GT(with_second, 40U);
    // The job without train rows answers every query with nothing.
    for (const Top2Match& entry : replayed[4]) {
        EXPECT_EQ(entry.best_index, -1);
        EXPECT_EQ(entry.second_distance, 2147483647);
    }
}

#if KESTRIVAN_HAVE_CUDA

std::string checkFailure(const std::function<void()>& body) {
    try {
        body();
    } catch (const kestrivan::base::rassert::RuntimeAssertError& error) {
        return error.what();
    }
    return "(no check failed)";
}

CudaGuidedHammingBatchJob batchJob(const Side& query, const Side& train, int bits) {
    CudaGuidedHammingBatchJob job;
    job.query = {query.bytes.data(), query.rows(), bits, nullptr};
    job.train = {train.bytes.data(), train.rows(), bits, nullptr};
    job.forward_predictions = {query.predictions.data(), query.rows()};
    job.train_keypoints = {train.keypoints.data(), train.rows()};
    job.reverse_predictions = {train.predictions.data(), train.rows()};
    job.query_keypoints_for_reverse = {query.keypoints.data(), query.rows()};
    return job;
}

TEST(GuidedTileBatchCudaChecks, BadRequestsFailTheirChecks) {
    const Side query(5, 256, 1);
    const Side train(7, 256, 2);
    const Side narrow(7, 128, 3);
    const CudaGuidedHammingBatchJob good = batchJob(query, train, 256);
    CudaGuidedHammingBatchJob mixed = batchJob(query, narrow, 256);
    mixed.train.bit_count = 128;
    CudaGuidedHammingBatchJob short_predictions = good;
    short_predictions.forward_predictions.query_count = 4;
    CudaGuidedHammingBatchJob short_reverse = good;
    short_reverse.reverse_predictions.query_count = 6;
    HammingMatchConfig config;
    HammingMatchConfig bidirectional;
    bidirectional.bidirectional = true;
    HammingMatchConfig bad_ratio;
    bad_ratio.ratio_test = 1.5;
    HammingMatchConfig bad_angle;
    bad_angle.max_angle_degrees = -2.0F;
    const std::vector<CudaGuidedHammingBatchJob> second_mixed = {good, batchJob(narrow, narrow, 128)};
    const struct {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"empty", [&] { (void)matchBinaryDescriptorsGuidedTilesBatchCuda(&good, 0, config); },
         "CUDA guided tile batch request is empty"},
        {"null jobs", [&] { (void)matchBinaryDescriptorsGuidedTilesBatchCuda(nullptr, 1, config); },
         "CUDA guided tile batch jobs are null"},
        {"ratio", [&] { (void)matchBinaryDescriptorsGuidedTilesBatchCuda(&good, 1, bad_ratio); },
         "CUDA guided tile batch ratio test is invalid"},
        {"angle", [&] { (void)matchBinaryDescriptorsGuidedTilesBatchCuda(&good, 1, bad_angle); },
         "CUDA guided tile batch angle tolerance is invalid"},
        {"first job", [&] { (void)matchBinaryDescriptorsGuidedTilesBatchCuda(&mixed, 1, config); },
         "CUDA guided tile batch first job bit count mismatch"},
        {"later job", [&] { (void)matchBinaryDescriptorsGuidedTilesBatchCuda(second_mixed.data(), 2, config); },
         "CUDA guided tile batch job bit count mismatch"},
        {"predictions", [&] { (void)matchBinaryDescriptorsGuidedTilesBatchCuda(&short_predictions, 1, config); },
         "CUDA guided prediction query count mismatch"},
        {"reverse predictions",
         [&] { (void)matchBinaryDescriptorsGuidedTilesBatchCuda(&short_reverse, 1, bidirectional); },
         "CUDA guided prediction query count mismatch"},
    };
    for (const auto& c : cases) {
        const std::string text = checkFailure(c.call);
        EXPECT_NE(text.find(std::string("message=\"") + c.message + "\""), std::string::npos) << c.name << ": " << text;
    }
}

TEST(GuidedTileBatchCuda, NoDeviceIsReportedNotThrown) {
    std::string reason;
    if (isCudaHammingMatcherAvailable(&reason)) {
        GTEST_SKIP() << "a CUDA device is available on this machine";
    }
    const CudaHammingAllocationStats before = captureCudaHammingAllocationStats();
    const Side query(5, 512, 1);
    const Side train(7, 512, 2);
    const CudaGuidedHammingBatchJob jobs[] = {batchJob(query, train, 512), batchJob(train, query, 512)};
    HammingMatchConfig config;
    config.bidirectional = true;
    const HammingBatchResult result = matchBinaryDescriptorsGuidedTilesBatchCuda(jobs, 2, config);
    EXPECT_FALSE(result.executed);
    EXPECT_EQ(result.backend, "cuda_hamming_guided_match_512");
    EXPECT_EQ(result.error, reason);
    EXPECT_TRUE(result.jobs.empty());

    std::vector<std::uint64_t> counts = {1, 2};
    std::string error;
    EXPECT_FALSE(runGuidedTileBatchTop2(nullptr, 0, 512, nullptr, &counts, &error, 30.0F));
    EXPECT_EQ(error, "guided tile batch output pointer is null");
    std::vector<std::vector<Top2Match>> output;
    EXPECT_FALSE(runGuidedTileBatchTop2(nullptr, 0, 512, &output, &counts, &error, 30.0F));
    EXPECT_EQ(error, reason);
    EXPECT_TRUE(counts.empty());

    const CudaHammingAllocationStats after = captureCudaHammingAllocationStats();
    EXPECT_EQ(after.current_bytes, before.current_bytes);
    EXPECT_EQ(after.allocation_calls, before.allocation_calls);
}

#endif  // KESTRIVAN_HAVE_CUDA

}  // namespace
