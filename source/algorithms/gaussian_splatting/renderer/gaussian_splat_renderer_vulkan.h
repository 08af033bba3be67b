#pragma once

// The Vulkan implementation of the splat renderer: compute programs on the
// process-wide shared Vulkan context, the scene in three device buffers (a
// copy, a resident scene of this renderer, or a training loop's buffers) and
// every working buffer of the 16-pixel tile rasteriser, which only grow while
// the renderer lives.
//
// Threading: every operation that touches the device holds the shared
// Vulkan context mutex from start to end, read-backs included, so renderers
// and other users of the shared context never interleave their work.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_uniforms.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {

// What the Vulkan training loop reads of the renderer after a render:
// non-owning views of the renderer's buffers (valid until the renderer's
// next operation), the projection uniform block and the counts.
struct VulkanTrainingBufferView {
    const gpu::shared_device_buffer_typed<std::uint32_t>* compact_gid_from_isect = nullptr;
    const gpu::shared_device_buffer_typed<std::uint32_t>* tile_offsets = nullptr;
    const gpu::shared_device_buffer_typed<float>* projected = nullptr;
    const gpu::shared_device_buffer_typed<float>* out_img_f32 = nullptr;
    const gpu::shared_device_buffer_typed<float>* normalized_radius = nullptr;
    const gpu::shared_device_buffer_typed<std::uint32_t>* num_tiles_hit = nullptr;
    const gpu::shared_device_buffer_typed<float>* transforms = nullptr;
    const gpu::shared_device_buffer_typed<float>* raw_opacities = nullptr;
    const gpu::shared_device_buffer_typed<float>* sh_coeffs = nullptr;
    const gpu::shared_device_buffer_typed<std::uint32_t>* sorted_global_from_compact_gid = nullptr;
    kernels::RenderUniforms projection_uniforms{};
    const gpu::shared_device_buffer_typed<std::uint32_t>* camera_projection = nullptr;
    // Only with the combined backward workspace capability: 10 lanes per splat.
    const gpu::shared_device_buffer_typed<float>* backward_workspace = nullptr;
    std::uint32_t num_visible = 0;
    std::uint32_t num_intersections = 0;
    std::uint32_t num_tiles = 0;
    std::uint32_t num_splats = 0;
};

class VulkanGaussianSplatRenderer final : public GaussianSplatRenderer {
public:
    // Binds the shared Vulkan context (made on first use) and reports its device.
    VulkanGaussianSplatRenderer();
    ~VulkanGaussianSplatRenderer() override;

    // True when a listed GPU supports Vulkan and is not a software device,
    // or is one while KESTRIVAN_VK_ALLOW_SOFTWARE is "1".
    static bool isVulkanAvailable();

    void setScene(const GaussianSplatScene& scene) override;
    std::shared_ptr<GaussianSplatResidentScene> retainViewerScene() override;
    void adoptResidentScene(const GaussianSplatResidentScene& scene) override;
    void releaseSceneBuffers() override;
    std::uint64_t freeDeviceMemoryBytes() override;
    void prepareRenderCapacity(std::uint32_t maximum_splats, std::uint32_t image_width, std::uint32_t image_height,
                               const GaussianSplatSparseVisibility& visibility) override;
    void renderRgbFloat(const GaussianSplatCamera& camera, const GaussianSplatRenderOptions& options,
                        const base::image::ImageView<float, 3>& output) override;
    void renderToImage(const GaussianSplatCamera& camera, const GaussianSplatRenderOptions& options,
                       const base::image::ImageView<std::uint8_t, 3>& output) override;
    GaussianSplatRenderStats lastRenderStats() const override;
    void prepareRgb8Metrics(std::size_t maximum_pixels, std::size_t maximum_target_bytes) override;
    GaussianSplatRgb8Metrics lastRenderRgb8Metrics(const base::image::Image& target) override;
    // Empty on Vulkan: the render stays on the device as float RGBA.
    std::vector<float> lastRenderRgbaFloat() override;
    std::vector<float> lastRenderDepth() override;
    GaussianSplatPerSplatContributions lastRenderPerSplatContributions(float significant_weight_threshold) override;
    std::vector<std::uint8_t> lastRenderD50CenterSupport(float depth_tolerance,
                                                         float depth_radius_multiplier) override;
    std::vector<std::uint8_t> longAxisEndpointFrustumSupport(const GaussianSplatCamera& camera,
                                                             const GaussianSplatRenderOptions& options,
                                                             float sigma_multiplier,
                                                             float interior_margin_fraction) override;
    std::vector<std::uint8_t> centerFrustumSupport(const GaussianSplatCamera& camera,
                                                   const GaussianSplatRenderOptions& options) override;
    // The Vulkan training loop keeps its own state: an empty record.
    ForwardRenderState renderKeepingTrainingState(const GaussianSplatCamera& camera,
                                                  const GaussianSplatRenderOptions& options) override;
    // Multi-GPU merging is CUDA only: these return at once.
    void rasterizeMergedIntersectionsHost(const GaussianSplatCamera& camera, const ForwardRenderState& merged,
                                          const GaussianSplatRenderOptions& options) override;
    void rasterizeMergedIntersectionsGpu(const GaussianSplatCamera& camera, const GaussianSplatRenderOptions& options,
                                         const gpu::shared_device_buffer_typed<std::uint32_t>& compact_gid_from_isect,
                                         const gpu::shared_device_buffer_typed<std::uint32_t>& tile_offsets,
                                         const gpu::shared_device_buffer_typed<float>& projected,
                                         std::uint32_t num_intersections, std::uint32_t num_visible,
                                         std::uint32_t num_tiles, std::uint32_t first_tile,
                                         std::uint32_t end_tile) override;

    // Training: only before a scene (N = 0); the reserve scale must lie in (0, 1].
    void setTrainingWorkspaceCapabilities(const TrainingWorkspaceCapabilities& capabilities);
    // Training: the loop's device parameters become the scene (further
    // references, no copy); coefficients_per_channel 1, 4, 9 or 16; the VRAM
    // mode tells whether directional coefficients are packed.
    void setPackedSceneDeviceData(const gpu::shared_device_buffer_typed<float>& transforms,
                                  const gpu::shared_device_buffer_typed<float>& raw_opacities,
                                  const gpu::shared_device_buffer_typed<float>& sh_coeffs, std::uint32_t num_splats,
                                  std::uint32_t coefficients_per_channel, GaussianSplatVramMode vram_mode);
    // Training: the colour coefficients of the current scene become a further
    // reference to the loop's buffer (rows must equal the splat count).
    void borrowShCoefficientsDeviceData(const gpu::shared_device_buffer_typed<float>& sh_coeffs,
                                        std::uint32_t num_splats, std::uint32_t coefficients_per_channel,
                                        GaussianSplatVramMode vram_mode);

    // Training: views of the last render's buffers.
    VulkanTrainingBufferView trainingBufferView() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrivan::algorithms::gaussian_splatting::renderer
