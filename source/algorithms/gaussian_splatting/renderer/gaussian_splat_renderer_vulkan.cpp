#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/gaussian_splat_scene_contract.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_cuda_render_steps.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_intersection_capacity.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_rgb8_metrics.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/radix_sort_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/vk/dispatch.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/device.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {

namespace {

using vk::F32Buffer;
using vk::U32Buffer;
using vk::ByteBuffer;

constexpr std::uint32_t PS_WG = 256;
constexpr std::uint32_t kDepthSortPasses = kernels::kRadixMaximumPasses;

// Grow only, to exactly the requested size; a request for 0 grows to one
// element so that every buffer can be bound.
template <typename T>
void growTo(gpu::shared_device_buffer_typed<T>& buffer, std::size_t n) {
    const std::size_t wanted = std::max<std::size_t>(n, 1U);
    if (buffer.number() < wanted) {
        buffer.resizeN(wanted);
    }
}

template <typename T>
void shareBuffer(gpu::shared_device_buffer_typed<T>& target, const gpu::shared_device_buffer& source) {
    static_cast<gpu::shared_device_buffer&>(target) = gpu::shared_device_buffer(source, 0);
}

template <typename... Args>
std::string formatLine(const char* format, Args... args) {
    const int size = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<std::size_t>(std::max(size, 0)) + 1U, '\0');
    std::snprintf(text.data(), text.size(), format, args...);
    text.resize(static_cast<std::size_t>(std::max(size, 0)));
    return text;
}

void writeLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void setF(kernels::RenderUniforms& u, std::uint32_t slot, float value) {
    kernels::setUniformFloat(u, slot, value);
}

std::uint32_t bitsOf(float value) {
    return kernels::bitsFromFloat(value);
}

} // namespace

struct VulkanGaussianSplatRenderer::Impl {
    std::shared_ptr<gpu::Context> vk_ctx;

    // Scene.
    std::uint32_t N = 0;
    std::uint32_t sh_degree = 3;
    bool packed_directional_sh = false;
    F32Buffer transforms;
    F32Buffer sh_coeffs;
    F32Buffer raw_opacities;

    // Capabilities.
    bool contributions_enabled = true;
    bool d50_diagnostics_enabled = true;
    bool long_axis_support_enabled = true;
    bool backward_combined_workspace = false;
    bool shared_arena = true;
    GaussianSplatVramMode vram_mode = GaussianSplatVramMode::Compressed;
    double initial_intersection_reserve_scale = 1.0;

    // Work buffers (grow only).
    U32Buffer d_camera_projection;
    U32Buffer d_ps_block_sums;
    U32Buffer d_ps_mid_sums;
    U32Buffer d_ps_top_sums;
    U32Buffer global_from_compact_gid;
    F32Buffer depths;
    F32Buffer d_depth_per_visible;
    ByteBuffer d_d50_center_support;
    ByteBuffer d_long_axis_endpoint_support;
    U32Buffer num_tiles_hit;
    F32Buffer normalized_radius;
    U32Buffer d_num_visible;
    // Word 0 the intersection total, word 1 set when it wrapped past 32 bits.
    U32Buffer total_tiles_hit;
    U32Buffer d_tile_counts;
    // VRAM mode 0 keeps the scanned counts and the sorted ids apart from the
    // gathered counts and the pre-sort ids.
    U32Buffer d_legacy_tile_prefix;
    U32Buffer d_legacy_sorted_ids;
    F32Buffer d_projected;
    U32Buffer d_depth_keys_a;
    U32Buffer d_depth_keys_b;
    U32Buffer d_depth_vals_a;
    U32Buffer d_depth_vals_b;
    U32Buffer d_num_keys;
    U32Buffer d_tile_offsets;
    U32Buffer d_tile_keys_a;
    U32Buffer d_tile_keys_b;
    U32Buffer d_tile_vals_a;
    U32Buffer d_tile_vals_b;
    F32Buffer d_out_depth;
    U32Buffer d_out_img_packed;
    F32Buffer d_out_img_f32;
    ByteBuffer d_rgb8_target;
    U32Buffer d_rgb8_partials;
    // Training's combined backward workspace, 10 lanes per splat, kept in
    // a buffer of its own in every VRAM mode.
    F32Buffer d_backward_workspace;
    F32Buffer d_contribution_sum;
    U32Buffer d_contribution_max_bits;
    F32Buffer d_contribution_rgb_sum;
    U32Buffer d_contribution_significant_pixels;
    U32Buffer d_counts;
    U32Buffer d_reduced;

    // Last render.
    std::uint32_t last_image_width = 0;
    std::uint32_t last_image_height = 0;
    std::uint32_t last_num_tiles = 0;
    GaussianSplatRenderStats last_stats;
    kernels::RenderUniforms last_projection_uniforms{};
    kernels::RenderUniforms last_raster_uniforms{};

    // Capacity plan of the last preparation, for the logs.
    GaussianSplatIntersectionCapacityPlan capacity_plan;
    std::size_t initial_intersection_capacity = 0;

    std::size_t rgb8_metric_maximum_pixels = 0;
    std::size_t rgb8_metric_maximum_target_bytes = 0;

    // The shared context on the calling thread, for the whole operation.
    void activate() const { vk_ctx->activate(); }

    U32Buffer& sortedIds() { return shared_arena ? global_from_compact_gid : d_legacy_sorted_ids; }
    U32Buffer& tilePrefix() { return shared_arena ? d_tile_counts : d_legacy_tile_prefix; }

    void growRadixHistograms(std::size_t keys) {
        growTo(d_counts, radixCountsElements(keys));
        growTo(d_reduced, radixReducedElements(keys));
    }

    void growPrefixLevels(std::size_t rows) {
        const PrefixSumLevelSizes sizes = prefixSumLevelSizes(rows);
        growTo(d_ps_block_sums, sizes.block);
        growTo(d_ps_mid_sums, sizes.mid);
        growTo(d_ps_top_sums, sizes.top);
    }

