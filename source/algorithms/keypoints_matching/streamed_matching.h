#pragma once

// The streamed matching driver over stored features and the records it
// exchanges with the caller's store. The driver never holds the descriptors
// of all images: every image is read back through the store's callbacks,
// quantised once into its three stage images, handed back to the store and
// read again batch by batch for each matching stage.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "algorithms/keypoints_matching/descriptor_training_sample.h"
#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/weighted_pair_support.h"
#include "base/gpu/gpu_execution_api.h"

namespace kestrivan::algorithms {

// The stored raw features of one image.
struct MatchingSourceImage {
    std::vector<SiftKeypoint> keypoints;
    std::vector<Fp16DescriptorRow> descriptors;   // one per keypoint
    std::vector<std::uint32_t> semantic_flags;    // one per keypoint, or empty
};

// One image's data for one matching stage: its selected keypoints with their
// codes, and for each selected keypoint its row among the stored keypoints.
struct MatchingStageImage {
    ImageMatchingData features;
    std::vector<std::uint64_t> detector_rows;
};

using MatchingStageImages = std::array<MatchingStageImage, kMatchingDataStageCount>;
using ImagePair = std::pair<std::uint64_t, std::uint64_t>;

// The caller's store. Absent members are not called. raw_image,
// training_rows, stage_image and coarse_pair are called from loader threads,
// concurrently for different images or pairs; the others only from the
// driver's thread, one call at a time, in item order.
struct MatchingSources {
    std::function<std::uint64_t()> encoded_read_bytes;  // for log rates only; absent = 0
    std::function<MatchingSourceImage(std::uint64_t image)> raw_image;
    SelectedDescriptorTrainingRowSource training_rows;
    std::function<void(std::uint64_t image, MatchingStageImages&& images)> stage_image_sink;
    std::function<MatchingStageImage(MatchingDataStage stage, std::uint64_t image)> stage_image;
    std::function<void(MatchingDataStage stage, PairwiseMatches&& matches)> pair_sink;
    std::function<PairwiseMatches(std::uint64_t image_a, std::uint64_t image_b)> coarse_pair;
    std::function<void(MatchingDataStage stage)> stage_finished;
};

struct StreamedMatchingOptions {
    std::uint64_t pairs_per_batch = 4;
    std::uint64_t maximum_in_flight_batches = 2;
    std::uint64_t io_threads = 5;
    std::uint64_t maximum_in_flight_images = 2;
    // A temporal deferred coarse run: reuse this model instead of training,
    // and match exactly the deferred pairs.
    const DescriptorQuantizationModel* deferred_model = nullptr;
    std::span<const ImagePair> deferred_coarse_pairs;
    std::function<void(const DescriptorQuantizationModel&)> diagnostic_model_observer;
    bool basic_only = false;
    // Present: skip basic planning and matching and match exactly these pairs.
    std::optional<std::span<const ImagePair>> fixed_coarse_pairs;
    // Stage images of an earlier run are already in the store (a key-cached
    // run): per stage, the selected row count of every image.
    const std::array<std::vector<std::uint64_t>, kMatchingDataStageCount>* prepared_stage_counts = nullptr;
};

// Per stage, per image index of the run: the selected row count of that
// stage image. Filled by quantisation, read by the pair stages.
using StreamedStageCounts = std::array<std::vector<std::uint64_t>, kMatchingDataStageCount>;

struct StreamedMatchingResult {
    std::vector<StreamedMatchGraphRow> basic_graph;
    std::vector<StreamedMatchGraphRow> coarse_graph;
    std::vector<StreamedMatchGraphRow> fine_graph;

    // Basic plan counters.
    bool video_aware_enabled = false;
    bool thinning_applied = false;
    std::uint64_t coverage = 0;
    std::uint64_t stride = 1;
    std::uint64_t total_images = 0;
    std::uint64_t video_frames = 0;
    std::uint64_t video_streams = 0;
    std::uint64_t first_round_images = 0;
    std::uint64_t first_round_candidate_pairs = 0;
    std::uint64_t first_round_evaluated_pairs = 0;
    std::uint64_t first_round_accepted_pairs = 0;
    std::uint64_t full_all_pairs = 0;
    std::uint64_t preliminary_coarse_pairs = 0;
    std::uint64_t local_supplemental_pairs = 0;
    std::uint64_t expanded_supplemental_pairs = 0;
    std::uint64_t supplemental_candidate_pairs = 0;
    std::uint64_t supplemental_evaluated_pairs = 0;
    std::uint64_t supplemental_accepted_pairs = 0;
    std::uint64_t duplicate_or_first_round_pairs = 0;
    std::uint64_t final_basic_pairs = 0;
    std::uint64_t final_basic_accepted_pairs = 0;
    std::uint64_t avoided_basic_pairs = 0;

    std::vector<ImagePair> coarse_candidate_pairs;
    std::vector<ImagePair> fine_candidate_pairs;
    std::vector<ImagePair> temporal_deferred_coarse_pairs;

    // Timings; the streamed driver leaves the in-memory driver's slots 0.
    std::uint64_t total_ms = 0;
    std::uint64_t quantization_ms = 0;
    std::uint64_t fine_stage_build_ms = 0;
    std::uint64_t basic_stage_build_ms = 0;
    std::uint64_t basic_matching_ms = 0;
    std::uint64_t first_round_ms = 0;
    std::uint64_t supplemental_ms = 0;
    std::uint64_t reference_us = 0;
    std::uint64_t current_us = 0;
    std::array<std::uint64_t, 3> policy_us{};
    std::uint64_t preliminary_forest_ms = 0;
    std::uint64_t coarse_selection_ms = 0;
    std::uint64_t coarse_stage_build_ms = 0;
    std::uint64_t coarse_matching_ms = 0;
    std::uint64_t fine_selection_ms = 0;
    std::uint64_t fine_matching_ms = 0;
    std::uint64_t reference_coarse_ms = 0;
    std::uint64_t reference_fine_ms = 0;

    // Lower medians of the selected row counts over the quantised images.
    std::uint64_t basic_median_keypoints = 0;
    std::uint64_t coarse_median_keypoints = 0;
    std::uint64_t fine_median_keypoints = 0;

    std::vector<GpuStageWorkerTelemetry> gpu_telemetry;  // quantisation and pair stages, in run order
    // Kept for a later deferred run when the key-moment cap is set and no
    // deferred model was given.
    std::shared_ptr<const DescriptorQuantizationModel> temporal_quantization_model;
};

StreamedMatchingResult runMatchingPipelineFromSource(const std::vector<std::uint64_t>& counts,
                                                     const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes,
                                                     const MatchingSources& source,
                                                     const MatchingPipelineConfig& config,
                                                     base::gpu::GpuExecutionApi api,
                                                     const GpuWorkerExecutionConfig& workers,
                                                     std::span<const ExternalPairSupport> external_support,
                                                     const MatchingPipelineProgressCallback& progress,
                                                     const StreamedMatchingOptions& options);

}  // namespace kestrivan::algorithms
