#include "project/project_service/temporal_point_ranges.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using namespace kestrivan;

struct TemporalFixture {
    domain::Alignment alignment;
    std::vector<domain::ImageTracks> tracks;
    domain::MediaCatalog media;

    // Points 0-2 belong to m0, 3-4 to m1; image 0 shows m0, image 1 m1.
    TemporalFixture()
    {
        alignment.formatVersion = 3;
        alignment.temporalPointRanges = {{0, 3, "m0"}, {3, 2, "m1"}};
        domain::TemporalCaptureGrid grid;
        grid.id = "grid";
        grid.moments = {{"m0", "M0", 0}, {"m1", "M1", 1}};
        media.temporalCaptureGrids = {grid};
        for (std::uint32_t i = 0; i < 2; ++i) {
            domain::ImageRecord image;
            image.id = "img_" + std::to_string(i);
            image.ordinal = i;
            image.temporalGridId = "grid";
            image.timeMomentId = i == 0 ? "m0" : "m1";
            media.images.push_back(image);
        }
        tracks = {{"img_0", 0, {{0, 0}, {2, 1}}}, {"img_1", 1, {{3, 0}, {4, 1}}}};
    }

    std::vector<gui::TemporalMomentPointRange> build(std::uint64_t points = 5) const
    {
        return gui::buildTemporalPointRanges(alignment, points, tracks.data(), tracks.size(), media);
    }
};

TEST(TemporalPointRanges, GroupsPointsByMoment)
{
    const TemporalFixture f;
    const auto ranges = f.build();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[1].timeMomentId, "m1");
    EXPECT_EQ(ranges[1].firstPoint, 3u);
    EXPECT_EQ(ranges[1].pointCount, 2u);
}

TEST(TemporalPointRanges, RefusalsNameTheBrokenRule)
{
    struct Case {
        const char* code;
        std::function<void(TemporalFixture&)> edit;
        std::uint64_t points;
    };
    const std::vector<Case> cases = {
        {"TEMPORAL_POINT_RANGES_INVALID", [](auto& f) { f.alignment.temporalPointRanges[1].firstPoint = 4; }, 5},
        {"TEMPORAL_POINT_RANGES_INVALID", [](auto&) {}, 6},
        {"TEMPORAL_POINT_RANGE_UNKNOWN_MOMENT", [](auto& f) { f.alignment.temporalPointRanges[1].timeMomentId = "m9"; },
         5},
        {"TEMPORAL_ALIGNMENT_TRACK_IMAGE_HAS_NO_MOMENT", [](auto& f) { f.tracks[1].imageOrdinal = 7; }, 5},
        {"TEMPORAL_ALIGNMENT_POINT_INDEX_OUT_OF_RANGE", [](auto& f) { f.tracks[1].observations[0].point3dIndex = 5; },
         5},
        {"TEMPORAL_TRACK_CROSSES_TIME_MOMENTS", [](auto& f) { f.tracks[0].observations[1].point3dIndex = 3; }, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        TemporalFixture f;
        c.edit(f);
        try {
            f.build(c.points);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.code);
        }
    }
}

} // namespace
