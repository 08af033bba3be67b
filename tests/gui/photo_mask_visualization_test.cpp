// The ignore-mask overlay: coverage by nearest sampling, interior black and a
// one-pixel white contour, only inside the displayed rectangle.

#include "gui/photo_mask_visualization.h"

#include "base/rassert/rassert.h"

#include <QPainterPath>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrivan::gui {
namespace {

constexpr QRgb kInterior = 0xCD000000U;
constexpr QRgb kEdge = 0xF5FFFFFFU;
constexpr QRgb kClear = 0x00000000U;

QImage grayMask(int width, int height, const std::vector<QPoint>& ignored, int value = 255)
{
    QImage mask(width, height, QImage::Format_Grayscale8);
    mask.fill(0);
    for (const QPoint& point : ignored) {
        mask.scanLine(point.y())[point.x()] = static_cast<uchar>(value);
    }
    return mask;
}

std::string pixels(const QImage& overlay)
{
    std::string text;
    for (int y = 0; y < overlay.height(); ++y) {
        for (int x = 0; x < overlay.width(); ++x) {
            const QRgb pixel = overlay.pixel(x, y);
            text += pixel == kInterior ? 'B' : pixel == kEdge ? 'W' : pixel == kClear ? '.' : '?';
        }
        text += '\n';
    }
    return text;
}

struct OverlayCase {
    const char* name;
    QImage mask;
    QSize output;
    QRectF rect;
    std::string expected;
};

TEST(PhotoMaskVisualization, OverlayMarksInteriorAndContourInsideTheDisplayedRectangle)
{
    const std::vector<OverlayCase> cases = {
        {"single pixel is a white dot", grayMask(3, 3, {{1, 1}}), {3, 3}, {0, 0, 3, 3}, "...\n.W.\n...\n"},
        {"values below 128 are never shown", grayMask(3, 3, {{1, 1}}, 127), {3, 3}, {0, 0, 3, 3}, "...\n...\n...\n"},
        {"3x3 block has one interior pixel", grayMask(5, 5, {{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}, {1, 3}, {2, 3}, {3, 3}}),
         {5, 5}, {0, 0, 5, 5}, ".....\n.WWW.\n.WBW.\n.WWW.\n.....\n"},
        {"border pixels are always edge", grayMask(1, 1, {{0, 0}}), {2, 2}, {0, 0, 2, 2}, "WW\nWW\n"},
        {"nearest sampling of a 2x1 mask", grayMask(2, 1, {{1, 0}}), {4, 2}, {0, 0, 4, 2}, "..WW\n..WW\n"},
        {"rectangle partly outside fills only the visible part", grayMask(1, 1, {{0, 0}}), {3, 3}, {2, 2, 4, 4},
         "...\n...\n..W\n"},
        {"rectangle entirely outside is transparent", grayMask(1, 1, {{0, 0}}), {3, 3}, {10, 10, 2, 2},
         "...\n...\n...\n"},
    };
    for (const OverlayCase& c : cases) {
        const QImage overlay = makePhotoMaskDisplayOverlay(c.mask, c.output, c.rect);
        EXPECT_EQ(overlay.format(), QImage::Format_ARGB32) << c.name;
        EXPECT_EQ(overlay.size(), c.output) << c.name;
        EXPECT_EQ(pixels(overlay), c.expected) << c.name;
    }
}

TEST(PhotoMaskVisualization, InvalidArgumentsFailTheirChecks)
{
    const QImage mask = grayMask(2, 2, {});
    const auto expectCheck = [](auto body, const char* conditionStart) {
        try {
            body();
            ADD_FAILURE() << "no check failed";
        } catch (const base::rassert::RuntimeAssertError& error) {
            EXPECT_EQ(error.condition().rfind(conditionStart, 0), 0U) << error.condition();
        }
    };
    expectCheck([&] { makePhotoMaskDisplayOverlay(QImage(), {2, 2}, {0, 0, 2, 2}); }, "!ignoredMask.isNull()");
    expectCheck([&] { makePhotoMaskDisplayOverlay(mask, {0, 2}, {0, 0, 2, 2}); }, "!ignoredMask.isNull()");
    expectCheck([&] { makePhotoMaskDisplayOverlay(mask, {2, 2}, {0, 0, 0, 2}); }, "!ignoredMask.isNull()");
    expectCheck([&] { makePhotoMaskThumbnail(QImage(3, 2, QImage::Format_RGB32), mask); }, "!thumbnail.isNull()");
}

TEST(PhotoMaskVisualization, ThumbnailWithoutIgnoredPixelsIsTheThumbnailItself)
{
    QImage thumbnail(4, 3, QImage::Format_RGB888);
    thumbnail.fill(QColor(10, 120, 200));
    const QImage clean = makePhotoMaskThumbnail(thumbnail, grayMask(4, 3, {}));
    EXPECT_EQ(clean, thumbnail.convertToFormat(QImage::Format_ARGB32));

    const QImage marked = makePhotoMaskThumbnail(thumbnail, grayMask(4, 3, {{0, 0}}));
    EXPECT_EQ(marked.format(), QImage::Format_ARGB32);
    EXPECT_NE(marked.pixel(0, 0), thumbnail.pixel(0, 0));
    EXPECT_EQ(marked.pixel(3, 2), clean.pixel(3, 2));
}

TEST(PhotoMaskVisualization, SelectionOutlineMergesRectangles)
{
    EXPECT_TRUE(makePhotoSelectionOutlinePath(QRegion()).isEmpty());
    const QRegion region = QRegion(0, 0, 10, 10).united(QRegion(5, 5, 10, 10));
    const QPainterPath path = makePhotoSelectionOutlinePath(region);
    EXPECT_EQ(path.boundingRect(), QRectF(0, 0, 15, 15));
    EXPECT_EQ(path.toSubpathPolygons().size(), 1);
}

}  // namespace
}  // namespace kestrivan::gui
