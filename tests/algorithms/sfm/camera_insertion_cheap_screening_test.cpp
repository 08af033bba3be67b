#include "algorithms/sfm/camera_insertion_cheap_screening.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/cheap_evidence_storage.h"
#include "insertion_scene_support.h"
#include "rassert_capture.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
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

std::vector<std::string> linesWith(const std::string& text, const std::string& tag) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(begin, end - begin);
        if (line.rfind(tag, 0) == 0) {
            lines.push_back(line);
        }
        begin = end + 1;
    }
    return lines;
}

// One screening call with its inputs kept alive.
struct Screen {
    std::vector<std::int32_t> candidate_images;  // ascending
    std::unordered_set<std::int32_t> registered;
    std::unordered_set<std::int32_t> existing_points;
    std::vector<FeatureTrack> tracks;
    std::vector<std::uint8_t> excluded;
    CameraInsertionSelectionConfig config;

    CameraInsertionSelectionResult result;
    std::unordered_map<std::int32_t, std::int64_t> candidate_by_image;
    std::string log;

    CheapEvidenceScreening run() {
        result = {};
        candidate_by_image.clear();
        for (std::size_t i = 0; i < candidate_images.size(); ++i) {
            result.candidates.emplace_back().image_id = candidate_images[i];
            candidate_by_image[candidate_images[i]] = static_cast<std::int64_t>(i);
        }
        const CheapEvidenceScreeningInput input{config, candidate_by_image, registered, existing_points, tracks,
                                                CameraInsertionTrackExclusion::denseOriginalIdBytes(excluded)};
        ::testing::internal::CaptureStderr();
        CheapEvidenceScreening screening;
        try {
            screening = screenCheapEvidence(input, result);
        } catch (...) {
            log = ::testing::internal::GetCapturedStderr();
            throw;
        }
        log = ::testing::internal::GetCapturedStderr();
        return screening;
    }

    std::string line(const std::string& tag) const {
        const std::vector<std::string> lines = linesWith(log, tag);
        return lines.size() == 1U ? lines.front() : std::string("missing or repeated: ") + tag;
    }
};

TEST(CheapEvidenceStorageTest, ConnectivityPlanAgainstItsCap) {
    struct Case {
        std::size_t candidates, row_sets, copies;
        std::size_t words_per_row, payload_bytes;
        bool within_cap;
    };
    const Case cases[] = {
        {0, 1, 1, 0, 0, true},
        {0, 5, 9, 0, 0, true},
        {8, 1, 5, 1, 328, true},  // four workers and the serial shadow
        {64, 1, 1, 1, 520, true},
        {65, 3, 2, 2, (2 * 65 * 3 + 1) * 2 * 8, true},
        // The largest candidate counts that fit, and one more.
        {23168, 1, 1, 362, 67097424, true},
        {23169, 1, 1, 363, 0, false},
        {7702, 1, 9, 121, 67100792, true},
        {7703, 1, 9, 121, 0, false},
        {6657, 4, 3, 105, 67103400, true},
        {6658, 4, 3, 105, 0, false},
        // A row alone beyond the cap: refused without any wrapping product.
        {64U * kCheapConnectivityPayloadLimitWords + 1U, 1, 1, kCheapConnectivityPayloadLimitWords + 1U, 0, false},
        {std::size_t{1} << 62, 1000, 1000, std::size_t{1} << 56, 0, false},
    };
    for (const Case& c : cases) {
        const CheapConnectivityPlan plan = planCheapConnectivity(c.candidates, c.row_sets, c.copies);
        EXPECT_EQ(plan.words_per_row, c.words_per_row) << c.candidates;
        EXPECT_EQ(plan.within_cap, c.within_cap) << c.candidates << " " << c.row_sets << " " << c.copies;
        if (c.within_cap) {
            EXPECT_EQ(plan.payload_bytes, c.payload_bytes) << c.candidates;
            EXPECT_LE(plan.payload_bytes, kCheapConnectivityPayloadLimitBytes);
        }
    }
    EXPECT_EQ(failedCondition([] { planCheapConnectivity(4, 0, 1); }), "row_sets > 0 && copies > 0");
    EXPECT_EQ(failedCondition([] { planCheapConnectivity(4, 1, 0); }), "row_sets > 0 && copies > 0");
}

