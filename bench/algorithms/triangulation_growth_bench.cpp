// Frame-calibration triangulation growth on the synthetic scene with 24
// orbit cameras and about 7,000 tracks, every camera registered: one run
// per worker count (1, 2, 4, 8), with the best-angle pair rule and with
// validation against every observation. The speed-up over one worker is the
// figure of interest; the summary lines go to a string, not the terminal.

#include <benchmark/benchmark.h>

#include <iostream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/growth_scene.h"
#include "algorithms/sfm/incremental_triangulation_growth.h"

namespace {

namespace sfm = kestrivan::algorithms::sfm;

struct BenchScene {
    sfm::testing::GrowthScene g;
    std::vector<sfm::RegisteredCamera> cameras;
    std::unordered_map<int, sfm::MetashapeFrameCalibration> calibrations;
};

const BenchScene& benchScene() {
    static const BenchScene scene = [] {
        kestrivan::test_support::SceneOptions options;
        options.seed = 2391;
        options.cameras = 24;
        options.orbit_arc_degrees = 300.0;
        options.points_per_face = 600;
        BenchScene s{sfm::testing::makeGrowthScene(options), {}, {}};
        std::vector<int> all;
        for (int c = 0; c < options.cameras; ++c) {
            all.push_back(c);
            sfm::MetashapeFrameCalibration calibration;
            calibration.width = options.image_width;
            calibration.height = options.image_height;
            calibration.f = options.focal_px;
            s.calibrations[c] = calibration;
        }
        s.cameras = sfm::testing::registeredCameras(s.g, all);
        return s;
    }();
    return scene;
}

void BM_FrameTriangulationGrowth(benchmark::State& state) {
    const BenchScene& s = benchScene();
    sfm::TriangulationGrowthConfig config;
    config.maximum_workers = static_cast<int>(state.range(0));
    config.validation = state.range(1) != 0 ? sfm::TriangulationValidation::ObservingTrackStrict
                                            : sfm::TriangulationValidation::BestAnglePair;
    std::ostringstream sink;
    std::streambuf* previous = std::cerr.rdbuf(sink.rdbuf());
    int accepted = 0;
    for (auto _ : state) {
        const sfm::TriangulationGrowthResult result = sfm::triangulateNewTracksWithKeypointsMetashape(
            s.cameras, s.g.tracks, {}, s.g.keypoints, s.calibrations, config, nullptr);
        accepted = result.accepted;
        benchmark::DoNotOptimize(result.points.data());
        sink.str("");
    }
    std::cerr.rdbuf(previous);
    state.counters["tracks"] = static_cast<double>(s.g.tracks.size());
    state.counters["accepted"] = accepted;
}

BENCHMARK(BM_FrameTriangulationGrowth)
    ->ArgNames({"workers", "strict"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
