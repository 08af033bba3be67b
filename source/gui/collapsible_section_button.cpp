#include "gui/collapsible_section_button.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSizePolicy>
#include <QToolButton>

namespace kestrivan::gui {
namespace {

const QString kLastExportDirectoryKey = QStringLiteral("logPanel/lastExportDirectory");

} // namespace

void configureCollapsibleSectionButton(QToolButton* button, const QString& text, const char* objectName)
{
    if (objectName != nullptr) {
        button->setObjectName(QString::fromUtf8(objectName));
    }
    button->setText(text);
    button->setCheckable(true);
    button->setChecked(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setArrowType(Qt::DownArrow);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void syncCollapsibleSectionButton(QToolButton* button, bool collapsed)
{
    const bool wasBlocked = button->blockSignals(true);
    button->setChecked(!collapsed);
    button->setArrowType(collapsed ? Qt::RightArrow : Qt::DownArrow);
    button->blockSignals(wasBlocked);
}

void rememberLogExportDirectory(const QString& savedFilePath, QSettings& settings)
{
    if (savedFilePath.isEmpty()) {
        return;
    }
    settings.setValue(kLastExportDirectoryKey, QFileInfo(savedFilePath).absoluteDir().absolutePath());
    settings.sync();
}

QString defaultLogExportFileName(const QDateTime& when)
{
    return QStringLiteral("kestrivan_logs_%1.log").arg(when.toString(QStringLiteral("yyddMM_HH-mm-ss")));
}

QString suggestedLogExportPath(const QDateTime& when, QSettings& settings)
{
    QString folder = settings.value(kLastExportDirectoryKey).toString();
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        folder = QDir::currentPath();
    }
    return QDir(folder).absoluteFilePath(defaultLogExportFileName(when));
}

} // namespace kestrivan::gui
