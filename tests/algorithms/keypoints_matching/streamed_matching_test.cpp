// The streamed matching driver over an in-memory store, on the Vulkan
// processor driver: entry checks, planned, thinned-video, fixed-pair,
// temporal and deferred runs, an empty corpus, store failures and
// cancellation; and rendered views of one plane taken through streamed
// detection and matching, checked against their known warps.

#include "algorithms/keypoints_matching/streamed_matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/gpu_worker_context.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization_training.h"
#include "algorithms/keypoints_matching/streamed_feature_detection.h"
#include "base/parallel/exception_dispatcher.h"
#include "matching/runtime_check_condition.h"
#include "quantization_environment.h"
#include "quantization_fixtures.h"

namespace {

using kestrivan::algorithms::ExternalPairSupport;
using kestrivan::algorithms::GpuWorkerDevice;
using kestrivan::algorithms::GpuWorkerExecutionConfig;
using kestrivan::algorithms::ImagePair;
using kestrivan::algorithms::MatchingDataStage;
using kestrivan::algorithms::MatchingPipelineConfig;
using kestrivan::algorithms::MatchingPipelineProgressEvent;
using kestrivan::algorithms::MatchingSourceImage;
using kestrivan::algorithms::MatchingSources;
using kestrivan::algorithms::MatchingStageImage;
using kestrivan::algorithms::MatchingStageImages;
using kestrivan::algorithms::PairwiseMatches;
using kestrivan::algorithms::SelectedDescriptorTrainingRow;
using kestrivan::algorithms::SiftKeypoint;
using kestrivan::algorithms::StreamedMatchingOptions;
using kestrivan::algorithms::StreamedMatchingResult;
using kestrivan::algorithms::StreamedStageCounts;
using kestrivan::base::gpu::GpuExecutionApi;

constexpr int kImageSide = 256;

// Four images over a strip of world points: image i sees points 8i to
// 8i + 31 in shuffled row order, each at the point's position moved by the
// image's translation, with its descriptor plus a little noise. Neighbouring
// images share 24 points, images 0 and 3 share 8.
struct StripCorpus {
    std::vector<MatchingSourceImage> images;
    std::vector<std::vector<int>> point_of_row;  // per image, per row
};

StripCorpus makeStripCorpus(int image_count = 4, int rows = 32, std::uint32_t seed = 7) {
    const int point_count = 8 * (image_count - 1) + rows;
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> position(24.0F, 200.0F);
    std::uniform_real_distribution<float> scale(2.0F, 6.0F);
    std::uniform_real_distribution<float> angle(0.0F, 6.2F);
    std::uniform_int_distribution<int> value(0, 255);
    std::uniform_int_distribution<int> noise(-3, 3);
    struct Point {
        SiftKeypoint keypoint;
        std::array<int, 128> descriptor{};
    };
    std::vector<Point> points(static_cast<std::size_t>(point_count));
    for (Point& point : points) {
        point.keypoint.x = position(random);
        point.keypoint.y = position(random);
        point.keypoint.scale = scale(random);
        point.keypoint.orientation = angle(random);
        point.keypoint.response = 0.05F;
        for (int& v : point.descriptor) {
            v = value(random);
        }
    }
    StripCorpus corpus;
    for (int image = 0; image < image_count; ++image) {
        std::vector<int> seen(static_cast<std::size_t>(rows));
        for (int row = 0; row < rows; ++row) {
            seen[static_cast<std::size_t>(row)] = 8 * image + row;
        }
        std::shuffle(seen.begin(), seen.end(), random);
        MatchingSourceImage source;
        for (const int p : seen) {
            SiftKeypoint keypoint = points[static_cast<std::size_t>(p)].keypoint;
            keypoint.x += 5.0F * static_cast<float>(image);
            keypoint.y += 3.0F * static_cast<float>(image);
            source.keypoints.push_back(keypoint);
            kestrivan::algorithms::Fp16DescriptorRow row{};
            for (std::size_t d = 0; d < row.size(); ++d) {
                const int v = std::clamp(points[static_cast<std::size_t>(p)].descriptor[d] + noise(random), 0, 255);
                row[d] = quantization_test::exactFp16(static_cast<float>(v));
            }
            source.descriptors.push_back(row);
        }
        corpus.images.push_back(std::move(source));
        corpus.point_of_row.push_back(std::move(seen));
    }
    return corpus;
}

// The caller's store, in memory. Loader callbacks may run concurrently; the
// records of the driver-thread callbacks keep their call order.
class MemoryStore {
public:
    explicit MemoryStore(std::vector<MatchingSourceImage> raw) : raw_(std::move(raw)) {}

    MatchingSources sources(bool exact_training_rows) {
        MatchingSources s;
        s.encoded_read_bytes = [this] { return encoded_bytes_.load(); };
        s.raw_image = [this](std::uint64_t id) {
            ++callbacks;
            ++raw_reads;
            if (raw_image_failure) {
                raw_image_failure(id);
            }
            encoded_bytes_ += 100;
            return raw_.at(id);
        };
        if (exact_training_rows) {
            s.training_rows = [this](std::uint64_t id, std::span<const std::uint64_t> requested) {
                ++callbacks;
                std::vector<SelectedDescriptorTrainingRow> rows;
                for (const std::uint64_t row : requested) {
                    rows.push_back({row, raw_.at(id).descriptors.at(row)});
                }
                return rows;
            };
        }
        s.stage_image_sink = [this](std::uint64_t id, MatchingStageImages&& images) {
            ++callbacks;
            std::lock_guard lock(mutex_);
            stored_order.push_back(id);
            for (std::size_t stage = 0; stage < images.size(); ++stage) {
                stage_images_[{stage, id}] = std::move(images[stage]);
            }
        };
        s.stage_image = [this](MatchingDataStage stage, std::uint64_t id) {
            ++callbacks;
            if (stage_image_failure) {
                stage_image_failure();
            }
            std::lock_guard lock(mutex_);
            return stage_images_.at({static_cast<std::size_t>(stage), id});
        };
        s.pair_sink = [this](MatchingDataStage stage, PairwiseMatches&& matches) {
            ++callbacks;
            if (pair_sink_hook) {
                pair_sink_hook(stage, matches);
            }
            std::lock_guard lock(mutex_);
            if (stage == MatchingDataStage::Coarse) {
                coarse_[{matches.image_index_a, matches.image_index_b}] = matches;
            }
            delivered.emplace_back(stage, std::move(matches));
        };
        s.coarse_pair = [this](std::uint64_t a, std::uint64_t b) {
            ++callbacks;
            std::lock_guard lock(mutex_);
            return coarse_.at({a, b});
        };
        s.stage_finished = [this](MatchingDataStage stage) { finished.push_back(stage); };
        return s;
    }

