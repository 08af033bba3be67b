#pragma once

// What every splat renderer and every caller share, independent of the back
// end: the render options, the counts of the last render, the per-splat
// contribution record, the training workspace capabilities, the state a
// render keeps for training's backward pass, and the checks on cameras and
// options that each render runs before any device work.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace kestrivan::algorithms::gaussian_splatting {

struct GaussianSplatCamera;

inline constexpr double kGaussianSplatPiRadians = 3.14159265358979323846;
inline constexpr double kGaussianSplatFovValidationToleranceRadians = 1e-6;

// 0 pinhole, 1 frame, 2 equidistant fisheye, 3 equisolid fisheye.
constexpr bool isSupportedGaussianSplatCameraModel(std::uint32_t model) noexcept { return model <= 3U; }

struct GaussianSplatRenderOptions {
    // 0: no limit; else the larger rendered side may not exceed it (CUDA only).
    std::uint64_t max_resolution = 0;
    // Linear RGB, each component in [0, 1].
    Eigen::Vector3f background_linear_rgb = Eigen::Vector3f::Zero();
    // Sort every splat by depth (culled ones last) instead of the visible ones.
    bool sort_all = false;
    // Render every dilation-th pixel of the camera image, 1 to 16, starting
    // at the full-resolution column and row given by the offsets.
    std::uint32_t dilation = 1;
    std::uint32_t dilation_offset_x = 0;
    std::uint32_t dilation_offset_y = 0;
    // A larger reference image of which the camera image is a crop; all four
    // zero: no reference.
    std::uint32_t refinement_reference_width = 0;
    std::uint32_t refinement_reference_height = 0;
    std::uint32_t refinement_crop_begin_x = 0;
    std::uint32_t refinement_crop_begin_y = 0;
    // Accumulated opacity, strictly inside (0, 1), at which a pixel's depth is taken.
    float depth_accumulated_opacity_threshold = 0.5F;
    // Splats at or above this opacity are drawn fully opaque; in [0, 1].
    float force_opaque_at_or_above_opacity = 1.0F;
    bool write_host_image = true;
    // Every buffer must already be large enough (prepareRenderCapacity).
    bool require_prepared_capacity = false;
    bool skip_training_state_host_copies = false;
    std::string debug_dump_directory;
    bool debug_dump_enabled = false;
};

// Counts of the last render; a render that stops early leaves the later ones 0.
struct GaussianSplatRenderStats {
    std::uint64_t splats = 0;
    std::uint64_t visible_splats = 0;
    std::uint64_t tile_intersections = 0;
    // Reported as 0 by every renderer.
    std::uint64_t reserved = 0;
};

// One element per splat; all empty when there is no last render.
struct GaussianSplatPerSplatContributions {
    // Sum over pixels of transmittance x alpha.
    std::vector<float> weight_sum;
    std::vector<float> max_weight;
    // Sum of weight x the mean of the three colour channels clamped at 0.
    std::vector<float> color_weighted_sum;
    // Pixels whose weight reached the threshold.
    std::vector<std::uint32_t> significant_pixel_count;
};

// Set by the training loops before any scene is loaded.
struct TrainingWorkspaceCapabilities {
    bool per_splat_contributions = true;
    bool d50_center_support = true;
    bool long_axis_endpoint_support = true;
    bool backward_combined_workspace = false;
    // Fraction in (0, 1] of the estimated intersections allocated ahead.
    double initial_intersection_reserve_scale = 1.0;
    // Training VRAM mode; modes 1 to 4 share the tile key-pair arena.
    GaussianSplatVramMode vram_mode = GaussianSplatVramMode::Compressed;
};

// Whether a VRAM mode lays the tile keys and the backward workspace into one
// shared arena (modes 1 to 4) instead of the separate buffers of mode 0.
constexpr bool usesSharedTileKeyPairArena(GaussianSplatVramMode vram_mode) noexcept {
    const auto value = static_cast<std::uint8_t>(vram_mode);
    return value >= 1U && value <= 4U;
}

// The state of one forward render that training's backward pass reads. A
// fresh record has empty vectors and buffers, device -1 and zero counts.
struct ForwardRenderState {
    // Host copies.
    std::vector<std::uint32_t> compact_gid_from_isect;
    std::vector<std::uint32_t> tile_offsets;
    std::vector<float> projected;
    std::vector<float> depth_per_visible;
    std::vector<std::uint32_t> sorted_global_from_compact_gid;
    std::vector<std::uint32_t> num_tiles_hit;
    std::vector<float> normalized_radius;
    // Device views of the same arrays.
    gpu::shared_device_buffer_typed<float> d_projected;
    gpu::shared_device_buffer_typed<std::uint32_t> d_compact_gid_from_isect;
    gpu::shared_device_buffer_typed<std::uint32_t> d_tile_offsets;
    gpu::shared_device_buffer_typed<float> d_depth_per_visible;
    gpu::shared_device_buffer_typed<std::uint32_t> d_sorted_global_from_compact_gid;
    gpu::shared_device_buffer_typed<std::uint32_t> d_num_tiles_hit;
    gpu::shared_device_buffer_typed<float> d_normalized_radius;
    std::int32_t device = -1;
    std::uint32_t num_visible = 0;
    std::uint32_t num_intersections = 0;
    std::uint32_t num_tiles = 0;
};

// Runtime checks on a render camera: positive sizes that fit 32 bits (and
// whose product fits a size value), positive finite focal lengths, finite
// principal point, pose and distortion, a supported model, a finite
// non-negative used-image radius, and a fisheye domain that stays short of
// the singular rear axis.
void rassertCameraContract(const GaussianSplatCamera& camera);

// Runtime checks on render options: background in [0, 1], depth threshold
// inside (0, 1), dilation 1..16 with smaller offsets, force-opaque threshold
// in [0, 1].
void rassertOptionsContract(const GaussianSplatRenderOptions& options);

// Columns (or rows) of the rendered grid for a camera side: every dilation-th
// full-resolution pixel from the offset on; 0 when the side is not larger
// than the offset.
constexpr std::uint64_t renderedGridExtent(std::uint64_t camera_extent, std::uint32_t dilation,
                                           std::uint32_t offset) noexcept {
    return camera_extent > offset ? (camera_extent - 1U - offset) / dilation + 1U : 0U;
}

// The four refinement fields are all 0, or describe a reference image at
// least as large as the camera image with the crop inside it.
void rassertRefinementContract(const GaussianSplatCamera& camera, const GaussianSplatRenderOptions& options);

} // namespace kestrivan::algorithms::gaussian_splatting
