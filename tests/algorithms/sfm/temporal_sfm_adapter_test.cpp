#include "algorithms/sfm/temporal_sfm_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "rassert_capture.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;

// Source image s = m * cameras + c, the order the capture helper uses.
TemporalSfmLayout gridLayout(std::uint64_t moments, std::uint64_t cameras) {
    TemporalSfmLayout layout{moments, cameras, {}, {}};
    for (std::uint64_t m = 0; m < moments; ++m) {
        for (std::uint64_t c = 0; c < cameras; ++c) {
            layout.moment_by_source_image.push_back(static_cast<std::int32_t>(m));
            layout.camera_by_source_image.push_back(static_cast<std::int32_t>(c));
        }
    }
    return layout;
}

TEST(TemporalSfmLayout, ValidationCodesInCheckOrder) {
    const struct {
        const char* name;
        TemporalSfmLayout layout;
        const char* code;
    } cases[] = {
        {"2x2 in any order", {2, 2, {1, 0, 1, 0}, {0, 1, 1, 0}}, ""},
        {"1x1: moments first", {1, 1, {0}, {0}}, "TEMPORAL_LAYOUT_FEWER_THAN_TWO_MOMENTS"},
        {"one camera", {3, 1, {0, 1, 2}, {0, 0, 0}}, "TEMPORAL_LAYOUT_FEWER_THAN_TWO_CAMERAS"},
        {"lengths 6 and 5", {3, 2, {0, 0, 1, 1, 2, 2}, {0, 1, 0, 1, 2}}, "TEMPORAL_LAYOUT_PARALLEL_ARRAY_MISMATCH"},
        {"5 images for 3x2", {3, 2, {0, 0, 1, 1, 2}, {0, 1, 0, 1, 0}}, "TEMPORAL_LAYOUT_NOT_RECTANGULAR"},
        {"product overflows", {std::uint64_t{1} << 33, std::uint64_t{1} << 31, {0, 0}, {0, 1}},
         "TEMPORAL_LAYOUT_NOT_RECTANGULAR"},
        {"negative camera", {2, 2, {0, 0, 1, 1}, {0, -1, 0, 1}}, "TEMPORAL_LAYOUT_ID_OUT_OF_RANGE"},
        {"moment at count", {2, 2, {0, 0, 1, 2}, {0, 1, 0, 1}}, "TEMPORAL_LAYOUT_ID_OUT_OF_RANGE"},
        {"duplicate stops the walk", {2, 2, {0, 0, 1, 1}, {0, 0, -1, 1}}, "TEMPORAL_LAYOUT_DUPLICATE_CELL"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validateTemporalSfmLayout(c.layout), c.code) << c.name;
    }
}

