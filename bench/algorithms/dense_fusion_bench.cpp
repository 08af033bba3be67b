// The hot loops of the dense cloud on the CPU: serial greedy depth fusion of
// rendered depth maps (the synthetic scene's ground, walls and boxes seen by
// an orbit of cameras, each fused against its nearest neighbours: 12 views
// of 320 x 240 with 4 sources, and 24 views of 640 x 480 with 8 sources,
// the size of a common COLMAP stereo_fusion comparison), Poisson thinning of
// a surface cloud to a tenth of its points, the whole cloud limit (side
// search, voxel means, thinning) of a large cloud, and the voxel mean
// aggregation pass alone at a side that gives about 1.2 million voxels (to
// set beside a voxel down-sampling of other libraries).
// Counters: pixels and points per second; the fusion case reports the
// points it made, the limit and the aggregation their voxel counts.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "algorithms/mvs/cumvs/cloud_limit.h"
#include "algorithms/mvs/cumvs/fusion.h"
#include "algorithms/mvs/cumvs/voxel_aggregation.h"
#include "algorithms/mvs/fusion_scene.h"
#include "algorithms/mvs/point_cloud/deterministic_poisson_thinning.h"
#include "algorithms/mvs/point_cloud/internal/dense_spatial_map.h"
#include "algorithms/mvs/point_cloud/internal/spatial_cell.h"

namespace {

namespace mvs = kestrivan::algorithms::mvs;
using mvs::point_cloud::DepthCloudPoint;

struct FusionInput {
    std::vector<mvs::testing::DepthMapData> maps;
    std::vector<mvs::cumvs::FusionView> views;
    std::vector<mvs::cumvs::FusionProblem> problems;
    std::uint64_t pixels = 0;
};

FusionInput makeFusionInput(int cameras, int width, std::size_t sources) {
    kestrivan::test_support::SceneOptions options;
    options.seed = 2391;
    options.cameras = cameras;
    options.boxes = 3;
    options.orbit_arc_degrees = 180.0;
    options.image_width = width;
    options.image_height = width * 3 / 4;
    options.focal_px = 300.0 * width / 320.0;
    options.points_per_face = 1;
    const auto scene = kestrivan::test_support::makeSyntheticScene(options);
    FusionInput built;
    for (int c = 0; c < options.cameras; ++c) {
        built.maps.push_back(mvs::testing::sceneDepthMap(scene, c));
    }
    built.views = mvs::testing::viewsOf(built.maps);
    for (std::uint64_t r = 0; r < built.maps.size(); ++r) {
        std::vector<std::uint64_t> order;
        for (std::uint64_t s = 0; s < built.maps.size(); ++s) {
            if (s != r) {
                order.push_back(s);
            }
        }
        std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
            return (built.maps[a].center - built.maps[r].center).norm() <
                   (built.maps[b].center - built.maps[r].center).norm();
        });
        order.resize(sources);
        built.problems.push_back({r, order});
        built.pixels += built.maps[r].depth.size();
    }
    return built;
}

void BM_FuseDepthMaps(benchmark::State& state) {
    const FusionInput input = makeFusionInput(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                              static_cast<std::size_t>(state.range(2)));
    std::size_t points = 0;
    for (auto _ : state) {
        const auto result = mvs::cumvs::fuseDepthMaps(input.views, input.problems, {}, {});
        points = result.points.size();
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = static_cast<double>(points);
    state.counters["pixels_per_s"] =
        benchmark::Counter(static_cast<double>(input.pixels), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FuseDepthMaps)->Args({12, 320, 4})->Args({24, 640, 8})->Unit(benchmark::kMillisecond);

// Points on a 1 x 1 surface with a gentle wave, ids in order.
std::vector<DepthCloudPoint> surfaceCloud(std::size_t n) {
    std::mt19937 random(2391);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<DepthCloudPoint> points(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = unit(random);
        const float y = unit(random);
        DepthCloudPoint& p = points[i];
        p.position = {x, y, 0.05F * std::sin(6.0F * x) * std::cos(4.0F * y)};
        p.normal = {0.0F, 0.0F, 1.0F};
        p.color = {128.0F, 128.0F, 128.0F};
        p.confidence = 1.0F;
        p.radius = 1e-4F;
        p.contributing_camera_count = 3;
        p.stable_id = i;
    }
    return points;
}

void BM_PoissonThinning(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<DepthCloudPoint> cloud = surfaceCloud(n);
    mvs::point_cloud::PoissonThinningOptions options;
    options.maximum_points = n / 10;
    options.seed = 2391;
    std::size_t kept = 0;
    std::size_t passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<DepthCloudPoint> copy = cloud;
        state.ResumeTiming();
        const auto result = mvs::point_cloud::thinPoisson(std::move(copy), options, 1e-4F);
        kept = result.points.size();
        passes = result.attempts.size();
    }
    state.counters["kept"] = static_cast<double>(kept);
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["points_per_s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PoissonThinning)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_LimitCloud(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<DepthCloudPoint> cloud = surfaceCloud(n);
    std::uint64_t voxels = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<DepthCloudPoint> copy = cloud;
        state.ResumeTiming();
        const auto result = mvs::cumvs::limitCloud(std::move(copy), n / 20, {});
        voxels = result.voxel_points;
    }
    state.counters["voxels"] = static_cast<double>(voxels);
    state.counters["points_per_s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LimitCloud)->Arg(5000000)->Unit(benchmark::kMillisecond);

// The aggregation pass of the cloud limit: every point into its voxel's
// sums (the limit's own aggregation, without its table size hint).
void BM_VoxelAggregation(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<DepthCloudPoint> cloud = surfaceCloud(n);
    constexpr float kSide = 0.0009F;
    std::size_t voxels = 0;
    for (auto _ : state) {
        mvs::cumvs::VoxelAggregation aggregation(kSide, 0);
        for (const DepthCloudPoint& p : cloud) {
            aggregation.add(p);
        }
        aggregation.flush();
        voxels = aggregation.voxels().size();
        benchmark::DoNotOptimize(voxels);
    }
    state.counters["voxels"] = static_cast<double>(voxels);
    state.counters["points_per_s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VoxelAggregation)->Arg(5000000)->Unit(benchmark::kMillisecond);

}  // namespace
