#include "project/project_format/documents/alignment_xml.h"

#include "xml_fixture_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivan::format {
namespace {

using domain::Alignment;

using test::replaced;

// A version 2 alignment with one group, one owner and one pose: the smallest
// record every calibration rule accepts.
Alignment smallAlignment() {
    Alignment a;
    a.id = "al<1>";
    a.formatVersion = 2;
    a.algorithm = "incremental";
    a.algorithmVersion = "3";
    a.settingsHash = "abc";
    a.totalImages = 1;
    a.alignedImages = 1;
    a.points3d = 5;
    a.observations = 12;
    a.averageReprojectionError = 0.5F;
    a.p95ReprojectionError = 0.1F;
    a.inputPreparationElapsedMs = 1;
    a.calibrationElapsedMs = 2;
    a.seedInitializationElapsedMs = 3;
    a.incrementalReconstructionElapsedMs = 4;
    a.resultPreparationElapsedMs = 5;
    a.totalElapsedMs = 15;
    domain::AlignmentCalibrationGroup group;
    group.id = "g1";
    group.projection = "frame";
    group.width = 640;
    group.height = 480;
    group.f = 500.0;
    group.principalX = 320.5;
    group.principalY = 240.0;
    group.k1 = 0.1;
    a.calibrationGroups.push_back(group);
    a.calibrationOwners.push_back(domain::CalibrationOwner{"img&1", 7, "g1"});
    domain::CameraPose pose;
    pose.imageId = "img&1";
    pose.imageOrdinal = 7;
    pose.aligned = true;
    pose.cameraGroupId = "g1";
    pose.qw = 1.0F;
    pose.tx = 0.25F;
    pose.ty = -1.0F;
    pose.tz = 2.0F;
    pose.reprojectionError = 0.1F;
    a.cameraPoses.push_back(pose);
    a.colorSourceType = "rgb";
    a.pointsPack = domain::AlignmentPackRef{"a/p.bin", 1, "s1"};
    a.tracksPack = domain::AlignmentPackRef{"a/t.bin", 2, "s2"};
    return a;
}

const char* const kSmallAlignmentText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Alignment\n"
    "    fileType=\"quendril.alignment\"\n"
    "    formatVersion=\"2\"\n"
    "    id=\"al&lt;1&gt;\">\n"
    "\n"
    "    <Provenance algorithm=\"incremental\" algorithmVersion=\"3\" settingsHash=\"abc\" inputFingerprint=\"\" />\n"
    "\n"
    "    <Stats totalImages=\"1\" alignedImages=\"1\" points3d=\"5\" observations=\"12\" "
    "averageReprojectionError=\"0.5\" medianReprojectionError=\"-1\" p95ReprojectionError=\"0.10000000149011612\" />\n"
    "\n"
    "    <Timing inputPreparationElapsedMs=\"1\" calibrationElapsedMs=\"2\" seedInitializationElapsedMs=\"3\" "
    "incrementalReconstructionElapsedMs=\"4\" resultPreparationElapsedMs=\"5\" totalElapsedMs=\"15\" />\n"
    "\n"
    "    <CalibrationState principalPointConvention=\"absolute-image-pixels\">\n"
    "        <CalibrationGroup id=\"g1\" projection=\"frame\" width=\"640\" height=\"480\" f=\"500\" "
    "principalX=\"320.5\" principalY=\"240\" b1=\"0\" b2=\"0\" k1=\"0.10000000000000001\" k2=\"0\" k3=\"0\" "
    "k4=\"0\" p1=\"0\" p2=\"0\" p3=\"0\" p4=\"0\" />\n"
    "        <CalibrationOwner imageId=\"img&amp;1\" imageOrdinal=\"7\" cameraGroupId=\"g1\" />\n"
    "    </CalibrationState>\n"
    "\n"
    "    <CameraPoses convention=\"world-to-camera\" quaternionOrder=\"qw-qx-qy-qz\">\n"
    "        <CameraPose imageId=\"img&amp;1\" imageOrdinal=\"7\" aligned=\"true\" cameraGroupId=\"g1\" qw=\"1\" "
    "qx=\"0\" qy=\"0\" qz=\"0\" tx=\"0.25\" ty=\"-1\" tz=\"2\" reprojectionError=\"0.10000000149011612\" />\n"
    "    </CameraPoses>\n"
    "\n"
    "    <ColorSource type=\"rgb\" />\n"
    "\n"
    "    <Points3D path=\"a/p.bin\" formatVersion=\"1\" pointCount=\"5\" sha256=\"s1\" />\n"
    "\n"
    "    <Tracks path=\"a/t.bin\" formatVersion=\"2\" observationCount=\"12\" sha256=\"s2\" />\n"
    "</Alignment>\n";

const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool sameBits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

bool sameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Field-by-field comparison that tells -0 from 0, which operator== does not.
void expectBitIdentical(const Alignment& expected, const Alignment& actual) {
    EXPECT_EQ(expected, actual);
    EXPECT_TRUE(sameBits(expected.averageReprojectionError, actual.averageReprojectionError));
    EXPECT_TRUE(sameBits(expected.medianReprojectionError, actual.medianReprojectionError));
    EXPECT_TRUE(sameBits(expected.p95ReprojectionError, actual.p95ReprojectionError));
    ASSERT_EQ(expected.cameraPoses.size(), actual.cameraPoses.size());
    for (std::size_t i = 0; i < expected.cameraPoses.size(); ++i) {
        const domain::CameraPose& e = expected.cameraPoses[i];
        const domain::CameraPose& r = actual.cameraPoses[i];
        for (const auto member : {&domain::CameraPose::qw, &domain::CameraPose::qx, &domain::CameraPose::qy,
                                  &domain::CameraPose::qz, &domain::CameraPose::tx, &domain::CameraPose::ty,
                                  &domain::CameraPose::tz, &domain::CameraPose::reprojectionError}) {
            EXPECT_TRUE(sameBits(e.*member, r.*member)) << "pose " << i;
        }
    }
    ASSERT_EQ(expected.calibrationGroups.size(), actual.calibrationGroups.size());
    for (std::size_t i = 0; i < expected.calibrationGroups.size(); ++i) {
        const auto& e = expected.calibrationGroups[i];
        const auto& r = actual.calibrationGroups[i];
        using G = domain::AlignmentCalibrationGroup;
        for (const auto member : {&G::f, &G::principalX, &G::principalY, &G::b1, &G::b2, &G::k1, &G::k2, &G::k3,
                                  &G::k4, &G::p1, &G::p2, &G::p3, &G::p4}) {
            EXPECT_TRUE(sameBits(e.*member, r.*member)) << "group " << i;
        }
    }
    ASSERT_EQ(expected.fiducialGeometries.size(), actual.fiducialGeometries.size());
    for (std::size_t i = 0; i < expected.fiducialGeometries.size(); ++i) {
        const auto& e = expected.fiducialGeometries[i];
        const auto& r = actual.fiducialGeometries[i];
        EXPECT_TRUE(sameBits(e.cx, r.cx) && sameBits(e.cy, r.cy) && sameBits(e.cz, r.cz));
        for (std::size_t c = 0; c < 4; ++c) {
            EXPECT_TRUE(sameBits(e.corners[c].x, r.corners[c].x) && sameBits(e.corners[c].y, r.corners[c].y) &&
                        sameBits(e.corners[c].z, r.corners[c].z));
        }
        ASSERT_EQ(e.semantics.size(), r.semantics.size());
        for (std::size_t s = 0; s < e.semantics.size(); ++s) {
            EXPECT_TRUE(sameBits(e.semantics[s].x, r.semantics[s].x) && sameBits(e.semantics[s].y, r.semantics[s].y) &&
                        sameBits(e.semantics[s].z, r.semantics[s].z));
        }
    }
}

TEST(AlignmentXmlWrite, SmallRecordGivesExactText) {
    EXPECT_EQ(writeAlignmentXml(smallAlignment()), kSmallAlignmentText);

    // Point deletions live in an asset of their own: an attached mask leaves
    // the document as it is and does not come back from it.
    Alignment withDeletions = smallAlignment();
    withDeletions.pointDeletions = std::make_shared<const std::vector<std::uint8_t>>(5, std::uint8_t{1});
    withDeletions.pointDeletionsSha256 = kSha;
    EXPECT_EQ(writeAlignmentXml(withDeletions), kSmallAlignmentText);
    const std::optional<Alignment> read = readAlignmentXml(writeAlignmentXml(withDeletions));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->pointDeletions, nullptr);
    EXPECT_TRUE(read->pointDeletionsSha256.empty());
}

