#include "project/project_format/documents/point_cloud_xml.h"

#include "xml_fixture_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "base/rassert/rassert.h"

namespace kestrivan::format {
namespace {

using domain::PointCloud;

using test::replaced;

const std::string kDepthFingerprint(64, 'd');
const std::string kAlignmentFingerprint(64, 'a');
const std::string kPackDigest(64, 'p');

PointCloud smallCloud() {
    PointCloud cloud;
    cloud.id = "pc1";
    cloud.name = "Cloud & <one>";
    cloud.sourceDepthMapsId = "dm1";
    cloud.sourceDepthMapsFingerprint = kDepthFingerprint;
    cloud.sourceAlignmentId = "al1";
    cloud.sourceAlignmentFingerprint = kAlignmentFingerprint;
    cloud.packPath = "assets/c/pc1.qdcloud";
    cloud.packFormatVersion = 1;
    cloud.packSha256 = kPackDigest;
    cloud.packSizeBytes = 4096;
    cloud.finestPointCount = 100;
    cloud.storedPointCount = 120;
    cloud.nodeCount = 9;
    cloud.boundsMinimum = {-1.0, 0.1, 2.5};
    cloud.boundsMaximum = {1.0, 0.1, 1e20};
    cloud.gpuBackend = "vulkan";
    cloud.gpuDevice = "llvmpipe";
    cloud.parameters = {{"voxel", "0.01"}, {"note", ""}};
    return cloud;
}

std::string smallCloudText() {
    return "<PointCloud fileType=\"quendril.point-cloud\" formatVersion=\"2\" id=\"pc1\" "
           "name=\"Cloud &amp; &lt;one&gt;\" sourceKind=\"depth_maps\" sourceDepthMapsId=\"dm1\" "
           "sourceDepthMapsFingerprint=\"" +
           kDepthFingerprint + "\" sourceAlignmentId=\"al1\" sourceAlignmentFingerprint=\"" + kAlignmentFingerprint +
           "\" deterministicSeed=\"2391\" gpuBackend=\"vulkan\" gpuDevice=\"llvmpipe\">\n"
           "  <Pack path=\"assets/c/pc1.qdcloud\" formatVersion=\"1\" sha256=\"" +
           kPackDigest +
           "\" sizeBytes=\"4096\" />\n"
           "  <Statistics finestPoints=\"100\" storedPoints=\"120\" nodes=\"9\" />\n"
           "  <Bounds minX=\"-1\" minY=\"0.10000000000000001\" minZ=\"2.5\" maxX=\"1\" maxY=\"0.10000000000000001\" "
           "maxZ=\"1e+20\" />\n"
           "  <Parameters>\n"
           "    <Parameter key=\"voxel\" value=\"0.01\" />\n"
           "    <Parameter key=\"note\" value=\"\" />\n"
           "  </Parameters>\n"
           "</PointCloud>\n";
}

TEST(PointCloudXml, SmallCloudGivesExactTextAndReadsBack) {
    EXPECT_EQ(toXml(smallCloud()), smallCloudText());
    EXPECT_EQ(readPointCloudXml(smallCloudText()), smallCloud());
}

TEST(PointCloudXml, RoundTripKeepsBoundsAndPathComponents) {
    PointCloud cloud = smallCloud();
    cloud.parameters.clear();
    cloud.packPath = std::filesystem::path("assets") / "c" / "deep" / "pc1.qdcloud";
    cloud.boundsMinimum = {1e-20, -0.0, std::numeric_limits<double>::lowest()};
    cloud.boundsMaximum = {1e-20, 0.0, std::numeric_limits<double>::max()};
    const std::string text = toXml(cloud);
    EXPECT_NE(text.find("minX=\"9.9999999999999995e-21\""), std::string::npos);
    EXPECT_NE(text.find("path=\"assets/c/deep/pc1.qdcloud\""), std::string::npos);
    EXPECT_NE(text.find("  <Parameters>\n  </Parameters>\n</PointCloud>\n"), std::string::npos);
    const std::optional<PointCloud> read = readPointCloudXml(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, cloud);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read->boundsMinimum[1]), std::bit_cast<std::uint64_t>(-0.0));
    EXPECT_EQ(std::distance(read->packPath.begin(), read->packPath.end()), 4);
}

