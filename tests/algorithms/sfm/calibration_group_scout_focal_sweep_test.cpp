#include "algorithms/sfm/calibration_group_scout_focal_sweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/calibration_group_scout_shadow_domain.h"
#include "algorithms/sfm/calibration_group_scout_stages.h"
#include "algorithms/sfm/fisheye_scout_scene.h"
#include "algorithms/sfm/rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;
using testing::FisheyeScoutScene;

// ---- Ranking, blocks and consensus -------------------------------------------

FocalSweepCandidate rankedCandidate(std::int32_t id, std::int32_t exponent, std::int32_t cameras, std::int32_t reliable,
                                    double p95, std::int32_t points) {
    FocalSweepCandidate c;
    c.candidate_id = id;
    c.exponent = exponent;
    c.cameras = cameras;
    c.reliable_points_20px = reliable;
    c.p95_px = p95;
    c.points = points;
    return c;
}

TEST(OwnerFocalSweepRanking, KeysInOrder) {
    struct Case {
        const char* name;
        FocalSweepCandidate challenger;
        FocalSweepCandidate best;
        bool better;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"more cameras", rankedCandidate(5, 0, 6, 1, 9.0, 1), rankedCandidate(1, 0, 5, 90, 1.0, 90), true},
        {"more reliable points", rankedCandidate(5, 0, 6, 11, 9.0, 1), rankedCandidate(1, 0, 6, 10, 1.0, 90), true},
        {"lower p95", rankedCandidate(5, 0, 6, 10, 1.0, 1), rankedCandidate(1, 0, 6, 10, 2.0, 90), true},
        {"missing p95 loses to a finite one", rankedCandidate(5, 0, 6, 10, -1.0, 90),
         rankedCandidate(1, 0, 6, 10, 50.0, 1), false},
        {"NaN p95 loses to a finite one", rankedCandidate(5, 0, 6, 10, nan, 90), rankedCandidate(1, 0, 6, 10, 50.0, 1),
         false},
        {"more points", rankedCandidate(5, 3, 6, 10, 1.0, 91), rankedCandidate(1, 0, 6, 10, 1.0, 90), true},
        {"smaller |exponent|: 1 beats -2", rankedCandidate(5, 1, 6, 10, 1.0, 90), rankedCandidate(1, -2, 6, 10, 1.0, 90),
         true},
        {"smaller id", rankedCandidate(1, 1, 6, 10, 1.0, 90), rankedCandidate(5, -1, 6, 10, 1.0, 90), true},
        {"full tie keeps the earlier", rankedCandidate(3, 1, 6, 10, 1.0, 90), rankedCandidate(3, 1, 6, 10, 1.0, 90),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(focalSweepCandidateBetter(c.challenger, c.best), c.better) << c.name;
    }
}

TEST(OwnerFocalSweepRanking, StaticBlocksAreContiguous) {
    using Block = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(staticIndexBlock(10, 3, 0), (Block{0, 4}));
    EXPECT_EQ(staticIndexBlock(10, 3, 1), (Block{4, 3}));
    EXPECT_EQ(staticIndexBlock(10, 3, 2), (Block{7, 3}));
    EXPECT_EQ(staticIndexBlock(13, 13, 12), (Block{12, 1}));
    EXPECT_EQ(ownerFocalSweepExponents(false).size(), 10U);
    EXPECT_EQ(ownerFocalSweepExponents(true).front(), -8);
    EXPECT_EQ(ownerFocalSweepExponents(true).back(), 4);
}

// A domain result whose selected candidate has the given exponent; a
// negative domain size marks a sweep without viable candidate.
CalibrationOwnerFocalSweepResult domainResult(std::int32_t exponent, bool viable = true, bool accepted = false) {
    CalibrationOwnerFocalSweepResult result;
    result.attempted = true;
    result.accepted = accepted;
    FocalSweepCandidate c = rankedCandidate(4, exponent, 8, 100, 1.0, 300);
    c.domain_cameras = 8;
    c.seed_success = true;
    c.median_px = 0.5;
    result.candidates = {c};
    result.selected_candidate_id = viable ? 4 : -1;
    return result;
}