    // The per-splat buffers for `rows` splats.
    void growPerSplat(std::size_t rows) {
        growTo(d_camera_projection, vk::kCameraProjectionWords);
        growPrefixLevels(rows);
        growTo(global_from_compact_gid, rows);
        growTo(depths, rows);
        growTo(d_depth_per_visible, rows);
        growTo(num_tiles_hit, rows);
        growTo(normalized_radius, rows);
        growTo(d_tile_counts, rows);
        if (!shared_arena) {
            growTo(d_legacy_tile_prefix, rows);
            growTo(d_legacy_sorted_ids, rows);
        }
        if (d50_diagnostics_enabled) {
            growTo(d_d50_center_support, vk::flagBufferBytes(rows));
        }
        if (long_axis_support_enabled) {
            growTo(d_long_axis_endpoint_support, vk::flagBufferBytes(rows));
        }
        growTo(d_num_visible, 1U);
        growTo(total_tiles_hit, 2U);
        growTo(d_num_keys, 1U);
        growTo(d_projected, projectedBufferElements(rows));
        const std::size_t stride = depthSortRowStride(rows);
        growTo(d_depth_keys_a, stride);
        growTo(d_depth_keys_b, stride);
        growTo(d_depth_vals_a, stride);
        growTo(d_depth_vals_b, stride);
        growRadixHistograms(rows);
    }

    std::uint32_t readWord(const U32Buffer& buffer, std::size_t index) const {
        std::uint32_t value = 0;
        buffer.readN(&value, 1, index);
        return value;
    }

    // Stable LSD radix sort of n pairs; the sorted pairs end in A.
    void radixSortPairs(std::uint32_t n, U32Buffer& keys_a, U32Buffer& keys_b, U32Buffer& values_a,
                        U32Buffer& values_b, std::uint32_t passes) {
        RASSERT(n > 0U && passes >= 1U && passes <= kernels::kRadixMaximumPasses, n, passes);
        for (std::uint32_t pass = 0; pass < passes; ++pass) {
            const bool from_a = pass % 2U == 0U;
            U32Buffer& keys_in = from_a ? keys_a : keys_b;
            U32Buffer& values_in = from_a ? values_a : values_b;
            U32Buffer& keys_out = from_a ? keys_b : keys_a;
            U32Buffer& values_out = from_a ? values_b : values_a;
            const std::uint32_t shift = kernels::kRadixBitsPerPass * pass;
            vk::radixSortCount(n, keys_in, d_counts, shift);
            vk::radixSortReduce(n, d_counts, d_reduced);
            vk::radixSortScan(n, d_reduced);
            vk::radixSortScanAdd(n, d_reduced, d_counts);
            vk::radixSortScatter(n, keys_in, values_in, d_counts, keys_out, values_out, shift);
        }
        if (passes % 2U == 1U) {
            keys_b.copyTo(keys_a, std::size_t{n} * 4U);
            values_b.copyTo(values_a, std::size_t{n} * 4U);
        }
    }

    // Inclusive prefix sum of n counts in place, through up to three levels
    // of block sums.
    void prefixSumInPlace(U32Buffer& values, std::uint32_t n) {
        vk::prefixSumScan(values, values, n);
        const std::uint32_t num_blocks = (n + PS_WG - 1U) / PS_WG;
        if (num_blocks <= 1U) {
            return;
        }
        vk::prefixSumScanSums(values, n, d_ps_block_sums, num_blocks);
        if (num_blocks > PS_WG) {
            const std::uint32_t num_mid = (num_blocks + PS_WG - 1U) / PS_WG;
            vk::prefixSumScanSums(d_ps_block_sums, num_blocks, d_ps_mid_sums, num_mid);
            if (num_mid > PS_WG) {
                const std::uint32_t num_top = (num_mid + PS_WG - 1U) / PS_WG;
                RASSERT(num_top <= PS_WG && d_ps_top_sums.number() >= num_top, num_top, d_ps_top_sums.number());
                vk::prefixSumScanSums(d_ps_mid_sums, num_mid, d_ps_top_sums, num_top);
                vk::prefixSumAddScannedSums(d_ps_top_sums, d_ps_mid_sums, num_mid);
            }
            vk::prefixSumAddScannedSums(d_ps_mid_sums, d_ps_block_sums, num_blocks);
        }
        vk::prefixSumAddScannedSums(d_ps_block_sums, values, n);
    }

    // The frustum supports look at the whole camera image: the options
    // without dilation or refinement crop, the image size in words 24 and
    // 25, and the camera's projection words uploaded. Returns the block.
    kernels::RenderUniforms uploadFullFrameCamera(const GaussianSplatCamera& camera,
                                                  const GaussianSplatRenderOptions& options) {
        GaussianSplatRenderOptions full = options;
        full.dilation = 1U;
        full.dilation_offset_x = 0U;
        full.dilation_offset_y = 0U;
        full.refinement_reference_width = 0U;
        full.refinement_reference_height = 0U;
        full.refinement_crop_begin_x = 0U;
        full.refinement_crop_begin_y = 0U;
        const auto width = static_cast<std::uint32_t>(camera.image_width);
        const auto height = static_cast<std::uint32_t>(camera.image_height);
        kernels::RenderUniforms u = cameraUniforms(camera, full, width, height);
        u.data[24] = width;
        u.data[25] = height;
        const std::vector<std::uint32_t> camera_projection = cameraProjectionWords(camera, full);
        RASSERT(d_camera_projection.number() >= camera_projection.size(), d_camera_projection.number());
        d_camera_projection.writeN(camera_projection.data(), 10U);
        return u;
    }

    // The block of a camera: the shared host builder, then the Vulkan
    // layout (model and distortion move to the camera projection buffer).
    kernels::RenderUniforms cameraUniforms(const GaussianSplatCamera& camera, const GaussianSplatRenderOptions& options,
                                           std::uint32_t width, std::uint32_t height) const {
        kernels::RenderUniforms u = makeCameraRenderUniforms(camera, options, width, height);
        for (std::uint32_t i = 32; i < kernels::kRenderUniformWords; ++i) {
            u.data[i] = 0U;
        }
        return u;
    }

    std::vector<std::uint32_t> cameraProjectionWords(const GaussianSplatCamera& camera,
                                                     const GaussianSplatRenderOptions& options) const {
        std::vector<std::uint32_t> words(vk::kCameraProjectionWords, 0U);
        words[0] = camera.camera_model;
        const double distortion[9] = {camera.k1, camera.k2, camera.k3, camera.k4, camera.p1,
                                      camera.p2, camera.p3, camera.p4, camera.b2};
        for (std::size_t i = 0; i < 9U; ++i) {
            words[1U + i] = bitsOf(static_cast<float>(distortion[i]));
        }
        words[10] = options.dilation;
        words[11] = options.dilation_offset_x;
        words[12] = options.dilation_offset_y;
        words[13] = options.refinement_reference_width != 0U ? options.refinement_reference_width
                                                             : static_cast<std::uint32_t>(camera.image_width);
        words[14] = options.refinement_reference_height != 0U ? options.refinement_reference_height
                                                              : static_cast<std::uint32_t>(camera.image_height);
        return words;
    }

