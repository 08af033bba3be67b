#include "gui/critical_message_box.h"

#include "gui/app_theme.h"

#include <QMessageBox>
#include <QPushButton>

namespace kestrivan::gui {

void showCriticalMessageBox(QWidget* parent, const QString& title, const QString& text,
                            const QString& dialogObjectName, const QString& okObjectName)
{
    QMessageBox box(parent);
    box.setObjectName(dialogObjectName);
    box.setStyleSheet(dialogStyleSheet());
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(title);
    box.setText(text);
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    ok->setObjectName(okObjectName);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

} // namespace kestrivan::gui
