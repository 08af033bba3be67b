#include "algorithms/sfm/hierarchical_sfm_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;

RegisteredCamera cameraOf(std::int32_t id, std::array<double, 4> q, std::array<double, 3> c) {
    RegisteredCamera camera;
    camera.image_id = id;
    camera.pose = {q[0], q[1], q[2], q[3], c[0], c[1], c[2]};
    return camera;
}

TriangulatedPoint pointOf(std::int32_t track_id, std::array<double, 3> xyz) {
    TriangulatedPoint point;
    point.track_id = track_id;
    point.xyz = xyz;
    return point;
}

SfmCalibrationGroup groupOf(std::int32_t id, double f) {
    SfmCalibrationGroup group;
    group.group_id = id;
    group.calibration.width = 640;
    group.calibration.height = 480;
    group.calibration.f = f;
    group.calibration.cx = 320.0;
    group.calibration.cy = 240.0;
    return group;
}

struct Reconstruction {
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    SfmCalibrationState state;
};

Reconstruction sampleReconstruction() {
    Reconstruction r;
    const double h = std::sqrt(0.5);
    r.cameras = {cameraOf(4, {1, 0, 0, 0}, {0, 0, 0}), cameraOf(1, {h, h, 0, 0}, {1, 2, 3}),
                 cameraOf(7, {h, 0, h, 0}, {-1, 0.5, 2})};
    r.points = {pointOf(9, {0.1, 0.2, 5}), pointOf(2, {1, -1, 6}), pointOf(5, {0, 0, 7})};
    r.state.groups = {groupOf(3, 800.0), groupOf(1, 900.0)};
    return r;
}

HierarchicalAnalysisCheckpoint checkpointOf(const Reconstruction& r, std::vector<std::int32_t> lineage = {}) {
    return buildHierarchicalAnalysisCheckpoint(HierarchicalAnalysisStage::CurrentCameraAccepted, -1,
                                               std::move(lineage), {}, r.cameras, r.points, r.state);
}

TEST(HierarchicalAnalysisCheckpoint, EmptyReconstructionKeepsTheStartValue) {
    const HierarchicalAnalysisCheckpoint c = checkpointOf({});
    EXPECT_EQ(c.cameras, 0U);
    EXPECT_EQ(c.points, 0U);
    for (const std::uint64_t hash : {c.camera_ordered_hash, c.camera_canonical_hash, c.point_ordered_hash,
                                     c.point_canonical_hash, c.calibration_canonical_hash}) {
        EXPECT_EQ(hash, 0x14650fb0739d0383ULL);
    }
    EXPECT_EQ(c.label, "none");
    EXPECT_FALSE(c.marked);
}

TEST(HierarchicalAnalysisCheckpoint, HashStepIsFnvOverWholeWords) {
    std::uint64_t h = kHierarchicalHashStart;
    hashValue(&h, 5U);
    EXPECT_EQ(h, (0x14650fb0739d0383ULL ^ 5ULL) * 0x100000001b3ULL);
    // A single camera hashes its id sign-extended and the seven pose words.
    const RegisteredCamera camera = cameraOf(3, {1, 0, 0, 0}, {0.5, -2, 4});
    std::uint64_t expected = kHierarchicalHashStart;
    hashValue(&expected, 3U);
    for (const double v : camera.pose) {
        hashValue(&expected, std::bit_cast<std::uint64_t>(v));
    }
    EXPECT_EQ(hashCameras({camera}), expected);
}