TEST(TemporalSfmLayout, KeyPhaseSelection) {
    const TemporalSfmLayout layout = gridLayout(10, 2);
    const struct {
        const char* name;
        std::uint32_t descriptor;
        std::vector<std::uint32_t> keys;
        bool complete;
        const char* error;
        bool key_phase_only;
        std::uint64_t phase_moments;
        std::vector<int> included_moments;  // moments whose images take part
    } cases[] = {
        {"complete run", 0, {}, false, "", false, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"ends only", 10, {0, 9}, false, "", true, 2, {0, 9}},
        {"three moments", 10, {0, 3, 9}, false, "", true, 3, {0, 3, 9}},
        {"complete input", 10, {0, 3, 9}, true, "", false, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"one key", 10, {0}, false, "TEMPORAL_KEY_PHASE_DESCRIPTOR_INVALID", false, 0, {}},
        {"eleven keys", 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9}, false, "TEMPORAL_KEY_PHASE_DESCRIPTOR_INVALID", false, 0, {}},
        {"not from 0", 10, {1, 9}, false, "TEMPORAL_KEY_PHASE_DESCRIPTOR_INVALID", false, 0, {}},
        {"not to last", 10, {0, 8}, false, "TEMPORAL_KEY_PHASE_DESCRIPTOR_INVALID", false, 0, {}},
        {"descriptor count differs", 9, {0, 9}, false, "TEMPORAL_KEY_PHASE_DESCRIPTOR_INVALID", false, 0, {}},
        {"complete input without keys", 10, {}, true, "TEMPORAL_KEY_PHASE_DESCRIPTOR_INVALID", false, 0, {}},
        {"descending", 10, {0, 5, 3, 9}, false, "TEMPORAL_KEY_PHASE_SELECTION_INVALID", false, 0, {}},
        {"repeated", 10, {0, 4, 4, 9}, false, "TEMPORAL_KEY_PHASE_SELECTION_INVALID", false, 0, {}},
        {"zero twice", 10, {0, 0, 9}, false, "TEMPORAL_KEY_PHASE_SELECTION_INVALID", false, 0, {}},
    };
    for (const auto& c : cases) {
        const TemporalKeyPhaseSelection selection = selectTemporalKeyPhase(layout, c.descriptor, c.keys, c.complete);
        EXPECT_EQ(selection.error, c.error) << c.name;
        EXPECT_EQ(selection.accepted, std::string(c.error).empty()) << c.name;
        EXPECT_EQ(selection.key_phase_only, c.key_phase_only) << c.name;
        EXPECT_EQ(selection.phase_moment_count, c.phase_moments) << c.name;
        if (!selection.accepted) {
            EXPECT_TRUE(selection.included_source_images.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(selection.included_source_images.size(), 20U) << c.name;
        for (std::size_t s = 0; s < 20; ++s) {
            const int moment = layout.moment_by_source_image[s];
            const bool expected =
                std::find(c.included_moments.begin(), c.included_moments.end(), moment) != c.included_moments.end();
            EXPECT_EQ(selection.included_source_images[s], expected) << c.name << " image " << s;
        }
    }
    TemporalSfmLayout broken = layout;
    broken.camera_by_source_image.pop_back();
    const std::vector<std::uint32_t> keys{0, 9};
    const TemporalKeyPhaseSelection selection = selectTemporalKeyPhase(broken, 10, keys, false);
    EXPECT_FALSE(selection.accepted);
    EXPECT_EQ(selection.error, "TEMPORAL_LAYOUT_PARALLEL_ARRAY_MISMATCH");
}

// A 2 x 2 capture whose source images contribute 3, 0, 2 and 4 rows
// (s0 = moment 0 camera 0, s1 = moment 0 camera 1, s2 = moment 1 camera 0,
// s3 = moment 1 camera 1); every row has a coordinate.
KeypointMap fullRows(const std::vector<std::uint64_t>& extents) {
    KeypointMap keypoints;
    for (std::uint64_t s = 0; s < extents.size(); ++s) {
        auto& image = keypoints.map[s];
        for (std::uint64_t k = 0; k < extents[s]; ++k) {
            image[k] = {10.0 * static_cast<double>(s) + static_cast<double>(k), 0.5};
        }
    }
    return keypoints;
}

FeatureTrack track(std::uint64_t id, std::vector<FeatureTrackObservation> observations) {
    FeatureTrack result;
    result.track_id = id;
    result.observations = std::move(observations);
    return result;
}

TEST(TemporalVirtualObservations, OffsetsRangesAndDenseRowsOfUnevenExtents) {
    const TemporalSfmLayout layout = gridLayout(2, 2);
    const KeypointMap input = fullRows({3, 0, 2, 4});
    const std::vector<FeatureTrack> tracks{track(0, {{2, 1}, {3, 3}})};

    const TemporalVirtualObservations ranges = buildTemporalVirtualObservations(
        layout, input, tracks, TemporalVirtualStoragePolicy::NamespaceRanges,
        TemporalTrackMomentPolicy::SortedOriginalIds);
    ASSERT_TRUE(ranges.success) << ranges.error;
    EXPECT_EQ(ranges.keypoint_offset_by_source_image, (std::vector<std::uint64_t>{0, 0, 3, 0}));
    EXPECT_EQ(ranges.keypoints.source_row_extents, (std::vector<std::uint64_t>{5, 4}));
    ASSERT_EQ(ranges.keypoints.source_view_ranges.size(), 2U);
    ASSERT_EQ(ranges.keypoints.source_view_ranges[0].size(), 2U);
    EXPECT_EQ(ranges.keypoints.source_view_ranges[0][1].begin, 3U);
    EXPECT_EQ(ranges.keypoints.source_view_ranges[0][1].end, 5U);
    EXPECT_EQ(ranges.keypoints.source_view_ranges[0][1].source_view_id, 2);
    ASSERT_EQ(ranges.keypoints.source_view_ranges[1].size(), 1U);  // the empty image gets no range
    EXPECT_EQ(ranges.keypoints.source_view_ranges[1][0].source_view_id, 3);
    EXPECT_EQ(ranges.tracks[0].observations,
              (std::vector<FeatureTrackObservation>{{0, 4}, {1, 3}}));
    EXPECT_EQ(ranges.track_moments.momentForTrack(0), 1);

    // Per keypoint with a full input: a row missing its coordinate holds NaN
    // and no source view.
    KeypointMap gappy = fullRows({3, 0, 2, 4});
    gappy.map[0].erase(1);
    gappy.dense_coordinates = {{{0, 0}, {0, 0}, {0, 0}}};  // counts toward the extent only
    const TemporalVirtualObservations dense = buildTemporalVirtualObservations(
        layout, gappy, tracks, TemporalVirtualStoragePolicy::PerKeypoint, TemporalTrackMomentPolicy::DenseOriginalIds);
    ASSERT_TRUE(dense.success) << dense.error;
    EXPECT_TRUE(dense.keypoints.source_row_extents.empty());
    ASSERT_EQ(dense.keypoints.dense_coordinates[0].size(), 5U);
    EXPECT_TRUE(std::isnan(dense.keypoints.dense_coordinates[0][1][0]));
    EXPECT_EQ(dense.keypoints.dense_source_view_ids[0], (std::vector<std::int32_t>{0, -1, 0, 2, 2}));
    EXPECT_EQ(dense.keypoints.pixel(0, 1), std::nullopt);
    EXPECT_EQ(dense.keypoints.pixel(0, 3), (KeypointPixel{20.0, 0.5}));
}

TEST(TemporalVirtualObservations, FailureCodesInCheckOrder) {
    const TemporalSfmLayout layout = gridLayout(2, 2);
    const auto maxId = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        const char* code;
        TemporalSfmLayout layout;
        KeypointMap keypoints;
        std::vector<FeatureTrack> tracks;
        std::int32_t storage = 0;
        std::int32_t moments = 0;
    };
    const auto base = [&](const char* name, const char* code) {
        return Case{name, code, layout, fullRows({3, 2, 2, 4}), {track(4, {{0, 1}, {1, 0}}), track(9, {{2, 0}, {3, 2}})}};
    };
    std::vector<Case> cases;
    cases.push_back(base("valid", ""));
    cases.push_back(base("layout", "TEMPORAL_LAYOUT_FEWER_THAN_TWO_CAMERAS"));
    cases.back().layout.camera_count = 1;
    cases.push_back(base("storage 2", "TEMPORAL_VIRTUAL_STORAGE_POLICY_INVALID"));
    cases.back().storage = 2;
    cases.push_back(base("storage -1", "TEMPORAL_VIRTUAL_STORAGE_POLICY_INVALID"));
    cases.back().storage = -1;
    cases.push_back(base("moment policy", "TEMPORAL_TRACK_MOMENT_POLICY_INVALID"));
    cases.back().moments = 3;
    cases.push_back(base("extent count", "TEMPORAL_SOURCE_EXTENT_COUNT_MISMATCH"));
    cases.back().keypoints.source_row_extents = {3, 2, 2};
    cases.push_back(base("row outside compact extent", "TEMPORAL_ROW_OUTSIDE_SOURCE_EXTENT"));
    cases.back().keypoints.source_row_extents = {3, 2, 1, 4};
    cases.push_back(base("offset overflow", "TEMPORAL_KEYPOINT_OFFSET_OVERFLOW"));
    cases.back().keypoints.map[2][maxId] = {1, 1};
    cases.push_back(base("compact ranking", "TEMPORAL_COMPACT_RANKING_MUST_BE_SPARSE"));
    cases.back().keypoints.source_row_extents = {3, 2, 2, 4};
    cases.back().keypoints.dense_ranking_metadata = {{}, {{1, 1.0F}}};
    cases.push_back(base("ranking beyond rows", "TEMPORAL_RANKING_EXTENT_MISMATCH"));
    cases.back().keypoints.dense_ranking_metadata = {{}, {{1, 1.0F}, {2, 1.0F}, {3, 1.0F}}};
    cases.push_back(base("track id overflow", "TEMPORAL_TRACK_ID_OVERFLOW"));
    cases.back().tracks[1].track_id = maxId;
    cases.push_back(base("empty track", "TEMPORAL_TRACK_EMPTY"));
    cases.back().tracks[1].observations.clear();
    cases.push_back(base("no such image", "TEMPORAL_TRACK_SOURCE_IMAGE_OUT_OF_RANGE"));
    cases.back().tracks[1].observations[1].image_index = 4;
    cases.push_back(base("two moments", "TEMPORAL_TRACK_CROSSES_MOMENTS"));
    cases.back().tracks[1].observations[1].image_index = 1;
    cases.push_back(base("one camera twice", "TEMPORAL_TRACK_DUPLICATE_PHYSICAL_CAMERA"));
    cases.back().tracks[0].observations = {{1, 0}, {1, 1}};
    cases.push_back(base("keypoint beyond rows", "TEMPORAL_TRACK_KEYPOINT_MISSING"));
    cases.back().tracks[0].observations[1].keypoint_index = 2;
    cases.push_back(base("keypoint without coordinate", "TEMPORAL_TRACK_KEYPOINT_MISSING"));
    cases.back().keypoints.map[0] = {{0, {1, 1}}, {7, {1, 1}}};
    cases.back().keypoints.dense_coordinates = {{{0, 0}, {0, 0}, {0, 0}}};
    cases.push_back(base("duplicate id", "TEMPORAL_DUPLICATE_TRACK_ID"));
    cases.back().tracks[1].track_id = 4;
    for (const Case& c : cases) {
        for (const std::int32_t moments : {c.moments, c.moments == 0 ? 1 : c.moments}) {
            const TemporalVirtualObservations result = buildTemporalVirtualObservations(
                c.layout, c.keypoints, c.tracks, static_cast<TemporalVirtualStoragePolicy>(c.storage),
                static_cast<TemporalTrackMomentPolicy>(moments));
            EXPECT_EQ(result.error, c.code) << c.name << " moment policy " << moments;
            EXPECT_EQ(result.success, std::string(c.code).empty()) << c.name;
        }
    }
}

