#include "gui/main_window_controller.h"

#include "gui/camera_catalog_completion.h"
#include "gui/gui_app_state.h"
#include "gui/joined_event_loop_worker.h"
#include "gui/storage_roots.h"
#include "project/project_service/project_service.h"
#include "project/project_service/root_asset_refs.h"
#include "project/project_store/catalog_reads.h"
#include "recovery_modal_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QFileDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace kestrivan::gui {
namespace {

namespace sfs = std::filesystem;

// A real project service on fresh roots, a controller with its own state,
// and every log line and error box it raises.
struct ControllerFixture {
    QTemporaryDir folder;
    sfs::path base = sfs::path(folder.path().toStdString());
    service::ProjectService service{ApplicationPaths{base / "work", base / "recovery", base / "cache"}};
    GuiAppState state;
    MainWindowController controller{&state, &service, nullptr};
    QStringList lines;
    QStringList boxes;
    QList<bool> sessionChanges;
    QList<ProjectPhotoNode> photos;

    ControllerFixture()
    {
        QObject::connect(&controller, &MainWindowController::logMessageRequested,
                         [this](const QString& line) { lines << line; });
        QObject::connect(&controller, &MainWindowController::userFacingErrorRequested,
                         [this](const QString& title, const QString& text) { boxes << title + '|' + text; });
        QObject::connect(&controller, &MainWindowController::projectSessionChanged,
                         [this](bool preserve) { sessionChanges << preserve; });
        QObject::connect(&controller, &MainWindowController::projectPhotosChanged,
                         [this](const QList<ProjectPhotoNode>& nodes) { photos = nodes; });
    }

    bool logged(const QString& piece) const
    {
        for (const QString& line : lines) {
            if (line.contains(piece)) {
                return true;
            }
        }
        return false;
    }

    void addPhotos(int count)
    {
        std::vector<domain::ImageRecord> images;
        for (int i = 0; i < count; ++i) {
            domain::ImageRecord image;
            image.kind = domain::ImageKind::Photo;
            image.originalPath = (base / ("photo_" + std::to_string(i) + ".jpg")).string();
            image.displayName = "photo_" + std::to_string(i) + ".jpg";
            image.width = 40;
            image.height = 30;
            images.push_back(image);
        }
        std::vector<domain::VideoRecord> videos;
        std::error_code error;
        ASSERT_TRUE(service.addMediaBatch(std::move(images), videos, error)) << error.message();
    }
};

// Like test::ModalDriver, but a step runs only on the modal widget of its
// object name: a turn that finds another widget (a dialog still closing, a
// progress dialog) waits for the next one.
class NamedModalDriver : public QObject {
public:
    using Step = std::pair<QString, test::ModalDriver::Step>;

    explicit NamedModalDriver(std::vector<Step> steps) : steps_(std::move(steps))
    {
        timer_.setInterval(15);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { turn(); });
        timer_.start();
    }

    std::size_t stepsRun() const { return next_; }

private:
    void turn()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || next_ >= steps_.size() || !modal->isVisible() ||
            modal->objectName() != steps_[next_].first) {
            return;
        }
        steps_[next_++].second(modal);
    }

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    QTimer timer_;
};

// Answers the next file dialog with `path`.
test::ModalDriver::Step chooseFile(const QString& path)
{
    return [path](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->selectFile(path);
        QMetaObject::invokeMethod(dialog, "accept");
    };
}

test::ModalDriver::Step clickButton(const char* objectName)
{
    return [objectName](QWidget* modal) {
        auto* button = modal->findChild<QAbstractButton*>(QString::fromLatin1(objectName));
        ASSERT_NE(button, nullptr) << objectName;
        button->click();
    };
}

TEST(JoinedEventLoopWorker, HandsBackTheWorkersExceptionAfterTheJoin)
{
    bool ran = false;
    EXPECT_EQ(runJoinedEventLoopWorker([&ran] { ran = true; }), nullptr);
    EXPECT_TRUE(ran);
    const std::exception_ptr failure = runJoinedEventLoopWorker([] { throw std::runtime_error("worker broke"); });
    ASSERT_NE(failure, nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
    std::function<void()> empty;
    EXPECT_NE(runJoinedEventLoopWorker([&empty] { empty(); }), nullptr);
}

TEST(JoinedEventLoopWorker, AThreadThatFinishedBeforeTheWaitDoesNotHangIt)
{
    std::unique_ptr<QThread> thread(QThread::create([] {}));
    thread->start();
    thread->wait();
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&timedOut] {
        timedOut = true;
        QCoreApplication::exit(0);
    });
    guard.start(2000);
    waitForThreadInLocalLoop(*thread);
    EXPECT_FALSE(timedOut);
}