    void renderFloat(const GaussianSplatCamera& camera, const GaussianSplatRenderOptions& options,
                     const base::image::ImageView<float, 3>* output);
};

VulkanGaussianSplatRenderer::VulkanGaussianSplatRenderer() : impl_(std::make_unique<Impl>()) {
    const avk2::SelectedVulkanContext& selected = avk2::acquireSharedVulkanContext();
    impl_->vk_ctx = selected.context;
    RASSERT(impl_->vk_ctx != nullptr, "Vulkan renderer received a null shared context");
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    impl_->activate();
    std::printf("  Vulkan device: id=%llu name=%s\n", static_cast<unsigned long long>(selected.device_id),
                selected.device_name.c_str());
    std::fflush(stdout);
}

VulkanGaussianSplatRenderer::~VulkanGaussianSplatRenderer() {
    // Buffers are released through the shared context, under its mutex.
    try {
        const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
        impl_->activate();
        impl_.reset();
    } catch (...) {
        std::fprintf(stderr, "ERROR [VK renderer]: releasing device buffers failed\n");
    }
}

bool VulkanGaussianSplatRenderer::isVulkanAvailable() {
    // The same rule as the shared context's device choice: a software device
    // counts only when KESTRIVAN_VK_ALLOW_SOFTWARE opts in to it, so the
    // answer never promises a renderer whose context then cannot be made.
    const bool allow_software = avk2::isEnvironmentFlagSet("KESTRIVAN_VK_ALLOW_SOFTWARE");
    const std::vector<gpu::Device> devices = gpu::enumDevices(true, true, true);
    return std::any_of(devices.begin(), devices.end(), [allow_software](const gpu::Device& device) {
        return device.supports_vulkan && (allow_software || !device.isSoftwareVulkanDevice());
    });
}

void VulkanGaussianSplatRenderer::setScene(const GaussianSplatScene& scene) {
    rassertGaussianSplatSceneContract(scene);
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    Impl& s = *impl_;
    s.activate();
    const auto N = static_cast<std::uint32_t>(scene.splatCount());
    const std::size_t sh_lanes = shScalarsPerSplat(scene);
    RASSERT(scene.sh_coefficients.size() == static_cast<std::size_t>(N) * sh_lanes, scene.sh_coefficients.size(), N,
            sh_lanes);
    std::vector<float> rows(static_cast<std::size_t>(N) * 10U);
    for (std::uint32_t i = 0; i < N; ++i) {
        float* row = rows.data() + static_cast<std::size_t>(i) * 10U;
        for (int k = 0; k < 3; ++k) {
            row[k] = scene.means[i][k];
            row[7 + k] = scene.log_scales[i][k];
        }
        for (int k = 0; k < 4; ++k) {
            row[3 + k] = scene.rotations[i][k];
        }
    }
    // Fresh buffers: a resident scene may still hold the old ones.
    s.transforms = F32Buffer();
    s.sh_coeffs = F32Buffer();
    s.raw_opacities = F32Buffer();
    growTo(s.transforms, rows.size());
    s.transforms.writeN(rows.data(), rows.size());
    growTo(s.sh_coeffs, scene.sh_coefficients.size());
    s.sh_coeffs.writeN(scene.sh_coefficients.data(), scene.sh_coefficients.size());
    growTo(s.raw_opacities, N);
    s.raw_opacities.writeN(scene.opacity_logits.data(), N);
    s.N = N;
    s.sh_degree = scene.sh_degree;
    s.packed_directional_sh = false;
    s.growPerSplat(N);
}

std::shared_ptr<GaussianSplatResidentScene> VulkanGaussianSplatRenderer::retainViewerScene() {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    Impl& s = *impl_;
    s.activate();
    RASSERT(s.N > 0U && !s.packed_directional_sh, s.N);
    auto resident = std::make_shared<ResidentSceneBuffers>();
    resident->owner = this;
    resident->transforms = gpu::shared_device_buffer(s.transforms, 0);
    resident->sh_coeffs = gpu::shared_device_buffer(s.sh_coeffs, 0);
    resident->raw_opacities = gpu::shared_device_buffer(s.raw_opacities, 0);
    resident->count = s.N;
    resident->sh_degree = s.sh_degree;
    resident->device_bytes = s.transforms.size() + s.sh_coeffs.size() + s.raw_opacities.size();
    return resident;
}

void VulkanGaussianSplatRenderer::adoptResidentScene(const GaussianSplatResidentScene& scene) {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    Impl& s = *impl_;
    s.activate();
    const ResidentSceneBuffers& buffers = checkedResidentScene(scene, this);
    shareBuffer(s.transforms, buffers.transforms);
    shareBuffer(s.sh_coeffs, buffers.sh_coeffs);
    shareBuffer(s.raw_opacities, buffers.raw_opacities);
    s.N = buffers.count;
    s.sh_degree = buffers.sh_degree;
    s.packed_directional_sh = false;
    s.growPerSplat(s.N);
}

void VulkanGaussianSplatRenderer::releaseSceneBuffers() {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    Impl& s = *impl_;
    s.activate();
    s.transforms = F32Buffer();
    s.sh_coeffs = F32Buffer();
    s.raw_opacities = F32Buffer();
    s.N = 0;
}

std::uint64_t VulkanGaussianSplatRenderer::freeDeviceMemoryBytes() {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    impl_->activate();
    const avk2::DeviceInfo device = impl_->vk_ctx->vk()->device();
    return device.supportsFreeMemoryRequest() ? device.freeMemory() : 0U;
}

void VulkanGaussianSplatRenderer::setTrainingWorkspaceCapabilities(const TrainingWorkspaceCapabilities& capabilities) {
    Impl& s = *impl_;
    RASSERT(impl_->N == 0U, impl_->N);
    RASSERT(isValidGaussianSplatVramMode(capabilities.vram_mode), static_cast<int>(capabilities.vram_mode));
    RASSERT(std::isfinite(capabilities.initial_intersection_reserve_scale) &&
                capabilities.initial_intersection_reserve_scale > 0.0 &&
                capabilities.initial_intersection_reserve_scale <= 1.0,
            capabilities.initial_intersection_reserve_scale);
    s.contributions_enabled = capabilities.per_splat_contributions;
    s.d50_diagnostics_enabled = capabilities.d50_center_support;
    s.long_axis_support_enabled = capabilities.long_axis_endpoint_support;
    s.backward_combined_workspace = capabilities.backward_combined_workspace;
    s.vram_mode = capabilities.vram_mode;
    s.shared_arena = usesSharedTileKeyPairArena(capabilities.vram_mode);
    s.initial_intersection_reserve_scale = capabilities.initial_intersection_reserve_scale;
}

