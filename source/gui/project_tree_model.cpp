#include "gui/project_tree_model.h"

#include "base/rassert/rassert.h"
#include "gui/project_camera_catalog_adapter.h"
#include "gui/temporal_presentation_policy.h"
#include "project/project_domain/marker_shape_types.h"

#include <QBrush>
#include <QColor>
#include <QDebug>
#include <QFont>
#include <QImageReader>
#include <QLocale>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QRunnable>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <unordered_map>
#include <unordered_set>

namespace kestrivan::gui {

namespace {

constexpr int kThumbnailWidth = 40;
constexpr int kThumbnailHeight = 30;
constexpr int kPendingThumbnailLimit = 8;
constexpr int kRetainedThumbnailLimit = 512;

const QString kNotStarted = QStringLiteral("Not started");

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

QString countText(std::uint64_t count) { return QString::number(count); }

bool isStatusWord(const QString& detail)
{
    return detail == QLatin1String("Ready") || detail == QLatin1String("Unavailable")
           || detail == QLatin1String("Not built") || detail == QLatin1String("4D");
}

bool isRenameable(const QString& nodeType)
{
    return nodeType == QLatin1String("CalibrationGroup") || nodeType == QLatin1String("GaussianSplat")
           || nodeType == QLatin1String("Marker") || nodeType == QLatin1String("Shape");
}

bool isImageNode(const QString& nodeType)
{
    return nodeType == QLatin1String("Photo") || nodeType == QLatin1String("Frame");
}

const QRegularExpression& defaultGroupNamePattern()
{
    // A function-local static: compiled once, thread-safe.
    static const QRegularExpression pattern(
        QStringLiteral("^Calibration\\s+(?:group|\\d+)\\s*\\(\\s*\\d+\\s*x\\s*\\d+\\s*\\)(?:,\\s*Group\\s+\\d+)?$"));
    return pattern;
}

// Fits a size into 40 x 30 keeping the aspect ratio. Neither side may drop
// to 0: a 4000 x 60 strip would otherwise become 40 x 0, which the reader
// turns into a null image and a failure for a valid photo.
QSize fitThumbnailSize(const QSize& size)
{
    QSize fitted = size.scaled(kThumbnailWidth, kThumbnailHeight, Qt::KeepAspectRatio);
    fitted.setWidth(std::max(1, fitted.width()));
    fitted.setHeight(std::max(1, fitted.height()));
    return fitted;
}

}  // namespace

// ---- Labels and counts ----

QString formatPointCount(std::uint64_t points)
{
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    return locale.toString(static_cast<qulonglong>(points))
           + (points == 1 ? QStringLiteral(" point") : QStringLiteral(" points"));
}

QString formatPhotoPointSummary(std::uint64_t photos, std::uint64_t points)
{
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    return locale.toString(static_cast<qulonglong>(photos))
           + (photos == 1 ? QStringLiteral(" photo, ") : QStringLiteral(" photos, ")) + formatPointCount(points);
}

QString calibrationGroupDisplayLabel(const domain::CameraGroup& group, const std::optional<std::string>& cameraPath)
{
    const QString name = fromUtf8(group.name);
    const bool generated = defaultGroupNamePattern().match(name).hasMatch();
    const QString base = generated ? QStringLiteral("Calibration group (%1 x %2)").arg(group.width).arg(group.height)
                                   : name;
    if (!cameraPath) {
        return base;
    }
    if (generated) {
        return QStringLiteral("%1  \u00B7  Calibration (%2 \u00D7 %3)")
            .arg(fromUtf8(*cameraPath))
            .arg(group.width)
            .arg(group.height);
    }
    return QStringLiteral("%1  \u00B7  %2").arg(fromUtf8(*cameraPath), name);
}

QString pathText(const std::filesystem::path& path) { return QString::fromStdString(path.generic_string()); }

QImage loadProjectTreeThumbnail(const QString& path, QString* error)
{
    QImage result;
    try {
        QImageReader reader(path);
        reader.setAutoTransform(true);
        const QSize size = reader.size();
        if (size.width() >= 0 && size.height() >= 0) {
            reader.setScaledSize(fitThumbnailSize(size));
        }
        QImage image = reader.read();
        if (image.isNull()) {
            if (error != nullptr) {
                *error = reader.errorString();
            }
            return {};
        }
        if (image.width() > kThumbnailWidth || image.height() > kThumbnailHeight) {
            const QSize fitted = fitThumbnailSize(image.size());
            image = image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
        result = QImage(kThumbnailWidth, kThumbnailHeight, QImage::Format_ARGB32_Premultiplied);
        result.fill(Qt::transparent);
        QPainter painter(&result);
        painter.drawImage((kThumbnailWidth - image.width()) / 2, (kThumbnailHeight - image.height()) / 2, image);
    } catch (const std::exception& failure) {
        if (error != nullptr) {
            *error = QString::fromUtf8(failure.what());
        }
        return {};
    } catch (...) {
        if (error != nullptr) {
            *error = QStringLiteral("unknown worker error");
        }
        return {};
    }
    return result;
}

// ---- Model ----

ProjectTreeModel::ProjectTreeModel(QObject* parent)
    : QAbstractItemModel(parent), matchesStatus_(kNotStarted), alignmentStatus_(kNotStarted)
{
    thumbnailPool_.setMaxThreadCount(4);
    thumbnailPool_.setExpiryTimeout(30000);
    QPixmap placeholder(kThumbnailWidth, kThumbnailHeight);
    placeholder.fill(Qt::transparent);
    placeholderIcon_ = QIcon(placeholder);
    rebuildProjectTree();
}

ProjectTreeModel::~ProjectTreeModel()
{
    thumbnailPool_.clear();
    thumbnailPool_.waitForDone();
}

ProjectTreeModel::Node* ProjectTreeModel::nodeFor(const QModelIndex& index) const
{
    if (!index.isValid()) {
        return root_.get();
    }
    return static_cast<Node*>(index.internalPointer());
}

QModelIndex ProjectTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column < 0 || column >= columnCount(parent)) {
        return {};
    }
    const Node* node = nodeFor(parent);
    if (node == nullptr || static_cast<std::size_t>(row) >= node->children.size()) {
        return {};
    }
    return createIndex(row, column, node->children[static_cast<std::size_t>(row)].get());
}

