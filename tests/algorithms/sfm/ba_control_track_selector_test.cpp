#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "algorithms/sfm/ba_control_track_selector.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BaSquareGrid, NearlySquareCellsNearTheTargetCount) {
    const struct {
        std::int32_t width;
        std::int32_t height;
        std::int32_t columns;
        std::int32_t rows;
    } cases[] = {{4000, 3000, 12, 9}, {1920, 1080, 14, 8}, {6000, 4000, 12, 8}, {100, 4000, 2, 62}};
    for (const auto& c : cases) {
        const BaSquareGrid grid = buildBaSquareGrid(c.width, c.height, 100);
        EXPECT_EQ(grid.columns, c.columns) << c.width << "x" << c.height;
        EXPECT_EQ(grid.rows, c.rows) << c.width << "x" << c.height;
    }
    const BaSquareGrid grid = buildBaSquareGrid(4000, 3000, 100);
    EXPECT_EQ(grid.cellIndex(0.0, 0.0), 0);
    EXPECT_EQ(grid.cellIndex(3999.999, 2999.999), 107);
    EXPECT_EQ(grid.cellIndex(4000.0, 10.0), -1);
    EXPECT_EQ(grid.cellIndex(-0.1, 10.0), -1);
    EXPECT_EQ(grid.cellIndex(kNaN, 10.0), -1);
}

TEST(BaControlBudget, QuotasSumToTheBudgetWithHashedRemainders) {
    const std::vector<std::int32_t> quotas = distributeBudget(250, 108, 3, 250 ^ 2391ULL);
    EXPECT_EQ(std::accumulate(quotas.begin(), quotas.end(), 0), 250);
    EXPECT_EQ(std::count(quotas.begin(), quotas.end(), 3), 34);
    EXPECT_EQ(std::count(quotas.begin(), quotas.end(), 2), 74);

    const std::vector<std::int32_t> sparse = distributeBudget(5, 108, 3, 5 ^ 2391ULL);
    EXPECT_EQ(std::count(sparse.begin(), sparse.end(), 1), 5);
    // The cells with the five smallest hashes get the remainder.
    std::vector<std::pair<std::uint64_t, int>> ranked;
    for (int cell = 0; cell < 108; ++cell) {
        ranked.emplace_back(controlTieBreakHash(5 ^ 2391ULL, 3, static_cast<std::uint64_t>(cell)), cell);
    }
    std::sort(ranked.begin(), ranked.end());
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(sparse[static_cast<std::size_t>(ranked[static_cast<std::size_t>(k)].second)], 1);
    }
    EXPECT_NE(distributeBudget(5, 108, 3, 5 ^ 77ULL), sparse);
}

// One image per scene camera (keypoint rows as observationRowsByCamera
// numbers them, scale from the point index) and one track per scene point.
struct ControlScene {
    std::vector<FeatureTrack> tracks;
    std::unordered_set<std::int32_t> training;
    std::vector<BaControlImage> images;
};

ControlScene controlScene(std::uint64_t seed, bool single_view_tracks) {
    test_support::SceneOptions options;
    options.seed = seed;
    options.cameras = 6;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    const auto rows = test_support::observationRowsByCamera(scene);
    ControlScene made;
    for (std::size_t c = 0; c < rows.size(); ++c) {
        BaControlImage image;
        image.image_index = static_cast<std::int32_t>(c);
        image.width = options.image_width;
        image.height = options.image_height;
        for (const std::size_t row : rows[c]) {
            const test_support::SceneObservation& o = scene.observations[row];
            image.keypoints.push_back(BaControlKeypoint{o.x, o.y, 1.0 + (o.point % 17), 0.5, true, -1});
        }
        made.images.push_back(image);
    }
    std::uint64_t id = 0;
    for (const test_support::ScenePointTrack& scene_track : test_support::scenePointTracks(scene, 1)) {
        if (single_view_tracks) {
            for (const auto& view : scene_track.views) {
                FeatureTrack track;
                track.track_id = id++;
                track.observations.push_back(FeatureTrackObservation{view[0], view[1]});
                made.tracks.push_back(track);
            }
            continue;
        }
        FeatureTrack track;
        track.track_id = id++;
        for (const auto& view : scene_track.views) {
            track.observations.push_back(FeatureTrackObservation{view[0], view[1]});
        }
        made.tracks.push_back(track);
    }
    for (const FeatureTrack& track : made.tracks) {
        made.training.insert(static_cast<std::int32_t>(track.track_id));
    }
    return made;
}