void VulkanGaussianSplatRenderer::setPackedSceneDeviceData(const gpu::shared_device_buffer_typed<float>& transforms,
                                                           const gpu::shared_device_buffer_typed<float>& raw_opacities,
                                                           const gpu::shared_device_buffer_typed<float>& sh_coeffs,
                                                           std::uint32_t num_splats,
                                                           std::uint32_t coefficients_per_channel,
                                                           GaussianSplatVramMode vram_mode) {
    RASSERT(isValidGaussianSplatVramMode(vram_mode), static_cast<int>(vram_mode));
    const bool packed_directional_sh = gaussianSplatUsesPackedDirectionalSh(vram_mode);
    std::uint32_t sh_degree = 4;
    for (std::uint32_t degree = 0; degree <= 3U; ++degree) {
        if (coefficients_per_channel == (degree + 1U) * (degree + 1U)) {
            sh_degree = degree;
        }
    }
    RASSERT(isSupportedSphericalHarmonicsDegree(sh_degree), "Vulkan renderer packed coefficient count is unsupported: ",
            coefficients_per_channel);
    const std::uint32_t num_coeffs = coefficients_per_channel;
    RASSERT(transforms.number() >= static_cast<std::size_t>(num_splats) * 10u && raw_opacities.number() >= num_splats &&
                sh_coeffs.number() >= static_cast<std::size_t>(num_splats) *
                                          (packed_directional_sh ? gaussianSplatPackedDirectionalShStorageLanes(num_coeffs)
                                                                 : static_cast<std::size_t>(num_coeffs) * 3U),
            "Vulkan renderer packed update input buffers are too small");
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    Impl& s = *impl_;
    s.activate();
    s.N = num_splats;
    s.sh_degree = sh_degree;
    s.packed_directional_sh = packed_directional_sh;
    if (s.long_axis_support_enabled) {
        growTo(s.d_long_axis_endpoint_support, vk::flagBufferBytes(num_splats));
    }
    growTo(s.d_camera_projection, vk::kCameraProjectionWords);
    shareBuffer(s.transforms, transforms);
    shareBuffer(s.raw_opacities, raw_opacities);
    shareBuffer(s.sh_coeffs, sh_coeffs);
}

void VulkanGaussianSplatRenderer::borrowShCoefficientsDeviceData(const gpu::shared_device_buffer_typed<float>& sh_coeffs,
                                                                 std::uint32_t num_splats,
                                                                 std::uint32_t coefficients_per_channel,
                                                                 GaussianSplatVramMode vram_mode) {
    RASSERT(isValidGaussianSplatVramMode(vram_mode), static_cast<int>(vram_mode));
    const bool packed = gaussianSplatUsesPackedDirectionalSh(vram_mode);
    std::uint32_t sh_degree = 4;
    for (std::uint32_t degree = 0; degree <= 3U; ++degree) {
        if (coefficients_per_channel == (degree + 1U) * (degree + 1U)) {
            sh_degree = degree;
        }
    }
    const std::size_t required =
        static_cast<std::size_t>(num_splats) *
        (packed ? 3U + (3U * static_cast<std::size_t>(coefficients_per_channel) - 3U + 1U) / 2U
                : 3U * static_cast<std::size_t>(coefficients_per_channel));
    RASSERT(impl_->N > 0U && impl_->N == num_splats && isSupportedSphericalHarmonicsDegree(sh_degree) &&
                sh_coeffs.number() >= required,
            impl_->N, num_splats, coefficients_per_channel, sh_coeffs.number(), required);
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    Impl& s = *impl_;
    s.activate();
    s.sh_degree = sh_degree;
    s.packed_directional_sh = packed;
    shareBuffer(s.sh_coeffs, sh_coeffs);
    std::printf("[TRAINING-RENDERER-SCENE] backend=vulkan stage=initial sh_storage=borrowed_authoritative rows=%u "
                "sh_copy_bytes=0\n",
                num_splats);
    std::fflush(stdout);
}

void VulkanGaussianSplatRenderer::prepareRenderCapacity(std::uint32_t maximum_splats, std::uint32_t image_width,
                                                        std::uint32_t image_height,
                                                        const GaussianSplatSparseVisibility& visibility) {
    RASSERT(impl_->N > 0U && maximum_splats >= impl_->N, impl_->N, maximum_splats);
    Impl& s = *impl_;
    const GaussianSplatIntersectionCapacityPlan plan = makeGaussianSplatIntersectionCapacityPlan(
        maximum_splats, image_width, image_height, visibility, s.vram_mode, 1.5);
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    s.activate();
    s.capacity_plan = plan;
    const std::size_t S = maximum_splats;
    s.growPerSplat(S);
    if (s.shared_arena) {
        writeLine(formatLine("[RENDER-TOPOLOGY-ALIAS] backend=vulkan storage=compact_counts_then_prefix rows=%zu "
                             "avoided_bytes=%zu lifetime=prefix_scan_050_in_place\n",
                             S, 4U * S));
        writeLine(formatLine("[RENDER-TOPOLOGY-ALIAS] backend=vulkan storage=presort_gid_then_compact_map rows=%zu "
                             "avoided_bytes=%zu lifetime=depth_sort_boundary\n",
                             S, 4U * S));
    } else {
        writeLine(formatLine("[RENDER-TOPOLOGY-ALIAS] backend=vulkan storage=legacy_distinct rows=%zu "
                             "extra_bytes=%zu compatibility=pinned_pre_vram\n",
                             S, 8U * S));
    }
    if (s.contributions_enabled) {
        growTo(s.d_contribution_sum, S);
        growTo(s.d_contribution_max_bits, S);
        growTo(s.d_contribution_rgb_sum, S);
        growTo(s.d_contribution_significant_pixels, S);
    }
    const std::size_t pixels = static_cast<std::size_t>(image_width) * image_height;
    growTo(s.d_tile_offsets, 2U * static_cast<std::size_t>(plan.maximum_tiles));
    growTo(s.d_out_img_packed, pixels);
    growTo(s.d_out_img_f32, 4U * pixels);
    growTo(s.d_out_depth, pixels);

    const std::size_t capacity = static_cast<std::size_t>(
        std::ceil(s.initial_intersection_reserve_scale * static_cast<double>(plan.estimated_intersections)));
    if (capacity > 0U) {
        growTo(s.d_tile_vals_a, capacity);
        growTo(s.d_tile_vals_b, capacity);
        growTo(s.d_tile_keys_a, capacity);
        growTo(s.d_tile_keys_b, capacity);
    }
    if (s.backward_combined_workspace) {
        growTo(s.d_backward_workspace, 10U * S);
        writeLine(formatLine("[BACKWARD-COMBINED-PREALLOC] backend=vulkan storage=%s maximum_rows=%zu lanes=10 "
                             "elements=%zu mib=%.3f\n",
                             "legacy_distinct", S, s.d_backward_workspace.number(),
                             static_cast<double>(s.d_backward_workspace.size()) / (1024.0 * 1024.0)));
    }
    const std::size_t retained = capacity > 0U ? s.d_tile_vals_a.number() : 0U;
    RASSERT(retained >= capacity && s.d_tile_keys_a.number() >= retained && s.d_tile_keys_b.number() >= retained &&
                s.d_tile_vals_b.number() >= retained,
            capacity, retained, s.d_tile_keys_a.number(), s.d_tile_keys_b.number(), s.d_tile_vals_a.number(),
            s.d_tile_vals_b.number());
    s.growRadixHistograms(std::max(S, retained));
    s.initial_intersection_capacity = retained;
    const char* fallback = !plan.available                ? "visibility_unavailable_exact_prefix"
                           : !plan.renderer_u32_supported ? "estimate_exceeds_u32_exact_prefix"
                                                          : "none";
    writeLine(formatIntersectionPreallocLine(base::gpu::GpuExecutionApi::Vulkan, plan,
                                             s.initial_intersection_reserve_scale, retained, fallback));
}

