#pragma once

// How ignore masks are drawn over photos: the ignored area darkened with
// translucent black and traced with a white contour, both computed at the
// output's resolution so the contour is one output pixel wide at any zoom.
// A mask pixel counts as ignored at grey value 128 or more.

#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QRegion>
#include <QSize>

namespace kestrivan::gui {

// Transparent ARGB32 overlay of `outputSize`; the whole mask lies on
// `displayedImageRect` (output coordinates). Interior ignored pixels are
// #CD000000, ignored pixels on the area's edge #F5FFFFFF.
QImage makePhotoMaskDisplayOverlay(const QImage& ignoredMask, QSize outputSize, const QRectF& displayedImageRect);

// The thumbnail (as ARGB32) with the overlay of a mask already scaled to
// the thumbnail's size.
QImage makePhotoMaskThumbnail(const QImage& thumbnail, const QImage& ignoredMaskAtThumbnailSize);

// One merged outline (outer and inner contours) of a rectangle selection.
QPainterPath makePhotoSelectionOutlinePath(const QRegion& selection);

}  // namespace kestrivan::gui
