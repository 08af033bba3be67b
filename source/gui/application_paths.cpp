#include "gui/application_paths.h"

#include <QSettings>
#include <QStandardPaths>
#include <QString>

namespace kestrivan::gui {
namespace {

std::filesystem::path pathFromSetting(const QSettings& settings, const QString& key, const QString& defaultValue)
{
    return std::filesystem::path(settings.value(key, defaultValue).toString().toStdString());
}

} // namespace

ApplicationPaths readApplicationPaths()
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("paths"));

    ApplicationPaths paths;
    paths.processingTempRoot =
        pathFromSetting(settings, QStringLiteral("processingTempRoot"),
                        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/work"));
    // The settings hold the folder the user chose; the program works one
    // level deeper so that it never fills the chosen folder itself.
    paths.recoveryRoot = pathFromSetting(settings, QStringLiteral("recoveryRegistryRoot"),
                                         QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)) /
                         "recovery";
    paths.projectCacheRoot = pathFromSetting(settings, QStringLiteral("cacheRoot"),
                                             QStandardPaths::writableLocation(QStandardPaths::CacheLocation)) /
                             "project-cache";

    settings.endGroup();
    return paths;
}

} // namespace kestrivan::gui
