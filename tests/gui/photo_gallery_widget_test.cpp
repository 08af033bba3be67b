// The photo gallery driven as a user sees it: groups and items found by
// object name, thumbnails decoded on demand from generated images.

#include "gui/photo_gallery_widget.h"

#include "io/image_test_support.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrivan::gui {
namespace {

using io::testing::TempFolder;

QString writeImage(const TempFolder& folder, const std::string& name, int width, int height, const char* format,
                   QColor colour = QColor(40, 160, 90))
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(colour);
    const QString path = QString::fromStdString((folder / name).string());
    EXPECT_TRUE(image.save(path, format)) << name;
    return path;
}

PhotoGalleryItem itemFor(const QString& id, const QString& path, int width, int height)
{
    PhotoGalleryItem item;
    item.imageId = id;
    item.label = QFileInfo(path).fileName();
    item.imagePath = path;
    item.width = static_cast<std::uint32_t>(width);
    item.height = static_cast<std::uint32_t>(height);
    return item;
}

PhotoGalleryContent oneGroup(const QList<PhotoGalleryItem>& items, const QString& key = QStringLiteral("g1"))
{
    PhotoGalleryContent content;
    content.scope = QStringLiteral("photos");
    content.title = QStringLiteral("Photos");
    PhotoGallerySection section;
    section.groupId = key;
    section.title = QStringLiteral("Calibration group (8 x 8)");
    section.items = items;
    content.sections.push_back(section);
    return content;
}

QListWidget* listOf(const PhotoGalleryWidget& gallery, const QString& key)
{
    return gallery.findChild<QListWidget*>(QStringLiteral("kestrivan.photos.gallery.list.") + key);
}

QSize iconSize(const QListWidgetItem* item)
{
    const QList<QSize> sizes = item->icon().availableSizes();
    return sizes.isEmpty() ? QSize() : sizes.front();
}

TEST(PhotoGalleryWidget, BuildsCollapsibleGroupsWhoseStateCarriesOver)
{
    PhotoGalleryWidget gallery;
    PhotoGalleryContent content;
    content.title = QStringLiteral("Photos");
    PhotoGallerySection first;
    first.groupId = QStringLiteral("a");
    first.title = QStringLiteral("Calibration group (4 x 3)");
    first.context = QStringLiteral("Video \u2014 walk.mp4");
    PhotoGalleryItem dotted = itemFor(QStringLiteral("i1"), QStringLiteral("/x/frame.0001.jpg"), 4, 3);
    PhotoGalleryItem plain = itemFor(QStringLiteral("i2"), QStringLiteral("/x/README"), 4, 3);
    plain.tooltip = QStringLiteral("moment 2 \u00B7 cam/a.jpg");
    first.items = {dotted, plain};
    PhotoGallerySection empty;
    empty.groupId = QStringLiteral("b");
    empty.title = QStringLiteral("Calibration group (2 x 2)");
    content.sections = {first, empty};
    gallery.setContent(content);

    EXPECT_EQ(gallery.findChild<QLabel*>(QStringLiteral("kestrivan.photos.gallery.title"))->text(),
              QStringLiteral("Photos"));
    auto* headerA = gallery.findChild<QToolButton*>(QStringLiteral("kestrivan.photos.gallery.group_toggle.a"));
    auto* headerB = gallery.findChild<QToolButton*>(QStringLiteral("kestrivan.photos.gallery.group_toggle.b"));
    ASSERT_NE(headerA, nullptr);
    ASSERT_NE(headerB, nullptr);
    EXPECT_EQ(headerA->text(),
              QStringLiteral("Video \u2014 walk.mp4  \u203A  Calibration group (4 x 3)  \u00B7  2"));
    EXPECT_EQ(headerB->text(), QStringLiteral("Calibration group (2 x 2)  \u00B7  0"));
    QListWidget* list = listOf(gallery, QStringLiteral("a"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("frame.0001"));
    EXPECT_EQ(list->item(0)->toolTip(), QStringLiteral("frame.0001.jpg"));
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("README"));
    EXPECT_EQ(list->item(1)->toolTip(), QStringLiteral("moment 2 \u00B7 cam/a.jpg"));
    EXPECT_EQ(list->item(0)->data(PhotoGalleryWidget::ImageIdRole).toString(), QStringLiteral("i1"));
    EXPECT_EQ(listOf(gallery, QStringLiteral("b"))->height(),
              132 + 2 * listOf(gallery, QStringLiteral("b"))->frameWidth() + 8);

    headerA->click();
    EXPECT_FALSE(headerA->isChecked());
    EXPECT_EQ(headerA->arrowType(), Qt::RightArrow);
    EXPECT_TRUE(list->isHidden());

    content.sections[1].groupId = QStringLiteral("c");
    gallery.setContent(content);
    EXPECT_EQ(listOf(gallery, QStringLiteral("b")), nullptr);
    headerA = gallery.findChild<QToolButton*>(QStringLiteral("kestrivan.photos.gallery.group_toggle.a"));
    EXPECT_FALSE(headerA->isChecked());
    EXPECT_TRUE(listOf(gallery, QStringLiteral("a"))->isHidden());
    EXPECT_TRUE(gallery.findChild<QToolButton*>(QStringLiteral("kestrivan.photos.gallery.group_toggle.c"))->isChecked());
}

