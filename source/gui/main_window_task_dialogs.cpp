// Processing dialogs the main window opens on its own: a log-only dialog and
// the viewer's render-error dialog. The controller's import and catalogue
// dialogs are the import dialog presenter's.

#include "gui/log_panel.h"
#include "gui/main_window.h"
#include "gui/processing_dialog.h"

namespace kestrivan::gui {

namespace {

const QString kRenderErrorDialogName = QStringLiteral("kestrivan.viewer.render_error");

}  // namespace

void MainWindow::showProcessingDialog(const QString& message)
{
    guardHandler("Processing dialog", [&] {
        auto* dialog = new ProcessingDialog(logPanel_->plainText() + QLatin1Char('\n') + message, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
    });
}

void MainWindow::onSplatSceneRenderFailed(const QString& reason)
{
    guardHandler("Splat render failure", [&] {
        // Time-moment playback would be stopped here; the tree panel does not
        // host the timeline yet, so nothing plays.
        auto* dialog = findChild<ProcessingDialog*>(kRenderErrorDialogName, Qt::FindChildrenRecursively);
        if (dialog == nullptr) {
            dialog = new ProcessingDialog(QStringLiteral("3DGS viewer"), this);
            dialog->setObjectName(kRenderErrorDialogName);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->startExternalTask(QStringLiteral("Displaying Gaussian Splat"), false);
            dialog->show();
        }
        dialog->failProcessing(reason);
    });
}

}  // namespace kestrivan::gui
