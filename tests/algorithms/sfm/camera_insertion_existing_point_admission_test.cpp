#include "algorithms/sfm/camera_insertion_existing_point_admission.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "rassert_capture.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

std::vector<TriangulatedPoint> pointsOf(const std::vector<std::int32_t>& ids) {
    std::vector<TriangulatedPoint> points;
    for (const std::int32_t id : ids) {
        points.emplace_back().track_id = id;
    }
    return points;
}

TEST(ExistingPointTrackAdmission, StorageFormPolicyAndStageLine) {
    std::vector<FeatureTrack> tracks(4);
    const std::uint64_t ids[] = {3, 10, 17, 42};
    for (std::size_t i = 0; i < 4; ++i) {
        tracks[i].track_id = ids[i];
        tracks[i].observations = {{0, i}, {1, i}};
    }
    const CovisibilityReport covisibility;
    const KeypointMap keypoints;
    const std::vector<TriangulatedPoint> information = pointsOf({3, 10, 42});
    const std::vector<TriangulatedPoint> good = pointsOf({10});
    const struct {
        const char* name;
        FeatureTrackIdLayout layout;
        bool dense_switch;
        bool exclude_rejected;
        bool retained_points;
        bool sorted;
        std::vector<std::uint64_t> excluded;  // ids among 0 .. 42
        std::string words;
    } cases[] = {
        {"ordered ids: sorted form", FeatureTrackIdLayout::OrderedOriginalIds, false, true, false, true, {3, 17, 42},
         " policy=exclude_pnp_rejected_existing_tracks active_tracks=4 current_xyz=4 pnp_quality_input_xyz=3"
         " pnp_good_xyz=1 pnp_rejected_existing_tracks=2 dormant_stale_tracks=1 original_id_mask_rows=0"},
        {"dense switch", FeatureTrackIdLayout::OrderedOriginalIds, true, true, false, false, {3, 17, 42},
         " original_id_mask_rows=43"},
        {"compatibility: nothing excluded", FeatureTrackIdLayout::OrderedOriginalIds, true, false, true, false, {},
         " policy=v4_raw_track_compatibility"},
    };
    for (const auto& c : cases) {
        IncrementalSfmEngineConfig config;
        config.track_id_layout = c.layout;
        config.exclude_pnp_rejected_existing_tracks_from_insertion = c.exclude_rejected;
        config.use_retained_points_after_failed_retriangulation = c.retained_points;
        IncrementalSfmEngineState state(2, tracks, covisibility, keypoints, config);
        state.source_track_lookup.emplace(tracks, FeatureTrackIdLayout::OrderedOriginalIds);
        state.active_tracks = &tracks;
        state.stale_track_ids = {17};
        state.round = 4;
        testing::StreamCapture out(std::cout);
        const ExistingPointTrackAdmission admission = admitExistingPointTracks(state, information, 4, good, c.dense_switch);
        EXPECT_EQ(admission.sorted_form, c.sorted) << c.name;
        EXPECT_EQ(admission.excluded_insertion_track_count, c.excluded.size()) << c.name;
        for (std::uint64_t id = 0; id <= 42U; ++id) {
            const bool expected = std::find(c.excluded.begin(), c.excluded.end(), id) != c.excluded.end();
            EXPECT_EQ(admission.exclusion.excludes(id), expected) << c.name << ", id " << id;
        }
        const std::string line = out.text();
        EXPECT_EQ(line.rfind("[camera-insertion] stage=existing_point_track_admission round=4", 0), 0U) << line;
        EXPECT_NE(line.find(c.words), std::string::npos) << c.name << "\n" << line;
        EXPECT_NE(line.find(c.sorted ? " exclusion_storage=sorted_original_ids" : " exclusion_storage=dense_original_id_bytes"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(" stale_information_policy=" + std::string(c.retained_points ? "compatibility" : "dormant")),
                  std::string::npos)
            << line;
    }
    // More information points than current ones is a broken invariant.
    IncrementalSfmEngineConfig config;
    IncrementalSfmEngineState state(2, tracks, covisibility, keypoints, config);
    state.source_track_lookup.emplace(tracks, FeatureTrackIdLayout::OrderedOriginalIds);
    state.active_tracks = &tracks;
    testing::StreamCapture quiet(std::cout);
    EXPECT_EQ(testing::failedCondition([&] { admitExistingPointTracks(state, information, 2, good, false); }),
              "active_information_points->size() <= information_points_before_stale_filter && "
              "information_points_before_stale_filter <= active_tracks->size() && excluded_insertion_track_count <= "
              "active_tracks->size()");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
