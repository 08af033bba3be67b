#include "project_service_edit_test_support.h"

#include "project/project_domain/marker_shape_types.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_service/staged_matching_inputs.h"

#include <functional>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ImageIgnoredMaskPngUpdate;

ImageIgnoredMaskPngUpdate maskUpdate(const std::string& imageId, std::uint64_t ignored, std::uint8_t salt = 0)
{
    ImageIgnoredMaskPngUpdate update;
    update.imageId = imageId;
    update.pngBytes = grayPng(4, 3, salt);
    update.width = 4;
    update.height = 3;
    update.ignoredPixels = ignored;
    return update;
}

domain::FiducialDetectionInput detection(std::uint32_t tag, const std::string& imageId, std::uint32_t ordinal)
{
    domain::FiducialDetectionInput input;
    input.family = "tag36h11";
    input.id = tag;
    input.imageId = imageId;
    input.imageOrdinal = ordinal;
    input.center = {2.0, 1.5};
    return input;
}

class ProjectServiceMatchingInputStagingTest : public EditServiceFixture {
protected:
    void SetUp() override
    {
        EditServiceFixture::SetUp();
        std::vector<domain::VideoRecord> none;
        std::error_code ec;
        ASSERT_TRUE(service().addMediaBatch({photo("/p/a.jpg", 4, 3), photo("/p/b.jpg", 4, 3)}, none, ec))
            << ec.message();
    }

    service::PreparedMatchingInputs prepared()
    {
        const auto snapshot = *service().captureReadSnapshot();
        return service::PreparedMatchingInputs{snapshot, snapshot, {}, {}, {}, {}, {}, {}};
    }

    bool stage(const std::vector<domain::FiducialDetectionInput>& detections,
               const std::vector<ImageIgnoredMaskPngUpdate>& masks, service::PreparedMatchingInputs& staged,
               std::error_code& ec, bool masksOnly = false, fs::AssetWriteJournal* journal = nullptr,
               std::function<bool()> cancel = {})
    {
        return service().stageMatchingMasksAndFiducials(detections, masks, journal, staged, ec, cancel, masksOnly);
    }

    domain::MediaCatalog stagedMedia(const service::PreparedMatchingInputs& staged)
    {
        std::error_code ec;
        auto media = store::loadCurrentMediaCatalog(staged.snapshot.root, staged.snapshot.readContext, ec);
        EXPECT_TRUE(media) << ec.message();
        return media ? *media : domain::MediaCatalog{};
    }

    std::string lastFailReason()
    {
        const auto lines = events("service.mutation.import_match_bundle.fail");
        return lines.empty() ? std::string() : fieldValue(lines.back(), "reason").value_or("");
    }
};

TEST_F(ProjectServiceMatchingInputStagingTest, NothingToStageWritesNothingAndClearsTheReferences)
{
    auto staged = prepared();
    staged.mediaCatalogRef = productRef("media.catalog.current", "media-catalog");
    const auto rootBefore = service().root();
    std::error_code ec;
    ASSERT_TRUE(stage({}, {}, staged, ec)) << ec.message();
    EXPECT_FALSE(staged.mediaCatalogRef);
    EXPECT_FALSE(staged.annotationsRef);
    EXPECT_EQ(staged.markerShapeCatalog, domain::MarkerShapeCatalog{});
    EXPECT_EQ(staged.snapshot.root, rootBefore);
    const auto lines = events("service.matching.inputs.staged");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(fieldValue(lines[0], "generated_ignored_mask_count"), "0");
    EXPECT_EQ(fieldValue(lines[0], "fiducial_created_markers"), "0");
    EXPECT_EQ(fieldValue(lines[0], "publication"), "none");
}

TEST_F(ProjectServiceMatchingInputStagingTest, MasksAndDetectionsBecomeStagedCatalogues)
{
    auto staged = prepared();
    const auto rootBefore = service().root();
    std::error_code ec;
    const std::vector<domain::FiducialDetectionInput> detections = {
        detection(5, "img_0000000000", 0), detection(5, "img_0000000000", 0), detection(5, "img_0000000001", 1)};
    ASSERT_TRUE(stage(detections, {maskUpdate("img_0000000001", 12)}, staged, ec)) << ec.message();
    EXPECT_EQ(service().root(), rootBefore); // nothing is committed

    ASSERT_TRUE(staged.mediaCatalogRef);
    EXPECT_EQ(*service::findAssetRefById(staged.snapshot.root, "media.catalog.current"), *staged.mediaCatalogRef);
    const auto media = stagedMedia(staged);
    EXPECT_EQ(media.images[1].ignoredMaskIgnoredPixels, 12u);
    EXPECT_TRUE(sfs::is_regular_file(filesDir() / media.images[1].ignoredMaskPath));

    ASSERT_TRUE(staged.annotationsRef);
    EXPECT_EQ(staged.annotationsRef->location, domain::AssetLocationKind::TempWorkingSession);
    ASSERT_EQ(staged.markerShapeCatalog.markers.size(), 1u);
    const auto& marker = staged.markerShapeCatalog.markers[0];
    EXPECT_EQ(marker.id, "fiducial:tag36h11:5");
    EXPECT_TRUE(marker.excludedFromSfmDueToDuplicate);
    EXPECT_EQ(marker.observations.size(), 3u);
    const auto duplicates = events("service.marker.duplicate_same_image");
    ASSERT_EQ(duplicates.size(), 1u);
    EXPECT_EQ(fieldValue(duplicates[0], "detection_count"), "2");
    EXPECT_EQ(fieldValue(duplicates[0], "catalog_mutation"), "append_all");
    const auto done = events("service.matching.inputs.staged").back();
    EXPECT_EQ(fieldValue(done, "fiducial_appended_observations"), "3");
    EXPECT_EQ(fieldValue(done, "fiducial_duplicate_groups"), "1");
}

