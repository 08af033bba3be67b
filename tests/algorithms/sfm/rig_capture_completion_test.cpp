#include "algorithms/sfm/rig_capture_completion.h"

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/rig_test_poses.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using rig_test::centreError;
using rig_test::expectRuntimeCheck;
using rig_test::poseOf;
using rig_test::rotationErrorDegrees;

// Rig 0 with roles 0 (reference), 1 and 2 takes captures 5 (images 10 as
// role 2, 11 as role 0, 12 as role 1: not in role order) and 6 (images 13,
// 14, 15 as roles 0, 1, 2); it is activated with the true extrinsics. Rig 1
// (roles 0 and 1) took capture 0 (images 20 and 21) and is not activated.
// Image 30 is in no capture. `truth` holds the true pose of every image.
struct Fixture {
    RigModel model;
    std::vector<RigCalibrationState> states;
    std::map<std::int32_t, std::array<double, 7>> truth;

    Fixture() {
        test_support::SceneOptions scene_options;
        scene_options.cameras = 3;
        scene_options.points_per_face = 4;
        const test_support::SyntheticScene scene = test_support::makeSyntheticScene(scene_options);
        test_support::SceneRigRole right;
        right.rotation = test_support::axisAngleRotation({0.0, 1.0, 0.0}, 30.0);
        right.centre = {0.2, 0.0, 0.0};
        test_support::SceneRigRole down;
        down.rotation = test_support::axisAngleRotation({1.0, 0.2, 0.0}, -20.0);
        down.centre = {-0.15, 0.05, 0.02};
        test_support::SceneRigOptions rig_options;
        rig_options.roles = {test_support::SceneRigRole{}, right, down};
        const test_support::SceneRigCaptures rig = test_support::makeSyntheticRigCaptures(scene, rig_options);

        RigDefinition rig0;
        rig0.rig_id = 0;
        RigDefinition rig1;
        rig1.rig_id = 1;
        RigCalibrationState state0;
        state0.rig_id = 0;
        state0.activated = true;
        state0.activation_source = RigActivationSource::RobustAlignedCapturePose;
        for (std::int32_t r = 0; r < 3; ++r) {
            RigRoleDefinition role;
            role.role_id = r;
            rig0.roles.push_back(role);
            if (r < 2) {
                rig1.roles.push_back(role);
            }
            RigRoleExtrinsics extrinsics;
            extrinsics.role_id = r;
            extrinsics.pose = poseOf(rig_options.roles[static_cast<std::size_t>(r)]);
            state0.roles.push_back(extrinsics);
        }
        RigCalibrationState state1;
        state1.rig_id = 1;
        state1.roles = {state0.roles[0], state0.roles[1]};
        model.rigs = {rig0, rig1};
        model.captures = {RigCapture{0, 5, "", {{10, 2}, {11, 0}, {12, 1}}},
                          RigCapture{0, 6, "", {{13, 0}, {14, 1}, {15, 2}}}, RigCapture{1, 0, "", {{20, 0}, {21, 1}}}};
        states = {state1, state0};

        const auto camera = [&rig](int capture, int role) {
            return poseOf(rig.cameras[static_cast<std::size_t>(capture)][static_cast<std::size_t>(role)]);
        };
        truth = {{10, camera(0, 2)}, {11, camera(0, 0)}, {12, camera(0, 1)}, {13, camera(1, 0)},
                 {14, camera(1, 1)}, {15, camera(1, 2)}, {20, camera(2, 0)}, {21, camera(2, 1)},
                 {30, camera(2, 2)}};
    }

    std::vector<RegisteredCamera> registered(const std::vector<std::int32_t>& images) const {
        std::vector<RegisteredCamera> cameras;
        for (const std::int32_t image : images) {
            cameras.push_back({image, truth.at(image)});
        }
        return cameras;
    }

    void dropRole(std::int32_t rig, std::int32_t role) {
        for (RigCalibrationState& state : states) {
            if (state.rig_id == rig) {
                std::erase_if(state.roles, [role](const RigRoleExtrinsics& entry) { return entry.role_id == role; });
            }
        }
    }
};

