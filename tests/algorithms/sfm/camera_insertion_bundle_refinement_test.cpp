#include "algorithms/sfm/camera_insertion_bundle_refinement.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/camera_insertion_bundle_proposal.h"
#include "algorithms/sfm/camera_insertion_geometry.h"
#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/staged_ba.h"
#include "insertion_scene_support.h"
#include "rassert_capture.h"
#include "stream_capture.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

namespace ts = test_support;
using testing::failedCondition;

constexpr int kCandidate = 3;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ts::SyntheticScene scene(double noise) {
    ts::SceneOptions options;
    options.seed = 57;
    options.pixel_noise_sigma = noise;
    options.dropout = 0.05;
    options.outlier_fraction = 0.0;
    return ts::makeSyntheticScene(options);
}

CameraInsertionInitializerRefinementConfig refinementConfig(std::int32_t backend) {
    CameraInsertionInitializerRefinementConfig config;
    config.backend = backend;
    config.max_iterations = 50;
    config.solver_num_threads = 1;
    config.maximum_proposal_workers = 2;
    config.huber_delta_px = 4.0;
    config.function_tolerance = 1e-12;
    config.minimum_valid_observation_ratio = 0.5;
    config.maximum_behind_observation_ratio = 0.5;
    config.maximum_numerical_failure_ratio = 0.5;
    config.accepted_network_inlier_threshold_px = 4.0;
    config.maximum_residual_median_px = 4.0;
    return config;
}

// An available initializer of `kind` at the true pose turned by `turn`
// radians about the camera's x and y axes and moved by `shift` along x and z.
CameraInsertionInitializer perturbedInitializer(const RegisteredCamera& truth,
                                                CameraInsertionInitializerKind kind,
                                                double turn,
                                                double shift) {
    InsertionPose pose = truth.pose;
    pose = perturbPose(pose, 0, turn, 1.0);
    pose = perturbPose(pose, 1, -turn, 1.0);
    pose = perturbPose(pose, 3, shift, 1.0);
    pose = perturbPose(pose, 5, -shift, 1.0);
    CameraInsertionInitializer initializer;
    initializer.kind = kind;
    initializer.available = true;
    initializer.reason = "AVAILABLE";
    const double norm = std::sqrt(pose[0] * pose[0] + pose[1] * pose[1] + pose[2] * pose[2] + pose[3] * pose[3]);
    initializer.rotation = {pose[0] / norm, pose[1] / norm, pose[2] / norm, pose[3] / norm};
    initializer.center = {pose[4], pose[5], pose[6]};
    return initializer;
}

struct PoseError {
    double rotation_deg;
    double centre_distance;
};

// Through the pose helper pair, as every consumer of a refined block reads it.
PoseError refinedPoseError(const CameraInsertionBundleProposal& proposal, const RegisteredCamera& truth) {
    const std::array<double, 7> refined = baPoseToRegisteredCamera(proposal.pose, 1);
    const std::array<double, 7> expected = registeredCameraToBaPose(truth, 1).values;
    return {rotationDifferenceDegrees(quaternionToRotation({refined[0], refined[1], refined[2], refined[3]}),
                                      quaternionToRotation({expected[0], expected[1], expected[2], expected[3]})),
            std::hypot(refined[4] - expected[4], refined[5] - expected[5], refined[6] - expected[6])};
}

