#include "gui/processing_dialog.h"

#include "gui/viewer_task_gate.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QTest>
#include <QToolButton>
#include <QScreen>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace kestrivan::gui {
namespace {

using Substep = ProcessingSubstep;

std::vector<std::pair<Substep, int>> rowsOf(const ProcessingDialog::Stage* stage)
{
    std::vector<std::pair<Substep, int>> rows;
    for (const auto* row : stage->substeps) {
        rows.emplace_back(row->substep, row->weight);
    }
    return rows;
}

QString labelText(const QWidget& dialog, const char* name)
{
    const auto* label = dialog.findChild<QLabel*>(QString::fromUtf8(name));
    return label != nullptr ? label->text() : QStringLiteral("<missing>");
}

QPushButton* button(const QWidget& dialog, const char* name)
{
    return dialog.findChild<QPushButton*>(QString::fromUtf8(name));
}

// Runs the zero-delay plan start.
void startPlan() { QCoreApplication::processEvents(); }

TEST(ProcessingDialogPlan, StageRowsAndWeights)
{
    using Rows = std::vector<std::pair<Substep, int>>;
    struct Case {
        ProcessingPlanOptions options;
        Rows alignment;
    };
    const std::vector<Case> cases{
        {{}, Rows{{Substep::TagDetection, 20}, {Substep::KeypointDetection, 20}, {Substep::BasicMatching, 5},
                  {Substep::CoarseMatching, 5}, {Substep::FineMatching, 15}, {Substep::CameraAlignment, 35}}},
        {{true, false, false},
         Rows{{Substep::VideoFrameExtraction, 10}, {Substep::TagDetection, 18}, {Substep::KeypointDetection, 18},
              {Substep::BasicMatching, 4}, {Substep::CoarseMatching, 4}, {Substep::FineMatching, 13},
              {Substep::CameraAlignment, 33}}},
        {{true, true, true},
         Rows{{Substep::PeopleModelDownload, 10}, {Substep::VideoFrameExtraction, 10}, {Substep::TagDetection, 14},
              {Substep::PeopleMasking, 10}, {Substep::KeypointDetection, 14}, {Substep::BasicMatching, 3},
              {Substep::CoarseMatching, 3}, {Substep::FineMatching, 10}, {Substep::CameraAlignment, 26}}},
    };
    for (const Case& item : cases) {
        ProcessingDialog dialog({ProcessingStep::ImportMedia, ProcessingStep::AlignCameras}, QString(), nullptr,
                                item.options);
        ASSERT_EQ(dialog.stages().size(), 2);
        EXPECT_EQ(rowsOf(dialog.stages()[0]), (Rows{{Substep::FileDiscovery, 34},
                                                    {Substep::CameraGroupConstruction, 33},
                                                    {Substep::FisheyeDetection, 33}}));
        EXPECT_EQ(rowsOf(dialog.stages()[1]), item.alignment);
        EXPECT_EQ(dialog.substepPlanOrdinal(dialog.stages()[1]->substeps.front()->substep), 3);
    }
    ProcessingDialog unknown({static_cast<ProcessingStep>(7)}, QString(), nullptr);
    EXPECT_TRUE(unknown.stages().front()->substeps.isEmpty());
    EXPECT_EQ(labelText(unknown, "kestrivan.processing.stage.7.title"), "Unknown");
}

TEST(ProcessingDialogPlan, DurationsBytesAndStatistics)
{
    const std::vector<std::pair<qint64, QString>> durations{
        {-5, "0s"}, {0, "0s"}, {1000, "1s"}, {59999, "59s"}, {60000, "1m 0s"}, {3599999, "59m 59s"},
        {3600000, "1h 0m 0s"}, {3661000, "1h 1m 1s"}};
    for (const auto& [ms, text] : durations) {
        EXPECT_EQ(formatDuration(ms), text) << ms;
    }
    EXPECT_EQ(formatBytes(0), "0 MB");
    EXPECT_EQ(formatBytes(1073741823), "1024 MB");
    EXPECT_EQ(formatBytes(1610612736), "1.5 GB");

    ProcessingResourceStatistics mine;
    mine.gpus.append({"gpu", 5, 10, 4, true});
    ProcessingResourceStatistics other;
    other.peakRamBytes = 7;
    other.gpus.append({"gpu", 3, 12, 0, false});
    other.gpus.append({"second", 1, 2, 1, true});
    mine.merge(other);
    EXPECT_EQ(mine.peakRamBytes, 7u);
    ASSERT_EQ(mine.gpus.size(), 2);
    EXPECT_EQ(mine.gpus[0].peakUsageBytes, 5u);
    EXPECT_EQ(mine.gpus[0].totalBytes, 12u);
    EXPECT_EQ(mine.gpus[0].lowestFreeBytes, 4u);
}

TEST(ProcessingDialogPlan, RunsStepsFollowsSubstepsAndEnds)
{
    ProcessingDialog dialog({ProcessingStep::ImportMedia, ProcessingStep::TrainSplats}, QString(), nullptr);
    QSignalSpy started(&dialog, &ProcessingDialog::processingStepStarted);
    QSignalSpy completed(&dialog, &ProcessingDialog::processingStepCompleted);
    startPlan();
    ASSERT_EQ(started.count(), 1);
    EXPECT_EQ(started.at(0).at(0).value<ProcessingStep>(), ProcessingStep::ImportMedia);
    EXPECT_EQ(labelText(dialog, "kestrivan.processing.current_stage"),
              QStringLiteral("Step 1 of 2 \u00B7 Import photos/videos"));

    const auto* stage = dialog.stages()[0];
    dialog.updateSubstepProgress(Substep::FileDiscovery, 50, 100);
    dialog.updateSubstepProgress(Substep::FileDiscovery, 10, 100);
    EXPECT_DOUBLE_EQ(stage->substeps[0]->progress, 0.5);
    // A later substep completes the active one; an earlier one is ignored.
    dialog.updateSubstepProgress(Substep::FisheyeDetection, 3, 2);
    EXPECT_TRUE(stage->substeps[0]->complete);
    EXPECT_DOUBLE_EQ(stage->substeps[2]->progress, 1.0);
    dialog.updateSubstepProgress(Substep::CameraGroupConstruction, 1, 2);
    EXPECT_FALSE(stage->substeps[1]->started);
    EXPECT_EQ(dialog.activeSubstep(), Substep::FisheyeDetection);

    dialog.completeActiveStep();
    ASSERT_EQ(completed.count(), 1);
    EXPECT_TRUE(stage->complete);
    EXPECT_TRUE(stage->substeps[1]->complete);
    ASSERT_EQ(started.count(), 2);
    dialog.completeExternalTask();
    EXPECT_EQ(completed.count(), 2);
    EXPECT_FALSE(dialog.isActive());
    EXPECT_EQ(labelText(dialog, "kestrivan.processing.stage.2.state"), QStringLiteral("\u2713"));
    EXPECT_TRUE(dialog.logText().endsWith("Processing pipeline complete."));
    EXPECT_TRUE(dialog.logText().contains("Completed Train Splats in 0s."));
    QPushButton* close = button(dialog, "kestrivan.processing.terminal");
    EXPECT_EQ(close->text(), "OK");
    EXPECT_FALSE(close->isHidden());

    // Late reports change nothing; closing returns the success result.
    dialog.startSubstep(Substep::GaussianSplatTraining);
    dialog.completeActiveStep();
    EXPECT_EQ(completed.count(), 2);
    QSignalSpy finished(&dialog, &QDialog::finished);
    close->click();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), 1);
}

