// The controller's local media import end to end: generated photos with EXIF
// and a generated video go through classification, inspection, camera groups
// and the one batch publication into a real project service on temporary
// folders.

#include "gui/main_window_controller.h"

#include "gui/gui_app_state.h"
#include "gui/photo_gallery_content.h"
#include "gui/project_tree_model.h"
#include "import_test_images.h"
#include "io/video_test_support.h"
#include "project/project_domain/camera_catalog.h"
#include "project/project_service/application_paths.h"
#include "project/project_service/project_service.h"
#include "project/project_store/catalog_reads.h"
#include "project_tree_test_support.h"
#include "recovery_modal_driver.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

namespace kestrivan::gui {
namespace {

struct ProgressStep {
    int substep;
    int completed;
    int total;
    QString message;
};

class MediaImportFlowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media_ = new QTemporaryDir();
        const test::TestCamera camera{"Kestrel", "K1", 4.5, 28.0};
        QDir(media_->path()).mkpath(QStringLiteral("photos"));
        for (int i = 0; i < 8; ++i) {
            test::writeTestJpeg(photoPath(i).toStdString(), 64, 48, camera, static_cast<std::uint8_t>(i));
        }
        io::testing::makeTestMedia("videotestsrc num-buffers=15 ! video/x-raw,width=80,height=60,framerate=15/1 ! "
                                   "x264enc speed-preset=ultrafast ! mp4mux ! filesink name=out",
                                   mediaPath("clip.mp4").toStdString());
        std::ofstream broken(mediaPath("broken.jpg").toStdString(), std::ios::binary);
        for (int i = 0; i < 2048; ++i) {
            broken.put(static_cast<char>((i * 37 + 11) & 0xFF));
        }
        std::ofstream corrupt(mediaPath("corrupt.mp4").toStdString(), std::ios::binary);
        for (int i = 0; i < 4096; ++i) {
            corrupt.put(static_cast<char>((i * 131 + 7) & 0xFF));
        }
        QDir(media_->path()).mkpath(QStringLiteral("plain"));
        for (int i = 0; i < 3; ++i) {
            test::writeTestJpeg(media_->filePath(QStringLiteral("plain/q%1.jpg").arg(i)).toStdString(), 40, 30,
                                std::nullopt, static_cast<std::uint8_t>(i));
        }
        std::ofstream(mediaPath("notes.txt").toStdString()) << "not media\n";
        std::ofstream(mediaPath("other.kvx").toStdString()) << "\n";
    }
    static void TearDownTestSuite()
    {
        delete media_;
        media_ = nullptr;
    }
    static QString mediaPath(const char* name) { return media_->filePath(QString::fromLatin1(name)); }
    static QString photoPath(int i) { return media_->filePath(QStringLiteral("photos/p%1.jpg").arg(i)); }
    static QStringList photos(int first, int count)
    {
        QStringList paths;
        for (int i = first; i < first + count; ++i) {
            paths << photoPath(i);
        }
        return paths;
    }

    void SetUp() override
    {
        ASSERT_TRUE(work_.isValid());
        ApplicationPaths paths;
        paths.processingTempRoot = (work_.path() + QStringLiteral("/temp")).toStdString();
        paths.recoveryRoot = (work_.path() + QStringLiteral("/recovery")).toStdString();
        paths.projectCacheRoot = (work_.path() + QStringLiteral("/cache")).toStdString();
        service_ = std::make_unique<service::ProjectService>(paths);
        controller_ = std::make_unique<MainWindowController>(service_.get(), nullptr);
        controller_->setMediaImportAppState(&state_);
        auto* c = controller_.get();
        QObject::connect(c, &MainWindowController::logMessageRequested, [this](const QString& line) { log_ << line; });
        QObject::connect(c, &MainWindowController::userFacingErrorRequested,
                         [this](const QString& title, const QString& text) { errors_ << title + '|' + text; });
        QObject::connect(c, &MainWindowController::mediaImportSubstepProgress, c,
                         [this](int substep, int completed, int total, const QString& message) {
                             progress_.push_back({substep, completed, total, message});
                         });
        QObject::connect(c, &MainWindowController::mediaImportTaskFinished,
                         [this](bool ok, const QString& text) { finished_ << QString::number(ok) + '|' + text; });
        QObject::connect(c, &MainWindowController::mediaImportTaskCanceled,
                         [this](const QString& text) { canceled_ << text; });
        QObject::connect(c, &MainWindowController::photoGalleryContentChanged,
                         [this](const PhotoGalleryContent& content) { galleries_.push_back(content); });
    }
    void TearDown() override
    {
        controller_.reset();
        if (service_->isOpen()) {
            service_->closeProject(true);
        }
    }

