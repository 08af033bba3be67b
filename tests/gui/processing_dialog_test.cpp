#include "gui/processing_dialog.h"

#include "gui/app_theme.h"
#include "gui/log_panel.h"
#include "gui/processing_step.h"
#include "gui/tooltip_help_button.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTextDocument>
#include <QToolTip>

#include <gtest/gtest.h>

#include <memory>

namespace kestrivan::gui {
namespace {

QString taskLog(const ProcessingDialog& dialog)
{
    return dialog.taskLogView()->toPlainText();
}

TEST(ProcessingDialogTest, IsItsOwnClassWithTheProcessingLook)
{
    ProcessingDialog dialog(QString(), nullptr);
    EXPECT_EQ(dialog.metaObject(), &ProcessingDialog::staticMetaObject);
    EXPECT_STREQ(ProcessingDialog::staticMetaObject.className(), "kestrivan::gui::ProcessingDialog");
    EXPECT_EQ(ProcessingDialog::staticMetaObject.superClass(), &QDialog::staticMetaObject);
    EXPECT_EQ(dialog.property("role").toString(), QStringLiteral("processingDialog"));
    EXPECT_EQ(dialog.objectName(), QStringLiteral("kestrivan.processing_dialog"));
    EXPECT_EQ(dialog.styleSheet(), processingDialogStyleSheet());
    EXPECT_TRUE(dialog.isModal());
    ASSERT_NE(dialog.taskLogView(), nullptr);
    EXPECT_EQ(dialog.taskLogView()->parent(), &dialog);
    EXPECT_TRUE(dialog.taskLogView()->isReadOnly());
    EXPECT_EQ(dialog.taskLogView()->maximumBlockCount(), 10000);
}

TEST(ProcessingDialogTest, TaskLogStartsWithTheInitialLog)
{
    EXPECT_EQ(taskLog(ProcessingDialog(QString(), nullptr)), QStringLiteral("Processing task started."));
    EXPECT_EQ(taskLog(ProcessingDialog(QStringLiteral("earlier\nlines"), nullptr)),
              QStringLiteral("earlier\nlines"));
}

TEST(ProcessingDialogTest, AppendTaskLogRewordsShowsAndEmits)
{
    ProcessingDialog dialog(QStringLiteral("start"), nullptr);
    QSignalSpy spy(&dialog, &ProcessingDialog::taskLogMessage);
    dialog.appendTaskLog(QStringLiteral("Matching with Hamming distance"));
    dialog.appendTaskLog(QStringLiteral("Ceres Solver iteration 4"));
    EXPECT_EQ(taskLog(dialog), QStringLiteral("start\nMatching with Descriptor Distance distance"));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("Matching with Descriptor Distance distance"));
}

TEST(ProcessingDialogTest, MirroredLinesAreRewordedButNotForwarded)
{
    ProcessingDialog dialog(QStringLiteral("start"), nullptr);
    dialog.taskLogView()->clear();
    QSignalSpy spy(&dialog, &ProcessingDialog::taskLogMessage);
    dialog.appendMirroredTaskLog(QStringLiteral("ggml runtime ready"));
    dialog.appendMirroredTaskLog(QStringLiteral("CERES done"));
    dialog.appendMirroredTaskLog(QStringLiteral("second"));
    EXPECT_EQ(taskLog(dialog), QStringLiteral("Inference Runtime runtime ready\nsecond"));
    EXPECT_EQ(spy.count(), 0);
}

TEST(ProcessingDialogTest, CapturedLinesSkipOnlyTheAttachedDeliveringPanel)
{
    struct Case {
        const char* name;
        bool attach;
        bool deliverFromAttached;
        bool destroyAttached;
        bool shown;
    };
    const Case cases[] = {
        {"not attached", false, true, false, true},
        {"attached, same panel", true, true, false, false},
        {"attached, other panel", true, false, false, true},
        {"attached panel destroyed", true, true, true, true},
    };
    for (const Case& c : cases) {
        ProcessingDialog dialog(QStringLiteral("start"), nullptr);
        auto attached = std::make_unique<LogPanel>();
        LogPanel other;
        if (c.attach) {
            dialog.attachLogPanel(attached.get());
        }
        const QObject* deliverer = c.deliverFromAttached ? static_cast<QObject*>(attached.get()) : &other;
        if (c.destroyAttached) {
            attached.reset();
        }
        dialog.mirrorCapturedMessage(deliverer, QStringLiteral("2026-02-03 14:05:09 captured"));
        EXPECT_EQ(taskLog(dialog).endsWith(QStringLiteral("captured")), c.shown) << c.name;
    }
}

TEST(ProcessingDialogTest, AttachedPanelAndDialogExchangeLinesOnce)
{
    LogPanel panel;
    ProcessingDialog dialog(QStringLiteral("start"), nullptr);
    dialog.attachLogPanel(&panel);

    // Panel line: mirrored into the dialog.
    panel.appendMessage(QStringLiteral("from panel"));
    // Dialog line: shown in the dialog, forwarded to the panel with the
    // dialog as origin, and not echoed back.
    QObject::connect(&panel, &LogPanel::messageAppended, &panel,
                     [&dialog](const QString&, bool, const QObject* origin, bool) {
                         EXPECT_EQ(origin, &dialog);
                     },
                     Qt::SingleShotConnection);
    dialog.appendTaskLog(QStringLiteral("from dialog"));

    const QStringList dialogLines = taskLog(dialog).split(QLatin1Char('\n'));
    ASSERT_EQ(dialogLines.size(), 3);
    EXPECT_TRUE(dialogLines[1].endsWith(QStringLiteral(" from panel")));
    EXPECT_EQ(dialogLines[2], QStringLiteral("from dialog"));
    const QStringList panelLines = panel.plainText().split(QLatin1Char('\n'));
    ASSERT_EQ(panelLines.size(), 2);
    EXPECT_TRUE(panelLines[1].endsWith(QStringLiteral(" from dialog")));
}

TEST(ProcessingDialogTest, AttachingAnotherPanelDropsTheFirst)
{
    LogPanel first;
    LogPanel second;
    ProcessingDialog dialog(QStringLiteral("start"), nullptr);
    dialog.attachLogPanel(&first);
    dialog.attachLogPanel(&second);

    first.appendMessage(QStringLiteral("ignored"));
    second.appendMessage(QStringLiteral("mirrored"));
    dialog.appendTaskLog(QStringLiteral("task"));

    EXPECT_FALSE(taskLog(dialog).contains(QStringLiteral("ignored")));
    EXPECT_TRUE(taskLog(dialog).contains(QStringLiteral("mirrored")));
    EXPECT_FALSE(first.plainText().contains(QStringLiteral("task")));
    EXPECT_TRUE(second.plainText().endsWith(QStringLiteral(" task")));
    // A captured line delivered by the first panel is no longer skipped.
    dialog.mirrorCapturedMessage(&first, QStringLiteral("via first"));
    EXPECT_TRUE(taskLog(dialog).endsWith(QStringLiteral("via first")));
}

TEST(ProcessingStepTest, Labels)
{
    const std::pair<int, const char*> cases[] = {
        {0, "Align Cameras"}, {1, "Build Point Cloud"}, {2, "Train Splats"},
        {3, "Import photos/videos"}, {4, "Unknown"}, {-1, "Unknown"},
    };
    for (const auto& [value, label] : cases) {
        EXPECT_EQ(processingStepLabel(static_cast<ProcessingStep>(value)), QString::fromLatin1(label)) << value;
    }
    EXPECT_EQ(static_cast<int>(ProcessingStep::AlignCameras), 0);
    EXPECT_EQ(static_cast<int>(ProcessingStep::ImportMedia), 3);
}

// A shown help button beside a label.
class TooltipHelpButtonTest : public ::testing::Test {
protected:
    TooltipHelpButtonTest()
    {
        auto* layout = new QHBoxLayout(&host_);
        other_ = new QLabel(QStringLiteral("Setting"), &host_);
        button_ = new TooltipHelpButton(QStringLiteral("Setting help"), &host_);
        layout->addWidget(other_);
        layout->addWidget(button_);
        host_.show();
        QApplication::processEvents();
    }
    ~TooltipHelpButtonTest() override
    {
        QToolTip::hideText();
        toolTipGoesAway();
    }