// A broken invariant inside a slot that Qt calls (here the plan start of a
// card without rows) fails the run instead of ending the process.
TEST(ProcessingDialogPlan, BrokenInvariantInASlotFailsTheRun)
{
    ProcessingDialog dialog({static_cast<ProcessingStep>(7)}, QString(), nullptr);
    startPlan();
    EXPECT_FALSE(dialog.isActive());
    EXPECT_TRUE(dialog.failureMessage().contains("processing stage has no substeps"));
    EXPECT_TRUE(labelText(dialog, "kestrivan.processing.current_stage").startsWith("Unknown was interrupted"));
}

TEST(ProcessingDialogExternalTask, ProgressCompletionAndCancellation)
{
    ProcessingDialog dialog;
    EXPECT_EQ(dialog.progressBar()->value(), 35);
    ASSERT_TRUE(dialog.startExternalTask("Saving project", false));
    EXPECT_TRUE(dialog.logText().endsWith("Started Saving project. cancellable=0"));
    EXPECT_TRUE(button(dialog, "kestrivan.processing.cancel")->isHidden());
    struct Case {
        int completed;
        int total;
        int maximum;
        int value;
    };
    for (const Case& item : {Case{5, 0, 0, -1}, Case{12, 10, 10, 10}, Case{-3, 10, 10, 0}}) {
        dialog.updateExternalProgress(item.completed, item.total, "Writing");
        EXPECT_EQ(dialog.progressBar()->maximum(), item.maximum);
        if (item.value >= 0) {
            EXPECT_EQ(dialog.progressBar()->value(), item.value);
        }
    }
    EXPECT_EQ(labelText(dialog, "kestrivan.processing.current_stage"), "Writing");
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.completeExternalTask();
    EXPECT_TRUE(dialog.logText().endsWith("Processing task completed."));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Accepted);

    ProcessingDialog canceled;
    ASSERT_TRUE(canceled.startExternalTask("Import", true));
    QSignalSpy rejected(&canceled, &QDialog::finished);
    canceled.cancelExternalTask();
    EXPECT_TRUE(canceled.logText().endsWith("Processing canceled; no partial output was published."));
    ASSERT_EQ(rejected.count(), 1);
    EXPECT_EQ(rejected.at(0).at(0).toInt(), QDialog::Rejected);

    ProcessingDialog plan({ProcessingStep::TrainSplats}, QString(), nullptr);
    startPlan();
    plan.cancelExternalTask();
    EXPECT_EQ(labelText(plan, "kestrivan.processing.stage.2.state"), QStringLiteral("\u25A0"));
    EXPECT_EQ(button(plan, "kestrivan.processing.terminal")->text(), "Close");
    EXPECT_FALSE(plan.isActive());
}

