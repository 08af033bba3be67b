#include "project/project_format/documents/depth_maps_xml.h"

#include "xml_fixture_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/rassert/rassert.h"

namespace kestrivan::format {
namespace {

using domain::DepthMapCamera;
using domain::DepthMapLevel;
using domain::DepthMaps;

using test::replaced;

DepthMapCamera smallCamera() {
    DepthMapCamera camera;
    camera.id = "c0";
    camera.name = "cam0";
    camera.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    camera.center = {1.0, -2.5, 0.1};
    camera.packPath = "assets/d/c0.qddepth";
    camera.packSha256 = "ps";
    camera.packSizeBytes = 1234;
    camera.levels = {DepthMapLevel{0, 4, 2, 4.0, 4.0, 2.0, 1.0, 8}, DepthMapLevel{1, 2, 1, 2.0, 2.0, 1.0, 0.5, 2},
                     DepthMapLevel{2, 1, 1, 1.0, 1.0, 0.5, 0.25, 1}};
    return camera;
}

DepthMaps smallDepthMaps() {
    DepthMaps maps;
    maps.id = "dm1";
    maps.name = "Depth & maps";
    maps.maximumDepthMapSide = 4;
    maps.sourceAlignmentId = "al1";
    maps.sourceAlignmentFingerprint = "fp1";
    maps.algorithm = "pm";
    maps.algorithmVersion = "2";
    maps.settingsHash = "sh";
    maps.parameters = {{"iterations", "8"}, {"scale", "0.5"}};
    maps.cameras.push_back(smallCamera());
    return maps;
}

const char* const kSmallText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DepthMaps fileType=\"quendril.depth-maps.v1\" formatVersion=\"4\" id=\"dm1\" name=\"Depth &amp; maps\" "
    "maximumDepthMapSide=\"4\">\n"
    "  <SourceAlignment id=\"al1\" fingerprint=\"fp1\" />\n"
    "  <Algorithm name=\"pm\" version=\"2\" settingsHash=\"sh\" seed=\"2391\" />\n"
    "  <Parameters>\n"
    "    <Parameter key=\"iterations\" value=\"8\" />\n"
    "    <Parameter key=\"scale\" value=\"0.5\" />\n"
    "  </Parameters>\n"
    "  <Cameras>\n"
    "    <Camera id=\"c0\" name=\"cam0\" packPath=\"assets/d/c0.qddepth\" packFormatVersion=\"3\" packSha256=\"ps\" "
    "packSizeBytes=\"1234\" projection=\"frame\" rasterSampling=\"virtual_pinhole\" depthSemantics=\"camera_z\" "
    "b2=\"0\" k1=\"0\" k2=\"0\" k3=\"0\" k4=\"0\" p1=\"0\" p2=\"0\" p3=\"0\" p4=\"0\" r0=\"1\" r1=\"0\" r2=\"0\" "
    "r3=\"0\" r4=\"1\" r5=\"0\" r6=\"0\" r7=\"0\" r8=\"1\" centerX=\"1\" centerY=\"-2.5\" "
    "centerZ=\"0.10000000000000001\">\n"
    "      <Lod level=\"0\" width=\"4\" height=\"2\" fx=\"4\" fy=\"4\" cx=\"2\" cy=\"1\" validPixelCount=\"8\" />\n"
    "      <Lod level=\"1\" width=\"2\" height=\"1\" fx=\"2\" fy=\"2\" cx=\"1\" cy=\"0.5\" validPixelCount=\"2\" />\n"
    "      <Lod level=\"2\" width=\"1\" height=\"1\" fx=\"1\" fy=\"1\" cx=\"0.5\" cy=\"0.25\" validPixelCount=\"1\" />\n"
    "    </Camera>\n"
    "  </Cameras>\n"
    "</DepthMaps>\n";

bool sameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void expectSameDepthMaps(const DepthMaps& e, const DepthMaps& r) {
    EXPECT_EQ(e.id, r.id);
    EXPECT_EQ(e.name, r.name);
    EXPECT_EQ(e.formatVersion, r.formatVersion);
    EXPECT_EQ(e.maximumDepthMapSide, r.maximumDepthMapSide);
    EXPECT_EQ(e.sourceAlignmentId, r.sourceAlignmentId);
    EXPECT_EQ(e.sourceAlignmentFingerprint, r.sourceAlignmentFingerprint);
    EXPECT_EQ(e.algorithm, r.algorithm);
    EXPECT_EQ(e.algorithmVersion, r.algorithmVersion);
    EXPECT_EQ(e.settingsHash, r.settingsHash);
    EXPECT_EQ(e.parameters, r.parameters);
    EXPECT_EQ(e.seed, r.seed);
    ASSERT_EQ(e.cameras.size(), r.cameras.size());
    for (std::size_t i = 0; i < e.cameras.size(); ++i) {
        const DepthMapCamera& ec = e.cameras[i];
        const DepthMapCamera& rc = r.cameras[i];
        EXPECT_EQ(ec.id, rc.id);
        EXPECT_EQ(ec.name, rc.name);
        EXPECT_EQ(ec.raster.projection, rc.raster.projection);
        EXPECT_EQ(ec.raster.rasterSampling, rc.raster.rasterSampling);
        EXPECT_EQ(ec.raster.depthSemantics, rc.raster.depthSemantics);
        const double eCoefficients[] = {ec.raster.b2, ec.raster.k1, ec.raster.k2, ec.raster.k3, ec.raster.k4,
                                        ec.raster.p1, ec.raster.p2, ec.raster.p3, ec.raster.p4};
        const double rCoefficients[] = {rc.raster.b2, rc.raster.k1, rc.raster.k2, rc.raster.k3, rc.raster.k4,
                                        rc.raster.p1, rc.raster.p2, rc.raster.p3, rc.raster.p4};
        for (std::size_t k = 0; k < 9; ++k) {
            EXPECT_TRUE(sameBits(eCoefficients[k], rCoefficients[k])) << "coefficient " << k;
            EXPECT_TRUE(sameBits(ec.rotation[k], rc.rotation[k])) << "r" << k;
        }
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_TRUE(sameBits(ec.center[k], rc.center[k])) << "center " << k;
        }
        EXPECT_EQ(ec.packPath, rc.packPath);
        EXPECT_EQ(ec.packFormatVersion, rc.packFormatVersion);
        EXPECT_EQ(ec.packSha256, rc.packSha256);
        EXPECT_EQ(ec.packSizeBytes, rc.packSizeBytes);
        ASSERT_EQ(ec.levels.size(), rc.levels.size());
        for (std::size_t l = 0; l < ec.levels.size(); ++l) {
            const DepthMapLevel& el = ec.levels[l];
            const DepthMapLevel& rl = rc.levels[l];
            EXPECT_EQ(el.level, rl.level);
            EXPECT_EQ(el.width, rl.width);
            EXPECT_EQ(el.height, rl.height);
            EXPECT_TRUE(sameBits(el.fx, rl.fx) && sameBits(el.fy, rl.fy) && sameBits(el.cx, rl.cx) &&
                        sameBits(el.cy, rl.cy))
                << "level " << l;
            EXPECT_EQ(el.validPixelCount, rl.validPixelCount);
        }
    }
}

// 1920 x 1080 halved down to 1 x 1 (twelve levels), intrinsics halved too.
std::vector<DepthMapLevel> fullHdPyramid() {
    std::vector<DepthMapLevel> levels;
    DepthMapLevel level{0, 1920, 1080, 1500.25, 1499.75, 959.5, 539.5, 1920ULL * 1080ULL};
    while (true) {
        levels.push_back(level);
        if (level.width == 1 && level.height == 1) {
            break;
        }
        level.level += 1;
        level.width = (level.width & 1U) + level.width / 2;
        level.height = (level.height & 1U) + level.height / 2;
        level.fx /= 2;
        level.fy /= 2;
        level.cx /= 2;
        level.cy /= 2;
        level.validPixelCount = 0;
    }
    return levels;
}

TEST(DepthMapsXmlWrite, SmallRecordGivesExactTextAndReadsBack) {
    EXPECT_EQ(toXml(smallDepthMaps()), kSmallText);
    const std::optional<DepthMaps> read = readDepthMapsXml(kSmallText);
    ASSERT_TRUE(read.has_value());
    expectSameDepthMaps(smallDepthMaps(), *read);
}

TEST(DepthMapsXmlWrite, RefusesWhatCannotBeWritten) {
    DepthMaps old = smallDepthMaps();
    old.formatVersion = 3;
    try {
        toXml(old);
        ADD_FAILURE() << "version 3 written";
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "depthMaps.formatVersion == kDepthMapsFormatVersion");
        EXPECT_EQ(error.function(), "toXml");
        EXPECT_EQ(error.message(), "3 4");
    }