TEST(RigCaptureCompletion, ReasonsCountsAndProposedPoses) {
    struct Case {
        const char* name;
        std::int32_t accepted;
        std::vector<std::int32_t> registered;
        std::vector<std::int32_t> allowed;
        std::function<void(Fixture&, std::vector<RegisteredCamera>&)> change;
        std::string reason;
        std::array<std::int32_t, 3> rig_capture_role;
        std::array<std::int32_t, 2> existing_missing;
        std::vector<std::int32_t> synthesized;
        std::vector<std::int32_t> existing_ids;
        std::vector<std::int32_t> deferred;
    };
    const auto none = [](Fixture&, std::vector<RegisteredCamera>&) {};
    const Case cases[] = {
        {"negative accepted image, cameras never read", -1, {12}, {},
         [](Fixture&, std::vector<RegisteredCamera>& cameras) {
             cameras.push_back(cameras[0]);
             cameras[0].pose[1] = NAN;
         },
         "INVALID_ACCEPTED_IMAGE_ID", {-1, -1, -1}, {0, 0}, {}, {}, {}},
        {"accepted image not registered", 11, {12}, {}, none, "ACCEPTED_IMAGE_NOT_REGISTERED", {-1, -1, -1}, {0, 0},
         {}, {}, {}},
        {"accepted image in no capture", 30, {12, 30}, {}, none, "IMAGE_NOT_ASSIGNED_TO_RIG_CAPTURE", {-1, -1, -1},
         {0, 0}, {}, {}, {}},
        {"rig not activated", 20, {20}, {}, none, "RIG_NOT_ACTIVE", {1, 0, 0}, {0, 0}, {}, {}, {}},
        {"no state for the rig", 12, {12}, {},
         [](Fixture& f, std::vector<RegisteredCamera>&) { f.states.pop_back(); }, "RIG_NOT_ACTIVE", {0, 5, 1}, {0, 0},
         {}, {}, {}},
        {"accepted role without extrinsics", 12, {12}, {},
         [](Fixture& f, std::vector<RegisteredCamera>&) { f.dropRole(0, 1); }, "MISSING_ACCEPTED_ROLE_EXTRINSICS",
         {0, 5, 1}, {0, 0}, {}, {}, {}},
        {"mate role without extrinsics voids the proposal", 12, {12}, {},
         [](Fixture& f, std::vector<RegisteredCamera>&) { f.dropRole(0, 2); }, "MISSING_MATE_ROLE_EXTRINSICS",
         {0, 5, 1}, {1, 2}, {}, {12}, {}},
        {"deferred mate without extrinsics is not needed", 12, {12}, {11},
         [](Fixture& f, std::vector<RegisteredCamera>&) { f.dropRole(0, 2); }, "PROPOSED_FROM_ACCEPTED_CAPTURE_POSE",
         {0, 5, 1}, {1, 2}, {11}, {12}, {10}},
        {"capture already complete", 12, {10, 11, 12}, {}, none, "CAPTURE_ALREADY_COMPLETE", {0, 5, 1}, {3, 0}, {},
         {11, 12, 10}, {}},
        {"empty allowed list allows every mate", 12, {12}, {}, none, "PROPOSED_FROM_ACCEPTED_CAPTURE_POSE", {0, 5, 1},
         {1, 2}, {11, 10}, {12}, {}},
        {"no missing mate allowed", 12, {12}, {13, 99}, none, "NO_ALLOWED_MATE_CAMERAS", {0, 5, 1}, {1, 2}, {}, {12},
         {11, 10}},
        {"some missing mates allowed", 12, {12}, {10}, none, "PROPOSED_FROM_ACCEPTED_CAPTURE_POSE", {0, 5, 1}, {1, 2},
         {10}, {12}, {11}},
        {"accepted camera is the reference", 11, {11, 14}, {}, none, "PROPOSED_FROM_ACCEPTED_CAPTURE_POSE", {0, 5, 0},
         {1, 2}, {12, 10}, {11}, {}},
        {"accepted camera of the second capture", 15, {15, 12}, {}, none, "PROPOSED_FROM_ACCEPTED_CAPTURE_POSE",
         {0, 6, 2}, {1, 2}, {13, 14}, {15}, {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::vector<RegisteredCamera> cameras = f.registered(c.registered);
        c.change(f, cameras);
        const RigCaptureCompletionProposal proposal =
            proposeRigCaptureCompletion(f.model, f.states, c.accepted, cameras, c.allowed);
        const bool valid = c.reason == "PROPOSED_FROM_ACCEPTED_CAPTURE_POSE";
        EXPECT_EQ(proposal.reason, c.reason) << c.name;
        EXPECT_EQ(proposal.valid, valid) << c.name;
        EXPECT_FALSE(proposal.engine_flag) << c.name;
        EXPECT_EQ(proposal.source_image_id, c.accepted) << c.name;
        EXPECT_EQ(proposal.rig_id, c.rig_capture_role[0]) << c.name;
        EXPECT_EQ(proposal.capture_id, c.rig_capture_role[1]) << c.name;
        EXPECT_EQ(proposal.source_role_id, c.rig_capture_role[2]) << c.name;
        EXPECT_EQ(proposal.existing, c.existing_missing[0]) << c.name;
        EXPECT_EQ(proposal.missing, c.existing_missing[1]) << c.name;
        EXPECT_EQ(proposal.existing_image_ids, c.existing_ids) << c.name;
        EXPECT_EQ(proposal.deferred_image_ids, c.deferred) << c.name;
        EXPECT_EQ(proposal.synthesized, static_cast<std::int32_t>(c.synthesized.size())) << c.name;
        ASSERT_EQ(proposal.synthesized_cameras.size(), c.synthesized.size()) << c.name;
        for (std::size_t k = 0; k < c.synthesized.size(); ++k) {
            const RegisteredCamera& camera = proposal.synthesized_cameras[k];
            EXPECT_EQ(camera.image_id, c.synthesized[k]) << c.name;
            EXPECT_LT(rotationErrorDegrees(camera.pose, f.truth.at(camera.image_id)), 1e-6) << c.name;
            EXPECT_LT(centreError(camera.pose, f.truth.at(camera.image_id)), 1e-9) << c.name;
        }
    }
}

TEST(RigCaptureCompletion, BrokenInputsRaise) {
    Fixture f;
    const std::string camera_check =
        "camera.image_id >= 0 && finiteQuaternion({{ camera.pose[0], camera.pose[1], camera.pose[2], "
        "camera.pose[3]}}) && finiteVec3({{ camera.pose[4], camera.pose[5], camera.pose[6]}})";
    std::vector<RegisteredCamera> cameras = f.registered({12, 13});
    cameras[1].pose[5] = NAN;
    expectRuntimeCheck([&] { proposeRigCaptureCompletion(f.model, f.states, 12, cameras, {}); }, camera_check);
    cameras = f.registered({12, 13, 12});
    expectRuntimeCheck([&] { proposeRigCaptureCompletion(f.model, f.states, 12, cameras, {}); }, "inserted.second");

    // Extrinsics that place role 2 nowhere: the state is not checked on
    // entry, the pose it yields is.
    f.states[1].roles[2].pose[4] = INFINITY;
    cameras = f.registered({12});
    try {
        proposeRigCaptureCompletion(f.model, f.states, 12, cameras, {});
        ADD_FAILURE() << "a non-finite synthesized pose was accepted";
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(),
                  "finiteQuaternion({{ synthesized.pose[0], synthesized.pose[1], synthesized.pose[2], "
                  "synthesized.pose[3]}}) && finiteVec3({{synthesized.pose[4], synthesized.pose[5], "
                  "synthesized.pose[6]}})");
        EXPECT_EQ(error.message(), "10 2");
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
