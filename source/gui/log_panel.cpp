#include "gui/log_panel.h"

#include "gui/app_file_dialog.h"
#include "gui/collapsible_section_button.h"
#include "gui/log_view_append_scope.h"
#include "gui/user_facing_log_wording.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QStringConverter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextStream>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrivan::gui {
namespace {

constexpr int kHeaderHeight = 32;
constexpr int kMaximumLines = 10000;
constexpr int kMinimumViewHeight = 120;
constexpr qreal kDocumentMargin = 8.0;

QString localTimeStamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

LogPanel::LogPanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("kestrivan.log_panel"));
    setProperty("role", QStringLiteral("panel"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    header->setProperty("role", QStringLiteral("panelHeader"));
    header->setFixedHeight(kHeaderHeight);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 10, 0);
    headerLayout->setSpacing(6);

    toggleButton_ = new QToolButton(header);
    configureCollapsibleSectionButton(toggleButton_, QStringLiteral("Log"), "kestrivan.log.toggle");
    clearButton_ = new QPushButton(QStringLiteral("Clear"), header);
    clearButton_->setObjectName(QStringLiteral("kestrivan.log.clear"));
    clearButton_->setProperty("kind", QStringLiteral("panelButton"));
    saveButton_ = new QPushButton(QStringLiteral("Save..."), header);
    saveButton_->setObjectName(QStringLiteral("kestrivan.log.save"));
    saveButton_->setProperty("kind", QStringLiteral("panelButton"));
    headerLayout->addWidget(toggleButton_, 1);
    headerLayout->addWidget(clearButton_);
    headerLayout->addWidget(saveButton_);

    textView_ = new QPlainTextEdit(this);
    textView_->setObjectName(QStringLiteral("kestrivan.log_text"));
    textView_->setFrameShape(QFrame::NoFrame);
    textView_->setReadOnly(true);
    textView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::TypeWriter);
    textView_->setFont(font);
    textView_->setCursorWidth(0);
    textView_->document()->setDocumentMargin(kDocumentMargin);
    textView_->setMaximumBlockCount(kMaximumLines);
    textView_->setMinimumHeight(kMinimumViewHeight);

    layout->addWidget(header);
    layout->addWidget(textView_);

    connect(toggleButton_, &QToolButton::toggled, this, [this](bool checked) { setCollapsed(!checked); });
    connect(clearButton_, &QPushButton::clicked, textView_, &QPlainTextEdit::clear);
    connect(saveButton_, &QPushButton::clicked, this, &LogPanel::runSaveFlow);
}

QString LogPanel::plainText() const
{
    return textView_->toPlainText();
}

void LogPanel::appendMessage(const QString& message)
{
    appendTaskMessage(message, nullptr);
}

void LogPanel::appendTaskMessage(const QString& message, const QObject* origin)
{
    appendFormatted(localTimeStamp() + QLatin1Char(' ') + message, false, origin, false);
}

void LogPanel::appendCapturedMessage(const QString& formattedMessage, bool globalWritten)
{
    appendFormatted(formattedMessage, globalWritten, nullptr, true);
}

void LogPanel::appendFormatted(const QString& line, bool globalWritten, const QObject* origin, bool captureHandled)
{
    // The stamp is already part of `line`, so the Ceres test and the
    // rewording see the whole stamped line.
    if (line.contains(QLatin1String("ceres"), Qt::CaseInsensitive)) {
        return;
    }
    const QString formatted = userFacingLogWording(line);
    {
        LogViewAppendScope scope(textView_);
        QTextCursor cursor(textView_->document());
        cursor.movePosition(QTextCursor::End);
        if (!textView_->document()->isEmpty()) {
            cursor.insertBlock();
        }
        cursor.insertText(formatted);
    }
    emit messageAppended(formatted, globalWritten, origin, captureHandled);
}

void LogPanel::setCollapsed(bool collapsed)
{
    if (collapsed == collapsed_) {
        return;
    }
    collapsed_ = collapsed;
    textView_->setVisible(!collapsed);
    syncCollapsibleSectionButton(toggleButton_, collapsed);
    emit collapsedChanged(collapsed);
}

void LogPanel::runSaveFlow()
{
    QSettings settings;
    const QString suggested = suggestedLogExportPath(QDateTime::currentDateTime(), settings);
    AppFileDialog dialog(this, QStringLiteral("Save Log"), suggested,
                         QStringLiteral("Log Files (*.log);;All Files (*)"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) {
        return;
    }
    const QString& chosen = files.constFirst();
    rememberLogExportDirectory(chosen, settings);
    saveLog(chosen);
}

bool LogPanel::saveLog(const QString& path)
{
    if (path.isEmpty()) {
        return false;
    }
    const QString absolutePath = QFileInfo(path).absoluteFilePath();
    const QString shownPath = QDir::toNativeSeparators(absolutePath);
    const auto reportFailure = [this, &shownPath](const QString& error) {
        appendMessage(QStringLiteral("Log save failed. path=%1 error=%2").arg(shownPath, error));
        return false;
    };

    QSaveFile file(absolutePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return reportFailure(file.errorString());
    }
    QTextStream stream(&file);
    stream.setEncoding(QStringConverter::Utf8);
    stream << textView_->toPlainText();
    stream.flush();
    if (stream.status() != QTextStream::Ok || !file.commit()) {
        const QString error = file.errorString();
        // The previous file, if any, stays as it was.
        file.cancelWriting();
        return reportFailure(error);
    }
    appendMessage(QStringLiteral("Log saved to: %1").arg(shownPath));
    return true;
}

} // namespace kestrivan::gui
