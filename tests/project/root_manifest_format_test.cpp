#include "project/project_format/root_manifest_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "project/project_format/temporal_product_membership.h"

namespace kestrivan::format {
namespace {

using domain::AssetLocationKind;
using domain::AssetRef;
using domain::PointCloudEntry;
using domain::RootManifest;
using domain::SplatEntry;
using domain::TemporalMembership;

constexpr const char* kUuidText = "01234567-89ab-cdef-fedc-ba9876543210";

RootManifest newProjectRoot() {
    RootManifest root;
    root.formatVersion = 7;
    root.generation = 1;
    root.projectUuid = domain::parseUuid(kUuidText);
    root.projectName = "Hall";
    root.savedUtc = "2024-05-01T10:20:30Z";
    return root;
}

AssetRef asset(const std::string& id, const std::string& kind, const std::string& path) {
    AssetRef ref;
    ref.id = id;
    ref.kind = kind;
    ref.path = path;
    ref.formatVersion = 1;
    ref.sizeBytes = 1234;
    ref.sha256 = std::string(64, 'a');
    return ref;
}

std::string expectThrow(const RootManifest& root) {
    try {
        RootManifestFormat::toXml(root);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "no exception";
}

std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
    const auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

TEST(RootManifestFormat, NewProjectRootExactBytesAndRoundTrip) {
    const RootManifest root = newProjectRoot();
    const std::string xml = RootManifestFormat::toXml(root);
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<QuendrilProjectRoot\n"
              "    fileType=\"quendril.project.root\"\n"
              "    formatVersion=\"7\"\n"
              "    generation=\"1\"\n"
              "    projectUuid=\"01234567-89ab-cdef-fedc-ba9876543210\"\n"
              "    projectName=\"Hall\"\n"
              "    savedUtc=\"2024-05-01T10:20:30Z\">\n"
              "\n"
              "    <Assets>\n"
              "    </Assets>\n"
              "\n"
              "    <PointClouds activePointCloudId=\"\">\n"
              "    </PointClouds>\n"
              "\n"
              "    <Splats activeSplatId=\"\">\n"
              "    </Splats>\n"
              "\n"
              "</QuendrilProjectRoot>\n");
    EXPECT_EQ(RootManifestFormat::fromXml(xml), std::optional<RootManifest>(root));
}

RootManifest fullRoot() {
    RootManifest root = newProjectRoot();
    root.generation = 12;
    root.projectName = "A \"quoted\" <name> & 'more'";
    root.assets.push_back(asset("media.catalog.current", "media-catalog", "assets/i/i_0123456789ab_v7.xml"));
    AssetRef temp = asset("cloud1.descriptor", "point-cloud", "dense/c1.xml");
    temp.location = AssetLocationKind::TempWorkingSession;
    temp.formatVersion = 3;
    temp.sizeBytes = 18446744073709551615ULL;
    root.assets.push_back(temp);
    root.assets.push_back(asset("alignment.point-deletions.al1", "alignment-point-deletions", "a/d.bin"));
    root.depthMaps.push_back({"dm1", "dm1.descriptor"});
    root.depthMaps.push_back({"dm2", "dm2.descriptor"});
    root.activePointCloudId = "cloud2";
    root.pointClouds.push_back({"cloud1", "cloud1.descriptor", {}});
    root.pointClouds.push_back({"cloud2", "cloud2.descriptor", {"s1", "temporal-grid-0", "moment-0"}});
    root.activeSplatId = "sp1";
    root.splats.push_back({"sp1", "sp1.meta", "First", {"s1", "temporal-grid-0", "moment-1"}});
    root.splats.push_back({"sp2", "sp2.meta", "", {}});
    return root;
}

TEST(RootManifestFormat, FullRootExactBytesAndRoundTrip) {
    const RootManifest root = fullRoot();
    const std::string xml = RootManifestFormat::toXml(root);
    const std::string sha(64, 'a');
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<QuendrilProjectRoot\n"
              "    fileType=\"quendril.project.root\"\n"
              "    formatVersion=\"7\"\n"
              "    generation=\"12\"\n"
              "    projectUuid=\"01234567-89ab-cdef-fedc-ba9876543210\"\n"
              "    projectName=\"A &quot;quoted&quot; &lt;name&gt; &amp; 'more'\"\n"
              "    savedUtc=\"2024-05-01T10:20:30Z\">\n"
              "\n"
              "    <Assets>\n"
              "        <Asset\n"
              "            id=\"media.catalog.current\"\n"
              "            kind=\"media-catalog\"\n"
              "            formatVersion=\"1\"\n"
              "            location=\"project\"\n"
              "            path=\"assets/i/i_0123456789ab_v7.xml\"\n"
              "            sizeBytes=\"1234\"\n"
              "            sha256=\"" + sha + "\" />\n"
              "        <Asset\n"
              "            id=\"cloud1.descriptor\"\n"
              "            kind=\"point-cloud\"\n"
              "            formatVersion=\"3\"\n"
              "            location=\"temp-session\"\n"
              "            path=\"dense/c1.xml\"\n"
              "            sizeBytes=\"18446744073709551615\"\n"
              "            sha256=\"" + sha + "\" />\n"
              "        <Asset\n"
              "            id=\"alignment.point-deletions.al1\"\n"
              "            kind=\"alignment-point-deletions\"\n"
              "            formatVersion=\"1\"\n"
              "            location=\"project\"\n"
              "            path=\"a/d.bin\"\n"
              "            sizeBytes=\"1234\"\n"
              "            sha256=\"" + sha + "\" />\n"
              "    </Assets>\n"
              "\n"
              "    <DepthMaps id=\"dm1\" descriptorAsset=\"dm1.descriptor\" />\n"
              "    <DepthMaps id=\"dm2\" descriptorAsset=\"dm2.descriptor\" />\n"
              "\n"
              "    <PointClouds activePointCloudId=\"cloud2\">\n"
              "        <PointCloud id=\"cloud1\" descriptorAsset=\"cloud1.descriptor\" />\n"
              "        <PointCloud id=\"cloud2\" descriptorAsset=\"cloud2.descriptor\" temporalSeries=\"s1\""
              " temporalGrid=\"temporal-grid-0\" timeMoment=\"moment-0\" />\n"
              "    </PointClouds>\n"
              "\n"
              "    <Splats activeSplatId=\"sp1\">\n"
              "        <Splat\n"
              "            id=\"sp1\"\n"
              "            displayName=\"First\"\n"
              "            metaAsset=\"sp1.meta\" temporalSeries=\"s1\" temporalGrid=\"temporal-grid-0\""
              " timeMoment=\"moment-1\" />\n"
              "        <Splat\n"
              "            id=\"sp2\"\n"
              "            metaAsset=\"sp2.meta\" />\n"
              "    </Splats>\n"
              "\n"
              "</QuendrilProjectRoot>\n");
    EXPECT_EQ(RootManifestFormat::fromXml(xml), std::optional<RootManifest>(root));
    // Pure function of the record.
    EXPECT_EQ(RootManifestFormat::toXml(root), xml);
}

TEST(RootManifestFormat, OlderVersionsWriteTheirOwnLayout) {
    RootManifest v4 = newProjectRoot();
    v4.formatVersion = 4;
    v4.activePointCloudId = "c1";
    v4.pointClouds.push_back({"c1", "c1.descriptor", {}});
    const std::string xml = RootManifestFormat::toXml(v4);
    EXPECT_NE(xml.find("\n    <PointCloud id=\"c1\" descriptorAsset=\"c1.descriptor\" />\n\n    <Splats"),
              std::string::npos)
        << xml;
    EXPECT_EQ(xml.find("PointClouds"), std::string::npos);
    const auto read = RootManifestFormat::fromXml(xml);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->pointClouds, v4.pointClouds);
    EXPECT_EQ(read->activePointCloudId, "");

