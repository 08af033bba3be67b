#include "project_service_test_support.h"

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;

using ProjectServiceStateQueriesTest = ServiceFixture;

TEST_F(ProjectServiceStateQueriesTest, OpenSessionAndUnsavedStateFollowTheProject)
{
    ProjectService service(paths());
    EXPECT_FALSE(service.isOpen());
    EXPECT_FALSE(service.hasWorkingSession());
    EXPECT_FALSE(service.hasUnsavedChanges());

    std::error_code ec;
    ASSERT_TRUE(service.createProject(kvx(), "Site", ec)) << ec.message();
    EXPECT_TRUE(service.isOpen());
    EXPECT_TRUE(service.hasWorkingSession());
    EXPECT_FALSE(service.hasUnsavedChanges());

    auto root = service.root();
    root.projectName = "Renamed";
    ASSERT_TRUE(service.commitMutation(root, "rename", "test", ec, nullptr)) << ec.message();
    EXPECT_TRUE(service.hasUnsavedChanges());
    ASSERT_TRUE(service.saveProject(ec)) << ec.message();
    EXPECT_FALSE(service.hasUnsavedChanges());

    service.closeProject(true);
    EXPECT_FALSE(service.isOpen());
    EXPECT_FALSE(service.hasWorkingSession());
    EXPECT_FALSE(service.hasUnsavedChanges());
}

TEST_F(ProjectServiceStateQueriesTest, ReadOnlyProjectsCountAsOpen)
{
    createClosedProject();
    ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.openProjectReadOnly(kvx(), ec)) << ec.message();
    EXPECT_TRUE(service.isOpen());
    EXPECT_FALSE(service.isIdle());
}

TEST_F(ProjectServiceStateQueriesTest, StorageRootsChangeOnlyWhileTheServiceIsIdle)
{
    ProjectService service(paths());
    EXPECT_TRUE(service.isIdle());
    const auto elsewhere = base() / "elsewhere";

    std::error_code ec;
    ASSERT_TRUE(service.createProject(kvx(), "Site", ec)) << ec.message();
    EXPECT_FALSE(service.isIdle());
    EXPECT_FALSE(service.setProcessingTempRoot(elsewhere / "temp"));
    EXPECT_FALSE(service.setRecoveryRegistryRoot(elsewhere / "recovery"));
    EXPECT_FALSE(service.setCacheRoot(elsewhere / "cache"));
    EXPECT_EQ(service.processingTempRoot(), paths().processingTempRoot);
    EXPECT_EQ(service.recoveryRegistryRoot(), paths().recoveryRoot);
    EXPECT_EQ(service.cacheRoot(), paths().projectCacheRoot);

    service.closeProject(true);
    ASSERT_TRUE(service.isIdle());
    EXPECT_TRUE(service.setProcessingTempRoot(elsewhere / "temp"));
    EXPECT_TRUE(service.setRecoveryRegistryRoot(elsewhere / "recovery"));
    EXPECT_TRUE(service.setCacheRoot(elsewhere / "cache"));
    EXPECT_EQ(service.processingTempRoot(), elsewhere / "temp");
    EXPECT_EQ(service.recoveryRegistryRoot(), elsewhere / "recovery");
    EXPECT_EQ(service.cacheRoot(), elsewhere / "cache");

    // The next project's working session lives under the new root.
    ASSERT_TRUE(service.createProject(kvx("next"), "Next", ec)) << ec.message();
    ASSERT_TRUE(service.workingSession().has_value());
    EXPECT_TRUE(service::isPathWithin(service.workingSession()->sessionDir, elsewhere / "temp"));
}

} // namespace