TEST(ProcessingDialogExternalTask, ViewerGateIsAcquiredOnceAndItsFailureFailsTheStart)
{
    QWidget window;
    int requests = 0;
    auto* gate = new ViewerTaskGate(
        [&requests](const std::function<void(const QString&)>& done) {
            ++requests;
            done(QString());
        },
        &window);
    {
        auto* dialog = new ProcessingDialog(QString(), &window);
        EXPECT_TRUE(dialog->startExternalTask("First"));
        EXPECT_TRUE(dialog->startExternalTask("Second"));
        EXPECT_EQ(requests, 1);
        EXPECT_EQ(gate->users(), 1);
        delete dialog;
        EXPECT_EQ(gate->users(), 0);
    }

    QWidget failingWindow;
    new ViewerTaskGate([](const std::function<void(const QString&)>& done) { done(QStringLiteral("boom")); },
                       &failingWindow);
    ProcessingDialog dialog(QString(), &failingWindow);
    EXPECT_FALSE(dialog.startExternalTask("Open"));
    EXPECT_EQ(dialog.failureMessage(), "Cannot start processing: viewer resource release failed. boom");
    EXPECT_FALSE(dialog.isActive());
}

void answerConfirmation(const char* buttonName, const std::function<void()>& before = {})
{
    QTimer::singleShot(0, [buttonName, before] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->objectName(), "kestrivan.processing.cancel_confirmation");
        if (before) {
            before();
        }
        if (auto* answer = box->findChild<QPushButton*>(QString::fromUtf8(buttonName))) {
            answer->click();
        }
    });
}

