#include "gui/automatic_error_report.h"
#include "gui/processing_dialog.h"
#include "gui/processing_failure.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace kestrivan::gui {
namespace {

TEST(ProcessingFailureText, SummariesOfTheKindsOfFailure)
{
    struct Case {
        QString message;
        QString summary;
        bool disk;
        QString code;
    };
    const QString longLine = QString(400, QLatin1Char('a')) + "\n" + QString(400, QLatin1Char('b'));
    const std::vector<Case> cases{
        {"", "unknown processing error", false, ""},
        {"Processing failed.", "Processing failed", false, ""},
        {"x rassert failed code=418 condition=\"a\" ENOSPC", "runtime check code 418", false, "418"},
        {"write: no space left on device", "Insufficient disk space in the working folder", true, ""},
        {"insufficient_disk_space:operation=save working_root_percent_encoded=%2Fdata%2Fmy%20project target=x",
         "Insufficient disk space in folder /data/my project", true, ""},
        {"insufficient_temporary_disk", "Insufficient disk space in folder " + QDir::toNativeSeparators(QDir::tempPath()),
         true, ""},
        {"  several\n  lines\r\nof   text...  ", "several lines of text", false, ""},
        {longLine, QString(400, QLatin1Char('a')) + " " + QString(98, QLatin1Char('b')) + QChar(0x2026), false, ""},
    };
    for (const Case& item : cases) {
        const ProcessingFailureDescription description = describeProcessingFailure("Task", item.message, {}, false);
        EXPECT_EQ(description.summary, item.summary) << item.message.toStdString();
        EXPECT_EQ(description.insufficientDiskSpace, item.disk) << item.message.toStdString();
        EXPECT_EQ(description.runtimeCheckCode, item.code);
        EXPECT_EQ(description.userText.contains("Free up disk space"), item.disk);
    }
    EXPECT_EQ(trimSentence("  done...  "), "done");
}

TEST(ProcessingFailureText, UserTextParagraphs)
{
    const ProcessingFailureDescription saved =
        describeProcessingFailure("   ", "Processing failed.", "/logs/error_reports/r.log", true);
    EXPECT_EQ(saved.userText, "Processing was interrupted due to an error: Processing failed.\n\nThe log was saved "
                              "to:\n/logs/error_reports/r.log\n\nPlease send it to the developers for analysis.");
    const ProcessingFailureDescription unsaved = describeProcessingFailure("Import", "bad", {}, false);
    EXPECT_TRUE(unsaved.userText.startsWith("Import was interrupted due to an error: bad.\n\nThe diagnostic log could "
                                            "not be saved automatically."));
}

TEST(AutomaticErrorReport, ContentNamesAndFailures)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path globalLog = std::filesystem::path(folder.path().toStdString()) / "global.log";
    const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7));
    const auto read = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    };

    ErrorReportResult first = writeErrorReportFile("", globalLog, when);
    ASSERT_TRUE(first.saved) << first.error.toStdString();
    EXPECT_TRUE(first.path.endsWith("error_reports/kestrivan_logs_260403_05-06-07.log"));
    EXPECT_EQ(read(first.path), "\n");

    QFile log(QString::fromStdString(globalLog.string()));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.write("global line\n");
    log.close();
    const ErrorReportResult second = writeErrorReportFile("task line\n", globalLog, when);
    ASSERT_TRUE(second.saved);
    EXPECT_TRUE(second.path.endsWith("kestrivan_logs_260403_05-06-07_1.log"));
    EXPECT_EQ(read(second.path), "global line\n\n--- Active task log ---\ntask line\n");
    const ErrorReportResult third = writeErrorReportFile("", globalLog, when);
    EXPECT_TRUE(third.path.endsWith("_2.log"));
    EXPECT_EQ(read(third.path), "global line\n");

    // A file in place of the folder.
    const std::filesystem::path blocked = std::filesystem::path(folder.path().toStdString()) / "blocked";
    std::filesystem::create_directories(blocked);
    QFile obstacle(QString::fromStdString((blocked / "error_reports").string()));
    ASSERT_TRUE(obstacle.open(QIODevice::WriteOnly));
    obstacle.close();
    const ErrorReportResult failed = writeErrorReportFile("x", blocked / "global.log", when);
    EXPECT_FALSE(failed.saved);
    EXPECT_EQ(failed.error, "error_report_directory_creation_failed");
}

TEST(ProcessingFailure, FailedTaskShowsTheTextAndTheReport)
{
    ProcessingDialog dialog;
    ASSERT_TRUE(dialog.startExternalTask("Save project", true));
    dialog.failProcessing("Disk error: No space left on device.");
    EXPECT_FALSE(dialog.isActive());
    EXPECT_EQ(dialog.failureMessage(), "Disk error: No space left on device.");
    const auto* detail = dialog.findChild<QLabel*>("kestrivan.processing.current_stage");
    EXPECT_TRUE(detail->text().startsWith("Save project was interrupted due to an error: Insufficient disk space"));
    const QString path = dialog.errorReportPath();
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_TRUE(dialog.logText().contains("Automatic error report saved. path="));
    EXPECT_FALSE(dialog.findChild<QPushButton*>("kestrivan.processing.open_error_report_folder")->isHidden());
    EXPECT_EQ(dialog.findChild<QPushButton*>("kestrivan.processing.terminal")->text(), "Close");
    // A new task clears the failure.
    ASSERT_TRUE(dialog.startExternalTask("Again"));
    EXPECT_TRUE(dialog.failureMessage().isEmpty());
    EXPECT_TRUE(dialog.findChild<QPushButton*>("kestrivan.processing.open_error_report_folder")->isHidden());
}

}  // namespace
}  // namespace kestrivan::gui