TEST(CheapEvidenceStorageTest, DenseImageTableCoversTheSmallIdsOnly) {
    const std::vector<std::int32_t> candidates = {4, 70000, -3};
    const CheapEvidenceImageTable table = buildCheapEvidenceImageTable(candidates, {2, 4, 65535, 65536, -9});
    EXPECT_EQ(table.maximum_image_id, 70000);
    ASSERT_EQ(table.slots.size(), kCheapImageSlotLimit);
    EXPECT_EQ(table.slots[4].candidate_index, 0);
    EXPECT_TRUE(table.slots[4].registered);
    EXPECT_EQ(table.slots[2].candidate_index, -1);
    EXPECT_TRUE(table.slots[2].registered);
    EXPECT_TRUE(table.slots[65535].registered);
    EXPECT_FALSE(table.slots[3].registered);
    EXPECT_EQ(table.slots[3].candidate_index, -1);

    const CheapEvidenceImageTable small = buildCheapEvidenceImageTable(std::vector<std::int32_t>{0, 6}, {3});
    EXPECT_EQ(small.maximum_image_id, 6);
    EXPECT_EQ(small.slots.size(), 7U);
    EXPECT_EQ(small.slots[6].candidate_index, 1);

    const CheapEvidenceImageTable none = buildCheapEvidenceImageTable({}, {});
    EXPECT_EQ(none.maximum_image_id, -1);
    EXPECT_TRUE(none.slots.empty());
}

// Merging worker workspaces: any counter whose sum passes the int range
// stops the merge, and so do workspaces sized for another candidate count.
TEST(CheapEvidenceStorageTest, WorkspaceMergeChecksSumsAndSizes) {
    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    const CheapConnectivitySet prototype(2, true, false);
    const auto workspaces = [&](bool temporal) {
        std::vector<CheapEvidenceWorkspace> w(3);
        for (CheapEvidenceWorkspace& one : w) {
            prepareCheapEvidenceWorkspace(one, 2, prototype, temporal ? 2 : 0, temporal);
        }
        return w;
    };
    const std::string overflow =
        "destination >= 0 && source <= static_cast<std::size_t>(std::numeric_limits<int>::max() - destination)";
    for (std::size_t field = 0; field < 5; ++field) {
        for (const bool temporal : {false, true}) {
            std::vector<CheapEvidenceWorkspace> w = workspaces(temporal);
            const auto counter = [&](CheapEvidenceWorkspace& one) -> std::int32_t& {
                CheapEvidenceScore& score = temporal ? one.temporal_scores[1][1] : one.scores[1];
                std::int32_t* fields[] = {&score.existing_point_tracks, &score.registered_tracks,
                                          &score.registered_observations, &score.future_tracks,
                                          &score.future_observations};
                return *fields[field];
            };
            // Exactly the maximum over three workspaces merges; one more fails.
            counter(w[0]) = max - 10;
            counter(w[1]) = 4;
            counter(w[2]) = 6;
            std::vector<CheapEvidenceWorkspace> fits = w;
            EXPECT_EQ(failedCondition([&] { mergeCheapEvidenceWorkspaces(fits, 2, temporal, temporal ? 2 : 0); }),
                      "")
                << field;
            EXPECT_EQ(counter(fits[0]), max) << field;
            counter(w[2]) = 7;
            EXPECT_EQ(failedCondition([&] { mergeCheapEvidenceWorkspaces(w, 2, temporal, temporal ? 2 : 0); }),
                      overflow)
                << field << " temporal " << temporal;
        }
    }
    std::vector<CheapEvidenceWorkspace> w = workspaces(false);
    prepareCheapEvidenceWorkspace(w[2], 3, CheapConnectivitySet(3, true, false), 0, false);
    EXPECT_EQ(failedCondition([&] { mergeCheapEvidenceWorkspaces(w, 2, false, 0); }),
              "workspace.scores.size() == candidates && workspace.future.size() == candidates");
    std::vector<CheapEvidenceWorkspace> none;
    EXPECT_EQ(failedCondition([&] { mergeCheapEvidenceWorkspaces(none, 2, false, 0); }), "!cheap_workspaces.empty()");
}

