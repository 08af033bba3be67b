// The CUDA solve back end: textures for the gray images, one buffer per view
// for masks and source depth maps, every pass queued on the single stream of
// the back end's own context.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "algorithms/mvs/cumvs/internal/solve_backend.h"
#include "base/gpu/libgpu/context.h"
#include "base/rassert/rassert.h"

#if KESTRIVAN_HAVE_CUDA
#include "algorithms/mvs/cumvs/internal/neighbor_schedule.h"
#include "algorithms/mvs/cumvs/internal/split_schedule.h"
#include "algorithms/mvs/cumvs/kernels/cu/launch.h"
#include "base/gpu/libgpu/cuda/cuda_synchronize.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#endif

namespace kestrivan::algorithms::mvs::cumvs::internal {

#if KESTRIVAN_HAVE_CUDA
namespace {

class CudaBackend final : public SolveBackend {
public:
    CudaBackend(const DepthMemoryPlan& plan, const DepthEstimatorOptions& options) : plan_(plan) {
        context_.initCuda(options.device, gpu::Context::CudaContextRuntime);
        context_.switchTo();
        const std::size_t pixels = plan_.maximum_pixels;
        scene_.resizeN(1);
        depth_.resizeN(pixels);
        normals_.resizeN(multiply(3, pixels));
        cost_.resizeN(plan_.split_stride != 0 ? plan_.split_offset + plan_.split_scratch_words : pixels);
        staging_.resizeN(pixels);
        if (plan_.reference_ray_elements > 0) {
            rays_.resizeN(plan_.reference_ray_elements);
        }
        images_.resize(plan_.maximum_views_per_problem);
        source_depths_.resize(plan_.maximum_views_per_problem);
        for (auto& image : images_) {
            image.resize(plan_.maximum_width, plan_.maximum_height, 1);
        }
        for (auto& depths : source_depths_) {
            depths.resizeN(pixels);
        }
        if (plan_.mask_elements > 0) {
            masks_.resize(plan_.maximum_views_per_problem);
            for (auto& mask : masks_) {
                mask.resizeN(pixels);
            }
        }
    }

    ~CudaBackend() override {
        try {
            context_.switchTo();
            gpu::cuda::synchronizeCudaContext(context_);
        } catch (...) {
            // Teardown must not throw; the buffers release themselves.
        }
    }

    void prepare(const SolveInput& input) override {
        context_.switchTo();
        params_ = input.params;
        RASSERT(input.views.size() == static_cast<std::size_t>(params_.views) && input.views.size() <= images_.size() && input.source_maps.size() == input.views.size(),
                input.views.size(), images_.size());
        KernelScene scene = input.scene;
        host_rays_ = input.reference_rays;
        host_valid_ = input.views[0]->valid;
        native_ = scene.native != 0;
        if (native_) {
            RASSERT(input.reference_rays.size() == 3ULL*params_.width*params_.height, input.reference_rays.size());
            rays_.writeN(input.reference_rays.data(), input.reference_rays.size());
            scene.reference_rays = reinterpret_cast<std::uint64_t>(rays_.cuptr());
        }
        for (std::size_t i = 0; i < input.views.size(); ++i) {
            const DepthView& view = *input.views[i];
            const std::uint32_t w = view.camera.width;
            const std::uint32_t h = view.camera.height;
            if (!view.valid.empty()) {
                RASSERT(i<masks_.size(), i, masks_.size());
                masks_[i].writeN(view.valid.data(), view.valid.size());
                scene.masks[i] = {reinterpret_cast<std::uint64_t>(masks_[i].cuptr()), w, h};
            }
            staging_.writeN(view.gray.data(), view.gray.size());
            images_[i].write(staging_, w, h, 0, 0, 0, true);
            scene.images[i] = {images_[i].cuTexture(), w, h};
            if (params_.geometric != 0 && i > 0) {
                const DepthMap* map = input.source_maps[i];
                RASSERT(map && map->width == view.camera.width && map->height == view.camera.height, i,
                        "geometric source map missing/mismatched");
                source_depths_[i].writeN(map->depth.data(), map->depth.size());
                scene.source_maps[i] = {reinterpret_cast<std::uint64_t>(source_depths_[i].cuptr()), w, h};
            }
        }
        scene_.writeN(&scene, 1);
        if (input.existing != nullptr) {
            depth_.writeN(input.existing->depth.data(), input.existing->depth.size());
            normals_.writeN(input.existing->normals.data(), input.existing->normals.size());
            if (!host_valid_.empty()) {
                // Redraw only the pixels whose existing depth is unusable:
                // a mask may admit pixels the coarser level never solved.
                KernelParams redraw = params_;
                redraw.use_existing = 1;
                internal::initialize(redraw, scene_, depth_, normals_);
            }
        }
    }

