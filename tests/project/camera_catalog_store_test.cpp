#include "project/project_store/camera_catalog_store.h"

#include "durable_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "project/project_format/documents/camera_catalog_xml.h"
#include "project/project_format/documents/external_pose_set_xml.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/saved_roots.h"

namespace kestrivan::store {
namespace {

namespace stdfs = std::filesystem;
using domain::AssetLocationKind;
using domain::AssetRef;
using domain::CameraCatalog;
using domain::ExternalPose;
using domain::ExternalPoseSet;
using domain::RootManifest;
using fs::testing::folderEntries;
using fs::testing::readFile;
using fs::testing::ScratchFolder;
using fs::testing::writePlain;

struct FaultInjectorScope {
    explicit FaultInjectorScope(fs::DurableWriteFaultInjector injector) {
        fs::setThreadDurableWriteFaultInjector(std::move(injector));
    }
    ~FaultInjectorScope() { fs::setThreadDurableWriteFaultInjector({}); }
};

CameraCatalog sampleCatalog() {
    CameraCatalog catalog;
    domain::CameraGroup group;
    group.id = "camgroup_0000000001";
    group.name = "Front";
    group.lineageId = group.id;
    group.lineageBaseName = "Front";
    group.width = 4000;
    group.height = 3000;
    group.fx = 3100.25;
    group.fy = 3100.25;
    group.k1 = -0.125;
    catalog.cameraGroups.push_back(group);
    catalog.nextGroupOrdinal = 2;
    catalog.imageAssignments.push_back(domain::ImageCamera{"img_0000000000", 0, group.id, true});
    return catalog;
}

ExternalPoseSet samplePoses() {
    ExternalPoseSet poses;
    ExternalPose pose;
    pose.imageId = "img_0000000000";
    pose.valid = true;
    pose.qw = 1.0;
    pose.tx = 2.5;
    poses.poses.push_back(pose);
    return poses;
}

std::string contentName(const char* prefix, const std::string& text, const char* suffix) {
    return std::string(prefix) + "_" + fs::Sha256::hash(text.data(), text.size()).substr(0, 12) + suffix;
}

class CameraCatalogStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        filesDir_ = scratch_.path() / "site.files";
        std::error_code ec;
        ASSERT_TRUE(createDirectorySkeleton(filesDir_, ec)) << ec.message();
        root_.projectUuid = domain::Uuid{1, 2};
        root_.projectName = "Site";
    }

    std::vector<std::string> cameraFiles() const { return folderEntries(filesDir_ / "assets/c"); }

    ScratchFolder scratch_;
    stdfs::path filesDir_;
    RootManifest root_;
};

TEST_F(CameraCatalogStoreTest, WritesAContentNamedCatalogueCreatingItsFolder) {
    const stdfs::path base = scratch_.path() / "fresh" / "session";
    const CameraCatalog catalog = sampleCatalog();
    std::error_code ec = std::make_error_code(std::errc::io_error);
    const AssetRef ref = writeCameraCatalogAsset(base, catalog, ec);
    EXPECT_FALSE(ec);

    const std::string text = format::writeCameraCatalogXml(catalog);
    const std::string name = contentName("c", text, "_v3.xml");
    EXPECT_EQ(ref, (AssetRef{"camera.catalog.current", "camera-catalog", stdfs::path("assets/c") / name, 3,
                             text.size(), fs::Sha256::hash(text.data(), text.size()),
                             AssetLocationKind::ProjectFiles}));
    EXPECT_EQ(readFile(base / ref.path), text);

    // Unchanged content maps to the same file and reference.
    EXPECT_EQ(writeCameraCatalogAsset(base, catalog, ec), ref);
    EXPECT_EQ(folderEntries(base / "assets/c"), std::vector<std::string>{name});
}

TEST_F(CameraCatalogStoreTest, WriteFailuresGiveTheEmptyReference) {
    // A file where the asset folder belongs: the folder cannot be created.
    const stdfs::path blocked = scratch_.path() / "blocked";
    stdfs::create_directories(blocked);
    writePlain(blocked / "assets", "not a folder");
    std::error_code ec;
    EXPECT_EQ(writeCameraCatalogAsset(blocked, sampleCatalog(), ec), AssetRef{});
    EXPECT_TRUE(ec);

    // A failed durable write reads as an input/output error, whatever its cause.
    const FaultInjectorScope faults([](std::string_view step, const stdfs::path&) {
        return step == "rename" ? EACCES : 0;
    });
    ec.clear();
    EXPECT_EQ(writeCameraCatalogAsset(filesDir_, sampleCatalog(), ec), AssetRef{});
    EXPECT_EQ(ec, std::errc::io_error);
}

