#include "gui/project_tree_model.h"

#include "base/rassert/rassert.h"

#include <QBrush>
#include <QFont>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeView>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrivan::gui {
namespace {

domain::ImageRecord image(const std::string& id, domain::ImageKind kind = domain::ImageKind::Photo)
{
    domain::ImageRecord record;
    record.id = id;
    record.displayName = id + ".jpg";
    record.originalPath = "/photos/" + id + ".jpg";
    record.kind = kind;
    return record;
}

domain::CameraGroup group(const std::string& id, const std::string& name = "Calibration group (40 x 30)")
{
    domain::CameraGroup record;
    record.id = id;
    record.name = name;
    record.width = 4000;
    record.height = 3000;
    return record;
}

struct Catalogues {
    domain::MediaCatalog media;
    domain::CameraCatalog cameras;

    void addImages(const std::string& groupId, int count, const std::string& prefix)
    {
        for (int i = 0; i < count; ++i) {
            const std::string id = prefix + std::to_string(i);
            media.images.push_back(image(id));
            if (!groupId.empty()) {
                cameras.imageAssignments.push_back({id, 0, groupId, true});
            }
        }
    }
};

void setCatalogues(ProjectTreeModel& model, const Catalogues& input)
{
    model.setProjectCatalogs(input.media, input.cameras, {}, {}, QString(), {}, {}, domain::MarkerShapeCatalog{},
                             QString());
}

// Rows under a parent as "nodeId|label|detail".
std::vector<std::string> rows(const ProjectTreeModel& model, const QModelIndex& parent)
{
    std::vector<std::string> out;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        out.push_back((model.nodeIdAt(index) + "|" + model.labelAt(index) + "|" +
                       model.nodeFor(index)->detail)
                          .toStdString());
    }
    return out;
}

TEST(ProjectTreeLabels, CountsAndGroupLabels)
{
    EXPECT_EQ(formatPointCount(0), "0 points");
    EXPECT_EQ(formatPointCount(1), "1 point");
    EXPECT_EQ(formatPointCount(1234567), "1,234,567 points");
    EXPECT_EQ(formatPhotoPointSummary(1, 1), "1 photo, 1 point");
    EXPECT_EQ(formatPhotoPointSummary(0, 1000), "0 photos, 1,000 points");

    struct Case {
        std::string name;
        std::optional<std::string> path;
        QString expected;
    };
    const std::vector<Case> cases{
        {"Calibration 7 (640 x 480)", std::nullopt, "Calibration group (4000 x 3000)"},
        {"Calibration group(4000x3000)", std::nullopt, "Calibration group (4000 x 3000)"},
        {"Calibration group (1 x 1), Group 3", std::nullopt, "Calibration group (4000 x 3000)"},
        {"calibration group (1 x 1)", std::nullopt, "calibration group (1 x 1)"},
        {"Calibration group (4000 x 3000) copy", std::nullopt, "Calibration group (4000 x 3000) copy"},
        {"Calibration group (4000 \u00D7 3000)", std::nullopt, "Calibration group (4000 \u00D7 3000)"},
        {"Calibration group (4000 x 3000) , Group 2", std::nullopt, "Calibration group (4000 x 3000) , Group 2"},
        {"Calibration 2 (1 x 1)", "cam_left/frame_0001.jpg",
         "cam_left/frame_0001.jpg  \u00B7  Calibration (4000 \u00D7 3000)"},
        {"Left", "cam_left/frame_0001.jpg", "cam_left/frame_0001.jpg  \u00B7  Left"},
        {"", std::nullopt, ""},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(calibrationGroupDisplayLabel(group("g", item.name), item.path), item.expected) << item.name;
    }
}