TEST(TemporalVirtualObservations, TrackIdsGiveDenseOrSortedDirectories) {
    const TemporalSfmLayout layout = gridLayout(2, 2);
    const std::vector<FeatureTrack> tracks{track(9, {{0, 1}, {1, 0}}), track(4, {{2, 0}, {3, 2}})};
    for (const auto policy : {TemporalTrackMomentPolicy::DenseOriginalIds, TemporalTrackMomentPolicy::SortedOriginalIds}) {
        const TemporalVirtualObservations result = buildTemporalVirtualObservations(
            layout, fullRows({3, 2, 2, 4}), std::vector<FeatureTrack>(tracks), TemporalVirtualStoragePolicy::PerKeypoint,
            policy);
        ASSERT_TRUE(result.success) << result.error;
        EXPECT_EQ(result.track_moments.originalIdExtent(), 10U);
        EXPECT_EQ(result.track_moments.momentForTrack(9), 0);
        EXPECT_EQ(result.track_moments.momentForTrack(4), 1);
        EXPECT_EQ(result.track_moments.momentForTrack(5), -1);
        EXPECT_EQ(result.track_moments.storedRows(), policy == TemporalTrackMomentPolicy::DenseOriginalIds ? 10U : 2U);
        // Tracks keep their input order and ids.
        EXPECT_EQ(result.tracks[0].track_id, 9U);
    }
    const TemporalVirtualObservations none = buildTemporalVirtualObservations(
        layout, fullRows({1, 1, 1, 1}), std::vector<FeatureTrack>{}, TemporalVirtualStoragePolicy::PerKeypoint,
        TemporalTrackMomentPolicy::DenseOriginalIds);
    ASSERT_TRUE(none.success);
    EXPECT_EQ(none.track_moments.originalIdExtent(), 0U);
}

// The synthetic capture as the builder takes it: keypoints in the sparse
// map (compact: with row extents and no dense rows) and tracks over source
// images, ids dense.
struct CaptureInput {
    TemporalSfmLayout layout;
    KeypointMap keypoints;
    std::vector<FeatureTrack> tracks;
};

