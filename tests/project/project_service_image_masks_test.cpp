#include "project_service_edit_test_support.h"

#include "project/project_fs/durable_write_faults.h"
#include "project/project_store/catalog_reads.h"

#include <cerrno>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ImageIgnoredMaskPngUpdate;

struct FaultScope {
    explicit FaultScope(fs::DurableWriteFaultInjector injector)
    {
        fs::setThreadDurableWriteFaultInjector(std::move(injector));
    }
    ~FaultScope() { fs::setThreadDurableWriteFaultInjector({}); }
};

std::string imageId(std::uint32_t ordinal)
{
    char text[32];
    std::snprintf(text, sizeof text, "img_%010u", ordinal);
    return text;
}

ImageIgnoredMaskPngUpdate maskUpdate(const std::string& id, std::uint32_t width, std::uint32_t height,
                                     std::uint64_t ignored, std::shared_ptr<const std::vector<std::uint8_t>> png = {})
{
    ImageIgnoredMaskPngUpdate update;
    update.imageId = id;
    update.pngBytes = png ? std::move(png) : grayPng(width, height, static_cast<std::uint8_t>(ignored));
    update.width = width;
    update.height = height;
    update.ignoredPixels = ignored;
    return update;
}

std::size_t filesUnder(const sfs::path& folder)
{
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = sfs::directory_iterator(folder, ec); !ec && it != sfs::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

class ImageMasksTest : public EditServiceFixture {
protected:
    // Photos of 40 x 30, except the last `small` of 20 x 10; img 0 with an
    // initial mask written in the working session.
    void addPhotos(std::uint32_t count, std::uint32_t small = 0)
    {
        std::vector<domain::ImageRecord> images;
        for (std::uint32_t i = 0; i < count; ++i) {
            const bool isSmall = i + small >= count;
            images.push_back(photo("/p/" + std::to_string(i) + ".jpg", isSmall ? 20 : 40, isSmall ? 10 : 30));
        }
        auto initial = maskUpdate(imageId(0), 40, 30, 11);
        std::vector<domain::VideoRecord> videos;
        std::error_code ec;
        ASSERT_TRUE(service().addMediaBatch(std::move(images), videos, ec, {}, std::nullopt, std::span(&initial, 1)))
            << ec.message();
    }

    service::ImageMaskEditResult edit(const std::vector<ImageIgnoredMaskPngUpdate>& updates,
                                      const std::string& operation, std::error_code& ec)
    {
        return service().editImageMasks(updates, operation, ec);
    }

    const domain::ImageRecord& image(const domain::MediaCatalog& media, std::uint32_t ordinal)
    {
        return media.images.at(ordinal);
    }
};

TEST_F(ImageMasksTest, OneEditWritesMasksAndCatalogueIntoTheFilesFolderAndPinsBothSides)
{
    addPhotos(3);
    commitProducts();
    const auto before = *service::findAssetRefById(service().root(), "media.catalog.current");
    ASSERT_EQ(before.location, domain::AssetLocationKind::TempWorkingSession);

    std::error_code ec = std::make_error_code(std::errc::io_error);
    const auto result = edit({maskUpdate(imageId(1), 40, 30, 100)}, "add_selection", ec);
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_FALSE(ec);
    EXPECT_TRUE(result.reason.empty());
    EXPECT_EQ(result.receipt.operation, "add_selection");
    EXPECT_EQ(result.receipt.target, imageId(1));
    EXPECT_EQ(result.receipt.before, before);
    EXPECT_EQ(result.ignoredBefore, 0u);
    EXPECT_EQ(result.ignoredAfter, 100u);

    const auto* after = service::findAssetRefById(service().root(), "media.catalog.current");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(*after, result.receipt.after);
    EXPECT_EQ(after->location, domain::AssetLocationKind::ProjectFiles);
    const auto media = currentMedia();
    EXPECT_EQ(image(media, 1).ignoredMaskIgnoredPixels, 100u);
    EXPECT_TRUE(sfs::is_regular_file(filesDir() / image(media, 1).ignoredMaskPath));
    // The other image's mask of the working session was archived with the
    // catalogue, so the new revision's closure is whole in the files folder.
    EXPECT_EQ(image(media, 0).ignoredMaskIgnoredPixels, 11u);
    EXPECT_TRUE(sfs::is_regular_file(filesDir() / image(media, 0).ignoredMaskPath));
    EXPECT_TRUE(sfs::is_regular_file(filesDir() / before.path));

    // No processing result is touched.
    EXPECT_NE(service::findAssetRefById(service().root(), "alignment.current"), nullptr);
    EXPECT_EQ(service().root().splats.size(), 2u);

    ASSERT_EQ(service().undoPins().size(), 2u);
    EXPECT_EQ(service().undoPins()[0].asset, before);
    EXPECT_EQ(service().undoPins()[1].asset, result.receipt.after);

    const auto commit = events("service.mutation.image_mask_edit.success");
    ASSERT_EQ(commit.size(), 1u);
    EXPECT_EQ(fieldValue(commit[0], "operation"), "add_selection");
    const auto summary = events("service.mutation.image_mask_edit.summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(fieldValue(summary[0], "image_scope"), imageId(1));
    EXPECT_EQ(fieldValue(summary[0], "image_count"), "1");
    EXPECT_EQ(fieldValue(summary[0], "pixel_count"), "1200");
    EXPECT_EQ(fieldValue(summary[0], "ignored_before"), "0");
    EXPECT_EQ(fieldValue(summary[0], "ignored_after"), "100");
    EXPECT_EQ(fieldValue(summary[0], "retained_after"), "1100");
    EXPECT_EQ(fieldValue(summary[0], "existing_processing_results"), "preserved");

    // The receipt drives the existing undo and redo steps.
    ASSERT_TRUE(service().restoreImageMaskRevision(result.receipt, true, ec)) << ec.message();
    EXPECT_EQ(*service::findAssetRefById(service().root(), "media.catalog.current"), before);
    ASSERT_TRUE(service().restoreImageMaskRevision(result.receipt, false, ec)) << ec.message();
    service().releaseImageMaskUndoPins(result.receipt);
    EXPECT_TRUE(service().undoPins().empty());
}

TEST_F(ImageMasksTest, AnEditedProjectSavesAndReopensWithEveryMask)
{
    addPhotos(3);
    std::error_code ec;
    const auto result = edit({maskUpdate(imageId(2), 40, 30, 9)}, "invert", ec);
    ASSERT_TRUE(result.ok) << result.reason;
    ASSERT_TRUE(service().saveProject(ec)) << ec.message();
    service().closeProject(true);

    service::ProjectService reopened(paths());
    ASSERT_TRUE(reopened.openProject(kvx(), ec)) << ec.message();
    auto media = reopened.loadMediaCatalog(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(media.catalog.images.at(0).ignoredMaskIgnoredPixels, 11u);
    EXPECT_EQ(media.catalog.images.at(2).ignoredMaskIgnoredPixels, 9u);
    for (const auto index : {0, 2}) {
        EXPECT_TRUE(sfs::is_regular_file(filesDir() / media.catalog.images.at(index).ignoredMaskPath));
    }
}

TEST_F(ImageMasksTest, EditsAfterMoreMediaFindEarlierMasksInTheFilesFolder)
{
    // The first edit moves the catalogue into the files folder; the next
    // import writes one into the working session again, naming masks that
    // live only in the files folder.
    addPhotos(2);
    std::error_code ec;
    ASSERT_TRUE(edit({maskUpdate(imageId(1), 40, 30, 4)}, "add_selection", ec).ok) << ec.message();
    std::vector<domain::VideoRecord> videos;
    ASSERT_TRUE(service().addMediaBatch({photo("/p/late.jpg")}, videos, ec)) << ec.message();
    ASSERT_EQ(service::findAssetRefById(service().root(), "media.catalog.current")->location,
              domain::AssetLocationKind::TempWorkingSession);

    const auto result = edit({maskUpdate(imageId(2), 40, 30, 6)}, "add_selection", ec);
    ASSERT_TRUE(result.ok) << result.reason;
    const auto media = currentMedia();
    for (std::uint32_t ordinal = 0; ordinal < 3; ++ordinal) {
        EXPECT_TRUE(sfs::is_regular_file(filesDir() / media.images.at(ordinal).ignoredMaskPath)) << ordinal;
    }
    ASSERT_TRUE(service().saveProject(ec)) << ec.message();
}

TEST_F(ImageMasksTest, BatchesShareBuffersAndAssets)
{
    addPhotos(50);
    const auto shared = grayPng(40, 30, 42);
    std::vector<ImageIgnoredMaskPngUpdate> updates;
    for (std::uint32_t i = 0; i < 50; ++i) {
        updates.push_back(maskUpdate(imageId(i), 40, 30, 5, shared));
    }
    const auto masksBefore = filesUnder(filesDir() / "assets" / "im");
    std::error_code ec;
    const auto result = edit(updates, "initialize_fisheye", ec);
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(result.receipt.target, "batch:50");
    EXPECT_EQ(result.ignoredBefore, 11u);
    EXPECT_EQ(result.ignoredAfter, 250u);
    // The working session's initial mask was archived; one mask was written.
    EXPECT_EQ(filesUnder(filesDir() / "assets" / "im"), masksBefore + 2);
    const auto media = currentMedia();
    for (const auto& record : media.images) {
        EXPECT_EQ(record.ignoredMaskPath, media.images.front().ignoredMaskPath);
    }
}

TEST_F(ImageMasksTest, RefusedRequestsWriteNothing)
{
    addPhotos(3, 1);
    const auto bigPng = grayPng(40, 30);
    const auto smallUpdate = maskUpdate(imageId(2), 20, 10, 0);
    const struct {
        const char* name;
        std::vector<ImageIgnoredMaskPngUpdate> updates;
        std::string operation;
        std::string reason;
        std::errc code;
    } cases[] = {
        {"unknown operation", {maskUpdate(imageId(1), 40, 30, 1)}, "erase", "invalid_project_image_mask_or_operation",
         std::errc::invalid_argument},
        {"no update", {}, "invert", "invalid_project_image_mask_or_operation", std::errc::invalid_argument},
        {"propagation of two sizes", {maskUpdate(imageId(1), 40, 30, 1), smallUpdate}, "propagate_group",
         "invalid_or_duplicate_image_mask_update", std::errc::invalid_argument},
        {"more ignored pixels than the image has", {maskUpdate(imageId(1), 40, 30, 1201)}, "invert",
         "invalid_or_duplicate_image_mask_update", std::errc::invalid_argument},
        {"one image twice", {maskUpdate(imageId(1), 40, 30, 1), maskUpdate(imageId(1), 40, 30, 2)}, "invert",
         "invalid_or_duplicate_image_mask_update", std::errc::invalid_argument},
        {"empty png", {maskUpdate(imageId(1), 40, 30, 1, std::make_shared<const std::vector<std::uint8_t>>())},
         "invert", "invalid_or_duplicate_image_mask_update", std::errc::invalid_argument},
        {"unknown image", {maskUpdate("img_9", 40, 30, 1)}, "invert", "image_or_dimensions_mismatch",
         std::errc::invalid_argument},
        {"size of another image", {maskUpdate(imageId(2), 40, 30, 1)}, "invert", "image_or_dimensions_mismatch",
         std::errc::invalid_argument},
    };
    const auto root = service().root();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        const auto result = edit(c.updates, c.operation, ec);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(ec, c.code);
        EXPECT_EQ(service().root(), root);
        EXPECT_FALSE(sfs::exists(filesDir() / "assets" / "im"));
    }
    EXPECT_TRUE(events("service.mutation.image_mask_edit.summary").empty());

    // The same two sizes pass the checks for a fisheye initialisation, and
    // all of an image's pixels may be ignored.
    std::error_code ec;
    const auto mixed = edit({maskUpdate(imageId(1), 40, 30, 1200), smallUpdate}, "initialize_fisheye", ec);
    EXPECT_TRUE(mixed.ok) << mixed.reason;
}

TEST_F(ImageMasksTest, WriteAndCommitFailuresKeepTheRoot)
{
    addPhotos(2);
    const auto root = service().root();
    auto malformed = maskUpdate(imageId(1), 40, 30, 1);
    malformed.pngBytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
    std::error_code ec;
    auto result = edit({malformed}, "add_selection", ec);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, "mask_png_write_failed:" + std::make_error_code(std::errc::invalid_argument).message());
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(service().root(), root);

    {
        FaultScope faults([](std::string_view step, const sfs::path& path) {
            return step == "open" && path.filename().string().rfind("recovery_session_", 0) == 0 ? EIO : 0;
        });
        result = edit({maskUpdate(imageId(1), 40, 30, 3)}, "subtract_selection", ec);
    }
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason.rfind("root_commit_failed:", 0), 0u) << result.reason;
    EXPECT_TRUE(ec);
    EXPECT_EQ(service().root(), root);
    EXPECT_TRUE(service().undoPins().empty());
    // What was known when the commit failed stays in the result.
    EXPECT_EQ(result.receipt.target, imageId(1));
    EXPECT_EQ(result.receipt.before, *service::findAssetRefById(root, "media.catalog.current"));
    EXPECT_FALSE(result.receipt.after.id.empty());
    EXPECT_EQ(result.ignoredAfter, 3u);
}

TEST_F(ImageMasksTest, ReadOnlyProjectsAreRefused)
{
    addPhotos(2);
    std::error_code ec;
    ASSERT_TRUE(service().saveProject(ec)) << ec.message();
    service().closeProject(true);
    ASSERT_TRUE(service().openProjectReadOnly(kvx(), ec)) << ec.message();
    const auto result = edit({maskUpdate(imageId(1), 40, 30, 1)}, "invert", ec);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, "invalid_project_image_mask_or_operation");
    EXPECT_EQ(ec, std::errc::invalid_argument);
}

TEST_F(ImageMasksTest, SingleImageFormCopiesTheBytes)
{
    addPhotos(2);
    const auto png = grayPng(40, 30, 9);
    std::error_code ec;
    const auto result = service().editImageMask(imageId(1), png->data(), png->size(), 40, 30, 12, "invert", ec);
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(result.receipt.target, imageId(1));
    const auto media = currentMedia();
    EXPECT_EQ(readText(filesDir() / media.images.at(1).ignoredMaskPath), std::string(png->begin(), png->end()));
}

} // namespace
