#include "reads_test_support.h"

#include "project/project_domain/camera_catalog.h"
#include "project/project_format/documents/camera_catalog_xml.h"
#include "project/project_format/documents/thumbnail_index_xml.h"
#include "project/project_format/packs/entry_archive.h"
#include "project/project_store/catalog_reads.h"

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;

domain::CameraCatalog cameraCatalog()
{
    domain::CameraCatalog catalog;
    domain::CameraGroup group;
    group.id = "camgroup_0000000001";
    group.name = "Front";
    group.lineageId = group.id;
    group.lineageBaseName = "Front";
    group.width = 4000;
    group.height = 3000;
    group.fx = 3100.25;
    group.fy = 3100.25;
    catalog.cameraGroups.push_back(group);
    catalog.nextGroupOrdinal = 2;
    catalog.imageAssignments.push_back(domain::ImageCamera{"img_a", 0, group.id, true});
    return catalog;
}

// The current document relabelled as the first version, which reads the
// same layout with every assignment enabled.
std::string cameraCatalogVersion1()
{
    auto text = format::writeCameraCatalogXml(cameraCatalog());
    text.replace(text.find("formatVersion=\"3\""), 17, "formatVersion=\"1\"");
    return text;
}

class CatalogReadsTest : public ReadsFixture {};