    void initialize() override { internal::initialize(params_, scene_, depth_, normals_); }

    void initialCost() override {
        if (plan_.kernel_schedule == DepthKernelSchedule::SplitSingleSource) {
            context_.switchTo();
            runNeighborSchedule(0, NeighborMode::Initial);
            runNeighborSchedule(1, NeighborMode::Initial);
            return;
        }
        internal::initialCost(params_, scene_, depth_, normals_, cost_, native_);
    }

    void propagateBlack() override { propagate<0>(); }
    void propagateRed() override { propagate<1>(); }

    void synchronize() override {
        context_.switchTo();
        gpu::cuda::synchronizeCudaContext(context_);
    }

    DepthMap read(bool with_costs) override {
        synchronize();
        const std::size_t count = static_cast<std::size_t>(params_.width) * params_.height;
        DepthMap map;
        map.width = static_cast<std::uint32_t>(params_.width);
        map.height = static_cast<std::uint32_t>(params_.height);
        map.depth.resize(count);
        map.normals.resize(3 * count);
        depth_.readN(map.depth.data(), count);
        normals_.readN(map.normals.data(), 3 * count);
        if (with_costs) {
            map.costs.resize(count);
            cost_.readN(map.costs.data(), count);
        }
        if (!host_valid_.empty()) {
            RASSERT(host_valid_.size()==count, host_valid_.size(), count);
        } else if (!host_rays_.empty()) {
            RASSERT(host_rays_.size()==3*count, host_rays_.size(), count);
        }
        applyReadBackFlags(map, host_valid_, host_rays_);
        return map;
    }

private:
    template <int Color>
    void propagate() {
        if (plan_.split_stride == 0) {
            internal::propagate<Color>(params_, scene_, depth_, normals_, cost_, native_);
            return;
        }
        context_.switchTo();
        if (plan_.kernel_schedule == DepthKernelSchedule::SplitSingleSource) {
            runNeighborSchedule(Color, NeighborMode::Propagation);
            return;
        }
        forEachSplitChunk(plan_, params_, Color, [&](const SplitDispatch& q) {
            runSplitPhotoGeometry(
                q, [&](const SplitDispatch& d) { photoPropagation(params_, d, scene_, depth_, normals_, cost_); },
                [&](const SplitDispatch& d) { geometryPropagation(params_, d, scene_, depth_, normals_, cost_); },
                [&](const SplitDispatch& d) { photoRefinement(params_, d, scene_, depth_, normals_, cost_); },
                [&](const SplitDispatch& d) { geometryRefinement(params_, d, scene_, depth_, normals_, cost_); });
        });
    }

    void runNeighborSchedule(std::uint32_t color, NeighborMode mode) {
        forEachSplitChunk(plan_, params_, color, [&](const SplitDispatch& q) {
            forEachNeighborPass(
                q, params_, mode,
                [&](const NeighborDispatch& d) { neighborPrepare(params_, d, scene_, depth_, normals_, cost_); },
                [&](const NeighborDispatch& d) { neighborPhoto(params_, d, scene_, depth_, normals_, cost_); },
                [&](const NeighborDispatch& d) { neighborGeometry(params_, d, scene_, depth_, normals_, cost_); },
                [&](const NeighborDispatch& d) { neighborFinish(params_, d, scene_, depth_, normals_, cost_); });
        });
    }

    DepthMemoryPlan plan_;
    gpu::Context context_;
    SceneBuffer scene_;
    FloatBuffer depth_;
    FloatBuffer normals_;
    FloatBuffer cost_;
    FloatBuffer rays_;
    gpu::shared_device_buffer_typed<std::uint8_t> staging_;
    std::vector<gpu::shared_device_image_typed<unsigned char>> images_;
    std::vector<FloatBuffer> source_depths_;
    std::vector<gpu::shared_device_buffer_typed<std::uint8_t>> masks_;
    std::span<const float> host_rays_;
    std::span<const std::uint8_t> host_valid_;
    KernelParams params_{};
    bool native_ = false;
};

}  // namespace

std::unique_ptr<SolveBackend> makeCudaSolveBackend(const DepthMemoryPlan& plan, const DepthEstimatorOptions& options) {
    return std::make_unique<CudaBackend>(plan, options);
}

#else

std::unique_ptr<SolveBackend> makeCudaSolveBackend(const DepthMemoryPlan&, const DepthEstimatorOptions& options) {
    // Built without the CUDA back end: this fails as a machine without the
    // driver library does.
    gpu::Context context;
    context.initCuda(options.device, gpu::Context::CudaContextRuntime);
    RASSERT(false, "CUDA depth back end not built");
    return nullptr;
}

#endif

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
