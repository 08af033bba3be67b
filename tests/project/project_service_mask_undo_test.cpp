#include "project_service_test_support.h"

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ImageMaskEditReceipt;
using service::ProjectService;

domain::AssetRef catalogRef(const std::string& file, char digit, domain::AssetLocationKind location)
{
    domain::AssetRef ref;
    ref.id = "media.catalog.current";
    ref.kind = "media-catalog";
    ref.path = "assets/media/" + file;
    ref.formatVersion = 3;
    ref.sizeBytes = 1234;
    ref.sha256 = std::string(64, digit);
    ref.location = location;
    return ref;
}

domain::AssetRef otherRef(const std::string& id)
{
    domain::AssetRef ref;
    ref.id = id;
    ref.kind = "other";
    ref.path = "assets/other/" + id + ".xml";
    ref.sha256 = std::string(64, 'c');
    return ref;
}

const domain::AssetRef* findRef(const domain::RootManifest& root, const std::string& id)
{
    for (const auto& asset : root.assets) {
        if (asset.id == id) {
            return &asset;
        }
    }
    return nullptr;
}

class ProjectServiceMaskUndoTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        service_ = std::make_unique<ProjectService>(paths());
        std::error_code ec;
        ASSERT_TRUE(service_->createProject(kvx(), "Site", ec)) << ec.message();
        // The state directly after a mask edit: the catalogue is the receipt's
        // after reference, placed between two other references so that its
        // position in the list can be checked.
        receipt_.operation = "add_selection";
        receipt_.target = "img_0001";
        receipt_.before = catalogRef("catalog_before.xml", 'a', domain::AssetLocationKind::ProjectFiles);
        receipt_.after = catalogRef("catalog_after.xml", 'b', domain::AssetLocationKind::TempWorkingSession);
        auto root = service_->root();
        root.assets.push_back(otherRef("camera.catalog.current"));
        root.assets.push_back(receipt_.after);
        root.assets.push_back(otherRef("thumbnails.index.current"));
        catalogIndex_ = root.assets.size() - 2;
        ASSERT_TRUE(service_->commitMutation(root, "add_selection", "image_mask_edit", ec, nullptr))
            << ec.message();
    }

    std::vector<std::string> maskEvents(const std::string& outcome)
    {
        return eventLines(filesDir(), "service.mutation.image_mask_edit." + outcome);
    }

    std::unique_ptr<ProjectService> service_;
    ImageMaskEditReceipt receipt_;
    std::size_t catalogIndex_ = 0;
};

TEST_F(ProjectServiceMaskUndoTest, UndoThenRedoSwapsTheCatalogueInPlaceAndCommitsEachStep)
{
    std::error_code ec;
    ASSERT_TRUE(service_->restoreImageMaskRevision(receipt_, true, ec)) << ec.message();
    EXPECT_FALSE(ec);
    ASSERT_GT(service_->root().assets.size(), catalogIndex_);
    EXPECT_EQ(service_->root().assets[catalogIndex_], receipt_.before);
    ASSERT_TRUE(service_->workingSession().has_value());
    EXPECT_EQ(*findRef(service_->workingSession()->workingRoot, "media.catalog.current"), receipt_.before);

    ASSERT_TRUE(service_->restoreImageMaskRevision(receipt_, false, ec)) << ec.message();
    // Byte for byte, including the temporary-session location.
    EXPECT_EQ(service_->root().assets[catalogIndex_], receipt_.after);
    EXPECT_EQ(service_->root().assets[catalogIndex_].location, domain::AssetLocationKind::TempWorkingSession);

    const auto success = maskEvents("success");
    ASSERT_EQ(success.size(), 3u); // the edit itself, the undo, the redo
    EXPECT_EQ(fieldValue(success[1], "operation"), "undo_add_selection");
    EXPECT_EQ(fieldValue(success[2], "operation"), "redo_add_selection");
}

TEST_F(ProjectServiceMaskUndoTest, StepsWhoseExpectedCatalogueIsNotCurrentAreRefused)
{
    std::error_code ec;
    // Redo straight after the edit expects the before reference.
    EXPECT_FALSE(service_->restoreImageMaskRevision(receipt_, false, ec));
    EXPECT_EQ(ec, std::errc::state_not_recoverable);

    ASSERT_TRUE(service_->restoreImageMaskRevision(receipt_, true, ec)) << ec.message();
    const auto afterUndo = service_->root();
    EXPECT_FALSE(service_->restoreImageMaskRevision(receipt_, true, ec));
    EXPECT_EQ(ec, std::errc::state_not_recoverable);
    EXPECT_EQ(service_->root().assets, afterUndo.assets);

    // A reference that differs in one field only is not the expected one.
    auto stale = receipt_;
    stale.before.sizeBytes += 1;
    EXPECT_FALSE(service_->restoreImageMaskRevision(stale, false, ec));
    EXPECT_EQ(ec, std::errc::state_not_recoverable);

    // A root without any media catalogue.
    auto root = service_->root();
    std::erase_if(root.assets, [](const domain::AssetRef& asset) { return asset.id == "media.catalog.current"; });
    ASSERT_TRUE(service_->commitMutation(root, "remove_media", "media_edit", ec, nullptr)) << ec.message();
    EXPECT_FALSE(service_->restoreImageMaskRevision(receipt_, false, ec));
    EXPECT_EQ(ec, std::errc::state_not_recoverable);

    EXPECT_TRUE(maskEvents("fail").empty());
    EXPECT_EQ(maskEvents("success").size(), 2u);
}

TEST_F(ProjectServiceMaskUndoTest, MalformedReceiptsAreRefusedWithoutACommit)
{
    struct Case {
        const char* name;
        void (*spoil)(ImageMaskEditReceipt&);
    };
    const Case cases[] = {
        {"empty target", [](ImageMaskEditReceipt& r) { r.target.clear(); }},
        {"before names another asset", [](ImageMaskEditReceipt& r) { r.before.id = "camera.catalog.current"; }},
        {"after names another asset", [](ImageMaskEditReceipt& r) { r.after.id = "media.catalog.previous"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto receipt = receipt_;
        c.spoil(receipt);
        const auto before = service_->root();
        for (const bool undo : {true, false}) {
            std::error_code ec;
            EXPECT_FALSE(service_->restoreImageMaskRevision(receipt, undo, ec));
            EXPECT_EQ(ec, std::errc::invalid_argument);
        }
        EXPECT_EQ(service_->root().assets, before.assets);
    }
    EXPECT_EQ(maskEvents("success").size(), 1u);
    EXPECT_TRUE(maskEvents("fail").empty());
}

TEST_F(ProjectServiceMaskUndoTest, NoOpenProjectIsAnInvalidRequest)
{
    service_->closeProject(false);
    std::error_code ec;
    EXPECT_FALSE(service_->restoreImageMaskRevision(receipt_, true, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
}

} // namespace
