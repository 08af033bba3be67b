#include "algorithms/sfm/camera_insertion_cheap_evidence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "insertion_scene_support.h"
#include "rassert_capture.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {

// Readable failure messages.
void PrintTo(const CheapEvidenceScore& s, std::ostream* out) {
    *out << "{" << s.existing_point_tracks << ", " << s.registered_tracks << ", " << s.registered_observations << ", "
         << s.future_tracks << ", " << s.future_observations << "}";
}

namespace {

using testing::failedCondition;

FeatureTrack track(std::uint64_t id, const std::vector<std::int64_t>& images) {
    FeatureTrack t;
    t.track_id = id;
    std::uint64_t keypoint = 0;
    for (const std::int64_t image : images) {
        t.observations.push_back({static_cast<std::uint64_t>(image), keypoint++});
    }
    return t;
}

CheapEvidenceScore score(std::int32_t existing, std::int32_t tracks, std::int32_t observations,
                         std::int32_t future_tracks, std::int32_t future_observations) {
    return {existing, tracks, observations, future_tracks, future_observations};
}

// A screening round: candidate images in index order, registered images, a
// dense table over ids 0 .. table_size - 1, the rest answered by hashing.
struct Round {
    std::vector<std::int32_t> candidate_images;
    std::unordered_set<std::int32_t> registered;
    std::unordered_set<std::int32_t> existing_points;
    std::size_t table_size = 0;
    CameraInsertionSelectionConfig config;
    bool temporal = false;

    CameraInsertionSelectionResult result;
    std::unordered_map<std::int32_t, std::int64_t> candidate_by_image;
    std::vector<CheapEvidenceImageSlot> table;

    void build() {
        result.candidates.clear();
        candidate_by_image.clear();
        table.assign(table_size, CheapEvidenceImageSlot{});
        for (std::size_t i = 0; i < candidate_images.size(); ++i) {
            result.candidates.emplace_back().image_id = candidate_images[i];
            candidate_by_image[candidate_images[i]] = static_cast<std::int64_t>(i);
            if (candidate_images[i] >= 0 && static_cast<std::size_t>(candidate_images[i]) < table_size) {
                table[static_cast<std::size_t>(candidate_images[i])].candidate_index = static_cast<std::int64_t>(i);
            }
        }
        for (const std::int32_t image : registered) {
            if (image >= 0 && static_cast<std::size_t>(image) < table_size) {
                table[static_cast<std::size_t>(image)].registered = true;
            }
        }
    }

    CheapEvidenceContext context(std::span<const FeatureTrack> tracks,
                                 CameraInsertionTrackExclusion exclusion = {}) const {
        return CheapEvidenceContext{table,  registered, candidate_by_image, config, existing_points,
                                    temporal, result,   tracks,             exclusion};
    }

    CheapConnectivitySet prototype(bool bitset, bool verify = false) const {
        return CheapConnectivitySet(candidate_images.size(), bitset, verify);
    }

    CheapEvidenceWorkspace workspace(bool bitset, bool verify = false) const {
        CheapEvidenceWorkspace w;
        prepareCheapEvidenceWorkspace(w, candidate_images.size(), prototype(bitset, verify),
                                      config.temporal_evidence.moment_count, temporal);
        return w;
    }