// The log lines of the storage decisions, for the configurations that shape
// them.
TEST(CheapEvidenceScreeningTest, StorageDecisionsAndTheirLogLines) {
    {
        // No candidates: one worker, an empty plan that fits.
        Screen s;
        s.registered = {1};
        s.tracks = {track(0, {1, 1})};
        s.config.bitset_cheap_evidence_connectivity = true;
        s.config.cheap_evidence_workers = 4;
        s.config.total_thread_budget = 4;
        const CheapEvidenceScreening screening = s.run();
        EXPECT_EQ(screening.workers_used, 1U);
        EXPECT_TRUE(screening.connectivity_bitset);
        EXPECT_EQ(s.line("[cheap-evidence-connectivity]"),
                  "[cheap-evidence-connectivity] requested=bitset selected=bitset candidates=0 row_sets=1 "
                  "worker_copies=1 serial_shadow_copies=0 words_per_row=0 payload_limit_bytes=67108864 "
                  "payload_bytes=0 cap_exceeded=0 per_insert_reference_verify=0");
        EXPECT_TRUE(linesWith(s.log, "[cheap-evidence-image-index]").empty());
        EXPECT_EQ(screening.image_lookup_slots, 0U);
    }
    {
        // Dense table with nothing to index.
        Screen s;
        s.config.dense_cheap_evidence_image_lookup = true;
        s.config.verify_dense_cheap_evidence_image_lookup = true;
        EXPECT_EQ(s.run().image_lookup_slots, 0U);
        EXPECT_EQ(s.line("[cheap-evidence-image-index]"),
                  "[cheap-evidence-image-index] policy=dense_prefix_sparse_fallback candidate_images=0 "
                  "registered_images=0 maximum_image_id=-1 slots=0 slot_limit=65536 bytes=0 "
                  "outside_prefix=original_hash per_observation_reference_verify=1");
    }
    {
        // Eight candidates, four workers and the shadow: 328 bytes.
        Screen s;
        s.candidate_images = {10, 11, 12, 13, 14, 15, 16, 100000};
        s.registered = {1, 2};
        for (std::uint64_t t = 0; t < 12; ++t) {
            s.tracks.push_back(track(t, {1, 10 + static_cast<std::int64_t>(t % 7), 100000}));
        }
        s.config.dense_cheap_evidence_image_lookup = true;
        s.config.bitset_cheap_evidence_connectivity = true;
        s.config.verify_bitset_cheap_evidence_connectivity = true;
        s.config.cheap_evidence_workers = 4;
        s.config.total_thread_budget = 6;
        const CheapEvidenceScreening screening = s.run();
        EXPECT_EQ(screening.workers_used, 4U);
        EXPECT_EQ(screening.image_lookup_slots, 65536U);
        EXPECT_EQ(s.line("[cheap-evidence-connectivity]"),
                  "[cheap-evidence-connectivity] requested=bitset selected=bitset candidates=8 row_sets=1 "
                  "worker_copies=4 serial_shadow_copies=1 words_per_row=1 payload_limit_bytes=67108864 "
                  "payload_bytes=328 cap_exceeded=0 per_insert_reference_verify=1");
        EXPECT_EQ(s.line("[cheap-evidence-image-index]"),
                  "[cheap-evidence-image-index] policy=dense_prefix_sparse_fallback candidate_images=8 "
                  "registered_images=2 maximum_image_id=100000 slots=65536 slot_limit=65536 bytes=1048576 "
                  "outside_prefix=original_hash per_observation_reference_verify=0");
        EXPECT_EQ(s.line("[cheap-evidence-serial-shadow]")
                      .rfind("[cheap-evidence-serial-shadow] all_scores_and_memberships=equal candidates=8 "
                             "row_sets=1 parallel_workers=4 seconds=",
                             0),
                  0U)
            << s.log;
        EXPECT_NE(s.line("[cheap-evidence-serial-shadow]").find(" proof_only_timing=1"), std::string::npos);
        const std::string workers = s.line("[cheap-evidence-workers]");
        EXPECT_EQ(workers.rfind("[cheap-evidence-workers] requested=4 effective=4 total_budget=6 tracks=12 "
                                "partition=stable_contiguous merge=checked_integer_sum_bitset_union "
                                "min_active_seconds=",
                                0),
                  0U)
            << workers;
        EXPECT_LE(screening.min_worker_seconds, screening.max_worker_seconds);
        // Candidate 100000 (beyond the table) shares every track with one other.
        EXPECT_EQ(screening.scores[7].registered_tracks, 12);
        EXPECT_EQ(cheapFutureCameras(screening, 7), 7U);
        EXPECT_EQ(failedCondition([&] { cheapFutureCameras(screening, 8); }),
                  "index < cheap_scores.size() && index < future_connected_cameras.size()");
    }
    {
        // Two workers with verification: one shadow copy enters the plan;
        // the worker count is bounded by the tracks.
        Screen s;
        s.candidate_images = {3, 4};
        s.registered = {1};
        s.tracks = {track(0, {1, 3, 4}), track(1, {1, 4})};
        s.config.bitset_cheap_evidence_connectivity = true;
        s.config.verify_bitset_cheap_evidence_connectivity = true;
        s.config.cheap_evidence_workers = 8;
        s.config.total_thread_budget = 8;
        EXPECT_EQ(s.run().workers_used, 2U);
        EXPECT_EQ(s.line("[cheap-evidence-connectivity]"),
                  "[cheap-evidence-connectivity] requested=bitset selected=bitset candidates=2 row_sets=1 "
                  "worker_copies=2 serial_shadow_copies=1 words_per_row=1 payload_limit_bytes=67108864 "
                  "payload_bytes=56 cap_exceeded=0 per_insert_reference_verify=1");
        EXPECT_EQ(linesWith(s.log, "[cheap-evidence-serial-shadow]").size(), 1U);
    }
    {
        // One worker asked for: no workers line, no shadow.
        Screen s;
        s.candidate_images = {3};
        s.registered = {1};
        s.tracks = {track(0, {1, 3})};
        s.config.bitset_cheap_evidence_connectivity = true;
        s.config.verify_bitset_cheap_evidence_connectivity = true;
        s.run();
        EXPECT_TRUE(linesWith(s.log, "[cheap-evidence-workers]").empty());
        EXPECT_TRUE(linesWith(s.log, "[cheap-evidence-serial-shadow]").empty());
    }
}

