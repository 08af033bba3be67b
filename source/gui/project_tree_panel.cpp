#include "gui/project_tree_panel.h"

#include "gui/collapsible_section_button.h"
#include "gui/hidden_action_names.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPen>
#include <QScrollBar>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>

namespace kestrivan::gui {

namespace {

QString nodeTypeOf(const QModelIndex& index)
{
    return index.data(ProjectTreeModel::NodeTypeRole).toString();
}

bool isImageType(const QString& type) { return type == QLatin1String("Photo") || type == QLatin1String("Frame"); }

QStringView viewOf(std::u16string_view text) { return QStringView(text.data(), qsizetype(text.size())); }

}  // namespace

// ---- View and delegate ----

int countCalibrationGroupChildren(const QModelIndex& parent)
{
    const QAbstractItemModel* model = parent.model();
    if (model == nullptr) {
        return 0;
    }
    int count = 0;
    for (int row = 0; row < model->rowCount(parent); ++row) {
        count += nodeTypeOf(model->index(row, 0, parent)) == QLatin1String("CalibrationGroup") ? 1 : 0;
    }
    return count;
}

RigBranchSegments rigBranchSegments(const QModelIndex& index)
{
    RigBranchSegments segments;
    if (index.row() < 0 || index.column() < 0 || index.model() == nullptr) {
        return segments;
    }
    if (nodeTypeOf(index) == QLatin1String("CameraRig")) {
        segments.rigRoot = countCalibrationGroupChildren(index) > 1;
        return segments;
    }
    QModelIndex step = index;
    int depth = 0;
    QModelIndex rig;
    for (;;) {
        const QModelIndex parent = step.parent();
        if (!parent.isValid()) {
            return segments;
        }
        if (nodeTypeOf(parent) == QLatin1String("CameraRig")) {
            rig = parent;
            break;
        }
        step = parent;
        ++depth;
    }
    if (nodeTypeOf(step) != QLatin1String("CalibrationGroup") || countCalibrationGroupChildren(rig) <= 1) {
        return segments;
    }
    const bool notLast = step.row() + 1 < index.model()->rowCount(rig);
    if (depth == 0) {
        segments.upper = true;
        segments.lower = notLast;
        segments.elbow = true;
    } else {
        segments.upper = notLast;
        segments.lower = notLast;
    }
    segments.depthBelowGroup = depth;
    return segments;
}

void ProjectTreeView::drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const
{
    QTreeView::drawBranches(painter, rect, index);
    if (painter == nullptr || !index.isValid()) {
        return;
    }
    const RigBranchSegments segments = rigBranchSegments(index);
    if (!segments.rigRoot && !segments.upper && !segments.lower && !segments.elbow) {
        return;
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    QPen pen(QBrush(Qt::white), 1.0, Qt::DashLine, Qt::FlatCap, Qt::BevelJoin);
    pen.setDashPattern({3.0, 3.0});
    painter->setPen(pen);
    const int indent = indentation();
    const int gap = indent > 11 ? indent / 3 : 3;
    const int top = rect.top();
    const int bottom = rect.bottom();
    const int right = rect.right();
    const int midY = static_cast<int>((static_cast<qint64>(top) + bottom) / 2);
    if (segments.rigRoot) {
        if (isExpanded(index)) {
            const int x = right - indent / 2;
            painter->drawLine(x, midY + gap, x, bottom);
        }
    } else {
        const int centre = right - segments.depthBelowGroup * indent - indent / 2;
        const int trunk = centre - indent;
        if (segments.upper && segments.lower) {
            painter->drawLine(trunk, top, trunk, bottom);
        } else if (segments.upper) {
            painter->drawLine(trunk, top, trunk, midY);
        } else if (segments.lower) {
            painter->drawLine(trunk, midY, trunk, bottom);
        }
        if (segments.elbow) {
            painter->drawLine(trunk, midY, centre - gap, midY);
        }
    }
    painter->restore();
}

QWidget* ProjectTreeRenameDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                                 const QModelIndex& index) const
{
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        line->setObjectName(QStringLiteral("kestrivan.project_tree.rename_editor"));
        line->setProperty("role", QStringLiteral("projectTreeRenameEditor"));
    }
    return editor;
}

// ---- Panel ----

