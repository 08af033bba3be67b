#include "colmap_bench_support.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>

#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/staged_ba.h"
#include "io/image_io.h"
#include "support/synthetic_scene.h"

namespace kestrivan::bench {

namespace fs = std::filesystem;
using base::image::Image;
using base::image::PixelFormat;

ColmapViewSet::ColmapViewSet(const std::string& folder_prefix, std::uint64_t seed, int views, int width,
                             int height) {
    std::string pattern = (fs::temp_directory_path() / (folder_prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = std::string("cannot create a temporary folder: ") + std::strerror(errno);
        return;
    }
    root = pattern;
    image_folder = root / "images";
    fs::create_directory(image_folder);
    try {
        test_support::SceneOptions options;
        options.seed = seed;
        options.cameras = views;
        options.image_width = width;
        options.image_height = height;
        options.focal_px = 600.0;  // the default field of view at twice the default size
        const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
        for (int view = 0; view < views; ++view) {
            const test_support::RenderedView rendered = test_support::renderView(scene, view);
            Image grey(width, height, PixelFormat::Gray8);
            // Rec. 601 luma in integers, rounded.
            for (std::size_t i = 0; i < grey.byteSize(); ++i) {
                const std::uint8_t* rgb = rendered.rgb.data() + 3 * i;
                const unsigned luma = 299U * rgb[0] + 587U * rgb[1] + 114U * rgb[2];
                grey.data()[i] = static_cast<std::uint8_t>((luma + 500U) / 1000U);
            }
            char name[32];
            std::snprintf(name, sizeof(name), "view_%02d.png", view);
            io::writeImage(image_folder / name, grey, {});
            images.push_back(std::move(grey));
        }
    } catch (const std::exception& failure) {
        error = std::string("cannot write the test views: ") + failure.what();
    }
}

ColmapViewSet::~ColmapViewSet() {
    if (!root.empty()) {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
}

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

namespace {

std::string logTail(const fs::path& log) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

}  // namespace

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
    const std::string reason = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                 : "signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return "colmap failed (" + reason + "): " + logTail(log);
}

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

}  // namespace kestrivan::bench

namespace kestrivan::bench {

namespace {

namespace ba = algorithms::sfm::ba;
namespace sfm = algorithms::sfm;

struct ColmapObservation {
    double x = 0.0;
    double y = 0.0;
    std::size_t point = 0;  // index into the points
};

}  // namespace

std::string writeColmapTextModel(const ba::BaProblem& problem, const fs::path& folder) {
    std::map<ba::ParameterBlockId, std::size_t> image_by_pose;
    std::map<ba::ParameterBlockId, std::size_t> camera_by_block;
    std::map<ba::ParameterBlockId, std::size_t> point_by_block;
    std::map<ba::ParameterBlockId, std::array<double, 2>> size_by_camera;
    for (const ba::FactorEntry& entry : problem.factors()) {
        const auto* factor = dynamic_cast<const ba::MetashapeReprojectionFactor*>(entry.implementation.get());
        if (factor == nullptr || factor->projectionKind() != 0 || factor->weight() != 1.0 ||
            entry.parameters.size() != 3 || entry.loss) {
            return "factor " + std::to_string(entry.id) + " is not a plain frame reprojection";
        }
        image_by_pose[static_cast<ba::ParameterBlockId>(entry.parameters[0])] = 0;
        point_by_block[static_cast<ba::ParameterBlockId>(entry.parameters[1])] = 0;
        const auto camera = static_cast<ba::ParameterBlockId>(entry.parameters[2]);
        camera_by_block[camera] = 0;
        size_by_camera[camera] = {factor->width(), factor->height()};
    }
    // Numbers from 1 in block id order (std::map iterates in key order).
    std::size_t next = 1;
    for (auto& [block, number] : image_by_pose) {
        number = next++;
    }
    next = 1;
    for (auto& [block, number] : camera_by_block) {
        number = next++;
    }
    next = 1;
    for (auto& [block, number] : point_by_block) {
        number = next++;
    }

    std::vector<std::vector<ColmapObservation>> observations_by_image(image_by_pose.size());
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> track_by_point(point_by_block.size());
    std::vector<std::size_t> camera_of_image(image_by_pose.size(), 0);
    for (const ba::FactorEntry& entry : problem.factors()) {
        const auto* factor = static_cast<const ba::MetashapeReprojectionFactor*>(entry.implementation.get());
        const std::size_t image = image_by_pose[static_cast<ba::ParameterBlockId>(entry.parameters[0])];
        const std::size_t point = point_by_block[static_cast<ba::ParameterBlockId>(entry.parameters[1])];
        const std::size_t camera = camera_by_block[static_cast<ba::ParameterBlockId>(entry.parameters[2])];
        if (camera_of_image[image - 1] != 0 && camera_of_image[image - 1] != camera) {
            return "image " + std::to_string(image) + " is seen through two intrinsics blocks";
        }
        camera_of_image[image - 1] = camera;
        std::vector<ColmapObservation>& list = observations_by_image[image - 1];
        track_by_point[point - 1].emplace_back(image, list.size());
        list.push_back({factor->observedX(), factor->observedY(), point});
    }

    char line[512];
    std::ofstream cameras(folder / "cameras.txt");
    cameras << "# CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n";
    for (const auto& [block, number] : camera_by_block) {
        const std::vector<double>& v = problem.parameterBlock(block).values;
        if (v.size() != sfm::kMetashapeIntrinsicsCount) {
            return "block " + std::to_string(block) + " is not a 13-intrinsics block";
        }
        for (std::size_t i : {sfm::intrinsic::kB1, sfm::intrinsic::kB2, sfm::intrinsic::kK3, sfm::intrinsic::kK4,
                              sfm::intrinsic::kP1, sfm::intrinsic::kP2, sfm::intrinsic::kP3, sfm::intrinsic::kP4}) {
            if (v[i] != 0.0) {
                return "block " + std::to_string(block) + " has terms COLMAP's RADIAL model lacks";
            }
        }
        const std::array<double, 2>& size = size_by_camera[block];
        std::snprintf(line, sizeof(line), "%zu RADIAL %.0f %.0f %.17g %.17g %.17g %.17g %.17g\n", number, size[0],
                      size[1], v[sfm::intrinsic::kF], 0.5 * size[0] + v[sfm::intrinsic::kCx],
                      0.5 * size[1] + v[sfm::intrinsic::kCy], v[sfm::intrinsic::kK1], v[sfm::intrinsic::kK2]);
        cameras << line;
    }

    std::ofstream images(folder / "images.txt");
    images << "# IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n# POINTS2D[] as (X, Y, POINT3D_ID)\n";
    for (const auto& [block, number] : image_by_pose) {
        // COLMAP stores world-to-camera: the conjugate quaternion and t = -R^T C.
        sfm::RegisteredCamera camera;
        camera.pose = sfm::baPoseToRegisteredCamera(problem.parameterBlock(block).values, 1);
        const std::array<double, 7> w = sfm::registeredCameraToBaPose(camera, 0).values;
        std::snprintf(line, sizeof(line), "%zu %.17g %.17g %.17g %.17g %.17g %.17g %.17g %zu image_%05zu\n", number,
                      w[0], w[1], w[2], w[3], w[4], w[5], w[6], camera_of_image[number - 1], number);
        images << line;
        bool first = true;
        for (const ColmapObservation& o : observations_by_image[number - 1]) {
            std::snprintf(line, sizeof(line), "%s%.17g %.17g %zu", first ? "" : " ", o.x, o.y, o.point);
            images << line;
            first = false;
        }
        images << '\n';
    }

    std::ofstream points(folder / "points3D.txt");
    points << "# POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n";
    for (const auto& [block, number] : point_by_block) {
        const std::vector<double>& h = problem.parameterBlock(block).values;
        if (h.size() != 4 || h[3] == 0.0) {
            return "point block " + std::to_string(block) + " is not a finite homogeneous point";
        }
        std::snprintf(line, sizeof(line), "%zu %.17g %.17g %.17g 128 128 128 0", number, h[0] / h[3], h[1] / h[3],
                      h[2] / h[3]);
        points << line;
        for (const auto& [image, index] : track_by_point[number - 1]) {
            std::snprintf(line, sizeof(line), " %zu %zu", image, index);
            points << line;
        }
        points << '\n';
    }
    cameras.close();
    images.close();
    points.close();
    if (!cameras || !images || !points) {
        return "cannot write the model into " + folder.string();
    }
    return {};
}

ColmapBaReport readColmapBaReport(const fs::path& log) {
    ColmapBaReport report;
    std::ifstream in(log);
    std::string line;
    // Lines such as "   Iterations : 12" and " Initial cost : 0.51 [px]".
    try {
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(" : ");
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        key.erase(0, key.find_first_not_of(' '));
        const std::string value = line.substr(colon + 3);
        if (key == "Residuals") {
            report.residuals = std::stoll(value);
        } else if (key == "Iterations") {
            report.iterations = std::stoi(value);
        } else if (key == "Time") {
            report.seconds = std::stod(value);
        } else if (key == "Initial cost") {
            report.initial_px = std::stod(value);
        } else if (key == "Final cost") {
            report.final_px = std::stod(value);
        } else if (key == "Termination") {
            report.termination = value;
        }
    }
    } catch (const std::exception&) {
        report.error = "unreadable bundle adjustment report line: " + line;
        return report;
    }
    if (report.residuals < 0 || report.iterations < 0 || report.seconds < 0.0 || report.initial_px < 0.0 ||
        report.final_px < 0.0) {
        report.error = "no bundle adjustment report in " + log.string();
    }
    return report;
}

}  // namespace kestrivan::bench