CaptureInput captureInput(const test_support::SceneTemporalCapture& capture, bool compact) {
    CaptureInput input;
    input.layout = gridLayout(static_cast<std::uint64_t>(capture.moment_count),
                              static_cast<std::uint64_t>(capture.camera_count));
    for (std::size_t s = 0; s < capture.keypoints.size(); ++s) {
        auto& image = input.keypoints.map[s];
        for (std::size_t k = 0; k < capture.keypoints[s].size(); ++k) {
            image[k] = {capture.keypoints[s][k][0], capture.keypoints[s][k][1]};
            input.keypoints.keypoint_scale[s][k] = static_cast<double>(s * 1000 + k);
        }
        if (compact) {
            input.keypoints.source_row_extents.push_back(capture.keypoints[s].size());
        }
    }
    for (const test_support::SceneTemporalTrack& scene_track : capture.tracks) {
        FeatureTrack t;
        t.track_id = input.tracks.size();
        for (const auto& view : scene_track.views) {
            t.observations.push_back({view[0], view[1]});
        }
        input.tracks.push_back(std::move(t));
    }
    return input;
}

test_support::SceneTemporalCapture smallCapture() {
    test_support::SceneOptions options;
    options.seed = 20;
    options.cameras = 3;
    options.points_per_face = 25;
    options.orbit_arc_degrees = 40.0;
    return test_support::makeSyntheticTemporalCapture(options, 3);
}

TEST(TemporalVirtualObservations, PooledKeypointsLeadBackToTheirSourceImages) {
    const test_support::SceneTemporalCapture capture = smallCapture();
    ASSERT_GT(capture.tracks.size(), 30U);
    for (const bool compact : {false, true}) {
        for (const auto storage : {TemporalVirtualStoragePolicy::PerKeypoint, TemporalVirtualStoragePolicy::NamespaceRanges}) {
            const CaptureInput input = captureInput(capture, compact);
            const TemporalVirtualObservations copied = buildTemporalVirtualObservations(
                input.layout, input.keypoints, input.tracks, storage, TemporalTrackMomentPolicy::SortedOriginalIds);
            ASSERT_TRUE(copied.success) << copied.error;
            // Every keypoint of every source image: pixel and value at its pooled id, and back again.
            for (std::size_t s = 0; s < capture.keypoints.size(); ++s) {
                const auto camera = static_cast<std::uint64_t>(input.layout.camera_by_source_image[s]);
                for (std::size_t k = 0; k < capture.keypoints[s].size(); ++k) {
                    const std::uint64_t pooled = copied.keypoint_offset_by_source_image[s] + k;
                    ASSERT_EQ(copied.keypoints.pixel(camera, pooled), (KeypointPixel{capture.keypoints[s][k][0], capture.keypoints[s][k][1]}));
                    EXPECT_EQ(copied.keypoints.keypoint_scale.at(camera).at(pooled), static_cast<double>(s * 1000 + k));
                    const auto origin = temporalKeypointOrigin(copied, camera, pooled);
                    ASSERT_TRUE(origin);
                    EXPECT_EQ(origin->source_image_id, static_cast<std::int32_t>(s));
                    EXPECT_EQ(origin->keypoint_index, k);
                    // The same pooled id asked on another camera names nothing that fits.
                    const auto elsewhere = temporalKeypointOrigin(copied, (camera + 1U) % 3U, pooled);
                    EXPECT_TRUE(!elsewhere || elsewhere->source_image_id != static_cast<std::int32_t>(s));
                }
            }
            for (std::size_t t = 0; t < copied.tracks.size(); ++t) {
                EXPECT_EQ(copied.track_moments.momentForTrack(t), capture.tracks[t].moment);
                for (std::size_t o = 0; o < copied.tracks[t].observations.size(); ++o) {
                    const auto& source = input.tracks[t].observations[o];
                    const auto& pooled = copied.tracks[t].observations[o];
                    EXPECT_EQ(pooled.image_index,
                              static_cast<std::uint64_t>(input.layout.camera_by_source_image[source.image_index]));
                    EXPECT_EQ(pooled.keypoint_index,
                              copied.keypoint_offset_by_source_image[source.image_index] + source.keypoint_index);
                }
            }

            // The consuming build gives the same result and empties its inputs.
            CaptureInput consumed = captureInput(capture, compact);
            const TemporalVirtualObservations moved = buildTemporalVirtualObservations(
                consumed.layout, std::move(consumed.keypoints), std::move(consumed.tracks), storage,
                TemporalTrackMomentPolicy::SortedOriginalIds);
            ASSERT_TRUE(moved.success) << moved.error;
            EXPECT_TRUE(consumed.keypoints.map.empty());
            EXPECT_TRUE(consumed.keypoints.keypoint_scale.empty());
            EXPECT_TRUE(consumed.tracks.empty());
            EXPECT_EQ(moved.keypoints.map, copied.keypoints.map);
            EXPECT_EQ(moved.keypoints.keypoint_scale, copied.keypoints.keypoint_scale);
            EXPECT_EQ(moved.keypoints.dense_source_view_ids, copied.keypoints.dense_source_view_ids);
            EXPECT_EQ(moved.keypoints.source_view_by_row, copied.keypoints.source_view_by_row);
            EXPECT_EQ(moved.keypoints.source_row_extents, copied.keypoints.source_row_extents);
            EXPECT_EQ(moved.keypoint_offset_by_source_image, copied.keypoint_offset_by_source_image);
            ASSERT_EQ(moved.tracks.size(), copied.tracks.size());
            for (std::size_t t = 0; t < moved.tracks.size(); ++t) {
                EXPECT_EQ(moved.tracks[t].observations, copied.tracks[t].observations);
            }
        }
    }
}