TEST_F(CameraCatalogStoreTest, SavesCatalogueAndPosesAsTheNextGenerationAndLoadsThemBack) {
    const CameraCatalog catalog = sampleCatalog();
    const ExternalPoseSet poses = samplePoses();
    std::error_code ec;
    ASSERT_EQ(saveCameraCatalogAndInitialPoses(filesDir_, root_, catalog, poses, ec), 1U) << ec.message();
    EXPECT_EQ(root_.generation, 1U);
    ASSERT_EQ(root_.assets.size(), 2U);
    EXPECT_EQ(root_.assets[0].id, "camera.catalog.current");
    const std::string posesText = format::writeExternalPoseSetXml(poses);
    EXPECT_EQ(root_.assets[1], (AssetRef{"external.pose.initial.current", "external-pose-set",
                                         stdfs::path("assets/c") / contentName("e", posesText, "_v1.xml"), 1,
                                         posesText.size(), fs::Sha256::hash(posesText.data(), posesText.size()),
                                         AssetLocationKind::ProjectFiles}));
    EXPECT_EQ(root_.savedUtc.size(), 20U);

    const std::optional<RootManifest> saved = loadLatestSavedRoot(ProjectRootStore(filesDir_), ec);
    ASSERT_TRUE(saved.has_value()) << ec.message();
    EXPECT_EQ(*saved, root_);

    ec = std::make_error_code(std::errc::io_error);
    const std::optional<CameraCatalog> loadedCatalog = loadCurrentCameraCatalog(*saved, filesDir_, ec);
    ASSERT_TRUE(loadedCatalog.has_value());
    EXPECT_EQ(*loadedCatalog, catalog);
    EXPECT_FALSE(ec);  // cleared on success

    ec = std::make_error_code(std::errc::io_error);
    const std::optional<ExternalPoseSet> loadedPoses = loadExternalPoseSet(*saved, filesDir_, ec);
    ASSERT_TRUE(loadedPoses.has_value());
    EXPECT_EQ(*loadedPoses, poses);
    EXPECT_EQ(ec, std::errc::io_error);  // left untouched on success
}

TEST_F(CameraCatalogStoreTest, PoseSetWithoutPosesLeavesTheCurrentOneAndOnlyTheFirstCatalogueMoves) {
    const AssetRef oldPoses{"external.pose.initial.current", "external-pose-set", "assets/c/e_old_v1.xml", 1, 5, "aa",
                            AssetLocationKind::ProjectFiles};
    const AssetRef firstCatalog{"camera.catalog.current", "camera-catalog", "assets/c/c_first_v3.xml", 3, 1, "b",
                                AssetLocationKind::ProjectFiles};
    AssetRef secondCatalog = firstCatalog;
    secondCatalog.path = "assets/c/c_second_v3.xml";
    root_.assets = {oldPoses, firstCatalog, secondCatalog};

    std::error_code ec;
    ASSERT_EQ(saveCameraCatalogAndInitialPoses(filesDir_, root_, sampleCatalog(), ExternalPoseSet{}, ec), 1U)
        << ec.message();
    ASSERT_EQ(root_.assets.size(), 3U);
    EXPECT_EQ(root_.assets[0], oldPoses);
    EXPECT_NE(root_.assets[1].path, firstCatalog.path);
    EXPECT_EQ(root_.assets[2], secondCatalog);
    for (const std::string& name : cameraFiles()) {
        EXPECT_NE(name.rfind("e_", 0), 0U) << name;
    }

    ASSERT_EQ(saveCameraCatalogAndInitialPoses(filesDir_, root_, sampleCatalog(), std::nullopt, ec), 2U);
    EXPECT_EQ(root_.assets[0], oldPoses);
}

TEST_F(CameraCatalogStoreTest, FailedSavesReportTheirErrors) {
    // The pose set write fails: no root is saved, the root keeps only the
    // new catalogue reference.
    {
        const FaultInjectorScope faults([](std::string_view step, const stdfs::path& path) {
            return step == "open" && path.filename().string().rfind("e_", 0) == 0 ? EIO : 0;
        });
        std::error_code ec;
        RootManifest root = root_;
        EXPECT_EQ(saveCameraCatalogAndInitialPoses(filesDir_, root, sampleCatalog(), samplePoses(), ec), 0U);
        EXPECT_EQ(ec, std::errc::io_error);
        ASSERT_EQ(root.assets.size(), 1U);
        EXPECT_EQ(root.assets[0].id, "camera.catalog.current");
        EXPECT_EQ(root.savedUtc, root_.savedUtc);
        EXPECT_TRUE(folderEntries(filesDir_ / "roots/saved").empty());
    }
    // The catalogue write fails: the root is untouched.
    {
        const FaultInjectorScope faults([](std::string_view step, const stdfs::path&) {
            return step == "write" ? EIO : 0;
        });
        std::error_code ec;
        RootManifest root = root_;
        EXPECT_EQ(saveCameraCatalogAndInitialPoses(filesDir_, root, sampleCatalog(), samplePoses(), ec), 0U);
        EXPECT_EQ(ec, std::errc::io_error);
        EXPECT_EQ(root, root_);
    }
    // The saved root write fails: the references and time stay, the
    // generation does not move.
    {
        const FaultInjectorScope faults([](std::string_view step, const stdfs::path& path) {
            return step == "open" && path.filename().string().rfind("root_", 0) == 0 ? EIO : 0;
        });
        std::error_code ec;
        RootManifest root = root_;
        EXPECT_EQ(saveCameraCatalogAndInitialPoses(filesDir_, root, sampleCatalog(), samplePoses(), ec), 0U);
        EXPECT_TRUE(ec);
        EXPECT_EQ(root.assets.size(), 2U);
        EXPECT_EQ(root.generation, root_.generation);
        EXPECT_FALSE(root.savedUtc.empty());
    }
}

