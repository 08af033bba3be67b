#pragma once

// The "Project" side panel: a header with a collapse toggle and the project
// tree over ProjectTreeModel. It never changes the project: clicks, renames,
// context-menu entries and actions leave it as request signals that the main
// window acts on.

#include "gui/calibration_context_action_policy.h"
#include "gui/project_tree_model.h"

#include <QList>
#include <QModelIndex>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QWidget>

#include <array>
#include <filesystem>
#include <string_view>

class QAction;
class QToolButton;

namespace kestrivan::gui {

// What the dashed rig branch draws on one row.
struct RigBranchSegments {
    bool rigRoot = false;
    bool upper = false;
    bool lower = false;
    bool elbow = false;
    int depthBelowGroup = 0;
};

RigBranchSegments rigBranchSegments(const QModelIndex& index);
int countCalibrationGroupChildren(const QModelIndex& parent);

// A tree view that ties a camera rig to its calibration groups with a dashed
// line running on through the rows inside those groups.
class ProjectTreeView : public QTreeView {
    Q_OBJECT
public:
    using QTreeView::QTreeView;
    ~ProjectTreeView() override = default;

protected:
    void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;
};

// Marks the rename line edit for the style sheet.
class ProjectTreeRenameDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    ~ProjectTreeRenameDelegate() override = default;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class ProjectTreePanel : public QWidget {
    Q_OBJECT

public:
    explicit ProjectTreePanel(QWidget* parent = nullptr);

    ProjectTreeModel* treeModel() const noexcept { return model_; }
    QTreeView* treeView() const noexcept;
    bool isCollapsed() const noexcept { return collapsed_; }
    void setReadOnly(bool readOnly);

    // The time moment the 4D product nodes show. The embedded timeline calls
    // onTimelineMomentChanged once it is attached.
    QString currentTimeMomentId() const { return model_->currentTimeMomentId(); }

    QModelIndex indexForNodeId(std::u16string_view nodeId) const;
    QList<QModelIndex> selectedRowsIncluding(const QModelIndex& index);
    void setContextSplatNodeId(const QString& nodeId);
    QAction* findSplatAction(const char* objectName) const;
    QAction* splatActionFor(std::u16string_view nodeId, const char* objectName);
    void triggerSplatAction(std::u16string_view nodeId, const char* objectName);
    void reportNodeActivation(const QModelIndex& index, bool open);
    void setAlignmentExportActions(const QList<QAction*>& actions) { alignmentExportActions_ = actions; }

    // Hands new catalogues to the model and keeps the expansion, selection,
    // current row and scroll position by node id.
    void setProjectCatalogsPreservingView(const domain::MediaCatalog& media,
                                          const domain::CameraCatalog& cameras,
                                          std::filesystem::path projectRoot,
                                          QList<ProjectSplatNode> splats,
                                          const QString& activeSplatId,
                                          QList<ProjectDepthMapsNode> depthMaps,
                                          QList<ProjectPointCloudNode> pointClouds,
                                          const domain::MarkerShapeCatalog& markerShapes,
                                          const QString& activePointCloudId);
    void applyImageRowSpans(const QModelIndex& parent);

