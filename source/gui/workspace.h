#pragma once

// The central area of the main window: one child per kind of content (the
// welcome and placeholder page, the photo gallery, the photo viewer, the
// video player, the match matrix and the 3D viewers), exactly one shown at a
// time according to the current WorkspaceScreen. The workspace re-emits its
// children's signals so the main window connects to one object, and never
// talks to the project service.
//
// The photo viewer, video player, match matrix and 3D viewers are empty
// placeholder widgets for now: they take their screens, so switching works,
// but show nothing.

#include "gui/match_matrix_mode.h"
#include "gui/photo_gallery_content.h"
#include "gui/workspace_screen.h"

#include <QFrame>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>

class QLabel;
class QMimeData;
class QProgressBar;
class QPushButton;

namespace kestrivan::gui {

class PhotoGalleryWidget;

// Title and placeholder text of a screen; values outside the enumeration
// are the "Unknown workspace" page.
QString screenTitle(WorkspaceScreen screen, MatchMatrixMode matchMatrixMode);
QString screenPlaceholderText(WorkspaceScreen screen);

// The page of every screen without a widget of its own: the project
// overview (welcome, with the add-media and open-project actions) or a
// placeholder. Drops of local files are reported as paths, unjudged.
class WorkspaceDropZone : public QFrame {
    Q_OBJECT

public:
    explicit WorkspaceDropZone(QWidget* parent = nullptr);

    QString title() const;

    // The local-file paths of a drag, in URL order; non-local URLs skipped.
    static QStringList localPathsFromMimeData(const QMimeData* mimeData);

signals:
    void addMediaRequested();
    void openProjectRequested();
    void localSourcesDropped(const QStringList& paths);

public slots:
    void showProjectOverview(const QString& title, const QString& subtitle);
    void showPlaceholder(const QString& title, const QString& subtitle);

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setAttention(bool attention);
    void setTexts(const QString& title, const QString& subtitle, const QString& muted);
    void setActionsVisible(bool visible);
    static QIcon makeButtonIcon(bool folder);

    QLabel* titleLabel_ = nullptr;
    QLabel* mutedLabel_ = nullptr;
    QLabel* subtitleLabel_ = nullptr;
    QLabel* orLabel_ = nullptr;
    QLabel* hintLabel_ = nullptr;
    QWidget* actionRow_ = nullptr;
    QPushButton* addMediaButton_ = nullptr;
    QPushButton* openProjectButton_ = nullptr;
};

class Workspace : public QWidget {
    Q_OBJECT

public:
    explicit Workspace(QWidget* parent = nullptr);

    WorkspaceScreen currentScreen() const { return currentScreen_; }
    WorkspaceDropZone* dropZone() const { return dropZone_; }
    QString dropZoneTitle() const;
    PhotoGalleryWidget* photoGallery() const { return photoGallery_; }
    // Placeholders of the viewers still to come.
    QWidget* photoViewer() const { return photoViewer_; }
    QWidget* videoPlayer() const { return videoPlayer_; }
    QWidget* matchMatrix() const { return matchMatrix_; }
    QWidget* alignment3DView() const { return alignmentView_; }
    QWidget* depthMapsViewer() const { return depthMapsViewer_; }
    QWidget* pointCloudViewer() const { return pointCloudViewer_; }
    QWidget* gaussianSplatViewer() const { return gaussianSplatViewer_; }

    // The 3-pixel busy strip along the bottom, shown on the alignment and
    // point cloud screens while a time moment's data loads.
    void setMomentLoading(bool loading);
    void setPhotoGalleryContent(const PhotoGalleryContent& content);
    // Empties every child; the current screen stays.
    void clearContent();

signals:
    void gaussianAlignmentContractChanged(bool available);
    void addMediaRequested();
    void openProjectRequested();
    void localSourcesDropped(const QStringList& paths);
    void galleryImageOpenRequested(const QString& imageId);
    void photoGalleryThumbnailLoadFailed(const QString& imageId, const QString& reason);

public slots:
    // While locked, screen requests are dropped (not queued).
    void setVideoRecordingLocked(bool locked);
    void setCurrentScreen(kestrivan::gui::WorkspaceScreen screen);
    void setMatchMatrixMode(kestrivan::gui::MatchMatrixMode mode);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyCurrentScreen();
    void layoutMomentLoadingBar();

    WorkspaceScreen currentScreen_ = WorkspaceScreen::Welcome;
    bool videoRecordingLocked_ = false;
    MatchMatrixMode matchMatrixMode_ = MatchMatrixMode::Fine;
    WorkspaceDropZone* dropZone_ = nullptr;
    QWidget* matchMatrix_ = nullptr;
    QWidget* alignmentView_ = nullptr;
    QWidget* gaussianSplatViewer_ = nullptr;
    QWidget* depthMapsViewer_ = nullptr;
    QWidget* pointCloudViewer_ = nullptr;
    PhotoGalleryWidget* photoGallery_ = nullptr;
    QWidget* photoViewer_ = nullptr;
    QWidget* videoPlayer_ = nullptr;
    QProgressBar* momentLoadingBar_ = nullptr;
    bool momentLoading_ = false;
};

}  // namespace kestrivan::gui
