#include <gtest/gtest.h>

#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/track_builder.h"
#include "base/rassert/rassert.h"
#include "stream_capture.h"
#include "track_test_support.h"

namespace kestrivan::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using testing::conflictedExample;
using testing::idsOf;
using testing::makePair;
using testing::MatchSpec;
using testing::Observations;
using testing::observationsOf;
using testing::StreamCapture;
using testing::withoutTimes;

BridgeFreeRecoveryResult recover(const TrackBuildInput& input, std::string* log = nullptr) {
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    const TrackBuildResult raw = buildTracks(input);
    const std::size_t raw_log = out.text().size();
    BridgeFreeRecoveryResult result = recoverBridgeFreeConflictTracks(input, raw.tracks);
    if (log != nullptr) {
        *log = out.text().substr(raw_log);
    }
    return result;
}

std::array<std::uint64_t, 10> countersOf(const BridgeFreeRecoveryResult& r) {
    return {r.valid_edges,           r.merged_edges,         r.already_connected_edges,
            r.image_conflict_edges,  r.conflict_aware_tracks, r.existing_clean_tracks,
            r.recovered_candidates,  r.recovered_candidate_observations,
            r.selected_tracks,       r.selected_observations};
}

TEST(BridgeFreeRecovery, WorkedExample) {
    std::string log;
    const BridgeFreeRecoveryResult result = recover(conflictedExample(), &log);
    EXPECT_EQ(countersOf(result), (std::array<std::uint64_t, 10>{5, 3, 1, 1, 2, 0, 2, 5, 1, 3}));
    EXPECT_EQ(observationsOf(result.tracks), (std::vector<Observations>{{{0, 0}, {1, 0}, {2, 0}}}));
    EXPECT_EQ(idsOf(result.tracks), std::vector<std::uint64_t>{0});
    EXPECT_EQ(result.tracks[0].evidence, (CorrespondenceEvidence{CorrespondenceEvidenceSource::NaturalMatch, 1.0, 0}));
    EXPECT_EQ(withoutTimes(log),
              "[sfm-track-recovery] policy=bridge_free_conflict_subtracks valid_edges=5 merged_edges=3 "
              "already_connected_edges=1 image_conflict_edges=1 conflict_aware_tracks=2 existing_clean_tracks=0 "
              "recovered_candidates=2 recovered_candidate_observations=5 selected_tracks=1 "
              "selected_observations=3 elapsed_ms=# external_reference_evidence=0 "
              "detected_fiducial_evidence=caller_appended_after_natural_track_policy\n");
}