    // Versions 1 to 4 without point clouds need no PointClouds element.
    for (std::uint32_t version : {1u, 2u, 3u, 4u}) {
        RootManifest root = newProjectRoot();
        root.formatVersion = version;
        const std::string text = RootManifestFormat::toXml(root);
        EXPECT_EQ(text.find("PointClouds"), std::string::npos);
        EXPECT_EQ(RootManifestFormat::fromXml(text), std::optional<RootManifest>(root)) << version;
    }
    // Every version from 5 on round-trips with a point cloud.
    for (std::uint32_t version : {5u, 6u, 7u}) {
        RootManifest root = newProjectRoot();
        root.formatVersion = version;
        root.activePointCloudId = "c1";
        root.pointClouds.push_back({"c1", "c1.descriptor", {}});
        EXPECT_EQ(RootManifestFormat::fromXml(RootManifestFormat::toXml(root)), std::optional<RootManifest>(root))
            << version;
    }
}

TEST(RootManifestFormat, PathsAreWrittenInGenericFormWithSingleSeparators) {
    RootManifest root = newProjectRoot();
    root.assets.push_back(asset("x", "feature-set", "features//set/./f.xml"));
    const std::string xml = RootManifestFormat::toXml(root);
    EXPECT_NE(xml.find("path=\"features/set/./f.xml\""), std::string::npos) << xml;
}