    int logged(const QString& piece) const
    {
        int count = 0;
        for (const QString& line : log_) {
            count += line.contains(piece) ? 1 : 0;
        }
        return count;
    }
    domain::MediaCatalog catalog()
    {
        std::error_code ec;
        return service_->loadMediaCatalog(ec).catalog;
    }
    void clearRecords()
    {
        log_.clear();
        errors_.clear();
        progress_.clear();
        finished_.clear();
        canceled_.clear();
        galleries_.clear();
    }

    static inline QTemporaryDir* media_ = nullptr;
    QTemporaryDir work_;
    GuiAppState state_;
    std::unique_ptr<service::ProjectService> service_;
    std::unique_ptr<MainWindowController> controller_;
    QStringList log_;
    QStringList errors_;
    std::vector<ProgressStep> progress_;
    QStringList finished_;
    QStringList canceled_;
    std::vector<PhotoGalleryContent> galleries_;
};

TEST_F(MediaImportFlowTest, PhotosAndAVideoEnterATemporaryProjectAndTheGalleryOpens)
{
    ASSERT_FALSE(service_->isOpen());
    QStringList paths = photos(0, 6);
    paths << mediaPath("clip.mp4");
    ASSERT_TRUE(controller_->importLocalSourcePaths(paths, MainWindowController::AddPhotosAndVideosDialog))
        << log_.join('\n').toStdString() << errors_.join('\n').toStdString();

    EXPECT_TRUE(errors_.isEmpty());
    EXPECT_EQ(finished_, QStringList{QStringLiteral("1|Photos and videos imported successfully.")});
    EXPECT_EQ(logged(QStringLiteral("Temporary project created for imported photos.")), 1);
    // The project the import made is known as temporary: Save turns into
    // Save As and closing removes its folder.
    EXPECT_EQ(controller_->temporaryProjectPath(), QString::fromStdString(service_->kvxPath().generic_string()));
    EXPECT_EQ(logged(QStringLiteral("Local media import succeeded. images=6 videos=1 duplicates=0 total_photos=6 "
                                    "total_videos=1 source=dialog_or_api masks=0 camera_groups=1 "
                                    "atomic_root_mutations=1")),
              1);
    EXPECT_EQ(logged(QStringLiteral("found=0 format=none model_directory=none "
                                    "rejection_reason=no_supported_alignment_model")),
              1);
    // Six photos: the first two, an ellipsis, the last two.
    QStringList pathLines;
    for (const QString& line : log_) {
        if (line.startsWith(QStringLiteral("Photo import path: "))) {
            pathLines << line.mid(19);
        }
    }
    EXPECT_EQ(pathLines, (QStringList{photoPath(0), photoPath(1), QStringLiteral("..."), photoPath(4), photoPath(5)}));

    const domain::MediaCatalog media = catalog();
    ASSERT_EQ(media.images.size(), 6U);
    ASSERT_EQ(media.videos.size(), 1U);
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(media.images[i].ordinal, i);
        EXPECT_EQ(media.images[i].id, QStringLiteral("img_%1").arg(i, 10, 10, QLatin1Char('0')).toStdString());
        EXPECT_EQ(media.images[i].originalPath, photoPath(static_cast<int>(i)).toStdString());
    }
    std::error_code ec;
    const std::optional<domain::CameraCatalog> cameras = service_->loadCameraCatalog(ec);
    ASSERT_TRUE(cameras.has_value());
    EXPECT_EQ(cameras->imageAssignments.size(), 6U);

    EXPECT_EQ(state_.photoCount(), 6);
    EXPECT_EQ(state_.videoCount(), 1);
    EXPECT_EQ(state_.currentWorkspaceScreen(), WorkspaceScreen::PhotosGallery);
    EXPECT_EQ(state_.openedObjectId(), QStringLiteral("photos"));
    ASSERT_EQ(galleries_.size(), 1U);
    qsizetype items = 0;
    for (const PhotoGallerySection& section : galleries_[0].sections) {
        items += section.items.size();
    }
    EXPECT_EQ(items, 6);

    // Progress never goes back within a substep and ends complete.
    std::map<int, int> last;
    for (const ProgressStep& step : progress_) {
        EXPECT_GE(step.completed, last[step.substep]) << step.message.toStdString();
        EXPECT_LE(step.completed, step.total);
        last[step.substep] = step.completed;
    }
    EXPECT_EQ(last[0], 300);
    EXPECT_EQ(last[1], 1000);
    EXPECT_EQ(last[2], 1000);

    // A second import, dropped this time, continues the ordinals.
    clearRecords();
    ASSERT_TRUE(controller_->importDroppedLocalSources(photos(6, 2))) << errors_.join('\n').toStdString();
    EXPECT_EQ(logged(QStringLiteral("Temporary project created")), 0);
    EXPECT_EQ(logged(QStringLiteral("source=drag_drop")), 2);  // the request and the success line
    const domain::MediaCatalog after = catalog();
    ASSERT_EQ(after.images.size(), 8U);
    EXPECT_EQ(after.images[6].ordinal, 6U);
    EXPECT_EQ(after.images[7].id, "img_0000000007");
    EXPECT_EQ(state_.photoCount(), 8);
}