TEST(ProjectTreeConstruction, EmptyAndMixedPhotoLayouts)
{
    ProjectTreeModel model;
    EXPECT_EQ(rows(model, {}), (std::vector<std::string>{"photos|Photos|0"}));

    Catalogues input;
    domain::VideoRecord video;
    video.id = "v1";
    video.displayName = "clip.mp4";
    input.media.videos = {video, video};
    input.media.videos[1].id = "v2";
    input.cameras.cameraGroups = {group("five"), group("empty", "Empty"), group("single", "Single")};
    input.addImages("five", 5, "f");
    input.addImages("single", 1, "s");
    input.addImages("", 3, "p");
    setCatalogues(model, input);

    const QModelIndex photos = model.indexForNodeId(u"photos");
    EXPECT_EQ(rows(model, photos), (std::vector<std::string>{
                                       "videos|Videos|2",
                                       "calibration-group:five|Calibration group (4000 x 3000)|5",
                                       "calibration-group:empty|Empty|0",
                                       "image:s0|s0.jpg|",
                                       "calibration-group:unassigned|Calibration pending|3",
                                   }));
    EXPECT_EQ(model.nodeFor(photos)->detail, "9");
    // Assigned images have a check box; pending ones do not.
    EXPECT_EQ(model.data(model.indexForNodeId(u"image:f0"), Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_FALSE(model.data(model.indexForNodeId(u"image:p0"), Qt::CheckStateRole).isValid());
}

TEST(ProjectTreeConstruction, RigDetailsAndRigGroupLabels)
{
    struct Case {
        std::vector<int> counts;
        QString detail;
    };
    for (const Case& item : {Case{{10, 12, 10}, "\u26A0 3 cameras \u00B7 unequal 10/12/10"},
                             Case{{12, 12, 12}, "3 cameras \u00B7 12 captures"}}) {
        Catalogues input;
        domain::CameraRig rig;
        rig.id = "r";
        rig.name = "Front";
        for (std::size_t i = 0; i < item.counts.size(); ++i) {
            const std::string id = "g" + std::to_string(i);
            input.cameras.cameraGroups.push_back(group(id, "Left"));
            input.addImages(id, item.counts[i], id + "_");
            rig.groupIds.push_back(id);
        }
        input.cameras.cameraRigs.push_back(rig);
        ProjectTreeModel model;
        setCatalogues(model, input);
        const QModelIndex rigIndex = model.indexForNodeId(u"camera-rig:r");
        ASSERT_TRUE(rigIndex.isValid());
        EXPECT_EQ(model.labelAt(rigIndex), QStringLiteral("Camera rig \u2014 Front"));
        EXPECT_EQ(model.nodeFor(rigIndex)->detail, item.detail);
        // Inside a rig a plain name shows the group's size.
        EXPECT_EQ(rows(model, rigIndex).front(),
                  "calibration-group:g0|Calibration group (4000 x 3000)|" + std::to_string(item.counts[0]) + " images");
    }
}

TEST(ProjectTreeConstruction, SplatSeriesAndMoments)
{
    ProjectTreeModel model;
    QList<ProjectSplatNode> splats{
        {"a1", "Scene", 10, {}, "series", "grid", "m1"},
        {"a2", "Scene", 11, {}, "series", "grid", "m2"},
        {"b", "Plain", 12, {}, "", "", ""},
    };
    model.setProjectCatalogs({}, {}, {}, splats, "a1", {}, {}, {}, QString());
    const QModelIndex group = model.indexForNodeId(u"3dgs");
    EXPECT_EQ(model.nodeFor(group)->detail, "2");
    // No moment is current: the series node is disabled, keeps its ids and
    // carries no flags.
    QModelIndex series = model.index(0, 0, group);
    EXPECT_EQ(model.labelAt(series), QStringLiteral("Scene \u00B7 4D"));
    EXPECT_EQ(model.nodeFor(series)->detail, "Not built");
    EXPECT_EQ(model.flags(series), Qt::NoItemFlags);

    model.setCurrentTimeMomentId("m2");
    series = model.index(0, 0, group);
    EXPECT_EQ(model.nodeIdAt(series), "splat:a2");
    EXPECT_EQ(model.nodeFor(series)->detail, "4D");
    // The active mark moved with the node.
    EXPECT_EQ(model.activeSplatNodeId(), "splat:a2");
    EXPECT_EQ(model.data(series, Qt::DisplayRole).toString(), QStringLiteral("\u2192 Scene \u00B7 4D"));
}

TEST(ProjectTreeModelEdits, CheckStateAndRenames)
{
    Catalogues input;
    input.cameras.cameraGroups = {group("g")};
    input.addImages("g", 2, "i");
    domain::MarkerShapeCatalog markers;
    domain::Marker marker;
    marker.id = "m";
    marker.displayName = "Tag";
    marker.kind = domain::MarkerKind::Standalone3d;
    markers.markers.push_back(marker);
    ProjectTreeModel model;
    model.setProjectCatalogs(input.media, input.cameras, {}, {}, QString(), {}, {}, markers, QString());

    QSignalSpy enabled(&model, &ProjectTreeModel::cameraEnabledChanged);
    QSignalSpy renamed(&model, &ProjectTreeModel::markerRenameRequested);
    const QModelIndex photo = model.indexForNodeId(u"image:i0");
    EXPECT_TRUE(model.setData(photo, int(Qt::Checked), Qt::CheckStateRole));
    EXPECT_EQ(enabled.count(), 0);
    EXPECT_TRUE(model.setData(photo, int(Qt::Unchecked), Qt::CheckStateRole));
    ASSERT_EQ(enabled.count(), 1);
    EXPECT_EQ(enabled.at(0).at(0).toString(), "i0");
    EXPECT_FALSE(enabled.at(0).at(1).toBool());
    EXPECT_FALSE(model.setData(photo.siblingAtColumn(1), int(Qt::Checked), Qt::CheckStateRole));
    EXPECT_FALSE(model.setData(photo, "name", Qt::EditRole));

    const QModelIndex markerIndex = model.indexForNodeId(u"marker:m");
    EXPECT_FALSE(model.setData(markerIndex, "   ", Qt::EditRole));
    EXPECT_TRUE(model.setData(markerIndex, "  New name ", Qt::EditRole));
    ASSERT_EQ(renamed.count(), 1);
    EXPECT_EQ(renamed.at(0).at(1).toString(), "New name");
    EXPECT_EQ(model.labelAt(markerIndex), "Tag");
}

TEST(ProjectTreeItemData, MarksColoursAndCustomRoles)
{
    ProjectTreeModel model;
    QList<ProjectPointCloudNode> clouds{{"c", "Cloud", 42, "", "", ""}};
    QList<ProjectSplatNode> splats{{"s", "Splat", 7, {}, "", "", ""}};
    model.setProjectCatalogs({}, {}, {}, splats, "s", {}, clouds, {}, "c");
    model.setOpenedNodeId("splat:s");
    const QModelIndex cloud = model.indexForNodeId(u"point-cloud:c");
    const QModelIndex splat = model.indexForNodeId(u"splat:s");
    EXPECT_EQ(model.data(cloud).toString(), QStringLiteral("\u2192 Cloud"));
    EXPECT_TRUE(model.data(cloud, Qt::FontRole).value<QFont>().bold());
    EXPECT_TRUE(model.data(cloud.siblingAtColumn(1), Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(model.data(cloud, ProjectTreeModel::IsActiveSplatRole).toBool());
    EXPECT_EQ(model.data(splat).toString(), QStringLiteral("\u2192 Splat [open]"));
    EXPECT_EQ(model.data(splat, Qt::ForegroundRole).value<QBrush>().color(), QColor("#9EC5FF"));
    EXPECT_EQ(model.data(splat.siblingAtColumn(1), Qt::ForegroundRole).value<QBrush>().color(), QColor("#A7AFBA"));
    EXPECT_TRUE(model.data(splat, ProjectTreeModel::IsActiveSplatRole).toBool());
    EXPECT_TRUE(model.data(splat, ProjectTreeModel::IsOpenedRole).toBool());
    EXPECT_EQ(model.data(splat.siblingAtColumn(1), Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_FALSE(model.data(splat, Qt::TextAlignmentRole).isValid());
    EXPECT_EQ(model.roleNames().value(ProjectTreeModel::NodeTypeRole), "nodeType");

    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    model.setPhotoCount(-3);
    model.setPhotoCount(-3);
    EXPECT_EQ(model.nodeFor(model.indexForNodeId(u"photos"))->detail, "0");
    EXPECT_EQ(changes.count(), 0);  // already "0"
    model.setPhotoCount(4);
    EXPECT_EQ(changes.count(), 1);
}

TEST(ProjectTreeModelUpdates, StatusNodesResetOnlyWhenShownChanges)
{
    ProjectTreeModel model;
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    model.setMatchesStatus("Not started");
    EXPECT_EQ(resets.count(), 0);
    model.setMatchesStatus("Ready");
    EXPECT_EQ(resets.count(), 1);
    EXPECT_TRUE(model.containsNode(u"matches"));
    EXPECT_EQ(model.data(model.indexForNodeId(u"matches").siblingAtColumn(1)).toString(), "");
    model.setMatchesStatus("Ready");
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(changes.count(), 0);
    model.setAlignmentStatus(formatPhotoPointSummary(12, 30));
    model.setAlignmentStatus(formatPhotoPointSummary(12, 31));
    EXPECT_EQ(resets.count(), 2);
    EXPECT_EQ(changes.count(), 1);
    model.setSplatCount(-4);
    EXPECT_EQ(model.splatCount(), 0);
    EXPECT_EQ(resets.count(), 2);

    model.setProjectPhotos({{"a", "a.jpg", "/a.jpg"}});
    EXPECT_EQ(rows(model, model.indexForNodeId(u"photos")), (std::vector<std::string>{"image:a|a.jpg|"}));
    model.setProjectPhotos({});
    EXPECT_EQ(rows(model, model.indexForNodeId(u"photos")),
              (std::vector<std::string>{"calibration-group:camgroup_0000000001|Calibration pending|0"}));
}

// A catalogue that names one image twice fails the rebuild's check. The
// reset must still end (views would otherwise keep a reset in progress over
// a half-built tree) and the previous tree must stay whole.
TEST(ProjectTreeModelUpdates, FailedRebuildKeepsOldTreeAndEndsReset)
{
    Catalogues good;
    good.cameras.cameraGroups = {group("g")};
    good.addImages("g", 3, "i");
    ProjectTreeModel model;
    QTreeView view;
    view.setModel(&model);
    setCatalogues(model, good);
    const std::vector<std::string> before = rows(model, model.indexForNodeId(u"photos"));

    Catalogues broken = good;
    broken.cameras.imageAssignments.push_back({"i1", 0, "g", true});
    QSignalSpy aboutToReset(&model, &QAbstractItemModel::modelAboutToBeReset);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    EXPECT_THROW(setCatalogues(model, broken), base::rassert::RuntimeAssertError);
    EXPECT_EQ(aboutToReset.count(), 1);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(rows(model, model.indexForNodeId(u"photos")), before);
    EXPECT_EQ(model.rowCount(model.indexForNodeId(u"calibration-group:g")), 3);

    // The model keeps working afterwards.
    setCatalogues(model, good);
    EXPECT_EQ(rows(model, model.indexForNodeId(u"photos")), before);
}

TEST(ProjectTreeThumbnails, FitIntoCanvasWithBothSidesAtLeastOnePixel)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case {
        QSize source;
        QRect drawn;  // the opaque area on the 40 x 30 canvas
    };
    // A 4000 x 60 strip would fit to 40 x 0 without the clamp and fail to load.
    const std::vector<Case> cases{
        {{4000, 3000}, {0, 0, 40, 30}},
        {{3000, 4000}, {9, 0, 22, 30}},
        {{20, 10}, {0, 5, 40, 20}},
        {{4000, 60}, {0, 14, 40, 1}},
        {{60, 4000}, {19, 0, 1, 30}},
    };
    for (const Case& item : cases) {
        const QString path = folder.filePath(QStringLiteral("%1x%2.png").arg(item.source.width()).arg(item.source.height()));
        QImage source(item.source, QImage::Format_RGB32);
        source.fill(Qt::red);
        ASSERT_TRUE(source.save(path));
        QString error;
        const QImage thumbnail = loadProjectTreeThumbnail(path, &error);
        ASSERT_FALSE(thumbnail.isNull()) << path.toStdString() << " " << error.toStdString();
        EXPECT_EQ(thumbnail.size(), QSize(40, 30));
        QRect opaque;
        for (int y = 0; y < 30; ++y) {
            for (int x = 0; x < 40; ++x) {
                if (qAlpha(thumbnail.pixel(x, y)) > 0) {
                    opaque |= QRect(x, y, 1, 1);
                }
            }
        }
        EXPECT_EQ(opaque, item.drawn) << path.toStdString();
    }
    QString error;
    EXPECT_TRUE(loadProjectTreeThumbnail(folder.filePath("missing.png"), &error).isNull());
    EXPECT_FALSE(error.isEmpty());
}

TEST(ProjectTreeThumbnails, PaintRequestsLoadAndUndecodableFileReportsOnce)
{
    QTemporaryDir folder;
    const QString good = folder.filePath("good.png");
    QImage(80, 60, QImage::Format_RGB32).save(good);
    const QString bad = folder.filePath("bad.jpg");
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not an image");
    file.close();

    ProjectTreeModel model;
    model.setProjectPhotos({{"good", "good", good}, {"bad", "bad", bad}});
    QSignalSpy failed(&model, &ProjectTreeModel::imageThumbnailLoadFailed);
    QSignalSpy repainted(&model, &QAbstractItemModel::dataChanged);
    for (const char16_t* id : {u"image:good", u"image:bad"}) {
        model.data(model.indexForNodeId(id), Qt::DecorationRole);
    }
    model.waitForThumbnailLoads();
    QCoreApplication::processEvents();
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), "bad");
    EXPECT_GE(repainted.count(), 2);
    // The failure is cached: painting again starts no new load.
    model.data(model.indexForNodeId(u"image:bad"), Qt::DecorationRole);
    model.waitForThumbnailLoads();
    QCoreApplication::processEvents();
    EXPECT_EQ(failed.count(), 1);
}

}  // namespace
}  // namespace kestrivan::gui