TEST(FrameFocalConsensus, MajorityOfThreeDomains) {
    struct Case {
        std::vector<std::int32_t> exponents;
        bool accepted;
        std::string reason;
        std::int32_t selected_exponent;
        std::uint64_t representative;
        std::int32_t span;
        bool boundary;
    };
    const std::vector<Case> cases = {
        {{2, 2, -1}, true, "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_ACCEPTED", 2, 0, 3, false},
        {{-3, 1, 1}, true, "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_ACCEPTED", 1, 1, 4, false},
        {{-8, -8, 0}, true, "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_BOUNDARY_ACCEPTED", -8, 0, 8, true},
        {{0, 4, 4}, true, "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_BOUNDARY_ACCEPTED", 4, 1, 4, true},
        {{0, 0, 3}, false, "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_INITIAL_NO_CHANGE", 0, 0, 3, false},
        {{-2, 0, 2}, false, "FRAME_FOCAL_THREE_DOMAIN_ALL_DIFFERENT_KEEP_INITIAL", 0, 0, 4, false},
        {{3, 3, 3}, true, "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_ACCEPTED", 3, 0, 0, false},
    };
    for (const Case& c : cases) {
        const std::vector<CalibrationOwnerFocalSweepResult> results = {
            domainResult(c.exponents[0]), domainResult(c.exponents[1]), domainResult(c.exponents[2])};
        const FrameFocalSweepConsensus consensus = selectFrameFocalSweepConsensus(results.data(), 3);
        const std::string name = std::to_string(c.exponents[0]) + "," + std::to_string(c.exponents[1]) + "," +
                                 std::to_string(c.exponents[2]);
        EXPECT_EQ(consensus.accepted, c.accepted) << name;
        EXPECT_EQ(consensus.reason, c.reason) << name;
        EXPECT_EQ(consensus.eligible_domains, 3U) << name;
        EXPECT_EQ(consensus.exponent_span, c.span) << name;
        EXPECT_EQ(consensus.selected_boundary, c.boundary) << name;
        if (c.reason != "FRAME_FOCAL_THREE_DOMAIN_ALL_DIFFERENT_KEEP_INITIAL") {
            EXPECT_EQ(consensus.selected_exponent, c.selected_exponent) << name;
            EXPECT_EQ(consensus.representative, c.representative) << name;
            EXPECT_DOUBLE_EQ(consensus.selected_scale, std::pow(1.1, c.selected_exponent)) << name;
        } else {
            EXPECT_EQ(consensus.selected_scale, 1.0) << name;
        }
    }
}

TEST(FrameFocalConsensus, IncompleteSingleAndUnsupportedCounts) {
    const std::vector<CalibrationOwnerFocalSweepResult> one_missing = {domainResult(2), domainResult(2, false),
                                                                        domainResult(2)};
    const FrameFocalSweepConsensus incomplete = selectFrameFocalSweepConsensus(one_missing.data(), 3);
    EXPECT_EQ(incomplete.reason, "FRAME_FOCAL_THREE_DOMAIN_INCOMPLETE");
    EXPECT_EQ(incomplete.eligible_domains, 2U);
    EXPECT_FALSE(incomplete.accepted);

    CalibrationOwnerFocalSweepResult partial = domainResult(2);
    partial.candidates[0].cameras = 7;  // 7 of 8 domain images
    const std::vector<CalibrationOwnerFocalSweepResult> with_partial = {domainResult(2), partial, domainResult(2)};
    EXPECT_EQ(selectFrameFocalSweepConsensus(with_partial.data(), 3).reason, "FRAME_FOCAL_THREE_DOMAIN_INCOMPLETE");

    EXPECT_EQ(selectFrameFocalSweepConsensus(one_missing.data(), 2).reason, "FRAME_FOCAL_UNSUPPORTED_DOMAIN_COUNT");

    struct Single {
        CalibrationOwnerFocalSweepResult result;
        bool accepted;
        std::string reason;
    };
    const std::vector<Single> singles = {
        {domainResult(0, true, true), false, "FRAME_FOCAL_SINGLE_DOMAIN_IDENTITY_NO_CHANGE"},
        {domainResult(2, true, true), true, "FRAME_FOCAL_SINGLE_DOMAIN_ACCEPTED"},
        {domainResult(2, true, false), false, "FRAME_FOCAL_SINGLE_DOMAIN_REJECTED"},
    };
    for (const Single& s : singles) {
        const FrameFocalSweepConsensus consensus = selectFrameFocalSweepConsensus(&s.result, 1);
        EXPECT_EQ(consensus.reason, s.reason);
        EXPECT_EQ(consensus.accepted, s.accepted);
    }
    EXPECT_DOUBLE_EQ(selectFrameFocalSweepConsensus(&singles[1].result, 1).selected_scale, 1.1 * 1.1);

    CalibrationOwnerFocalSweepResult broken = domainResult(2);
    broken.selected_candidate_id = 9;
    EXPECT_EQ(failedCondition([&] { selectFrameFocalSweepConsensus(&broken, 1); }),
              "candidate != result.candidates.cend()");
}

// ---- Sweeps on a generated scene ---------------------------------------------

struct SweepScene {
    FisheyeScoutScene generated;
    test_support::SceneOptions options;
};

