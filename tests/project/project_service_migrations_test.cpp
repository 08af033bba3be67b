#include "project_service_test_support.h"

#include <algorithm>

#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/media_catalog.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/camera_catalog_store.h"
#include "project/project_store/media_catalog_store.h"

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;

class ProjectServiceMigrationsTest : public ServiceFixture {
protected:
    std::unique_ptr<ProjectService> openWritable()
    {
        auto service = std::make_unique<ProjectService>(paths());
        std::error_code ec;
        EXPECT_TRUE(service->createProject(kvx(), "Site", ec)) << ec.message();
        return service;
    }

    void commitAssets(ProjectService& service, std::vector<domain::AssetRef> refs)
    {
        auto next = service.root();
        for (auto& ref : refs) {
            service::upsertAssetRef(next, std::move(ref));
        }
        std::error_code ec;
        ASSERT_TRUE(service.commitMutation(next, "add_assets", "assets", ec, nullptr)) << ec.message();
    }

    std::size_t migrationEvents() const
    {
        std::size_t count = 0;
        for (const auto& line : splitLines(readText(filesDir() / "logs" / "project.log"))) {
            count += line.find("service.migrations.") != std::string::npos ? 1 : 0;
        }
        return count;
    }
};

TEST_F(ProjectServiceMigrationsTest, NothingPendingDoesNothing)
{
    auto service = openWritable();
    std::error_code ec;
    EXPECT_TRUE(service->rewriteMigratedAssets(ec));
    EXPECT_EQ(migrationEvents(), 0u);
}

TEST_F(ProjectServiceMigrationsTest, UnusableMediaCataloguesAreSkipped)
{
    auto service = openWritable();
    std::error_code ec;
    domain::MediaCatalog empty;
    auto emptyRef = store::writeMediaCatalogAsset(filesDir(), empty, ec);
    ASSERT_FALSE(emptyRef.id.empty()) << ec.message();
    commitAssets(*service, {emptyRef});
    const auto rootBefore = service->root();

    auto removed = emptyRef;
    removed.id = "media.catalog.removed";
    service->rememberMigratedAsset(emptyRef);
    service->rememberMigratedAsset(removed);
    service->rememberMigratedAsset(domain::AssetRef{"other", "feature-set", "a.xml", 1, 0, "", {}});
    EXPECT_TRUE(service->isDirty());

    ASSERT_TRUE(service->rewriteMigratedAssets(ec)) << ec.message();
    EXPECT_TRUE(service->migratedAssets().empty());
    EXPECT_EQ(service->root(), rootBefore);
    const auto skips = eventLines(filesDir(), "service.migrations.rewrite.skip");
    ASSERT_EQ(skips.size(), 2u);
    std::vector<std::string> reasons;
    for (const auto& line : skips) {
        reasons.push_back(fieldValue(line, "reason").value_or(""));
        if (reasons.back() == "empty_media_catalog") {
            EXPECT_EQ(fieldValue(line, "error"), std::error_code().message());
        }
    }
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(reasons, (std::vector<std::string>{"asset_removed_from_root", "empty_media_catalog"}));
    EXPECT_EQ(eventLines(filesDir(), "service.migrations.rewrite.success").size(), 1u);
}

TEST_F(ProjectServiceMigrationsTest, CameraCatalogueIsRewrittenIntoBothRoots)
{
    auto service = openWritable();
    std::error_code ec;
    auto written = store::writeCameraCatalogAsset(filesDir(), domain::CameraCatalog{}, ec);
    ASSERT_FALSE(written.id.empty()) << ec.message();
    // The same catalogue as an older writer laid it out: other bytes, same
    // content.
    const auto oldPath = sfs::path("assets/c/old_camera.xml");
    const auto oldText = readText(filesDir() / written.path) + "\n\n";
    std::ofstream(filesDir() / oldPath, std::ios::binary) << oldText;
    auto old = written;
    old.path = oldPath;
    old.sizeBytes = oldText.size();
    old.sha256 = fs::Sha256::hash(oldText.data(), oldText.size());
    commitAssets(*service, {old});
    service->rememberMigratedAsset(old);

    ASSERT_TRUE(service->rewriteMigratedAssets(ec)) << ec.message();
    const auto* current = service::findAssetRefById(service->root(), old.id);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->path, written.path);
    EXPECT_EQ(current->sha256, written.sha256);
    EXPECT_EQ(current->location, domain::AssetLocationKind::ProjectFiles);
    const auto* working = service::findAssetRefById(service->workingSession()->workingRoot, old.id);
    ASSERT_NE(working, nullptr);
    EXPECT_EQ(*working, *current);
    EXPECT_EQ(eventLines(filesDir(), "service.migrations.rewrite.asset_success").size(), 1u);
}

TEST_F(ProjectServiceMigrationsTest, UnresolvableCameraCatalogueFailsAndChangesNothing)
{
    auto service = openWritable();
    domain::AssetRef camera{"camera.catalog.current", "camera-catalog", "../outside.xml", 3, 10,
                            std::string(64, 'a'), domain::AssetLocationKind::ProjectFiles};
    auto next = service->root();
    next.assets.push_back(camera);
    std::error_code ec;
    ASSERT_TRUE(service->commitMutation(next, "add", "assets", ec, nullptr));
    const auto rootBefore = service->root();
    service->rememberMigratedAsset(camera);

    EXPECT_FALSE(service->rewriteMigratedAssets(ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_TRUE(service->migratedAssets().empty());
    EXPECT_EQ(service->root(), rootBefore);

    // Saving reports the failed rewrite.
    service->rememberMigratedAsset(camera);
    EXPECT_FALSE(service->saveProject(ec));
    const auto fails = eventLines(filesDir(), "service.save_project.fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fieldValue(fails[0], "reason"), "rewrite_migrated_assets");
}

} // namespace
