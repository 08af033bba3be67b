// The Vulkan solve back end: the same passes as the CUDA back end, dispatched
// as registered SPIR-V programs. Gray images, masks and source depth maps of
// all views live in one storage buffer each, view i from element i x S, so one
// binding serves every view; S is a multiple of 16 floats, which keeps every
// view's start on the 64-byte alignment of buffer sub-views.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "algorithms/mvs/cumvs/internal/kernel_specialization.h"
#include "algorithms/mvs/cumvs/internal/neighbor_schedule.h"
#include "algorithms/mvs/cumvs/internal/solve_backend.h"
#include "algorithms/mvs/cumvs/internal/split_schedule.h"
#include "algorithms/mvs/cumvs/internal/vulkan_context_lease.h"
#include "algorithms/mvs/cumvs/internal/vulkan_depth_programs.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"
#include "kestrivan_mvs_vk_programs.h"

namespace kestrivan::algorithms::mvs::cumvs::internal {
namespace {

namespace programs = avk2::programs;

using Program = std::unique_ptr<avk2::KernelSource>;
using VariantPrograms = std::array<Program, kKernelVariantCount>;

Program makeProgram(const avk2::ProgramBinaries& binaries) { return std::make_unique<avk2::KernelSource>(binaries); }

// Entry k is the family's program registered under variant name k.
VariantPrograms makeVariantPrograms(DepthVariantFamily family) {
    VariantPrograms result;
    const auto& registry = depthVariantPrograms(family);
    for (std::size_t k = 0; k < result.size(); ++k) {
        result[k] = makeProgram(*registry.at(kKernelVariantNames[k]));
    }
    return result;
}

// One invocation per item in groups of 64; beyond 65535 groups the groups
// fold into rows.
gpu::WorkSize invocations(std::size_t n) { return gpu::WorkSize1DTo2D(64, n, 65535); }

class VulkanBackend final : public SolveBackend {
public:
    VulkanBackend(const DepthMemoryPlan& plan, const DepthEstimatorOptions& options)
        : lease_(options.vulkan_device_id),
          plan_(plan),
          initialize_(makeProgram(programs::program_010_initialize_comp)),
          initial_cost_(makeVariantPrograms(DepthVariantFamily::InitialCost)),
          black_(makeVariantPrograms(DepthVariantFamily::PropagateBlack)),
          red_(makeVariantPrograms(DepthVariantFamily::PropagateRed)),
          photo_propagation_(makeProgram(programs::program_050_photo_propagation_comp)),
          geometry_propagation_(makeProgram(programs::program_060_geometry_propagation_comp)),
          photo_refinement_(makeProgram(programs::program_070_photo_refinement_comp)),
          geometry_refinement_(makeProgram(programs::program_080_geometry_refinement_comp)),
          neighbor_prepare_(makeProgram(programs::program_090_neighbor_prepare_comp)),
          neighbor_photo_(makeProgram(programs::program_100_neighbor_photo_comp)),
          neighbor_geometry_(makeProgram(programs::program_110_neighbor_geometry_comp)),
          neighbor_finish_(makeProgram(programs::program_120_neighbor_finish_comp)) {
        RASSERT(plan.vulkan_pixel_stride>=plan.maximum_pixels && plan.vulkan_pixel_stride*plan.maximum_views_per_problem<=std::numeric_limits<std::uint32_t>::max(),
                plan.vulkan_pixel_stride, plan.maximum_views_per_problem);
        const std::uint64_t s = plan_.vulkan_pixel_stride;
        const std::uint64_t packed = s * plan_.maximum_views_per_problem;
        const std::uint64_t pixels = plan_.maximum_pixels;
        const std::uint64_t costs = plan_.split_stride > 0 ? plan_.split_offset + plan_.split_scratch_words : pixels;
        gpu::Context& context = lease_.context();
        requireStorageBufferRange(context, "gray_images", 4 * packed);
        requireStorageBufferRange(context, "source_depths", 4 * packed);
        if (plan_.mask_elements > 0) {
            requireStorageBufferRange(context, "masks", 4 * packed);
        }
        requireStorageBufferRange(context, "rays", 4 * std::max<std::uint64_t>(plan_.reference_ray_elements, 1));
        requireStorageBufferRange(context, "normals", 12 * pixels);
        requireStorageBufferRange(context, "cost", 4 * costs);
        push_ = defaultVulkanDepthPush(static_cast<std::uint32_t>(s));

        scene_.resizeN(1);
        gray_images_.resizeN(packed);
        source_depths_.resizeN(packed);
        masks_.resizeN(plan_.mask_elements > 0 ? packed : 1);
        rays_.resizeN(std::max<std::uint64_t>(plan_.reference_ray_elements, 1));
        depth_.resizeN(pixels);
        normals_.resizeN(multiply(3, pixels));
        cost_.resizeN(costs);
        gray_.resize(pixels);
        mask_stage_.resize(pixels);
    }

    ~VulkanBackend() override {
        try {
            flush();
        } catch (...) {
            // Teardown must not throw; the buffers wait for their own use.
        }
    }