TEST(RootManifestFormat, WriterRefusals) {
    struct Case {
        const char* name;
        RootManifest root;
        const char* message;
    };
    std::vector<Case> cases;
    {
        RootManifest r = newProjectRoot();
        r.pointClouds.push_back({"c1", "c1.d", {"s", "g", ""}});
        cases.push_back({"series without moment", r, "Invalid temporal product membership"});
    }
    {
        RootManifest r = newProjectRoot();
        r.splats.push_back({"a", "a.meta", "", {"s", "g", "m"}});
        r.splats.push_back({"b", "b.meta", "", {"s", "g", "m"}});
        cases.push_back({"two splats same moment", r, "Invalid temporal product membership"});
    }
    {
        // Membership is checked before the version rule.
        RootManifest r = newProjectRoot();
        r.formatVersion = 5;
        r.splats.push_back({"a", "a.meta", "", {"", "g", ""}});
        cases.push_back({"partial at v5", r, "Invalid temporal product membership"});
    }
    {
        RootManifest r = newProjectRoot();
        r.formatVersion = 5;
        r.pointClouds.push_back({"c1", "c1.d", {"s", "g", "m"}});
        cases.push_back({"temporal cloud at v5", r, "Temporal products require root v6"});
    }
    {
        RootManifest r = newProjectRoot();
        r.formatVersion = 3;
        r.splats.push_back({"a", "a.meta", "", {"s", "g", "m"}});
        cases.push_back({"temporal splat at v3", r, "Temporal products require root v6"});
    }
    {
        RootManifest r = newProjectRoot();
        r.formatVersion = 5;
        r.pointClouds.push_back({"c1", "c1.d", {"s", "g", "m"}});
        r.assets.push_back(asset("d", "alignment-point-deletions", "d.bin"));
        cases.push_back({"both version rules", r, "Temporal products require root v6"});
    }
    {
        RootManifest r = newProjectRoot();
        r.formatVersion = 6;
        r.assets.push_back(asset("d", "alignment-point-deletions", "d.bin"));
        cases.push_back({"deletions at v6", r, "Alignment point deletions require root v7"});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(expectThrow(c.root), c.message) << c.name;
    }

    RootManifest v6 = newProjectRoot();
    v6.formatVersion = 6;
    v6.pointClouds.push_back({"c1", "c1.d", {"s", "g", "m"}});
    EXPECT_EQ(RootManifestFormat::fromXml(RootManifestFormat::toXml(v6)), std::optional<RootManifest>(v6));
}

