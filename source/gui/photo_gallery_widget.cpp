#include "gui/photo_gallery_widget.h"

#include "gui/photo_mask_visualization.h"

#include <QDebug>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QPalette>
#include <QPixmap>
#include <QRunnable>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace kestrivan::gui {

namespace {

const QColor kSurfaceColour(QStringLiteral("#171A1F"));

void applySurfacePalette(QWidget* widget)
{
    QPalette palette = widget->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setBrush(group, QPalette::Window, QBrush(kSurfaceColour));
        palette.setBrush(group, QPalette::Base, QBrush(kSurfaceColour));
    }
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

// Every list is exactly as tall as its rows, so the outer scroll area does
// all scrolling.
void fitHeightToContent(QListWidget* list)
{
    const int gridWidth = std::max(1, list->gridSize().width());
    const int viewportWidth = list->viewport()->width();
    int columns = 1;
    if (viewportWidth > gridWidth && viewportWidth / gridWidth > 0) {
        columns = viewportWidth / gridWidth;
    }
    const int rows = std::max(1, (list->count() + columns - 1) / columns);
    list->setFixedHeight(rows * list->gridSize().height() + 2 * list->frameWidth() + 8);
}

class ExpandingPhotoList : public QListWidget {
public:
    using QListWidget::QListWidget;

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QListWidget::resizeEvent(event);
        fitHeightToContent(this);
    }
};

class ThumbnailTask : public QRunnable {
public:
    explicit ThumbnailTask(std::function<void()> body) : body_(std::move(body)) { setAutoDelete(true); }
    void run() override { body_(); }

private:
    std::function<void()> body_;
};

// The size to ask the decoder for: fitted into the box keeping the aspect
// ratio, never enlarged, and never with a zero side (a 20000 x 10 strip
// scales to 144 x 0 by integer division, which the readers refuse).
QSize thumbnailReadSize(QSize source, QSize box)
{
    if (source.width() <= box.width() && source.height() <= box.height()) {
        return source;
    }
    QSize scaled = source.scaled(box, Qt::KeepAspectRatio);
    scaled.setWidth(std::max(1, scaled.width()));
    scaled.setHeight(std::max(1, scaled.height()));
    return scaled;
}

}  // namespace

PhotoGalleryWidget::PhotoGalleryWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("kestrivan.photos.gallery"));
    setProperty("role", QStringLiteral("photoGallerySurface"));

    threadPool_.setMaxThreadCount(kThreadCount);
    threadPool_.setExpiryTimeout(30000);

    titleLabel_ = new QLabel(this);
    titleLabel_->setObjectName(QStringLiteral("kestrivan.photos.gallery.title"));
    titleLabel_->setProperty("role", QStringLiteral("workspaceTitle"));

    scrollArea_ = new QScrollArea(this);
    scrollArea_->setObjectName(QStringLiteral("kestrivan.photos.gallery.scroll"));
    scrollArea_->viewport()->installEventFilter(this);
    connect(scrollArea_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { loadVisibleThumbnails(); });
    scrollArea_->setProperty("role", QStringLiteral("photoGalleryScroll"));
    scrollArea_->setWidgetResizable(true);
    scrollArea_->setFrameShape(QFrame::NoFrame);
    scrollArea_->viewport()->setProperty("role", QStringLiteral("photoGallerySurface"));
    applySurfacePalette(scrollArea_->viewport());

    contentWidget_ = new QWidget(scrollArea_);
    contentWidget_->setProperty("role", QStringLiteral("photoGallerySurface"));
    applySurfacePalette(contentWidget_);
    contentLayout_ = new QVBoxLayout(contentWidget_);
    contentLayout_->setContentsMargins(18, 10, 18, 18);
    contentLayout_->setSpacing(10);
    contentLayout_->addStretch(1);
    scrollArea_->setWidget(contentWidget_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 14, 18, 0);
    layout->setSpacing(8);
    layout->addWidget(titleLabel_, 0);
    layout->addWidget(scrollArea_, 1);

    QImage transparent(kThumbnailBox, QImage::Format_ARGB32_Premultiplied);
    transparent.fill(Qt::transparent);
    placeholderIcon_ = QIcon(QPixmap::fromImage(transparent));
}

PhotoGalleryWidget::~PhotoGalleryWidget()
{
    ++generation_;
    threadPool_.clear();
    // Running tasks read only their own request, but they post back to this
    // object: wait for them before any member goes.
    threadPool_.waitForDone();
}