TEST(CameraInsertionBundleRefinementTest, PerturbedInitializersReturnToTheTruePose) {
    struct Case {
        const char* name;
        double noise;
        std::int32_t backend;
        double rotation_deg;
        double centre;
        double median_px;
    };
    for (const Case& c : {Case{"noise-free, Ceres", 0.0, 0, 1e-4, 1e-4, 1e-3},
                          Case{"noise-free, native", 0.0, 1, 1e-4, 1e-4, 1e-3},
                          Case{"noisy, Ceres", 0.5, 0, 0.1, 0.02, 1.0},
                          Case{"noisy, native", 0.5, 1, 0.1, 0.02, 1.0}}) {
        const ts::SyntheticScene s = scene(c.noise);
        const CameraInsertionCalibrationState calibrations = testing::sceneCalibrations(s);
        const RegisteredCamera truth = testing::sceneRegisteredCamera(s, kCandidate);
        const CameraInsertionEvidence evidence = testing::sceneEvidence(s, calibrations, kCandidate, 0);
        ASSERT_GT(evidence.tracks.size(), 50U) << c.name;
        // Three degrees and a third of a unit off, and one unavailable
        // initializer that must leave no proposal.
        std::vector<CameraInsertionInitializer> initializers = {
            perturbedInitializer(truth, CameraInsertionInitializerKind::MetricPnp, 0.05, 0.3),
            perturbedInitializer(truth, CameraInsertionInitializerKind::MultiEdgeBearing, -0.03, -0.2),
            perturbedInitializer(truth, CameraInsertionInitializerKind::AnchorRetriangulatedPnp, 0.0, 0.0)};
        initializers[2].available = false;

        const CameraInsertionBundleResult result = refineCameraInsertionInitializers(
            evidence, initializers, testing::registeredWithout(s, kCandidate), calibrations,
            refinementConfig(c.backend));
        EXPECT_EQ(result.proposal_jobs, 2) << c.name;
        ASSERT_EQ(result.proposals.size(), 2U) << c.name;
        EXPECT_EQ(result.reason, "SHADOW_LOWEST_COMMON_ROBUST_COST") << c.name;
        EXPECT_GE(result.selected_proposal_index, 0) << c.name;
        EXPECT_GE(result.proposal_workers, 1) << c.name;
        EXPECT_LE(result.proposal_workers, 2) << c.name;
        EXPECT_GT(result.proposal_seconds, 0.0) << c.name;
        EXPECT_GT(result.wall_seconds, 0.0) << c.name;
        // Both start points end in the same pose.
        EXPECT_LT(result.refined_hypothesis_rotation_difference_deg, c.rotation_deg) << c.name;
        EXPECT_GE(result.refined_hypothesis_center_scene_ratio, 0.0) << c.name;
        EXPECT_LT(result.refined_hypothesis_center_scene_ratio, c.centre) << c.name;
        for (std::size_t i = 0; i < result.proposals.size(); ++i) {
            const CameraInsertionBundleProposal& p = result.proposals[i];
            ASSERT_TRUE(p.solved) << c.name << " " << i << " " << p.reason;
            EXPECT_EQ(p.initializer, initializers[i].kind) << c.name;
            CameraInsertionBundleProposal start;
            start.pose = p.initial_pose;
            const PoseError before = refinedPoseError(start, truth);
            EXPECT_GT(before.rotation_deg, 1.0) << c.name << " " << i;
            const PoseError error = refinedPoseError(p, truth);
            EXPECT_LT(error.rotation_deg, c.rotation_deg) << c.name << " " << i;
            EXPECT_LT(error.centre_distance, c.centre) << c.name << " " << i;
            EXPECT_EQ(p.valid + p.behind + p.numerical, p.factor_observations) << c.name << " " << i;
            EXPECT_EQ(p.valid, p.factor_observations) << c.name << " " << i;
            EXPECT_EQ(p.solver_factor_observations, p.factor_observations) << c.name << " " << i;
            EXPECT_EQ(p.pose_info_rank, 6) << c.name << " " << i;
            EXPECT_EQ(p.pose_info_tracks, static_cast<std::int32_t>(evidence.tracks.size())) << c.name;
            EXPECT_LT(p.median_px, c.median_px) << c.name << " " << i;
            EXPECT_EQ(p.accepted_network_tracks, static_cast<std::int32_t>(evidence.tracks.size())) << c.name;
            EXPECT_GT(p.accepted_network_inlier_ratio, 0.95) << c.name << " " << i;
            EXPECT_EQ(p.optimized_points.size(), evidence.tracks.size()) << c.name;
            EXPECT_EQ(p.committable_points.size(), evidence.tracks.size()) << c.name;
            EXPECT_FALSE(p.existing_points_frozen) << c.name;
            EXPECT_EQ(p.maximum_existing_point_movement, -1.0) << c.name;
            EXPECT_GT(p.candidate_baseline_median, 0.5) << c.name;
        }
    }
}

TEST(CameraInsertionBundleRefinementTest, FrozenExistingPointsStayWhereTheyWere) {
    const ts::SyntheticScene s = scene(0.5);
    const CameraInsertionCalibrationState calibrations = testing::sceneCalibrations(s);
    const RegisteredCamera truth = testing::sceneRegisteredCamera(s, kCandidate);
    const CameraInsertionEvidence evidence = testing::sceneEvidence(s, calibrations, kCandidate, 0);
    CameraInsertionInitializerRefinementConfig config = refinementConfig(0);
    config.freeze_existing_points_for_metric_pnp = true;
    const CameraInsertionBundleResult result = refineCameraInsertionInitializers(
        evidence, {perturbedInitializer(truth, CameraInsertionInitializerKind::MetricPnp, 0.05, 0.3)},
        testing::registeredWithout(s, kCandidate), calibrations, config);
    ASSERT_EQ(result.proposals.size(), 1U);
    const CameraInsertionBundleProposal& p = result.proposals[0];
    ASSERT_TRUE(p.solved) << p.reason;
    EXPECT_TRUE(p.existing_points_frozen);
    EXPECT_EQ(p.maximum_existing_point_movement, 0.0);
    EXPECT_EQ(p.fixed_existing_points, static_cast<std::int32_t>(evidence.tracks.size()));
    EXPECT_EQ(p.variable_new_points, 0);
    for (std::size_t i = 0; i < evidence.tracks.size(); ++i) {
        EXPECT_EQ(p.optimized_points[i].xyz, evidence.tracks[i].point);
    }
    EXPECT_LT(refinedPoseError(p, truth).rotation_deg, 0.1);
    // One proposal: nothing to compare it with.
    EXPECT_EQ(result.refined_hypothesis_rotation_difference_deg, -1.0);
    EXPECT_EQ(result.refined_hypothesis_center_scene_ratio, -1.0);
}