TEST(HierarchicalAnalysisCheckpoint, CanonicalHashesIgnoreOrderOrderedOnesDoNot) {
    const Reconstruction r = sampleReconstruction();
    Reconstruction shuffled = r;
    std::swap(shuffled.cameras[0], shuffled.cameras[2]);
    std::swap(shuffled.points[0], shuffled.points[1]);
    std::swap(shuffled.state.groups[0], shuffled.state.groups[1]);
    const HierarchicalAnalysisCheckpoint a = checkpointOf(r);
    const HierarchicalAnalysisCheckpoint b = checkpointOf(shuffled);
    EXPECT_EQ(a.camera_canonical_hash, b.camera_canonical_hash);
    EXPECT_EQ(a.point_canonical_hash, b.point_canonical_hash);
    EXPECT_EQ(a.calibration_canonical_hash, b.calibration_canonical_hash);
    EXPECT_NE(a.camera_ordered_hash, b.camera_ordered_hash);
    EXPECT_NE(a.point_ordered_hash, b.point_ordered_hash);
    // The canonical hash is the ordered hash of the id-sorted list.
    Reconstruction sorted = r;
    std::sort(sorted.cameras.begin(), sorted.cameras.end(),
              [](const auto& x, const auto& y) { return x.image_id < y.image_id; });
    EXPECT_EQ(a.camera_canonical_hash, hashCameras(sorted.cameras));
    EXPECT_EQ(a.cameras, 3U);
    EXPECT_EQ(a.points, 3U);
}

TEST(HierarchicalAnalysisCheckpoint, WhatEntersTheHashes) {
    const Reconstruction base = sampleReconstruction();
    const HierarchicalAnalysisCheckpoint reference = checkpointOf(base);

    Reconstruction projection = base;
    projection.state.groups[0].calibration.projection = CentralCameraProjection::Equidistant;
    EXPECT_EQ(checkpointOf(projection).calibration_canonical_hash, reference.calibration_canonical_hash);

    Reconstruction flag = base;
    flag.state.groups[1].free_mask[5] = true;
    EXPECT_NE(checkpointOf(flag).calibration_canonical_hash, reference.calibration_canonical_hash);

    Reconstruction k4 = base;
    k4.state.groups[1].calibration.p4 = 1e-300;
    EXPECT_NE(checkpointOf(k4).calibration_canonical_hash, reference.calibration_canonical_hash);

    Reconstruction negative_zero = base;
    negative_zero.cameras[0].pose[4] = -0.0;
    EXPECT_NE(checkpointOf(negative_zero).camera_canonical_hash, reference.camera_canonical_hash);

    Reconstruction moved = base;
    moved.points[2].xyz[2] = std::nextafter(7.0, 8.0);
    EXPECT_NE(checkpointOf(moved).point_canonical_hash, reference.point_canonical_hash);
}

