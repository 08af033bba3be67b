#include "gui/app_file_dialog.h"

#include "gui/app_theme.h"

#include <QColor>
#include <QList>
#include <QPalette>
#include <QWidget>

namespace kestrivan::gui {
namespace {

QColor themeColour(const char* placeholder)
{
    return QColor::fromString(applyThemePalette(QString::fromLatin1(placeholder)));
}

// The dialog style sheet does not reach every part of the file dialog (views,
// side bar, editors), so the palette carries the same dark colours.
QPalette darkFileDialogPalette(QPalette palette)
{
    palette.setColor(QPalette::Window, themeColour("@panel-bg"));
    palette.setColor(QPalette::WindowText, themeColour("@text-primary"));
    palette.setColor(QPalette::Base, themeColour("@input-bg"));
    palette.setColor(QPalette::AlternateBase, themeColour("@secondary-bg"));
    palette.setColor(QPalette::Text, themeColour("@text-primary"));
    palette.setColor(QPalette::PlaceholderText, themeColour("@text-muted-dark"));
    palette.setColor(QPalette::Button, themeColour("@control-bg"));
    palette.setColor(QPalette::ButtonText, themeColour("@text-bright"));
    palette.setColor(QPalette::BrightText, themeColour("@white"));
    palette.setColor(QPalette::Highlight, themeColour("@selection-blue"));
    palette.setColor(QPalette::HighlightedText, themeColour("@white"));
    palette.setColor(QPalette::ToolTipBase, themeColour("@toolbar-bg"));
    palette.setColor(QPalette::ToolTipText, themeColour("@text-primary"));
    palette.setColor(QPalette::Light, themeColour("@control-border"));
    palette.setColor(QPalette::Midlight, themeColour("@panel-border"));
    palette.setColor(QPalette::Mid, themeColour("@border-muted"));
    palette.setColor(QPalette::Dark, themeColour("@app-bg"));
    palette.setColor(QPalette::Shadow, themeColour("@app-bg"));
    palette.setColor(QPalette::Link, themeColour("@primary-blue-border"));
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, themeColour("@disabled-text"));
    }
    return palette;
}

} // namespace

AppFileDialog::AppFileDialog(QWidget* parent, const QString& caption, const QString& directory,
                             const QString& filter)
    : QFileDialog(parent, caption, directory, filter)
{
    // Set before anything is shown: the native dialog would ignore the theme.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setObjectName(QStringLiteral("appFileDialog"));
    setStyleSheet(dialogStyleSheet());
    // Under a style sheet, children no longer inherit the dialog's palette,
    // so the views, side bar and editors get it each.
    const QPalette dark = darkFileDialogPalette(palette());
    setPalette(dark);
    const QList<QWidget*> children = findChildren<QWidget*>();
    for (QWidget* child : children) {
        child->setPalette(dark);
    }
}

} // namespace kestrivan::gui
