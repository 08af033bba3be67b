#pragma once

// The photo gallery screen: the photos of one project object as captioned
// thumbnails in collapsible groups, one group per calibration group.
//
// Thumbnails are decoded on demand: only photos visible in the scroll area
// are read, at thumbnail size, on a private pool of 4 threads, with at most 8
// decodes pending. At most 128 decoded thumbnails stay on items beyond those
// currently visible; the least recently used others fall back to a
// transparent placeholder. Results of work started before a content change,
// a suspension or destruction are recognised by a generation counter and
// dropped.

#include "gui/photo_gallery_content.h"

#include <QHash>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>
#include <QThreadPool>
#include <QWidget>

#include <cstdint>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QScrollArea;
class QVBoxLayout;

namespace kestrivan::gui {

class PhotoGalleryWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr int ImageIdRole = Qt::UserRole;
    static constexpr int ImagePathRole = Qt::UserRole + 1;
    static constexpr int ThumbnailFailedRole = Qt::UserRole + 2;

    static constexpr int kPendingLimit = 8;
    static constexpr int kRetainedLimit = 128;
    static constexpr int kThreadCount = 4;
    static constexpr QSize kThumbnailBox{144, 96};
    static constexpr QSize kGridSize{176, 132};

    explicit PhotoGalleryWidget(QWidget* parent = nullptr);
    ~PhotoGalleryWidget() override;

    void setContent(const PhotoGalleryContent& content);
    void setThumbnailLoadingSuspended(bool suspended);

    // State of the thumbnail loading, for tests and diagnostics.
    int pendingThumbnailCount() const { return static_cast<int>(pendingImageIds_.size()); }
    int retainedThumbnailCount() const { return static_cast<int>(retainedThumbnails_.size()); }

    // Reads one thumbnail the way the pool does: scaled into `box` keeping
    // the aspect ratio, never enlarged, both sides at least one pixel; the
    // ignore mask drawn over it when it matches the photo. On failure the
    // image is null and `reason` says why.
    static QImage readGalleryThumbnail(const PhotoGalleryItem& item, QSize box, QString* reason);

signals:
    void imageOpenRequested(const QString& imageId);
    void thumbnailLoadFailed(const QString& imageId, const QString& reason);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct ThumbnailRequest {
        QPointer<PhotoGalleryWidget> gallery;
        QPointer<QListWidget> list;
        PhotoGalleryItem item;
        int row = 0;
        std::uint64_t generation = 0;
    };
    struct ThumbnailResult {
        QPointer<PhotoGalleryWidget> gallery;
        QPointer<QListWidget> list;
        QString imageId;
        int row = 0;
        QImage thumbnail;
        QString reason;
        std::uint64_t generation = 0;
    };

    void clearGroups();
    void onGroupToggled(const QString& key, QListWidget* list, bool expanded);
    void scheduleVisibleScan();
    void loadVisibleThumbnails();
    void startThumbnailLoad(const PhotoGalleryItem& item, QListWidget* list, int row);
    static void decodeGalleryThumbnail(const ThumbnailRequest& request);
    void applyThumbnailResult(const ThumbnailResult& result);
    void markUsed(const QString& imageId);
    void evictBeyondRetainedLimit();

    QLabel* titleLabel_ = nullptr;
    QScrollArea* scrollArea_ = nullptr;
    QIcon placeholderIcon_;
    QHash<QListWidget*, const PhotoGallerySection*> groupByList_;
    QHash<QString, QListWidgetItem*> retainedThumbnails_;
    QList<QString> retainedOrder_;
    QSet<QString> pendingImageIds_;
    // Ids the last full scan saw on screen: never evicted, or a screen with
    // more cells than the retained limit would decode forever.
    QSet<QString> visibleImageIds_;
    QWidget* contentWidget_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    PhotoGalleryContent content_;
    QThreadPool threadPool_;
    bool thumbnailLoadingSuspended_ = false;
    std::uint64_t generation_ = 0;
    QHash<QString, bool> groupExpanded_;
};

}  // namespace kestrivan::gui
