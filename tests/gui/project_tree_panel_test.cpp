#include "gui/project_tree_panel.h"

#include "gui/calibration_context_action_policy.h"

#include <QAction>
#include <QApplication>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kestrivan::gui {
namespace {

struct Project {
    domain::MediaCatalog media;
    domain::CameraCatalog cameras;

    void addGroup(const std::string& id, int images)
    {
        domain::CameraGroup group;
        group.id = id;
        group.name = "Group " + id;
        cameras.cameraGroups.push_back(group);
        for (int i = 0; i < images; ++i) {
            domain::ImageRecord image;
            image.id = id + "_" + std::to_string(i);
            image.displayName = image.id;
            media.images.push_back(image);
            cameras.imageAssignments.push_back({image.id, 0, id, true});
        }
    }
};

void show(ProjectTreePanel& panel, const Project& project)
{
    panel.setProjectCatalogsPreservingView(project.media, project.cameras, {}, {}, QString(), {}, {}, {}, QString());
}

// Opens the tree's context menu on a row and runs `whileOpen` with the menu
// once it is shown; the menu is closed afterwards.
void withContextMenu(ProjectTreePanel& panel, const QModelIndex& row, const std::function<void(QMenu*)>& whileOpen)
{
    QTreeView* view = panel.treeView();
    view->scrollTo(row);
    const QPoint position = view->visualRect(row).center();
    bool ran = false;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        whileOpen(menu);
        ran = true;
        menu->close();
    });
    emit view->customContextMenuRequested(position);
    EXPECT_TRUE(ran);
}

QStringList visibleTexts(const QMenu* menu)
{
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (action->isVisible()) {
            texts.append(action->isSeparator() ? QStringLiteral("-") : action->text());
        }
    }
    return texts;
}

class ProjectTreePanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        project_.addGroup("a", 3);
        project_.addGroup("b", 1);
        project_.addGroup("c", 1);
        panel_.resize(400, 600);
        panel_.show();
        show(panel_, project_);
        panel_.treeView()->expandAll();
    }

    ProjectTreePanel panel_;
    Project project_;
};

TEST(CalibrationContextActionPolicy, OwnerAndKindRules)
{
    using Kind = CalibrationSelectionKind;
    const auto owner = [](std::uint64_t images, std::string rig = {}, bool temporal = false) {
        return CalibrationContextOwner{"g" + std::to_string(images) + rig, images, rig, temporal};
    };
    struct Case {
        const char* name;
        CalibrationContextSelection selection;
        CalibrationContextActions expected;
    };
    const std::vector<Case> cases{
        {"one photo of three", {Kind::Images, 1, 0, true, false, {owner(3)}}, {true, false, false, false, false, true}},
        {"two single photos",
         {Kind::Images, 2, 0, false, true, {owner(1), owner(1, "x")}},
         {false, false, true, false, false, true}},
        {"three equal groups",
         {Kind::Groups, 0, 0, false, false, {owner(4), owner(4, "x"), owner(4, "y")}},
         {false, true, true, true, false, false, true}},
        {"groups already one rig",
         {Kind::Groups, 0, 0, false, false, {owner(4, "r"), owner(4, "r")}},
         {false, true, true, false, false, false, true}},
        {"temporal groups",
         {Kind::Groups, 0, 0, false, false, {owner(4, "", true), owner(4, "x")}},
         {false, true, true, false, false, false, true}},
        {"one rig", {Kind::Rigs, 0, 1, false, false, {}}, {false, false, false, false, false, false, false, true}},
        {"two rigs", {Kind::Rigs, 0, 2, false, false, {}}, {}},
        {"nothing", {Kind::None, 0, 0, false, false, {}}, {}},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(calibrationContextActions(item.selection), item.expected) << item.name;
    }
}

