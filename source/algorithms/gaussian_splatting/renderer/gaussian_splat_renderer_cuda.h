#pragma once

// The CUDA implementation of the splat renderer: one GPU context on one CUDA
// device, the scene on that device (a copy, or views of a training loop's
// parameter buffers), and every working buffer of the 16-pixel tile
// rasteriser, which only grow while the renderer lives.
//
// Threading: one thread at a time. The constructors activate the renderer's
// context on the constructing thread; uploads and renders queue their work
// on the stream of that context and require it to be the active one on the
// calling thread (the training loop activates it through context()).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer.h"
#include "base/gpu/libgpu/context.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {

class CudaGaussianSplatRenderer final : public GaussianSplatRenderer {
public:
    // The device named by KESTRIVAN_CUDA_DEVICE, else the first CUDA device.
    CudaGaussianSplatRenderer();
    // Exactly that device.
    explicit CudaGaussianSplatRenderer(int device);
    ~CudaGaussianSplatRenderer() override;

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
    bool copyLastRenderToGlInterop(gpu::cuda::GlInteropPixelBuffer& pixel_buffer, std::string* reason) override;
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
    ForwardRenderState renderKeepingTrainingState(const GaussianSplatCamera& camera,
                                                  const GaussianSplatRenderOptions& options) override;
    void rasterizeMergedIntersectionsHost(const GaussianSplatCamera& camera, const ForwardRenderState& merged,
                                          const GaussianSplatRenderOptions& options) override;
    void rasterizeMergedIntersectionsGpu(const GaussianSplatCamera& camera, const GaussianSplatRenderOptions& options,
                                         const gpu::shared_device_buffer_typed<std::uint32_t>& compact_gid_from_isect,
                                         const gpu::shared_device_buffer_typed<std::uint32_t>& tile_offsets,
                                         const gpu::shared_device_buffer_typed<float>& projected,
                                         std::uint32_t num_intersections, std::uint32_t num_visible,
                                         std::uint32_t num_tiles, std::uint32_t first_tile,
                                         std::uint32_t end_tile) override;

    // An already packed scene from the host: 10 floats per splat of
    // transforms, one opacity logit per splat, 3 x coefficients_per_channel
    // colour floats per splat. Copies.
    void setPackedSceneData(const std::vector<float>& transforms, const std::vector<float>& raw_opacities,
                            const std::vector<float>& sh_coeffs, std::uint32_t num_splats,
                            std::uint32_t coefficients_per_channel);
    // A training loop's device parameters (views, or copies when
    // KESTRIVAN_COPY_OPTIMIZER_POINTERS is "1"); the VRAM mode tells whether
    // the colour coefficients use the packed directional layout.
    void setPackedSceneDeviceData(const gpu::shared_device_buffer_typed<float>& transforms,
                                  const gpu::shared_device_buffer_typed<float>& raw_opacities,
                                  const gpu::shared_device_buffer_typed<float>& sh_coeffs, std::uint32_t num_splats,
                                  std::uint32_t coefficients_per_channel, GaussianSplatVramMode vram_mode);
    // Only before the first scene (or after a release).
    void setTrainingWorkspaceCapabilities(const TrainingWorkspaceCapabilities& capabilities);
    // The renderer's context: the training loop activates it and launches
    // its own kernels on its stream.
    gpu::Context& context();

    // A float render of the tiles [first_tile, end_tile) only (end 0: all);
    // other pixels of the output keep their content.
    void renderRgbFloatTileRange(const GaussianSplatCamera& camera, std::uint32_t first_tile, std::uint32_t end_tile,
                                 const GaussianSplatRenderOptions& options,
                                 const base::image::ImageView<float, 3>& output);
    // The number of splats the camera sees (projection only; no dilation).
    std::uint32_t visibleSplatCount(const GaussianSplatCamera& camera, const GaussianSplatRenderOptions& options);

    struct Impl;

private:
    enum class OutputKind { Float, Packed };
    void renderImpl(const GaussianSplatCamera& camera, OutputKind kind, const GaussianSplatRenderOptions& options,
                    std::uint32_t first_tile, std::uint32_t end_tile, std::size_t output_width,
                    std::size_t output_height, const base::image::ImageView<float, 3>* float_output,
                    const base::image::ImageView<std::uint8_t, 3>* packed_output);

    std::unique_ptr<Impl> impl_;
};

} // namespace kestrivan::algorithms::gaussian_splatting::renderer
