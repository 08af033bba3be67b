#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/seed_pair_scorer.h"
#include "growth_scene.h"
#include "rassert_capture.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;
using testing::StreamCapture;
using Sizes = std::vector<std::pair<std::size_t, std::size_t>>;

FeatureTrack trackOf(std::uint64_t id,
                     const std::vector<std::pair<std::uint64_t, std::uint64_t>>& observations,
                     std::uint64_t fiducial_group = 0) {
    FeatureTrack t;
    t.track_id = id;
    for (const auto& [image, keypoint] : observations) {
        t.observations.push_back({image, keypoint});
    }
    if (fiducial_group != 0) {
        t.evidence = {CorrespondenceEvidenceSource::FiducialGeometry, 1.0, fiducial_group};
    }
    return t;
}

// Keypoint k of every image sits at (10 + 7k mod 300, 10 + 5k mod 200), and
// image 1 is shifted by `shift` pixels.
SeedCoordinateView::Rows gridRows(std::size_t images, std::size_t keypoints, double shift) {
    SeedCoordinateView::Rows rows(images);
    for (std::size_t i = 0; i < images; ++i) {
        for (std::size_t k = 0; k < keypoints; ++k) {
            const double dx = i == 1 ? shift : 0.0;
            rows[i].push_back({10.0 + static_cast<double>((7 * k) % 300) + dx, 10.0 + static_cast<double>((5 * k) % 200)});
        }
    }
    return rows;
}

const SeedPairCandidate& candidate(const SeedPairScoreResult& r, std::size_t a, std::size_t b) {
    const auto it = std::find_if(r.candidates.begin(), r.candidates.end(),
                                 [&](const SeedPairCandidate& c) { return c.img_a == a && c.img_b == b; });
    EXPECT_NE(it, r.candidates.end());
    return *it;
}

SeedPairScoreResult score(const std::vector<FeatureTrack>& tracks,
                          std::size_t images,
                          const SeedCoordinateView::Rows& rows,
                          const Sizes& sizes,
                          const SeedPairScorerConfig& config = {}) {
    const CovisibilityReport covisibility = computeCovisibilityReport(tracks, images, CovisibilityStorage::Dense);
    return scoreSeedPairs(tracks, covisibility, images, rows, sizes, config);
}