ProjectTreePanel::ProjectTreePanel(QWidget* parent) : QWidget(parent)
{
    setProperty("role", QStringLiteral("panel"));
    model_ = new ProjectTreeModel(this);
    treeView_ = new ProjectTreeView(this);
    treeView_->setProperty("explicitRigBranchColor", QStringLiteral("white"));
    treeView_->setProperty("explicitRigBranchPattern", QStringLiteral("dashed"));
    treeView_->setProperty("explicitRigBranchScope", QStringLiteral("rigRootDirectGroupsAndExpandedDescendants"));
    treeView_->setProperty("explicitRigBranchTrunkOffsetIndentations", 1.0);
    treeView_->setProperty("explicitRigBranchContinuesThroughDescendants", true);
    treeView_->setProperty("explicitRigBranchAvoidsChevrons", true);
    treeView_->setObjectName(QStringLiteral("kestrivan.project_tree"));
    treeView_->setModel(model_);
    treeView_->setItemDelegate(new ProjectTreeRenameDelegate(treeView_));
    treeView_->setHeaderHidden(true);
    treeView_->setExpandsOnDoubleClick(false);
    treeView_->setContextMenuPolicy(Qt::CustomContextMenu);
    treeView_->setAllColumnsShowFocus(true);
    treeView_->setIndentation(20);
    treeView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    treeView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    treeView_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    treeView_->setUniformRowHeights(false);
    treeView_->setIconSize(QSize(40, 30));
    treeView_->header()->setStretchLastSection(false);
    treeView_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    treeView_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    resetDefaultExpansion();

    auto* header = new QWidget(this);
    header->setProperty("role", QStringLiteral("panelHeader"));
    header->setFixedHeight(32);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(10, 0, 10, 0);
    toggleButton_ = new QToolButton(header);
    configureCollapsibleSectionButton(toggleButton_, QStringLiteral("Project"), "kestrivan.project.toggle");
    headerLayout->addWidget(toggleButton_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header, 0);
    // The time-moment timeline goes between the header and the tree once it
    // exists; it reports its moment through onTimelineMomentChanged.
    layout->addWidget(treeView_, 0);

    createActions();

    connect(toggleButton_, &QToolButton::toggled, this, [this](bool checked) { setCollapsed(!checked); });
    connect(treeView_, &QTreeView::clicked, this, &ProjectTreePanel::handleClicked);
    connect(treeView_, &QTreeView::doubleClicked, this, &ProjectTreePanel::handleDoubleClicked);
    connect(treeView_, &QTreeView::customContextMenuRequested, this, &ProjectTreePanel::showContextMenu);
    connect(model_, &ProjectTreeModel::calibrationGroupRenameRequested, this,
            &ProjectTreePanel::calibrationGroupRenameRequested);
    connect(model_, &ProjectTreeModel::splatRenameRequested, this, &ProjectTreePanel::splatRenameRequested);
    connect(model_, &ProjectTreeModel::markerRenameRequested, this, &ProjectTreePanel::markerRenameRequested);
    connect(model_, &ProjectTreeModel::shapeRenameRequested, this, &ProjectTreePanel::shapeRenameRequested);
    connect(model_, &ProjectTreeModel::imageThumbnailLoadFailed, this, &ProjectTreePanel::imageThumbnailLoadFailed);
    connect(model_, &ProjectTreeModel::cameraEnabledChanged, this, &ProjectTreePanel::cameraEnabledChanged);
    connect(treeView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ProjectTreePanel::reportCameraSelection);
}

QTreeView* ProjectTreePanel::treeView() const noexcept { return treeView_; }

QAction* ProjectTreePanel::makeAction(const QString& text, const char* objectName, const QString& toolTip)
{
    auto* action = new QAction(text, this);
    action->setObjectName(QString::fromUtf8(objectName));
    if (!toolTip.isEmpty()) {
        action->setToolTip(toolTip);
    }
    return action;
}

