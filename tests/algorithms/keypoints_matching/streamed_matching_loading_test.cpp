// The loads of the streamed matching driver against an in-memory store:
// raw images (error texts, cancellation, byte figures) and pair batches
// (distinct images, local numbering, fine guides, store checks).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/runtime_check_condition.h"
#include "algorithms/keypoints_matching/streamed_matching_steps.h"
#include "base/parallel/exception_dispatcher.h"

namespace {

using kestrivan::algorithms::ImageMatchingData;
using kestrivan::algorithms::ImagePair;
using kestrivan::algorithms::KeypointMatch;
using kestrivan::algorithms::kMatchingDataStageCount;
using kestrivan::algorithms::MatchingDataStage;
using kestrivan::algorithms::MatchingSourceImage;
using kestrivan::algorithms::MatchingSources;
using kestrivan::algorithms::MatchingStageImage;
using kestrivan::algorithms::PairwiseMatches;
using kestrivan::algorithms::SiftKeypoint;
using kestrivan::algorithms::StreamedStageCounts;
using kestrivan::base::parallel::CooperativeCancellationError;
using matching_test::runtimeCheckCondition;
namespace streamed = kestrivan::algorithms::streamed;

constexpr std::uint64_t kNotInGuide = std::numeric_limits<std::uint64_t>::max();

MatchingSourceImage rawImage(std::size_t rows, bool flags) {
    MatchingSourceImage image;
    image.keypoints.resize(rows);
    image.descriptors.resize(rows);
    if (flags) {
        image.semantic_flags.assign(rows, 1U);
    }
    image.keypoints.shrink_to_fit();
    image.descriptors.shrink_to_fit();
    image.semantic_flags.shrink_to_fit();
    return image;
}

TEST(StreamedSourceImageLoad, ByteFigures) {
    const MatchingSourceImage empty;
    EXPECT_EQ(streamed::ioPayloadBytes(empty), 0U);
    EXPECT_EQ(streamed::payloadSize(empty), 0U);

    const MatchingSourceImage exact = rawImage(5, true);
    EXPECT_EQ(streamed::ioPayloadBytes(exact), 5U * (36U + 256U + 4U));
    EXPECT_EQ(streamed::payloadSize(exact), 5U * (36U + 256U + 4U));

    // Spare capacity is accounted, not loaded.
    MatchingSourceImage roomy = rawImage(5, false);
    roomy.descriptors.reserve(9);
    roomy.keypoints.reserve(6);
    EXPECT_EQ(streamed::ioPayloadBytes(roomy), 5U * (36U + 256U));
    EXPECT_EQ(streamed::payloadSize(roomy) - streamed::ioPayloadBytes(roomy),
              (roomy.descriptors.capacity() - 5U) * 256U + (roomy.keypoints.capacity() - 5U) * 36U);
}

TEST(StreamedSourceImageLoad, ReadsTheItemsImageAndWrapsReaderErrors) {
    const std::vector<std::uint64_t> ids{7, 3, 7};
    std::mutex mutex;
    std::vector<std::uint64_t> reads;
    MatchingSources sources;
    sources.raw_image = [&](std::uint64_t id) {
        std::lock_guard lock(mutex);
        reads.push_back(id);
        return rawImage(id, false);
    };
    for (std::uint64_t item = 0; item < ids.size(); ++item) {
        EXPECT_EQ(streamed::loadSourceImage(streamed::SourceImageRun::QuantizationApply, ids, sources, item).keypoints.size(),
                  ids[item]);
    }
    EXPECT_EQ(reads, ids);  // a repeated id is read for each occurrence
    EXPECT_THROW(streamed::loadSourceImage(streamed::SourceImageRun::QuantizationApply, ids, sources, 3),
                 std::out_of_range);

    struct Case {
        const char* name;
        streamed::SourceImageRun run;
        std::string what;
        std::string message;
    };
    const std::vector<Case> cases{
        {"sample read", streamed::SourceImageRun::QuantizationSample, "truncated pack",
         "quantization_sample_io raw image=3 error=truncated pack"},
        {"apply stage", streamed::SourceImageRun::QuantizationApply, "truncated pack",
         "quantization_apply image=3 error=truncated pack"},
        {"empty text", streamed::SourceImageRun::QuantizationApply, "", "quantization_apply image=3 error="},
    };
    for (const Case& c : cases) {
        MatchingSources failing;
        failing.raw_image = [&](std::uint64_t) -> MatchingSourceImage { throw std::invalid_argument(c.what); };
        try {
            streamed::loadSourceImage(c.run, ids, failing, 1);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }

    MatchingSources cancelled;
    cancelled.raw_image = [](std::uint64_t) -> MatchingSourceImage { throw CooperativeCancellationError(); };
    EXPECT_THROW(streamed::loadSourceImage(streamed::SourceImageRun::QuantizationSample, ids, cancelled, 0),
                 CooperativeCancellationError);
    MatchingSources odd;
    odd.raw_image = [](std::uint64_t) -> MatchingSourceImage { throw 42; };
    EXPECT_THROW(streamed::loadSourceImage(streamed::SourceImageRun::QuantizationSample, ids, odd, 0), int);
}

TEST(StreamedSourceImageLoad, ForwardMovesWithoutCopying) {
    MatchingSourceImage image = rawImage(4, true);
    const auto* keypoints = image.keypoints.data();
    const auto* descriptors = image.descriptors.data();
    const MatchingSourceImage forwarded = streamed::forwardSourceImage(std::move(image));
    EXPECT_EQ(forwarded.keypoints.data(), keypoints);
    EXPECT_EQ(forwarded.descriptors.data(), descriptors);
    EXPECT_EQ(forwarded.semantic_flags.size(), 4U);
}

// Five images of 6 detector rows. Stage rows: basic {0, 2, 4}, coarse
// {5, 1, 3, 0} (not ascending), fine all six. Bits 128, 256, 256.
class FakeStageStore {
public:
    FakeStageStore() {
        counts_.assign(5, 6U);
        sizes_.assign(5, {640, 480});
        stage_rows_ = {std::vector<std::uint64_t>{0, 2, 4}, std::vector<std::uint64_t>{5, 1, 3, 0},
                       std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}};
        for (std::size_t stage = 0; stage < kMatchingDataStageCount; ++stage) {
            stage_counts_[stage].assign(5, stage_rows_[stage].size());
        }
        sources_.stage_image = [this](MatchingDataStage stage, std::uint64_t id) {
            reads_[static_cast<std::size_t>(stage)][id] += 1;
            auto override_it = overrides_.find({static_cast<std::size_t>(stage), id});
            if (override_it != overrides_.end()) {
                return override_it->second;
            }
            return stageImage(static_cast<std::size_t>(stage), id);
        };
        sources_.coarse_pair = [this](std::uint64_t a, std::uint64_t b) {
            coarse_reads_ += 1;
            auto it = coarse_.find({a, b});
            PairwiseMatches pair;
            pair.image_index_a = a;
            pair.image_index_b = b;
            pair.selection_score = 17;
            if (it != coarse_.end()) {
                pair.matches = it->second;
            }
            return pair;
        };
    }

    MatchingStageImage stageImage(std::size_t stage, std::uint64_t id) const {
        MatchingStageImage image;
        image.features.image_index = id;
        image.features.width = 640;
        image.features.height = 480;
        image.features.descriptor_bit_count = bits_[stage] == 128U ? 128 : 256;
        for (const std::uint64_t row : stage_rows_[stage]) {
            SiftKeypoint keypoint;
            keypoint.x = static_cast<float>(id * 100U + row);
            image.features.keypoints.push_back(keypoint);
            image.features.semantic_flags.push_back(1U);
            image.features.descriptors_binary_packed.push_back(
                std::vector<std::uint8_t>(bits_[stage] / 8U, static_cast<std::uint8_t>(row)));
            image.detector_rows.push_back(row);
        }
        return image;
    }

    streamed::PairBatchLoadInputs inputs(MatchingDataStage stage, std::uint64_t per_batch, bool prepared = false) const {
        streamed::PairBatchLoadInputs result;
        result.pairs_per_batch = per_batch;
        result.pairs = &pairs_;
        result.sources = &sources_;
        result.stage_counts = &stage_counts_;
        result.bits = bits_;
        result.prepared = prepared;
        result.sizes = &sizes_;
        result.counts = &counts_;
        result.stage = stage;
        return result;
    }

    std::vector<ImagePair> pairs_;
    std::map<ImagePair, std::vector<KeypointMatch>> coarse_;
    std::map<std::pair<std::size_t, std::uint64_t>, MatchingStageImage> overrides_;
    std::array<std::map<std::uint64_t, int>, kMatchingDataStageCount> reads_;
    int coarse_reads_ = 0;
    StreamedStageCounts stage_counts_;
    std::vector<std::uint64_t> counts_;
    std::vector<std::pair<std::int32_t, std::int32_t>> sizes_;
    std::array<std::uint32_t, kMatchingDataStageCount> bits_{128, 256, 256};
    std::array<std::vector<std::uint64_t>, kMatchingDataStageCount> stage_rows_;
    MatchingSources sources_;
};

KeypointMatch match(std::uint64_t a, std::uint64_t b) {
    KeypointMatch result;
    result.keypoint_index_a = a;
    result.keypoint_index_b = b;
    result.distance = 3.0F;
    return result;
}

TEST(StreamedPairBatchLoad, BatchesListDistinctImagesInLocalNumbering) {
    FakeStageStore store;
    store.pairs_ = {{0, 3}, {3, 4}, {1, 3}, {0, 1}, {2, 4}};
    for (const MatchingDataStage stage : {MatchingDataStage::Basic, MatchingDataStage::Coarse}) {
        const streamed::PairBatchLoadInputs inputs = store.inputs(stage, 2);
        struct Case {
            std::uint64_t batch;
            std::vector<std::uint64_t> ids;
            std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        };
        const std::vector<Case> cases{
            {0, {0, 3, 4}, {{0, 1}, {1, 2}}},
            {1, {0, 1, 3}, {{1, 2}, {0, 1}}},
            {2, {2, 4}, {{0, 1}}},  // the remainder
            {3, {}, {}},
        };
        for (const Case& c : cases) {
            store.reads_ = {};
            const streamed::LoadedBatch batch = streamed::loadPairBatch(inputs, c.batch);
            EXPECT_EQ(batch.ids, c.ids) << c.batch;
            EXPECT_EQ(batch.pairs, c.pairs) << c.batch;
            ASSERT_EQ(batch.images.size(), c.ids.size());
            ASSERT_EQ(batch.rows.size(), c.ids.size());
            for (std::size_t local = 0; local < c.ids.size(); ++local) {
                EXPECT_EQ(batch.images[local].image_index, c.ids[local]);
                EXPECT_EQ(batch.rows[local], store.stage_rows_[static_cast<std::size_t>(stage)]);
                EXPECT_EQ(store.reads_[static_cast<std::size_t>(stage)][c.ids[local]], 1) << "read once per batch";
            }
            EXPECT_TRUE(batch.guides.empty());
            EXPECT_TRUE(batch.guide_positions.empty());
            EXPECT_TRUE(batch.guide_matches.empty());
        }
    }
    EXPECT_EQ(store.coarse_reads_, 0);
}

TEST(StreamedPairBatchLoad, FineBatchesCarryCoarseGuides) {
    FakeStageStore store;
    store.pairs_ = {{3, 1}, {1, 4}};
    // Stored coarse matches are in detector rows; coarse rows are {5, 1, 3, 0}.
    store.coarse_[{3, 1}] = {match(3, 0), match(5, 1)};
    const streamed::LoadedBatch batch = streamed::loadPairBatch(store.inputs(MatchingDataStage::Fine, 4), 0);

    EXPECT_EQ(batch.ids, (std::vector<std::uint64_t>{1, 3, 4}));
    EXPECT_EQ(batch.pairs, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 0}, {0, 2}}));
    ASSERT_EQ(batch.guides.size(), 3U);
    ASSERT_EQ(batch.guide_positions.size(), 3U);
    const std::vector<std::uint64_t> positions{3, 1, kNotInGuide, 2, kNotInGuide, 0};
    for (std::size_t local = 0; local < 3; ++local) {
        EXPECT_EQ(batch.guides[local].keypoints.size(), 4U);
        EXPECT_EQ(batch.guides[local].image_index, batch.ids[local]);
        EXPECT_EQ(batch.guides[local].descriptor_bit_count, 256);
        EXPECT_EQ(batch.guide_positions[local], positions);
        EXPECT_EQ(batch.images[local].keypoints.size(), 6U);
    }
    ASSERT_EQ(batch.guide_matches.size(), 2U);
    const PairwiseMatches& first = batch.guide_matches[0];
    EXPECT_EQ(first.image_index_a, 1U);
    EXPECT_EQ(first.image_index_b, 0U);
    EXPECT_EQ(first.selection_score, 17);  // other fields as stored
    ASSERT_EQ(first.matches.size(), 2U);
    EXPECT_EQ(first.matches[0].keypoint_index_a, 2U);
    EXPECT_EQ(first.matches[0].keypoint_index_b, 3U);
    EXPECT_EQ(first.matches[1].keypoint_index_a, 0U);
    EXPECT_EQ(first.matches[1].keypoint_index_b, 1U);
    // A pair without stored matches still gets its local indices.
    EXPECT_TRUE(batch.guide_matches[1].matches.empty());
    EXPECT_EQ(batch.guide_matches[1].image_index_a, 0U);
    EXPECT_EQ(batch.guide_matches[1].image_index_b, 2U);

    // I/O bytes: per image 36 + code bytes per keypoint plus its flags, for
    // the fine images and the coarse guides, plus the guide matches in use.
    const std::uint64_t fine_image = 6U * (36U + 32U) + 6U * 4U;
    const std::uint64_t guide_image = 4U * (36U + 32U) + 4U * 4U;
    EXPECT_EQ(streamed::ioPayloadBytes(batch), 3U * (fine_image + guide_image) + 2U * sizeof(KeypointMatch));

    // Reserved room anywhere in the batch is accounted.
    streamed::LoadedBatch roomy = batch;
    const std::uint64_t before = streamed::payloadSize(roomy);
    EXPECT_GE(before, streamed::ioPayloadBytes(roomy));
    roomy.guide_positions[1].reserve(roomy.guide_positions[1].capacity() + 100U);
    roomy.guide_matches[1].matches.reserve(10U);
    roomy.images[2].descriptors_binary_packed[0].reserve(1000U);
    EXPECT_EQ(streamed::payloadSize(roomy) - before,
              100U * 8U + roomy.guide_matches[1].matches.capacity() * sizeof(KeypointMatch) +
                  (roomy.images[2].descriptors_binary_packed[0].capacity() - 32U));
}

