#pragma once

#include <QFileDialog>
#include <QString>

namespace kestrivan::gui {

// The application's styled file dialog: always Qt's own (non-native) dialog,
// in the dark palette and the dialog style sheet, named "appFileDialog".
// Callers use the ordinary QFileDialog operations on it.
class AppFileDialog : public QFileDialog {
    Q_OBJECT

public:
    AppFileDialog(QWidget* parent, const QString& caption, const QString& directory, const QString& filter);
};

} // namespace kestrivan::gui