void ProjectTreePanel::createActions()
{
    splitAction_ = makeAction(QStringLiteral("Move to New Calibration Group"), "kestrivan.calibration.split");
    isolateEachAction_ =
        makeAction(QStringLiteral("Move Each to Its Own Calibration Group"), "kestrivan.calibration.isolate_each");
    mergeAction_ = makeAction(QStringLiteral("Merge calibration groups"), "kestrivan.calibration.merge");
    renameGroupAction_ = makeAction(QStringLiteral("Rename calibration group"), "kestrivan.calibration.rename");
    mergeIntoRigAction_ = makeAction(QStringLiteral("Merge into rig"), "kestrivan.calibration.merge_into_rig",
                                     QStringLiteral("Creates synchronized camera roles from equal-size calibration "
                                                    "groups. Lexicographic photo order is assumed to correspond "
                                                    "between groups."));
    deleteCameraAction_ = makeAction(QStringLiteral("Delete camera"), "kestrivan.camera.delete");
    deleteGroupAction_ =
        makeAction(QStringLiteral("Delete calibration group entirely"), "kestrivan.calibration.delete_group");
    dissolveRigAction_ = makeAction(QStringLiteral("Dissolve rig"), "kestrivan.calibration.dissolve_rig",
                                    QStringLiteral("Removes only the synchronized rig relationship. Cameras, "
                                                   "calibration groups, and processing results are preserved."));
    deleteRigAction_ = makeAction(QStringLiteral("Delete rig entirely"), "kestrivan.calibration.delete_rig");
    depthMapsOpenAction_ = makeAction(QStringLiteral("Open"), "kestrivan.depth_maps_action.open");
    pointCloudOpenAction_ = makeAction(QStringLiteral("Open"), "kestrivan.point_cloud.action.open");
    pointCloudSetActiveAction_ = makeAction(QStringLiteral("Set as Active"), "kestrivan.point_cloud.action.set_active");
    pointCloudDeleteAction_ =
        makeAction(QStringLiteral("Delete from Project"), "kestrivan.point_cloud.action.delete_from_project");
    markerDeleteAction_ = makeAction(QStringLiteral("Delete marker"), "kestrivan.marker.action.delete");
    shapeDeleteAction_ = makeAction(QStringLiteral("Delete shape"), "kestrivan.shape.action.delete");
    shapeSetScaleAction_ = makeAction(QStringLiteral("Set scale"), "kestrivan.shape.action.set_scale");
    shapeMeasureAction_ = makeAction(QStringLiteral("Measure"), "kestrivan.shape.action.measure");

    // The calibration entries emit the ids captured when the menu was built.
    connect(splitAction_, &QAction::triggered, this,
            [this] { emit splitCalibrationGroupsRequested(menuIds_.imageIds); });
    connect(isolateEachAction_, &QAction::triggered, this,
            [this] { emit isolateCalibrationGroupsRequested(menuIds_.isolateIds); });
    connect(mergeAction_, &QAction::triggered, this,
            [this] { emit mergeCalibrationGroupsRequested(menuIds_.groupIds); });
    connect(renameGroupAction_, &QAction::triggered, this, [this] {
        const QList<QModelIndex> rows = selectedRows();
        if (rows.size() == 1) {
            treeView_->edit(rows.front());
        }
    });
    connect(mergeIntoRigAction_, &QAction::triggered, this,
            [this] { emit mergeCalibrationGroupsIntoRigRequested(menuIds_.groupIds); });
    connect(deleteCameraAction_, &QAction::triggered, this,
            [this] { emit deleteCamerasRequested(menuIds_.imageIds); });
    connect(deleteGroupAction_, &QAction::triggered, this,
            [this] { emit deleteCalibrationGroupsRequested(menuIds_.groupIds); });
    connect(dissolveRigAction_, &QAction::triggered, this,
            [this] { emit dissolveCameraRigsRequested({dissolveRigAction_->data().toString()}); });
    connect(deleteRigAction_, &QAction::triggered, this,
            [this] { emit deleteCameraRigsRequested({deleteRigAction_->data().toString()}); });
    const auto openSingle = [this](const std::function<bool(const QModelIndex&)>& accepts) {
        const QList<QModelIndex> rows = selectedRows();
        if (rows.size() == 1 && accepts(rows.front())) {
            reportNodeActivation(rows.front(), true);
        }
    };
    connect(depthMapsOpenAction_, &QAction::triggered, this,
            [this, openSingle] { openSingle([this](const QModelIndex& row) { return model_->isDepthMapsRun(row); }); });
    connect(pointCloudOpenAction_, &QAction::triggered, this,
            [this, openSingle] { openSingle([this](const QModelIndex& row) { return model_->isPointCloud(row); }); });
    connect(pointCloudSetActiveAction_, &QAction::triggered, this, [this] {
        const QString nodeId = pointCloudSetActiveAction_->data().toString();
        emit pointCloudSetActiveRequested(model_->isActivePointCloudNode(nodeId) ? QString() : nodeId);
    });
    connect(pointCloudDeleteAction_, &QAction::triggered, this,
            [this] { emit pointCloudDeleteRequested(pointCloudDeleteAction_->data().toString()); });
    connect(markerDeleteAction_, &QAction::triggered, this,
            [this] { emit markerDeleteRequested(markerDeleteAction_->data().toString()); });
    connect(shapeDeleteAction_, &QAction::triggered, this,
            [this] { emit shapeDeleteRequested(shapeDeleteAction_->data().toString()); });
    connect(shapeSetScaleAction_, &QAction::triggered, this,
            [this] { emit shapeSetScaleRequested(shapeSetScaleAction_->data().toString()); });
    connect(shapeMeasureAction_, &QAction::triggered, this,
            [this] { emit shapeMeasureRequested(shapeMeasureAction_->data().toString()); });

    static constexpr std::array<std::pair<const char*, const char*>, 12> kSplatActions{{
        {"kestrivan.splat_action.open", "Open"},
        {"kestrivan.splat_action.set_active", "Set as Active"},
        {"kestrivan.splat_action.clone", "Clone"},
        {"kestrivan.splat_action.rename", "Rename"},
        {"kestrivan.splat_action.simplify", "Simplify"},
        {"kestrivan.splat_action.train_existing", "Train Existing Splats"},
        {"kestrivan.splat_action.remove_peripheral", "Remove Peripheral Splats"},
        {"kestrivan.splat_action.post_build_d50_long_axis_filter", "Apply D50 + Long-axis Filter"},
        {"kestrivan.splat_action.select_large_outliers", "Select Large Splat Outliers"},
        {"kestrivan.splat_action.export", "Export"},
        {"kestrivan.splat_action.delete", "Delete"},
        {"kestrivan.splat_action.properties", "Properties"},
    }};
    for (std::size_t i = 0; i < kSplatActions.size(); ++i) {
        QAction* action = makeAction(QString::fromUtf8(kSplatActions[i].second), kSplatActions[i].first);
        action->setVisible(!isHiddenActionObjectName(action->objectName()));
        splatActions_[i] = action;
    }
    const auto ifPresent = [this](void (ProjectTreePanel::*signal)(const QString&)) {
        return [this, signal] {
            if (model_->containsNode(contextSplatNodeId_)) {
                emit(this->*signal)(contextSplatNodeId_);
            }
        };
    };
    connect(splatActions_[0], &QAction::triggered, this, [this] {
        const QModelIndex index = model_->indexForNodeId(contextSplatNodeId_);
        if (index.isValid()) {
            reportNodeActivation(index, true);
        }
    });
    connect(splatActions_[1], &QAction::triggered, this, [this] {
        if (model_->containsNode(contextSplatNodeId_)) {
            emit splatSetActiveRequested(model_->isActiveSplatNode(contextSplatNodeId_) ? QString()
                                                                                        : contextSplatNodeId_);
        }
    });
    connect(splatActions_[2], &QAction::triggered, this, ifPresent(&ProjectTreePanel::splatCloneRequested));
    connect(splatActions_[3], &QAction::triggered, this, [this] {
        const QModelIndex index = model_->indexForNodeId(contextSplatNodeId_);
        if (index.isValid()) {
            treeView_->edit(index);
        }
    });
    connect(splatActions_[4], &QAction::triggered, this, ifPresent(&ProjectTreePanel::splatSimplifyRequested));
    connect(splatActions_[5], &QAction::triggered, this, ifPresent(&ProjectTreePanel::splatTrainExistingRequested));
    connect(splatActions_[6], &QAction::triggered, this, ifPresent(&ProjectTreePanel::splatPeripheralFilterRequested));
    connect(splatActions_[7], &QAction::triggered, this,
            ifPresent(&ProjectTreePanel::splatPostBuildSupportFilterRequested));
    connect(splatActions_[8], &QAction::triggered, this,
            ifPresent(&ProjectTreePanel::splatLargeOutlierSelectionRequested));
    connect(splatActions_[9], &QAction::triggered, this, [this] {
        const QString seriesId = model_->seriesIdAt(model_->indexForNodeId(contextSplatNodeId_));
        // An invalid index answers for the root, which has no series either.
        if (!seriesId.isEmpty()) {
            emit seriesExportRequested(seriesId, false);
        } else {
            emit productExportRequested(contextSplatNodeId_, false);
        }
    });
    connect(splatActions_[10], &QAction::triggered, this, [this] { emit splatDeleteRequested(contextSplatNodeId_); });
    connect(splatActions_[11], &QAction::triggered, this, [this] {
        if (auto* action = qobject_cast<QAction*>(sender())) {
            emit splatActionStubRequested(contextSplatNodeId_, action->text());
        }
    });
    splatActions_[5]->setToolTip(QStringLiteral("If you deleted or filtered some splats, additional optimization can "
                                                "improve the positions and colors of the remaining splats without "
                                                "adding new splats."));
}