TEST(StorageRootsFunctions, SuffixAndContainment)
{
    EXPECT_EQ(withProjectFileSuffix(QStringLiteral("/a/scene")), QStringLiteral("/a/scene.kvx"));
    EXPECT_EQ(withProjectFileSuffix(QStringLiteral("/a/scene.KVX")), QStringLiteral("/a/scene.KVX"));
    EXPECT_TRUE(isPathWithinRoot("/a/b/c", "/a/b"));
    EXPECT_TRUE(isPathWithinRoot("/a/b", "/a/b/"));
    EXPECT_FALSE(isPathWithinRoot("/a/bc", "/a/b"));
    EXPECT_FALSE(isPathWithinRoot("/a/b/../x", "/a/b"));
    EXPECT_FALSE(isPathWithinRoot("", "/a"));
}

TEST(MainWindowControllerLog, LinesCarryTheirOrigin)
{
    MainWindowController controller(nullptr, nullptr, nullptr);
    QList<const QObject*> origins;
    QObject::connect(&controller, &MainWindowController::sourcedLogMessageRequested,
                     [&origins](const QString&, const QObject* origin) { origins << origin; });
    emit controller.logMessageRequested(QStringLiteral("plain"));
    ASSERT_EQ(origins.size(), 1);
    EXPECT_EQ(origins[0], nullptr);
}

TEST(MainWindowControllerProjectIo, ExceptionsAndRefusalsBecomeErrorCodes)
{
    ControllerFixture f;
    struct Case {
        const char* name;
        MainWindowController::ProjectOperation operation;
        int code;
        bool messageFilled;
    };
    const Case cases[] = {
        {"runtime error", [](service::ProjectService&, std::error_code&) -> bool { throw std::runtime_error("x"); },
         EIO, true},
        {"system error",
         [](service::ProjectService&, std::error_code&) -> bool {
             throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
         },
         ENOSPC, true},
        {"empty operation", {}, EIO, true},
        {"plain false",
         [](service::ProjectService&, std::error_code& ec) {
             ec = std::make_error_code(std::errc::permission_denied);
             return false;
         },
         EACCES, false},
    };
    for (const Case& c : cases) {
        std::error_code error;
        QString message;
        int started = 0;
        int finished = 0;
        const auto a = QObject::connect(&f.controller, &MainWindowController::projectIoStarted, [&] { ++started; });
        const auto b = QObject::connect(&f.controller, &MainWindowController::projectIoFinished, [&] { ++finished; });
        EXPECT_FALSE(f.controller.runProjectIo(QStringLiteral("Task"), f.service, c.operation, error, message, false,
                                               ConsoleDestinationChange::None, ProjectIoPurpose::General))
            << c.name;
        QObject::disconnect(a);
        QObject::disconnect(b);
        EXPECT_EQ(error.value(), c.code) << c.name;
        EXPECT_EQ(!message.isEmpty(), c.messageFilled) << c.name;
        EXPECT_EQ(started, 1) << c.name;
        EXPECT_EQ(finished, 1) << c.name;
        EXPECT_FALSE(f.controller.projectIoBusy()) << c.name;
    }
    EXPECT_TRUE(f.logged(QStringLiteral("Project IO finished. task=Task success=0 canceled=0 error_code=13 ")));
}