TEST_F(CatalogReadsTest, WithNoProjectOpenTheMediaReadLogsAndFailsWhileTheCameraReadIsSilent)
{
    service::ProjectService closed(paths());
    StderrFdCapture capture;
    std::error_code ec;
    const auto media = closed.loadMediaCatalog(ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(media.catalog.images.empty());
    EXPECT_EQ(media.catalog.formatVersion, 7U);
    const auto afterMedia = capture.lines();

    ec.clear();
    EXPECT_FALSE(closed.loadCameraCatalog(ec).has_value());
    EXPECT_EQ(ec, std::errc::invalid_seek);
    const auto afterCamera = capture.lines();

    std::string joined;
    for (const auto& line : afterMedia) {
        joined += line + "\n";
    }
    EXPECT_NE(joined.find("service.load_media_catalog.start"), std::string::npos);
    EXPECT_NE(joined.find("reason=\"asset_ref_missing\""), std::string::npos);
    EXPECT_EQ(afterCamera.size(), afterMedia.size()) << "the camera read must log nothing";
}

TEST_F(CatalogReadsTest, MediaCatalogVersionsAreConvertedAndOnlyOlderOnesRegistered)
{
    struct Case {
        std::uint32_t storedVersion;
        bool migrated;
    };
    for (const Case& c : {Case{3, true}, Case{6, true}, Case{7, false}}) {
        SCOPED_TRACE(c.storedVersion);
        openProject();
        const auto ref = putMediaCatalog(photoCatalog({"img_a", "img_b"}, c.storedVersion));
        commitRefs({ref});

        std::error_code ec;
        const auto result = service_->loadMediaCatalog(ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(result.catalog.formatVersion, 7U);
        EXPECT_EQ(result.catalog.images.size(), 2U);
        EXPECT_EQ(result.migrated, c.migrated);
        EXPECT_EQ(result.sourceAsset, ref);
        EXPECT_EQ(service_->migratedAssets().count("media.catalog.current"), c.migrated ? 1U : 0U);

        const auto success = events("service.load_media_catalog.success");
        ASSERT_FALSE(success.empty());
        EXPECT_EQ(fieldValue(success.back(), "was_migrated"), c.migrated ? "true" : "false");
        EXPECT_EQ(fieldValue(success.back(), "image_count"), "2");
        EXPECT_EQ(fieldValue(success.back(), "dirty"), "true");
        service_->closeProject(true);
        sfs::remove_all(filesDir());
        sfs::remove(kvx());
    }
}

TEST_F(CatalogReadsTest, MediaCatalogReadFailuresLeaveTheServiceUnchanged)
{
    openProject();
    auto newer = format::writeMediaCatalogXml(photoCatalog({"img_a"}));
    newer.replace(newer.find("formatVersion=\"7\""), 17, "formatVersion=\"8\"");
    struct Case {
        const char* name;
        std::string text;
        std::errc code;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"newer", newer, std::errc::operation_not_supported, "unsupported_asset_version"},
        {"garbage", "<MediaCatalog fileType=\"quendril.media.catalog\" formatVersion=\"7\">", std::errc::invalid_argument,
         "migration_loader"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        commitRefs({putFile("media.catalog.current", "media-catalog", std::string("assets/i/") + c.name + ".xml",
                            c.text)});
        std::error_code ec;
        const auto result = service_->loadMediaCatalog(ec);
        EXPECT_EQ(ec, c.code);
        EXPECT_TRUE(result.sourceAsset.id.empty());
        EXPECT_TRUE(service_->migratedAssets().empty());
        const auto fails = events("service.load_media_catalog.fail");
        ASSERT_FALSE(fails.empty());
        EXPECT_EQ(fieldValue(fails.back(), "reason"), c.reason);
    }
    EXPECT_EQ(fieldValue(events("service.load_media_catalog.fail").front(), "format_version"), "8");
}

TEST_F(CatalogReadsTest, UnversionedCatalogKeepsWellFormedImagesAndNotesTheSkippedOnes)
{
    auto text = format::writeMediaCatalogXml(photoCatalog({"img_a", "img_b"}, 1));
    text.erase(text.find("formatVersion=\"1\""), 17);
    // Break the second image's ordinal.
    const auto second = text.find("img_b");
    const auto ordinal = text.find("ordinal=\"1\"", second);
    ASSERT_NE(ordinal, std::string::npos);
    text.replace(ordinal, 11, "ordinal=\"x\"");
    const auto path = base() / "v0.xml";
    std::ofstream(path) << text;

    std::error_code ec;
    const auto result = store::loadMediaCatalogVersioned(path, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(result.migrated);
    EXPECT_EQ(result.catalog.formatVersion, 7U);
    ASSERT_EQ(result.catalog.images.size(), 1U);
    EXPECT_EQ(result.catalog.images[0].id, "img_a");
    EXPECT_EQ(std::count(result.notes.begin(), result.notes.end(), "Skipped malformed Image entry in v0 catalog"),
              1);
}

// Broken attribute syntax is no incomplete entry that an old catalogue may
// skip: it refuses the catalogue, versioned or not.
TEST_F(CatalogReadsTest, BrokenAttributeSyntaxRefusesTheCatalogue)
{
    for (const bool versioned : {true, false}) {
        auto text = format::writeMediaCatalogXml(photoCatalog({"img_a", "img_b"}, 1));
        if (!versioned) {
            text.erase(text.find("formatVersion=\"1\""), 17);
        }
        const auto second = text.find("img_b");
        const auto ordinal = text.find("ordinal=\"1\"", second);
        ASSERT_NE(ordinal, std::string::npos);
        text.replace(ordinal, 11, "ordinal=1");
        const auto path = base() / "broken.xml";
        std::ofstream(path) << text;

        std::error_code ec;
        const auto result = store::loadMediaCatalogVersioned(path, ec);
        EXPECT_EQ(ec, std::errc::invalid_argument) << (versioned ? "versioned" : "unversioned");
        EXPECT_TRUE(result.catalog.images.empty());
    }
}

TEST_F(CatalogReadsTest, CameraCatalogOutcomes)
{
    openProject();
    std::error_code ec;
    EXPECT_FALSE(service_->loadCameraCatalog(ec).has_value());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(events("service.load_camera_catalog.fail").empty());

    auto invalid = cameraCatalog();
    invalid.imageAssignments[0].cameraGroupId = "no_such_group";
    const auto invalidText = format::writeCameraCatalogXml(invalid);
    const auto invalidReason = domain::validateCameraCatalog(invalid);
    ASSERT_FALSE(invalidReason.empty());

    struct Case {
        const char* name;
        std::string text;
        std::uint32_t refVersion;
        std::errc code;  // 0: success
        std::string reason;
        bool migrated;
    };
    const std::vector<Case> cases = {
        {"current", format::writeCameraCatalogXml(cameraCatalog()), 3, std::errc{}, "", false},
        {"version_one", cameraCatalogVersion1(), 1, std::errc{}, "", true},
        {"newer_reference", format::writeCameraCatalogXml(cameraCatalog()), 4, std::errc::operation_not_supported,
         "unsupported_asset_version", false},
        {"document_differs", cameraCatalogVersion1(), 2, std::errc::invalid_argument, "migration_loader", false},
        {"invalid", invalidText, 3, std::errc::invalid_argument, invalidReason, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_->rewriteMigratedAssets(ec);
        commitRefs({putFile("camera.catalog.current", "camera-catalog", std::string("assets/c/") + c.name + ".xml",
                            c.text, c.refVersion)});
        ec = std::make_error_code(std::errc::io_error);
        const auto catalog = service_->loadCameraCatalog(ec);
        if (c.code == std::errc{}) {
            ASSERT_TRUE(catalog.has_value()) << ec.message();
            EXPECT_EQ(ec.value(), 0);
            EXPECT_EQ(catalog->formatVersion, 3U);
            const auto success = events("service.load_camera_catalog.success").back();
            EXPECT_EQ(fieldValue(success, "was_migrated"), c.migrated ? "true" : "false");
            EXPECT_EQ(fieldValue(success, "source_format_version"), std::to_string(c.refVersion));
        } else {
            EXPECT_FALSE(catalog.has_value());
            EXPECT_EQ(ec, c.code);
            const auto fail = events("service.load_camera_catalog.fail").back();
            EXPECT_EQ(fieldValue(fail, "reason"), c.reason);
            if (c.code == std::errc::operation_not_supported) {
                EXPECT_EQ(fieldValue(fail, "format_version"), "4");
            }
        }
        EXPECT_EQ(service_->migratedAssets().count("camera.catalog.current"), c.migrated ? 1U : 0U);
    }
}

class ThumbnailReadsTest : public ReadsFixture {
protected:
    const std::string thumbnail_ = std::string("\xff\xd8 thumbnail bytes \xff\xd9", 22);

    void putThumbnails()
    {
        format::EntryArchiveWriter writer;
        ASSERT_TRUE(writer.addEntry("img_a.jpg", std::span(reinterpret_cast<const std::uint8_t*>(thumbnail_.data()),
                                                           thumbnail_.size())));
        const auto archive = writer.finish();
        const auto archiveRef = putFile("thumbnail.archive", "thumbnail-archive", "assets/t/thumbs.zip",
                                        std::string(archive.begin(), archive.end()));

        domain::ThumbnailIndex index;
        index.archives.push_back({"archive_0", "assets/t/thumbs.zip", 1, 1, archiveRef.sizeBytes, archiveRef.sha256});
        domain::ThumbnailIndexEntry row;
        row.imageId = "img_a";
        row.archiveId = "archive_0";
        row.entry = "img_a.jpg";
        row.width = 4;
        row.height = 3;
        index.thumbnails.push_back(row);
        // A row whose entry is not in the archive.
        row.imageId = "img_lost";
        row.entry = "img_lost.jpg";
        index.thumbnails.push_back(row);
        commitRefs({putFile("thumbnails.index.current", "thumbnail-index", "assets/t/index.xml",
                            format::writeThumbnailIndexXml(index))});
    }
};

TEST_F(ThumbnailReadsTest, ReturnsTheStoredEntryAndTellsMissingThumbnailsFromMissingIndexes)
{
    openProject();
    std::error_code ec;
    EXPECT_FALSE(service_->readThumbnail("img_a", ec).has_value());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    auto fail = events("service.read_thumbnail.fail").back();
    EXPECT_NE(fail.find("level=\"error\""), std::string::npos);
    EXPECT_EQ(fieldValue(fail, "reason"), "load_thumbnail_index");

    putThumbnails();
    const auto bytes = service_->readThumbnail("img_a", ec);
    ASSERT_TRUE(bytes.has_value()) << ec.message();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), thumbnail_);
    EXPECT_EQ(fieldValue(events("service.read_thumbnail.success").back(), "size"), "22");

    for (const char* id : {"img_unknown", "img_lost"}) {
        SCOPED_TRACE(id);
        ec.clear();
        EXPECT_FALSE(service_->readThumbnail(id, ec).has_value());
        EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
        fail = events("service.read_thumbnail.fail").back();
        EXPECT_NE(fail.find("level=\"warn\""), std::string::npos);
        EXPECT_EQ(fieldValue(fail, "reason"), "read_thumbnail_data");
        EXPECT_EQ(fieldValue(fail, "image_id"), id);
    }

    service_->closeProject(false);
    EXPECT_FALSE(service_->readThumbnail("img_a", ec).has_value());
    EXPECT_EQ(ec, std::errc::invalid_seek);
}

} // namespace