void ProjectTreePanel::setReadOnly(bool readOnly)
{
    if (readOnly == readOnly_) {
        return;
    }
    readOnly_ = readOnly;
    toggleButton_->setText(readOnly ? QStringLiteral("Project \u2014 Read-only") : QStringLiteral("Project"));
    toggleButton_->setToolTip(readOnly ? QStringLiteral("This project is open read-only because another Kestrivan "
                                                        "process owns its writer lock. Processing output is isolated "
                                                        "until Save As or a successful read-write upgrade.")
                                       : QString());
}

void ProjectTreePanel::setCollapsed(bool collapsed)
{
    if (collapsed == collapsed_) {
        return;
    }
    collapsed_ = collapsed;
    treeView_->setVisible(!collapsed);
    syncCollapsibleSectionButton(toggleButton_, collapsed);
    emit collapsedChanged(collapsed);
}

void ProjectTreePanel::resetDefaultExpansion()
{
    if (auto* selection = treeView_->selectionModel()) {
        selection->clearSelection();
    }
    treeView_->setCurrentIndex(QModelIndex());
    treeView_->collapseAll();
}

void ProjectTreePanel::onTimelineMomentChanged(const QString& momentId, int index)
{
    // The tree shows the new moment before anyone hears of it.
    model_->setCurrentTimeMomentId(momentId);
    emit timeMomentChanged(momentId, index);
}

QModelIndex ProjectTreePanel::indexForNodeId(std::u16string_view nodeId) const
{
    return model_->indexForNodeId(viewOf(nodeId));
}

