#include "gui/fisheye_initial_mask.h"

#include "base/rassert/rassert.h"

#include <QBuffer>
#include <QImage>

namespace kestrivan::gui {

InitialFisheyeMask makeInitialFisheyeMask(const domain::ImageRecord& image, std::uint32_t detectedRadiusPixels)
{
    RASSERT(image.width > 0U && image.height > 0U && detectedRadiusPixels > 0U);
    QImage mask(static_cast<int>(image.width), static_cast<int>(image.height), QImage::Format_Grayscale8);
    const double cx = static_cast<double>(image.width) / 2.0;
    const double cy = static_cast<double>(image.height) / 2.0;
    const double keep = 0.9 * static_cast<double>(detectedRadiusPixels);
    const double keepSquared = keep * keep;
    std::uint64_t ignored = 0;
    for (int y = 0; y < mask.height(); ++y) {
        uchar* row = mask.scanLine(y);
        const double dy = static_cast<double>(y) - cy;
        for (int x = 0; x < mask.width(); ++x) {
            const double dx = static_cast<double>(x) - cx;
            const bool outside = dx * dx + dy * dy > keepSquared;
            row[x] = outside ? 255 : 0;
            ignored += outside ? 1U : 0U;
        }
    }
    QByteArray encoded;
    QBuffer buffer(&encoded);
    RASSERT(buffer.open(QIODevice::WriteOnly) && mask.save(&buffer, "PNG"));
    InitialFisheyeMask result;
    result.pngBytes = std::make_shared<const std::vector<std::uint8_t>>(encoded.cbegin(), encoded.cend());
    result.ignoredPixels = ignored;
    return result;
}

}  // namespace kestrivan::gui