TEST(AlignmentXmlWrite, NumbersUseSeventeenSignificantDigits) {
    struct Case {
        float poseTx;
        double groupK2;
        const char* txText;
        const char* k2Text;
    };
    const Case cases[] = {
        {0.1F, 0.1, "tx=\"0.10000000149011612\"", "k2=\"0.10000000000000001\""},
        {1.0F, 1.0, "tx=\"1\"", "k2=\"1\""},
        {-1.0F, -1.0, "tx=\"-1\"", "k2=\"-1\""},
        {1e-5F, 1e-5, "tx=\"9.9999997473787516e-06\"", "k2=\"1.0000000000000001e-05\""},
        {std::numeric_limits<float>::infinity(), -std::numeric_limits<double>::infinity(), "tx=\"inf\"",
         "k2=\"-inf\""},
        {-0.0F, 1e300, "tx=\"-0\"", "k2=\"1.0000000000000001e+300\""},
    };
    for (const Case& c : cases) {
        Alignment a = smallAlignment();
        a.cameraPoses[0].tx = c.poseTx;
        a.calibrationGroups[0].k2 = c.groupK2;
        const std::string text = writeAlignmentXml(a);
        EXPECT_NE(text.find(c.txText), std::string::npos) << c.txText;
        EXPECT_NE(text.find(c.k2Text), std::string::npos) << c.k2Text;
    }
}