QModelIndex ProjectTreeModel::parent(const QModelIndex& index) const
{
    if (!index.isValid()) {
        return {};
    }
    const Node* node = nodeFor(index);
    if (node == nullptr || node->parent == nullptr || node->parent == root_.get()) {
        return {};
    }
    return indexForNode(node->parent);
}

int ProjectTreeModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() && parent.column() != 0) {
        return 0;
    }
    const Node* node = nodeFor(parent);
    return node == nullptr ? 0 : static_cast<int>(node->children.size());
}

int ProjectTreeModel::columnCount(const QModelIndex&) const { return 2; }

QModelIndex ProjectTreeModel::indexForNode(const Node* node) const
{
    if (node == nullptr || node == root_.get() || node->parent == nullptr) {
        return {};
    }
    const auto& siblings = node->parent->children;
    for (std::size_t row = 0; row < siblings.size(); ++row) {
        if (siblings[row].get() == node) {
            return createIndex(static_cast<int>(row), 0, const_cast<Node*>(node));
        }
    }
    return {};
}

ProjectTreeModel::Node* ProjectTreeModel::findNode(Node* start, QStringView nodeId)
{
    if (start == nullptr) {
        return nullptr;
    }
    if (start->nodeId == nodeId) {
        return start;
    }
    for (const auto& child : start->children) {
        if (Node* found = findNode(child.get(), nodeId)) {
            return found;
        }
    }
    return nullptr;
}

QModelIndex ProjectTreeModel::indexForNodeId(QStringView nodeId) const
{
    return indexForNode(findNode(root_.get(), nodeId));
}

bool ProjectTreeModel::containsNode(QStringView nodeId) const { return findNode(root_.get(), nodeId) != nullptr; }

QString ProjectTreeModel::nodeIdAt(const QModelIndex& index) const
{
    const Node* node = nodeFor(index);
    return node ? node->nodeId : QString();
}
QString ProjectTreeModel::labelAt(const QModelIndex& index) const
{
    const Node* node = nodeFor(index);
    return node ? node->label : QString();
}
QString ProjectTreeModel::seriesIdAt(const QModelIndex& index) const
{
    const Node* node = nodeFor(index);
    return node ? node->seriesId : QString();
}
QString ProjectTreeModel::nodeTypeAt(const QModelIndex& index) const
{
    const Node* node = nodeFor(index);
    return node ? node->nodeType : QString();
}
QString ProjectTreeModel::domainIdAt(const QModelIndex& index) const
{
    const Node* node = nodeFor(index);
    return node ? node->domainId : QString();
}
QString ProjectTreeModel::calibrationGroupIdAt(const QModelIndex& index) const
{
    const Node* node = nodeFor(index);
    return node ? node->calibrationGroupId : QString();
}

bool ProjectTreeModel::isGaussianSplat(const QModelIndex& index) const
{
    return nodeTypeAt(index) == QLatin1String("GaussianSplat");
}
bool ProjectTreeModel::isDepthMapsRun(const QModelIndex& index) const
{
    return nodeTypeAt(index) == QLatin1String("DepthMapsRun");
}
bool ProjectTreeModel::isPointCloud(const QModelIndex& index) const
{
    return nodeTypeAt(index) == QLatin1String("PointCloud");
}
bool ProjectTreeModel::isMarker(const QModelIndex& index) const { return nodeTypeAt(index) == QLatin1String("Marker"); }
bool ProjectTreeModel::isShape(const QModelIndex& index) const { return nodeTypeAt(index) == QLatin1String("Shape"); }

bool ProjectTreeModel::canSetShapeScale(const QModelIndex& index) const
{
    const Node* node = nodeFor(index);
    if (node == nullptr || node->nodeType != QLatin1String("Shape")) {
        return false;
    }
    const std::string shapeId = node->domainId.toStdString();
    for (const auto& shape : markerShapeCatalog_.shapes) {
        if (shape.id == shapeId) {
            return !shape.closed && shape.markerIds.size() == 2;
        }
    }
    return false;
}

bool ProjectTreeModel::isActivePointCloudNode(const QString& nodeId) const
{
    return !nodeId.isEmpty() && nodeId == activePointCloudNodeId_;
}

bool ProjectTreeModel::isActiveSplatNode(const QString& nodeId) const
{
    return !nodeId.isEmpty() && nodeId == activeSplatNodeId_;
}

QStringList ProjectTreeModel::cameraRigGroupIds(const QString& rigId) const
{
    const std::string id = rigId.toStdString();
    for (const auto& rig : cameraCatalog_.cameraRigs) {
        if (rig.id == id) {
            QStringList groups;
            for (const auto& groupId : rig.groupIds) {
                groups.append(fromUtf8(groupId));
            }
            return groups;
        }
    }
    return {};
}

QStringList ProjectTreeModel::imageIdsOfCalibrationGroup(const QString& groupId) const
{
    const std::string id = groupId.toStdString();
    QStringList images;
    for (const auto& assignment : cameraCatalog_.imageAssignments) {
        if (assignment.cameraGroupId == id) {
            images.append(fromUtf8(assignment.imageId));
        }
    }
    return images;
}

QString ProjectTreeModel::rigIdForCalibrationGroup(const QString& groupId) const
{
    const std::string id = groupId.toStdString();
    for (const auto& rig : cameraCatalog_.cameraRigs) {
        if (std::find(rig.groupIds.begin(), rig.groupIds.end(), id) != rig.groupIds.end()) {
            return fromUtf8(rig.id);
        }
    }
    return {};
}

