#include "algorithms/gaussian_splatting/renderer/gaussian_splat_cuda_render_steps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <Eigen/Core>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/radix_sort_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_projection_math.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {

int parseCudaDeviceRequest(const char* value) {
    if (value == nullptr) {
        return -1;
    }
    return static_cast<int>(std::strtol(value, nullptr, 10));
}

int initDeviceFromEnvOrFirst(const std::vector<int>& listed_ordinals, int requested) {
    if (listed_ordinals.empty()) {
        if (requested < 0) {
            RASSERT(false, "No CUDA-capable device found");
        }
        RASSERT(false, "Requested KESTRIVAN_CUDA_DEVICE not found: ", requested);
    }
    if (requested < 0) {
        return listed_ordinals.front();
    }
    if (std::find(listed_ordinals.begin(), listed_ordinals.end(), requested) == listed_ordinals.end()) {
        RASSERT(false, "Requested KESTRIVAN_CUDA_DEVICE not found: ", requested);
    }
    return requested;
}

int initDeviceExplicit(const std::vector<int>& listed_ordinals, int ordinal) {
    if (std::find(listed_ordinals.begin(), listed_ordinals.end(), ordinal) == listed_ordinals.end()) {
        RASSERT(false, "Explicit CUDA device not found: ", ordinal);
    }
    return ordinal;
}

RadixStagingSelection parseRadixStagingSelection(const char* value) {
    RadixStagingSelection selected;
    if (value == nullptr) {
        selected.valid = true;
        selected.source = 1;
    } else if (std::strcmp(value, "0") == 0) {
        selected.valid = true;
        selected.source = 0;
    } else if (std::strcmp(value, "1") == 0) {
        selected.valid = true;
        selected.asynchronous = true;
        selected.source = 0;
    }
    return selected;
}

const char* radixStagingSourceName(std::uint32_t source) {
    switch (source) {
        case 0:
            return "explicit";
        case 1:
            return "compatibility_default";
        case 2:
            return "invalid_explicit";
        default:
            return "invalid_enum";
    }
}

bool parseVisibleDepthPreallocation(const char* value) {
    RASSERT(value == nullptr || std::strcmp(value, "0") == 0 || std::strcmp(value, "1") == 0,
            value == nullptr ? "" : value);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

bool environmentSwitchOn(const char* name) {
    const char* const value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

kernels::RenderUniforms makeCameraRenderUniforms(const GaussianSplatCamera& camera,
                                                 const GaussianSplatRenderOptions& options,
                                                 std::uint32_t rendered_width, std::uint32_t rendered_height) {
    using namespace kernels;
    RenderUniforms u{};
    const Eigen::Matrix3d rotation = camera.camera_to_world.topLeftCorner<3, 3>();
    const Eigen::Vector3d centre = camera.camera_to_world.topRightCorner<3, 1>();
    const Eigen::Matrix3d view = rotation.transpose();
    const Eigen::Vector3d translation = -view * centre;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            setUniformFloat(u, static_cast<std::uint32_t>(3 * c + r), static_cast<float>(view(r, c)));
        }
        setUniformFloat(u, static_cast<std::uint32_t>(9 + c), static_cast<float>(translation[c]));
    }
    setUniformFloat(u, slot::kFx, static_cast<float>(camera.fx));
    setUniformFloat(u, slot::kFy, static_cast<float>(camera.fy));
    setUniformFloat(u, slot::kCx, static_cast<float>(camera.cx));
    setUniformFloat(u, slot::kCy, static_cast<float>(camera.cy));

    const bool has_reference = options.refinement_reference_width != 0U;
    const double ref_w = has_reference ? options.refinement_reference_width : static_cast<double>(camera.image_width);
    const double ref_h =
        has_reference ? options.refinement_reference_height : static_cast<double>(camera.image_height);
    const double crop_x = has_reference ? options.refinement_crop_begin_x : 0.0;
    const double crop_y = has_reference ? options.refinement_crop_begin_y : 0.0;
    setUniformFloat(u, slot::kClampUpperX, static_cast<float>((1.15 * ref_w - (crop_x + camera.cx)) / camera.fx));
    setUniformFloat(u, slot::kClampUpperY, static_cast<float>((1.15 * ref_h - (crop_y + camera.cy)) / camera.fy));
    setUniformFloat(u, slot::kClampLowerX, static_cast<float>((-0.15 * ref_w - (crop_x + camera.cx)) / camera.fx));
    setUniformFloat(u, slot::kClampLowerY, static_cast<float>((-0.15 * ref_h - (crop_y + camera.cy)) / camera.fy));
    for (int i = 0; i < 3; ++i) {
        setUniformFloat(u, slot::kCameraCentre + static_cast<std::uint32_t>(i), static_cast<float>(centre[i]));
    }
    u.data[slot::kImageWidth] = static_cast<std::uint32_t>(camera.image_width);
    u.data[slot::kImageHeight] = static_cast<std::uint32_t>(camera.image_height);
    u.data[slot::kTilesX] = (rendered_width + kernels::kTileSize - 1U) / kernels::kTileSize;
    u.data[slot::kTilesY] = (rendered_height + kernels::kTileSize - 1U) / kernels::kTileSize;
    u.data[slot::kCameraModel] = camera.camera_model;
    const double distortion[9] = {camera.k1, camera.k2, camera.k3, camera.k4, camera.p1,
                                  camera.p2, camera.p3, camera.p4, camera.b2};
    for (std::uint32_t i = 0; i < 9U; ++i) {
        setUniformFloat(u, slot::kK1 + i, static_cast<float>(distortion[i]));
    }
    setUniformFloat(u, slot::kDepthOpacityThreshold, 0.0F);
    u.data[slot::kDilation] = options.dilation;
    u.data[slot::kDilationOffsetX] = options.dilation_offset_x;
    u.data[slot::kDilationOffsetY] = options.dilation_offset_y;
    u.data[slot::kRadiusReferenceWidth] = options.refinement_reference_width != 0U
                                              ? options.refinement_reference_width
                                              : static_cast<std::uint32_t>(camera.image_width);
    u.data[slot::kRadiusReferenceHeight] = options.refinement_reference_height != 0U
                                               ? options.refinement_reference_height
                                               : static_cast<std::uint32_t>(camera.image_height);
    return u;
}