    // Selection queries (rows are column-0 indexes).
    QStringList selectedCalibrationGroupIds() const;
    QStringList domainIdsIfAllOfType(const QList<QModelIndex>& rows, const QString& type,
                                     const QString& otherType = {}) const;
    QStringList calibrationGroupIdsOf(const QList<QModelIndex>& rows) const;
    QStringList imageIdsOfGroupRows(const QList<QModelIndex>& rows) const;
    bool canMoveImagesToNewGroup(const QList<QModelIndex>& rows) const;
    bool eachImageAloneInItsGroup(const QList<QModelIndex>& rows) const;
    CalibrationContextSelection buildCalibrationContext(const QList<QModelIndex>& rows) const;

public slots:
    void setCollapsed(bool collapsed);
    void resetDefaultExpansion();
    void reportCameraSelection();
    void onTimelineMomentChanged(const QString& momentId, int index);

signals:
    void alignmentResetRequested();
    void matchesResetRequested();
    void productExportRequested(const QString& nodeId, bool pointCloud);
    void seriesExportRequested(const QString& seriesId, bool pointCloud);
    void nodeSelected(const QString& nodeId, const QString& displayName, const QString& nodeType);
    void calibrationImageSelected(const QString& nodeId, const QString& displayName,
                                  const QString& calibrationGroupId);
    void openObjectRequested(const QString& nodeId, const QString& displayName, const QString& nodeType);
    void splatCloneRequested(const QString& sourceSplatId);
    void splatDeleteRequested(const QString& splatId);
    void splatRenameRequested(const QString& splatId, const QString& newName);
    void splatSetActiveRequested(const QString& splatId);
    void markerRenameRequested(const QString& markerId, const QString& newName);
    void shapeRenameRequested(const QString& shapeId, const QString& newName);
    void markerDeleteRequested(const QString& markerId);
    void shapeDeleteRequested(const QString& shapeId);
    void shapeSetScaleRequested(const QString& shapeId);
    void shapeMeasureRequested(const QString& shapeId);
    void splatSimplifyRequested(const QString& splatId);
    void splatTrainExistingRequested(const QString& splatId);
    void pointCloudSetActiveRequested(const QString& pointCloudNodeId);
    void pointCloudDeleteRequested(const QString& pointCloudId);
    void splatPeripheralFilterRequested(const QString& splatId);
    void splatPostBuildSupportFilterRequested(const QString& splatId);
    void splatLargeOutlierSelectionRequested(const QString& splatId);
    void splatActionStubRequested(const QString& splatId, const QString& actionName);
    void projectActionRequested(const QString& actionName);
    void splitCalibrationGroupsRequested(const QStringList& imageIds);
    void isolateCalibrationGroupsRequested(const QStringList& imageIds);
    void mergeCalibrationGroupsRequested(const QStringList& groupIds);
    void mergeCalibrationGroupsIntoRigRequested(const QStringList& groupIds);
    void deleteCamerasRequested(const QStringList& imageIds);
    void deleteCalibrationGroupsRequested(const QStringList& groupIds);
    void dissolveCameraRigsRequested(const QStringList& rigIds);
    void deleteCameraRigsRequested(const QStringList& rigIds);
    void calibrationGroupRenameRequested(const QString& groupId, const QString& newName);
    void imageThumbnailLoadFailed(const QString& imageId, const QString& imagePath, const QString& error);
    void cameraEnabledChanged(const QString& cameraId, bool enabled);
    void cameraSelectionChanged(const QStringList& cameraIds);
    void collapsedChanged(bool collapsed);
    void timeMomentChanged(const QString& momentId, int index);
    void timeMomentPlaybackChanged(bool playing);
    void timeMomentPlaybackFinished(qint64 switches, qint64 totalSwitchMicroseconds,
                                    qint64 maximumSwitchMicroseconds);

private slots:
    void handleClicked(const QModelIndex& index);
    void handleDoubleClicked(const QModelIndex& index);
    void showContextMenu(const QPoint& position);

private:
    // Ids of the calibration entries, fixed when the menu is built: the menu
    // runs its own event loop, in which a catalogue refresh or a selection
    // change may happen before an entry is chosen.
    struct CalibrationMenuIds {
        QStringList imageIds;
        QStringList isolateIds;
        QStringList groupIds;
    };

    void createActions();
    QAction* makeAction(const QString& text, const char* objectName, const QString& toolTip = {});
    QList<QModelIndex> selectedRows() const;
    void showDisabledProductMenu(const QModelIndex& index, const QPoint& globalPosition);

    ProjectTreeModel* model_ = nullptr;
    QToolButton* toggleButton_ = nullptr;
    ProjectTreeView* treeView_ = nullptr;
    bool collapsed_ = false;
    bool readOnly_ = false;
    QString contextSplatNodeId_;
    QList<QAction*> alignmentExportActions_;
    std::array<QAction*, 12> splatActions_{};

    QAction* splitAction_ = nullptr;
    QAction* isolateEachAction_ = nullptr;
    QAction* mergeAction_ = nullptr;
    QAction* renameGroupAction_ = nullptr;
    QAction* mergeIntoRigAction_ = nullptr;
    QAction* deleteCameraAction_ = nullptr;
    QAction* deleteGroupAction_ = nullptr;
    QAction* dissolveRigAction_ = nullptr;
    QAction* deleteRigAction_ = nullptr;
    QAction* depthMapsOpenAction_ = nullptr;
    QAction* pointCloudOpenAction_ = nullptr;
    QAction* pointCloudSetActiveAction_ = nullptr;
    QAction* pointCloudDeleteAction_ = nullptr;
    QAction* markerDeleteAction_ = nullptr;
    QAction* shapeDeleteAction_ = nullptr;
    QAction* shapeSetScaleAction_ = nullptr;
    QAction* shapeMeasureAction_ = nullptr;

    CalibrationMenuIds menuIds_;
};

}  // namespace kestrivan::gui