bool ProjectTreeModel::isTemporalCalibrationGroup(const QString& groupId) const
{
    const std::string id = groupId.toStdString();
    std::unordered_set<std::string> imageIds;
    for (const auto& assignment : cameraCatalog_.imageAssignments) {
        if (assignment.cameraGroupId == id) {
            imageIds.insert(assignment.imageId);
        }
    }
    if (imageIds.empty()) {
        return false;
    }
    for (const auto& imageId : imageIds) {
        const auto image = std::find_if(mediaCatalog_.images.begin(), mediaCatalog_.images.end(),
                                        [&](const domain::ImageRecord& record) { return record.id == imageId; });
        if (image == mediaCatalog_.images.end() || image->temporalGridId.empty() || image->temporalCameraId.empty()) {
            return false;
        }
    }
    return true;
}

bool ProjectTreeModel::canMeasureShape(const QModelIndex& index) const
{
    const Node* node = nodeFor(index);
    return shapeMeasurementAvailable_ && node != nullptr && node->nodeType == QLatin1String("Shape")
           && measurableShapeIds_.contains(node->domainId);
}

void ProjectTreeModel::setMeasurableShapeIds(const QStringList& shapeIds, bool available)
{
    measurableShapeIds_ = QSet<QString>(shapeIds.begin(), shapeIds.end());
    shapeMeasurementAvailable_ = available;
}

Qt::ItemFlags ProjectTreeModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags result = QAbstractItemModel::flags(index);
    const Node* node = index.isValid() ? nodeFor(index) : nullptr;
    if (node != nullptr && node->disabled) {
        return Qt::NoItemFlags;
    }
    if (node == nullptr || index.column() != 0) {
        return result;
    }
    if (isRenameable(node->nodeType)) {
        result |= Qt::ItemIsEditable;
    }
    if (node->checkable) {
        result |= Qt::ItemIsUserCheckable;
    }
    return result;
}

bool ProjectTreeModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.column() != 0) {
        return false;
    }
    Node* node = nodeFor(index);
    if (node == nullptr) {
        return false;
    }
    if (role == Qt::CheckStateRole) {
        if (!node->checkable) {
            return false;
        }
        const bool enabled = value.toInt() == Qt::Checked;
        if (enabled == node->checked) {
            return true;
        }
        node->checked = enabled;
        emit dataChanged(index, index, {Qt::CheckStateRole});
        emit cameraEnabledChanged(node->domainId, enabled);
        return true;
    }
    if (role == Qt::EditRole) {
        if (!isRenameable(node->nodeType)) {
            return false;
        }
        const QString name = value.toString().trimmed();
        if (name.isEmpty()) {
            return false;
        }
        // The label changes only when the new name comes back through a
        // catalogue refresh.
        if (node->nodeType == QLatin1String("GaussianSplat")) {
            emit splatRenameRequested(node->domainId, name);
        } else if (node->nodeType == QLatin1String("Marker")) {
            emit markerRenameRequested(node->domainId, name);
        } else if (node->nodeType == QLatin1String("Shape")) {
            emit shapeRenameRequested(node->domainId, name);
        } else {
            emit calibrationGroupRenameRequested(node->domainId, name);
        }
        return true;
    }
    return false;
}

QHash<int, QByteArray> ProjectTreeModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractItemModel::roleNames();
    names.insert(NodeIdRole, "nodeId");
    names.insert(NodeTypeRole, "nodeType");
    names.insert(DomainIdRole, "domainId");
    names.insert(IsActiveSplatRole, "isActiveSplat");
    names.insert(IsOpenedRole, "isOpened");
    return names;
}

QVariant ProjectTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) {
        return {};
    }
    const Node* node = nodeFor(index);
    if (node == nullptr) {
        return {};
    }
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        if (column == 0) {
            QString text = node->label;
            if ((node->nodeType == QLatin1String("PointCloud") && node->nodeId == activePointCloudNodeId_)
                || (node->nodeType == QLatin1String("GaussianSplat") && node->nodeId == activeSplatNodeId_)) {
                text.prepend(QStringLiteral("\u2192 "));
            }
            if (node->nodeId == openedNodeId_) {
                text.append(QStringLiteral(" [open]"));
            }
            return text;
        }
        return isStatusWord(node->detail) ? QString() : node->detail;
    case Qt::DecorationRole:
        if (column != 0) {
            return {};
        }
        if (isImageNode(node->nodeType)) {
            const auto icon = thumbnailIcons_.constFind(node->domainId);
            const auto path = thumbnailPaths_.constFind(node->domainId);
            if (icon != thumbnailIcons_.constEnd() && path != thumbnailPaths_.constEnd()
                && *path == node->imagePath) {
                touchThumbnail(node->domainId);
                return *icon;
            }
            requestThumbnail(node);
            return placeholderIcon_;
        }
        return node->icon.isNull() ? QVariant() : QVariant(node->icon);
    case Qt::EditRole:
        return column == 0 ? QVariant(node->editText) : QVariant();
    case Qt::ToolTipRole:
        return node->toolTip.isEmpty() ? QVariant() : QVariant(node->toolTip);
    case Qt::FontRole:
        if (node->nodeId == activePointCloudNodeId_ || node->nodeId == activeSplatNodeId_
            || node->nodeType == QLatin1String("CameraRig")) {
            QFont font;
            font.setWeight(QFont::Bold);
            return font;
        }
        return {};
    case Qt::TextAlignmentRole:
        return column == 1 ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter)) : QVariant();
    case Qt::ForegroundRole:
        if (column == 1) {
            return QBrush(QColor(QStringLiteral("#A7AFBA")));
        }
        if (node->nodeType == QLatin1String("CameraRig")) {
            return QBrush(QColor(QStringLiteral("#8FC7FF")));
        }
        if (node->nodeId == openedNodeId_) {
            return QBrush(QColor(QStringLiteral("#9EC5FF")));
        }
        return {};
    case Qt::CheckStateRole:
        if (column == 0 && node->checkable) {
            return int(node->checked ? Qt::Checked : Qt::Unchecked);
        }
        return {};
    case NodeIdRole:
        return node->nodeId;
    case NodeTypeRole:
        return node->nodeType;
    case DomainIdRole:
        return node->domainId;
    case IsActiveSplatRole:
        return node->nodeType == QLatin1String("GaussianSplat") && node->nodeId == activeSplatNodeId_;
    case IsOpenedRole:
        return node->nodeId == openedNodeId_;
    default:
        return {};
    }
}

