#include "algorithms/sfm/rig_model.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/rig_test_poses.h"

namespace kestrivan::algorithms::sfm {
namespace {

using rig_test::expectRuntimeCheck;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

RigRoleDefinition role(std::int32_t id) {
    RigRoleDefinition r;
    r.role_id = id;
    return r;
}

RigRoleDefinition fixedRole(std::int32_t id, const std::array<double, 7>& extrinsics) {
    RigRoleDefinition r = role(id);
    r.fixed_extrinsics = extrinsics;
    r.has_fixed_extrinsics = true;
    return r;
}

RigCapture capture(std::int32_t rig, std::int32_t id, std::vector<RigImageAssignment> images) {
    RigCapture c;
    c.rig_id = rig;
    c.capture_id = id;
    c.images = std::move(images);
    return c;
}

// Rig 0: roles 0 (reference), 1 (fixed, a quarter turn about z), 2; rig 3:
// roles 0 and 1 with role 1 the reference. Captures 0 of both rigs share a
// capture id, which is allowed. Roles 1 and 2 of rig 0 share group 1, which
// is allowed too. Image 7 is in no capture and has no group.
struct Fixture {
    RigModel model;
    std::int32_t image_count = 8;
    std::vector<std::int32_t> groups{0, 1, 1, 0, 1, 2, 2, -1};