using test::countWithPrefix;
using test::treeNodeIds;

TEST_F(MediaImportFlowTest, TheProjectTreeShowsImportedPhotosAndGroupsWithoutReopening)
{
    // The tree is fed the way the main window feeds it: by the catalogues
    // the controller hands out after a refresh.
    ProjectTreeModel tree;
    QObject::connect(controller_.get(), &MainWindowController::projectCatalogsChanged, &tree,
                     [&tree, this](const domain::MediaCatalog& media, const domain::CameraCatalog& cameras,
                                   const domain::Alignment&, bool, const QList<ProjectSplatNode>& splats,
                                   const QString& activeSplatId) {
                         tree.setProjectCatalogs(media, cameras, service_->filesDir(), splats, activeSplatId, {},
                                                 {}, domain::MarkerShapeCatalog{}, QString());
                     });

    ASSERT_TRUE(controller_->importLocalSourcePaths(photos(0, 4), MainWindowController::AddPhotosAndVideosDialog))
        << errors_.join('\n').toStdString();
    QStringList nodes = treeNodeIds(tree);
    EXPECT_EQ(countWithPrefix(nodes, "image:"), 4) << nodes.join(' ').toStdString();
    EXPECT_EQ(countWithPrefix(nodes, "calibration-group:"), 1);
    EXPECT_TRUE(nodes.contains(QStringLiteral("image:img_0000000003")));
    EXPECT_FALSE(nodes.contains(QStringLiteral("calibration-group:unassigned")));

    // A second import into the open project adds photos of another camera
    // (no EXIF, another size): a second calibration group appears too.
    QStringList more = photos(4, 2);
    for (int i = 0; i < 3; ++i) {
        more << media_->filePath(QStringLiteral("plain/q%1.jpg").arg(i));
    }
    ASSERT_TRUE(controller_->importLocalSourcePaths(more, MainWindowController::AddPhotosAndVideosDialog))
        << errors_.join('\n').toStdString();
    nodes = treeNodeIds(tree);
    EXPECT_EQ(countWithPrefix(nodes, "image:"), 9) << nodes.join(' ').toStdString();
    EXPECT_EQ(countWithPrefix(nodes, "calibration-group:"), 2);
    EXPECT_TRUE(nodes.contains(QStringLiteral("image:img_0000000008")));
    EXPECT_EQ(tree.mediaCatalog().images.size(), 9U);
    EXPECT_EQ(tree.cameraCatalog().imageAssignments.size(), 9U);
}