void ProjectTreeModel::setNodeDetail(QStringView nodeId, const QString& text)
{
    Node* node = findNode(root_.get(), nodeId);
    if (node == nullptr || node->detail == text) {
        return;
    }
    node->detail = text;
    const QModelIndex first = indexForNode(node);
    if (first.isValid()) {
        emit dataChanged(first, first.siblingAtColumn(1), {});
    }
}

void ProjectTreeModel::setPhotoCount(int count)
{
    setNodeDetail(u"photos", QString::number(std::max(0, count)));
}

void ProjectTreeModel::refreshAllRows()
{
    // Iterative walk: the tree can be deep under video nodes and rigs.
    std::vector<QModelIndex> parents{QModelIndex()};
    while (!parents.empty()) {
        const QModelIndex parent = parents.back();
        parents.pop_back();
        const int rows = rowCount(parent);
        if (rows <= 0) {
            continue;
        }
        const QModelIndex first = index(0, 0, parent);
        const QModelIndex last = index(rows - 1, columnCount(parent) - 1, parent);
        if (first.isValid() && last.isValid()) {
            emit dataChanged(first, last, {});
        }
        for (int row = rows - 1; row >= 0; --row) {
            parents.push_back(index(row, 0, parent));
        }
    }
}

// ---- Construction ----

ProjectTreeModel::Node* ProjectTreeModel::addChild(Node* parent, QString nodeId, QString label, QString nodeType,
                                                   QString detail, QString domainId)
{
    auto node = std::make_unique<Node>();
    node->nodeId = std::move(nodeId);
    node->label = std::move(label);
    node->editText = node->label;
    node->nodeType = std::move(nodeType);
    node->detail = std::move(detail);
    node->domainId = std::move(domainId);
    node->parent = parent;
    Node* raw = node.get();
    parent->children.push_back(std::move(node));
    return raw;
}

template <typename Change>
void ProjectTreeModel::resetAround(Change&& change)
{
    // endResetModel must run whatever happens inside, or every attached view
    // keeps a reset in progress; an exception then goes on to the caller.
    struct EndReset {
        ProjectTreeModel* model;
        ~EndReset() { model->endResetModel(); }
    };
    beginResetModel();
    const EndReset guard{this};
    change();
}

void ProjectTreeModel::rebuildProjectTree()
{
    // Build first, swap afterwards: a failing runtime check leaves the old
    // tree whole instead of a half-built one.
    std::unique_ptr<Node> built = buildProjectTree();
    root_ = std::move(built);
    remapTemporalProductNodes();
}

