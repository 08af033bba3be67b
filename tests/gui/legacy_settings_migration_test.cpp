#include "gui/legacy_settings_migration.h"

#include "gui_test_support.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using kestrivan::gui::legacyStandardLocation;
using kestrivan::gui::migrateLegacyApplicationSettings;
using kestrivan::gui::replaceSettingIfEqual;

QString homeText()
{
    return QString::fromStdString(kestrivan::test::testHome().string());
}

std::filesystem::path configFolder()
{
    return kestrivan::test::testHome() / ".config" / "Kestrivan";
}

QSettings formerSettings()
{
    return QSettings(QSettings::UserScope, QStringLiteral("Kestrivan"), QStringLiteral("Quendril"));
}

void clearSettings()
{
    std::error_code ec;
    std::filesystem::remove_all(configFolder() / "Kestrivan3DGS.conf", ec);
    std::filesystem::remove_all(configFolder() / "Quendril.conf", ec);
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrivan"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrivan3DGS"));
    QSettings current;
    current.clear();
    current.sync();
    QSettings former(QSettings::UserScope, QStringLiteral("Kestrivan"), QStringLiteral("Quendril"));
    former.clear();
    former.sync();
}

class LegacySettingsMigrationTest : public ::testing::Test {
protected:
    void SetUp() override { clearSettings(); }
    void TearDown() override { clearSettings(); }

    const QString formerAppData = homeText() + QStringLiteral("/.local/share/Kestrivan/Quendril");
    const QString formerCache = homeText() + QStringLiteral("/.cache/Kestrivan/Quendril");
    const QString appData = homeText() + QStringLiteral("/.local/share/Kestrivan/Kestrivan3DGS");
    const QString cache = homeText() + QStringLiteral("/.cache/Kestrivan/Kestrivan3DGS");
};

