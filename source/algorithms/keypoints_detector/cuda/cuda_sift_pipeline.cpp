#include "algorithms/keypoints_detector/cuda/cuda_sift_pipeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <span>
#include <string>
#include <syncstream>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/cuda/cuda_sift_blur.h"
#include "algorithms/keypoints_detector/cuda/cuda_sift_device.h"
#include "algorithms/keypoints_detector/cuda/cuda_sift_kernels.h"
#include "algorithms/keypoints_detector/cuda/cuda_sift_stable_scatter.h"
#include "algorithms/keypoints_detector/cuda_sift_pipeline_plan.h"
#include "algorithms/keypoints_detector/sift_blur_weights.h"
#include "algorithms/keypoints_detector/sift_row_offsets.h"
#include "algorithms/keypoints_detector/sift_scale_space.h"
#include "algorithms/keypoints_detector/sift_execution_policy.h"
#include "algorithms/keypoints_detector/sift_kernel_contract.h"
#include "algorithms/keypoints_detector/sift_stable_emission.h"
#include "algorithms/keypoints_detector/sift_stage_observer.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

namespace {

namespace cs = keypoints_detector::cuda_sift;
using cs::CudaDeviceBuffer;
using Candidate = keypoints_detector::kernel_contract::PackedCandidate;
using RefinedRecord = keypoints_detector::kernel_contract::RefinedKeypointRecord;
using keypoints_detector::kernel_contract::Input;
using keypoints_detector::kernel_contract::StableCompactParameters;
using keypoints_detector::kSiftBaseBlurSigma;
using keypoints_detector::kSiftRefineBaseSigma;
using keypoints_detector::siftLevelBlurSigma;

constexpr float kEdgeRatio = 20.0F;
constexpr float kContrastThreshold = 0.0F;
constexpr float kExtremumThreshold = 0.0F;
constexpr std::size_t kDescriptorFloatBytes = kSiftDescriptorDimension * sizeof(float);
constexpr std::size_t kDescriptorHalfBytes = kSiftDescriptorDimension * sizeof(std::uint16_t);

struct OctaveBuffers {
    std::array<CudaDeviceBuffer, kCudaSiftGaussianLevelsPerOctave> gss;
    std::array<CudaDeviceBuffer, kCudaSiftDogLevelsPerOctave> dog;
    std::array<CudaDeviceBuffer, kCudaSiftFlagLevelsPerOctave> flags;

    OctaveBuffers() {
        for (CudaDeviceBuffer& buffer : gss) {
            buffer.label = "gss_pyramid";
        }
        for (CudaDeviceBuffer& buffer : dog) {
            buffer.label = "dog_pyramid";
        }
        for (CudaDeviceBuffer& buffer : flags) {
            buffer.label = "flags_pyramid";
        }
    }
};

struct FlagLevel {
    std::int32_t octave = 0;
    std::int32_t level = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct LevelCounts {
    std::int32_t count = 0;
    std::vector<std::int32_t> row_counts;
    std::vector<std::int32_t> row_offsets;
};

void printLine(const std::string& line) {
    std::osyncstream out(std::cout);
    out << line;
}

SiftCaptureDeviceSource captureSource(const CudaDeviceBuffer& buffer) {
    SiftCaptureDeviceSource source;
    source.allocated_bytes = buffer.ptr != nullptr ? buffer.bytes : 0U;
    source.copy_to_host = [pointer = static_cast<const std::byte*>(buffer.ptr)](std::size_t offset, std::byte* host,
                                                                               std::size_t bytes) {
        cs::copy_to_host(host, pointer + offset, bytes);
    };
    return source;
}

template <typename T>
std::span<const std::byte> bytesOf(const T* data, std::size_t count) {
    return {reinterpret_cast<const std::byte*>(data), count * sizeof(T)};
}

}  // namespace

struct CudaSiftPipeline::Impl {
    SiftDetectorConfig parameters;
    bool initialized = false;
    bool preallocated = false;
    std::size_t max_width = 0;
    std::size_t max_height = 0;
    std::size_t pixel_count = 0;
    std::size_t hard_cap = 0;
    CudaSiftCapacities capacities;

    SiftExecutionPolicy policy = resolveSiftExecutionPolicy(SiftExecutionProfile::LegacyNative,
                                                            SiftEmissionOrder::LegacyRowAtomic);
    SiftStableEmissionPlan plan;
    std::vector<std::int32_t> host_stable_counts;
    std::vector<std::int32_t> host_stable_offsets;
    SiftStageCapture capture;

    CudaDeviceBuffer device_input_u8{"input_u8"};
    CudaDeviceBuffer device_gray_f32{"gray_f32"};
    CudaDeviceBuffer device_temp_f32{"temp_f32"};
    CudaDeviceBuffer device_blur_weights{"blur_weights"};
    CudaDeviceBuffer device_row_counts{"row_counts"};
    CudaDeviceBuffer device_row_offsets{"row_offsets"};
    CudaDeviceBuffer device_level_total{"level_total"};
    CudaDeviceBuffer device_stable_tile_counts{"stable_tile_counts"};
    CudaDeviceBuffer device_stable_tile_offsets{"stable_tile_offsets"};
    CudaDeviceBuffer device_candidates{"candidates"};
    CudaDeviceBuffer device_refined_float_records{"refined_float"};
    CudaDeviceBuffer device_refined_compact_records{"refined_compact"};
    CudaDeviceBuffer device_grad_mag{"grad_mag"};
    CudaDeviceBuffer device_grad_angle{"grad_angle"};
    CudaDeviceBuffer device_kp_xy{"kp_xy"};
    CudaDeviceBuffer device_orient_counts{"orient_counts"};
    CudaDeviceBuffer device_orient_values{"orient_values"};
    CudaDeviceBuffer device_job_x{"job_x"};
    CudaDeviceBuffer device_job_y{"job_y"};
    CudaDeviceBuffer device_job_sigma{"job_sigma"};
    CudaDeviceBuffer device_job_angle{"job_angle"};
    CudaDeviceBuffer device_job_response{"job_response"};
    CudaDeviceBuffer device_job_bins{"job_bins"};
    CudaDeviceBuffer device_job_sort_keys{"job_sort_keys"};
    CudaDeviceBuffer device_descriptor_x{"descriptor_x"};
    CudaDeviceBuffer device_descriptor_y{"descriptor_y"};
    CudaDeviceBuffer device_descriptor_sigma{"descriptor_sigma"};
    CudaDeviceBuffer device_descriptor_angle{"descriptor_angle"};
    CudaDeviceBuffer device_descriptors{"descriptors"};
    CudaDeviceBuffer device_half_descriptors{"half_descriptors"};
    std::vector<OctaveBuffers> host_pyramid;