// Twelve cameras with the true focal of the options; frame or equidistant.
const SweepScene& sweepScene(bool fisheye) {
    static const SweepScene frame = [] {
        SweepScene s;
        s.options = testing::fisheyeSceneOptions(12, 31);
        s.options.equidistant_fisheye = false;
        s.options.focal_px = 420.0;
        s.generated = testing::makeFisheyeScoutScene(s.options);
        return s;
    }();
    static const SweepScene equidistant = [] {
        SweepScene s;
        s.options = testing::fisheyeSceneOptions(12, 31);
        s.generated = testing::makeFisheyeScoutScene(s.options);
        return s;
    }();
    return fisheye ? equidistant : frame;
}

SfmCalibrationState startedOff(const SweepScene& scene, bool fisheye, double scale) {
    SfmCalibrationState state = testing::fisheyeCalibrationState(scene.options, scale);
    if (!fisheye) {
        state.groups[0].calibration.projection = CentralCameraProjection::Frame;
    }
    return state;
}

OwnerFocalSweepStages sceneStages(const SweepScene& scene) {
    OwnerFocalSweepStages stages;
    stages.seed = testing::centralSeed;
    const test_support::SyntheticScene* generated = &scene.generated.scene;
    stages.run_incremental_sfm = [generated](const CalibrationScoutRunRequest& request,
                                             const IncrementalSfmConfig& config) {
        return testing::sceneIncrementalRun(*generated, request, config);
    };
    return stages;
}

CalibrationOwnerFocalSweepResult sweep(const SweepScene& scene,
                                       const SfmCalibrationState& state,
                                       bool frame,
                                       std::int32_t threads,
                                       const OwnerFocalSweepStages& stages) {
    const FisheyeScoutScene& g = scene.generated;
    return runCalibrationOwnerFocalSweepThenCore8(g.image_ids, g.tracks, g.covisibility, g.pairs, g.keypoints,
                                                  g.image_sizes, state, 0, threads, frame, {}, stages);
}

void expectSameCandidates(const CalibrationOwnerFocalSweepResult& a, const CalibrationOwnerFocalSweepResult& b) {
    ASSERT_EQ(a.candidates.size(), b.candidates.size());
    for (std::size_t i = 0; i < a.candidates.size(); ++i) {
        const FocalSweepCandidate& x = a.candidates[i];
        const FocalSweepCandidate& y = b.candidates[i];
        EXPECT_EQ(std::make_tuple(x.candidate_id, x.exponent, x.f, x.seed_image_a, x.seed_image_b, x.cameras, x.points,
                                  x.reliable_points_20px, x.observations, x.median_px, x.p95_px, x.reason),
                  std::make_tuple(y.candidate_id, y.exponent, y.f, y.seed_image_a, y.seed_image_b, y.cameras, y.points,
                                  y.reliable_points_20px, y.observations, y.median_px, y.p95_px, y.reason))
            << "candidate " << i;
    }
    EXPECT_EQ(a.selected_candidate_id, b.selected_candidate_id);
    EXPECT_EQ(a.reason, b.reason);
    EXPECT_EQ(a.calibration_state.groups[0].calibration.f, b.calibration_state.groups[0].calibration.f);
}

TEST(OwnerFocalSweep, FrameSweepRecoversAFocalStartedThreeStepsOff) {
    const SweepScene& scene = sweepScene(false);
    SfmCalibrationState state = startedOff(scene, false, std::pow(1.1, 3));
    state.groups[0].calibration.b1 = 2.0;
    state.groups[0].calibration.k1 = 0.0;

    const CalibrationOwnerFocalSweepResult one = sweep(scene, state, true, 1, sceneStages(scene));
    ASSERT_TRUE(one.attempted);
    EXPECT_EQ(one.reason, "FRAME_FOCAL_SWEEP_FIXED_WINNER_ACCEPTED");
    ASSERT_TRUE(one.accepted);
    ASSERT_GE(one.selected_candidate_id, 0);
    EXPECT_EQ(one.candidates[static_cast<std::size_t>(one.selected_candidate_id)].exponent, -3);
    EXPECT_EQ(one.domain_image_ids.size(), 8U);
    EXPECT_EQ(one.domain_hash, shadowImageOrderedHash(one.domain_image_ids));
    const MetashapeFrameCalibration& out = one.calibration_state.groups[0].calibration;
    EXPECT_NEAR(out.f, scene.options.focal_px, 1e-9 * scene.options.focal_px);
    EXPECT_DOUBLE_EQ(out.b1, 2.0 * std::pow(1.1, -3));  // b1 scales with f
    // Only f and b1 of the owner change.
    EXPECT_EQ(out.cx, state.groups[0].calibration.cx);
    EXPECT_EQ(out.cy, state.groups[0].calibration.cy);
    EXPECT_EQ(out.k1, state.groups[0].calibration.k1);

    const CalibrationOwnerFocalSweepResult eight = sweep(scene, state, true, 8, sceneStages(scene));
    expectSameCandidates(one, eight);
}

