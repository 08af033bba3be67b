#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_cuda.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/gaussian_splat_scene_contract.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_cuda_render_steps.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_intersection_capacity.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_rgb8_metrics.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/radix_sort_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_launchers.h"
#include "base/gpu/libgpu/cuda/cuda_checks.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {

namespace {

using kernels::F32Buffer;
using kernels::RenderUniforms;
using kernels::U32Buffer;
using ByteBuffer = gpu::shared_device_buffer_typed<std::uint8_t>;
namespace slot = kernels::slot;

constexpr std::uint32_t NUM_RADIX_PASSES = kernels::kRadixMaximumPasses;
constexpr std::uint32_t PS_WG = 256;
constexpr std::size_t kLoggedDeviceCapacity = 64;
constexpr double kMebibyte = 1048576.0;

void printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

// How the topology rows are stored: the bytes that storage saves or adds
// (`bytes_field`) and what bounds it (`note`).
void printTopologyAlias(const char* storage, std::size_t rows, const char* bytes_field, std::size_t bytes,
                        const char* note) {
    char line[512];
    std::snprintf(line, sizeof(line), "[RENDER-TOPOLOGY-ALIAS] backend=cuda storage=%s rows=%zu %s=%zu %s\n", storage,
                  rows, bytes_field, bytes, note);
    printLine(line);
}

// Grows to exactly n elements when smaller; never shrinks; contents lost.
template <typename T>
void growTo(gpu::shared_device_buffer_typed<T>& buffer, std::size_t n) {
    if (buffer.number() < n) {
        buffer.resizeN(n);
    }
}

// A view of base's elements from element_offset to its end, sharing its memory.
template <typename T, typename U>
void makeView(gpu::shared_device_buffer_typed<T>& view, const gpu::shared_device_buffer_typed<U>& base,
              std::size_t element_offset) {
    static_cast<gpu::shared_device_buffer&>(view) =
        gpu::shared_device_buffer(base, gpu::shared_device_buffer_typed<U>::checkedByteCount(element_offset));
}

template <typename T>
void shareBuffer(gpu::shared_device_buffer_typed<T>& view, const gpu::shared_device_buffer& base) {
    static_cast<gpu::shared_device_buffer&>(view) = base;
}

// "KESTRIVAN_COPY_OPTIMIZER_POINTERS", read once per process.
bool copyOptimizerPointers() {
    static std::once_flag once;
    static bool copy = false;
    std::call_once(once, [] { copy = environmentSwitchOn("KESTRIVAN_COPY_OPTIMIZER_POINTERS"); });
    return copy;
}

// "KESTRIVAN_CUDA_PREALLOCATE_VISIBLE_DEPTH", read once per process (a bad
// value fails every render, not only the first).
bool preallocateVisibleDepth() {
    static const char* const value = std::getenv("KESTRIVAN_CUDA_PREALLOCATE_VISIBLE_DEPTH");
    return parseVisibleDepthPreallocation(value);
}

std::atomic<unsigned long long> g_timed_frames{0};
std::array<std::atomic<std::uint8_t>, kLoggedDeviceCapacity> g_staging_logged{};

// Stage marks of one render (KESTRIVAN_RENDERER_STAGE_TIMING exactly "1").
class StageTimer {
public:
    StageTimer() : enabled_(environmentSwitchOn("KESTRIVAN_RENDERER_STAGE_TIMING")) {
        if (enabled_) {
            frame_ = g_timed_frames.fetch_add(1) + 1;
            start_ = last_ = std::chrono::steady_clock::now();
        }
    }

    void mark(const char* stage, std::uint32_t splats, std::uint32_t visible, std::uint32_t intersections) {
        if (!enabled_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        const double delta = std::chrono::duration<double, std::milli>(now - last_).count();
        const double total = std::chrono::duration<double, std::milli>(now - start_).count();
        printLine(formatStageTimingLine(frame_, stage, delta, total, splats, visible, intersections));
        last_ = now;
    }

private:
    bool enabled_ = false;
    unsigned long long frame_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

[[noreturn]] void notAvailable(const char* operation) {
    throw std::logic_error(std::string("CudaGaussianSplatRenderer: ") + operation +
                           " is not available in this build");
}

std::uint32_t readOneU32(const U32Buffer& buffer, std::size_t element) {
    std::uint32_t value = 0;
    buffer.readN(&value, 1, element);
    return value;
}

} // namespace

struct CudaGaussianSplatRenderer::Impl {
    RadixStagingSelection radix_staging = parseRadixStagingSelection(std::getenv("KESTRIVAN_CUDA_ASYNC_RADIX_STAGING"));
    gpu::Context gpu_ctx;

    F32Buffer d_transforms;
    F32Buffer d_sh_coeffs;
    F32Buffer d_raw_opacities;
    std::uint32_t N = 0;
    std::uint32_t sh_degree = 0;
    bool packed_directional_sh = false;
    bool scene_uploaded = false;

    bool contribution_buffers_enabled = true;
    bool d50_diagnostics_enabled = true;
    bool long_axis_support_enabled = true;
    bool backward_combined_enabled = false;
    GaussianSplatVramMode vram_mode = GaussianSplatVramMode::Compressed;
    bool shared_arena = true;
    double initial_intersection_reserve_scale = 1.0;

    GaussianSplatRenderStats last_stats;
    std::uint32_t last_visible = 0;
    std::uint32_t last_intersections = 0;
    std::uint32_t last_tiles = 0;
    std::uint32_t last_splats = 0;
    std::uint64_t last_img_w = 0;
    std::uint64_t last_img_h = 0;
    OutputKind last_kind = OutputKind::Float;
    GaussianSplatIntersectionCapacityPlan capacity_plan = defaultPlan();
    std::uint64_t initial_intersection_capacity = 0;
    bool project_only = false;
    RenderUniforms projection_uniforms{};
    RenderUniforms projected_uniforms{};
    std::vector<float> scratch_image;
    bool visible_depth_logged = false;

    // Working buffers.
    U32Buffer d_global_from_compact_gid;
    U32Buffer d_sorted_global_from_compact_gid;
    F32Buffer d_depths;
    U32Buffer d_num_tiles_hit;
    F32Buffer d_normalized_radius;
    U32Buffer d_num_visible;
    U32Buffer d_total_tiles_hit;
    U32Buffer d_num_keys;
    U32Buffer d_depth_keys_a;
    U32Buffer d_depth_keys_b;
    U32Buffer d_depth_vals_a;
    U32Buffer d_depth_vals_b;
    U32Buffer d_sorted_tile_counts;
    U32Buffer d_tile_prefix;
    U32Buffer d_ps_block_sums;
    U32Buffer d_ps_mid_sums;
    U32Buffer d_ps_top_sums;
    F32Buffer d_projected;
    F32Buffer d_depth_per_visible;
    U32Buffer d_tile_keys_a;
    U32Buffer d_tile_keys_b;
    U32Buffer d_tile_vals_a;
    U32Buffer d_tile_vals_b;
    U32Buffer d_tile_key_pair_arena;
    U32Buffer d_backward_combined;
    U32Buffer d_tile_offsets;
    U32Buffer d_counts;
    U32Buffer d_reduced;
    U32Buffer d_out_img_packed;
    F32Buffer d_out_img;
    F32Buffer d_out_depth;
    F32Buffer d_contribution_sum;
    U32Buffer d_contribution_max_bits;
    F32Buffer d_contribution_rgb_sum;
    U32Buffer d_contribution_significant_pixels;
    ByteBuffer d_d50_center_support;
    ByteBuffer d_long_axis_endpoint_support;

