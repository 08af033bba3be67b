#pragma once

// The one interface of splat rendering, shared by training, viewing, video
// recording and export. Implementations (CUDA, Vulkan) hold a scene on the
// GPU and draw it with a 16-pixel tile rasteriser.
//
// Calling order: construct; a training loop may set its workspace
// capabilities (implementation method) before any scene; give a scene
// (setScene, adoptResidentScene or a training operation of the
// implementation); optionally prepareRenderCapacity and prepareRgb8Metrics;
// render. Every render replaces the last render that lastRenderStats and the
// read-outs lastRenderRgb8Metrics .. lastRenderD50CenterSupport read; those
// are valid until the next render or scene change. The frustum tests take
// their own camera and use only the scene. releaseSceneBuffers returns the
// renderer to no scene without freeing its work buffers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_render_contract.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_resident_scene.h"
#include "base/image/image.h"

namespace gpu::cuda {
class GlInteropPixelBuffer;
}

namespace kestrivan::algorithms::gaussian_splatting {

struct GaussianSplatScene;
struct GaussianSplatCamera;
struct GaussianSplatSparseVisibility;
struct GaussianSplatRgb8Metrics;

class GaussianSplatRenderer {
public:
    GaussianSplatRenderer() = default;
    GaussianSplatRenderer(const GaussianSplatRenderer&) = delete;
    GaussianSplatRenderer& operator=(const GaussianSplatRenderer&) = delete;
    // Frees the implementation and every device buffer it owns.
    virtual ~GaussianSplatRenderer();

    // Uploads a copy of the scene.
    virtual void setScene(const GaussianSplatScene& scene) = 0;
    // A handle that keeps the current scene buffers alive.
    virtual std::shared_ptr<GaussianSplatResidentScene> retainViewerScene() = 0;
    // Makes a resident scene made by this renderer the current scene again.
    virtual void adoptResidentScene(const GaussianSplatResidentScene& scene) = 0;
    // Drops the scene buffers; the splat count becomes 0.
    virtual void releaseSceneBuffers() = 0;
    // Free memory of the renderer's device; 0 when the device cannot tell.
    virtual std::uint64_t freeDeviceMemoryBytes() = 0;
    // Sizes all per-splat, per-pixel and intersection buffers for a largest case.
    virtual void prepareRenderCapacity(std::uint32_t maximum_splats, std::uint32_t image_width,
                                       std::uint32_t image_height,
                                       const GaussianSplatSparseVisibility& visibility) = 0;
    // Linear RGB floats, 3 per pixel.
    virtual void renderRgbFloat(const GaussianSplatCamera& camera, const GaussianSplatRenderOptions& options,
                                const base::image::ImageView<float, 3>& output) = 0;
    // 8-bit RGB.
    virtual void renderToImage(const GaussianSplatCamera& camera, const GaussianSplatRenderOptions& options,
                               const base::image::ImageView<std::uint8_t, 3>& output) = 0;
    virtual GaussianSplatRenderStats lastRenderStats() const = 0;
    virtual void prepareRgb8Metrics(std::size_t maximum_pixels, std::size_t maximum_target_bytes) = 0;
    // PSNR and global SSIM of the last render against an Rgb8 or Rgba8 target.
    virtual GaussianSplatRgb8Metrics lastRenderRgb8Metrics(const base::image::Image& target) = 0;
    // Copies the last render into an OpenGL pixel buffer registered with
    // CUDA. Never throws for an unsupported back end or a size mismatch: it
    // returns false with a reason code in *reason (when given).
    virtual bool copyLastRenderToGlInterop(gpu::cuda::GlInteropPixelBuffer& pixel_buffer, std::string* reason);
    // 4 floats per pixel.
    virtual std::vector<float> lastRenderRgbaFloat() = 0;
    // 1 float per pixel.
    virtual std::vector<float> lastRenderDepth() = 0;
    virtual GaussianSplatPerSplatContributions lastRenderPerSplatContributions(float significant_weight_threshold) = 0;
    // One byte per splat: the centre lies at the pixel depth of the last render.
    virtual std::vector<std::uint8_t> lastRenderD50CenterSupport(float depth_tolerance,
                                                                 float depth_radius_multiplier) = 0;
    // One byte of bit flags per splat: the ends of the long axis inside the frustum.
    virtual std::vector<std::uint8_t> longAxisEndpointFrustumSupport(const GaussianSplatCamera& camera,
                                                                     const GaussianSplatRenderOptions& options,
                                                                     float sigma_multiplier,
                                                                     float interior_margin_fraction) = 0;
    // One byte per splat: the centre inside the frustum.
    virtual std::vector<std::uint8_t> centerFrustumSupport(const GaussianSplatCamera& camera,
                                                           const GaussianSplatRenderOptions& options) = 0;
    // Renders and hands back what training's backward pass needs.
    virtual ForwardRenderState renderKeepingTrainingState(const GaussianSplatCamera& camera,
                                                          const GaussianSplatRenderOptions& options) = 0;
    // Rasterises intersections merged from several GPUs, given as host data.
    virtual void rasterizeMergedIntersectionsHost(const GaussianSplatCamera& camera,
                                                  const ForwardRenderState& merged,
                                                  const GaussianSplatRenderOptions& options) = 0;
    // The same from device buffers: compact ids by intersection, tile offsets
    // and projected records, over tiles [first_tile, end_tile).
    virtual void rasterizeMergedIntersectionsGpu(const GaussianSplatCamera& camera,
                                                 const GaussianSplatRenderOptions& options,
                                                 const gpu::shared_device_buffer_typed<std::uint32_t>& compact_gid_from_isect,
                                                 const gpu::shared_device_buffer_typed<std::uint32_t>& tile_offsets,
                                                 const gpu::shared_device_buffer_typed<float>& projected,
                                                 std::uint32_t num_intersections, std::uint32_t num_visible,
                                                 std::uint32_t num_tiles, std::uint32_t first_tile,
                                                 std::uint32_t end_tile) = 0;
};

// The reason code of copyLastRenderToGlInterop on a back end without CUDA.
inline constexpr const char* kRenderBackendHasNoCudaGlInterop = "RENDER_BACKEND_HAS_NO_CUDA_GL_INTEROP";

} // namespace kestrivan::algorithms::gaussian_splatting
