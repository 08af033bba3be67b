#include "algorithms/keypoints_detector/vulkan_sift_pipeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/sift_blur_weights.h"
#include "algorithms/keypoints_detector/sift_row_offsets.h"
#include "algorithms/keypoints_detector/sift_scale_space.h"
#include "algorithms/keypoints_detector/sift_execution_policy.h"
#include "algorithms/keypoints_detector/sift_kernel_contract.h"
#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "algorithms/keypoints_detector/sift_math/sift_fp16.h"
#include "algorithms/keypoints_detector/sift_stable_emission.h"
#include "algorithms/keypoints_detector/sift_stage_observer.h"
#include "algorithms/keypoints_detector/vulkan_sift_final_selection.h"
#include "algorithms/keypoints_detector/vulkan_sift_stage_statistics.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"
#include "kestrivan_keypoints_detector_vk_programs.h"

namespace kestrivan::algorithms {

namespace sift_contract = keypoints_detector::sift_contract;
using keypoints_detector::kernel_contract::Input;
using keypoints_detector::kernel_contract::StableCompactParameters;
using keypoints_detector::kSiftBaseBlurSigma;
using keypoints_detector::kSiftRefineBaseSigma;
using keypoints_detector::siftLevelBlurSigma;

namespace {

using FloatBuffer = gpu::shared_device_buffer_typed<float>;
using IntBuffer = gpu::shared_device_buffer_typed<std::int32_t>;
using UintBuffer = gpu::shared_device_buffer_typed<std::uint32_t>;
using ByteBuffer = gpu::shared_device_buffer_typed<std::uint8_t>;

// Largest element index the programs address with 32-bit invocation ids.
constexpr std::size_t kMaximumKernelIndex = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
constexpr std::size_t kMaximumGroupsPerRow = 65535;
constexpr int kRefinedFields = sift_contract::kRefinedKeypointFieldCount;
constexpr int kBlGaussLevels = 6;
constexpr int kDogLevels = 5;
constexpr int kJobFields = 7;
constexpr float kRadiansToDegrees = 57.29578F;

gpu::WorkSize invocations(std::size_t group_size, std::size_t count) {
    return gpu::WorkSize1DTo2D(group_size, count, kMaximumGroupsPerRow);
}

gpu::WorkSize groupPerItem(std::size_t group_size, std::size_t items) {
    return gpu::WorkSize1DTo2D(group_size, items * group_size, kMaximumGroupsPerRow);
}

struct GrayParams {
    std::int32_t width, height, stride_bytes, count;
};
struct DownsampleParams {
    std::int32_t width, height, pitch_bytes, count;
};
struct BlurParams {
    std::int32_t radius, width, height, pitch_bytes, second_pitch_bytes, count;
};
struct CountParams {
    std::int32_t count;
};
struct FlagParams {
    float threshold;
    std::int32_t width, height, pitch_bytes, count;
};
struct RowParams {
    std::int32_t width, height, count;
};
struct RefineParams {
    std::int32_t width, height, count, layer;
    float coordinate_scale, base_sigma, edge_ratio, contrast_threshold;
};
struct FourInts {
    std::int32_t a, b, c, d;
};
struct DescriptorParams {
    std::int32_t count, width, height, rootsift, schedule;
};

// Exclusive prefix offsets of row counts read back from the device; counts
// that do not add up to the total the device also reported fail the run.
std::vector<std::int32_t> rowOffsets(const std::vector<std::int32_t>& counts, std::int32_t total) {
    std::vector<std::int32_t> offsets(counts.size());
    siftExclusiveRowOffsets(counts, offsets, total);
    return offsets;
}

std::span<const std::byte> bytesOf(const void* data, std::size_t bytes) {
    return {static_cast<const std::byte*>(data), bytes};
}

}  // namespace

int vulkanSiftOctaveCount(std::size_t min_side) {
    int halvings = 0;
    for (std::size_t m = min_side; m > 31U; m /= 2U) {
        ++halvings;
    }
    return std::max(halvings - 1, 1);
}

void requireSiftStorageBufferRange(const char* buffer, std::size_t payload_bytes,
                                   std::uint64_t max_storage_buffer_range, bool guards) {
    std::uint64_t bound_bytes = payload_bytes;
    if (guards) {
        bound_bytes += payload_bytes <= 256U ? 64U : gpu::GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES;
    }
    RASSERT(bound_bytes <= max_storage_buffer_range,
            "Vulkan SIFT buffer exceeds the device's maxStorageBufferRange; detect a smaller image or fewer "
            "keypoints",
            buffer, bound_bytes, max_storage_buffer_range);
}

struct VulkanSiftPipeline::Impl {
    SiftDetectorConfig config;
    bool initialized = false;
    bool preallocated = false;
    SiftExecutionPolicy policy;
    SiftStableEmissionPlan stable_plan;
    SiftStageCapture capture;
    std::uint64_t max_width = 0;
    std::uint64_t max_height = 0;
    gpu::Context* context = nullptr;
    std::shared_ptr<gpu::Context> context_ref;

