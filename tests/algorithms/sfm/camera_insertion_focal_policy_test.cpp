#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "algorithms/sfm/first_owner_focal_insertion_policy.h"
#include "insertion_round.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

CameraInsertionSelectionConfig selectionConfig() {
    CameraInsertionSelectionConfig config;
    config.total_thread_budget = 8;
    config.ba_total_thread_budget = 8;
    config.maximum_ba_solver_threads = 2;
    config.maximum_initializer_candidates = 2;
    config.maximum_shortlisted_candidates = 2;
    config.primary_initializer_candidate_count = 1;
    config.maximum_shortlisted_candidate_cost_ratio = 1.5;
    config.minimum_primary_baseline_expansion_ratio = 2.0;
    CameraInsertionBundleConfig& bundle = config.bundle;
    bundle.backend = 0;
    bundle.max_iterations = 50;
    bundle.solver_num_threads = 1;
    bundle.maximum_proposal_workers = 1;
    bundle.huber_delta_px = 4.0;
    bundle.function_tolerance = 1e-12;
    bundle.minimum_valid_observation_ratio = 0.5;
    bundle.maximum_behind_observation_ratio = 0.5;
    bundle.maximum_numerical_failure_ratio = 0.5;
    bundle.accepted_network_inlier_threshold_px = 4.0;
    bundle.maximum_residual_median_px = 4.0;
    return config;
}

// Four registered cameras of group 0; image 4 is the first of group 1,
// whose focal starts 1.1^2 below the truth.
struct PolicyRound {
    testing::InsertionRound round = testing::insertionRound(4);
    IncrementalSfmEngineConfig config;
    double true_focal = 0.0;

    explicit PolicyRound(std::uint32_t threads) {
        CameraInsertionCalibrationGroup first_owner = round.calibrations.groups[0];
        true_focal = first_owner.calibration.f;
        first_owner.id = 1;
        first_owner.calibration.f = true_focal / (1.1 * 1.1);
        round.calibrations.groups.push_back(first_owner);
        round.calibrations.group_by_image[4] = 1;
        config.camera_insertion_focal_sweep = true;
        config.initial_state_declared_established = true;
        config.total_thread_budget = threads;
        config.ba_total_thread_budget = threads;
    }

    FocalPolicyInsertionOutcome run(const std::vector<std::int32_t>& candidates, std::string* log = nullptr) const {
        const FocalPolicyInsertionContext context{config,          false,           3,
                                                  candidates,      round.registered, round.points,
                                                  round.tracks,    round.keypoints, round.calibrations,
                                                  nullptr,         CameraInsertionTrackExclusion()};
        testing::StreamCapture out(std::cout);
        testing::StreamCapture err(std::cerr);
        FocalPolicyInsertionOutcome outcome = selectCameraInsertionWithFocalPolicy(context, selectionConfig());
        if (log != nullptr) {
            *log = out.text();
        }
        return outcome;
    }
};

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(CameraInsertionFocalPolicy, SweepFindsTheTrueFocalOfAnUncertainFirstOwner) {
    FocalPolicyInsertionOutcome serial;
    for (const std::uint32_t threads : {1U, 8U}) {
        const PolicyRound p(threads);
        std::string log;
        const FocalPolicyInsertionOutcome outcome = p.run({4}, &log);
        ASSERT_TRUE(outcome.insertion.success) << outcome.insertion.reason;
        EXPECT_EQ(outcome.insertion.selected_image_id, 4);
        EXPECT_TRUE(outcome.focal_sweep_used);
        EXPECT_EQ(outcome.focal_sweep_jobs, 13);  // the frame ladder -8 .. 4
        ASSERT_TRUE(outcome.winning_group_calibration.has_value());
        EXPECT_EQ(outcome.winning_group_calibration->id, 1);
        EXPECT_NEAR(outcome.winning_group_calibration->calibration.f, p.true_focal, 1e-9 * p.true_focal);
        EXPECT_NE(log.find(" SELECTED round=3 image_id=4 group_id=1 exponent=2 "), std::string::npos) << log;
        EXPECT_EQ(occurrences(log, "[camera-insertion-focal-sweep] candidate "), 13U);
        EXPECT_NE(log.find("focal_status=uncertain"), std::string::npos);
        if (threads == 1U) {
            serial = outcome;
        } else {
            // Every job on its own copy, read back in job order: the same
            // insertion whatever the number of workers.
            EXPECT_EQ(outcome.insertion.pose, serial.insertion.pose);
            EXPECT_EQ(outcome.insertion.committable_points.size(), serial.insertion.committable_points.size());
        }
    }
}

TEST(CameraInsertionFocalPolicy, PathsBeforeTheSweep) {
    const struct {
        const char* name;
        bool policy;
        bool established;
        std::vector<std::int32_t> candidates;
        std::string decision;  // "" for no decision line
        bool sweep;
    } cases[] = {
        {"policy off: ordinary insertion", false, true, {4, 5}, "", false},
        {"nothing established yet", true, false, {4, 5}, "path=ordinary_before_established_reference", false},
        {"a confident candidate goes first, the uncertain one waits", true, true, {4, 5},
         "path=confident_candidates_only confident_count=1 uncertain_deferred=1", false},
    };
    for (const auto& c : cases) {
        PolicyRound p(4);
        p.config.camera_insertion_focal_sweep = c.policy;
        p.config.initial_state_declared_established = c.established;
        std::string log;
        const FocalPolicyInsertionOutcome outcome = p.run(c.candidates, &log);
        EXPECT_TRUE(outcome.insertion.success) << c.name << ": " << outcome.insertion.reason;
        EXPECT_EQ(outcome.focal_sweep_used, c.sweep) << c.name;
        EXPECT_FALSE(outcome.winning_group_calibration.has_value()) << c.name;
        if (c.decision.empty()) {
            EXPECT_EQ(log.find("[camera-insertion-focal-policy]"), std::string::npos) << c.name;
        } else {
            EXPECT_NE(log.find(c.decision), std::string::npos) << c.name << "\n" << log;
        }
    }
}

TEST(CameraInsertionFocalPolicy, NoCandidatesLeaveTheExhaustedReason) {
    const PolicyRound p(4);
    std::string log;
    const FocalPolicyInsertionOutcome outcome = p.run({}, &log);
    EXPECT_FALSE(outcome.insertion.success);
    EXPECT_EQ(outcome.insertion.reason, "ALL_CAMERA_INSERTION_POLICY_CANDIDATES_EXHAUSTED");
    EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
