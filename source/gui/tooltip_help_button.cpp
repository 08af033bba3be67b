#include "gui/tooltip_help_button.h"

#include <QCursor>
#include <QPoint>
#include <QToolTip>

namespace kestrivan::gui {

TooltipHelpButton::TooltipHelpButton(const QString& accessibleName, QWidget* parent) : QToolButton(parent)
{
    setText(QStringLiteral("?"));
    setAccessibleName(accessibleName);
    setProperty("role", QStringLiteral("tooltipHelpButton"));
    setProperty("immediateToolTip", true);
    setFixedSize(16, 16);
    setAutoRaise(true);
    setCursor(Qt::WhatsThisCursor);
}

void TooltipHelpButton::hideImmediateToolTip()
{
    // The stored copy is compared, not the current tool tip: the caller may
    // have changed the text while it was on screen.
    if (QToolTip::isVisible() && QToolTip::text() == shownToolTip_) {
        QToolTip::showText(QPoint(), QString(), nullptr);
    }
    if (!shownToolTip_.isNull()) {
        shownToolTip_ = QString();
    }
}

void TooltipHelpButton::enterEvent(QEnterEvent* event)
{
    QToolButton::enterEvent(event);
    if (toolTip().isEmpty()) {
        return;
    }
    shownToolTip_ = toolTip();
    QToolTip::showText(mapToGlobal(QPoint(width() + 4, height() / 2)), shownToolTip_, this);
}

void TooltipHelpButton::leaveEvent(QEvent* event)
{
    hideImmediateToolTip();
    QToolButton::leaveEvent(event);
}

void TooltipHelpButton::hideEvent(QHideEvent* event)
{
    hideImmediateToolTip();
    QWidget::hideEvent(event);
}

} // namespace kestrivan::gui