void VulkanGaussianSplatRenderer::Impl::renderFloat(const GaussianSplatCamera& camera,
                                                    const GaussianSplatRenderOptions& options,
                                                    const base::image::ImageView<float, 3>* output) {
    rassertCameraContract(camera);
    rassertOptionsContract(options);
    const auto img_w = static_cast<std::uint32_t>(
        renderedGridExtent(camera.image_width, options.dilation, options.dilation_offset_x));
    const auto img_h = static_cast<std::uint32_t>(
        renderedGridExtent(camera.image_height, options.dilation, options.dilation_offset_y));
    if (output != nullptr) {
        const base::image::ImageView<float, 3>& output_rgb32f = *output;
        RASSERT(output_rgb32f.width() == img_w && output_rgb32f.height() == img_h, output_rgb32f.width(),
                output_rgb32f.height(), img_w, img_h);
    }
    rassertRefinementContract(camera, options);
    rassertRenderedGridFits(img_w, img_h);
    const std::uint32_t tiles_x = (img_w + 15U) / 16U;
    const std::uint32_t tiles_y = (img_h + 15U) / 16U;
    const std::uint32_t num_tiles = tiles_x * tiles_y;
    const std::size_t num_pixels = static_cast<std::size_t>(img_w) * img_h;

    if (options.require_prepared_capacity) {
        const std::size_t counts_len = radixCountsElements(N);
        const std::size_t reduced_len = radixReducedElements(N);
        RASSERT(d_depth_per_visible.number() >= N && d_tile_offsets.number() >= static_cast<std::size_t>(num_tiles) * 2U &&
                    d_out_depth.number() >= num_pixels && d_out_img_f32.number() >= num_pixels * 4U &&
                    d_counts.number() >= counts_len && d_reduced.number() >= reduced_len &&
                    (!d50_diagnostics_enabled || d_d50_center_support.number() >= N),
                N, num_tiles, num_pixels);
    }
    growPerSplat(N);
    if (contributions_enabled) {
        growTo(d_contribution_sum, N);
        growTo(d_contribution_max_bits, N);
        growTo(d_contribution_rgb_sum, N);
        growTo(d_contribution_significant_pixels, N);
    }
    growTo(d_tile_offsets, 2U * static_cast<std::size_t>(num_tiles));
    growTo(d_out_img_packed, 1U);
    growTo(d_out_img_f32, 4U * num_pixels);
    growTo(d_out_depth, num_pixels);
    last_image_width = img_w;
    last_image_height = img_h;
    last_stats = {};

    // Scene buffers of an empty scene are still bound.
    growTo(transforms, 10U);
    growTo(sh_coeffs, 1U);
    growTo(raw_opacities, 1U);

    kernels::RenderUniforms u = cameraUniforms(camera, options, img_w, img_h);
    const std::vector<std::uint32_t> camera_projection = cameraProjectionWords(camera, options);
    RASSERT(d_camera_projection.number() >= camera_projection.size(), d_camera_projection.number());
    d_camera_projection.writeN(camera_projection.data(), camera_projection.size());

    const auto background = [&](const base::image::ImageView<float, 3>& out) {
        for (std::size_t y = 0; y < out.height(); ++y) {
            for (std::size_t x = 0; x < out.width(); ++x) {
                for (std::size_t c = 0; c < 3U; ++c) {
                    out.pixel(x, y)[c] = options.background_linear_rgb[static_cast<Eigen::Index>(c)];
                }
            }
        }
    };

    // Raster block: output grid, depth threshold, background, float output.
    kernels::RenderUniforms r = u;
    r.data[12] = options.dilation | (options.dilation_offset_x << 8) | (options.dilation_offset_y << 16);
    r.data[24] = img_w;
    r.data[25] = img_h;
    r.data[26] = tiles_x;
    setF(r, 27, options.depth_accumulated_opacity_threshold);
    setF(r, 28, options.background_linear_rgb.x());
    setF(r, 29, options.background_linear_rgb.y());
    setF(r, 30, options.background_linear_rgb.z());
    r.data[31] = 1U;

    // A render that stops before the tiles still leaves its image on the
    // device (background, alpha 0, no depth): the read-outs of the last
    // render must not see an earlier render's pixels.
    const auto finishEmpty = [&]() {
        if (num_tiles > 0U) {
            growTo(d_tile_vals_a, 1U);
            vk::clearTileOffsets(d_tile_offsets, 2U * num_tiles);
            vk::rasterize(d_tile_vals_a, d_tile_offsets, d_projected, d_out_img_packed, d_out_img_f32,
                          d_depth_per_visible, d_out_depth, num_tiles, r);
        }
        if (output != nullptr && options.write_host_image) {
            background(*output);
        }
    };

    // Projection block: camera image size, tiles of the rendered grid.
    u.data[24] = static_cast<std::uint32_t>(camera.image_width);
    u.data[25] = static_cast<std::uint32_t>(camera.image_height);
    u.data[26] = tiles_x;
    u.data[27] = tiles_y;
    u.data[28] = N;
    u.data[29] = options.sort_all ? 1U : 0U;
    u.data[30] = 0U;
    setF(u, 31, -options.force_opaque_at_or_above_opacity);
    vk::init(global_from_compact_gid, depths, d_num_visible, num_tiles_hit, total_tiles_hit, normalized_radius, N,
             options.sort_all);
    if (N > 0U) {
        vk::projectForward(transforms, raw_opacities, global_from_compact_gid, depths, d_num_visible, num_tiles_hit,
                           total_tiles_hit, normalized_radius, d_camera_projection, u);
    }
    const std::uint32_t V = readWord(d_num_visible, 0);
    last_stats.splats = N;
    last_stats.visible_splats = V;
    if (V == 0U) {
        finishEmpty();
        return;
    }

    // Depth sort of the visible splats (or of all, culled ones last).
    const std::uint32_t K = options.sort_all ? N : V;
    U32Buffer& sorted_ids = sortedIds();
    vk::floatBitsToU32(depths, d_depth_keys_a, K);
    global_from_compact_gid.copyTo(d_depth_vals_a, std::size_t{K} * 4U);
    radixSortPairs(K, d_depth_keys_a, d_depth_keys_b, d_depth_vals_a, d_depth_vals_b, kDepthSortPasses);
    d_depth_vals_a.copyTo(sorted_ids, std::size_t{K} * 4U);
    d_num_keys.writeN(&K, 1);
    if (options.sort_all) {
        vk::gatherF32(depths, sorted_ids, d_depth_per_visible, V);
    } else {
        // Compact mode: the sorted keys are the depths' bit patterns.
        d_depth_keys_a.copyTo(d_depth_per_visible, std::size_t{V} * 4U);
    }

    // Tile counts in depth order and their inclusive prefix sum.
    vk::gatherU32(num_tiles_hit, sorted_ids, d_tile_counts, K);
    U32Buffer& prefix = tilePrefix();
    if (&prefix != &d_tile_counts) {
        d_tile_counts.copyTo(prefix, std::size_t{K} * 4U);
    }
    prefixSumInPlace(prefix, K);
    const std::uint32_t X = readWord(prefix, V - 1U);
    rassertIntersectionCountFits(readWord(total_tiles_hit, 1), X);
    last_stats.tile_intersections = X;

    // Intersection capacity, grow only.
    const std::size_t C = std::max<std::uint32_t>(X, 1U);
    const std::size_t previous_capacity = d_tile_vals_a.number();
    if (previous_capacity < C) {
        d_tile_vals_a.resizeN(C);
        d_tile_vals_b.resizeN(C);
        growTo(d_tile_keys_a, C);
        growTo(d_tile_keys_b, C);
        IntersectionGrowthEvent event;
        event.camera = camera.image_id;
        event.splats = N;
        event.visible = V;
        event.width = img_w;
        event.height = img_h;
        event.tiles = num_tiles;
        event.required = X;
        event.previous_capacity = previous_capacity;
        event.new_capacity = C;
        event.initial_capacity = initial_intersection_capacity;
        writeLine(formatIntersectionGrowthLine(base::gpu::GpuExecutionApi::Vulkan, event, capacity_plan));
    }
    RASSERT(d_tile_keys_a.number() >= C && d_tile_keys_b.number() >= C && d_tile_vals_a.number() >= C &&
                d_tile_vals_b.number() >= C,
            C);
    growRadixHistograms(std::max<std::size_t>(N, C));

    // Projected records in depth order.
    u.data[28] = 0U;
    u.data[29] = sh_degree | (packed_directional_sh ? 1U << 8 : 0U);
    u.data[30] = V;
    vk::projectVisibleDegree3(transforms, sh_coeffs, raw_opacities, sorted_ids, d_projected, d_camera_projection, u);
    last_projection_uniforms = u;

    // Intersection pairs on the rendered grid.
    kernels::RenderUniforms m = u;
    m.data[24] = options.dilation;
    m.data[25] = options.dilation_offset_x;
    m.data[26] = tiles_x;
    m.data[27] = tiles_y;
    m.data[28] = options.dilation_offset_y;
    m.data[30] = V;
    m.data[31] = 1U;
    vk::mapGaussians(d_projected, prefix, d_tile_keys_a, d_tile_vals_a, m);

    if (X == 0U) {
        finishEmpty();
        return;
    }

    // Stable tile sort: each tile's entries stay front to back.
    radixSortPairs(X, d_tile_keys_a, d_tile_keys_b, d_tile_vals_a, d_tile_vals_b, tileSortPassCount(num_tiles));
    vk::clearTileOffsets(d_tile_offsets, 2U * num_tiles);
    vk::getTileOffsets(d_tile_keys_a, d_tile_offsets, X, num_tiles);
    vk::rasterize(d_tile_vals_a, d_tile_offsets, d_projected, d_out_img_packed, d_out_img_f32, d_depth_per_visible,
                  d_out_depth, num_tiles, r);
    last_raster_uniforms = r;
    last_num_tiles = num_tiles;

    if (output != nullptr && options.write_host_image) {
        std::vector<float> rgba(num_pixels * 4U);
        d_out_img_f32.readN(rgba.data(), rgba.size());
        const base::image::ImageView<float, 3>& out = *output;
        for (std::size_t y = 0; y < img_h; ++y) {
            for (std::size_t x = 0; x < img_w; ++x) {
                const float* pixel = rgba.data() + 4U * (y * img_w + x);
                for (std::size_t c = 0; c < 3U; ++c) {
                    out.pixel(x, y)[c] = pixel[c];
                }
            }
        }
    }
}

