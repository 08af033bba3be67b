#include "gui/log_view_append_scope.h"

#include <QPlainTextEdit>
#include <QPoint>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

namespace kestrivan::gui {

LogViewAppendScope::LogViewAppendScope(QPlainTextEdit* view) : view_(view)
{
    if (view == nullptr) {
        return;
    }
    cursor_ = view->textCursor();
    anchor_ = cursor_;
    editCursor_ = QTextCursor(view->document());
    topCursor_ = view->cursorForPosition(QPoint(0, 0));

    const QScrollBar* bar = view->verticalScrollBar();
    lineOffset_ = bar->value() - topCursor_.block().firstLineNumber();
    atBottom_ = bar->value() == bar->maximum();

    // Text appended at the end must move none of the remembered positions.
    topCursor_.setKeepPositionOnInsert(true);
    anchor_.setPosition(cursor_.anchor());
    anchor_.setKeepPositionOnInsert(true);
    cursor_.setKeepPositionOnInsert(true);

    editCursor_.beginEditBlock();
}

LogViewAppendScope::~LogViewAppendScope()
{
    if (view_.isNull()) {
        return;
    }
    editCursor_.endEditBlock();

    const int position = cursor_.position();
    cursor_.setPosition(anchor_.position());
    cursor_.setPosition(position, QTextCursor::KeepAnchor);
    view_->setTextCursor(cursor_);

    QScrollBar* bar = view_->verticalScrollBar();
    if (atBottom_) {
        bar->setValue(bar->maximum());
    } else {
        bar->setValue(topCursor_.block().firstLineNumber() + lineOffset_);
    }
}

} // namespace kestrivan::gui