TEST(SeedPairScorer, RejectionsOfWeakPairs) {
    struct Case {
        const char* name;
        int triple_tracks;       // tracks over images 0, 1, 2
        int pair_tracks;         // tracks over images 0, 1 only
        int fiducial_groups;     // extra fiducial pair tracks of distinct markers
        std::size_t min_covis;
        std::vector<SeedPairRejectReason> expected;
    };
    using R = SeedPairRejectReason;
    const std::vector<Case> cases = {
        {"nine shared tracks", 9, 0, 0, 0, {R::TooFewSharedTracks}},
        {"ten shared tracks", 10, 0, 0, 0, {}},
        {"two long tracks", 2, 10, 0, 0, {R::TooFewLen3Tracks}},
        {"two long tracks, four fiducial groups", 2, 10, 4, 0, {}},
        {"two long tracks, three fiducial groups", 2, 10, 3, 0, {R::TooFewLen3Tracks}},
        {"no third image covisible", 0, 12, 0, 1, {R::TooFewLen3Tracks, R::LowCovisibilitySupport}},
        {"everything short", 1, 1, 0, 2, {R::TooFewSharedTracks, R::TooFewLen3Tracks, R::LowCovisibilitySupport}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FeatureTrack> tracks;
        std::uint64_t k = 0;
        for (int t = 0; t < c.triple_tracks; ++t, ++k) {
            tracks.push_back(trackOf(k, {{0, k}, {1, k}, {2, k}}));
        }
        for (int t = 0; t < c.pair_tracks; ++t, ++k) {
            tracks.push_back(trackOf(k, {{0, k}, {1, k}}));
        }
        for (int g = 1; g <= c.fiducial_groups; ++g, ++k) {
            tracks.push_back(trackOf(k, {{0, k}, {1, k}}, static_cast<std::uint64_t>(g)));
        }
        SeedPairScorerConfig config;
        config.min_covis = c.min_covis;
        StreamCapture out(std::cout);
        const SeedPairScoreResult r = score(tracks, 3, gridRows(3, 64, 30.0), Sizes(3, {320, 240}), config);
        EXPECT_EQ(candidate(r, 0, 1).reject_reasons, c.expected);
        EXPECT_EQ(candidate(r, 0, 1).fiducial_groups, static_cast<std::size_t>(c.fiducial_groups));
    }
}

TEST(SeedPairScorer, RankingTiesSelectionAndConcerns) {
    // Two identical pairs (0, 1) and (2, 3) tie on score and rank by image.
    std::vector<FeatureTrack> tracks;
    for (std::uint64_t k = 0; k < 20; ++k) {
        tracks.push_back(trackOf(k, {{0, k}, {1, k}}));
        tracks.push_back(trackOf(100 + k, {{2, k}, {3, k}}));
    }
    StreamCapture out(std::cout);
    const SeedPairScoreResult r = score(tracks, 4, gridRows(4, 20, 0.0), Sizes(4, {320, 240}));
    ASSERT_EQ(r.candidates.size(), 6U);
    EXPECT_EQ(r.rejected, 6U);  // no pair has long tracks
    EXPECT_EQ(r.candidates[0].score, r.candidates[1].score);
    EXPECT_EQ(std::make_pair(r.candidates[0].img_a, r.candidates[0].img_b), std::make_pair(0UL, 1UL));
    EXPECT_EQ(std::make_pair(r.candidates[1].img_a, r.candidates[1].img_b), std::make_pair(2UL, 3UL));
    // With every pair rejected the best one is still selected and judged.
    EXPECT_EQ(r.candidates[0].concerns,
              (std::vector<SeedPairConcern>{SeedPairConcern::LowRedundancy, SeedPairConcern::LowSpatialCoverage,
                                           SeedPairConcern::LowNetworkSupport}));
    EXPECT_TRUE(r.candidates[1].concerns.empty());
    // Pairs sharing nothing score 0.
    EXPECT_EQ(candidate(r, 0, 2).support_score, 0.0);
    EXPECT_EQ(candidate(r, 0, 2).score, 0.0);
    const std::string text = out.text();
    EXPECT_NE(text.find("[sfm-seedscorer] selected_pair img_a=0 img_b=1 score="), std::string::npos);
    EXPECT_NE(text.find("[sfm-seedscorer] WARNING selected_seed_pair_concern=LOW_REDUNDANCY img_a=0 img_b=1 "
                        "vorlan_ref=\"Vorlan00 §10/§11: quality control and network design; weak geometry, low "
                        "redundancy, and poor overlap can make gross errors undetectable\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("[sfm-seedscorer] total_candidates=6 rejected=6 top5: (0,1 s=20 l3=0 l4=0 cs=0 cov="),
              std::string::npos);
    EXPECT_NE(text.find(" rej=TOO_FEW_LEN3_TRACKS) "), std::string::npos);
}

TEST(SeedPairScorer, WithoutImageSizesTheCoordinateTermsStayAtTheirFloors) {
    std::vector<FeatureTrack> tracks;
    for (std::uint64_t k = 0; k < 30; ++k) {
        tracks.push_back(trackOf(k, {{0, k}, {1, k}, {2, k}}));
    }
    for (const Sizes& sizes : {Sizes{}, Sizes(2, {320, 240})}) {
        StreamCapture out(std::cout);
        const SeedPairScoreResult r = score(tracks, 3, gridRows(3, 30, 40.0), sizes);
        const SeedPairCandidate& c = candidate(r, 0, 1);
        EXPECT_EQ(c.median_disparity_px, 0.0);
        EXPECT_EQ(c.disp_ratio, 0.0);
        EXPECT_EQ(c.grid_cov_a, 0.0);
        EXPECT_EQ(c.area_cov_b, 0.0);
        EXPECT_EQ(c.coverage_score, 0.25);
        EXPECT_EQ(c.baseline_proxy_score, 0.2);
        const SeedPairCandidate& selected = r.candidates.front();
        EXPECT_NE(std::find(selected.concerns.begin(), selected.concerns.end(), SeedPairConcern::LowSpatialCoverage),
                  selected.concerns.end());
        EXPECT_EQ(std::find(selected.concerns.begin(), selected.concerns.end(), SeedPairConcern::LowParallaxProxy),
                  selected.concerns.end());
    }
}

TEST(SeedPairScorer, DisparityMedianTakesTheUpperMiddleAndCoverageCountsCells) {
    // Four correspondences moving 1, 2, 3 and 4 pixels; the keypoints sit in
    // the four corners of a 400 x 400 image, the last exactly on the corner.
    SeedCoordinateView::Rows rows(2);
    rows[0] = {{10, 10}, {390, 10}, {10, 390}, {400, 400}};
    rows[1] = {{11, 10}, {392, 10}, {13, 390}, {404, 400}};
    std::vector<FeatureTrack> tracks;
    for (std::uint64_t k = 0; k < 4; ++k) {
        tracks.push_back(trackOf(k, {{0, k}, {1, k}}));
    }
    StreamCapture out(std::cout);
    const SeedPairScoreResult r = score(tracks, 2, rows, Sizes(2, {400, 400}));
    const SeedPairCandidate& c = r.candidates.at(0);
    EXPECT_EQ(c.median_disparity_px, 3.0);
    EXPECT_EQ(c.grid_cov_a, 4 * 0.0625);
    EXPECT_NEAR(c.area_cov_a, 390.0 * 390.0 / 160000.0, 1e-12);
    EXPECT_NEAR(c.disp_ratio, 3.0 / std::sqrt(2.0 * 400.0 * 400.0), 1e-15);
    EXPECT_TRUE(c.low_parallax);

    EXPECT_EQ(seedPairGridCell(400, 400, 400.0, 400.0), 15);
    EXPECT_EQ(seedPairGridCell(400, 400, -5.0, 399.0), 12);
    EXPECT_EQ(seedPairGridCell(0, 400, 100.0, 100.0), 0);
    EXPECT_EQ(seedPairLogScore(0.0, 10.0), 0.0);
    EXPECT_EQ(seedPairLogScore(5000.0, 3000.0), 1.0);
    EXPECT_EQ(seedPairLogScore(3.0, 0.5), 1.0);  // b below 1 counts as 1
    EXPECT_NEAR(seedPairLogScore(1.0, 3.0), 0.5, 1e-15);
}

TEST(SeedPairScorer, FewerThanTwoImagesGiveNoCandidates) {
    StreamCapture out(std::cout);
    const SeedPairScoreResult r = score({}, 1, gridRows(1, 1, 0.0), Sizes(1, {10, 10}));
    EXPECT_TRUE(r.candidates.empty());
    EXPECT_EQ(out.text().find("selected_pair"), std::string::npos);
    EXPECT_NE(out.text().find("[sfm-seedscorer] total_candidates=0 rejected=0 top5: \n"), std::string::npos);
}

TEST(SeedPairScorer, BrokenInputsFailTheirChecks) {
    const std::vector<FeatureTrack> good = {trackOf(0, {{0, 0}, {1, 0}})};
    const CovisibilityReport covisibility = computeCovisibilityReport(good, 2, CovisibilityStorage::Dense);
    const SeedCoordinateView::Rows rows = gridRows(2, 2, 0.0);
    FeatureTrack bad_evidence = good[0];
    bad_evidence.evidence.weight = 2.0;
    struct Case {
        const char* name;
        std::vector<FeatureTrack> tracks;
        std::size_t images;
        const char* condition;
    };
    const std::vector<Case> cases = {
        {"matrix smaller than n^2", good, 3, "covisibility.covisibility_matrix.size() >= mat_size"},
        {"empty track", {trackOf(0, {})}, 2, "len > 0"},
        {"invalid evidence", {bad_evidence}, 2, "validCorrespondenceEvidence(track.evidence)"},
        {"image out of range", {trackOf(0, {{0, 0}, {2, 0}})}, 2, "img_b < image_count"},
        {"one image twice", {trackOf(0, {{1, 0}, {1, 1}})}, 2, "img_a != img_b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamCapture out(std::cout);
        EXPECT_EQ(failedCondition([&] {
                      scoreSeedPairs(c.tracks, covisibility, c.images, rows, Sizes(c.images, {10, 10}), {});
                  }),
                  c.condition);
    }
}

TEST(SeedCoordinateView, DenseAndSparseLookups) {
    const SeedCoordinateView::Rows none;
    EXPECT_EQ(SeedCoordinateView(none).imageCount(), 0U);
    EXPECT_FALSE(SeedCoordinateView(none).coordinate(0, 0));

    const SeedCoordinateView::Rows rows = {{{1, 2}, {3, 4}}, {}};
    const SeedCoordinateView dense(rows);
    EXPECT_EQ(dense.coordinate(0, 1), (KeypointPixel{3, 4}));
    EXPECT_FALSE(dense.coordinate(0, 2));
    EXPECT_FALSE(dense.coordinate(1, 0));
    EXPECT_FALSE(dense.coordinate(2, 0));

    KeypointMap map;
    map.map[0][3] = {5, 6};
    map.dense_coordinates = {{}, {{7, 8}}};
    map.source_row_extents = {5, 1};
    const SeedCoordinateView sparse(map, 2);
    EXPECT_EQ(sparse.coordinate(0, 3), (KeypointPixel{5, 6}));
    EXPECT_EQ(sparse.coordinate(1, 0), (KeypointPixel{7, 8}));
    EXPECT_FALSE(sparse.coordinate(0, 5));  // at the extent
    const auto missing = sparse.coordinate(0, 4);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(std::isnan((*missing)[0]) && std::isnan((*missing)[1]));

    EXPECT_EQ(failedCondition([&] { SeedCoordinateView short_extents(map, 3); }),
              "sparse.source_row_extents.size()==imageCount");
}

// The generated orbit scene plus a near duplicate of camera 0 (image 6: the
// same keypoints moved by a fraction of a pixel). The duplicate pair shares
// the most tracks, but a pair with real parallax and keypoints spread over
// both images must rank first.
TEST(SeedPairScorer, PrefersAWideBaselineWellSpreadPairOfAGeneratedScene) {
    test_support::SceneOptions options;
    options.seed = 7;
    options.cameras = 6;
    options.orbit_arc_degrees = 150.0;
    options.points_per_face = 150;
    testing::GrowthScene g = testing::makeGrowthScene(options);
    SeedCoordinateView::Rows rows = g.keypoints.dense_coordinates;
    rows.push_back(rows[0]);
    for (KeypointPixel& p : rows.back()) {
        p[0] += 0.3;
    }
    std::vector<FeatureTrack> tracks;
    for (FeatureTrack track : g.tracks) {
        for (const FeatureTrackObservation o : track.observations) {
            if (o.image_index == 0) {
                track.observations.push_back({6, o.keypoint_index});
                break;
            }
        }
        if (track.observations.size() >= 2) {
            tracks.push_back(track);
        }
    }
    const Sizes sizes(7, {static_cast<std::size_t>(options.image_width), static_cast<std::size_t>(options.image_height)});
    StreamCapture out(std::cout);
    const SeedPairScoreResult r = score(tracks, 7, rows, sizes);
    const SeedPairCandidate& duplicate = candidate(r, 0, 6);
    const SeedPairCandidate& best = r.candidates.front();
    EXPECT_TRUE(best.reject_reasons.empty());
    EXPECT_FALSE(best.img_a == 0 && best.img_b == 6);
    EXPECT_GT(duplicate.shared, best.shared);
    EXPECT_TRUE(duplicate.low_parallax);
    EXPECT_GT(best.disp_ratio, 4.0 * 0.02);
    EXPECT_GE(std::min(best.grid_cov_a, best.grid_cov_b), 0.5);
    EXPECT_GT(best.score, 2.0 * duplicate.score);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