TEST(AlignmentXmlWrite, OptionalSectionsAndTheirLines) {
    Alignment a = smallAlignment();
    a.formatVersion = 3;
    a.temporalPointRanges = {{0, 2, "m0"}, {2, 3, "m\"1"}};
    a.thumbnailIndexAsset = "thumbs";
    domain::FiducialGeometry geometry;
    geometry.markerId = "tag7";
    geometry.timeMomentId = "m0";
    geometry.cornerMask = 15;
    geometry.cx = 1.5;
    geometry.corners[3].z = -2.0;
    geometry.semantics.push_back(domain::FiducialSemanticPoint{9, 0.5, 0.25, 0.125});
    a.fiducialGeometries.push_back(geometry);
    const std::string text = writeAlignmentXml(a);
    EXPECT_NE(text.find("    </CameraPoses>\n\n"
                        "    <FiducialGeometries source=\"final-ba-verified-tracks\" "
                        "policy=\"square-mean-four-corners-circular-center-semantic-plane\">\n"
                        "        <FiducialGeometry markerId=\"tag7\" timeMomentId=\"m0\" cornerMask=\"15\" "
                        "semanticCount=\"1\" cx=\"1.5\" cy=\"0\" cz=\"0\" c0x=\"0\" c0y=\"0\" c0z=\"0\" c1x=\"0\" "
                        "c1y=\"0\" c1z=\"0\" c2x=\"0\" c2y=\"0\" c2z=\"0\" c3x=\"0\" c3y=\"0\" c3z=\"-2\" s0i=\"9\" "
                        "s0x=\"0.5\" s0y=\"0.25\" s0z=\"0.125\" />\n"
                        "    </FiducialGeometries>\n\n"
                        "    <TemporalPointRange firstPoint=\"0\" pointCount=\"2\" timeMomentId=\"m0\" />\n"
                        "    <TemporalPointRange firstPoint=\"2\" pointCount=\"3\" timeMomentId=\"m&quot;1\" />\n"
                        "    <ColorSource type=\"rgb\" thumbnailIndexAsset=\"thumbs\" />\n\n"),
              std::string::npos)
        << text;

    Alignment v4 = smallAlignment();
    v4.formatVersion = 4;
    v4.observationCoordinates = domain::ObservationCoordinatesRef{"oc.bin", kSha, 1, 99};
    const std::string v4Text = writeAlignmentXml(v4);
    EXPECT_NE(v4Text.find("observationCount=\"12\" sha256=\"s2\" />\n"
                          "    <ObservationCoordinates path=\"oc.bin\" sha256=\"" +
                          kSha + "\" imageCount=\"1\" keypointCount=\"99\" />\n</Alignment>\n"),
              std::string::npos)
        << v4Text;

    // Without groups and owners there is no CalibrationState; poses are always written.
    Alignment bare;
    const std::string bareText = writeAlignmentXml(bare);
    EXPECT_EQ(bareText.find("CalibrationState"), std::string::npos);
    EXPECT_NE(bareText.find("    <CameraPoses convention=\"world-to-camera\" quaternionOrder=\"qw-qx-qy-qz\">\n"
                            "    </CameraPoses>\n\n"),
              std::string::npos);
}

