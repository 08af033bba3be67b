#include "project/project_format/documents/camera_catalog_xml.h"

#include "xml_fixture_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace kestrivan::format {
namespace {

using domain::CameraCatalog;
using domain::CameraGroup;
using domain::CameraRig;
using domain::ImageCamera;
using test::replaced;

CameraCatalog smallCatalog() {
    CameraCatalog catalog;
    catalog.nextGroupOrdinal = 2;
    catalog.nextRigOrdinal = 3;
    CameraGroup group;
    group.id = "camgroup_0000000001";
    group.name = "Front \"A\" & <B>";
    group.lineageId = "camgroup_0000000001";
    group.lineageBaseName = "Front";
    group.width = 4000;
    group.height = 3000;
    group.fx = 3200.5;
    group.fy = 0.1;
    group.cx = 2000;
    group.cy = 1500.25;
    group.b2 = -1.5e-07;
    group.k1 = 1e20;
    group.detectedFisheyeRadiusPixels = 7;
    group.locked = true;
    catalog.cameraGroups.push_back(group);
    catalog.imageAssignments.push_back(ImageCamera{"img_0000000000", 0, "camgroup_0000000001", false});
    catalog.cameraRigs.push_back(CameraRig{"rig_0000000001", "Rig", {"camgroup_0000000001", "g2"}});
    return catalog;
}

const char* const kSmallCatalogText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<CameraCatalog\n"
    "    fileType=\"quendril.camera.catalog\"\n"
    "    formatVersion=\"3\"\n"
    "    nextGroupOrdinal=\"2\"\n"
    "    nextRigOrdinal=\"3\">\n"
    "\n"
    "    <CameraGroups>\n"
    "        <CameraGroup\n"
    "            id=\"camgroup_0000000001\"\n"
    "            name=\"Front &quot;A&quot; &amp; &lt;B&gt;\"\n"
    "            lineageId=\"camgroup_0000000001\"\n"
    "            lineageBaseName=\"Front\"\n"
    "            sourceVideoId=\"\"\n"
    "            splitIndex=\"1\"\n"
    "            cameraModel=\"frame\"\n"
    "            width=\"4000\"\n"
    "            height=\"3000\"\n"
    "            source=\"exif\"\n"
    "            automaticGroupingPolicyVersion=\"0\"\n"
    "            automaticGroupingKey=\"\"\n"
    "            automaticGroupingEvidence=\"\"\n"
    "            detectedFisheyeRadiusPixels=\"7\"\n"
    "            locked=\"true\">\n"
    "\n"
    "            <Intrinsics\n"
    "                fx=\"3200.5\"\n"
    "                fy=\"0.10000000000000001\"\n"
    "                cx=\"2000\"\n"
    "                cy=\"1500.25\"\n"
    "                b2=\"-1.4999999999999999e-07\" />\n"
    "\n"
    "            <Distortion\n"
    "                k1=\"1e+20\"\n"
    "                k2=\"0\"\n"
    "                p1=\"0\"\n"
    "                p2=\"0\"\n"
    "                k3=\"0\"\n"
    "                k4=\"0\"\n"
    "                p3=\"0\"\n"
    "                p4=\"0\" />\n"
    "        </CameraGroup>\n"
    "\n"
    "    </CameraGroups>\n"
    "\n"
    "    <Assignments>\n"
    "        <ImageCamera\n"
    "            imageId=\"img_0000000000\"\n"
    "            imageOrdinal=\"0\"\n"
    "            cameraGroupId=\"camgroup_0000000001\"\n"
    "            enabled=\"false\" />\n"
    "    </Assignments>\n"
    "\n"
    "    <CameraRigs>\n"
    "        <CameraRig\n"
    "            id=\"rig_0000000001\"\n"
    "            name=\"Rig\">\n"
    "            <RigCameraGroup groupId=\"camgroup_0000000001\" />\n"
    "            <RigCameraGroup groupId=\"g2\" />\n"
    "        </CameraRig>\n"
    "    </CameraRigs>\n"
    "\n"
    "</CameraCatalog>\n";

const char* const kEmptyCatalogText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<CameraCatalog\n"
    "    fileType=\"quendril.camera.catalog\"\n"
    "    formatVersion=\"3\"\n"
    "    nextGroupOrdinal=\"1\"\n"
    "    nextRigOrdinal=\"1\">\n"
    "\n"
    "    <CameraGroups>\n"
    "    </CameraGroups>\n"
    "\n"
    "    <Assignments>\n"
    "    </Assignments>\n"
    "\n"
    "    <CameraRigs>\n"
    "    </CameraRigs>\n"
    "\n"
    "</CameraCatalog>\n";

// A version 1 or 2 document as older writers stored it: no enabled flags,
// "Assignment" rows, no lineage attributes.
std::string olderDocument(int version, const std::string& rootExtra, const std::string& groups,
                          const std::string& assignments) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CameraCatalog fileType=\"quendril.camera.catalog\" "
           "formatVersion=\"" +
           std::to_string(version) + "\"" + rootExtra + ">\n<CameraGroups>\n" + groups +
           "</CameraGroups>\n<Assignments>\n" + assignments + "</Assignments>\n</CameraCatalog>\n";
}