    void prepare(const SolveInput& input) override {
        lease_.activate();
        push_.params = input.params;
        push_.native = input.scene.native;
        push_.seed = input.scene.seed;
        push_.patch_warp = input.scene.patch_warp;
        push_.patch_checkerboard = input.scene.patch_checkerboard;
        variant_ = selectKernelVariant(input.scene.native, input.params.geometric);
        push_.masks = plan_.mask_elements > 0 ? 1U : 0U;
        push_.params.use_existing = 0;
        RASSERT(input.views.size()==static_cast<std::size_t>(input.params.views) && input.views.size()<=plan_.maximum_views_per_problem && input.source_maps.size()==input.views.size(),
                input.views.size(), input.source_maps.size());
        KernelScene scene = input.scene;
        host_rays_ = input.reference_rays;
        host_valid_ = input.views[0]->valid;
        const std::size_t n = static_cast<std::size_t>(input.params.width) * input.params.height;
        RASSERT(n<=plan_.maximum_pixels && (!scene.native || input.reference_rays.size()==3*n), n, input.reference_rays.size());
        if (scene.native != 0) {
            rays_.writeN(input.reference_rays.data(), input.reference_rays.size());
        }
        const std::size_t s = plan_.vulkan_pixel_stride;
        for (std::size_t i = 0; i < input.views.size(); ++i) {
            const DepthView& v = *input.views[i];
            const std::size_t count = v.gray.size();
            RASSERT(count<=gray_.size() && count==std::size_t(v.camera.width)*v.camera.height && (v.valid.empty()||v.valid.size()==count),
                    i, count);
            scene.images[i] = {0, v.camera.width, v.camera.height};
            // Each byte to the nearest float of byte / 255 in double
            // precision, the value the CUDA texture read yields.
            for (std::size_t k = 0; k < count; ++k) {
                gray_[k] = static_cast<float>(static_cast<double>(v.gray[k]) / 255.0);
            }
            gpu::shared_device_buffer(gray_images_, 4 * i * s).write(gray_.data(), 4 * count);
            if (plan_.mask_elements > 0) {
                for (std::size_t k = 0; k < count; ++k) {
                    mask_stage_[k] = v.valid.empty() ? 1U : v.valid[k];
                }
                gpu::shared_device_buffer(masks_, 4 * i * s).write(mask_stage_.data(), 4 * count);
            }
            if (input.params.geometric != 0 && i > 0) {
                const DepthMap* map = input.source_maps[i];
                RASSERT(map && map->width==v.camera.width && map->height==v.camera.height && map->depth.size()==count,
                        i, count);
                gpu::shared_device_buffer(source_depths_, 4 * i * s).write(map->depth.data(), 4 * count);
            }
        }
        scene_.writeN(&scene, 1);
        if (input.existing != nullptr) {
            RASSERT(input.existing->depth.size()==n && input.existing->normals.size()==3*n, n);
            depth_.writeN(input.existing->depth.data(), n);
            normals_.writeN(input.existing->normals.data(), 3 * n);
            if (!host_valid_.empty()) {
                // Redraw only the pixels whose existing depth is unusable.
                push_.params.use_existing = 1;
                initialize();
                push_.params.use_existing = 0;
            }
        }
    }

    void initialize() override {
        lease_.activate();
        initialize_->exec(avk2::PushConstant(push_), invocations(pixels()), scene_, rays_, depth_, normals_);
    }

    void initialCost() override {
        lease_.activate();
        if (plan_.kernel_schedule != DepthKernelSchedule::SplitSingleSource) {
            dispatchVariant(initial_cost_, pixels());
            return;
        }
        runNeighborSchedule(0, NeighborMode::Initial);
        runNeighborSchedule(1, NeighborMode::Initial);
    }

    void propagateBlack() override { propagate(0); }
    void propagateRed() override { propagate(1); }

    void synchronize() override { flush(); }

    DepthMap read(bool with_costs) override {
        flush();
        const std::size_t n = pixels();
        DepthMap map;
        map.width = static_cast<std::uint32_t>(push_.params.width);
        map.height = static_cast<std::uint32_t>(push_.params.height);
        map.depth.resize(n);
        map.normals.resize(3 * n);
        depth_.readN(map.depth.data(), n);
        normals_.readN(map.normals.data(), 3 * n);
        if (with_costs) {
            map.costs.resize(n);
            cost_.readN(map.costs.data(), n);
        }
        if (!host_valid_.empty()) {
            RASSERT(host_valid_.size()==n, host_valid_.size(), n);
        } else if (!host_rays_.empty()) {
            RASSERT(host_rays_.size()==3*n, host_rays_.size(), n);
        }
        applyReadBackFlags(map, host_valid_, host_rays_);
        return map;
    }

private:
    std::size_t pixels() const { return static_cast<std::size_t>(push_.params.width) * push_.params.height; }
    std::size_t slots(std::size_t rows) const { return static_cast<std::size_t>((push_.params.width + 1) / 2) * rows; }

    void flush() {
        lease_.activate();
        lease_.context().vk()->flushPendingLaunches();
    }

