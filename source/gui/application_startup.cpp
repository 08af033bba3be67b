#include "gui/application_startup.h"

#include "gui/app_branding.h"
#include "gui/application_paths.h"
#include "gui/console_delivery_pump.h"
#include "gui/crash_reports.h"
#include "gui/deferred_project_intents.h"
#include "gui/file_io_retry_dialog.h"
#include "gui/image_reader_limits.h"
#include "gui/main_window.h"
#include "gui/opengl_validation.h"
#include "gui/process_console_capture.h"
#include "gui/startup_recovery_dialog.h"
#include "gui/termination_signal_quit.h"
#include "project/project_service/project_service.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDebug>
#include <QMessageBox>
#include <QStringList>
#include <QSurfaceFormat>
#include <QTimer>

#include <filesystem>
#include <string>

namespace kestrivan::gui {

namespace {

constexpr qsizetype kPreviousCrashTextLimit = 4000;

QString genericPathText(const std::filesystem::path& path)
{
    return QString::fromStdString(path.generic_string());
}

std::filesystem::path crashReportFolder(const ApplicationPaths& paths)
{
    return paths.recoveryRoot / "crash_reports";
}

// Command-line arguments after the program path that name something to open:
// options (leading '-') and empty arguments are skipped.
void queueCommandLinePaths(DeferredProjectIntents& intents)
{
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument.isEmpty() || argument.startsWith(QLatin1Char('-'))) {
            continue;
        }
        intents.enqueue(argument);
    }
}

// Runs the start-up recovery choice and acts on it. Every outcome lets the
// start-up go on; the chosen offer's copy dies here, before the main window
// is built.
void runStartupRecovery(service::ProjectService& projectService, const ApplicationPaths& paths)
{
    const StartupRecoveryResult result =
        runStartupRecoveryChoice(paths.processingTempRoot, readConfiguredRecoveryRoots, nullptr);
    std::error_code error(0, std::system_category());
    if (!result.offer.has_value()) {
        return;
    }
    if (result.choice == StartupRecoveryChoice::Recover) {
        if (!projectService.startupRecover(*result.offer, error)) {
            qWarning("Startup recovery failed: %s", error.message().c_str());
            showStartupRecoveryFailure(QStringLiteral("Recover This Project"), error);
        }
    } else if (result.choice == StartupRecoveryChoice::Discard) {
        if (!projectService.startupDiscard(*result.offer, true, error)) {
            qWarning("Startup discard failed: %s", error.message().c_str());
            showStartupRecoveryFailure(QStringLiteral("Permanent recovery deletion"), error);
        }
    }
}

} // namespace