QList<QModelIndex> ProjectTreePanel::selectedRows() const
{
    const QItemSelectionModel* selection = treeView_->selectionModel();
    return selection != nullptr ? selection->selectedRows(0) : QList<QModelIndex>();
}

QList<QModelIndex> ProjectTreePanel::selectedRowsIncluding(const QModelIndex& index)
{
    QItemSelectionModel* selection = treeView_->selectionModel();
    if (selection == nullptr) {
        return {};
    }
    const QModelIndex row = index.isValid() ? index.siblingAtColumn(0) : index;
    if (!selection->isSelected(row)) {
        selection->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    return selection->selectedRows(0);
}

void ProjectTreePanel::setContextSplatNodeId(const QString& nodeId)
{
    contextSplatNodeId_ = nodeId;
    splatActions_[10]->setEnabled(!readOnly_);
    splatActions_[1]->setText(model_->isActiveSplatNode(nodeId) ? QStringLiteral("Deactivate")
                                                                : QStringLiteral("Set as Active"));
}

QAction* ProjectTreePanel::findSplatAction(const char* objectName) const
{
    const QString name = QString::fromUtf8(objectName);
    for (QAction* action : splatActions_) {
        if (action->objectName() == name) {
            return action;
        }
    }
    return nullptr;
}

QAction* ProjectTreePanel::splatActionFor(std::u16string_view nodeId, const char* objectName)
{
    setContextSplatNodeId(viewOf(nodeId).toString());
    return findSplatAction(objectName);
}

void ProjectTreePanel::triggerSplatAction(std::u16string_view nodeId, const char* objectName)
{
    if (QAction* action = splatActionFor(nodeId, objectName)) {
        action->trigger();
    }
}

void ProjectTreePanel::reportNodeActivation(const QModelIndex& index, bool open)
{
    if (index.row() < 0 || index.column() < 0 || index.model() == nullptr) {
        return;
    }
    const QString nodeId = model_->nodeIdAt(index);
    const QString label = model_->labelAt(index);
    const QString nodeType = model_->nodeTypeAt(index);
    if (open) {
        emit openObjectRequested(nodeId, label, nodeType);
        return;
    }
    emit nodeSelected(nodeId, label, nodeType);
    const QString groupId = model_->calibrationGroupIdAt(index);
    if (isImageType(nodeType) && !groupId.isEmpty()) {
        emit calibrationImageSelected(nodeId, label, groupId);
    }
}

void ProjectTreePanel::handleClicked(const QModelIndex& index) { reportNodeActivation(index, false); }

void ProjectTreePanel::handleDoubleClicked(const QModelIndex& index)
{
    const QString type = model_->nodeTypeAt(index);
    const bool clouds = type == QLatin1String("PointCloudsGroup");
    const bool splats = type == QLatin1String("GaussianSplats");
    if (!index.isValid() || (!clouds && !splats)) {
        if (index.isValid()) {
            reportNodeActivation(index, true);
        }
        return;
    }
    const QModelIndex group = index.siblingAtColumn(0);
    const int rows = model_->rowCount(group);
    if (rows == 0) {
        return;
    }
    if (rows == 1) {
        reportNodeActivation(model_->index(0, 0, group), true);
        return;
    }
    for (int row = 0; row < rows; ++row) {
        const QModelIndex child = model_->index(row, 0, group);
        const QString nodeId = model_->nodeIdAt(child);
        if ((clouds && model_->isActivePointCloudNode(nodeId)) || (splats && model_->isActiveSplatNode(nodeId))) {
            reportNodeActivation(child, true);
            return;
        }
    }
    if (!treeView_->isExpanded(group)) {
        treeView_->expand(group);
    }
}

// ---- Selection queries ----

QStringList ProjectTreePanel::selectedCalibrationGroupIds() const { return calibrationGroupIdsOf(selectedRows()); }

QStringList ProjectTreePanel::domainIdsIfAllOfType(const QList<QModelIndex>& rows, const QString& type,
                                                   const QString& otherType) const
{
    QStringList ids;
    for (const QModelIndex& row : rows) {
        const QString rowType = model_->nodeTypeAt(row);
        const QString id = model_->domainIdAt(row);
        if ((rowType != type && (otherType.isEmpty() || rowType != otherType)) || id.isEmpty()) {
            return {};
        }
        ids.append(id);
    }
    return ids;
}

QStringList ProjectTreePanel::calibrationGroupIdsOf(const QList<QModelIndex>& rows) const
{
    QStringList ids;
    for (const QModelIndex& row : rows) {
        const QString type = model_->nodeTypeAt(row);
        QString id;
        if (isImageType(type)) {
            id = model_->calibrationGroupIdAt(row);
        } else if (type == QLatin1String("CalibrationGroup")) {
            id = model_->domainIdAt(row);
        }
        if (id.isEmpty()) {
            return {};
        }
        if (!ids.contains(id)) {
            ids.append(id);
        }
    }
    return ids;
}

QStringList ProjectTreePanel::imageIdsOfGroupRows(const QList<QModelIndex>& rows) const
{
    QStringList images;
    for (const QModelIndex& row : rows) {
        const QString id = model_->domainIdAt(row);
        if (model_->nodeTypeAt(row) != QLatin1String("CalibrationGroup") || id.isEmpty()) {
            return {};
        }
        for (const QString& image : model_->imageIdsOfCalibrationGroup(id)) {
            if (!images.contains(image)) {
                images.append(image);
            }
        }
    }
    return images;
}

bool ProjectTreePanel::canMoveImagesToNewGroup(const QList<QModelIndex>& rows) const
{
    QHash<QString, int> rowsPerGroup;
    QStringList order;
    for (const QModelIndex& row : rows) {
        const QString group = model_->calibrationGroupIdAt(row);
        if (group.isEmpty()) {
            continue;
        }
        if (!rowsPerGroup.contains(group)) {
            order.append(group);
        }
        ++rowsPerGroup[group];
    }
    for (const QString& group : order) {
        if (rowsPerGroup.value(group) < model_->imageIdsOfCalibrationGroup(group).size()) {
            return true;
        }
    }
    return false;
}

bool ProjectTreePanel::eachImageAloneInItsGroup(const QList<QModelIndex>& rows) const
{
    if (rows.isEmpty()) {
        return false;
    }
    QSet<QString> seen;
    for (const QModelIndex& row : rows) {
        const QString id = model_->domainIdAt(row);
        const QString group = model_->calibrationGroupIdAt(row);
        if (!isImageType(model_->nodeTypeAt(row)) || id.isEmpty() || group.isEmpty() || seen.contains(group)) {
            return false;
        }
        seen.insert(group);
        const QStringList images = model_->imageIdsOfCalibrationGroup(group);
        if (images.size() != 1 || images.front() != id) {
            return false;
        }
    }
    return true;
}

CalibrationContextSelection ProjectTreePanel::buildCalibrationContext(const QList<QModelIndex>& rows) const
{
    CalibrationContextSelection context;
    const QStringList images = domainIdsIfAllOfType(rows, QStringLiteral("Photo"), QStringLiteral("Frame"));
    const QStringList groups = domainIdsIfAllOfType(rows, QStringLiteral("CalibrationGroup"));
    const QStringList rigs = domainIdsIfAllOfType(rows, QStringLiteral("CameraRig"));
    const QStringList owners = calibrationGroupIdsOf(rows);
    if (!images.isEmpty() && images.size() == rows.size()) {
        context.kind = CalibrationSelectionKind::Images;
        context.imageCount = static_cast<std::uint64_t>(images.size());
        context.canMoveToNewGroup = canMoveImagesToNewGroup(rows);
        context.eachImageAlone = eachImageAloneInItsGroup(rows);
    } else if (!groups.isEmpty() && groups.size() == rows.size()) {
        context.kind = CalibrationSelectionKind::Groups;
    } else if (!owners.isEmpty()) {
        context.kind = CalibrationSelectionKind::ImagesAndGroups;
    } else if (!rigs.isEmpty() && rigs.size() == rows.size()) {
        context.kind = CalibrationSelectionKind::Rigs;
        context.rigCount = static_cast<std::uint64_t>(rigs.size());
        return context;
    } else {
        return context;
    }
    for (const QString& owner : owners) {
        context.owners.push_back(CalibrationContextOwner{
            owner.toStdString(), static_cast<std::uint64_t>(model_->imageIdsOfCalibrationGroup(owner).size()),
            model_->rigIdForCalibrationGroup(owner).toStdString(), model_->isTemporalCalibrationGroup(owner)});
    }
    return context;
}

void ProjectTreePanel::reportCameraSelection()
{
    QStringList cameras;
    const auto add = [&cameras](const QString& id) {
        if (!id.isEmpty() && !cameras.contains(id)) {
            cameras.append(id);
        }
    };
    for (const QModelIndex& row : selectedRows()) {
        const QString type = model_->nodeTypeAt(row);
        if (isImageType(type)) {
            add(model_->domainIdAt(row));
        } else if (type == QLatin1String("CalibrationGroup")) {
            for (const QString& image : model_->imageIdsOfCalibrationGroup(model_->domainIdAt(row))) {
                add(image);
            }
        }
    }
    emit cameraSelectionChanged(cameras);
}

// ---- Context menu ----

void ProjectTreePanel::showContextMenu(const QPoint& position)
{
    const QModelIndex index = treeView_->indexAt(position);
    if (!index.isValid()) {
        return;
    }
    const QPoint globalPosition = treeView_->viewport()->mapToGlobal(position);
    if (!(model_->flags(index) & Qt::ItemIsEnabled)) {
        showDisabledProductMenu(index, globalPosition);
        return;
    }
    const QList<QModelIndex> rows = selectedRowsIncluding(index);
    const CalibrationContextActions flags = calibrationContextActions(buildCalibrationContext(rows));

    // Fixed now; see CalibrationMenuIds.
    menuIds_.imageIds = domainIdsIfAllOfType(rows, QStringLiteral("Photo"), QStringLiteral("Frame"));
    menuIds_.isolateIds = menuIds_.imageIds.isEmpty() ? imageIdsOfGroupRows(rows) : menuIds_.imageIds;
    menuIds_.groupIds = calibrationGroupIdsOf(rows);

    QMenu menu(this);
    menu.setToolTipsVisible(true);
    const QModelIndex single = rows.size() == 1 ? rows.front() : QModelIndex();
    const QString singleType = single.isValid() ? model_->nodeTypeAt(single) : QString();
    if (singleType == QLatin1String("Matches")) {
        QAction* reset = menu.addAction(QStringLiteral("Reset and delete Matches..."));
        reset->setObjectName(QStringLiteral("matchesResetAction"));
        connect(reset, &QAction::triggered, this, &ProjectTreePanel::matchesResetRequested);
    } else if (singleType == QLatin1String("ImagesAlignment")) {
        QMenu* exportMenu = menu.addMenu(QStringLiteral("Export"));
        exportMenu->setObjectName(QStringLiteral("alignmentExportMenu"));
        exportMenu->menuAction()->setObjectName(QStringLiteral("alignmentExportMenu"));
        exportMenu->addActions(alignmentExportActions_);
        QAction* reset = menu.addAction(QStringLiteral("Reset computed Alignment..."));
        reset->setObjectName(QStringLiteral("alignmentResetAction"));
        connect(reset, &QAction::triggered, this, &ProjectTreePanel::alignmentResetRequested);
    }

    const std::array<std::pair<bool, QAction*>, 5> calibration{{{flags.moveToNewGroup, splitAction_},
                                                                 {flags.isolateEach, isolateEachAction_},
                                                                 {flags.merge, mergeAction_},
                                                                 {flags.mergeIntoRig, mergeIntoRigAction_},
                                                                 {flags.rename, renameGroupAction_}}};
    for (const auto& [wanted, action] : calibration) {
        if (wanted) {
            menu.addAction(action);
        }
    }
    if (flags.deleteCameras || flags.deleteGroups || flags.rigActions) {
        if (!menu.actions().isEmpty()) {
            menu.addSeparator();
        }
        if (flags.deleteCameras) {
            menu.addAction(deleteCameraAction_);
        }
        if (flags.deleteGroups) {
            menu.addAction(deleteGroupAction_);
        }
        if (flags.rigActions) {
            const QStringList rigIds = domainIdsIfAllOfType(rows, QStringLiteral("CameraRig"));
            if (rigIds.size() == 1) {
                dissolveRigAction_->setData(rigIds.front());
                deleteRigAction_->setData(rigIds.front());
                menu.addAction(dissolveRigAction_);
                menu.addAction(deleteRigAction_);
            }
        }
    }

    if (single.isValid()) {
        const QString nodeId = model_->nodeIdAt(single);
        const QString domainId = model_->domainIdAt(single);
        if (singleType == QLatin1String("GaussianSplat")) {
            setContextSplatNodeId(nodeId);
            for (QAction* action : splatActions_) {
                menu.addAction(action);
            }
        } else if (singleType == QLatin1String("DepthMapsRun")) {
            menu.addAction(depthMapsOpenAction_);
        } else if (singleType == QLatin1String("PointCloud")) {
            pointCloudSetActiveAction_->setData(nodeId);
            pointCloudSetActiveAction_->setText(model_->isActivePointCloudNode(nodeId) ? QStringLiteral("Deactivate")
                                                                                      : QStringLiteral("Set as Active"));
            pointCloudDeleteAction_->setData(domainId);
            pointCloudSetActiveAction_->setEnabled(!readOnly_);
            pointCloudDeleteAction_->setEnabled(!readOnly_);
            menu.addAction(pointCloudOpenAction_);
            QAction* exportAction = menu.addAction(QStringLiteral("Export..."));
            exportAction->setObjectName(QStringLiteral("pointCloudExportAction"));
            exportAction->setVisible(!isHiddenActionObjectName(exportAction->objectName()));
            const QString seriesId = model_->seriesIdAt(single);
            connect(exportAction, &QAction::triggered, this, [this, seriesId, nodeId] {
                if (!seriesId.isEmpty()) {
                    emit seriesExportRequested(seriesId, true);
                } else {
                    emit productExportRequested(nodeId, true);
                }
            });
            menu.addAction(pointCloudSetActiveAction_);
            menu.addSeparator();
            menu.addAction(pointCloudDeleteAction_);
        } else if (singleType == QLatin1String("Marker")) {
            markerDeleteAction_->setData(domainId);
            markerDeleteAction_->setEnabled(!readOnly_);
            menu.addAction(markerDeleteAction_);
        } else if (singleType == QLatin1String("Shape")) {
            for (QAction* action : {shapeDeleteAction_, shapeSetScaleAction_, shapeMeasureAction_}) {
                action->setData(domainId);
            }
            shapeDeleteAction_->setEnabled(!readOnly_);
            shapeSetScaleAction_->setEnabled(!readOnly_ && model_->canSetShapeScale(single));
            shapeMeasureAction_->setEnabled(model_->canMeasureShape(single));
            menu.addAction(shapeSetScaleAction_);
            menu.addAction(shapeMeasureAction_);
            menu.addSeparator();
            menu.addAction(shapeDeleteAction_);
        }
    }
    if (!menu.actions().isEmpty()) {
        menu.exec(globalPosition);
    }
}

void ProjectTreePanel::showDisabledProductMenu(const QModelIndex& index, const QPoint& globalPosition)
{
    const QString seriesId = model_->seriesIdAt(index);
    if (seriesId.isEmpty()) {
        return;
    }
    const bool pointCloud = model_->isPointCloud(index);
    if (pointCloud && isHiddenActionObjectName(u"pointCloudExportAction")) {
        return;
    }
    QMenu menu(this);
    menu.setToolTipsVisible(true);
    QAction* exportSeries = menu.addAction(QStringLiteral("Export series..."));
    exportSeries->setObjectName(QStringLiteral("temporalSeriesExportAction"));
    connect(exportSeries, &QAction::triggered, this,
            [this, seriesId, pointCloud] { emit seriesExportRequested(seriesId, pointCloud); });
    if (model_->isGaussianSplat(index)) {
        setContextSplatNodeId(model_->nodeIdAt(index));
        menu.addSeparator();
        menu.addAction(splatActions_[10]);
    }
    menu.exec(globalPosition);
}

// ---- View-preserving refresh ----

void ProjectTreePanel::setProjectCatalogsPreservingView(const domain::MediaCatalog& media,
                                                        const domain::CameraCatalog& cameras,
                                                        std::filesystem::path projectRoot,
                                                        QList<ProjectSplatNode> splats,
                                                        const QString& activeSplatId,
                                                        QList<ProjectDepthMapsNode> depthMaps,
                                                        QList<ProjectPointCloudNode> pointClouds,
                                                        const domain::MarkerShapeCatalog& markerShapes,
                                                        const QString& activePointCloudId)
{
    QStringList expanded;
    std::vector<QModelIndex> pending{QModelIndex()};
    while (!pending.empty()) {
        const QModelIndex parent = pending.back();
        pending.pop_back();
        const int rows = model_->rowCount(parent);
        for (int row = rows - 1; row >= 0; --row) {
            pending.push_back(model_->index(row, 0, parent));
        }
        if (parent.isValid() && treeView_->isExpanded(parent)) {
            expanded.append(model_->nodeIdAt(parent));
        }
    }
    QStringList selected;
    QString current;
    if (const QItemSelectionModel* selection = treeView_->selectionModel()) {
        for (const QModelIndex& row : selection->selectedRows(0)) {
            selected.append(model_->nodeIdAt(row));
        }
        if (selection->currentIndex().isValid()) {
            current = model_->nodeIdAt(selection->currentIndex());
        }
    }
    const int scroll = treeView_->verticalScrollBar()->value();

    model_->setProjectCatalogs(media, cameras, std::move(projectRoot), std::move(splats), activeSplatId,
                               std::move(depthMaps), std::move(pointClouds), markerShapes, activePointCloudId);

    applyImageRowSpans(QModelIndex());
    for (const QString& id : std::as_const(expanded)) {
        const QModelIndex index = model_->indexForNodeId(id);
        if (index.isValid()) {
            treeView_->expand(index);
        }
    }
    const auto expandAncestors = [this](const QModelIndex& index) {
        for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent()) {
            treeView_->expand(parent);
        }
    };
    if (QItemSelectionModel* selection = treeView_->selectionModel()) {
        for (const QString& id : std::as_const(selected)) {
            const QModelIndex index = model_->indexForNodeId(id);
            if (index.isValid()) {
                expandAncestors(index);
                selection->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            }
        }
        const QModelIndex currentIndex = current.isEmpty() ? QModelIndex() : model_->indexForNodeId(current);
        if (currentIndex.isValid()) {
            expandAncestors(currentIndex);
            selection->setCurrentIndex(currentIndex, QItemSelectionModel::NoUpdate);
        }
    }
    treeView_->verticalScrollBar()->setValue(scroll);
}

void ProjectTreePanel::applyImageRowSpans(const QModelIndex& parent)
{
    const int rows = model_->rowCount(parent);
    for (int row = 0; row < rows; ++row) {
        const QModelIndex child = model_->index(row, 0, parent);
        if (!child.isValid()) {
            continue;
        }
        if (isImageType(model_->nodeTypeAt(child))) {
            treeView_->setFirstColumnSpanned(row, parent, true);
        }
        applyImageRowSpans(child);
    }
}

}  // namespace kestrivan::gui
