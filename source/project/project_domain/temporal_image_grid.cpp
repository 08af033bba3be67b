#include "project/project_domain/temporal_image_grid.h"

#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kestrivan::domain {

namespace {

TemporalImageGridValidation failure(const char* code, std::uint64_t expected, std::uint64_t observed) {
    return TemporalImageGridValidation{false, code, expected, observed};
}

}  // namespace

TemporalImageGridValidation validateTemporalImageGrid(const std::vector<ImageRecord>& images,
                                                      const std::vector<VideoRecord>& videos,
                                                      const std::vector<TemporalCaptureGrid>& grids) {
    if (grids.empty()) {
        for (const ImageRecord& image : images) {
            if (!image.temporalGridId.empty() || !image.timeMomentId.empty() || !image.temporalCameraId.empty()) {
                return failure("TEMPORAL_IMAGE_WITHOUT_GRID", 0, 0);
            }
        }
        return TemporalImageGridValidation{true, {}, 0, 0};
    }
    if (grids.size() > 1) {
        return failure("MULTIPLE_TEMPORAL_GRIDS_UNSUPPORTED", 0, 0);
    }
    const TemporalCaptureGrid& grid = grids.front();
    if (!videos.empty()) {
        return failure("TEMPORAL_GRID_CANNOT_MIX_VIDEOS", 0, 0);
    }
    if (grid.id.empty() || grid.moments.size() < 2 || grid.cameras.empty() ||
        grid.poseSharingPolicy != PoseSharingPolicy::FullPoseShared) {
        return failure("INVALID_TEMPORAL_GRID_HEADER", 0, 0);
    }
    const unsigned __int128 cells =
        static_cast<unsigned __int128>(grid.moments.size()) * static_cast<unsigned __int128>(grid.cameras.size());
    if (cells > static_cast<unsigned __int128>(UINT64_MAX)) {
        return failure("TEMPORAL_GRID_CELL_COUNT_OVERFLOW", 0, 0);
    }
    const auto cellCount = static_cast<std::uint64_t>(cells);
    const std::uint64_t imageCount = images.size();
    if (imageCount != cellCount) {
        return failure("TEMPORAL_GRID_IMAGE_COUNT_MISMATCH", cellCount, imageCount);
    }

    // Position of each id in its row list; ids must be unique, so the first
    // occurrence is the only one.
    std::unordered_map<std::string_view, std::size_t> momentIndex;
    for (std::size_t j = 0; j < grid.moments.size(); ++j) {
        const TimeMoment& moment = grid.moments[j];
        if (moment.id.empty() || moment.displayName.empty() || moment.ordinal != j ||
            !momentIndex.emplace(moment.id, j).second) {
            return failure("INVALID_TEMPORAL_MOMENT_ROWS", cellCount, j);
        }
    }
    std::unordered_map<std::string_view, std::size_t> cameraIndex;
    for (std::size_t j = 0; j < grid.cameras.size(); ++j) {
        const TemporalCamera& camera = grid.cameras[j];
        if (camera.id.empty() || camera.relativeImagePath.empty() || camera.ordinal != j ||
            !cameraIndex.emplace(camera.id, j).second) {
            return failure("INVALID_TEMPORAL_CAMERA_ROWS", cellCount, j);
        }
    }

    std::set<std::pair<std::size_t, std::size_t>> filled;
    std::unordered_map<std::size_t, std::pair<std::uint32_t, std::uint32_t>> cameraRaster;
    std::uint64_t accepted = 0;
    for (const ImageRecord& image : images) {
        const auto moment = momentIndex.find(image.timeMomentId);
        const auto camera = cameraIndex.find(image.temporalCameraId);
        if (image.kind != ImageKind::Photo || image.temporalGridId != grid.id || moment == momentIndex.end() ||
            camera == cameraIndex.end() || image.width == 0 || image.height == 0 ||
            !filled.emplace(moment->second, camera->second).second) {
            return failure("INVALID_TEMPORAL_IMAGE_CELL", cellCount, accepted);
        }
        const auto [raster, first] = cameraRaster.emplace(camera->second, std::make_pair(image.width, image.height));
        if (!first && (raster->second.first != image.width || raster->second.second != image.height)) {
            return failure("TEMPORAL_CAMERA_RASTER_MISMATCH", cellCount, accepted);
        }
        ++accepted;
    }
    return TemporalImageGridValidation{true, {}, cellCount, imageCount};
}

}  // namespace kestrivan::domain