TEST(CameraInsertionBundleRefinementTest, FailuresAreReportedAsData) {
    const ts::SyntheticScene s = scene(0.5);
    const CameraInsertionCalibrationState calibrations = testing::sceneCalibrations(s);
    const RegisteredCamera truth = testing::sceneRegisteredCamera(s, kCandidate);
    const std::vector<RegisteredCamera> registered = testing::registeredWithout(s, kCandidate);
    const CameraInsertionEvidence evidence = testing::sceneEvidence(s, calibrations, kCandidate, 0);
    const CameraInsertionInitializer near =
        perturbedInitializer(truth, CameraInsertionInitializerKind::MultiEdgeBearing, 0.02, 0.1);

    CameraInsertionEvidence invalid;
    invalid.reason = "NO_CANONICAL_TRACK_EVIDENCE";
    // A new track without anchors cannot be placed from the initializer.
    CameraInsertionEvidence unplaceable = evidence;
    unplaceable.tracks[4].has_point = false;
    unplaceable.tracks[4].anchors.clear();
    // One track sees too little of the pose to constrain all six directions.
    CameraInsertionEvidence one_track = evidence;
    one_track.tracks.resize(1);
    CameraInsertionInitializer unavailable = near;
    unavailable.available = false;
    CameraInsertionInitializerRefinementConfig strict_median = refinementConfig(0);
    strict_median.maximum_residual_median_px = 1e-6;

    struct Case {
        const char* name;
        const CameraInsertionEvidence* evidence;
        std::vector<CameraInsertionInitializer> initializers;
        CameraInsertionInitializerRefinementConfig config;
        std::string result_reason;
        std::vector<std::string> proposal_reasons;  // "" for solved
        std::int32_t proposal_jobs;
    };
    const std::vector<Case> cases = {
        {"invalid evidence", &invalid, {near}, refinementConfig(0), "NO_CANONICAL_TRACK_EVIDENCE", {}, 0},
        {"nothing available", &evidence, {unavailable, unavailable}, refinementConfig(0),
         "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL", {}, 0},
        {"no initializers", &evidence, {}, refinementConfig(0), "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL", {}, 0},
        {"track cannot be placed", &unplaceable, {near}, refinementConfig(0), "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL",
         {"POINT_INITIALIZATION_FAILED_TRACK=" + std::to_string(unplaceable.tracks[4].track_id)}, 1},
        {"residual median above the bound", &evidence, {near}, strict_median,
         "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL", {""}, 1},
        {"pose rank below six", &one_track, {near}, refinementConfig(0), "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL",
         {""}, 1},
    };
    for (const Case& c : cases) {
        const CameraInsertionBundleResult result =
            refineCameraInsertionInitializers(*c.evidence, c.initializers, registered, calibrations, c.config);
        EXPECT_EQ(result.reason, c.result_reason) << c.name;
        EXPECT_EQ(result.selected_proposal_index, -1) << c.name;
        EXPECT_EQ(result.proposal_jobs, c.proposal_jobs) << c.name;
        EXPECT_EQ(result.proposal_workers, 1) << c.name;
        ASSERT_EQ(result.proposals.size(), c.proposal_reasons.size()) << c.name;
        for (std::size_t i = 0; i < result.proposals.size(); ++i) {
            const CameraInsertionBundleProposal& p = result.proposals[i];
            EXPECT_GT(p.elapsed_seconds, 0.0) << c.name;
            if (c.proposal_reasons[i].empty()) {
                EXPECT_TRUE(p.solved) << c.name << " " << p.reason;
            } else {
                EXPECT_FALSE(p.solved) << c.name;
                EXPECT_EQ(p.reason, c.proposal_reasons[i]) << c.name;
            }
        }
    }
    // The unplaceable track is the fifth: the observations of the tracks up
    // to it are counted, none after it.
    const CameraInsertionBundleResult partial =
        refineCameraInsertionInitializers(unplaceable, {near}, registered, calibrations, refinementConfig(0));
    std::int32_t expected_observations = 0;
    for (std::size_t i = 0; i <= 4; ++i) {
        expected_observations += static_cast<std::int32_t>(unplaceable.tracks[i].anchors.size() + 1U);
    }
    ASSERT_EQ(partial.proposals.size(), 1U);
    EXPECT_EQ(partial.proposals[0].factor_observations, expected_observations);
    const CameraInsertionBundleResult single =
        refineCameraInsertionInitializers(one_track, {near}, registered, calibrations, refinementConfig(0));
    ASSERT_EQ(single.proposals.size(), 1U);
    EXPECT_LT(single.proposals[0].pose_info_rank, 6);
}