    Fixture() {
        const double s = std::sqrt(0.5);
        RigDefinition rig0;
        rig0.rig_id = 0;
        rig0.reference_role_id = 0;
        rig0.activation_capture_threshold = 2;
        rig0.roles = {fixedRole(0, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}),
                      fixedRole(1, {s, 0.0, 0.0, s, 0.1, 0.0, 0.0}), role(2)};
        RigDefinition rig3;
        rig3.rig_id = 3;
        rig3.reference_role_id = 1;
        rig3.activation_capture_threshold = 1;
        rig3.roles = {role(0), role(1)};
        model.rigs = {rig0, rig3};
        model.captures = {capture(0, 0, {{0, 0}, {1, 1}, {2, 2}}), capture(0, 1, {{3, 0}, {4, 1}}),
                          capture(3, 0, {{5, 0}, {6, 1}})};
    }
};

TEST(RigModelValidation, FirstFailingCheckInItsFixedOrderGivesTheCode) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        std::string code;
    };
    const double s = std::sqrt(0.5);
    const Case cases[] = {
        {"valid", [](Fixture&) {}, ""},
        {"empty model, no images", [](Fixture& f) { f.model = {}; f.image_count = 0; f.groups.clear(); },
         ""},
        {"empty model, mismatched groups", [](Fixture& f) { f.model = {}; f.groups.resize(3); }, ""},
        {"no images", [](Fixture& f) { f.image_count = 0; }, "RIG_MODEL_REQUIRES_IMAGES"},
        {"rigs only, no images", [](Fixture& f) { f.model.captures.clear(); f.image_count = -1; },
         "RIG_MODEL_REQUIRES_IMAGES"},
        {"group list too short", [](Fixture& f) { f.groups.pop_back(); }, "RIG_CALIBRATION_OWNERSHIP_SIZE_MISMATCH"},
        {"captures without rigs", [](Fixture& f) { f.model.rigs.clear(); }, "RIG_CAPTURES_WITHOUT_DEFINITIONS"},
        {"captures without rigs, no images", [](Fixture& f) { f.model.rigs.clear(); f.image_count = 0; },
         "RIG_MODEL_REQUIRES_IMAGES"},
        {"rigs without captures", [](Fixture& f) { f.model.captures.clear(); }, ""},
        {"negative rig id", [](Fixture& f) { f.model.rigs[1].rig_id = -1; }, "INVALID_RIG_ID"},
        {"duplicate rig id before its one role",
         [](Fixture& f) { f.model.rigs[1].rig_id = 0; f.model.rigs[1].roles.pop_back(); }, "DUPLICATE_RIG_ID"},
        {"one role", [](Fixture& f) { f.model.rigs[1].roles.pop_back(); }, "RIG_REQUIRES_AT_LEAST_TWO_ROLES"},
        {"zero threshold before a bad role",
         [](Fixture& f) { f.model.rigs[0].activation_capture_threshold = 0; f.model.rigs[0].roles[2].role_id = -4; },
         "INVALID_RIG_ACTIVATION_CAPTURE_THRESHOLD"},
        {"negative role id", [](Fixture& f) { f.model.rigs[0].roles[2].role_id = -4; }, "INVALID_RIG_ROLE_ID"},
        {"duplicate role id", [](Fixture& f) { f.model.rigs[0].roles[2].role_id = 1; }, "DUPLICATE_RIG_ROLE_ID"},
        {"reference at w = -1",
         [](Fixture& f) { f.model.rigs[0].roles[0].fixed_extrinsics = {-1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}; },
         "RIG_REFERENCE_ROLE_MUST_BE_IDENTITY"},
        {"reference at w = 1 + 5e-7",
         [](Fixture& f) { f.model.rigs[0].roles[0].fixed_extrinsics = {1.0 + 5e-7, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}; },
         ""},
        {"reference moved by 2e-6",
         [](Fixture& f) { f.model.rigs[0].roles[0].fixed_extrinsics = {1.0, 0.0, 0.0, 0.0, 0.0, 2e-6, 0.0}; },
         "RIG_REFERENCE_ROLE_MUST_BE_IDENTITY"},
        {"reference with NaN",
         [](Fixture& f) { f.model.rigs[0].roles[0].fixed_extrinsics = {1.0, 0.0, kNaN, 0.0, 0.0, 0.0, 0.0}; },
         "RIG_REFERENCE_ROLE_MUST_BE_IDENTITY"},
        {"reference off identity but not fixed",
         [](Fixture& f) {
             f.model.rigs[0].roles[0].has_fixed_extrinsics = false;
             f.model.rigs[0].roles[0].fixed_extrinsics = {kNaN, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
         },
         ""},
        {"role quaternion norm 1 + 2e-6",
         [s](Fixture& f) {
             const double w = s * (1 + 2e-6);
             f.model.rigs[0].roles[1].fixed_extrinsics = {w, 0.0, 0.0, w, 0.1, 0.0, 0.0};
         },
         "INVALID_RIG_ROLE_EXTRINSICS"},
        {"role quaternion norm 1 + 5e-7",
         [s](Fixture& f) {
             const double w = s * (1 + 5e-7);
             f.model.rigs[0].roles[1].fixed_extrinsics = {w, 0.0, 0.0, w, 0.1, 0.0, 0.0};
         },
         ""},
        {"role centre NaN",
         [s](Fixture& f) { f.model.rigs[0].roles[1].fixed_extrinsics = {s, 0.0, 0.0, s, 0.1, kNaN, 0.0}; },
         "INVALID_RIG_ROLE_EXTRINSICS"},
        {"role quaternion infinite",
         [](Fixture& f) {
             const double inf = std::numeric_limits<double>::infinity();
             f.model.rigs[0].roles[1].fixed_extrinsics = {1.0, inf, 0.0, 0.0, 0.0, 0.0, 0.0};
         },
         "INVALID_RIG_ROLE_EXTRINSICS"},
        {"bad extrinsics of a role that fixes none",
         [](Fixture& f) { f.model.rigs[0].roles[2].fixed_extrinsics = {0.0, 0.0, 0.0, 0.0, kNaN, 0.0, 0.0}; }, ""},
        {"no reference role", [](Fixture& f) { f.model.rigs[1].reference_role_id = 2; },
         "RIG_REFERENCE_ROLE_NOT_FOUND"},
        {"rigs are checked before captures",
         [](Fixture& f) { f.model.captures[0].images[0].image_id = 99; f.model.rigs[1].reference_role_id = 2; },
         "RIG_REFERENCE_ROLE_NOT_FOUND"},
        {"unknown rig", [](Fixture& f) { f.model.captures[2].rig_id = 1; }, "RIG_CAPTURE_UNKNOWN_RIG"},
        {"negative capture id", [](Fixture& f) { f.model.captures[1].capture_id = -1; }, "INVALID_RIG_CAPTURE_ID"},
        {"duplicate capture id in one rig", [](Fixture& f) { f.model.captures[1].capture_id = 0; },
         "DUPLICATE_RIG_CAPTURE_ID"},
        {"empty capture", [](Fixture& f) { f.model.captures[1].images.clear(); }, "EMPTY_RIG_CAPTURE"},
        {"image id at the count", [](Fixture& f) { f.model.captures[1].images[1].image_id = 8; },
         "RIG_IMAGE_ID_OUT_OF_RANGE"},
        {"negative image id", [](Fixture& f) { f.model.captures[1].images[0].image_id = -1; },
         "RIG_IMAGE_ID_OUT_OF_RANGE"},
        {"image in two captures", [](Fixture& f) { f.model.captures[2].images[0].image_id = 3; },
         "IMAGE_ASSIGNED_TO_MULTIPLE_RIG_CAPTURES"},
        {"same image twice in one capture",
         [](Fixture& f) { f.model.captures[1].images.push_back({3, 0}); }, "IMAGE_ASSIGNED_TO_MULTIPLE_RIG_CAPTURES"},
        {"role twice in one capture", [](Fixture& f) { f.model.captures[0].images[2].role_id = 1; },
         "DUPLICATE_ROLE_IN_RIG_CAPTURE"},
        {"role of another rig", [](Fixture& f) { f.model.captures[2].images.push_back({7, 2}); },
         "RIG_CAPTURE_UNKNOWN_ROLE"},
        {"image without a group", [](Fixture& f) { f.model.captures[1].images.push_back({7, 2}); },
         "RIG_IMAGE_CALIBRATION_GROUP_MISSING"},
        {"one role in two groups", [](Fixture& f) { f.groups[4] = 0; }, "RIG_ROLE_CALIBRATION_OWNERSHIP_MISMATCH"},
        {"two roles in two groups", [](Fixture& f) { f.groups[2] = 5; }, ""},
    };
    for (const Case& c : cases) {
        Fixture f;
        c.change(f);
        EXPECT_EQ(validateRigModel(f.model, f.image_count, f.groups), c.code) << c.name;
    }
}