TEST_F(CameraCatalogStoreTest, LoadFailuresHaveTheirCodes) {
    writePlain(filesDir_ / "assets/c/garbage.xml", "<CameraCatalog fileType=\"quendril.camera.catalog\">");
    writePlain(scratch_.path() / "outside.xml", format::writeCameraCatalogXml(sampleCatalog()));
    const struct {
        const char* name;
        const char* path;
        AssetLocationKind location;
        std::errc expected;
    } cases[] = {
        {"deleted file", "assets/c/c_000000000000_v3.xml", AssetLocationKind::ProjectFiles,
         std::errc::no_such_file_or_directory},
        {"not a document", "assets/c/garbage.xml", AssetLocationKind::ProjectFiles, std::errc::invalid_argument},
        {"leaves the files folder", "assets/../../outside.xml", AssetLocationKind::ProjectFiles,
         std::errc::invalid_argument},
        {"temp session without a session", "assets/c/garbage.xml", AssetLocationKind::TempWorkingSession,
         std::errc::invalid_argument},
        {"empty path", "", AssetLocationKind::ProjectFiles, std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        RootManifest root = root_;
        root.assets.push_back(AssetRef{"camera.catalog.current", "camera-catalog", c.path, 3, 0, "", c.location});
        root.assets.push_back(
            AssetRef{"external.pose.initial.current", "external-pose-set", c.path, 1, 0, "", c.location});
        std::error_code ec;
        EXPECT_FALSE(loadCurrentCameraCatalog(root, filesDir_, ec).has_value()) << c.name;
        EXPECT_EQ(ec, c.expected) << c.name;
        ec.clear();
        EXPECT_FALSE(loadExternalPoseSet(root, filesDir_, ec).has_value()) << c.name;
        EXPECT_EQ(ec, c.expected) << c.name;
    }

    std::error_code ec;
    EXPECT_FALSE(loadCurrentCameraCatalog(root_, filesDir_, ec).has_value());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    ec.clear();
    EXPECT_FALSE(loadExternalPoseSet(root_, filesDir_, ec).has_value());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(CameraCatalogStoreTest, LoadsTheFirstReferenceAndOlderVersionsIntoTheCurrentModel) {
    writePlain(filesDir_ / "assets/c/v1.xml",
               "<CameraCatalog fileType=\"quendril.camera.catalog\" formatVersion=\"1\">\n<CameraGroups>\n"
               "<CameraGroup id=\"g\" name=\"G\" width=\"10\" height=\"20\"></CameraGroup>\n</CameraGroups>\n"
               "<Assignments><Assignment imageId=\"i\" imageOrdinal=\"0\" cameraGroupId=\"g\" /></Assignments>\n"
               "</CameraCatalog>\n");
    root_.assets.push_back(
        AssetRef{"camera.catalog.current", "camera-catalog", "assets/c/v1.xml", 1, 0, "", AssetLocationKind::ProjectFiles});
    root_.assets.push_back(AssetRef{"camera.catalog.current", "camera-catalog", "assets/c/missing.xml", 3, 0, "",
                                    AssetLocationKind::ProjectFiles});
    std::error_code ec;
    const std::optional<CameraCatalog> catalog = loadCurrentCameraCatalog(root_, filesDir_, ec);
    ASSERT_TRUE(catalog.has_value()) << ec.message();
    EXPECT_EQ(catalog->formatVersion, 3U);
    EXPECT_EQ(catalog->nextGroupOrdinal, 2U);
    ASSERT_EQ(catalog->imageAssignments.size(), 1U);
    EXPECT_TRUE(catalog->imageAssignments[0].enabled);
}

TEST_F(CameraCatalogStoreTest, ContextOverloadResolvesTheWorkingSessionFolder) {
    const stdfs::path session = scratch_.path() / "session";
    std::error_code ec;
    AssetRef ref = writeCameraCatalogAsset(session, sampleCatalog(), ec);
    ASSERT_FALSE(ref.id.empty()) << ec.message();
    ref.location = AssetLocationKind::TempWorkingSession;
    root_.assets.push_back(ref);
    const std::optional<CameraCatalog> catalog =
        loadCurrentCameraCatalog(root_, AssetReadContext(filesDir_, session), ec);
    ASSERT_TRUE(catalog.has_value()) << ec.message();
    EXPECT_EQ(*catalog, sampleCatalog());
}

}  // namespace
}  // namespace kestrivan::store