std::string group(const std::string& id, const std::string& extra = "") {
    return "<CameraGroup id=\"" + id + "\" width=\"10\" height=\"20\"" + extra + "></CameraGroup>\n";
}

TEST(CameraCatalogXmlTest, WritesTheExactLayout) {
    EXPECT_EQ(writeCameraCatalogXml(smallCatalog()), kSmallCatalogText);
    EXPECT_EQ(writeCameraCatalogXml(CameraCatalog{}), kEmptyCatalogText);
}

TEST(CameraCatalogXmlTest, WritesVersion3WhateverTheRecordHolds) {
    CameraCatalog catalog = smallCatalog();
    catalog.formatVersion = 1;
    EXPECT_EQ(writeCameraCatalogXml(catalog), kSmallCatalogText);
}

TEST(CameraCatalogXmlTest, RoundTripsEveryFieldBitForBit) {
    CameraCatalog catalog = smallCatalog();
    CameraGroup& g = catalog.cameraGroups[0];
    g.sourceVideoId = "video_1";
    g.splitIndex = 4;
    g.cameraModel = "equidistant";
    g.source = "manual-focal";
    g.automaticGroupingPolicyVersion = 2;
    g.automaticGroupingKey = "k\ty";
    g.automaticGroupingEvidence = "partial_metadata";
    g.k2 = std::nextafter(0.3, 1.0);
    g.p1 = -std::numeric_limits<double>::denorm_min();
    g.p2 = std::numeric_limits<double>::max();
    g.k3 = 1.0 / 3.0;
    g.k4 = -2.5e-300;
    g.p3 = 123456789.123456789;
    g.p4 = -0.0;
    catalog.cameraGroups.push_back(g);
    catalog.cameraGroups.back().id = "g2";
    catalog.imageAssignments.push_back(ImageCamera{"img_1", 4294967295U, "g2", true});
    catalog.nextGroupOrdinal = 3;  // the reader keeps it above the group count

    const std::optional<CameraCatalog> read = readCameraCatalogXml(writeCameraCatalogXml(catalog));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, catalog);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read->cameraGroups[0].p4), std::bit_cast<std::uint64_t>(-0.0));
    EXPECT_EQ(read->cameraGroups[0].p1, -std::numeric_limits<double>::denorm_min());
}