TEST(OwnerFocalSweep, FisheyeSweepHandsTheWinnerToItsRefinement) {
    const SweepScene& scene = sweepScene(true);
    const SfmCalibrationState state = startedOff(scene, true, std::pow(1.1, 2));
    std::vector<double> refined_focals;
    OwnerFocalSweepStages stages = sceneStages(scene);
    stages.refine_fisheye_winner = [&refined_focals](CalibrationOwnerFocalSweepResult& result,
                                                     const FocalSweepCandidateState& winner, std::int32_t) {
        refined_focals.push_back(winner.calibration_state.groups[0].calibration.f);
        result.reason = "REFINED";
    };
    const CalibrationOwnerFocalSweepResult one = sweep(scene, state, false, 1, stages);
    EXPECT_EQ(one.reason, "REFINED");
    ASSERT_GE(one.selected_candidate_id, 0);
    EXPECT_EQ(one.candidates[static_cast<std::size_t>(one.selected_candidate_id)].exponent, -2);
    ASSERT_EQ(refined_focals.size(), 1U);
    EXPECT_NEAR(refined_focals[0], scene.options.focal_px, 1e-9 * scene.options.focal_px);
    const CalibrationOwnerFocalSweepResult eight = sweep(scene, state, false, 8, stages);
    expectSameCandidates(one, eight);
}

TEST(OwnerFocalSweep, EarlyEndingsKeepTheInitialCalibration) {
    const SweepScene& scene = sweepScene(true);
    const SfmCalibrationState fisheye = startedOff(scene, true, 1.0);
    std::int32_t runs = 0;
    OwnerFocalSweepStages counting = sceneStages(scene);
    counting.run_incremental_sfm = [&runs](const CalibrationScoutRunRequest&, const IncrementalSfmConfig&) {
        ++runs;
        return CalibrationScoutRunOutcome{};
    };
    const CalibrationOwnerFocalSweepResult wrong_mode = sweep(scene, fisheye, true, 4, counting);
    EXPECT_FALSE(wrong_mode.attempted);
    EXPECT_EQ(wrong_mode.reason, "PROJECTION_NOT_FRAME");
    EXPECT_EQ(wrong_mode.calibration_state.groups[0].calibration.f, fisheye.groups[0].calibration.f);

    // Owners that share tracks only pairwise: no domain of three images.
    SfmCalibrationState two_owner = fisheye;
    for (auto& [image, group] : two_owner.group_by_image) {
        group = image < 2 ? 0 : 1;
    }
    SfmCalibrationGroup second = two_owner.groups[0];
    second.group_id = 1;
    two_owner.groups.push_back(second);
    const CalibrationOwnerFocalSweepResult small = sweep(scene, two_owner, false, 4, counting);
    EXPECT_TRUE(small.attempted);
    EXPECT_EQ(small.reason, "OWNER_POSITIVE_EDGE_COMPONENT_TOO_SMALL");
    EXPECT_TRUE(small.candidates.empty());

    // Every run registering nothing: no viable candidate.
    const CalibrationOwnerFocalSweepResult none = sweep(scene, fisheye, false, 4, counting);
    EXPECT_EQ(none.reason, "NO_VIABLE_FIXED_FOCAL_SHADOW");
    EXPECT_FALSE(none.accepted);
    EXPECT_GT(runs, 0);

    // A throwing trial ends the sweep with the exception after the region.
    OwnerFocalSweepStages throwing = sceneStages(scene);
    throwing.run_incremental_sfm = [](const CalibrationScoutRunRequest&, const IncrementalSfmConfig&)
        -> CalibrationScoutRunOutcome { throw std::runtime_error("run failed"); };
    EXPECT_THROW(sweep(scene, fisheye, false, 4, throwing), std::runtime_error);

    const FisheyeScoutScene& g = scene.generated;
    EXPECT_EQ(failedCondition([&] {
                  runCalibrationOwnerFocalSweepThenCore8Impl(g.image_ids, g.tracks, g.covisibility, g.pairs,
                                                             g.keypoints, g.image_sizes, fisheye, 0, 1, false, {}, 3,
                                                             -1, counting);
              }),
              "(forced_seed_image_a < 0 && forced_seed_image_b < 0) || (forced_seed_image_a >= 0 && "
              "forced_seed_image_b >= 0 && forced_seed_image_a != forced_seed_image_b)");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
