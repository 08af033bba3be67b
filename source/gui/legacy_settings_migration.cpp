#include "gui/legacy_settings_migration.h"

#include <QCoreApplication>
#include <QDir>
#include <QSet>
#include <QSettings>
#include <QStringList>

namespace kestrivan::gui {
namespace {

const QString kOrganisationName = QStringLiteral("Kestrivan");
const QString kApplicationName = QStringLiteral("Kestrivan3DGS");
const QString kLegacyApplicationName = QStringLiteral("Quendril");
const QString kMigratedKey = QStringLiteral("storage/legacyIdentityMigrated");

QStringList withoutEmptiesAndDuplicates(const QStringList& entries)
{
    QStringList result;
    QSet<QString> seen;
    for (const QString& entry : entries) {
        if (!entry.isEmpty() && !seen.contains(entry)) {
            seen.insert(entry);
            result.append(entry);
        }
    }
    return result;
}

} // namespace

QString legacyStandardLocation(QStandardPaths::StandardLocation location)
{
    const QString current = QDir::fromNativeSeparators(QStandardPaths::writableLocation(location));
    QStringList parts = current.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    const qsizetype at = parts.lastIndexOf(QCoreApplication::applicationName());
    if (at < 0) {
        return current;
    }
    parts[at] = kLegacyApplicationName;
    return parts.join(QLatin1Char('/'));
}

void replaceSettingIfEqual(QSettings& settings, const QString& key, const QString& formerValue,
                           const QString& newValue)
{
    // An absent key must stay absent, even when the former text is empty.
    if (settings.contains(key) && settings.value(key).toString() == formerValue) {
        settings.setValue(key, newValue);
    }
}

bool migrateLegacyApplicationSettings()
{
    QCoreApplication::setOrganizationName(kOrganisationName);
    QCoreApplication::setApplicationName(kApplicationName);

    QSettings current;
    const bool migrated = current.value(kMigratedKey, false).toBool();
    if (current.status() != QSettings::NoError) {
        return false;
    }
    if (migrated) {
        return true;
    }

    QSettings former(QSettings::UserScope, kOrganisationName, kLegacyApplicationName);
    const QStringList formerKeys = former.allKeys();
    if (former.status() != QSettings::NoError) {
        return false;
    }

    // Settings the user already has under the new identity win.
    for (const QString& key : formerKeys) {
        if (!current.contains(key)) {
            current.setValue(key, former.value(key));
        }
    }

    const QString formerAppData = legacyStandardLocation(QStandardPaths::AppDataLocation);
    const QString formerCache = legacyStandardLocation(QStandardPaths::CacheLocation);
    const QString formerDefaultProcessingRoot = formerAppData + QStringLiteral("/Quendril/tempProjects");

    const QString formerProcessingRoot =
        former.value(QStringLiteral("paths/processingTempRoot"), formerDefaultProcessingRoot).toString();
    QStringList processingRoots = current.value(QStringLiteral("recovery/discoveryProcessingRoots")).toStringList();
    processingRoots += former.value(QStringLiteral("paths/knownProcessingTempRoots")).toStringList();
    processingRoots.append(formerProcessingRoot);
    processingRoots.append(formerDefaultProcessingRoot);
    current.setValue(QStringLiteral("recovery/discoveryProcessingRoots"), withoutEmptiesAndDuplicates(processingRoots));

    QStringList modelRoots = current.value(QStringLiteral("modelStorage/discoveryRoots")).toStringList();
    modelRoots.append(former.value(QStringLiteral("paths/cacheRoot"), formerCache).toString() + QStringLiteral("/models"));
    modelRoots.append(formerCache + QStringLiteral("/models"));
    current.setValue(QStringLiteral("modelStorage/discoveryRoots"), withoutEmptiesAndDuplicates(modelRoots));

    // Former default folders (possibly just copied above) become the current
    // defaults; folders the user chose stay.
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString appLocalData = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    replaceSettingIfEqual(current, QStringLiteral("paths/processingTempRoot"), formerDefaultProcessingRoot,
                          appLocalData + QStringLiteral("/work"));
    replaceSettingIfEqual(current, QStringLiteral("paths/recoveryRegistryRoot"), formerAppData, appData);
    replaceSettingIfEqual(current, QStringLiteral("paths/cacheRoot"), formerCache, cache);
    replaceSettingIfEqual(current, QStringLiteral("paths/globalLogPath"),
                          formerAppData + QStringLiteral("/Quendril/logs/global.log"),
                          appData + QStringLiteral("/logs/global.log"));

    current.setValue(kMigratedKey, true);
    current.sync();
    return current.status() == QSettings::NoError && former.status() == QSettings::NoError;
}

} // namespace kestrivan::gui
