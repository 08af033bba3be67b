#include "gui/photo_mask_visualization.h"

#include "base/rassert/rassert.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace kestrivan::gui {

namespace {

constexpr QRgb kInteriorColour = 0xCD000000U;
constexpr QRgb kEdgeColour = 0xF5FFFFFFU;
constexpr int kIgnoredThreshold = 128;

}  // namespace

QImage makePhotoMaskDisplayOverlay(const QImage& ignoredMask, QSize outputSize, const QRectF& displayedImageRect)
{
    RASSERT(!ignoredMask.isNull() && outputSize.width() > 0 && outputSize.height() > 0 && displayedImageRect.isValid() &&
                displayedImageRect.width() > 0.0 && displayedImageRect.height() > 0.0 &&
                std::isfinite(displayedImageRect.left()) && std::isfinite(displayedImageRect.top()) &&
                std::isfinite(displayedImageRect.width()) && std::isfinite(displayedImageRect.height()),
            ignoredMask.width(), ignoredMask.height(), outputSize.width(), outputSize.height(),
            displayedImageRect.left(), displayedImageRect.top(), displayedImageRect.width(),
            displayedImageRect.height());

    const QImage mask = ignoredMask.convertToFormat(QImage::Format_Grayscale8);
    const int maskWidth = mask.width();
    const int maskHeight = mask.height();

    // Coverage first, then the edge test on it: a pixel is interior only when
    // its four neighbours are covered too, so the contour is one pixel wide.
    QImage coverage(outputSize, QImage::Format_Grayscale8);
    coverage.fill(0);
    const QRect target = displayedImageRect.toAlignedRect().intersected(QRect(QPoint(0, 0), outputSize));
    if (!target.isEmpty()) {
        for (int y = target.top(); y <= target.bottom(); ++y) {
            const double v = (y + 0.5 - displayedImageRect.top()) / displayedImageRect.height();
            if (v < 0.0 || v >= 1.0) {
                continue;
            }
            const int sourceRow = std::clamp(static_cast<int>(std::floor(v * maskHeight)), 0, maskHeight - 1);
            const uchar* sourceLine = mask.constScanLine(sourceRow);
            uchar* coverageLine = coverage.scanLine(y);
            for (int x = target.left(); x <= target.right(); ++x) {
                const double u = (x + 0.5 - displayedImageRect.left()) / displayedImageRect.width();
                if (u < 0.0 || u >= 1.0) {
                    continue;
                }
                const int sourceColumn = std::clamp(static_cast<int>(std::floor(u * maskWidth)), 0, maskWidth - 1);
                if (sourceLine[sourceColumn] >= kIgnoredThreshold) {
                    coverageLine[x] = 1;
                }
            }
        }
    }

    QImage overlay(outputSize, QImage::Format_ARGB32);
    overlay.fill(Qt::transparent);
    if (target.isEmpty()) {
        return overlay;
    }
    const int width = outputSize.width();
    const int height = outputSize.height();
    for (int y = target.top(); y <= target.bottom(); ++y) {
        const uchar* line = coverage.constScanLine(y);
        const uchar* above = y > 0 ? coverage.constScanLine(y - 1) : nullptr;
        const uchar* below = y + 1 < height ? coverage.constScanLine(y + 1) : nullptr;
        auto* out = reinterpret_cast<QRgb*>(overlay.scanLine(y));
        for (int x = target.left(); x <= target.right(); ++x) {
            if (line[x] == 0) {
                continue;
            }
            const bool interior = x > 0 && x + 1 < width && above != nullptr && below != nullptr && line[x - 1] != 0 &&
                                  line[x + 1] != 0 && above[x] != 0 && below[x] != 0;
            out[x] = interior ? kInteriorColour : kEdgeColour;
        }
    }
    return overlay;
}

QImage makePhotoMaskThumbnail(const QImage& thumbnail, const QImage& ignoredMaskAtThumbnailSize)
{
    RASSERT(!thumbnail.isNull() && !ignoredMaskAtThumbnailSize.isNull() &&
                thumbnail.size() == ignoredMaskAtThumbnailSize.size(),
            thumbnail.width(), thumbnail.height(), ignoredMaskAtThumbnailSize.width(),
            ignoredMaskAtThumbnailSize.height());
    QImage result = thumbnail.convertToFormat(QImage::Format_ARGB32);
    const QImage overlay = makePhotoMaskDisplayOverlay(
        ignoredMaskAtThumbnailSize, result.size(), QRectF(0.0, 0.0, result.width(), result.height()));
    QPainter painter(&result);
    painter.drawImage(QPoint(0, 0), overlay);
    painter.end();
    return result;
}

QPainterPath makePhotoSelectionOutlinePath(const QRegion& selection)
{
    if (selection.isEmpty()) {
        return {};
    }
    QPainterPath path;
    path.addRegion(selection);
    path.setFillRule(Qt::WindingFill);
    return path.simplified();
}

}  // namespace kestrivan::gui
