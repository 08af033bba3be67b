#include "algorithms/keypoints_matching/streamed_stage_pipelines.h"

#include <locale>
#include <sstream>
#include <utility>

#include "algorithms/keypoints_matching/quantization/diagnostic_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::streamed {

namespace {

// A raw image together with its item index: the quantisation worker's step
// needs the index, and the pipeline hands the worker only the payload.
struct IndexedSourceImage {
    std::uint64_t item = 0;
    MatchingSourceImage image;
};

base::parallel::StreamedWorkerPipelineOptions pipelineOptions(std::uint64_t io_threads,
                                                              std::uint64_t maximum_in_flight,
                                                              std::stop_token cancellation) {
    base::parallel::StreamedWorkerPipelineOptions options;
    options.io_threads = io_threads;
    options.maximum_in_flight = maximum_in_flight;
    options.stop_token = std::move(cancellation);
    return options;
}

}  // namespace

std::vector<std::uint64_t> trainingPlanImages(const DescriptorQuantizationTrainingPlan& plan) {
    std::vector<std::uint64_t> images;
    for (const DescriptorQuantizationTrainingPlanRow& row : plan.rows) {
        if (images.empty() || images.back() != row.image_index) {
            images.push_back(row.image_index);
        }
    }
    return images;
}

RawTrainingSample readRawTrainingSample(const std::vector<std::uint64_t>& counts,
                                        const DescriptorQuantizationTrainingPlan& plan,
                                        const MatchingSources& sources, std::uint64_t io_threads,
                                        std::uint64_t maximum_in_flight, std::stop_token cancellation) {
    RawTrainingSample sample;
    sample.images = trainingPlanImages(plan);
    sample.rows.reserve(plan.rows.size());
    const std::vector<std::uint64_t>& ids = sample.images;
    const std::vector<base::parallel::IndexedWorkerSpec> specs{{"raw-feature-forward", 0U}};
    const std::vector<std::uint64_t> owners(ids.size(), 0U);
    std::size_t cursor = 0;

    sample.telemetry = base::parallel::runStreamedWorkerPipeline(
        ids.size(), specs, owners, pipelineOptions(io_threads, maximum_in_flight, std::move(cancellation)),
        [&](std::uint64_t item) { return loadSourceImage(SourceImageRun::QuantizationSample, ids, sources, item); },
        [](std::uint64_t) { return [](MatchingSourceImage&& image) { return forwardSourceImage(std::move(image)); }; },
        [&](std::uint64_t item, MatchingSourceImage&& image) {
            const std::uint64_t id = ids.at(item);
            RASSERT(image.descriptors.size()==counts.at(id), id, image.descriptors.size());
            // The plan's rows of one image are consecutive and the items are
            // the plan's images in plan order, so the cursor stands on this
            // image's first row.
            do {
                const DescriptorQuantizationTrainingPlanRow& row = plan.rows.at(cursor);
                ++cursor;
                sample.rows.push_back(image.descriptors.at(row.descriptor_index));
            } while (cursor < plan.rows.size() && plan.rows[cursor].image_index == id);
        },
        [](const MatchingSourceImage& image) { return ioPayloadBytes(image); },
        [](const MatchingSourceImage& image) { return payloadSize(image); },
        [](const MatchingSourceImage& image) { return payloadSize(image); });
    return sample;
}

base::parallel::StreamedWorkerPipelineTelemetry runQuantizationApplyPipeline(
    const QuantizationWorkerInputs& inputs, const std::vector<std::uint64_t>& owners,
    const MatchingSources& sources, std::uint64_t io_threads, std::uint64_t maximum_in_flight,
    StreamedStageCounts& stage_counts) {
    const std::vector<std::uint64_t>& ids = *inputs.ids;
    const GpuWorkerExecutionConfig& workers = *inputs.workers;
    base::parallel::StreamedWorkerPipelineOptions options =
        pipelineOptions(io_threads, maximum_in_flight, workers.cancellation);
    if (workers.progress) {
        options.progress = [&workers](std::uint64_t delivered, std::uint64_t total) {
            workers.progress(GpuWorkerProgressStage::Quantization, delivered, total);
        };
    }

    return base::parallel::runStreamedWorkerPipeline(
        ids.size(), *inputs.specs, owners, options,
        [&](std::uint64_t item) {
            return IndexedSourceImage{item, loadSourceImage(SourceImageRun::QuantizationApply, ids, sources, item)};
        },
        [&inputs](std::uint64_t worker) {
            return [step = makeQuantizationWorker(inputs, static_cast<std::size_t>(worker))](
                       IndexedSourceImage&& loaded) mutable { return step(loaded.item, std::move(loaded.image)); };
        },
        [&](std::uint64_t item, MatchingStageImages&& images) {
            const std::uint64_t id = ids.at(item);
            for (std::size_t stage = 0; stage < kMatchingDataStageCount; ++stage) {
                stage_counts.at(stage).at(id) = images.at(stage).features.keypoints.size();
            }
            sources.stage_image_sink(id, std::move(images));
        },
        [](const IndexedSourceImage& loaded) { return ioPayloadBytes(loaded.image); },
        [](const IndexedSourceImage& loaded) { return payloadSize(loaded.image); },
        [](const MatchingStageImages& images) { return payloadSize(images); });
}