    // The set a candidate should hold: the given candidate indices.
    CheapConnectivitySet members(const std::vector<std::size_t>& indices, bool bitset, bool verify = false) const {
        CheapConnectivitySet set = prototype(bitset, verify);
        for (const std::size_t i : indices) {
            set.insert(i, candidate_images[i]);
        }
        return set;
    }
};

// Candidates 10, 11, 12 (inside the table) and 70000 (outside); registered
// 1, 2, 90000 and -5. Tracks 0 and 2 have points.
Round handRound() {
    Round round;
    round.candidate_images = {10, 11, 12, 70000};
    round.registered = {1, 2, 90000, -5};
    round.existing_points = {0, 2};
    round.table_size = 20;
    round.build();
    return round;
}

std::vector<FeatureTrack> handTracks() {
    return {
        track(0, {1, 10}),              // one candidate: no future counters, no set member
        track(1, {10, 11}),             // no registered observation: nothing
        track(2, {1, 2, 10, 11, 12}),   // three candidates, two registered observations
        track(3, {2, 11, 11}),          // the candidate twice counts once
        track(4, {90000, 70000}),       // both ids outside the table
        track(5, {-5, 12}),             // a negative id goes to the hash reference
        track(6, {1, 1, 12}),           // two registered observations of one image count twice
        // Indices beyond the int range name no image: neither registered 1
        // nor candidate 10.
        track(7, {1, (std::int64_t{1} << 32) + 10}),
        track(8, {(std::int64_t{1} << 32) + 1, 11}),
    };
}

TEST(CameraInsertionCheapEvidenceTest, HandWorkedTracksInBothSetModes) {
    Round round = handRound();
    const std::vector<FeatureTrack> tracks = handTracks();
    for (const bool bitset : {true, false}) {
        for (const bool verify_dense : {false, true}) {
            round.config.verify_dense_cheap_evidence_image_lookup = verify_dense;
            CheapEvidenceWorkspace w = round.workspace(bitset, bitset);
            const CheapEvidenceContext context = round.context(tracks);
            for (const FeatureTrack& t : tracks) {
                accumulateCheapTrackEvidence(context, t, w);
            }
            const std::vector<CheapEvidenceScore> expected = {
                score(2, 2, 3, 1, 2),  // 10: tracks 0 and 2
                score(1, 2, 3, 1, 2),  // 11: tracks 2 and 3
                score(1, 3, 5, 1, 2),  // 12: tracks 2, 5 and 6
                score(0, 1, 1, 0, 0),  // 70000: track 4
            };
            EXPECT_EQ(w.scores, expected) << "bitset " << bitset << " verify " << verify_dense;
            const std::vector<std::vector<std::size_t>> members = {{1, 2}, {0, 2}, {0, 1}, {}};
            for (std::size_t c = 0; c < members.size(); ++c) {
                EXPECT_TRUE(w.future[c].sameMembership(round.members(members[c], bitset, bitset))) << c;
                EXPECT_EQ(w.future[c].size(), members[c].size()) << c;
            }
        }
    }
}

TEST(CameraInsertionCheapEvidenceTest, ImageBothRegisteredAndCandidateHasBothEffects) {
    Round round;
    round.candidate_images = {3, 4};
    round.registered = {3};
    round.table_size = 8;
    round.build();
    CheapEvidenceWorkspace w = round.workspace(true);
    const std::vector<FeatureTrack> tracks = {track(0, {3, 4})};
    accumulateCheapTrackEvidence(round.context(tracks), tracks[0], w);
    EXPECT_EQ(w.scores, (std::vector<CheapEvidenceScore>{score(0, 1, 1, 1, 1), score(0, 1, 1, 1, 1)}));
}

TEST(CameraInsertionCheapEvidenceTest, VerifiedDenseLookupRejectsATableThatDisagrees) {
    Round round = handRound();
    round.config.verify_dense_cheap_evidence_image_lookup = true;
    const std::vector<FeatureTrack> tracks = {track(0, {7, 10})};
    struct Case {
        const char* name;
        std::size_t slot;
        CheapEvidenceImageSlot value;
    };
    const Case cases[] = {{"registered only in the table", 7, {-1, true}},
                          {"candidate only in the table", 7, {2, false}},
                          {"wrong candidate index", 10, {1, false}}};
    for (const Case& c : cases) {
        Round broken = round;
        broken.table[c.slot] = c.value;
        CheapEvidenceWorkspace w = broken.workspace(true);
        EXPECT_EQ(failedCondition([&] { accumulateCheapTrackEvidence(broken.context(tracks), tracks[0], w); }),
                  "registered == (registered_image_ids.count(image_id) != 0U) && candidate == expected_candidate")
            << c.name;
        // Without verification the table is believed.
        broken.config.verify_dense_cheap_evidence_image_lookup = false;
        EXPECT_EQ(failedCondition([&] { accumulateCheapTrackEvidence(broken.context(tracks), tracks[0], w); }), "")
            << c.name;
    }
}

TEST(CameraInsertionCheapEvidenceTest, TemporalScoresGoToTheTrackMoment) {
    Round round = handRound();
    round.temporal = true;
    // Moments of tracks 0 .. 3: 1, 0, 1, 2 and track 4 has none.
    round.config.temporal_evidence.track_moments = TrackMomentDirectory::dense({1, 0, 1, 2, -1}, 3);
    round.config.temporal_evidence.moment_count = 3;
    CheapEvidenceWorkspace w = round.workspace(true);
    ASSERT_EQ(w.temporal_scores.size(), 4U);
    ASSERT_EQ(w.temporal_scores[0].size(), 3U);
    const std::vector<FeatureTrack> tracks = handTracks();
    const CheapEvidenceContext context = round.context(tracks);
    for (std::size_t i = 0; i < 4; ++i) {
        accumulateCheapTrackEvidence(context, tracks[i], w);
    }
    EXPECT_EQ(w.scores, std::vector<CheapEvidenceScore>(4));
    EXPECT_EQ(w.temporal_scores[0], (std::vector<CheapEvidenceScore>{{}, score(2, 2, 3, 1, 2), {}}));
    EXPECT_EQ(w.temporal_scores[1], (std::vector<CheapEvidenceScore>{{}, score(1, 1, 2, 1, 2), score(0, 1, 1, 0, 0)}));
    EXPECT_TRUE(w.temporal_future[1][1].sameMembership(round.members({0, 2}, true)));
    EXPECT_EQ(w.temporal_future[1][2].size(), 0U);

    // Track 4 has no moment; a track beyond the directory has none either.
    EXPECT_EQ(failedCondition([&] { accumulateCheapTrackEvidence(context, tracks[4], w); }),
              "track_moment >= 0 && track_moment < config.temporal_evidence.moment_count");
    EXPECT_EQ(failedCondition([&] { accumulateCheapTrackEvidence(context, track(5, {1, 10}), w); }),
              "track.track_id < config.temporal_evidence.track_moments.originalIdExtent()");
    // A moment the round does not count.
    Round narrow = round;
    narrow.config.temporal_evidence.moment_count = 2;
    CheapEvidenceWorkspace w2 = narrow.workspace(true);
    EXPECT_EQ(failedCondition([&] { accumulateCheapTrackEvidence(narrow.context(tracks), tracks[3], w2); }),
              "track_moment >= 0 && track_moment < config.temporal_evidence.moment_count");
}

TEST(CameraInsertionCheapEvidenceTest, WorkspacePreparation) {
    Round round;
    round.candidate_images = {1, 2, 3, 4, 5};
    round.temporal = true;
    round.config.temporal_evidence.moment_count = 3;
    round.build();
    CheapEvidenceWorkspace w = round.workspace(true);
    EXPECT_EQ(w.scores.size(), 5U);
    EXPECT_EQ(w.future.size(), 5U);
    EXPECT_GE(w.touched_candidates.capacity(), 5U);
    ASSERT_EQ(w.temporal_scores.size(), 5U);
    for (const std::vector<CheapEvidenceScore>& row : w.temporal_scores) {
        EXPECT_EQ(row, std::vector<CheapEvidenceScore>(3));
    }
    // Reused for a smaller round: surplus rows and moments go, kept ones are
    // zeroed sets again.
    w.temporal_scores[0][0].registered_tracks = 9;
    w.temporal_future[0][0].insert(1, 2);
    prepareCheapEvidenceWorkspace(w, 2, CheapConnectivitySet(2, true, false), 2, true);
    ASSERT_EQ(w.temporal_scores.size(), 2U);
    EXPECT_EQ(w.temporal_scores[1].size(), 2U);
    EXPECT_EQ(w.temporal_future[0][0].size(), 0U);
    EXPECT_EQ(w.scores, std::vector<CheapEvidenceScore>(2));
}

TEST(CameraInsertionCheapEvidenceTest, CountersAndSetsCheckTheirBounds) {
    struct Case {
        std::int32_t destination;
        std::size_t source;
        bool ok;
    };
    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    const Case cases[] = {{0, 5, true},        {max - 5, 5, true}, {max - 5, 6, false},
                          {-1, 0, false},      {max, 0, true},     {0, std::size_t{1} << 40, false}};
    for (const Case& c : cases) {
        std::int32_t counter = c.destination;
        const std::string failure = failedCondition([&] { addCheapEvidenceCount(counter, c.source); });
        EXPECT_EQ(failure.empty(), c.ok) << c.destination << " + " << c.source;
        if (!c.ok) {
            EXPECT_EQ(failure,
                      "destination >= 0 && source <= static_cast<std::size_t>(std::numeric_limits<int>::max() - "
                      "destination)");
            EXPECT_EQ(counter, c.destination);
        } else {
            EXPECT_EQ(counter, c.destination + static_cast<std::int32_t>(c.source));
        }
    }

    CheapConnectivitySet bits(70, true, true);
    bits.insert(65, 1065);
    bits.insert(65, 1065);
    bits.insert(3, 1003);
    EXPECT_EQ(bits.size(), 2U);
    EXPECT_EQ(failedCondition([&] { bits.insert(70, 1070); }), "candidate < candidates_ && candidate / 64U < words_.size()");
    // The mirror catches an image id that does not belong to the bit.
    EXPECT_EQ(failedCondition([&] { bits.insert(3, 2000); }), "present == reference_.contains(image_id)");

    CheapConnectivitySet other(70, true, true);
    other.insert(3, 1003);
    other.insert(64, 1064);
    bits.merge(other);
    EXPECT_EQ(bits.size(), 3U);
    CheapConnectivitySet hashed(70, false, false);
    EXPECT_EQ(failedCondition([&] { bits.merge(hashed); }),
              "bitset_ && other.bitset_ && candidates_ == other.candidates_ && verify_ == other.verify_ && "
              "words_.size() == other.words_.size()");
    EXPECT_EQ(failedCondition([&] { bits.merge(CheapConnectivitySet(71, true, true)); }),
              "bitset_ && other.bitset_ && candidates_ == other.candidates_ && verify_ == other.verify_ && "
              "words_.size() == other.words_.size()");
    hashed.insert(5, 7);
    hashed.insert(6, 7);
    EXPECT_EQ(hashed.size(), 1U);
}

// Candidates 0 .. 9 and registered image 100; track t sees image 100 and
// candidate t, so a workspace's scores show which tracks its worker took.
TEST(CameraInsertionCheapEvidenceTest, WorkersTakeContiguousBlocks) {
    Round round;
    for (std::int32_t i = 0; i < 10; ++i) {
        round.candidate_images.push_back(i);
    }
    round.registered = {100};
    round.table_size = 10;
    round.build();
    std::vector<FeatureTrack> tracks;
    for (std::uint64_t t = 0; t < 10; ++t) {
        tracks.push_back(track(t, {100, static_cast<std::int64_t>(t)}));
    }
    struct Case {
        std::size_t workers;
        std::vector<std::vector<std::size_t>> blocks;  // candidates counted per worker
    };
    const Case cases[] = {
        {4, {{0, 1, 2}, {3, 4, 5}, {6, 7}, {8, 9}}},
        {1, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}},
        {12, {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {}, {}}},
    };
    for (const Case& c : cases) {
        std::vector<CheapEvidenceWorkspace> workspaces(c.workers);
        for (CheapEvidenceWorkspace& w : workspaces) {
            w = round.workspace(true);
            w.active_seconds = -1.0;
        }
        const CheapEvidenceContext context = round.context(tracks);
        for (std::size_t worker = 0; worker < c.workers; ++worker) {
            runCheapEvidenceWorker(context, workspaces, worker);
        }
        for (std::size_t worker = 0; worker < c.workers; ++worker) {
            std::vector<std::size_t> counted;
            for (std::size_t i = 0; i < 10; ++i) {
                if (workspaces[worker].scores[i].registered_tracks == 1) {
                    counted.push_back(i);
                }
            }
            EXPECT_EQ(counted, c.blocks[worker]) << c.workers << " workers, worker " << worker;
            EXPECT_GE(workspaces[worker].active_seconds, 0.0);
        }
        EXPECT_EQ(failedCondition([&] { runCheapEvidenceWorker(context, workspaces, c.workers); }),
                  "worker < cheap_workspaces.size()");
    }