TEST_F(MediaImportFlowTest, RefusalsAndFailuresChangeNoProject)
{
    struct Case {
        QStringList paths;
        MainWindowController::LocalImportMode mode;
        QString title;
        QString detailPiece;
        bool taskStarted;
    };
    const Case cases[] = {
        {{photoPath(0), mediaPath("notes.txt")}, MainWindowController::AddPhotosAndVideosDialog,
         QStringLiteral("Files were not imported"), QStringLiteral("Unsupported local file: "), false},
        {{photoPath(0), mediaPath("broken.jpg")}, MainWindowController::AddPhotosAndVideosDialog,
         QStringLiteral("Media inspection stopped"), QString(), true},
        {{photoPath(0), mediaPath("corrupt.mp4")}, MainWindowController::AddPhotosAndVideosDialog, QString(),
         QString(), true},
        {{photoPath(0)}, MainWindowController::AddVideosDialog, QStringLiteral("Files were not imported"),
         QStringLiteral("Photo files are not accepted here."), false},
        {{mediaPath("clip.mp4")}, MainWindowController::PhotosOnly, QStringLiteral("Files were not imported"),
         QStringLiteral("Video files are not accepted here."), false},
        {{mediaPath("other.kvx")}, MainWindowController::AddPhotosAndVideosDialog,
         QStringLiteral("Files were not imported"), QStringLiteral("Project files are not accepted here."), false},
        {{}, MainWindowController::DragAndDrop, QStringLiteral("Files were not imported"),
         QStringLiteral("No local files were provided."), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths.join(' ').toStdString());
        clearRecords();
        EXPECT_FALSE(controller_->importLocalSourcePaths(c.paths, c.mode));
        ASSERT_EQ(errors_.size(), 1) << errors_.join('\n').toStdString();
        const QString title = errors_[0].section('|', 0, 0);
        const QString detail = errors_[0].section('|', 1);
        EXPECT_FALSE(title.isEmpty());
        if (!c.title.isEmpty()) {
            EXPECT_EQ(title, c.title);
        }
        EXPECT_TRUE(detail.contains(c.detailPiece)) << detail.toStdString();
        EXPECT_EQ(finished_.size(), c.taskStarted ? 1 : 0);
        EXPECT_EQ(logged(QStringLiteral("partial_project_mutation=0")), c.taskStarted ? 2 : 1);
        EXPECT_FALSE(controller_->mediaImportActive());
        EXPECT_FALSE(service_->isOpen());
    }
}

TEST_F(MediaImportFlowTest, CancelAfterTheTemporaryProjectDiscardsIt)
{
    QObject::connect(controller_.get(), &MainWindowController::mediaImportSubstepStarted, controller_.get(),
                     [this](int substep, const QString&) {
                         if (substep == 1) {
                             controller_->cancelMediaImport();
                         }
                     });
    EXPECT_FALSE(controller_->importLocalSourcePaths(photos(0, 3), MainWindowController::PhotosOnly));
    EXPECT_EQ(canceled_, QStringList{QStringLiteral("Import canceled; no media was added to the project.")});
    EXPECT_TRUE(errors_.isEmpty());
    EXPECT_TRUE(finished_.isEmpty());
    EXPECT_EQ(logged(QStringLiteral("Local media import cancellation requested. publication_started=0")), 1);
    EXPECT_EQ(logged(QStringLiteral("Local media import canceled. partial_project_mutation=0")), 1);
    // The temporary project made for this import is closed and its folder
    // removed, leaving nothing behind in the processing folder.
    EXPECT_FALSE(service_->isOpen());
    EXPECT_TRUE(controller_->temporaryProjectPath().isEmpty());
    EXPECT_TRUE(QDir(work_.path() + QStringLiteral("/temp"))
                    .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                    .filter(QStringLiteral("p_"))
                    .isEmpty());
    EXPECT_FALSE(controller_->mediaImportActive());
}

