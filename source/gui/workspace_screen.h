#pragma once

#include <cstdint>

namespace kestrivan::gui {

// The screens of the workspace. The values travel in signals and the
// interface state, so they never change.
enum class WorkspaceScreen : std::int32_t {
    Welcome = 0,
    PhotosGallery = 1,
    PhotoViewer = 2,
    VideosGallery = 3,
    VideoPlayer = 4,
    VideoFramesBrowser = 5,
    Alignment3D = 6,
    DepthMaps = 7,
    PointCloud = 8,
    MatchMatrix = 9,
    GaussianSplatsOverview = 10,
    GaussianSplatViewer = 11,
};

}  // namespace kestrivan::gui
