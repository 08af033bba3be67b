#pragma once

// One pair stage of the streamed matching driver (basic, coarse or fine):
// batches of the stage's pairs, their work estimates and owners, the bounds
// every pair worker allocates its GPU workspaces from once, the streamed
// pipeline run and its telemetry; and the weighted support step that merges
// fiducial pair support into a stage's graph afterwards.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/streamed_matching.h"
#include "algorithms/keypoints_matching/weighted_pair_support.h"

namespace kestrivan::algorithms::streamed {

// What every pair stage of one run shares with the driver, by reference.
struct StreamedRunState {
    const MatchingSources& sources;
    const GpuWorkerExecutionConfig& workers;
    const StreamedStageCounts& stage_counts;
    std::array<std::uint32_t, kMatchingDataStageCount> bits{};
    const StreamedMatchingOptions& options;
    const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes;
    const MatchingPipelineConfig& config;
    const std::vector<std::uint64_t>& counts;
    StreamedMatchingResult& result;
};

// Cells of the cluster filter's grid over one image: the configured cell
// size when positive, else a side chosen so that a cell holds about 20 of
// `maximum_rows` keypoints spread over the image (at least 8 pixels).
std::uint64_t clusterCellCount(std::int32_t width, std::int32_t height, std::int32_t configured_cell_size,
                               std::uint64_t maximum_rows);

// The upper bounds a stage's pair workers size their workspaces from.
struct PairStageBounds {
    std::int32_t stage_bits = 0;
    std::uint64_t maximum_rows = 0;
    std::uint64_t maximum_unguided_rows = 0;
    std::uint64_t maximum_guided_rows = 0;
    std::uint64_t cluster_jobs = 0;
    std::uint64_t maximum_cluster_cells = 0;
    std::uint64_t cluster_rows = 0;
    std::uint64_t cluster_cells = 0;
    std::uint64_t basic_descriptor_bytes = 0;
    std::uint64_t basic_query_rows = 0;
};

// `maximum_cluster_cells` is the largest cell count of any image of the run.
PairStageBounds planPairStageBounds(MatchingDataStage stage, std::uint64_t pair_count, std::uint64_t pairs_per_batch,
                                    std::uint64_t image_count, std::int32_t stage_bits, std::uint64_t maximum_rows,
                                    std::uint64_t maximum_cluster_cells);

// Per batch of `pairs_per_batch` consecutive pairs: the sum over its pairs of
// the product of the two images' stage row counts.
std::vector<std::uint64_t> pairBatchWorkUnits(const std::vector<ImagePair>& pairs, std::uint64_t pairs_per_batch,
                                              const std::vector<std::uint64_t>& stage_rows);

// Matches the pairs in order, batch by batch, on the run's GPU workers; every
// pair's matches go to the store's pair sink. Returns one graph row per
// matched pair, in pair-list order, and appends the stage's worker telemetry
// to the run's result.
std::vector<StreamedMatchGraphRow> runStreamedPairStage(const StreamedRunState& run, MatchingDataStage stage,
                                                        const std::vector<ImagePair>& pairs,
                                                        GpuWorkerProgressStage progress_stage);

// Merges `supports` into the graph (restricted to `allowed_pairs` when given)
// and prints the stage=streamed_weighted_support line.
WeightedPairSupportSummary applyStreamedWeightedSupport(std::vector<StreamedMatchGraphRow>& graph,
                                                        std::uint64_t image_count,
                                                        std::int32_t minimum_effective_support,
                                                        std::optional<std::span<const ImagePair>> allowed_pairs,
                                                        std::span<const ExternalPairSupport> supports);

}  // namespace kestrivan::algorithms::streamed
