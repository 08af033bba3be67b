#include "gui/photo_gallery_content.h"

#include "base/rassert/rassert.h"
#include "gui/project_camera_catalog_adapter.h"
#include "gui/temporal_presentation_policy.h"
#include "project/project_format/asset_location.h"

#include <QStringList>

#include <string>
#include <unordered_map>
#include <vector>

namespace kestrivan::gui {

namespace {

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const QString kCrumbSeparator = QStringLiteral("  \u203A  ");

QString failureLine(const QString& scope, const QString& error)
{
    return QStringLiteral("Photo gallery load failed. scope=%1 stage=camera_catalog error=%2").arg(scope, error);
}

}  // namespace

void registerPhotoGalleryContentMetaType()
{
    qRegisterMetaType<PhotoGalleryContent>("kestrivan::gui::PhotoGalleryContent");
}

PhotoGalleryContentBuild buildPhotoGalleryContent(const QString& scope,
                                                  const domain::MediaCatalog& media,
                                                  const domain::CameraCatalog& cameras,
                                                  const std::filesystem::path& filesRoot)
{
    const QString rigPrefix = QString::fromLatin1(kCameraRigScopePrefix);
    const QString groupPrefix = QString::fromLatin1(kCalibrationGroupScopePrefix);

    std::vector<std::string> groupIds;
    const domain::CameraRig* scopeRig = nullptr;
    if (scope == QLatin1String(kPhotosScope)) {
        groupIds.reserve(cameras.cameraGroups.size());
        for (const domain::CameraGroup& group : cameras.cameraGroups) {
            groupIds.push_back(group.id);
        }
    } else if (scope.startsWith(rigPrefix)) {
        const std::string rigId = scope.mid(rigPrefix.size()).toStdString();
        for (const domain::CameraRig& rig : cameras.cameraRigs) {
            if (rig.id == rigId) {
                scopeRig = &rig;
                break;
            }
        }
        if (scopeRig == nullptr) {
            return {};
        }
        groupIds = scopeRig->groupIds;
    } else if (scope.startsWith(groupPrefix)) {
        groupIds.push_back(scope.mid(groupPrefix.size()).toStdString());
    } else {
        return {};
    }

    std::unordered_map<std::string, const domain::CameraGroup*> groupById;
    for (const domain::CameraGroup& group : cameras.cameraGroups) {
        groupById.emplace(group.id, &group);
    }
    // A stale tree node may name a group that a merge or a deletion removed:
    // nothing to show, not a broken project.
    for (const std::string& groupId : groupIds) {
        if (groupById.find(groupId) == groupById.end()) {
            return {};
        }
    }

    std::unordered_map<std::string, std::string> groupByImage;
    for (const domain::ImageCamera& assignment : cameras.imageAssignments) {
        groupByImage.emplace(assignment.imageId, assignment.cameraGroupId);
    }
    if (groupByImage.size() != media.images.size()) {
        return {std::nullopt,
                failureLine(scope, QStringLiteral("assignment_count_mismatch assigned_images=%1 images=%2 assignments=%3")
                                       .arg(groupByImage.size())
                                       .arg(media.images.size())
                                       .arg(cameras.imageAssignments.size()))};
    }
    for (const domain::ImageRecord& image : media.images) {
        if (groupByImage.find(image.id) == groupByImage.end()) {
            return {std::nullopt, failureLine(scope, QStringLiteral("image_without_assignment image_id=%1 assigned_images=%2 images=%3")
                                                         .arg(fromUtf8(image.id))
                                                         .arg(groupByImage.size())
                                                         .arg(media.images.size()))};
        }
    }

    std::unordered_map<std::string, const domain::VideoRecord*> videoById;
    for (const domain::VideoRecord& video : media.videos) {
        videoById.emplace(video.id, &video);
    }
    std::unordered_map<std::string, const domain::CameraRig*> rigByGroup;
    for (const domain::CameraRig& rig : cameras.cameraRigs) {
        for (const std::string& groupId : rig.groupIds) {
            rigByGroup.emplace(groupId, &rig);
        }
    }

    const TemporalPresentationPolicy policy(media, &cameras);
    PhotoGalleryContent content;
    content.scope = scope;
    std::size_t imageCount = 0;
    for (const std::string& groupId : groupIds) {
        const domain::CameraGroup& group = *groupById.at(groupId);
        PhotoGallerySection section;
        section.groupId = fromUtf8(group.id);
        if (const auto relative = policy.cameraRelativePathForGroup(group)) {
            section.title = QStringLiteral("%1  \u00B7  Calibration (%2 \u00D7 %3)")
                                .arg(fromUtf8(*relative))
                                .arg(group.width)
                                .arg(group.height);
        } else {
            section.title = QStringLiteral("Calibration group (%1 x %2)").arg(group.width).arg(group.height);
        }
        QStringList crumbs;
        if (!group.sourceVideoId.empty()) {
            const auto video = videoById.find(group.sourceVideoId);
            crumbs << QStringLiteral("Video \u2014 %1")
                          .arg(fromUtf8(video != videoById.end() ? video->second->displayName : group.sourceVideoId));
        }
        if (scopeRig == nullptr && scope == QLatin1String(kPhotosScope)) {
            const auto rig = rigByGroup.find(group.id);
            if (rig != rigByGroup.end()) {
                crumbs << QStringLiteral("Camera rig \u2014 %1").arg(fromUtf8(rig->second->name));
            }
        }
        section.context = crumbs.join(kCrumbSeparator);

        for (const domain::ImageRecord& image : media.images) {
            if (groupByImage.at(image.id) != group.id) {
                continue;
            }
            PhotoGalleryItem item;
            item.imageId = fromUtf8(image.id);
            item.label = fromUtf8(policy.imageLabel(image));
            item.tooltip = fromUtf8(policy.imageTooltip(image));
            item.imagePath = QString::fromStdString(resolveImageSourcePath(filesRoot, image).string());
            if (!image.ignoredMaskPath.empty()) {
                const auto resolvedMask = store::resolveUnderRoot(filesRoot, image.ignoredMaskPath);
                RASSERT(resolvedMask.has_value(), image.id, image.ignoredMaskPath, filesRoot.string());
                item.maskPath = QString::fromStdString(resolvedMask->string());
            }
            item.width = image.width;
            item.height = image.height;
            item.ignoredPixels = image.ignoredMaskIgnoredPixels;
            item.videoFrame = image.kind == domain::ImageKind::VideoFrame;
            section.items.push_back(std::move(item));
        }
        imageCount += static_cast<std::size_t>(section.items.size());
        content.sections.push_back(std::move(section));
    }

    if (scopeRig != nullptr) {
        content.title = QStringLiteral("Camera rig \u2014 %1").arg(fromUtf8(scopeRig->name));
    } else if (scope == QLatin1String(kPhotosScope)) {
        content.title = QStringLiteral("Photos");
    } else {
        content.title = content.sections.front().title;
    }

    std::size_t expectedImageCount = 0;
    for (const domain::ImageRecord& image : media.images) {
        const std::string& assigned = groupByImage.at(image.id);
        for (const std::string& groupId : groupIds) {
            if (groupId == assigned) {
                ++expectedImageCount;
                break;
            }
        }
    }
    RASSERT(imageCount == expectedImageCount, scope.toStdString(), imageCount, expectedImageCount,
            static_cast<std::int64_t>(content.sections.size()), groupIds.size(), media.images.size());
    return {std::move(content), {}};
}

}  // namespace kestrivan::gui
