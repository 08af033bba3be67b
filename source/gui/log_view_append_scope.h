#pragma once

#include <QPointer>
#include <QTextCursor>

#include <cstdint>

class QPlainTextEdit;

namespace kestrivan::gui {

// Edit scope for appending lines to a log view. While it is open the user's
// selection and the first visible line stay where they are; a view that was
// scrolled to the bottom follows the new end instead. All edits made while it
// is open form one edit block (one layout update, one undo step).
//
// Owners append with their own cursor at the end of the document. Closing
// does nothing when the view has been destroyed meanwhile.
class LogViewAppendScope {
public:
    explicit LogViewAppendScope(QPlainTextEdit* view);
    ~LogViewAppendScope();

    LogViewAppendScope(const LogViewAppendScope&) = delete;
    LogViewAppendScope& operator=(const LogViewAppendScope&) = delete;

private:
    QPointer<QPlainTextEdit> view_;
    QTextCursor cursor_;
    QTextCursor anchor_;
    QTextCursor editCursor_;
    QTextCursor topCursor_;
    std::int32_t lineOffset_ = 0;
    bool atBottom_ = false;
};

} // namespace kestrivan::gui