TEST(PhotoGalleryWidget, DoubleClickAsksToOpenThePhoto)
{
    TempFolder folder;
    PhotoGalleryWidget gallery;
    gallery.resize(800, 600);
    gallery.setContent(oneGroup({itemFor(QStringLiteral("i1"), writeImage(folder, "a.png", 8, 8, "PNG"), 8, 8),
                                 itemFor(QStringLiteral("i2"), writeImage(folder, "b.png", 8, 8, "PNG"), 8, 8)}));
    gallery.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gallery));
    QSignalSpy opened(&gallery, &PhotoGalleryWidget::imageOpenRequested);
    QListWidget* list = listOf(gallery, QStringLiteral("g1"));
    const QPoint centre = list->visualItemRect(list->item(1)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
    EXPECT_EQ(opened.count(), 0);
    EXPECT_TRUE(list->item(1)->isSelected());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.at(0).at(0).toString(), QStringLiteral("i2"));
}

// Decoded at thumbnail size inside 144 x 96, never enlarged, and never with a
// zero side for long strips (which the readers refuse).
TEST(PhotoGalleryWidget, ThumbnailSizes)
{
    TempFolder folder;
    struct Case {
        const char* name;
        int width;
        int height;
        const char* format;
        QSize expected;
    };
    const std::vector<Case> cases = {
        {"landscape.jpg", 1200, 900, "JPEG", {128, 96}},
        {"portrait.jpg", 300, 400, "JPEG", {72, 96}},
        {"wide.png", 600, 200, "PNG", {144, 48}},
        {"small.jpg", 100, 50, "JPEG", {100, 50}},
        {"small.png", 100, 50, "PNG", {100, 50}},
        {"strip.jpg", 20000, 10, "JPEG", {144, 1}},
        {"strip.png", 20000, 10, "PNG", {144, 1}},
        {"pole.jpg", 10, 20000, "JPEG", {1, 96}},
    };
    for (const Case& c : cases) {
        const PhotoGalleryItem item =
            itemFor(QStringLiteral("id"), writeImage(folder, c.name, c.width, c.height, c.format), c.width, c.height);
        QString reason;
        const QImage thumbnail = PhotoGalleryWidget::readGalleryThumbnail(item, PhotoGalleryWidget::kThumbnailBox, &reason);
        EXPECT_TRUE(reason.isEmpty()) << c.name << ": " << reason.toStdString();
        EXPECT_EQ(thumbnail.size(), c.expected) << c.name;
    }
}

