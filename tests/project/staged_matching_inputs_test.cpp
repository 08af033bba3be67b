#include "matching_test_support.h"

#include "project/project_service/source_fence.h"
#include "project/project_service/staged_matching_inputs.h"

#include <algorithm>
#include <thread>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::PreparedMatchingInputs;

service::ImageIgnoredMaskPngUpdate maskUpdate(const std::string& imageId, std::uint8_t salt)
{
    service::ImageIgnoredMaskPngUpdate update;
    update.imageId = imageId;
    update.pngBytes = std::make_shared<const std::vector<std::uint8_t>>(grayMaskPng(4, 3, salt));
    update.width = 4;
    update.height = 3;
    update.ignoredPixels = 2;
    return update;
}

bool hasReceiptFor(const PreparedMatchingInputs& prepared, const sfs::path& relative)
{
    return std::any_of(prepared.receipts.begin(), prepared.receipts.end(),
                       [&](const store::AssetClosureEntry& entry) { return entry.path == relative; });
}

class StagedMatchingInputsTest : public MatchingProjectFixture {
public:
    std::optional<PreparedMatchingInputs> stage(std::vector<service::ImageIgnoredMaskPngUpdate> masks,
                                                fs::AssetWriteJournal* journal,
                                                const std::function<bool()>& canceled = {})
    {
        masks_ = std::move(masks);
        return service::stageMatchingInputs(*service_, {}, masks_, journal, ec_, canceled);
    }

    std::string failReason(const sfs::path& logsParent) const
    {
        const auto fails = eventLines(logsParent, "service.matching.inputs.fail");
        return fails.empty() ? std::string() : fieldValue(fails.back(), "reason").value_or("");
    }

    std::vector<service::ImageIgnoredMaskPngUpdate> masks_;
    std::error_code ec_;
};

TEST_F(StagedMatchingInputsTest, NothingToStageStillPinsAndProvesTheSource)
{
    auto journal = taskJournal();
    const auto before = service_->root();
    const auto prepared = stage({}, journal.get());
    ASSERT_TRUE(prepared) << ec_.message();
    EXPECT_FALSE(ec_);
    EXPECT_EQ(prepared->sourceSnapshot.root, before);
    ASSERT_EQ(prepared->closureRoot.assets.size(), 1u);  // the fixture has no camera catalogue or annotations
    EXPECT_EQ(prepared->closureRoot.assets[0].id, "media.catalog.current");
    EXPECT_EQ(prepared->closureRoot.formatVersion, 7u);
    EXPECT_TRUE(prepared->maskedImageIds.empty());
    EXPECT_FALSE(prepared->mediaCatalogRef);
    EXPECT_EQ(prepared->markerShapeCatalog, domain::MarkerShapeCatalog{});
    for (const auto& receipt : prepared->receipts) {
        EXPECT_NE(receipt.path.parent_path(), sfs::path("assets/im")) << receipt.path;
    }
    EXPECT_EQ(service_->root(), before);  // nothing committed
    std::error_code ec;
    EXPECT_TRUE(service::verifyStagedClosure(*service_, *prepared, journal.get(), ec)) << ec.message();
}

TEST_F(StagedMatchingInputsTest, NewMaskIsWrittenAndOnlyWhatIsNewIsAReceipt)
{
    auto journal = taskJournal();
    const auto before = service_->root();
    const auto prepared = stage({maskUpdate("img_1", 1)}, journal.get());
    ASSERT_TRUE(prepared) << ec_.message();
    ASSERT_TRUE(prepared->mediaCatalogRef);
    EXPECT_EQ(prepared->maskedImageIds, std::vector<std::string>{"img_1"});
    const auto* staged = service::findAssetRefById(prepared->snapshot.root, "media.catalog.current");
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(*staged, *prepared->mediaCatalogRef);
    EXPECT_TRUE(hasReceiptFor(*prepared, prepared->mediaCatalogRef->path));
    // The untouched mask of img_0 is borrowed, not written.
    EXPECT_FALSE(hasReceiptFor(*prepared, maskPath_.lexically_relative(filesDir())));
    EXPECT_EQ(prepared->receipts.size(), 2u);  // the catalogue and the new mask
    EXPECT_EQ(service_->root(), before);
    EXPECT_EQ(prepared->sourceSnapshot.root, before);
}