// One pair per same-moment source-image pair that shares tracks, matches
// from the tracks, ascending by (image a, image b).
std::vector<PairwiseMatches> capturePairs(const CaptureInput& input) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, PairwiseMatches> pairs;
    for (const FeatureTrack& t : input.tracks) {
        for (std::size_t i = 0; i < t.observations.size(); ++i) {
            for (std::size_t j = i + 1; j < t.observations.size(); ++j) {
                const auto& a = t.observations[i];
                const auto& b = t.observations[j];
                PairwiseMatches& pair = pairs[{a.image_index, b.image_index}];
                pair.image_index_a = a.image_index;
                pair.image_index_b = b.image_index;
                pair.matches.push_back({a.keypoint_index, b.keypoint_index, 0.25F, {}});
            }
        }
    }
    std::vector<PairwiseMatches> result;
    for (auto& entry : pairs) {
        result.push_back(std::move(entry.second));
    }
    return result;
}

TEST(TemporalPairPooling, PoolsEveryMomentOntoCameraPairsAndTracesBack) {
    const test_support::SceneTemporalCapture capture = smallCapture();
    const CaptureInput input = captureInput(capture, false);
    const TemporalVirtualObservations observations = buildTemporalVirtualObservations(
        input.layout, input.keypoints, input.tracks, TemporalVirtualStoragePolicy::NamespaceRanges,
        TemporalTrackMomentPolicy::DenseOriginalIds);
    ASSERT_TRUE(observations.success);
    std::vector<PairwiseMatches> pairs = capturePairs(input);
    // Reverse one pair so that its first image is the higher camera.
    std::swap(pairs[1].image_index_a, pairs[1].image_index_b);
    for (KeypointMatch& match : pairs[1].matches) {
        std::swap(match.keypoint_index_a, match.keypoint_index_b);
    }
    const std::vector<PairwiseMatches> pooled = poolTemporalPairs(observations, pairs);
    ASSERT_EQ(pooled.size(), 3U);  // (0,1), (0,2), (1,2)
    std::size_t source_matches = 0;
    for (const PairwiseMatches& pair : pairs) {
        source_matches += pair.matches.size();
    }
    std::size_t pooled_matches = 0;
    for (const PairwiseMatches& pair : pooled) {
        EXPECT_LT(pair.image_index_a, pair.image_index_b);
        EXPECT_EQ(pair.effective_support, pair.matches.size());
        EXPECT_TRUE(std::is_sorted(pair.matches.begin(), pair.matches.end(), [](const auto& a, const auto& b) {
            return std::pair(a.keypoint_index_a, a.keypoint_index_b) < std::pair(b.keypoint_index_a, b.keypoint_index_b);
        }));
        pooled_matches += pair.matches.size();
        for (const KeypointMatch& match : pair.matches) {
            // Both ends go back to images of one moment showing one scene point.
            const auto a = temporalKeypointOrigin(observations, pair.image_index_a, match.keypoint_index_a);
            const auto b = temporalKeypointOrigin(observations, pair.image_index_b, match.keypoint_index_b);
            ASSERT_TRUE(a && b);
            EXPECT_EQ(input.layout.moment_by_source_image[a->source_image_id],
                      input.layout.moment_by_source_image[b->source_image_id]);
            EXPECT_EQ(input.layout.camera_by_source_image[a->source_image_id], static_cast<int>(pair.image_index_a));
        }
    }
    EXPECT_EQ(pooled_matches, source_matches);
    EXPECT_EQ(pooled_matches, pooled[0].matches.size() + pooled[1].matches.size() + pooled[2].matches.size());

    // Per moment: the same pairs in input order, over cameras, orientation kept.
    std::size_t remapped = 0;
    for (std::int32_t m = 0; m < 3; ++m) {
        const std::vector<PairwiseMatches> moment = remapTemporalPairsForMoment(observations, pairs, m);
        remapped += moment.size();
        for (const PairwiseMatches& pair : moment) {
            for (const KeypointMatch& match : pair.matches) {
                const auto a = temporalKeypointOrigin(observations, pair.image_index_a, match.keypoint_index_a);
                ASSERT_TRUE(a);
                EXPECT_EQ(input.layout.moment_by_source_image[a->source_image_id], m);
            }
        }
    }
    EXPECT_EQ(remapped, pairs.size());
    const std::vector<PairwiseMatches> first = remapTemporalPairsForMoment(observations, pairs, 0);
    EXPECT_EQ(first[1].image_index_a, static_cast<std::uint64_t>(input.layout.camera_by_source_image[pairs[1].image_index_a]));
    EXPECT_GT(first[1].image_index_a, first[1].image_index_b);
}

// A 2 x 4 capture with three keypoints per image.
TemporalVirtualObservations smallObservations() {
    return buildTemporalVirtualObservations(gridLayout(2, 4), fullRows({3, 3, 3, 3, 3, 3, 3, 3}),
                                            std::vector<FeatureTrack>{}, TemporalVirtualStoragePolicy::PerKeypoint,
                                            TemporalTrackMomentPolicy::SortedOriginalIds);
}

PairwiseMatches sourcePair(std::size_t a, std::size_t b, std::vector<KeypointMatch> matches, bool accepted = true) {
    PairwiseMatches pair;
    pair.image_index_a = a;
    pair.image_index_b = b;
    pair.matches = std::move(matches);
    pair.accepted = accepted;
    return pair;
}