std::unique_ptr<ProjectTreeModel::Node> ProjectTreeModel::buildProjectTree() const
{
    auto root = std::make_unique<Node>();
    root->nodeId = QStringLiteral("root");
    root->label = QStringLiteral("Root");
    root->editText = root->label;
    root->nodeType = QStringLiteral("Root");

    const auto& images = mediaCatalog_.images;
    Node* photos = addChild(root.get(), QStringLiteral("photos"), QStringLiteral("Photos"), QStringLiteral("Photos"),
                            countText(images.size()), QString());

    std::unordered_map<std::string, Node*> videoNodeById;
    if (!mediaCatalog_.videos.empty()) {
        Node* videos = addChild(photos, QStringLiteral("videos"), QStringLiteral("Videos"), QStringLiteral("Videos"),
                                countText(mediaCatalog_.videos.size()), QString());
        for (const auto& video : mediaCatalog_.videos) {
            Node* node = addChild(videos, QStringLiteral("video:") + fromUtf8(video.id), fromUtf8(video.displayName),
                                  QStringLiteral("Video"), QString(), fromUtf8(video.id));
            videoNodeById.emplace(video.id, node);
        }
    }

    std::unordered_map<std::string, std::string> ownerByImage;
    std::unordered_map<std::string, bool> enabledByImage;
    for (const auto& assignment : cameraCatalog_.imageAssignments) {
        const bool ownerInserted = ownerByImage.emplace(assignment.imageId, assignment.cameraGroupId).second;
        const bool enabledInserted = enabledByImage.emplace(assignment.imageId, assignment.enabled).second;
        RASSERT(ownerInserted && enabledInserted, assignment.imageId, cameraCatalog_.imageAssignments.size());
    }

    std::unordered_map<std::string, std::vector<const domain::ImageRecord*>> imagesByGroup;
    std::vector<const domain::ImageRecord*> pendingImages;
    for (const auto& image : images) {
        const auto owner = ownerByImage.find(image.id);
        if (owner != ownerByImage.end()) {
            imagesByGroup[owner->second].push_back(&image);
        } else {
            pendingImages.push_back(&image);
        }
    }

    std::unordered_map<std::string, const domain::CameraGroup*> groupById;
    groupById.reserve(cameraCatalog_.cameraGroups.size());
    for (const auto& group : cameraCatalog_.cameraGroups) {
        groupById.emplace(group.id, &group);
    }
    std::unordered_set<std::string> groupsInRigs;
    for (const auto& rig : cameraCatalog_.cameraRigs) {
        groupsInRigs.insert(rig.groupIds.begin(), rig.groupIds.end());
    }

    const TemporalPresentationPolicy policy(mediaCatalog_, &cameraCatalog_);

    const auto homeOf = [&](const domain::CameraGroup& group) -> Node* {
        if (!group.sourceVideoId.empty()) {
            const auto video = videoNodeById.find(group.sourceVideoId);
            if (video != videoNodeById.end()) {
                return video->second;
            }
        }
        return photos;
    };
    const auto imagesOf = [&](const std::string& groupId) -> const std::vector<const domain::ImageRecord*>& {
        static const std::vector<const domain::ImageRecord*> none;
        const auto found = imagesByGroup.find(groupId);
        return found == imagesByGroup.end() ? none : found->second;
    };
    const auto appendImage = [&](Node* parent, const domain::ImageRecord& image) {
        return addChild(parent, QStringLiteral("image:") + fromUtf8(image.id), fromUtf8(policy.imageLabel(image)),
                        image.kind == domain::ImageKind::VideoFrame ? QStringLiteral("Frame") : QStringLiteral("Photo"),
                        QString(), fromUtf8(image.id));
    };
    const auto appendGroupImage = [&](Node* parent, const domain::ImageRecord& image, const domain::CameraGroup& group) {
        Node* node = appendImage(parent, image);
        node->toolTip = fromUtf8(policy.imageTooltip(image));
        node->calibrationGroupId = fromUtf8(group.id);
        node->imagePath = pathText(resolveImageSourcePath(projectRootPath_, image));
        node->checkable = true;
        const auto found = enabledByImage.find(image.id);
        RASSERT(found != enabledByImage.end(), image.id, enabledByImage.size());
        node->checked = found->second;
    };
    const auto appendCalibrationGroup = [&](const domain::CameraGroup& group, bool single, Node* rigNode,
                                            const QString& detail, const QString& toolTip) {
        const auto& groupImages = imagesOf(group.id);
        const bool one = groupImages.size() == 1;
        Node* parent = homeOf(group);
        if (rigNode == nullptr && one != single) {
            return;
        }
        if (rigNode != nullptr || !one) {
            const std::optional<std::string> path = policy.cameraRelativePathForGroup(group);
            QString label;
            if (rigNode != nullptr && !path) {
                label = QStringLiteral("Calibration group (%1 x %2)").arg(group.width).arg(group.height);
            } else {
                label = calibrationGroupDisplayLabel(group, path);
            }
            Node* groupNode = addChild(rigNode != nullptr ? rigNode : parent,
                                       QStringLiteral("calibration-group:") + fromUtf8(group.id), label,
                                       QStringLiteral("CalibrationGroup"),
                                       detail.isEmpty() ? countText(groupImages.size()) : detail, fromUtf8(group.id));
            groupNode->calibrationGroupId = fromUtf8(group.id);
            groupNode->toolTip = toolTip;
            for (const auto* image : groupImages) {
                appendGroupImage(groupNode, *image, group);
            }
            return;
        }
        appendGroupImage(parent, *groupImages.front(), group);
    };

    for (const auto& rig : cameraCatalog_.cameraRigs) {
        std::vector<const domain::CameraGroup*> members;
        std::vector<std::size_t> counts;
        for (const auto& groupId : rig.groupIds) {
            const auto found = groupById.find(groupId);
            if (found != groupById.end()) {
                members.push_back(found->second);
                counts.push_back(imagesOf(groupId).size());
            }
        }
        if (members.empty()) {
            continue;
        }
        Node* home = homeOf(*members.front());
        for (const auto* member : members) {
            if (homeOf(*member) != home) {
                home = photos;
                break;
            }
        }
        bool equal = true;
        QStringList countTexts;
        for (const std::size_t count : counts) {
            equal = equal && count == counts.front();
            countTexts.append(countText(count));
        }
        const QString detail = equal ? QStringLiteral("%1 cameras \u00B7 %2 captures").arg(members.size()).arg(counts.front())
                                     : QStringLiteral("\u26A0 %1 cameras \u00B7 unequal %2")
                                           .arg(members.size())
                                           .arg(countTexts.join(QLatin1Char('/')));
        const QString rigName = fromUtf8(rig.name);
        Node* rigNode = addChild(home, QStringLiteral("camera-rig:") + fromUtf8(rig.id),
                                 QStringLiteral("Camera rig \u2014 %1").arg(rigName), QStringLiteral("CameraRig"), detail,
                                 fromUtf8(rig.id));
        rigNode->toolTip = QStringLiteral(
            "Synchronized camera rig. Images are paired across camera groups by lexicographic filename order.");
        for (std::size_t i = 0; i < members.size(); ++i) {
            appendCalibrationGroup(*members[i], false, rigNode, QStringLiteral("%1 images").arg(counts[i]),
                                   QStringLiteral("Calibration group in %1. Its image at each lexicographic position "
                                                  "is synchronized with the same position in the other groups.")
                                       .arg(rigName));
        }
    }
    for (const bool single : {false, true}) {
        for (const auto& group : cameraCatalog_.cameraGroups) {
            if (!groupsInRigs.contains(group.id)) {
                appendCalibrationGroup(group, single, nullptr, QString(), QString());
            }
        }
    }

    if (!pendingImages.empty()) {
        Node* pending = addChild(photos, QStringLiteral("calibration-group:unassigned"),
                                 QStringLiteral("Calibration pending"), QStringLiteral("CalibrationPending"),
                                 countText(pendingImages.size()), QString());
        for (const auto* image : pendingImages) {
            appendImage(pending, *image)->imagePath = pathText(resolveImageSourcePath(projectRootPath_, *image));
        }
    }

    std::size_t listedMarkers = 0;
    for (const auto& marker : markerShapeCatalog_.markers) {
        listedMarkers += marker.kind != domain::MarkerKind::ShapeVertex3d ? 1 : 0;
    }
    if (listedMarkers > 0) {
        Node* markers = addChild(root.get(), QStringLiteral("markers"), QStringLiteral("Markers"),
                                 QStringLiteral("MarkersGroup"), countText(listedMarkers), QString());
        for (const auto& marker : markerShapeCatalog_.markers) {
            if (marker.kind == domain::MarkerKind::ShapeVertex3d) {
                continue;
            }
            const QString detail = marker.kind == domain::MarkerKind::Fiducial
                                       ? QStringLiteral("%1 projections").arg(marker.observations.size())
                                       : QStringLiteral("3D");
            addChild(markers, QStringLiteral("marker:") + fromUtf8(marker.id),
                     fromUtf8(domain::markerDisplayLabel(marker)), QStringLiteral("Marker"), detail, fromUtf8(marker.id));
        }
    }
    if (hasMatches_) {
        addChild(root.get(), QStringLiteral("matches"), QStringLiteral("Matches"), QStringLiteral("Matches"),
                 matchesStatus_, QString());
    }
    if (hasAlignment_) {
        addChild(root.get(), QStringLiteral("alignment:main"), QStringLiteral("Alignment"),
                 QStringLiteral("ImagesAlignment"), alignmentStatus_, QString());
    }
    if (!markerShapeCatalog_.shapes.empty()) {
        Node* shapes = addChild(root.get(), QStringLiteral("shapes"), QStringLiteral("Shapes"),
                                QStringLiteral("ShapesGroup"), countText(markerShapeCatalog_.shapes.size()), QString());
        for (const auto& shape : markerShapeCatalog_.shapes) {
            const bool ruler = markerShapeCatalog_.scale && markerShapeCatalog_.scale->shapeId == shape.id;
            const QString detail = ruler ? QStringLiteral("Scale ruler")
                                         : QStringLiteral("%1 \u2022 %2 points")
                                               .arg(shape.closed ? QStringLiteral("Closed") : QStringLiteral("Open"))
                                               .arg(shape.markerIds.size());
            addChild(shapes, QStringLiteral("shape:") + fromUtf8(shape.id), fromUtf8(shape.displayName),
                     QStringLiteral("Shape"), detail, fromUtf8(shape.id));
        }
    }
    if (!pointCloudEntries_.isEmpty()) {
        Node* clouds = addChild(root.get(), QStringLiteral("point-clouds"), QStringLiteral("Point Clouds"),
                                QStringLiteral("PointCloudsGroup"), countText(pointCloudEntries_.size()), QString());
        QSet<QString> seen;
        for (const auto& entry : pointCloudEntries_) {
            const QString key = fromUtf8(entry.temporalSeries);
            if (!key.isEmpty() && seen.contains(key)) {
                continue;
            }
            seen.insert(key);
            Node* node = addChild(clouds, QStringLiteral("point-cloud:") + entry.id,
                                  key.isEmpty() ? entry.name : entry.name + QStringLiteral(" \u00B7 4D"),
                                  QStringLiteral("PointCloud"), countText(entry.pointCount), entry.id);
            node->seriesId = key;
        }
        clouds->detail = countText(clouds->children.size());
    }
    if (splatCount_ > 0 || !splatEntries_.isEmpty()) {
        Node* splats = addChild(root.get(), QStringLiteral("3dgs"), QStringLiteral("3DGS"),
                                QStringLiteral("GaussianSplats"), QString::number(splatCount_), QString());
        QSet<QString> seen;
        for (const auto& entry : splatEntries_) {
            const QString key = fromUtf8(entry.temporalSeries);
            if (!key.isEmpty() && seen.contains(key)) {
                continue;
            }
            seen.insert(key);
            Node* node = addChild(splats, QStringLiteral("splat:") + entry.id,
                                  key.isEmpty() ? entry.name : entry.name + QStringLiteral(" \u00B7 4D"),
                                  QStringLiteral("GaussianSplat"), countText(entry.gaussianCount), entry.id);
            node->editText = entry.name;
            node->seriesId = key;
        }
        if (!splatEntries_.isEmpty()) {
            splats->detail = countText(splats->children.size());
        }
    }
    return root;
}