std::size_t depthSortRowStride(std::size_t rows) {
    return (rows + 15U) / 16U * 16U;
}

std::size_t projectedBufferElements(std::size_t rows) {
    return std::max(9U * rows, 4U * depthSortRowStride(rows));
}

PrefixSumLevelSizes prefixSumLevelSizes(std::size_t rows) {
    const auto up = [](std::size_t n) { return (n + 255U) / 256U; };
    PrefixSumLevelSizes sizes;
    sizes.block = up(rows);
    sizes.mid = up(sizes.block);
    sizes.top = up(sizes.mid);
    return sizes;
}

std::size_t radixCountsElements(std::size_t keys) {
    return kernels::kRadixDigits * ((keys + kernels::kRadixKeysPerBlock - 1U) / kernels::kRadixKeysPerBlock);
}

std::size_t radixReducedElements(std::size_t keys) {
    const std::size_t groups = (keys + kernels::kRadixKeysPerBlock - 1U) / kernels::kRadixKeysPerBlock;
    return kernels::kRadixDigits * ((groups + kernels::kRadixKeysPerBlock - 1U) / kernels::kRadixKeysPerBlock);
}

std::uint32_t tileSortPassCount(std::uint32_t num_tiles) {
    return kernels::radixPassesForBitLength(num_tiles);
}

void replaceWithFreshSceneBuffer(gpu::shared_device_buffer_typed<float>& buffer, std::size_t number) {
    buffer = gpu::shared_device_buffer_typed<float>();
    buffer.resizeN(number);
}

void rassertRenderedGridFits(std::uint64_t rendered_width, std::uint64_t rendered_height) {
    const std::uint64_t tiles_x = (rendered_width + 15U) / 16U;
    const std::uint64_t tiles_y = (rendered_height + 15U) / 16U;
    RASSERT(tiles_x * tiles_y < kernels::kRadixFillerKey, "renderer: tile grid exceeds 32-bit tile ids", tiles_x,
            tiles_y);
}

void rassertIntersectionCountFits(std::uint32_t total_wrapped_flag, std::uint32_t num_intersections) {
    RASSERT(total_wrapped_flag == 0U, "renderer: tile intersections exceed the 32-bit prefix sum",
            num_intersections);
}

const char* intersectionGrowthReason(const GaussianSplatIntersectionCapacityPlan& plan) {
    if (!plan.available) {
        return "sparse_visibility_estimate_unavailable";
    }
    return plan.renderer_u32_supported ? "initial_sparse_visibility_tiles_per_splat_estimate_too_small"
                                       : "initial_estimate_exceeds_renderer_u32";
}