TEST_F(ProjectServiceMatchingInputStagingTest, RefusedMasksLeaveTheStagedInputsAlone)
{
    struct Case {
        const char* name;
        std::vector<ImageIgnoredMaskPngUpdate> masks;
        std::string reason;
    };
    auto alreadyWithBytes = maskUpdate("img_0000000000", 1);
    alreadyWithBytes.alreadyWritten = true;
    const std::vector<Case> cases = {
        {"two for one image", {maskUpdate("img_0000000000", 1), maskUpdate("img_0000000000", 2, 1)},
         "invalid_matching_ignored_mask"},
        {"more ignored pixels than pixels", {maskUpdate("img_0000000000", 13)}, "invalid_matching_ignored_mask"},
        {"unknown image", {maskUpdate("img_0000000007", 1)}, "invalid_matching_ignored_mask"},
        {"written and carrying bytes", {alreadyWithBytes}, "invalid_matching_ignored_mask"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto staged = prepared();
        const auto before = staged.snapshot.root;
        std::error_code ec;
        EXPECT_FALSE(stage({}, c.masks, staged, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
        EXPECT_EQ(lastFailReason(), c.reason);
        EXPECT_EQ(staged.snapshot.root, before);
        EXPECT_FALSE(staged.mediaCatalogRef);
    }
    EXPECT_FALSE(events("service.mutation.import_match_bundle.fail").empty());
    const auto image = fieldValue(events("service.mutation.import_match_bundle.fail").back(), "image_id");
    EXPECT_EQ(image, "img_0000000000");
}

TEST_F(ProjectServiceMatchingInputStagingTest, AlreadyWrittenMasksMustBeTheTasksOwnWrites)
{
    fs::AssetWriteJournal task({filesDir() / "assets"});
    std::error_code ec;
    const auto png = grayPng(4, 3, 9);
    const auto asset = store::writeImageMaskAsset(filesDir(), "img_0000000000", png->data(), png->size(), 4, 3, ec);
    ASSERT_FALSE(asset.path.empty()) << ec.message();
    ImageIgnoredMaskPngUpdate written;
    written.imageId = "img_0000000000";
    written.width = 4;
    written.height = 3;
    written.ignoredPixels = 3;
    written.alreadyWritten = true;
    written.assetPath = asset.path.generic_string();
    written.sha256 = asset.sha256;

    auto wrongSize = written;
    wrongSize.sizeBytes = asset.sizeBytes + 1;
    auto staged = prepared();
    const auto failuresBefore = events("service.mutation.import_match_bundle.fail").size();
    EXPECT_FALSE(stage({}, {wrongSize}, staged, ec, true, &task));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(events("service.mutation.import_match_bundle.fail").size(), failuresBefore); // no event of its own
    EXPECT_FALSE(staged.mediaCatalogRef);

    written.sizeBytes = asset.sizeBytes;
    const auto rootBefore = staged.snapshot.root;
    ASSERT_TRUE(stage({}, {written}, staged, ec, true, &task)) << ec.message();
    ASSERT_TRUE(staged.mediaCatalogRef);
    EXPECT_EQ(stagedMedia(staged).images[0].ignoredMaskSha256, asset.sha256);
    EXPECT_FALSE(staged.annotationsRef);
    EXPECT_TRUE(events("service.matching.inputs.staged").empty()); // masks-only stages no event
    EXPECT_NE(staged.snapshot.root, rootBefore);
}

TEST_F(ProjectServiceMatchingInputStagingTest, CancellationAndReadOnlyProjectsStopBeforeWriting)
{
    auto staged = prepared();
    std::error_code ec;
    EXPECT_FALSE(stage({}, {maskUpdate("img_0000000000", 1)}, staged, ec, false, nullptr, [] { return true; }));
    EXPECT_EQ(ec, std::errc::operation_canceled);
    EXPECT_FALSE(sfs::exists(filesDir() / "assets" / "im"));

    service().closeProject(false);
    ASSERT_TRUE(service().openProjectReadOnly(kvx(), ec)) << ec.message();
    auto readOnly = prepared();
    EXPECT_FALSE(stage({}, {maskUpdate("img_0000000000", 1)}, readOnly, ec));
    EXPECT_EQ(ec, std::errc::operation_not_permitted);
    EXPECT_FALSE(sfs::exists(filesDir() / "assets" / "im"));
    const auto lines = eventLines(service().eventLogFilesDir(), "service.mutation.import_match_bundle.fail");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(fieldValue(lines.back(), "reason"), "read_only_project_ignored_masks");
}

} // namespace