BaControlTrackSelectionConfig controlConfig(std::int32_t target) {
    BaControlTrackSelectionConfig config;
    config.target_projections_per_camera = target;
    config.target_grid_cells = 12;
    config.first_pass_fraction = 0.5;
    config.seed = 2391;
    config.ranking = BaControlTrackRanking::Scale;
    return config;
}

// Selected projections per image, counted from the selected tracks.
std::map<std::int32_t, std::int64_t> selectedPerImage(const ControlScene& scene,
                                                     const BaControlTrackSelection& selection) {
    std::map<std::int32_t, std::int64_t> counts;
    for (const FeatureTrack& track : scene.tracks) {
        if (selection.selected_track_ids.contains(static_cast<std::int32_t>(track.track_id))) {
            for (const FeatureTrackObservation& o : track.observations) {
                ++counts[static_cast<std::int32_t>(o.image_index)];
            }
        }
    }
    return counts;
}

TEST(BaControlTrackSelection, DeterministicForASeedAndWithinThePerImageBudget) {
    const ControlScene scene = controlScene(5, false);
    const BaControlTrackSelection first = selectBaControlTracks(scene.tracks, scene.training, scene.images,
                                                                controlConfig(60));
    const BaControlTrackSelection again = selectBaControlTracks(scene.tracks, scene.training, scene.images,
                                                                controlConfig(60));
    ASSERT_TRUE(first.ok) << first.error_code;
    EXPECT_EQ(first.selected_track_ids, again.selected_track_ids);
    EXPECT_EQ(first.camera_order_hash, again.camera_order_hash);
    EXPECT_LT(first.selected_tracks, first.eligible_tracks);

    // The first-pass order is the standard shuffle of the image indices with
    // MT19937-64 seeded by the seed.
    std::vector<std::int32_t> order{0, 1, 2, 3, 4, 5};
    std::mt19937_64 generator(2391);
    std::shuffle(order.begin(), order.end(), generator);
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    for (const std::int32_t index : order) {
        hash = (hash ^ static_cast<std::uint64_t>(index)) * 0x100000001b3ULL;
    }
    EXPECT_EQ(first.camera_order_hash, hash);

    BaControlTrackSelectionConfig other = controlConfig(60);
    other.seed = 7;
    const BaControlTrackSelection reseeded = selectBaControlTracks(scene.tracks, scene.training, scene.images, other);
    EXPECT_NE(reseeded.camera_order_hash, first.camera_order_hash);

    // The reported accounting matches the selected tracks.
    const auto counts = selectedPerImage(scene, first);
    std::int64_t total = 0;
    std::int32_t over = 0;
    for (const auto& [image, count] : counts) {
        total += count;
        over += count > 60 ? 1 : 0;
    }
    EXPECT_EQ(first.selected_projections, total);
    EXPECT_EQ(first.over_budget_cameras, over);

    // Tracks that each see one image cannot spill into other images: no
    // image ends above its budget.
    const ControlScene local = controlScene(5, true);
    const BaControlTrackSelection bounded = selectBaControlTracks(local.tracks, local.training, local.images,
                                                                 controlConfig(60));
    ASSERT_TRUE(bounded.ok);
    EXPECT_EQ(bounded.over_budget_cameras, 0);
    EXPECT_EQ(bounded.over_budget_cells, 0);
    EXPECT_LE(bounded.projection_distribution_after.max, 60);
    for (const auto& [image, count] : selectedPerImage(local, bounded)) {
        EXPECT_LE(count, 60) << image;
    }
}