TEST_F(LegacySettingsMigrationTest, FormerLocationsReplaceTheApplicationFolder)
{
    EXPECT_EQ(legacyStandardLocation(QStandardPaths::AppDataLocation), formerAppData);
    EXPECT_EQ(legacyStandardLocation(QStandardPaths::CacheLocation), formerCache);
    // No part named after the application: the location itself.
    EXPECT_EQ(legacyStandardLocation(QStandardPaths::HomeLocation),
              QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
}

TEST_F(LegacySettingsMigrationTest, OnlyTheLastApplicationFolderIsReplaced)
{
    const std::string saved = std::getenv("XDG_DATA_HOME");
    const QString dataHome = homeText() + QStringLiteral("/Kestrivan3DGS/share");
    setenv("XDG_DATA_HOME", dataHome.toStdString().c_str(), 1);
    const QString former = legacyStandardLocation(QStandardPaths::AppDataLocation);
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
    EXPECT_EQ(former, dataHome + QStringLiteral("/Kestrivan/Quendril"));
}

TEST_F(LegacySettingsMigrationTest, ReplaceSettingIfEqualComparesExactText)
{
    struct Case {
        const char* name;
        bool stored;
        QString storedValue;
        QString formerValue;
        bool expectPresent;
        QString expectValue;
    };
    const Case cases[] = {
        {"equal text is replaced", true, "/old/dir", "/old/dir", true, "/new/dir"},
        {"other text stays", true, "/mine", "/old/dir", true, "/mine"},
        {"letter case differs", true, "/OLD/dir", "/old/dir", true, "/OLD/dir"},
        {"trailing separator differs", true, "/old/dir/", "/old/dir", true, "/old/dir/"},
        {"absent key stays absent", false, "", "", false, ""},
        {"empty stored text equals empty former text", true, "", "", true, "/new/dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSettings settings;
        settings.remove(QStringLiteral("paths/cacheRoot"));
        if (c.stored) {
            settings.setValue(QStringLiteral("paths/cacheRoot"), c.storedValue);
        }
        replaceSettingIfEqual(settings, QStringLiteral("paths/cacheRoot"), c.formerValue, QStringLiteral("/new/dir"));
        EXPECT_EQ(settings.contains(QStringLiteral("paths/cacheRoot")), c.expectPresent);
        if (c.expectPresent) {
            EXPECT_EQ(settings.value(QStringLiteral("paths/cacheRoot")).toString(), c.expectValue);
        }
    }
}

TEST_F(LegacySettingsMigrationTest, WithoutFormerSettingsOnlyDerivedFoldersAreAdded)
{
    QCoreApplication::setApplicationName(QStringLiteral("somethingElse"));
    ASSERT_TRUE(migrateLegacyApplicationSettings());
    EXPECT_EQ(QCoreApplication::organizationName(), QStringLiteral("Kestrivan"));
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("Kestrivan3DGS"));

    QSettings current;
    EXPECT_TRUE(current.value(QStringLiteral("storage/legacyIdentityMigrated")).toBool());
    EXPECT_EQ(current.value(QStringLiteral("recovery/discoveryProcessingRoots")).toStringList(),
              QStringList{formerAppData + QStringLiteral("/Quendril/tempProjects")});
    EXPECT_EQ(current.value(QStringLiteral("modelStorage/discoveryRoots")).toStringList(),
              QStringList{formerCache + QStringLiteral("/models")});
    EXPECT_FALSE(current.contains(QStringLiteral("paths/cacheRoot")));
    EXPECT_FALSE(current.contains(QStringLiteral("paths/processingTempRoot")));
    EXPECT_EQ(current.allKeys().size(), 3);
}

TEST_F(LegacySettingsMigrationTest, CarriesFormerSettingsOver)
{
    {
        QSettings former = formerSettings();
        former.setValue(QStringLiteral("units/system"), QStringLiteral("imperial"));
        former.setValue(QStringLiteral("gpu/primaryDeviceIndex"), 3);
        former.setValue(QStringLiteral("paths/processingTempRoot"), QStringLiteral("/data/old-work"));
        former.setValue(QStringLiteral("paths/knownProcessingTempRoots"),
                        QStringList{QStringLiteral("/data/a"), QString(), QStringLiteral("/data/old-work"),
                                    QStringLiteral("/data/a")});
        former.setValue(QStringLiteral("paths/cacheRoot"), formerCache);
        former.setValue(QStringLiteral("paths/recoveryRegistryRoot"), formerAppData);
        former.setValue(QStringLiteral("paths/globalLogPath"),
                        formerAppData + QStringLiteral("/Quendril/logs/global.log"));
        former.sync();
        QSettings current;
        current.setValue(QStringLiteral("gpu/primaryDeviceIndex"), 1);
        current.setValue(QStringLiteral("recovery/discoveryProcessingRoots"),
                         QStringList{QStringLiteral("/data/a"), QStringLiteral("/data/current")});
        current.setValue(QStringLiteral("modelStorage/discoveryRoots"),
                         QStringList{formerCache + QStringLiteral("/models")});
        current.sync();
    }

    ASSERT_TRUE(migrateLegacyApplicationSettings());

    QSettings current;
    EXPECT_EQ(current.value(QStringLiteral("units/system")).toString(), QStringLiteral("imperial"));
    EXPECT_EQ(current.value(QStringLiteral("gpu/primaryDeviceIndex")).toInt(), 1) << "the current value wins";
    EXPECT_EQ(current.value(QStringLiteral("recovery/discoveryProcessingRoots")).toStringList(),
              (QStringList{QStringLiteral("/data/a"), QStringLiteral("/data/current"), QStringLiteral("/data/old-work"),
                           formerAppData + QStringLiteral("/Quendril/tempProjects")}));
    EXPECT_EQ(current.value(QStringLiteral("modelStorage/discoveryRoots")).toStringList(),
              QStringList{formerCache + QStringLiteral("/models")});
    // A folder the user chose stays; former defaults become current defaults.
    EXPECT_EQ(current.value(QStringLiteral("paths/processingTempRoot")).toString(), QStringLiteral("/data/old-work"));
    EXPECT_EQ(current.value(QStringLiteral("paths/cacheRoot")).toString(), cache);
    EXPECT_EQ(current.value(QStringLiteral("paths/recoveryRegistryRoot")).toString(), appData);
    EXPECT_EQ(current.value(QStringLiteral("paths/globalLogPath")).toString(), appData + QStringLiteral("/logs/global.log"));
    EXPECT_TRUE(current.value(QStringLiteral("storage/legacyIdentityMigrated")).toBool());
}

TEST_F(LegacySettingsMigrationTest, FormerDefaultProcessingFolderAndCustomCacheFolder)
{
    {
        QSettings former = formerSettings();
        former.setValue(QStringLiteral("paths/processingTempRoot"),
                        formerAppData + QStringLiteral("/Quendril/tempProjects"));
        former.setValue(QStringLiteral("paths/cacheRoot"), QStringLiteral("/fast/cache"));
        former.sync();
    }
    ASSERT_TRUE(migrateLegacyApplicationSettings());

    QSettings current;
    const QString localData = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    EXPECT_EQ(current.value(QStringLiteral("paths/processingTempRoot")).toString(), localData + QStringLiteral("/work"));
    EXPECT_EQ(current.value(QStringLiteral("paths/cacheRoot")).toString(), QStringLiteral("/fast/cache"));
    EXPECT_EQ(current.value(QStringLiteral("recovery/discoveryProcessingRoots")).toStringList(),
              QStringList{formerAppData + QStringLiteral("/Quendril/tempProjects")});
    EXPECT_EQ(current.value(QStringLiteral("modelStorage/discoveryRoots")).toStringList(),
              (QStringList{QStringLiteral("/fast/cache/models"), formerCache + QStringLiteral("/models")}));
}

TEST_F(LegacySettingsMigrationTest, SecondStartOnlySetsTheIdentity)
{
    ASSERT_TRUE(migrateLegacyApplicationSettings());
    {
        QSettings former = formerSettings();
        former.setValue(QStringLiteral("units/system"), QStringLiteral("imperial"));
        former.sync();
    }
    QCoreApplication::setOrganizationName(QStringLiteral("Other"));
    QCoreApplication::setApplicationName(QStringLiteral("Other"));

    ASSERT_TRUE(migrateLegacyApplicationSettings());
    EXPECT_EQ(QCoreApplication::organizationName(), QStringLiteral("Kestrivan"));
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("Kestrivan3DGS"));
    QSettings current;
    EXPECT_FALSE(current.contains(QStringLiteral("units/system")));
}