TEST(HierarchicalAnalysisCheckpoint, LineageIsTakenOverSorted) {
    std::vector<std::int32_t> lineage{5, 2, 9};
    const HierarchicalAnalysisCheckpoint c = buildHierarchicalAnalysisCheckpoint(
        HierarchicalAnalysisStage::MergeAfterJointBa, 12, std::move(lineage), {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, {}, {});
    EXPECT_EQ(c.lineage_group_ids, (std::vector<std::int32_t>{2, 5, 9}));
    EXPECT_TRUE(lineage.empty());
    EXPECT_EQ(c.detail_ids[8], 9);
    EXPECT_EQ(c.context_id, 12);
}

TEST(HierarchicalAnalysisCheckpoint, BrokenInputsFailTheirChecks) {
    const Reconstruction base = sampleReconstruction();
    struct Case {
        const char* name;
        std::function<void(Reconstruction&, std::vector<std::int32_t>&)> breakIt;
        std::string condition;
    };
    const std::vector<Case> cases = {
        {"repeated lineage", [](Reconstruction&, std::vector<std::int32_t>& l) { l = {2, 2}; },
         "std::adjacent_find(lineage_group_ids.begin(), lineage_group_ids.end()) == lineage_group_ids.end()"},
        {"negative image", [](Reconstruction& r, auto&) { r.cameras[1].image_id = -1; }, "camera.image_id >= 0"},
        {"repeated image", [](Reconstruction& r, auto&) { r.cameras[1].image_id = 4; }, "inserted.second"},
        {"non-finite pose", [](Reconstruction& r, auto&) { r.cameras[2].pose[5] = NAN; }, "std::isfinite(value)"},
        {"negative track", [](Reconstruction& r, auto&) { r.points[0].track_id = -3; }, "point.track_id >= 0"},
        {"repeated track", [](Reconstruction& r, auto&) { r.points[2].track_id = 2; }, "inserted.second"},
        {"repeated group", [](Reconstruction& r, auto&) { r.state.groups[1].group_id = 3; }, "inserted.second"},
        {"negative group", [](Reconstruction& r, auto&) { r.state.groups[1].group_id = -1; }, "group.group_id >= 0"},
        {"zero width", [](Reconstruction& r, auto&) { r.state.groups[0].calibration.width = 0; },
         "group.calibration.width > 0 && group.calibration.height > 0"},
        {"infinite focal", [](Reconstruction& r, auto&) { r.state.groups[0].calibration.f = INFINITY; },
         "std::isfinite(value)"},
    };
    for (const Case& c : cases) {
        Reconstruction r = base;
        std::vector<std::int32_t> lineage;
        c.breakIt(r, lineage);
        EXPECT_EQ(failedCondition([&] { checkpointOf(r, lineage); }), c.condition) << c.name;
    }
    EXPECT_EQ(failedCondition([] { hashValue(nullptr, 1U); }), "hash != nullptr");
}

TEST(HierarchicalAnalysisCheckpoint, LineageWishAndNames) {
    const HierarchicalSfmAnalysisConfig off{HierarchicalSfmAnalysisMode::Off, -1};
    const HierarchicalSfmAnalysisConfig all{HierarchicalSfmAnalysisMode::Detailed, -1};
    const HierarchicalSfmAnalysisConfig focus{HierarchicalSfmAnalysisMode::Detailed, 7};
    EXPECT_FALSE(hierarchicalAnalysisWantsLineage(off, {7}));
    EXPECT_TRUE(hierarchicalAnalysisWantsLineage(all, {}));
    EXPECT_TRUE(hierarchicalAnalysisWantsLineage(focus, {3, 7}));
    EXPECT_FALSE(hierarchicalAnalysisWantsLineage(focus, {3, 8}));
    const HierarchicalSfmAnalysisConfig bad{static_cast<HierarchicalSfmAnalysisMode>(2), -1};
    EXPECT_EQ(failedCondition([&] { hierarchicalAnalysisWantsLineage(bad, {}); }),
              "config.mode == HierarchicalSfmAnalysisMode::Detailed");

    EXPECT_STREQ(hierarchicalSfmAnalysisModeName(HierarchicalSfmAnalysisMode::Detailed), "detailed");
    EXPECT_STREQ(hierarchicalSfmAnalysisModeName(static_cast<HierarchicalSfmAnalysisMode>(2)), "invalid");
    EXPECT_STREQ(hierarchicalAnalysisStageName(HierarchicalAnalysisStage::MergeAfterReconditionA),
                 "merge_after_recondition_a");
    EXPECT_STREQ(hierarchicalAnalysisStageName(HierarchicalAnalysisStage::MergeAfterJointBa), "merge_after_joint_ba");
    EXPECT_STREQ(hierarchicalAnalysisStageName(static_cast<HierarchicalAnalysisStage>(12)), "invalid");
    EXPECT_STREQ(hierarchicalAnalysisStageName(static_cast<HierarchicalAnalysisStage>(-1)), "invalid");
    EXPECT_STREQ(hierarchicalAnalysisReferenceKindName(HierarchicalAnalysisReferenceKind::ReferenceAllCameraPoses),
                 "reference_all_camera_poses");
    EXPECT_STREQ(hierarchicalAnalysisReferenceKindName(static_cast<HierarchicalAnalysisReferenceKind>(5)), "invalid");
}

// ---- Reference-relative cameras ---------------------------------------------

std::array<double, 4> axisAngle(std::array<double, 3> axis, double angle) {
    const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const double s = std::sin(angle / 2) / n;
    return {std::cos(angle / 2), axis[0] * s, axis[1] * s, axis[2] * s};
}

void expectPoseNear(const RegisteredCamera& actual, const RegisteredCamera& expected, double tolerance) {
    EXPECT_EQ(actual.image_id, expected.image_id);
    for (int i = 0; i < 7; ++i) {
        EXPECT_NEAR(actual.pose[i], expected.pose[i], tolerance) << "pose entry " << i;
    }
}

TEST(ReferenceRelativeCameras, RotationConversions) {
    struct Case {
        const char* name;
        RowMajorRotation rotation;
        std::array<double, 4> quaternion;
    };
    const std::vector<Case> cases = {
        {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0}},
        {"pi about x", {1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 1, 0, 0}},
        {"pi about y", {-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 1, 0}},
        {"pi about z", {-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        const auto q = rotationQuaternion(c.rotation);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(q[i], c.quaternion[i], 1e-15) << c.name;
        }
    }
    // Round trip through a generic rotation; a negative-w quaternion comes back negated.
    const std::array<double, 4> q = axisAngle({0.3, -0.5, 0.8}, 2.4);
    const std::array<double, 4> negated{-q[0], -q[1], -q[2], -q[3]};
    const auto back = rotationQuaternion(quaternionRotationMatrix(negated));
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(back[i], q[i], 1e-14);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(failedCondition([nan] { rotationQuaternion({nan, 0, 0, 0, nan, 0, 0, 0, nan}); }),
              "norm > 0.0 && std::isfinite(norm)");
}

TEST(ReferenceRelativeCameras, SeedCamerasAreNormalisedToTheFirstCamera) {
    const std::array<double, 4> qa = axisAngle({0, 1, 0}, 0.4);
    const std::array<double, 4> qb = axisAngle({1, 0, 1}, -0.3);
    std::unordered_map<std::int32_t, RegisteredCamera> reference{{2, cameraOf(2, qa, {1, 1, 1})},
                                                                  {6, cameraOf(6, qb, {1, 1, 5})}};
    const auto seed = buildReferenceRelativeSeedCameras(2, 6, reference);
    ASSERT_EQ(seed.size(), 2U);
    expectPoseNear(seed[0], cameraOf(2, {1, 0, 0, 0}, {0, 0, 0}), 0.0);
    // The baseline (0, 0, 4) in a's frame is R(qa)^T (0, 0, 4) / 4.
    const RowMajorRotation a = quaternionRotationMatrix(qa);
    const RowMajorRotation b = quaternionRotationMatrix(qb);
    RowMajorRotation relative{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            for (int k = 0; k < 3; ++k) {
                relative[r * 3 + c] += a[k * 3 + r] * b[k * 3 + c];
            }
        }
    }
    const auto q = rotationQuaternion(relative);
    expectPoseNear(seed[1], cameraOf(6, q, {a[6], a[7], a[8]}), 1e-14);

    reference[6] = cameraOf(6, qb, {1, 1, 1});
    EXPECT_EQ(failedCondition([&] { buildReferenceRelativeSeedCameras(2, 6, reference); }),
              "baseline > 0.0 && std::isfinite(baseline)");
    EXPECT_EQ(failedCondition([&] { buildReferenceRelativeSeedCameras(2, 2, reference); }),
              "image_a >= 0 && image_b >= 0 && image_a != image_b");
    EXPECT_EQ(failedCondition([&] { buildReferenceRelativeSeedCameras(2, 8, reference); }),
              "reference_b != reference_cameras_by_image.end()");
}