TEST(CheapEvidenceScreeningTest, ConfigurationContracts) {
    struct Case {
        const char* name;
        void (*adjust)(CameraInsertionSelectionConfig&);
        std::string condition;
    };
    const Case cases[] = {
        {"verify without dense table",
         [](CameraInsertionSelectionConfig& c) { c.verify_dense_cheap_evidence_image_lookup = true; },
         "!config.verify_dense_cheap_evidence_image_lookup || config.dense_cheap_evidence_image_lookup"},
        {"no workers", [](CameraInsertionSelectionConfig& c) { c.cheap_evidence_workers = 0; },
         "config.cheap_evidence_workers >= 1 && config.total_thread_budget >= 1"},
        {"no threads", [](CameraInsertionSelectionConfig& c) { c.total_thread_budget = 0; },
         "config.cheap_evidence_workers >= 1 && config.total_thread_budget >= 1"},
        {"one moment",
         [](CameraInsertionSelectionConfig& c) {
             c.temporal_evidence.track_moments = TrackMomentDirectory::dense({0, 0}, 1);
             c.temporal_evidence.moment_count = 1;
         },
         "temporal.moment_count >= 2 && temporal.moment_count == temporal.track_moments.momentCount()"},
        {"moment count differs",
         [](CameraInsertionSelectionConfig& c) {
             c.temporal_evidence.track_moments = TrackMomentDirectory::dense({0, 1}, 3);
             c.temporal_evidence.moment_count = 2;
         },
         "temporal.moment_count >= 2 && temporal.moment_count == temporal.track_moments.momentCount()"},
    };
    for (const Case& c : cases) {
        Screen s;
        s.candidate_images = {3};
        s.registered = {1};
        s.tracks = {track(0, {1, 3})};
        c.adjust(s.config);
        EXPECT_EQ(failedCondition([&] { s.run(); }), c.condition) << c.name;
    }
}