TEST_F(MediaImportFlowTest, ASecondRequestWhileImportingIsRefusedAndTheFirstCompletes)
{
    bool second = true;
    QObject::connect(controller_.get(), &MainWindowController::mediaImportSubstepStarted, controller_.get(),
                     [this, &second](int substep, const QString&) {
                         if (substep == 1) {
                             second = controller_->importDroppedLocalSources({photoPath(5)});
                         }
                     });
    EXPECT_TRUE(controller_->importLocalSourcePaths(photos(0, 2), MainWindowController::AddPhotosAndVideosDialog));
    EXPECT_FALSE(second);
    EXPECT_EQ(errors_, QStringList{QStringLiteral(
                           "Import already running|Wait for the current photo/video import to finish or cancel it.")});
    EXPECT_EQ(logged(QStringLiteral("Local media import rejected. reason=another_import_is_active")), 1);
    EXPECT_EQ(catalog().images.size(), 2U);
}

// While the publication worker is inside the project service, the interface
// thread still runs slots from its local event loop; none of them may use the
// service at the same time.
TEST_F(MediaImportFlowTest, SlotsRunDuringThePublicationKeepAwayFromTheService)
{
    bool armed = false;
    bool calledBack = false;
    bool busyDuringPublication = false;
    bool dropAccepted = true;
    QObject::connect(controller_.get(), &MainWindowController::mediaImportSubstepProgress, controller_.get(),
                     [&armed](int substep, int completed, int, const QString&) {
                         armed = armed || (substep == 2 && completed == 800);
                     });
    auto* controller = controller_.get();
    service_->setMutationListener([&](const std::string&) {
        if (!armed || calledBack) {
            return;
        }
        calledBack = true;
        QMetaObject::invokeMethod(
            controller,
            [&] {
                busyDuringPublication = controller->projectIoBusy();
                controller->onProjectObjectOpenRequested(QStringLiteral("photos"), QStringLiteral("Photos"),
                                                         QStringLiteral("Root"));
                dropAccepted = controller->importDroppedLocalSources({photoPath(4)});
            },
            Qt::BlockingQueuedConnection);
    });
    ASSERT_TRUE(controller_->importLocalSourcePaths(photos(0, 2), MainWindowController::AddPhotosAndVideosDialog));
    service_->setMutationListener({});
    ASSERT_TRUE(calledBack);
    EXPECT_TRUE(busyDuringPublication);
    EXPECT_FALSE(dropAccepted);
    EXPECT_EQ(logged(QStringLiteral("Photo gallery load deferred. scope=photos reason=project_io_busy")), 1);
    EXPECT_FALSE(controller_->projectIoBusy());
    EXPECT_EQ(galleries_.size(), 1U);  // only the import's own, after the join
    EXPECT_EQ(catalog().images.size(), 2U);
}

