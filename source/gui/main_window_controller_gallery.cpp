// The photo gallery of the whole project, a camera rig or one calibration
// group, and the order in which the viewer steps through its photos.

#include "gui/main_window_controller.h"

#include "gui/gui_app_state.h"
#include "project/project_service/project_service.h"
#include "project/project_store/catalog_reads.h"

#include <QElapsedTimer>

#include <unordered_map>

namespace kestrivan::gui {

bool MainWindowController::openPhotoGallery(const QString& objectId)
{
    if (projectService_ == nullptr || !projectService_->isOpen()) {
        return false;
    }
    if (projectIoBusy_) {
        // Another operation owns the service (the import's publication among
        // them): the gallery waits for the refresh that follows it.
        emit logMessageRequested(
            QStringLiteral("Photo gallery load deferred. scope=%1 reason=project_io_busy").arg(objectId));
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    std::error_code error;
    store::VersionedMediaCatalog media = projectService_->loadMediaCatalog(error);
    if (error) {
        emit logMessageRequested(QStringLiteral("Photo gallery load failed. scope=%1 stage=media_catalog error=%2")
                                     .arg(objectId, QString::fromStdString(error.message())));
        return false;
    }
    std::optional<domain::CameraCatalog> cameras = projectService_->loadCameraCatalog(error);
    if (!cameras) {
        emit logMessageRequested(QStringLiteral("Photo gallery load failed. scope=%1 stage=camera_catalog error=%2")
                                     .arg(objectId, error ? QString::fromStdString(error.message())
                                                          : QStringLiteral("no camera catalog")));
        return false;
    }
    const PhotoGalleryContentBuild built =
        buildPhotoGalleryContent(objectId, media.catalog, *cameras, projectService_->filesDir());
    if (!built.failure.isEmpty()) {
        emit logMessageRequested(built.failure);
    }
    if (!built.content) {
        return false;
    }
    std::vector<std::string> groupIds;
    qsizetype images = 0;
    for (const PhotoGallerySection& section : built.content->sections) {
        groupIds.push_back(section.groupId.toStdString());
        images += section.items.size();
    }
    photoGalleryScope_ = objectId;
    buildPhotoNavigationPlan(groupIds, media.catalog, *cameras);
    photoNavigationIndex_ = -1;
    emit photoGalleryContentChanged(*built.content);
    if (appState_ != nullptr) {
        appState_->setOpenedObjectId(objectId);
        appState_->setCurrentWorkspaceScreen(WorkspaceScreen::PhotosGallery);
    }
    emit logMessageRequested(QStringLiteral("Photo gallery opened. scope=%1 groups=%2 images=%3 elapsed_ms=%4")
                                 .arg(objectId)
                                 .arg(built.content->sections.size())
                                 .arg(images)
                                 .arg(timer.elapsed()));
    return true;
}

void MainWindowController::buildPhotoNavigationPlan(const std::vector<std::string>& groupIds,
                                                    const domain::MediaCatalog& media,
                                                    const domain::CameraCatalog& cameras)
{
    // Group by group in the gallery's order, catalogue order inside a group.
    std::unordered_map<std::string, std::string> groupByImage;
    for (const domain::ImageCamera& assignment : cameras.imageAssignments) {
        groupByImage.emplace(assignment.imageId, assignment.cameraGroupId);
    }
    photoNavigationPlan_.clear();
    for (const std::string& groupId : groupIds) {
        for (const domain::ImageRecord& image : media.images) {
            const auto found = groupByImage.find(image.id);
            if (found != groupByImage.end() && found->second == groupId) {
                photoNavigationPlan_.append(QString::fromStdString(image.id));
            }
        }
    }
}

void MainWindowController::onPhotoBackRequested()
{
    guardSlot("Photo gallery", [this] {
        if (!photoGalleryScope_.isEmpty()) {
            openPhotoGallery(photoGalleryScope_);
        }
    });
}

} // namespace kestrivan::gui