TEST(MainWindowControllerProjectIo, ASecondCallWhileOneRunsIsRefusedAndTheProjectLooksClosed)
{
    ControllerFixture f;
    ASSERT_TRUE(f.controller.createProjectAtPath(f.folder.filePath(QStringLiteral("scene"))));
    int nestedCode = -1;
    bool sawClosed = false;
    f.controller.setWorkerOperationHook([&] {
        QMetaObject::invokeMethod(
            &f.controller,
            [&] {
                sawClosed = !f.service.isOpen();
                std::error_code error;
                QString message;
                f.controller.runProjectIo(
                    QStringLiteral("Nested"), f.service,
                    [](service::ProjectService&, std::error_code&) { return true; }, error, message, false,
                    ConsoleDestinationChange::None, ProjectIoPurpose::General);
                nestedCode = error.value();
            },
            Qt::BlockingQueuedConnection);
    });
    int ownerStages = 0;
    f.service.setProgressCallback([&ownerStages](std::string_view) { ++ownerStages; });
    QStringList stageLines;
    const auto connection = QObject::connect(&f.controller, &MainWindowController::logMessageRequested,
                                             [&stageLines](const QString& line) {
                                                 if (line.startsWith(QStringLiteral("Project IO stage: "))) {
                                                     stageLines << line;
                                                 }
                                             });
    EXPECT_TRUE(f.controller.saveProject());
    QObject::disconnect(connection);
    EXPECT_EQ(nestedCode, EINPROGRESS);
    EXPECT_TRUE(sawClosed);
    EXPECT_TRUE(f.service.isOpen());
    // Stages went to the dialog and the log; the owner's observer is back.
    EXPECT_FALSE(stageLines.isEmpty());
    EXPECT_EQ(ownerStages, 0);
    f.service.reportProgress("after");
    EXPECT_EQ(ownerStages, 1);
}

TEST(MainWindowControllerFlows, CreateSaveCloseAndReopen)
{
    ControllerFixture f;
    const QString requested = f.folder.filePath(QStringLiteral("Scene 01"));
    const QString path = requested + QStringLiteral(".kvx");
    ASSERT_TRUE(f.controller.createProjectAtPath(requested));
    EXPECT_TRUE(f.logged(QStringLiteral("Project created. path=") + path));
    EXPECT_EQ(f.service.root().projectName, "Scene 01");
    f.addPhotos(3);
    EXPECT_TRUE(f.controller.refreshProjectMediaFromService());
    EXPECT_EQ(f.photos.size(), 3);
    EXPECT_EQ(f.state.photoPaths().size(), 3);
    EXPECT_TRUE(f.controller.saveProject());
    EXPECT_FALSE(f.service.hasUnsavedChanges());

    // Opening the open project neither prompts nor reloads.
    EXPECT_TRUE(f.controller.openProjectAtPath(path));
    EXPECT_TRUE(f.logged(QStringLiteral("Project already open; retaining current working state.")));

    EXPECT_TRUE(f.controller.closeCurrentProject());
    EXPECT_FALSE(f.service.isOpen());
    EXPECT_EQ(f.sessionChanges.back(), false);

    f.photos.clear();
    ASSERT_TRUE(f.controller.openProjectAtPath(path));
    EXPECT_TRUE(f.service.isOpen());
    EXPECT_EQ(f.photos.size(), 3);
    EXPECT_EQ(f.photos[0].displayName, QStringLiteral("photo_0.jpg"));
    EXPECT_TRUE(f.logged(QStringLiteral("Project opened. path=%1 access_mode=read_write").arg(path)));
    EXPECT_TRUE(f.boxes.isEmpty()) << f.boxes.join('\n').toStdString();

    // The gallery of the reopened project holds every photo in its groups.
    PhotoGalleryContent content;
    QObject::connect(&f.controller, &MainWindowController::photoGalleryContentChanged,
                     [&content](const PhotoGalleryContent& c) { content = c; });
    f.controller.onProjectObjectOpenRequested(QStringLiteral("photos"), QStringLiteral("Photos"), QString());
    qsizetype items = 0;
    for (const PhotoGallerySection& section : content.sections) {
        items += section.items.size();
    }
    EXPECT_EQ(items, 3);
    EXPECT_EQ(f.controller.photoNavigationPlan().size(), 3);
    EXPECT_EQ(f.state.currentWorkspaceScreen(), WorkspaceScreen::PhotosGallery);
    EXPECT_FALSE(f.controller.openPhotoGallery(QStringLiteral("PHOTOS")));
}