    void enter()
    {
        const QPointF local(4, 4);
        QEnterEvent event(local, local, button_->mapToGlobal(local));
        QApplication::sendEvent(button_, &event);
    }
    void leave()
    {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(button_, &event);
    }

    // Qt hides a tool tip after a short fade-out delay.
    static bool toolTipGoesAway()
    {
        QElapsedTimer clock;
        clock.start();
        while (QToolTip::isVisible() && clock.elapsed() < 120000) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return !QToolTip::isVisible();
    }

    QWidget host_;
    QLabel* other_ = nullptr;
    TooltipHelpButton* button_ = nullptr;
};

TEST_F(TooltipHelpButtonTest, ConstantLook)
{
    EXPECT_EQ(button_->text(), QStringLiteral("?"));
    EXPECT_EQ(button_->accessibleName(), QStringLiteral("Setting help"));
    EXPECT_EQ(button_->property("role").toString(), QStringLiteral("tooltipHelpButton"));
    EXPECT_EQ(button_->property("immediateToolTip").toBool(), true);
    EXPECT_EQ(button_->minimumSize(), QSize(16, 16));
    EXPECT_EQ(button_->maximumSize(), QSize(16, 16));
    EXPECT_TRUE(button_->autoRaise());
    EXPECT_EQ(button_->cursor().shape(), Qt::WhatsThisCursor);
    EXPECT_TRUE(button_->toolTip().isEmpty());
}

TEST_F(TooltipHelpButtonTest, ToolTipShowsAtOnceAndLeavesWithThePointer)
{
    enter();
    EXPECT_FALSE(QToolTip::isVisible()); // nothing to show yet

    button_->setToolTip(QStringLiteral("Uses the primary GPU"));
    enter();
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Uses the primary GPU"));

    button_->setToolTip(QStringLiteral("changed meanwhile"));
    leave();
    EXPECT_TRUE(toolTipGoesAway());
}

TEST_F(TooltipHelpButtonTest, HidingLeavesAnotherWidgetsToolTipAlone)
{
    button_->setToolTip(QStringLiteral("help"));
    enter();
    QToolTip::showText(other_->mapToGlobal(QPoint(2, 2)), QStringLiteral("other tip"), other_);
    // Qt itself closes tips on pointer events; the button's own rule is the
    // text comparison, exercised directly.
    button_->hideImmediateToolTip();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 500) { // longer than the fade-out delay
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), QStringLiteral("other tip"));
}

TEST_F(TooltipHelpButtonTest, HidingTheButtonRemovesItsToolTip)
{
    button_->setToolTip(QStringLiteral("help"));
    enter();
    ASSERT_TRUE(QToolTip::isVisible());
    host_.hide();
    EXPECT_TRUE(toolTipGoesAway());
}

} // namespace
} // namespace kestrivan::gui
