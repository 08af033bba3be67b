#include "gui/log_view_append_scope.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <memory>

namespace kestrivan::gui {
namespace {

// A shown, small log view holding `lines` numbered lines; long enough to
// scroll.
class LogViewAppendScopeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view_ = std::make_unique<QPlainTextEdit>();
        view_->setReadOnly(true);
        view_->setLineWrapMode(QPlainTextEdit::NoWrap);
        view_->resize(300, 120);
        view_->show();
        for (int i = 0; i < 200; ++i) {
            append(QStringLiteral("line %1").arg(i));
        }
        QApplication::processEvents();
    }

    void append(const QString& text)
    {
        QTextCursor cursor(view_->document());
        cursor.movePosition(QTextCursor::End);
        if (!view_->document()->isEmpty()) {
            cursor.insertBlock();
        }
        cursor.insertText(text);
    }

    void appendInScope(int count)
    {
        LogViewAppendScope scope(view_.get());
        for (int i = 0; i < count; ++i) {
            append(QStringLiteral("new %1").arg(i));
        }
    }

    QScrollBar* bar() const { return view_->verticalScrollBar(); }
    QString firstVisibleLine() const { return view_->cursorForPosition(QPoint(0, 0)).block().text(); }

    std::unique_ptr<QPlainTextEdit> view_;
};

TEST_F(LogViewAppendScopeTest, ViewAtBottomFollowsNewLines)
{
    bar()->setValue(bar()->maximum());
    const int before = bar()->maximum();
    appendInScope(50);
    EXPECT_GT(bar()->maximum(), before);
    EXPECT_EQ(bar()->value(), bar()->maximum());
    EXPECT_EQ(view_->cursorForPosition(QPoint(0, view_->viewport()->height() - 12)).block().text(),
              QStringLiteral("new 49"));
}

TEST_F(LogViewAppendScopeTest, ScrolledUpViewKeepsFirstVisibleLineAndSelection)
{
    bar()->setValue(40);
    const QString top = firstVisibleLine();
    ASSERT_EQ(top, QStringLiteral("line 40"));
    QTextCursor selection(view_->document());
    selection.setPosition(view_->document()->findBlockByNumber(42).position() + 1);
    selection.setPosition(view_->document()->findBlockByNumber(44).position() + 3, QTextCursor::KeepAnchor);
    view_->setTextCursor(selection);
    const QString selected = view_->textCursor().selectedText();
    bar()->setValue(40); // setting the cursor may have scrolled

    appendInScope(50);

    EXPECT_EQ(bar()->value(), 40);
    EXPECT_EQ(firstVisibleLine(), top);
    EXPECT_EQ(view_->textCursor().selectedText(), selected);
    EXPECT_EQ(view_->textCursor().anchor(), selection.anchor());
}

TEST_F(LogViewAppendScopeTest, CursorAtEndStaysBeforeAppendedText)
{
    QTextCursor atEnd(view_->document());
    atEnd.movePosition(QTextCursor::End);
    view_->setTextCursor(atEnd);
    const int endBefore = atEnd.position();
    bar()->setValue(10);
    appendInScope(3);
    EXPECT_EQ(view_->textCursor().position(), endBefore);
    EXPECT_FALSE(view_->textCursor().hasSelection());
}

TEST_F(LogViewAppendScopeTest, KeptLineSurvivesLinesFallingOffTheTop)
{
    view_->setMaximumBlockCount(210);
    bar()->setValue(100);
    appendInScope(20); // 10 lines fall off the top
    EXPECT_EQ(view_->document()->blockCount(), 210);
    EXPECT_EQ(firstVisibleLine(), QStringLiteral("line 100"));
}

TEST_F(LogViewAppendScopeTest, AppendsOfOneScopeAreOneUndoStep)
{
    view_->document()->setUndoRedoEnabled(true);
    view_->document()->clearUndoRedoStacks();
    const QString before = view_->toPlainText();
    appendInScope(5);
    view_->document()->undo();
    EXPECT_EQ(view_->toPlainText(), before);
}

TEST_F(LogViewAppendScopeTest, DestroyedViewMakesClosingDoNothing)
{
    auto scope = std::make_unique<LogViewAppendScope>(view_.get());
    append(QStringLiteral("last"));
    view_.reset();
    scope.reset(); // must not touch the destroyed view
    LogViewAppendScope nullScope(nullptr);
    SUCCEED();
}

} // namespace
} // namespace kestrivan::gui