TEST(AlignmentXmlWrite, RefusesInvalidPointOwnership) {
    struct Case {
        const char* name;
        std::uint32_t formatVersion;
        std::uint64_t points3d;
        std::vector<domain::TemporalPointRange> ranges;
        bool writes;
    };
    const Case cases[] = {
        {"covering ranges", 3, 5, {{0, 2, "m0"}, {2, 3, "m1"}}, true},
        {"gap", 3, 5, {{0, 2, "m0"}, {3, 2, "m1"}}, false},
        {"overlap", 3, 5, {{0, 3, "m0"}, {2, 3, "m1"}}, false},
        {"past the end", 3, 5, {{0, 6, "m0"}}, false},
        {"short of the end", 3, 5, {{0, 4, "m0"}}, false},
        {"empty moment id", 3, 5, {{0, 5, ""}}, false},
        {"empty range", 3, 5, {{0, 0, "m0"}, {0, 5, "m1"}}, false},
        {"ranges in version 2", 2, 5, {{0, 5, "m0"}}, false},
        {"version 3 without ranges", 3, 5, {}, false},
        {"version 3 without points", 3, 0, {}, true},
        {"version 4 without ranges", 4, 7, {}, true},
        {"version 5 without ranges", 5, 7, {}, false},
    };
    for (const Case& c : cases) {
        Alignment a;
        a.formatVersion = c.formatVersion;
        a.points3d = c.points3d;
        a.temporalPointRanges = c.ranges;
        if (c.writes) {
            EXPECT_NO_THROW(writeAlignmentXml(a)) << c.name;
        } else {
            try {
                writeAlignmentXml(a);
                ADD_FAILURE() << c.name << ": no exception";
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "Invalid/versionless temporal point ownership") << c.name;
            }
        }
    }
}

TEST(AlignmentXmlRoundTrip, SmallRecordReadsBack) {
    const std::optional<Alignment> read = readAlignmentXml(kSmallAlignmentText);
    ASSERT_TRUE(read.has_value());
    expectBitIdentical(smallAlignment(), *read);
}

TEST(AlignmentXmlRoundTrip, EveryValueComesBackBitForBit) {
    Alignment a = smallAlignment();
    a.formatVersion = 4;
    a.id = "\"&'<>\t";
    a.inputFingerprint = "fp&<>";
    a.totalImages = 2;
    a.points3d = 7;
    a.observations = std::numeric_limits<std::uint64_t>::max();
    a.averageReprojectionError = std::numeric_limits<float>::denorm_min();
    a.medianReprojectionError = -0.0F;
    a.p95ReprojectionError = std::numeric_limits<float>::max();
    a.totalElapsedMs = std::numeric_limits<std::uint64_t>::max();
    a.inputPreparationElapsedMs = a.totalElapsedMs - 14;
    a.calibrationGroups[0].f = std::nextafter(500.0, 1000.0);
    a.calibrationGroups[0].b1 = std::numeric_limits<double>::denorm_min();
    a.calibrationGroups[0].b2 = -0.0;
    a.calibrationGroups[0].p4 = std::numeric_limits<double>::max();
    a.calibrationGroups[0].k3 = 1.0 / 3.0;
    domain::AlignmentCalibrationGroup fisheye = a.calibrationGroups[0];
    fisheye.id = "g2";
    fisheye.projection = "equisolid";
    fisheye.width = std::numeric_limits<std::uint32_t>::max();
    a.calibrationGroups.push_back(fisheye);
    a.calibrationOwners.push_back(domain::CalibrationOwner{"img2", std::numeric_limits<std::uint32_t>::max(), "g2"});
    domain::CameraPose second;
    second.imageId = "img2";
    second.imageOrdinal = std::numeric_limits<std::uint32_t>::max();
    second.qx = std::nextafter(0.1F, 1.0F);
    second.qy = -std::numeric_limits<float>::min();
    second.tz = 123456.789F;
    a.cameraPoses.push_back(second);
    domain::FiducialGeometry geometry;
    geometry.markerId = "tag";
    geometry.timeMomentId = "m0";
    geometry.cornerMask = 5;
    geometry.cx = 0.1;
    geometry.corners[1] = domain::FiducialCorner{1e-300, -2.5, 3.0};
    for (std::uint8_t id = 0; id < 40; ++id) {
        geometry.semantics.push_back(domain::FiducialSemanticPoint{static_cast<std::uint8_t>(255 - id), id * 0.1,
                                                                   -id * 1e-7, 1.0 / (id + 1)});
    }
    a.fiducialGeometries.push_back(geometry);
    domain::FiducialGeometry sameMarkerOtherMoment = geometry;
    sameMarkerOtherMoment.timeMomentId = "m1";
    sameMarkerOtherMoment.semantics.clear();
    a.fiducialGeometries.push_back(sameMarkerOtherMoment);
    a.colorSourceType = "thumbnails";
    a.thumbnailIndexAsset = "thumbnail.index.current";
    a.observationCoordinates = domain::ObservationCoordinatesRef{"oc.bin", kSha, 2, 0};

    const std::optional<Alignment> read = readAlignmentXml(writeAlignmentXml(a));
    ASSERT_TRUE(read.has_value());
    expectBitIdentical(a, *read);

    Alignment temporal = smallAlignment();
    temporal.formatVersion = 3;
    temporal.temporalPointRanges = {{0, 2, "m0"}, {2, 3, "m1"}};
    const std::optional<Alignment> temporalRead = readAlignmentXml(writeAlignmentXml(temporal));
    ASSERT_TRUE(temporalRead.has_value());
    EXPECT_EQ(*temporalRead, temporal);

    Alignment noPoints;
    noPoints.formatVersion = 3;
    noPoints.calibrationGroups = smallAlignment().calibrationGroups;
    noPoints.calibrationOwners = smallAlignment().calibrationOwners;
    noPoints.totalImages = 1;
    EXPECT_EQ(readAlignmentXml(writeAlignmentXml(noPoints)), noPoints);
}