// The calibration entries emit the ids of the rows the menu was built for,
// even when the selection changes while the menu's own event loop runs (a
// catalogue refresh or a click can do that before an entry is chosen).
TEST_F(ProjectTreePanelTest, CalibrationEntriesActOnIdsCapturedWhenTheMenuWasBuilt)
{
    QSignalSpy deleted(&panel_, &ProjectTreePanel::deleteCamerasRequested);
    QSignalSpy split(&panel_, &ProjectTreePanel::splitCalibrationGroupsRequested);
    const QModelIndex first = panel_.indexForNodeId(u"image:a_0");
    const QModelIndex other = panel_.indexForNodeId(u"image:a_2");
    withContextMenu(panel_, first, [&](QMenu* menu) {
        EXPECT_EQ(visibleTexts(menu),
                  (QStringList{"Move to New Calibration Group", "-", "Delete camera"}));
        panel_.treeView()->selectionModel()->select(
            other, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        for (QAction* action : menu->actions()) {
            if (action->text() == QLatin1String("Delete camera")
                || action->text() == QLatin1String("Move to New Calibration Group")) {
                action->trigger();
            }
        }
    });
    ASSERT_EQ(deleted.count(), 1);
    EXPECT_EQ(deleted.at(0).at(0).toStringList(), QStringList{"a_0"});
    ASSERT_EQ(split.count(), 1);
    EXPECT_EQ(split.at(0).at(0).toStringList(), QStringList{"a_0"});
}

TEST_F(ProjectTreePanelTest, MenusFollowTheSelection)
{
    const auto select = [&](std::initializer_list<const char16_t*> ids) {
        auto* selection = panel_.treeView()->selectionModel();
        selection->clearSelection();
        for (const char16_t* id : ids) {
            selection->select(panel_.indexForNodeId(id), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    };
    // Two photos alone in their groups: merge, without "each to its own".
    select({u"image:b_0", u"image:c_0"});
    withContextMenu(panel_, panel_.indexForNodeId(u"image:b_0"), [](QMenu* menu) {
        EXPECT_EQ(visibleTexts(menu), (QStringList{"Merge calibration groups", "-", "Delete camera"}));
    });
    // A right-click on an unselected row makes it the only selection.
    withContextMenu(panel_, panel_.indexForNodeId(u"calibration-group:a"), [&](QMenu* menu) {
        EXPECT_EQ(visibleTexts(menu), (QStringList{"Move Each to Its Own Calibration Group",
                                                    "Rename calibration group", "-",
                                                    "Delete calibration group entirely"}));
        EXPECT_EQ(panel_.treeView()->selectionModel()->selectedRows().size(), 1);
    });
}

TEST_F(ProjectTreePanelTest, RefreshKeepsExpansionSelectionAndFollowsMovedRows)
{
    panel_.treeView()->collapseAll();
    auto* selection = panel_.treeView()->selectionModel();
    selection->setCurrentIndex(panel_.indexForNodeId(u"image:b_0"),
                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // b_0 moves into group a; a is collapsed but must open to show it.
    Project moved = project_;
    for (auto& assignment : moved.cameras.imageAssignments) {
        if (assignment.imageId == "b_0") {
            assignment.cameraGroupId = "a";
        }
    }
    show(panel_, moved);
    const QModelIndex row = panel_.indexForNodeId(u"image:b_0");
    EXPECT_EQ(panel_.treeModel()->calibrationGroupIdAt(row), "a");
    EXPECT_TRUE(selection->isRowSelected(row.row(), row.parent()));
    EXPECT_EQ(selection->currentIndex().siblingAtColumn(0), row);
    EXPECT_TRUE(panel_.treeView()->isExpanded(row.parent()));
    EXPECT_TRUE(panel_.treeView()->isFirstColumnSpanned(row.row(), row.parent()));
}

TEST_F(ProjectTreePanelTest, HeaderCollapseAndReadOnly)
{
    QSignalSpy collapsed(&panel_, &ProjectTreePanel::collapsedChanged);
    auto* toggle = panel_.findChild<QToolButton*>("kestrivan.project.toggle");
    ASSERT_NE(toggle, nullptr);
    panel_.setCollapsed(false);
    EXPECT_EQ(collapsed.count(), 0);
    toggle->click();
    ASSERT_EQ(collapsed.count(), 1);
    EXPECT_TRUE(collapsed.at(0).at(0).toBool());
    EXPECT_FALSE(panel_.treeView()->isVisible());
    EXPECT_FALSE(toggle->isChecked());
    panel_.setCollapsed(false);
    EXPECT_TRUE(panel_.treeView()->isVisible());
    EXPECT_EQ(collapsed.count(), 2);

    panel_.setReadOnly(true);
    EXPECT_EQ(toggle->text(), QStringLiteral("Project \u2014 Read-only"));
    EXPECT_FALSE(toggle->toolTip().isEmpty());
    panel_.setReadOnly(false);
    EXPECT_EQ(toggle->text(), "Project");
    EXPECT_TRUE(toggle->toolTip().isEmpty());
}

TEST_F(ProjectTreePanelTest, ClicksReportRowsAndRenameUsesTheMarkedEditor)
{
    QSignalSpy selected(&panel_, &ProjectTreePanel::nodeSelected);
    QSignalSpy image(&panel_, &ProjectTreePanel::calibrationImageSelected);
    panel_.reportNodeActivation(panel_.indexForNodeId(u"image:a_1"), false);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).toString(), "image:a_1");
    ASSERT_EQ(image.count(), 1);
    EXPECT_EQ(image.at(0).at(2).toString(), "a");

    const QModelIndex group = panel_.indexForNodeId(u"calibration-group:a");
    panel_.treeView()->edit(group);
    auto* editor = panel_.treeView()->findChild<QLineEdit*>("kestrivan.project_tree.rename_editor");
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->property("role").toString(), "projectTreeRenameEditor");
}

TEST_F(ProjectTreePanelTest, SplatActionsActOnTheContextNode)
{
    QList<ProjectSplatNode> splats{{"s1", "One", 5, {}, "", "", ""}, {"s2", "Two", 6, {}, "", "", ""}};
    panel_.setProjectCatalogsPreservingView(project_.media, project_.cameras, {}, splats, "s1", {}, {}, {}, QString());
    QSignalSpy active(&panel_, &ProjectTreePanel::splatSetActiveRequested);
    QSignalSpy clone(&panel_, &ProjectTreePanel::splatCloneRequested);
    QSignalSpy removed(&panel_, &ProjectTreePanel::splatDeleteRequested);
    panel_.triggerSplatAction(u"splat:s1", "kestrivan.splat_action.set_active");
    panel_.triggerSplatAction(u"splat:s2", "kestrivan.splat_action.set_active");
    ASSERT_EQ(active.count(), 2);
    EXPECT_EQ(active.at(0).at(0).toString(), "");
    EXPECT_EQ(active.at(1).at(0).toString(), "splat:s2");
    panel_.triggerSplatAction(u"splat:gone", "kestrivan.splat_action.clone");
    panel_.triggerSplatAction(u"splat:gone", "kestrivan.splat_action.delete");
    EXPECT_EQ(clone.count(), 0);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_FALSE(panel_.findSplatAction("kestrivan.splat_action.properties")->isVisible());
}

TEST(ProjectTreeRigBranch, SegmentsOfRigRows)
{
    Project project;
    project.addGroup("g1", 2);
    project.addGroup("g2", 2);
    domain::CameraRig rig;
    rig.id = "r";
    rig.name = "Rig";
    rig.groupIds = {"g1", "g2"};
    project.cameras.cameraRigs.push_back(rig);
    ProjectTreeModel model;
    model.setProjectCatalogs(project.media, project.cameras, {}, {}, QString(), {}, {}, {}, QString());
    const auto segments = [&](const char16_t* id) { return rigBranchSegments(model.indexForNodeId(id)); };
    EXPECT_TRUE(segments(u"camera-rig:r").rigRoot);
    const RigBranchSegments first = segments(u"calibration-group:g1");
    EXPECT_TRUE(first.upper && first.lower && first.elbow);
    const RigBranchSegments last = segments(u"calibration-group:g2");
    EXPECT_TRUE(last.upper && !last.lower && last.elbow);
    const RigBranchSegments inside = segments(u"image:g1_0");
    EXPECT_TRUE(inside.upper && inside.lower && !inside.elbow);
    EXPECT_EQ(inside.depthBelowGroup, 1);
    const RigBranchSegments insideLast = segments(u"image:g2_0");
    EXPECT_FALSE(insideLast.upper || insideLast.lower || insideLast.elbow);
}

}  // namespace
}  // namespace kestrivan::gui
