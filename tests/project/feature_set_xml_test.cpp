#include "project/project_format/documents/feature_set_xml.h"

#include "xml_fixture_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrivan::format {
namespace {

using domain::FeatureSet;

using test::replaced;

FeatureSet keypointPackSet() {
    FeatureSet set;
    set.id = "fs1";
    set.formatVersion = 1;
    set.algorithm = "sift";
    set.algorithmVersion = "2";
    set.settingsHash = "h";
    set.inputFingerprint = "in";
    set.sfmRequiredKeypointFlags = 1;
    set.keypointsPath = "assets/f/k.bin";
    set.keypointsFormatVersion = 3;
    set.keypointsSha256 = "ks";
    set.descriptorIndexPath = "assets/f/di.xml";
    set.descriptorScalarType = "fp16";
    set.descriptorDim = 128;
    set.images = {{"i0", 0, 100, 0, ""}, {"i&1", 1, 200, 0, ""}};
    return set;
}

const char* const kKeypointPackSetText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<FeatureSet\n"
    "    fileType=\"quendril.feature.set\"\n"
    "    formatVersion=\"1\"\n"
    "    id=\"fs1\">\n"
    "\n"
    "    <Provenance\n"
    "        algorithm=\"sift\"\n"
    "        algorithmVersion=\"2\"\n"
    "        settingsHash=\"h\"\n"
    "        sfmRequiredKeypointFlags=\"1\"\n"
    "        inputFingerprint=\"in\" />\n"
    "\n"
    "    <Keypoints\n"
    "        path=\"assets/f/k.bin\"\n"
    "        formatVersion=\"3\"\n"
    "        keypointScalarType=\"float32\"\n"
    "        sha256=\"ks\"\n"
    "        />\n"
    "\n"
    "    <Descriptors\n"
    "        indexPath=\"assets/f/di.xml\"\n"
    "        scalarType=\"fp16\"\n"
    "        descriptorDim=\"128\"\n"
    "        />\n"
    "\n"
    "    <Images>\n"
    "        <ImageFeatures\n"
    "            imageId=\"i0\"\n"
    "            imageOrdinal=\"0\"\n"
    "            keypointCount=\"100\" />\n"
    "        <ImageFeatures\n"
    "            imageId=\"i&amp;1\"\n"
    "            imageOrdinal=\"1\"\n"
    "            keypointCount=\"200\" />\n"
    "    </Images>\n"
    "\n"
    "</FeatureSet>\n";

const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');
const std::string kShaC(64, 'c');
const std::string kShaD(64, 'd');

FeatureSet compactSet() {
    FeatureSet set;
    set.id = "c1";
    set.formatVersion = 2;
    set.algorithm = "a";
    set.mediaCatalogSha256 = kShaA;
    set.sourceKeypointSha256 = kShaB;
    set.coordinatePacks = {{0, "t0", "assets/f/c0.bin", 2, 1000, kShaC, 2, 150},
                           {1, "t1", "assets/f/c1.bin", 1, 500, kShaD, 1, 10}};
    set.images = {{"i0", 0, 100, 0, "t0"}, {"i1", 1, 60, 0, "t0"}, {"i2", 2, 10, 1, "t1"}};
    return set;
}

std::string compactSetText() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<FeatureSet\n"
           "    fileType=\"quendril.feature.set\"\n"
           "    formatVersion=\"2\"\n"
           "    id=\"c1\">\n"
           "\n"
           "    <Provenance\n"
           "        algorithm=\"a\"\n"
           "        algorithmVersion=\"\"\n"
           "        settingsHash=\"\"\n"
           "        inputFingerprint=\"\" />\n"
           "\n"
           "    <TemporalCoordinates mediaCatalogSha256=\"" +
           kShaA + "\" sourceKeypointSha256=\"" + kShaB +
           "\">\n"
           "        <CoordinatePack momentOrdinal=\"0\" timeMomentId=\"t0\" path=\"assets/f/c0.bin\" "
           "formatVersion=\"2\" sizeBytes=\"1000\" sha256=\"" +
           kShaC +
           "\" imageCount=\"2\" retainedRowCount=\"150\" />\n"
           "        <CoordinatePack momentOrdinal=\"1\" timeMomentId=\"t1\" path=\"assets/f/c1.bin\" "
           "formatVersion=\"1\" sizeBytes=\"500\" sha256=\"" +
           kShaD +
           "\" imageCount=\"1\" retainedRowCount=\"10\" />\n"
           "    </TemporalCoordinates>\n"
           "\n"
           "    <Images>\n"
           "        <ImageFeatures\n"
           "            imageId=\"i0\"\n"
           "            imageOrdinal=\"0\"\n"
           "            keypointCount=\"100\" momentOrdinal=\"0\" timeMomentId=\"t0\" />\n"
           "        <ImageFeatures\n"
           "            imageId=\"i1\"\n"
           "            imageOrdinal=\"1\"\n"
           "            keypointCount=\"60\" momentOrdinal=\"0\" timeMomentId=\"t0\" />\n"
           "        <ImageFeatures\n"
           "            imageId=\"i2\"\n"
           "            imageOrdinal=\"2\"\n"
           "            keypointCount=\"10\" momentOrdinal=\"1\" timeMomentId=\"t1\" />\n"
           "    </Images>\n"
           "\n"
           "</FeatureSet>\n";
}