    // Excluded tracks are skipped before they are looked at.
    const std::vector<std::uint8_t> excluded = {0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    std::vector<CheapEvidenceWorkspace> one(1, round.workspace(true));
    runCheapEvidenceWorker(round.context(tracks, CameraInsertionTrackExclusion::denseOriginalIdBytes(excluded)), one, 0);
    EXPECT_EQ(one[0].scores[1], CheapEvidenceScore{});
    EXPECT_EQ(one[0].scores[9], CheapEvidenceScore{});
    EXPECT_EQ(one[0].scores[2], score(0, 1, 1, 0, 0));
}

// The screening of a synthetic scene: cameras 0, 2, 5 registered, the others
// candidates, every third track excluded and every fourth with a point; plain
// and temporal rounds. The merged result is the same for any number of
// workers, to the byte.
TEST(CameraInsertionCheapEvidenceTest, MergedSceneScreeningDoesNotDependOnTheWorkerCount) {
    test_support::SceneOptions options;
    options.seed = 15;
    options.cameras = 10;
    options.points_per_face = 80;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    const std::vector<FeatureTrack> tracks = testing::sceneFeatureTracks(test_support::scenePointTracks(scene, 2));
    ASSERT_GT(tracks.size(), 200U);

    Round round;
    round.registered = {0, 2, 5};
    for (std::int32_t c = 0; c < options.cameras; ++c) {
        if (!round.registered.contains(c)) {
            round.candidate_images.push_back(c);
        }
    }
    for (std::size_t t = 0; t < tracks.size(); t += 4) {
        round.existing_points.insert(static_cast<std::int32_t>(t));
    }
    round.table_size = 4;  // cameras 4 and up are answered by hashing
    round.config.verify_dense_cheap_evidence_image_lookup = true;
    round.build();
    std::vector<std::uint8_t> excluded(tracks.size(), 0);
    for (std::size_t t = 0; t < tracks.size(); t += 3) {
        excluded[t] = 1;
    }
    const auto bytesOf = [](const std::vector<CheapEvidenceScore>& scores) {
        std::vector<unsigned char> bytes(scores.size() * sizeof(CheapEvidenceScore));
        std::memcpy(bytes.data(), scores.data(), bytes.size());
        return bytes;
    };
    // Temporal rounds put track t into moment (t / 2) mod 3.
    std::vector<std::int32_t> moments(tracks.size());
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        moments[t] = static_cast<std::int32_t>((t / 2) % 3);
    }
    CheapEvidenceWorkspace serial;
    for (const bool temporal : {false, true}) {
        round.temporal = temporal;
        round.config.temporal_evidence.track_moments =
            temporal ? TrackMomentDirectory::dense(moments, 3) : TrackMomentDirectory();
        round.config.temporal_evidence.moment_count = temporal ? 3 : 0;
        const CheapEvidenceContext context =
            round.context(tracks, CameraInsertionTrackExclusion::denseOriginalIdBytes(excluded));
        const auto screen = [&](std::size_t workers) {
            std::vector<CheapEvidenceWorkspace> workspaces(workers);
            for (CheapEvidenceWorkspace& w : workspaces) {
                w = round.workspace(true, true);
            }
            runIndexedCandidateJobs(workers, workers,
                                    [&](std::size_t worker) { runCheapEvidenceWorker(context, workspaces, worker); });
            mergeCheapEvidenceWorkspaces(workspaces, round.candidate_images.size(), temporal,
                                         round.config.temporal_evidence.moment_count);
            return workspaces[0];
        };
        const CheapEvidenceWorkspace one = screen(1);
        for (const std::size_t workers : {3U, 8U}) {
            const CheapEvidenceWorkspace merged = screen(workers);
            EXPECT_EQ(bytesOf(merged.scores), bytesOf(one.scores)) << workers << " workers";
            for (std::size_t c = 0; c < one.future.size(); ++c) {
                EXPECT_TRUE(merged.future[c].sameMembership(one.future[c])) << workers << " workers, candidate " << c;
                if (!temporal) {
                    continue;
                }
                EXPECT_EQ(bytesOf(merged.temporal_scores[c]), bytesOf(one.temporal_scores[c])) << workers;
                for (std::size_t m = 0; m < 3; ++m) {
                    EXPECT_TRUE(merged.temporal_future[c][m].sameMembership(one.temporal_future[c][m]))
                        << workers << " workers, candidate " << c << ", moment " << m;
                }
            }
        }
        if (temporal) {
            // The moments split the tracks: their scores add up to what the
            // plain round counted.
            for (std::size_t c = 0; c < serial.scores.size(); ++c) {
                CheapEvidenceScore sum;
                for (const CheapEvidenceScore& m : one.temporal_scores[c]) {
                    sum.existing_point_tracks += m.existing_point_tracks;
                    sum.registered_tracks += m.registered_tracks;
                    sum.registered_observations += m.registered_observations;
                    sum.future_tracks += m.future_tracks;
                    sum.future_observations += m.future_observations;
                }
                EXPECT_EQ(sum, serial.scores[c]) << "candidate " << c;
            }
        } else {
            serial = one;
        }
    }

