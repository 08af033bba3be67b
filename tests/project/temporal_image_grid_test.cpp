#include "project/project_domain/temporal_image_grid.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrivan::domain {
namespace {

struct Lists {
    std::vector<ImageRecord> images;
    std::vector<VideoRecord> videos;
    std::vector<TemporalCaptureGrid> grids;
};

ImageRecord photo(const std::string& moment, const std::string& camera, std::uint32_t w = 40,
                  std::uint32_t h = 30) {
    ImageRecord image;
    image.id = moment + "/" + camera;
    image.width = w;
    image.height = h;
    image.temporalGridId = "temporal-grid-0";
    image.timeMomentId = moment;
    image.temporalCameraId = camera;
    return image;
}

// A complete grid of `moments` x `cameras` photos.
Lists completeGrid(std::size_t moments, std::size_t cameras) {
    Lists lists;
    TemporalCaptureGrid grid;
    grid.id = "temporal-grid-0";
    for (std::size_t m = 0; m < moments; ++m) {
        grid.moments.push_back({"moment-" + std::to_string(m), "T" + std::to_string(m), static_cast<std::uint32_t>(m)});
    }
    for (std::size_t c = 0; c < cameras; ++c) {
        grid.cameras.push_back(
            {"camera-" + std::to_string(c), "cam" + std::to_string(c) + ".jpg", static_cast<std::uint32_t>(c)});
    }
    for (std::size_t m = 0; m < moments; ++m) {
        for (std::size_t c = 0; c < cameras; ++c) {
            lists.images.push_back(photo(grid.moments[m].id, grid.cameras[c].id));
        }
    }
    lists.grids.push_back(grid);
    return lists;
}

TemporalImageGridValidation run(const Lists& l) {
    return validateTemporalImageGrid(l.images, l.videos, l.grids);
}

TEST(TemporalImageGrid, ValidShapes) {
    Lists plain;
    plain.images.push_back(ImageRecord{});
    plain.videos.push_back(VideoRecord{});
    auto result = run(plain);
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.expectedCellCount, 0u);
    EXPECT_EQ(result.observedCount, 0u);

    result = run(completeGrid(2, 2));
    EXPECT_TRUE(result.valid) << result.error;
    EXPECT_EQ(result.expectedCellCount, 4u);
    EXPECT_EQ(result.observedCount, 4u);

    // Different cameras may have different rasters.
    Lists mixed = completeGrid(2, 2);
    mixed.images[1].width = 300;
    mixed.images[3].width = 300;
    EXPECT_TRUE(run(mixed).valid);
}

TEST(TemporalImageGrid, Violations) {
    struct Case {
        const char* name;
        std::function<void(Lists&)> mutate;
        const char* error;
        std::uint64_t expected;
        std::uint64_t observed;
    };
    const Case cases[] = {
        {"temporal image without grid",
         [](Lists& l) {
             l.grids.clear();
             l.images.assign(1, ImageRecord{});
             l.images[0].timeMomentId = "moment-0";
         },
         "TEMPORAL_IMAGE_WITHOUT_GRID", 0, 0},
        {"two grids", [](Lists& l) { l.grids.push_back(TemporalCaptureGrid{}); },
         "MULTIPLE_TEMPORAL_GRIDS_UNSUPPORTED", 0, 0},
        {"grid and video", [](Lists& l) { l.videos.push_back(VideoRecord{}); }, "TEMPORAL_GRID_CANNOT_MIX_VIDEOS",
         0, 0},
        {"one moment", [](Lists& l) { l.grids[0].moments.resize(1); }, "INVALID_TEMPORAL_GRID_HEADER", 0, 0},
        {"no camera", [](Lists& l) { l.grids[0].cameras.clear(); }, "INVALID_TEMPORAL_GRID_HEADER", 0, 0},
        {"empty grid id", [](Lists& l) { l.grids[0].id.clear(); }, "INVALID_TEMPORAL_GRID_HEADER", 0, 0},
        {"shared center",
         [](Lists& l) { l.grids[0].poseSharingPolicy = PoseSharingPolicy::SharedCenter; },
         "INVALID_TEMPORAL_GRID_HEADER", 0, 0},
        {"5 images for 3x2", [](Lists& l) { l.images.pop_back(); }, "TEMPORAL_GRID_IMAGE_COUNT_MISMATCH", 6, 5},
        {"moment ordinals 0,2", [](Lists& l) { l.grids[0].moments[1].ordinal = 2; }, "INVALID_TEMPORAL_MOMENT_ROWS",
         6, 1},
        {"moment without display name", [](Lists& l) { l.grids[0].moments[2].displayName.clear(); },
         "INVALID_TEMPORAL_MOMENT_ROWS", 6, 2},
        {"repeated moment id", [](Lists& l) { l.grids[0].moments[2].id = "moment-0"; },
         "INVALID_TEMPORAL_MOMENT_ROWS", 6, 2},
        {"camera without path", [](Lists& l) { l.grids[0].cameras[1].relativeImagePath.clear(); },
         "INVALID_TEMPORAL_CAMERA_ROWS", 6, 1},
        {"repeated camera id", [](Lists& l) { l.grids[0].cameras[1].id = "camera-0"; },
         "INVALID_TEMPORAL_CAMERA_ROWS", 6, 1},
        {"same cell twice", [](Lists& l) { l.images[3] = photo("moment-1", "camera-0"); },
         "INVALID_TEMPORAL_IMAGE_CELL", 6, 3},
        {"video frame in grid", [](Lists& l) { l.images[2].kind = ImageKind::VideoFrame; },
         "INVALID_TEMPORAL_IMAGE_CELL", 6, 2},
        {"other grid id", [](Lists& l) { l.images[0].temporalGridId = "g2"; }, "INVALID_TEMPORAL_IMAGE_CELL", 6, 0},
        {"unknown moment", [](Lists& l) { l.images[4].timeMomentId = "moment-9"; }, "INVALID_TEMPORAL_IMAGE_CELL",
         6, 4},
        {"unknown camera", [](Lists& l) { l.images[5].temporalCameraId = ""; }, "INVALID_TEMPORAL_IMAGE_CELL", 6, 5},
        {"zero height", [](Lists& l) { l.images[1].height = 0; }, "INVALID_TEMPORAL_IMAGE_CELL", 6, 1},
        {"rotated raster", [](Lists& l) { l.images[2] = photo("moment-1", "camera-0", 30, 40); },
         "TEMPORAL_CAMERA_RASTER_MISMATCH", 6, 2},
    };
    for (const Case& c : cases) {
        Lists lists = completeGrid(3, 2);
        c.mutate(lists);
        const auto result = run(lists);
        EXPECT_FALSE(result.valid) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(result.expectedCellCount, c.expected) << c.name;
        EXPECT_EQ(result.observedCount, c.observed) << c.name;
    }
}

}  // namespace
}  // namespace kestrivan::domain