    const MatchingStageImage& stageImage(MatchingDataStage stage, std::uint64_t id) const {
        return stage_images_.at({static_cast<std::size_t>(stage), id});
    }

    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> raw_reads{0};
    std::function<void(std::uint64_t)> raw_image_failure;
    std::function<void()> stage_image_failure;
    std::function<void(MatchingDataStage, const PairwiseMatches&)> pair_sink_hook;
    std::vector<std::uint64_t> stored_order;
    std::vector<std::pair<MatchingDataStage, PairwiseMatches>> delivered;
    std::vector<MatchingDataStage> finished;

private:
    std::vector<MatchingSourceImage> raw_;
    std::mutex mutex_;
    std::atomic<std::uint64_t> encoded_bytes_{0};
    std::map<std::pair<std::size_t, std::uint64_t>, MatchingStageImage> stage_images_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, PairwiseMatches> coarse_;
};

GpuWorkerExecutionConfig lavapipeWorkers() {
    GpuWorkerExecutionConfig workers;
    workers.devices = {GpuWorkerDevice{GpuExecutionApi::Vulkan, 0, "lavapipe", 1}};
    workers.gpu_workers_per_device = 1;
    return workers;
}

// Thresholds for 32 keypoints per image; everything else at its default.
MatchingPipelineConfig smallConfig() {
    MatchingPipelineConfig config;
    config.basic_min_matches = 4;
    config.matcher.min_verified_inliers = 6;
    config.matcher.min_pair_support = 4;
    return config;
}

StreamedMatchingOptions smallOptions() {
    StreamedMatchingOptions options;
    options.pairs_per_batch = 2;
    options.maximum_in_flight_batches = 2;
    options.io_threads = 2;
    options.maximum_in_flight_images = 2;
    return options;
}

std::vector<std::uint64_t> rowCounts(const std::vector<MatchingSourceImage>& images) {
    std::vector<std::uint64_t> counts;
    for (const MatchingSourceImage& image : images) {
        counts.push_back(image.keypoints.size());
    }
    return counts;
}

// Matches whose two detector rows see the same world point.
std::size_t trueMatches(const StripCorpus& corpus, const PairwiseMatches& pair) {
    std::size_t correct = 0;
    for (const auto& match : pair.matches) {
        if (corpus.point_of_row.at(pair.image_index_a).at(match.keypoint_index_a) ==
            corpus.point_of_row.at(pair.image_index_b).at(match.keypoint_index_b)) {
            ++correct;
        }
    }
    return correct;
}

struct DriverCall {
    std::vector<std::uint64_t> counts;
    std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
    MatchingPipelineConfig config = smallConfig();
    GpuWorkerExecutionConfig workers = lavapipeWorkers();
    StreamedMatchingOptions options = smallOptions();
    std::vector<ExternalPairSupport> supports;
    std::vector<std::pair<std::int32_t, std::int32_t>> events;  // (stage, finished)
    GpuExecutionApi api = GpuExecutionApi::Vulkan;

    explicit DriverCall(const std::vector<MatchingSourceImage>& images)
        : counts(rowCounts(images)), sizes(images.size(), {kImageSide, kImageSide}) {}

