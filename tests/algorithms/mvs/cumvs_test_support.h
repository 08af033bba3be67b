#pragma once

// Depth-solve problems for the kernel tests: a host problem (scene, grey
// images, masks, source depth maps, reference rays) rendered from the
// synthetic scene, the CPU reference of every pass (the shared kernel maths
// over host vectors) and a runner that dispatches the Vulkan programs over
// the same problem in the packed layout the Vulkan back end uses.

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/mvs/cumvs/internal/kernel_interface.h"
#include "algorithms/mvs/cumvs/kernels/pixel_passes.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace cumvs_test {

using kestrivan::algorithms::mvs::cumvs::internal::KernelCamera;
using kestrivan::algorithms::mvs::cumvs::internal::KernelParams;
using kestrivan::algorithms::mvs::cumvs::internal::KernelScene;
using kestrivan::algorithms::mvs::cumvs::internal::NeighborDispatch;
using kestrivan::algorithms::mvs::cumvs::internal::SplitDispatch;
using kestrivan::algorithms::mvs::cumvs::kernels::Vec3;

struct HostProblem {
    KernelScene scene{};
    KernelParams params{};
    std::vector<std::vector<std::uint8_t>> gray;           // per view
    std::vector<std::vector<std::uint8_t>> masks;          // per view; empty: no mask
    std::vector<std::vector<float>> source_depths;         // per view; empty: no map
    std::vector<float> rays;                               // 3 per reference pixel, or empty
};

// The access object of the kernel maths over a host problem.
struct HostAccess {
    const HostProblem* problem;

    int width(int view) const { return static_cast<int>(problem->scene.images[view].width); }
    int height(int view) const { return static_cast<int>(problem->scene.images[view].height); }
    int texel(int view, int x, int y) const;
    float referenceIntensity(int x, int y) const;
    float sourceIntensity(int view, float u, float v) const;
    bool maskAdmits(int view, int x, int y) const;
    bool sourceDepth(int view, int x, int y, float& depth) const;
    Vec3 storedRay(int x, int y) const;
};

// Per-pixel state: depths, normals (3 per pixel) and the cost buffer
// (per-pixel costs, then the split scratch when there is one).
struct DepthState {
    std::vector<float> z;
    std::vector<float> n;
    std::vector<float> c;
};

// The scratch geometry of the split schedules for a problem: one chunk of
// `chunk_rows` rows per dispatch.
struct SplitLayout {
    std::uint32_t chunk_rows = 0;
    std::uint32_t stride = 0;
    std::uint32_t offset = 0;
};
SplitLayout splitLayout(const KernelParams& p, std::uint32_t chunk_rows);
DepthState emptyState(const KernelParams& p, const SplitLayout& layout);

// The chunks of one colour, first row ascending.
std::vector<SplitDispatch> splitChunks(const KernelParams& p, const SplitLayout& layout, std::uint32_t color);

// CPU reference of every pass.
void cpuInitialize(const HostProblem& problem, DepthState& state);
void cpuInitialCost(const HostProblem& problem, DepthState& state);
void cpuPropagate(const HostProblem& problem, DepthState& state, int color);
enum class SplitPass { PhotoPropagation, GeometryPropagation, PhotoRefinement, GeometryRefinement };
void cpuSplitPass(const HostProblem& problem, DepthState& state, const SplitDispatch& q, SplitPass pass);
enum class NeighborPass { Prepare, Photo, Geometry, Finish };
void cpuNeighborPass(const HostProblem& problem, DepthState& state, const NeighborDispatch& q, NeighborPass pass);

// A problem rendered from the synthetic scene: view 0 is the reference,
// views 1.. its sources (neighbouring orbit cameras); pinhole cameras with
// the scene's true relative geometry, classic or native (Frame rays from
// the inverse intrinsics; with 3 or more views sources 1 and 2 then get
// fisheye camera records). Source depth maps are the rendered depths.
struct ProblemOptions {
    int width = 32;
    int height = 24;
    int views = 3;
    bool native = false;
    bool geometric = false;
    std::uint32_t patch_warp = 0;
    std::uint32_t patch_checkerboard = 0;
    bool masks = false;        // a reference mask that excludes a block, and a full source mask
    std::uint32_t seed = 2391;
};
HostProblem syntheticProblem(const ProblemOptions& options);

// The true depths of the reference view (0 where no surface).
std::vector<float> referenceDepths(const ProblemOptions& options);

// Dispatches the Vulkan depth programs over a problem on the calling
// thread's active Vulkan context, in the back end's packed layout.
class VulkanDepthRunner {
public:
    VulkanDepthRunner(const HostProblem& problem, const SplitLayout& layout);

    void upload(const DepthState& state);
    DepthState download() const;

    void initialize();
    void initialCost();
    void propagate(int color);
    void splitPass(const SplitDispatch& q, SplitPass pass);
    void neighborPass(const NeighborDispatch& q, NeighborPass pass);

private:
    const HostProblem& problem_;
    SplitLayout layout_;
    std::uint32_t capacity_ = 0;
    int variant_ = 0;
    gpu::shared_device_buffer_typed<std::uint32_t> scene_;
    gpu::shared_device_buffer_typed<float> gray_;
    gpu::shared_device_buffer_typed<float> source_depths_;
    gpu::shared_device_buffer_typed<std::uint32_t> masks_;
    gpu::shared_device_buffer_typed<float> rays_;
    gpu::shared_device_buffer_typed<float> depth_;
    gpu::shared_device_buffer_typed<float> normals_;
    gpu::shared_device_buffer_typed<float> cost_;
};

// Fraction of the pixels of `a` and `b` (same size, `per_pixel` values each)
// whose values all agree within `tolerance`.
double agreeingFraction(const std::vector<float>& a, const std::vector<float>& b, std::size_t pixels,
                        std::size_t per_pixel, float tolerance);

}  // namespace cumvs_test