// The reference is the registered reconstruction moved by a known similarity
// x -> s M x + T; carrying reference poses back must recover the registered
// ones, and the anchor exactly its own pose.
TEST(ReferenceRelativeCameras, CameraIsCarriedBackThroughTheSimilarity) {
    const std::vector<RegisteredCamera> registered = {
        cameraOf(0, axisAngle({0, 1, 0}, 0.2), {0, 0, 0}), cameraOf(1, axisAngle({1, 0, 0}, -0.1), {1, 0, 0}),
        cameraOf(2, axisAngle({0, 0, 1}, 0.5), {0, 2, 0}), cameraOf(3, axisAngle({1, 1, 0}, 0.7), {3, 1, 1})};
    const double s = 2.5;
    const RowMajorRotation m = quaternionRotationMatrix(axisAngle({0.2, 0.9, -0.4}, 1.1));
    const std::array<double, 3> t{4, -1, 2};
    std::unordered_map<std::int32_t, RegisteredCamera> reference;
    for (const RegisteredCamera& camera : registered) {
        const RowMajorRotation r = quaternionRotationMatrix({camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]});
        RowMajorRotation mr{};
        std::array<double, 3> c{};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                for (int k = 0; k < 3; ++k) {
                    mr[i * 3 + j] += m[i * 3 + k] * r[k * 3 + j];
                }
                c[i] += s * m[i * 3 + j] * camera.pose[4 + j];
            }
            c[i] += t[i];
        }
        reference[camera.image_id] = cameraOf(camera.image_id, rotationQuaternion(mr), c);
    }
    const std::vector<RegisteredCamera> known(registered.begin(), registered.begin() + 3);
    expectPoseNear(buildReferenceRelativeCamera(3, known, reference), registered[3], 1e-12);
    expectPoseNear(buildReferenceRelativeCamera(0, known, reference), registered[0], 1e-12);

    std::unordered_map<std::int32_t, RegisteredCamera> missing = reference;
    missing.erase(2);
    EXPECT_EQ(failedCondition([&] { buildReferenceRelativeCamera(3, known, missing); }),
              "reference_rhs != reference_cameras_by_image.end()");
    missing.erase(3);
    EXPECT_EQ(failedCondition([&] { buildReferenceRelativeCamera(3, known, missing); }),
              "candidate_reference != reference_cameras_by_image.end()");
    EXPECT_EQ(failedCondition([&] { buildReferenceRelativeCamera(3, {registered[0]}, reference); }),
              "image_id >= 0 && registered_cameras.size() >= 2U");
}