TEST_F(LegacySettingsMigrationTest, UnreadableFormerSettingsWriteNothingAndRetryLater)
{
    const auto formerFile = configFolder() / "Quendril.conf";
    std::filesystem::remove(formerFile);
    std::filesystem::create_directories(formerFile); // reading it fails

    EXPECT_FALSE(migrateLegacyApplicationSettings());
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("Kestrivan3DGS"));
    {
        QSettings current;
        EXPECT_TRUE(current.allKeys().isEmpty());
    }

    std::filesystem::remove(formerFile);
    {
        QSettings former = formerSettings();
        former.setValue(QStringLiteral("units/system"), QStringLiteral("imperial"));
        former.sync();
    }
    ASSERT_TRUE(migrateLegacyApplicationSettings());
    QSettings current;
    EXPECT_EQ(current.value(QStringLiteral("units/system")).toString(), QStringLiteral("imperial"));
    EXPECT_TRUE(current.value(QStringLiteral("storage/legacyIdentityMigrated")).toBool());
}

TEST_F(LegacySettingsMigrationTest, UnreadableCurrentSettingsFail)
{
    {
        QSettings former = formerSettings();
        former.setValue(QStringLiteral("units/system"), QStringLiteral("imperial"));
        former.sync();
    }
    const auto currentFile = configFolder() / "Kestrivan3DGS.conf";
    std::filesystem::remove(currentFile);
    std::filesystem::create_directories(currentFile);

    EXPECT_FALSE(migrateLegacyApplicationSettings());
    EXPECT_TRUE(std::filesystem::is_directory(currentFile));
    std::filesystem::remove(currentFile);
}

} // namespace
