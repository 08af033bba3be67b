#include "project/project_format/asset_closure.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "project/project_format/documents/alignment_xml.h"
#include "project/project_format/documents/depth_maps_xml.h"
#include "project/project_format/documents/descriptor_index_xml.h"
#include "project/project_format/documents/feature_set_xml.h"
#include "project/project_format/documents/match_bundle_xml.h"
#include "project/project_format/documents/point_cloud_xml.h"
#include "project/project_format/documents/splat_meta_xml.h"
#include "project/project_format/documents/thumbnail_index_xml.h"
#include "project/project_format/media_catalog_xml.h"
#include "project/project_fs/sha256.h"

namespace kestrivan::store {
namespace {

namespace stdfs = std::filesystem;
using domain::AssetLocationKind;
using domain::AssetRef;
using domain::RootManifest;

const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');
const std::string kShaC(64, 'c');
const std::string kShaD(64, 'd');

constexpr AssetLocationKind kProject = AssetLocationKind::ProjectFiles;
constexpr AssetLocationKind kSession = AssetLocationKind::TempWorkingSession;

AssetRef ref(std::string id, std::string kind, std::string path, AssetLocationKind location = kProject,
             std::uint64_t size = 0, std::string sha256 = {}) {
    AssetRef r;
    r.id = std::move(id);
    r.kind = std::move(kind);
    r.path = std::move(path);
    r.location = location;
    r.sizeBytes = size;
    r.sha256 = std::move(sha256);
    return r;
}

RootManifest rootOf(std::vector<AssetRef> assets) {
    RootManifest root;
    root.assets = std::move(assets);
    return root;
}

// One line per entry or issue, so that a failing comparison shows the
// differing field in plain text.
std::string describe(const AssetClosureEntry& e) {
    return e.ownerId + " " + e.ownerKind + " " + e.role + " " + std::to_string(static_cast<int>(e.location)) + " " +
           e.path.string() + " " + std::to_string(e.expectedSize) + " " +
           (e.expectedSha256.empty() ? "-" : e.expectedSha256.substr(0, 4)) + (e.isRoot ? " root" : "");
}

std::vector<std::string> entries(const AssetClosure& closure) {
    std::vector<std::string> out;
    for (const AssetClosureEntry& e : closure.entries) {
        out.push_back(describe(e));
    }
    return out;
}

std::vector<std::string> issues(const AssetClosure& closure) {
    std::vector<std::string> out;
    for (const AssetClosureIssue& i : closure.issues) {
        out.push_back(i.reason + " | " + i.ownerId + " " + i.ownerKind + " " + i.role + " " + i.path.string() +
                      " | " + i.message);
    }
    return out;
}

using Lines = std::vector<std::string>;

// Descriptor documents, written by their own writers and checked to read back.

std::string matchBundleText(const std::vector<std::pair<std::string, std::string>>& packs) {
    domain::MatchBundle bundle;
    bundle.id = "mb1";
    bundle.algorithm = "m";
    bundle.complete = true;
    for (const auto& [path, sha] : packs) {
        bundle.matchPacks.push_back({"basic", path, 1, 3, 30, 100 + bundle.matchPacks.size(), sha});
    }
    std::string text = format::writeMatchBundleXml(bundle);
    EXPECT_TRUE(format::readMatchBundleXml(text).has_value());
    return text;
}

std::string descriptorIndexText(const std::vector<std::string>& archivePaths) {
    domain::DescriptorIndex index;
    index.featureSetId = "fs1";
    for (const std::string& path : archivePaths) {
        domain::DescriptorArchiveRef archive;
        archive.id = "arch" + std::to_string(index.archives.size());
        archive.path = path;
        archive.formatVersion = 1;
        archive.entryCount = 1;
        archive.sizeBytes = 500 + index.archives.size();
        archive.sha256 = kShaC;
        index.archives.push_back(archive);
    }
    std::string text = format::writeDescriptorIndexXml(index);
    EXPECT_TRUE(format::readDescriptorIndexXml(text).has_value());
    return text;
}

std::string keypointFeatureSetText(const std::string& descriptorIndexPath) {
    domain::FeatureSet set;
    set.id = "fs1";
    set.formatVersion = 1;
    set.algorithm = "sift";
    set.keypointsPath = "assets/f/k.bin";
    set.keypointsFormatVersion = 3;
    set.keypointsSha256 = kShaA;
    set.descriptorIndexPath = descriptorIndexPath;
    if (!descriptorIndexPath.empty()) {
        set.descriptorScalarType = "fp16";
        set.descriptorDim = 128;
        set.descriptorsSha256 = kShaB;
    }
    set.images = {{"i0", 0, 100, 0, ""}};
    std::string text = format::writeFeatureSetXml(set);
    EXPECT_TRUE(format::readFeatureSetXml(text).has_value());
    return text;
}

std::string compactFeatureSetText() {
    domain::FeatureSet set;
    set.id = "c1";
    set.formatVersion = 2;
    set.algorithm = "a";
    set.mediaCatalogSha256 = kShaA;
    set.sourceKeypointSha256 = kShaB;
    set.coordinatePacks = {{0, "t0", "assets/f/c0.bin", 2, 1000, kShaC, 2, 150},
                           {1, "t1", "assets/f/c1.bin", 1, 500, kShaD, 1, 10}};
    set.images = {{"i0", 0, 100, 0, "t0"}, {"i1", 1, 60, 0, "t0"}, {"i2", 2, 10, 1, "t1"}};
    std::string text = format::writeFeatureSetXml(set);
    EXPECT_TRUE(format::readFeatureSetXml(text).has_value());
    return text;
}

std::string alignmentText(bool withObservationCoordinates) {
    domain::Alignment a;
    a.id = "al1";
    a.formatVersion = withObservationCoordinates ? 4 : 1;
    a.algorithm = "incremental";
    a.totalImages = 1;
    a.colorSourceType = "rgb";
    a.pointsPack = domain::AlignmentPackRef{"assets/a/points.bin", 1, kShaA};
    a.tracksPack = domain::AlignmentPackRef{"assets/a/tracks.bin", 1, kShaB};
    if (withObservationCoordinates) {
        domain::AlignmentCalibrationGroup group;
        group.id = "g1";
        group.projection = "frame";
        group.width = 640;
        group.height = 480;
        group.f = 500.0;
        a.calibrationGroups.push_back(group);
        a.calibrationOwners.push_back(domain::CalibrationOwner{"i0", 0, "g1"});
        a.observationCoordinates = domain::ObservationCoordinatesRef{"assets/a/obs.bin", kShaC, 1, 10};
    }
    std::string text = format::writeAlignmentXml(a);
    EXPECT_TRUE(format::readAlignmentXml(text).has_value());
    return text;
}

std::string splatMetaText() {
    domain::SplatMeta meta;
    meta.id = "s1";
    meta.name = "splat";
    meta.gaussianCount = 10;
    meta.gaussians = {"assets/s/s1.qdgauss", 1, kShaA};
    meta.editLog = {"assets/s/s1.log", 1, kShaB};  // no deleted mask
    std::string text = format::writeSplatMetaXml(meta);
    EXPECT_TRUE(format::readSplatMetaXml(text).has_value());
    return text;
}

std::string depthMapsText() {
    domain::DepthMaps maps;
    maps.id = "dm1";
    maps.name = "depth";
    maps.maximumDepthMapSide = 4;
    maps.sourceAlignmentId = "al1";
    maps.sourceAlignmentFingerprint = "fp";
    maps.algorithm = "pm";
    maps.parameters = {{"iterations", "8"}};
    for (const char* id : {"c0", "c1"}) {
        domain::DepthMapCamera camera;
        camera.id = id;
        camera.name = id;
        camera.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        camera.packPath = std::string("assets/d/") + id + ".qddepth";
        camera.packSha256 = kShaD;
        camera.packSizeBytes = 1234;
        camera.levels = {domain::DepthMapLevel{0, 4, 2, 4.0, 4.0, 2.0, 1.0, 8},
                         domain::DepthMapLevel{1, 2, 1, 2.0, 2.0, 1.0, 0.5, 2},
                         domain::DepthMapLevel{2, 1, 1, 1.0, 1.0, 0.5, 0.25, 1}};
        maps.cameras.push_back(camera);
    }
    std::string text = format::toXml(maps);
    EXPECT_TRUE(format::readDepthMapsXml(text).has_value());
    return text;
}

std::string pointCloudText() {
    domain::PointCloud cloud;
    cloud.id = "pc1";
    cloud.name = "cloud";
    cloud.sourceDepthMapsId = "dm1";
    cloud.sourceDepthMapsFingerprint = kShaA;
    cloud.sourceAlignmentId = "al1";
    cloud.sourceAlignmentFingerprint = kShaB;
    cloud.packPath = "assets/pc/pc1.qdcloud";
    cloud.packFormatVersion = 1;
    cloud.packSha256 = kShaC;
    cloud.packSizeBytes = 4096;
    cloud.finestPointCount = 10;
    cloud.storedPointCount = 12;
    cloud.nodeCount = 1;
    cloud.gpuBackend = "vulkan";
    cloud.gpuDevice = "llvmpipe";
    std::string text = format::toXml(cloud);
    EXPECT_TRUE(format::readPointCloudXml(text).has_value());
    return text;
}

std::string thumbnailIndexText() {
    domain::ThumbnailIndex index;
    index.archives = {{"t0", "assets/t/t0.zip", 1, 2, 700, kShaA}, {"t1", "assets/t/t1.zip", 1, 1, 800, kShaB}};
    std::string text = format::writeThumbnailIndexXml(index);
    EXPECT_TRUE(format::readThumbnailIndexXml(text).has_value());
    return text;
}

std::string mediaCatalogText() {
    domain::MediaCatalog catalog;
    catalog.assetId = "media.catalog.current";

    domain::ImageRecord masked;
    masked.id = "img_0";
    masked.ordinal = 0;
    masked.displayName = "a.jpg";
    masked.originalPath = "/in/a.jpg";
    masked.width = 4;
    masked.height = 3;
    masked.fileSizeBytes = 1000;
    masked.contentHash = kShaA;
    masked.ignoredMaskPath = "assets/im/m0.png";
    masked.ignoredMaskSizeBytes = 77;
    masked.ignoredMaskSha256 = kShaB;
    masked.ignoredMaskIgnoredPixels = 2;
    catalog.images.push_back(masked);

    domain::ImageRecord plain = masked;
    plain.id = "img_1";
    plain.ordinal = 1;
    plain.ignoredMaskPath.clear();
    plain.ignoredMaskSizeBytes = 0;
    plain.ignoredMaskSha256.clear();
    plain.ignoredMaskIgnoredPixels = 0;
    catalog.images.push_back(plain);

    domain::VideoRecord video;
    video.id = "video_1";
    video.displayName = "Clip";
    video.originalPath = "/v.mp4";
    video.durationSeconds = 12.5;
    video.width = 1920;
    video.height = 1080;
    video.fps = 30;
    video.fileSizeBytes = 5000;
    catalog.videos.push_back(video);

    domain::ImageRecord frame;
    frame.id = "img_2";
    frame.ordinal = 2;
    frame.kind = domain::ImageKind::VideoFrame;
    frame.displayName = "Frame";
    frame.projectRelativePath = "assets/vf/f2.jpg";
    frame.sourceVideoId = "video_1";
    frame.width = 1920;
    frame.height = 1080;
    frame.fileSizeBytes = 2222;
    frame.contentHash = kShaC;
    catalog.images.push_back(frame);

    std::string text = format::writeMediaCatalogXml(catalog);
    EXPECT_TRUE(format::readMediaCatalogXml(text).has_value());
    return text;
}

class AssetClosureTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (stdfs::temp_directory_path() / "kestrivan-closure-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        base_ = templ;
        files_ = base_ / "p.files";
        session_ = base_ / "session";
        stdfs::create_directories(files_);
        stdfs::create_directories(session_);
    }
    void TearDown() override {
        std::error_code ec;
        stdfs::remove_all(base_, ec);
    }