    // The counts themselves, from the scene's own observations.
    for (std::size_t c = 0; c < round.candidate_images.size(); ++c) {
        const auto image = static_cast<std::uint64_t>(round.candidate_images[c]);
        CheapEvidenceScore expected;
        std::set<std::uint64_t> connected;
        for (const FeatureTrack& t : tracks) {
            if (excluded[t.track_id] != 0U) {
                continue;
            }
            std::int32_t registered = 0;
            bool sees = false;
            std::set<std::uint64_t> others;
            for (const FeatureTrackObservation& o : t.observations) {
                registered += round.registered.contains(static_cast<std::int32_t>(o.image_index)) ? 1 : 0;
                sees = sees || o.image_index == image;
                if (o.image_index != image && !round.registered.contains(static_cast<std::int32_t>(o.image_index))) {
                    others.insert(o.image_index);
                }
            }
            if (!sees || registered == 0) {
                continue;
            }
            expected.registered_tracks += 1;
            expected.registered_observations += registered;
            expected.existing_point_tracks += round.existing_points.contains(static_cast<std::int32_t>(t.track_id));
            if (!others.empty()) {
                expected.future_tracks += 1;
                expected.future_observations += static_cast<std::int32_t>(others.size());
                connected.insert(others.begin(), others.end());
            }
        }
        EXPECT_EQ(serial.scores[c], expected) << "candidate image " << image;
        EXPECT_EQ(serial.future[c].size(), connected.size()) << "candidate image " << image;
        EXPECT_GT(expected.registered_tracks, 0) << "candidate image " << image;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