TEST(RootManifestFormat, ReaderRefusesInvalidRoots) {
    const std::string base = RootManifestFormat::toXml(fullRoot());
    const std::string empty = RootManifestFormat::toXml(newProjectRoot());
    RootManifest v5 = newProjectRoot();
    v5.formatVersion = 5;
    const std::string v5Text = RootManifestFormat::toXml(v5);
    RootManifest v2 = newProjectRoot();
    v2.formatVersion = 2;
    const std::string v2Text = RootManifestFormat::toXml(v2);
    RootManifest v1 = newProjectRoot();
    v1.formatVersion = 1;
    const std::string v1Text = RootManifestFormat::toXml(v1);
    const std::string pointCloudLine = "        <PointCloud id=\"cloud1\" descriptorAsset=\"cloud1.descriptor\" />\n";

    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"no root element", "<?xml version=\"1.0\"?>\n<Other />\n"},
        {"no end tag", replaceOnce(empty, "</QuendrilProjectRoot>", "")},
        {"wrong fileType", replaceOnce(empty, "quendril.project.root", "quendril.project.rooty")},
        {"missing fileType", replaceOnce(empty, "fileType=", "fileTipe=")},
        {"version 0", replaceOnce(empty, "formatVersion=\"7\"", "formatVersion=\"0\"")},
        {"version 8", replaceOnce(empty, "formatVersion=\"7\"", "formatVersion=\"8\"")},
        {"version huge", replaceOnce(empty, "formatVersion=\"7\"", "formatVersion=\"4294967303\"")},
        {"missing generation", replaceOnce(empty, "generation=\"1\"", "")},
        {"generation not a number", replaceOnce(empty, "generation=\"1\"", "generation=\"x\"")},
        {"nil uuid", replaceOnce(empty, kUuidText, "00000000-0000-0000-0000-000000000000")},
        {"malformed uuid", replaceOnce(empty, kUuidText, "01234567-89ab-cdef-fedc-ba987654321")},
        {"missing projectName", replaceOnce(empty, "projectName=\"Hall\"", "")},
        {"missing savedUtc", replaceOnce(empty, "savedUtc=\"2024-05-01T10:20:30Z\"", "")},
        {"unknown location", replaceOnce(base, "location=\"temp-session\"", "location=\"session\"")},
        {"asset version above 32 bits",
         replaceOnce(base, "formatVersion=\"3\"", "formatVersion=\"4294967299\"")},
        {"deletions asset in v6 text", replaceOnce(base, "formatVersion=\"7\"", "formatVersion=\"6\"")},
        {"depth maps in v1",
         replaceOnce(v1Text, "    <Splats", "    <DepthMaps id=\"a\" descriptorAsset=\"a.d\" />\n    <Splats")},
        {"two depth maps in v2",
         replaceOnce(v2Text, "    <Splats", "    <DepthMaps id=\"a\" descriptorAsset=\"a.d\" />\n"
                                           "    <DepthMaps id=\"b\" descriptorAsset=\"b.d\" />\n    <Splats")},
        {"depth map duplicate descriptor", replaceOnce(base, "dm2.descriptor", "dm1.descriptor")},
        {"depth map duplicate id", replaceOnce(base, "id=\"dm2\"", "id=\"dm1\"")},
        {"depth map empty id", replaceOnce(base, "id=\"dm2\"", "id=\"\"")},
        {"depth map without descriptor", replaceOnce(base, " descriptorAsset=\"dm2.descriptor\"", "")},
        {"point cloud in v3", replaceOnce(replaceOnce(empty, "formatVersion=\"7\"", "formatVersion=\"3\""),
                                          "    <PointClouds activePointCloudId=\"\">\n",
                                          "    <PointCloud id=\"c\" descriptorAsset=\"c.d\" />\n")},
        {"v5 without PointClouds",
         replaceOnce(v5Text, "    <PointClouds activePointCloudId=\"\">\n    </PointClouds>\n", "")},
        {"v5 PointClouds without active id",
         replaceOnce(v5Text, "<PointClouds activePointCloudId=\"\">", "<PointClouds>")},
        {"active cloud names none", replaceOnce(base, "activePointCloudId=\"cloud2\"", "activePointCloudId=\"c9\"")},
        {"duplicate cloud id", replaceOnce(base, "id=\"cloud2\"", "id=\"cloud1\"")},
        {"duplicate cloud descriptor", replaceOnce(base, "\"cloud2.descriptor\"", "\"cloud1.descriptor\"")},
        {"cloud without id", replaceOnce(base, "<PointCloud id=\"cloud1\"", "<PointCloud")},
        {"temporal cloud in v5 text",
         replaceOnce(replaceOnce(base, "formatVersion=\"7\"", "formatVersion=\"5\""),
                     "kind=\"alignment-point-deletions\"", "kind=\"other\"")},
        {"series without grid", replaceOnce(base, " temporalGrid=\"temporal-grid-0\" timeMoment=\"moment-0\"",
                                            " timeMoment=\"moment-0\"")},
        {"grid without series",
         replaceOnce(base, pointCloudLine,
                     "        <PointCloud id=\"cloud1\" descriptorAsset=\"cloud1.descriptor\" temporalGrid=\"g\" />\n")},
        {"empty moment", replaceOnce(base, "timeMoment=\"moment-1\"", "timeMoment=\"\"")},
        {"clouds share series moment",
         replaceOnce(base, pointCloudLine,
                     "        <PointCloud id=\"cloud1\" descriptorAsset=\"cloud1.descriptor\" temporalSeries=\"s1\""
                     " temporalGrid=\"temporal-grid-0\" timeMoment=\"moment-0\" />\n")},
        {"series on two grids",
         replaceOnce(base, pointCloudLine,
                     "        <PointCloud id=\"cloud1\" descriptorAsset=\"cloud1.descriptor\" temporalSeries=\"s1\""
                     " temporalGrid=\"temporal-grid-1\" timeMoment=\"moment-1\" />\n")},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(RootManifestFormat::fromXml(c.text).has_value()) << c.name << "\n" << c.text;
    }
}