TEST(StreamedPairBatchLoad, ACoarseMatchOutsideTheCoarseStageStopsTheRun) {
    FakeStageStore store;
    store.pairs_ = {{0, 2}};
    store.coarse_[{0, 2}] = {match(1, 5), match(2, 5)};  // row 2 is not a coarse row
    EXPECT_EQ(runtimeCheckCondition([&] { streamed::loadPairBatch(store.inputs(MatchingDataStage::Fine, 4), 0); }),
              "match.keypoint_index_a<loaded.guides.at(local.at(a)).keypoints.size() && "
              "match.keypoint_index_b<loaded.guides.at(local.at(b)).keypoints.size()");
}

// What the store may hand back for one stage image, fresh or prepared by an
// earlier run.
TEST(StreamedPairBatchLoad, StageImageChecks) {
    const std::string always =
        "image.features.image_index==id && image.features.keypoints.size()==stage_counts.at(index).at(id) && "
        "image.detector_rows.size()==image.features.keypoints.size() && "
        "image.features.descriptors_binary_packed.size()==image.features.keypoints.size() && "
        "image.features.descriptor_bit_count==bits.at(index)";
    const std::string prepared_shape =
        "image.features.width==sizes.at(id).first && image.features.height==sizes.at(id).second && "
        "image.features.descriptorCount()==image.detector_rows.size()";
    const std::string prepared_rows =
        "(sorted.empty() || sorted.back()<counts.at(id)) && "
        "std::adjacent_find(sorted.begin(),sorted.end())==sorted.end()";
    const std::string passes = "(no runtime check failed)";
    const FakeStageStore reference;
    struct Case {
        const char* name;
        std::function<void(MatchingStageImage&)> change;
        std::string fresh;
        std::string prepared;
    };
    const std::vector<Case> cases{
        {"as stored", [](MatchingStageImage&) {}, passes, passes},
        {"another image", [](MatchingStageImage& i) { i.features.image_index = 4; }, always, always},
        {"a keypoint more", [](MatchingStageImage& i) { i.features.keypoints.emplace_back(); }, always, always},
        {"a detector row short", [](MatchingStageImage& i) { i.detector_rows.pop_back(); }, always, always},
        {"a code short", [](MatchingStageImage& i) { i.features.descriptors_binary_packed.pop_back(); }, always, always},
        {"another bit count", [](MatchingStageImage& i) { i.features.descriptor_bit_count = 128; }, always, always},
        {"another width", [](MatchingStageImage& i) { i.features.width = 641; }, passes, prepared_shape},
        {"a code of the wrong length",
         [](MatchingStageImage& i) { i.features.descriptors_binary_packed[1].pop_back(); }, passes,
         "descriptors_binary_packed[i].size() == row_bytes"},
        {"a repeated row", [](MatchingStageImage& i) { i.detector_rows[2] = i.detector_rows[0]; }, passes, prepared_rows},
        {"a row at the count", [](MatchingStageImage& i) { i.detector_rows[1] = 6; }, passes, prepared_rows},
    };
    for (const Case& c : cases) {
        FakeStageStore store;
        MatchingStageImage image = reference.stageImage(1, 2);
        c.change(image);
        store.overrides_[{1, 2}] = image;
        for (const bool prepared : {false, true}) {
            EXPECT_EQ(runtimeCheckCondition([&] {
                          streamed::loadCheckedStageImage(store.inputs(MatchingDataStage::Coarse, 4, prepared), 1, 2);
                      }),
                      prepared ? c.prepared : c.fresh)
                << c.name << " prepared=" << prepared;
        }
    }
    FakeStageStore store;
    EXPECT_THROW(streamed::loadCheckedStageImage(store.inputs(MatchingDataStage::Basic, 4), 3, 2), std::out_of_range);
    EXPECT_TRUE(store.reads_[0].empty() && store.reads_[1].empty() && store.reads_[2].empty());
}

// Unprepared coarse images are not checked for row ranges, but the fine
// stage's guide table cannot take a row past the image's detector rows.
TEST(StreamedPairBatchLoad, AFreshGuideRowPastTheDetectorRowsFailsInTheGuideTable) {
    FakeStageStore store;
    store.pairs_ = {{0, 2}};
    MatchingStageImage guide = store.stageImage(1, 2);
    guide.detector_rows[0] = 6;
    store.overrides_[{1, 2}] = guide;
    EXPECT_THROW(streamed::loadPairBatch(store.inputs(MatchingDataStage::Fine, 4), 0), std::out_of_range);

    // Store errors pass through unchanged.
    FakeStageStore failing;
    failing.pairs_ = {{0, 2}};
    failing.sources_.stage_image = [](MatchingDataStage, std::uint64_t) -> MatchingStageImage {
        throw std::runtime_error("stage pack missing");
    };
    try {
        streamed::loadPairBatch(failing.inputs(MatchingDataStage::Basic, 4), 0);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "stage pack missing");
    }
}

}  // namespace
