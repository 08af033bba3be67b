// SIFT detection per image: our Vulkan detector against COLMAP's CPU feature
// extractor on the same pictures, in one run. Twelve 640x480 views of the
// seeded synthetic scene are written once as 8-bit grey PNG files into a
// private temporary folder, so both tools read the very same pixels (no
// colour conversion of their own in between).
//
// - BM_SiftVulkanPerImage/<budget>: one detect per iteration, cycling over the
//   views, with a detector made and preallocated once for 640x480 and warmed
//   up by one detect outside the timing. Budget 0 is the detector's default
//   density budget (600 keypoints per megapixel, i.e. 184 at 640x480); budget
//   1 lifts it to COLMAP's cap of 8192 keypoints. Everything else is the
//   default configuration (first octave -1, 3 layers, contrast threshold 0.04,
//   edge ratio 20, RootSIFT, legacy execution profile).
// - BM_ColmapSiftPerImage/<threads>: `colmap feature_extractor` with
//   --SiftExtraction.use_gpu 0 on all twelve views into a fresh database,
//   with 1 thread and with every hardware thread (-1); the wall time of the
//   whole command (process start, database writing included) divided by the
//   number of views. COLMAP's other settings stay at their defaults (first
//   octave -1, 4 octaves, 3 layers, peak threshold 0.02/3, edge threshold
//   10, at most 8192 features, up to 2 orientations). Its keypoint count per
//   view comes from the `rows` column of the database's `keypoints` table.
//   Skipped with a message when no `colmap` is on PATH.
// - BM_SiftVulkanOverColmap: the ratios of the per-image times measured above
//   (ours / COLMAP; below 1 ours is faster). On lavapipe the Vulkan device is
//   Mesa's CPU emulation, so these are CPU-Vulkan figures, not GPU ones.
//
// COLMAP runs as a child process from an argument vector (fork/exec, no
// shell), in a run folder of its own under the private temporary folder; its
// output goes to a log file there, whose tail is shown when it fails.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "base/image/image.h"
#include "io/image_io.h"
#include "support/synthetic_scene.h"

namespace {

namespace fs = std::filesystem;
using kestrivan::algorithms::SiftDetectionResult;
using kestrivan::algorithms::SiftDetectorConfig;
using kestrivan::algorithms::SiftKeypointsDetector;
using kestrivan::base::gpu::GpuExecutionApi;
using kestrivan::base::image::Image;
using kestrivan::base::image::PixelFormat;

constexpr int kViews = 12;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr std::int32_t kColmapMaxFeatures = 8192;

// The views on disk and in memory; the folder goes when the process ends.
struct ViewSet {
    fs::path root;
    fs::path image_folder;
    std::vector<Image> images;
    std::string error;

    ViewSet() {
        std::string pattern = (fs::temp_directory_path() / "kestrivan-siftbench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = std::string("cannot create a temporary folder: ") + std::strerror(errno);
            return;
        }
        root = pattern;
        image_folder = root / "images";
        fs::create_directory(image_folder);
        try {
            kestrivan::test_support::SceneOptions options;
            options.seed = 20261217;
            options.cameras = kViews;
            options.image_width = kWidth;
            options.image_height = kHeight;
            options.focal_px = 600.0;  // the default field of view at twice the default size
            const kestrivan::test_support::SyntheticScene scene = kestrivan::test_support::makeSyntheticScene(options);
            for (int view = 0; view < kViews; ++view) {
                const kestrivan::test_support::RenderedView rendered = kestrivan::test_support::renderView(scene, view);
                Image grey(kWidth, kHeight, PixelFormat::Gray8);
                // Rec. 601 luma in integers, rounded.
                for (std::size_t i = 0; i < grey.byteSize(); ++i) {
                    const std::uint8_t* rgb = rendered.rgb.data() + 3 * i;
                    const unsigned luma = 299U * rgb[0] + 587U * rgb[1] + 114U * rgb[2];
                    grey.data()[i] = static_cast<std::uint8_t>((luma + 500U) / 1000U);
                }
                char name[32];
                std::snprintf(name, sizeof(name), "view_%02d.png", view);
                kestrivan::io::writeImage(image_folder / name, grey, {});
                images.push_back(std::move(grey));
            }
        } catch (const std::exception& failure) {
            error = std::string("cannot write the test views: ") + failure.what();
        }
    }