void VulkanGaussianSplatRenderer::renderRgbFloat(const GaussianSplatCamera& camera,
                                                 const GaussianSplatRenderOptions& options,
                                                 const base::image::ImageView<float, 3>& output) {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    impl_->activate();
    impl_->renderFloat(camera, options, &output);
}

void VulkanGaussianSplatRenderer::renderToImage(const GaussianSplatCamera& camera,
                                                const GaussianSplatRenderOptions& options,
                                                const base::image::ImageView<std::uint8_t, 3>& output) {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    impl_->activate();
    if (!options.write_host_image) {
        impl_->renderFloat(camera, options, nullptr);
        return;
    }
    std::vector<float> scratch(static_cast<std::size_t>(camera.image_width) * camera.image_height * 3U);
    const base::image::ImageView<float, 3> view(scratch.data(), camera.image_width, camera.image_height,
                                                camera.image_width * 3U * sizeof(float));
    impl_->renderFloat(camera, options, &view);
    for (std::size_t y = 0; y < camera.image_height; ++y) {
        for (std::size_t x = 0; x < camera.image_width; ++x) {
            for (std::size_t c = 0; c < 3U; ++c) {
                const float v = view.pixel(x, y)[c];
                output.pixel(x, y)[c] = v < 0.0F    ? 0U
                                  : v > 1.0F ? 255U
                                             : static_cast<std::uint8_t>(255.0F * v + 0.5F);
            }
        }
    }
}