    ByteBuffer input;
    FloatBuffer gray;
    FloatBuffer placeholder_refined;
    FloatBuffer placeholder_compact;
    IntBuffer stable_tile_counts;
    IntBuffer stable_tile_offsets;
    std::vector<std::int32_t> host_stable_counts;
    std::vector<std::int32_t> host_stable_offsets;

    avk2::KernelSource prepare_gray{avk2::programs::program_010_prepare_gray_f32_comp};
    avk2::KernelSource downsample{avk2::programs::program_030_downsample_octave_base_comp};
    avk2::KernelSource blur_horizontal{avk2::programs::program_040_gaussian_blur_horizontal_comp};
    avk2::KernelSource blur_vertical{avk2::programs::program_050_gaussian_blur_vertical_comp};
    avk2::KernelSource build_dog{avk2::programs::program_060_build_dog_comp};
    avk2::KernelSource detect_flags{avk2::programs::program_070_detect_extrema_flags_comp};
    avk2::KernelSource count_candidates{avk2::programs::program_080_count_candidates_rows_comp};
    avk2::KernelSource stable_counts{avk2::programs::program_085_stable_compact_tile_counts_comp};
    avk2::KernelSource scatter_candidates{avk2::programs::program_090_scatter_candidates_rows_comp};
    avk2::KernelSource stable_scatter{avk2::programs::program_095_stable_compact_scatter_comp};
    avk2::KernelSource refine{avk2::programs::program_100_refine_keypoints_comp};
    avk2::KernelSource count_refined{avk2::programs::program_110_count_refined_rows_comp};
    avk2::KernelSource scatter_refined{avk2::programs::program_120_scatter_refined_keypoints_comp};
    avk2::KernelSource gradients{avk2::programs::program_130_compute_gradients_comp};
    avk2::KernelSource orientations{avk2::programs::program_140_assign_orientations_comp};
    avk2::KernelSource score_jobs{avk2::programs::program_150_score_and_bin_oriented_jobs_comp};
    avk2::KernelSource descriptors_rootsift{avk2::programs::program_180_build_descriptors_rootsift_comp};
    avk2::KernelSource descriptors_fixed{avk2::programs::program_180_build_descriptors_fixed_comp};

    void releaseBuffers() {
        input.reset();
        gray.reset();
        placeholder_refined.reset();
        placeholder_compact.reset();
        stable_tile_counts.reset();
        stable_tile_offsets.reset();
    }

    std::uint64_t storageRange() const { return context->vk()->device().max_storage_buffer_range; }

    // Sizes a buffer to `count` elements (at least one, so that it can be
    // bound) after checking that its binding fits the device.
    template <typename T>
    void sized(gpu::shared_device_buffer_typed<T>& buffer, std::size_t count, const char* name) const {
        const std::size_t n = std::max<std::size_t>(count, 1U);
        requireSiftStorageBufferRange(name, gpu::shared_device_buffer_typed<T>::checkedByteCount(n), storageRange(),
                                      context->isMemoryGuardsEnabled());
        buffer.resizeN(n);
    }

    void finishLaunches() const { context->vk()->flushPendingLaunches(); }

    template <typename T>
    std::vector<T> readBack(const gpu::shared_device_buffer_typed<T>& buffer, std::size_t count) const {
        finishLaunches();
        std::vector<T> values(count);
        if (count > 0U) {
            buffer.readN(values.data(), count);
        }
        return values;
    }

    template <typename T>
    SiftCaptureDeviceSource captureSource(const gpu::shared_device_buffer_typed<T>& buffer) const {
        return {buffer.size(), [this, &buffer](std::size_t offset, std::byte* host, std::size_t bytes) {
                    finishLaunches();
                    buffer.read(host, bytes, static_cast<std::ptrdiff_t>(offset));
                }};
    }

    void blur(const FloatBuffer& src, FloatBuffer& dst, FloatBuffer& temporary, FloatBuffer& weights_buffer,
              float sigma, int w, int h) {
        const std::vector<float> weights = keypoints_detector::siftGaussianBlurWeights(sigma);
        RASSERT(weights.size() <= keypoints_detector::kMaximumBlurWeights, weights.size(), sigma);
        const int radius = static_cast<int>(weights.size() / 2U);
        sized(weights_buffer, weights.size(), "blur_weights");
        weights_buffer.writeN(weights.data(), weights.size());
        const BlurParams params{radius, w, h, 4 * w, 4 * w, w * h};
        const auto n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        blur_horizontal.exec(avk2::PushConstant(params), invocations(256, n), src, temporary, weights_buffer);
        blur_vertical.exec(avk2::PushConstant(params), invocations(256, n), temporary, dst, weights_buffer);
    }

