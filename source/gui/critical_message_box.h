#pragma once

#include <QString>

class QWidget;

namespace kestrivan::gui {

// The window's modal critical box with one default "OK" button. The box and
// the button carry the given object names so that tests and tools can find
// them.
void showCriticalMessageBox(QWidget* parent, const QString& title, const QString& text,
                            const QString& dialogObjectName = QStringLiteral("kestrivan.error.dialog"),
                            const QString& okObjectName = QStringLiteral("kestrivan.error.ok"));

} // namespace kestrivan::gui