TEST(AlignmentXmlRead, DefaultsForMissingOptionalElements) {
    const std::string minimal =
        "<Alignment fileType=\"quendril.alignment\" formatVersion=\"1\" id=\"\"></Alignment>";
    const std::optional<Alignment> read = readAlignmentXml(minimal);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, Alignment{});
    EXPECT_EQ(read->colorSourceType, "");
    EXPECT_EQ(read->averageReprojectionError, -1.0F);
    EXPECT_EQ(read->pointsPack.formatVersion, 1U);

    const std::string sparse = replaced(
        replaced(replaced(kSmallAlignmentText, "<ColorSource type=\"rgb\" />", "<ColorSource />"),
                 " formatVersion=\"1\" pointCount=\"5\"", " pointCount=\"99\""),
        " qw=\"1\"", "");
    const std::optional<Alignment> sparseRead = readAlignmentXml(sparse);
    ASSERT_TRUE(sparseRead.has_value());
    EXPECT_EQ(sparseRead->colorSourceType, "unknown");
    EXPECT_EQ(sparseRead->pointsPack.formatVersion, 1U);
    EXPECT_EQ(sparseRead->points3d, 5U);  // the count comes from Stats, not Points3D
    EXPECT_EQ(sparseRead->cameraPoses.at(0).qw, 0.0F);

    const std::string noTiming = replaced(kSmallAlignmentText, "<Timing ", "<Ignored ");
    const std::optional<Alignment> noTimingRead = readAlignmentXml(noTiming);
    ASSERT_TRUE(noTimingRead.has_value());
    EXPECT_EQ(noTimingRead->totalElapsedMs, 0U);
    EXPECT_EQ(noTimingRead->inputPreparationElapsedMs, 0U);

    const std::string duplicates = replaced(
        kSmallAlignmentText, "    <Stats ",
        "    <Stats totalImages=\"1\" points3d=\"5\" />\n    <Points3D path=\"first\" formatVersion=\"3\" />\n    <Stats ");
    const std::optional<Alignment> duplicatesRead = readAlignmentXml(duplicates);
    ASSERT_TRUE(duplicatesRead.has_value());
    EXPECT_EQ(duplicatesRead->observations, 0U);  // only the first Stats counts
    EXPECT_EQ(duplicatesRead->pointsPack.path, "first");
    EXPECT_EQ(duplicatesRead->pointsPack.formatVersion, 3U);
}

