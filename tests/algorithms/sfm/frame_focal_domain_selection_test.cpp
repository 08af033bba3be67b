#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/frame_focal_domain_selector.h"
#include "growth_scene.h"
#include "rassert_capture.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;
using testing::StreamCapture;

constexpr std::int32_t kGroup = 5;

// Ten orbit cameras of one frame calibration (principal point in absolute
// pixels, as groups keep it) and one PairwiseMatches per pair of cameras that
// share points.
struct FocalScene {
    testing::GrowthScene g;
    std::vector<FeatureTrack> tracks;
    CovisibilityReport covisibility;
    SfmCalibrationState calibration;
    std::vector<PairwiseMatches> pairs;
    std::vector<std::int32_t> images;
};

FocalScene makeFocalScene() {
    test_support::SceneOptions options;
    options.seed = 3;
    options.cameras = 10;
    options.orbit_arc_degrees = 100.0;
    options.points_per_face = 300;
    options.walls = 3;
    options.outlier_fraction = 0.0;
    // Larger images and aims off the common centre, so that two views pin
    // the focal length.
    options.image_width = 1600;
    options.image_height = 1200;
    options.focal_px = 1500.0;
    options.pixel_noise_sigma = 0.2;
    options.look_at_jitter = 1.5;
    FocalScene s;
    s.g = testing::makeGrowthScene(options);
    for (const FeatureTrack& t : s.g.tracks) {
        if (t.observations.size() >= 2) {
            s.tracks.push_back(t);
        }
    }
    s.covisibility = computeCovisibilityReport(s.tracks, 10, CovisibilityStorage::Dense);
    const test_support::SceneCamera& camera = s.g.scene.cameras[0];
    SfmCalibrationGroup group;
    group.group_id = kGroup;
    group.calibration = {CentralCameraProjection::Frame, camera.width, camera.height, camera.focal_px, camera.cx,
                         camera.cy};
    s.calibration.groups = {group};
    for (std::size_t a = 0; a < 10; ++a) {
        s.images.push_back(static_cast<std::int32_t>(a));
        for (std::size_t b = a + 1; b < 10; ++b) {
            PairwiseMatches pair;
            pair.image_index_a = a;
            pair.image_index_b = b;
            for (const FeatureTrack& t : s.tracks) {
                std::uint64_t ka = 0;
                std::uint64_t kb = 0;
                int seen = 0;
                for (const auto& o : t.observations) {
                    if (o.image_index == a) {
                        ka = o.keypoint_index;
                        ++seen;
                    } else if (o.image_index == b) {
                        kb = o.keypoint_index;
                        ++seen;
                    }
                }
                if (seen == 2) {
                    pair.matches.push_back({ka, kb, 0.0F, {}});
                }
            }
            if (!pair.matches.empty()) {
                s.pairs.push_back(std::move(pair));
            }
        }
    }
    return s;
}

SplitStableFrameFocalDomains select(const FocalScene& s,
                                    const std::vector<PairwiseMatches>& pairs,
                                    std::size_t requested,
                                    std::string* log = nullptr) {
    StreamCapture out(std::cout);
    SplitStableFrameFocalDomains r =
        selectSplitStableFrameFocalDomains(s.images, pairs, s.g.keypoints, s.covisibility, s.calibration, kGroup,
                                           requested, 8);
    if (log != nullptr) {
        *log = out.text();
    }
    return r;
}