TEST(PointCloudXml, WriterRefusesUnwritableRecords) {
    const std::string recordCondition =
        "pointCloud.formatVersion == kPointCloudFormatVersion && !pointCloud.id.empty() && "
        "!pointCloud.name.empty() && depthSource && !pointCloud.sourceAlignmentId.empty() && "
        "pointCloud.sourceAlignmentFingerprint.size() == 64U && !pointCloud.packPath.empty() && "
        "pointCloud.packFormatVersion > 0U && pointCloud.packSha256.size() == 64U && pointCloud.packSizeBytes > 0U && "
        "pointCloud.finestPointCount > 0U && pointCloud.storedPointCount >= pointCloud.finestPointCount && "
        "pointCloud.nodeCount > 0U && pointCloud.deterministicSeed == 2391U && !pointCloud.gpuBackend.empty() && "
        "!pointCloud.gpuDevice.empty()";
    const std::string boundsCondition =
        "std::isfinite(pointCloud.boundsMinimum[axis]) && std::isfinite(pointCloud.boundsMaximum[axis]) && "
        "pointCloud.boundsMinimum[axis] <= pointCloud.boundsMaximum[axis]";
    const std::string parameterCondition = "!parameter.key.empty() && keys.insert(parameter.key).second";
    struct Case {
        const char* name;
        std::function<void(PointCloud&)> change;
        const std::string* condition;
        const char* message;
    };
    const Case cases[] = {
        {"version 1", [](PointCloud& p) { p.formatVersion = 1; }, &recordCondition, "pc1 1 4096 100 120 9 2391"},
        {"no name", [](PointCloud& p) { p.name.clear(); }, &recordCondition, nullptr},
        {"short depth fingerprint", [](PointCloud& p) { p.sourceDepthMapsFingerprint.pop_back(); }, &recordCondition,
         nullptr},
        {"no depth maps id", [](PointCloud& p) { p.sourceDepthMapsId.clear(); }, &recordCondition, nullptr},
        {"short pack digest", [](PointCloud& p) { p.packSha256.pop_back(); }, &recordCondition, nullptr},
        {"stored below finest", [](PointCloud& p) { p.storedPointCount = 99; }, &recordCondition,
         "pc1 2 4096 100 99 9 2391"},
        {"no nodes", [](PointCloud& p) { p.nodeCount = 0; }, &recordCondition, nullptr},
        {"other seed", [](PointCloud& p) { p.deterministicSeed = 2390; }, &recordCondition, nullptr},
        {"no device", [](PointCloud& p) { p.gpuDevice.clear(); }, &recordCondition, nullptr},
        {"inverted z", [](PointCloud& p) { p.boundsMinimum[2] = 1e21; }, &boundsCondition, "2 1e+21 1e+20"},
        {"nan bound", [](PointCloud& p) { p.boundsMaximum[0] = std::nan(""); }, &boundsCondition, nullptr},
        {"empty key", [](PointCloud& p) { p.parameters[1].key.clear(); }, &parameterCondition, " 2"},
        {"repeated key", [](PointCloud& p) { p.parameters[1].key = "voxel"; }, &parameterCondition, "voxel 2"},
    };
    for (const Case& c : cases) {
        PointCloud cloud = smallCloud();
        c.change(cloud);
        try {
            toXml(cloud);
            ADD_FAILURE() << c.name << ": written";
        } catch (const base::rassert::RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), *c.condition) << c.name;
            EXPECT_EQ(error.function(), "toXml") << c.name;
            if (c.message != nullptr) {
                EXPECT_EQ(error.message(), c.message) << c.name;
            }
        }
    }
}

