#include "project/project_format/documents/external_pose_set_xml.h"

#include "xml_fixture_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace kestrivan::format {
namespace {

using domain::ExternalPose;
using domain::ExternalPoseSet;
using test::replaced;

ExternalPoseSet smallSet() {
    ExternalPoseSet set;
    ExternalPose pose;
    pose.imageId = "img_<0>";
    pose.imageOrdinal = 3;
    pose.valid = true;
    pose.qw = 1.0;
    pose.qx = 0.1;
    pose.qy = -0.000123456789;
    pose.qz = 0.0;
    pose.tx = 1234567.891;
    pose.ty = 1e6;
    pose.tz = -2.5;
    set.poses.push_back(pose);
    return set;
}

const char* const kSmallSetText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ExternalPoseSet\n"
    "    fileType=\"quendril.external.pose.set\"\n"
    "    formatVersion=\"1\"\n"
    "    role=\"initial\">\n"
    "\n"
    "    <Poses>\n"
    "        <Pose\n"
    "            imageId=\"img_&lt;0&gt;\"\n"
    "            imageOrdinal=\"3\"\n"
    "            valid=\"true\"\n"
    "            convention=\"world-to-camera\"\n"
    "            quaternionOrder=\"qw-qx-qy-qz\"\n"
    "            qw=\"1\"\n"
    "            qx=\"0.1\"\n"
    "            qy=\"-0.000123457\"\n"
    "            qz=\"0\"\n"
    "            tx=\"1.23457e+06\"\n"
    "            ty=\"1e+06\"\n"
    "            tz=\"-2.5\" />\n"
    "    </Poses>\n"
    "\n"
    "</ExternalPoseSet>\n";

TEST(ExternalPoseSetXmlTest, WritesTheExactLayout) {
    EXPECT_EQ(writeExternalPoseSetXml(smallSet()), kSmallSetText);
    EXPECT_EQ(writeExternalPoseSetXml(ExternalPoseSet{}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<ExternalPoseSet\n"
              "    fileType=\"quendril.external.pose.set\"\n"
              "    formatVersion=\"1\"\n"
              "    role=\"initial\">\n"
              "\n"
              "    <Poses>\n"
              "    </Poses>\n"
              "\n"
              "</ExternalPoseSet>\n");
}

TEST(ExternalPoseSetXmlTest, RoundTripKeepsSixSignificantDigits) {
    const std::optional<ExternalPoseSet> read = readExternalPoseSetXml(writeExternalPoseSetXml(smallSet()));
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->poses.size(), 1U);
    ExternalPoseSet expected = smallSet();
    expected.poses[0].qy = -0.000123457;
    expected.poses[0].tx = 1234570.0;
    EXPECT_EQ(*read, expected);
}

TEST(ExternalPoseSetXmlTest, MalformedPosesAreSkippedOrDefaulted) {
    const std::string text =
        "<ExternalPoseSet fileType=\"quendril.external.pose.set\" formatVersion=\"1\" role=\"\">\n<Poses>\n"
        "<Pose imageId=\"a\" qw=\"1\" />\n"
        "<Pose imageId=\"b\" imageOrdinal=\"-1\" />\n"
        "<Pose imageOrdinal=\"9\" />\n"
        "<Pose imageId=\"c\" imageOrdinal=\"4294967298\" valid=\"yes\" convention=\"\" qw=\"abc\" qx=\"NaN\" "
        "qy=\"-Infinity\" tz=\"7\" />\n"
        "</Poses>\n</ExternalPoseSet>\n";
    const std::optional<ExternalPoseSet> read = readExternalPoseSetXml(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->role, "");
    ASSERT_EQ(read->poses.size(), 1U);
    const ExternalPose& pose = read->poses[0];
    EXPECT_EQ(pose.imageId, "c");
    EXPECT_EQ(pose.imageOrdinal, 2U);  // the low 32 bits
    EXPECT_FALSE(pose.valid);
    EXPECT_EQ(pose.convention, "");
    EXPECT_EQ(pose.quaternionOrder, "qw-qx-qy-qz");
    EXPECT_EQ(pose.qw, 0.0);
    EXPECT_TRUE(std::isnan(pose.qx));
    EXPECT_EQ(pose.qy, -INFINITY);
    EXPECT_EQ(pose.tz, 7.0);
}

TEST(ExternalPoseSetXmlTest, DocumentWithoutPosesReadsEmpty) {
    const std::optional<ExternalPoseSet> read = readExternalPoseSetXml(
        "<ExternalPoseSet fileType=\"quendril.external.pose.set\" formatVersion=\"1\" role=\"r\"></ExternalPoseSet>");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->role, "r");
    EXPECT_TRUE(read->poses.empty());
}

TEST(ExternalPoseSetXmlTest, RootRulesMakeTheDocumentUnreadable) {
    const struct {
        const char* from;
        const char* to;
    } cases[] = {
        {"formatVersion=\"1\"", "formatVersion=\"2\""},
        {"formatVersion=\"1\"", "version=\"1\""},
        {"    role=\"initial\">", "    >"},
        {"quendril.external.pose.set", "quendril.external.pose"},
        {"</ExternalPoseSet>", "</ExternalPoses>"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(readExternalPoseSetXml(replaced(kSmallSetText, c.from, c.to)).has_value()) << c.to;
    }
}

}  // namespace
}  // namespace kestrivan::format