TEST(CameraCatalogXmlTest, NextGroupOrdinalStaysAheadOfTheGroups) {
    const std::string threeGroups = group("a") + group("b") + group("c");
    const std::optional<CameraCatalog> v1 = readCameraCatalogXml(olderDocument(1, "", threeGroups, ""));
    ASSERT_TRUE(v1.has_value());
    EXPECT_EQ(v1->nextGroupOrdinal, 4U);
    EXPECT_EQ(v1->nextRigOrdinal, 1U);
    EXPECT_EQ(v1->formatVersion, 3U);

    const std::optional<CameraCatalog> low =
        readCameraCatalogXml(olderDocument(3, " nextGroupOrdinal=\"2\"", threeGroups, ""));
    ASSERT_TRUE(low.has_value());
    EXPECT_EQ(low->nextGroupOrdinal, 4U);

    const std::optional<CameraCatalog> high =
        readCameraCatalogXml(olderDocument(3, " nextGroupOrdinal=\"10\" nextRigOrdinal=\"x\"", threeGroups, ""));
    ASSERT_TRUE(high.has_value());
    EXPECT_EQ(high->nextGroupOrdinal, 10U);
    EXPECT_EQ(high->nextRigOrdinal, 1U);

    EXPECT_FALSE(readCameraCatalogXml(olderDocument(2, "", threeGroups, "")).has_value());
    EXPECT_FALSE(readCameraCatalogXml(olderDocument(3, "", threeGroups, "")).has_value());
}

TEST(CameraCatalogXmlTest, MissingGroupAttributesTakeTheirDefaults) {
    const std::optional<CameraCatalog> read = readCameraCatalogXml(olderDocument(
        1, "",
        group("a", " name=\"Alpha\"") + group("b", " cameraModel=\"brown-conrady\" splitIndex=\"x\"") +
            group("c", " cameraModel=\"equisolid\" locked=\"True\"") + group("d", " cameraModel=\"pinhole\""),
        ""));
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->cameraGroups.size(), 4U);
    const CameraGroup& a = read->cameraGroups[0];
    EXPECT_EQ(a.lineageId, "a");
    EXPECT_EQ(a.lineageBaseName, "Alpha");
    EXPECT_EQ(a.cameraModel, "frame");
    EXPECT_EQ(a.source, "exif");
    EXPECT_EQ(a.splitIndex, 1U);
    EXPECT_EQ(a.fx, 0.0);
    EXPECT_EQ(a.b2, 0.0);
    EXPECT_EQ(a.width, 10U);
    EXPECT_EQ(a.height, 20U);
    EXPECT_EQ(read->cameraGroups[1].cameraModel, "frame");
    EXPECT_EQ(read->cameraGroups[1].splitIndex, 1U);
    EXPECT_EQ(read->cameraGroups[2].cameraModel, "equisolid");
    EXPECT_FALSE(read->cameraGroups[2].locked);
    EXPECT_EQ(read->cameraGroups[3].cameraModel, "frame");
}

TEST(CameraCatalogXmlTest, AssignmentRowsFollowTheirVersionRules) {
    const std::string rows =
        "<Assignment imageId=\"i2\" imageOrdinal=\"2\" cameraGroupId=\"a\" />\n"
        "<ImageCamera imageId=\"i1\" imageOrdinal=\"1\" cameraGroupId=\"a\" enabled=\"false\" />\n"
        "<Assignment imageId=\"i3\" imageOrdinal=\"3\" cameraGroupId=\"a\" enabled=\"yes\" />\n";
    const std::optional<CameraCatalog> v2 = readCameraCatalogXml(olderDocument(2, " nextGroupOrdinal=\"2\"", group("a"), rows));
    ASSERT_TRUE(v2.has_value());
    ASSERT_EQ(v2->imageAssignments.size(), 3U);
    // ImageCamera rows first, then the older Assignment rows.
    EXPECT_EQ(v2->imageAssignments[0], (ImageCamera{"i1", 1, "a", false}));
    EXPECT_EQ(v2->imageAssignments[1], (ImageCamera{"i2", 2, "a", true}));
    EXPECT_EQ(v2->imageAssignments[2], (ImageCamera{"i3", 3, "a", true}));

    EXPECT_FALSE(readCameraCatalogXml(olderDocument(3, " nextGroupOrdinal=\"2\"", group("a"), rows)).has_value());
}