TEST(TemporalPairPooling, ReversedPairsSupportAndRejectedInput) {
    const TemporalVirtualObservations observations = smallObservations();
    ASSERT_TRUE(observations.success);
    // Images 3 (camera 3, moment 0) and 1 (camera 1, moment 0); images 7 and 5 are the same cameras at moment 1.
    const CorrespondenceEvidence fiducial{CorrespondenceEvidenceSource::FiducialGeometry, 0.5, 7};
    const std::vector<PairwiseMatches> pairs{
        sourcePair(3, 1, {{0, 2, 0.0F, {}}, {1, 1, 0.0F, {}}}),
        sourcePair(7, 5, {{0, 0, 0.0F, {}}, {2, 2, 0.0F, fiducial}, {1, 2, 0.0F, fiducial}}),
        sourcePair(0, 2, {{0, 0, 0.0F, {}}}, false),
    };
    const std::vector<PairwiseMatches> pooled = poolTemporalPairs(observations, pairs);
    ASSERT_EQ(pooled.size(), 1U);  // the pair of cameras 0 and 2 is not accepted
    EXPECT_EQ(pooled[0].image_index_a, 1U);
    EXPECT_EQ(pooled[0].image_index_b, 3U);
    // Moment 1 images sit 3 rows later; indices swapped to (camera 1, camera 3), then sorted.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
    for (const KeypointMatch& match : pooled[0].matches) {
        keys.emplace_back(match.keypoint_index_a, match.keypoint_index_b);
    }
    EXPECT_EQ(keys, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {2, 0}, {3, 3}, {5, 4}, {5, 5}}));
    EXPECT_EQ(pooled[0].effective_support, 4U);  // three unit matches and two halves
    EXPECT_EQ(pooled[0].fiducial_correspondence_count, 2U);
    EXPECT_EQ(pooled[0].distinct_fiducial_tag_count, 1U);
    EXPECT_EQ(pooled[0].selection_score, -1);

    const std::vector<PairwiseMatches> remapped = remapTemporalPairsForMoment(observations, pairs, 0);
    ASSERT_EQ(remapped.size(), 2U);  // the unaccepted pair is remapped too
    EXPECT_EQ(remapped[0].image_index_a, 3U);
    EXPECT_EQ(remapped[0].matches[0].keypoint_index_a, 0U);
    EXPECT_EQ(remapped[0].matches[0].keypoint_index_b, 2U);
    EXPECT_TRUE(poolTemporalPairs(observations, std::vector<PairwiseMatches>{}).empty());
    EXPECT_TRUE(remapTemporalPairsForMoment(observations, std::vector<PairwiseMatches>{}, 0).empty());

    const std::string pooling_rule =
        "source.image_index_a < layout.moment_by_source_image.size() && source.image_index_b < "
        "layout.moment_by_source_image.size() && source.image_index_a != source.image_index_b && "
        "layout.moment_by_source_image.at(source.image_index_a) == "
        "layout.moment_by_source_image.at(source.image_index_b) && "
        "sourcePairs.insert(std::minmax(source.image_index_a, source.image_index_b)).second";
    const struct {
        const char* name;
        std::vector<PairwiseMatches> pairs;
    } rejected[] = {
        {"listed twice, the copy unaccepted", {sourcePair(0, 1, {}), sourcePair(1, 0, {}, false)}},
        {"across moments", {sourcePair(0, 5, {})}},
        {"one image", {sourcePair(2, 2, {})}},
        {"no such image", {sourcePair(2, 8, {})}},
    };
    for (const auto& c : rejected) {
        EXPECT_EQ(failedCondition([&] { poolTemporalPairs(observations, c.pairs); }), pooling_rule) << c.name;
    }
    EXPECT_TRUE(remapTemporalPairsForMoment(observations, std::vector{sourcePair(0, 5, {})}, 0).empty());
    EXPECT_TRUE(remapTemporalPairsForMoment(observations, std::vector{sourcePair(0, 5, {})}, 1).empty());
    // A keypoint past its image's rows lands on the next image's pooled ids.
    EXPECT_NE(failedCondition([&] { poolTemporalPairs(observations, std::vector{sourcePair(0, 1, {{3, 0, 0.0F, {}}})}); }),
              "");
    // Duplicate matches are an error, not merged.
    EXPECT_NE(failedCondition([&] {
                  poolTemporalPairs(observations, std::vector{sourcePair(0, 1, {{1, 1, 0.0F, {}}, {1, 1, 0.0F, {}}})});
              }),
              "");
}

TEST(TemporalPairPooling, OriginRefusesIdsThatDoNotFitTheirView) {
    const TemporalVirtualObservations observations = smallObservations();
    // Camera 1: image 1 at rows 0-2, image 5 at 3-5.
    EXPECT_EQ(temporalKeypointOrigin(observations, 1, 4)->source_image_id, 5);
    EXPECT_EQ(temporalKeypointOrigin(observations, 1, 4)->keypoint_index, 1U);
    EXPECT_FALSE(temporalKeypointOrigin(observations, 1, 6));
    KeypointMap wrong = observations.keypoints;
    wrong.dense_source_view_ids[1][4] = 6;  // names an image of camera 2
    EXPECT_FALSE(temporalKeypointOrigin(observations, 1, 4, wrong));
    wrong.dense_source_view_ids[1][1] = 5;  // right camera, but below that image's offset
    EXPECT_FALSE(temporalKeypointOrigin(observations, 1, 1, wrong));
}