TEST(MainWindowControllerFlows, TemporaryProjectBecomesPermanentThroughSaveAs)
{
    ControllerFixture f;
    ASSERT_TRUE(f.controller.ensureTemporaryProjectForImport());
    const QString temporary = f.controller.temporaryProjectPath();
    ASSERT_FALSE(temporary.isEmpty());
    const QString folderName = QFileInfo(QFileInfo(temporary).absolutePath()).fileName();
    EXPECT_TRUE(folderName.startsWith(QStringLiteral("p_%1_").arg(QCoreApplication::applicationPid())));
    EXPECT_TRUE(temporary.endsWith(QStringLiteral("/untitled.kvx")));
    EXPECT_TRUE(isPathWithinRoot(temporary.toStdString(), f.base / "work"));
    f.addPhotos(2);
    // As the import does: the refresh gives the new photos their camera groups.
    ASSERT_TRUE(f.controller.refreshProjectMediaFromService());

    const QString target = f.folder.filePath(QStringLiteral("kept"));
    NamedModalDriver driver({{QStringLiteral("appFileDialog"), chooseFile(target)}});
    EXPECT_TRUE(f.controller.saveProject()) << f.lines.join('\n').toStdString() << f.boxes.join('\n').toStdString();
    EXPECT_TRUE(f.controller.temporaryProjectPath().isEmpty());
    EXPECT_EQ(QString::fromStdString(f.service.kvxPath().generic_string()), target + QStringLiteral(".kvx"));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(temporary).absolutePath()));
    EXPECT_EQ(f.photos.size(), 2);
    EXPECT_TRUE(f.logged(QStringLiteral("Project saved as. path=%1.kvx").arg(target)));
}

TEST(MainWindowControllerFlows, UnsavedChangesBoxCancelKeepsAndDontSaveDiscards)
{
    ControllerFixture f;
    ASSERT_TRUE(f.controller.ensureTemporaryProjectForImport());
    const QString temporaryFolder = QFileInfo(f.controller.temporaryProjectPath()).absolutePath();
    f.addPhotos(1);
    ASSERT_TRUE(f.service.hasUnsavedChanges());
    {
        test::ModalDriver driver({clickButton("kestrivan.unsaved_changes.cancel")});
        f.controller.onNewProjectRequested();
        EXPECT_EQ(driver.stepsRun(), 1u);
    }
    EXPECT_TRUE(f.logged(QStringLiteral("New empty project canceled.")));
    EXPECT_TRUE(f.service.isOpen());
    {
        test::ModalDriver driver({clickButton("kestrivan.unsaved_changes.discard")});
        f.controller.onNewProjectRequested();
    }
    EXPECT_FALSE(f.service.isOpen());
    EXPECT_TRUE(f.controller.temporaryProjectPath().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(temporaryFolder));
    EXPECT_TRUE(f.logged(QStringLiteral("New empty project started.")));
}

TEST(MainWindowControllerFlows, CancelingAnOpenKeepsThePreviousProject)
{
    ControllerFixture f;
    const QString first = f.folder.filePath(QStringLiteral("first.kvx"));
    const QString second = f.folder.filePath(QStringLiteral("second.kvx"));
    ASSERT_TRUE(f.controller.createProjectAtPath(second));
    ASSERT_TRUE(f.controller.createProjectAtPath(first));
    // The user confirms Cancel in the open's progress dialog while it runs.
    f.controller.setWorkerOperationHook([&f] {
        QMetaObject::invokeMethod(
            &f.controller,
            [] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    if (widget->objectName() == QStringLiteral("projectIoDialog")) {
                        QMetaObject::invokeMethod(widget, "processingCanceled");
                    }
                }
            },
            Qt::BlockingQueuedConnection);
    });
    EXPECT_FALSE(f.controller.openProjectAtPath(second));
    f.controller.setWorkerOperationHook({});
    EXPECT_TRUE(f.logged(QStringLiteral("Open canceled before candidate publication; previous project preserved.")));
    EXPECT_TRUE(f.logged(QStringLiteral("success=0 canceled=1 error_code=125")));
    ASSERT_TRUE(f.service.isOpen());
    EXPECT_EQ(QString::fromStdString(f.service.kvxPath().generic_string()), first);
    EXPECT_TRUE(f.boxes.isEmpty());
    // The candidate let go of the second project: it opens normally now.
    EXPECT_TRUE(f.controller.openProjectAtPath(second));
}