TEST_F(StagedMatchingInputsTest, RefusedStagingsNameTheirReason)
{
    auto journal = taskJournal();

    EXPECT_FALSE(stage({}, nullptr));
    EXPECT_EQ(ec_, std::errc::invalid_argument);
    EXPECT_EQ(failReason(filesDir()), "owner_or_read_only_masks");

    bool staged = true;
    std::thread([&] { staged = stage({}, journal.get()).has_value(); }).join();
    EXPECT_FALSE(staged);
    EXPECT_EQ(failReason(filesDir()), "owner_or_read_only_masks");

    EXPECT_FALSE(stage({}, journal.get(), [] { return true; }));
    EXPECT_EQ(ec_, std::errc::operation_canceled);
    EXPECT_EQ(failReason(filesDir()), "canceled");

    flipFirstByte(maskPath_);
    EXPECT_FALSE(stage({}, journal.get()));
    EXPECT_EQ(ec_, std::errc::invalid_argument);
    EXPECT_EQ(failReason(filesDir()), "borrowed_source_closure");
    const auto fail = eventLines(filesDir(), "service.matching.inputs.fail").back();
    EXPECT_EQ(fieldValue(fail, "publication"), "none");
    EXPECT_LT(fail.find("reason="), fail.find("error="));
}

TEST_F(StagedMatchingInputsTest, ReadOnlyProjectStagesWithoutMasksOnly)
{
    service::ProjectService reader(paths());
    std::error_code ec;
    ASSERT_TRUE(reader.openProjectReadOnly(kvx(), ec)) << ec.message();
    auto journal = taskJournal(&reader);
    std::vector<service::ImageIgnoredMaskPngUpdate> masks{maskUpdate("img_1", 1)};
    EXPECT_FALSE(service::stageMatchingInputs(reader, {}, masks, journal.get(), ec, {}));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(failReason(reader.eventLogFilesDir()), "owner_or_read_only_masks");
    EXPECT_TRUE(service::stageMatchingInputs(reader, {}, {}, journal.get(), ec, {})) << ec.message();
}

TEST_F(StagedMatchingInputsTest, ExtendingAddsMasksToACopy)
{
    auto journal = taskJournal();
    const auto prepared = stage({maskUpdate("img_1", 1)}, journal.get());
    ASSERT_TRUE(prepared) << ec_.message();
    std::error_code ec;

    const auto same = service::extendStagedMatchingInputs(*service_, *prepared, {}, journal.get(), ec, {});
    ASSERT_TRUE(same) << ec.message();
    EXPECT_EQ(same->snapshot.root, prepared->snapshot.root);
    EXPECT_EQ(same->receipts, prepared->receipts);
    EXPECT_EQ(same->maskedImageIds, prepared->maskedImageIds);

    std::vector<service::ImageIgnoredMaskPngUpdate> again{maskUpdate("img_1", 2)};
    EXPECT_FALSE(service::extendStagedMatchingInputs(*service_, *prepared, again, journal.get(), ec, {}));
    EXPECT_EQ(ec, std::errc::invalid_argument);

    std::vector<service::ImageIgnoredMaskPngUpdate> unknown{maskUpdate("img_9", 2)};
    EXPECT_FALSE(service::extendStagedMatchingInputs(*service_, *prepared, unknown, journal.get(), ec, {}));
    EXPECT_EQ(ec, std::errc::invalid_argument);

    std::vector<service::ImageIgnoredMaskPngUpdate> more{maskUpdate("img_2", 3)};
    const auto extended = service::extendStagedMatchingInputs(*service_, *prepared, more, journal.get(), ec, {});
    ASSERT_TRUE(extended) << ec.message();
    EXPECT_EQ(extended->maskedImageIds, (std::vector<std::string>{"img_1", "img_2"}));
    EXPECT_NE(extended->mediaCatalogRef, prepared->mediaCatalogRef);
    EXPECT_TRUE(hasReceiptFor(*extended, extended->mediaCatalogRef->path));
    EXPECT_EQ(prepared->maskedImageIds, std::vector<std::string>{"img_1"});  // the original is unchanged
    EXPECT_TRUE(service::verifyStagedClosure(*service_, *extended, journal.get(), ec)) << ec.message();

    commitOtherChange();
    EXPECT_FALSE(service::extendStagedMatchingInputs(*service_, *prepared, more, journal.get(), ec, {}));
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
}

} // namespace
