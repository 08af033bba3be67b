#include "project_service_edit_test_support.h"

#include "project/project_fs/sha256.h"

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;

domain::AssetRef fileRef(const std::string& id, const std::string& path, char digit)
{
    domain::AssetRef ref;
    ref.id = id;
    ref.kind = "media-catalog";
    ref.path = path;
    ref.sizeBytes = 10;
    ref.sha256 = std::string(64, digit);
    return ref;
}

class UndoAssetsTest : public EditServiceFixture {
protected:
    std::uint64_t countOf(const domain::AssetRef& ref)
    {
        for (const auto& pin : service().undoPins()) {
            if (pin.asset.path == ref.path && pin.asset.sha256 == ref.sha256) {
                return pin.count;
            }
        }
        return 0;
    }

    // Three photos in the working session; img_0 with an initial mask.
    domain::AssetRef addPhotosWithMask()
    {
        std::vector<domain::VideoRecord> videos;
        service::ImageIgnoredMaskPngUpdate mask;
        mask.imageId = "img_0000000000";
        mask.pngBytes = grayPng(40, 30);
        mask.width = 40;
        mask.height = 30;
        mask.ignoredPixels = 7;
        std::error_code ec;
        EXPECT_TRUE(service().addMediaBatch({photo("/p/a.jpg"), photo("/p/b.jpg"), photo("/p/c.jpg")}, videos, ec,
                                            {}, std::nullopt, std::span(&mask, 1)))
            << ec.message();
        return *service::findAssetRefById(service().root(), "media.catalog.current");
    }
};

TEST_F(UndoAssetsTest, PinsCountUsesOfOneFileAndReleasesDropThemAtZero)
{
    const auto a = fileRef("media.catalog.current", "assets/i/a.xml", 'a');
    auto sameFile = a;
    sameFile.id = "other.role"; // another role, the same file
    const auto b = fileRef("camera.catalog.current", "assets/c/b.xml", 'b');
    auto noId = b;
    noId.id.clear();

    service().pinUndoAssetRefs({a, a, sameFile, noId});
    EXPECT_EQ(service().undoPins().size(), 1u);
    EXPECT_EQ(countOf(a), 1u);
    service().pinUndoAssetRefs({sameFile, b});
    EXPECT_EQ(countOf(a), 2u);
    EXPECT_EQ(countOf(b), 1u);

    service().releaseUndoPins({noId});
    EXPECT_EQ(countOf(b), 1u);
    service().releaseUndoPins({a, b, b});
    EXPECT_EQ(countOf(a), 1u);
    ASSERT_EQ(service().undoPins().size(), 1u);
    service().releaseUndoPins({a});
    service().releaseUndoPins({a});
    EXPECT_TRUE(service().undoPins().empty());

    service::ImageMaskEditReceipt receipt{"invert", "img_1", a, b};
    service().pinUndoAssetRefs({a, b});
    service().releaseImageMaskUndoPins(receipt);
    EXPECT_TRUE(service().undoPins().empty());
}

TEST_F(UndoAssetsTest, WorkingSessionAssetsAreCopiedWithTheFilesTheyName)
{
    const auto catalog = addPhotosWithMask();
    ASSERT_EQ(catalog.location, domain::AssetLocationKind::TempWorkingSession);
    const auto media = currentMedia();
    const auto maskPath = media.images[0].ignoredMaskPath;
    ASSERT_FALSE(maskPath.empty());
    ASSERT_FALSE(sfs::exists(filesDir() / catalog.path));

    std::error_code ec;
    ASSERT_TRUE(service().archiveAssetForUndo(catalog, ec)) << ec.message();
    const auto session = service().workingSession()->sessionDir;
    EXPECT_EQ(readText(filesDir() / catalog.path), readText(session / catalog.path));
    EXPECT_EQ(readText(filesDir() / maskPath), readText(session / maskPath));
    const auto success = events("service.asset_undo_archive.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "file_count"), "2");
    EXPECT_EQ(fieldValue(success[0], "root_descriptor_count"), "1");
    EXPECT_EQ(fieldValue(success[0], "nested_file_count"), "1");
    EXPECT_EQ(fieldValue(success[0], "copied_bytes"),
              std::to_string(sfs::file_size(session / catalog.path) + sfs::file_size(session / maskPath)));

    // Archiving again finds the identical copies and writes nothing.
    ASSERT_TRUE(service().archiveAssetForUndo(catalog, ec)) << ec.message();
    EXPECT_EQ(fieldValue(events("service.asset_undo_archive.success").back(), "copied_bytes"), "0");

    // Once in the files folder the asset is only measured.
    auto inFiles = catalog;
    inFiles.location = domain::AssetLocationKind::ProjectFiles;
    ASSERT_TRUE(service().archiveAssetForUndo(inFiles, ec)) << ec.message();
    const auto reuse = events("service.asset_undo_archive.reuse");
    ASSERT_EQ(reuse.size(), 1u);
    EXPECT_EQ(fieldValue(reuse[0], "copied_bytes"), "0");
    EXPECT_EQ(fieldValue(reuse[0], "file_count"), "2");
}

TEST_F(UndoAssetsTest, AFileOfOtherContentAtTheDestinationIsNeverOverwritten)
{
    const auto catalog = addPhotosWithMask();
    const auto maskPath = currentMedia().images[0].ignoredMaskPath;
    const auto destination = filesDir() / maskPath;
    sfs::create_directories(destination.parent_path());
    std::ofstream(destination, std::ios::binary) << "someone else's bytes";

    std::error_code ec;
    EXPECT_FALSE(service().archiveAssetForUndo(catalog, ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(readText(destination), "someone else's bytes");
    const auto fail = events("service.asset_undo_archive.fail");
    ASSERT_FALSE(fail.empty());
    EXPECT_EQ(fieldValue(fail.back(), "reason"), "destination_conflict");
}

TEST_F(UndoAssetsTest, RefusedAssetsCopyNothing)
{
    const auto catalog = addPhotosWithMask();
    const auto maskPath = currentMedia().images[0].ignoredMaskPath;
    auto noId = catalog;
    noId.id.clear();
    std::error_code ec;
    EXPECT_FALSE(service().archiveAssetForUndo(noId, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(fieldValue(events("service.asset_undo_archive.fail").back(), "reason"), "empty_asset_id");

    // A document that is not there has no closure.
    auto missing = catalog;
    missing.path = "assets/i/missing.xml";
    EXPECT_FALSE(service().archiveAssetForUndo(missing, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(fieldValue(events("service.asset_undo_archive.fail").back(), "reason"), "invalid_asset_closure");

    // A closure file that changed since it was written is not copied.
    std::ofstream(service().workingSession()->sessionDir / maskPath, std::ios::binary | std::ios::app) << "x";
    EXPECT_FALSE(service().archiveAssetForUndo(catalog, ec));
    EXPECT_EQ(ec, std::errc::io_error);
    EXPECT_EQ(fieldValue(events("service.asset_undo_archive.fail").back(), "reason"), "source_size_mismatch");
    EXPECT_FALSE(sfs::exists(filesDir() / maskPath));
}

} // namespace