TEST(CameraInsertionBundleRefinementTest, BrokenInputsFailTheirChecks) {
    const ts::SyntheticScene s = scene(0.5);
    const CameraInsertionCalibrationState calibrations = testing::sceneCalibrations(s);
    const RegisteredCamera truth = testing::sceneRegisteredCamera(s, kCandidate);
    const std::vector<RegisteredCamera> registered = testing::registeredWithout(s, kCandidate);
    const CameraInsertionEvidence evidence = testing::sceneEvidence(s, calibrations, kCandidate, 0);
    const std::vector<CameraInsertionInitializer> initializers = {
        perturbedInitializer(truth, CameraInsertionInitializerKind::MetricPnp, 0.01, 0.05)};

    CameraInsertionInitializerRefinementConfig no_iterations = refinementConfig(0);
    no_iterations.max_iterations = 0;
    CameraInsertionInitializerRefinementConfig bad_ratio = refinementConfig(0);
    bad_ratio.minimum_valid_observation_ratio = 1.5;
    CameraInsertionInitializerRefinementConfig bad_gate = refinementConfig(0);
    bad_gate.accepted_network_inlier_threshold_px = kNaN;
    CameraInsertionEvidence empty = evidence;
    empty.tracks.clear();
    CameraInsertionEvidence repeated = evidence;
    repeated.tracks[1].track_id = repeated.tracks[0].track_id;
    std::vector<RegisteredCamera> twice = registered;
    twice.push_back(registered.front());
    CameraInsertionCalibrationState unowned = calibrations;
    unowned.group_by_image.erase(evidence.tracks.front().anchors.front().image_id);
    CameraInsertionCalibrationState groupless = calibrations;
    groupless.groups.clear();

    struct Case {
        const char* name;
        const CameraInsertionEvidence& evidence;
        const std::vector<RegisteredCamera>& registered;
        const CameraInsertionCalibrationState& calibrations;
        const CameraInsertionInitializerRefinementConfig config;
        std::string condition;
    };
    const std::vector<Case> cases = {
        {"no iterations", evidence, registered, calibrations, no_iterations,
         "config.max_iterations > 0 && config.solver_num_threads > 0 && config.maximum_proposal_workers > 0 && "
         "std::isfinite(config.huber_delta_px) && config.huber_delta_px > 0.0"},
        {"valid ratio above 1", evidence, registered, calibrations, bad_ratio,
         "std::isfinite(config.minimum_valid_observation_ratio) && config.minimum_valid_observation_ratio >= 0.0 && "
         "config.minimum_valid_observation_ratio <= 1.0"},
        {"no evidence tracks", empty, registered, calibrations, refinementConfig(0), "!evidence.tracks.empty()"},
        {"repeated track", repeated, registered, calibrations, refinementConfig(0), "inserted.second"},
        {"NaN gate", evidence, registered, calibrations, bad_gate,
         "std::isfinite(config.maximum_behind_observation_ratio) && config.maximum_behind_observation_ratio >= 0.0 && "
         "config.maximum_behind_observation_ratio <= 1.0 && std::isfinite(config.maximum_numerical_failure_ratio) && "
         "config.maximum_numerical_failure_ratio >= 0.0 && config.maximum_numerical_failure_ratio <= 1.0 && "
         "std::isfinite(config.accepted_network_inlier_threshold_px) && "
         "config.accepted_network_inlier_threshold_px > 0.0 && std::isfinite(config.maximum_residual_median_px) && "
         "config.maximum_residual_median_px > 0.0"},
        {"camera registered twice", evidence, twice, calibrations, refinementConfig(0), "inserted.second"},
        {"anchor without owner", evidence, registered, unowned, refinementConfig(0),
         "owner != calibrations.group_by_image.end()"},
        {"owner group missing", evidence, registered, groupless, refinementConfig(0),
         "fixed_groups.size() == active_group_ids.size()"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failedCondition([&] {
                      refineCameraInsertionInitializers(c.evidence, initializers, c.registered, c.calibrations,
                                                        c.config);
                  }),
                  c.condition)
            << c.name;
    }
}

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

