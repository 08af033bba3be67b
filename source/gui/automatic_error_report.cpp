#include "gui/automatic_error_report.h"

#include "gui/collapsible_section_button.h"
#include "gui/global_log.h"
#include "gui/user_facing_log_wording.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace kestrivan::gui {

namespace {

constexpr qint64 kCopyChunkBytes = 1 << 20;

QByteArray wordedTaskLog(const QString& taskLog)
{
    QByteArray bytes = userFacingLogWording(taskLog).toUtf8();
    if (!bytes.endsWith('\n')) {
        bytes.append('\n');
    }
    return bytes;
}

} // namespace

ErrorReportResult writeErrorReportFile(const QString& taskLog,
                                       const std::filesystem::path& globalLogPath,
                                       const QDateTime& when)
{
    ErrorReportResult result;
    const QString folder = QDir(QString::fromStdString(globalLogPath.parent_path().string()))
                               .absoluteFilePath(QStringLiteral("error_reports"));
    if (!QDir().mkpath(folder)) {
        result.error = QStringLiteral("error_report_directory_creation_failed");
        return result;
    }
    const QString firstName = defaultLogExportFileName(when);
    const QFileInfo first(firstName);
    QString path = QDir(folder).absoluteFilePath(firstName);
    for (int counter = 1; QFileInfo::exists(path); ++counter) {
        path = QDir(folder).absoluteFilePath(
            QStringLiteral("%1_%2.%3").arg(first.completeBaseName()).arg(counter).arg(first.suffix()));
    }

    QSaveFile report(path);
    if (!report.open(QIODevice::WriteOnly)) {
        result.error = report.errorString();
        return result;
    }
    const auto write = [&](const QByteArray& bytes) {
        if (report.write(bytes) != bytes.size()) {
            result.error = report.errorString();
            return false;
        }
        return true;
    };
    QFile globalLog(QString::fromStdString(globalLogPath.string()));
    if (!globalLogPath.empty() && globalLog.open(QIODevice::ReadOnly)) {
        bool ok = true;
        while (ok && !globalLog.atEnd()) {
            const QByteArray chunk = globalLog.read(kCopyChunkBytes);
            if (chunk.isEmpty() && globalLog.error() != QFileDevice::NoError) {
                result.error = globalLog.errorString();
                ok = false;
                break;
            }
            ok = write(chunk);
        }
        if (ok && !taskLog.isEmpty()) {
            write(QByteArrayLiteral("\n--- Active task log ---\n") + wordedTaskLog(taskLog));
        }
    } else {
        write(wordedTaskLog(taskLog));
    }
    if (!result.error.isEmpty()) {
        report.cancelWriting();
        return result;
    }
    if (!report.commit()) {
        result.error = report.errorString();
        return result;
    }
    result.saved = true;
    result.path = QFileInfo(path).absoluteFilePath();
    return result;
}

ErrorReportResult writeAutomaticErrorReport(const QString& taskLog, const QDateTime& when)
{
    std::filesystem::path globalLog = loadGlobalLogSettings().path;
    if (globalLog.empty()) {
        // No global log configured: reports still go to the default place.
        globalLog = std::filesystem::path(
                        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString())
                    / "logs" / "global.log";
    }
    return writeErrorReportFile(taskLog, globalLog, when);
}

} // namespace kestrivan::gui