TEST(MainWindowControllerFlows, ReportedProjectIoNeedsAnOpenProject)
{
    ControllerFixture f;
    EXPECT_FALSE(f.controller.runProjectIoReported(
        QStringLiteral("Edit"), [](service::ProjectService&, std::error_code&) { return true; },
        ProjectIoPurpose::General));
    EXPECT_TRUE(f.logged(QStringLiteral("Owned project IO rejected. task=Edit reason=busy_or_no_project")));
    ASSERT_TRUE(f.controller.ensureTemporaryProjectForImport());
    EXPECT_FALSE(f.controller.runProjectIoReported(
        QStringLiteral("Edit"),
        [](service::ProjectService&, std::error_code& ec) {
            ec = std::make_error_code(std::errc::read_only_file_system);
            return false;
        },
        ProjectIoPurpose::General));
    ASSERT_FALSE(f.boxes.isEmpty());
    EXPECT_TRUE(f.boxes.back().startsWith(QStringLiteral("Edit Failed|Edit was stopped. ")));
}

TEST(MainWindowControllerFlows, PendingStorageRootsApplyOnceNoProjectIsOpen)
{
    ControllerFixture f;
    ASSERT_TRUE(f.controller.ensureTemporaryProjectForImport());
    const StorageRoots moved{f.base / "work2", f.base / "recovery2", f.base / "cache2"};
    f.controller.setPendingApplicationPaths(moved);
    EXPECT_EQ(f.service.processingTempRoot(), f.base / "work");
    EXPECT_TRUE(f.controller.closeCurrentProject());
    EXPECT_EQ(f.service.processingTempRoot(), moved.processingTempRoot);
    EXPECT_EQ(f.service.cacheRoot(), moved.cacheRoot);
    ASSERT_TRUE(f.controller.ensureTemporaryProjectForImport());
    EXPECT_TRUE(isPathWithinRoot(f.controller.temporaryProjectPath().toStdString(), moved.processingTempRoot));
}

TEST(MainWindowControllerFlows, FileDialogsOpenAndCancelSaveAs)
{
    ControllerFixture f;
    const QString existing = f.folder.filePath(QStringLiteral("existing.kvx"));
    ASSERT_TRUE(f.controller.createProjectAtPath(existing));
    ASSERT_TRUE(f.controller.closeCurrentProject());
    const QString fileDialog = QStringLiteral("appFileDialog");
    {
        NamedModalDriver driver({{fileDialog, chooseFile(existing)}});
        f.controller.onOpenProjectRequested();
    }
    ASSERT_TRUE(f.service.isOpen());
    EXPECT_EQ(QString::fromStdString(f.service.kvxPath().generic_string()), existing);

    {
        // The dialog starts in the folder of the project opened last.
        QString startFolder;
        NamedModalDriver driver({{fileDialog, [&startFolder](QWidget* modal) {
                                      startFolder = qobject_cast<QFileDialog*>(modal)->directory().absolutePath();
                                      QMetaObject::invokeMethod(modal, "reject");
                                  }}});
        f.controller.onSaveProjectAsRequested();
        EXPECT_EQ(startFolder, QFileInfo(existing).absolutePath());
    }
    EXPECT_TRUE(f.logged(QStringLiteral("Save As canceled.")));
    EXPECT_TRUE(f.boxes.isEmpty()) << f.boxes.join('\n').toStdString();
}

TEST(InitialFisheyeMask, MarksPixelsOutsideNinetyPercentOfTheRadius)
{
    domain::ImageRecord image;
    struct Case {
        std::uint32_t width, height, radius;
        std::uint64_t ignored;
    };
    // 4x4, radius 2: kept radius 1.8 around (2, 2), so kept are the pixels
    // with both offsets in {-1, 0, 1} (squared distance <= 2 <= 3.24): 9 of
    // 16. 3x3, radius 1: kept radius 0.9 around (1.5, 1.5); offsets are
    // -1.5, -0.5, 0.5, so only the 2x2 pixels at squared distance 0.5 stay.
    const Case cases[] = {{4, 4, 2, 16 - 9}, {10, 6, 100, 0}, {3, 3, 1, 9 - 4}};
    for (const Case& c : cases) {
        image.width = c.width;
        image.height = c.height;
        const InitialFisheyeMask mask = makeInitialFisheyeMask(image, c.radius);
        EXPECT_EQ(mask.ignoredPixels, c.ignored) << c.width << "x" << c.height << " r=" << c.radius;
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(mask.pngBytes->data(), static_cast<int>(mask.pngBytes->size()), "PNG"));
        EXPECT_EQ(decoded.size(), QSize(int(c.width), int(c.height)));
    }
}