// ---- Time-moment binding ----

void ProjectTreeModel::remapTemporalProductNodes()
{
    if (!root_) {
        return;
    }
    const auto remap = [this](Node& node, const QString& prefix, const auto& entries, QString& activeMark) {
        bool wasActive = false;
        bool wasOpened = false;
        for (const auto& entry : entries) {
            if (fromUtf8(entry.temporalSeries) != node.seriesId) {
                continue;
            }
            wasActive = wasActive || prefix + entry.id == activeMark;
            wasOpened = wasOpened || prefix + entry.id == openedNodeId_;
        }
        node.disabled = true;
        for (const auto& entry : entries) {
            if (fromUtf8(entry.temporalSeries) == node.seriesId
                && fromUtf8(entry.timeMoment) == currentTimeMomentId_) {
                node.nodeId = prefix + entry.id;
                node.domainId = entry.id;
                node.disabled = false;
                break;
            }
        }
        if (wasActive) {
            activeMark = node.nodeId;
        }
        if (wasOpened) {
            openedNodeId_ = node.nodeId;
        }
        node.detail = node.disabled ? QStringLiteral("Not built") : QStringLiteral("4D");
    };
    for (const auto& top : root_->children) {
        const auto visit = [&](Node& node) {
            if (node.seriesId.isEmpty()) {
                return;
            }
            if (node.nodeType == QLatin1String("PointCloud")) {
                remap(node, QStringLiteral("point-cloud:"), pointCloudEntries_, activePointCloudNodeId_);
            } else if (node.nodeType == QLatin1String("GaussianSplat")) {
                remap(node, QStringLiteral("splat:"), splatEntries_, activeSplatNodeId_);
            }
        };
        visit(*top);
        for (const auto& child : top->children) {
            visit(*child);
        }
    }
}

void ProjectTreeModel::setActiveSplatNodeId(const QString& nodeId)
{
    if (nodeId == activeSplatNodeId_) {
        return;
    }
    activeSplatNodeId_ = nodeId;
    remapTemporalProductNodes();
    refreshAllRows();
}

