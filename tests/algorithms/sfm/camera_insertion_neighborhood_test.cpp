#include "algorithms/sfm/camera_insertion_neighborhood.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/camera_insertion_evidence.h"
#include "algorithms/sfm/camera_insertion_geometry.h"
#include "algorithms/sfm/camera_insertion_pose.h"
#include "insertion_round.h"
#include "rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;

constexpr int kCandidate = 4;

CameraInsertionNeighborhoodConfig neighborhoodConfig(bool transaction) {
    CameraInsertionNeighborhoodConfig config;
    config.anchor_transaction_enabled = transaction;
    config.fixed_image_ids = {0, 1};
    return config;
}

// Cameras 0..3 registered, the candidate 4 inserted at its true pose, and the
// candidate's evidence as insertion builds it.
struct Trial {
    testing::InsertionRound round;
    CameraInsertionEvidence evidence;
    std::vector<RegisteredCamera> cameras;  // the trial state
    std::unordered_map<int, RegisteredCamera> truth;
};

Trial trial() {
    Trial t;
    t.round = testing::insertionRound(4);
    t.evidence = buildCameraInsertionEvidence(kCandidate, t.round.registered, t.round.points, t.round.tracks,
                                              t.round.keypoints, t.round.calibrations, nullptr,
                                              CameraInsertionTrackExclusion());
    t.cameras = t.round.registered;
    t.cameras.push_back(testing::sceneRegisteredCamera(t.round.scene, kCandidate));
    for (const RegisteredCamera& camera : t.cameras) {
        t.truth.emplace(camera.image_id, camera);
    }
    return t;
}

// The trial with every camera but the listed ones turned and moved a little,
// as an insertion leaves the anchors before their neighbourhood is refined.
std::vector<RegisteredCamera> perturbedExcept(const std::vector<RegisteredCamera>& cameras,
                                              const std::vector<int>& keep) {
    std::vector<RegisteredCamera> out = cameras;
    for (RegisteredCamera& camera : out) {
        if (std::find(keep.begin(), keep.end(), camera.image_id) != keep.end()) {
            continue;
        }
        InsertionPose pose = perturbPose(camera.pose, 0, 0.004, 1.0);
        pose = perturbPose(pose, 1, -0.003, 1.0);
        camera.pose = perturbPose(pose, 3, 0.03, 1.0);
    }
    return out;
}

// A staged adjustment that lands every non-seed camera on its true pose (in
// the gauge frame of the input, whose gauge sits at its true pose) and keeps
// the points and calibrations.
StagedBaResult toTruth(const StagedBaInput& input, const std::unordered_map<int, RegisteredCamera>& truth) {
    const RegisteredCamera& gauge = truth.at(input.seed_image_a);
    const InsertionMat3 rg = quaternionToRotation({gauge.pose[0], gauge.pose[1], gauge.pose[2], gauge.pose[3]});
    StagedBaResult result;
    result.success = true;
    result.stage_reports.resize(1);
    result.points = input.points;
    result.optimized_frame_calibration_groups = input.frame_calibration_groups;
    for (const RegisteredCamera& camera : input.cameras) {
        RegisteredCamera& out = result.cameras.emplace_back(camera);
        if (camera.image_id == input.seed_image_a || camera.image_id == input.seed_image_b) {
            continue;
        }
        const RegisteredCamera& t = truth.at(camera.image_id);
        const InsertionMat3 r = quaternionToRotation({t.pose[0], t.pose[1], t.pose[2], t.pose[3]});
        InsertionMat3 rc{};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                rc[i * 3 + j] = rg[i] * r[j] + rg[3 + i] * r[3 + j] + rg[6 + i] * r[6 + j];  // Rg^T R
            }
        }
        const std::array<double, 3> d = {t.pose[4] - gauge.pose[4], t.pose[5] - gauge.pose[5],
                                         t.pose[6] - gauge.pose[6]};
        const InsertionQuaternion q = rotationToQuaternion(rc);
        out.pose = {q[0], q[1], q[2], q[3], rg[0] * d[0] + rg[3] * d[1] + rg[6] * d[2],
                    rg[1] * d[0] + rg[4] * d[1] + rg[7] * d[2], rg[2] * d[0] + rg[5] * d[1] + rg[8] * d[2]};
    }
    return result;
}

StagedBaResult unchanged(const StagedBaInput& input) {
    StagedBaResult result;
    result.success = true;
    result.stage_reports.resize(2);
    result.cameras = input.cameras;
    result.points = input.points;
    result.optimized_frame_calibration_groups = input.frame_calibration_groups;
    return result;
}