TEST(TemporalTrackViews, CompactionOfNaturalTracks) {
    std::vector<FeatureTrack> tracks{track(0, {{0, 0}}), track(1, {{0, 1}, {1, 1}, {2, 1}}), track(2, {}),
                                     track(3, {{0, 2}, {1, 2}})};
    const TemporalCompactTracks compact = compactTemporalNaturalTracks(std::move(tracks));
    ASSERT_EQ(compact.tracks.size(), 2U);
    EXPECT_EQ(compact.tracks[0].track_id, 0U);
    EXPECT_EQ(compact.tracks[0].observations.size(), 3U);
    EXPECT_EQ(compact.tracks[1].track_id, 1U);
    EXPECT_EQ(compact.discarded_single_view, 2U);
    EXPECT_EQ(compact.retained_observations, 5U);
    EXPECT_EQ(failedCondition([] { compactTemporalNaturalTracks({track(0, {{0, 0}, {1, 0}}), track(5, {{0, 1}})}); }),
              "track.track_id == row");

    const auto matched = [](std::uint64_t logical, std::uint64_t omitted, std::vector<std::uint64_t> ids) {
        MatchedOnlyQualityTrackResult result;
        result.conflict_filter_report.clean_track_count = logical;
        result.omitted_clean_singletons = omitted;
        for (const std::uint64_t id : ids) {
            result.tracks.push_back(track(id, {{0, id}, {1, id}}));
        }
        return result;
    };
    MatchedOnlyQualityTrackResult natural = matched(10, 4, {0, 2, 3, 5, 8, 9});
    const TemporalCompactTracks renumbered = compactMatchedTemporalNaturalTracks(std::move(natural));
    EXPECT_TRUE(natural.tracks.empty());
    ASSERT_EQ(renumbered.tracks.size(), 6U);
    for (std::size_t row = 0; row < 6; ++row) {
        EXPECT_EQ(renumbered.tracks[row].track_id, row);
    }
    EXPECT_EQ(renumbered.tracks[5].observations[0].keypoint_index, 9U);  // the former track 9
    EXPECT_EQ(renumbered.discarded_single_view, 4U);
    EXPECT_EQ(renumbered.retained_observations, 12U);
    const std::string counts =
        "natural.omitted_clean_singletons<=logicalCount && "
        "natural.tracks.size()==logicalCount-natural.omitted_clean_singletons";
    const std::string each =
        "track.observations.size()>=2U && track.track_id<logicalCount && (row==0U || previous<track.track_id)";
    EXPECT_EQ(failedCondition([&] { compactMatchedTemporalNaturalTracks(matched(10, 4, {0, 2, 3, 5, 8})); }), counts);
    EXPECT_EQ(failedCondition([&] { compactMatchedTemporalNaturalTracks(matched(2, 0, {3, 3})); }), each);
    EXPECT_EQ(failedCondition([&] {
                  auto single = matched(2, 0, {0, 1});
                  single.tracks[1].observations.pop_back();
                  compactMatchedTemporalNaturalTracks(std::move(single));
              }),
              each);
}

TEST(TemporalTrackViews, RemappedViewsAndPerMomentSelection) {
    const test_support::SceneTemporalCapture capture = smallCapture();
    const CaptureInput input = captureInput(capture, false);
    const TemporalVirtualObservations observations = buildTemporalVirtualObservations(
        input.layout, input.keypoints, input.tracks, TemporalVirtualStoragePolicy::NamespaceRanges,
        TemporalTrackMomentPolicy::DenseOriginalIds);
    ASSERT_TRUE(observations.success);

    // The source tracks remapped on their own read like the builder's.
    std::vector<FeatureTrack> view = input.tracks;
    const TrackMomentDirectory moments = remapTemporalTrackView(observations, view);
    ASSERT_EQ(view.size(), observations.tracks.size());
    for (std::size_t t = 0; t < view.size(); ++t) {
        EXPECT_EQ(view[t].observations, observations.tracks[t].observations);
        EXPECT_EQ(moments.momentForTrack(t), capture.tracks[t].moment);
    }
    EXPECT_EQ(moments.storageKind(), TrackMomentDirectory::Kind::Sorted);

    // Each track is in exactly the selection of its own moment.
    std::size_t selected = 0;
    for (std::int32_t m = 0; m < 3; ++m) {
        const std::vector<FeatureTrack> of_moment = temporalTracksForMoment(observations, m);
        selected += of_moment.size();
        for (const FeatureTrack& t : of_moment) {
            EXPECT_EQ(capture.tracks[t.track_id].moment, m);
        }
    }
    EXPECT_EQ(selected, observations.tracks.size());
    EXPECT_TRUE(temporalTracksForMoment(observations, 3).empty());
    std::vector<FeatureTrack> beyond{track(observations.tracks.size(), {{0, 0}, {1, 0}})};
    EXPECT_EQ(failedCondition([&] { temporalTracksForMoment(observations, 0, beyond); }),
              "track.track_id < observations.track_moments.originalIdExtent()");
    TemporalVirtualObservations sparse = observations;
    sparse.track_moments = TrackMomentDirectory::sorted({{0, 0}, {5, 1}}, 3);
    std::vector<FeatureTrack> missing{track(3, {{0, 0}, {1, 0}})};
    EXPECT_EQ(failedCondition([&] { temporalTracksForMoment(sparse, 0, missing); }),
              "moment >= 0 && static_cast<std::size_t>(moment) < observations.layout.moment_count");
}

TEST(TemporalTrackViews, RemapRejectsTracksThatLeaveTheirMomentOrRepeatACamera) {
    const TemporalVirtualObservations observations = smallObservations();
    const std::string rule =
        "moment==time && seen.insert(physical).second && "
        "observation.keypoint_index<=std::numeric_limits<std::size_t>::max()-offset";
    const struct {
        const char* name;
        std::vector<FeatureTrack> tracks;
        std::string condition;
    } cases[] = {
        {"two moments", {track(0, {{0, 0}, {5, 0}})}, rule},
        {"one camera twice", {track(0, {{4, 0}, {0, 1}})}, rule},
        {"empty", {track(0, {})}, "moment>=0"},
        {"no such image", {track(0, {{8, 0}})}, "source<coordinates.keypoint_offset_by_source_image.size()"},
        {"no such keypoint", {track(0, {{1, 3}})},
         "found!=coordinates.keypoints.map.end() && found->second.contains(id) && "
         "keypointSourceViewId(coordinates.keypoints,static_cast<std::size_t>(physical),id)==static_cast<int>(source)"},
        {"same id twice", {track(2, {{0, 0}, {1, 0}}), track(2, {{4, 0}, {5, 0}})},
         "entry.track_id < std::numeric_limits<std::size_t>::max() && entry.moment >= 0 && entry.moment < count && "
         "(row == 0U || entries.at(row - 1U).track_id < entry.track_id)"},
    };
    for (const auto& c : cases) {
        std::vector<FeatureTrack> tracks = c.tracks;
        EXPECT_EQ(failedCondition([&] { remapTemporalTrackView(observations, tracks); }), c.condition) << c.name;
    }
    std::vector<FeatureTrack> ok{track(1, {{5, 2}, {6, 0}})};
    remapTemporalTrackView(observations, ok);
    EXPECT_EQ(ok[0].observations, (std::vector<FeatureTrackObservation>{{1, 5}, {2, 3}}));
}