    static GaussianSplatIntersectionCapacityPlan defaultPlan() {
        GaussianSplatIntersectionCapacityPlan plan;
        plan.available = false;
        plan.visibility_safety_multiplier = kGaussianSplatVisibilitySafetyMultiplier;
        plan.estimated_tiles_per_visible_splat = 16;
        plan.renderer_u32_supported = true;
        return plan;
    }

    // The renderer's context must be the calling thread's active one: work
    // queued on another device's context would get this device's pointers.
    void requireOwnContextActive() const {
        RASSERT(gpu_ctx.isActive() && gpu::Context().data() == gpu_ctx.data(),
                "CudaGaussianSplatRenderer: activate the renderer's own context first");
    }

    void growScanBuffers(std::size_t rows, bool exact) {
        const PrefixSumLevelSizes sizes = prefixSumLevelSizes(rows);
        if (exact) {
            d_ps_block_sums.resizeN(sizes.block);
            d_ps_mid_sums.resizeN(sizes.mid);
            d_ps_top_sums.resizeN(sizes.top);
        } else {
            growTo(d_ps_block_sums, sizes.block);
            growTo(d_ps_mid_sums, sizes.mid);
            growTo(d_ps_top_sums, sizes.top);
        }
    }

    // The per-splat topology rows every render needs, for `rows` splats.
    void growTopologyBuffers(std::size_t rows) {
        growTo(d_num_keys, 1);
        growTo(d_num_visible, 1);
        growTo(d_total_tiles_hit, kernels::kTotalTilesHitWords);
        growTo(d_global_from_compact_gid, rows);
        growTo(d_depths, rows);
        growTo(d_num_tiles_hit, rows);
        growTo(d_normalized_radius, rows);
        growTo(d_tile_prefix, rows);
    }

    // The per-splat rows of the enabled optional outputs: contribution
    // statistics for `contribution_rows`, the support read-outs for
    // `support_rows`.
    void growOptionalSplatBuffers(std::size_t contribution_rows, std::size_t support_rows) {
        if (contribution_buffers_enabled) {
            growTo(d_contribution_sum, contribution_rows);
            growTo(d_contribution_max_bits, contribution_rows);
            growTo(d_contribution_rgb_sum, contribution_rows);
            growTo(d_contribution_significant_pixels, contribution_rows);
        }
        if (d50_diagnostics_enabled) {
            growTo(d_d50_center_support, support_rows);
        }
        if (long_axis_support_enabled) {
            growTo(d_long_axis_endpoint_support, support_rows);
        }
    }

    // The two tile key arrays as views into the shared arena (none while the
    // capacity is 0: the first render sizes them).
    void remakeTileKeyViews(const GaussianSplatTileBackwardArenaPlan& arena) {
        growTo(d_tile_key_pair_arena, arena.key_pair_arena_elements);
        if (arena.intersection_capacity == 0U) {
            return;
        }
        makeView(d_tile_keys_a, d_tile_key_pair_arena, 0);
        makeView(d_tile_keys_b, d_tile_key_pair_arena, arena.second_key_offset);
    }

