#pragma once

// The private steps of the streamed matching driver: the loads that run on
// the pipelines' I/O threads, the quantisation worker and the pair worker
// that run on GPU worker threads, and the payload measures. Only the driver
// and its tests include this header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/streamed_matching.h"
#include "base/parallel/indexed_worker_pipeline.h"

namespace kestrivan::algorithms {
struct DescriptorQuantizationModel;
}

namespace kestrivan::algorithms::streamed {

// ---- Raw image loads (quantisation sample read and quantisation apply) ----

// The bytes in use of the three vectors.
std::uint64_t ioPayloadBytes(const MatchingSourceImage& image);
// The reserved (capacity) bytes of every vector the payload owns, nested
// vectors included. One measure for every payload of the driver.
std::uint64_t payloadSize(const MatchingSourceImage& image);
std::uint64_t payloadSize(const MatchingStageImages& images);
std::uint64_t payloadSize(const std::vector<PairwiseMatches>& matches);

// Which message prefix a failed raw read gets.
enum class SourceImageRun {
    QuantizationSample,  // "quantization_sample_io raw image=<id> error=<what>"
    QuantizationApply,   // "quantization_apply image=<id> error=<what>"
};

// Reads the raw features of ids[item] through sources.raw_image; reader
// errors other than cancellation become std::runtime_error with the run's
// prefix.
MatchingSourceImage loadSourceImage(SourceImageRun run, const std::vector<std::uint64_t>& ids,
                                    const MatchingSources& sources, std::uint64_t item);

// The sample read's worker: hands the image on unchanged.
MatchingSourceImage forwardSourceImage(MatchingSourceImage&& image);

// ---- Pair batch loads ----

// One batch of a pair stage, loaded with its images' stage data; fine
// batches also carry the coarse guides.
struct LoadedBatch {
    std::vector<std::uint64_t> ids;               // distinct global images, ascending; position = local index
    std::vector<ImageMatchingData> images;        // running stage, by local index
    std::vector<ImageMatchingData> guides;        // fine only: coarse stage, by local index
    std::vector<std::vector<std::uint64_t>> rows; // running stage's detector rows, by local index
    // Fine only: per local image, indexed by detector row, the guide keypoint
    // of that row or all ones when the row is not in the coarse stage.
    std::vector<std::vector<std::uint64_t>> guide_positions;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;  // local indices, in pair-list order
    std::vector<PairwiseMatches> guide_matches;   // fine only: per pair, in guide keypoint numbering
};

std::uint64_t ioPayloadBytes(const LoadedBatch& batch);
std::uint64_t payloadSize(const LoadedBatch& batch);

// What every batch load of one stage reads; held by reference for the stage.
struct PairBatchLoadInputs {
    std::uint64_t pairs_per_batch = 0;
    const std::vector<ImagePair>* pairs = nullptr;      // the stage's pairs, global indices
    const MatchingSources* sources = nullptr;
    const StreamedStageCounts* stage_counts = nullptr;
    std::array<std::uint32_t, kMatchingDataStageCount> bits{};
    bool prepared = false;                               // prepared_stage_counts was given
    const std::vector<std::pair<std::int32_t, std::int32_t>>* sizes = nullptr;
    const std::vector<std::uint64_t>* counts = nullptr;  // detector rows per global image
    MatchingDataStage stage = MatchingDataStage::Basic;
};

MatchingStageImage loadCheckedStageImage(const PairBatchLoadInputs& inputs, std::size_t stage_index,
                                         std::uint64_t id);
LoadedBatch loadPairBatch(const PairBatchLoadInputs& inputs, std::uint64_t batch);

// ---- Quantisation worker ----

struct QuantizationWorkerInputs {
    const GpuWorkerExecutionConfig* workers = nullptr;
    const std::vector<base::parallel::IndexedWorkerSpec>* specs = nullptr;
    const DescriptorQuantizationModel* model = nullptr;  // null only when maximum_rows is 0
    std::uint64_t maximum_rows = 0;
    const std::vector<std::uint64_t>* ids = nullptr;
    const std::vector<std::uint64_t>* counts = nullptr;
    const MatchingPipelineConfig* config = nullptr;
    std::int32_t quantizer_bit_count = 0;
    bool coarse_stage_only = false;
    const std::vector<std::pair<std::int32_t, std::int32_t>>* sizes = nullptr;
    std::array<std::int32_t, kMatchingDataStageCount> bits{};
    std::array<std::int32_t, kMatchingDataStageCount> budgets{};
};

// The step of one quantisation worker: item index and its raw image in, the
// image's three stage images out. Owns the worker's context, API and apply
// workspace, released when the step is destroyed on the worker thread.
using QuantizationWorkerStep = std::function<MatchingStageImages(std::uint64_t item, MatchingSourceImage&& image)>;

// Called once on worker thread `worker`.
QuantizationWorkerStep makeQuantizationWorker(const QuantizationWorkerInputs& inputs, std::size_t worker);

// ---- Pair worker ----

struct PairWorkerInputs {
    const GpuWorkerExecutionConfig* workers = nullptr;
    const std::vector<base::parallel::IndexedWorkerSpec>* specs = nullptr;
    std::uint64_t basic_descriptor_bytes = 0;
    std::uint64_t basic_query_rows = 0;
    std::uint64_t maximum_unguided_rows = 0;
    std::int32_t stage_bits = 0;
    std::uint64_t maximum_guided_rows = 0;
    std::uint64_t cluster_rows = 0;
    std::uint64_t cluster_cells = 0;
    std::uint64_t cluster_jobs = 0;
    const MatchingPipelineConfig* config = nullptr;
    MatchingDataStage stage = MatchingDataStage::Basic;
};

// The step of one pair worker: matches one batch inside the worker's
// workspaces and returns the pairs in global image indices and detector
// rows. Owns the worker's resources, released (with their log lines) when
// the step is destroyed on the worker thread.
using PairWorkerStep = std::function<std::vector<PairwiseMatches>(LoadedBatch&& batch)>;

// Called once on worker thread `worker`.
PairWorkerStep makePairWorker(const PairWorkerInputs& inputs, std::size_t worker);

}  // namespace kestrivan::algorithms::streamed