    DepthMaps fisheye = smallDepthMaps();
    fisheye.cameras.push_back(smallCamera());
    fisheye.cameras[1].id = "c1";
    fisheye.cameras[1].raster.projection = "equidistant";
    fisheye.cameras[1].raster.depthSemantics = "radial_range";
    try {
        toXml(fisheye);
        ADD_FAILURE() << "fisheye on a virtual pinhole written";
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "domain::validDepthMapRasterContract(camera.raster)");
        EXPECT_EQ(error.function(), "toXml");
        EXPECT_EQ(error.message(), "c1 equidistant virtual_pinhole radial_range");
    }

    DepthMaps distortedPinhole = smallDepthMaps();
    distortedPinhole.cameras[0].raster.k1 = 0.001;
    EXPECT_THROW(toXml(distortedPinhole), base::rassert::RuntimeAssertError);
}

TEST(DepthMapsXmlRoundTrip, RastersPyramidsAndExactDoubles) {
    DepthMaps maps = smallDepthMaps();
    maps.parameters.clear();
    DepthMapCamera native = smallCamera();
    native.id = "c1";
    native.raster.rasterSampling = "native_camera";
    native.raster.k1 = 0.001;
    native.raster.p4 = -1e-7;
    native.raster.b2 = -0.0;
    native.center = {-0.0, std::numeric_limits<double>::denorm_min(), 1.0 / 3.0};
    const double c = std::cos(0.3);
    const double s = std::sin(0.3);
    native.rotation = {c, -s, 0, s, c, 0, 0, 0, 1};
    native.levels = fullHdPyramid();
    maps.cameras.push_back(native);
    DepthMapCamera fisheye = smallCamera();
    fisheye.id = "c2";
    fisheye.packPath = "assets/d/sub dir/c2.qddepth";
    fisheye.raster.projection = "equisolid";
    fisheye.raster.depthSemantics = "radial_range";
    fisheye.raster.rasterSampling = "native_camera";
    fisheye.raster.k4 = 1e300;
    maps.cameras.push_back(fisheye);

    const std::string text = toXml(maps);
    EXPECT_NE(text.find("  <Parameters>\n  </Parameters>\n"), std::string::npos);
    EXPECT_NE(text.find("p4=\"-9.9999999999999995e-08\""), std::string::npos);
    const std::optional<DepthMaps> read = readDepthMapsXml(text);
    ASSERT_TRUE(read.has_value());
    expectSameDepthMaps(maps, *read);

    DepthMaps shortChain = maps;
    shortChain.cameras[1].levels.pop_back();
    EXPECT_FALSE(readDepthMapsXml(toXml(shortChain)).has_value());
    DepthMaps sameIds = smallDepthMaps();
    sameIds.cameras.push_back(smallCamera());
    EXPECT_FALSE(readDepthMapsXml(toXml(sameIds)).has_value());
    sameIds.cameras[1].id = "c1";
    EXPECT_TRUE(readDepthMapsXml(toXml(sameIds)).has_value());
    DepthMaps noCameras = smallDepthMaps();
    noCameras.cameras.clear();
    EXPECT_FALSE(readDepthMapsXml(toXml(noCameras)).has_value());
    DepthMaps noId = smallDepthMaps();
    noId.id.clear();
    EXPECT_FALSE(readDepthMapsXml(toXml(noId)).has_value());
}