TEST(FeatureSetXmlWrite, KeypointPackSetGivesExactTextAndReadsBack) {
    EXPECT_EQ(writeFeatureSetXml(keypointPackSet()), kKeypointPackSetText);
    EXPECT_EQ(readFeatureSetXml(kKeypointPackSetText), keypointPackSet());
}

TEST(FeatureSetXmlWrite, CompactSetGivesExactTextAndReadsBack) {
    EXPECT_EQ(writeFeatureSetXml(compactSet()), compactSetText());
    EXPECT_EQ(readFeatureSetXml(compactSetText()), compactSet());
}

TEST(FeatureSetXmlWrite, OptionalPartsAndRefusals) {
    FeatureSet bare = keypointPackSet();
    bare.sfmRequiredKeypointFlags = 0;
    bare.keypointsSha256.clear();
    bare.descriptorIndexPath.clear();
    bare.images.clear();
    const std::string text = writeFeatureSetXml(bare);
    EXPECT_EQ(text.find("sfmRequiredKeypointFlags"), std::string::npos);
    EXPECT_EQ(text.find("Descriptors"), std::string::npos);
    EXPECT_NE(text.find("keypointScalarType=\"float32\"\n        />\n\n    <Images>\n    </Images>\n\n</FeatureSet>\n"),
              std::string::npos)
        << text;

    // What the version 1 body does not carry comes back empty.
    FeatureSet extras = keypointPackSet();
    extras.descriptorIndexPath.clear();
    extras.mediaCatalogSha256 = kShaA;
    extras.images[0].momentOrdinal = 5;
    extras.images[0].timeMomentId = "t";
    FeatureSet expected = extras;
    expected.descriptorScalarType.clear();
    expected.descriptorDim = 0;
    expected.mediaCatalogSha256.clear();
    expected.images[0].momentOrdinal = 0;
    expected.images[0].timeMomentId.clear();
    EXPECT_EQ(readFeatureSetXml(writeFeatureSetXml(extras)), expected);

    FeatureSet flags4 = keypointPackSet();
    flags4.sfmRequiredKeypointFlags = 4;
    EXPECT_EQ(writeFeatureSetXml(flags4), "");
    FeatureSet badCompact = compactSet();
    badCompact.images[2].timeMomentId = "t0";
    EXPECT_EQ(writeFeatureSetXml(badCompact), "");
    FeatureSet version7 = keypointPackSet();
    version7.formatVersion = 7;
    EXPECT_NE(writeFeatureSetXml(version7).find("<Keypoints\n"), std::string::npos);
}

struct ReadCase {
    const char* name;
    std::string_view from;
    std::string_view to;
    bool readable;
};

