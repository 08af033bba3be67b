#include "project/project_format/documents/splat_meta_xml.h"

#include "xml_fixture_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrivan::format {
namespace {

using domain::SplatMeta;

using test::replaced;

SplatMeta fullMeta() {
    SplatMeta meta;
    meta.id = "s1";
    meta.name = "Hall \"A\" & <B>";
    meta.sourceAlignmentId = "al1";
    meta.sourceAlignmentFingerprint = "af";
    meta.sourceDepthMapsId = "dm1";
    meta.sourceDepthMapsFingerprint = "df";
    meta.initializationSource = "points3d";
    meta.algorithm = "3dgs";
    meta.algorithmVersion = "1.2";
    meta.settingsHash = "sh";
    meta.gaussianCount = 4294967295U;
    meta.active = true;
    meta.history.push_back({"imported", "2024-05-01T10:00:00Z", 1000, {}});
    meta.history.push_back({"delete", "2024-05-02T11:00:00Z", 900, {{"count", "100"}, {"tool", "lasso"}}});
    meta.gaussians = {"assets/s/s1.qdgauss", 1, "g"};
    meta.deletedMask = {"assets/s/s1_mask.qdmask", 1, "m"};
    meta.editLog = {"assets/s/s1.log", 1, "l"};
    return meta;
}

const char* const kFullMetaText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Splat\n"
    "    fileType=\"quendril.splat.meta\"\n"
    "    formatVersion=\"2\"\n"
    "    id=\"s1\"\n"
    "    name=\"Hall &quot;A&quot; &amp; &lt;B&gt;\"\n"
    "    sourceAlignmentId=\"al1\"\n"
    "    sourceAlignmentFingerprint=\"af\"\n"
    "    sourceDepthMapsId=\"dm1\"\n"
    "    sourceDepthMapsFingerprint=\"df\"\n"
    "    initializationSource=\"points3d\"\n"
    "    algorithm=\"3dgs\"\n"
    "    algorithmVersion=\"1.2\"\n"
    "    settingsHash=\"sh\"\n"
    "    gaussianCount=\"4294967295\"\n"
    "    active=\"true\">\n"
    "    <History formatVersion=\"1\">\n"
    "        <Impact kind=\"imported\" timestampUtc=\"2024-05-01T10:00:00Z\" gaussianCountAfter=\"1000\">\n"
    "        </Impact>\n"
    "        <Impact kind=\"delete\" timestampUtc=\"2024-05-02T11:00:00Z\" gaussianCountAfter=\"900\">\n"
    "            <Parameter key=\"count\" value=\"100\" />\n"
    "            <Parameter key=\"tool\" value=\"lasso\" />\n"
    "        </Impact>\n"
    "    </History>\n"
    "    <Gaussians\n"
    "        path=\"assets/s/s1.qdgauss\"\n"
    "        formatVersion=\"1\"\n"
    "        sha256=\"g\" />\n"
    "    <DeletedMask\n"
    "        path=\"assets/s/s1_mask.qdmask\"\n"
    "        formatVersion=\"1\"\n"
    "        sha256=\"m\" />\n"
    "    <EditLog\n"
    "        path=\"assets/s/s1.log\"\n"
    "        formatVersion=\"1\"\n"
    "        sha256=\"l\" />\n"
    "</Splat>\n";

TEST(SplatMetaXml, FullMetaGivesExactTextAndReadsBack) {
    EXPECT_EQ(writeSplatMetaXml(fullMeta()), kFullMetaText);
    EXPECT_EQ(readSplatMetaXml(kFullMetaText), fullMeta());
}

TEST(SplatMetaXml, MinimalMetaWritesOnlyRequiredAttributes) {
    SplatMeta meta;
    meta.id = "s2";
    meta.name = "n";
    meta.gaussianCount = 7;
    meta.gaussians = {"g.bin", 1, "g"};
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Splat\n"
        "    fileType=\"quendril.splat.meta\"\n"
        "    formatVersion=\"2\"\n"
        "    id=\"s2\"\n"
        "    name=\"n\"\n"
        "    sourceAlignmentId=\"\"\n"
        "    gaussianCount=\"7\"\n"
        "    active=\"false\">\n"
        "    <History formatVersion=\"1\">\n"
        "    </History>\n"
        "    <Gaussians\n"
        "        path=\"g.bin\"\n"
        "        formatVersion=\"1\"\n"
        "        sha256=\"g\" />\n"
        "</Splat>\n";
    EXPECT_EQ(writeSplatMetaXml(meta), expected);
    EXPECT_EQ(readSplatMetaXml(expected), meta);
    EXPECT_TRUE(readSplatMetaXml(replaced(expected, "    sourceAlignmentId=\"\"\n", "")).has_value());
}

TEST(SplatMetaXml, ReaderRules) {
    struct Case {
        const char* name;
        std::string_view from;
        std::string_view to;
        bool readable;
    };
    const Case cases[] = {
        {"version 3", "formatVersion=\"2\"\n    id", "formatVersion=\"3\"\n    id", false},
        {"file type in capitals", "quendril.splat.meta", "QUENDRIL.SPLAT.META", false},
        {"version 2 without history", "    <History formatVersion=\"1\">", "    <Hist formatVersion=\"1\">", false},
        {"two histories", "    </History>\n", "    </History>\n    <History formatVersion=\"1\"></History>\n", false},
        {"history version 2", "<History formatVersion=\"1\">", "<History formatVersion=\"2\">", false},
        {"repeated key in one impact", "key=\"tool\"", "key=\"count\"", false},
        {"empty key", "key=\"tool\"", "key=\"\"", false},
        {"parameter without value", " value=\"lasso\"", "", false},
        {"impact without kind", "kind=\"imported\" ", "", false},
        {"impact count beyond 32 bits", "gaussianCountAfter=\"900\"", "gaussianCountAfter=\"4294967296\"", false},
        {"gaussian count beyond 32 bits", "gaussianCount=\"4294967295\"", "gaussianCount=\"4294967296\"", false},
        {"gaussian count missing", "    gaussianCount=\"4294967295\"\n", "", false},
        {"id missing", "    id=\"s1\"\n", "", false},
        {"depth maps id alone", "    sourceDepthMapsFingerprint=\"df\"\n", "", false},
        {"depth maps fingerprint alone", "    sourceDepthMapsId=\"dm1\"\n", "", false},
        {"no gaussians", "<Gaussians", "<Gauss", false},
        {"two gaussians", "    <DeletedMask", "    <Gaussians path=\"x\" formatVersion=\"1\" sha256=\"y\" />\n    <DeletedMask",
         false},
        {"gaussians without sha256", "        sha256=\"g\" />", "        />", false},
        {"two masks", "    <EditLog", "    <DeletedMask path=\"x\" formatVersion=\"1\" sha256=\"y\" />\n    <EditLog",
         false},
        {"two edit logs", "</Splat>", "<EditLog path=\"x\" formatVersion=\"1\" sha256=\"y\" />\n</Splat>", false},
        {"cut before the end tag", "</Splat>\n", "", false},
        {"same key in two impacts", "gaussianCountAfter=\"1000\">\n",
         "gaussianCountAfter=\"1000\">\n<Parameter key=\"count\" value=\"5\" />\n", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readSplatMetaXml(replaced(kFullMetaText, c.from, c.to)).has_value(), c.readable) << c.name;
    }

    const std::optional<SplatMeta> capitals =
        readSplatMetaXml(replaced(kFullMetaText, "active=\"true\"", "active=\"TRUE\""));
    ASSERT_TRUE(capitals.has_value());
    EXPECT_FALSE(capitals->active);

    const std::optional<SplatMeta> emptyMaskPath =
        readSplatMetaXml(replaced(kFullMetaText, "assets/s/s1_mask.qdmask", ""));
    ASSERT_TRUE(emptyMaskPath.has_value());
    EXPECT_TRUE(emptyMaskPath->deletedMask.path.empty());
    EXPECT_EQ(emptyMaskPath->deletedMask.sha256, "m");
}

TEST(SplatMetaXml, VersionOneHasNoHistory) {
    const std::string version1 = replaced(kFullMetaText, "formatVersion=\"2\"\n    id", "formatVersion=\"1\"\n    id");
    const std::optional<SplatMeta> read = readSplatMetaXml(version1);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->history.empty());
    SplatMeta expected = fullMeta();
    expected.history.clear();
    EXPECT_EQ(*read, expected);
    // Its history, even a broken one, is not looked at.
    EXPECT_TRUE(readSplatMetaXml(replaced(version1, "<History formatVersion=\"1\">", "<History>")).has_value());
    EXPECT_TRUE(readSplatMetaXml(replaced(version1, "    <History formatVersion=\"1\">", "    <Hist>")).has_value());
}

}  // namespace
}  // namespace kestrivan::format