    StreamedMatchingResult operator()(const MatchingSources& sources) {
        return kestrivan::algorithms::runMatchingPipelineFromSource(
            counts, sizes, sources, config, api, workers, supports,
            [this](const MatchingPipelineProgressEvent& event) { events.emplace_back(event.stage, event.finished); },
            options);
    }
};

// ---- Entry checks: refused before any store call or GPU context. ----

TEST(StreamedMatchingEntryTest, RefusesBadCallsBeforeAnyWork) {
    const StripCorpus corpus = makeStripCorpus();
    const kestrivan::algorithms::DescriptorQuantizationModel model;
    const std::vector<ImagePair> deferred{{0, 1}};
    const std::vector<ImagePair> descending{{3, 5}, {3, 4}};
    const std::vector<ImagePair> self_pair{{2, 2}};
    const std::vector<ImagePair> ascending{{0, 1}, {1, 2}};
    const StreamedStageCounts too_short{std::vector<std::uint64_t>(3, 1), std::vector<std::uint64_t>(4, 1),
                                        std::vector<std::uint64_t>(4, 1)};
    const StreamedStageCounts too_many{std::vector<std::uint64_t>{1, 1, 1, 33}, std::vector<std::uint64_t>(4, 1),
                                       std::vector<std::uint64_t>(4, 1)};
    const StreamedStageCounts fitting{std::vector<std::uint64_t>(4, 1), std::vector<std::uint64_t>(4, 1),
                                      std::vector<std::uint64_t>(4, 1)};
    const std::string kEntry =
        "!counts.empty() && counts.size()==sizes.size() && !workers.devices.empty() && options.pairs_per_batch>0 && "
        "options.maximum_in_flight_batches>0 && options.io_threads>0 && options.maximum_in_flight_images>0";
    const std::string kDeferred =
        "options.deferred_model==nullptr ? options.deferred_coarse_pairs.empty() : "
        "(config.temporal_key_moment_cap>=2U && !options.deferred_coarse_pairs.empty())";
    const std::string kModes =
        "!(options.basic_only && options.fixed_coarse_pairs) && (options.deferred_model==nullptr || "
        "(!options.basic_only && !options.fixed_coarse_pairs))";
    const std::string kFixedPair =
        "a<b && b<counts.size() && (row==0U || pairs[row-1U]<pairs[row]) && "
        "(config.image_pair_partition_ids.empty() || "
        "config.image_pair_partition_ids.at(a)==config.image_pair_partition_ids.at(b))";
    struct Case {
        const char* name;
        std::function<void(DriverCall&, MatchingSources&)> change;
        std::string condition;
    };
    const std::vector<Case> cases{
        {"no images", [](DriverCall& r, MatchingSources&) { r.counts.clear(), r.sizes.clear(); }, kEntry},
        {"sizes of another length", [](DriverCall& r, MatchingSources&) { r.sizes.pop_back(); }, kEntry},
        {"no devices", [](DriverCall& r, MatchingSources&) { r.workers.devices.clear(); }, kEntry},
        {"no pairs per batch", [](DriverCall& r, MatchingSources&) { r.options.pairs_per_batch = 0; }, kEntry},
        {"no images in flight", [](DriverCall& r, MatchingSources&) { r.options.maximum_in_flight_images = 0; }, kEntry},
        {"deferred pairs without a model",
         [&](DriverCall& r, MatchingSources&) { r.options.deferred_coarse_pairs = deferred; }, kDeferred},
        {"deferred model with a cap below 2",
         [&](DriverCall& r, MatchingSources&) {
             r.options.deferred_model = &model;
             r.options.deferred_coarse_pairs = deferred;
             r.config.temporal_key_moment_cap = 1;
         },
         kDeferred},
        {"basic only with fixed pairs",
         [&](DriverCall& r, MatchingSources&) {
             r.options.basic_only = true;
             r.options.fixed_coarse_pairs = ascending;
         },
         kModes},
        {"deferred model with basic only",
         [&](DriverCall& r, MatchingSources&) {
             r.options.deferred_model = &model;
             r.options.deferred_coarse_pairs = deferred;
             r.config.temporal_key_moment_cap = 2;
             r.options.basic_only = true;
         },
         kModes},
        {"prepared rows without fixed pairs",
         [&](DriverCall& r, MatchingSources&) { r.options.prepared_stage_counts = &fitting; },
         "!prepared || (options.fixed_coarse_pairs && !options.basic_only && options.deferred_model==nullptr && "
         "source.stage_image && source.coarse_pair && source.pair_sink)"},
        {"prepared rows without a coarse pair reader",
         [&](DriverCall& r, MatchingSources& s) {
             r.options.prepared_stage_counts = &fitting;
             r.options.fixed_coarse_pairs = ascending;
             s.coarse_pair = nullptr;
         },
         "!prepared || (options.fixed_coarse_pairs && !options.basic_only && options.deferred_model==nullptr && "
         "source.stage_image && source.coarse_pair && source.pair_sink)"},
        {"prepared rows of another length",
         [&](DriverCall& r, MatchingSources&) {
             r.options.prepared_stage_counts = &too_short;
             r.options.fixed_coarse_pairs = ascending;
         },
         "stage.size()==counts.size()"},
        {"prepared rows beyond the stored rows",
         [&](DriverCall& r, MatchingSources&) {
             r.options.prepared_stage_counts = &too_many;
             r.options.fixed_coarse_pairs = ascending;
         },
         "stage.at(image)<=counts.at(image)"},
        {"fixed pairs in a key-moment run",
         [&](DriverCall& r, MatchingSources&) {
             r.options.fixed_coarse_pairs = ascending;
             r.config.temporal_key_moment_cap = 2;
         },
         "config.temporal_key_moment_cap==0U && (config.image_pair_partition_ids.empty() || "
         "config.image_pair_partition_ids.size()==counts.size())"},
        {"fixed pairs not ascending",
         [&](DriverCall& r, MatchingSources&) {
             r.counts.resize(6, 0);
             r.sizes.resize(6, {kImageSide, kImageSide});
             r.options.fixed_coarse_pairs = descending;
         },
         kFixedPair},
        {"fixed pair of one image", [&](DriverCall& r, MatchingSources&) { r.options.fixed_coarse_pairs = self_pair; },
         kFixedPair},
        {"fixed pair across partitions",
         [&](DriverCall& r, MatchingSources&) {
             r.options.fixed_coarse_pairs = ascending;
             r.config.image_pair_partition_ids = {0, 0, 1, 1};
         },
         kFixedPair},
        {"bucket candidates",
         [](DriverCall& r, MatchingSources&) {
             r.config.basic_candidate_policy = kestrivan::algorithms::BasicMatchingCandidatePolicy::BucketMembershipIntersection;
         },
         "!config.compare_basic_search_policies && !config.run_full_basic_policy_comparison && "
         "config.basic_ratio_test_sweep.empty() && !config.stop_after_basic_pair_selection && "
         "config.basic_candidate_policy==BasicMatchingCandidatePolicy::Dense && "
         "!config.coarse_bucket_candidate_admission && !config.fine_bucket_match_filter"},
        {"policy comparison",
         [](DriverCall& r, MatchingSources&) { r.config.compare_basic_search_policies = true; },
         "!config.compare_basic_search_policies && !config.run_full_basic_policy_comparison && "
         "config.basic_ratio_test_sweep.empty() && !config.stop_after_basic_pair_selection && "
         "config.basic_candidate_policy==BasicMatchingCandidatePolicy::Dense && "
         "!config.coarse_bucket_candidate_admission && !config.fine_bucket_match_filter"},
        {"first device of another API", [](DriverCall& r, MatchingSources&) { r.api = GpuExecutionApi::Cuda; },
         "workers.devices.front().gpu_api==api"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStore store(corpus.images);
        MatchingSources sources = store.sources(false);
        DriverCall run(corpus.images);
        c.change(run, sources);
        const auto contexts_before = kestrivan::algorithms::gpuWorkerContextCounters().created;
        EXPECT_EQ(matching_test::runtimeCheckCondition([&] { run(sources); }), c.condition);
        EXPECT_EQ(store.callbacks.load(), 0U);
        EXPECT_EQ(kestrivan::algorithms::gpuWorkerContextCounters().created, contexts_before);
        EXPECT_TRUE(run.events.empty());
    }
}

// ---- Runs on the Vulkan processor driver. ----

class StreamedMatchingRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kestrivan::algorithms::vulkanHammingMatcherContext().ok) {
            GTEST_SKIP() << "no usable Vulkan device: " << kestrivan::algorithms::vulkanHammingMatcherContext().error;
        }
    }

    quantization_test::QuantizationEnvironment environment_;
    StripCorpus corpus_ = makeStripCorpus();
};

