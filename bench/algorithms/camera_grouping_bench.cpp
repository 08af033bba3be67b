// Camera grouping of a grouped depth run at the dense step's settings
// (mini-groups of 20 references, merged groups of at most 100 references and
// 400 external neighbours, seed 2391) on a square grid of reference cameras,
// each reading its 8 grid neighbours, plus a band of cameras without a row
// along one border. The merge phase evaluates every pair of mini-groups once
// (n (n - 1) / 2 for n mini-groups) before the first merge, so its time and
// its candidate heap grow with the square of the references over 20. The
// counters report the mini-groups, the merged groups and the pairs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/mvs/depth_maps/camera_group_merging.h"

namespace {

using kestrivan::algorithms::mvs::depth_maps::buildCameraGroups;
using kestrivan::algorithms::mvs::depth_maps::CameraGrouping;
using kestrivan::algorithms::mvs::depth_maps::CameraGroupingOptions;
using kestrivan::algorithms::mvs::depth_maps::CameraNeighborRow;

std::string gridId(std::int64_t x, std::int64_t y) { return "cam_" + std::to_string(y) + "_" + std::to_string(x); }

std::vector<CameraNeighborRow> gridRows(std::int64_t side) {
    std::vector<CameraNeighborRow> rows;
    rows.reserve(static_cast<std::size_t>(side * side));
    for (std::int64_t y = 0; y < side; ++y) {
        for (std::int64_t x = 0; x < side; ++x) {
            CameraNeighborRow row{gridId(x, y), {}};
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    const std::int64_t nx = x + dx;
                    const std::int64_t ny = y + dy;
                    if ((dx != 0 || dy != 0) && nx >= 0 && nx < side && ny >= 0 && ny < side) {
                        row.neighbors.push_back(gridId(nx, ny));
                    }
                }
            }
            if (x == 0) {
                row.neighbors.push_back("border_" + std::to_string(y));
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

void BM_BuildCameraGroups(benchmark::State& state) {
    const std::vector<CameraNeighborRow> rows = gridRows(state.range(0));
    const CameraGroupingOptions options{
        .mini_group_references = 20, .maximum_references = 100, .maximum_external_neighbors = 400, .seed = 2391};
    CameraGrouping grouping;
    for (auto _ : state) {
        grouping = buildCameraGroups(rows, options, {});
        benchmark::DoNotOptimize(grouping);
    }
    const auto minis = static_cast<double>(grouping.mini_groups.groups.size());
    state.counters["references"] = static_cast<double>(rows.size());
    state.counters["mini_groups"] = minis;
    state.counters["merged_groups"] = static_cast<double>(grouping.merged_groups.groups.size());
    state.counters["initial_pairs"] = minis * (minis - 1.0) / 2.0;
    state.counters["mini_seconds"] = grouping.mini_groups.seconds;
    state.counters["merge_seconds"] = grouping.merged_groups.seconds;
}

// 2,025, 10,000 and 19,881 references.
BENCHMARK(BM_BuildCameraGroups)->Arg(45)->Arg(100)->Arg(141)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