// Each case chains a keypoint of image 0 into the structure with the
// largest distance, so the raw track is conflicted and the structure
// itself is what the recovery merges first.
TEST(BridgeFreeRecovery, KeepsOnlyComponentsWithoutABridge) {
    struct Case {
        const char* name;
        std::uint64_t images;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> links;  // images joined through their keypoint 0
        int repeat;                                                   // every link listed this often
        std::uint64_t selected;
        std::uint64_t candidates;
    };
    const Case cases[] = {
        {"triangle", 3, {{0, 1}, {0, 2}, {1, 2}}, 1, 1, 1},
        {"path", 3, {{0, 1}, {1, 2}}, 1, 0, 1},
        {"path with every match listed twice", 3, {{0, 1}, {1, 2}}, 2, 0, 1},
        {"cycle of four", 4, {{0, 1}, {1, 2}, {2, 3}, {0, 3}}, 1, 1, 1},
        {"two triangles joined by one edge", 6, {{0, 1}, {0, 2}, {1, 2}, {2, 3}, {3, 4}, {3, 5}, {4, 5}}, 1, 0, 1},
        {"two triangles sharing an image's keypoint", 5, {{0, 1}, {0, 2}, {1, 2}, {2, 3}, {2, 4}, {3, 4}}, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackBuildInput input;
        input.keypoint_counts_per_image.assign(c.images, 1);
        input.keypoint_counts_per_image[0] = 2;
        float distance = 1.0F;
        for (std::uint64_t a = 0; a < c.images; ++a) {
            for (std::uint64_t b = a + 1; b < c.images; ++b) {
                std::vector<MatchSpec> matches;
                for (const auto& link : c.links) {
                    if (link.first == a && link.second == b) {
                        for (int r = 0; r < c.repeat; ++r) {
                            matches.push_back({0, 0, distance});
                        }
                        distance += 1.0F;
                    }
                }
                if (a == 0 && b == c.images - 1U) {
                    matches.push_back({1, 0, 100.0F});
                }
                if (!matches.empty()) {
                    input.fine_matches.push_back(makePair(a, b, matches));
                }
            }
        }
        const BridgeFreeRecoveryResult result = recover(input);
        EXPECT_EQ(result.recovered_candidates, c.candidates);
        EXPECT_EQ(result.recovered_candidate_observations, c.candidates * c.images);
        EXPECT_EQ(result.selected_tracks, c.selected);
        EXPECT_EQ(result.image_conflict_edges, 1U);
        EXPECT_EQ(result.valid_edges, c.links.size() * static_cast<std::size_t>(c.repeat) + 1U);
        if (c.selected == 1U) {
            Observations expected;
            for (std::uint64_t image = 0; image < c.images; ++image) {
                expected.emplace_back(image, 0);
            }
            EXPECT_EQ(observationsOf(result.tracks), std::vector<Observations>{expected});
        }
    }
}

TEST(BridgeFreeRecovery, DuplicateMatchIsOneInducedEdge) {
    TrackBuildInput input = conflictedExample();
    input.fine_matches[0].matches.push_back(input.fine_matches[0].matches[0]);
    const BridgeFreeRecoveryResult result = recover(input);
    EXPECT_EQ(countersOf(result), (std::array<std::uint64_t, 10>{6, 3, 2, 1, 2, 0, 2, 5, 1, 3}));
}

TEST(BridgeFreeRecovery, CleanRawTracksAreNeverCandidates) {
    TrackBuildInput input;
    input.keypoint_counts_per_image = {1, 1, 1, 1};
    input.fine_matches = {makePair(0, 1, {{0, 0, 1.0F}}), makePair(0, 2, {{0, 0, 2.0F}}),
                          makePair(1, 2, {{0, 0, 3.0F}})};
    const BridgeFreeRecoveryResult result = recover(input);
    EXPECT_EQ(result.existing_clean_tracks, 1U);
    EXPECT_EQ(result.recovered_candidates, 0U);
    EXPECT_EQ(result.conflict_aware_tracks, 1U);
    EXPECT_TRUE(result.tracks.empty());
}

TEST(BridgeFreeRecovery, EqualDistancesMergeInImageAndKeypointOrder) {
    // All at one distance: (0,0)-(1,0) comes before (0,1)-(1,0) and wins it;
    // then (0,0)-(2,0) and (1,0)-(2,0) close the triangle.
    TrackBuildInput input;
    input.keypoint_counts_per_image = {2, 1, 1};
    input.fine_matches = {makePair(0, 1, {{1, 0, 7.0F}, {0, 0, 7.0F}}),
                          makePair(0, 2, {{0, 0, 7.0F}, {1, 0, 7.0F}}), makePair(1, 2, {{0, 0, 7.0F}})};
    const BridgeFreeRecoveryResult result = recover(input);
    EXPECT_EQ(observationsOf(result.tracks), (std::vector<Observations>{{{0, 0}, {1, 0}, {2, 0}}}));
    EXPECT_EQ(result.image_conflict_edges, 2U);
}

TEST(BridgeFreeRecovery, BrokenInputInvariants) {
    struct Case {
        const char* name;
        PairwiseMatches pair;
        const char* condition;  // nullptr: no failure
        const char* operands = "";
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"NaN distance", makePair(0, 1, {{0, 0, nan}}), "std::isfinite(static_cast<double>(match.distance))",
         "0 1 0 0 nan"},
        {"infinite distance outside the image",
         makePair(0, 1, {{5, 0, inf}}),
         "std::isfinite(static_cast<double>(match.distance))"},
        {"NaN distance in a pair not accepted", makePair(0, 1, {{0, 0, nan}}, false), nullptr},
        {"same image twice", makePair(1, 1, {{0, 0, 1.0F}}), "pair.image_index_a != pair.image_index_b"},
        {"image outside the list",
         makePair(0, 3, {{0, 0, 1.0F}}),
         "pair.image_index_a < image_count && pair.image_index_b < image_count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackBuildInput input;
        input.keypoint_counts_per_image = {1, 1, 1};
        input.fine_matches = {c.pair};
        StreamCapture out(std::cout);
        if (c.condition == nullptr) {
            EXPECT_NO_THROW(recoverBridgeFreeConflictTracks(input, {}));
            continue;
        }
        try {
            recoverBridgeFreeConflictTracks(input, {});
            ADD_FAILURE() << "no error";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), c.condition);
            EXPECT_EQ(error.function(), "recoverBridgeFreeConflictTracks");
            if (*c.operands != '\0') {
                EXPECT_EQ(error.message(), c.operands);
            }
        }
    }
}