namespace {

template <typename... Args>
std::string formatLine(const char* format, Args... args) {
    const int size = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<std::size_t>(std::max(size, 0)) + 1U, '\0');
    std::snprintf(text.data(), text.size(), format, args...);
    text.resize(static_cast<std::size_t>(std::max(size, 0)));
    return text;
}

} // namespace

std::string formatIntersectionPreallocLine(base::gpu::GpuExecutionApi backend,
                                           const GaussianSplatIntersectionCapacityPlan& plan,
                                           double reserve_scale, std::size_t allocated_capacity,
                                           const char* fallback) {
    return formatLine(
        "[RENDER-INTERSECTION-PREALLOC] backend=%s policy=sparse_visibility_tiles_per_splat max_splats=%u "
        "dimensions=%ux%u max_tiles=%llu estimated_tiles_per_visible_splat=%llu sparse_available=%d "
        "sparse_total_points=%llu sparse_max_camera_points=%llu sparse_max_fraction=%.9g sparse_max_camera=%s "
        "safety_multiplier=%.3f estimated_visible_splats=%llu estimated_intersections=%llu "
        "initial_reserve_scale=%.9g allocated_capacity=%zu renderer_u32_supported=%d fallback=%s "
        "exact_prefix_authoritative=1 growth=grow_only\n",
        base::gpu::gpuExecutionApiName(backend), plan.maximum_splats, plan.image_width, plan.image_height,
        static_cast<unsigned long long>(plan.maximum_tiles),
        static_cast<unsigned long long>(plan.estimated_tiles_per_visible_splat), plan.available ? 1 : 0,
        static_cast<unsigned long long>(plan.total_visible_3d_points),
        static_cast<unsigned long long>(plan.maximum_camera_visible_3d_points), plan.maximum_camera_visible_fraction,
        plan.maximum_camera_image_id.c_str(), plan.visibility_safety_multiplier,
        static_cast<unsigned long long>(plan.estimated_maximum_visible_splats),
        static_cast<unsigned long long>(plan.estimated_intersections), reserve_scale, allocated_capacity,
        plan.renderer_u32_supported ? 1 : 0, fallback);
}

std::string formatIntersectionGrowthLine(base::gpu::GpuExecutionApi backend, const IntersectionGrowthEvent& event,
                                         const GaussianSplatIntersectionCapacityPlan& plan) {
    return formatLine(
        "[RENDER-INTERSECTION-CAPACITY-GROWTH] backend=%s policy=exact_prefix_grow_only camera=%s splats=%u "
        "actual_visible=%u dimensions=%zux%zu tiles=%u actual_required=%u previous_capacity=%zu new_capacity=%zu "
        "initial_capacity=%zu estimated_intersections=%llu estimated_visible_splats=%llu "
        "estimated_tiles_per_visible_splat=%llu visibility_fraction=%.9g visibility_safety_multiplier=%.3f "
        "sparse_camera=%s sparse_camera_visible_points=%llu sparse_total_points=%llu reason=%s\n",
        base::gpu::gpuExecutionApiName(backend), event.camera.c_str(), event.splats, event.visible, event.width,
        event.height, event.tiles, event.required, event.previous_capacity, event.new_capacity, event.initial_capacity,
        static_cast<unsigned long long>(plan.estimated_intersections),
        static_cast<unsigned long long>(plan.estimated_maximum_visible_splats),
        static_cast<unsigned long long>(plan.estimated_tiles_per_visible_splat), plan.maximum_camera_visible_fraction,
        plan.visibility_safety_multiplier, plan.maximum_camera_image_id.c_str(),
        static_cast<unsigned long long>(plan.maximum_camera_visible_3d_points),
        static_cast<unsigned long long>(plan.total_visible_3d_points), intersectionGrowthReason(plan));
}

std::string formatStageTimingLine(unsigned long long frame, const char* stage, double delta_ms, double total_ms,
                                  std::uint32_t splats, std::uint32_t visible, std::uint32_t intersections) {
    return formatLine(
        "[KEST_RENDERER_TIMING] frame=%llu stage=%s delta_ms=%.3f total_ms=%.3f splats=%u visible=%u "
        "intersections=%u\n",
        frame, stage, delta_ms, total_ms, splats, visible, intersections);
}

} // namespace kestrivan::algorithms::gaussian_splatting::renderer