TEST(AlignmentXmlRead, CameraPoseRowRules) {
    const std::string dropped = replaced(kSmallAlignmentText, "</CameraPoses>",
                                         "<CameraPose imageOrdinal=\"8\" />\n"
                                         "<CameraPose imageId=\"x\" imageOrdinal=\"-1\" />\n"
                                         "<CameraPose imageId=\"y\" imageOrdinal=\"9\" aligned=\"1\" />\n"
                                         "</CameraPoses>");
    const std::optional<Alignment> read = readAlignmentXml(dropped);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->cameraPoses.size(), 2U);
    EXPECT_EQ(read->cameraPoses[1].imageId, "y");
    EXPECT_FALSE(read->cameraPoses[1].aligned);
    EXPECT_EQ(read->cameraPoses[1].reprojectionError, -1.0F);

    // An aligned pose must name a group from version 2 on; an unaligned one need not.
    const std::string unknownGroup = replaced(kSmallAlignmentText, "aligned=\"true\" cameraGroupId=\"g1\"",
                                              "aligned=\"true\" cameraGroupId=\"g9\"");
    EXPECT_FALSE(readAlignmentXml(unknownGroup).has_value());
    EXPECT_TRUE(readAlignmentXml(replaced(unknownGroup, "aligned=\"true\"", "aligned=\"false\"")).has_value());
    EXPECT_TRUE(readAlignmentXml(replaced(unknownGroup, "formatVersion=\"2\"", "formatVersion=\"1\"")).has_value());
}

// Each case edits the valid small version 2 document; `readable` is whether
// the edited text still reads.
struct ReadCase {
    const char* name;
    std::string_view from;
    std::string_view to;
    bool readable;
};

TEST(AlignmentXmlRead, DocumentRules) {
    const ReadCase cases[] = {
        {"file type with trailing text", "quendril.alignment\"", "quendril.alignment2\"", false},
        {"file type missing", "fileType=", "kind=", false},
        {"version 0", "formatVersion=\"2\"\n", "formatVersion=\"0\"\n", false},
        {"version 5", "formatVersion=\"2\"\n", "formatVersion=\"5\"\n", false},
        {"version unreadable", "formatVersion=\"2\"\n", "formatVersion=\"v2\"\n", false},
        {"id missing", "id=\"al&lt;1&gt;\"", "name=\"x\"", false},
        {"root end tag missing", "</Alignment>", "</Alignmen>", false},
        {"timing sum one too large", "totalElapsedMs=\"15\"", "totalElapsedMs=\"16\"", false},
        {"timing sum too small", "totalElapsedMs=\"15\"", "totalElapsedMs=\"14\"", false},
        {"timing attribute missing", " calibrationElapsedMs=\"2\"", "", false},
        {"two timings", "    <Timing ", "    <Timing />\n    <Timing ", false},
        {"range in version 2", "    <ColorSource",
         "    <TemporalPointRange firstPoint=\"0\" pointCount=\"5\" timeMomentId=\"m\" />\n    <ColorSource", false},
        {"observation coordinates in version 2", "</Alignment>",
         "<ObservationCoordinates path=\"o\" sha256=\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\" "
         "imageCount=\"1\" keypointCount=\"0\" />\n</Alignment>",
         false},
        {"no calibration state", "<CalibrationState ", "<Calibration ", false},
        {"unknown projection", "projection=\"frame\"", "projection=\"pinhole\"", false},
        {"zero focal length", "f=\"500\"", "f=\"0\"", false},
        {"zero width", "width=\"640\"", "width=\"0\"", false},
        {"nan coefficient", "k1=\"0.10000000000000001\"", "k1=\"nan\"", false},
        {"infinite coefficient", "k1=\"0.10000000000000001\"", "k1=\"inf\"", false},
        {"group without p4", " p4=\"0\"", "", false},
        {"owner without ordinal", " imageOrdinal=\"7\" cameraGroupId", " cameraGroupId", false},
        {"owner names no group", "imageOrdinal=\"7\" cameraGroupId=\"g1\" />\n    </Cal",
         "imageOrdinal=\"7\" cameraGroupId=\"g2\" />\n    </Cal", false},
        {"owner count differs from total images", "totalImages=\"1\"", "totalImages=\"2\"", false},
        {"duplicate group id", "        <CalibrationOwner",
         "        <CalibrationGroup id=\"g1\" projection=\"frame\" width=\"1\" height=\"1\" f=\"1\" principalX=\"0\" "
         "principalY=\"0\" b1=\"0\" b2=\"0\" k1=\"0\" k2=\"0\" k3=\"0\" k4=\"0\" p1=\"0\" p2=\"0\" p3=\"0\" p4=\"0\" />\n"
         "        <CalibrationOwner",
         false},
        {"second group with another id", "        <CalibrationOwner",
         "        <CalibrationGroup id=\"g2\" projection=\"equidistant\" width=\"1\" height=\"1\" f=\"1\" principalX=\"0\" "
         "principalY=\"0\" b1=\"0\" b2=\"0\" k1=\"0\" k2=\"0\" k3=\"0\" k4=\"0\" p1=\"0\" p2=\"0\" p3=\"0\" p4=\"0\" />\n"
         "        <CalibrationOwner",
         true},
        {"pose ordinal beyond 32 bits", "imageOrdinal=\"7\" aligned", "imageOrdinal=\"4294967296\" aligned", false},
        {"owner ordinal beyond 32 bits", "imageOrdinal=\"7\" cameraGroupId", "imageOrdinal=\"4294967303\" cameraGroupId",
         false},
        {"total images beyond 32 bits", "totalImages=\"1\"", "totalImages=\"4294967297\"", false},
        {"pack version beyond 32 bits", "formatVersion=\"2\" observationCount", "formatVersion=\"4294967298\" observationCount",
         false},
        {"widest ordinal", "imageOrdinal=\"7\" aligned", "imageOrdinal=\"4294967295\" aligned", true},
        {"unreadable optional stats value", "observations=\"12\"", "observations=\"many\"", true},
    };
    ASSERT_TRUE(readAlignmentXml(kSmallAlignmentText).has_value());
    EXPECT_FALSE(readAlignmentXml("").has_value());
    for (const ReadCase& c : cases) {
        const std::string text = replaced(kSmallAlignmentText, c.from, c.to);
        EXPECT_EQ(readAlignmentXml(text).has_value(), c.readable) << c.name;
    }
}

