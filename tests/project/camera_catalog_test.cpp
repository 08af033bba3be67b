#include "project/project_domain/camera_catalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace kestrivan::domain {
namespace {

CameraGroup makeGroup(const std::string& id) {
    CameraGroup group;
    group.id = id;
    group.name = "Camera " + id;
    group.lineageId = id;
    group.lineageBaseName = "Camera " + id;
    group.width = 4000;
    group.height = 3000;
    group.fx = 3200.0;
    group.fy = 3200.0;
    group.cx = 2000.0;
    group.cy = 1500.0;
    return group;
}

// Two groups in one rig and two images: valid as it stands.
CameraCatalog validCatalog() {
    CameraCatalog catalog;
    catalog.nextGroupOrdinal = 3;
    catalog.nextRigOrdinal = 2;
    catalog.cameraGroups = {makeGroup("camgroup_0000000001"), makeGroup("camgroup_0000000002")};
    catalog.cameraRigs = {CameraRig{"rig_0000000001", "Rig", {"camgroup_0000000001", "camgroup_0000000002"}}};
    catalog.imageAssignments = {ImageCamera{"img_0000000000", 0, "camgroup_0000000001", true},
                                ImageCamera{"img_0000000001", 1, "camgroup_0000000002", false}};
    return catalog;
}

TEST(CameraCatalogValidationTest, NewAndSampleCataloguesAreValid) {
    EXPECT_EQ(validateCameraCatalog(CameraCatalog{}), "");
    EXPECT_EQ(validateCameraCatalog(validCatalog()), "");
    CameraCatalog version2 = validCatalog();
    version2.formatVersion = 2;
    EXPECT_EQ(validateCameraCatalog(version2), "");
}

struct ValidationCase {
    const char* name;
    std::function<void(CameraCatalog&)> edit;
    const char* expected;
};

class CameraCatalogViolationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(CameraCatalogViolationTest, ReportsTheFirstViolation) {
    CameraCatalog catalog = validCatalog();
    GetParam().edit(catalog);
    EXPECT_EQ(validateCameraCatalog(catalog), GetParam().expected);
}

CameraGroup& group0(CameraCatalog& c) { return c.cameraGroups[0]; }
CameraGroup& group1(CameraCatalog& c) { return c.cameraGroups[1]; }

const ValidationCase kViolations[] = {
    {"Version0", [](CameraCatalog& c) { c.formatVersion = 0; }, "CAMERA_CATALOG_FORMAT_VERSION_INVALID"},
    {"Version1", [](CameraCatalog& c) { c.formatVersion = 1; }, "CAMERA_CATALOG_FORMAT_VERSION_INVALID"},
    {"Version4BeforeAnythingElse",
     [](CameraCatalog& c) {
         c.formatVersion = 4;
         c.nextGroupOrdinal = 0;
         group0(c).id.clear();
     },
     "CAMERA_CATALOG_FORMAT_VERSION_INVALID"},
    {"NextGroupOrdinal0", [](CameraCatalog& c) { c.nextGroupOrdinal = 0; }, "CAMERA_CATALOG_NEXT_GROUP_ORDINAL_INVALID"},
    {"NextRigOrdinal0", [](CameraCatalog& c) { c.nextRigOrdinal = 0; }, "CAMERA_CATALOG_NEXT_RIG_ORDINAL_INVALID"},
    {"EmptyGroupId", [](CameraCatalog& c) { group1(c).id.clear(); }, "EMPTY_CAMERA_GROUP_ID"},
    {"BlankGroupName", [](CameraCatalog& c) { group1(c).name = " \t\r\n\v\f"; },
     "EMPTY_CAMERA_GROUP_NAME:camgroup_0000000002"},
    {"EmptyLineageId", [](CameraCatalog& c) { group0(c).lineageId.clear(); },
     "CAMERA_GROUP_LINEAGE_INVALID:camgroup_0000000001"},
    {"BlankLineageBaseName", [](CameraCatalog& c) { group0(c).lineageBaseName = "  "; },
     "CAMERA_GROUP_LINEAGE_INVALID:camgroup_0000000001"},
    {"LineageTestedBeforeDuplicate",
     [](CameraCatalog& c) {
         group1(c).id = group0(c).id;
         group1(c).splitIndex = 0;
     },
     "CAMERA_GROUP_LINEAGE_INVALID:camgroup_0000000001"},
    {"DuplicateGroupId", [](CameraCatalog& c) { group1(c).id = group0(c).id; },
     "DUPLICATE_CAMERA_GROUP_ID:camgroup_0000000001"},
    {"UnknownModel", [](CameraCatalog& c) { group0(c).cameraModel = "Frame"; },
     "CAMERA_GROUP_MODEL_INVALID:camgroup_0000000001"},
    {"EmptyModel", [](CameraCatalog& c) { group0(c).cameraModel.clear(); },
     "CAMERA_GROUP_MODEL_INVALID:camgroup_0000000001"},
    {"PolicyVersion1", [](CameraCatalog& c) { group0(c).automaticGroupingPolicyVersion = 1; },
     "CAMERA_GROUP_AUTOMATIC_GROUPING_INVALID:camgroup_0000000001"},
    {"PolicyVersion2WithoutEvidence",
     [](CameraCatalog& c) {
         group0(c).automaticGroupingPolicyVersion = 2;
         group0(c).automaticGroupingKey = "key";
     },
     "CAMERA_GROUP_AUTOMATIC_GROUPING_INVALID:camgroup_0000000001"},
    {"PolicyVersion0WithKey", [](CameraCatalog& c) { group0(c).automaticGroupingKey = "key"; },
     "CAMERA_GROUP_AUTOMATIC_GROUPING_INVALID:camgroup_0000000001"},
    {"NanDistortion", [](CameraCatalog& c) { group0(c).p4 = std::numeric_limits<double>::quiet_NaN(); },
     "CAMERA_GROUP_VALUES_INVALID:camgroup_0000000001"},
    {"InfinitePrincipalPoint", [](CameraCatalog& c) { group0(c).cy = std::numeric_limits<double>::infinity(); },
     "CAMERA_GROUP_VALUES_INVALID:camgroup_0000000001"},
    {"ZeroFx", [](CameraCatalog& c) { group0(c).fx = 0.0; }, "CAMERA_GROUP_VALUES_INVALID:camgroup_0000000001"},
    {"NegativeFy", [](CameraCatalog& c) { group0(c).fy = -1.0; }, "CAMERA_GROUP_VALUES_INVALID:camgroup_0000000001"},
    {"ZeroHeight", [](CameraCatalog& c) { group0(c).height = 0; }, "CAMERA_GROUP_VALUES_INVALID:camgroup_0000000001"},
    {"FisheyeRadiusBeyondHalfDiagonal",
     [](CameraCatalog& c) {
         group0(c).width = 3;
         group0(c).height = 4;
         group0(c).detectedFisheyeRadiusPixels = 4;
     },
     "CAMERA_GROUP_VALUES_INVALID:camgroup_0000000001"},
    {"EmptyRigId", [](CameraCatalog& c) { c.cameraRigs[0].id.clear(); }, "EMPTY_CAMERA_RIG_ID"},
    {"DuplicateRigId",
     [](CameraCatalog& c) {
         c.cameraGroups.push_back(makeGroup("g3"));
         c.cameraGroups.push_back(makeGroup("g4"));
         c.cameraRigs.push_back(CameraRig{"rig_0000000001", "Second", {"g3", "g4"}});
     },
     "DUPLICATE_CAMERA_RIG_ID:rig_0000000001"},
    {"BlankRigName", [](CameraCatalog& c) { c.cameraRigs[0].name = "\t"; }, "EMPTY_CAMERA_RIG_NAME:rig_0000000001"},
    {"RigWithOneGroup", [](CameraCatalog& c) { c.cameraRigs[0].groupIds.pop_back(); },
     "EXPLICIT_CAMERA_RIG_REQUIRES_TWO_GROUPS:rig_0000000001"},
    {"RigGroupMissing", [](CameraCatalog& c) { c.cameraRigs[0].groupIds[1] = "nowhere"; },
     "CAMERA_RIG_GROUP_MISSING:rig_0000000001:nowhere"},
    {"RigListsGroupTwice", [](CameraCatalog& c) { c.cameraRigs[0].groupIds[1] = c.cameraRigs[0].groupIds[0]; },
     "DUPLICATE_CAMERA_RIG_GROUP:rig_0000000001:camgroup_0000000001"},
    {"GroupInTwoRigsReportedAtTheLaterRig",
     [](CameraCatalog& c) {
         c.cameraGroups.push_back(makeGroup("g3"));
         c.cameraRigs.push_back(CameraRig{"rig_0000000002", "Second", {"g3", "camgroup_0000000002"}});
     },
     "CAMERA_GROUP_ASSIGNED_TO_MULTIPLE_RIGS:camgroup_0000000002"},
    {"EmptyAssignmentImageId", [](CameraCatalog& c) { c.imageAssignments[1].imageId.clear(); },
     "EMPTY_CAMERA_ASSIGNMENT_IMAGE_ID"},
    {"DuplicateAssignmentImageId",
     [](CameraCatalog& c) { c.imageAssignments[1].imageId = c.imageAssignments[0].imageId; },
     "DUPLICATE_CAMERA_ASSIGNMENT:img_0000000000"},
    {"DuplicateAssignmentOrdinal",
     [](CameraCatalog& c) {
         c.imageAssignments[0].imageOrdinal = 7;
         c.imageAssignments[1].imageOrdinal = 7;
     },
     "DUPLICATE_CAMERA_ASSIGNMENT_ORDINAL:7"},
    {"AssignmentGroupMissing", [](CameraCatalog& c) { c.imageAssignments[1].cameraGroupId = "gone"; },
     "ASSIGNMENT_GROUP_MISSING:gone"},
    {"RigsCheckedBeforeAssignments",
     [](CameraCatalog& c) {
         c.imageAssignments[1].cameraGroupId = "gone";
         c.cameraRigs[0].groupIds.pop_back();
     },
     "EXPLICIT_CAMERA_RIG_REQUIRES_TWO_GROUPS:rig_0000000001"},
};

INSTANTIATE_TEST_SUITE_P(Codes, CameraCatalogViolationTest, ::testing::ValuesIn(kViolations),
                         [](const ::testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

TEST(CameraCatalogValidationTest, AcceptsWhatTheRulesLeaveOpen) {
    CameraCatalog catalog = validCatalog();
    // Surrounding blanks are kept as stored and do not make the name empty.
    catalog.cameraGroups[0].name = "  Front  ";
    // A 3 x 4 group has a half diagonal of 2.5, rounded up to 3.
    catalog.cameraGroups[1].width = 3;
    catalog.cameraGroups[1].height = 4;
    catalog.cameraGroups[1].detectedFisheyeRadiusPixels = 3;
    catalog.cameraGroups[1].automaticGroupingPolicyVersion = 2;
    catalog.cameraGroups[1].automaticGroupingKey = "make|model";
    catalog.cameraGroups[1].automaticGroupingEvidence = "resolution_only";
    catalog.cameraGroups[1].cameraModel = "equisolid";
    // Ordinal 0 once, and a group without any assignment.
    catalog.cameraGroups.push_back(makeGroup("unassigned"));
    EXPECT_EQ(validateCameraCatalog(catalog), "");
    EXPECT_EQ(catalog.cameraGroups[0].name, "  Front  ");
}

TEST(CameraCatalogValidationTest, TrimWhitespaceRemovesClassicSpaceOnly) {
    EXPECT_EQ(trimWhitespace(" \t\n\v\f\r a b \r\n"), "a b");
    EXPECT_EQ(trimWhitespace("\xC2\xA0x"), "\xC2\xA0x");
    EXPECT_EQ(trimWhitespace("   "), "");
    EXPECT_EQ(trimWhitespace(""), "");
}

}  // namespace
}  // namespace kestrivan::domain
