#pragma once

// The host-side decisions of the CUDA renderer that need no device: device
// choice, the environment switches, the uniform block of a camera, the sizes
// of the render workspace, the intersection growth rule and the texts of the
// renderer's diagnostic lines (shared with the Vulkan renderer), and the one
// buffer rule of scene uploads. The renderer (gaussian_splat_renderer_cuda)
// applies them to its device buffers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_intersection_capacity.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_render_contract.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_uniforms.h"
#include "base/gpu/gpu_execution_api.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace kestrivan::algorithms::gaussian_splatting {

struct GaussianSplatCamera;

namespace renderer {

// ---- Device choice -------------------------------------------------------

// "KESTRIVAN_CUDA_DEVICE" as a base-10 ordinal: unset gives -1, text that
// does not start with a number gives 0.
int parseCudaDeviceRequest(const char* value);

// The ordinal to use: with no request (negative) the first listed device,
// else the listed device of the requested ordinal. Fails "false" with "No
// CUDA-capable device found" or "Requested KESTRIVAN_CUDA_DEVICE not found: ".
int initDeviceFromEnvOrFirst(const std::vector<int>& listed_ordinals, int requested);
// The listed device of that ordinal; fails "false" with "Explicit CUDA device not found: ".
int initDeviceExplicit(const std::vector<int>& listed_ordinals, int ordinal);

// ---- Environment switches ------------------------------------------------

// How sorted arrays are copied between device buffers.
struct RadixStagingSelection {
    bool valid = false;
    bool asynchronous = false;
    // 0 "explicit", 1 "compatibility_default", 2 "invalid_explicit".
    std::uint32_t source = 2;
};

// "KESTRIVAN_CUDA_ASYNC_RADIX_STAGING": unset blocking (compatibility
// default), "0" blocking, "1" asynchronous, anything else invalid.
RadixStagingSelection parseRadixStagingSelection(const char* value);
const char* radixStagingSourceName(std::uint32_t source);

// "KESTRIVAN_CUDA_PREALLOCATE_VISIBLE_DEPTH": only "0" or "1" (fails a
// runtime check otherwise); unset is off.
bool parseVisibleDepthPreallocation(const char* value);

// A switch that acts only when the variable is exactly "1".
bool environmentSwitchOn(const char* name);

// ---- Uniform block -------------------------------------------------------

// The camera's block: view transform (inverse pose), intrinsics, Jacobian
// clamps from the refinement reference (or the image) and crop origin,
// camera centre, camera size and the tile grid of the rendered size, model
// and distortion, dilation and offsets, and the radius reference size.
kernels::RenderUniforms makeCameraRenderUniforms(const GaussianSplatCamera& camera,
                                                 const GaussianSplatRenderOptions& options,
                                                 std::uint32_t rendered_width, std::uint32_t rendered_height);

// ---- Workspace sizes -----------------------------------------------------

// N rounded up to a multiple of 16: the stride of the depth-sort arrays that
// live inside the projected buffer.
std::size_t depthSortRowStride(std::size_t rows);
// max(9 N, 4 B).
std::size_t projectedBufferElements(std::size_t rows);
// The three levels of block sums of the prefix sum over N counts.
struct PrefixSumLevelSizes {
    std::size_t block = 0;
    std::size_t mid = 0;
    std::size_t top = 0;
};
PrefixSumLevelSizes prefixSumLevelSizes(std::size_t rows);
// Radix histograms for a sort of `keys` pairs: 16 per group of 1024 keys,
// and 16 per 1024 groups.
std::size_t radixCountsElements(std::size_t keys);
std::size_t radixReducedElements(std::size_t keys);
// Tile-sort passes: ceil(b / 4) with b the bit length of the tile count.
std::uint32_t tileSortPassCount(std::uint32_t num_tiles);

// ---- Scene uploads -------------------------------------------------------

// Gives `buffer` an allocation of its own of exactly `number` elements for a
// scene upload to fill (contents undefined), never the memory it held: a
// resident scene, or training parameters the renderer only viewed, may still
// share that memory, and an upload into it would overwrite them. The old
// reference goes first, so memory nobody else holds is freed before the new
// allocation. Allocates on the calling thread's active context (any back end).
void replaceWithFreshSceneBuffer(gpu::shared_device_buffer_typed<float>& buffer, std::size_t number);

// ---- Checks --------------------------------------------------------------

// The rendered size must fit a 32-bit tile grid whose filler id (the tile
// count) stays below the sort's reserved key.
void rassertRenderedGridFits(std::uint64_t rendered_width, std::uint64_t rendered_height);

// The intersection total of a render must have stayed below 2^32: a wrapped
// 32-bit prefix sum would place the tile mapping's writes at wrapped offsets.
void rassertIntersectionCountFits(std::uint32_t total_wrapped_flag, std::uint32_t num_intersections);

// ---- Diagnostic lines ----------------------------------------------------

// Reason of an intersection growth: the plan had no visibility, its estimate
// was too small, or it exceeded the renderer's 32-bit counts.
const char* intersectionGrowthReason(const GaussianSplatIntersectionCapacityPlan& plan);

// The lines name the renderer's back end ("backend=cuda", "backend=vulkan").
std::string formatIntersectionPreallocLine(base::gpu::GpuExecutionApi backend,
                                           const GaussianSplatIntersectionCapacityPlan& plan,
                                           double reserve_scale, std::size_t allocated_capacity,
                                           const char* fallback);

struct IntersectionGrowthEvent {
    std::string camera;
    std::uint32_t splats = 0;
    std::uint32_t visible = 0;
    std::size_t width = 0;
    std::size_t height = 0;
    std::uint32_t tiles = 0;
    std::uint32_t required = 0;
    std::size_t previous_capacity = 0;
    std::size_t new_capacity = 0;
    std::size_t initial_capacity = 0;
};

std::string formatIntersectionGrowthLine(base::gpu::GpuExecutionApi backend, const IntersectionGrowthEvent& event,
                                         const GaussianSplatIntersectionCapacityPlan& plan);

// "[KEST_RENDERER_TIMING] ..." of one stage mark.
std::string formatStageTimingLine(unsigned long long frame, const char* stage, double delta_ms, double total_ms,
                                  std::uint32_t splats, std::uint32_t visible, std::uint32_t intersections);

} // namespace renderer
} // namespace kestrivan::algorithms::gaussian_splatting
