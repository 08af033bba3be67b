#pragma once

// What the photo gallery shows for one project object ("photos", a camera
// rig or a calibration group): one section per calibration group with its
// photos, built from the media and camera catalogues. Plain values, so they
// travel in queued signals.

#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/media_catalog.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrivan::gui {

struct PhotoGalleryItem {
    QString imageId;
    QString label;
    QString tooltip;
    QString imagePath;
    QString maskPath;  // absolute; empty when the image has no ignore mask
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t ignoredPixels = 0;
    bool videoFrame = false;
};

// One calibration group.
struct PhotoGallerySection {
    QString groupId;
    QString title;
    QString context;  // "Video — …  ›  Camera rig — …" crumbs, or empty
    QList<PhotoGalleryItem> items;
};

struct PhotoGalleryContent {
    QString scope;
    QString title;
    QList<PhotoGallerySection> sections;
};

inline constexpr char kPhotosScope[] = "photos";
inline constexpr char kCameraRigScopePrefix[] = "camera-rig:";
inline constexpr char kCalibrationGroupScopePrefix[] = "calibration-group:";

// Registers PhotoGalleryContent under "kestrivan::gui::PhotoGalleryContent"
// for queued connections. Idempotent.
void registerPhotoGalleryContentMetaType();

struct PhotoGalleryContentBuild {
    std::optional<PhotoGalleryContent> content;
    // The log line of a catalogue that cannot be shown; empty when the scope
    // simply names nothing (an unknown rig or group) or on success.
    QString failure;
};

// Builds the content of `scope`. Tree nodes can outlive a group merge or a
// deletion, so an unknown rig or calibration group yields no content rather
// than an error, and assignments that do not cover the media catalogue give
// no content with a "Photo gallery load failed." line.
PhotoGalleryContentBuild buildPhotoGalleryContent(const QString& scope,
                                                  const domain::MediaCatalog& media,
                                                  const domain::CameraCatalog& cameras,
                                                  const std::filesystem::path& filesRoot);

}  // namespace kestrivan::gui

Q_DECLARE_METATYPE(kestrivan::gui::PhotoGalleryContent)