TEST(CameraInsertionBundleRefinementTest, ProvenanceLinesWhenSwitchedOn) {
    const ts::SyntheticScene s = scene(0.0);
    const CameraInsertionCalibrationState calibrations = testing::sceneCalibrations(s);
    const RegisteredCamera truth = testing::sceneRegisteredCamera(s, kCandidate);
    const std::vector<RegisteredCamera> registered = testing::registeredWithout(s, kCandidate);
    const CameraInsertionEvidence evidence = testing::sceneEvidence(s, calibrations, kCandidate, 0);
    const std::string n = std::to_string(evidence.tracks.size());
    const std::vector<CameraInsertionInitializer> at_truth = {
        perturbedInitializer(truth, CameraInsertionInitializerKind::MultiEdgeBearing, 0.0, 0.0)};
    CameraInsertionInitializerRefinementConfig on = refinementConfig(0);
    on.xyz_provenance_diagnostics = true;

    {
        const testing::StreamCapture capture(std::cout);
        refineCameraInsertionInitializers(evidence, at_truth, registered, calibrations, refinementConfig(0));
        EXPECT_EQ(capture.text().find("[camera-insertion-xyz-provenance]"), std::string::npos);
    }
    {
        const testing::StreamCapture capture(std::cout);
        const CameraInsertionBundleResult result =
            refineCameraInsertionInitializers(evidence, at_truth, registered, calibrations, on);
        ASSERT_EQ(result.proposals.size(), 1U);
        const std::string text = capture.text();
        EXPECT_NE(text.find("[camera-insertion-xyz-provenance] stage=before_bundle image_id=3 "
                            "initializer=multi_edge_bearing old_track_count=" + n +
                            " initial_old_candidate_valid=" + n + " initial_old_candidate_behind=0"
                            " initial_old_candidate_4px=" + n + " normalized_two_sided_front_4px=" + n +
                            " normalized_two_sided_behind_4px=0 initial_old_candidate_median_px="),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("[camera-insertion-xyz-provenance] stage=same_track_after_bundle image_id=3 "
                            "initializer=multi_edge_bearing old_track_count=" + n + " old_candidate_valid=" + n +
                            " old_candidate_4px=" + n + " local_candidate_valid=" + n + " local_candidate_4px=" + n),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(" missing_anchor_pair_projections=0 xyz_motion_finite=" + n + " xyz_motion_nonfinite=0 "),
                  std::string::npos)
            << text;
        EXPECT_EQ(countOf(text, " candidate_inlier_gate_px=4 seed=2391 mode=observational_only\n"), 2U) << text;
        // Not image 39 with three registered cameras: no geometry audit.
        EXPECT_EQ(text.find("[camera-insertion-population]"), std::string::npos);
    }
    {
        // No track with a point: both lines, zero counts, -1 medians.
        CameraInsertionEvidence fresh = evidence;
        for (CameraInsertionEvidenceTrack& track : fresh.tracks) {
            track.has_point = false;
        }
        const testing::StreamCapture capture(std::cout);
        refineCameraInsertionInitializers(fresh, at_truth, registered, calibrations, on);
        const std::string text = capture.text();
        EXPECT_NE(text.find("old_track_count=0 initial_old_candidate_valid=0 initial_old_candidate_behind=0 "
                            "initial_old_candidate_4px=0 normalized_two_sided_front_4px=0 "
                            "normalized_two_sided_behind_4px=0 initial_old_candidate_median_px=-1 "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("stage=same_track_after_bundle image_id=3 initializer=multi_edge_bearing "
                            "old_track_count=0 old_candidate_valid=0 old_candidate_4px=0 local_candidate_valid=0 "
                            "local_candidate_4px=0 local_candidate_median_px=-1 old_anchor_valid=0 "
                            "old_anchor_median_px=-1 local_anchor_valid=0 local_anchor_median_px=-1 "
                            "missing_anchor_pair_projections=0 xyz_motion_finite=0 xyz_motion_nonfinite=0 "
                            "xyz_motion_median=-1 xyz_motion_p95=-1 "),
                  std::string::npos)
            << text;
    }
    {
        // Failing before the solve: the first line only.
        CameraInsertionEvidence unplaceable = evidence;
        unplaceable.tracks[0].has_point = false;
        unplaceable.tracks[0].anchors.clear();
        const testing::StreamCapture capture(std::cout);
        refineCameraInsertionInitializers(unplaceable, at_truth, registered, calibrations, on);
        EXPECT_EQ(countOf(capture.text(), "stage=before_bundle"), 1U);
        EXPECT_EQ(countOf(capture.text(), "stage=same_track_after_bundle"), 0U);
    }
    {
        // Candidate 39 with three registered cameras: the geometry audits
        // before and after the solve as well.
        CameraInsertionEvidence small = evidence;
        small.candidate_image_id = 39;
        const std::vector<std::int32_t> kept = {2, 4, 5};
        std::vector<CameraInsertionEvidenceTrack> tracks;
        for (CameraInsertionEvidenceTrack track : small.tracks) {
            std::erase_if(track.anchors, [&](const CameraInsertionAnchorObservation& a) {
                return std::find(kept.begin(), kept.end(), a.image_id) == kept.end();
            });
            if (!track.anchors.empty()) {
                tracks.push_back(std::move(track));
            }
        }
        small.tracks = std::move(tracks);
        std::vector<RegisteredCamera> three;
        for (const std::int32_t id : kept) {
            three.push_back(testing::sceneRegisteredCamera(s, id));
        }
        CameraInsertionCalibrationState renamed = calibrations;
        renamed.group_by_image[39] = 0;
        const testing::StreamCapture capture(std::cout);
        const CameraInsertionBundleResult result = refineCameraInsertionInitializers(small, at_truth, three, renamed, on);
        ASSERT_EQ(result.proposals.size(), 1U);
        EXPECT_TRUE(result.proposals[0].solved);
        const std::string text = capture.text();
        EXPECT_EQ(countOf(text, "[camera-insertion-population-end] stage=bundle_dlt_multi_edge_bearing candidate=39"),
                  1U)
            << text;
        EXPECT_EQ(
            countOf(text, "[camera-insertion-population-end] stage=bundle_optimized_multi_edge_bearing candidate=39"),
            1U)
            << text;
    }
}

TEST(CameraInsertionBundleRefinementTest, PoseInformationIsScaleFreeAndIgnoresUnconstrainedPoints) {
    const ts::SyntheticScene s = scene(0.0);
    const CameraInsertionCalibrationState calibrations = testing::sceneCalibrations(s);
    const RegisteredCamera truth = testing::sceneRegisteredCamera(s, kCandidate);
    const CameraInsertionEvidence evidence = testing::sceneEvidence(s, calibrations, kCandidate, 0);
    const CameraInsertionInitializerRefinementConfig config = refinementConfig(0);

    // The same scene at two scales: translations and points are measured in
    // baselines, so the information does not change.
    std::array<CameraInsertionBundleProposal, 2> scaled;
    for (std::size_t k = 0; k < 2; ++k) {
        const double factor = k == 0 ? 1.0 : 10.0;
        CameraInsertionEvidence e = evidence;
        std::unordered_map<std::int32_t, InsertionVec3> positions;
        for (CameraInsertionEvidenceTrack& track : e.tracks) {
            for (double& x : track.point) {
                x *= factor;
            }
            positions[track.track_id] = track.point;
        }
        RegisteredCameraMap registered;
        for (RegisteredCamera camera : testing::registeredWithout(s, kCandidate)) {
            for (std::size_t i = 4; i < 7; ++i) {
                camera.pose[i] *= factor;
            }
            registered[camera.image_id] = camera;
        }
        scaled[k].pose = truth.pose;
        for (std::size_t i = 4; i < 7; ++i) {
            scaled[k].pose[i] *= factor;
        }
        computeCameraInsertionPoseInformation(scaled[k], e, positions, registered, calibrations, config, false);
    }
    EXPECT_EQ(scaled[0].pose_info_rank, 6);
    EXPECT_EQ(scaled[0].pose_info_tracks, static_cast<std::int32_t>(evidence.tracks.size()));
    EXPECT_TRUE(std::is_sorted(scaled[0].pose_info_eigenvalues.begin(), scaled[0].pose_info_eigenvalues.end()));
    EXPECT_GT(scaled[0].pose_info_condition, 1.0);
    EXPECT_TRUE(std::isfinite(scaled[0].pose_info_condition));
    EXPECT_NEAR(scaled[1].candidate_baseline_median, 10.0 * scaled[0].candidate_baseline_median,
                1e-9 * scaled[1].candidate_baseline_median);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(scaled[1].pose_info_eigenvalues[i], scaled[0].pose_info_eigenvalues[i],
                    1e-4 * scaled[0].pose_info_eigenvalues[i])
            << i;
    }

    // Candidate observations alone leave every point free along its ray: no
    // track counts, and without registered cameras the baseline is 1e-6.
    CameraInsertionEvidence candidate_only = evidence;
    std::unordered_map<std::int32_t, InsertionVec3> positions;
    for (CameraInsertionEvidenceTrack& track : candidate_only.tracks) {
        track.anchors.clear();
        positions[track.track_id] = track.point;
    }
    CameraInsertionBundleProposal lonely;
    lonely.pose = truth.pose;
    computeCameraInsertionPoseInformation(lonely, candidate_only, positions, {}, calibrations, config, false);
    EXPECT_EQ(lonely.candidate_baseline_median, 1e-6);
    EXPECT_EQ(lonely.pose_info_tracks, 0);
    EXPECT_EQ(lonely.pose_info_rank, 0);
    EXPECT_EQ(lonely.pose_info_condition, -1.0);
    EXPECT_EQ(lonely.pose_info_eigenvalues, (std::array<double, 6>{}));
}

