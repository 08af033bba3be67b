// The match matrix slots of the controller and the project state key its
// data is cached under. No matching runs yet, so no project holds matches
// and the matrix opens empty; the slots still keep the view's state.

#include "gui/main_window_controller.h"

#include "gui/gui_app_state.h"
#include "project/project_domain/object_identifiers.h"
#include "project/project_service/project_service.h"
#include "project/project_service/root_asset_refs.h"

namespace kestrivan::gui {

namespace {

// A current pointer of the root as text: the file it names and that file's
// digest, so a pointer rewritten to a new file of the same name still
// changes the text. Empty when the root has no such pointer.
QString currentPointerText(const domain::RootManifest& root, const char* id)
{
    const domain::AssetRef* ref = service::findAssetRefById(root, id);
    if (ref == nullptr) {
        return {};
    }
    QString text = QString::fromStdString(ref->path.generic_string());
    if (!ref->sha256.empty()) {
        text += QLatin1Char('#') + QString::fromStdString(ref->sha256);
    }
    return text;
}

}  // namespace

QString MainWindowController::projectStateKey(const service::ProjectService& service)
{
    if (!service.isOpen()) {
        return {};
    }
    const domain::RootManifest& root = service.root();
    const QString media = currentPointerText(root, "media.catalog.current");
    const QString matches = currentPointerText(root, "matches.current");
    if (media.isEmpty() || matches.isEmpty()) {
        return {};
    }
    QString alignment = currentPointerText(root, "alignment.current");
    if (alignment.isEmpty()) {
        alignment = QStringLiteral("no-alignment");
    }
    return QStringLiteral("%1|%2|%3|%4")
        .arg(QString::fromStdString(domain::formatUuid(root.projectUuid)), media, matches, alignment);
}

void MainWindowController::onOpenMatchMatrixRequested()
{
    guardSlot("Open Match Matrix", [this] {
        emit logMessageRequested(QStringLiteral("Open Match Matrix requested."));
        if (appState_ != nullptr) {
            appState_->setCurrentWorkspaceScreen(WorkspaceScreen::MatchMatrix);
            appState_->setCurrentMatchMatrixMode(MatchMatrixMode::Fine);
        }
    });
}

void MainWindowController::onMatchMatrixModeChanged(MatchMatrixMode mode)
{
    guardSlot("Match matrix mode change", [this, mode] {
        if (appState_ != nullptr) {
            appState_->setCurrentMatchMatrixMode(mode);
        }
    });
}

void MainWindowController::onMatchMatrixPairSelected(int imageA, int imageB)
{
    guardSlot("Match matrix pair selection", [this, imageA, imageB] {
        selectedImageA_ = imageA;
        selectedImageB_ = imageB;
        if (appState_ != nullptr) {
            appState_->setMatchMatrixSelectedPair(QStringLiteral("%1/%2").arg(imageA).arg(imageB));
        }
    });
}

void MainWindowController::onMatchMatrixViewStateChanged(double zoom, QPointF pan)
{
    guardSlot("Match matrix view state", [this, zoom, pan] {
        if (appState_ != nullptr) {
            appState_->setMatchMatrixZoom(zoom);
            appState_->setMatchMatrixPan(pan);
        }
    });
}

}  // namespace kestrivan::gui
