#include "depth_solve_scene.h"

#include <algorithm>
#include <cmath>

#include "algorithms/mvs/cumvs/internal/neighbor_schedule.h"
#include "algorithms/mvs/cumvs/internal/solve_backend.h"
#include "algorithms/mvs/cumvs/internal/split_schedule.h"
#include "cumvs_test_support.h"
#include "support/synthetic_scene.h"

namespace cumvs_test {

namespace internal = kestrivan::algorithms::mvs::cumvs::internal;
namespace ts = kestrivan::test_support;

namespace {

ts::SceneOptions sceneOptions(int width, int height, int views) {
    ts::SceneOptions scene;
    scene.seed = 7;
    scene.cameras = views;
    scene.orbit_arc_degrees = 8.0 * (views - 1);
    scene.image_width = width;
    scene.image_height = height;
    scene.focal_px = 30.0 * width / 32.0;
    scene.texture_frequency = 1.5;
    scene.boxes = 1;
    return scene;
}

}  // namespace

void renderSolveScene(const SolveSceneOptions& options, SolveScene& out) {
    const std::size_t levels = options.sizes.size();
    const auto views = static_cast<std::size_t>(options.views);
    out.gray.assign(levels, std::vector<std::vector<std::uint8_t>>(views));
    out.masks.assign(levels, std::vector<std::vector<std::uint8_t>>(views));
    out.truth.assign(levels, std::vector<std::vector<float>>(views));
    out.levels.assign(levels, {});
    for (std::size_t l = 0; l < levels; ++l) {
        const auto [width, height] = options.sizes[l];
        const ts::SyntheticScene scene = ts::makeSyntheticScene(sceneOptions(width, height, options.views));
        for (std::size_t v = 0; v < views; ++v) {
            const ts::SceneCamera& cam = scene.cameras[v];
            const ts::RenderedView rendered = ts::renderView(scene, static_cast<int>(v), 2);
            std::vector<std::uint8_t>& gray = out.gray[l][v];
            gray.resize(static_cast<std::size_t>(width * height));
            for (std::size_t i = 0; i < gray.size(); ++i) {
                const double value =
                    0.299 * rendered.rgb[3 * i] + 0.587 * rendered.rgb[3 * i + 1] + 0.114 * rendered.rgb[3 * i + 2];
                gray[i] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
            }
            out.truth[l][v] = rendered.depth;
            if (options.reference_mask && v == 0) {
                std::vector<std::uint8_t>& mask = out.masks[l][v];
                mask.assign(gray.size(), 1);
                for (int y = height / 4; y < height / 2; ++y) {
                    for (int x = width / 4; x < width / 2; ++x) {
                        mask[static_cast<std::size_t>(y * width + x)] = 0;
                    }
                }
            }
            cumvs::DepthView view;
            view.camera.width = static_cast<std::uint32_t>(width);
            view.camera.height = static_cast<std::uint32_t>(height);
            view.camera.fx = view.camera.fy = cam.focal_px;
            view.camera.cx = cam.cx;
            view.camera.cy = cam.cy;
            view.camera_to_world = cam.camera_to_world;
            view.center = {cam.centre.x, cam.centre.y, cam.centre.z};
            view.gray = gray;
            view.valid = out.masks[l][v];
            view.image_id = "view" + std::to_string(v);
            out.levels[l].views.push_back(view);
        }
    }
    out.problems.clear();
    for (std::size_t r = 0; r < (options.all_references ? views : 1); ++r) {
        cumvs::DepthProblem problem{r, {}, 2.0F, 14.0F};
        for (std::size_t s = 0; s < views; ++s) {
            if (s != r) {
                problem.sources.push_back(s);
            }
        }
        out.problems.push_back(problem);
    }
}

std::vector<cumvs::DepthMap> truthMaps(const SolveScene& scene, std::size_t level) {
    std::vector<cumvs::DepthMap> maps;
    for (const cumvs::DepthView& view : scene.levels[level].views) {
        cumvs::DepthMap map;
        map.width = view.camera.width;
        map.height = view.camera.height;
        map.depth = scene.truth[level][maps.size()];
        map.normals.assign(3 * map.depth.size(), 0.0F);
        for (std::size_t i = 0; i < map.depth.size(); ++i) {
            if (map.depth[i] > 0.0F) {
                map.normals[3 * i + 2] = -1.0F;
            }
        }
        maps.push_back(std::move(map));
    }
    return maps;
}

namespace {

// The back ends' view of the input as a host problem: every view masked
// (all ones where it has no mask) when the plan carries masks, source depth
// maps on geometric passes.
HostProblem hostProblem(const cumvs::internal::SolveInput& input, const cumvs::DepthMemoryPlan& plan) {
    HostProblem problem;
    problem.scene = input.scene;
    problem.params = input.params;
    const std::size_t views = input.views.size();
    problem.gray.resize(views);
    problem.masks.resize(views);
    problem.source_depths.resize(views);
    for (std::size_t i = 0; i < views; ++i) {
        const cumvs::DepthView& v = *input.views[i];
        const std::uint32_t w = v.camera.width;
        const std::uint32_t h = v.camera.height;
        problem.gray[i].assign(v.gray.begin(), v.gray.end());
        problem.scene.images[i] = {0, w, h};
        if (plan.mask_elements > 0) {
            problem.masks[i] = v.valid.empty() ? std::vector<std::uint8_t>(v.gray.size(), 1)
                                               : std::vector<std::uint8_t>(v.valid.begin(), v.valid.end());
            problem.scene.masks[i] = {1, w, h};
        }
        if (input.params.geometric != 0 && i > 0) {
            problem.source_depths[i] = input.source_maps[i]->depth;
            problem.scene.source_maps[i] = {1, w, h};
        }
    }
    if (input.scene.native != 0) {
        problem.rays.assign(input.reference_rays.begin(), input.reference_rays.end());
        problem.scene.reference_rays = 1;
    }
    return problem;
}

}  // namespace

cumvs::DepthMap cpuSolve(const cumvs::internal::SolveInput& input, const cumvs::DepthMemoryPlan& plan,
                         std::uint32_t pm_iterations) {
    const HostProblem problem = hostProblem(input, plan);
    const KernelParams& p = problem.params;
    SplitLayout layout;
    layout.chunk_rows = static_cast<std::uint32_t>(plan.split_chunk_rows);
    layout.stride = static_cast<std::uint32_t>(plan.split_stride);
    layout.offset = static_cast<std::uint32_t>(plan.split_offset);
    DepthState state = emptyState(p, layout);
    if (plan.split_stride > 0) {
        state.c.assign(plan.split_offset + plan.split_scratch_words, 0.0F);
    }
    if (input.existing != nullptr) {
        state.z = input.existing->depth;
        state.n = input.existing->normals;
        if (!input.views[0]->valid.empty()) {
            HostProblem redraw = problem;
            redraw.params.use_existing = 1;
            cpuInitialize(redraw, state);
        }
    } else {
        cpuInitialize(problem, state);
    }
    const auto neighbor = [&](std::uint32_t color, internal::NeighborMode mode) {
        internal::forEachSplitChunk(plan, p, color, [&](const SplitDispatch& q) {
            internal::forEachNeighborPass(
                q, p, mode,
                [&](const NeighborDispatch& d) { cpuNeighborPass(problem, state, d, NeighborPass::Prepare); },
                [&](const NeighborDispatch& d) { cpuNeighborPass(problem, state, d, NeighborPass::Photo); },
                [&](const NeighborDispatch& d) { cpuNeighborPass(problem, state, d, NeighborPass::Geometry); },
                [&](const NeighborDispatch& d) { cpuNeighborPass(problem, state, d, NeighborPass::Finish); });
        });
    };
    if (plan.kernel_schedule == cumvs::DepthKernelSchedule::SplitSingleSource) {
        neighbor(0, internal::NeighborMode::Initial);
        neighbor(1, internal::NeighborMode::Initial);
    } else {
        cpuInitialCost(problem, state);
    }
    for (std::uint32_t j = 0; j < pm_iterations; ++j) {
        for (std::uint32_t color = 0; color < 2; ++color) {
            if (plan.split_stride == 0) {
                cpuPropagate(problem, state, static_cast<int>(color));
            } else if (plan.kernel_schedule == cumvs::DepthKernelSchedule::SplitSingleSource) {
                neighbor(color, internal::NeighborMode::Propagation);
            } else {
                internal::forEachSplitChunk(plan, p, color, [&](const SplitDispatch& q) {
                    for (const SplitPass pass : {SplitPass::PhotoPropagation, SplitPass::GeometryPropagation,
                                                 SplitPass::PhotoRefinement, SplitPass::GeometryRefinement}) {
                        cpuSplitPass(problem, state, q, pass);
                    }
                });
            }
        }
    }
    const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
    cumvs::DepthMap map;
    map.width = static_cast<std::uint32_t>(p.width);
    map.height = static_cast<std::uint32_t>(p.height);
    map.depth.assign(state.z.begin(), state.z.begin() + static_cast<std::ptrdiff_t>(n));
    map.normals.assign(state.n.begin(), state.n.begin() + static_cast<std::ptrdiff_t>(3 * n));
    map.costs.assign(state.c.begin(), state.c.begin() + static_cast<std::ptrdiff_t>(n));
    internal::applyReadBackFlags(map, input.views[0]->valid, input.reference_rays);
    return map;
}

double fractionNearTruth(const cumvs::DepthMap& map, const std::vector<float>& truth, double relative) {
    std::size_t near = 0;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        if (truth[i] <= 0.0F || (!map.valid.empty() && map.valid[i] == 0)) {
            continue;
        }
        ++counted;
        near += std::fabs(map.depth[i] - truth[i]) <= relative * truth[i] ? 1 : 0;
    }
    return counted == 0 ? 0.0 : static_cast<double>(near) / static_cast<double>(counted);
}

}  // namespace cumvs_test