TEST_F(StreamedMatchingRunTest, PlannedRunMatchesOverlappingPairsThroughAllThreeStages) {
    MemoryStore store(corpus_.images);
    DriverCall run(corpus_.images);
    run.options.pairs_per_batch = 4;  // the six basic pairs in batches of 4 and 2
    std::vector<std::pair<kestrivan::algorithms::GpuWorkerProgressStage, std::uint64_t>> worker_progress;
    run.workers.progress = [&](kestrivan::algorithms::GpuWorkerProgressStage stage, std::uint64_t done,
                               std::uint64_t total) {
        worker_progress.emplace_back(stage, done);
        EXPECT_LE(done, total);
    };
    testing::internal::CaptureStdout();
    const StreamedMatchingResult result = run(store.sources(false));
    const std::string log = testing::internal::GetCapturedStdout();

    // Every image quantised once, stored in image order, all rows kept.
    EXPECT_EQ(store.stored_order, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    for (std::uint64_t id = 0; id < 4; ++id) {
        const MatchingStageImage& fine = store.stageImage(MatchingDataStage::Fine, id);
        EXPECT_EQ(fine.features.keypoints.size(), 32U);
        EXPECT_EQ(fine.features.descriptor_bit_count, 256);
        EXPECT_EQ(store.stageImage(MatchingDataStage::Basic, id).features.descriptor_bit_count, 128);
    }
    EXPECT_EQ(result.fine_median_keypoints, 32U);

    // Still images: the basic round is every pair, in pair order.
    ASSERT_EQ(result.basic_graph.size(), 6U);
    EXPECT_EQ(result.full_all_pairs, 6U);
    EXPECT_EQ(result.avoided_basic_pairs, 0U);
    EXPECT_FALSE(result.thinning_applied);

    // Stages reach the store in order, each pair list in its own order.
    std::vector<MatchingDataStage> stage_order;
    for (const auto& [stage, pair] : store.delivered) {
        if (stage_order.empty() || stage_order.back() != stage) {
            stage_order.push_back(stage);
        }
        EXPECT_LT(pair.image_index_a, pair.image_index_b);
    }
    EXPECT_EQ(stage_order,
              (std::vector<MatchingDataStage>{MatchingDataStage::Basic, MatchingDataStage::Coarse, MatchingDataStage::Fine}));
    EXPECT_EQ(store.finished, stage_order);
    ASSERT_FALSE(result.coarse_graph.empty());
    ASSERT_FALSE(result.fine_graph.empty());
    EXPECT_EQ(result.coarse_graph.size(), result.coarse_candidate_pairs.size());

    // Matches come back as stored detector rows of the right images: the
    // neighbours' coarse and fine matches join rows of one world point.
    for (const auto& [stage, pair] : store.delivered) {
        if (stage == MatchingDataStage::Basic || pair.image_index_b != pair.image_index_a + 1U) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << "stage " << static_cast<int>(stage) << " pair " << pair.image_index_a
                                        << "-" << pair.image_index_b);
        EXPECT_GE(pair.matches.size(), 12U);
        EXPECT_GE(trueMatches(corpus_, pair) * 10U, pair.matches.size() * 9U);
    }

    const std::vector<std::pair<std::int32_t, std::int32_t>> expected_events{{0, 0}, {0, 1}, {1, 0}, {1, 1},
                                                                             {2, 0}, {2, 1}, {3, 0}, {3, 1}};
    EXPECT_EQ(run.events, expected_events);
    // Worker progress counts pairs, the short last batch included.
    std::vector<std::uint64_t> basic_progress;
    for (const auto& [stage, done] : worker_progress) {
        if (stage == kestrivan::algorithms::GpuWorkerProgressStage::BasicFirstMatching) {
            basic_progress.push_back(done);
        }
    }
    EXPECT_EQ(basic_progress, (std::vector<std::uint64_t>{4, 6}));
    ASSERT_FALSE(worker_progress.empty());
    EXPECT_EQ(worker_progress.back().first, kestrivan::algorithms::GpuWorkerProgressStage::FineMatching);
    EXPECT_EQ(worker_progress.back().second, result.fine_candidate_pairs.size());

    // Telemetry of the quantisation and the three pair stages, one worker each.
    ASSERT_EQ(result.gpu_telemetry.size(), 4U);
    EXPECT_EQ(result.gpu_telemetry[0].stage, "quantization_apply");
    EXPECT_EQ(result.gpu_telemetry[0].completed_work_units, 128U);
    EXPECT_EQ(result.gpu_telemetry[1].stage, "streamed_pairs");
    EXPECT_EQ(result.gpu_telemetry[1].completed_items, 2U);  // two batches
    EXPECT_EQ(result.gpu_telemetry[1].completed_work_units, 6U * 32U * 32U);
    EXPECT_NE(log.find("stage=streamed_pairs done stage_id=0 pairs=6 graph_rows=6 "), std::string::npos) << log;
    EXPECT_NE(log.find("stage_gate quantization_training_sample policy=legacy_raw_image rows=128 "),
              std::string::npos);
}

// The sample fingerprint the run must log: every row of every image (the
// corpus is far below the sample cap), in image and row order.
std::uint64_t expectedSampleFingerprint(const std::vector<MatchingSourceImage>& images) {
    kestrivan::algorithms::DescriptorQuantizationConfig qc;
    qc.gpu_api = GpuExecutionApi::Vulkan;
    const kestrivan::algorithms::DescriptorQuantizationTrainingPlan plan =
        kestrivan::algorithms::planDescriptorQuantizationTrainingRows(rowCounts(images), qc);
    std::vector<kestrivan::algorithms::Fp16DescriptorRow> rows;
    for (const auto& row : plan.rows) {
        rows.push_back(images.at(row.image_index).descriptors.at(row.descriptor_index));
    }
    return kestrivan::algorithms::descriptorTrainingSampleFingerprint(plan, rows);
}