TEST(FeatureSetXmlRead, KeypointPackSetRules) {
    const ReadCase cases[] = {
        {"file type with trailing blank", "quendril.feature.set\"", "quendril.feature.set \"", false},
        {"version 3", "formatVersion=\"1\"\n    id", "formatVersion=\"3\"\n    id", false},
        {"id missing", "    id=\"fs1\">", ">", false},
        {"end tag missing", "</FeatureSet>", "</Feature>", false},
        {"flags 0", "sfmRequiredKeypointFlags=\"1\"", "sfmRequiredKeypointFlags=\"0\"", true},
        {"flags 4", "sfmRequiredKeypointFlags=\"1\"", "sfmRequiredKeypointFlags=\"4\"", false},
        {"flags x", "sfmRequiredKeypointFlags=\"1\"", "sfmRequiredKeypointFlags=\"x\"", false},
        {"temporal coordinates", "    <Images>",
         "    <TemporalCoordinates mediaCatalogSha256=\"\"></TemporalCoordinates>\n    <Images>", false},
    };
    for (const ReadCase& c : cases) {
        EXPECT_EQ(readFeatureSetXml(replaced(kKeypointPackSetText, c.from, c.to)).has_value(), c.readable) << c.name;
    }

    const std::optional<FeatureSet> noKeypoints = readFeatureSetXml(
        "<FeatureSet fileType=\"quendril.feature.set\" formatVersion=\"1\" id=\"\"></FeatureSet>");
    ASSERT_TRUE(noKeypoints.has_value());
    EXPECT_EQ(noKeypoints->keypointsFormatVersion, 2U);
    EXPECT_TRUE(noKeypoints->images.empty());

    const std::optional<FeatureSet> noVersion =
        readFeatureSetXml(replaced(kKeypointPackSetText, "        formatVersion=\"3\"\n", ""));
    ASSERT_TRUE(noVersion.has_value());
    EXPECT_EQ(noVersion->keypointsFormatVersion, 1U);
}

TEST(FeatureSetXmlRead, KeypointPackSetDropsIncompleteImages) {
    struct RowCase {
        const char* name;
        std::string_view from;
        std::string_view to;
        std::size_t images;
        std::uint32_t firstOrdinal;
    };
    const RowCase cases[] = {
        {"no keypoint count", "            keypointCount=\"100\" />", "            />", 1, 1},
        {"no image id", "            imageId=\"i0\"\n", "", 1, 1},
        {"ordinal unreadable", "imageOrdinal=\"0\"", "imageOrdinal=\"zero\"", 1, 1},
        {"ordinal 2^32 keeps its low bits", "imageOrdinal=\"0\"", "imageOrdinal=\"4294967296\"", 2, 0},
    };
    for (const RowCase& c : cases) {
        const std::optional<FeatureSet> read = readFeatureSetXml(replaced(kKeypointPackSetText, c.from, c.to));
        ASSERT_TRUE(read.has_value()) << c.name;
        ASSERT_EQ(read->images.size(), c.images) << c.name;
        EXPECT_EQ(read->images[0].imageOrdinal, c.firstOrdinal) << c.name;
    }
}

TEST(FeatureSetXmlRead, CompactSetRules) {
    const std::string text = compactSetText();
    const ReadCase cases[] = {
        {"image without keypoint count", "            keypointCount=\"10\" momentOrdinal",
         "            momentOrdinal", false},
        {"image without moment ordinal", " momentOrdinal=\"1\" timeMomentId=\"t1\"", " timeMomentId=\"t1\"", false},
        {"image ordinal 2^32", "imageOrdinal=\"2\"", "imageOrdinal=\"4294967296\"", false},
        {"keypoints element", "    <Images>", "    <Keypoints path=\"k\" />\n    <Images>", false},
        {"descriptors element", "    <Images>", "    <Descriptors indexPath=\"d\" />\n    <Images>", false},
        {"two temporal coordinates", "    <Images>",
         "    <TemporalCoordinates></TemporalCoordinates>\n    <Images>", false},
        {"no images element", "<Images>", "<Imagez>", false},
        {"pack without size", " sizeBytes=\"500\"", "", false},
        {"pack version beyond 32 bits", "formatVersion=\"1\" sizeBytes", "formatVersion=\"4294967297\" sizeBytes",
         false},
        {"pack count mismatch", "imageCount=\"1\"", "imageCount=\"2\"", false},
        {"too many retained rows", "retainedRowCount=\"10\"", "retainedRowCount=\"11\"", false},
        {"uppercase media digest", "mediaCatalogSha256=\"a", "mediaCatalogSha256=\"A", false},
        {"flags 3", "        inputFingerprint=\"\" />",
         "        sfmRequiredKeypointFlags=\"3\"\n        inputFingerprint=\"\" />", true},
    };
    for (const ReadCase& c : cases) {
        EXPECT_EQ(readFeatureSetXml(replaced(text, c.from, c.to)).has_value(), c.readable) << c.name;
    }
}

}  // namespace
}  // namespace kestrivan::format