    // Copies count u32 between two device buffers on the renderer's stream
    // (asynchronous) or through the blocking buffer copy.
    void copyU32RadixStaging(const U32Buffer& source, U32Buffer& destination, std::uint32_t count,
                             const gpu::Context& context) const;
    void radixSortPairsImpl(std::uint32_t num_keys, U32Buffer& keys_a, U32Buffer& keys_b, U32Buffer& values_a,
                            U32Buffer& values_b, std::uint32_t num_passes, const gpu::Context& context);
};

void CudaGaussianSplatRenderer::Impl::copyU32RadixStaging(const U32Buffer& source, U32Buffer& destination,
                                                          std::uint32_t count, const gpu::Context& context) const {
    RASSERT(context.type() == gpu::Context::TypeCUDA, context.type());
    const int device = gpu_ctx.cudaDevice();
    RASSERT(device >= 0 && static_cast<std::size_t>(device) < kLoggedDeviceCapacity, device);
    const std::uint8_t bit = radix_staging.asynchronous ? 1U : 2U;
    if ((g_staging_logged[static_cast<std::size_t>(device)].fetch_or(bit) & bit) == 0U) {
        std::printf(
            "[CUDA-RADIX-STAGING] mode=%s source=%s device=%d stream=renderer_context d_num_keys_write=%s "
            "fallback=KESTRIVAN_CUDA_ASYNC_RADIX_STAGING=0\n",
            radix_staging.asynchronous ? "async" : "blocking", radixStagingSourceName(radix_staging.source), device,
            radix_staging.asynchronous ? "omitted" : "retained");
        std::fflush(stdout);
    }
    if (count == 0U) {
        return;
    }
    if (radix_staging.asynchronous) {
        cuda::checkCudaResult(cudaMemcpyAsync(destination.cuptr(), source.cuptr(), std::size_t{count} * 4U,
                                              cudaMemcpyDeviceToDevice, context.cudaStream()),
                              __LINE__, "Radix staging copy failed: ");
    } else {
        source.copyTo(destination, std::size_t{count} * 4U);
    }
}

void CudaGaussianSplatRenderer::Impl::radixSortPairsImpl(std::uint32_t num_keys, U32Buffer& keys_a,
                                                         U32Buffer& keys_b, U32Buffer& values_a, U32Buffer& values_b,
                                                         std::uint32_t num_passes, const gpu::Context& context) {
    RASSERT(num_keys > 0);
    RASSERT(num_passes >= 1u && num_passes <= NUM_RADIX_PASSES, num_passes);
    for (std::uint32_t pass = 0; pass < num_passes; ++pass) {
        const bool from_a = pass % 2U == 0U;
        U32Buffer& keys_in = from_a ? keys_a : keys_b;
        U32Buffer& values_in = from_a ? values_a : values_b;
        U32Buffer& keys_out = from_a ? keys_b : keys_a;
        U32Buffer& values_out = from_a ? values_b : values_a;
        const std::uint32_t shift = kernels::kRadixBitsPerPass * pass;
        kernels::radixSortCount(num_keys, keys_in, d_counts, shift);
        kernels::radixSortReduce(num_keys, d_counts, d_reduced);
        kernels::radixSortScan(num_keys, d_reduced);
        kernels::radixSortScanAdd(num_keys, d_reduced, d_counts);
        kernels::radixSortScatter(num_keys, keys_in, values_in, d_counts, keys_out, values_out, shift);
    }
    if (num_passes % 2U == 1U) {
        copyU32RadixStaging(keys_b, keys_a, num_keys, context);
        copyU32RadixStaging(values_b, values_a, num_keys, context);
    }
}

namespace {

std::vector<int> listedCudaOrdinals() {
    std::vector<cuda::CudaDeviceEntry> devices;
    cuda::listCudaDevices(devices, false);
    std::vector<int> ordinals;
    for (const cuda::CudaDeviceEntry& device : devices) {
        ordinals.push_back(device.index);
    }
    return ordinals;
}

void describeDevice(int device) {
    int driver = 0;
    cudaDriverGetVersion(&driver);
    cuda::printCudaDeviceInfo(device, std::to_string(driver));
}

} // namespace

CudaGaussianSplatRenderer::CudaGaussianSplatRenderer() : impl_(std::make_unique<Impl>()) {
    const RadixStagingSelection& selected = impl_->radix_staging;
    RASSERT(selected.valid, "KESTRIVAN_CUDA_ASYNC_RADIX_STAGING must be 0 or 1");
    const char* const requested_text = std::getenv("KESTRIVAN_CUDA_DEVICE");
    const int requested = parseCudaDeviceRequest(requested_text);
    const int device = initDeviceFromEnvOrFirst(listedCudaOrdinals(), requested);
    std::printf("Kestrivan CUDA renderer selecting device_id_cuda=%d%s\n", device,
                requested >= 0 ? " (KESTRIVAN_CUDA_DEVICE)" : "");
    std::fflush(stdout);
    describeDevice(device);
    impl_->gpu_ctx.initCuda(device, gpu::Context::CudaContextCreate);
    impl_->gpu_ctx.activate();
}

CudaGaussianSplatRenderer::CudaGaussianSplatRenderer(int device) : impl_(std::make_unique<Impl>()) {
    const RadixStagingSelection& selected = impl_->radix_staging;
    RASSERT(selected.valid, "KESTRIVAN_CUDA_ASYNC_RADIX_STAGING must be 0 or 1");
    const int chosen = initDeviceExplicit(listedCudaOrdinals(), device);
    std::printf("Kestrivan CUDA renderer selecting explicit device_id_cuda=%d\n", chosen);
    std::fflush(stdout);
    describeDevice(chosen);
    impl_->gpu_ctx.initCuda(chosen, gpu::Context::CudaContextRuntime);
    impl_->gpu_ctx.activate();
}

CudaGaussianSplatRenderer::~CudaGaussianSplatRenderer() = default;

gpu::Context& CudaGaussianSplatRenderer::context() {
    return impl_->gpu_ctx;
}

void CudaGaussianSplatRenderer::setScene(const GaussianSplatScene& scene) {
    rassertGaussianSplatSceneContract(scene);
    Impl& s = *impl_;
    s.requireOwnContextActive();
    const auto N = static_cast<std::uint32_t>(scene.splatCount());
    RASSERT(N > 0);
    std::vector<float> transforms(static_cast<std::size_t>(N) * 10U);
    for (std::uint32_t i = 0; i < N; ++i) {
        float* row = transforms.data() + static_cast<std::size_t>(i) * 10U;
        for (int k = 0; k < 3; ++k) {
            row[k] = scene.means[i][k];
            row[7 + k] = scene.log_scales[i][k];
        }
        for (int k = 0; k < 4; ++k) {
            row[3 + k] = scene.rotations[i][k];
        }
    }
    // Fresh buffers: a resident scene or viewed training parameters may
    // still hold the old ones.
    replaceWithFreshSceneBuffer(s.d_transforms, transforms.size());
    s.d_transforms.writeN(transforms.data(), transforms.size());
    replaceWithFreshSceneBuffer(s.d_sh_coeffs, scene.sh_coefficients.size());
    s.d_sh_coeffs.writeN(scene.sh_coefficients.data(), scene.sh_coefficients.size());
    replaceWithFreshSceneBuffer(s.d_raw_opacities, N);
    s.d_raw_opacities.writeN(scene.opacity_logits.data(), N);
    s.sh_degree = scene.sh_degree;
    s.packed_directional_sh = false;
    s.N = N;
    s.growScanBuffers(N, false);
    if (s.long_axis_support_enabled) {
        growTo(s.d_long_axis_endpoint_support, N);
    }
    s.scene_uploaded = true;
}

void CudaGaussianSplatRenderer::setPackedSceneData(const std::vector<float>& transforms,
                                                   const std::vector<float>& raw_opacities,
                                                   const std::vector<float>& sh_coeffs, std::uint32_t num_splats,
                                                   std::uint32_t coefficients_per_channel) {
    Impl& s = *impl_;
    RASSERT(num_splats > 0u, "packed renderer scene has no splats");
    std::uint32_t sh_degree = 4;
    for (std::uint32_t degree = 0; degree <= 3U; ++degree) {
        if (coefficients_per_channel == (degree + 1U) * (degree + 1U)) {
            sh_degree = degree;
        }
    }
    RASSERT(isSupportedSphericalHarmonicsDegree(sh_degree), "CUDA renderer packed scene coefficient count is unsupported: ",
            coefficients_per_channel);
    const std::size_t sh_lanes = 3U * static_cast<std::size_t>(coefficients_per_channel);
    RASSERT(transforms.size() == static_cast<std::size_t>(num_splats) * 10u, transforms.size(), num_splats);
    RASSERT(raw_opacities.size() == static_cast<std::size_t>(num_splats), raw_opacities.size(), num_splats);
    RASSERT(sh_coeffs.size() == static_cast<std::size_t>(num_splats) * sh_lanes, sh_coeffs.size(), num_splats,
            sh_lanes);
    s.requireOwnContextActive();
    // Fresh buffers, as in setScene.
    replaceWithFreshSceneBuffer(s.d_transforms, transforms.size());
    s.d_transforms.writeN(transforms.data(), transforms.size());
    replaceWithFreshSceneBuffer(s.d_raw_opacities, raw_opacities.size());
    s.d_raw_opacities.writeN(raw_opacities.data(), raw_opacities.size());
    replaceWithFreshSceneBuffer(s.d_sh_coeffs, sh_coeffs.size());
    s.d_sh_coeffs.writeN(sh_coeffs.data(), sh_coeffs.size());
    s.N = num_splats;
    s.sh_degree = sh_degree;
    s.packed_directional_sh = false;
    if (s.long_axis_support_enabled) {
        s.d_long_axis_endpoint_support.resizeN(num_splats);
    }
    s.growScanBuffers(num_splats, true);
    s.scene_uploaded = true;
}

void CudaGaussianSplatRenderer::setPackedSceneDeviceData(const gpu::shared_device_buffer_typed<float>& transforms,
                                                         const gpu::shared_device_buffer_typed<float>& raw_opacities,
                                                         const gpu::shared_device_buffer_typed<float>& sh_coeffs,
                                                         std::uint32_t num_splats,
                                                         std::uint32_t coefficients_per_channel,
                                                         GaussianSplatVramMode vram_mode) {
    Impl& s = *impl_;
    RASSERT(isValidGaussianSplatVramMode(vram_mode), static_cast<unsigned>(vram_mode));
    const bool packed = gaussianSplatVramModeLayout(vram_mode).packed_directional_sh;
    RASSERT(num_splats > 0u, "packed renderer device scene has no splats");
    std::uint32_t sh_degree = 4;
    for (std::uint32_t degree = 0; degree <= 3U; ++degree) {
        if (coefficients_per_channel == (degree + 1U) * (degree + 1U)) {
            sh_degree = degree;
        }
    }
    RASSERT(isSupportedSphericalHarmonicsDegree(sh_degree),
            "CUDA renderer packed device coefficient count is unsupported: ", coefficients_per_channel);
    const std::size_t sh_lanes = packed ? gaussianSplatPackedDirectionalShStorageLanes(coefficients_per_channel)
                                        : 3U * static_cast<std::size_t>(coefficients_per_channel);
    RASSERT(transforms.number() >= static_cast<std::size_t>(num_splats) * 10u, transforms.number(), num_splats);
    RASSERT(raw_opacities.number() >= static_cast<std::size_t>(num_splats), raw_opacities.number(), num_splats);
    RASSERT(sh_coeffs.number() >= static_cast<std::size_t>(num_splats) * sh_lanes, sh_coeffs.number(), num_splats,
            sh_lanes);
    s.requireOwnContextActive();
    s.sh_degree = sh_degree;
    s.packed_directional_sh = packed;
    if (!copyOptimizerPointers()) {
        shareBuffer(s.d_transforms, transforms);
        shareBuffer(s.d_sh_coeffs, sh_coeffs);
        shareBuffer(s.d_raw_opacities, raw_opacities);
    } else {
        // Fresh buffers, as in setScene: the copies must not land in memory
        // a resident scene still holds.
        replaceWithFreshSceneBuffer(s.d_transforms, static_cast<std::size_t>(num_splats) * 10U);
        transforms.copyTo(s.d_transforms, s.d_transforms.size());
        replaceWithFreshSceneBuffer(s.d_sh_coeffs, static_cast<std::size_t>(num_splats) * sh_lanes);
        sh_coeffs.copyTo(s.d_sh_coeffs, s.d_sh_coeffs.size());
        replaceWithFreshSceneBuffer(s.d_raw_opacities, num_splats);
        raw_opacities.copyTo(s.d_raw_opacities, s.d_raw_opacities.size());
    }
    s.N = num_splats;
    if (s.long_axis_support_enabled) {
        s.d_long_axis_endpoint_support.resizeN(num_splats);
    }
    s.growScanBuffers(num_splats, true);
    s.scene_uploaded = true;
}

std::shared_ptr<GaussianSplatResidentScene> CudaGaussianSplatRenderer::retainViewerScene() {
    Impl& s = *impl_;
    s.gpu_ctx.activate();
    RASSERT(impl_->scene_uploaded && impl_->N > 0 && !impl_->packed_directional_sh, impl_->N);
    auto resident = std::make_shared<ResidentSceneBuffers>();
    resident->owner = this;
    resident->transforms = gpu::shared_device_buffer(s.d_transforms, 0);
    resident->sh_coeffs = gpu::shared_device_buffer(s.d_sh_coeffs, 0);
    resident->raw_opacities = gpu::shared_device_buffer(s.d_raw_opacities, 0);
    resident->count = s.N;
    resident->sh_degree = s.sh_degree;
    resident->device_bytes = s.d_transforms.size() + s.d_sh_coeffs.size() + s.d_raw_opacities.size();
    return resident;
}

void CudaGaussianSplatRenderer::adoptResidentScene(const GaussianSplatResidentScene& scene) {
    Impl& s = *impl_;
    s.gpu_ctx.activate();
    const ResidentSceneBuffers& buffers = checkedResidentScene(scene, this);
    shareBuffer(s.d_transforms, buffers.transforms);
    shareBuffer(s.d_sh_coeffs, buffers.sh_coeffs);
    shareBuffer(s.d_raw_opacities, buffers.raw_opacities);
    s.N = buffers.count;
    s.sh_degree = buffers.sh_degree;
    s.packed_directional_sh = false;
    s.scene_uploaded = true;
    s.growScanBuffers(s.N, false);
    if (s.long_axis_support_enabled) {
        growTo(s.d_long_axis_endpoint_support, s.N);
    }
}

void CudaGaussianSplatRenderer::releaseSceneBuffers() {
    Impl& s = *impl_;
    s.gpu_ctx.activate();
    s.d_transforms = F32Buffer();
    s.d_sh_coeffs = F32Buffer();
    s.d_raw_opacities = F32Buffer();
    s.N = 0;
    s.scene_uploaded = false;
}

std::uint64_t CudaGaussianSplatRenderer::freeDeviceMemoryBytes() {
    impl_->gpu_ctx.activate();
    return impl_->gpu_ctx.freeMemory();
}

void CudaGaussianSplatRenderer::setTrainingWorkspaceCapabilities(const TrainingWorkspaceCapabilities& capabilities) {
    RASSERT(!impl_->scene_uploaded && impl_->N == 0U, impl_->N);
    Impl& s = *impl_;
    RASSERT(isValidGaussianSplatVramMode(capabilities.vram_mode), static_cast<unsigned>(capabilities.vram_mode));
    RASSERT(std::isfinite(capabilities.initial_intersection_reserve_scale) &&
                capabilities.initial_intersection_reserve_scale > 0.0 &&
                capabilities.initial_intersection_reserve_scale <= 1.0,
            capabilities.initial_intersection_reserve_scale);
    s.contribution_buffers_enabled = capabilities.per_splat_contributions;
    s.d50_diagnostics_enabled = capabilities.d50_center_support;
    s.long_axis_support_enabled = capabilities.long_axis_endpoint_support;
    s.backward_combined_enabled = capabilities.backward_combined_workspace;
    s.vram_mode = capabilities.vram_mode;
    s.shared_arena = usesSharedTileKeyPairArena(capabilities.vram_mode);
    s.initial_intersection_reserve_scale = capabilities.initial_intersection_reserve_scale;
}

void CudaGaussianSplatRenderer::prepareRenderCapacity(std::uint32_t maximum_splats, std::uint32_t image_width,
                                                      std::uint32_t image_height,
                                                      const GaussianSplatSparseVisibility& visibility) {
    Impl& s = *impl_;
    s.gpu_ctx.activate();
    RASSERT(impl_->scene_uploaded && maximum_splats >= impl_->N, maximum_splats, impl_->N);
    const std::size_t M = maximum_splats;
    s.capacity_plan = makeGaussianSplatIntersectionCapacityPlan(maximum_splats, image_width, image_height, visibility,
                                                                s.vram_mode, kGaussianSplatVisibilitySafetyMultiplier);
    const GaussianSplatIntersectionCapacityPlan& plan = s.capacity_plan;
    s.growTopologyBuffers(M);
    char line[512];
    if (s.shared_arena) {
        printTopologyAlias("compact_counts_then_prefix", M, "avoided_bytes", 4U * M,
                           "lifetime=prefix_scan_050_in_place");
        printTopologyAlias("presort_gid_then_compact_map", M, "avoided_bytes", 4U * M, "lifetime=depth_sort_boundary");
    } else {
        growTo(s.d_sorted_tile_counts, M);
        growTo(s.d_sorted_global_from_compact_gid, M);
        printTopologyAlias("legacy_distinct", M, "extra_bytes", 8U * M, "compatibility=pinned_pre_vram");
    }
    std::snprintf(line, sizeof(line),
                  "[RENDER-CAPACITY-ALLOC] backend=cuda stage=request buffer=projected elements=%zu bytes=%zu "
                  "mib=%.3f rows=%zu lanes=9\n",
                  9U * M, 36U * M, static_cast<double>(36U * M) / kMebibyte, M);
    printLine(line);
    growTo(s.d_projected, projectedBufferElements(M));
    std::snprintf(line, sizeof(line),
                  "[RENDER-CAPACITY-ALLOC] backend=cuda stage=complete buffer=projected allocated_elements=%zu "
                  "allocated_mib=%.3f\n",
                  s.d_projected.number(), static_cast<double>(s.d_projected.size()) / kMebibyte);
    printLine(line);
    const std::size_t B = depthSortRowStride(M);
    if (s.shared_arena) {
        makeView(s.d_depth_keys_a, s.d_projected, 0);
        makeView(s.d_depth_keys_b, s.d_projected, B);
        makeView(s.d_depth_vals_a, s.d_projected, 2U * B);
        makeView(s.d_depth_vals_b, s.d_projected, 3U * B);
    } else {
        growTo(s.d_depth_keys_a, M);
        growTo(s.d_depth_keys_b, M);
        growTo(s.d_depth_vals_a, M);
        growTo(s.d_depth_vals_b, M);
    }
    growTo(s.d_depth_per_visible, M);
    s.growOptionalSplatBuffers(M, std::max<std::size_t>(M, 1U));
    growTo(s.d_tile_offsets, 2U * plan.maximum_tiles);
    const std::size_t P = static_cast<std::size_t>(image_width) * image_height;
    if (P > 0U) {
        growTo(s.d_out_img_packed, P);
        growTo(s.d_out_img, 4U * P);
        growTo(s.d_out_depth, P);
    } else {
        growTo(s.d_out_img_packed, 1);
        growTo(s.d_out_depth, 1);
    }
    s.growScanBuffers(M, false);

    const GaussianSplatInitialIntersectionCapacity initial =
        gaussianSplatInitialIntersectionCapacity(plan, s.initial_intersection_reserve_scale);
    const std::size_t intersection_capacity = initial.capacity;
    const GaussianSplatTileBackwardArenaPlan arena =
        makeGaussianSplatTileBackwardArenaPlan(maximum_splats, intersection_capacity, s.backward_combined_enabled);
    std::snprintf(line, sizeof(line),
                  "[RENDER-CAPACITY-ALLOC] backend=cuda stage=request buffer=intersection_payload ordinary_arrays=2 "
                  "elements_per_ordinary_array=%zu key_pair_arena_elements=%zu backward_elements=%zu bytes=%llu "
                  "mib=%.3f\n",
                  intersection_capacity, static_cast<std::size_t>(arena.key_pair_arena_elements),
                  static_cast<std::size_t>(arena.combined_backward_elements),
                  static_cast<unsigned long long>(arena.total_bytes),
                  static_cast<double>(arena.total_bytes) / kMebibyte);
    printLine(line);
    growTo(s.d_tile_vals_a, intersection_capacity);
    growTo(s.d_tile_vals_b, intersection_capacity);
    std::size_t arena_elements = 0;
    if (s.shared_arena) {
        s.remakeTileKeyViews(arena);
        arena_elements = s.d_tile_key_pair_arena.number();
    } else {
        growTo(s.d_tile_keys_a, intersection_capacity);
        growTo(s.d_tile_keys_b, intersection_capacity);
        arena_elements = s.d_tile_keys_a.number() + s.d_tile_keys_b.number();
    }
    std::snprintf(line, sizeof(line),
                  "[RENDER-CAPACITY-ALLOC] backend=cuda stage=complete buffer=intersection_payload ordinary_arrays=2 "
                  "elements_per_ordinary_array=%zu key_pair_arena_elements=%zu allocated_mib=%.3f\n",
                  intersection_capacity, arena_elements, static_cast<double>(arena.total_bytes) / kMebibyte);
    printLine(line);
    if (s.backward_combined_enabled) {
        if (s.shared_arena && s.d_tile_key_pair_arena.number() > 0U) {
            makeView(s.d_backward_combined, s.d_tile_key_pair_arena, 0);
        } else if (s.shared_arena) {
            growTo(s.d_backward_combined, 10U * M);
        } else {
            growTo(s.d_backward_combined, 10U * M);
        }
        std::snprintf(line, sizeof(line),
                      "[BACKWARD-COMBINED-PREALLOC] backend=cuda storage=%s maximum_rows=%zu lanes=10 elements=%zu "
                      "mib=%.3f\n",
                      s.shared_arena ? "shared_tile_key_pair_arena" : "legacy_distinct", M,
                      s.d_backward_combined.number(), static_cast<double>(s.d_backward_combined.size()) / kMebibyte);
        printLine(line);
    }
    const std::size_t retained_intersection_capacity = s.d_tile_vals_a.number();
    RASSERT(retained_intersection_capacity >= intersection_capacity &&
                impl_->d_tile_keys_a.number() >= retained_intersection_capacity &&
                impl_->d_tile_keys_b.number() >= retained_intersection_capacity &&
                impl_->d_tile_vals_a.number() == retained_intersection_capacity &&
                impl_->d_tile_vals_b.number() == retained_intersection_capacity,
            retained_intersection_capacity, intersection_capacity, impl_->d_tile_keys_a.number(),
            impl_->d_tile_keys_b.number(), impl_->d_tile_vals_a.number(), impl_->d_tile_vals_b.number());
    const std::size_t radix_keys = std::max(M, retained_intersection_capacity);
    growTo(s.d_counts, radixCountsElements(radix_keys));
    growTo(s.d_reduced, radixReducedElements(radix_keys));
    s.initial_intersection_capacity = retained_intersection_capacity;
    printLine(formatIntersectionPreallocLine(base::gpu::GpuExecutionApi::Cuda, plan,
                                             s.initial_intersection_reserve_scale, retained_intersection_capacity,
                                             initial.fallback));
}

namespace {

// Writes count x dims 32-bit values of a device buffer and its one-line
// description; a file that cannot be opened is skipped.
template <typename T>
void dumpBuffer(const std::string& folder, const char* name, const char* suffix,
                const gpu::shared_device_buffer_typed<T>& buffer, std::size_t count, std::size_t dims,
                const char* description) {
    if (count == 0U) {
        return;
    }
    std::vector<T> values(count * dims);
    buffer.readN(values.data(), values.size());
    const std::string path = folder + "/kestrivan_" + name + suffix;
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(values.data(), sizeof(T), values.size(), file);
        std::fclose(file);
    }
    if (std::FILE* file = std::fopen((path + ".txt").c_str(), "w")) {
        std::fprintf(file, "%s dims=%zu count=%zu elem_size=%zu entry_desc=%s\n", name, dims, count, sizeof(T),
                     description);
        std::fclose(file);
    }
}

} // namespace

void CudaGaussianSplatRenderer::renderImpl(const GaussianSplatCamera& camera, OutputKind kind,
                                           const GaussianSplatRenderOptions& options, std::uint32_t first_tile,
                                           std::uint32_t end_tile, std::size_t output_width,
                                           std::size_t output_height,
                                           const base::image::ImageView<float, 3>* float_output,
                                           const base::image::ImageView<std::uint8_t, 3>* packed_output) {
    Impl& s = *impl_;
    RASSERT(impl_->scene_uploaded, "CudaGaussianSplatRenderer: setScene() must be called before rendering");
    rassertCameraContract(camera);
    rassertOptionsContract(options);
    s.last_kind = kind;
    const std::uint64_t expected_width =
        renderedGridExtent(camera.image_width, options.dilation, options.dilation_offset_x);
    const std::uint64_t expected_height =
        renderedGridExtent(camera.image_height, options.dilation, options.dilation_offset_y);
    const std::size_t img_w = output_width;
    const std::size_t img_h = output_height;
    RASSERT(img_w == expected_width && img_h == expected_height, img_w, img_h, expected_width, expected_height,
            camera.image_width, camera.image_height, options.dilation, options.dilation_offset_x,
            options.dilation_offset_y);
    rassertRefinementContract(camera, options);
    rassertRenderedGridFits(expected_width, expected_height);
    s.last_img_w = expected_width;
    s.last_img_h = expected_height;
    const std::uint64_t max_dim = std::max(expected_width, expected_height);
    if (options.max_resolution != 0U) {
        RASSERT(max_dim <= options.max_resolution, "render: max_resolution=", options.max_resolution,
                " but camera dimensions (", expected_width, "x", expected_height,
                ") exceed it. Use clampCameraResolution() before rendering.");
    }
    StageTimer timer;
    const std::uint32_t N = s.N;
    const auto width = static_cast<std::uint32_t>(expected_width);
    const auto height = static_cast<std::uint32_t>(expected_height);
    const std::uint32_t tiles_x = (width + 15U) / 16U;
    const std::uint32_t tiles_y = (height + 15U) / 16U;
    const std::uint32_t T = tiles_x * tiles_y;
    const std::size_t P = static_cast<std::size_t>(width) * height;
    const std::size_t counts_len = radixCountsElements(N);
    const std::size_t reduced_len = radixReducedElements(N);
    const bool float_kind = kind == OutputKind::Float;

    // Render-time sizing.
    if (options.require_prepared_capacity) {
        const std::size_t num_tiles = T;
        const std::size_t num_pixels = P;
        const std::size_t available_output = float_kind ? s.d_out_img.number() : s.d_out_img_packed.number();
        const std::size_t required_output = float_kind ? 4U * P : P;
        RASSERT(impl_->d_projected.number() >= static_cast<std::size_t>(N) * 9U &&
                    impl_->d_tile_offsets.number() >= static_cast<std::size_t>(num_tiles) * 2U &&
                    impl_->d_out_depth.number() >= num_pixels && available_output >= required_output &&
                    impl_->d_counts.number() >= counts_len && impl_->d_reduced.number() >= reduced_len &&
                    (!impl_->d50_diagnostics_enabled || impl_->d_d50_center_support.number() >= N),
                impl_->d_projected.number(), N, impl_->d_tile_offsets.number(), num_tiles,
                impl_->d_out_depth.number(), num_pixels, available_output, required_output,
                impl_->d_counts.number(), counts_len, impl_->d_reduced.number(), reduced_len,
                impl_->d_d50_center_support.number());
    }
    s.requireOwnContextActive();
    s.growTopologyBuffers(N);
    if (!s.shared_arena) {
        growTo(s.d_sorted_global_from_compact_gid, N);
        growTo(s.d_sorted_tile_counts, N);
    }
    s.growOptionalSplatBuffers(N, N);
    const bool preallocate_depth = preallocateVisibleDepth();
    if (preallocate_depth) {
        growTo(s.d_depth_per_visible, N);
    }
    if (!s.visible_depth_logged) {
        s.visible_depth_logged = true;
        std::printf("[CUDA-VISIBLE-DEPTH-WORKSPACE] mode=%s splat_capacity=%u allocated=%zu "
                    "fallback=KESTRIVAN_CUDA_PREALLOCATE_VISIBLE_DEPTH=0\n",
                    preallocate_depth ? "topology_capacity" : "exact_visible", N, s.d_depth_per_visible.number());
        std::fflush(stdout);
    }
    growTo(s.d_projected, projectedBufferElements(N));
    const std::size_t B = depthSortRowStride(N);
    makeView(s.d_depth_keys_a, s.d_projected, 0);
    makeView(s.d_depth_keys_b, s.d_projected, B);
    makeView(s.d_depth_vals_a, s.d_projected, 2U * B);
    makeView(s.d_depth_vals_b, s.d_projected, 3U * B);
    growTo(s.d_tile_offsets, 2U * static_cast<std::size_t>(T));
    growTo(s.d_out_depth, P);
    growTo(s.d_out_img_packed, 1);
    growTo(s.d_out_img, 1);
    if (float_kind) {
        growTo(s.d_out_img, 4U * P);
    } else {
        growTo(s.d_out_img_packed, P);
    }
    growTo(s.d_counts, counts_len);
    growTo(s.d_reduced, reduced_len);
    timer.mark("renderer.ensure_capacity", N, 0, 0);

    U32Buffer& sorted_ids = s.shared_arena ? s.d_global_from_compact_gid : s.d_sorted_global_from_compact_gid;
    U32Buffer& sorted_counts = s.shared_arena ? s.d_tile_prefix : s.d_sorted_tile_counts;

    RenderUniforms uniforms = makeCameraRenderUniforms(camera, options, width, height);
    const gpu::Context context;

    kernels::init(s.d_global_from_compact_gid, s.d_depths, s.d_num_visible, s.d_num_tiles_hit, s.d_total_tiles_hit,
                  s.d_normalized_radius, N, options.sort_all);
    timer.mark("renderer.init", N, 0, 0);
    uniforms.data[slot::kSplatCountOrBackgroundR] = N;
    uniforms.data[slot::kSortAllOrShOrBackgroundG] = options.sort_all ? 1U : 0U;
    uniforms.data[slot::kAntialiasOrVisibleOrBackgroundB] = 0U;
    kernels::setUniformFloat(uniforms, slot::kForceOpaqueOrTrustOrOutputMode,
                             -options.force_opaque_at_or_above_opacity);
    kernels::projectForward(s.d_transforms, s.d_raw_opacities, s.d_global_from_compact_gid, s.d_depths,
                            s.d_num_visible, s.d_num_tiles_hit, s.d_total_tiles_hit, s.d_normalized_radius, uniforms);
    timer.mark("renderer.project_forward", N, 0, 0);
    const std::uint32_t host_num_visible = readOneU32(s.d_num_visible, 0);
    const std::uint32_t V = host_num_visible;
    timer.mark("renderer.read_num_visible", N, V, 0);
    s.projection_uniforms = uniforms;
    s.last_visible = V;
    s.last_tiles = T;
    s.last_splats = N;
    s.last_intersections = 0;

    if (s.project_only) {
        s.project_only = false;
        s.last_stats = {N, V, 0, 0};
        return;
    }
    if (V == 0U) {
        if (options.write_host_image) {
            for (std::size_t y = 0; y < img_h; ++y) {
                for (std::size_t x = 0; x < img_w; ++x) {
                    if (float_output != nullptr) {
                        std::fill_n(float_output->pixel(x, y), 3, 0.0F);
                    } else {
                        std::fill_n(packed_output->pixel(x, y), 3, std::uint8_t{0});
                    }
                }
            }
        }
        timer.mark("renderer.output_or_download", N, 0, 0);
        s.last_stats = {N, 0, 0, 0};
        return;
    }

    // Depth sort of the visible splats (or of all, culled ones last).
    const std::uint32_t K = options.sort_all ? N : V;
    kernels::floatBitsToU32(s.d_depths, s.d_depth_keys_a, K);
    s.copyU32RadixStaging(s.d_global_from_compact_gid, s.d_depth_vals_a, K, context);
    s.copyU32RadixStaging(s.d_global_from_compact_gid, s.d_depth_vals_b, K, context);
    timer.mark("renderer.depth_sort_staging", N, K, 0);
    s.radixSortPairsImpl(K, s.d_depth_keys_a, s.d_depth_keys_b, s.d_depth_vals_a, s.d_depth_vals_b,
                         NUM_RADIX_PASSES, context);
    s.copyU32RadixStaging(s.d_depth_vals_a, sorted_ids, K, context);
    timer.mark("renderer.depth_sort", N, K, 0);
    if (!s.radix_staging.asynchronous) {
        s.d_num_keys.writeN(&K, 1);
    }
    if (!preallocate_depth) {
        growTo(s.d_depth_per_visible, V);
    }
    RASSERT(impl_->d_depth_per_visible.number() >= host_num_visible, impl_->d_depth_per_visible.number(),
            host_num_visible);
    if (options.sort_all) {
        kernels::gatherF32(s.d_depths, sorted_ids, s.d_depth_per_visible, V);
    } else {
        // Compact mode: the sorted keys are the depths' bit patterns.
        s.d_depth_keys_a.copyTo(s.d_depth_per_visible, std::size_t{V} * 4U);
    }

    // Tile counts in depth order and their inclusive prefix sum.
    kernels::gatherU32(s.d_num_tiles_hit, sorted_ids, sorted_counts, N);
    timer.mark("renderer.gather_counts", N, V, 0);
    kernels::prefixSumScan(sorted_counts, s.d_tile_prefix, N);
    const std::uint32_t num_blocks = (N + PS_WG - 1U) / PS_WG;
    if (num_blocks > 1U) {
        kernels::prefixSumScanSums(s.d_tile_prefix, N, s.d_ps_block_sums, num_blocks);
        if (num_blocks > PS_WG) {
            const std::uint32_t num_mid = (num_blocks + PS_WG - 1U) / PS_WG;
            kernels::prefixSumScanSums(s.d_ps_block_sums, num_blocks, s.d_ps_mid_sums, num_mid);
            if (num_mid > PS_WG) {
                const std::uint32_t num_top = (num_mid + PS_WG - 1U) / PS_WG;
                RASSERT(num_top <= PS_WG && impl_->d_ps_top_sums.number() >= num_top, num_top,
                        impl_->d_ps_top_sums.number());
                kernels::prefixSumScanSums(s.d_ps_mid_sums, num_mid, s.d_ps_top_sums, num_top);
                kernels::prefixSumAddScannedSums(s.d_ps_top_sums, s.d_ps_mid_sums, num_mid);
            }
            kernels::prefixSumAddScannedSums(s.d_ps_mid_sums, s.d_ps_block_sums, num_blocks);
        }
        kernels::prefixSumAddScannedSums(s.d_ps_block_sums, s.d_tile_prefix, N);
    }
    timer.mark("renderer.prefix", N, V, 0);
    const std::uint32_t I = readOneU32(s.d_tile_prefix, V - 1U);
    rassertIntersectionCountFits(readOneU32(s.d_total_tiles_hit, 1), I);
    timer.mark("renderer.read_num_intersections", N, V, I);

    // Intersection arrays: grow only, to exactly what this render needs.
    const std::size_t max_isect = std::max<std::size_t>(I, 1U);
    const std::size_t previous_capacity = s.d_tile_vals_a.number();
    const bool grew = previous_capacity < max_isect;
    if (grew) {
        growTo(s.d_tile_vals_a, max_isect);
        growTo(s.d_tile_vals_b, max_isect);
        const GaussianSplatTileBackwardArenaPlan arena =
            makeGaussianSplatTileBackwardArenaPlan(N, max_isect, s.backward_combined_enabled);
        if (s.shared_arena) {
            s.remakeTileKeyViews(arena);
        } else {
            growTo(s.d_tile_keys_a, max_isect);
            growTo(s.d_tile_keys_b, max_isect);
        }
    }
    RASSERT(impl_->d_tile_keys_a.number() >= max_isect && impl_->d_tile_keys_b.number() >= max_isect &&
                impl_->d_tile_vals_a.number() >= max_isect && impl_->d_tile_vals_b.number() >= max_isect,
            max_isect, impl_->d_tile_keys_a.number(), impl_->d_tile_keys_b.number(), impl_->d_tile_vals_a.number(),
            impl_->d_tile_vals_b.number());
    growTo(s.d_counts, std::max(radixCountsElements(max_isect), counts_len));
    growTo(s.d_reduced, std::max(radixReducedElements(max_isect), reduced_len));
    if (grew) {
        IntersectionGrowthEvent event;
        event.camera = camera.image_id;
        event.splats = N;
        event.visible = V;
        event.width = width;
        event.height = height;
        event.tiles = T;
        event.required = I;
        event.previous_capacity = previous_capacity;
        event.new_capacity = s.d_tile_vals_a.number();
        event.initial_capacity = s.initial_intersection_capacity;
        printLine(formatIntersectionGrowthLine(base::gpu::GpuExecutionApi::Cuda, event, s.capacity_plan));
    }
    timer.mark("renderer.ensure_intersection_capacity", N, V, I);
    s.last_intersections = I;

    // Projected records in depth order, then the intersections.
    uniforms.data[slot::kSplatCountOrBackgroundR] = 0U;
    uniforms.data[slot::kSortAllOrShOrBackgroundG] = s.sh_degree + (s.packed_directional_sh ? 256U : 0U);
    uniforms.data[slot::kAntialiasOrVisibleOrBackgroundB] = V;
    kernels::projectVisibleDegree3(s.d_transforms, s.d_sh_coeffs, s.d_raw_opacities, sorted_ids, s.d_projected,
                                   uniforms);
    s.projected_uniforms = uniforms;
    timer.mark("renderer.project_visible", N, V, I);
    uniforms.data[slot::kTilesX] = tiles_x;
    uniforms.data[slot::kTilesY] = tiles_y;
    uniforms.data[slot::kAntialiasOrVisibleOrBackgroundB] = V;
    uniforms.data[slot::kForceOpaqueOrTrustOrOutputMode] = 1U;
    kernels::mapGaussians(s.d_projected, s.d_tile_prefix, s.d_tile_keys_a, s.d_tile_vals_a, uniforms);
    timer.mark("renderer.map_gaussians", N, V, I);

    const float* background = options.background_linear_rgb.data();
    if (I == 0U) {
        if (options.write_host_image) {
            for (std::size_t y = 0; y < img_h; ++y) {
                for (std::size_t x = 0; x < img_w; ++x) {
                    for (int c = 0; c < 3; ++c) {
                        if (float_output != nullptr) {
                            float_output->pixel(x, y)[c] = background[c];
                        } else {
                            const float scaled = std::floor(255.0F * background[c] + 0.5F);
                            packed_output->pixel(x, y)[c] =
                                static_cast<std::uint8_t>(std::clamp(scaled, 0.0F, 255.0F));
                        }
                    }
                }
            }
        }
        timer.mark("renderer.output_or_download", N, V, 0);
        s.last_stats = {N, V, 0, 0};
        return;
    }

    // Stable tile sort: each tile's intersections stay front to back.
    timer.mark("renderer.tile_sort_staging", N, V, I);
    s.radixSortPairsImpl(I, s.d_tile_keys_a, s.d_tile_keys_b, s.d_tile_vals_a, s.d_tile_vals_b, tileSortPassCount(T),
                         context);
    timer.mark("renderer.tile_sort", N, V, I);
    kernels::clearU32(s.d_tile_offsets, 2U * T);
    timer.mark("renderer.clear_tile_offsets", N, V, I);
    kernels::getTileOffsets(s.d_tile_keys_a, s.d_tile_offsets, I, T);
    timer.mark("renderer.tile_offsets", N, V, I);

    uniforms.data[slot::kImageWidth] = width;
    uniforms.data[slot::kImageHeight] = height;
    uniforms.data[slot::kTilesX] = tiles_x;
    for (std::uint32_t c = 0; c < 3U; ++c) {
        kernels::setUniformFloat(uniforms, slot::kSplatCountOrBackgroundR + c, background[c]);
    }
    uniforms.data[slot::kForceOpaqueOrTrustOrOutputMode] = float_kind ? 1U : 0U;
    kernels::setUniformFloat(uniforms, slot::kDepthOpacityThreshold, options.depth_accumulated_opacity_threshold);
    uniforms.data[slot::kDilation] = options.dilation;
    uniforms.data[slot::kDilationOffsetX] = options.dilation_offset_x;
    uniforms.data[slot::kDilationOffsetY] = options.dilation_offset_y;
    kernels::rasterize(s.d_tile_vals_a, s.d_tile_offsets, s.d_projected, s.d_out_img_packed, s.d_out_img, sorted_ids,
                       s.d_normalized_radius, T, uniforms, s.d_depth_per_visible, s.d_out_depth, first_tile,
                       end_tile);
    timer.mark("renderer.rasterize", N, V, I);

    if (options.write_host_image) {
        if (float_kind) {
            std::vector<float> rgba(4U * P);
            s.d_out_img.readN(rgba.data(), rgba.size());
            for (std::size_t y = 0; y < img_h; ++y) {
                for (std::size_t x = 0; x < img_w; ++x) {
                    std::copy_n(rgba.data() + 4U * (y * img_w + x), 3, float_output->pixel(x, y));
                }
            }
        } else {
            std::vector<std::uint32_t> packed(P);
            s.d_out_img_packed.readN(packed.data(), packed.size());
            for (std::size_t y = 0; y < img_h; ++y) {
                for (std::size_t x = 0; x < img_w; ++x) {
                    const std::uint32_t value = packed[y * img_w + x];
                    std::uint8_t* out = packed_output->pixel(x, y);
                    out[0] = static_cast<std::uint8_t>(value & 0xFFU);
                    out[1] = static_cast<std::uint8_t>((value >> 8) & 0xFFU);
                    out[2] = static_cast<std::uint8_t>((value >> 16) & 0xFFU);
                }
            }
        }
    }
    timer.mark("renderer.output_or_download", N, V, I);

    if (!options.debug_dump_directory.empty() && options.debug_dump_enabled) {
        const std::string& folder = options.debug_dump_directory;
        dumpBuffer(folder, "projected_splats", "_f32.bin", s.d_projected, V, 9,
                   "mean2d_x,mean2d_y,conic00,conic01,conic11,alpha,color_r,color_g,color_b");
        dumpBuffer(folder, "tile_offsets_pair", "_u32.bin", s.d_tile_offsets, T, 2, "tile_start,tile_end");
        dumpBuffer(folder, "tile_id_from_isect", "_u32.bin", s.d_tile_keys_a, I, 1, "tile_id");
        dumpBuffer(folder, "compact_gid_from_isect", "_u32.bin", s.d_tile_vals_a, I, 1, "compact_gid");
        if (float_kind) {
            dumpBuffer(folder, "out_img_f32", ".bin", s.d_out_img, P, 4, "RGBA_float32");
        } else {
            dumpBuffer(folder, "out_img_packed", "_u32.bin", s.d_out_img_packed, P, 1, "RGBA_u32_packed");
        }
        dumpBuffer(folder, "global_from_compact_gid", "_u32.bin", sorted_ids, N, 1, "global_gid");
        if (std::FILE* file = std::fopen((folder + "/kestrivan_render_metadata.txt").c_str(), "w")) {
            std::fprintf(file, "image_width=%zu\n", img_w);
            std::fprintf(file, "image_height=%zu\n", img_h);
            std::fprintf(file, "tile_grid_width=%zu\n", static_cast<std::size_t>(tiles_x));
            std::fprintf(file, "tile_grid_height=%zu\n", static_cast<std::size_t>(tiles_y));
            std::fprintf(file, "num_tiles=%zu\n", static_cast<std::size_t>(T));
            std::fprintf(file, "num_splats=%zu\n", static_cast<std::size_t>(N));
            std::fprintf(file, "visible_splat_count=%zu\n", static_cast<std::size_t>(V));
            std::fprintf(file, "tile_pair_count=%zu\n", static_cast<std::size_t>(I));
            std::fprintf(file, "max_intersections_capacity=%zu\n", max_isect);
            std::fprintf(file, "sh_degree=%u\n", s.sh_degree);
            std::fprintf(file, "camera_model=%s\n", "PINHOLE");
            std::fprintf(file, "emitted_buffers=%zu\n", std::size_t{6});
            const char* names[6] = {"projected_splats_f32.bin", "tile_offsets_pair_u32.bin",
                                    "tile_id_from_isect_u32.bin", "compact_gid_from_isect_u32.bin",
                                    float_kind ? "out_img_f32.bin" : "out_img_packed_u32.bin",
                                    "global_from_compact_gid_u32.bin"};
            for (std::size_t i = 0; i < 6U; ++i) {
                std::fprintf(file, "buffer_%zu=%s\n", i, names[i]);
            }
            std::fclose(file);
        }
    }
    s.last_stats = {N, V, I, 0};
}

void CudaGaussianSplatRenderer::renderRgbFloat(const GaussianSplatCamera& camera,
                                               const GaussianSplatRenderOptions& options,
                                               const base::image::ImageView<float, 3>& output) {
    renderImpl(camera, OutputKind::Float, options, 0, 0, output.width(), output.height(), &output, nullptr);
}

void CudaGaussianSplatRenderer::renderToImage(const GaussianSplatCamera& camera,
                                              const GaussianSplatRenderOptions& options,
                                              const base::image::ImageView<std::uint8_t, 3>& output) {
    renderImpl(camera, OutputKind::Packed, options, 0, 0, output.width(), output.height(), nullptr, &output);
}

void CudaGaussianSplatRenderer::renderRgbFloatTileRange(const GaussianSplatCamera& camera, std::uint32_t first_tile,
                                                        std::uint32_t end_tile,
                                                        const GaussianSplatRenderOptions& options,
                                                        const base::image::ImageView<float, 3>& output) {
    renderImpl(camera, OutputKind::Float, options, first_tile, end_tile, output.width(), output.height(), &output,
               nullptr);
}

std::uint32_t CudaGaussianSplatRenderer::visibleSplatCount(const GaussianSplatCamera& camera,
                                                           const GaussianSplatRenderOptions& options) {
    RASSERT(options.dilation == 1U, options.dilation);
    rassertCameraContract(camera);
    Impl& s = *impl_;
    const std::size_t pixels = static_cast<std::size_t>(camera.image_width) * camera.image_height;
    if (s.scratch_image.size() < 3U * pixels) {
        s.scratch_image.resize(3U * pixels);
    }
    const base::image::ImageView<float, 3> scratch(s.scratch_image.data(), camera.image_width, camera.image_height,
                                                   camera.image_width * 3U * sizeof(float));
    s.project_only = true;
    try {
        renderImpl(camera, OutputKind::Float, options, 0, 0, scratch.width(), scratch.height(), &scratch, nullptr);
    } catch (...) {
        s.project_only = false;
        throw;
    }
    s.project_only = false;
    return s.last_visible;
}

GaussianSplatRenderStats CudaGaussianSplatRenderer::lastRenderStats() const {
    return impl_->last_stats;
}

// The read-outs of the last render, the renders kept for training and the
// merged-intersection renders are not part of this build of the renderer.
void CudaGaussianSplatRenderer::prepareRgb8Metrics(std::size_t, std::size_t) {
    notAvailable("prepareRgb8Metrics");
}

GaussianSplatRgb8Metrics CudaGaussianSplatRenderer::lastRenderRgb8Metrics(const base::image::Image&) {
    notAvailable("lastRenderRgb8Metrics");
}

bool CudaGaussianSplatRenderer::copyLastRenderToGlInterop(gpu::cuda::GlInteropPixelBuffer&, std::string* reason) {
    if (reason != nullptr) {
        *reason = "RENDER_CUDA_GL_INTEROP_UNAVAILABLE";
    }
    return false;
}

std::vector<float> CudaGaussianSplatRenderer::lastRenderRgbaFloat() {
    notAvailable("lastRenderRgbaFloat");
}

std::vector<float> CudaGaussianSplatRenderer::lastRenderDepth() {
    notAvailable("lastRenderDepth");
}

GaussianSplatPerSplatContributions CudaGaussianSplatRenderer::lastRenderPerSplatContributions(float) {
    notAvailable("lastRenderPerSplatContributions");
}

std::vector<std::uint8_t> CudaGaussianSplatRenderer::lastRenderD50CenterSupport(float, float) {
    notAvailable("lastRenderD50CenterSupport");
}

std::vector<std::uint8_t> CudaGaussianSplatRenderer::longAxisEndpointFrustumSupport(const GaussianSplatCamera&,
                                                                                    const GaussianSplatRenderOptions&,
                                                                                    float, float) {
    notAvailable("longAxisEndpointFrustumSupport");
}

std::vector<std::uint8_t> CudaGaussianSplatRenderer::centerFrustumSupport(const GaussianSplatCamera&,
                                                                          const GaussianSplatRenderOptions&) {
    notAvailable("centerFrustumSupport");
}

ForwardRenderState CudaGaussianSplatRenderer::renderKeepingTrainingState(const GaussianSplatCamera&,
                                                                         const GaussianSplatRenderOptions&) {
    notAvailable("renderKeepingTrainingState");
}

void CudaGaussianSplatRenderer::rasterizeMergedIntersectionsHost(const GaussianSplatCamera&,
                                                                 const ForwardRenderState&,
                                                                 const GaussianSplatRenderOptions&) {
    notAvailable("rasterizeMergedIntersectionsHost");
}

void CudaGaussianSplatRenderer::rasterizeMergedIntersectionsGpu(
    const GaussianSplatCamera&, const GaussianSplatRenderOptions&, const gpu::shared_device_buffer_typed<std::uint32_t>&,
    const gpu::shared_device_buffer_typed<std::uint32_t>&, const gpu::shared_device_buffer_typed<float>&, std::uint32_t,
    std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    notAvailable("rasterizeMergedIntersectionsGpu");
}

} // namespace kestrivan::algorithms::gaussian_splatting::renderer