StreamedMatchGraphRow graphRowOf(const PairwiseMatches& pair) {
    StreamedMatchGraphRow row;
    row.image_index_a = pair.image_index_a;
    row.image_index_b = pair.image_index_b;
    row.natural_match_count = pair.matches.size();
    row.selection_score = pair.selection_score;
    row.fiducial_correspondence_count = pair.fiducial_correspondence_count;
    row.distinct_fiducial_tag_count = pair.distinct_fiducial_tag_count;
    row.effective_support = pair.effective_support;
    row.accepted = pair.accepted;
    return row;
}

base::parallel::StreamedWorkerPipelineTelemetry runPairStagePipeline(
    const PairBatchLoadInputs& load_inputs, const PairWorkerInputs& worker_inputs, std::uint64_t batch_count,
    const std::vector<std::uint64_t>& owners, std::uint64_t io_threads, std::uint64_t maximum_in_flight,
    std::stop_token cancellation, std::function<void(std::uint64_t, std::uint64_t)> progress,
    std::vector<StreamedMatchGraphRow>& graph) {
    base::parallel::StreamedWorkerPipelineOptions options =
        pipelineOptions(io_threads, maximum_in_flight, std::move(cancellation));
    options.progress = std::move(progress);
    const MatchingSources& sources = *load_inputs.sources;
    const MatchingDataStage stage = load_inputs.stage;

    return base::parallel::runStreamedWorkerPipeline(
        batch_count, *worker_inputs.specs, owners, options,
        [&load_inputs](std::uint64_t batch) { return loadPairBatch(load_inputs, batch); },
        [&worker_inputs](std::uint64_t worker) { return makePairWorker(worker_inputs, static_cast<std::size_t>(worker)); },
        [&](std::uint64_t, std::vector<PairwiseMatches>&& matches) {
            for (PairwiseMatches& pair : matches) {
                // The row is taken first: the sink may keep the matches by move.
                const StreamedMatchGraphRow row = graphRowOf(pair);
                sources.pair_sink(stage, std::move(pair));
                graph.push_back(row);
            }
        },
        [](const LoadedBatch& batch) { return ioPayloadBytes(batch); },
        [](const LoadedBatch& batch) { return payloadSize(batch); },
        [](const std::vector<PairwiseMatches>& matches) { return payloadSize(matches); });
}

double megabytesPerSecond(std::uint64_t bytes, double seconds) {
    return seconds > 0.0 ? static_cast<double>(bytes) / 1000000.0 / seconds : 0.0;
}

void printNamedIoLine(std::string_view name, std::uint64_t images, std::uint64_t io_threads_hint,
                      std::uint64_t encoded_read_bytes,
                      const base::parallel::StreamedWorkerPipelineTelemetry& telemetry) {
    std::ostringstream line;
    line.imbue(std::locale::classic());
    const double active = telemetry.io_active_seconds;
    line << "stage=" << name << " images=" << images << " io_threads_hint=" << io_threads_hint
         << " effective_io_threads=" << telemetry.io_threads << " maximum_in_flight=" << telemetry.maximum_in_flight
         << " io_payload_bytes=" << telemetry.source_bytes << " encoded_source_read_bytes=" << encoded_read_bytes
         << " encoded_source_mb_s=" << megabytesPerSecond(encoded_read_bytes, active)
         << " accounted_payload_peak_bytes=" << telemetry.peak_in_flight_bytes
         << " io_payload_definition=decoded_feature_rows_excludes_codec_metadata io_wall_active_seconds=" << active
         << " io_payload_mb_s=" << megabytesPerSecond(telemetry.source_bytes, active)
         << " io_pop_wait=" << telemetry.io_pop_wait_seconds << " io_push_wait=" << telemetry.io_push_wait_seconds
         << " sink_active=" << telemetry.consumer_active_seconds
         << " sink_pop_wait=" << telemetry.consumer_pop_wait_seconds
         << " sink_push_wait=" << telemetry.worker_push_wait_seconds << '\n';
    writeDiagnosticLine(line.str());
}

}  // namespace kestrivan::algorithms::streamed