void showStartupRecoveryFailure(const QString& operation, const std::error_code& error)
{
    QMessageBox box;
    box.setObjectName(QStringLiteral("kestrivan.startup_recovery.failure_dialog"));
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(QStringLiteral("Startup Recovery Failed"));
    box.setText(QStringLiteral("%1 failed; recovery files were not deleted.").arg(operation));
    box.setInformativeText(QString::fromStdString(error.message()));
    box.setStandardButtons(QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setObjectName(QStringLiteral("kestrivan.startup_recovery.failure_acknowledge"));
    box.exec();
}

void announcePreviousCrash()
{
    const std::optional<PreviousCrashReport> report = detectPreviousCrash();
    if (!report.has_value()) {
        return;
    }
    {
        QMessageBox box;
        box.setObjectName(QStringLiteral("kestrivan.crash_report.dialog"));
        box.setIcon(QMessageBox::Critical);
        box.setWindowTitle(QStringLiteral("Previous Kestrivan Crash Detected"));
        box.setText(QStringLiteral("The previous run terminated unexpectedly. Its fatal diagnostic was saved "
                                   "before startup recovery is evaluated."));
        box.setInformativeText(
            QString::fromUtf8(report->text.data(), static_cast<qsizetype>(report->text.size()))
                .left(kPreviousCrashTextLimit));
        box.setDetailedText(QStringLiteral("Crash report: %1").arg(genericPathText(report->reportPath)));
        box.setStandardButtons(QMessageBox::Ok);
        box.button(QMessageBox::Ok)->setObjectName(QStringLiteral("kestrivan.crash_report.acknowledge"));
        box.exec();
    }
    acknowledgePreviousCrash();
}

int runApplication(int argc, char** argv, ProcessConsoleCapture& capture)
{
    QSurfaceFormat::setDefaultFormat(defaultSurfaceFormat());
    applyImageReaderAllocationLimit();

    // Qt removes the options it consumes and adjusts the count it is given.
    int applicationArgc = argc;
    QApplication application(applicationArgc, argv);
    // Ctrl+C or a stop request closes the application like its window does.
    TerminationSignalQuit terminationSignals;

    DeferredProjectIntents intents(&application);
    application.installEventFilter(&intents);
    queueCommandLinePaths(intents);

    QApplication::setWindowIcon(applicationIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrivan"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Kestrivan 3DGS"));

    const ApplicationPaths paths = readApplicationPaths();
    installCrashHandler(crashReportFolder(paths));

    const OpenGlValidationResult openGl = validateOpenGlAtStartup();
    if (!openGl.ok) {
        const QString message = QStringLiteral("Kestrivan requires desktop OpenGL %1 Core for the 3D workspace.\n\n%2")
                                    .arg(QStringLiteral("3.3"), openGl.failureText);
        qCritical().noquote() << message;
        QMessageBox::critical(nullptr, QStringLiteral("Required OpenGL is unavailable"), message, QMessageBox::Ok);
        return 1;
    }
    qInfo().noquote() << QStringLiteral("OpenGL startup validation: %1").arg(openGl.details);

    // The start-up dialogs below must not end the application when closed.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    announcePreviousCrash();

    service::ProjectService projectService(paths);
    installFileOperationFailureHandler(projectService);
    runStartupRecovery(projectService, paths);
    // A signal during the start-up dialogs ended their loops; the window is
    // not shown any more.
    if (terminationSignals.requested()) {
        return 0;
    }

    MainWindow mainWindow(nullptr, &projectService);
    ConsoleDeliveryPump pump(capture, mainWindow.logPanel(), nullptr);
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &pump, &ConsoleDeliveryPump::drainOnQuit);

    intents.setDeliveryHandler([&mainWindow](const QString& path) { openStartupProjectRequest(mainWindow, path); });
    mainWindow.show();
    QGuiApplication::setQuitOnLastWindowClosed(true);
    QTimer::singleShot(0, &intents, [&intents] { intents.deliverPending(); });

    int result = 0;
    terminationSignals.mainLoopStarts();
    try {
        result = QApplication::exec();
    } catch (const std::exception& error) {
        const std::filesystem::path report = writeCrashReport("application_event_exception", error.what());
        qCritical().noquote() << QStringLiteral("Fatal application exception. report=%1 error=%2")
                                     .arg(genericPathText(report), QString::fromUtf8(error.what()));
        result = 1;
    } catch (...) {
        const std::filesystem::path report =
            writeCrashReport("application_event_exception", "uncaught non-std C++ exception");
        qCritical().noquote()
            << QStringLiteral("Fatal non-std application exception. report=%1").arg(genericPathText(report));
        result = 1;
    }
    return result;
}

int reportStartupFailure(int argc, char** argv, const std::exception& error)
{
    int applicationArgc = argc;
    QApplication application(applicationArgc, argv);
    installCrashHandler(crashReportFolder(readApplicationPaths()));
    const std::filesystem::path report = writeCrashReport("gui_startup_or_console_failure", error.what());
    QMessageBox::critical(nullptr, QStringLiteral("Kestrivan stopped"),
                          QStringLiteral("Startup or diagnostic routing failed.\n%1\nReport: %2")
                              .arg(QString::fromUtf8(error.what()), genericPathText(report)),
                          QMessageBox::Ok);
    return 1;
}

int reportNonStandardStartupFailure()
{
    writeCrashReport("gui_startup_or_console_failure", "non-std C++ exception");
    return 1;
}

} // namespace kestrivan::gui