    AssetReadContext context() const { return AssetReadContext(files_, session_); }

    // Writes `bytes` at `relative` under the files folder (or `folder`);
    // returns its digest.
    std::string put(const std::string& relative, const std::string& bytes, const stdfs::path& folder = {}) {
        const stdfs::path path = (folder.empty() ? files_ : folder) / relative;
        stdfs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return fs::Sha256::hash(bytes.data(), bytes.size());
    }

    AssetClosure collect(const RootManifest& root, bool includeTemp = true) const {
        return validateAssetClosure(root, context(), AssetClosureOptions{includeTemp, false});
    }

    stdfs::path base_;
    stdfs::path files_;
    stdfs::path session_;
};

TEST_F(AssetClosureTest, EmptyRootAndPlainKinds) {
    EXPECT_TRUE(entries(collect(rootOf({}))).empty());
    EXPECT_TRUE(issues(collect(rootOf({}))).empty());
    const AssetClosure verified = validateAssetClosure(rootOf({}), context(), AssetClosureOptions{true, true});
    EXPECT_TRUE(verified.entries.empty());
    EXPECT_TRUE(verified.issues.empty());

    // A kind without a descriptor brings only itself; its file is not read.
    const AssetClosure closure = collect(rootOf({ref("cams", "camera-catalog", "./assets//cams.xml", kProject, 9, kShaA),
                                                 ref("cat", "media-catalog", "assets/media.xml")}));
    EXPECT_EQ(entries(closure), (Lines{"cams camera-catalog root 0 assets/cams.xml 9 aaaa root",
                                       "cat media-catalog root 0 assets/media.xml 0 - root"}));
    EXPECT_TRUE(issues(closure).empty());
}

TEST_F(AssetClosureTest, EmptyAndUnsafeRootPaths) {
    // Outside the files folder, a real match bundle that must never be read.
    put("x", matchBundleText({{"assets/m/p0.bin", kShaA}}), base_);
    const AssetClosure closure = collect(rootOf({
        ref("empty-bundle", "match-bundle", ""),
        ref("empty-cams", "camera-catalog", ""),
        ref("escape", "match-bundle", "../x"),
        ref("absolute", "camera-catalog", (base_ / "x").string()),
    }));
    EXPECT_TRUE(entries(closure).empty());
    const std::string unsafe = "Asset closure path must be relative, non-empty, and contain no parent traversal";
    EXPECT_EQ(issues(closure),
              (Lines{"resolve_descriptor_failed | empty-bundle match-bundle root  | Unable to resolve root asset "
                     "descriptor path",
                     "unsafe_asset_path | escape match-bundle root ../x | " + unsafe,
                     "unsafe_asset_path | absolute camera-catalog root " + (base_ / "x").string() + " | " + unsafe}));
}

TEST_F(AssetClosureTest, SessionReferencesAreTakenOnlyWhenAsked) {
    put("assets/m.xml", matchBundleText({{"assets/m/p0.bin", kShaA}}), session_);
    const RootManifest root = rootOf({ref("b", "match-bundle", "assets/m.xml", kSession)});

    EXPECT_TRUE(entries(collect(root, false)).empty());
    EXPECT_TRUE(issues(collect(root, false)).empty());

    const AssetClosure closure = collect(root, true);
    EXPECT_EQ(entries(closure), (Lines{"b match-bundle root 1 assets/m.xml 0 - root",
                                       "b match-bundle match_pack 1 assets/m/p0.bin 100 aaaa"}));

    // Without a session folder the descriptor cannot be resolved.
    const AssetClosure noSession =
        validateAssetClosure(root, AssetReadContext(files_), AssetClosureOptions{true, false});
    EXPECT_EQ(issues(noSession), (Lines{"resolve_descriptor_failed | b match-bundle root assets/m.xml | Unable to "
                                        "resolve root asset descriptor path"}));
}

TEST_F(AssetClosureTest, EveryDescriptorKindContributesItsFiles) {
    put("d/mb.xml", matchBundleText({{"assets/m/p0.bin", kShaA}, {"assets/m/p1.bin", kShaB}, {"./assets/m//p2.bin", kShaC}}));
    put("d/fs.xml", keypointFeatureSetText("d/di.xml"));
    put("d/di.xml", descriptorIndexText({"assets/f/a0.zip", "assets/f/a1.zip"}));
    put("d/cfs.xml", compactFeatureSetText());
    put("d/al.xml", alignmentText(false));
    put("d/al4.xml", alignmentText(true));
    put("d/sm.xml", splatMetaText());
    put("d/dm.xml", depthMapsText());
    put("d/pc.xml", pointCloudText());
    put("d/ti.xml", thumbnailIndexText());
    put("d/mc.xml", mediaCatalogText());

    const auto single = [&](const AssetRef& r) {
        const AssetClosure closure = collect(rootOf({r}));
        EXPECT_TRUE(issues(closure).empty()) << r.kind << "\n" << testing::PrintToString(issues(closure));
        return entries(closure);
    };

    EXPECT_EQ(single(ref("b", "match-bundle", "d/mb.xml", kProject, 5, kShaD)),
              (Lines{"b match-bundle root 0 d/mb.xml 5 dddd root", "b match-bundle match_pack 0 assets/m/p0.bin 100 aaaa",
                     "b match-bundle match_pack 0 assets/m/p1.bin 101 bbbb",
                     "b match-bundle match_pack 0 assets/m/p2.bin 102 cccc"}));
    EXPECT_EQ(single(ref("f", "feature-set", "d/fs.xml")),
              (Lines{"f feature-set root 0 d/fs.xml 0 - root", "f feature-set feature_keypoints 0 assets/f/k.bin 0 aaaa",
                     "f feature-set descriptor_index 0 d/di.xml 0 bbbb",
                     "f feature-set descriptor_archive 0 assets/f/a0.zip 500 cccc",
                     "f feature-set descriptor_archive 0 assets/f/a1.zip 501 cccc"}));
    EXPECT_EQ(single(ref("c", "feature-set", "d/cfs.xml")),
              (Lines{"c feature-set root 0 d/cfs.xml 0 - root",
                     "c feature-set feature_coordinates:t0 0 assets/f/c0.bin 1000 cccc",
                     "c feature-set feature_coordinates:t1 0 assets/f/c1.bin 500 dddd"}));
    EXPECT_EQ(single(ref("di", "descriptor-index", "d/di.xml", kProject, 3, kShaA)),
              (Lines{"di descriptor-index root 0 d/di.xml 3 aaaa root",
                     "di descriptor-index descriptor_archive 0 assets/f/a0.zip 500 cccc",
                     "di descriptor-index descriptor_archive 0 assets/f/a1.zip 501 cccc"}));
    EXPECT_EQ(single(ref("a", "alignment", "d/al.xml")),
              (Lines{"a alignment root 0 d/al.xml 0 - root", "a alignment alignment_points 0 assets/a/points.bin 0 aaaa",
                     "a alignment alignment_tracks 0 assets/a/tracks.bin 0 bbbb"}));
    EXPECT_EQ(single(ref("a4", "alignment", "d/al4.xml")),
              (Lines{"a4 alignment root 0 d/al4.xml 0 - root",
                     "a4 alignment alignment_points 0 assets/a/points.bin 0 aaaa",
                     "a4 alignment alignment_tracks 0 assets/a/tracks.bin 0 bbbb",
                     "a4 alignment alignment_observation_coordinates 0 assets/a/obs.bin 0 cccc"}));
    EXPECT_EQ(single(ref("s", "splat-meta", "d/sm.xml")),
              (Lines{"s splat-meta root 0 d/sm.xml 0 - root", "s splat-meta splat_gaussians 0 assets/s/s1.qdgauss 0 aaaa",
                     "s splat-meta splat_edit_log 0 assets/s/s1.log 0 bbbb"}));
    EXPECT_EQ(single(ref("d", "depth-maps", "d/dm.xml")),
              (Lines{"d depth-maps root 0 d/dm.xml 0 - root",
                     "d depth-maps depth_map_camera_pack:c0 0 assets/d/c0.qddepth 1234 dddd",
                     "d depth-maps depth_map_camera_pack:c1 0 assets/d/c1.qddepth 1234 dddd"}));
    EXPECT_EQ(single(ref("p", "point-cloud", "d/pc.xml")),
              (Lines{"p point-cloud root 0 d/pc.xml 0 - root",
                     "p point-cloud point_cloud_pack 0 assets/pc/pc1.qdcloud 4096 cccc"}));
    EXPECT_EQ(single(ref("t", "thumbnail-index", "d/ti.xml")),
              (Lines{"t thumbnail-index root 0 d/ti.xml 0 - root",
                     "t thumbnail-index thumbnail_archive 0 assets/t/t0.zip 700 aaaa",
                     "t thumbnail-index thumbnail_archive 0 assets/t/t1.zip 800 bbbb"}));
    // The photo without a mask contributes nothing.
    for (const char* kind : {"media-catalog-masks", "media-catalog-assets"}) {
        const std::string k = kind;
        EXPECT_EQ(single(ref("m", kind, "d/mc.xml")),
                  (Lines{"m " + k + " root 0 d/mc.xml 0 - root",
                         "m " + k + " ignored_image_mask:img_0 0 assets/im/m0.png 77 bbbb",
                         "m " + k + " video_frame:img_2 0 assets/vf/f2.jpg 2222 cccc"}));
    }
    // The main catalogue reference brings only itself.
    EXPECT_EQ(single(ref("m", "media-catalog", "d/mc.xml")), (Lines{"m media-catalog root 0 d/mc.xml 0 - root"}));
}

TEST_F(AssetClosureTest, MalformedDescriptorsAreReportedPerKind) {
    put("bad.xml", "<NotADocument/>");
    const struct {
        const char* kind;
        const char* reason;
        const char* message;
    } cases[] = {
        {"media-catalog-masks", "parse_media_catalog_failed", "Media catalog XML is malformed"},
        {"media-catalog-assets", "parse_media_catalog_failed", "Media catalog XML is malformed"},
        {"feature-set", "parse_feature_set_failed", "Feature-set XML is malformed"},
        {"descriptor-index", "parse_descriptor_index_failed", "Descriptor index XML is malformed"},
        {"match-bundle", "parse_match_bundle_failed", "Match-bundle XML is malformed"},
        {"alignment", "parse_alignment_failed", "Alignment XML is malformed"},
        {"splat-meta", "parse_splat_meta_failed", "Splat meta XML is malformed"},
        {"depth-maps", "parse_depth_maps_failed", "Depth Maps descriptor XML is malformed"},
        {"point-cloud", "parse_point_cloud_failed", "Point Cloud descriptor XML is malformed"},
        {"thumbnail-index", "parse_thumbnail_index_failed", "Thumbnail index XML is malformed"},
    };
    for (const auto& c : cases) {
        const AssetClosure closure = collect(rootOf({ref("r", c.kind, "bad.xml"), ref("n", "camera-catalog", "c")}));
        const std::string kind = c.kind;
        EXPECT_EQ(entries(closure), (Lines{"r " + kind + " root 0 bad.xml 0 - root", "n camera-catalog root 0 c 0 -"
                                                                                     " root"}));
        EXPECT_EQ(issues(closure), (Lines{std::string(c.reason) + " | r " + kind + " root bad.xml | " + c.message}));
    }
}

TEST_F(AssetClosureTest, NestedPathProblemsAreReportedAndTheWalkGoesOn) {
    put("mb.xml", matchBundleText({{"assets/p0.bin", kShaA}, {"../evil.bin", kShaB}, {"assets/p2.bin", kShaC}}));
    put("fs-unsafe.xml", keypointFeatureSetText("../di.xml"));
    put("fs-missing.xml", keypointFeatureSetText("d/missing.xml"));
    put("fs-bad.xml", keypointFeatureSetText("d/bad.xml"));
    put("d/bad.xml", "garbage");
    const std::string unsafe = "Asset closure path must be relative, non-empty, and contain no parent traversal";

    const AssetClosure bundle = collect(rootOf({ref("b", "match-bundle", "mb.xml")}));
    EXPECT_EQ(entries(bundle), (Lines{"b match-bundle root 0 mb.xml 0 - root",
                                      "b match-bundle match_pack 0 assets/p0.bin 100 aaaa",
                                      "b match-bundle match_pack 0 assets/p2.bin 102 cccc"}));
    EXPECT_EQ(issues(bundle), (Lines{"unsafe_asset_path | b match-bundle match_pack ../evil.bin | " + unsafe}));

    const AssetClosure features = collect(rootOf({ref("u", "feature-set", "fs-unsafe.xml"),
                                                  ref("m", "feature-set", "fs-missing.xml"),
                                                  ref("x", "feature-set", "fs-bad.xml"),
                                                  ref("di", "descriptor-index", "d/gone.xml")}));
    EXPECT_EQ(entries(features),
              (Lines{"u feature-set root 0 fs-unsafe.xml 0 - root", "u feature-set feature_keypoints 0 assets/f/k.bin 0 aaaa",
                     "m feature-set root 0 fs-missing.xml 0 - root",
                     "m feature-set feature_keypoints 0 assets/f/k.bin 0 aaaa",
                     "m feature-set descriptor_index 0 d/missing.xml 0 bbbb", "x feature-set root 0 fs-bad.xml 0 - root",
                     "x feature-set feature_keypoints 0 assets/f/k.bin 0 aaaa",
                     "x feature-set descriptor_index 0 d/bad.xml 0 bbbb",
                     "di descriptor-index root 0 d/gone.xml 0 - root"}));
    EXPECT_EQ(issues(features),
              (Lines{"unsafe_asset_path | u feature-set descriptor_index ../di.xml | " + unsafe,
                     "read_nested_descriptor_failed | m feature-set descriptor_index d/missing.xml | No such file or "
                     "directory",
                     "parse_descriptor_index_failed | x feature-set descriptor_index d/bad.xml | Descriptor index XML "
                     "is malformed",
                     "read_descriptor_failed | di descriptor-index root d/gone.xml | No such file or directory"}));
}

TEST_F(AssetClosureTest, DescriptorIndexWalkOnItsOwn) {
    const AssetClosureEntry index{"f", "feature-set", "descriptor_index", kSession, "d/di.xml", 0, kShaB, false};
    AssetClosure closure;
    collectDescriptorIndexClosure(closure, AssetReadContext(files_), index);
    EXPECT_EQ(issues(closure), (Lines{"resolve_nested_descriptor_failed | f feature-set descriptor_index d/di.xml | "
                                      "Unable to resolve nested descriptor path"}));

    put("d/di.xml", descriptorIndexText({"assets/f/a0.zip"}), session_);
    closure = {};
    collectDescriptorIndexClosure(closure, context(), index);
    EXPECT_TRUE(issues(closure).empty());
    EXPECT_EQ(entries(closure), (Lines{"f feature-set descriptor_archive 1 assets/f/a0.zip 500 cccc"}));
}

// Links inside the files folder that lead outside it must not let a closure
// read, or vouch for, files elsewhere.
TEST_F(AssetClosureTest, LinksLeadingOutsideTheProjectAreNotFollowed) {
    const std::string outsideBytes = matchBundleText({{"assets/p0.bin", kShaA}});
    const std::string outsideSha = put("outside.xml", outsideBytes, base_);
    stdfs::create_directories(files_ / "d");
    stdfs::create_symlink(base_ / "outside.xml", files_ / "d" / "mb.xml");
    stdfs::create_directory_symlink(base_, files_ / "up");

    const AssetClosure collected = collect(rootOf({ref("b", "match-bundle", "d/mb.xml"),
                                                   ref("c", "match-bundle", "up/outside.xml")}));
    EXPECT_EQ(entries(collected), (Lines{"b match-bundle root 0 d/mb.xml 0 - root",
                                         "c match-bundle root 0 up/outside.xml 0 - root"}));
    EXPECT_EQ(issues(collected),
              (Lines{"resolve_descriptor_failed | b match-bundle root d/mb.xml | Unable to resolve root asset "
                     "descriptor path",
                     "resolve_descriptor_failed | c match-bundle root up/outside.xml | Unable to resolve root asset "
                     "descriptor path"}));

    const AssetClosure verified = verifyAssetClosureFiles(
        {AssetClosureEntry{"k", "camera-catalog", "root", kProject, "d/mb.xml", outsideBytes.size(), outsideSha, true}},
        context());
    EXPECT_EQ(issues(verified), (Lines{"resolve_file_failed | k camera-catalog root d/mb.xml | Unable to resolve "
                                       "closure file path"}));

    // A link that stays inside is followed.
    const std::string insideSha = put("d/real.xml", outsideBytes);
    stdfs::create_symlink("real.xml", files_ / "d" / "inner.xml");
    const AssetClosure inner = validateAssetClosure(
        rootOf({ref("i", "camera-catalog", "d/inner.xml", kProject, outsideBytes.size(), insideSha)}), context(),
        AssetClosureOptions{true, true});
    EXPECT_TRUE(issues(inner).empty());
}

TEST_F(AssetClosureTest, DescriptorFilesMustBeBoundedRegularFiles) {
    stdfs::create_directories(files_ / "d");
    ASSERT_EQ(mkfifo((files_ / "d" / "fifo.xml").c_str(), 0600), 0);
    {
        // Sparse: larger than the cap without using the disk.
        std::ofstream(files_ / "d" / "huge.xml");
        stdfs::resize_file(files_ / "d" / "huge.xml", kMaxDescriptorTextBytes + 1);
    }
    stdfs::create_directories(files_ / "d" / "folder.xml");

    // In a child: a regression would block on the FIFO.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        const AssetClosure closure =
            collect(rootOf({ref("f", "match-bundle", "d/fifo.xml"), ref("h", "match-bundle", "d/huge.xml"),
                            ref("g", "match-bundle", "d/folder.xml")}));
        const Lines expected{"read_descriptor_failed | f match-bundle root d/fifo.xml | Invalid argument",
                             "read_descriptor_failed | h match-bundle root d/huge.xml | File too large",
                             "read_descriptor_failed | g match-bundle root d/folder.xml | Is a directory"};
        _exit(issues(closure) == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child was killed (blocked on the FIFO?)";
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::error_code ec;
    const std::string text(1000, 'x');
    put("d/exact.xml", text);
    EXPECT_EQ(readFileText(files_ / "d" / "exact.xml", ec), text);
    EXPECT_FALSE(ec);
    EXPECT_EQ(readFileText(files_ / "d" / "none.xml", ec), std::nullopt);
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(readFileText(files_ / "d" / "huge.xml", ec), std::nullopt);
    EXPECT_EQ(ec, std::make_error_code(std::errc::file_too_large));
}

TEST_F(AssetClosureTest, DuplicateEntriesConflictOnlyOnDifferingClaims) {
    const auto cams = [](std::string id, std::string path, std::uint64_t size, std::string sha,
                         AssetLocationKind location = kProject) {
        return ref(std::move(id), "camera-catalog", std::move(path), location, size, std::move(sha));
    };
    const std::string conflict =
        "Two asset closure entries with the same location/path have different expected content; ";
    const struct {
        const char* name;
        std::vector<AssetRef> refs;
        Lines expectedIssues;
    } cases[] = {
        {"unknown size agrees with any size", {cams("a", "x", 0, kShaA), cams("b", "x", 1000, kShaA)}, {}},
        {"unknown digest agrees with any digest", {cams("a", "x", 5, ""), cams("b", "x", 5, kShaB)}, {}},
        {"different locations are different files", {cams("a", "x", 5, kShaA), cams("b", "x", 6, kShaB, kSession)}, {}},
        {"digests differ",
         {cams("a", "x", 5, kShaA), cams("b", "./x", 5, kShaB)},
         {"duplicate_path_conflict | b camera-catalog root x | " + conflict + "first_owner=a first_role=root"}},
        {"sizes differ",
         {cams("a", "d/x", 5, kShaA), cams("b", "d//x", 6, kShaA)},
         {"duplicate_path_conflict | b camera-catalog root d/x | " + conflict + "first_owner=a first_role=root"}},
        {"third compared with the first",
         {cams("a", "x", 5, kShaA), cams("b", "x", 0, ""), cams("c", "x", 5, kShaA), cams("d", "x", 7, kShaA)},
         {"duplicate_path_conflict | d camera-catalog root x | " + conflict + "first_owner=a first_role=root"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With verification asked: a structural issue means no file is read,
        // and the missing files are not reported.
        const AssetClosure closure = validateAssetClosure(rootOf(c.refs), context(), AssetClosureOptions{true, true});
        EXPECT_EQ(closure.entries.size(), c.refs.size());
        if (c.expectedIssues.empty()) {
            EXPECT_EQ(closure.issues.size(), c.refs.size());  // every missing file verified
            for (const AssetClosureIssue& issue : closure.issues) {
                EXPECT_EQ(issue.reason, "stat_file_failed");
            }
        } else {
            EXPECT_EQ(issues(closure), c.expectedIssues);
        }
    }
}

TEST_F(AssetClosureTest, NestedEntryConflictingWithARootEntryNamesItsRole) {
    put("mb.xml", matchBundleText({{"assets/shared.bin", kShaA}}));
    const AssetClosure closure = collect(rootOf({ref("first", "camera-catalog", "assets/shared.bin", kProject, 0, kShaB),
                                                 ref("b", "match-bundle", "mb.xml")}));
    EXPECT_EQ(issues(closure),
              (Lines{"duplicate_path_conflict | b match-bundle match_pack assets/shared.bin | Two asset closure entries "
                     "with the same location/path have different expected content; first_owner=first "
                     "first_role=root"}));
    EXPECT_EQ(closure.entries.size(), 3U);
}

TEST_F(AssetClosureTest, VerificationChecksEachEntryOnce) {
    const std::string tenSha = put("ten.bin", "0123456789");
    stdfs::create_directories(files_ / "folder");
    std::string upper = tenSha;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const auto entry = [](std::string id, std::string path, std::uint64_t size, std::string sha,
                          AssetLocationKind location = kProject) {
        return AssetClosureEntry{std::move(id), "k", "root", location, std::move(path), size, std::move(sha), true};
    };
    const std::vector<AssetClosureEntry> input{
        entry("ok", "ten.bin", 10, tenSha),
        entry("sized-only", "ten.bin", 0, ""),
        entry("missing", "gone.bin", 10, tenSha),
        entry("short", "ten.bin", 12, tenSha),
        entry("digest", "ten.bin", 10, kShaA),
        entry("upper", "ten.bin", 0, upper),
        entry("escape", "../ten.bin", 0, ""),
        entry("no-session", "ten.bin", 0, "", kSession),
        entry("unknown-location", "ten.bin", 0, "", static_cast<AssetLocationKind>(5)),
        entry("folder", "folder", 0, ""),
        entry("ok-again", "ten.bin", 10, tenSha),
    };
    const AssetClosure closure = verifyAssetClosureFiles(input, AssetReadContext(files_));
    EXPECT_EQ(closure.entries, input);
    EXPECT_EQ(issues(closure),
              (Lines{"stat_file_failed | missing k root gone.bin | No such file or directory",
                     "file_size_mismatch | short k root ten.bin | Expected size 12 but found 10",
                     "file_sha256_mismatch | digest k root ten.bin | Expected sha256 " + kShaA + " but found " + tenSha,
                     "file_sha256_mismatch | upper k root ten.bin | Expected sha256 " + upper + " but found " + tenSha,
                     "resolve_file_failed | escape k root ../ten.bin | Unable to resolve closure file path",
                     "resolve_file_failed | no-session k root ten.bin | Unable to resolve closure file path",
                     "resolve_file_failed | unknown-location k root ten.bin | Unable to resolve closure file path",
                     "stat_file_failed | folder k root folder | Is a directory"}));
}

TEST_F(AssetClosureTest, FullCheckOfARealRootThenACorruptedPack) {
    const std::string p0 = "pack zero bytes";
    const std::string p1 = "pack one, a little longer";
    const std::string p0Sha = put("assets/m/p0.bin", p0);
    const std::string p1Sha = put("assets/m/p1.bin", p1);
    domain::MatchBundle bundle;
    bundle.id = "mb1";
    bundle.complete = true;
    bundle.matchPacks = {{"basic", "assets/m/p0.bin", 1, 1, 1, p0.size(), p0Sha},
                         {"fine", "assets/m/p1.bin", 1, 1, 1, p1.size(), p1Sha}};
    const std::string bundleText = format::writeMatchBundleXml(bundle);
    const std::string bundleSha = put("assets/m/bundle.xml", bundleText);
    const RootManifest root = rootOf({ref("b", "match-bundle", "assets/m/bundle.xml", kProject, bundleText.size(),
                                          bundleSha)});

    const AssetClosure good = validateAssetClosure(root, context(), AssetClosureOptions{true, true});
    EXPECT_TRUE(issues(good).empty()) << testing::PrintToString(issues(good));
    EXPECT_EQ(good.entries.size(), 3U);

    // Same size, one byte changed: only the digest can tell.
    std::string corrupted = p1;
    corrupted[3] ^= 0x20;
    const std::string corruptedSha = put("assets/m/p1.bin", corrupted);
    const AssetClosure bad = validateAssetClosure(root, context(), AssetClosureOptions{true, true});
    EXPECT_EQ(issues(bad), (Lines{"file_sha256_mismatch | b match-bundle match_pack assets/m/p1.bin | Expected sha256 " +
                                  p1Sha + " but found " + corruptedSha}));

    // The structural check alone reads no pack.
    EXPECT_TRUE(issues(validateAssetClosure(root, context(), AssetClosureOptions{true, false})).empty());
}

TEST(AddClosureEntry, NormalisesAcceptedPathsAndKeepsRefusedOnesVerbatim) {
    AssetClosure closure;
    AssetRef owner;
    owner.id = "o";
    EXPECT_TRUE(addClosureEntry(closure, owner, "kind", "role", kSession, "a/./b//c", 3, "s", false));
    EXPECT_TRUE(addClosureEntry(closure, owner, "kind", "role", kProject, "", 3, "s", false));
    EXPECT_FALSE(addClosureEntry(closure, owner, "kind", "role", kProject, "a/../b", 3, "s", false));
    const AssetClosureEntry nestedOwner{"idx-owner", "feature-set", "descriptor_index", kProject, "d", 0, "", false};
    EXPECT_TRUE(addClosureEntry(closure, nestedOwner, "feature-set", "descriptor_archive", kProject, "z", 1, "", false));
    EXPECT_EQ(entries(closure), (Lines{"o kind role 1 a/b/c 3 s", "idx-owner feature-set descriptor_archive 0 z 1 -"}));
    ASSERT_EQ(closure.issues.size(), 1U);
    EXPECT_EQ(closure.issues[0].path, stdfs::path("a/../b"));
    EXPECT_EQ(closure.issues[0].reason, "unsafe_asset_path");
}

}  // namespace
}  // namespace kestrivan::store