TEST_F(MediaImportFlowTest, AnExceptionInsideASlotIsLoggedAndShownInsteadOfEndingTheProcess)
{
    bool thrown = false;
    QObject::connect(controller_.get(), &MainWindowController::logMessageRequested, controller_.get(),
                     [&thrown](const QString& line) {
                         if (!thrown && line.startsWith(QStringLiteral("Opened "))) {
                             thrown = true;
                             throw std::runtime_error("receiver broke");
                         }
                     });
    controller_->onProjectObjectOpenRequested(QStringLiteral("photos"), QStringLiteral("Photos"),
                                              QStringLiteral("Root"));
    EXPECT_TRUE(thrown);
    EXPECT_EQ(logged(QStringLiteral("Project object open failed. error=receiver broke")), 1);
    ASSERT_EQ(errors_.size(), 1);
    EXPECT_TRUE(errors_[0].startsWith(QStringLiteral("Project object open Failed|"))) << errors_[0].toStdString();
    EXPECT_TRUE(errors_[0].contains(QStringLiteral("receiver broke")));
    // Without a project the gallery still becomes the opened object.
    EXPECT_EQ(state_.openedObjectId(), QStringLiteral("photos"));
    EXPECT_EQ(state_.currentWorkspaceScreen(), WorkspaceScreen::PhotosGallery);
}

TEST_F(MediaImportFlowTest, AddPhotosDialogImportsTheSelectionOrLogsItsCancel)
{
    QString title;
    QStringList filters;
    test::ModalDriver driver({
        [&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->objectName(), QStringLiteral("appFileDialog"));
            EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
            title = dialog->windowTitle();
            filters = dialog->nameFilters();
            dialog->setDirectory(media_->filePath(QStringLiteral("photos")));
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
                ->setText(QStringLiteral("\"p0.jpg\" \"p1.jpg\""));
            QMetaObject::invokeMethod(dialog, "accept");
        },
        [](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); },
    });
    controller_->onAddPhotosRequested();
    EXPECT_EQ(title, QStringLiteral("Add Photos and Videos"));
    EXPECT_EQ(filters.size(), 3);
    EXPECT_TRUE(filters.value(0).startsWith(QStringLiteral("Photos and Videos (*.jpg ")));
    ASSERT_EQ(catalog().images.size(), 2U) << log_.join('\n').toStdString();
    EXPECT_EQ(logged(QStringLiteral("Local media import succeeded. images=2 ")), 1);

    controller_->onAddPhotosRequested();
    EXPECT_EQ(driver.stepsRun(), 2U);
    EXPECT_EQ(logged(QStringLiteral("Add Photos and Videos canceled.")), 1);
    EXPECT_EQ(catalog().images.size(), 2U);
}

// Photos without camera identity fall back to grouping by resolution; only a
// drop warns about it.
TEST_F(MediaImportFlowTest, ResolutionOnlyGroupingWarnsAfterADropOnly)
{
    const QStringList plain = {media_->filePath(QStringLiteral("plain/q0.jpg")),
                               media_->filePath(QStringLiteral("plain/q1.jpg"))};
    QString boxName;
    test::ModalDriver driver({[&](QWidget* modal) {
        boxName = modal->objectName();
        modal->findChild<QAbstractButton*>(QStringLiteral("kestrivan.calibration.grouping_warning.ok"))->click();
    }});
    ASSERT_TRUE(controller_->importLocalSourcePaths(plain, MainWindowController::AddPhotosAndVideosDialog));
    EXPECT_EQ(driver.stepsRun(), 0U);
    EXPECT_EQ(logged(QStringLiteral("Calibration grouping warning.")), 0);

    service_->closeProject(true);
    clearRecords();
    ASSERT_TRUE(controller_->importDroppedLocalSources(plain));
    EXPECT_EQ(driver.stepsRun(), 1U);
    EXPECT_EQ(boxName, QStringLiteral("kestrivan.calibration.grouping_warning"));
    EXPECT_EQ(logged(QStringLiteral("Calibration grouping warning. added_photos=2 created_groups=1 "
                                    "reason=physical_camera_identity_missing")),
              1);
}