TEST(IsConnectedWithoutBridge, Graphs) {
    using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        const char* name;
        std::uint64_t vertices;
        Edges edges;
        bool expected;
    };
    const Case cases[] = {
        {"one vertex", 1, {}, true},
        {"one edge", 2, {{0, 1}}, false},
        {"two parallel edges", 2, {{0, 1}, {1, 0}}, true},
        {"triangle", 3, {{0, 1}, {1, 2}, {2, 0}}, true},
        {"path", 4, {{0, 1}, {1, 2}, {2, 3}}, false},
        {"cycle of four", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, true},
        {"cycle of four with a chord", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 2}}, true},
        {"two triangles and a bridge", 6, {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {2, 3}}, false},
        {"bridge found deep in the search", 6, {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}, {4, 5}, {5, 3}}, false},
        {"two triangles, no link", 6, {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}}, false},
        {"bow tie (cut vertex, no bridge)", 5, {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}, {4, 2}}, true},
        {"isolated vertex", 4, {{0, 1}, {1, 2}, {2, 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isConnectedWithoutBridge(c.vertices, c.edges), c.expected);
    }
    for (const Edges& bad : {Edges{{1, 1}}, Edges{{0, 3}}}) {
        try {
            isConnectedWithoutBridge(3, bad);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), "first < vertex_count && second < vertex_count && first != second");
        }
    }
}

TEST(ConflictAwareUnionFind, RefusesImageConflictsAndLetsTheLargerComponentWin) {
    ConflictAwareUnionFind uf;
    EXPECT_EQ(uf.add(100, 0), 0U);
    EXPECT_EQ(uf.add(200, 1), 1U);
    EXPECT_EQ(uf.add(300, 2), 2U);
    EXPECT_EQ(uf.add(200, 7), 1U);  // existing: the image is ignored
    EXPECT_EQ(uf.images[1], std::vector<std::uint64_t>{1});

    // Equal sizes: the smaller local index wins, whichever comes first.
    EXPECT_EQ(uf.unite(1, 0), UniteOutcome::Merged);
    EXPECT_EQ(uf.parent[1], 0U);
    EXPECT_EQ(uf.unite(0, 1), UniteOutcome::AlreadyConnected);
    // Larger wins even with the larger index; lists merge ascending.
    EXPECT_EQ(uf.add(400, 5), 3U);
    EXPECT_EQ(uf.add(500, 4), 4U);
    EXPECT_EQ(uf.unite(4, 3), UniteOutcome::Merged);
    EXPECT_EQ(uf.unite(2, 4), UniteOutcome::Merged);
    EXPECT_EQ(uf.find(2), 3U);
    EXPECT_EQ(uf.images[3], (std::vector<std::uint64_t>{2, 4, 5}));
    EXPECT_TRUE(uf.images[2].empty());
    EXPECT_EQ(uf.size[3], 3U);

    // {0, 1} and {2, 4, 5} share no image and merge; a further node of
    // image 4 is refused and changes nothing.
    EXPECT_EQ(uf.unite(0, 2), UniteOutcome::Merged);
    EXPECT_EQ(uf.find(0), 3U);
    EXPECT_EQ(uf.images[3], (std::vector<std::uint64_t>{0, 1, 2, 4, 5}));
    EXPECT_EQ(uf.add(600, 4), 5U);
    EXPECT_EQ(uf.unite(5, 1), UniteOutcome::ImageConflict);
    EXPECT_EQ(uf.find(5), 5U);
    EXPECT_EQ(uf.size[3], 5U);
    EXPECT_EQ(uf.images[5], std::vector<std::uint64_t>{4});

    EXPECT_THROW(uf.find(6), RuntimeAssertError);
}

TEST(RecoveredTrackLess, OrdersByFirstObservationThenLengthThenList) {
    const auto track = [](Observations observations) {
        FeatureTrack t;
        for (const auto& [image, keypoint] : observations) {
            t.observations.push_back({image, keypoint});
        }
        return t;
    };
    struct Case {
        const char* name;
        Observations first;
        Observations second;
        bool less;
    };
    const Case cases[] = {
        {"smaller first image", {{0, 9}, {5, 0}}, {{1, 0}, {2, 0}}, true},
        {"smaller first keypoint", {{1, 0}, {5, 0}}, {{1, 2}, {2, 0}}, true},
        {"fewer observations", {{1, 0}, {5, 0}}, {{1, 0}, {2, 0}, {3, 0}}, true},
        {"same length, list order", {{1, 0}, {2, 0}, {4, 0}}, {{1, 0}, {2, 0}, {3, 0}}, false},
        {"identical", {{1, 0}, {2, 0}}, {{1, 0}, {2, 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recoveredTrackLess(track(c.first), track(c.second)), c.less);
        if (c.first != c.second) {
            EXPECT_EQ(recoveredTrackLess(track(c.second), track(c.first)), !c.less);
        }
    }
    EXPECT_THROW(recoveredTrackLess(track({}), track({{0, 0}})), RuntimeAssertError);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