// Over the cap with several workers and verification: the pass falls back
// to one worker with plain hash sets and gives the scores and set sizes of
// a bitset pass.
TEST(CheapEvidenceScreeningTest, OversizedBitsetPlanFallsBackToOneWorkerWithTheSameResult) {
    Screen s;
    for (std::int32_t i = 0; i < 7703; ++i) {
        s.candidate_images.push_back(100 + i);
    }
    s.registered = {1, 2};
    for (std::uint64_t t = 0; t < 40; ++t) {
        const auto first = static_cast<std::int64_t>(100 + (t * 193) % 7703);
        const auto second = static_cast<std::int64_t>(100 + (t * 37 + 5) % 7703);
        s.tracks.push_back(track(t, {1 + static_cast<std::int64_t>(t % 2), first, second, 7802}));
    }
    s.config.bitset_cheap_evidence_connectivity = true;
    s.config.verify_bitset_cheap_evidence_connectivity = true;
    s.config.cheap_evidence_workers = 8;
    s.config.total_thread_budget = 8;
    const CheapEvidenceScreening fallback = s.run();
    EXPECT_FALSE(fallback.connectivity_bitset);
    EXPECT_EQ(fallback.workers_used, 1U);
    EXPECT_EQ(s.line("[cheap-evidence-connectivity]"),
              "[cheap-evidence-connectivity] requested=bitset selected=hash_reference candidates=7703 row_sets=1 "
              "worker_copies=8 serial_shadow_copies=1 words_per_row=121 payload_limit_bytes=67108864 "
              "payload_bytes=0 cap_exceeded=1 per_insert_reference_verify=1");
    EXPECT_TRUE(linesWith(s.log, "[cheap-evidence-serial-shadow]").empty());
    EXPECT_NE(s.line("[cheap-evidence-workers]").find(" effective=1 "), std::string::npos);

    s.config.verify_bitset_cheap_evidence_connectivity = false;
    s.config.cheap_evidence_workers = 1;
    const CheapEvidenceScreening bitset = s.run();
    ASSERT_TRUE(bitset.connectivity_bitset);
    EXPECT_EQ(fallback.scores, bitset.scores);
    for (std::size_t c = 0; c < bitset.future.size(); ++c) {
        ASSERT_EQ(cheapFutureCameras(fallback, c), cheapFutureCameras(bitset, c)) << c;
    }
}

// Each candidate takes the moment with the most existing-point tracks, then
// registered tracks, then registered observations; ties keep the earlier.
TEST(CheapEvidenceScreeningTest, TemporalModeChoosesEachCandidatesBestMoment) {
    Screen s;
    s.candidate_images = {10, 11, 12, 13};
    s.registered = {1, 2};
    s.tracks = {
        track(0, {1, 10}),         // moment 1
        track(1, {1, 10}),         // moment 2: ties moment 1
        track(2, {1, 11}),         // moment 0
        track(3, {1, 2, 11, 12}),  // moment 2: more observations for 11
        track(4, {1, 12}),         // moment 1, with a point
        track(5, {1, 12}),         // moment 2
        track(6, {2, 13}),         // moment 2, excluded
    };
    s.existing_points = {4};
    s.excluded = {0, 0, 0, 0, 0, 0, 1};
    s.config.temporal_evidence.track_moments = TrackMomentDirectory::dense({1, 2, 0, 2, 1, 2, 2}, 3);
    s.config.temporal_evidence.moment_count = 3;
    s.config.bitset_cheap_evidence_connectivity = true;
    s.config.verify_bitset_cheap_evidence_connectivity = true;
    s.config.cheap_evidence_workers = 3;
    s.config.total_thread_budget = 3;
    const CheapEvidenceScreening screening = s.run();
    EXPECT_NE(s.line("[cheap-evidence-connectivity]").find(" row_sets=4 worker_copies=3 serial_shadow_copies=1 "),
              std::string::npos);
    EXPECT_NE(s.line("[cheap-evidence-serial-shadow]").find(" row_sets=4 parallel_workers=3 "), std::string::npos);
    struct Expected {
        std::int32_t moment;
        CheapEvidenceScore score;
        std::size_t future_cameras;
    };
    const Expected expected[] = {
        {1, {0, 1, 1, 0, 0}, 0},  // moments 1 and 2 tie: the earlier
        {2, {0, 1, 2, 1, 1}, 1},  // equal tracks, more observations
        {1, {1, 1, 1, 0, 0}, 0},  // an existing point outranks two tracks
        {0, {0, 0, 0, 0, 0}, 0},  // only an excluded track: all moments zero
    };
    ASSERT_EQ(screening.scores.size(), 4U);
    for (std::size_t c = 0; c < 4; ++c) {
        EXPECT_EQ(s.result.candidates[c].evidence_moment_id, expected[c].moment) << c;
        EXPECT_EQ(screening.scores[c], expected[c].score) << c;
        EXPECT_EQ(cheapFutureCameras(screening, c), expected[c].future_cameras) << c;
    }
}