struct ReadCase {
    const char* name;
    std::string_view from;
    std::string_view to;
    bool readable;
};

TEST(DepthMapsXmlRead, DocumentRules) {
    const ReadCase cases[] = {
        {"file type", "quendril.depth-maps.v1", "quendril.depth-maps.v2", false},
        {"version 5", "formatVersion=\"4\"", "formatVersion=\"5\"", false},
        {"version 0", "formatVersion=\"4\"", "formatVersion=\"0\"", false},
        {"empty id", "id=\"dm1\"", "id=\"\"", false},
        {"name missing", " name=\"Depth &amp; maps\"", "", false},
        {"side missing", " maximumDepthMapSide=\"4\"", "", false},
        {"side beyond 32 bits", "maximumDepthMapSide=\"4\"", "maximumDepthMapSide=\"4294967296\"", false},
        {"end tag missing", "</DepthMaps>", "</Depth>", false},
        {"second source alignment", "  <Algorithm", "  <SourceAlignment id=\"x\" fingerprint=\"y\" />\n  <Algorithm",
         false},
        {"empty fingerprint", "fingerprint=\"fp1\"", "fingerprint=\"\"", false},
        {"no algorithm", "<Algorithm ", "<Algo ", false},
        {"seed unreadable", "seed=\"2391\"", "seed=\"s\"", false},
        {"repeated parameter key", "key=\"scale\"", "key=\"iterations\"", false},
        {"parameter without value", " value=\"8\"", "", false},
        {"no parameters in version 4", "<Parameters>", "<Params>", false},
        {"no cameras element", "<Cameras>", "<Cams>", false},
        {"pack version 4", "packFormatVersion=\"3\"", "packFormatVersion=\"4\"", false},
        {"pack version 1", "packFormatVersion=\"3\"", "packFormatVersion=\"1\"", true},
        {"pack size 0", "packSizeBytes=\"1234\"", "packSizeBytes=\"0\"", false},
        {"empty pack path", "packPath=\"assets/d/c0.qddepth\"", "packPath=\"\"", false},
        {"empty pack digest", "packSha256=\"ps\"", "packSha256=\"\"", false},
        {"raster text missing", " depthSemantics=\"camera_z\"", "", false},
        {"coefficient missing", " k3=\"0\"", "", false},
        {"fisheye on a virtual pinhole", "projection=\"frame\" rasterSampling=\"virtual_pinhole\" depthSemantics=\"camera_z\"",
         "projection=\"equidistant\" rasterSampling=\"virtual_pinhole\" depthSemantics=\"radial_range\"", false},
        {"fisheye on native pixels", "projection=\"frame\" rasterSampling=\"virtual_pinhole\" depthSemantics=\"camera_z\"",
         "projection=\"equidistant\" rasterSampling=\"native_camera\" depthSemantics=\"radial_range\"", true},
        {"distorted virtual pinhole", "k1=\"0\"", "k1=\"0.001\"", false},
        {"reflection", "r8=\"1\"", "r8=\"-1\"", false},
        {"rotation off by 2e-6", "r0=\"1\"", "r0=\"1.000002\"", false},
        {"rotation entry missing", " r5=\"0\"", "", false},
        {"infinite centre", "centerX=\"1\"", "centerX=\"inf\"", false},
        {"no levels", "      <Lod level=\"0\"", "      <Lodd level=\"0\"", false},
        {"level out of order", "level=\"1\"", "level=\"2\"", false},
        {"width not halved", "width=\"2\" height=\"1\" fx=\"2\"", "width=\"3\" height=\"1\" fx=\"2\"", false},
        {"focal length not halved", "fx=\"2\" fy=\"2\" cx=\"1\"", "fx=\"2.001\" fy=\"2\" cx=\"1\"", false},
        {"focal length nearly halved", "fx=\"2\" fy=\"2\" cx=\"1\"", "fx=\"2.000000000001\" fy=\"2\" cx=\"1\"", true},
        {"zero focal length", "fx=\"4\"", "fx=\"0\"", false},
        {"too many valid pixels", "validPixelCount=\"8\"", "validPixelCount=\"9\"", false},
        {"zero width", "width=\"4\"", "width=\"0\"", false},
        {"last level not 1 x 1",
         "      <Lod level=\"2\" width=\"1\" height=\"1\" fx=\"1\" fy=\"1\" cx=\"0.5\" cy=\"0.25\" validPixelCount=\"1\" />\n",
         "", false},
    };
    ASSERT_TRUE(readDepthMapsXml(kSmallText).has_value());
    EXPECT_FALSE(readDepthMapsXml("").has_value());
    for (const ReadCase& c : cases) {
        EXPECT_EQ(readDepthMapsXml(replaced(kSmallText, c.from, c.to)).has_value(), c.readable) << c.name;
    }

    const std::string nativeText = replaced(kSmallText, "rasterSampling=\"virtual_pinhole\"", "rasterSampling=\"native_camera\"");
    EXPECT_TRUE(readDepthMapsXml(replaced(nativeText, "k1=\"0\"", "k1=\"0.001\"")).has_value());
    EXPECT_FALSE(readDepthMapsXml(replaced(nativeText, "k1=\"0\"", "k1=\"nan\"")).has_value());
    EXPECT_FALSE(readDepthMapsXml(replaced(nativeText, "k1=\"0\"", "k1=\"-inf\"")).has_value());
}

