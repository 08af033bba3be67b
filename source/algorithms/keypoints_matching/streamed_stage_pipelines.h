#pragma once

// The three streamed pipelines of the streamed matching driver: the raw read
// of the quantiser's training sample, the quantisation of every image into
// its stage images, and the matching of one pair stage's batches. Each is one
// run of the foundation's streamed worker pipeline; this file fixes what goes
// into each run (items, workers, owners, options, measures) and holds the
// in-order sinks, which run on the calling thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization_training.h"
#include "algorithms/keypoints_matching/streamed_matching.h"
#include "algorithms/keypoints_matching/streamed_matching_steps.h"
#include "algorithms/keypoints_matching/weighted_pair_support.h"
#include "base/parallel/indexed_worker_pipeline.h"
#include "base/parallel/streamed_worker_pipeline.h"

namespace kestrivan::algorithms::streamed {

// The sampled descriptor rows of the training plan, read from the raw images.
struct RawTrainingSample {
    std::vector<Fp16DescriptorRow> rows;  // in plan order
    std::vector<std::uint64_t> images;    // the plan's distinct images, in plan order
    base::parallel::StreamedWorkerPipelineTelemetry telemetry;
};

// The distinct image indices of the plan's rows, in plan order.
std::vector<std::uint64_t> trainingPlanImages(const DescriptorQuantizationTrainingPlan& plan);

// "quantization_sample_io": one forwarding worker owns every image; the sink
// checks each image's descriptor count and copies the planned rows only.
RawTrainingSample readRawTrainingSample(const std::vector<std::uint64_t>& counts,
                                        const DescriptorQuantizationTrainingPlan& plan,
                                        const MatchingSources& sources, std::uint64_t io_threads,
                                        std::uint64_t maximum_in_flight, std::stop_token cancellation);

// "quantization_apply": the images of inputs.ids go through the quantisation
// workers; the sink records each image's stage row counts in stage_counts
// and hands its three stage images to sources.stage_image_sink, in item
// order. Reports (quantization, delivered, count) to workers.progress.
base::parallel::StreamedWorkerPipelineTelemetry runQuantizationApplyPipeline(
    const QuantizationWorkerInputs& inputs, const std::vector<std::uint64_t>& owners,
    const MatchingSources& sources, std::uint64_t io_threads, std::uint64_t maximum_in_flight,
    StreamedStageCounts& stage_counts);

// One pair stage: batch loads, pair workers, and the delivery sink that hands
// every pair to sources.pair_sink and appends its graph row to `graph` (rows
// delivered before a failure stay there). `progress` may be empty.
base::parallel::StreamedWorkerPipelineTelemetry runPairStagePipeline(
    const PairBatchLoadInputs& load_inputs, const PairWorkerInputs& worker_inputs, std::uint64_t batch_count,
    const std::vector<std::uint64_t>& owners, std::uint64_t io_threads, std::uint64_t maximum_in_flight,
    std::stop_token cancellation, std::function<void(std::uint64_t, std::uint64_t)> progress,
    std::vector<StreamedMatchGraphRow>& graph);

// The graph row of one delivered pair: its images, its match count and its
// support fields as the matcher left them.
StreamedMatchGraphRow graphRowOf(const PairwiseMatches& pair);

// B / 1,000,000 / seconds, or 0 when no active time was measured.
double megabytesPerSecond(std::uint64_t bytes, double seconds);

// The I/O line of a named raw read ("stage=<name> images=... sink_push_wait=...").
void printNamedIoLine(std::string_view name, std::uint64_t images, std::uint64_t io_threads_hint,
                      std::uint64_t encoded_read_bytes, const base::parallel::StreamedWorkerPipelineTelemetry& telemetry);

}  // namespace kestrivan::algorithms::streamed