CameraInsertionBundleProposal admissibleProposal(double cost) {
    CameraInsertionBundleProposal p;
    p.solved = true;
    p.factor_observations = 10;
    p.valid = 10;
    p.pose_info_rank = 6;
    p.median_px = 0.5;
    p.robust_cost_per_valid = cost;
    p.candidate_baseline_median = 2.0;
    return p;
}

TEST(CameraInsertionBundleRefinementTest, SelectionTakesTheFirstLowestAdmissibleCost) {
    const CameraInsertionInitializerRefinementConfig config = refinementConfig(0);
    CameraInsertionBundleProposal rank5 = admissibleProposal(0.1);
    rank5.pose_info_rank = 5;
    CameraInsertionBundleProposal unsolved = admissibleProposal(0.1);
    unsolved.solved = false;
    CameraInsertionBundleProposal no_observations = admissibleProposal(0.1);
    no_observations.factor_observations = 0;
    CameraInsertionBundleProposal nan_cost = admissibleProposal(kNaN);
    CameraInsertionBundleProposal nan_median = admissibleProposal(0.1);
    nan_median.median_px = kNaN;
    CameraInsertionBundleProposal many_behind = admissibleProposal(0.1);
    many_behind.valid = 4;
    many_behind.behind = 6;

    struct Case {
        const char* name;
        std::vector<CameraInsertionBundleProposal> proposals;
        std::int32_t selected;
    };
    const std::vector<Case> cases = {
        {"equal costs: the first", {admissibleProposal(0.3), admissibleProposal(0.3)}, 0},
        {"strictly lower later", {admissibleProposal(0.3), admissibleProposal(0.2999)}, 1},
        {"rank 5 never", {rank5, admissibleProposal(0.5)}, 1},
        {"unsolved never", {unsolved}, -1},
        {"no factor observations", {no_observations}, -1},
        {"NaN cost never", {nan_cost, admissibleProposal(7.0)}, 1},
        {"NaN median never", {nan_median}, -1},
        {"behind share above the bound", {many_behind, admissibleProposal(1.0)}, 1},
    };
    for (const Case& c : cases) {
        CameraInsertionBundleResult result;
        result.proposals = c.proposals;
        selectCameraInsertionBundleProposal(result, config);
        EXPECT_EQ(result.selected_proposal_index, c.selected) << c.name;
        EXPECT_EQ(result.reason, c.selected < 0 ? "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL"
                                                : "SHADOW_LOWEST_COMMON_ROBUST_COST")
            << c.name;
    }

    // Zero factor observations count as shares 0, 1 and 1: admissible only
    // with the most permissive bounds.
    CameraInsertionInitializerRefinementConfig permissive = config;
    permissive.minimum_valid_observation_ratio = 0.0;
    permissive.maximum_behind_observation_ratio = 1.0;
    permissive.maximum_numerical_failure_ratio = 1.0;
    CameraInsertionBundleResult zero;
    zero.proposals = {no_observations};
    selectCameraInsertionBundleProposal(zero, permissive);
    EXPECT_EQ(zero.selected_proposal_index, 0);

    // Two solved proposals: a quarter turn about z and centres 3 apart over
    // baselines of 2 and 4.
    CameraInsertionBundleResult pair;
    pair.proposals = {admissibleProposal(1.0), admissibleProposal(1.0)};
    pair.proposals[1].pose = {std::sqrt(0.5), 0.0, 0.0, std::sqrt(0.5), 3.0, 0.0, 0.0};
    pair.proposals[1].candidate_baseline_median = 4.0;
    selectCameraInsertionBundleProposal(pair, config);
    EXPECT_NEAR(pair.refined_hypothesis_rotation_difference_deg, 90.0, 1e-9);
    EXPECT_DOUBLE_EQ(pair.refined_hypothesis_center_scene_ratio, 1.0);
    // One of them unsolved: no comparison, the selection still runs.
    pair.proposals[0].solved = false;
    selectCameraInsertionBundleProposal(pair, config);
    EXPECT_EQ(pair.refined_hypothesis_rotation_difference_deg, -1.0);
    EXPECT_EQ(pair.refined_hypothesis_center_scene_ratio, -1.0);
    EXPECT_EQ(pair.selected_proposal_index, 1);
}

