// The import's progress dialog driven by a real import into a temporary
// project.

#include "gui/media_import_dialog_presenter.h"

#include "gui/log_panel.h"
#include "gui/main_window_controller.h"
#include "gui/processing_dialog.h"
#include "import_test_images.h"
#include "project/project_service/application_paths.h"
#include "project/project_service/project_service.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace kestrivan::gui {
namespace {

class MediaImportDialogPresenterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work_.isValid());
        ApplicationPaths paths;
        paths.processingTempRoot = (work_.path() + QStringLiteral("/temp")).toStdString();
        paths.recoveryRoot = (work_.path() + QStringLiteral("/recovery")).toStdString();
        paths.projectCacheRoot = (work_.path() + QStringLiteral("/cache")).toStdString();
        service_ = std::make_unique<service::ProjectService>(paths);
        window_ = std::make_unique<QWidget>();
        logPanel_ = new LogPanel(window_.get());
        controller_ = new MainWindowController(service_.get(), window_.get());
        presenter_ = new MediaImportDialogPresenter(window_.get(), logPanel_, controller_);
        for (int i = 0; i < 4; ++i) {
            const QString path = work_.filePath(QStringLiteral("p%1.jpg").arg(i));
            test::writeTestJpeg(path.toStdString(), 32, 24, test::TestCamera{"Kestrel", "K1", 4.5, 28.0},
                                static_cast<std::uint8_t>(i));
            photos_ << path;
        }
    }
    void TearDown() override
    {
        window_.reset();
        if (service_->isOpen()) {
            service_->closeProject(true);
        }
    }

    QTemporaryDir work_;
    std::unique_ptr<service::ProjectService> service_;
    std::unique_ptr<QWidget> window_;
    LogPanel* logPanel_ = nullptr;
    MainWindowController* controller_ = nullptr;
    MediaImportDialogPresenter* presenter_ = nullptr;
    QStringList photos_;
};

TEST_F(MediaImportDialogPresenterTest, ADialogImportShowsItsProgressAndANewImportSupersedesIt)
{
    ASSERT_TRUE(controller_->importLocalSourcePaths(photos_.mid(0, 2), MainWindowController::AddPhotosAndVideosDialog));
    QPointer<ProcessingDialog> first = presenter_->mediaImportDialog();
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(first->logText().contains(QStringLiteral("Local media import succeeded. images=2")));
    EXPECT_FALSE(first->isActive());

    // Connected after the presenter, so this runs right after it replaced
    // the first dialog, before the event loop deletes that one.
    QString firstEnd;
    QObject::connect(controller_, &MainWindowController::mediaImportTaskStarted, [&first, &firstEnd] {
        if (!first.isNull()) {
            firstEnd = first->logText();
        }
    });
    ASSERT_TRUE(controller_->importDroppedLocalSources(photos_.mid(2, 2)));
    ProcessingDialog* second = presenter_->mediaImportDialog();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(firstEnd.contains(QStringLiteral("Superseded media import task."))) << firstEnd.toStdString();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(presenter_->mediaImportDialog(), second);

    // Once the user has closed it, the end of a task goes to the log panel.
    second->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(presenter_->mediaImportDialog(), nullptr);
    presenter_->onMediaImportTaskCanceled(QStringLiteral("Import canceled; no media was added to the project."));
    EXPECT_TRUE(logPanel_->plainText().endsWith(QStringLiteral("Import canceled; no media was added to the project.")));
}

TEST_F(MediaImportDialogPresenterTest, UnknownSubstepsShowOnTheFirstRow)
{
    presenter_->onMediaImportTaskStarted(QStringLiteral("Import photos/videos"), true);
    QCoreApplication::processEvents();
    presenter_->onMediaImportSubstepStarted(1, QStringLiteral("groups"));
    ProcessingDialog* dialog = presenter_->mediaImportDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->activeSubstep(), ProcessingSubstep::CameraGroupConstruction);
    presenter_->onMediaImportTaskStarted(QStringLiteral("Import photos/videos"), true);
    QCoreApplication::processEvents();
    presenter_->onMediaImportSubstepStarted(7, QStringLiteral("x"));
    EXPECT_EQ(presenter_->mediaImportDialog()->activeSubstep(), ProcessingSubstep::FileDiscovery);
}

TEST_F(MediaImportDialogPresenterTest, AnImportWithoutADialogReportsItsEndInTheLog)
{
    ASSERT_TRUE(controller_->importLocalPhotoPaths(photos_.mid(0, 1)));
    EXPECT_EQ(presenter_->mediaImportDialog(), nullptr);
    EXPECT_TRUE(logPanel_->plainText().endsWith(QStringLiteral("Photos and videos imported successfully.")));
}

TEST_F(MediaImportDialogPresenterTest, CameraCatalogCompletionGetsItsOwnDialogExceptDuringAnImport)
{
    const auto flushDeletes = [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); };

    emit controller_->cameraCatalogCompletionStarted(QStringLiteral("Completing camera catalog"));
    QPointer<ProcessingDialog> first = presenter_->catalogCompletionDialog();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(first->isModal());
    // A newer completion replaces the running one's dialog.
    emit controller_->cameraCatalogCompletionStarted(QStringLiteral("Completing camera catalog again"));
    QPointer<ProcessingDialog> second = presenter_->catalogCompletionDialog();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second.data(), first.data());
    flushDeletes();
    EXPECT_TRUE(first.isNull());
    emit controller_->cameraCatalogCompletionFinished(true, QStringLiteral("Camera catalog completed."));
    flushDeletes();
    EXPECT_TRUE(second.isNull());
    EXPECT_EQ(presenter_->catalogCompletionDialog(), nullptr);

    // Without its dialog the end goes to the log panel.
    emit controller_->cameraCatalogCompletionFinished(false, QStringLiteral("Camera catalog failed."));
    EXPECT_TRUE(logPanel_->plainText().endsWith(QStringLiteral("Camera catalog failed.")));

    // During an import the import's dialog covers the catalogue work.
    presenter_->onMediaImportTaskStarted(QStringLiteral("Import photos/videos"), true);
    ASSERT_NE(presenter_->mediaImportDialog(), nullptr);
    EXPECT_FALSE(presenter_->mediaImportDialog()->isModal());
    const QString logBefore = logPanel_->plainText();
    emit controller_->cameraCatalogCompletionStarted(QStringLiteral("Completing camera catalog"));
    EXPECT_EQ(presenter_->catalogCompletionDialog(), nullptr);
    emit controller_->cameraCatalogCompletionFinished(true, QStringLiteral("Camera catalog completed."));
    EXPECT_EQ(logPanel_->plainText(), logBefore);
}

}  // namespace
}  // namespace kestrivan::gui