TEST(BaControlTrackSelection, FiducialTracksAndInvalidKeypoints) {
    ControlScene scene = controlScene(9, false);
    // A fiducial track with observations is selected and stays outside the
    // cell counts; one without an eligible observation is dropped.
    FeatureTrack fiducial;
    fiducial.track_id = 100000;
    fiducial.fiducial_family = "aruco";
    fiducial.observations = {FeatureTrackObservation{0, 0}, FeatureTrackObservation{1, 0}};
    FeatureTrack lost = fiducial;
    lost.track_id = 100001;
    lost.observations = {FeatureTrackObservation{0, 999999}};
    scene.tracks.push_back(fiducial);
    scene.tracks.push_back(lost);
    scene.training.insert(100000);
    scene.training.insert(100001);
    scene.images[2].keypoints[0].x = static_cast<double>(scene.images[2].width);  // outside the grid
    scene.images[3].keypoints[0].scale = kNaN;
    scene.images[3].keypoints[1].response = std::numeric_limits<double>::infinity();
    const BaControlTrackSelection selection =
        selectBaControlTracks(scene.tracks, scene.training, scene.images, controlConfig(30));
    ASSERT_TRUE(selection.ok);
    EXPECT_TRUE(selection.selected_track_ids.contains(100000));
    EXPECT_FALSE(selection.selected_track_ids.contains(100001));
    EXPECT_EQ(selection.mandatory_fiducial_tracks, 1);
    EXPECT_EQ(selection.mandatory_fiducial_projections, 2);
    EXPECT_EQ(selection.missing_keypoints, 1);
    EXPECT_EQ(selection.invalid_coordinates, 1);
    EXPECT_EQ(selection.invalid_scales, 1);
    EXPECT_EQ(selection.invalid_responses, 1);
}

TEST(BaControlTrackSelection, RankingsOrderTheCandidatesOfACell) {
    // Two images of one cell each and a budget of one projection: the first
    // candidate of the first visited image takes the whole budget. Track 10
    // sees both images with a large scale; track 20 has three eligible
    // observations (image 0 twice) with a small scale.
    std::vector<BaControlImage> images(2);
    for (std::int32_t i = 0; i < 2; ++i) {
        images[static_cast<std::size_t>(i)].image_index = i;
        images[static_cast<std::size_t>(i)].width = 100;
        images[static_cast<std::size_t>(i)].height = 100;
        images[static_cast<std::size_t>(i)].keypoints = {BaControlKeypoint{10.0, 10.0, 10.0, 1.0, true, -1},
                                                         BaControlKeypoint{20.0, 20.0, 1.0, 5.0, true, -1},
                                                         BaControlKeypoint{30.0, 30.0, 1.0, 5.0, true, -1}};
    }
    FeatureTrack large;
    large.track_id = 10;
    large.observations = {FeatureTrackObservation{0, 0}, FeatureTrackObservation{1, 0}};
    FeatureTrack long_track;
    long_track.track_id = 20;
    long_track.observations = {FeatureTrackObservation{0, 1}, FeatureTrackObservation{0, 2},
                               FeatureTrackObservation{1, 1}};
    const std::vector<FeatureTrack> tracks{large, long_track};
    const struct {
        BaControlTrackRanking ranking;
        std::int32_t selected;
    } cases[] = {{BaControlTrackRanking::Scale, 10},
                 {BaControlTrackRanking::ThreeViewScale, 20},
                 {BaControlTrackRanking::Response, 20},
                 {BaControlTrackRanking::TrackLength, 20}};
    for (const auto& c : cases) {
        BaControlTrackSelectionConfig config = controlConfig(1);
        config.target_grid_cells = 1;
        config.first_pass_fraction = 0.4;  // rounds to a first-pass budget of 0
        config.ranking = c.ranking;
        const BaControlTrackSelection selection = selectBaControlTracks(tracks, {10, 20}, images, config);
        ASSERT_TRUE(selection.ok);
        EXPECT_EQ(selection.selected_track_ids, (std::unordered_set<std::int32_t>{c.selected}))
            << baControlTrackRankingName(c.ranking);
    }

    // Equal keys: the smaller tie-break hash of the track id wins, whatever
    // the input order.
    FeatureTrack twin = large;
    twin.track_id = 11;
    twin.observations = {FeatureTrackObservation{0, 1}, FeatureTrackObservation{1, 1}};
    images[0].keypoints[1].scale = 10.0;
    images[1].keypoints[1].scale = 10.0;
    BaControlTrackSelectionConfig config = controlConfig(1);
    config.target_grid_cells = 1;
    config.first_pass_fraction = 0.4;
    const std::int32_t expected =
        controlTieBreakHash(config.seed, 10, 0) < controlTieBreakHash(config.seed, 11, 0) ? 10 : 11;
    for (const auto& order : {std::vector<FeatureTrack>{large, twin}, std::vector<FeatureTrack>{twin, large}}) {
        const BaControlTrackSelection selection = selectBaControlTracks(order, {10, 11}, images, config);
        EXPECT_EQ(selection.selected_track_ids, (std::unordered_set<std::int32_t>{expected}));
    }
}

