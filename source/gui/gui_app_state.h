#pragma once

// The interface's shared state: what the main window, the controller, the
// workspace, the panels, the viewers and the processing controls must agree
// on. Every field has a setter slot that stores the value and emits its
// change signal only when the value really changed. It lives on the main
// thread and has no lock: code on other threads hands updates to it as
// queued calls.

#include "gui/match_matrix_mode.h"
#include "gui/processing_step.h"
#include "gui/workspace_screen.h"

#include <QObject>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <map>

namespace kestrivan::gui {

class GuiAppState : public QObject {
    Q_OBJECT

public:
    explicit GuiAppState(QObject* parent = nullptr);

    const QString& selectedObjectId() const noexcept { return selectedObjectId_; }
    const QString& openedObjectId() const noexcept { return openedObjectId_; }
    const QString& activeSplatId() const noexcept { return activeSplatId_; }
    WorkspaceScreen currentWorkspaceScreen() const noexcept { return currentWorkspaceScreen_; }
    MatchMatrixMode currentMatchMatrixMode() const noexcept { return currentMatchMatrixMode_; }
    const QString& matchMatrixSelectedPair() const noexcept { return matchMatrixSelectedPair_; }
    QPointF matchMatrixPan() const noexcept { return matchMatrixPan_; }
    double matchMatrixZoom() const noexcept { return matchMatrixZoom_; }
    double matchMatrixSplitRatio() const noexcept { return matchMatrixSplitRatio_; }
    int photoCount() const noexcept { return photoCount_; }
    // Empty, or exactly photoCount() entries.
    const QStringList& photoPaths() const noexcept { return photoPaths_; }
    int videoCount() const noexcept { return videoCount_; }
    bool matchesResultExists() const noexcept { return matchesResultExists_; }
    bool alignmentResultExists() const noexcept { return alignmentResultExists_; }
    int splatCount() const noexcept { return splatCount_; }

    bool hasInputMedia() const noexcept { return photoCount_ > 0 || videoCount_ > 0; }
    // Align Cameras: the alignment; Build Point Cloud: the dense cloud;
    // Train Splats: at least one splat; anything else: false.
    bool processingResultExists(ProcessingStep step) const noexcept;

    // The values of the step that differ from its defaults.
    QVariantMap savedProcessingSettings(ProcessingStep step) const;
    // The defaults with the saved values written over them.
    QVariantMap processingSettingsForStep(ProcessingStep step) const;

signals:
    void selectedObjectIdChanged(const QString& objectId);
    void openedObjectIdChanged(const QString& objectId);
    void activeSplatIdChanged(const QString& splatId);
    void currentWorkspaceScreenChanged(kestrivan::gui::WorkspaceScreen screen);
    void currentMatchMatrixModeChanged(kestrivan::gui::MatchMatrixMode mode);
    // Pair, pan, zoom or split ratio; receivers read the getters.
    void matchMatrixViewStateChanged();
    void inputMediaChanged();
    void processingResultChanged(kestrivan::gui::ProcessingStep step);
    void processingSettingsChanged(kestrivan::gui::ProcessingStep step);
    void pipelineVisualStateChanged();

public slots:
    void setSelectedObjectId(const QString& objectId);
    void setOpenedObjectId(const QString& objectId);
    void setActiveSplatId(const QString& splatId);
    void setCurrentWorkspaceScreen(kestrivan::gui::WorkspaceScreen screen);
    void setCurrentMatchMatrixMode(kestrivan::gui::MatchMatrixMode mode);
    void setMatchMatrixSelectedPair(const QString& selectedPair);
    void setMatchMatrixPan(const QPointF& pan);
    void setMatchMatrixZoom(double zoom);
    void setMatchMatrixSplitRatio(double splitRatio);
    // A count known before the paths: paths of another length are dropped.
    void setPhotoCount(int count);
    void setPhotoPaths(const QStringList& paths);
    void clearPhotos();
    void setVideoCount(int count);
    void setMatchesResultExists(bool exists);
    void setAlignmentResultExists(bool exists);
    void setPointCloudResultExists(bool exists);
    void setSplatCount(int count);
    // Normalised and reduced to the values that differ from the defaults.
    void setSavedProcessingSettings(kestrivan::gui::ProcessingStep step, const QVariantMap& settings);

private:
    QString selectedObjectId_;
    QString openedObjectId_;
    // A placeholder until the controller sets a real splat.
    QString activeSplatId_ = QStringLiteral("splat:splat_cleaned");
    WorkspaceScreen currentWorkspaceScreen_ = WorkspaceScreen::Welcome;
    MatchMatrixMode currentMatchMatrixMode_ = MatchMatrixMode::Fine;
    QString matchMatrixSelectedPair_ = QStringLiteral("IMG_0001.jpg / IMG_0002.jpg");
    QPointF matchMatrixPan_{0.0, 0.0};
    double matchMatrixZoom_ = 1.0;
    double matchMatrixSplitRatio_ = 0.5;
    int photoCount_ = 0;
    QStringList photoPaths_;
    int videoCount_ = 0;
    bool matchesResultExists_ = false;
    bool alignmentResultExists_ = false;
    bool pointCloudResultExists_ = false;
    int splatCount_ = 0;
    std::map<ProcessingStep, QVariantMap> savedProcessingSettings_;
};

}  // namespace kestrivan::gui