TEST(CameraCatalogXmlTest, DocumentWithoutContainersReadsEmpty) {
    const std::optional<CameraCatalog> read = readCameraCatalogXml(
        "<CameraCatalog fileType=\"quendril.camera.catalog\" formatVersion=\"3\" nextGroupOrdinal=\"5\">"
        "</CameraCatalog>");
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->cameraGroups.empty());
    EXPECT_TRUE(read->imageAssignments.empty());
    EXPECT_TRUE(read->cameraRigs.empty());
    EXPECT_EQ(read->nextGroupOrdinal, 5U);
}

TEST(CameraCatalogXmlTest, RigWithoutNameTakesItsId) {
    const std::string text = replaced(kSmallCatalogText, "            name=\"Rig\">\n", "            >\n");
    const std::optional<CameraCatalog> read = readCameraCatalogXml(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->cameraRigs[0].name, "rig_0000000001");
}

struct UnreadableCase {
    const char* name;
    const char* from;
    const char* to;
};

class CameraCatalogUnreadableTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(CameraCatalogUnreadableTest, GivesNothing) {
    const std::string text = replaced(kSmallCatalogText, GetParam().from, GetParam().to);
    EXPECT_FALSE(readCameraCatalogXml(text).has_value()) << text;
}

const UnreadableCase kUnreadable[] = {
    {"Version0", "formatVersion=\"3\"", "formatVersion=\"0\""},
    {"Version4", "formatVersion=\"3\"", "formatVersion=\"4\""},
    {"FileTypeWithSuffix", "quendril.camera.catalog\"", "quendril.camera.catalog.v2\""},
    {"NoEndTag", "</CameraCatalog>", "</CameraCatalogue>"},
    {"WidthAbove32Bits", "width=\"4000\"", "width=\"4294967296\""},
    {"HeightMissing", "height=\"3000\"", "heigth=\"3000\""},
    {"SplitIndexAbove32Bits", "splitIndex=\"1\"", "splitIndex=\"4294967296\""},
    {"RadiusAbove32Bits", "detectedFisheyeRadiusPixels=\"7\"", "detectedFisheyeRadiusPixels=\"99999999999\""},
    {"GroupWithoutId", "id=\"camgroup_0000000001\"\n            name", "name"},
    {"RigWithEmptyId", "id=\"rig_0000000001\"", "id=\"\""},
    {"RigMemberWithEmptyGroupId", "groupId=\"g2\"", "groupId=\"\""},
    {"AssignmentOrdinalAbove32Bits", "imageOrdinal=\"0\"", "imageOrdinal=\"4294967296\""},
    {"AssignmentWithoutGroup", "cameraGroupId=\"camgroup_0000000001\"", "group=\"camgroup_0000000001\""},
    {"Version3AssignmentWithBadEnabled", "enabled=\"false\"", "enabled=\"no\""},
    {"Version2WithoutNextGroupOrdinal", "    formatVersion=\"3\"\n    nextGroupOrdinal=\"2\"", "    formatVersion=\"2\""},
};

INSTANTIATE_TEST_SUITE_P(Rules, CameraCatalogUnreadableTest, ::testing::ValuesIn(kUnreadable),
                         [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

TEST(CameraCatalogXmlTest, EmptyOrForeignTextGivesNothing) {
    EXPECT_FALSE(readCameraCatalogXml("").has_value());
    EXPECT_FALSE(readCameraCatalogXml("<MediaCatalog fileType=\"quendril.camera.catalog\" formatVersion=\"3\">"
                                      "</MediaCatalog>")
                     .has_value());
}

}  // namespace
}  // namespace kestrivan::format
