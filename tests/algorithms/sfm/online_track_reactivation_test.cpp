#include "algorithms/sfm/online_track_reactivation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/track_observation_index.h"
#include "insertion_scene_support.h"
#include "rassert_capture.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

// The generated scene with cameras 0 .. 4 registered; the first half of its
// tracks (seen three times or more) are active with ids = rows, the second
// half waits with their original ids, some spoiled by gross keypoint errors.
struct ReactivationRun {
    test_support::SyntheticScene scene;
    std::vector<FeatureTrack> source_tracks;
    CovisibilityReport source_covisibility;
    KeypointMap keypoints;
    IncrementalSfmEngineConfig config;
    std::vector<FeatureTrack> pending;
    std::size_t active_count = 0;

    explicit ReactivationRun(CovisibilityStorage storage) {
        test_support::SceneOptions options;
        options.seed = 2391;
        options.cameras = 6;
        options.points_per_face = 30;
        options.image_width = 1024;
        options.image_height = 768;
        options.focal_px = 853.0;
        scene = test_support::makeSyntheticScene(options);
        test_support::displaceSceneObservations(scene, 0.1, 25.0, 3);
        source_tracks = testing::sceneFeatureTracks(test_support::scenePointTracks(scene, 3));
        active_count = source_tracks.size() / 2U;
        pending.assign(source_tracks.begin() + static_cast<std::ptrdiff_t>(active_count), source_tracks.end());
        source_tracks.resize(active_count);
        source_covisibility = computeCovisibilityReport(source_tracks, 6, storage);
        keypoints = testing::sceneKeypoints(scene);
        config.proof_online_track_reactivation_minimum_registered_observations = 3;
    }

    void prepare(IncrementalSfmEngineState& state, int registered) const {
        state.online_track_reactivation = true;
        state.round = 7;
        for (int c = 0; c < registered; ++c) {
            state.registered_cams.push_back(testing::sceneRegisteredCamera(scene, c));
        }
        state.insertion_calibrations = testing::sceneCalibrations(scene);
        state.active_tracks_storage = source_tracks;
        state.active_tracks = &state.active_tracks_storage;
        state.active_covisibility_storage = source_covisibility;
        state.active_covisibility = &state.active_covisibility_storage;
        state.pending_reactivation_tracks = pending;
        state.track_observation_index = buildTrackObservationIndex(state.active_tracks_storage, 6);
        state.track_observation_index_built_before_loop = true;
    }
};

TEST(OnlineTrackReactivation, PromotedTracksJoinTheWorkingState) {
    for (const CovisibilityStorage storage : {CovisibilityStorage::Dense, CovisibilityStorage::Sparse}) {
        const ReactivationRun run(storage);
        IncrementalSfmEngineState state(6, run.source_tracks, run.source_covisibility, run.keypoints, run.config);
        run.prepare(state, 5);
        testing::StreamCapture out(std::cout);
        const OnlineTrackReactivationOutcome outcome = reactivatePendingTracks(state);
        ASSERT_TRUE(outcome.ran);
        ASSERT_FALSE(outcome.promoted_tracks.empty());
        ASSERT_LT(outcome.promoted_tracks.size(), run.pending.size());  // the spoiled ones stay

        // Ids continue the rows; points follow with the same ids.
        const std::size_t promoted = outcome.promoted_tracks.size();
        ASSERT_EQ(state.active_tracks_storage.size(), run.active_count + promoted);
        ASSERT_EQ(state.points_3d_reg.size(), promoted);
        std::vector<FeatureTrack> promoted_tracks;
        for (std::size_t i = 0; i < promoted; ++i) {
            const FeatureTrack& track = state.active_tracks_storage[run.active_count + i];
            EXPECT_EQ(track.track_id, run.active_count + i);
            EXPECT_EQ(state.points_3d_reg[i].track_id, static_cast<std::int32_t>(run.active_count + i));
            EXPECT_EQ(state.triangulated_track_ids.count(static_cast<std::int32_t>(track.track_id)), 1U);
            promoted_tracks.push_back(track);
        }
        // The working covisibility is that of the active tracks plus the
        // promoted ones, in the storage it had.
        const CovisibilityReport expected =
            computeCovisibilityReport(state.active_tracks_storage, 6, CovisibilityStorage::Dense);
        EXPECT_EQ(state.active_covisibility_storage.covisibility_matrix.storage(), storage);
        for (std::size_t k = 0; k < 36U; ++k) {
            const CovisibilityMatrix& m = state.active_covisibility_storage.covisibility_matrix;
            EXPECT_EQ(m.at(k), expected.covisibility_matrix.at(k)) << "cell " << k;
        }
        // The observation index covers the promoted rows.
        EXPECT_EQ(state.track_observation_index.track_indices_by_image,
                  buildTrackObservationIndex(state.active_tracks_storage, 6).track_indices_by_image);
        EXPECT_EQ(state.pending_reactivation_tracks.size() + promoted, run.pending.size());

        const std::string line = out.text();
        EXPECT_EQ(line.rfind("[online-track-reactivation] round=7 registered_cameras=5 input_pending=" +
                                 std::to_string(run.pending.size()) + " minimum_registered_observations=3 eligible=",
                             0),
                  0U)
            << line;
        EXPECT_NE(line.find(" promoted=" + std::to_string(promoted) +
                            " pending_after=" + std::to_string(state.pending_reactivation_tracks.size()) +
                            " active_tracks=" + std::to_string(state.active_tracks_storage.size()) +
                            " active_points=" + std::to_string(promoted) + " elapsed_ms="),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(" proof_only=1 production_acceptance_allowed=0\n"), std::string::npos) << line;

        // A second round finds nothing new: the line says so, nothing moves.
        testing::StreamCapture again(std::cout);
        const std::size_t pending_before = state.pending_reactivation_tracks.size();
        EXPECT_TRUE(reactivatePendingTracks(state).promoted_tracks.empty());
        EXPECT_NE(again.text().find(" promoted=0 pending_after=" + std::to_string(pending_before)), std::string::npos);
        EXPECT_EQ(state.points_3d_reg.size(), promoted);
    }
}

TEST(OnlineTrackReactivation, NothingHappensWithoutEnoughCamerasOrPendingTracks) {
    const ReactivationRun run(CovisibilityStorage::Dense);
    const struct {
        const char* name;
        int registered;
        bool online;
        bool pending;
    } cases[] = {
        {"two cameras", 2, true, true},
        {"reactivation off", 5, false, true},
        {"nothing pending", 5, true, false},
    };
    for (const auto& c : cases) {
        IncrementalSfmEngineState state(6, run.source_tracks, run.source_covisibility, run.keypoints, run.config);
        run.prepare(state, c.registered);
        state.online_track_reactivation = c.online;
        if (!c.pending) {
            state.pending_reactivation_tracks.clear();
        }
        testing::StreamCapture out(std::cout);
        EXPECT_FALSE(reactivatePendingTracks(state).ran) << c.name;
        EXPECT_EQ(out.text(), "") << c.name;
        EXPECT_EQ(state.active_tracks_storage.size(), run.active_count) << c.name;
    }
    // The working copies must be the owned ones.
    IncrementalSfmEngineState state(6, run.source_tracks, run.source_covisibility, run.keypoints, run.config);
    run.prepare(state, 5);
    state.active_tracks = &run.source_tracks;
    EXPECT_EQ(testing::failedCondition([&] { reactivatePendingTracks(state); }),
              "active_tracks == &active_tracks_storage && active_covisibility == &active_covisibility_storage");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
