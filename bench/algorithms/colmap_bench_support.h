#pragma once

// What the benchmarks that set our detector or matcher beside COLMAP share:
// the seeded synthetic views written once as 8-bit grey PNG files into a
// private temporary folder (so both tools read the very same pixels), and
// COLMAP run as a child process from an argument vector (fork/exec, no
// shell) with its keypoint counts read back from its SQLite database.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/image/image.h"

namespace kestrivan::bench {

// The views on disk and in memory; the folder goes with the object.
struct ColmapViewSet {
    std::filesystem::path root;
    std::filesystem::path image_folder;
    std::vector<base::image::Image> images;
    std::string error;

    // `views` renders of the scene seeded with `seed`, `width` x `height`,
    // in a new folder named from `folder_prefix` under the temporary folder.
    ColmapViewSet(const std::string& folder_prefix, std::uint64_t seed, int views, int width, int height);
    ~ColmapViewSet();

    ColmapViewSet(const ColmapViewSet&) = delete;
    ColmapViewSet& operator=(const ColmapViewSet&) = delete;
};

// The first regular executable file named `colmap` on PATH.
std::optional<std::filesystem::path> findColmap();

// Runs the argument vector in `folder`, output to `log`: empty on success,
// else why it could not run or did not exit normally (with the log's tail).
std::string runInFolder(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                        const std::filesystem::path& log);

// Keypoint rows per image in a COLMAP database, or an error text (with the
// rows read before it).
struct DatabaseCounts {
    std::vector<std::int64_t> rows;
    std::string error;
};

DatabaseCounts keypointRows(const std::filesystem::path& database);

}  // namespace kestrivan::bench