    // Host arrays.
    std::vector<std::int32_t> host_row_counts;
    std::vector<std::int32_t> host_row_offsets;
    std::vector<CudaSiftRefinedKeypoint> host_refined_keypoints;
    std::vector<RefinedRecord> host_compact_records;
    std::vector<float> host_keypoint_inputs;  // four floats per keypoint of one batch
    std::vector<std::uint32_t> host_orient_counts;
    std::vector<float> host_orient_values;
    CudaSiftHostJobs host_jobs;
    CudaSiftSelectedJobs host_selected;
    std::vector<std::uint16_t> host_half_descriptors;

    std::int32_t candidates_total = 0;
    std::int32_t refined_count = 0;
    std::int32_t job_count = 0;
    std::int32_t selected_count = 0;

    cs::CudaStableScatterWorkspace stableWorkspace() {
        cs::CudaStableScatterWorkspace workspace;
        workspace.host_stable_counts = host_stable_counts;
        workspace.host_stable_offsets = host_stable_offsets;
        workspace.stable_tile_counts = &device_stable_tile_counts;
        workspace.stable_tile_offsets = &device_stable_tile_offsets;
        workspace.candidates = &device_candidates;
        workspace.refined_float = &device_refined_float_records;
        workspace.refined_compact = &device_refined_compact_records;
        workspace.maximum_input_slots = plan.maximumInputSlots;
        workspace.build_offsets = &buildSiftStableTileOffsets;
        return workspace;
    }

    void ensureHostBatchArrays(std::size_t keypoints) {
        if (host_orient_counts.size() < keypoints) {
            host_orient_counts.resize(keypoints);
            host_orient_values.resize(4U * keypoints);
            host_keypoint_inputs.resize(4U * keypoints);
        }
    }

