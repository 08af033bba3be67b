#pragma once

#include <QString>

class QDateTime;
class QSettings;
class QToolButton;

namespace kestrivan::gui {

// Gives a collapsible panel's header button its look: checkable and checked,
// text beside a down arrow (an expanded section). `objectName` may be null.
void configureCollapsibleSectionButton(QToolButton* button, const QString& text, const char* objectName);

// Shows `collapsed` on the button (unchecked with a right arrow, or checked
// with a down arrow) without emitting its signals, so a panel's own setter
// does not feed back into its toggled handler.
void syncCollapsibleSectionButton(QToolButton* button, bool collapsed);

// Remembers the folder of a saved log under "logPanel/lastExportDirectory".
void rememberLogExportDirectory(const QString& savedFilePath, QSettings& settings);

// "kestrivan_logs_yyddMM_HH-mm-ss.log" for the given time.
QString defaultLogExportFileName(const QDateTime& when);

// The default file name inside the last export folder, or inside the current
// working folder when none is remembered or it no longer exists.
QString suggestedLogExportPath(const QDateTime& when, QSettings& settings);

} // namespace kestrivan::gui