TEST(PointCloudXml, ReaderRules) {
    struct Case {
        const char* name;
        std::string_view from;
        std::string_view to;
        bool readable;
    };
    const std::string secondPack = "  <Pack path=\"x\" formatVersion=\"1\" sha256=\"" + kPackDigest +
                                   "\" sizeBytes=\"1\" />\n  <Statistics";
    const Case cases[] = {
        {"version 0", "formatVersion=\"2\" id", "formatVersion=\"0\" id", false},
        {"version 3", "formatVersion=\"2\" id", "formatVersion=\"3\" id", false},
        {"file type", "quendril.point-cloud", "quendril.pointcloud", false},
        {"seed 2390", "deterministicSeed=\"2391\"", "deterministicSeed=\"2390\"", false},
        {"empty name", "name=\"Cloud &amp; &lt;one&gt;\"", "name=\"\"", false},
        {"no backend", " gpuBackend=\"vulkan\"", "", false},
        {"63-character fingerprint", "sourceDepthMapsFingerprint=\"d", "sourceDepthMapsFingerprint=\"", false},
        {"other source kind", "sourceKind=\"depth_maps\"", "sourceKind=\"lidar\"", false},
        {"no alignment id", " sourceAlignmentId=\"al1\"", "", false},
        {"end tag missing", "</PointCloud>", "</Point>", false},
        {"second pack", "  <Statistics", secondPack, false},
        {"no bounds", "<Bounds ", "<Box ", false},
        {"63-character digest", "sha256=\"p", "sha256=\"", false},
        {"pack version 0", "formatVersion=\"1\" sha256", "formatVersion=\"0\" sha256", false},
        {"pack version beyond 32 bits", "formatVersion=\"1\" sha256", "formatVersion=\"4294967296\" sha256", false},
        {"empty pack", "sizeBytes=\"4096\"", "sizeBytes=\"0\"", false},
        {"stored below finest", "storedPoints=\"120\"", "storedPoints=\"99\"", false},
        {"stored equal to finest", "storedPoints=\"120\"", "storedPoints=\"100\"", true},
        {"no nodes", "nodes=\"9\"", "nodes=\"0\"", false},
        {"infinite bound", "maxZ=\"1e+20\"", "maxZ=\"inf\"", false},
        {"inverted bound", "maxX=\"1\"", "maxX=\"-2\"", false},
        {"parameter without value", " value=\"0.01\"", "", false},
        {"repeated key", "key=\"note\"", "key=\"voxel\"", false},
        {"empty key", "key=\"note\"", "key=\"\"", false},
        {"declaration before the root", "<PointCloud ", "<?xml version=\"1.0\"?>\n<PointCloud ", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readPointCloudXml(replaced(smallCloudText(), c.from, c.to)).has_value(), c.readable) << c.name;
    }
    EXPECT_FALSE(readPointCloudXml("").has_value());
}

TEST(PointCloudXml, VersionOneSkipsAlignmentChecks) {
    std::string version1 = replaced(smallCloudText(), "formatVersion=\"2\" id", "formatVersion=\"1\" id");
    version1 = replaced(version1, " sourceKind=\"depth_maps\"", "");
    version1 = replaced(version1, " sourceAlignmentId=\"al1\"", "");
    version1 = replaced(version1, " sourceAlignmentFingerprint=\"" + kAlignmentFingerprint + "\"", "");
    const std::optional<PointCloud> read = readPointCloudXml(version1);
    ASSERT_TRUE(read.has_value());
    PointCloud expected = smallCloud();
    expected.sourceAlignmentId.clear();
    expected.sourceAlignmentFingerprint.clear();
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(read->formatVersion, 2U);

    const std::optional<PointCloud> shortFingerprint =
        readPointCloudXml(replaced(replaced(smallCloudText(), "formatVersion=\"2\" id", "formatVersion=\"1\" id"),
                                   "sourceAlignmentFingerprint=\"a", "sourceAlignmentFingerprint=\""));
    ASSERT_TRUE(shortFingerprint.has_value());
    EXPECT_EQ(shortFingerprint->sourceAlignmentFingerprint.size(), 63U);
}

}  // namespace
}  // namespace kestrivan::format