void ProjectTreeModel::setOpenedNodeId(const QString& nodeId)
{
    if (nodeId == openedNodeId_) {
        return;
    }
    openedNodeId_ = nodeId;
    remapTemporalProductNodes();
    refreshAllRows();
}

void ProjectTreeModel::setCurrentTimeMomentId(const QString& momentId)
{
    currentTimeMomentId_ = momentId;
    remapTemporalProductNodes();
    for (const auto& top : root_->children) {
        if (top->nodeType != QLatin1String("PointCloudsGroup") && top->nodeType != QLatin1String("GaussianSplats")) {
            continue;
        }
        for (const auto& child : top->children) {
            const QModelIndex first = indexForNode(child.get());
            emit dataChanged(first, first.siblingAtColumn(1), {});
        }
    }
}

// ---- Updates ----

void ProjectTreeModel::setProjectCatalogs(const domain::MediaCatalog& media,
                                          const domain::CameraCatalog& cameras,
                                          std::filesystem::path projectRoot,
                                          QList<ProjectSplatNode> splats,
                                          const QString& activeSplatId,
                                          QList<ProjectDepthMapsNode> depthMaps,
                                          QList<ProjectPointCloudNode> pointClouds,
                                          const domain::MarkerShapeCatalog& markerShapes,
                                          const QString& activePointCloudId)
{
    resetAround([&] {
        mediaCatalog_ = media;
        cameraCatalog_ = cameras;
        splatEntries_ = std::move(splats);
        splatCount_ = static_cast<int>(splatEntries_.size());
        activeSplatNodeId_ = activeSplatId.isEmpty() ? QString() : QStringLiteral("splat:") + activeSplatId;
        depthMapsEntries_ = std::move(depthMaps);
        pointCloudEntries_ = std::move(pointClouds);
        activePointCloudNodeId_ =
            activePointCloudId.isEmpty() ? QString() : QStringLiteral("point-cloud:") + activePointCloudId;
        markerShapeCatalog_ = markerShapes;
        measurableShapeIds_.clear();
        shapeMeasurementAvailable_ = false;
        projectRootPath_ = std::move(projectRoot);
        refreshThumbnailCache();
        rebuildProjectTree();
    });
}

void ProjectTreeModel::setProjectPhotos(const QList<ProjectPhotoNode>& photos)
{
    domain::MediaCatalog media;
    domain::CameraCatalog cameras;
    cameras.nextGroupOrdinal = 2;
    cameras.nextRigOrdinal = 1;
    domain::CameraGroup group;
    group.id = "camgroup_0000000001";
    group.name = "Calibration pending";
    group.lineageId = group.id;
    group.lineageBaseName = group.name;
    group.source = "fallback";
    cameras.cameraGroups.push_back(group);
    std::uint32_t ordinal = 0;
    for (const auto& photo : photos) {
        domain::ImageRecord image;
        image.id = photo.id.toStdString();
        image.ordinal = ordinal++;
        image.kind = domain::ImageKind::Photo;
        image.displayName = photo.displayName.toStdString();
        image.originalPath = photo.imagePath.toStdString();
        domain::ImageCamera assignment;
        assignment.imageId = image.id;
        assignment.imageOrdinal = image.ordinal;
        assignment.cameraGroupId = group.id;
        assignment.enabled = true;
        media.images.push_back(std::move(image));
        cameras.imageAssignments.push_back(std::move(assignment));
    }
    setProjectCatalogs(media, cameras, {}, {}, QString(), {}, {}, domain::MarkerShapeCatalog{}, QString());
}

void ProjectTreeModel::setMatchesStatus(const QString& status)
{
    const bool shown = status != kNotStarted;
    matchesStatus_ = status;
    if (shown != hasMatches_) {
        resetAround([&] {
            hasMatches_ = shown;
            rebuildProjectTree();
        });
        return;
    }
    setNodeDetail(u"matches", status);
}

void ProjectTreeModel::setAlignmentStatus(const QString& status)
{
    const bool shown = status != kNotStarted;
    alignmentStatus_ = status;
    if (shown != hasAlignment_) {
        resetAround([&] {
            hasAlignment_ = shown;
            rebuildProjectTree();
        });
        return;
    }
    setNodeDetail(u"alignment:main", status);
}

void ProjectTreeModel::setSplatCount(int count)
{
    const bool wasShown = splatCount_ > 0;
    splatCount_ = std::max(0, count);
    if (wasShown != (count > 0)) {
        resetAround([&] { rebuildProjectTree(); });
        return;
    }
    const Node* group = findNode(root_.get(), u"3dgs");
    const int shown = !splatEntries_.isEmpty() && group != nullptr ? static_cast<int>(group->children.size())
                                                                   : splatCount_;
    setNodeDetail(u"3dgs", QString::number(shown));
}

void ProjectTreeModel::setLegacyDepthMaps(bool available, const QString& name, int cameraCount)
{
    QList<ProjectDepthMapsNode> entries;
    if (available) {
        entries.append(ProjectDepthMapsNode{QStringLiteral("legacy"), name, std::max(0, cameraCount)});
    }
    if (entries == depthMapsEntries_) {
        return;
    }
    resetAround([&] {
        depthMapsEntries_ = std::move(entries);
        rebuildProjectTree();
    });
}

// ---- Thumbnails ----

void ProjectTreeModel::touchThumbnail(const QString& imageId) const
{
    thumbnailOrder_.removeAll(imageId);
    thumbnailOrder_.append(imageId);
}