TEST(CameraInsertionBundleRefinementTest, BundleJobsSplitTheThreadBudgets) {
    const ts::SyntheticScene s = scene(0.5);
    const CameraInsertionCalibrationState calibrations = testing::sceneCalibrations(s);
    const RegisteredCamera truth = testing::sceneRegisteredCamera(s, kCandidate);
    const std::vector<RegisteredCamera> registered = testing::registeredWithout(s, kCandidate);

    CameraInsertionSelectionResult result;
    result.candidates.resize(2);
    CameraInsertionCandidate& candidate = result.candidates[1];
    candidate.image_id = kCandidate;
    candidate.evidence = testing::sceneEvidence(s, calibrations, kCandidate, 0);
    candidate.initializers = {perturbedInitializer(truth, CameraInsertionInitializerKind::MetricPnp, 0.02, 0.1),
                              perturbedInitializer(truth, CameraInsertionInitializerKind::MultiEdgeBearing, -0.02, 0.1)};
    CameraInsertionSelectionConfig config;
    config.bundle = refinementConfig(0);
    const std::vector<std::size_t> bundle_order = {1};

    struct Case {
        const char* name;
        std::size_t total;
        std::size_t ba;
        std::size_t workers;
        std::int32_t threads;
        std::int32_t proposal_workers;  // the bound the split gives
    };
    // 16 / 12 with 3 x 4 solver threads leaves one proposal at a time; a
    // lone candidate with 4 of 16 may refine both initializers at once.
    for (const Case& c : {Case{"crowded", 16, 12, 3, 4, 1}, Case{"alone", 16, 16, 1, 4, 2}}) {
        config.total_thread_budget = c.total;
        config.ba_total_thread_budget = c.ba;
        result.bundle_worker_count = c.workers;
        result.bundle_solver_threads_per_job = c.threads;
        candidate.bundle = {};
        runCameraInsertionBundleJob(0, bundle_order, config, result, registered, calibrations);
        EXPECT_EQ(candidate.bundle.reason, "SHADOW_LOWEST_COMMON_ROBUST_COST") << c.name;
        EXPECT_EQ(candidate.bundle.proposals.size(), 2U) << c.name;
        EXPECT_LE(candidate.bundle.proposal_workers, c.proposal_workers) << c.name;
        EXPECT_LT(refinedPoseError(candidate.bundle.proposals[0], truth).rotation_deg, 0.1) << c.name;
        EXPECT_TRUE(result.candidates[0].bundle.proposals.empty()) << c.name;
    }

    result.bundle_worker_count = 3;
    result.bundle_solver_threads_per_job = 4;
    config.total_thread_budget = 16;
    config.ba_total_thread_budget = 8;
    EXPECT_EQ(failedCondition([&] { runCameraInsertionBundleJob(0, bundle_order, config, result, registered, calibrations); }),
              "active_solver_threads >= 1U && active_solver_threads <= config.total_thread_budget && "
              "active_solver_threads <= config.ba_total_thread_budget");
    EXPECT_EQ(failedCondition([&] { runCameraInsertionBundleJob(1, bundle_order, config, result, registered, calibrations); }),
              "job < bundle_order.size()");
    const std::vector<std::size_t> beyond = {2};
    EXPECT_EQ(failedCondition([&] { runCameraInsertionBundleJob(0, beyond, config, result, registered, calibrations); }),
              "candidate_index < result.candidates.size()");
}

