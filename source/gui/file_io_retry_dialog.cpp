#include "gui/file_io_retry_dialog.h"

#include "project/project_fs/file_io_failure.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <QPushButton>
#include <QThread>

#include <system_error>

namespace kestrivan::gui {
namespace {

constexpr int kRetryLimit = 3;

bool isDiskFull(const fs::FileIoFailure& failure)
{
    const std::error_code error = failure.errorCode.value() != 0
                                      ? failure.errorCode
                                      : std::error_code(failure.nativeError, std::generic_category());
    return error == std::errc::no_space_on_device;
}

QString pathText(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

} // namespace

QString describeFileIoFailure(const fs::FileIoFailure& failure)
{
    QString text;
    text += QObject::tr("Operation: ") + QString::fromStdString(failure.operation) + QLatin1Char('\n');
    text += QObject::tr("Path: ") + pathText(failure.path) + QLatin1Char('\n');
    if (!failure.destinationPath.empty()) {
        text += QObject::tr("Destination: ") + pathText(failure.destinationPath) + QLatin1Char('\n');
    }
    text += QLatin1Char('\n');
    if (isDiskFull(failure)) {
        text += QObject::tr("Not enough disk space. Please free some space and press Retry, or press Cancel to abort.");
    } else if (!failure.message.empty()) {
        text += QString::fromStdString(failure.message);
    } else {
        text += QObject::tr("A filesystem error occurred.  Please check the path and try again.");
    }
    if (failure.bytesTotal != 0) {
        text += QLatin1Char('\n');
        text += QObject::tr("\nTransferred: %1 / %2 bytes")
                    .arg(QString::number(failure.bytesTransferred), QString::number(failure.bytesTotal));
    }
    return text;
}

bool showFileOperationRetryDialog(const fs::FileIoFailure& failure)
{
    QMessageBox box;
    box.setObjectName(QStringLiteral("kestrivan.file_io_retry.dialog"));
    box.setWindowTitle(QObject::tr("File operation failed"));
    box.setIcon(QMessageBox::Warning);
    box.setText(isDiskFull(failure) ? QObject::tr("Not enough disk space.")
                                    : QObject::tr("A filesystem error occurred while writing a project file."));
    box.setDetailedText(describeFileIoFailure(failure));
    QPushButton* retry = box.addButton(QObject::tr("Retry"), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QObject::tr("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(retry);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() != retry;
}

service::FileOperationFailureHandler makeFileIoRetryCallback()
{
    return [](const fs::FileIoFailure& failure) {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) {
            // Nobody can be asked: the failure stands.
            return true;
        }
        // Start-up recovery and discard run on the GUI thread itself; a
        // blocking queued call to the own thread would never return.
        if (QThread::currentThread() == app->thread()) {
            return showFileOperationRetryDialog(failure);
        }
        bool giveUp = true;
        QMetaObject::invokeMethod(
            app, [&failure, &giveUp] { giveUp = showFileOperationRetryDialog(failure); },
            Qt::BlockingQueuedConnection);
        return giveUp;
    };
}

void installFileOperationFailureHandler(service::ProjectService& service)
{
    service.setFileOperationFailureHandler(makeFileIoRetryCallback(), kRetryLimit);
}

} // namespace kestrivan::gui