TEST(BaControlTrackSelection, InputErrors) {
    const ControlScene scene = controlScene(5, false);
    const auto with = [](auto change) {
        BaControlTrackSelectionConfig config = controlConfig(60);
        change(config);
        return config;
    };
    std::vector<BaControlImage> duplicate = scene.images;
    duplicate.push_back(duplicate.front());
    std::vector<BaControlImage> invalid = scene.images;
    invalid[1].height = 0;
    std::vector<BaControlImage> no_images;
    std::vector<FeatureTrack> no_tracks;
    const struct {
        const char* code;
        BaControlTrackSelectionConfig config;
        const std::vector<FeatureTrack>* tracks;
        std::unordered_set<std::int32_t> training;
        const std::vector<BaControlImage>* images;
    } cases[] = {
        {"NON_POSITIVE_TARGET_PROJECTIONS_PER_CAMERA", with([](auto& c) { c.target_projections_per_camera = 0; }),
         &scene.tracks, scene.training, &scene.images},
        {"NON_POSITIVE_TARGET_GRID_CELLS", with([](auto& c) { c.target_grid_cells = 0; }), &scene.tracks,
         scene.training, &scene.images},
        {"INVALID_FIRST_PASS_FRACTION", with([](auto& c) { c.first_pass_fraction = 1.0; }), &scene.tracks,
         scene.training, &scene.images},
        {"INVALID_FIRST_PASS_FRACTION", with([](auto& c) { c.first_pass_fraction = 0.0; }), &scene.tracks,
         scene.training, &scene.images},
        {"INVALID_FIRST_PASS_FRACTION", with([](auto& c) { c.first_pass_fraction = kNaN; }), &scene.tracks,
         scene.training, &scene.images},
        {"INVALID_TRACK_RANKING", with([](auto& c) { c.ranking = static_cast<BaControlTrackRanking>(5); }),
         &scene.tracks, scene.training, &scene.images},
        {"EMPTY_IMAGES_OR_TRAINING_TRACKS", controlConfig(60), &scene.tracks, scene.training, &no_images},
        {"EMPTY_IMAGES_OR_TRAINING_TRACKS", controlConfig(60), &no_tracks, {}, &scene.images},
        {"INVALID_IMAGE_INPUT", controlConfig(60), &scene.tracks, scene.training, &invalid},
        {"DUPLICATE_VIRTUAL_IMAGE_INPUT", controlConfig(60), &scene.tracks, scene.training, &duplicate},
    };
    for (const auto& c : cases) {
        const BaControlTrackSelection selection = selectBaControlTracks(*c.tracks, c.training, *c.images, c.config);
        EXPECT_FALSE(selection.ok);
        EXPECT_EQ(selection.error_code, c.code);
        EXPECT_TRUE(selection.selected_track_ids.empty());
    }

    // Every training track loses its observations: nothing to select.
    std::vector<BaControlImage> blank = scene.images;
    for (BaControlImage& image : blank) {
        for (BaControlKeypoint& keypoint : image.keypoints) {
            keypoint.valid = false;
        }
    }
    EXPECT_EQ(selectBaControlTracks(scene.tracks, scene.training, blank, controlConfig(60)).error_code,
              "NO_CONTROL_TRACKS_SELECTED");
    EXPECT_STREQ(baControlTrackRankingName(BaControlTrackRanking::ThreeViewResponse), "three_view_response");
    EXPECT_STREQ(baControlTrackRankingName(static_cast<BaControlTrackRanking>(9)), "invalid");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
