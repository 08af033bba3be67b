#pragma once

#include <QString>
#include <QToolButton>

namespace kestrivan::gui {

// Small round "?" button placed beside labels. Its tool tip (set by the
// caller) appears at once when the pointer enters, to the button's right,
// and goes away when the pointer leaves or the button is hidden.
class TooltipHelpButton : public QToolButton {
    Q_OBJECT

public:
    TooltipHelpButton(const QString& accessibleName, QWidget* parent = nullptr);

    // Hides the tool tip this button showed, if it is still the one on
    // screen, and forgets it.
    void hideImmediateToolTip();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // The text this button last showed itself; null when none.
    QString shownToolTip_;
};

} // namespace kestrivan::gui