TEST_F(StreamedMatchingRunTest, BasicOnlyStopsAfterTheBasicStageWithItsPlanAndSupportLines) {
    MemoryStore store(corpus_.images);
    DriverCall run(corpus_.images);
    run.options.basic_only = true;
    // Fiducial support of a pair natural matching barely connects.
    run.supports = {ExternalPairSupport{0, 3, 6, 2, 40}};
    testing::internal::CaptureStdout();
    const StreamedMatchingResult result = run(store.sources(true));
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result.basic_graph.size(), 6U);
    EXPECT_TRUE(result.coarse_graph.empty());
    EXPECT_TRUE(result.fine_graph.empty());
    EXPECT_TRUE(result.coarse_candidate_pairs.empty());
    EXPECT_EQ(store.finished, (std::vector<MatchingDataStage>{MatchingDataStage::Basic}));
    EXPECT_EQ(run.events, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
    // The support reached the (0, 3) row and made it accepted.
    const auto row03 = std::find_if(result.basic_graph.begin(), result.basic_graph.end(), [](const auto& row) {
        return row.image_index_a == 0U && row.image_index_b == 3U;
    });
    ASSERT_NE(row03, result.basic_graph.end());
    EXPECT_EQ(row03->effective_support, row03->natural_match_count + 40U);
    EXPECT_TRUE(row03->accepted);

    const std::string hash = std::to_string(expectedSampleFingerprint(corpus_.images));
    EXPECT_NE(log.find("stage_gate quantization_training_sample policy=exact_selected_original_rows rows=128 "
                       "ordered_hash=" + hash + " canonical_hash=" + hash + " "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("stage=video_aware_basic_plan source_backed=1 enabled=0 thinning_applied=0 coverage=0 stride=1 "
                       "video_frames=0 video_streams=0 first_round_images=4 first_round_candidates=6 "),
              std::string::npos);
    EXPECT_NE(log.find("stage=streamed_weighted_support natural="), std::string::npos);
    EXPECT_NE(log.find(" fiducial=6 weighted=40 inserted=0\n"), std::string::npos);
}

TEST_F(StreamedMatchingRunTest, ThinnedVideoRunAddsASupplementalBasicRoundFromTheFirstRoundForest) {
    // Four frames of one stream with coverage 8 (stride 2): frames 0 and 2
    // represent their neighbourhoods {0, 1} and {2, 3} in the first round.
    MemoryStore store(corpus_.images);
    DriverCall run(corpus_.images);
    run.options.basic_only = true;
    run.config.video_frame_neighbor_coverage = 8;
    for (std::uint64_t frame = 0; frame < 4; ++frame) {
        run.config.image_video_metadata.push_back({"clip", 10U * frame});
    }
    std::vector<std::pair<kestrivan::algorithms::GpuWorkerProgressStage, std::uint64_t>> worker_progress;
    run.workers.progress = [&](kestrivan::algorithms::GpuWorkerProgressStage stage, std::uint64_t done,
                               std::uint64_t) { worker_progress.emplace_back(stage, done); };
    testing::internal::CaptureStdout();
    const StreamedMatchingResult result = run(store.sources(false));
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(result.thinning_applied);
    EXPECT_EQ(result.stride, 2U);
    EXPECT_EQ(result.first_round_candidate_pairs, 1U);
    EXPECT_EQ(result.first_round_evaluated_pairs, 1U);
    // The forest's one seed (0, 2) expands to (0, 3); the neighbours' local
    // pairs bring the rest.
    EXPECT_EQ(result.preliminary_coarse_pairs, 1U);
    EXPECT_EQ(result.local_supplemental_pairs, 4U);
    EXPECT_EQ(result.expanded_supplemental_pairs, 1U);
    EXPECT_EQ(result.supplemental_candidate_pairs, 5U);
    EXPECT_EQ(result.duplicate_or_first_round_pairs, 4U);
    std::vector<ImagePair> delivered;
    for (const auto& [stage, pair] : store.delivered) {
        delivered.emplace_back(pair.image_index_a, pair.image_index_b);
    }
    EXPECT_EQ(delivered, (std::vector<ImagePair>{{0, 2}, {0, 1}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
    // The graph comes out sorted by pair.
    std::vector<ImagePair> graph;
    for (const auto& row : result.basic_graph) {
        graph.emplace_back(row.image_index_a, row.image_index_b);
    }
    EXPECT_EQ(graph, (std::vector<ImagePair>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
    EXPECT_EQ(result.final_basic_pairs, 6U);
    EXPECT_EQ(result.avoided_basic_pairs, 0U);
    EXPECT_NE(std::find(worker_progress.begin(), worker_progress.end(),
                        std::pair{kestrivan::algorithms::GpuWorkerProgressStage::BasicSupplementalMatching,
                                  std::uint64_t{5}}),
              worker_progress.end());
    EXPECT_NE(log.find("stage=video_aware_basic_plan source_backed=1 enabled=1 thinning_applied=1 coverage=8 stride=2 "
                       "video_frames=4 video_streams=1 first_round_images=2 first_round_candidates=1 "
                       "first_round_accepted=1 preliminary_coarse_pairs=1 local_supplemental=4 "
                       "expanded_supplemental=1 supplemental_candidates=5 "),
              std::string::npos)
        << log;
}

TEST_F(StreamedMatchingRunTest, FixedCoarsePairsSkipTheBasicStageAndBuildCoarseImagesOnly) {
    MemoryStore store(corpus_.images);
    DriverCall run(corpus_.images);
    const std::vector<ImagePair> fixed{{0, 1}, {2, 3}};
    run.options.fixed_coarse_pairs = fixed;
    run.supports = {ExternalPairSupport{0, 1, 3, 1, 5}, ExternalPairSupport{1, 2, 3, 1, 7}};
    testing::internal::CaptureStdout();
    const StreamedMatchingResult result = run(store.sources(false));
    const std::string log = testing::internal::GetCapturedStdout();

    for (std::uint64_t id = 0; id < 4; ++id) {
        EXPECT_EQ(store.stageImage(MatchingDataStage::Coarse, id).features.keypoints.size(), 32U);
        EXPECT_TRUE(store.stageImage(MatchingDataStage::Basic, id).features.keypoints.empty());
        EXPECT_TRUE(store.stageImage(MatchingDataStage::Fine, id).features.keypoints.empty());
    }
    std::vector<ImagePair> delivered;
    for (const auto& [stage, pair] : store.delivered) {
        EXPECT_EQ(stage, MatchingDataStage::Coarse);
        delivered.emplace_back(pair.image_index_a, pair.image_index_b);
        EXPECT_GE(trueMatches(corpus_, pair) * 10U, pair.matches.size() * 9U);
    }
    EXPECT_EQ(delivered, fixed);
    EXPECT_EQ(result.coarse_candidate_pairs, fixed);
    EXPECT_TRUE(result.basic_graph.empty());
    EXPECT_TRUE(result.fine_graph.empty());
    EXPECT_EQ(result.coarse_graph.size(), 2U);
    EXPECT_EQ(run.events, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 0}, {0, 1}, {2, 0}, {2, 1}}));
    // Only the listed pair's support is merged.
    EXPECT_NE(log.find("stage=fixed_domain_coarse done pairs=2 supported=1 "), std::string::npos) << log;
    EXPECT_NE(log.find(" weighted=5\n"), std::string::npos);
}

TEST_F(StreamedMatchingRunTest, KeyCachedRunMatchesFixedPairsFromStoredStageImagesWithoutRawReads) {
    // A first run leaves all three stage images of every image in the store.
    MemoryStore store(corpus_.images);
    DriverCall first(corpus_.images);
    first.options.basic_only = true;
    testing::internal::CaptureStdout();
    first(store.sources(false));
    testing::internal::GetCapturedStdout();
    const std::uint64_t raw_reads = store.raw_reads.load();
    store.delivered.clear();
    store.finished.clear();

    DriverCall run(corpus_.images);
    const StreamedStageCounts prepared{std::vector<std::uint64_t>(4, 32), std::vector<std::uint64_t>(4, 32),
                                       std::vector<std::uint64_t>(4, 32)};
    const std::vector<ImagePair> fixed{{0, 1}, {1, 2}, {2, 3}};
    run.options.prepared_stage_counts = &prepared;
    run.options.fixed_coarse_pairs = fixed;
    testing::internal::CaptureStdout();
    const StreamedMatchingResult result = run(store.sources(false));
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(store.raw_reads.load(), raw_reads);
    EXPECT_NE(log.find("stage=key_cached_matching quantization=skipped basic=skipped raw_reads=0 model_training=0 "
                       "model_apply=0 seed=2391\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("stage_gate quantization_training_sample"), std::string::npos);
    EXPECT_EQ(result.coarse_median_keypoints, 32U);
    EXPECT_EQ(run.events, (std::vector<std::pair<std::int32_t, std::int32_t>>{{2, 0}, {2, 1}, {3, 0}, {3, 1}}));
    EXPECT_EQ(store.finished, (std::vector<MatchingDataStage>{MatchingDataStage::Coarse, MatchingDataStage::Fine}));
    EXPECT_EQ(result.coarse_graph.size(), 3U);
    // The fine stage picks its pairs from the coarse graph and is guided by
    // the coarse matches just stored.
    ASSERT_FALSE(result.fine_candidate_pairs.empty());
    std::size_t fine_pairs = 0;
    for (const auto& [stage, pair] : store.delivered) {
        if (stage == MatchingDataStage::Fine) {
            ++fine_pairs;
            EXPECT_GE(pair.matches.size(), 12U);
            EXPECT_GE(trueMatches(corpus_, pair) * 10U, pair.matches.size() * 9U);
        }
    }
    EXPECT_EQ(fine_pairs, result.fine_graph.size());
}

TEST_F(StreamedMatchingRunTest, KeyMomentCapOutsideItsRangeStopsThePlanAfterQuantisation) {
    // The cap belongs to the matching plan, which is checked once the stage
    // images are stored; those stay valid in the store.
    for (const std::uint64_t cap : {std::uint64_t{1}, std::uint64_t{11}}) {
        SCOPED_TRACE(cap);
        MemoryStore store(corpus_.images);
        DriverCall run(corpus_.images);
        run.config.image_pair_partition_ids = {0, 0, 1, 1};
        run.config.temporal_physical_camera_ids = {0, 1, 0, 1};
        run.config.temporal_key_moment_cap = cap;
        testing::internal::CaptureStdout();
        const std::string condition = matching_test::runtimeCheckCondition([&] { run(store.sources(false)); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(condition,
                  "config.temporal_key_moment_cap==0U || (temporal && config.temporal_key_moment_cap>=2U && "
                  "config.temporal_key_moment_cap<=10U)");
        EXPECT_EQ(store.stored_order, (std::vector<std::uint64_t>{0, 1, 2, 3}));
        EXPECT_TRUE(store.delivered.empty());
    }
}

TEST_F(StreamedMatchingRunTest, CorpusWithoutDescriptorsSkipsTrainingAndStillQuantises) {
    std::vector<MatchingSourceImage> empty(3);
    MemoryStore store(empty);
    DriverCall run(empty);
    run.options.basic_only = true;
    testing::internal::CaptureStdout();
    const StreamedMatchingResult result = run(store.sources(false));
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_NE(log.find("stage=quantization model_training=skipped_empty_corpus images=3 source_validation=required "
                       "external_support=preserved seed=2391\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(store.stored_order, (std::vector<std::uint64_t>{0, 1, 2}));
    for (std::uint64_t id = 0; id < 3; ++id) {
        EXPECT_EQ(store.stageImage(MatchingDataStage::Basic, id).features.image_index, id);
        EXPECT_TRUE(store.stageImage(MatchingDataStage::Coarse, id).features.keypoints.empty());
    }
    EXPECT_EQ(result.basic_median_keypoints, 0U);
    EXPECT_EQ(result.fine_median_keypoints, 0U);
    EXPECT_EQ(result.temporal_quantization_model, nullptr);
}

TEST_F(StreamedMatchingRunTest, StoreFailuresEndTheRunWithTheirMessage) {
    struct Case {
        const char* name;
        bool exact_training_rows;
        std::function<void(MemoryStore&)> arm;
        std::string message;
    };
    const std::vector<Case> cases{
        {"raw read of the training sample", false,
         [](MemoryStore& s) {
             s.raw_image_failure = [](std::uint64_t id) {
                 if (id == 2U) {
                     throw std::runtime_error("disk gone");
                 }
             };
         },
         "quantization_sample_io raw image=2 error=disk gone"},
        {"pair sink of the first coarse pair", false,
         [](MemoryStore& s) {
             s.pair_sink_hook = [](MatchingDataStage stage, const PairwiseMatches&) {
                 if (stage == MatchingDataStage::Coarse) {
                     throw std::runtime_error("match store full");
                 }
             };
         },
         "match store full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStore store(corpus_.images);
        c.arm(store);
        DriverCall run(corpus_.images);
        std::string message;
        try {
            run(store.sources(c.exact_training_rows));
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(kestrivan::algorithms::gpuWorkerContextCounters().live, 0U);
    }
}

TEST_F(StreamedMatchingRunTest, CancellationDuringAPairStageEndsTheRun) {
    MemoryStore store(corpus_.images);
    DriverCall run(corpus_.images);
    std::stop_source stop;
    run.workers.cancellation = stop.get_token();
    store.pair_sink_hook = [&](MatchingDataStage, const PairwiseMatches&) { stop.request_stop(); };
    std::string message;
    try {
        run(store.sources(false));
    } catch (const kestrivan::base::parallel::CooperativeCancellationError& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "processing canceled");
    // The basic stage's later batches were never delivered, and nothing
    // after it started.
    EXPECT_LT(store.delivered.size(), 6U);
    EXPECT_TRUE(store.finished.empty());
    EXPECT_EQ(run.events.back(), (std::pair<std::int32_t, std::int32_t>{1, 0}));
    EXPECT_EQ(kestrivan::algorithms::gpuWorkerContextCounters().live, 0U);
}

TEST_F(StreamedMatchingRunTest, TemporalKeyMomentRunDefersCoarsePairsThatALaterRunMatchesWithItsModel) {
    // Three moments by two cameras; with a cap of 2 the key moments are 0
    // and 2, and the coarse pair of moment 1 waits for the deferred run.
    const StripCorpus corpus = makeStripCorpus(6, 24, 11);
    MemoryStore store(corpus.images);
    DriverCall run(corpus.images);
    run.config.image_pair_partition_ids = {0, 0, 1, 1, 2, 2};
    run.config.temporal_physical_camera_ids = {0, 1, 0, 1, 0, 1};
    run.config.temporal_key_moment_cap = 2;
    testing::internal::CaptureStdout();
    const StreamedMatchingResult key = run(store.sources(false));
    const std::string key_log = testing::internal::GetCapturedStdout();

    EXPECT_NE(key_log.find("stage=temporal_basic_plan moments=3 cameras=2 sampled_moments=0,2, basic_candidate_pairs=2 "),
              std::string::npos)
        << key_log;
    EXPECT_NE(key_log.find("stage=temporal_shared_coarse selected_physical_pairs=1 expanded_pairs=3 moments=3\n"),
              std::string::npos);
    EXPECT_NE(key_log.find("stage=temporal_keyframe_coarse_split sample_cap=2 key_pairs=2 deferred_pairs=1 "),
              std::string::npos);
    EXPECT_EQ(key.first_round_images, 4U);
    EXPECT_EQ(key.full_all_pairs, 3U);
    EXPECT_EQ(key.basic_graph.size(), 2U);
    EXPECT_EQ(key.coarse_candidate_pairs, (std::vector<ImagePair>{{0, 1}, {4, 5}}));
    EXPECT_EQ(key.temporal_deferred_coarse_pairs, (std::vector<ImagePair>{{2, 3}}));
    EXPECT_EQ(key.fine_candidate_pairs, (std::vector<ImagePair>{{0, 1}, {4, 5}}));
    ASSERT_NE(key.temporal_quantization_model, nullptr);

    // The deferred run reuses the model, quantises only the deferred pairs'
    // images (coarse stage only) and matches exactly those pairs.
    store.stored_order.clear();
    store.delivered.clear();
    DriverCall deferred_run(corpus.images);
    deferred_run.config = run.config;
    deferred_run.options.deferred_model = key.temporal_quantization_model.get();
    deferred_run.options.deferred_coarse_pairs = key.temporal_deferred_coarse_pairs;
    const kestrivan::algorithms::DescriptorQuantizationModel* observed = nullptr;
    deferred_run.options.diagnostic_model_observer = [&](const kestrivan::algorithms::DescriptorQuantizationModel& m) {
        observed = &m;
    };
    testing::internal::CaptureStdout();
    const StreamedMatchingResult deferred = deferred_run(store.sources(false));
    const std::string deferred_log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(observed, key.temporal_quantization_model.get());
    EXPECT_EQ(deferred_log.find("stage_gate quantization_training_sample"), std::string::npos);
    EXPECT_EQ(store.stored_order, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_TRUE(store.stageImage(MatchingDataStage::Basic, 2).features.keypoints.empty());
    ASSERT_EQ(store.delivered.size(), 1U);
    EXPECT_EQ(store.delivered[0].first, MatchingDataStage::Coarse);
    EXPECT_EQ(store.delivered[0].second.image_index_a, 2U);
    EXPECT_EQ(store.delivered[0].second.image_index_b, 3U);
    EXPECT_GE(store.delivered[0].second.matches.size(), 8U);
    EXPECT_GE(trueMatches(corpus, store.delivered[0].second) * 10U, store.delivered[0].second.matches.size() * 9U);
    EXPECT_EQ(deferred.coarse_graph.size(), 1U);
    EXPECT_EQ(deferred.temporal_quantization_model, nullptr);
    EXPECT_NE(deferred_log.find("stage=temporal_deferred_coarse done pairs=1 supported=0 natural="), std::string::npos)
        << deferred_log;

    // A deferred pair inside a key moment is refused.
    const std::vector<ImagePair> key_moment_pair{{0, 1}};
    deferred_run.options.deferred_coarse_pairs = key_moment_pair;
    deferred_run.options.diagnostic_model_observer = nullptr;
    testing::internal::CaptureStdout();
    const std::string condition =
        matching_test::runtimeCheckCondition([&] { deferred_run(store.sources(false)); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(condition,
              "a<b && b<counts.size() && config.image_pair_partition_ids.at(a)==config.image_pair_partition_ids.at(b) "
              "&& !temporalPlan.sampled(config.image_pair_partition_ids.at(a))");
}

// ---- End to end: detected features of rendered views through the driver. ----

std::array<double, 9> inverse3x3(const std::array<double, 9>& m) {
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    return {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
            (m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
            (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
}

std::array<double, 9> multiply3x3(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    std::array<double, 9> c{};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            for (int j = 0; j < 3; ++j) {
                c[r * 3 + j] += a[r * 3 + k] * b[k * 3 + j];
            }
        }
    }
    return c;
}

// Rotation by `degrees` and scaling about the image centre, then a shift and
// a mild perspective term: view pixel -> texture position.
std::array<double, 9> viewWarp(int size, double degrees, double scale, double shift_x, double shift_y,
                               double perspective) {
    const double angle = degrees * 3.14159265358979323846 / 180.0;
    const double c = scale * std::cos(angle);
    const double s = scale * std::sin(angle);
    const double centre = size / 2.0;
    return {c, -s, centre - c * centre + s * centre + shift_x,
            s, c,  centre - s * centre - c * centre + shift_y,
            perspective, 0.0, 1.0 - perspective * centre};
}

TEST_F(StreamedMatchingRunTest, DetectedViewsOfOnePlaneMatchAlongTheirKnownWarps) {
    constexpr int kSize = 192;
    constexpr std::uint64_t kPlane = 4242;
    // Three views of one textured plane and a fourth of another texture.
    const std::vector<std::array<double, 9>> warps{viewWarp(kSize, 0.0, 1.0, 0.0, 0.0, 0.0),
                                                   viewWarp(kSize, 7.0, 1.04, 14.0, -9.0, 0.0),
                                                   viewWarp(kSize, -5.0, 0.95, -10.0, 12.0, 1e-4),
                                                   viewWarp(kSize, 0.0, 1.0, 0.0, 0.0, 0.0)};
    const std::vector<std::uint64_t> seeds{kPlane, kPlane, kPlane, 977};

    // Detection through the streamed detector on the same lavapipe worker.
    const auto detect_start = std::chrono::steady_clock::now();
    std::vector<MatchingSourceImage> images(warps.size());
    {
        kestrivan::algorithms::FeatureMatchingPipelineConfig detection;
        detection.gpu_api = GpuExecutionApi::Vulkan;
        detection.detector.keypoints_per_megapixel = 1000000;
        detection.detector.max_keypoints = 200;
        detection.detector.execution_profile = kestrivan::algorithms::SiftExecutionProfile::RepeatableNativeV1;
        detection.gpu_workers = lavapipeWorkers();
        detection.matching_gpu_workers_per_device = 1;
        const std::vector<kestrivan::algorithms::FeatureImageSize> detection_sizes(warps.size(), {kSize, kSize});
        kestrivan::algorithms::detectFeaturesFromSource(
            detection_sizes,
            [&](std::uint64_t view) {
                kestrivan::algorithms::FeatureDetectionInput input;
                input.gray = vulkan_sift_test::texturedImage(kSize, kSize, seeds.at(view), warps.at(view));
                return input;
            },
            [&](std::uint64_t view, kestrivan::algorithms::DetectedImageFeatures features) {
                images.at(view).keypoints = std::move(features.keypoints);
                images.at(view).descriptors.assign(features.descriptors.begin(), features.descriptors.end());
                images.at(view).semantic_flags = std::move(features.semantic_flags);
            },
            detection, {}, 2, 2);
    }
    for (std::size_t view = 0; view < images.size(); ++view) {
        ASSERT_GE(images[view].keypoints.size(), 60U) << view;
    }
    const double detect_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - detect_start).count();

    MemoryStore store(images);
    DriverCall run(images);
    run.sizes.assign(images.size(), {kSize, kSize});
    run.config.basic_min_matches = 8;
    run.config.matcher.min_verified_inliers = 12;
    run.config.matcher.min_pair_support = 8;
    const auto match_start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    const StreamedMatchingResult result = run(store.sources(true));
    testing::internal::GetCapturedStdout();
    const double match_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - match_start).count();

    // Matched keypoints of one plane map onto each other through the warps:
    // view i's pixel centre -> texture -> view j, within 3 pixels.
    std::map<ImagePair, std::pair<std::size_t, std::size_t>> fine;  // pair -> (matches, inliers)
    for (const auto& [stage, pair] : store.delivered) {
        if (stage != MatchingDataStage::Fine) {
            continue;
        }
        const std::array<double, 9> i_to_j =
            multiply3x3(inverse3x3(warps[pair.image_index_b]), warps[pair.image_index_a]);
        std::size_t inliers = 0;
        for (const auto& match : pair.matches) {
            const SiftKeypoint& ka = images[pair.image_index_a].keypoints.at(match.keypoint_index_a);
            const SiftKeypoint& kb = images[pair.image_index_b].keypoints.at(match.keypoint_index_b);
            const auto mapped = kestrivan::test_support::applyHomography(i_to_j, ka.x + 0.5, ka.y + 0.5);
            if (mapped && std::hypot((*mapped)[0] - 0.5 - kb.x, (*mapped)[1] - 0.5 - kb.y) <= 3.0) {
                ++inliers;
            }
        }
        fine[{pair.image_index_a, pair.image_index_b}] = {pair.matches.size(), inliers};
    }
    for (const ImagePair& pair : std::vector<ImagePair>{{0, 1}, {0, 2}, {1, 2}}) {
        SCOPED_TRACE(testing::Message() << "pair " << pair.first << "-" << pair.second);
        ASSERT_TRUE(fine.contains(pair));
        const auto [matches, inliers] = fine.at(pair);
        const double ratio = static_cast<double>(inliers) / static_cast<double>(matches);
        RecordProperty("inlier_ratio_" + std::to_string(pair.first) + "_" + std::to_string(pair.second),
                       std::to_string(ratio));
        std::printf("pair %llu-%llu fine matches=%zu inliers_3px=%zu ratio=%.3f\n",
                    static_cast<unsigned long long>(pair.first), static_cast<unsigned long long>(pair.second), matches,
                    inliers, ratio);
        EXPECT_GE(matches, 30U);
        EXPECT_GE(ratio, 0.9);
    }
    // The unrelated view finds no accepted basic partner.
    for (const auto& row : result.basic_graph) {
        if (row.image_index_b == 3U) {
            std::printf("unrelated pair %zu-3 basic matches=%zu accepted=%d\n", row.image_index_a,
                        row.natural_match_count, row.accepted ? 1 : 0);
            EXPECT_LE(row.natural_match_count, 4U);
        }
    }
    for (const auto& [pair, counts] : fine) {
        EXPECT_NE(pair.second, 3U) << pair.first;
    }
    std::printf("detection %.2f s, driver %.2f s for %zu images\n", detect_seconds, match_seconds, images.size());
}

}  // namespace