void ProjectTreeModel::requestThumbnail(const Node* node) const
{
    if (thumbnailLoadingSuspended_ || node == nullptr || node->imagePath.isEmpty()) {
        return;
    }
    const QString imageId = node->domainId;
    if (pendingThumbnails_.contains(imageId)) {
        return;
    }
    if (pendingThumbnails_.size() >= kPendingThumbnailLimit) {
        // Remember the parent, not the row: a large group is repainted as one
        // batch later instead of flooding the pool.
        const QString parentId = node->parent != nullptr ? node->parent->nodeId : QString();
        if (std::find(deferredThumbnailParents_.begin(), deferredThumbnailParents_.end(), parentId)
            == deferredThumbnailParents_.end()) {
            deferredThumbnailParents_.push_back(parentId);
        }
        return;
    }
    const QString path = node->imagePath;
    pendingThumbnails_.insert(imageId, path);
    const std::uint64_t generation = thumbnailGeneration_;
    auto* model = const_cast<ProjectTreeModel*>(this);
    thumbnailPool_.start([model, generation, imageId, path] {
        ThumbnailResult result{generation, imageId, path, {}, {}};
        result.image = loadProjectTreeThumbnail(path, &result.error);
        // The model waits for running loads before it goes away, and Qt drops
        // calls still queued to a destroyed object, so the pointer is safe.
        const bool queued = QMetaObject::invokeMethod(
            model, [model, result] { model->applyThumbnailResult(result); }, Qt::QueuedConnection);
        if (!queued) {
            std::fputs("Project thumbnail delivery failed: queued GUI handoff could not be scheduled; refresh the "
                       "project to retry.\n",
                       stderr);
        }
    });
}

void ProjectTreeModel::applyThumbnailResult(const ThumbnailResult& result)
{
    if (result.generation != thumbnailGeneration_) {
        return;
    }
    const auto pending = pendingThumbnails_.constFind(result.imageId);
    if (pending == pendingThumbnails_.constEnd() || *pending != result.path) {
        return;
    }
    pendingThumbnails_.erase(pending);
    if (result.image.isNull()) {
        failedThumbnails_.insert(result.imageId);
        emit imageThumbnailLoadFailed(result.imageId, result.path,
                                      result.error.isEmpty() ? QStringLiteral("unknown decode error") : result.error);
    }
    thumbnailIcons_.insert(result.imageId,
                           result.image.isNull() ? placeholderIcon_ : QIcon(QPixmap::fromImage(result.image)));
    thumbnailPaths_.insert(result.imageId, result.path);
    touchThumbnail(result.imageId);
    while (thumbnailOrder_.size() > kRetainedThumbnailLimit) {
        const QString evicted = thumbnailOrder_.takeFirst();
        failedThumbnails_.remove(evicted);
        thumbnailIcons_.remove(evicted);
        thumbnailPaths_.remove(evicted);
    }
    const Node* node = findNode(root_.get(), QStringLiteral("image:") + result.imageId);
    if (node == nullptr) {
        return;
    }
    const auto announceChildren = [this](const QModelIndex& parent) {
        const int rows = rowCount(parent);
        if (rows > 0) {
            emit dataChanged(index(0, 0, parent), index(rows - 1, 0, parent), {Qt::DecorationRole});
        }
    };
    announceChildren(indexForNode(node).parent());
    if (!deferredThumbnailParents_.empty()) {
        const QString parentId = deferredThumbnailParents_.front();
        deferredThumbnailParents_.pop_front();
        if (const Node* parent = findNode(root_.get(), parentId); parent != nullptr && !parent->children.empty()) {
            announceChildren(parent == root_.get() ? QModelIndex() : indexForNode(parent));
        }
    }
}

void ProjectTreeModel::refreshThumbnailCache()
{
    thumbnailPool_.clear();
    pendingThumbnails_.clear();
    deferredThumbnailParents_.clear();
    ++thumbnailGeneration_;
    QHash<QString, QString> currentPaths;
    for (const auto& image : mediaCatalog_.images) {
        const QString id = fromUtf8(image.id);
        if (thumbnailIcons_.contains(id)) {
            currentPaths.insert(id, pathText(resolveImageSourcePath(projectRootPath_, image)));
        }
    }
    QStringList kept;
    for (const QString& id : std::as_const(thumbnailOrder_)) {
        const auto current = currentPaths.constFind(id);
        if (current != currentPaths.constEnd() && thumbnailPaths_.value(id) == *current
            && !failedThumbnails_.contains(id)) {
            kept.append(id);
        } else {
            thumbnailIcons_.remove(id);
            thumbnailPaths_.remove(id);
        }
    }
    for (const QString& id : std::as_const(failedThumbnails_)) {
        thumbnailIcons_.remove(id);
        thumbnailPaths_.remove(id);
    }
    failedThumbnails_.clear();
    thumbnailOrder_ = kept;
    qInfo().noquote() << QStringLiteral(
                             "Project tree thumbnail cache policy. image_count=%1 retained=%2 retained_limit=%3 "
                             "pending_limit=%4 mode=on_demand path_refresh=validated")
                             .arg(mediaCatalog_.images.size())
                             .arg(thumbnailIcons_.size())
                             .arg(kRetainedThumbnailLimit)
                             .arg(kPendingThumbnailLimit);
}

void ProjectTreeModel::clearThumbnailCache()
{
    thumbnailPool_.clear();
    ++thumbnailGeneration_;
    pendingThumbnails_.clear();
    thumbnailIcons_.clear();
    thumbnailPaths_.clear();
    thumbnailOrder_.clear();
    failedThumbnails_.clear();
    deferredThumbnailParents_.clear();
}

void ProjectTreeModel::setThumbnailLoadingSuspended(bool suspended)
{
    if (suspended == thumbnailLoadingSuspended_) {
        return;
    }
    thumbnailLoadingSuspended_ = suspended;
    if (suspended) {
        ++thumbnailGeneration_;
        thumbnailPool_.clear();
        pendingThumbnails_.clear();
        deferredThumbnailParents_.clear();
    }
}

void ProjectTreeModel::waitForThumbnailLoads() { thumbnailPool_.waitForDone(); }

}  // namespace kestrivan::gui