TEST(CameraInsertionNeighborhoodTest, CommitsOnlyWhenHeldOutAnchorEvidenceImproves) {
    const Trial t = trial();
    // A first run finds the gauge and the scale anchor; they stay at their
    // true poses, the other anchors are disturbed.
    const CameraInsertionNeighborhoodResult probe =
        refineCameraInsertionNeighborhood(kCandidate, t.evidence, t.cameras, t.round.points, t.round.calibrations,
                                          neighborhoodConfig(false), [](const StagedBaInput& in, const StagedBaConfig&) {
                                              return unchanged(in);
                                          });
    ASSERT_TRUE(probe.success) << probe.reason;
    EXPECT_EQ(probe.reason, "CANONICAL_NEIGHBORHOOD_GROUPED_BA_ACCEPTED");
    EXPECT_EQ(probe.anchors_available, 4);
    EXPECT_EQ(probe.anchor_image_ids, (std::vector<int>{0, 1, 2, 3}));
    const std::vector<RegisteredCamera> disturbed =
        perturbedExcept(t.cameras, {probe.gauge_anchor_image_id, probe.scale_anchor_image_id, kCandidate});
    const std::vector<RegisteredCamera> cameras_before = disturbed;
    const std::vector<TriangulatedPoint> points_before = t.round.points;

    StagedBaInput seen;
    StagedBaConfig seen_config;
    const CameraInsertionNeighborhoodResult committed = refineCameraInsertionNeighborhood(
        kCandidate, t.evidence, disturbed, t.round.points, t.round.calibrations, neighborhoodConfig(true),
        [&](const StagedBaInput& in, const StagedBaConfig& config) {
            seen = in;
            seen_config = config;
            return toTruth(in, t.truth);
        });
    ASSERT_TRUE(committed.success) << committed.reason;
    EXPECT_EQ(committed.anchor_transaction_reason, "INDEPENDENT_ANCHOR_EVIDENCE_ACCEPTED");
    EXPECT_TRUE(committed.anchor_transaction_evaluated);
    EXPECT_GE(committed.held_out_tracks, 8);
    EXPECT_GT(committed.common_observations, 0);
    EXPECT_LT(committed.held_out_median_px_after, committed.held_out_median_px_before);
    EXPECT_LT(committed.held_out_p95_px_after, committed.held_out_p95_px_before);
    EXPECT_NEAR(committed.baseline_after, committed.baseline_before, 1e-8 * committed.baseline_before);
    // Every trial camera and point comes back; the disturbed anchors at their
    // true poses.
    ASSERT_EQ(committed.cameras.size(), disturbed.size());
    ASSERT_EQ(committed.points.size(), t.round.points.size());
    for (const RegisteredCamera& camera : committed.cameras) {
        const RegisteredCamera& truth = t.truth.at(camera.image_id);
        for (int k = 0; k < 7; ++k) {
            EXPECT_NEAR(std::abs(camera.pose[k]), std::abs(truth.pose[k]), 1e-9) << camera.image_id << " " << k;
        }
    }
    EXPECT_EQ(committed.calibration_groups.size(), 1U);

    // What the staged adjustment was given: seed A at the identity, the
    // seeds and the fixed images held, the held-out tracks excluded.
    EXPECT_EQ(seen.seed_image_a, committed.gauge_anchor_image_id);
    EXPECT_EQ(seen.seed_image_b, committed.scale_anchor_image_id);
    EXPECT_EQ(seen_config.seed_a, committed.gauge_anchor_image_id);
    EXPECT_TRUE(seen_config.skip_intrinsics_stages);
    EXPECT_EQ(seen_config.initial_reprojection_gate_px, 100.0);
    EXPECT_EQ(seen_config.max_iterations, 30);
    EXPECT_EQ(seen.fixed_boundary_camera_ids,
              (std::unordered_set<int>{0, 1, committed.gauge_anchor_image_id, committed.scale_anchor_image_id}));
    for (const RegisteredCamera& camera : seen.cameras) {
        if (camera.image_id == seen.seed_image_a) {
            EXPECT_NEAR(std::abs(camera.pose[0]), 1.0, 1e-12);
            EXPECT_NEAR(std::hypot(camera.pose[4], camera.pose[5], camera.pose[6]), 0.0, 1e-12);
        }
    }
    EXPECT_FALSE(seen.partition_excluded_track_ids.empty());
    EXPECT_EQ(seen.tracks.size(), seen.points.size());
    EXPECT_EQ(committed.neighborhood_points, static_cast<int>(seen.points.size()));

    // The same disturbed state with an adjustment that makes the anchors
    // worse is rolled back: no lists, inputs
    // untouched bit for bit.
    struct Rollback {
        const char* name;
        NeighborhoodStagedBaRunner runner;
        std::string reason;
    };
    const std::vector<Rollback> rollbacks = {
        {"anchors turned much further",
         [&](const StagedBaInput& in, const StagedBaConfig&) {
             StagedBaResult r = unchanged(in);
             for (int k = 0; k < 4; ++k) {
                 r.cameras = perturbedExcept(r.cameras, {in.seed_image_a, in.seed_image_b});
             }
             return r;
         },
         "ANCHOR_TRANSACTION_REJECTED:HELD_OUT_MEDIAN_NOT_IMPROVED"},
        {"worse anchors",
         [&](const StagedBaInput& in, const StagedBaConfig&) {
             StagedBaResult r = unchanged(in);
             r.cameras = perturbedExcept(r.cameras, {in.seed_image_a, in.seed_image_b});
             return r;
         },
         "ANCHOR_TRANSACTION_REJECTED:HELD_OUT_MEDIAN_NOT_IMPROVED"},
    };
    for (const Rollback& r : rollbacks) {
        SCOPED_TRACE(r.name);
        const CameraInsertionNeighborhoodResult rejected = refineCameraInsertionNeighborhood(
            kCandidate, t.evidence, disturbed, t.round.points, t.round.calibrations, neighborhoodConfig(true),
            r.runner);
        EXPECT_FALSE(rejected.success);
        EXPECT_EQ(rejected.reason, r.reason);
        EXPECT_TRUE(rejected.anchor_transaction_evaluated);
        EXPECT_FALSE(rejected.anchor_transaction_accepted);
        EXPECT_TRUE(rejected.cameras.empty());
        EXPECT_TRUE(rejected.points.empty());
        EXPECT_TRUE(rejected.calibration_groups.empty());
    }
    ASSERT_EQ(disturbed.size(), cameras_before.size());
    for (std::size_t i = 0; i < disturbed.size(); ++i) {
        EXPECT_EQ(disturbed[i].image_id, cameras_before[i].image_id);
        EXPECT_EQ(disturbed[i].pose, cameras_before[i].pose);
    }
    for (std::size_t i = 0; i < points_before.size(); ++i) {
        EXPECT_EQ(t.round.points[i].xyz, points_before[i].xyz);
    }
}