    void ensurePyramidForImage(std::size_t width, std::size_t height);
    void buildPyramid(std::size_t width, std::size_t height);
    std::vector<FlagLevel> detectAndCount(std::vector<LevelCounts>& levels);
    void growCandidateWorkspace(const std::vector<LevelCounts>& levels);
    void refineLevel(const FlagLevel& level, const LevelCounts& counts, std::size_t image_height);
    void orientBatches();
    void publishOriented(const CudaSiftOrientationBatch& batch, const std::uint32_t* counts, const float* values,
                         std::int32_t repetition);
    void replayOrientations(const CudaSiftOrientationBatch& batch, std::int32_t width, std::int32_t height);
    void describeSelected();
    void replayDescriptors(const CudaSiftDescriptorRun& run, std::int32_t width, std::int32_t height);
    void captureGradients(std::string_view magnitude_stage, std::string_view angle_stage, std::int32_t octave,
                          std::int32_t level, std::size_t pixels, bool input);
};

CudaSiftPipeline::CudaSiftPipeline() : impl_(std::make_unique<Impl>()) {
    impl_->parameters.max_keypoints = 100000;
    impl_->parameters.keypoints_per_megapixel = 600;
    impl_->parameters.root_sift = true;
}

CudaSiftPipeline::~CudaSiftPipeline() = default;

void CudaSiftPipeline::configure(const SiftDetectorConfig& config) {
    impl_->parameters = config;
    impl_->initialized = true;
}

void CudaSiftPipeline::preallocate(std::size_t max_width, std::size_t max_height) {
    Impl& s = *impl_;
    // Checks first: a refused extent touches neither state nor device.
    const CudaSiftCapacities capacities = planCudaSiftCapacities(max_width, max_height, s.parameters);

    s.preallocated = false;
    s.policy = resolveSiftExecutionPolicy(s.parameters.execution_profile, s.parameters.diagnostic_emission);
    printLine(siftExecutionPolicyLine("cuda", s.policy));
    s.plan = planSiftStableEmission(s.policy, max_width, max_height);
    s.capture = SiftStageCapture(s.parameters.observer, static_cast<std::int32_t>(max_width),
                                 static_cast<std::int32_t>(max_height));
    s.max_width = max_width;
    s.max_height = max_height;
    s.pixel_count = capacities.pixel_count;
    const std::size_t n = capacities.pixel_count;

    s.device_input_u8.ensure(n);
    s.device_gray_f32.ensure(4U * n);
    s.device_temp_f32.ensure(16U * n);
    s.device_blur_weights.ensure(4U * keypoints_detector::kMaximumBlurWeights);
    s.device_row_counts.ensure(4U * max_height);
    s.device_row_offsets.ensure(4U * max_height);
    s.device_level_total.ensure(4U);
    // The tile arrays follow the plan exactly, smaller ones included.
    const auto tiles = static_cast<std::size_t>(s.plan.maximumTiles);
    s.device_stable_tile_counts.release();
    s.device_stable_tile_offsets.release();
    s.host_stable_counts.assign(tiles, 0);
    s.host_stable_offsets.assign(tiles, 0);
    if (tiles > 0U) {
        s.device_stable_tile_counts.ensure(4U * tiles);
        s.device_stable_tile_offsets.ensure(4U * tiles);
        printLine(siftEmissionPlanLine("cuda", s.plan, s.policy.histogram));
    }

    s.hard_cap = capacities.hard_cap;
    const std::size_t c = capacities.candidate_capacity;
    s.device_candidates.ensure(sizeof(Candidate) * c);
    s.device_refined_float_records.ensure(sizeof(RefinedRecord) * c);
    s.device_refined_compact_records.ensure(sizeof(RefinedRecord) * c);
    s.device_grad_mag.ensure(4U * n);
    s.device_grad_angle.ensure(4U * n);
    s.device_kp_xy.ensure(16U * n);
    s.device_orient_counts.ensure(4U * n);
    s.device_orient_values.ensure(16U * n);

    const std::size_t j = capacities.job_capacity;
    const std::size_t o = capacities.selected_capacity;
    for (CudaDeviceBuffer* buffer : {&s.device_job_x, &s.device_job_y, &s.device_job_sigma, &s.device_job_angle,
                                     &s.device_job_response, &s.device_job_bins}) {
        buffer->ensure(4U * j);
    }
    s.device_job_sort_keys.ensure(8U * j);
    for (CudaDeviceBuffer* buffer :
         {&s.device_descriptor_x, &s.device_descriptor_y, &s.device_descriptor_sigma, &s.device_descriptor_angle}) {
        buffer->ensure(4U * o);
    }
    s.device_descriptors.ensure(kDescriptorFloatBytes * o);
    s.device_half_descriptors.ensure(kDescriptorHalfBytes * o);

    s.host_pyramid.resize(capacities.octave_count);
    for (std::size_t octave = 0; octave < capacities.octave_count; ++octave) {
        const std::size_t level_pixels = (max_width >> octave) * (max_height >> octave);
        for (CudaDeviceBuffer& buffer : s.host_pyramid[octave].gss) {
            buffer.ensure(4U * level_pixels);
        }
        for (CudaDeviceBuffer& buffer : s.host_pyramid[octave].dog) {
            buffer.ensure(4U * level_pixels);
        }
        for (CudaDeviceBuffer& buffer : s.host_pyramid[octave].flags) {
            buffer.ensure(level_pixels);
        }
    }

    s.host_row_counts.assign(max_height, 0);
    s.host_row_offsets.assign(max_height, 0);
    s.host_refined_keypoints.clear();
    s.host_refined_keypoints.reserve(j);
    s.host_compact_records.reserve(c);
    // One orientation batch holds at most one flag level's candidates.
    s.host_orient_counts.assign(c, 0U);
    s.host_orient_values.assign(4U * c, 0.0F);
    s.host_keypoint_inputs.assign(4U * c, 0.0F);
    s.host_jobs.resize(j);
    s.host_selected.clear();
    s.host_selected.x.reserve(o);
    s.host_half_descriptors.assign(kSiftDescriptorDimension * o, 0U);
    s.capacities = capacities;
    s.candidates_total = 0;
    s.refined_count = 0;
    s.job_count = 0;
    s.selected_count = 0;
    s.preallocated = true;
}

void CudaSiftPipeline::Impl::ensurePyramidForImage(std::size_t width, std::size_t height) {
    const std::size_t octaves = cudaSiftOctaveCount(width, height);
    host_pyramid.resize(octaves);
    for (std::size_t o = 0; o < octaves; ++o) {
        const std::size_t ow = width >> o;
        const std::size_t oh = height >> o;
        RASSERT(ow > 0 && oh > 0, o, ow, oh);
        for (CudaDeviceBuffer& buffer : host_pyramid[o].gss) {
            buffer.ensure(4U * ow * oh);
        }
        for (CudaDeviceBuffer& buffer : host_pyramid[o].dog) {
            buffer.ensure(4U * ow * oh);
        }
        for (CudaDeviceBuffer& buffer : host_pyramid[o].flags) {
            buffer.ensure(ow * oh);
        }
    }
}

void CudaSiftPipeline::Impl::buildPyramid(std::size_t width, std::size_t height) {
    for (std::size_t o = 0; o < host_pyramid.size(); ++o) {
        const int ow = static_cast<int>(width >> o);
        const int oh = static_cast<int>(height >> o);
        OctaveBuffers& octave = host_pyramid[o];
        if (o == 0U) {
            cs::cuda_blur_to_device(device_gray_f32.as<const float>(), octave.gss[0].as<float>(),
                                    device_temp_f32.as<float>(), device_blur_weights.as<float>(), ow, oh,
                                    kSiftBaseBlurSigma);
        } else {
            const int pw = static_cast<int>(width >> (o - 1U));
            const int ph = static_cast<int>(height >> (o - 1U));
            cs::downsampleOctaveBase(host_pyramid[o - 1U].gss[3].as<const float>(), octave.gss[0].as<float>(), pw,
                                     ph, 4 * pw);
            cs::sync_device();
        }
        for (int i = 1; i < kCudaSiftGaussianLevelsPerOctave; ++i) {
            const float sigma = siftLevelBlurSigma(i);
            cs::cuda_blur_to_device(octave.gss[static_cast<std::size_t>(i - 1)].as<const float>(),
                                    octave.gss[static_cast<std::size_t>(i)].as<float>(), device_temp_f32.as<float>(),
                                    device_blur_weights.as<float>(), ow, oh, sigma);
        }
        const std::size_t required_bytes = 4U * static_cast<std::size_t>(ow) * static_cast<std::size_t>(oh);
        for (std::size_t m = 0; m < static_cast<std::size_t>(kCudaSiftDogLevelsPerOctave); ++m) {
            const CudaDeviceBuffer& lower = octave.gss[m];
            const CudaDeviceBuffer& upper = octave.gss[m + 1U];
            CudaDeviceBuffer& dog = octave.dog[m];
            RASSERT(lower.ptr != nullptr && upper.ptr != nullptr && dog.ptr != nullptr, o, m, lower.ptr, upper.ptr,
                    dog.ptr);
            RASSERT(lower.bytes >= required_bytes && upper.bytes >= required_bytes && dog.bytes >= required_bytes, o,
                    m, lower.bytes, upper.bytes, dog.bytes, required_bytes);
            cs::buildDog(lower.as<const float>(), upper.as<const float>(), dog.as<float>(), ow, oh, 4 * ow);
            cs::sync_device();
        }
    }
}

std::vector<FlagLevel> CudaSiftPipeline::Impl::detectAndCount(std::vector<LevelCounts>& levels) {
    std::vector<FlagLevel> flag_levels;
    for (std::size_t o = 0; o < host_pyramid.size(); ++o) {
        const std::int32_t ow = capture.width() >> o;
        const std::int32_t oh = capture.height() >> o;
        OctaveBuffers& octave = host_pyramid[o];
        for (std::size_t m = 0; m < static_cast<std::size_t>(kCudaSiftFlagLevelsPerOctave); ++m) {
            cs::detectExtremaFlags(octave.dog[m].as<const float>(), octave.dog[m + 1U].as<const float>(),
                                   octave.dog[m + 2U].as<const float>(), octave.flags[m].as<std::uint8_t>(),
                                   kExtremumThreshold, ow, oh, 4 * ow);
            flag_levels.push_back({static_cast<std::int32_t>(o), static_cast<std::int32_t>(m), ow, oh});
        }
    }

    std::size_t total = 0;
    levels.clear();
    for (const FlagLevel& level : flag_levels) {
        const auto rows = static_cast<std::size_t>(level.height);
        cs::memset_device(device_row_counts.ptr, 0, 4U * rows);
        cs::memset_device(device_level_total.ptr, 0, 4U);
        cs::countCandidatesRows(host_pyramid[static_cast<std::size_t>(level.octave)]
                                    .flags[static_cast<std::size_t>(level.level)]
                                    .as<const std::uint8_t>(),
                                device_row_counts.as<std::int32_t>(), device_level_total.as<std::int32_t>(),
                                level.width, level.height);
        cs::sync_device();
        LevelCounts counts;
        counts.row_counts.assign(rows, 0);
        counts.row_offsets.assign(rows, 0);
        cs::copy_to_host(counts.row_counts.data(), device_row_counts.ptr, 4U * rows);
        std::int32_t level_total = 0;
        cs::copy_to_host(&level_total, device_level_total.ptr, 4U);
        RASSERT(level_total >= 0, level.octave, level.level, level_total);
        siftExclusiveRowOffsets(counts.row_counts, counts.row_offsets, level_total);
        RASSERT(total <= hard_cap && static_cast<std::size_t>(level_total) <= hard_cap - total, total, level_total,
                hard_cap);
        total += static_cast<std::size_t>(level_total);
        counts.count = level_total;
        levels.push_back(std::move(counts));
    }
    RASSERT(total <= hard_cap && total <= static_cast<std::size_t>(std::numeric_limits<int>::max()), total,
            hard_cap);
    candidates_total = static_cast<std::int32_t>(total);
    return flag_levels;
}

void CudaSiftPipeline::Impl::growCandidateWorkspace(const std::vector<LevelCounts>& levels) {
    std::vector<std::int32_t> level_totals;
    level_totals.reserve(levels.size());
    for (const LevelCounts& counts : levels) {
        level_totals.push_back(counts.count);
    }
    const CudaSiftCandidateWorkspace workspace =
        planCudaSiftCandidateWorkspace(level_totals, device_candidates.bytes, device_refined_float_records.bytes,
                                       device_refined_compact_records.bytes);
    std::size_t released_bytes = 0;
    if (workspace.growth) {
        // The flags exist: the DoG levels are not needed again this run, and
        // giving their memory back first lets the larger workspace fit.
        for (OctaveBuffers& octave : host_pyramid) {
            for (CudaDeviceBuffer& buffer : octave.dog) {
                released_bytes += buffer.ptr != nullptr ? buffer.bytes : 0U;
                buffer.release();
            }
        }
        device_candidates.ensure(workspace.candidate_bytes);
        device_refined_float_records.ensure(workspace.refined_bytes);
        device_refined_compact_records.ensure(workspace.refined_bytes);
    }
    printLine(cudaSiftCandidateWorkspaceLine(static_cast<std::size_t>(candidates_total),
                                             workspace.max_level_candidates, workspace.growth, released_bytes));
}

void CudaSiftPipeline::Impl::refineLevel(const FlagLevel& level, const LevelCounts& counts,
                                         std::size_t image_height) {
    OctaveBuffers& octave = host_pyramid[static_cast<std::size_t>(level.octave)];
    const CudaDeviceBuffer& flags = octave.flags[static_cast<std::size_t>(level.level)];
    const std::size_t level_pixels = static_cast<std::size_t>(level.width) * static_cast<std::size_t>(level.height);
    if (capture.enabled()) {
        capture.download("070_flags", level.octave, level.level, captureSource(flags), 0U, level_pixels, 1U, true,
                         0);
    }
    const std::int32_t candidate_count = counts.count;
    if (candidate_count == 0) {
        return;
    }
    RASSERT(static_cast<std::size_t>(candidate_count) <= device_candidates.bytes / sizeof(Candidate) &&
                static_cast<std::size_t>(candidate_count) <= device_refined_float_records.bytes / sizeof(RefinedRecord) &&
                static_cast<std::size_t>(candidate_count) <=
                    device_refined_compact_records.bytes / sizeof(RefinedRecord),
            candidate_count, device_candidates.bytes, device_refined_float_records.bytes,
            device_refined_compact_records.bytes);

    const bool stable = policy.emission == SiftEmissionOrder::StableSourceRaster;
    if (stable) {
        cs::stableScatter(stableWorkspace(), &flags,
                          StableCompactParameters{static_cast<std::int32_t>(level_pixels), level.width, level.height,
                                                  Input::Flags},
                          candidate_count);
    } else {
        cs::copy_to_device(device_row_offsets.ptr, counts.row_offsets.data(), 4U * counts.row_offsets.size());
        cs::scatterCandidatesRows(flags.as<const std::uint8_t>(), device_row_offsets.as<std::int32_t>(),
                                  device_candidates.as<Candidate>(), level.width, level.height);
        cs::sync_device();
    }
    const auto count = static_cast<std::size_t>(candidate_count);
    if (capture.enabled()) {
        capture.download("090_candidates", level.octave, level.level, captureSource(device_candidates), 0U,
                         sizeof(Candidate) * count, sizeof(Candidate), false, 0);
    }

    cs::refineKeypoints(octave.gss[0].as<const float>(), octave.gss[1].as<const float>(),
                        octave.gss[2].as<const float>(), octave.gss[3].as<const float>(),
                        octave.gss[4].as<const float>(), device_candidates.as<const Candidate>(),
                        device_refined_float_records.as<RefinedRecord>(), level.width, level.height, candidate_count,
                        level.level, std::pow(2.0F, static_cast<float>(level.octave)), kSiftRefineBaseSigma, kEdgeRatio,
                        kContrastThreshold);
    cs::sync_device();
    if (capture.enabled()) {
        capture.download("100_refined", level.octave, level.level, captureSource(device_refined_float_records), 0U,
                         sizeof(RefinedRecord) * count, sizeof(RefinedRecord), false, 0);
    }

    // Refined records are bucketed by their row in full-image pixels.
    const std::size_t rows = image_height;
    cs::memset_device(device_row_counts.ptr, 0, 4U * rows);
    cs::memset_device(device_level_total.ptr, 0, 4U);
    cs::countRefinedRows(device_refined_float_records.as<const RefinedRecord>(), device_row_counts.as<std::int32_t>(),
                         device_level_total.as<std::int32_t>(), candidate_count, static_cast<int>(rows));
    cs::sync_device();
    cs::copy_to_host(host_row_counts.data(), device_row_counts.ptr, 4U * rows);
    std::int32_t level_valid = 0;
    cs::copy_to_host(&level_valid, device_level_total.ptr, 4U);
    RASSERT(level_valid >= 0 && level_valid <= candidate_count, level.octave, level.level, level_valid,
            candidate_count);
    const auto valid = static_cast<std::size_t>(level_valid);
    if (level_valid > 0) {
        siftExclusiveRowOffsets(std::span<const std::int32_t>(host_row_counts.data(), rows),
                                    std::span<std::int32_t>(host_row_offsets.data(), rows), level_valid);
        if (stable) {
            cs::stableScatter(stableWorkspace(), nullptr,
                              StableCompactParameters{candidate_count, level.width, static_cast<std::int32_t>(rows),
                                                      Input::Refined},
                              level_valid);
        } else {
            cs::copy_to_device(device_row_offsets.ptr, host_row_offsets.data(), 4U * rows);
            cs::scatterRefinedKeypoints(device_refined_float_records.as<const RefinedRecord>(),
                                        device_row_offsets.as<std::int32_t>(),
                                        device_refined_compact_records.as<RefinedRecord>(), candidate_count,
                                        static_cast<int>(rows));
            cs::sync_device();
        }
    }

    host_compact_records.resize(valid);
    cs::copy_to_host(host_compact_records.data(), device_refined_compact_records.ptr, sizeof(RefinedRecord) * valid);
    if (capture.enabled()) {
        capture.publish("120_compact", level.octave, level.level, bytesOf(host_compact_records.data(), valid),
                        sizeof(RefinedRecord), false, 0);
    }
    for (const RefinedRecord& record : host_compact_records) {
        host_refined_keypoints.push_back(
            {record.x, record.y, record.sigma, record.response, level.octave, level.level});
    }
    RASSERT(host_refined_keypoints.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            host_refined_keypoints.size());
}

void CudaSiftPipeline::Impl::captureGradients(std::string_view magnitude_stage, std::string_view angle_stage,
                                              std::int32_t octave, std::int32_t level, std::size_t pixels,
                                              bool input) {
    capture.download(magnitude_stage, octave, level, captureSource(device_grad_mag), 0U, 4U * pixels, 4U, input, 0);
    capture.download(angle_stage, octave, level, captureSource(device_grad_angle), 0U, 4U * pixels, 4U, input, 0);
}

void CudaSiftPipeline::Impl::publishOriented(const CudaSiftOrientationBatch& batch, const std::uint32_t* counts,
                                             const float* values, std::int32_t repetition) {
    const std::size_t k = batch.members.size();
    constexpr std::size_t kRowBytes = 36U;
    const std::span<std::byte> rows = capture.rows(k, kRowBytes);
    for (std::size_t i = 0; i < k; ++i) {
        std::byte* row = rows.data() + kRowBytes * i;
        std::memcpy(row, &host_keypoint_inputs[4U * i], 16U);
        std::memcpy(row + 16, &counts[i], 4U);
        std::memcpy(row + 20, &values[4U * i], 16U);
    }
    capture.publish("140_oriented", batch.octave, batch.level, rows, kRowBytes, false, repetition);
}

void CudaSiftPipeline::Impl::replayOrientations(const CudaSiftOrientationBatch& batch, std::int32_t width,
                                                std::int32_t height) {
    const std::size_t k = batch.members.size();
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const auto inputs = [&](const char* suffix) {
        const std::string kp = std::string("140_input_kp") + suffix;
        const std::string mag = std::string("140_input_mag") + suffix;
        const std::string ang = std::string("140_input_ang") + suffix;
        capture.download(kp, batch.octave, batch.level, captureSource(device_kp_xy), 0U, 16U * k, 16U, true, 0);
        captureGradients(mag, ang, batch.octave, batch.level, pixels, true);
    };
    inputs("_before");
    for (std::int32_t m = 1; m <= capture.repetitions(); ++m) {
        cs::assignOrientations(device_kp_xy.as<const float>(), device_grad_mag.as<const float>(),
                               device_grad_angle.as<const float>(), device_orient_counts.as<std::uint32_t>(),
                               device_orient_values.as<float>(), width, height, static_cast<int>(k), 1.0F,
                               capture.histogramSchedule());
        cs::sync_device();
        const std::span<std::byte> area = capture.downloadArea(20U * k);
        cs::copy_to_host(area.data(), device_orient_counts.ptr, 4U * k);
        cs::copy_to_host(area.data() + 4U * k, device_orient_values.ptr, 16U * k);
        publishOriented(batch, reinterpret_cast<const std::uint32_t*>(area.data()),
                        reinterpret_cast<const float*>(area.data() + 4U * k), m);
    }
    inputs("_after");
    // Back to the normal pass, and show that it is back.
    cs::copy_to_device(device_orient_counts.ptr, host_orient_counts.data(), 4U * k);
    cs::copy_to_device(device_orient_values.ptr, host_orient_values.data(), 16U * k);
    const std::span<std::byte> area = capture.downloadArea(20U * k);
    cs::copy_to_host(area.data(), device_orient_counts.ptr, 4U * k);
    cs::copy_to_host(area.data() + 4U * k, device_orient_values.ptr, 16U * k);
    publishOriented(batch, reinterpret_cast<const std::uint32_t*>(area.data()),
                    reinterpret_cast<const float*>(area.data() + 4U * k), -1);
}

void CudaSiftPipeline::Impl::orientBatches() {
    const std::vector<CudaSiftOrientationBatch> batches =
        planCudaSiftOrientationBatches(host_refined_keypoints, host_pyramid.size());
    for (const CudaSiftOrientationBatch& batch : batches) {
        const std::int32_t ow = capture.width() >> batch.octave;
        const std::int32_t oh = capture.height() >> batch.octave;
        const std::size_t pixels = static_cast<std::size_t>(ow) * static_cast<std::size_t>(oh);
        const std::int32_t gss_level = batch.level + 1;
        RASSERT(gss_level >= 0 && gss_level < kCudaSiftGaussianLevelsPerOctave, gss_level);
        OctaveBuffers& octave = host_pyramid[static_cast<std::size_t>(batch.octave)];
        cs::computeGradients(octave.gss[static_cast<std::size_t>(gss_level)].as<const float>(),
                             device_grad_mag.as<float>(), device_grad_angle.as<float>(), ow, oh);
        cs::sync_device();
        if (capture.enabled()) {
            captureGradients("130_magnitudes", "130_angles", batch.octave, batch.level, pixels, true);
        }

        const std::size_t k = batch.members.size();
        RASSERT(k > 0U && k <= device_kp_xy.bytes / 16U && k <= device_orient_counts.bytes / 4U, k,
                device_kp_xy.bytes, device_orient_counts.bytes);
        ensureHostBatchArrays(k);
        for (std::size_t i = 0; i < k; ++i) {
            const CudaSiftRefinedKeypoint& keypoint =
                host_refined_keypoints[static_cast<std::size_t>(batch.members[i])];
            host_keypoint_inputs[4U * i + 0U] = keypoint.x / batch.scale;
            host_keypoint_inputs[4U * i + 1U] = keypoint.y / batch.scale;
            host_keypoint_inputs[4U * i + 2U] = keypoint.sigma / batch.scale;
            host_keypoint_inputs[4U * i + 3U] = keypoint.response;
        }
        cs::copy_to_device(device_kp_xy.ptr, host_keypoint_inputs.data(), 16U * k);
        cs::assignOrientations(device_kp_xy.as<const float>(), device_grad_mag.as<const float>(),
                               device_grad_angle.as<const float>(), device_orient_counts.as<std::uint32_t>(),
                               device_orient_values.as<float>(), ow, oh, static_cast<int>(k), 1.0F, policy.histogram);
        cs::sync_device();
        cs::copy_to_host(host_orient_counts.data(), device_orient_counts.ptr, 4U * k);
        cs::copy_to_host(host_orient_values.data(), device_orient_values.ptr, 16U * k);
        if (capture.enabled()) {
            publishOriented(batch, host_orient_counts.data(), host_orient_values.data(), 0);
            if (capture.repetitions() > 0) {
                replayOrientations(batch, ow, oh);
            }
        }

        // The device holds the slots of J / 4 keypoints; a denser level is
        // scored in consecutive chunks of keypoints (the kernel indexes its
        // slots relative to the pointers it gets, so chunks give the same
        // jobs in the same order as one launch would).
        const std::size_t chunk_keypoints = device_job_x.bytes / sizeof(float) / kCudaSiftJobSlotsPerKeypoint;
        RASSERT(chunk_keypoints > 0U && device_job_sort_keys.bytes / sizeof(std::uint64_t) >=
                                            kCudaSiftJobSlotsPerKeypoint * chunk_keypoints,
                device_job_x.bytes, device_job_sort_keys.bytes);
        const std::size_t first = host_jobs.count;
        for (std::size_t begin = 0; begin < k; begin += chunk_keypoints) {
            const std::size_t chunk = std::min(chunk_keypoints, k - begin);
            const std::size_t batch_job_slots = kCudaSiftJobSlotsPerKeypoint * chunk;
            RASSERT(batch_job_slots <= device_job_x.bytes / sizeof(float), batch_job_slots, device_job_x.bytes);
            cs::scoreAndBinOrientedJobs(
                device_kp_xy.as<const float>() + 4U * begin, device_orient_counts.as<const std::uint32_t>() + begin,
                device_orient_values.as<const float>() + 4U * begin, device_job_x.as<float>(),
                device_job_y.as<float>(), device_job_sigma.as<float>(), device_job_angle.as<float>(),
                device_job_response.as<float>(), device_job_bins.as<std::uint32_t>(),
                device_job_sort_keys.as<std::uint64_t>(), static_cast<int>(chunk), ow, oh);
            cs::sync_device();
            // The slots land behind the jobs kept so far; the store grows
            // when they would not fit.
            const std::size_t slot = host_jobs.prepareBatchSlots(batch_job_slots);
            cs::copy_to_host(&host_jobs.x[slot], device_job_x.ptr, 4U * batch_job_slots);
            cs::copy_to_host(&host_jobs.y[slot], device_job_y.ptr, 4U * batch_job_slots);
            cs::copy_to_host(&host_jobs.sigma[slot], device_job_sigma.ptr, 4U * batch_job_slots);
            cs::copy_to_host(&host_jobs.angle[slot], device_job_angle.ptr, 4U * batch_job_slots);
            cs::copy_to_host(&host_jobs.response[slot], device_job_response.ptr, 4U * batch_job_slots);
            cs::copy_to_host(&host_jobs.bins[slot], device_job_bins.ptr, 4U * batch_job_slots);
            host_jobs.keepBatch(std::span<const std::uint32_t>(host_orient_counts.data() + begin, chunk),
                                batch.octave * 256 + batch.level);
        }
        const std::size_t kept = host_jobs.count - first;
        if (capture.enabled()) {
            constexpr std::size_t kRowBytes = 28U;
            const std::span<std::byte> rows = capture.rows(kept, kRowBytes);
            for (std::size_t i = 0; i < kept; ++i) {
                const std::size_t job = first + i;
                std::byte* row = rows.data() + kRowBytes * i;
                std::memcpy(row + 0, &host_jobs.x[job], 4U);
                std::memcpy(row + 4, &host_jobs.y[job], 4U);
                std::memcpy(row + 8, &host_jobs.sigma[job], 4U);
                std::memcpy(row + 12, &host_jobs.angle[job], 4U);
                std::memcpy(row + 16, &host_jobs.response[job], 4U);
                std::memcpy(row + 20, &host_jobs.bins[job], 4U);
                std::memcpy(row + 24, &host_jobs.batch[job], 4U);
            }
            capture.publish("150_jobs", batch.octave, batch.level, rows, kRowBytes, false, 0);
        }
    }
}

void CudaSiftPipeline::Impl::replayDescriptors(const CudaSiftDescriptorRun& run, std::int32_t width,
                                               std::int32_t height) {
    const std::size_t offset = kDescriptorFloatBytes * run.first;
    const std::size_t bytes = kDescriptorFloatBytes * run.count;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    capture.freeze(capture.downloaded().first(bytes));
    const auto inputs = [&](const char* suffix) {
        const std::array<std::pair<const char*, const CudaDeviceBuffer*>, 4> arrays{{
            {"180_input_x", &device_descriptor_x},
            {"180_input_y", &device_descriptor_y},
            {"180_input_sigma", &device_descriptor_sigma},
            {"180_input_angle", &device_descriptor_angle},
        }};
        for (const auto& [name, buffer] : arrays) {
            capture.download(std::string(name) + suffix, run.octave, run.level, captureSource(*buffer), 0U,
                             4U * run.count, 4U, true, 0);
        }
        captureGradients(std::string("180_input_mag") + suffix, std::string("180_input_ang") + suffix, run.octave,
                         run.level, pixels, true);
    };
    inputs("_before");
    float* descriptors = device_descriptors.as<float>() + kSiftDescriptorDimension * run.first;
    for (std::int32_t m = 1; m <= capture.repetitions(); ++m) {
        cs::buildDescriptorsRootsift(device_descriptor_x.as<const float>(), device_descriptor_y.as<const float>(),
                                     device_descriptor_sigma.as<const float>(),
                                     device_descriptor_angle.as<const float>(), device_grad_mag.as<const float>(),
                                     device_grad_angle.as<const float>(), descriptors, static_cast<int>(run.count),
                                     width, height, parameters.root_sift, capture.histogramSchedule());
        cs::sync_device();
        capture.download("180_batch", run.octave, run.level, captureSource(device_descriptors), offset, bytes,
                         kDescriptorFloatBytes, false, m);
    }
    inputs("_after");
    cs::copy_to_device(descriptors, capture.frozen().data(), bytes);
    capture.download("180_batch", run.octave, run.level, captureSource(device_descriptors), offset, bytes,
                     kDescriptorFloatBytes, false, -1);
}

void CudaSiftPipeline::Impl::describeSelected() {
    const std::size_t selected = host_selected.size();
    RASSERT(selected <= device_descriptors.bytes / kDescriptorFloatBytes &&
                selected <= device_half_descriptors.bytes / kDescriptorHalfBytes &&
                selected <= device_descriptor_x.bytes / sizeof(float),
            selected, device_descriptors.bytes, device_half_descriptors.bytes, device_descriptor_x.bytes);
    cs::memset_device(device_descriptors.ptr, 0, kDescriptorFloatBytes * selected);
    const std::vector<CudaSiftDescriptorRun> runs = sortCudaSiftSelectedJobs(host_selected, host_pyramid.size());
    if (capture.enabled()) {
        constexpr std::size_t kRowBytes = 24U;
        const std::span<std::byte> rows = capture.rows(selected, kRowBytes);
        for (std::size_t i = 0; i < selected; ++i) {
            std::byte* row = rows.data() + kRowBytes * i;
            std::memcpy(row + 0, &host_selected.x[i], 4U);
            std::memcpy(row + 4, &host_selected.y[i], 4U);
            std::memcpy(row + 8, &host_selected.sigma[i], 4U);
            std::memcpy(row + 12, &host_selected.angle[i], 4U);
            std::memcpy(row + 16, &host_selected.response[i], 4U);
            std::memcpy(row + 20, &host_selected.batch[i], 4U);
        }
        capture.publish("170_selected", -1, -1, rows, kRowBytes, false, 0);
    }
    for (const CudaSiftDescriptorRun& run : runs) {
        RASSERT(run.octave >= 0 && static_cast<std::size_t>(run.octave) < host_pyramid.size(), run.octave,
                host_pyramid.size());
        const std::int32_t ow = capture.width() >> run.octave;
        const std::int32_t oh = capture.height() >> run.octave;
        OctaveBuffers& octave = host_pyramid[static_cast<std::size_t>(run.octave)];
        cs::computeGradients(octave.gss[static_cast<std::size_t>(run.level + 1)].as<const float>(),
                             device_grad_mag.as<float>(), device_grad_angle.as<float>(), ow, oh);
        cs::copy_to_device(device_descriptor_x.ptr, &host_selected.x[run.first], 4U * run.count);
        cs::copy_to_device(device_descriptor_y.ptr, &host_selected.y[run.first], 4U * run.count);
        cs::copy_to_device(device_descriptor_sigma.ptr, &host_selected.sigma[run.first], 4U * run.count);
        cs::copy_to_device(device_descriptor_angle.ptr, &host_selected.angle[run.first], 4U * run.count);
        cs::buildDescriptorsRootsift(device_descriptor_x.as<const float>(), device_descriptor_y.as<const float>(),
                                     device_descriptor_sigma.as<const float>(),
                                     device_descriptor_angle.as<const float>(), device_grad_mag.as<const float>(),
                                     device_grad_angle.as<const float>(),
                                     device_descriptors.as<float>() + kSiftDescriptorDimension * run.first,
                                     static_cast<int>(run.count), ow, oh, parameters.root_sift, policy.histogram);
        cs::sync_device();
        if (capture.enabled()) {
            capture.download("180_batch", run.octave, run.level, captureSource(device_descriptors),
                             kDescriptorFloatBytes * run.first, kDescriptorFloatBytes * run.count,
                             kDescriptorFloatBytes, false, 0);
            if (capture.repetitions() > 0) {
                replayDescriptors(run, ow, oh);
            }
        }
    }
    if (capture.enabled()) {
        capture.download("180_descriptors", -1, -1, captureSource(device_descriptors), 0U,
                         kDescriptorFloatBytes * selected, kDescriptorFloatBytes, false, 0);
    }

    cs::packDescriptorsFp16(device_descriptors.as<const float>(), device_half_descriptors.as<std::uint16_t>(),
                            static_cast<int>(selected), static_cast<int>(kSiftDescriptorDimension));
    cs::sync_device();
    if (host_half_descriptors.size() < kSiftDescriptorDimension * selected) {
        host_half_descriptors.resize(kSiftDescriptorDimension * selected);
    }
    cs::copy_to_host(host_half_descriptors.data(), device_half_descriptors.ptr, kDescriptorHalfBytes * selected);
    if (capture.enabled()) {
        capture.publish("190_fp16", -1, -1, bytesOf(host_half_descriptors.data(), kSiftDescriptorDimension * selected),
                        kDescriptorHalfBytes, false, 0);
    }
}

SiftDetectionResult CudaSiftPipeline::run(const base::image::Image& image, SiftDetectionRegion region) {
    Impl& s = *impl_;
    SiftDetectionResult result;
    RASSERT(s.initialized, "SIFT pipeline must be initialized before run");
    RASSERT(s.preallocated, "SIFT pipeline must be preallocated before run");
    RASSERT(!image.empty(), "SIFT input image must not be empty");
    RASSERT(image.width() > 0U && image.height() > 0U, "SIFT input image size must be positive", image.width(),
            image.height());
    RASSERT(image.width() <= s.max_width && image.height() <= s.max_height,
            "SIFT input image exceeds preallocated workspace", image.width(), image.height(), s.max_width,
            s.max_height);
    RASSERT(image.format() == base::image::PixelFormat::Gray8 || image.format() == base::image::PixelFormat::Gray32f,
            "SIFT supports only Gray8 and Gray32f input images", image.format());
    const std::size_t width = image.width();
    const std::size_t height = image.height();
    s.capture.setExtent(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
    s.candidates_total = 0;
    s.refined_count = 0;
    s.job_count = 0;
    s.selected_count = 0;
    s.host_refined_keypoints.clear();
    s.host_jobs.count = 0;
    s.host_selected.clear();

    // 010: the float image, values 0 ... 255.
    if (image.format() == base::image::PixelFormat::Gray32f) {
        cs::copy_to_device(s.device_gray_f32.ptr, image.data(), 4U * width * height);
    } else {
        cs::copy_to_device(s.device_input_u8.ptr, image.data(), width * height);
        cs::grayU8ToF32(s.device_input_u8.as<const std::uint8_t>(), s.device_gray_f32.as<float>(),
                        static_cast<int>(width), static_cast<int>(height), static_cast<int>(width));
    }

    // 060: Gaussian and DoG levels (DoG levels released by the last run's
    // workspace growth are allocated again here).
    s.ensurePyramidForImage(width, height);
    s.buildPyramid(width, height);

    // 070, 080: flags and per-level candidate counts.
    std::vector<LevelCounts> level_counts;
    const std::vector<FlagLevel> flag_levels = s.detectAndCount(level_counts);
    s.growCandidateWorkspace(level_counts);

    // 090 - 120: one flag level at a time through one candidate workspace.
    for (std::size_t i = 0; i < flag_levels.size(); ++i) {
        s.refineLevel(flag_levels[i], level_counts[i], height);
    }
    s.refined_count = static_cast<std::int32_t>(s.host_refined_keypoints.size());

    // 130 - 150: orientations and oriented jobs per (octave, level).
    s.orientBatches();
    s.host_jobs.dropIgnored(region);
    RASSERT(s.host_jobs.count <= static_cast<std::size_t>(std::numeric_limits<int>::max()), s.host_jobs.count);
    s.job_count = static_cast<std::int32_t>(s.host_jobs.count);

    // 160, 170: the keypoint budget, people first.
    CudaSiftPeopleQuota quota;
    const std::vector<std::size_t> selected =
        selectCudaSiftJobs(s.host_jobs, s.parameters, width, height, region, quota);
    if (region.priority_membership != nullptr) {
        printLine(cudaSiftPeopleFirstQuotaLine(width, height, region, quota));
    }
    for (const std::size_t job : selected) {
        s.host_selected.append(s.host_jobs, job);
    }
    s.selected_count = static_cast<std::int32_t>(s.host_selected.size());

    // 180, 190: descriptors of the selection, packed to fp16.
    if (s.selected_count > 0) {
        s.describeSelected();
        result.first.reserve(s.host_selected.size());
        result.second.reserve(s.host_selected.size());
        for (std::size_t j = 0; j < s.host_selected.size(); ++j) {
            result.first.push_back(cudaSiftKeypointOfJob(s.host_selected.x[j], s.host_selected.y[j],
                                                         s.host_selected.sigma[j], s.host_selected.angle[j],
                                                         s.host_selected.response[j], s.host_selected.batch[j]));
            SiftDescriptorRow row;
            std::memcpy(row.data(), &s.host_half_descriptors[kSiftDescriptorDimension * j], kDescriptorHalfBytes);
            result.second.push_back(row);
        }
    }
    RASSERT(result.first.size() == result.second.size(), "SIFT keypoint and descriptor counts must match before return",
            result.first.size(), result.second.size());

    CudaSiftHighwater highwater;
    highwater.candidates_total = s.candidates_total;
    highwater.candidate_level_capacity = s.device_candidates.bytes / sizeof(Candidate);
    highwater.refined = s.refined_count;
    highwater.refined_capacity = s.device_refined_float_records.bytes / sizeof(RefinedRecord);
    highwater.oriented_jobs = s.job_count;
    highwater.job_capacity = s.device_job_x.bytes / sizeof(float);
    highwater.selected_jobs = s.selected_count;
    highwater.final_keypoints = result.first.size();
    printLine(cudaSiftHighwaterLine(highwater));
    return result;
}

}  // namespace kestrivan::algorithms