TEST(SplitStableFrameFocalDomainSelection, FindsADomainAtTheTrueFocalOfAGeneratedGroup) {
    const FocalScene s = makeFocalScene();
    std::string log;
    const SplitStableFrameFocalDomains r = select(s, s.pairs, 1, &log);
    ASSERT_TRUE(r.success) << r.reason;
    EXPECT_EQ(r.reason, "SPLIT_STABLE_FRAME_DOMAINS_SELECTED");
    ASSERT_EQ(r.domains.size(), 1U);
    ASSERT_EQ(r.seed_pairs.size(), 1U);
    EXPECT_EQ(r.domains[0].size(), 8U);
    EXPECT_TRUE(std::is_sorted(r.domains[0].begin(), r.domains[0].end()));
    ASSERT_EQ(r.evaluations.size(), s.pairs.size());
    int stable = 0;
    for (const FrameFocalPairEvidence& e : r.evaluations) {
        if (e.reason == "ELIGIBLE_SPLIT_STABLE") {
            ++stable;
            // The true focal is exponent 0 of the grid.
            EXPECT_LE(std::abs(e.full_exponent), 1);
            EXPECT_GT(e.inliers, 199);
            EXPECT_GE(e.coverage, 0.125);
        }
    }
    EXPECT_GT(stable, 0);
    EXPECT_NE(log.find("[frame-focal-domain-selector] START images=10 input_pairs=" + std::to_string(s.pairs.size()) +
                       " requested_domains=1 maximum_cameras=8 folds=full_even_odd "
                       "score=essential_singular_defect_margin expansion=seed_plus_two_a_plus_two_b_plus_two_union "
                       "tie_break=geometry_content_identity seed=2391\n"),
              std::string::npos);
    EXPECT_NE(log.find("[frame-focal-domain-identity] input_images=10"), std::string::npos);
    EXPECT_NE(log.find("[frame-focal-domain-selector] RESULT success=1 reason=SPLIT_STABLE_FRAME_DOMAINS_SELECTED "
                       "selected_domains=1 requested_domains=1 eligible_pairs=" +
                       std::to_string(stable) + " input_pairs="),
              std::string::npos);
}

TEST(SplitStableFrameFocalDomainSelection, PairOrientationAndMatchOrderDoNotMatter) {
    const FocalScene s = makeFocalScene();
    // A few pairs are enough to compare.
    const std::vector<PairwiseMatches> some(s.pairs.begin(), s.pairs.begin() + 4);
    std::vector<PairwiseMatches> flipped;
    for (auto it = some.rbegin(); it != some.rend(); ++it) {
        PairwiseMatches p = *it;
        std::swap(p.image_index_a, p.image_index_b);
        for (KeypointMatch& m : p.matches) {
            std::swap(m.keypoint_index_a, m.keypoint_index_b);
        }
        std::reverse(p.matches.begin(), p.matches.end());
        flipped.push_back(std::move(p));
    }
    const SplitStableFrameFocalDomains a = select(s, some, 1);
    const SplitStableFrameFocalDomains b = select(s, flipped, 1);
    ASSERT_EQ(a.evaluations.size(), b.evaluations.size());
    for (std::size_t i = 0; i < a.evaluations.size(); ++i) {
        const FrameFocalPairEvidence& x = a.evaluations[i];
        const FrameFocalPairEvidence& y = b.evaluations[a.evaluations.size() - 1 - i];
        EXPECT_EQ(x.image_a, y.image_b);
        EXPECT_EQ(x.reason, y.reason);
        EXPECT_EQ(x.inliers, y.inliers);
        EXPECT_EQ(x.inlier_ratio, y.inlier_ratio);
        EXPECT_EQ(x.coverage, y.coverage);
        EXPECT_EQ(x.full_exponent, y.full_exponent);
        EXPECT_EQ(x.even_exponent, y.even_exponent);
        EXPECT_EQ(x.odd_exponent, y.odd_exponent);
        EXPECT_EQ(x.margin, y.margin);
    }
}