    // Binds the buffers of the current variant in its binding order.
    void dispatchVariant(const VariantPrograms& family, std::size_t n) {
        avk2::KernelSource& program = *family.at(static_cast<std::size_t>(variant_));
        const avk2::PushConstant push(push_);
        const gpu::WorkSize ws = invocations(n);
        visitKernelVariant(variant_, [&](auto native, auto geometric) {
            if constexpr (!decltype(native)::value && !decltype(geometric)::value) {
                program.exec(push, ws, scene_, gray_images_, masks_, depth_, normals_, cost_);
            } else if constexpr (!decltype(native)::value) {
                program.exec(push, ws, scene_, gray_images_, source_depths_, masks_, depth_, normals_, cost_);
            } else if constexpr (!decltype(geometric)::value) {
                program.exec(push, ws, scene_, gray_images_, masks_, rays_, depth_, normals_, cost_);
            } else {
                program.exec(push, ws, scene_, gray_images_, source_depths_, masks_, rays_, depth_, normals_, cost_);
            }
        });
    }

    void propagate(std::uint32_t color) {
        lease_.activate();
        if (plan_.split_stride == 0) {
            dispatchVariant(color == 0 ? black_ : red_, slots(static_cast<std::size_t>(push_.params.height)));
            return;
        }
        if (plan_.kernel_schedule == DepthKernelSchedule::SplitSingleSource) {
            runNeighborSchedule(color, NeighborMode::Propagation);
            return;
        }
        forEachSplitChunk(plan_, push_.params, color, [&](const SplitDispatch& q) {
            const avk2::PushConstant push(VulkanSplitPush{push_, q});
            const gpu::WorkSize ws = invocations(slots(q.rows));
            runSplitPhotoGeometry(
                q,
                [&](const SplitDispatch&) {
                    photo_propagation_->exec(push, ws, scene_, gray_images_, masks_, rays_, cost_, depth_, normals_);
                },
                [&](const SplitDispatch&) {
                    geometry_propagation_->exec(push, ws, scene_, source_depths_, masks_, rays_, cost_);
                },
                [&](const SplitDispatch&) {
                    photo_refinement_->exec(push, ws, scene_, gray_images_, masks_, rays_, cost_);
                },
                [&](const SplitDispatch&) {
                    geometry_refinement_->exec(push, ws, scene_, source_depths_, masks_, rays_, cost_, depth_,
                                               normals_);
                });
        });
    }

    void runNeighborSchedule(std::uint32_t color, NeighborMode mode) {
        forEachSplitChunk(plan_, push_.params, color, [&](const SplitDispatch& q) {
            const gpu::WorkSize ws = invocations(slots(q.rows));
            const auto push = [&](const NeighborDispatch& d) { return avk2::PushConstant(VulkanNeighborPush{push_, d}); };
            forEachNeighborPass(
                q, push_.params, mode,
                [&](const NeighborDispatch& d) {
                    neighbor_prepare_->exec(push(d), ws, scene_, rays_, cost_, depth_, normals_);
                },
                [&](const NeighborDispatch& d) {
                    neighbor_photo_->exec(push(d), ws, scene_, gray_images_, masks_, rays_, cost_);
                },
                [&](const NeighborDispatch& d) {
                    neighbor_geometry_->exec(push(d), ws, scene_, source_depths_, masks_, rays_, cost_);
                },
                [&](const NeighborDispatch& d) {
                    neighbor_finish_->exec(push(d), ws, scene_, rays_, cost_, depth_, normals_);
                });
        });
    }

    // First member: released last, after every program and buffer.
    VulkanContextLease lease_;
    DepthMemoryPlan plan_;
    Program initialize_;
    VariantPrograms initial_cost_;
    VariantPrograms black_;
    VariantPrograms red_;
    int variant_ = 0;
    Program photo_propagation_;
    Program geometry_propagation_;
    Program photo_refinement_;
    Program geometry_refinement_;
    Program neighbor_prepare_;
    Program neighbor_photo_;
    Program neighbor_geometry_;
    Program neighbor_finish_;
    gpu::shared_device_buffer_typed<KernelScene> scene_;
    gpu::shared_device_buffer_typed<std::uint32_t> masks_;
    gpu::shared_device_buffer_typed<float> gray_images_;
    gpu::shared_device_buffer_typed<float> source_depths_;
    gpu::shared_device_buffer_typed<float> rays_;
    gpu::shared_device_buffer_typed<float> depth_;
    gpu::shared_device_buffer_typed<float> normals_;
    gpu::shared_device_buffer_typed<float> cost_;
    std::vector<float> gray_;
    std::vector<std::uint32_t> mask_stage_;
    std::span<const float> host_rays_;
    std::span<const std::uint8_t> host_valid_;
    VulkanDepthPush push_{};
};

}  // namespace

std::unique_ptr<SolveBackend> makeVulkanSolveBackend(const DepthMemoryPlan& plan,
                                                     const DepthEstimatorOptions& options) {
    return std::make_unique<VulkanBackend>(plan, options);
}

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
