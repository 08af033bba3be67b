#include "algorithms/keypoints_matching/streamed_pair_stages.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

#include "algorithms/keypoints_matching/matching/parallel_pair_executor.h"
#include "algorithms/keypoints_matching/quantization/diagnostic_line.h"
#include "algorithms/keypoints_matching/streamed_stage_pipelines.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::streamed {

namespace {

// The basic matcher compares at most this many pairs per chunk, so its
// descriptor buffer never needs more.
constexpr std::uint64_t kBasicChunkPairs = 8192;

std::uint64_t ceilDiv(std::uint64_t value, std::uint64_t divisor) {
    return value / divisor + (value % divisor != 0U ? 1U : 0U);
}

}  // namespace

std::uint64_t clusterCellCount(std::int32_t width, std::int32_t height, std::int32_t configured_cell_size,
                               std::uint64_t maximum_rows) {
    std::uint64_t side = 0;
    if (configured_cell_size > 0) {
        side = static_cast<std::uint64_t>(configured_cell_size);
    } else if (maximum_rows == 0U) {
        side = 32;
    } else {
        // About 20 keypoints per cell when the densest image's rows spread
        // evenly over this image's area.
        const double area = std::max(static_cast<double>(width) * static_cast<double>(height), 1.0);
        const double v = area * (20.0 / static_cast<double>(maximum_rows));
        side = v > 1.0 ? std::max<std::uint64_t>(8U, static_cast<std::uint64_t>(std::llround(std::sqrt(v)))) : 8U;
    }
    const auto extent = [](std::int32_t value) { return static_cast<std::uint64_t>(std::max(value, 0)); };
    return ceilDiv(extent(width), side) * ceilDiv(extent(height), side);
}

PairStageBounds planPairStageBounds(MatchingDataStage stage, std::uint64_t pair_count, std::uint64_t pairs_per_batch,
                                    std::uint64_t image_count, std::int32_t stage_bits, std::uint64_t maximum_rows,
                                    std::uint64_t maximum_cluster_cells) {
    PairStageBounds bounds;
    bounds.stage_bits = stage_bits;
    bounds.maximum_rows = maximum_rows;
    bounds.maximum_cluster_cells = maximum_cluster_cells;
    const bool fine = stage == MatchingDataStage::Fine;
    bounds.maximum_unguided_rows = fine ? 0U : maximum_rows;
    bounds.maximum_guided_rows = fine ? maximum_rows : 0U;
    const std::uint64_t batchPairs = std::min(pair_count, pairs_per_batch);
    // The fine matcher handles one pair at a time inside a worker.
    const std::uint64_t clusterJobs = pair_count == 0U ? 0U : (fine ? 1U : batchPairs);
    bounds.cluster_jobs = clusterJobs;

    const std::uint64_t maxCluster = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t maximumRows = maximum_rows;
    const std::uint64_t maximumCells = maximum_cluster_cells;
    [&] {
        RASSERT(clusterJobs == 0 || (maximumRows <= maxCluster/clusterJobs && maximumCells <= maxCluster/clusterJobs),
                clusterJobs, maximumRows, maximumCells);
    }();
    bounds.cluster_rows = maximumRows * clusterJobs;
    bounds.cluster_cells = clusterJobs * maximumCells;

    if (stage == MatchingDataStage::Basic && pair_count != 0U) {
        const std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t chunkPairs = std::min(batchPairs, kBasicChunkPairs);
        const std::uint64_t rowBytes = static_cast<std::uint64_t>(std::max(stage_bits, 0)) / 8U;
        const std::uint64_t rows = maximum_rows;
        [&] {
            RASSERT(batchPairs<=maximum/2, batchPairs);
        }();
        const std::uint64_t endpoints = std::min(2U * batchPairs, image_count);
        [&] {
            RASSERT(endpoints<=maximum-chunkPairs && rowBytes>0 && rows<=maximum/rowBytes/(endpoints+chunkPairs) && rows<=maximum/(2*chunkPairs),
                    endpoints, chunkPairs, rowBytes, rows);
        }();
        bounds.basic_descriptor_bytes = rowBytes * (chunkPairs + endpoints) * rows;
        bounds.basic_query_rows = 2U * chunkPairs * rows;
    }
    return bounds;
}

