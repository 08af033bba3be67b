#include "gui/project_dialog_folder.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace kestrivan::gui {

QString projectDialogStartDirectory()
{
    const QString stored = QSettings().value(QString::fromLatin1(kLastProjectDialogDirectoryKey)).toString();
    if (!stored.isEmpty() && QFileInfo(stored).isDir()) {
        return stored;
    }
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir()) {
        return documents;
    }
    return QDir::homePath();
}

void rememberProjectDialogDirectory(const QString& projectFilePath)
{
    const QString folder = QFileInfo(QFileInfo(projectFilePath).absoluteFilePath()).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        return;
    }
    QSettings settings;
    settings.setValue(QString::fromLatin1(kLastProjectDialogDirectoryKey), folder);
    settings.sync();
}

}  // namespace kestrivan::gui