// A group that carries a fisheye radius gives every image of it without a
// mask an initial mask, existing images included, encoded once per geometry.
TEST_F(MediaImportFlowTest, FisheyeGroupsGetInitialMasksEncodedOncePerGeometry)
{
    ASSERT_TRUE(controller_->importLocalSourcePaths(photos(0, 2), MainWindowController::PhotosOnly));
    std::error_code ec;
    std::optional<domain::CameraCatalog> cameras = service_->loadCameraCatalog(ec);
    ASSERT_TRUE(cameras.has_value());
    ASSERT_EQ(cameras->cameraGroups.size(), 1U);
    cameras->cameraGroups[0].detectedFisheyeRadiusPixels = 20;
    ASSERT_TRUE(service_->bootstrapOrReplaceCameraCatalog(*cameras, ec)) << ec.message();

    clearRecords();
    ASSERT_TRUE(controller_->importLocalSourcePaths(photos(2, 2), MainWindowController::PhotosOnly))
        << errors_.join('\n').toStdString();
    EXPECT_EQ(logged(QStringLiteral("Initial fisheye masks complete. masks=4 eligible_groups=1 "
                                    "encoded_geometry_variants=1 reused_encoded_masks=3")),
              1)
        << log_.join('\n').toStdString();
    const domain::MediaCatalog media = catalog();
    ASSERT_EQ(media.images.size(), 4U);
    for (const domain::ImageRecord& image : media.images) {
        EXPECT_FALSE(image.ignoredMaskPath.empty()) << image.id;
        // 64x48 with the circle of 18 px around the centre: the corners.
        EXPECT_GT(image.ignoredMaskIgnoredPixels, 0U);
        EXPECT_LT(image.ignoredMaskIgnoredPixels, 64U * 48U);
    }
}

// Photos are read from their original files; one replaced by a photo of
// another size fails its open with a logged reason instead of ending the
// process.
TEST_F(MediaImportFlowTest, APhotoReplacedByAnotherSizeFailsItsOpenWithALoggedReason)
{
    QTemporaryDir own;
    const QString path = own.filePath(QStringLiteral("replaced.jpg"));
    ASSERT_TRUE(QFile::copy(photoPath(0), path));
    ASSERT_TRUE(controller_->importLocalSourcePaths({path}, MainWindowController::PhotosOnly));
    std::vector<QString> shown;
    QObject::connect(controller_.get(), &MainWindowController::photoViewerImageReady,
                     [&shown](const QString& id, const QImage& image) {
                         shown.push_back(id + QStringLiteral(" %1x%2").arg(image.width()).arg(image.height()));
                     });
    const QString id = QStringLiteral("image:img_0000000000");
    controller_->onProjectObjectOpenRequested(id, QStringLiteral("replaced.jpg"), QStringLiteral("Photo"));
    ASSERT_EQ(shown, std::vector<QString>{QStringLiteral("img_0000000000 64x48")});
    EXPECT_EQ(state_.currentWorkspaceScreen(), WorkspaceScreen::PhotoViewer);

    ASSERT_TRUE(QFile::remove(path));
    test::writeTestJpeg(path.toStdString(), 50, 40, std::nullopt);
    clearRecords();
    state_.setCurrentWorkspaceScreen(WorkspaceScreen::PhotosGallery);
    controller_->onProjectObjectOpenRequested(id, QStringLiteral("replaced.jpg"), QStringLiteral("Photo"));
    EXPECT_EQ(shown.size(), 1U);
    EXPECT_TRUE(errors_.isEmpty());
    ASSERT_EQ(logged(QStringLiteral("Photo viewer decode failed. image_id=img_0000000000 path=%1 error=").arg(path)),
              1)
        << log_.join('\n').toStdString();
    EXPECT_EQ(logged(QStringLiteral("message=\"img_0000000000 50 40 64 48\"")), 1) << log_.join('\n').toStdString();
    EXPECT_EQ(state_.openedObjectId(), id);
    EXPECT_EQ(state_.currentWorkspaceScreen(), WorkspaceScreen::PhotoViewer);
}