TEST(AlignmentXmlRead, CalibrationFaultsReadInVersionOne) {
    const ReadCase faults[] = {
        {"unknown projection", "projection=\"frame\"", "projection=\"pinhole\"", true},
        {"zero focal length", "f=\"500\"", "f=\"0\"", true},
        {"nan coefficient", "k1=\"0.10000000000000001\"", "k1=\"nan\"", true},
        {"owner count differs", "totalImages=\"1\"", "totalImages=\"4\"", true},
        {"no calibration state", "<CalibrationState ", "<Calibration ", true},
        // Rows must still be complete in every version.
        {"group without p4", " p4=\"0\"", "", false},
    };
    const std::string version1 = replaced(kSmallAlignmentText, "formatVersion=\"2\"\n", "formatVersion=\"1\"\n");
    for (const ReadCase& c : faults) {
        EXPECT_EQ(readAlignmentXml(replaced(version1, c.from, c.to)).has_value(), c.readable) << c.name;
    }
}

TEST(AlignmentXmlRead, TemporalRangeAndObservationCoordinateRules) {
    Alignment v3 = smallAlignment();
    v3.formatVersion = 3;
    v3.temporalPointRanges = {{0, 2, "m0"}, {2, 3, "m1"}};
    const std::string v3Text = writeAlignmentXml(v3);
    const ReadCase rangeCases[] = {
        {"gap", "firstPoint=\"2\"", "firstPoint=\"3\"", false},
        {"short", "pointCount=\"3\"", "pointCount=\"2\"", false},
        {"missing moment", " timeMomentId=\"m1\"", "", false},
        {"unreadable first point", "firstPoint=\"2\"", "firstPoint=\"x\"", false},
        {"points grow with stats", "points3d=\"5\"", "points3d=\"6\"", false},
    };
    ASSERT_TRUE(readAlignmentXml(v3Text).has_value());
    for (const ReadCase& c : rangeCases) {
        EXPECT_EQ(readAlignmentXml(replaced(v3Text, c.from, c.to)).has_value(), c.readable) << c.name;
    }

    Alignment v4 = smallAlignment();
    v4.formatVersion = 4;
    v4.points3d = 7;
    v4.observationCoordinates = domain::ObservationCoordinatesRef{"oc.bin", kSha, 1, 0};
    const std::string v4Text = writeAlignmentXml(v4);
    const std::string coordinates = "    <ObservationCoordinates path=\"oc.bin\" sha256=\"" + kSha +
                                    "\" imageCount=\"1\" keypointCount=\"0\" />\n";
    const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string twice = coordinates + coordinates;
    const ReadCase coordinateCases[] = {
        {"uppercase digest", kSha, upper, false},
        {"63-character digest", kSha, std::string_view(kSha).substr(1), false},
        {"zero images", "imageCount=\"1\"", "imageCount=\"0\"", false},
        {"more images than aligned", "imageCount=\"1\"", "imageCount=\"2\"", false},
        {"empty path", "path=\"oc.bin\"", "path=\"\"", false},
        {"keypoints unreadable", "keypointCount=\"0\"", "keypointCount=\"\"", false},
        {"missing element", coordinates, "", false},
        {"two elements", coordinates, twice, false},
        {"range beside coordinates", "</Alignment>",
         "<TemporalPointRange firstPoint=\"0\" pointCount=\"7\" timeMomentId=\"m\" />\n</Alignment>", false},
    };
    ASSERT_TRUE(readAlignmentXml(v4Text).has_value());
    for (const ReadCase& c : coordinateCases) {
        EXPECT_EQ(readAlignmentXml(replaced(v4Text, c.from, c.to)).has_value(), c.readable) << c.name;
    }
    EXPECT_FALSE(readAlignmentXml(replaced(kSmallAlignmentText, "</Alignment>", coordinates + "</Alignment>")));
}