TEST(PhotoGalleryWidget, VisiblePhotosGetTheirThumbnailsAndMasksDrawnOver)
{
    TempFolder folder;
    const QString photoPath = writeImage(folder, "photo.png", 288, 192, "PNG", Qt::white);
    QImage mask(288, 192, QImage::Format_Grayscale8);
    mask.fill(0);
    for (int y = 0; y < 192; ++y) {
        std::fill_n(mask.scanLine(y), 144, uchar(255));
    }
    const QString maskPath = QString::fromStdString((folder / "mask.png").string());
    ASSERT_TRUE(mask.save(maskPath, "PNG"));
    QImage otherMask(10, 10, QImage::Format_Grayscale8);
    otherMask.fill(255);
    const QString otherMaskPath = QString::fromStdString((folder / "other_mask.png").string());
    ASSERT_TRUE(otherMask.save(otherMaskPath, "PNG"));

    PhotoGalleryItem masked = itemFor(QStringLiteral("masked"), photoPath, 288, 192);
    masked.maskPath = maskPath;
    masked.ignoredPixels = 144 * 192;
    PhotoGalleryItem mismatched = itemFor(QStringLiteral("mismatched"), photoPath, 288, 192);
    mismatched.maskPath = otherMaskPath;
    mismatched.ignoredPixels = 100;
    PhotoGalleryItem unmasked = itemFor(QStringLiteral("unmasked"), photoPath, 288, 192);
    unmasked.maskPath = maskPath;  // ignoredPixels 0: no overlay

    PhotoGalleryWidget gallery;
    gallery.resize(900, 500);
    gallery.setContent(oneGroup({masked, mismatched, unmasked}));
    gallery.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gallery.retainedThumbnailCount() == 3; }, 30000));
    QListWidget* list = listOf(gallery, QStringLiteral("g1"));
    const auto pixelsOf = [&](int row) { return list->item(row)->icon().pixmap(QSize(144, 96)).toImage(); };
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(iconSize(list->item(row)), QSize(144, 96)) << row;
    }
    EXPECT_EQ(qRed(pixelsOf(0).pixel(30, 48)), 255 - 205) << "interior of the ignored half is darkened";
    EXPECT_EQ(pixelsOf(0).pixel(120, 48), QColor(Qt::white).rgb());
    EXPECT_EQ(pixelsOf(1).pixel(30, 48), QColor(Qt::white).rgb()) << "a mask of another size is left out";
    EXPECT_EQ(pixelsOf(2).pixel(30, 48), QColor(Qt::white).rgb());
}

TEST(PhotoGalleryWidget, UnreadablePhotoFailsOnceUntilTheContentIsReplaced)
{
    TempFolder folder;
    const QString broken = QString::fromStdString((folder / "broken.jpg").string());
    {
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not an image at all");
    }
    const PhotoGalleryContent content = oneGroup({itemFor(QStringLiteral("bad"), broken, 10, 10)});
    PhotoGalleryWidget gallery;
    gallery.resize(600, 400);
    QSignalSpy failed(&gallery, &PhotoGalleryWidget::thumbnailLoadFailed);
    gallery.setContent(content);
    gallery.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, 30000));
    EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("bad"));
    EXPECT_EQ(failed.at(0).at(1).toString(), QStringLiteral("image_decode_failed path=") + broken);
    QListWidget* list = listOf(gallery, QStringLiteral("g1"));
    EXPECT_TRUE(list->item(0)->data(PhotoGalleryWidget::ThumbnailFailedRole).toBool());
    gallery.update();
    QTest::qWait(200);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(gallery.pendingThumbnailCount(), 0);

    gallery.setContent(content);
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 2; }, 30000));
}

TEST(PhotoGalleryWidget, CollapsedGroupsAndSuspendedLoadingDecodeNothing)
{
    TempFolder folder;
    const QString path = writeImage(folder, "a.png", 16, 16, "PNG");
    PhotoGalleryWidget gallery;
    gallery.resize(600, 400);
    gallery.setContent(oneGroup({itemFor(QStringLiteral("i1"), path, 16, 16)}, QStringLiteral("k")));
    gallery.findChild<QToolButton*>(QStringLiteral("kestrivan.photos.gallery.group_toggle.k"))->click();
    gallery.show();
    QTest::qWait(200);
    EXPECT_EQ(gallery.retainedThumbnailCount(), 0);

    gallery.setThumbnailLoadingSuspended(true);
    gallery.findChild<QToolButton*>(QStringLiteral("kestrivan.photos.gallery.group_toggle.k"))->click();
    QTest::qWait(200);
    EXPECT_EQ(gallery.retainedThumbnailCount(), 0);
    EXPECT_EQ(gallery.pendingThumbnailCount(), 0);

    gallery.setThumbnailLoadingSuspended(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return gallery.retainedThumbnailCount() == 1; }, 30000));
}

