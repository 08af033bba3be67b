#pragma once

// The item model of the project tree: every object of the open project as a
// two-column tree (label and thumbnail or check box; a short detail text).
// The model never reads the project: the main window hands it copies of the
// catalogues and product lists, and every change the user asks for leaves it
// as a request signal. GUI thread only, except the thumbnail loads, which run
// on a small pool and come back as queued calls.

#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/marker_shape_catalog.h"
#include "project/project_domain/media_catalog.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrivan::gui {

// ---- Entries the main window hands to the tree (and to the inspector) ----

struct SplatImpact {
    std::string kind;
    std::string timestampUtc;
    std::uint32_t gaussianCountAfter = 0;
    std::vector<std::pair<std::string, std::string>> parameters;

    bool operator==(const SplatImpact&) const = default;
};

struct ProjectSplatNode {
    QString id;
    QString name;
    std::uint32_t gaussianCount = 0;  // 0 for a placeholder of an unreadable document
    QList<SplatImpact> history;
    std::string temporalSeries;  // all three empty for a splat outside a series
    std::string temporalGrid;
    std::string timeMoment;

    bool operator==(const ProjectSplatNode&) const = default;
};

struct ProjectPointCloudNode {
    QString id;
    QString name;
    std::uint64_t pointCount = 0;
    std::string temporalSeries;
    std::string temporalGrid;
    std::string timeMoment;

    bool operator==(const ProjectPointCloudNode&) const = default;
};

struct ProjectDepthMapsNode {
    QString id;
    QString name;
    std::int32_t cameraCount = 0;  // never negative

    bool operator==(const ProjectDepthMapsNode&) const = default;
};

struct ProjectPhotoNode {
    QString id;
    QString displayName;
    QString imagePath;
};

// ---- Labels and counts ----

// "32,431 points" (en-US grouping; "1 point").
QString formatPointCount(std::uint64_t points);
// "12 photos, 32,431 points".
QString formatPhotoPointSummary(std::uint64_t photos, std::uint64_t points);
// Names the system generated itself ("Calibration group (4000 x 3000)",
// "Calibration 2 (…), Group 3") show the group's current size; other names
// stay. A temporal camera's relative path goes in front.
QString calibrationGroupDisplayLabel(const domain::CameraGroup& group, const std::optional<std::string>& cameraPath);
QString pathText(const std::filesystem::path& path);

// Thumbnail of a tree row: the image fitted into 40 x 30 (aspect kept, EXIF
// orientation applied) and centred on a transparent 40 x 30 canvas. Null
// with *error set when the file cannot be read. Runs on any thread.
QImage loadProjectTreeThumbnail(const QString& path, QString* error);

class ProjectTreeModel : public QAbstractItemModel {
    Q_OBJECT

public:
    enum Role {
        NodeIdRole = Qt::UserRole + 1,
        NodeTypeRole,
        DomainIdRole,
        IsActiveSplatRole,
        IsOpenedRole,
    };

    struct Node {
        QString seriesId;
        bool disabled = false;  // a 4D node without an entry for the current moment
        QString nodeId;
        QString domainId;
        QString label;
        QString editText;
        QString detail;
        QString nodeType;
        QString calibrationGroupId;
        QString toolTip;
        QIcon icon;
        QString imagePath;
        bool checkable = false;
        bool checked = true;
        Node* parent = nullptr;
        std::vector<std::unique_ptr<Node>> children;
    };

    explicit ProjectTreeModel(QObject* parent = nullptr);
    ~ProjectTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Lookups. An invalid index answers for the root.
    Node* nodeFor(const QModelIndex& index) const;
    QModelIndex indexForNode(const Node* node) const;
    static Node* findNode(Node* start, QStringView nodeId);
    QModelIndex indexForNodeId(QStringView nodeId) const;
    bool containsNode(QStringView nodeId) const;
    QString nodeIdAt(const QModelIndex& index) const;
    QString labelAt(const QModelIndex& index) const;
    QString seriesIdAt(const QModelIndex& index) const;
    QString nodeTypeAt(const QModelIndex& index) const;
    QString domainIdAt(const QModelIndex& index) const;
    QString calibrationGroupIdAt(const QModelIndex& index) const;
    bool isGaussianSplat(const QModelIndex& index) const;
    bool isDepthMapsRun(const QModelIndex& index) const;
    bool isPointCloud(const QModelIndex& index) const;
    bool isMarker(const QModelIndex& index) const;
    bool isShape(const QModelIndex& index) const;
    bool canSetShapeScale(const QModelIndex& index) const;
    bool isActivePointCloudNode(const QString& nodeId) const;
    bool isActiveSplatNode(const QString& nodeId) const;
    QStringList cameraRigGroupIds(const QString& rigId) const;
    // Catalogue facts the context menu needs and the nodes do not carry.
    QStringList imageIdsOfCalibrationGroup(const QString& groupId) const;
    QString rigIdForCalibrationGroup(const QString& groupId) const;
    bool isTemporalCalibrationGroup(const QString& groupId) const;
    bool canMeasureShape(const QModelIndex& index) const;
    void setMeasurableShapeIds(const QStringList& shapeIds, bool available);