TEST(SplitStableFrameFocalDomainSelection, VerdictsOfUnusablePairs) {
    const FocalScene s = makeFocalScene();
    const PairwiseMatches& base = s.pairs.front();
    ASSERT_GE(base.matches.size(), 300U);
    struct Case {
        const char* name;
        PairwiseMatches pair;
        const char* reason;
        std::int32_t image_a;
    };
    PairwiseMatches out_of_range = base;
    out_of_range.image_index_a = 2147483648ULL;
    PairwiseMatches not_accepted = base;
    not_accepted.accepted = false;
    PairwiseMatches low_support = base;
    low_support.matches.resize(199);
    PairwiseMatches outside = base;
    outside.image_index_b = 11;
    PairwiseMatches too_few = base;
    too_few.matches.resize(5);
    too_few.effective_support = 500;
    const std::vector<Case> cases = {
        {"id beyond int32", out_of_range, "IMAGE_ID_OUT_OF_RANGE", -1},
        {"not accepted", not_accepted, "PAIR_NOT_ELIGIBLE", 0},
        {"support 199", low_support, "PAIR_NOT_ELIGIBLE", 0},
        {"image outside the group", outside, "PAIR_NOT_ELIGIBLE", 0},
        {"too few correspondences", too_few, "FUNDAMENTAL_ESTIMATION_FAILED", 0},
    };
    std::vector<PairwiseMatches> pairs;
    for (const Case& c : cases) {
        pairs.push_back(c.pair);
    }
    const SplitStableFrameFocalDomains r = select(s, pairs, 1);
    ASSERT_EQ(r.evaluations.size(), cases.size());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.reason, "INSUFFICIENT_SPLIT_STABLE_FRAME_DOMAINS");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(r.evaluations[i].reason, cases[i].reason);
        EXPECT_EQ(r.evaluations[i].image_a, cases[i].image_a);
        EXPECT_EQ(r.evaluations[i].full_exponent, 0);
    }
}

TEST(SplitStableFrameFocalDomainSelection, RefusesAmbiguousImagesAndChecksItsInputs) {
    FocalScene s = makeFocalScene();
    {
        // Image 9 becomes a copy of image 8: the same photograph twice.
        KeypointMap copy = s.g.keypoints;
        copy.dense_coordinates[9] = copy.dense_coordinates[8];
        StreamCapture out(std::cout);
        const SplitStableFrameFocalDomains r = selectSplitStableFrameFocalDomains(
            s.images, s.pairs, copy, s.covisibility, s.calibration, kGroup, 1, 8);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.reason, "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY");
        EXPECT_TRUE(r.evaluations.empty());
        EXPECT_NE(out.text().find("[frame-focal-domain-selector] RESULT success=0 "
                                  "reason=AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY unique_geometry_keys=ambiguous images=10 "
                                  "action=keep_initial_focal elapsed_seconds="),
                  std::string::npos);
    }
    SfmCalibrationState fisheye = s.calibration;
    fisheye.groups[0].calibration.projection = CentralCameraProjection::Equidistant;
    const std::string group_check =
        "group != calibration_state.groups.cend() && group->calibration.projection == CentralCameraProjection::Frame";
    const std::string precondition =
        "requested_domains >= 1U && requested_domains <= 3U && maximum_cameras == 8U && !image_ids.empty() && "
        "covisibility.covisibility_matrix.size() == covisibility.image_count * covisibility.image_count";
    struct Case {
        const char* name;
        std::vector<std::int32_t> images;
        const SfmCalibrationState* calibration;
        std::int32_t group;
        std::size_t requested;
        std::size_t cameras;
        std::string condition;
    };
    const std::vector<Case> cases = {
        {"unknown group", s.images, &s.calibration, 4, 1, 8, group_check},
        {"fisheye group", s.images, &fisheye, kGroup, 1, 8, group_check},
        {"repeated image", {0, 1, 1}, &s.calibration, kGroup, 1, 8, "eligible.size() == image_ids.size()"},
        {"four domains", s.images, &s.calibration, kGroup, 4, 8, precondition},
        {"seven cameras", s.images, &s.calibration, kGroup, 1, 7, precondition},
        {"no images", {}, &s.calibration, kGroup, 1, 8, precondition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamCapture out(std::cout);
        EXPECT_EQ(failedCondition([&] {
                      selectSplitStableFrameFocalDomains(c.images, {}, s.g.keypoints, s.covisibility, *c.calibration,
                                                         c.group, c.requested, c.cameras);
                  }),
                  c.condition);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