void PhotoGalleryWidget::clearGroups()
{
    groupByList_.clear();
    retainedThumbnails_.clear();
    retainedOrder_.clear();
    pendingImageIds_.clear();
    visibleImageIds_.clear();
    while (contentLayout_->count() > 1) {
        QLayoutItem* item = contentLayout_->takeAt(0);
        delete item->widget();
        delete item;
    }
}

void PhotoGalleryWidget::setContent(const PhotoGalleryContent& content)
{
    ++generation_;
    threadPool_.clear();
    clearGroups();

    content_.scope = content.scope;
    content_.title = content.title;
    content_.sections = content.sections;
    titleLabel_->setText(content_.title);
    content_.sections.detach();

    qsizetype imageCount = 0;
    for (const PhotoGallerySection& section : std::as_const(content_.sections)) {
        imageCount += section.items.size();
        const QString key = section.groupId;
        const QString headerLabel =
            section.context.isEmpty() ? section.title : section.context + QStringLiteral("  \u203A  ") + section.title;

        auto* frame = new QFrame(contentWidget_);
        frame->setObjectName(QStringLiteral("kestrivan.photos.gallery.group.") + key);
        frame->setProperty("role", QStringLiteral("photoGalleryGroup"));
        auto* frameLayout = new QVBoxLayout(frame);
        frameLayout->setContentsMargins(0, 0, 0, 8);
        frameLayout->setSpacing(0);

        auto* header = new QToolButton(frame);
        header->setObjectName(QStringLiteral("kestrivan.photos.gallery.group_toggle.") + key);
        header->setProperty("kind", QStringLiteral("photoGalleryGroupHeader"));
        header->setText(headerLabel + QStringLiteral("  \u00B7  %1").arg(section.items.size()));
        header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        header->setCheckable(true);
        const bool expanded = groupExpanded_.value(key, true);
        header->setChecked(expanded);
        header->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
        header->setCursor(Qt::PointingHandCursor);
        frameLayout->addWidget(header);

        auto* list = new ExpandingPhotoList(frame);
        list->setObjectName(QStringLiteral("kestrivan.photos.gallery.list.") + key);
        list->setProperty("role", QStringLiteral("photoGalleryList"));
        applySurfacePalette(list);
        applySurfacePalette(list->viewport());
        list->setViewMode(QListView::IconMode);
        list->setMovement(QListView::Static);
        list->setResizeMode(QListView::Adjust);
        list->setWrapping(true);
        list->setSpacing(10);
        list->setIconSize(kThumbnailBox);
        list->setGridSize(kGridSize);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        groupByList_.insert(list, &section);

        for (const PhotoGalleryItem& photo : section.items) {
            auto* item = new QListWidgetItem(QFileInfo(photo.label).completeBaseName());
            item->setData(Qt::DecorationRole, placeholderIcon_);
            item->setData(ImageIdRole, photo.imageId);
            item->setData(ImagePathRole, photo.imagePath);
            item->setData(Qt::ToolTipRole, photo.tooltip.isEmpty() ? photo.label : photo.tooltip);
            item->setData(Qt::TextAlignmentRole, QVariant::fromValue(Qt::Alignment(Qt::AlignHCenter | Qt::AlignTop)));
            // Every item fills its grid cell: the visible-range scan probes
            // cell centres, and an item sized by a thumbnail smaller than the
            // box (a wide strip, a small photo) would otherwise sit in the
            // cell's corner, unseen, and be evicted and decoded again.
            item->setSizeHint(kGridSize);
            list->addItem(item);
        }
        fitHeightToContent(list);
        list->setVisible(header->isChecked());
        frameLayout->addWidget(list);

        connect(header, &QToolButton::toggled, this,
                [this, key, header, list](bool checked) {
                    header->setArrowType(checked ? Qt::DownArrow : Qt::RightArrow);
                    onGroupToggled(key, list, checked);
                });
        connect(list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
            if (item != nullptr) {
                emit imageOpenRequested(item->data(ImageIdRole).toString());
            }
        });
        contentLayout_->insertWidget(contentLayout_->count() - 1, frame);
    }

    qInfo().noquote() << "Photo gallery thumbnail policy. images=" << imageCount << " pending_limit=" << kPendingLimit
                      << " retained_limit=" << kRetainedLimit << " mode=viewport_on_demand";
    scheduleVisibleScan();
}