TEST(RootManifestFormat, ReaderForgivesWhatItDoesNotCheck) {
    const std::string base = RootManifestFormat::toXml(fullRoot());
    {
        // An Asset element without sha256 is passed over; the rest still reads,
        // even when that element also carries an unknown location.
        const std::string text =
            replaceOnce(replaceOnce(base, "location=\"temp-session\"", "location=\"session\""),
                        "sha256=\"" + std::string(64, 'a') + "\" />\n        <Asset\n            id=\"alignment",
                        "/>\n        <Asset\n            id=\"alignment");
        const auto read = RootManifestFormat::fromXml(text);
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(read->assets.size(), 2u);
        EXPECT_EQ(read->assets[0].id, "media.catalog.current");
        EXPECT_EQ(read->assets[1].id, "alignment.point-deletions.al1");
    }
    {
        // No location attribute: project files.
        const auto read = RootManifestFormat::fromXml(replaceOnce(base, "location=\"temp-session\"", ""));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->assets[1].location, AssetLocationKind::ProjectFiles);
    }
    {
        // activeSplatId naming no splat is kept; a splat without metaAsset is skipped.
        const auto read = RootManifestFormat::fromXml(
            replaceOnce(replaceOnce(base, "activeSplatId=\"sp1\"", "activeSplatId=\"nope\""),
                        "metaAsset=\"sp2.meta\"", ""));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->activeSplatId, "nope");
        ASSERT_EQ(read->splats.size(), 1u);
        EXPECT_EQ(read->splats[0].displayName, "First");
    }
    {
        // Without Assets and Splats elements the root is empty but valid; order
        // and layout do not matter.
        const std::string text =
            "<QuendrilProjectRoot savedUtc=\"\" projectName=\"\" projectUuid=\"" + std::string(kUuidText) +
            "\" generation=\"3\" formatVersion=\"2\" fileType=\"quendril.project.root\">"
            "<DepthMaps descriptorAsset=\"d\" id=\"x\"/></QuendrilProjectRoot>";
        const auto read = RootManifestFormat::fromXml(text);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->generation, 3u);
        EXPECT_TRUE(read->assets.empty());
        ASSERT_EQ(read->depthMaps.size(), 1u);
        EXPECT_EQ(read->depthMaps[0].descriptorAsset, "d");
    }
}