SfmCalibrationGroup group(std::int32_t id) {
    SfmCalibrationGroup g;
    g.group_id = id;
    g.calibration.f = 100.0 + id;
    return g;
}

TEST(TemporalVirtualCalibration, CamerasTakeTheGroupAndExtentTheirImagesAgreeOn) {
    const TemporalSfmLayout layout = gridLayout(2, 2);  // camera 0: images 0, 2; camera 1: images 1, 3
    const auto state = [](std::vector<std::int32_t> groups, std::vector<std::int32_t> owners) {
        SfmCalibrationState s;
        for (const std::int32_t id : groups) {
            s.groups.push_back(group(id));
        }
        for (std::int32_t i = 0; i < static_cast<std::int32_t>(owners.size()); ++i) {
            s.group_by_image[i] = owners[static_cast<std::size_t>(i)];
            s.image_extent_by_image[i] = {1920, 1080};
        }
        return s;
    };
    struct Case {
        const char* name;
        TemporalSfmLayout layout;
        SfmCalibrationState source;
        const char* code;
        std::vector<std::int32_t> groups;  // of the virtual state
    };
    std::vector<Case> cases{
        {"one shared group", layout, state({7}, {7, 7, 7, 7}), "", {7}},
        {"unused group dropped", layout, state({9, 5, 3}, {9, 3, 9, 3}), "", {3, 9}},
        {"group repeated", layout, state({2, 4, 2}, {2, 2, 2, 2}), "TEMPORAL_DUPLICATE_CALIBRATION_GROUP", {}},
        {"owners differ", layout, state({2, 4}, {2, 4, 4, 4}), "TEMPORAL_CAMERA_CALIBRATION_OWNER_MISMATCH", {}},
        {"owner unknown", layout, state({2}, {2, 2, 2, 6}), "TEMPORAL_SOURCE_CALIBRATION_OWNER_MISSING", {}},
        {"layout", {2, 2, {0, 0, 1}, {0, 1, 0}}, state({7}, {7, 7, 7, 7}), "TEMPORAL_LAYOUT_NOT_RECTANGULAR", {}},
    };
    cases.push_back({"extent differs", layout, state({7}, {7, 7, 7, 7}), "TEMPORAL_CAMERA_IMAGE_EXTENT_MISMATCH", {}});
    cases.back().source.image_extent_by_image[3] = {1080, 1920};
    cases.push_back({"extent missing", layout, state({7}, {7, 7, 7, 7}), "TEMPORAL_SOURCE_IMAGE_EXTENT_MISSING", {}});
    cases.back().source.image_extent_by_image.erase(2);
    cases.push_back({"no owner entry", layout, state({7}, {7, 7, 7, 7}), "TEMPORAL_SOURCE_CALIBRATION_OWNER_MISSING", {}});
    cases.back().source.group_by_image.erase(1);
    for (const Case& c : cases) {
        std::string error = "stale";
        const SfmCalibrationState virtual_state = buildTemporalVirtualCalibrationState(c.layout, c.source, &error);
        EXPECT_EQ(error, c.code) << c.name;
        std::vector<std::int32_t> ids;
        for (const SfmCalibrationGroup& g : virtual_state.groups) {
            ids.push_back(g.group_id);
            EXPECT_EQ(g.calibration.f, 100.0 + g.group_id) << c.name;
        }
        EXPECT_EQ(ids, c.groups) << c.name;
        if (std::string(c.code).empty()) {
            EXPECT_EQ(virtual_state.group_by_image.size(), 2U) << c.name;
            EXPECT_EQ(virtual_state.image_extent_by_image.at(1).width, 1920) << c.name;
        } else {
            EXPECT_TRUE(virtual_state.group_by_image.empty() && virtual_state.image_extent_by_image.empty()) << c.name;
        }
    }
    std::string mixed_error;
    const SfmCalibrationState mixed = buildTemporalVirtualCalibrationState(layout, state({9, 5, 3}, {9, 3, 9, 3}), &mixed_error);
    EXPECT_EQ(mixed.group_by_image.at(0), 9);
    EXPECT_EQ(mixed.group_by_image.at(1), 3);
    EXPECT_EQ(failedCondition([&] { buildTemporalVirtualCalibrationState(layout, SfmCalibrationState{}, nullptr); }),
              "error != nullptr");
}

TEST(TemporalVirtualCalibration, FixedPoseTriangulationSettings) {
    const TriangulationGrowthConfig config = temporalFixedPoseTriangulationConfig(3);
    EXPECT_EQ(config.min_triangulation_angle_deg, 2.0);
    EXPECT_EQ(config.max_reprojection_error_px, 8.0);
    EXPECT_TRUE(config.require_positive_depth && config.reject_conflicting_observations && config.locate_first_view_camera);
    EXPECT_EQ(config.min_registered_observations, 2U);
    EXPECT_EQ(config.maximum_workers, 3);
    EXPECT_EQ(config.validation, TriangulationValidation::ObservingTrackStrict);
    EXPECT_EQ(temporalFixedPoseTriangulationConfig(1).maximum_workers, 1);
    for (const int workers : {0, -2}) {
        EXPECT_EQ(failedCondition([&] { temporalFixedPoseTriangulationConfig(workers); }), "maximum_workers >= 1");
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