TEST(CameraInsertionNeighborhoodTest, StagedAdjustmentPullsDisturbedAnchorsBack) {
    const Trial t = trial();
    const CameraInsertionNeighborhoodResult probe =
        refineCameraInsertionNeighborhood(kCandidate, t.evidence, t.cameras, t.round.points, t.round.calibrations,
                                          neighborhoodConfig(false), [](const StagedBaInput& in, const StagedBaConfig&) {
                                              return unchanged(in);
                                          });
    ASSERT_TRUE(probe.success) << probe.reason;
    const std::vector<RegisteredCamera> disturbed =
        perturbedExcept(t.cameras, {probe.gauge_anchor_image_id, probe.scale_anchor_image_id, kCandidate});
    CameraInsertionNeighborhoodConfig config = neighborhoodConfig(true);
    config.fixed_image_ids.clear();
    const CameraInsertionNeighborhoodResult result = refineCameraInsertionNeighborhood(
        kCandidate, t.evidence, disturbed, t.round.points, t.round.calibrations, config);
    ASSERT_TRUE(result.success) << result.reason;
    EXPECT_GE(result.stages, 1);
    EXPECT_LT(result.held_out_median_px_after, result.held_out_median_px_before);
    EXPECT_NEAR(result.baseline_after, result.baseline_before, 1e-8 * result.baseline_before);
    for (const RegisteredCamera& camera : result.cameras) {
        const RegisteredCamera& truth = t.truth.at(camera.image_id);
        EXPECT_LT(std::hypot(camera.pose[4] - truth.pose[4], camera.pose[5] - truth.pose[5],
                             camera.pose[6] - truth.pose[6]),
                  0.01)
            << camera.image_id;
    }
}