TEST(AlignmentXmlRead, FiducialGeometryRules) {
    Alignment a = smallAlignment();
    domain::FiducialGeometry geometry;
    geometry.markerId = "tag";
    geometry.timeMomentId = "m0";
    geometry.cornerMask = 15;
    geometry.semantics = {{1, 0.0, 0.0, 0.0}, {2, 0.0, 0.0, 0.0}};
    a.fiducialGeometries.push_back(geometry);
    const std::string text = writeAlignmentXml(a);
    const ReadCase cases[] = {
        {"corner mask 16", "cornerMask=\"15\"", "cornerMask=\"16\"", false},
        {"semantic count 41", "semanticCount=\"2\"", "semanticCount=\"41\"", false},
        {"semantic id 256", "s1i=\"2\"", "s1i=\"256\"", false},
        {"repeated semantic id", "s1i=\"2\"", "s1i=\"1\"", false},
        {"semantic count above the points", "semanticCount=\"2\"", "semanticCount=\"3\"", false},
        {"empty marker id", "markerId=\"tag\"", "markerId=\"\"", false},
        {"corner missing", " c2y=\"0\"", "", false},
        {"infinite centre", "cx=\"0\"", "cx=\"inf\"", false},
        {"same marker and moment twice", "    </FiducialGeometries>",
         "        <FiducialGeometry markerId=\"tag\" timeMomentId=\"m0\" cornerMask=\"0\" cx=\"0\" cy=\"0\" cz=\"0\" "
         "c0x=\"0\" c0y=\"0\" c0z=\"0\" c1x=\"0\" c1y=\"0\" c1z=\"0\" c2x=\"0\" c2y=\"0\" c2z=\"0\" c3x=\"0\" c3y=\"0\" "
         "c3z=\"0\" />\n    </FiducialGeometries>",
         false},
        {"same marker at another moment", "    </FiducialGeometries>",
         "        <FiducialGeometry markerId=\"tag\" timeMomentId=\"m1\" cornerMask=\"0\" cx=\"0\" cy=\"0\" cz=\"0\" "
         "c0x=\"0\" c0y=\"0\" c0z=\"0\" c1x=\"0\" c1y=\"0\" c1z=\"0\" c2x=\"0\" c2y=\"0\" c2z=\"0\" c3x=\"0\" c3y=\"0\" "
         "c3z=\"0\" />\n    </FiducialGeometries>",
         true},
    };
    ASSERT_TRUE(readAlignmentXml(text).has_value());
    for (const ReadCase& c : cases) {
        EXPECT_EQ(readAlignmentXml(replaced(text, c.from, c.to)).has_value(), c.readable) << c.name;
    }
    // Without semanticCount the geometry has no semantic points, whatever s0* says.
    const std::optional<Alignment> noCount = readAlignmentXml(replaced(text, " semanticCount=\"2\"", ""));
    ASSERT_TRUE(noCount.has_value());
    EXPECT_TRUE(noCount->fiducialGeometries.at(0).semantics.empty());
}

}  // namespace
}  // namespace kestrivan::format
