// A whole incremental reconstruction through runIncrementalSfm with the
// standalone quality profile on the generated orbit scene (24 and 60
// cameras, 10 % false matches turned into two-view tracks), at thread budgets
// 1 and 8; and, where `colmap` is on PATH, `colmap mapper` on the very same
// keypoints and matches written into a COLMAP database (every camera pair's
// matches, true and false, stored as verified two-view geometry).
//
// Both report wall time, CPU time (the whole process for ours, the child for
// COLMAP's), peak resident memory and how many cameras came back and how far
// their poses are from the truth after a similarity alignment. Peak memory
// is the process's (or the largest child's) peak so far: run one case per
// process (--benchmark_filter) for a clean figure.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms/sfm/incremental_sfm.h"
#include "algorithms/sfm/incremental_sfm_scene_input.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "colmap_bench_support.h"

namespace {

namespace sfm = kestrivan::algorithms::sfm;
namespace fs = std::filesystem;
using kestrivan::test_support::SceneMatch;

const sfm::testing::SfmSceneInput& benchScene(const int cameras) {
    static std::map<int, std::unique_ptr<sfm::testing::SfmSceneInput>> scenes;
    auto& slot = scenes[cameras];
    if (!slot) {
        sfm::testing::SfmSceneInputOptions options;
        options.cameras = cameras;
        options.outlier_share = 0.1;
        slot = std::make_unique<sfm::testing::SfmSceneInput>(sfm::testing::makeSfmSceneInput(options));
    }
    return *slot;
}

double peakResidentMiB(const int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

double cpuSeconds(const int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void reportPoses(benchmark::State& state, const sfm::testing::SfmSceneInput& scene,
                 const std::vector<sfm::RegisteredCamera>& cameras) {
    const sfm::testing::PoseErrors errors = sfm::testing::poseErrorsAgainstTruth(scene, cameras);
    state.counters["registered"] = static_cast<double>(scene.image_count - errors.missing_cameras);
    state.counters["max_rot_deg"] = errors.max_rotation_degrees;
    state.counters["max_centre_err"] = errors.max_centre_error;
}

void BM_IncrementalSfm(benchmark::State& state) {
    const sfm::testing::SfmSceneInput& scene = benchScene(static_cast<int>(state.range(0)));
    const sfm::IncrementalSfmConfig config =
        sfm::makeStandaloneQualityIncrementalSfmExecutionProfile(static_cast<std::int32_t>(state.range(1))).config;
    // The run's log lines are dropped: they are not what is timed.
    const sfm::ScopedSfmLogSink sink{[](std::string_view) {}};
    sfm::IncrementalSfmResult result;
    for (auto _ : state) {
        result = sfm::runIncrementalSfm(scene.input(), config);
        benchmark::DoNotOptimize(result.cameras.data());
    }
    if (!result.success) {
        state.SkipWithError(("reconstruction failed: " + result.failure_reason).c_str());
        return;
    }
    reportPoses(state, scene, result.cameras);
    state.counters["points"] = static_cast<double>(result.points.size());
    state.counters["peak_rss_mib"] = peakResidentMiB(RUSAGE_SELF);
}

BENCHMARK(BM_IncrementalSfm)
    ->ArgNames({"cameras", "threads"})
    ->ArgsProduct({{24, 60}, {1, 8}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The scene's keypoints and matches as a COLMAP database: one
// SIMPLE_PINHOLE camera shared by every image, keypoints in COLMAP's pixel
// convention (which is ours: the first pixel's centre at (0.5, 0.5)), and
// every camera pair's matches both as raw matches and as verified
// (calibrated) two-view geometry. Empty on success, else the error.
std::string writeColmapDatabase(const sfm::testing::SfmSceneInput& scene, const fs::path& database) {
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
        const std::string error = db != nullptr ? sqlite3_errmsg(db) : "sqlite3_open failed";
        sqlite3_close(db);
        return error;
    }
    std::string error;
    const auto exec = [&](const char* sql) {
        if (error.empty() && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
        }
    };
    // Binds the values of one row and steps the statement once.
    const auto insert = [&](const char* sql, const auto& bind) {
        if (!error.empty()) {
            return;
        }
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
            return;
        }
        bind(statement);
        if (sqlite3_step(statement) != SQLITE_DONE) {
            error = sqlite3_errmsg(db);
        }
        sqlite3_finalize(statement);
    };
    exec("BEGIN");
    const auto& camera = scene.scene.cameras.front();
    const std::vector<double> params{camera.focal_px, camera.cx, camera.cy};
    insert("INSERT INTO cameras VALUES (1, 0, ?, ?, ?, 1)", [&](sqlite3_stmt* s) {
        sqlite3_bind_int(s, 1, camera.width);
        sqlite3_bind_int(s, 2, camera.height);
        sqlite3_bind_blob(s, 3, params.data(), static_cast<int>(params.size() * sizeof(double)), SQLITE_TRANSIENT);
    });
    for (int image = 0; image < scene.image_count; ++image) {
        const std::string name = "image" + std::to_string(image) + ".png";
        insert("INSERT INTO images (image_id, name, camera_id) VALUES (?, ?, 1)", [&](sqlite3_stmt* s) {
            sqlite3_bind_int(s, 1, image + 1);
            sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        });
        std::vector<float> xy;
        const auto& rows = scene.keypoints.map.at(static_cast<std::size_t>(image));
        xy.resize(rows.size() * 2U);
        for (const auto& [row, pixel] : rows) {
            xy[2U * row] = static_cast<float>(pixel[0]);
            xy[2U * row + 1U] = static_cast<float>(pixel[1]);
        }
        insert("INSERT INTO keypoints VALUES (?, ?, 2, ?)", [&](sqlite3_stmt* s) {
            sqlite3_bind_int(s, 1, image + 1);
            sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(rows.size()));
            sqlite3_bind_blob(s, 3, xy.data(), static_cast<int>(xy.size() * sizeof(float)), SQLITE_TRANSIENT);
        });
    }
    // Keypoint row of every observation, as the scene input numbers them.
    std::vector<std::uint32_t> row_of(scene.scene.observations.size(), 0U);
    for (const auto& camera_rows : kestrivan::test_support::observationRowsByCamera(scene.scene)) {
        for (std::size_t row = 0; row < camera_rows.size(); ++row) {
            row_of[camera_rows[row]] = static_cast<std::uint32_t>(row);
        }
    }
    std::map<std::pair<int, int>, std::vector<std::uint32_t>> pairs;
    for (const SceneMatch& match : scene.scene.matches) {
        auto& rows = pairs[{match.camera_a, match.camera_b}];
        rows.push_back(row_of[match.observation_a]);
        rows.push_back(row_of[match.observation_b]);
    }
    for (const auto& [pair, rows] : pairs) {
        const sqlite3_int64 pair_id = static_cast<sqlite3_int64>(pair.first + 1) * 2147483647LL + (pair.second + 1);
        const auto bind = [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, pair_id);
            sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(rows.size() / 2U));
            sqlite3_bind_blob(s, 3, rows.data(), static_cast<int>(rows.size() * sizeof(std::uint32_t)),
                              SQLITE_TRANSIENT);
        };
        insert("INSERT INTO matches VALUES (?, ?, 2, ?)", bind);
        insert("INSERT INTO two_view_geometries (pair_id, rows, cols, data, config) VALUES (?, ?, 2, ?, 2)", bind);
    }
    exec("COMMIT");
    sqlite3_close(db);
    return error;
}