TEST(CameraInsertionNeighborhoodTest, StructuralFailuresReturnNothing) {
    const Trial t = trial();
    const auto same = [](const StagedBaInput& in, const StagedBaConfig&) { return unchanged(in); };
    CameraInsertionEvidence one_anchor_image = t.evidence;
    for (CameraInsertionEvidenceTrack& track : one_anchor_image.tracks) {
        std::erase_if(track.anchors, [](const CameraInsertionAnchorObservation& a) { return a.image_id != 3; });
    }
    CameraInsertionCalibrationState unowned = t.round.calibrations;
    unowned.group_by_image.erase(kCandidate);
    CameraInsertionCalibrationState missing_group = t.round.calibrations;
    missing_group.groups.front().id = 7;
    std::vector<RegisteredCamera> without_candidate = t.round.registered;
    CameraInsertionNeighborhoodConfig two_anchors = neighborhoodConfig(false);
    two_anchors.maximum_anchor_cameras = 2;
    CameraInsertionNeighborhoodConfig demanding = neighborhoodConfig(true);
    demanding.minimum_anchor_transaction_tracks = 100000;

    struct Case {
        const char* name;
        const CameraInsertionEvidence* evidence;
        const std::vector<RegisteredCamera>* cameras;
        const CameraInsertionCalibrationState* calibration;
        CameraInsertionNeighborhoodConfig config;
        NeighborhoodStagedBaRunner runner;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"candidate missing", &t.evidence, &without_candidate, &t.round.calibrations, neighborhoodConfig(false), same,
         "CANDIDATE_CAMERA_NOT_IN_TRIAL_STATE"},
        {"one anchor image", &one_anchor_image, &t.cameras, &t.round.calibrations, neighborhoodConfig(false), same,
         "NEIGHBORHOOD_BA_REQUIRES_TWO_DISTINCT_ANCHORS"},
        {"candidate without group", &t.evidence, &t.cameras, &unowned, neighborhoodConfig(false), same,
         "INCOMPLETE_NEIGHBORHOOD_CALIBRATION_OWNERSHIP"},
        {"group record missing", &t.evidence, &t.cameras, &missing_group, neighborhoodConfig(false), same,
         "MISSING_NEIGHBORHOOD_CALIBRATION_GROUP"},
        {"staged adjustment fails", &t.evidence, &t.cameras, &t.round.calibrations, neighborhoodConfig(false),
         [](const StagedBaInput&, const StagedBaConfig&) {
             StagedBaResult r;
             r.reason = "STAGE0_DIVERGED";
             return r;
         },
         "NEIGHBORHOOD_STAGED_BA_FAILED:STAGE0_DIVERGED"},
        {"camera dropped", &t.evidence, &t.cameras, &t.round.calibrations, neighborhoodConfig(false),
         [](const StagedBaInput& in, const StagedBaConfig&) {
             StagedBaResult r = unchanged(in);
             r.cameras.pop_back();
             return r;
         },
         "NEIGHBORHOOD_CAMERA_SET_CHANGED"},
        {"scale moved", &t.evidence, &t.cameras, &t.round.calibrations, neighborhoodConfig(false),
         [](const StagedBaInput& in, const StagedBaConfig&) {
             StagedBaResult r = unchanged(in);
             for (RegisteredCamera& c : r.cameras) {
                 if (c.image_id == in.seed_image_b) {
                     c.pose[4] *= 1.001;
                     c.pose[5] *= 1.001;
                     c.pose[6] *= 1.001;
                 }
             }
             return r;
         },
         "NEIGHBORHOOD_GAUGE_BASELINE_CHANGED"},
        {"too few held-out tracks", &t.evidence, &t.cameras, &t.round.calibrations, demanding, same,
         "ANCHOR_TRANSACTION_REJECTED:INSUFFICIENT_INDEPENDENT_ANCHOR_TRACKS"},
        {"two anchors commit without transaction", &t.evidence, &t.cameras, &t.round.calibrations, two_anchors, same,
         "CANONICAL_NEIGHBORHOOD_GROUPED_BA_ACCEPTED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CameraInsertionNeighborhoodResult result = refineCameraInsertionNeighborhood(
            kCandidate, *c.evidence, *c.cameras, t.round.points, *c.calibration, c.config, c.runner);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.success, result.reason == "CANONICAL_NEIGHBORHOOD_GROUPED_BA_ACCEPTED");
        if (!result.success) {
            EXPECT_TRUE(result.cameras.empty());
            EXPECT_TRUE(result.points.empty());
            EXPECT_TRUE(result.calibration_groups.empty());
        } else {
            EXPECT_EQ(result.cameras.size(), c.cameras->size());
            EXPECT_EQ(result.points.size(), t.round.points.size());
        }
    }
    const CameraInsertionNeighborhoodResult two = refineCameraInsertionNeighborhood(
        kCandidate, t.evidence, t.cameras, t.round.points, t.round.calibrations, two_anchors, same);
    EXPECT_EQ(two.neighborhood_cameras, 3);
    EXPECT_EQ(two.anchors_selected, 2);
    const CameraInsertionNeighborhoodResult single = refineCameraInsertionNeighborhood(
        kCandidate, one_anchor_image, t.cameras, t.round.points, t.round.calibrations, neighborhoodConfig(false), same);
    EXPECT_EQ(single.anchors_available, 0);

    std::vector<RegisteredCamera> repeated = t.cameras;
    repeated.push_back(t.cameras.front());
    EXPECT_EQ(failedCondition([&] {
                  refineCameraInsertionNeighborhood(kCandidate, t.evidence, repeated, t.round.points,
                                                    t.round.calibrations, neighborhoodConfig(false), same);
              }),
              "inserted.second");
    EXPECT_EQ(failedCondition([&] {
                  refineCameraInsertionNeighborhood(kCandidate + 1, t.evidence, t.cameras, t.round.points,
                                                    t.round.calibrations, neighborhoodConfig(false), same);
              }),
              "evidence.valid && evidence.candidate_image_id == candidate_image_id");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
