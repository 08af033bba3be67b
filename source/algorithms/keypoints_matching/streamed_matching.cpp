#include "algorithms/keypoints_matching/streamed_matching.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <locale>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "algorithms/keypoints_matching/descriptor_training_sample.h"
#include "algorithms/keypoints_matching/gpu_worker_context.h"
#include "algorithms/keypoints_matching/matching/mst_pairs_preselection.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization_training.h"
#include "algorithms/keypoints_matching/quantization/diagnostic_line.h"
#include "algorithms/keypoints_matching/streamed_matching_steps.h"
#include "algorithms/keypoints_matching/streamed_pair_stages.h"
#include "algorithms/keypoints_matching/streamed_stage_pipelines.h"
#include "algorithms/keypoints_matching/temporal_basic_pair_grid.h"
#include "algorithms/keypoints_matching/video_basic_pair_planner.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t millisecondsSince(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The thread's GPU execution API for the run, restored on every exit.
class ThreadApiScope {
public:
    explicit ThreadApiScope(base::gpu::GpuExecutionApi api) : saved_(setThreadGpuExecutionApi(api)) {}
    ~ThreadApiScope() { restoreThreadGpuExecutionApi(saved_); }
    ThreadApiScope(const ThreadApiScope&) = delete;
    ThreadApiScope& operator=(const ThreadApiScope&) = delete;

private:
    base::gpu::GpuExecutionApi saved_;
};

void emit(const std::ostringstream& line) { writeDiagnosticLine(line.str() + "\n"); }

std::ostringstream logLine() {
    std::ostringstream line;
    line.imbue(std::locale::classic());  // logs are parsed: no digit grouping
    return line;
}

// Lower median: element (m - 1) / 2 of the sorted values.
std::uint64_t lowerMedian(std::vector<std::uint64_t> values) {
    if (values.empty()) {
        return 0;
    }
    const std::size_t middle = (values.size() - 1U) / 2U;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    return values[middle];
}

// Any list of pairs with first/second members, as the driver's pair list.
template <typename PairList>
std::vector<ImagePair> toImagePairs(const PairList& list) {
    std::vector<ImagePair> pairs;
    pairs.reserve(list.size());
    for (const auto& pair : list) {
        pairs.emplace_back(static_cast<std::uint64_t>(pair.first), static_cast<std::uint64_t>(pair.second));
    }
    return pairs;
}

