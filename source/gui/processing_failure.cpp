#include "gui/processing_failure.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>

namespace kestrivan::gui {

namespace {

constexpr qsizetype kSummaryLimit = 500;

bool mentionsFullDisk(const QString& message)
{
    for (const char* marker :
         {"insufficient_disk_space", "insufficient_temporary_disk", "No space left on device", "ENOSPC"}) {
        if (message.contains(QLatin1String(marker), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// The folder that ran out of space, as project file failures and the
// temporary-disk check name it.
QString fullFolderOf(const QString& message)
{
    static const QRegularExpression root(QStringLiteral("working_root_percent_encoded=([^\\s:]+)"));
    const QRegularExpressionMatch match = root.match(message);
    if (match.hasMatch()) {
        return QString::fromUtf8(QByteArray::fromPercentEncoding(match.captured(1).toLatin1()));
    }
    if (message.contains(QLatin1String("insufficient_temporary_disk"), Qt::CaseInsensitive)) {
        return QDir::tempPath();
    }
    return {};
}

QString oneLineSummary(const QString& message)
{
    QString text = message.trimmed();
    text.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    text = text.simplified();
    if (text.size() > kSummaryLimit) {
        text = text.left(kSummaryLimit - 1) + QChar(0x2026);
    }
    return text.isEmpty() ? QStringLiteral("unknown processing error") : trimSentence(text);
}

} // namespace

QString trimSentence(const QString& text)
{
    QString result = text.trimmed();
    while (result.endsWith(QLatin1Char('.'))) {
        result.chop(1);
    }
    return result;
}

ProcessingFailureDescription describeProcessingFailure(const QString& taskTitle,
                                                       const QString& failureMessage,
                                                       const QString& reportPath,
                                                       bool reportSaved)
{
    ProcessingFailureDescription description;
    static const QRegularExpression check(QStringLiteral("rassert failed code=([0-9]+)"));
    const QRegularExpressionMatch match = check.match(failureMessage);
    if (match.hasMatch()) {
        description.runtimeCheckCode = match.captured(1);
        description.summary = QStringLiteral("runtime check code %1").arg(description.runtimeCheckCode);
    } else if (mentionsFullDisk(failureMessage)) {
        description.insufficientDiskSpace = true;
        const QString folder = fullFolderOf(failureMessage);
        description.summary = folder.isEmpty()
                                  ? QStringLiteral("Insufficient disk space in the working folder")
                                  : QStringLiteral("Insufficient disk space in folder %1")
                                        .arg(QDir::toNativeSeparators(folder));
    } else {
        description.summary = oneLineSummary(failureMessage);
    }
    const QString trimmedTitle = taskTitle.trimmed();
    const QString taskName = trimmedTitle.isEmpty() ? QStringLiteral("Processing") : trimmedTitle;
    description.userText = QStringLiteral("%1 was interrupted due to an error: %2.\n\n")
                               .arg(taskName, trimSentence(description.summary));
    if (description.insufficientDiskSpace) {
        description.userText += QStringLiteral(
            "Free up disk space in this folder (or move the working project to a volume with enough free space), "
            "then retry. Processing was stopped.\n\n");
    }
    if (reportSaved) {
        description.userText += QStringLiteral("The log was saved to:\n%1\n\nPlease send it to the developers for "
                                               "analysis.")
                                    .arg(QDir::toNativeSeparators(reportPath));
    } else {
        description.userText += QStringLiteral("The diagnostic log could not be saved automatically. Please use the "
                                               "Log panel to save it and send it to the developers for analysis.");
    }
    return description;
}

} // namespace kestrivan::gui
