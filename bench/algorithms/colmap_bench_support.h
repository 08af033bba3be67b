#pragma once

// What the benchmarks that set our detector or matcher beside COLMAP share:
// the seeded synthetic views written once as 8-bit grey PNG files into a
// private temporary folder (so both tools read the very same pixels), and
// COLMAP run as a child process from an argument vector (fork/exec, no
// shell) with its keypoint counts read back from its SQLite database; and a
// bundle adjustment problem written as a COLMAP text model, with the report
// of COLMAP's bundle_adjuster read back from its log.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"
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

// Writes cameras.txt, images.txt and points3D.txt into `folder` for a problem
// whose every factor is a frame-kind MetashapeReprojectionFactor of unit
// sigma over (camera-to-world pose, homogeneous point, 13-intrinsics block),
// and whose intrinsics hold nothing but f, cx, cy, k1 and k2 (COLMAP's
// RADIAL model, principal point moved to COLMAP's top-left origin). Images
// and cameras are numbered from 1 in block id order, so the first pose block
// is COLMAP's first image, the one its bundle_adjuster holds. Empty on
// success, else what does not fit.
std::string writeColmapTextModel(const algorithms::sfm::ba::BaProblem& problem, const std::filesystem::path& folder);

// The summary COLMAP prints after a bundle adjustment. COLMAP prints each
// cost as sqrt(cost / residuals) in pixels, cost being Ceres's 1/2 the sum
// of squared residuals, to six significant digits; `initialCost` and
// `finalCost` turn them back into costs (to about 1e-6 relative).
struct ColmapBaReport {
    std::int64_t residuals = -1;
    int iterations = -1;  // successful and unsuccessful steps
    double seconds = -1.0;
    double initial_px = -1.0;
    double final_px = -1.0;
    std::string termination;
    std::string error;  // empty when every field was found

    double initialCost() const { return initial_px * initial_px * static_cast<double>(residuals); }
    double finalCost() const { return final_px * final_px * static_cast<double>(residuals); }
};

ColmapBaReport readColmapBaReport(const std::filesystem::path& log);

}  // namespace kestrivan::bench