void PhotoGalleryWidget::onGroupToggled(const QString& key, QListWidget* list, bool expanded)
{
    groupExpanded_.insert(key, expanded);
    list->setVisible(expanded);
    if (expanded) {
        fitHeightToContent(list);
        scheduleVisibleScan();
    }
}

void PhotoGalleryWidget::scheduleVisibleScan()
{
    QTimer::singleShot(0, this, [this] { loadVisibleThumbnails(); });
}

void PhotoGalleryWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    scheduleVisibleScan();
}

bool PhotoGalleryWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (scrollArea_ != nullptr && watched == scrollArea_->viewport() &&
        (event->type() == QEvent::Paint || event->type() == QEvent::Resize)) {
        loadVisibleThumbnails();
    }
    return QWidget::eventFilter(watched, event);
}

void PhotoGalleryWidget::markUsed(const QString& imageId)
{
    retainedOrder_.removeAll(imageId);
    retainedOrder_.append(imageId);
}

void PhotoGalleryWidget::loadVisibleThumbnails()
{
    if (thumbnailLoadingSuspended_ || !isVisible() || scrollArea_ == nullptr) {
        return;
    }
    // The whole visible area is probed even when no decode may start, so
    // that the set of visible ids (which eviction spares) stays current.
    QSet<QString> visible;
    QWidget* scrollViewport = scrollArea_->viewport();
    for (auto entry = groupByList_.cbegin(); entry != groupByList_.cend(); ++entry) {
        QListWidget* list = entry.key();
        const PhotoGallerySection* section = entry.value();
        if (list == nullptr || section == nullptr || !list->isVisibleTo(scrollArea_)) {
            continue;
        }
        QWidget* listViewport = list->viewport();
        const QPoint origin = listViewport->mapFrom(scrollViewport, QPoint(0, 0));
        const QRect area = QRect(origin, scrollViewport->size()).intersected(listViewport->rect());
        const int gridWidth = list->gridSize().width();
        const int gridHeight = list->gridSize().height();
        if (area.right() < area.left() || area.bottom() < area.top() || gridWidth <= 0 || gridHeight <= 0) {
            continue;
        }
        const int top = area.top();
        const int bottom = area.bottom();
        const int columns = std::max(1, listViewport->width() / gridWidth + 1);
        for (int row = std::max(0, top / gridHeight - 1); row <= bottom / gridHeight + 1; ++row) {
            const int y = row * gridHeight + gridHeight / 2;
            if (y < top || y > bottom) {
                continue;
            }
            for (int column = 0; column < columns; ++column) {
                const int x = gridWidth / 2 + column * gridWidth;
                if (x >= listViewport->width()) {
                    break;
                }
                QListWidgetItem* item = list->itemAt(QPoint(x, y));
                if (item == nullptr) {
                    continue;
                }
                const QString imageId = item->data(ImageIdRole).toString();
                visible.insert(imageId);
                if (retainedThumbnails_.value(imageId) == item) {
                    markUsed(imageId);
                    continue;
                }
                if (pendingImageIds_.contains(imageId) || item->data(ThumbnailFailedRole).toBool()) {
                    continue;
                }
                const int itemRow = list->row(item);
                if (itemRow < 0 || itemRow >= section->items.size() || pendingImageIds_.size() >= kPendingLimit) {
                    continue;
                }
                startThumbnailLoad(section->items.at(itemRow), list, itemRow);
            }
        }
    }
    visibleImageIds_ = std::move(visible);
}

void PhotoGalleryWidget::startThumbnailLoad(const PhotoGalleryItem& item, QListWidget* list, int row)
{
    pendingImageIds_.insert(item.imageId);
    ThumbnailRequest request{QPointer<PhotoGalleryWidget>(this), QPointer<QListWidget>(list), item, row, generation_};
    threadPool_.start(new ThumbnailTask([request] { decodeGalleryThumbnail(request); }), 0);
}

