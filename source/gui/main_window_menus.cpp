// The main window's top chrome: menu bar, menus with their actions, the
// enabled state of the Import and Export entries, and the recent projects.

#include "gui/main_window.h"

#include "gui/app_branding.h"
#include "gui/gui_app_state.h"
#include "gui/hidden_action_names.h"
#include "gui/log_panel.h"
#include "gui/main_window_controller.h"
#include "gui/project_tree_panel.h"
#include "project/project_service/project_service.h"
#include "project/project_service/root_asset_refs.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>

namespace kestrivan::gui {

namespace {

constexpr int kMenuBarHeight = 28;
constexpr int kTopBarHeight = 48;

const QString kRecentGroup = QStringLiteral("recentProjects");
const QString kRecentKey = QStringLiteral("paths");

void setMenuObjectName(QMenu* menu, const char* objectName)
{
    menu->setObjectName(QString::fromLatin1(objectName));
    menu->menuAction()->setObjectName(QString::fromLatin1(objectName));
}

bool hasTemporalMembership(const domain::TemporalMembership& temporal)
{
    return !temporal.temporalSeries.empty() || !temporal.temporalGrid.empty() || !temporal.timeMoment.empty();
}

} // namespace

QAction* MainWindow::addMenuAction(QMenu* menu, const QString& text, const char* objectName)
{
    QAction* action = menu->addAction(text);
    action->setObjectName(QString::fromLatin1(objectName));
    return action;
}

void MainWindow::logUnavailableAction(const QString& actionText)
{
    logPanel_->appendMessage(
        QStringLiteral("%1 is not available in this build. tasks_started=0").arg(actionText));
}

void MainWindow::createMenus()
{
    auto* topChrome = new QWidget(this);
    topChrome->setProperty("role", QStringLiteral("topChrome"));
    auto* chromeLayout = new QVBoxLayout(topChrome);
    chromeLayout->setContentsMargins(0, 0, 0, 0);
    chromeLayout->setSpacing(0);
    auto* menuBar = new QMenuBar(topChrome);
    menuBar->setFixedHeight(kMenuBarHeight);

    // File.
    fileMenu_ = menuBar->addMenu(QStringLiteral("File"));
    setMenuObjectName(fileMenu_, "kestrivan.menu.file");
    connect(addMenuAction(fileMenu_, QStringLiteral("New Project"), "kestrivan.file.new_project"),
            &QAction::triggered, controller_, &MainWindowController::onNewProjectRequested);
    connect(addMenuAction(fileMenu_, QStringLiteral("Open Project..."), "kestrivan.file.open_project"),
            &QAction::triggered, controller_, &MainWindowController::onOpenProjectRequested);
    recentProjectsMenu_ = fileMenu_->addMenu(QStringLiteral("Open Recent"));
    setMenuObjectName(recentProjectsMenu_, "kestrivan.file.open_recent");
    QAction* save = addMenuAction(fileMenu_, QStringLiteral("Save Project"), "kestrivan.file.save_project");
    save->setShortcut(QKeySequence::Save);
    save->setShortcutContext(Qt::ApplicationShortcut);
    connect(save, &QAction::triggered, controller_, &MainWindowController::onSaveProjectRequested);
    QAction* saveAs = addMenuAction(fileMenu_, QStringLiteral("Save Project As..."), "kestrivan.file.save_project_as");
    saveAs->setShortcut(QKeySequence::SaveAs);
    saveAs->setShortcutContext(Qt::ApplicationShortcut);
    connect(saveAs, &QAction::triggered, controller_, &MainWindowController::onSaveProjectAsRequested);
    fileMenu_->addSeparator();

    // The operations behind the alignment, series and product entries are
    // not part of this window yet; their entries say so when chosen.
    const auto unavailable = [this](QAction* action) {
        connect(action, &QAction::triggered, this, [this, action] { logUnavailableAction(action->text()); });
        return action;
    };

    importMenu_ = fileMenu_->addMenu(QStringLiteral("Import"));
    setMenuObjectName(importMenu_, "fileImportMenu");
    exportMenu_ = fileMenu_->addMenu(QStringLiteral("Export"));
    setMenuObjectName(exportMenu_, "fileExportMenu");
    connect(addMenuAction(importMenu_, QStringLiteral("Photos and Videos..."), "fileImportMediaAction"),
            &QAction::triggered, controller_, &MainWindowController::onAddPhotosRequested);
    unavailable(addMenuAction(importMenu_, QStringLiteral("Import Alignment from Bundler..."),
                              "kestrivan.file.import_bundler_alignment"));
    unavailable(addMenuAction(importMenu_, QStringLiteral("Import Alignment from COLMAP..."),
                              "kestrivan.file.import_colmap_alignment"));
    unavailable(addMenuAction(importMenu_, QStringLiteral("Import Alignment from Agisoft XML..."),
                              "kestrivan.file.import.agisoft"));
    unavailable(addMenuAction(importMenu_, QStringLiteral("Import Point Cloud Series (QDCLOUD)..."),
                              "kestrivan.file.import.cloudSeries"));
    unavailable(addMenuAction(importMenu_, QStringLiteral("Import Gaussian Splat Series (PLY)..."),
                              "kestrivan.file.import.splatSeries"));

    unavailable(addMenuAction(exportMenu_, QStringLiteral("Gaussian Splat (PLY)..."), "fileExportSplatAction"));
    unavailable(addMenuAction(exportMenu_, QStringLiteral("Point Cloud (QDCLOUD)..."), "fileExportCloudAction"));
    alignmentExportActions_ = {
        unavailable(addMenuAction(exportMenu_, QStringLiteral("Export Alignment to Bundler..."),
                                  "kestrivan.file.export_bundler_alignment")),
        unavailable(addMenuAction(exportMenu_, QStringLiteral("Export Alignment to COLMAP (Text)..."),
                                  "kestrivan.file.export_colmap_alignment_text")),
        unavailable(addMenuAction(exportMenu_, QStringLiteral("Export Alignment to COLMAP (Binary)..."),
                                  "kestrivan.file.export_colmap_alignment_binary")),
        unavailable(addMenuAction(exportMenu_, QStringLiteral("Export Alignment to Agisoft XML..."),
                                  "kestrivan.file.export.agisoft")),
    };
    unavailable(addMenuAction(exportMenu_, QStringLiteral("Export Point Cloud Series (QDCLOUD)..."),
                              "kestrivan.file.export.cloudSeries"));
    unavailable(addMenuAction(exportMenu_, QStringLiteral("Export Gaussian Splat Series (PLY)..."),
                              "kestrivan.file.export.splatSeries"));

    for (QMenu* menu : {importMenu_, exportMenu_}) {
        for (QAction* action : menu->actions()) {
            if (isHiddenActionObjectName(action->objectName())) {
                action->setVisible(false);
            }
        }
    }
    projectTreePanel_->setAlignmentExportActions(alignmentExportActions_);

    connect(fileMenu_, &QMenu::aboutToShow, this, &MainWindow::updateFileMenuAvailability);
    connect(appState_, &GuiAppState::pipelineVisualStateChanged, this, &MainWindow::updateFileMenuAvailability);
    updateFileMenuAvailability();
    rebuildRecentProjectsMenu();

    fileMenu_->addSeparator();
    QAction* exit = addMenuAction(fileMenu_, QStringLiteral("Exit"), "kestrivan.file.exit");
    exit->setShortcut(QKeySequence::Quit);
    exit->setShortcutContext(Qt::WindowShortcut);
    connect(exit, &QAction::triggered, this, &QWidget::close);

    // The other menus; the empty ones stay out of the menu bar.
    const auto addHiddenMenu = [menuBar](const QString& text, const char* objectName) {
        QMenu* menu = menuBar->addMenu(text);
        setMenuObjectName(menu, objectName);
        menu->menuAction()->setVisible(false);
        return menu;
    };
    addHiddenMenu(QStringLiteral("Edit"), "kestrivan.menu.edit");
    addHiddenMenu(QStringLiteral("View"), "kestrivan.menu.view");
    QMenu* videos = addHiddenMenu(QStringLiteral("Videos"), "kestrivan.menu.videos");
    unavailable(addMenuAction(videos, QStringLiteral("Extract Frames"), "kestrivan.videos.extract_frames.action"));
    QMenu* tools = menuBar->addMenu(QStringLiteral("Tools"));
    setMenuObjectName(tools, "kestrivan.menu.tools");
    unavailable(addMenuAction(tools, QStringLiteral("Preferences..."), "kestrivan.preferences.action"));
    addHiddenMenu(QStringLiteral("Window"), "kestrivan.menu.window");
    QMenu* help = menuBar->addMenu(QStringLiteral("Help"));
    setMenuObjectName(help, "kestrivan.menu.help");
    connect(addMenuAction(help, QStringLiteral("About Kestrivan..."), "aboutKestrivanAction"), &QAction::triggered,
            this, [this] { showAboutDialog(this); });

    // The processing controls are not part of this window yet: the bar under
    // the menus carries the branding only.
    auto* topBar = new QWidget(topChrome);
    topBar->setProperty("role", QStringLiteral("topToolbar"));
    topBar->setFixedHeight(kTopBarHeight);
    auto* barLayout = new QHBoxLayout(topBar);
    barLayout->setContentsMargins(0, 0, 0, 0);
    barLayout->setSpacing(0);
    barLayout->addWidget(createToolbarBranding(topBar), 1);

    chromeLayout->addWidget(menuBar);
    chromeLayout->addWidget(topBar);
    setMenuWidget(topChrome);
}

void MainWindow::updateFileMenuAvailability()
{
    guardHandler("File menu update", [this] {
        // While a project operation runs on a worker the service is not read
        // here; the next update (the menu's next showing) catches up.
        if (controller_ == nullptr || controller_->projectIoBusy() || importMenu_ == nullptr) {
            return;
        }
        const bool open = projectOpen();
        service::ProductRoleSummary summary;
        bool anySplat = false;
        bool anyCloud = false;
        bool temporalSplat = false;
        bool temporalCloud = false;
        if (open) {
            summary = projectService_->summarizeProductRoles();
            const domain::RootManifest& root = projectService_->root();
            anySplat = !root.splats.empty();
            anyCloud = !root.pointClouds.empty();
            temporalSplat = std::any_of(root.splats.cbegin(), root.splats.cend(),
                                        [](const domain::SplatEntry& e) { return hasTemporalMembership(e.temporal); });
            temporalCloud =
                std::any_of(root.pointClouds.cbegin(), root.pointClouds.cend(),
                            [](const domain::PointCloudEntry& e) { return hasTemporalMembership(e.temporal); });
        }
        for (QAction* action : alignmentExportActions_) {
            action->setEnabled(summary.hasAlignment);
        }
        const bool momentShown = !projectTreePanel_->currentTimeMomentId().isEmpty();
        for (QAction* action : importMenu_->actions()) {
            const QString name = action->objectName();
            if (name == QLatin1String("fileImportMediaAction")) {
                continue;
            }
            const bool series = name == QLatin1String("kestrivan.file.import.cloudSeries") ||
                                name == QLatin1String("kestrivan.file.import.splatSeries");
            action->setEnabled(open && (!series || momentShown));
        }
        if (QAction* splat = exportMenu_->findChild<QAction*>(QStringLiteral("fileExportSplatAction"))) {
            splat->setEnabled(open && anySplat);
        }
        if (QAction* cloud = exportMenu_->findChild<QAction*>(QStringLiteral("fileExportCloudAction"))) {
            cloud->setEnabled(open && anyCloud);
        }
        if (QAction* series = exportMenu_->findChild<QAction*>(QStringLiteral("kestrivan.file.export.cloudSeries"))) {
            series->setEnabled(open && temporalCloud);
        }
        if (QAction* series = exportMenu_->findChild<QAction*>(QStringLiteral("kestrivan.file.export.splatSeries"))) {
            series->setEnabled(open && temporalSplat);
        }
    });
}

QStringList MainWindow::readRecentProjectPaths()
{
    QSettings settings;
    settings.beginGroup(kRecentGroup);
    QStringList paths = settings.value(kRecentKey).toStringList();
    settings.endGroup();
    paths.removeDuplicates();
    while (paths.size() > kRecentProjectLimit) {
        paths.removeLast();
    }
    return paths;
}

void MainWindow::rememberRecentProject(const QString& path)
{
    if (path.isEmpty()) {
        return;
    }
    QStringList paths = readRecentProjectPaths();
    paths.removeAll(path);
    paths.prepend(path);
    while (paths.size() > kRecentProjectLimit) {
        paths.removeLast();
    }
    QSettings settings;
    settings.beginGroup(kRecentGroup);
    settings.setValue(kRecentKey, paths);
    settings.endGroup();
    rebuildRecentProjectsMenu();
}

void MainWindow::rebuildRecentProjectsMenu()
{
    if (recentProjectsMenu_ == nullptr) {
        return;
    }
    recentProjectsMenu_->clear();
    const QStringList paths = readRecentProjectPaths();
    recentProjectsMenu_->setEnabled(!paths.isEmpty());
    recentProjectsMenu_->menuAction()->setEnabled(!paths.isEmpty());
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString path = paths.at(i);
        QAction* action = recentProjectsMenu_->addAction(path);
        action->setObjectName(QStringLiteral("kestrivan.file.open_recent.%1").arg(i));
        connect(action, &QAction::triggered, this, [this, path] {
            guardHandler("Open Recent Project", [this, &path] { controller_->openProjectAtPath(path); });
        });
    }
}

} // namespace kestrivan::gui