    // Order-preserving compaction of flags (candidates) or refined records.
    void stableScatterRun(const StableCompactParameters& params, std::int32_t expected, UintBuffer& flags,
                          FloatBuffer& refined, IntBuffer& candidates, FloatBuffer& compact) {
        RASSERT((params.input == Input::Flags || params.input == Input::Refined) && params.count > 0 &&
                    params.width > 0 && params.height > 0 &&
                    static_cast<std::size_t>(params.count) <= stable_plan.maximumInputSlots,
                params.count, params.width, params.height, stable_plan.maximumInputSlots);
        const std::size_t tiles = siftCompactTiles(static_cast<std::size_t>(params.count));
        RASSERT(tiles <= host_stable_counts.size() && tiles <= host_stable_offsets.size() &&
                    tiles <= stable_tile_counts.number() && tiles <= stable_tile_offsets.number() && expected >= 0 &&
                    expected <= params.count &&
                    (params.input == Input::Flags
                         ? static_cast<std::size_t>(params.count) <=
                                   static_cast<std::size_t>(params.width) * params.height &&
                               flags.number() >= static_cast<std::size_t>(params.count) &&
                               candidates.number() >= static_cast<std::size_t>(expected) *
                                                          sift_contract::kPackedCandidateFieldCount
                         : refined.number() >= static_cast<std::size_t>(params.count) *
                                                   sift_contract::kRefinedKeypointFieldCount &&
                               compact.number() >= static_cast<std::size_t>(expected) *
                                                       sift_contract::kRefinedKeypointFieldCount),
                tiles, expected, params.count);
        const auto count = static_cast<std::size_t>(params.count);
        const bool flag_mode = params.input == Input::Flags;
        FloatBuffer& refined_slot = flag_mode ? placeholder_refined : refined;
        FloatBuffer& compact_slot = flag_mode ? placeholder_compact : compact;
        stable_counts.exec(avk2::PushConstant(params), invocations(256, count), flags, refined_slot,
                           stable_tile_counts);
        finishLaunches();
        stable_tile_counts.readN(host_stable_counts.data(), tiles);
        buildSiftStableTileOffsets(std::span<const std::int32_t>(host_stable_counts.data(), tiles),
                                   std::span<std::int32_t>(host_stable_offsets.data(), tiles), count, expected);
        stable_tile_offsets.writeN(host_stable_offsets.data(), tiles);
        stable_scatter.exec(avk2::PushConstant(params), invocations(256, count), flags, refined_slot,
                            stable_tile_offsets, candidates, compact_slot);
    }
};

VulkanSiftPipeline::VulkanSiftPipeline() : impl_(std::make_unique<Impl>()) {}

VulkanSiftPipeline::~VulkanSiftPipeline() {
    if (!impl_ || !impl_->context_ref) {
        return;
    }
    // Buffers are released through the thread's active context, which must
    // be the one they were made on.
    try {
        const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
        const gpu::Context active;
        const bool other_active = active.isActive() && active.data() != impl_->context->data();
        if (other_active) {
            impl_->context->switchTo();
        } else {
            impl_->context->activate();
        }
        impl_->releaseBuffers();
        if (other_active) {
            gpu::Context::clearActive();
            avk2::acquireSharedVulkanContext();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ERROR [vulkan-sift]: release failed: %s\n", error.what());
    }
}

void VulkanSiftPipeline::configure(const SiftDetectorConfig& config) {
    impl_->config = config;
    ensureContext();
}

void VulkanSiftPipeline::ensureContext() {
    Impl& d = *impl_;
    if (d.context_ref) {
        d.context->activate();
        return;
    }
    const avk2::SelectedVulkanContext& selected = avk2::acquireSharedVulkanContext();
    gpu::Context* const context = selected.context.get();
    RASSERT(context != nullptr, "VulkanSiftPipeline: shared Vulkan context is null");
    d.context_ref = selected.context;
    d.context = context;
    d.context->activate();
    d.initialized = true;
}

void VulkanSiftPipeline::preallocate(std::size_t max_width, std::size_t max_height) {
    ensureContext();
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
    Impl& d = *impl_;
    d.context->activate();
    const std::size_t max_w = max_width;
    const std::size_t max_h = max_height;
    RASSERT(max_w > 0U && max_h > 0U && max_w <= kMaximumKernelIndex / 2U && max_h <= kMaximumKernelIndex / 2U &&
                max_w <= std::numeric_limits<std::size_t>::max() / max_h,
            max_w, max_h);
    const std::size_t max_pixels = max_w * max_h;
    RASSERT(max_pixels <= kMaximumKernelIndex / 4U && impl_->config.max_keypoints > 0 &&
                impl_->config.keypoints_per_megapixel > 0,
            max_pixels, impl_->config.max_keypoints, impl_->config.keypoints_per_megapixel);
    // Until everything is sized again no image may run.
    d.preallocated = false;

    d.policy = resolveSiftExecutionPolicy(d.config.execution_profile, d.config.diagnostic_emission);
    const std::string policy_line = siftExecutionPolicyLine("vulkan", d.policy, " orientation=sequential_native");
    std::fwrite(policy_line.data(), 1, policy_line.size(), stdout);
    std::fflush(stdout);
    d.stable_plan = planSiftStableEmission(d.policy, max_w, max_h);

    // Every persistent buffer must be bindable before any is touched.
    const std::uint64_t range = d.storageRange();
    const bool guards = d.context->isMemoryGuardsEnabled();
    requireSiftStorageBufferRange("input", max_pixels, range, guards);
    requireSiftStorageBufferRange("gray", 4U * max_pixels, range, guards);
    requireSiftStorageBufferRange("stable_tile_counts", 4U * d.stable_plan.maximumTiles, range, guards);

    d.capture = SiftStageCapture(d.config.observer, static_cast<std::int32_t>(std::min(max_w, kMaximumKernelIndex)),
                                 static_cast<std::int32_t>(std::min(max_h, kMaximumKernelIndex)));
    d.max_width = max_w;
    d.max_height = max_h;
    d.stable_tile_counts = IntBuffer();
    d.stable_tile_offsets = IntBuffer();
    const auto tiles = static_cast<std::size_t>(d.stable_plan.maximumTiles);
    d.host_stable_counts.assign(tiles, 0);
    d.host_stable_offsets.assign(tiles, 0);
    if (tiles > 0U) {
        d.sized(d.stable_tile_counts, tiles, "stable_tile_counts");
        d.sized(d.stable_tile_offsets, tiles, "stable_tile_offsets");
        const std::string plan_line = siftEmissionPlanLine("vulkan", d.stable_plan, d.policy.histogram);
        std::fwrite(plan_line.data(), 1, plan_line.size(), stdout);
        std::fflush(stdout);
    }
    d.sized(d.input, max_pixels, "input");
    d.sized(d.gray, max_pixels, "gray");
    d.sized(d.placeholder_refined, 1U, "placeholder_refined");
    d.sized(d.placeholder_compact, 1U, "placeholder_compact");
    d.preallocated = true;
}

SiftDetectionResult VulkanSiftPipeline::run(const base::image::Image& image, SiftDetectionRegion region) {
    ensureContext();
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
    Impl& d = *impl_;
    d.context->activate();
    RASSERT(d.initialized, "VulkanSiftPipeline not initialized");
    RASSERT(d.preallocated, "VulkanSiftPipeline not preallocated");
    RASSERT(image.width() <= d.max_width && image.height() <= d.max_height &&
                image.width() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                image.height() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            image.width(), image.height(), d.max_width, d.max_height);
    const int width = static_cast<int>(image.width());
    const int height = static_cast<int>(image.height());
    RASSERT(width > 0 && height > 0, "Input image must have positive dimensions", width, height);
    RASSERT(static_cast<std::size_t>(width) <= d.max_width && static_cast<std::size_t>(height) <= d.max_height,
            "Input image exceeds preallocated workspace", width, height, d.max_width, d.max_height);
    // The input is read as one byte per pixel, rows back to back.
    RASSERT(image.format() == base::image::PixelFormat::Gray8, "VulkanSiftPipeline reads Gray8 images",
            image.format());
    const int W = width;
    const int H = height;

    const char* const dump_env = std::getenv(kVulkanSiftStageDumpEnv);
    const std::string dump_path = dump_env != nullptr ? std::string(dump_env) : std::string();
    const bool dump = !dump_path.empty();
    const char* const gradient_parity_env = std::getenv(kVulkanSiftGradientParityEnv);
    RASSERT(gradient_parity_env == nullptr || std::strcmp(gradient_parity_env, "0") == 0 ||
                std::strcmp(gradient_parity_env, "1") == 0,
            gradient_parity_env);
    const bool gradient_plus_one = gradient_parity_env != nullptr && std::strcmp(gradient_parity_env, "1") == 0;
    std::printf("[vulkan-sift] gradient_gss_policy=%s source=%s\n",
                gradient_plus_one ? "cuda_parity_fl_plus_1" : "compatibility_fl",
                gradient_parity_env == nullptr ? "default" : "environment");
    std::fflush(stdout);
    d.capture.setExtent(W, H);

    const std::size_t pixels = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    d.input.writeN(image.data(), pixels);
    d.prepare_gray.exec(avk2::PushConstant(GrayParams{W, H, W, W * H}), invocations(256, pixels), d.input, d.gray);

    const int octaves = vulkanSiftOctaveCount(static_cast<std::size_t>(std::min(W, H)));

    FloatBuffer base;
    FloatBuffer temporary;
    FloatBuffer weights;
    std::array<FloatBuffer, kBlGaussLevels> G;
    std::array<FloatBuffer, kDogLevels> D;
    d.sized(base, pixels, "octave_base");
    base.write(d.gray, pixels * sizeof(float));
    d.sized(temporary, pixels, "blur_temporary");

    SiftDetectionResult detected;

    int w = W;
    int h = H;
    for (int o = 0; o < octaves; ++o) {
        const auto level_pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        const float s = std::ldexp(1.0F, o);
        for (FloatBuffer& level : G) {
            d.sized(level, level_pixels, "gaussian_level");
        }
        for (FloatBuffer& level : D) {
            d.sized(level, level_pixels, "dog_level");
        }
        if (o == 0) {
            d.blur(base, G[0], temporary, weights, kSiftBaseBlurSigma, w, h);
        } else {
            G[0].write(base, level_pixels * sizeof(float));
        }
        for (int i = 0; i < kBlGaussLevels - 1; ++i) {
            const float sigma = siftLevelBlurSigma(i + 1);
            d.blur(G[i], G[i + 1], temporary, weights, sigma, w, h);
        }
        for (int i = 0; i < kDogLevels; ++i) {
            d.build_dog.exec(avk2::PushConstant(CountParams{w * h}), invocations(256, level_pixels), G[i], G[i + 1],
                             D[i]);
        }

        for (int l = 0; l < 3; ++l) {
            // Flags of the level's extrema.
            UintBuffer flags;
            d.sized(flags, level_pixels, "flags");
            d.detect_flags.exec(avk2::PushConstant(FlagParams{d.config.contrast_threshold, w, h, 4 * w, w * h}),
                                invocations(256, level_pixels), D[l], D[l + 1], D[l + 2], flags);
            d.capture.download("070_flags", o, l, d.captureSource(flags), 0U, level_pixels * 4U, 4U, true, 0);

            IntBuffer row_counts;
            IntBuffer total;
            d.sized(row_counts, static_cast<std::size_t>(h), "candidate_row_counts");
            d.sized(total, 1U, "candidate_total");
            row_counts.fill(0);
            total.fill(0);
            d.count_candidates.exec(avk2::PushConstant(RowParams{w, h, w * h}), invocations(256, level_pixels),
                                    flags, row_counts, total);
            const std::int32_t total_candidates_080 = d.readBack(total, 1U)[0];
            RASSERT(total_candidates_080 >= 0 &&
                        total_candidates_080 <= std::numeric_limits<int>::max() / kRefinedFields,
                    total_candidates_080);
            if (total_candidates_080 == 0) {
                continue;
            }
            const std::int32_t n_c = total_candidates_080;
            const auto nc = static_cast<std::size_t>(n_c);
            {
                const std::vector<std::int32_t> cursors =
                    rowOffsets(d.readBack(row_counts, static_cast<std::size_t>(h)), n_c);
                row_counts.writeN(cursors.data(), cursors.size());
            }
            IntBuffer candidates;
            d.sized(candidates, 3U * nc, "candidates");
            FloatBuffer refined;
            d.sized(refined, static_cast<std::size_t>(kRefinedFields) * nc, "refined");
            if (d.policy.emission == SiftEmissionOrder::StableSourceRaster) {
                d.stableScatterRun({w * h, w, h, Input::Flags}, n_c, flags, refined, candidates, d.placeholder_compact);
            } else {
                d.scatter_candidates.exec(avk2::PushConstant(RowParams{w, h, w * h}), invocations(256, level_pixels),
                                          flags, row_counts, candidates);
            }
            d.capture.download("090_candidates", o, l, d.captureSource(candidates), 0U, 12U * nc, 12U, false, 0);
            if (dump) {
                const std::vector<std::int32_t> raw = d.readBack(candidates, 3U * nc);
                std::vector<SiftStagePoint> points;
                for (std::int32_t k = 0; k < n_c; ++k) {
                    const std::int32_t x = raw[3U * static_cast<std::size_t>(k)];
                    const std::int32_t y = raw[3U * static_cast<std::size_t>(k) + 1U];
                    if (x >= 0 && y >= 0) {
                        points.push_back({static_cast<float>(x) * s, static_cast<float>(y) * s,
                                          std::numeric_limits<float>::quiet_NaN(),
                                          std::numeric_limits<float>::quiet_NaN()});
                    }
                }
                appendVulkanSiftStageStatistics(dump_path, W, H, o, l, "090_candidates_image_space", points);
            }

            d.refine.exec(avk2::PushConstant(RefineParams{w, h, n_c, l, s, kSiftRefineBaseSigma, d.config.edge_threshold,
                                                          d.config.contrast_threshold}),
                          invocations(128, nc), G[0], G[1], G[2], G[3], G[4], candidates,
                          refined);
            d.capture.download("100_refined", o, l, d.captureSource(refined), 0U, 24U * nc, 24U, false, 0);
            if (dump) {
                const std::vector<float> raw = d.readBack(refined, static_cast<std::size_t>(kRefinedFields) * nc);
                std::vector<SiftStagePoint> points;
                for (std::int32_t k = 0; k < n_c; ++k) {
                    const float* record = &raw[static_cast<std::size_t>(kRefinedFields) * k];
                    if (record[5] >= keypoints_detector::kernel_contract::kValidRecordThreshold) {
                        points.push_back({record[0], record[1], record[2], record[4]});
                    }
                }
                appendVulkanSiftStageStatistics(dump_path, W, H, o, l, "100_refined_image_space", points);
            }

            // Refined records carry input-image rows: count them per row of
            // the input image.
            IntBuffer refined_rows;
            IntBuffer refined_total;
            d.sized(refined_rows, static_cast<std::size_t>(H), "refined_row_counts");
            d.sized(refined_total, 1U, "refined_total");
            refined_rows.fill(0);
            refined_total.fill(0);
            d.count_refined.exec(avk2::PushConstant(FourInts{n_c, H, 0, 0}),
                                 invocations(256, nc), refined, refined_rows, refined_total);
            const std::int32_t total_refined_110 = d.readBack(refined_total, 1U)[0];
            RASSERT(total_refined_110 >= 0 && total_refined_110 <= total_candidates_080, total_refined_110,
                    total_candidates_080);
            if (total_refined_110 == 0) {
                continue;
            }
            const std::int32_t n_r = total_refined_110;
            {
                const std::vector<std::int32_t> cursors =
                    rowOffsets(d.readBack(refined_rows, static_cast<std::size_t>(H)), n_r);
                refined_rows.writeN(cursors.data(), cursors.size());
            }
            FloatBuffer compact;
            d.sized(compact, static_cast<std::size_t>(kRefinedFields) * static_cast<std::size_t>(n_r), "compact");
            if (d.policy.emission == SiftEmissionOrder::StableSourceRaster) {
                d.stableScatterRun({n_c, w, H, Input::Refined}, n_r, flags, refined, candidates, compact);
            } else {
                d.scatter_refined.exec(avk2::PushConstant(FourInts{n_c, H, 0, 0}),
                                       invocations(256, nc), refined, refined_rows,
                                       compact);
            }
            const std::vector<float> host_compact =
                d.readBack(compact, static_cast<std::size_t>(kRefinedFields) * static_cast<std::size_t>(n_r));
            if (d.capture.enabled()) {
                d.capture.publish("120_compact", o, l, bytesOf(host_compact.data(), host_compact.size() * 4U), 24U,
                                  false, 0);
            }
            if (dump) {
                std::vector<SiftStagePoint> points;
                for (std::int32_t k = 0; k < n_r; ++k) {
                    const float* record = &host_compact[static_cast<std::size_t>(kRefinedFields) * k];
                    points.push_back({record[0], record[1], record[2], record[4]});
                }
                appendVulkanSiftStageStatistics(dump_path, W, H, o, l, "120_refined_compact_image_space", points);
            }

            // Gradients of the level's Gaussian image.
            const int gradient_gss_level = gradient_plus_one ? l + 1 : l;
            RASSERT(gradient_gss_level >= 0 && gradient_gss_level < kBlGaussLevels, gradient_gss_level);
            FloatBuffer magnitude;
            FloatBuffer angle;
            d.sized(magnitude, level_pixels, "gradient_magnitude");
            d.sized(angle, level_pixels, "gradient_angle");
            d.gradients.exec(avk2::PushConstant(FourInts{w, h, 0, 0}), invocations(256, level_pixels),
                             G[gradient_gss_level], magnitude, angle);
            d.capture.download("130_magnitudes", o, l, d.captureSource(magnitude), 0U, level_pixels * 4U, 4U, true, 0);
            d.capture.download("130_angles", o, l, d.captureSource(angle), 0U, level_pixels * 4U, 4U, true, 0);

            // Orientations, one invocation per keypoint, in octave pixels.
            const auto nr = static_cast<std::size_t>(n_r);
            std::vector<float> keypoint_input(4U * nr);
            for (std::size_t k = 0; k < nr; ++k) {
                const float* record = &host_compact[static_cast<std::size_t>(kRefinedFields) * k];
                keypoint_input[4U * k] = record[0] / s;
                keypoint_input[4U * k + 1U] = record[1] / s;
                keypoint_input[4U * k + 2U] = record[2] / s;
                keypoint_input[4U * k + 3U] = record[4];
            }
            FloatBuffer keypoints;
            UintBuffer orientation_counts;
            FloatBuffer orientation_angles;
            d.sized(keypoints, 4U * nr, "orientation_keypoints");
            d.sized(orientation_counts, nr, "orientation_counts");
            d.sized(orientation_angles, 4U * nr, "orientation_angles");
            keypoints.writeN(keypoint_input.data(), keypoint_input.size());
            const auto launch_orientations = [&] {
                d.orientations.exec(avk2::PushConstant(FourInts{w, h, n_r, 0}), groupPerItem(1, nr), keypoints,
                                    magnitude, angle, orientation_counts, orientation_angles);
            };
            launch_orientations();
            if (d.capture.enabled()) {
                // Rows of x, y, sigma, response, the count and four angles.
                const auto publish_oriented = [&](std::int32_t repetition) {
                    const std::vector<std::uint32_t> counts = d.readBack(orientation_counts, nr);
                    const std::vector<float> angles = d.readBack(orientation_angles, 4U * nr);
                    std::span<std::byte> rows = d.capture.rows(nr, 36U);
                    for (std::size_t k = 0; k < nr; ++k) {
                        std::byte* row = rows.data() + 36U * k;
                        std::memcpy(row, &keypoint_input[4U * k], 16U);
                        std::memcpy(row + 16U, &counts[k], 4U);
                        std::memcpy(row + 20U, &angles[4U * k], 16U);
                    }
                    d.capture.publish("140_oriented", o, l, rows, 36U, false, repetition);
                    return std::make_pair(counts, angles);
                };
                const auto normal = publish_oriented(0);
                if (d.capture.repetitions() > 0) {
                    const auto inputs = [&](const char* suffix) {
                        d.capture.download(std::string("140_input_kp") + suffix, o, l, d.captureSource(keypoints), 0U,
                                           16U * nr, 16U, true, 0);
                        d.capture.download(std::string("140_input_mag") + suffix, o, l, d.captureSource(magnitude),
                                           0U, level_pixels * 4U, 4U, true, 0);
                        d.capture.download(std::string("140_input_ang") + suffix, o, l, d.captureSource(angle), 0U,
                                           level_pixels * 4U, 4U, true, 0);
                    };
                    inputs("_before");
                    for (std::int32_t m = 1; m <= d.capture.repetitions(); ++m) {
                        launch_orientations();
                        publish_oriented(m);
                    }
                    inputs("_after");
                    orientation_counts.writeN(normal.first.data(), nr);
                    orientation_angles.writeN(normal.second.data(), 4U * nr);
                    publish_oriented(-1);
                }
            }

            // One job slot per keypoint orientation.
            const std::size_t slots = 4U * nr;
            FloatBuffer job_x;
            FloatBuffer job_y;
            FloatBuffer job_sigma;
            FloatBuffer job_angle;
            FloatBuffer job_response;
            UintBuffer job_bin;
            UintBuffer job_high;
            UintBuffer job_low;
            for (FloatBuffer* buffer : {&job_x, &job_y, &job_sigma, &job_angle, &job_response}) {
                d.sized(*buffer, slots, "job_values");
                buffer->fill(0.0F);
            }
            for (UintBuffer* buffer : {&job_bin, &job_high, &job_low}) {
                d.sized(*buffer, slots, "job_keys");
                buffer->fill(0U);
            }
            d.score_jobs.exec(avk2::PushConstant(FourInts{n_r, w, h, 0}), invocations(128, slots), keypoints,
                              orientation_counts, orientation_angles, job_x, job_y, job_sigma, job_angle,
                              job_response, job_bin, job_high, job_low);
            const std::vector<float> jx = d.readBack(job_x, slots);
            const std::vector<float> jy = d.readBack(job_y, slots);
            const std::vector<float> jsigma = d.readBack(job_sigma, slots);
            const std::vector<float> jangle = d.readBack(job_angle, slots);
            const std::vector<float> jresponse = d.readBack(job_response, slots);
            const std::vector<std::uint32_t> jhigh = d.readBack(job_high, slots);
            const std::vector<std::uint32_t> jlow = d.readBack(job_low, slots);
            std::vector<float> job_records;
            job_records.reserve(slots * kJobFields);
            for (std::size_t j = 0; j < slots; ++j) {
                // Every written slot has a non-zero sigma code, so a slot
                // with both words zero was never written.
                if (jhigh[j] == 0U && jlow[j] == 0U) {
                    continue;
                }
                job_records.insert(job_records.end(),
                                   {jx[j], jy[j], jsigma[j], jangle[j] * kRadiansToDegrees, jresponse[j], 0.0F, 1.0F});
            }
            const std::size_t n_j = job_records.size() / kJobFields;
            if (dump) {
                std::vector<SiftStagePoint> points;
                for (std::size_t j = 0; j < n_j; ++j) {
                    const float* job = &job_records[kJobFields * j];
                    points.push_back({job[0] * s, job[1] * s, job[2] * s, job[4]});
                }
                appendVulkanSiftStageStatistics(dump_path, W, H, o, l, "150_oriented_jobs_image_space", points);
            }
            if (n_j == 0U) {
                continue;
            }
            FloatBuffer jobs;
            d.sized(jobs, job_records.size(), "job_records");
            jobs.writeN(job_records.data(), job_records.size());
            if (d.capture.enabled()) {
                d.capture.publish("150_jobs", o, l, bytesOf(job_records.data(), job_records.size() * 4U), 28U, false,
                                  0);
            }

            // Descriptors of every job, one work group each.
            FloatBuffer descriptors;
            d.sized(descriptors, kSiftDescriptorDimension * n_j, "descriptors");
            const auto launch_descriptors = [&](std::int32_t schedule) {
                avk2::KernelSource& program =
                    schedule == kSiftHistogramLanePartitioned ? d.descriptors_fixed : d.descriptors_rootsift;
                program.exec(avk2::PushConstant(DescriptorParams{static_cast<std::int32_t>(n_j), w, h, 1, schedule}),
                             groupPerItem(128, n_j), magnitude, angle, jobs, descriptors);
            };
            launch_descriptors(d.policy.histogram);
            const std::vector<float> host_descriptors = d.readBack(descriptors, kSiftDescriptorDimension * n_j);
            if (d.capture.enabled()) {
                const std::size_t descriptor_bytes = 512U * n_j;
                d.capture.download("180_descriptors", o, l, d.captureSource(descriptors), 0U, descriptor_bytes, 512U,
                                   false, 0);
                if (d.capture.repetitions() > 0) {
                    d.capture.freeze(bytesOf(host_descriptors.data(), descriptor_bytes));
                    const auto inputs = [&](const char* suffix) {
                        d.capture.download(std::string("180_input_jobs") + suffix, o, l, d.captureSource(jobs), 0U,
                                           28U * n_j, 28U, true, 0);
                        d.capture.download(std::string("180_input_mag") + suffix, o, l, d.captureSource(magnitude),
                                           0U, level_pixels * 4U, 4U, true, 0);
                        d.capture.download(std::string("180_input_ang") + suffix, o, l, d.captureSource(angle), 0U,
                                           level_pixels * 4U, 4U, true, 0);
                    };
                    inputs("_before");
                    for (std::int32_t m = 1; m <= d.capture.repetitions(); ++m) {
                        launch_descriptors(d.capture.histogramSchedule());
                        d.capture.download("180_descriptors", o, l, d.captureSource(descriptors), 0U,
                                           descriptor_bytes, 512U, false, m);
                    }
                    inputs("_after");
                    descriptors.write(d.capture.frozen().data(), descriptor_bytes);
                    d.capture.download("180_descriptors", o, l, d.captureSource(descriptors), 0U, descriptor_bytes,
                                       512U, false, -1);
                }
            }

            // Keypoints in input-image pixels, admitted by the region.
            for (std::size_t j = 0; j < n_j; ++j) {
                const float* job = &job_records[kJobFields * j];
                const float X = job[0] * s;
                const float Y = job[1] * s;
                if (!region.allows(X, Y)) {
                    continue;
                }
                SiftKeypoint keypoint;
                keypoint.x = X;
                keypoint.y = Y;
                keypoint.scale = job[2] * s;
                keypoint.orientation = job[3];
                keypoint.response = job[4];
                keypoint.octave = o;
                detected.first.push_back(keypoint);
                SiftDescriptorRow row{};
                const float* values = &host_descriptors[kSiftDescriptorDimension * j];
                for (std::size_t k = 0; k < kSiftDescriptorDimension; ++k) {
                    row[k] = keypoints_detector::sift_math::descriptorValueToHalfFlushed(values[k]);
                }
                detected.second.push_back(row);
            }
        }

        if (o + 1 < octaves) {
            const int next_w = w / 2;
            const int next_h = h / 2;
            const auto next_pixels = static_cast<std::size_t>(next_w) * static_cast<std::size_t>(next_h);
            d.sized(base, next_pixels, "octave_base");
            d.downsample.exec(avk2::PushConstant(DownsampleParams{w, h, 4 * w, next_w * next_h}),
                              invocations(256, next_pixels), G[3], base);
            w = next_w;
            h = next_h;
        }
    }

    // The detector's own limit of this image: a tile never returns more than
    // the detector accepts, and a limit of 0 returns nothing.
    const std::size_t budget = effectiveKeypointLimit(d.config, image.width(), image.height());
    SiftDetectionResult result = selectVulkanSiftKeypoints(vulkanSiftSelectionMode(), std::move(detected), W, H,
                                                           budget, region);
    if (d.capture.enabled()) {
        std::span<std::byte> rows = d.capture.rows(result.first.size(), 24U);
        for (std::size_t k = 0; k < result.first.size(); ++k) {
            const SiftKeypoint& keypoint = result.first[k];
            const std::array<float, 5> values{keypoint.x, keypoint.y, keypoint.scale, keypoint.orientation,
                                              keypoint.response};
            std::memcpy(rows.data() + 24U * k, values.data(), 20U);
            std::memcpy(rows.data() + 24U * k + 20U, &keypoint.octave, 4U);
        }
        d.capture.publish("170_selected", -1, -1, rows, 24U, false, 0);
        d.capture.publish("190_fp16", -1, -1,
                          bytesOf(result.second.data(), result.second.size() * sizeof(SiftDescriptorRow)), 256U, false,
                          0);
    }
    d.finishLaunches();
    return result;
}

}  // namespace kestrivan::algorithms