QImage PhotoGalleryWidget::readGalleryThumbnail(const PhotoGalleryItem& item, QSize box, QString* reason)
{
    QImageReader reader(item.imagePath);
    reader.setAutoTransform(false);
    const QSize sourceSize = reader.size();
    if (sourceSize.isValid() && !sourceSize.isEmpty()) {
        const QSize readSize = thumbnailReadSize(sourceSize, box);
        if (readSize != sourceSize) {
            reader.setScaledSize(readSize);
        }
    }
    QImage image = reader.read();

    QImage thumbnail = image;
    if (!image.isNull() && item.ignoredPixels != 0 && !item.maskPath.isEmpty()) {
        QImageReader maskReader(item.maskPath);
        maskReader.setAutoTransform(false);
        const QSize expected(static_cast<int>(item.width), static_cast<int>(item.height));
        if (maskReader.size() == expected) {
            maskReader.setScaledSize(image.size());
            QImage mask = maskReader.read().convertToFormat(QImage::Format_Grayscale8);
            if (!mask.isNull() && mask.size() == image.size()) {
                for (int y = 0; y < mask.height(); ++y) {
                    uchar* line = mask.scanLine(y);
                    for (int x = 0; x < mask.width(); ++x) {
                        line[x] = line[x] >= 128 ? 255 : 0;
                    }
                }
                thumbnail = makePhotoMaskThumbnail(image, mask);
            }
        }
    }
    if (thumbnail.isNull() && reason != nullptr) {
        *reason = QStringLiteral("image_decode_failed path=%1").arg(item.imagePath);
    }
    return thumbnail;
}

void PhotoGalleryWidget::decodeGalleryThumbnail(const ThumbnailRequest& request)
{
    ThumbnailResult result{request.gallery, request.list, request.item.imageId, request.row, {}, {}, request.generation};
    try {
        result.thumbnail = readGalleryThumbnail(request.item, kThumbnailBox, &result.reason);
    } catch (const std::exception& error) {
        result.thumbnail = QImage();
        result.reason = QStringLiteral("worker_exception=%1 path=%2")
                            .arg(QString::fromUtf8(error.what()), request.item.imagePath);
    } catch (...) {
        result.thumbnail = QImage();
        result.reason = QStringLiteral("worker_exception=unknown path=%1").arg(request.item.imagePath);
    }
    PhotoGalleryWidget* gallery = request.gallery.data();
    if (gallery == nullptr) {
        return;
    }
    try {
        QMetaObject::invokeMethod(
            gallery, [gallery, result = std::move(result)] { gallery->applyThumbnailResult(result); },
            Qt::QueuedConnection);
    } catch (...) {
        std::fputs("Gallery thumbnail GUI handoff failed; refresh the gallery to retry.\n", stderr);
    }
}

void PhotoGalleryWidget::applyThumbnailResult(const ThumbnailResult& result)
{
    if (result.gallery.isNull() || result.generation != generation_) {
        return;
    }
    pendingImageIds_.remove(result.imageId);
    QListWidget* list = result.list.data();
    QListWidgetItem* item = list != nullptr ? list->item(result.row) : nullptr;
    if (item != nullptr && item->data(ImageIdRole).toString() == result.imageId) {
        if (!result.reason.isEmpty()) {
            item->setData(ThumbnailFailedRole, true);
            emit thumbnailLoadFailed(result.imageId, result.reason);
        } else {
            item->setData(Qt::DecorationRole, QIcon(QPixmap::fromImage(result.thumbnail)));
            retainedThumbnails_.insert(result.imageId, item);
            markUsed(result.imageId);
            evictBeyondRetainedLimit();
        }
    }
    loadVisibleThumbnails();
}

void PhotoGalleryWidget::evictBeyondRetainedLimit()
{
    qsizetype index = 0;
    while (retainedOrder_.size() > kRetainedLimit && index < retainedOrder_.size()) {
        const QString imageId = retainedOrder_.at(index);
        if (visibleImageIds_.contains(imageId)) {
            ++index;
            continue;
        }
        retainedOrder_.removeAt(index);
        if (QListWidgetItem* item = retainedThumbnails_.take(imageId)) {
            item->setData(Qt::DecorationRole, placeholderIcon_);
        }
    }
}

void PhotoGalleryWidget::setThumbnailLoadingSuspended(bool suspended)
{
    if (thumbnailLoadingSuspended_ == suspended) {
        return;
    }
    thumbnailLoadingSuspended_ = suspended;
    if (suspended) {
        ++generation_;
        threadPool_.clear();
        pendingImageIds_.clear();
    } else {
        scheduleVisibleScan();
    }
}

}  // namespace kestrivan::gui
