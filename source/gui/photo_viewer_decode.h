#pragma once

// Decoding one catalogued photo for the photo viewer. Photos are read from
// their original files outside the project, which the user may have edited
// or replaced since the import: a file that no longer matches its record is
// a failure to report, not a broken invariant of the program.

#include "project/project_domain/media_catalog.h"

#include <QImage>
#include <QString>

#include <filesystem>
#include <optional>

namespace kestrivan::gui {

struct PhotoViewerDecode {
    std::optional<QImage> image;  // stored pixels, no orientation transform
    QString path;
    QString error;  // set whenever image is empty
};

// The photo at its source path, decoded with exactly the record's size; a
// different size fails with the size check's operand text (image id,
// decoded width and height, record width and height).
PhotoViewerDecode decodePhotoForViewer(const std::filesystem::path& filesRoot, const domain::ImageRecord& record);

}  // namespace kestrivan::gui