TEST(MainWindowControllerRefresh, NewPhotosGetGroupsOnAWorkerAndFisheyeGroupsGetMasks)
{
    ControllerFixture f;
    ASSERT_TRUE(f.controller.ensureTemporaryProjectForImport());
    f.addPhotos(2);
    QStringList tasks;
    QList<bool> finished;
    QObject::connect(&f.controller, &MainWindowController::cameraCatalogCompletionStarted,
                     [&tasks](const QString& task) { tasks << task; });
    QObject::connect(&f.controller, &MainWindowController::cameraCatalogCompletionFinished,
                     [&finished](bool ok, const QString&) { finished << ok; });
    ASSERT_TRUE(f.controller.refreshProjectMediaFromService());
    EXPECT_EQ(tasks, QStringList{QStringLiteral("Read EXIF and create missing calibration groups")});
    EXPECT_EQ(finished, QList<bool>{true});
    EXPECT_TRUE(f.logged(QStringLiteral("Camera catalog updated. preserved_assignments=0")));

    // Every photo is assigned now: the completion runs inline, unannounced.
    ASSERT_TRUE(f.controller.refreshProjectMediaFromService());
    EXPECT_EQ(tasks.size(), 1);

    std::error_code error;
    std::optional<domain::CameraCatalog> cameras = f.service.loadCameraCatalog(error);
    ASSERT_TRUE(cameras.has_value());
    ASSERT_FALSE(cameras->cameraGroups.empty());
    for (domain::CameraGroup& group : cameras->cameraGroups) {
        group.detectedFisheyeRadiusPixels = 12;
    }
    ASSERT_TRUE(f.service.bootstrapOrReplaceCameraCatalog(*cameras, error)) << error.message();
    ASSERT_TRUE(f.controller.refreshProjectMediaFromService());
    EXPECT_TRUE(f.logged(QStringLiteral("Initial fisheye masks complete. masks=2 ")));
    const store::VersionedMediaCatalog media = f.service.loadMediaCatalog(error);
    for (const domain::ImageRecord& image : media.catalog.images) {
        EXPECT_FALSE(image.ignoredMaskPath.empty());
    }
}

TEST(MainWindowControllerSlots, AnExceptionInASlotIsReportedNotPropagated)
{
    ControllerFixture f;
    QObject::connect(&f.controller, &MainWindowController::projectSessionChanged,
                     [](bool) { throw std::runtime_error("listener broke"); });
    EXPECT_NO_THROW(f.controller.onNewProjectRequested());
    EXPECT_TRUE(f.logged(QStringLiteral("New Project failed. error=listener broke")));
    ASSERT_EQ(f.boxes.size(), 1);
    EXPECT_TRUE(f.boxes[0].startsWith(QStringLiteral("New Project Failed|")));
}


TEST(MainWindowControllerStateKey, NamesTheProjectAndItsCurrentMediaMatchesAndAlignment)
{
    ControllerFixture f;
    EXPECT_TRUE(MainWindowController::projectStateKey(f.service).isEmpty());
    ASSERT_TRUE(f.controller.createProjectAtPath(f.folder.filePath(QStringLiteral("keyed"))));
    f.addPhotos(1);
    // Media without matches: nothing to key a match matrix on.
    EXPECT_TRUE(MainWindowController::projectStateKey(f.service).isEmpty());

    const auto commitRef = [&f](const char* id, const char* path, const char* digest) {
        domain::RootManifest next = f.service.root();
        domain::AssetRef ref;
        ref.id = id;
        ref.kind = id;
        ref.path = path;
        ref.sha256 = digest;
        service::upsertAssetRef(next, ref);
        std::error_code error;
        ASSERT_TRUE(f.service.commitMutation(next, "key", "key", error, nullptr)) << error.message();
    };
    commitRef("matches.current", "assets/m/b_1.xml", "");
    const QStringList fields = MainWindowController::projectStateKey(f.service).split(QLatin1Char('|'));
    ASSERT_EQ(fields.size(), 4);
    EXPECT_EQ(fields[0].toStdString(), domain::formatUuid(f.service.root().projectUuid));
    EXPECT_FALSE(fields[1].isEmpty());
    EXPECT_EQ(fields[2], QStringLiteral("assets/m/b_1.xml"));
    EXPECT_EQ(fields[3], QStringLiteral("no-alignment"));

    // A new alignment, and new matches written under the same name, both
    // change the key.
    const QString before = MainWindowController::projectStateKey(f.service);
    commitRef("alignment.current", "assets/a/a_1.xml", "");
    const QString aligned = MainWindowController::projectStateKey(f.service);
    EXPECT_TRUE(aligned.endsWith(QStringLiteral("|assets/a/a_1.xml")));
    commitRef("matches.current", "assets/m/b_1.xml", "ab12");
    EXPECT_NE(MainWindowController::projectStateKey(f.service), aligned);
    EXPECT_NE(aligned, before);
}