// COLMAP's cameras from its text model: world-to-camera (q, t) becomes the
// camera-to-world quaternion (the conjugate) and the centre -R^T t.
std::vector<sfm::RegisteredCamera> readColmapImages(const fs::path& images_txt) {
    std::vector<sfm::RegisteredCamera> cameras;
    std::ifstream in(images_txt);
    std::string line;
    bool pose_line = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (pose_line) {
            std::istringstream fields(line);
            int id = 0;
            int camera_id = 0;
            double qw = 0, qx = 0, qy = 0, qz = 0, tx = 0, ty = 0, tz = 0;
            std::string name;
            fields >> id >> qw >> qx >> qy >> qz >> tx >> ty >> tz >> camera_id >> name;
            const Eigen::Quaterniond world_to_camera(qw, qx, qy, qz);
            const Eigen::Vector3d centre = -(world_to_camera.normalized().toRotationMatrix().transpose() *
                                             Eigen::Vector3d(tx, ty, tz));
            const int image = std::stoi(name.substr(5, name.size() - 9));  // "image<k>.png"
            cameras.push_back({image, {qw, -qx, -qy, -qz, centre.x(), centre.y(), centre.z()}});
        }
        pose_line = !pose_line;
    }
    return cameras;
}

void BM_ColmapMapper(benchmark::State& state) {
    const std::optional<fs::path> colmap = kestrivan::bench::findColmap();
    if (!colmap) {
        state.SkipWithError("colmap is not on PATH");
        return;
    }
    const sfm::testing::SfmSceneInput& scene = benchScene(static_cast<int>(state.range(0)));
    const fs::path root = fs::temp_directory_path() / ("kestrivan-colmap-mapper-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(state.range(0)));
    fs::remove_all(root);
    fs::create_directories(root / "images");
    fs::create_directories(root / "sparse");
    const fs::path database = root / "database.db";
    std::string error =
        kestrivan::bench::runInFolder({colmap->string(), "database_creator", "--database_path", database.string()},
                                      root, root / "creator.log");
    if (error.empty()) {
        error = writeColmapDatabase(scene, database);
    }
    double wall_seconds = 0.0;
    double cpu = 0.0;
    for (auto _ : state) {
        if (!error.empty()) {
            break;
        }
        const double cpu_before = cpuSeconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        error = kestrivan::bench::runInFolder(
            {colmap->string(), "mapper", "--database_path", database.string(), "--image_path",
             (root / "images").string(), "--output_path", (root / "sparse").string(), "--Mapper.num_threads",
             std::to_string(state.range(1)), "--Mapper.extract_colors", "0"},
            root, root / "mapper.log");
        wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu_before;
        state.SetIterationTime(wall_seconds);
    }
    if (error.empty()) {
        error = kestrivan::bench::runInFolder({colmap->string(), "model_converter", "--input_path",
                                               (root / "sparse" / "0").string(), "--output_path",
                                               (root / "sparse" / "0").string(), "--output_type", "TXT"},
                                              root, root / "converter.log");
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        fs::remove_all(root);
        return;
    }
    reportPoses(state, scene, readColmapImages(root / "sparse" / "0" / "images.txt"));
    state.counters["child_cpu_s"] = cpu;
    state.counters["child_peak_rss_mib"] = peakResidentMiB(RUSAGE_CHILDREN);
    fs::remove_all(root);
}

BENCHMARK(BM_ColmapMapper)
    ->ArgNames({"cameras", "threads"})
    ->ArgsProduct({{24, 60}, {1, 8}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