    void setNodeDetail(QStringView nodeId, const QString& text);
    void setPhotoCount(int count);
    void refreshAllRows();

    // Input from the main window. Each replacement rebuilds the tree inside
    // one model reset.
    void setProjectCatalogs(const domain::MediaCatalog& media,
                            const domain::CameraCatalog& cameras,
                            std::filesystem::path projectRoot,
                            QList<ProjectSplatNode> splats,
                            const QString& activeSplatId,
                            QList<ProjectDepthMapsNode> depthMaps,
                            QList<ProjectPointCloudNode> pointClouds,
                            const domain::MarkerShapeCatalog& markerShapes,
                            const QString& activePointCloudId);
    void setProjectPhotos(const QList<ProjectPhotoNode>& photos);
    void setMatchesStatus(const QString& status);
    void setAlignmentStatus(const QString& status);
    void setSplatCount(int count);
    void setLegacyDepthMaps(bool available, const QString& name, int cameraCount);

    const domain::MediaCatalog& mediaCatalog() const noexcept { return mediaCatalog_; }
    const domain::CameraCatalog& cameraCatalog() const noexcept { return cameraCatalog_; }
    int splatCount() const noexcept { return splatCount_; }
    const QString& activeSplatNodeId() const noexcept { return activeSplatNodeId_; }
    const QString& openedNodeId() const noexcept { return openedNodeId_; }
    const QString& currentTimeMomentId() const noexcept { return currentTimeMomentId_; }

    // Thumbnails.
    void clearThumbnailCache();
    void setThumbnailLoadingSuspended(bool suspended);
    // Waits for running loads; for tests and shutdown.
    void waitForThumbnailLoads();

public slots:
    void setActiveSplatNodeId(const QString& nodeId);
    void setOpenedNodeId(const QString& nodeId);
    void setCurrentTimeMomentId(const QString& momentId);

signals:
    void calibrationGroupRenameRequested(const QString& groupId, const QString& newName);
    void splatRenameRequested(const QString& splatId, const QString& newName);
    void markerRenameRequested(const QString& markerId, const QString& newName);
    void shapeRenameRequested(const QString& shapeId, const QString& newName);
    void imageThumbnailLoadFailed(const QString& imageId, const QString& imagePath, const QString& error);
    void cameraEnabledChanged(const QString& cameraId, bool enabled);

private:
    struct ThumbnailResult {
        std::uint64_t generation = 0;
        QString imageId;
        QString path;
        QImage image;
        QString error;
    };

    // Builds the whole node tree from the input state into a new root; the
    // current tree is replaced only when the build succeeds.
    void rebuildProjectTree();
    std::unique_ptr<Node> buildProjectTree() const;
    // A model reset around a rebuild that always ends the reset, also when
    // the rebuild throws (the old tree then stays).
    template <typename Change>
    void resetAround(Change&& change);
    static Node* addChild(Node* parent, QString nodeId, QString label, QString nodeType, QString detail,
                          QString domainId);
    void remapTemporalProductNodes();

    void requestThumbnail(const Node* node) const;
    void applyThumbnailResult(const ThumbnailResult& result);
    void refreshThumbnailCache();
    void touchThumbnail(const QString& imageId) const;

    QString currentTimeMomentId_;
    std::unique_ptr<Node> root_;
    domain::MediaCatalog mediaCatalog_;
    domain::CameraCatalog cameraCatalog_;
    QList<ProjectSplatNode> splatEntries_;
    std::filesystem::path projectRootPath_;

    // Thumbnail cache (members are GUI-thread only).
    mutable QThreadPool thumbnailPool_;
    mutable QHash<QString, QString> pendingThumbnails_;  // image id -> path
    mutable std::deque<QString> deferredThumbnailParents_;
    mutable QHash<QString, QIcon> thumbnailIcons_;
    mutable QHash<QString, QString> thumbnailPaths_;
    mutable QStringList thumbnailOrder_;  // least recently used first
    QSet<QString> failedThumbnails_;
    std::uint64_t thumbnailGeneration_ = 0;
    bool thumbnailLoadingSuspended_ = false;
    QIcon placeholderIcon_;

    QString matchesStatus_;
    QString alignmentStatus_;
    bool hasMatches_ = false;
    bool hasAlignment_ = false;
    QList<ProjectDepthMapsNode> depthMapsEntries_;
    QList<ProjectPointCloudNode> pointCloudEntries_;
    domain::MarkerShapeCatalog markerShapeCatalog_;
    QSet<QString> measurableShapeIds_;
    bool shapeMeasurementAvailable_ = false;
    int splatCount_ = 0;
    QString activePointCloudNodeId_;
    QString activeSplatNodeId_;
    QString openedNodeId_;
};

}  // namespace kestrivan::gui