TEST(MainWindowControllerReports, VideoStagingCleanupRemovesTheFolderOnce)
{
    ControllerFixture f;
    sfs::path staging = f.base / "work" / "frames_1";
    sfs::create_directories(staging / "inner");
    std::ofstream(staging / "inner" / "f.png") << "x";
    EXPECT_TRUE(f.controller.cleanUpVideoStaging(staging));
    EXPECT_TRUE(staging.empty());
    EXPECT_FALSE(sfs::exists(f.base / "work" / "frames_1"));
    EXPECT_TRUE(f.logged(QStringLiteral("success=1 removed_entries=3")));

    // A folder already gone is clean too; an empty path logs nothing.
    sfs::path gone = f.base / "work" / "frames_2";
    EXPECT_TRUE(f.controller.cleanUpVideoStaging(gone));
    EXPECT_TRUE(gone.empty());
    EXPECT_TRUE(f.logged(QStringLiteral("success=1 removed_entries=0")));
    f.lines.clear();
    EXPECT_TRUE(f.controller.cleanUpVideoStaging(gone));
    EXPECT_TRUE(f.lines.isEmpty());
}

TEST(MainWindowControllerReports, ExceptionTexts)
{
    EXPECT_EQ(MainWindowController::describeException(nullptr), QString());
    EXPECT_EQ(MainWindowController::describeException(std::make_exception_ptr(std::runtime_error("disk gone"))),
              QStringLiteral("disk gone"));
    EXPECT_EQ(MainWindowController::describeException(std::make_exception_ptr(7)), QStringLiteral("unknown exception"));

    // A reader drain that throws anything keeps the project open.
    ControllerFixture f;
    ASSERT_TRUE(f.controller.createProjectAtPath(f.folder.filePath(QStringLiteral("drained"))));
    f.controller.setProjectReaderDrainHook([] { throw 7; });
    EXPECT_FALSE(f.controller.closeCurrentProject());
    EXPECT_TRUE(f.service.isOpen());
    EXPECT_TRUE(f.logged(QStringLiteral("Project close reader drain failed; source preserved. reason=unknown exception")));
    f.controller.setProjectReaderDrainHook({});
}

TEST(MainWindowControllerReports, RigCountWarningFromAWorkerWaitsForTheBox)
{
    ControllerFixture f;
    QString text;
    NamedModalDriver driver({{QStringLiteral("kestrivan.calibration.rig_count_warning"), [&text](QWidget* modal) {
                                  text = qobject_cast<QMessageBox*>(modal)->text();
                                  clickButton("kestrivan.calibration.rig_count_warning.ok")(modal);
                              }}});
    const std::exception_ptr failure = runJoinedEventLoopWorker(
        [&f] { f.controller.showRigCountWarning(QStringLiteral("Rig 'front' has 2 and 3 camera(s).")); });
    EXPECT_FALSE(failure);
    EXPECT_EQ(driver.stepsRun(), 1U);
    EXPECT_EQ(text, QStringLiteral("Rig 'front' has 2 and 3 camera(s)."));
}