GaussianSplatRenderStats VulkanGaussianSplatRenderer::lastRenderStats() const {
    return impl_->last_stats;
}

std::vector<float> VulkanGaussianSplatRenderer::lastRenderRgbaFloat() {
    return {};
}

std::vector<float> VulkanGaussianSplatRenderer::lastRenderDepth() {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    Impl& s = *impl_;
    s.activate();
    const std::size_t pixels = static_cast<std::size_t>(s.last_image_width) * s.last_image_height;
    if (pixels == 0U || s.d_out_depth.number() < pixels) {
        return {};
    }
    std::vector<float> depth(pixels);
    s.d_out_depth.readN(depth.data(), pixels);
    return depth;
}

ForwardRenderState VulkanGaussianSplatRenderer::renderKeepingTrainingState(const GaussianSplatCamera& /*camera*/,
                                                                           const GaussianSplatRenderOptions& /*options*/) {
    return ForwardRenderState{};
}

void VulkanGaussianSplatRenderer::rasterizeMergedIntersectionsHost(const GaussianSplatCamera& /*camera*/,
                                                                   const ForwardRenderState& /*merged*/,
                                                                   const GaussianSplatRenderOptions& /*options*/) {}

void VulkanGaussianSplatRenderer::rasterizeMergedIntersectionsGpu(
    const GaussianSplatCamera& /*camera*/, const GaussianSplatRenderOptions& /*options*/,
    const gpu::shared_device_buffer_typed<std::uint32_t>& /*compact_gid_from_isect*/,
    const gpu::shared_device_buffer_typed<std::uint32_t>& /*tile_offsets*/,
    const gpu::shared_device_buffer_typed<float>& /*projected*/, std::uint32_t /*num_intersections*/,
    std::uint32_t /*num_visible*/, std::uint32_t /*num_tiles*/, std::uint32_t /*first_tile*/,
    std::uint32_t /*end_tile*/) {}


void VulkanGaussianSplatRenderer::prepareRgb8Metrics(std::size_t maximum_pixels, std::size_t maximum_target_bytes) {
    RASSERT(maximum_pixels > 0U && maximum_target_bytes >= maximum_pixels * 3U &&
                maximum_pixels <= std::numeric_limits<std::uint32_t>::max(),
            maximum_pixels, maximum_target_bytes);
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    Impl& s = *impl_;
    s.activate();
    const std::size_t groups = rgb8MetricGroupCount(maximum_pixels);
    growTo(s.d_rgb8_target, vk::flagBufferBytes(maximum_target_bytes));
    growTo(s.d_rgb8_partials, groups * kRgb8MetricPartialLanes);
    s.rgb8_metric_maximum_pixels = maximum_pixels;
    s.rgb8_metric_maximum_target_bytes = maximum_target_bytes;
    writeLine(formatLine("[RGB8-METRIC-PREALLOC] backend=vulkan max_pixels=%zu max_target_bytes=%zu "
                         "partial_groups=%zu partial_bytes=%zu\n",
                         maximum_pixels, maximum_target_bytes, groups, 68U * groups));
}

GaussianSplatRgb8Metrics VulkanGaussianSplatRenderer::lastRenderRgb8Metrics(const base::image::Image& target) {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    Impl& s = *impl_;
    s.activate();
    const std::size_t pixels = static_cast<std::size_t>(s.last_image_width) * s.last_image_height;
    RASSERT(pixels > 0U && target.width() == impl_->last_image_width && target.height() == impl_->last_image_height &&
                (target.format() == base::image::PixelFormat::Rgb8 ||
                 target.format() == base::image::PixelFormat::Rgba8) &&
                pixels <= impl_->rgb8_metric_maximum_pixels &&
                target.byteSize() <= impl_->rgb8_metric_maximum_target_bytes,
            pixels, target.width(), target.height(), s.rgb8_metric_maximum_pixels, target.byteSize(),
            s.rgb8_metric_maximum_target_bytes);
    const std::uint32_t channels = target.format() == base::image::PixelFormat::Rgba8 ? 4U : 3U;
    RASSERT(target.byteSize() == pixels * channels, target.byteSize(), pixels, channels);
    s.d_rgb8_target.writeN(target.data(), target.byteSize());
    const std::size_t groups = rgb8MetricGroupCount(pixels);
    vk::rgb8Metrics(s.d_out_img_packed, s.d_out_img_f32, s.d_rgb8_target, s.d_rgb8_partials,
                    static_cast<std::uint32_t>(pixels), channels, 1U);
    std::vector<std::uint32_t> partials(groups * kRgb8MetricPartialLanes);
    s.d_rgb8_partials.readN(partials.data(), partials.size());
    return finalizeRgb8MetricPartials(partials, groups);
}