TEST_F(MediaImportFlowTest, DroppedFoldersAreSearchedForPhotosAndAProjectDropOpensIt)
{
    QTemporaryDir empty;
    EXPECT_FALSE(controller_->importDroppedLocalSources({empty.path()}));
    EXPECT_EQ(errors_, QStringList{QStringLiteral("Files were not imported|Dropped directories contain no supported images.")});
    EXPECT_EQ(finished_.size(), 1);  // discovery had begun the task
    EXPECT_FALSE(service_->isOpen());

    clearRecords();
    // The photos without camera identity raise the grouping warning.
    test::ModalDriver driver({[](QWidget* modal) {
        modal->findChild<QAbstractButton*>(QStringLiteral("kestrivan.calibration.grouping_warning.ok"))->click();
    }});
    ASSERT_TRUE(controller_->importDroppedLocalSources({media_->filePath(QStringLiteral("plain")),
                                                        media_->filePath(QStringLiteral("photos"))}))
        << errors_.join('\n').toStdString();
    EXPECT_EQ(logged(QStringLiteral("requested=2 classified=11 images=11 videos=0 projects=0 duplicates=0 "
                                    "diagnostics=0 order_policy=root_input_then_relative_utf8 temporal_grid=0")),
              1)
        << log_.join('\n').toStdString();
    const domain::MediaCatalog media = catalog();
    ASSERT_EQ(media.images.size(), 11U);
    EXPECT_EQ(media.images[0].originalPath, media_->filePath(QStringLiteral("plain/q0.jpg")).toStdString());
    EXPECT_EQ(media.images[3].originalPath, photoPath(0).toStdString());

    // One project file dropped alone is opened instead of imported; the
    // imported photos are unsaved, so the open asks first.
    clearRecords();
    test::ModalDriver discard({[](QWidget* modal) {
        modal->findChild<QAbstractButton*>(QStringLiteral("kestrivan.unsaved_changes.discard"))->click();
    }});
    EXPECT_FALSE(controller_->importDroppedLocalSources({mediaPath("other.kvx")}));
    EXPECT_EQ(logged(QStringLiteral("Project open failed. path=%1").arg(mediaPath("other.kvx"))), 1);
    EXPECT_FALSE(controller_->mediaImportActive());
    EXPECT_TRUE(finished_.isEmpty());
}

TEST(MediaImportStubState, CountsMediaWithoutAProjectService)
{
    QTemporaryDir folder;
    const QString photo = folder.filePath(QStringLiteral("a.jpg"));
    const QString video = folder.filePath(QStringLiteral("b.mp4"));
    std::ofstream(photo.toStdString()) << "x";
    std::ofstream(video.toStdString()) << "x";
    GuiAppState state;
    MainWindowController controller(nullptr, nullptr);
    controller.setMediaImportAppState(&state);
    QStringList log;
    QObject::connect(&controller, &MainWindowController::logMessageRequested, [&log](const QString& l) { log << l; });

    EXPECT_TRUE(controller.importLocalSourcePaths({video}, MainWindowController::VideosOnly));
    EXPECT_EQ(state.videoCount(), 1);
    EXPECT_EQ(state.currentWorkspaceScreen(), WorkspaceScreen::VideosGallery);
    EXPECT_TRUE(controller.importDroppedLocalSources({photo, video}));
    EXPECT_EQ(state.photoCount(), 1);
    EXPECT_EQ(state.videoCount(), 2);
    EXPECT_EQ(state.currentWorkspaceScreen(), WorkspaceScreen::PhotosGallery);
    EXPECT_TRUE(log.contains(QStringLiteral("Local media added to stub state. images=1 videos=1")));
    controller.onAddPhotosRequested();  // no dialog without a service
    EXPECT_EQ(state.photoCount(), 2);
    EXPECT_TRUE(log.contains(QStringLiteral("Dummy Photo added. media_source=stub photo_count=2")));
}

}  // namespace
}  // namespace kestrivan::gui
