#include "gui/photo_viewer_decode.h"

#include "base/rassert/rassert.h"
#include "gui/project_camera_catalog_adapter.h"

#include <QImageReader>

namespace kestrivan::gui {

namespace {

void checkDecodedSize(const QImage& decoded, const domain::ImageRecord& record)
{
    RASSERT(decoded.width() == static_cast<int>(record.width) && decoded.height() == static_cast<int>(record.height),
            record.id, decoded.width(), decoded.height(), record.width, record.height);
}

}  // namespace

PhotoViewerDecode decodePhotoForViewer(const std::filesystem::path& filesRoot, const domain::ImageRecord& record)
{
    PhotoViewerDecode result;
    result.path = QString::fromStdString(resolveImageSourcePath(filesRoot, record).string());
    QImageReader reader(result.path);
    reader.setAutoTransform(false);
    QImage decoded = reader.read();
    if (decoded.isNull()) {
        result.error = reader.errorString();
        return result;
    }
    try {
        checkDecodedSize(decoded, record);
    } catch (const base::rassert::RuntimeAssertError& e) {
        result.error = QString::fromUtf8(e.what());
        return result;
    }
    result.image = std::move(decoded);
    return result;
}

}  // namespace kestrivan::gui