GaussianSplatPerSplatContributions VulkanGaussianSplatRenderer::lastRenderPerSplatContributions(
    float significant_weight_threshold) {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    Impl& s = *impl_;
    s.activate();
    const std::uint32_t n = s.N;
    if (n == 0U || s.last_num_tiles == 0U || s.last_stats.tile_intersections == 0U) {
        return {};
    }
    RASSERT(std::isfinite(significant_weight_threshold) && significant_weight_threshold >= 0.0F,
            significant_weight_threshold);
    RASSERT(impl_->d_contribution_sum.number() >= n && impl_->d_contribution_max_bits.number() >= n &&
                impl_->d_contribution_rgb_sum.number() >= n &&
                impl_->d_contribution_significant_pixels.number() >= n,
            n);
    const std::vector<std::uint32_t> zeros(n, 0U);
    s.d_contribution_sum.write(zeros.data(), std::size_t{n} * 4U);
    s.d_contribution_max_bits.writeN(zeros.data(), n);
    s.d_contribution_rgb_sum.write(zeros.data(), std::size_t{n} * 4U);
    s.d_contribution_significant_pixels.writeN(zeros.data(), n);
    vk::accumulateContributions(s.d_tile_vals_a, s.d_tile_offsets, s.d_projected, s.sortedIds(), s.d_contribution_sum,
                                s.d_contribution_max_bits, s.d_contribution_rgb_sum,
                                s.d_contribution_significant_pixels, significant_weight_threshold, s.last_num_tiles,
                                s.last_raster_uniforms);
    GaussianSplatPerSplatContributions out;
    out.weight_sum.resize(n);
    out.max_weight.resize(n);
    out.color_weighted_sum.resize(n);
    out.significant_pixel_count.resize(n);
    s.d_contribution_sum.readN(out.weight_sum.data(), n);
    s.d_contribution_max_bits.read(out.max_weight.data(), std::size_t{n} * 4U);
    s.d_contribution_rgb_sum.readN(out.color_weighted_sum.data(), n);
    s.d_contribution_significant_pixels.readN(out.significant_pixel_count.data(), n);
    return out;
}

std::vector<std::uint8_t> VulkanGaussianSplatRenderer::lastRenderD50CenterSupport(float depth_tolerance,
                                                                                  float depth_radius_multiplier) {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    Impl& s = *impl_;
    s.activate();
    const std::uint32_t n = s.N;
    if (n == 0U) {
        return {};
    }
    const auto visible = static_cast<std::uint32_t>(s.last_stats.visible_splats);
    if (visible == 0U || s.last_stats.tile_intersections == 0U) {
        return std::vector<std::uint8_t>(n, 0U);
    }
    RASSERT(std::isfinite(depth_tolerance) && depth_tolerance >= 1.0F && std::isfinite(depth_radius_multiplier) &&
                depth_radius_multiplier >= 0.0F,
            depth_tolerance, depth_radius_multiplier);
    growTo(s.d_d50_center_support, vk::flagBufferBytes(n));
    RASSERT(impl_->d_d50_center_support.number() >= n, impl_->d_d50_center_support.number(), n);
    const std::vector<std::uint8_t> zeros(vk::flagBufferBytes(n), 0U);
    s.d_d50_center_support.writeN(zeros.data(), zeros.size());
    vk::d50CenterSupport(s.d_projected, s.sortedIds(), s.d_depth_per_visible, s.d_out_depth, s.d_d50_center_support,
                         s.transforms, visible, s.last_image_width, s.last_image_height, depth_tolerance,
                         depth_radius_multiplier);
    std::vector<std::uint8_t> flags(n);
    s.d_d50_center_support.readN(flags.data(), n);
    return flags;
}

std::vector<std::uint8_t> VulkanGaussianSplatRenderer::longAxisEndpointFrustumSupport(
    const GaussianSplatCamera& camera, const GaussianSplatRenderOptions& options, float sigma_multiplier,
    float interior_margin_fraction) {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    Impl& s = *impl_;
    s.activate();
    const std::uint32_t n = s.N;
    if (n == 0U) {
        return {};
    }
    rassertCameraContract(camera);
    growTo(s.d_long_axis_endpoint_support, vk::flagBufferBytes(n));
    RASSERT(std::isfinite(sigma_multiplier) && sigma_multiplier > 0.0F && std::isfinite(interior_margin_fraction) &&
                interior_margin_fraction >= 0.0F && interior_margin_fraction < 0.5F &&
                impl_->d_long_axis_endpoint_support.number() >= n,
            sigma_multiplier, interior_margin_fraction, n);
    const kernels::RenderUniforms u = s.uploadFullFrameCamera(camera, options);
    vk::longAxisEndpointFrustumSupport(s.transforms, s.d_long_axis_endpoint_support, s.d_camera_projection, n, u,
                                       sigma_multiplier, interior_margin_fraction);
    std::vector<std::uint8_t> bits(n);
    s.d_long_axis_endpoint_support.readN(bits.data(), n);
    return bits;
}

std::vector<std::uint8_t> VulkanGaussianSplatRenderer::centerFrustumSupport(const GaussianSplatCamera& camera,
                                                                            const GaussianSplatRenderOptions& options) {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    Impl& s = *impl_;
    s.activate();
    const std::uint32_t n = s.N;
    if (n == 0U) {
        return {};
    }
    rassertCameraContract(camera);
    growTo(s.d_long_axis_endpoint_support, vk::flagBufferBytes(n));
    RASSERT(impl_->d_long_axis_endpoint_support.number() >= n, n);
    const kernels::RenderUniforms u = s.uploadFullFrameCamera(camera, options);
    vk::centerFrustumSupport(s.transforms, s.d_long_axis_endpoint_support, s.d_camera_projection, n, u);
    std::vector<std::uint8_t> flags(n);
    s.d_long_axis_endpoint_support.readN(flags.data(), n);
    return flags;
}

VulkanTrainingBufferView VulkanGaussianSplatRenderer::trainingBufferView() const {
    Impl& s = *impl_;
    VulkanTrainingBufferView view;
    view.compact_gid_from_isect = &s.d_tile_vals_a;
    view.tile_offsets = &s.d_tile_offsets;
    view.projected = &s.d_projected;
    view.out_img_f32 = &s.d_out_img_f32;
    view.normalized_radius = &s.normalized_radius;
    view.num_tiles_hit = &s.num_tiles_hit;
    view.transforms = &s.transforms;
    view.raw_opacities = &s.raw_opacities;
    view.sh_coeffs = &s.sh_coeffs;
    view.sorted_global_from_compact_gid = &s.sortedIds();
    view.projection_uniforms = s.last_projection_uniforms;
    view.camera_projection = &s.d_camera_projection;
    view.backward_workspace = s.backward_combined_workspace ? &s.d_backward_workspace : nullptr;
    view.num_visible = static_cast<std::uint32_t>(s.last_stats.visible_splats);
    view.num_intersections = static_cast<std::uint32_t>(s.last_stats.tile_intersections);
    view.num_tiles = s.last_num_tiles;
    view.num_splats = s.N;
    return view;
}

} // namespace kestrivan::algorithms::gaussian_splatting::renderer