    ~ViewSet() {
        if (!root.empty()) {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    }
};

ViewSet& views() {
    static ViewSet set;
    return set;
}

// Per-image seconds measured by the cases, for the ratio case at the end.
std::map<std::string, double>& measuredSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

SiftDetectorConfig vulkanConfig(bool colmap_cap) {
    SiftDetectorConfig config;
    if (colmap_cap) {
        config.max_keypoints = kColmapMaxFeatures;
        config.keypoints_per_megapixel = 1000000;  // the density budget no longer binds
    }
    return config;
}

void BM_SiftVulkanPerImage(benchmark::State& state) {
    // Admits lavapipe (only on request; a real GPU is chosen before it).
    ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 0);
    ViewSet& set = views();
    if (!set.error.empty()) {
        state.SkipWithError(set.error.c_str());
        return;
    }
    const bool colmap_cap = state.range(0) != 0;
    std::optional<SiftKeypointsDetector> detector;
    try {
        detector.emplace(vulkanConfig(colmap_cap), GpuExecutionApi::Vulkan);
        detector->preallocate(kWidth, kHeight);
        benchmark::DoNotOptimize(detector->detect(set.images[0]));  // programs and first-use costs
    } catch (const std::exception& failure) {
        state.SkipWithError((std::string("no Vulkan SIFT detector: ") + failure.what()).c_str());
        return;
    }
    std::uint64_t keypoints = 0;
    std::uint64_t detections = 0;
    std::size_t next = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        SiftDetectionResult result = detector->detect(set.images[next]);
        keypoints += result.first.size();
        ++detections;
        benchmark::DoNotOptimize(result);
        next = (next + 1) % set.images.size();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measuredSeconds()[colmap_cap ? "vulkan_cap8192" : "vulkan_default"] = seconds / static_cast<double>(detections);
    state.counters["keypoints_per_image"] = static_cast<double>(keypoints) / static_cast<double>(detections);
    state.counters["keypoint_limit"] =
        static_cast<double>(kestrivan::algorithms::effectiveKeypointLimit(vulkanConfig(colmap_cap), kWidth, kHeight));
}
// Every view once per repetition of the cycle; real time, since lavapipe
// works on threads of its own.
BENCHMARK(BM_SiftVulkanPerImage)->Arg(0)->Arg(1)->Iterations(2 * kViews)->UseRealTime()->Unit(benchmark::kMillisecond);

// The first regular executable file named `colmap` on PATH.
std::optional<fs::path> findColmap() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    std::stringstream entries(path);
    std::string entry;
    while (std::getline(entries, entry, ':')) {
        if (entry.empty()) {
            continue;
        }
        const fs::path candidate = fs::path(entry) / "colmap";
        std::error_code error;
        if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string logTail(const fs::path& log) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

// Runs the argument vector in `folder`, output to `log`; the exit status, or
// a description of why it could not run or did not exit normally.
std::string runInFolder(const std::vector<std::string>& arguments, const fs::path& folder, const fs::path& log) {
    // Everything the child touches is prepared before the fork: between fork
    // and exec only async-signal-safe calls are allowed.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const std::string folder_text = folder.string();
    const std::string log_text = log.string();
    const pid_t child = ::fork();
    if (child < 0) {
        return std::string("fork failed: ") + std::strerror(errno);
    }
    if (child == 0) {
        const int out = ::open(log_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || ::chdir(folder_text.c_str()) != 0 || ::dup2(in, STDIN_FILENO) < 0 ||
            ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::string("waitpid failed: ") + std::strerror(errno);
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {};
    }
    std::string reason = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                           : "signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return "colmap failed (" + reason + "): " + logTail(log);
}

// Keypoint rows per image in a COLMAP database, or an error text.
struct DatabaseCounts {
    std::vector<std::int64_t> rows;
    std::string error;
};

DatabaseCounts keypointRows(const fs::path& database) {
    DatabaseCounts counts;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        counts.error = std::string("cannot open the COLMAP database: ") + (db ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return counts;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT rows FROM keypoints", -1, &statement, nullptr) != SQLITE_OK) {
        counts.error = std::string("cannot read the keypoints table: ") + sqlite3_errmsg(db);
    } else {
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            counts.rows.push_back(sqlite3_column_int64(statement, 0));
        }
        if (step != SQLITE_DONE) {
            counts.error = std::string("cannot read the keypoints table: ") + sqlite3_errmsg(db);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return counts;
}

void BM_ColmapSiftPerImage(benchmark::State& state) {
    const std::optional<fs::path> colmap = findColmap();
    if (!colmap) {
        state.SkipWithError("colmap is not installed (no colmap on PATH); COLMAP comparison skipped");
        return;
    }
    ViewSet& set = views();
    if (!set.error.empty()) {
        state.SkipWithError(set.error.c_str());
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    std::uint64_t keypoints = 0;
    std::uint64_t images = 0;
    double seconds = 0.0;
    int run = 0;
    for (auto _ : state) {
        const fs::path folder =
            set.root / ("colmap-threads" + std::to_string(threads) + "-run" + std::to_string(run++));
        fs::create_directory(folder);
        const fs::path database = folder / "database.db";
        const std::vector<std::string> arguments{colmap->string(),
                                                 "feature_extractor",
                                                 "--database_path",
                                                 database.string(),
                                                 "--image_path",
                                                 set.image_folder.string(),
                                                 "--ImageReader.single_camera",
                                                 "1",
                                                 "--SiftExtraction.use_gpu",
                                                 "0",
                                                 "--SiftExtraction.num_threads",
                                                 std::to_string(threads)};
        const auto start = std::chrono::steady_clock::now();
        const std::string failure = runInFolder(arguments, folder, folder / "colmap.log");
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        const DatabaseCounts counts = keypointRows(database);
        if (!counts.error.empty() || counts.rows.size() != set.images.size()) {
            const std::string message = !counts.error.empty()
                                            ? counts.error
                                            : "COLMAP stored keypoints for " + std::to_string(counts.rows.size()) +
                                                  " of " + std::to_string(set.images.size()) + " images";
            state.SkipWithError(message.c_str());
            return;
        }
        for (const std::int64_t rows : counts.rows) {
            keypoints += static_cast<std::uint64_t>(rows);
        }
        images += counts.rows.size();
        seconds += elapsed;
        state.SetIterationTime(elapsed / static_cast<double>(counts.rows.size()));
    }
    measuredSeconds()[threads == 1 ? "colmap_1" : "colmap_all"] = seconds / static_cast<double>(images);
    state.counters["keypoints_per_image"] = static_cast<double>(keypoints) / static_cast<double>(images);
    state.counters["threads"] = threads > 0 ? threads : static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
}
// One whole extraction per iteration; the reported time is per image.
BENCHMARK(BM_ColmapSiftPerImage)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(-1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SiftVulkanOverColmap(benchmark::State& state) {
    const std::map<std::string, double>& seconds = measuredSeconds();
    for (const char* needed : {"vulkan_default", "vulkan_cap8192", "colmap_1", "colmap_all"}) {
        if (seconds.find(needed) == seconds.end()) {
            state.SkipWithError("the ratio needs both Vulkan cases and both COLMAP cases in the same run");
            return;
        }
    }
    for (auto _ : state) {
    }
    state.counters["default_over_colmap_1thread"] = seconds.at("vulkan_default") / seconds.at("colmap_1");
    state.counters["default_over_colmap_all"] = seconds.at("vulkan_default") / seconds.at("colmap_all");
    state.counters["cap8192_over_colmap_1thread"] = seconds.at("vulkan_cap8192") / seconds.at("colmap_1");
    state.counters["cap8192_over_colmap_all"] = seconds.at("vulkan_cap8192") / seconds.at("colmap_all");
}
BENCHMARK(BM_SiftVulkanOverColmap)->Iterations(1);

}  // namespace