TEST(ReferenceRelativeCameras, ScaleIsTheUpperMedianOfUsableRatios) {
    // Three registered cameras on a line: pairwise current distances 1, 2, 1
    // give reference ratios chosen so that the sorted list is (1, 2, 4) and
    // the scale is 2; a coincident pair contributes nothing.
    const std::array<double, 4> id{1, 0, 0, 0};
    const std::vector<RegisteredCamera> registered = {cameraOf(0, id, {0, 0, 0}), cameraOf(1, id, {1, 0, 0}),
                                                      cameraOf(2, id, {2, 0, 0})};
    // Reference: 0 -> 0, 1 -> 4 (ratio 4), 2 -> 2 (ratios 0-2: 1, 1-2: 2).
    std::unordered_map<std::int32_t, RegisteredCamera> reference{
        {0, cameraOf(0, id, {0, 0, 0})}, {1, cameraOf(1, id, {4, 0, 0})}, {2, cameraOf(2, id, {2, 0, 0})},
        {5, cameraOf(5, id, {6, 0, 0})}};
    // Scale 2 with identity rotation and the anchor at the origin: centre 6 -> 3.
    expectPoseNear(buildReferenceRelativeCamera(5, registered, reference), cameraOf(5, id, {3, 0, 0}), 1e-15);

    const std::vector<RegisteredCamera> coincident = {cameraOf(0, id, {1, 1, 1}), cameraOf(1, id, {1, 1, 1})};
    EXPECT_EQ(failedCondition([&] { buildReferenceRelativeCamera(5, coincident, reference); }),
              "!scale_ratios.empty()");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
