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
#include <sstream>
#include <system_error>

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