TEST(ProcessingDialogCancellation, ConfirmedDeclinedAndRefused)
{
    ProcessingDialog dialog;
    dialog.show();
    ASSERT_TRUE(dialog.startExternalTask("Import", true));
    QSignalSpy canceled(&dialog, &ProcessingDialog::processingCanceled);
    answerConfirmation("kestrivan.processing.cancel_no");
    button(dialog, "kestrivan.processing.cancel")->click();
    EXPECT_EQ(canceled.count(), 0);
    EXPECT_TRUE(dialog.logText().endsWith("Processing cancellation declined. task_continues=1"));

    answerConfirmation("kestrivan.processing.cancel_yes");
    dialog.reject();
    ASSERT_EQ(canceled.count(), 1);
    QPushButton* cancel = button(dialog, "kestrivan.processing.cancel");
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_EQ(cancel->text(), QStringLiteral("Canceling\u2026"));
    dialog.reject();  // already requested: nothing more
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_TRUE(dialog.isVisible());

    dialog.disableExternalCancellation("Publishing");
    dialog.reject();
    EXPECT_TRUE(dialog.logText().endsWith("Close unavailable: the active task has no safe cancel contract."));
    EXPECT_TRUE(dialog.isVisible());
}

TEST(ProcessingDialogCancellation, AnswerAfterTheRunEndedIsIgnored)
{
    ProcessingDialog dialog({ProcessingStep::TrainSplats}, QString(), nullptr);
    dialog.show();
    startPlan();
    QSignalSpy canceled(&dialog, &ProcessingDialog::processingCanceled);
    answerConfirmation("kestrivan.processing.cancel_yes", [&dialog] { dialog.completeActiveStep(); });
    button(dialog, "kestrivan.processing.cancel")->click();
    EXPECT_EQ(canceled.count(), 0);
    EXPECT_TRUE(dialog.logText().contains("Processing cancellation ignored. reason=task_changed_or_no_longer_cancellable"));
    EXPECT_TRUE(dialog.logText().contains("active=0"));
}

}  // namespace
}  // namespace kestrivan::gui

namespace kestrivan::gui {
namespace {

TEST(ProcessingDialogLayout, FirstFitAndLogToggle)
{
    for (const bool plan : {false, true}) {
        auto dialog = plan ? std::make_unique<ProcessingDialog>(QList<ProcessingStep>{ProcessingStep::TrainSplats},
                                                                 QString(), nullptr)
                           : std::make_unique<ProcessingDialog>();
        const int fitted = plan ? 640 : 560;
        dialog->show();
        // The first fit runs from the event loop, and on X11 a configure
        // notice of the initial map can arrive after it and report the old
        // size for a moment: wait for the fitted width rather than assume
        // two passes of the loop deliver it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->width() == fitted; }, 10000)) << dialog->width();
        EXPECT_TRUE(dialog->isLogCollapsed());
        auto* toggle = dialog->findChild<QToolButton*>("kestrivan.processing.log_toggle");
        ASSERT_NE(toggle, nullptr);
        toggle->click();
        EXPECT_FALSE(dialog->isLogCollapsed());
        EXPECT_TRUE(dialog->frameGeometry().bottom() <= dialog->screen()->availableGeometry().bottom());
        dialog->setLogCollapsed(true);
        EXPECT_FALSE(toggle->isChecked());
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->width() == fitted; }, 10000)) << dialog->width();
        if (plan) {
            dialog->cancelExternalTask();
        }
    }
}

}  // namespace
}  // namespace kestrivan::gui
