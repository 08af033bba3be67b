#include "algorithms/sfm/camera_insertion_unified_attempt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "insertion_round.h"
#include "rassert_capture.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

CameraInsertionCandidate candidate(std::int32_t image_id, const char* evidence_reason, bool screened,
                                   bool shortlisted, const char* bundle_reason) {
    CameraInsertionCandidate c;
    c.image_id = image_id;
    c.evidence.reason = evidence_reason;
    c.evidence.existing_points = 10 + image_id;
    c.evidence.tracks.resize(static_cast<std::size_t>(20 + image_id));
    c.initializer_screened = screened;
    c.bundle_shortlisted = shortlisted;
    c.bundle.reason = bundle_reason;
    CameraInsertionInitializer& bearing = c.initializers.emplace_back();
    bearing.kind = CameraInsertionInitializerKind::MultiEdgeBearing;
    bearing.support = 99;
    CameraInsertionInitializer& metric = c.initializers.emplace_back();
    metric.kind = CameraInsertionInitializerKind::MetricPnp;
    metric.rotation = {0.0, 1.0, 0.0, 0.0};
    metric.center = {1.0, 2.0, static_cast<double>(image_id)};
    metric.support = 30 + image_id;
    return c;
}

TEST(UnifiedInsertionAttempt, AttemptRecordsCarryEachCandidatesReason) {
    CameraInsertionSelectionResult insertion;
    insertion.candidates = {candidate(2, "TOO_FEW_TRACKS", false, false, ""),
                            candidate(3, "", false, false, ""),
                            candidate(4, "", true, false, ""),
                            candidate(5, "", true, true, "BUNDLE_GROSS_COST"),
                            candidate(6, "", true, true, "")};
    insertion.reason = "NO_ADMISSIBLE_BUNDLE";
    const struct {
        const char* name;
        bool success;
        std::vector<std::string> reasons;
        std::int32_t status;
    } cases[] = {
        {"nothing found",
         false,
         {"TOO_FEW_TRACKS", "NOT_INITIALIZER_SCREENED", "NOT_BUNDLE_SHORTLISTED", "BUNDLE_GROSS_COST", ""},
         9},
        {"image 6 inserted",
         true,
         {"TOO_FEW_TRACKS", "NOT_INITIALIZER_SCREENED", "NOT_BUNDLE_SHORTLISTED", "BUNDLE_GROSS_COST", ""},
         0},
    };
    for (const auto& c : cases) {
        CameraInsertionSelectionResult input = insertion;
        input.success = c.success;
        input.selected_image_id = c.success ? 6 : -1;
        input.pose = {1.0, 0.0, 0.0, 0.0, 7.0, 8.0, 9.0};
        const RegistrationResult result = registrationResultFromInsertion(input, 0.5);
        EXPECT_EQ(result.registered, c.success) << c.name;
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.reason, "NO_ADMISSIBLE_BUNDLE") << c.name;
        ASSERT_EQ(result.candidates.size(), 5U) << c.name;
        for (std::size_t i = 0; i < 5U; ++i) {
            const RegistrationAttempt& attempt = result.candidates[i];
            EXPECT_EQ(attempt.reason, c.reasons[i]) << c.name << ", candidate " << i;
            EXPECT_EQ(attempt.correspondences, 12 + static_cast<std::int32_t>(i)) << c.name;
            EXPECT_EQ(attempt.eligible, 22 + static_cast<std::int32_t>(i)) << c.name;
            EXPECT_EQ(attempt.pnp_inliers, 32 + static_cast<std::int32_t>(i)) << c.name;
            EXPECT_EQ(attempt.selected, c.success && i == 4U) << c.name;
        }
        if (c.success) {
            EXPECT_EQ(result.image_id, 6);
            EXPECT_EQ(result.translation, (std::array<double, 3>{7.0, 8.0, 9.0}));
            EXPECT_EQ(result.candidates[4].translation, (std::array<double, 3>{7.0, 8.0, 9.0}));
        } else {
            EXPECT_EQ(result.image_id, -1);
            EXPECT_EQ(result.candidates[4].translation, (std::array<double, 3>{1.0, 2.0, 6.0}));
        }
    }
    CameraInsertionSelectionResult missing = insertion;
    missing.success = true;
    missing.selected_image_id = 9;
    EXPECT_EQ(testing::failedCondition([&] { registrationResultFromInsertion(missing, 0.0); }),
              "selected != insertion.candidates.end()");
}

TEST(UnifiedInsertionAttempt, InsertsTheNeighbourOfTheRegisteredCameras) {
    const testing::InsertionRound round = testing::insertionRound(4);
    IncrementalSfmEngineConfig config;
    config.total_thread_budget = 4;
    config.ba_total_thread_budget = 4;
    CameraInsertionSelectionConfig selection;
    selection.total_thread_budget = 4;
    selection.ba_total_thread_budget = 4;
    selection.maximum_ba_solver_threads = 2;
    selection.maximum_initializer_candidates = 2;
    selection.maximum_shortlisted_candidates = 2;
    selection.maximum_shortlisted_candidate_cost_ratio = 1.5;
    selection.minimum_primary_baseline_expansion_ratio = 2.0;
    selection.bundle.max_iterations = 50;
    selection.bundle.huber_delta_px = 4.0;
    selection.bundle.function_tolerance = 1e-12;
    selection.bundle.minimum_valid_observation_ratio = 0.5;
    selection.bundle.maximum_behind_observation_ratio = 0.5;
    selection.bundle.maximum_numerical_failure_ratio = 0.5;
    selection.bundle.accepted_network_inlier_threshold_px = 4.0;
    selection.bundle.maximum_residual_median_px = 4.0;
    const std::vector<std::int32_t> candidates{4, 5};
    const FocalPolicyInsertionContext context{config,       false,           2,       candidates,
                                              round.registered, round.points, round.tracks, round.keypoints,
                                              round.calibrations, nullptr,    CameraInsertionTrackExclusion()};
    testing::StreamCapture out(std::cout);
    testing::StreamCapture err(std::cerr);
    const UnifiedInsertionAttempt attempt =
        runUnifiedCameraInsertionAttempt(context, selection, true, std::chrono::steady_clock::now());
    ASSERT_TRUE(attempt.registration.registered) << attempt.registration.reason;
    EXPECT_EQ(attempt.registration.image_id, 4);
    EXPECT_EQ(attempt.registration.status, 0);
    EXPECT_FALSE(attempt.fallback_ran);
    ASSERT_TRUE(attempt.selected_evidence.has_value());
    EXPECT_EQ(attempt.selected_evidence->candidate_image_id, 4);
    EXPECT_EQ(out.text().find("[camera-insertion-anchor-retriangulated-fallback]"), std::string::npos);
    EXPECT_NE(out.text().find("[camera-insertion-adaptive] enabled=0 round=2 applied=0 configured_bundle_candidates=2"),
              std::string::npos)
        << out.text();
    EXPECT_NE(out.text().find(" decision=FULL_SHORTLIST success=1 seed=2391\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