std::vector<std::uint64_t> pairBatchWorkUnits(const std::vector<ImagePair>& pairs, std::uint64_t pairs_per_batch,
                                              const std::vector<std::uint64_t>& stage_rows) {
    const std::uint64_t batch_count = ceilDiv(pairs.size(), pairs_per_batch);
    std::vector<std::uint64_t> work(batch_count, 0U);
    for (std::size_t position = 0; position < pairs.size(); ++position) {
        const std::uint64_t batch = position / pairs_per_batch;
        const std::uint64_t units =
            detail::checkedPairWorkUnits(stage_rows.at(pairs[position].first), stage_rows.at(pairs[position].second));
        [&] {
            RASSERT(units<=std::numeric_limits<std::uint64_t>::max()-work.at(batch), units, work.at(batch));
        }();
        work[batch] += units;
    }
    return work;
}

std::vector<StreamedMatchGraphRow> runStreamedPairStage(const StreamedRunState& run, MatchingDataStage stage,
                                                        const std::vector<ImagePair>& pairs,
                                                        GpuWorkerProgressStage progress_stage) {
    const std::size_t stage_index = static_cast<std::size_t>(stage);
    // Out of range for a stage above fine, before anything else is touched.
    const std::vector<std::uint64_t>& stage_rows = run.stage_counts.at(stage_index);
    const std::int32_t stage_bits = static_cast<std::int32_t>(run.bits.at(stage_index));

    const std::uint64_t encoded_before = run.sources.encoded_read_bytes ? run.sources.encoded_read_bytes() : 0U;
    const std::vector<base::parallel::IndexedWorkerSpec> specs = buildGpuWorkerSpecs(run.workers);

    const std::uint64_t maximum_rows =
        stage_rows.empty() ? 0U : *std::max_element(stage_rows.begin(), stage_rows.end());
    std::uint64_t maximum_cluster_cells = 0;
    for (const std::pair<std::int32_t, std::int32_t>& size : run.sizes) {
        maximum_cluster_cells = std::max(
            maximum_cluster_cells,
            clusterCellCount(size.first, size.second, run.config.matcher.cluster_cell_size, maximum_rows));
    }
    const std::uint64_t pairs_per_batch = run.options.pairs_per_batch;
    const PairStageBounds bounds = planPairStageBounds(stage, pairs.size(), pairs_per_batch, run.counts.size(),
                                                       stage_bits, maximum_rows, maximum_cluster_cells);

    const std::vector<std::uint64_t> work = pairBatchWorkUnits(pairs, pairs_per_batch, stage_rows);
    const std::vector<std::uint64_t> owners =
        base::parallel::planIndexedWorkerOwners(work, specs.size(), buildGpuWorkerWeights(run.workers));

    PairBatchLoadInputs load_inputs;
    load_inputs.pairs_per_batch = pairs_per_batch;
    load_inputs.pairs = &pairs;
    load_inputs.sources = &run.sources;
    load_inputs.stage_counts = &run.stage_counts;
    load_inputs.bits = run.bits;
    load_inputs.prepared = run.options.prepared_stage_counts != nullptr;
    load_inputs.sizes = &run.sizes;
    load_inputs.counts = &run.counts;
    load_inputs.stage = stage;

    PairWorkerInputs worker_inputs;
    worker_inputs.workers = &run.workers;
    worker_inputs.specs = &specs;
    worker_inputs.basic_descriptor_bytes = bounds.basic_descriptor_bytes;
    worker_inputs.basic_query_rows = bounds.basic_query_rows;
    worker_inputs.maximum_unguided_rows = bounds.maximum_unguided_rows;
    worker_inputs.stage_bits = bounds.stage_bits;
    worker_inputs.maximum_guided_rows = bounds.maximum_guided_rows;
    worker_inputs.cluster_rows = bounds.cluster_rows;
    worker_inputs.cluster_cells = bounds.cluster_cells;
    worker_inputs.cluster_jobs = bounds.cluster_jobs;
    worker_inputs.config = &run.config;
    worker_inputs.stage = stage;

    std::function<void(std::uint64_t, std::uint64_t)> progress;
    if (run.workers.progress) {
        const std::uint64_t pair_count = pairs.size();
        progress = [&run, progress_stage, pair_count, pairs_per_batch](std::uint64_t completed, std::uint64_t) {
            // The last batch may be short: report pairs, never more than exist.
            const std::uint64_t done =
                completed > pair_count / pairs_per_batch ? pair_count : std::min(pair_count, completed * pairs_per_batch);
            run.workers.progress(progress_stage, done, pair_count);
        };
    }

    std::vector<StreamedMatchGraphRow> graph;
    base::parallel::StreamedWorkerPipelineTelemetry telemetry =
        runPairStagePipeline(load_inputs, worker_inputs, work.size(), owners, run.options.io_threads,
                             run.options.maximum_in_flight_batches, run.workers.cancellation, std::move(progress), graph);

    // The pipeline counts items; the work of each batch goes to its owner.
    for (std::size_t batch = 0; batch < work.size(); ++batch) {
        telemetry.workers.at(owners[batch]).completed_work_units += work[batch];
    }
    const std::vector<GpuStageWorkerTelemetry> rows =
        makeGpuStageTelemetry("streamed_pairs", run.workers, telemetry.workers);
    run.result.gpu_telemetry.insert(run.result.gpu_telemetry.end(), rows.begin(), rows.end());
    for (const std::string& line : gpuStageTelemetryLogLines("streamed_pairs", rows)) {
        writeDiagnosticLine(line + "\n");
    }

    const std::uint64_t encoded_after = run.sources.encoded_read_bytes ? run.sources.encoded_read_bytes() : 0U;
    const std::uint64_t encoded = encoded_after - encoded_before;
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "stage=streamed_pairs done stage_id=" << stage_index << " pairs=" << pairs.size()
         << " graph_rows=" << graph.size() << " loaded_payload_bytes=" << telemetry.source_bytes
         << " io_active_seconds=" << telemetry.io_active_seconds << " encoded_source_read_bytes=" << encoded
         << " encoded_source_mb_s=" << megabytesPerSecond(encoded, telemetry.io_active_seconds)
         << " accounted_payload_peak_bytes=" << telemetry.peak_in_flight_bytes
         << " io_pop_wait=" << telemetry.io_pop_wait_seconds << " io_push_wait=" << telemetry.io_push_wait_seconds
         << " sink_pop_wait=" << telemetry.consumer_pop_wait_seconds
         << " sink_push_wait=" << telemetry.worker_push_wait_seconds
         << " sink_active=" << telemetry.consumer_active_seconds << '\n';
    writeDiagnosticLine(line.str());

    if (run.sources.stage_finished) {
        run.sources.stage_finished(stage);
    }
    return graph;
}

WeightedPairSupportSummary applyStreamedWeightedSupport(std::vector<StreamedMatchGraphRow>& graph,
                                                        std::uint64_t image_count,
                                                        std::int32_t minimum_effective_support,
                                                        std::optional<std::span<const ImagePair>> allowed_pairs,
                                                        std::span<const ExternalPairSupport> supports) {
    const WeightedPairSupportSummary summary = buildWeightedPairSupport(
        graph, supports, image_count, minimum_effective_support,
        allowed_pairs.value_or(std::span<const ImagePair>{}));
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "stage=streamed_weighted_support natural=" << summary.natural_match_count
         << " fiducial=" << summary.fiducial_correspondence_count << " weighted=" << summary.effective_support
         << " inserted=" << summary.inserted_pairs << '\n';
    writeDiagnosticLine(line.str());
    return summary;
}

}  // namespace kestrivan::algorithms::streamed