TEST(RootManifestFormat, LocationsAreDistinct) {
    RootManifest root = newProjectRoot();
    AssetRef a = asset("a", "feature-set", "f.xml");
    AssetRef b = a;
    b.id = "b";
    b.location = AssetLocationKind::TempWorkingSession;
    root.assets = {a, b};
    const auto read = RootManifestFormat::fromXml(RootManifestFormat::toXml(root));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->assets[0].location, AssetLocationKind::ProjectFiles);
    EXPECT_EQ(read->assets[1].location, AssetLocationKind::TempWorkingSession);
    EXPECT_EQ(read->assets[0].path, read->assets[1].path);
    EXPECT_NE(read->assets[0], read->assets[1]);
}

TEST(RootManifestTemporal, AttributeHelpers) {
    std::ostringstream out;
    writeTemporalProductAttributes(out, {});
    EXPECT_EQ(out.str(), "");
    writeTemporalProductAttributes(out, {"s&", "g", "m"});
    EXPECT_EQ(out.str(), " temporalSeries=\"s&amp;\" temporalGrid=\"g\" timeMoment=\"m\"");

    struct Case {
        const char* element;
        std::uint64_t version;
        std::optional<TemporalMembership> expected;
    };
    const Case cases[] = {
        {"<P id=\"x\" />", 1, TemporalMembership{}},
        {"<P temporalSeries=\"s\" temporalGrid=\"g\" timeMoment=\"m\" />", 6, TemporalMembership{"s", "g", "m"}},
        {"<P temporalSeries=\"s\" temporalGrid=\"g\" timeMoment=\"m\" />", 5, std::nullopt},
        {"<P temporalSeries=\"s\" temporalGrid=\"g\" />", 7, std::nullopt},
        {"<P temporalSeries=\"\" temporalGrid=\"g\" timeMoment=\"m\" />", 7, std::nullopt},
        {"<P timeMoment=\"m\" />", 7, std::nullopt},
        {"<P temporalGrid=\"\" />", 7, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readTemporalProductAttributes(c.element, c.version), c.expected) << c.element;
    }
}

TEST(RootManifestTemporal, MembershipRule) {
    using List = std::vector<PointCloudEntry>;
    struct Case {
        const char* name;
        List list;
        bool valid;
    };
    const Case cases[] = {
        {"empty", {}, true},
        {"plain products", {{"a", "a.d", {}}, {"b", "b.d", {}}}, true},
        {"one series two moments", {{"a", "a.d", {"s", "g", "m0"}}, {"b", "b.d", {"s", "g", "m1"}}}, true},
        {"two series same moment", {{"a", "a.d", {"s", "g", "m0"}}, {"b", "b.d", {"t", "h", "m0"}}}, true},
        {"grid without series", {{"a", "a.d", {"", "g", ""}}}, false},
        {"moment without series", {{"a", "a.d", {"", "", "m"}}}, false},
        {"series without grid", {{"a", "a.d", {"s", "", "m"}}}, false},
        {"repeated series moment", {{"a", "a.d", {"s", "g", "m0"}}, {"b", "b.d", {"s", "g", "m0"}}}, false},
        {"series on two grids", {{"a", "a.d", {"s", "g", "m0"}}, {"b", "b.d", {"s", "h", "m1"}}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validateTemporalProductMembership(c.list), c.valid) << c.name;
    }
    const std::vector<SplatEntry> splats = {{"a", "a.m", "", {"s", "g", "m"}}, {"b", "b.m", "", {"s", "g", "m"}}};
    EXPECT_FALSE(validateTemporalProductMembership(splats));
}

}  // namespace
}  // namespace kestrivan::format