// A decode of replaced content that finishes late must not land on the new
// content's item of the same id. The old photo is a pipe, so its decode
// waits until the test writes the image into it.
TEST(PhotoGalleryWidget, ResultsOfReplacedContentAreDropped)
{
    TempFolder folder;
    const std::filesystem::path pipe = folder / "late.png";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const QString fast = writeImage(folder, "small.png", 8, 8, "PNG", Qt::green);
    QByteArray lateBytes;
    {
        QBuffer buffer(&lateBytes);
        buffer.open(QIODevice::WriteOnly);
        QImage late(400, 300, QImage::Format_RGB888);
        late.fill(Qt::red);
        ASSERT_TRUE(late.save(&buffer, "PNG"));
    }
    PhotoGalleryWidget gallery;
    gallery.resize(600, 400);
    gallery.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gallery));
    QSignalSpy failed(&gallery, &PhotoGalleryWidget::thumbnailLoadFailed);
    gallery.setContent(oneGroup({itemFor(QStringLiteral("x"), QString::fromStdString(pipe.string()), 400, 300)}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gallery.pendingThumbnailCount() == 1; }, 30000));
    QTest::qWait(100);  // the pool thread now waits in the pipe's open
    gallery.setContent(oneGroup({itemFor(QStringLiteral("x"), fast, 8, 8)}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gallery.retainedThumbnailCount() == 1; }, 30000));
    {
        QFile writer(QString::fromStdString(pipe.string()));
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
        writer.write(lateBytes);
    }
    QTest::qWait(500);
    QListWidgetItem* item = listOf(gallery, QStringLiteral("g1"))->item(0);
    EXPECT_EQ(iconSize(item), QSize(8, 8));
    EXPECT_FALSE(item->data(PhotoGalleryWidget::ThumbnailFailedRole).toBool());
    EXPECT_EQ(failed.count(), 0);
}

// Off screen the retained limit holds: scrolling through more photos than
// it reverts the least recently used ones, and scrolling back reloads them.
TEST(PhotoGalleryWidget, RetainsAtMostTheLimitOffScreen)
{
    TempFolder folder;
    const QString path = writeImage(folder, "tiny.png", 8, 8, "PNG");
    QList<PhotoGalleryItem> items;
    for (int i = 0; i < 200; ++i) {
        items.push_back(itemFor(QStringLiteral("img-%1").arg(i), path, 8, 8));
    }
    PhotoGalleryWidget gallery;
    gallery.resize(800, 400);
    gallery.setContent(oneGroup(items));
    gallery.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gallery));
    QListWidget* list = listOf(gallery, QStringLiteral("g1"));
    QScrollBar* bar = gallery.findChild<QScrollArea*>(QStringLiteral("kestrivan.photos.gallery.scroll"))->verticalScrollBar();
    const auto settle = [&] {
        return QTest::qWaitFor([&] { return gallery.pendingThumbnailCount() == 0; }, 30000);
    };
    ASSERT_TRUE(settle());
    EXPECT_EQ(iconSize(list->item(0)), QSize(8, 8));
    for (int value = 0; value < bar->maximum(); value += 200) {
        bar->setValue(value);
        ASSERT_TRUE(settle());
    }
    bar->setValue(bar->maximum());
    ASSERT_TRUE(settle());
    QTest::qWait(50);
    EXPECT_EQ(gallery.retainedThumbnailCount(), PhotoGalleryWidget::kRetainedLimit);
    EXPECT_EQ(iconSize(list->item(199)), QSize(8, 8));
    EXPECT_EQ(iconSize(list->item(0)), QSize(144, 96)) << "the least recently used fell back to the placeholder";

    bar->setValue(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return iconSize(list->item(0)) == QSize(8, 8); }, 30000));
}

// A large screen shows more cells than the retained limit: evicting visible
// thumbnails would make every scan request them again, forever.
TEST(PhotoGalleryWidget, NeverEvictsAVisibleThumbnail)
{
    TempFolder folder;
    const QString path = writeImage(folder, "tiny.png", 8, 8, "PNG");
    QList<PhotoGalleryItem> items;
    for (int i = 0; i < 140; ++i) {
        items.push_back(itemFor(QStringLiteral("img-%1").arg(i), path, 8, 8));
    }
    PhotoGalleryWidget gallery;
    gallery.resize(4000, 1100);
    gallery.setContent(oneGroup(items));
    gallery.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gallery));
    QListWidget* list = listOf(gallery, QStringLiteral("g1"));
    ASSERT_GE(list->viewport()->width() / 176, 21) << "the test needs every cell on screen";

    const bool settled = QTest::qWaitFor(
        [&] { return gallery.retainedThumbnailCount() == 140 && gallery.pendingThumbnailCount() == 0; }, 20000);
    EXPECT_TRUE(settled) << "retained " << gallery.retainedThumbnailCount() << " pending "
                         << gallery.pendingThumbnailCount();
    QTest::qWait(300);
    EXPECT_EQ(gallery.pendingThumbnailCount(), 0) << "loading must stop once everything visible is shown";
    for (int row = 0; row < list->count(); ++row) {
        EXPECT_EQ(iconSize(list->item(row)), QSize(8, 8)) << row;
    }
}

}  // namespace
}  // namespace kestrivan::gui