TEST(RigModel, ImageCountCountsDistinctCaptureImages) {
    Fixture f;
    EXPECT_EQ(f.model.rigImageCount(), 7U);
    f.model.captures[2].images[0].image_id = 3;  // now in two captures
    EXPECT_EQ(f.model.rigImageCount(), 6U);
    f.model.captures.clear();
    EXPECT_EQ(f.model.rigImageCount(), 0U);
}

TEST(RigModel, CalibrationGroupOwnershipIsOneRigPerGroup) {
    Fixture f;
    std::unordered_map<std::int32_t, std::int32_t> group_by_image;
    for (std::int32_t image = 0; image < 7; ++image) {
        group_by_image[image] = f.groups[static_cast<std::size_t>(image)];
    }
    // Roles 1 and 2 of rig 0 share group 1: allowed.
    EXPECT_NO_THROW(rassertSingleRigCalibrationGroupOwnership(f.model, group_by_image));
    EXPECT_NO_THROW(rassertSingleRigCalibrationGroupOwnership(RigModel{}, {}));

    auto shared = group_by_image;
    shared[6] = 1;  // rig 3's image in rig 0's group
    expectRuntimeCheck([&] { rassertSingleRigCalibrationGroupOwnership(f.model, shared); },
                       "inserted || existing->second == capture.rig_id");

    auto missing = group_by_image;
    missing.erase(4);
    expectRuntimeCheck([&] { rassertSingleRigCalibrationGroupOwnership(f.model, missing); },
                       "owner != calibration_group_by_image.end()");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