TEST(DepthMapsXmlRead, OlderVersions) {
    const std::string version1 = replaced(kSmallText, "formatVersion=\"4\"", "formatVersion=\"1\"");
    const std::string version2 = replaced(kSmallText, "formatVersion=\"4\"", "formatVersion=\"2\"");
    const std::string version3 = replaced(kSmallText, "formatVersion=\"4\"", "formatVersion=\"3\"");
    const std::string withoutSide = " maximumDepthMapSide=\"4\"";
    const std::string withoutParameters = "<Parameters>";

    const std::optional<DepthMaps> v1 = readDepthMapsXml(replaced(version1, withoutSide, ""));
    ASSERT_TRUE(v1.has_value());
    EXPECT_EQ(v1->maximumDepthMapSide, 0U);
    EXPECT_EQ(v1->formatVersion, 1U);
    EXPECT_FALSE(readDepthMapsXml(replaced(version2, withoutSide, "")).has_value());

    const std::optional<DepthMaps> v2 = readDepthMapsXml(replaced(version2, withoutParameters, "<Params>"));
    ASSERT_TRUE(v2.has_value());
    EXPECT_TRUE(v2->parameters.empty());
    EXPECT_TRUE(readDepthMapsXml(replaced(version2, "  <Cameras>", "  <Parameters></Parameters>\n  <Cameras>")));
    EXPECT_FALSE(readDepthMapsXml(replaced(version3, withoutParameters, "<Params>")).has_value());
    EXPECT_FALSE(readDepthMapsXml(replaced(version3, "  <Cameras>", "  <Parameters></Parameters>\n  <Cameras>")));

    // Before version 4 the raster attributes are not read: the defaults stand.
    const std::string fisheyeText = replaced(
        replaced(version3, "projection=\"frame\" rasterSampling=\"virtual_pinhole\" depthSemantics=\"camera_z\"",
                 "projection=\"equisolid\" rasterSampling=\"native_camera\" depthSemantics=\"radial_range\""),
        "k1=\"0\"", "k1=\"0.5\"");
    const std::optional<DepthMaps> v3 = readDepthMapsXml(fisheyeText);
    ASSERT_TRUE(v3.has_value());
    EXPECT_EQ(v3->cameras.at(0).raster, domain::DepthMapRaster{});
}

}  // namespace
}  // namespace kestrivan::format
