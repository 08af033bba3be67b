#pragma once

// The file a user can send to the developers after a failure: the global log
// followed by the failed task's log, written atomically into "error_reports"
// beside the global log.

#include <QDateTime>
#include <QString>

#include <filesystem>

namespace kestrivan::gui {

struct ErrorReportResult {
    bool saved = false;
    QString path;   // absolute, when saved
    QString error;  // why not, otherwise
};

ErrorReportResult writeErrorReportFile(const QString& taskLog,
                                       const std::filesystem::path& globalLogPath,
                                       const QDateTime& when);

// Uses the global log location of the settings.
ErrorReportResult writeAutomaticErrorReport(const QString& taskLog, const QDateTime& when);

} // namespace kestrivan::gui