// A synthetic scene screened with 1, 3 and 8 workers, verification and the
// serial shadow on, every third track excluded: identical scores, sets and
// moments.
TEST(CheapEvidenceScreeningTest, SceneScreeningIsTheSameForAnyWorkerCount) {
    test_support::SceneOptions options;
    options.seed = 23;
    options.cameras = 10;
    options.points_per_face = 60;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    Screen s;
    s.tracks = testing::sceneFeatureTracks(test_support::scenePointTracks(scene, 2));
    ASSERT_GT(s.tracks.size(), 100U);
    s.registered = {0, 3, 7};
    for (std::int32_t c = 0; c < options.cameras; ++c) {
        if (!s.registered.contains(c)) {
            s.candidate_images.push_back(c);
        }
    }
    std::vector<std::int32_t> moments(s.tracks.size());
    s.excluded.assign(s.tracks.size(), 0);
    for (std::size_t t = 0; t < s.tracks.size(); ++t) {
        moments[t] = static_cast<std::int32_t>((t / 3) % 2);
        if (t % 3 == 0) {
            s.excluded[t] = 1;
        }
        if (t % 4 == 0) {
            s.existing_points.insert(static_cast<std::int32_t>(t));
        }
    }
    s.config.dense_cheap_evidence_image_lookup = true;
    s.config.verify_dense_cheap_evidence_image_lookup = true;
    s.config.bitset_cheap_evidence_connectivity = true;
    s.config.verify_bitset_cheap_evidence_connectivity = true;
    s.config.total_thread_budget = 8;
    for (const bool temporal : {false, true}) {
        s.config.temporal_evidence.track_moments =
            temporal ? TrackMomentDirectory::dense(moments, 2) : TrackMomentDirectory();
        s.config.temporal_evidence.moment_count = temporal ? 2 : 0;
        s.config.cheap_evidence_workers = 1;
        const CheapEvidenceScreening one = s.run();
        const CameraInsertionSelectionResult one_result = s.result;
        bool some_shared = false;
        for (std::size_t c = 0; c < one.scores.size(); ++c) {
            some_shared = some_shared || cheapFutureCameras(one, c) > 0U;
        }
        EXPECT_TRUE(some_shared);
        for (const std::size_t workers : {3U, 8U}) {
            s.config.cheap_evidence_workers = workers;
            const CheapEvidenceScreening many = s.run();
            EXPECT_EQ(many.workers_used, workers);
            EXPECT_EQ(linesWith(s.log, "[cheap-evidence-serial-shadow]").size(), 1U);
            EXPECT_EQ(many.scores, one.scores) << workers << " workers, temporal " << temporal;
            for (std::size_t c = 0; c < one.future.size(); ++c) {
                EXPECT_TRUE(many.future[c].sameMembership(one.future[c])) << workers << " workers, candidate " << c;
                EXPECT_EQ(s.result.candidates[c].evidence_moment_id, one_result.candidates[c].evidence_moment_id);
            }
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
