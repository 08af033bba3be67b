// The final tie-point filter on a generated model of 60 orbit cameras: every
// scene point seen twice or more is a point, a few millimetres off its true
// position as after adjustment, and 0.5 % of the keypoints carry a 30 px
// error. One run per worker count (1, 2, 4, 8); the speed-up at 8 workers
// over 1 is the figure of interest. The filter's log lines go to a string.

#include <benchmark/benchmark.h>

#include <iostream>
#include <random>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/final_tie_point_filter.h"
#include "algorithms/sfm/insertion_scene_support.h"

namespace {

namespace sfm = kestrivan::algorithms::sfm;
namespace scene_support = kestrivan::test_support;

struct BenchModel {
    std::vector<sfm::RegisteredCamera> cameras;
    std::vector<sfm::FeatureTrack> tracks;
    std::vector<sfm::TriangulatedPoint> points;
    sfm::KeypointMap keypoints;
    std::unordered_map<std::int32_t, sfm::MetashapeFrameCalibration> calibrations;
};

const BenchModel& benchModel() {
    static const BenchModel model = [] {
        scene_support::SceneOptions options;
        options.seed = 2391;
        options.cameras = 60;
        options.orbit_arc_degrees = 354.0;
        options.points_per_face = 1400;
        options.image_width = 1024;
        options.image_height = 768;
        options.focal_px = 0.8333 * 1024;
        scene_support::SyntheticScene scene = scene_support::makeSyntheticScene(options);
        scene_support::displaceSceneObservations(scene, 0.005, 30.0, 11);
        BenchModel m;
        m.keypoints = sfm::testing::sceneKeypoints(scene);
        for (int c = 0; c < options.cameras; ++c) {
            m.cameras.push_back(sfm::testing::sceneRegisteredCamera(scene, c));
            const scene_support::SceneCamera& camera = scene.cameras[static_cast<std::size_t>(c)];
            sfm::MetashapeFrameCalibration& calibration = m.calibrations[c];
            calibration.width = camera.width;
            calibration.height = camera.height;
            calibration.f = camera.focal_px;
            calibration.cx = camera.cx;
            calibration.cy = camera.cy;
        }
        const std::vector<scene_support::ScenePointTrack> point_tracks = scene_support::scenePointTracks(scene, 2);
        m.tracks = sfm::testing::sceneFeatureTracks(point_tracks);
        std::mt19937_64 rng(5);
        std::normal_distribution<double> jitter(0.0, 0.003);
        for (std::size_t t = 0; t < point_tracks.size(); ++t) {
            const scene_support::Vec3& x = scene.points[static_cast<std::size_t>(point_tracks[t].point)].position;
            sfm::TriangulatedPoint& point = m.points.emplace_back();
            point.track_id = static_cast<std::int32_t>(t);
            point.xyz = {x.x + jitter(rng), x.y + jitter(rng), x.z + jitter(rng)};
        }
        return m;
    }();
    return model;
}

void BM_FinalTiePointFilter(benchmark::State& state) {
    const BenchModel& m = benchModel();
    sfm::FinalTiePointFilterConfig config;
    config.maximum_workers = static_cast<int>(state.range(0));
    std::ostringstream sink;
    std::streambuf* previous = std::cout.rdbuf(sink.rdbuf());
    sfm::FinalTiePointFilterReport report;
    for (auto _ : state) {
        report = sfm::filterFinalTiePoints(m.cameras, m.points, m.tracks, m.keypoints, m.calibrations, config);
        benchmark::DoNotOptimize(report.points.data());
        sink.str("");
    }
    std::cout.rdbuf(previous);
    std::uint64_t observations = 0;
    for (const sfm::FeatureTrack& track : m.tracks) {
        observations += track.observations.size();
    }
    state.counters["cameras"] = static_cast<double>(m.cameras.size());
    state.counters["points"] = static_cast<double>(m.points.size());
    state.counters["observations"] = static_cast<double>(observations);
    state.counters["retained"] = static_cast<double>(report.retained_points);
    state.counters["excluded_obs"] = static_cast<double>(report.excluded_observations);
}

BENCHMARK(BM_FinalTiePointFilter)
    ->ArgNames({"workers"})
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