// Forest weights of a basic graph: the pair's selection score when set,
// else its match count.
std::vector<PairForestWeight> basicForestWeights(const std::vector<StreamedMatchGraphRow>& graph) {
    std::vector<PairForestWeight> weights;
    weights.reserve(graph.size());
    for (const StreamedMatchGraphRow& row : graph) {
        PairForestWeight weight;
        weight.image_index_a = row.image_index_a;
        weight.image_index_b = row.image_index_b;
        weight.weight = row.selection_score >= 0
                            ? row.selection_score
                            : static_cast<std::int32_t>(std::min<std::size_t>(
                                  row.natural_match_count, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
        weights.push_back(weight);
    }
    return weights;
}

bool graphRowLess(const StreamedMatchGraphRow& left, const StreamedMatchGraphRow& right) {
    return std::pair(left.image_index_a, left.image_index_b) < std::pair(right.image_index_a, right.image_index_b);
}

std::uint64_t acceptedRows(const std::vector<StreamedMatchGraphRow>& graph) {
    return static_cast<std::uint64_t>(
        std::count_if(graph.begin(), graph.end(), [](const StreamedMatchGraphRow& row) { return row.accepted; }));
}

}  // namespace

StreamedMatchingResult runMatchingPipelineFromSource(const std::vector<std::uint64_t>& counts,
                                                     const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes,
                                                     const MatchingSources& source,
                                                     const MatchingPipelineConfig& config,
                                                     base::gpu::GpuExecutionApi api,
                                                     const GpuWorkerExecutionConfig& workers,
                                                     std::span<const ExternalPairSupport> external_support,
                                                     const MatchingPipelineProgressCallback& progress,
                                                     const StreamedMatchingOptions& options) {
    // ---- Entry checks, all before any GPU work. ----
    // clang-format off
    RASSERT(!counts.empty() && counts.size()==sizes.size() && !workers.devices.empty() && options.pairs_per_batch>0 && options.maximum_in_flight_batches>0 && options.io_threads>0 && options.maximum_in_flight_images>0,
            counts.size(), sizes.size(), workers.devices.size(), options.pairs_per_batch,
            options.maximum_in_flight_batches, options.io_threads, options.maximum_in_flight_images);
    RASSERT(options.deferred_model==nullptr ? options.deferred_coarse_pairs.empty() : (config.temporal_key_moment_cap>=2U && !options.deferred_coarse_pairs.empty()),
            config.temporal_key_moment_cap, options.deferred_coarse_pairs.size());
    RASSERT(!(options.basic_only && options.fixed_coarse_pairs) && (options.deferred_model==nullptr || (!options.basic_only && !options.fixed_coarse_pairs)),
            options.basic_only, options.fixed_coarse_pairs.has_value(), options.deferred_model != nullptr);
    const bool prepared = options.prepared_stage_counts != nullptr;
    RASSERT(!prepared || (options.fixed_coarse_pairs && !options.basic_only && options.deferred_model==nullptr && source.stage_image && source.coarse_pair && source.pair_sink),
            options.fixed_coarse_pairs.has_value(), options.basic_only, options.deferred_model != nullptr);
    if (prepared) {
        for (const std::vector<std::uint64_t>& stage : *options.prepared_stage_counts) {
            RASSERT(stage.size()==counts.size(), stage.size(), counts.size());
            for (std::size_t image = 0; image < stage.size(); ++image) {
                RASSERT(stage.at(image)<=counts.at(image), image, stage.at(image), counts.at(image));
            }
        }
    }
    if (options.fixed_coarse_pairs) {
        RASSERT(config.temporal_key_moment_cap==0U && (config.image_pair_partition_ids.empty() || config.image_pair_partition_ids.size()==counts.size()),
                config.temporal_key_moment_cap, config.image_pair_partition_ids.size(), counts.size());
        const std::span<const ImagePair> pairs = *options.fixed_coarse_pairs;
        for (std::size_t row = 0; row < pairs.size(); ++row) {
            const std::uint64_t a = pairs[row].first;
            const std::uint64_t b = pairs[row].second;
            RASSERT(a<b && b<counts.size() && (row==0U || pairs[row-1U]<pairs[row]) && (config.image_pair_partition_ids.empty() || config.image_pair_partition_ids.at(a)==config.image_pair_partition_ids.at(b)),
                    row, a, b);
        }
    }
    RASSERT(!config.compare_basic_search_policies && !config.run_full_basic_policy_comparison && config.basic_ratio_test_sweep.empty() && !config.stop_after_basic_pair_selection && config.basic_candidate_policy==BasicMatchingCandidatePolicy::Dense && !config.coarse_bucket_candidate_admission && !config.fine_bucket_match_filter,
            config.compare_basic_search_policies, config.run_full_basic_policy_comparison,
            config.basic_ratio_test_sweep.size(), config.stop_after_basic_pair_selection,
            static_cast<std::int32_t>(config.basic_candidate_policy), config.coarse_bucket_candidate_admission,
            config.fine_bucket_match_filter);
    RASSERT(workers.devices.front().gpu_api==api, static_cast<std::int32_t>(workers.devices.front().gpu_api),
            static_cast<std::int32_t>(api));
    // clang-format on

    // ---- Start. ----
    const Clock::time_point start = Clock::now();
    const GpuWorkerContext context = makeGpuWorkerContext(workers.devices.front());
    const ThreadApiScope api_scope(api);
    const std::uint64_t n = counts.size();
    const bool same_class = config.matcher.same_class;
    {
        std::ostringstream line = logLine();
        line << "stage=streamed_matching start images=" << n << " pairs_per_batch=" << options.pairs_per_batch
             << " maximum_in_flight_batches=" << options.maximum_in_flight_batches
             << " class_policy=" << (same_class ? "person_background_union" : "ordinary")
             << " class_pass_residency=" << (same_class ? "one_subset_per_worker" : "none")
             << " work_units_scope=dense_candidate_upper_bound seed=2391 graph_policy=global"
                " payload_retention=bounded_endpoints";
        emit(line);
    }

    StreamedMatchingResult result;
    StreamedStageCounts stage_counts;
    for (std::vector<std::uint64_t>& stage : stage_counts) {
        stage.assign(n, 0U);
    }
    const std::array<std::int32_t, kMatchingDataStageCount> stage_bits{config.basic_bit_count, config.coarse_bit_count,
                                                                       config.fine_bit_count};
    const std::vector<ExternalPairSupport> all_supports(external_support.begin(), external_support.end());
    std::vector<ExternalPairSupport> sampled_supports;

    const auto checkCancellation = [&workers] {
        if (workers.cancellation.stop_requested()) {
            throw base::parallel::CooperativeCancellationError();
        }
    };
    const auto report = [&](std::int32_t stage, std::int32_t finished, std::uint64_t elapsed_ms, std::uint64_t count) {
        checkCancellation();
        notifyMatchingProgress(progress, stage, finished, elapsed_ms, count, -1);
    };
    const auto encodedReadBytes = [&source]() -> std::uint64_t {
        return source.encoded_read_bytes ? source.encoded_read_bytes() : 0U;
    };
    const auto setMedians = [&](const std::vector<std::uint64_t>& images) {
        std::array<std::uint64_t, kMatchingDataStageCount> medians{};
        for (std::size_t stage = 0; stage < kMatchingDataStageCount; ++stage) {
            std::vector<std::uint64_t> values;
            values.reserve(images.size());
            for (const std::uint64_t id : images) {
                values.push_back(stage_counts[stage].at(id));
            }
            medians[stage] = lowerMedian(std::move(values));
        }
        result.basic_median_keypoints = medians[0];
        result.coarse_median_keypoints = medians[1];
        result.fine_median_keypoints = medians[2];
    };

    std::array<std::uint32_t, kMatchingDataStageCount> loader_bits{};
    for (std::size_t stage = 0; stage < kMatchingDataStageCount; ++stage) {
        loader_bits[stage] = static_cast<std::uint32_t>(stage_bits[stage]);
    }
    const streamed::StreamedRunState run{source, workers, stage_counts, loader_bits, options, sizes, config,
                                         counts, result};

    // ---- Quantisation, or the stage rows of an earlier run. ----
    if (prepared) {
        stage_counts = *options.prepared_stage_counts;
        std::vector<std::uint64_t> all_images(n);
        for (std::uint64_t id = 0; id < n; ++id) {
            all_images[id] = id;
        }
        setMedians(all_images);
        std::ostringstream line = logLine();
        line << "stage=key_cached_matching quantization=skipped basic=skipped raw_reads=0 model_training=0"
                " model_apply=0 seed=2391";
        emit(line);
    } else {
        report(0, 0, 0, n);
        const Clock::time_point quantization_start = Clock::now();
        DescriptorQuantizationConfig qc;
        qc.gpu_api = api;
        qc.bit_count = config.fine_bit_count;
        qc.itq_iterations = 50;
        qc.training_sample_cap = 50000;
        qc.training_per_image_cap = 0;

        std::vector<Fp16DescriptorRow> sample;
        if (options.deferred_model == nullptr) {
            const DescriptorQuantizationTrainingPlan plan = planDescriptorQuantizationTrainingRows(counts, qc);
            std::string policy;
            if (source.training_rows) {
                policy = "exact_selected_original_rows";
                base::parallel::StreamedWorkerPipelineOptions sample_options;
                sample_options.io_threads = options.io_threads;
                sample_options.maximum_in_flight = options.maximum_in_flight_images;
                sample_options.stop_token = workers.cancellation;
                const std::uint64_t encoded_before = encodedReadBytes();
                DescriptorQuantizationTrainingSample collected =
                    collectDescriptorQuantizationTrainingSample(counts, plan, source.training_rows, sample_options);
                const std::uint64_t encoded = encodedReadBytes() - encoded_before;
                sample = std::move(collected.rows);
                std::ostringstream line = logLine();
                line << "stage=quantization_sample_io policy=exact_selected_original_rows encoded_source_read_bytes="
                     << encoded << " encoded_source_mb_s="
                     << streamed::megabytesPerSecond(encoded, collected.telemetry.io_active_seconds)
                     << " raw_image_loads=0 alternative=legacy_raw_image";
                emit(line);
            } else {
                policy = "legacy_raw_image";
                const std::uint64_t encoded_before = encodedReadBytes();
                streamed::RawTrainingSample raw =
                    streamed::readRawTrainingSample(counts, plan, source, options.io_threads,
                                                    options.maximum_in_flight_images, workers.cancellation);
                sample = std::move(raw.rows);
                streamed::printNamedIoLine("quantization_sample_io", raw.images.size(), options.io_threads,
                                           encodedReadBytes() - encoded_before, raw.telemetry);
            }
            const std::uint64_t fingerprint = descriptorTrainingSampleFingerprint(plan, sample);
            std::ostringstream line = logLine();
            line << "stage_gate quantization_training_sample policy=" << policy << " rows=" << sample.size()
                 << " ordered_hash=" << fingerprint << " canonical_hash=" << fingerprint
                 << " hash_scope=canonical_image_u64_row_fp16_le hash_kind=diagnostic_fnv1a64 seed=2391 backend="
                 << static_cast<std::int32_t>(api)
                 << " diagnostic_model_observer=" << (options.diagnostic_model_observer ? 1 : 0);
            emit(line);
        }

        // The model: borrowed from the key run, trained here, or none for a
        // corpus without descriptors.
        std::shared_ptr<const DescriptorQuantizationModel> trained;
        const bool emptyCorpus =
            std::all_of(counts.begin(), counts.end(), [](std::uint64_t count) { return count == 0U; });
        RASSERT(!sample.empty() || options.deferred_model!=nullptr || emptyCorpus, sample.size(), n);
        if (options.deferred_model == nullptr && !sample.empty()) {
            trained = std::make_shared<const DescriptorQuantizationModel>(trainDescriptorQuantizationModel(sample, qc));
        }
        sample.clear();
        sample.shrink_to_fit();
        const DescriptorQuantizationModel* model =
            options.deferred_model != nullptr ? options.deferred_model : trained.get();
        RASSERT(model==nullptr || (model->config.gpu_api==api && model->config.bit_count==qc.bit_count),
                model == nullptr ? -1 : static_cast<std::int32_t>(model->config.gpu_api),
                model == nullptr ? 0 : model->config.bit_count, static_cast<std::int32_t>(api), qc.bit_count);
        if (model != nullptr && options.diagnostic_model_observer) {
            options.diagnostic_model_observer(*model);
        }
        if (model == nullptr) {
            std::ostringstream line = logLine();
            line << "stage=quantization model_training=skipped_empty_corpus images=" << n
                 << " source_validation=required external_support=preserved seed=2391";
            emit(line);
        }
        if (options.deferred_model == nullptr && config.temporal_key_moment_cap != 0U) {
            result.temporal_quantization_model = trained;
        }

        // The images to quantise: all, or the endpoints of the deferred pairs.
        std::vector<std::uint64_t> ids;
        if (options.deferred_model != nullptr) {
            std::set<std::uint64_t> endpoints;
            for (const ImagePair& pair : options.deferred_coarse_pairs) {
                const std::uint64_t a = pair.first;
                const std::uint64_t b = pair.second;
                RASSERT(a<b && b<counts.size(), a, b, counts.size());
                endpoints.insert(a);
                endpoints.insert(b);
            }
            ids.assign(endpoints.begin(), endpoints.end());
        } else {
            ids.resize(n);
            for (std::uint64_t id = 0; id < n; ++id) {
                ids[id] = id;
            }
        }
        const bool coarse_stage_only = options.deferred_model != nullptr || options.fixed_coarse_pairs.has_value();

        std::vector<std::uint64_t> work(ids.size());
        std::uint64_t maximum_rows = 0;
        for (std::size_t item = 0; item < ids.size(); ++item) {
            work[item] = counts.at(ids[item]);
            maximum_rows = std::max(maximum_rows, work[item]);
        }
        const std::vector<base::parallel::IndexedWorkerSpec> specs = buildGpuWorkerSpecs(workers);
        const std::vector<std::uint64_t> owners =
            base::parallel::planIndexedWorkerOwners(work, specs.size(), buildGpuWorkerWeights(workers));

        streamed::QuantizationWorkerInputs inputs;
        inputs.workers = &workers;
        inputs.specs = &specs;
        inputs.model = model;
        inputs.maximum_rows = maximum_rows;
        inputs.ids = &ids;
        inputs.counts = &counts;
        inputs.config = &config;
        inputs.quantizer_bit_count = qc.bit_count;
        inputs.coarse_stage_only = coarse_stage_only;
        inputs.sizes = &sizes;
        inputs.bits = stage_bits;
        inputs.budgets = {config.basic_limit, config.coarse_limit, config.fine_limit};

        const std::uint64_t encoded_before = encodedReadBytes();
        base::parallel::StreamedWorkerPipelineTelemetry telemetry = streamed::runQuantizationApplyPipeline(
            inputs, owners, source, options.io_threads, options.maximum_in_flight_images, stage_counts);
        const std::uint64_t encoded = encodedReadBytes() - encoded_before;

        for (std::size_t item = 0; item < ids.size(); ++item) {
            telemetry.workers.at(owners[item]).completed_work_units += work[item];
        }
        const std::vector<GpuStageWorkerTelemetry> rows =
            makeGpuStageTelemetry("quantization_apply", workers, telemetry.workers);
        result.gpu_telemetry.insert(result.gpu_telemetry.end(), rows.begin(), rows.end());
        for (const std::string& summary : gpuStageTelemetryLogLines("quantization_apply", rows)) {
            writeDiagnosticLine(summary + "\n");
        }
        {
            const double active = telemetry.io_active_seconds;
            std::ostringstream line = logLine();
            line << "stage=quantization_apply_io images=" << ids.size() << " io_threads_hint=" << options.io_threads
                 << " effective_io_threads=" << telemetry.io_threads
                 << " maximum_in_flight=" << telemetry.maximum_in_flight
                 << " io_payload_bytes=" << telemetry.source_bytes
                 << " io_payload_definition=decoded_feature_rows_excludes_codec_metadata"
                 << " encoded_source_read_bytes=" << encoded
                 << " encoded_source_mb_s=" << streamed::megabytesPerSecond(encoded, active)
                 << " accounted_payload_peak_bytes=" << telemetry.peak_in_flight_bytes
                 << " io_wall_active_seconds=" << active
                 << " io_payload_mb_s=" << streamed::megabytesPerSecond(telemetry.source_bytes, active)
                 << " io_pop_wait=" << telemetry.io_pop_wait_seconds
                 << " io_push_wait=" << telemetry.io_push_wait_seconds
                 << " sink_active=" << telemetry.consumer_active_seconds
                 << " sink_pop_wait=" << telemetry.consumer_pop_wait_seconds
                 << " sink_push_wait=" << telemetry.worker_push_wait_seconds;
            emit(line);
        }
        setMedians(ids);
        result.quantization_ms = millisecondsSince(quantization_start);
        report(0, 1, result.quantization_ms, n);
    }

    const std::int32_t coarse_minimum = config.matcher.min_verified_inliers;

    // The fine stage: forests of the coarse graph, guided matching, support.
    const auto runFineStage = [&](bool key_cached) {
        const Clock::time_point selection_start = Clock::now();
        result.fine_candidate_pairs = toImagePairs(selectSpanningForestPairs(
            result.coarse_graph, n, config.fine_forests, config.matcher.min_pair_support, nullptr));
        result.fine_selection_ms = millisecondsSince(selection_start);
        checkCancellation();
        const Clock::time_point fine_start = Clock::now();
        report(3, 0, 0, result.fine_candidate_pairs.size());
        result.fine_graph = streamed::runStreamedPairStage(run, MatchingDataStage::Fine, result.fine_candidate_pairs,
                                                           GpuWorkerProgressStage::FineMatching);
        if (!(key_cached && result.fine_candidate_pairs.empty())) {
            streamed::applyStreamedWeightedSupport(result.fine_graph, n, coarse_minimum,
                                                   std::span<const ImagePair>(result.fine_candidate_pairs),
                                                   all_supports);
        }
        result.fine_matching_ms = millisecondsSince(fine_start);
        checkCancellation();
        report(3, 1, result.fine_matching_ms, result.fine_graph.size());
    };

    // ---- Fixed-pair matching: the caller's coarse pairs, or the deferred ones. ----
    if (options.fixed_coarse_pairs || options.deferred_model != nullptr) {
        if (options.deferred_model != nullptr) {
            const TemporalBasicPairGrid temporalPlan = buildTemporalBasicPairGrid(
                config.image_pair_partition_ids, config.temporal_physical_camera_ids, config.temporal_key_moment_cap);
            for (const ImagePair& pair : options.deferred_coarse_pairs) {
                const std::uint64_t a = pair.first;
                const std::uint64_t b = pair.second;
                RASSERT(a<b && b<counts.size() && config.image_pair_partition_ids.at(a)==config.image_pair_partition_ids.at(b) && !temporalPlan.sampled(config.image_pair_partition_ids.at(a)),
                        a, b);
            }
            result.coarse_candidate_pairs.assign(options.deferred_coarse_pairs.begin(),
                                                 options.deferred_coarse_pairs.end());
        } else {
            result.coarse_candidate_pairs.assign(options.fixed_coarse_pairs->begin(),
                                                 options.fixed_coarse_pairs->end());
        }
        const Clock::time_point coarse_start = Clock::now();
        report(2, 0, 0, result.coarse_candidate_pairs.size());
        result.coarse_graph = streamed::runStreamedPairStage(run, MatchingDataStage::Coarse,
                                                             result.coarse_candidate_pairs,
                                                             GpuWorkerProgressStage::CoarseMatching);
        WeightedPairSupportSummary summary;
        if (!result.coarse_candidate_pairs.empty()) {
            summary = buildWeightedPairSupport(result.coarse_graph, all_supports, n, coarse_minimum,
                                               std::span<const ImagePair>(result.coarse_candidate_pairs));
        }
        {
            std::ostringstream line = logLine();
            line << "stage=" << (options.fixed_coarse_pairs ? "fixed_domain_coarse" : "temporal_deferred_coarse")
                 << " done pairs=" << result.coarse_candidate_pairs.size() << " supported=" << summary.supported_pairs
                 << " natural=" << summary.natural_match_count << " weighted=" << summary.effective_support;
            emit(line);
        }
        result.coarse_matching_ms = millisecondsSince(coarse_start);
        report(2, 1, result.coarse_matching_ms, result.coarse_graph.size());
        if (prepared) {
            runFineStage(true);
        }
        result.total_ms = millisecondsSince(start);
        return result;
    }

    // ---- Planned matching. ----
    // Checked here, after quantisation, as the temporal layout is a property
    // of the matching plan; the stage images already stored stay valid.
    const std::vector<ImageVideoMetadata> metadata =
        config.image_video_metadata.empty() ? std::vector<ImageVideoMetadata>(n) : config.image_video_metadata;
    RASSERT(metadata.size()==counts.size() && (config.image_pair_partition_ids.empty() || config.image_pair_partition_ids.size()==counts.size()),
            metadata.size(), config.image_pair_partition_ids.size(), counts.size());
    const bool temporal = !config.temporal_physical_camera_ids.empty();
    RASSERT(config.temporal_key_moment_cap==0U || (temporal && config.temporal_key_moment_cap>=2U && config.temporal_key_moment_cap<=10U),
            config.temporal_key_moment_cap, temporal);

    std::vector<ImagePair> candidates;
    std::optional<VideoAwareBasicInitialPlan> video_plan;
    std::optional<TemporalBasicPairGrid> grid;
    if (!temporal) {
        video_plan = planVideoAwareBasicInitialPairs(metadata, config.video_frame_neighbor_coverage);
        if (!config.image_pair_partition_ids.empty()) {
            applyExactPairPartitions(&*video_plan, config.image_pair_partition_ids);
        }
        result.video_aware_enabled = video_plan->video_frame_count > 0U;
        result.thinning_applied = video_plan->thinning_applied;
        result.stride = video_plan->stride;
        result.video_frames = video_plan->video_frame_count;
        result.video_streams = video_plan->video_stream_count;
        candidates = toImagePairs(video_plan->first_round_pairs);
        result.first_round_images = video_plan->first_round_images.size();
    } else {
        const std::uint64_t cap = config.temporal_key_moment_cap == 0U ? 10U : config.temporal_key_moment_cap;
        grid = buildTemporalBasicPairGrid(config.image_pair_partition_ids, config.temporal_physical_camera_ids, cap);
        candidates = toImagePairs(grid->pairs);
        result.first_round_images = grid->key_moments.size() * grid->camera_count;
        result.stride = 1;
        std::ostringstream line = logLine();
        line << "stage=temporal_basic_plan moments=" << grid->moment_count << " cameras=" << grid->camera_count
             << " sampled_moments=";
        for (const std::uint64_t moment : grid->key_moments) {
            line << moment << ',';
        }
        line << " basic_candidate_pairs=" << candidates.size()
             << " mean_missing_or_rejected=zero coarse_topology=shared fine_topology=per_moment seed=2391";
        emit(line);
    }
    result.coverage = config.video_frame_neighbor_coverage;
    result.total_images = n;
    result.first_round_candidate_pairs = candidates.size();
    result.full_all_pairs = config.image_pair_partition_ids.empty()
                                ? n * (n - 1U) / 2U
                                : completePairCountWithinPartitions(config.image_pair_partition_ids);

    for (const ExternalPairSupport& p : all_supports) {
        RASSERT(p.image_index_a<counts.size() && p.image_index_b<counts.size() && (config.image_pair_partition_ids.empty() || config.image_pair_partition_ids.at(p.image_index_a)==config.image_pair_partition_ids.at(p.image_index_b)),
                p.image_index_a, p.image_index_b, counts.size());
    }
    if (temporal) {
        for (const ExternalPairSupport& p : all_supports) {
            if (grid->sampled(config.image_pair_partition_ids.at(p.image_index_a))) {
                sampled_supports.push_back(p);
            }
        }
    } else {
        sampled_supports = all_supports;
    }

    // First basic round.
    {
        const Clock::time_point round_start = Clock::now();
        report(1, 0, 0, candidates.size());
        result.basic_graph = streamed::runStreamedPairStage(run, MatchingDataStage::Basic, candidates,
                                                            GpuWorkerProgressStage::BasicFirstMatching);
        result.first_round_ms = millisecondsSince(round_start);
        result.first_round_evaluated_pairs = result.basic_graph.size();
        result.first_round_accepted_pairs = acceptedRows(result.basic_graph);
    }

    // Supplemental round of a thinned video plan: neighbours of the frames
    // left out, and expansions of the first round's forest pairs.
    if (result.thinning_applied) {
        const Clock::time_point forest_start = Clock::now();
        const std::vector<PairForestWeight> weights = basicForestWeights(result.basic_graph);
        const std::vector<ImagePair> seeds = toImagePairs(selectSpanningForestPairs(
            result.basic_graph, n, config.coarse_forests, config.matcher.min_pair_support, &weights));
        result.preliminary_forest_ms = millisecondsSince(forest_start);
        const Clock::time_point supplemental_start = Clock::now();
        const VideoAwareBasicSupplementalPlan supplemental = planVideoAwareBasicSupplementalPairs(*video_plan, seeds);
        result.preliminary_coarse_pairs = seeds.size();
        result.local_supplemental_pairs = supplemental.local_unique_pairs;
        result.expanded_supplemental_pairs = supplemental.expanded_unique_pairs;
        result.supplemental_candidate_pairs = supplemental.pairs.size();
        result.duplicate_or_first_round_pairs = supplemental.duplicate_or_first_round_pairs;
        const std::vector<ImagePair> supplemental_pairs = toImagePairs(supplemental.pairs);
        std::vector<StreamedMatchGraphRow> supplemental_graph = streamed::runStreamedPairStage(
            run, MatchingDataStage::Basic, supplemental_pairs, GpuWorkerProgressStage::BasicSupplementalMatching);
        result.supplemental_ms = millisecondsSince(supplemental_start);
        result.supplemental_evaluated_pairs = supplemental_graph.size();
        result.supplemental_accepted_pairs = acceptedRows(supplemental_graph);
        result.basic_graph.insert(result.basic_graph.end(), supplemental_graph.begin(), supplemental_graph.end());
        std::sort(result.basic_graph.begin(), result.basic_graph.end(), graphRowLess);
    }

    streamed::applyStreamedWeightedSupport(result.basic_graph, n, config.basic_min_matches, std::nullopt,
                                           temporal ? sampled_supports : all_supports);

    result.basic_matching_ms = result.first_round_ms + result.supplemental_ms;
    result.final_basic_pairs = result.basic_graph.size();
    {
        const std::vector<StreamedMatchGraphRow>& basic = result.basic_graph;
        const StreamedMatchingResult& video = result;
        RASSERT(basic.size()<=video.full_all_pairs, basic.size(), video.full_all_pairs);
    }
    result.final_basic_accepted_pairs = acceptedRows(result.basic_graph);
    result.avoided_basic_pairs = result.full_all_pairs - result.basic_graph.size();
    {
        std::ostringstream line = logLine();
        line << "stage=video_aware_basic_plan source_backed=1 enabled=" << (result.video_aware_enabled ? 1 : 0)
             << " thinning_applied=" << (result.thinning_applied ? 1 : 0) << " coverage=" << result.coverage
             << " stride=" << result.stride << " video_frames=" << result.video_frames
             << " video_streams=" << result.video_streams << " first_round_images=" << result.first_round_images
             << " first_round_candidates=" << result.first_round_candidate_pairs
             << " first_round_accepted=" << result.first_round_accepted_pairs
             << " preliminary_coarse_pairs=" << result.preliminary_coarse_pairs
             << " local_supplemental=" << result.local_supplemental_pairs
             << " expanded_supplemental=" << result.expanded_supplemental_pairs
             << " supplemental_candidates=" << result.supplemental_candidate_pairs
             << " supplemental_accepted=" << result.supplemental_accepted_pairs
             << " duplicate_or_first_round=" << result.duplicate_or_first_round_pairs
             << " final_candidates=" << result.final_basic_pairs
             << " final_accepted=" << result.final_basic_accepted_pairs
             << " full_all_pairs=" << result.full_all_pairs << " avoided_pairs=" << result.avoided_basic_pairs
             << " first_round_ms=" << result.first_round_ms << " supplemental_ms=" << result.supplemental_ms;
        emit(line);
    }
    report(1, 1, result.basic_matching_ms, result.basic_graph.size());

    if (options.basic_only) {
        result.total_ms = millisecondsSince(start);
        return result;
    }

    // Coarse selection.
    {
        const Clock::time_point selection_start = Clock::now();
        if (!temporal) {
            const std::vector<PairForestWeight> weights = basicForestWeights(result.basic_graph);
            result.coarse_candidate_pairs = toImagePairs(selectSpanningForestPairs(
                result.basic_graph, n, config.coarse_forests, config.matcher.min_pair_support, &weights));
        } else {
            result.coarse_candidate_pairs = toImagePairs(selectTemporalSharedCoarsePairs(
                *grid, config.image_pair_partition_ids, config.temporal_physical_camera_ids, result.basic_graph,
                config.coarse_forests, config.matcher.min_pair_support));
            std::ostringstream line = logLine();
            line << "stage=temporal_shared_coarse selected_physical_pairs="
                 << result.coarse_candidate_pairs.size() / grid->moment_count
                 << " expanded_pairs=" << result.coarse_candidate_pairs.size() << " moments=" << grid->moment_count;
            emit(line);
        }
        result.coarse_selection_ms = millisecondsSince(selection_start);
    }
    if (config.temporal_key_moment_cap != 0U) {
        const TemporalCoarsePairSplit split =
            splitTemporalCoarsePairs(*grid, config.image_pair_partition_ids, result.coarse_candidate_pairs);
        result.coarse_candidate_pairs = toImagePairs(split.key_pairs);
        result.temporal_deferred_coarse_pairs = toImagePairs(split.deferred_pairs);
        std::ostringstream line = logLine();
        line << "stage=temporal_keyframe_coarse_split sample_cap=" << config.temporal_key_moment_cap
             << " key_pairs=" << result.coarse_candidate_pairs.size()
             << " deferred_pairs=" << result.temporal_deferred_coarse_pairs.size()
             << " fine_policy=key_moments_only secondary_policy=wait_for_BA";
        emit(line);
    }

    // Coarse matching.
    {
        const Clock::time_point coarse_start = Clock::now();
        report(2, 0, 0, result.coarse_candidate_pairs.size());
        result.coarse_graph = streamed::runStreamedPairStage(run, MatchingDataStage::Coarse,
                                                             result.coarse_candidate_pairs,
                                                             GpuWorkerProgressStage::CoarseMatching);
        streamed::applyStreamedWeightedSupport(result.coarse_graph, n, coarse_minimum,
                                               std::span<const ImagePair>(result.coarse_candidate_pairs),
                                               all_supports);
        result.coarse_matching_ms = millisecondsSince(coarse_start);
        report(2, 1, result.coarse_matching_ms, result.coarse_graph.size());
    }

    runFineStage(false);
    result.total_ms = millisecondsSince(start);
    return result;
}

}  // namespace kestrivan::algorithms
