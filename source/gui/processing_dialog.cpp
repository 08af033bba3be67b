#include "gui/processing_dialog.h"

#include "gui/app_theme.h"
#include "gui/log_panel.h"
#include "gui/log_view_append_scope.h"
#include "gui/user_facing_log_wording.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QVBoxLayout>

namespace kestrivan::gui {
namespace {

constexpr int kTaskLogMaximumBlocks = 10000;

bool mentionsCeres(const QString& line)
{
    return line.contains(QLatin1String("ceres"), Qt::CaseInsensitive);
}

} // namespace

ProcessingDialog::ProcessingDialog(const QString& initialLog, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("kestrivan.processing_dialog"));
    setProperty("role", QStringLiteral("processingDialog"));
    setWindowTitle(QStringLiteral("Processing"));
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    taskLogView_ = new QPlainTextEdit(this);
    taskLogView_->setObjectName(QStringLiteral("kestrivan.processing_log_text"));
    taskLogView_->setReadOnly(true);
    taskLogView_->setMaximumBlockCount(kTaskLogMaximumBlocks);
    taskLogView_->setMinimumHeight(80);
    taskLogView_->setMaximumHeight(180);
    taskLogView_->setWordWrapMode(QTextOption::WrapAnywhere);
    taskLogView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    taskLogView_->setPlainText(initialLog.isEmpty() ? QStringLiteral("Processing task started.") : initialLog);
    layout->addWidget(taskLogView_);

    setStyleSheet(processingDialogStyleSheet());
}

void ProcessingDialog::mirrorCapturedMessage(const QObject* logPanel, const QString& line)
{
    if (!attachedLogPanel_.isNull() && attachedLogPanel_.data() == logPanel) {
        return;
    }
    appendMirroredTaskLog(line);
}

void ProcessingDialog::attachLogPanel(LogPanel* panel)
{
    disconnect(panelToDialog_);
    disconnect(dialogToPanel_);
    attachedLogPanel_ = panel;
    if (panel == nullptr) {
        return;
    }
    panelToDialog_ = connect(panel, &LogPanel::messageAppended, this, &ProcessingDialog::mirrorLogPanelMessage);
    dialogToPanel_ = connect(this, &ProcessingDialog::taskLogMessage, panel,
                             [this, panel](const QString& message) { panel->appendTaskMessage(message, this); });
}

void ProcessingDialog::mirrorLogPanelMessage(const QString& formattedMessage, bool /*globalWritten*/,
                                             const QObject* origin, bool /*captureHandled*/)
{
    // The panel echoes what this dialog forwarded; the task log has it already.
    if (origin == this) {
        return;
    }
    appendMirroredTaskLog(formattedMessage);
}

void ProcessingDialog::appendMirroredTaskLog(const QString& line)
{
    if (mentionsCeres(line)) {
        return;
    }
    appendToTaskLogView(userFacingLogWording(line));
}

void ProcessingDialog::appendTaskLog(const QString& line)
{
    if (mentionsCeres(line)) {
        return;
    }
    const QString reworded = userFacingLogWording(line);
    appendToTaskLogView(reworded);
    emit taskLogMessage(reworded);
}

void ProcessingDialog::appendToTaskLogView(const QString& line)
{
    LogViewAppendScope scope(taskLogView_);
    QTextCursor cursor(taskLogView_->document());
    cursor.movePosition(QTextCursor::End);
    if (!taskLogView_->document()->isEmpty()) {
        cursor.insertBlock();
    }
    cursor.insertText(line);
}

} // namespace kestrivan::gui