TEST(MainWindowControllerMatchMatrix, SlotsKeepTheViewStateAndOpenTheMatrixInFine)
{
    ControllerFixture f;
    f.state.setCurrentMatchMatrixMode(MatchMatrixMode::Basic);
    f.controller.onOpenMatchMatrixRequested();
    EXPECT_TRUE(f.logged(QStringLiteral("Open Match Matrix requested.")));
    EXPECT_EQ(f.state.currentWorkspaceScreen(), WorkspaceScreen::MatchMatrix);
    EXPECT_EQ(f.state.currentMatchMatrixMode(), MatchMatrixMode::Fine);

    f.controller.onMatchMatrixModeChanged(MatchMatrixMode::Coarse);
    EXPECT_EQ(f.state.currentMatchMatrixMode(), MatchMatrixMode::Coarse);
    f.controller.onMatchMatrixPairSelected(3, 7);
    EXPECT_EQ(f.state.matchMatrixSelectedPair(), QStringLiteral("3/7"));

    int viewChanges = 0;
    QObject::connect(&f.state, &GuiAppState::matchMatrixViewStateChanged, [&viewChanges] { ++viewChanges; });
    f.controller.onMatchMatrixViewStateChanged(2.5, QPointF(10.0, -4.0));
    EXPECT_EQ(f.state.matchMatrixZoom(), 2.5);
    EXPECT_EQ(f.state.matchMatrixPan(), QPointF(10.0, -4.0));
    const int afterChange = viewChanges;
    EXPECT_GT(afterChange, 0);
    f.controller.onMatchMatrixViewStateChanged(2.5, QPointF(10.0, -4.0));
    EXPECT_EQ(viewChanges, afterChange);
    EXPECT_TRUE(f.boxes.isEmpty());
}

// Only the layout the controller creates for a temporary project, below the
// processing root, is removed; any other path is left alone.
TEST(MainWindowControllerTemporaryProject, CleanupRemovesOnlyAnOwnedTemporaryProject)
{
    struct Case {
        const char* folder;    // below the root
        const char* shortcut;  // file name in the folder
        bool outsideRoot;
        bool removed;
    };
    const Case cases[] = {
        {"p_1_2_3", "untitled.kvx", false, true},
        {"project_x", "untitled.kvx", false, true},
        {"p_1_2_3", "Survey.kvx", false, false},   // a named project
        {"mine", "untitled.kvx", false, false},    // not a temporary folder name
        {"p_1_2_3", "untitled.kvx", true, false},  // same layout elsewhere
    };
    for (const Case& c : cases) {
        ControllerFixture f;
        const sfs::path root = f.base / "root";
        const sfs::path folder = (c.outsideRoot ? f.base / "elsewhere" : root) / c.folder;
        sfs::create_directories(folder / "untitled.files" / "assets");
        std::ofstream(folder / c.shortcut) << "x";
        std::ofstream(folder / "untitled.files" / "assets" / "a.bin") << "x";
        sfs::create_directories(root / "session_7" / "tmp");
        const QString shortcut = QString::fromStdString((folder / c.shortcut).string());

        f.controller.cleanupTemporaryProject(shortcut, "session_7", root);

        SCOPED_TRACE(shortcut.toStdString());
        EXPECT_EQ(!sfs::exists(folder), c.removed);
        EXPECT_EQ(!sfs::exists(root / "session_7"), c.removed);
        EXPECT_EQ(f.logged(QStringLiteral("Temporary project cleaned up. path=") + shortcut), c.removed);
        EXPECT_EQ(f.logged(QStringLiteral("Temporary project cleanup skipped: path is not an owned temporary "
                                          "project. path=") + shortcut),
                  !c.removed);
    }
}

// A working-session name that resolves to the root itself, or above it,
// never removes the root; a leftover file keeps the temporary folder.
TEST(MainWindowControllerTemporaryProject, CleanupNeverRemovesTheRootAndKeepsLeftoverFiles)
{
    for (const std::string session : {".", "..", ""}) {
        ControllerFixture f;
        const sfs::path root = f.base / "root";
        const sfs::path folder = root / "p_9";
        sfs::create_directories(folder / "untitled.files");
        std::ofstream(folder / "untitled.kvx") << "x";
        std::ofstream(folder / "notes.txt") << "kept";
        std::ofstream(root / "other.txt") << "kept";

        f.controller.cleanupTemporaryProject(QString::fromStdString((folder / "untitled.kvx").string()), session,
                                             root);

        SCOPED_TRACE(session);
        EXPECT_TRUE(sfs::exists(root / "other.txt"));
        EXPECT_TRUE(sfs::exists(folder / "notes.txt"));
        EXPECT_FALSE(sfs::exists(folder / "untitled.kvx"));
        EXPECT_FALSE(sfs::exists(folder / "untitled.files"));
    }
}

} // namespace
} // namespace kestrivan::gui
