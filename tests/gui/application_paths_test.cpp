#include "gui/application_paths.h"

#include "gui_test_support.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using kestrivan::gui::readApplicationPaths;

class ApplicationPathsTest : public ::testing::Test {
protected:
    void SetUp() override { clearPaths(); }
    void TearDown() override { clearPaths(); }

    static void clearPaths()
    {
        QSettings settings;
        settings.remove(QStringLiteral("paths"));
        settings.sync();
    }

    const std::filesystem::path home = kestrivan::test::testHome();
};

TEST_F(ApplicationPathsTest, DefaultsLieUnderTheStandardLocations)
{
    const kestrivan::ApplicationPaths paths = readApplicationPaths();
    EXPECT_EQ(paths.processingTempRoot, home / ".local/share/Kestrivan/Kestrivan3DGS/work");
    EXPECT_EQ(paths.recoveryRoot, home / ".local/share/Kestrivan/Kestrivan3DGS/recovery");
    EXPECT_EQ(paths.projectCacheRoot, home / ".cache/Kestrivan/Kestrivan3DGS/project-cache");
    // Reading never creates a folder or writes a setting.
    EXPECT_FALSE(std::filesystem::exists(paths.processingTempRoot));
    EXPECT_FALSE(std::filesystem::exists(paths.recoveryRoot));
    EXPECT_FALSE(std::filesystem::exists(paths.projectCacheRoot));
    EXPECT_FALSE(QSettings().contains(QStringLiteral("paths/processingTempRoot")));
}

TEST_F(ApplicationPathsTest, StoredFoldersAreUsedAsTheUserSeesThem)
{
    struct Case {
        const char* name;
        QString stored; // the same text for all three keys
        std::filesystem::path processing;
        std::filesystem::path recovery;
        std::filesystem::path cache;
    };
    const Case cases[] = {
        {"plain folder", QStringLiteral("/data/k"), "/data/k", "/data/k/recovery", "/data/k/project-cache"},
        {"trailing separator", QStringLiteral("/data/k/"), "/data/k/", "/data/k/recovery", "/data/k/project-cache"},
        {"empty text", QString(""), "", "recovery", "project-cache"},
        {"relative and not normalised", QStringLiteral("a/../b"), "a/../b", "a/../b/recovery", "a/../b/project-cache"},
        {"non-ASCII", QStringLiteral("/d\u00e4ten/k"), "/d\xc3\xa4ten/k", "/d\xc3\xa4ten/k/recovery",
         "/d\xc3\xa4ten/k/project-cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            QSettings settings;
            settings.beginGroup(QStringLiteral("paths"));
            settings.setValue(QStringLiteral("processingTempRoot"), c.stored);
            settings.setValue(QStringLiteral("recoveryRegistryRoot"), c.stored);
            settings.setValue(QStringLiteral("cacheRoot"), c.stored);
        }
        const kestrivan::ApplicationPaths paths = readApplicationPaths();
        EXPECT_EQ(paths.processingTempRoot.string(), c.processing.string());
        EXPECT_EQ(paths.recoveryRoot, c.recovery);
        EXPECT_EQ(paths.projectCacheRoot, c.cache);
    }
}

} // namespace