TEST(CameraInsertionBundleRefinementTest, BundleJobsLeaveOutTracksNoRegisteredCameraSees) {
    // The candidate shares tracks with images still to come: no anchor, no
    // point. They cannot be placed and must not fail the candidate's bundles.
    const ts::SyntheticScene s = scene(0.5);
    const CameraInsertionCalibrationState calibrations = testing::sceneCalibrations(s);
    const RegisteredCamera truth = testing::sceneRegisteredCamera(s, kCandidate);
    const std::vector<RegisteredCamera> registered = testing::registeredWithout(s, kCandidate);
    const CameraInsertionEvidence placeable = testing::sceneEvidence(s, calibrations, kCandidate, 0);
    CameraInsertionEvidenceTrack lonely = placeable.tracks.back();
    lonely.has_point = false;
    lonely.anchors.clear();

    CameraInsertionSelectionConfig config;
    config.bundle = refinementConfig(0);
    CameraInsertionSelectionResult result;
    CameraInsertionCandidate& candidate = result.candidates.emplace_back();
    candidate.image_id = kCandidate;
    candidate.evidence = placeable;
    for (int i = 0; i < 2; ++i) {
        lonely.track_id = 1000000 + i;
        candidate.evidence.tracks.push_back(lonely);
    }
    candidate.initializers = {perturbedInitializer(truth, CameraInsertionInitializerKind::MetricPnp, 0.05, 0.3)};
    result.bundle_worker_count = 1;
    result.bundle_solver_threads_per_job = 1;
    config.total_thread_budget = 1;
    config.ba_total_thread_budget = 1;
    runCameraInsertionBundleJob(0, {0}, config, result, registered, calibrations);
    EXPECT_EQ(candidate.bundle.reason, "SHADOW_LOWEST_COMMON_ROBUST_COST");
    ASSERT_EQ(candidate.bundle.proposals.size(), 1U);
    const CameraInsertionBundleProposal& p = candidate.bundle.proposals.front();
    ASSERT_TRUE(p.solved) << p.reason;
    EXPECT_EQ(p.optimized_points.size(), placeable.tracks.size());
    EXPECT_LT(refinedPoseError(p, truth).rotation_deg, 0.1);
    // The record keeps the evidence as it was built.
    EXPECT_EQ(candidate.evidence.tracks.size(), placeable.tracks.size() + 2U);

    // Nothing placeable at all: no proposal.
    candidate.evidence.tracks = {lonely};
    runCameraInsertionBundleJob(0, {0}, config, result, registered, calibrations);
    EXPECT_TRUE(candidate.bundle.proposals.empty());
    EXPECT_EQ(candidate.bundle.selected_proposal_index, -1);
    EXPECT_EQ(candidate.bundle.reason, "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
