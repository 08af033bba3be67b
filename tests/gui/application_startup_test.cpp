// Start-up of the application: the boxes of the start-up sequence in-process,
// and end-to-end runs of the real executable as a child process with a fresh
// HOME. The windows of a child are driven over the X display the way a window
// manager would: found by title and asked to close (WM_DELETE_WINDOW).
#include "gui/application_startup.h"

#include "gui/crash_reports.h"
#include "gui_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>

#include <xcb/xcb.h>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef KESTRIVAN_APP_PATH
#error "KESTRIVAN_APP_PATH must name the application binary"
#endif

namespace kestrivan::gui {
namespace {

namespace fsys = std::filesystem;

// ---------------------------------------------------------------------------
// In-process: the boxes of the start-up sequence.

struct ModalBox {
    QString objectName;
    QString title;
    QString text;
    QString informativeText;
    QString detailedText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttonNames;
    bool hasParent = true;
};

// Records the next modal message box and clicks its OK button.
class ModalBoxRecorder {
public:
    void arm() { QTimer::singleShot(0, qApp, [this] { poll(); }); }
    const std::optional<ModalBox>& box() const { return box_; }

private:
    void poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            QTimer::singleShot(10, qApp, [this] { poll(); });
            return;
        }
        ModalBox seen;
        seen.objectName = box->objectName();
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.informativeText = box->informativeText();
        seen.detailedText = box->detailedText();
        seen.icon = box->icon();
        seen.hasParent = box->parentWidget() != nullptr;
        for (QAbstractButton* button : box->buttons()) {
            seen.buttonNames << button->objectName();
        }
        box_ = seen;
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        if (ok != nullptr) {
            QTest::mouseClick(ok, Qt::LeftButton);
        } else {
            box->reject();
        }
    }

    std::optional<ModalBox> box_;
};

TEST(ApplicationStartup, StartupRecoveryFailureBoxNamesTheOperationAndTheError)
{
    ModalBoxRecorder recorder;
    recorder.arm();
    showStartupRecoveryFailure(QStringLiteral("Recover This Project"),
                               std::make_error_code(std::errc::device_or_resource_busy));
    ASSERT_TRUE(recorder.box().has_value());
    const ModalBox& box = *recorder.box();
    EXPECT_EQ(box.objectName, QStringLiteral("kestrivan.startup_recovery.failure_dialog"));
    EXPECT_EQ(box.title, QStringLiteral("Startup Recovery Failed"));
    EXPECT_EQ(box.text, QStringLiteral("Recover This Project failed; recovery files were not deleted."));
    EXPECT_EQ(box.informativeText,
              QString::fromStdString(std::make_error_code(std::errc::device_or_resource_busy).message()));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_FALSE(box.hasParent);
    EXPECT_EQ(box.buttonNames, QStringList{QStringLiteral("kestrivan.startup_recovery.failure_acknowledge")});
}

// Installs a crash folder of its own, so it runs in a child process.
TEST(ApplicationStartup, PreviousCrashIsAnnouncedOnceWithItsTextCut)
{
    if (test::childRole() != "previous-crash") {
        const test::ChildResult child =
            test::runTestInChild("ApplicationStartup.PreviousCrashIsAnnouncedOnceWithItsTextCut", "previous-crash");
        EXPECT_EQ(child.exitCode, 0) << child.output;
        return;
    }
    const fsys::path folder = test::testHome() / "previous-crash" / "crash_reports";
    installCrashHandler(folder);
    // Nothing pending: no box at all.
    ModalBoxRecorder none;
    none.arm();
    announcePreviousCrash();
    QTest::qWait(30);
    EXPECT_FALSE(none.box().has_value());

    const std::string message(5000, 'm');
    const fsys::path report = writeCrashReport("uncaught_exception", message);
    ASSERT_FALSE(report.empty());

    ModalBoxRecorder recorder;
    recorder.arm();
    announcePreviousCrash();
    ASSERT_TRUE(recorder.box().has_value());
    const ModalBox& box = *recorder.box();
    EXPECT_EQ(box.objectName, QStringLiteral("kestrivan.crash_report.dialog"));
    EXPECT_EQ(box.title, QStringLiteral("Previous Kestrivan Crash Detected"));
    EXPECT_EQ(box.text, QStringLiteral("The previous run terminated unexpectedly. Its fatal diagnostic was saved "
                                       "before startup recovery is evaluated."));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_FALSE(box.hasParent);
    EXPECT_EQ(box.informativeText.size(), 4000);
    EXPECT_TRUE(box.informativeText.startsWith(QStringLiteral("Kestrivan crash report\nutc=")));
    EXPECT_EQ(box.detailedText,
              QStringLiteral("Crash report: %1").arg(QString::fromStdString(report.generic_string())));
    EXPECT_TRUE(box.buttonNames.contains(QStringLiteral("kestrivan.crash_report.acknowledge")));

    // Acknowledged: the next start announces nothing.
    EXPECT_FALSE(detectPreviousCrash().has_value());
    EXPECT_TRUE(fsys::exists(report));
}

// ---------------------------------------------------------------------------
// End to end: the real executable.

// A HOME of its own for one run of the application.
class FreshHome {
public:
    explicit FreshHome(const std::string& name)
    {
        static std::atomic<int> counter{0};
        root_ = test::testHome() / ("app-" + name + "-" + std::to_string(counter.fetch_add(1)));
        for (const char* sub : {".config", ".local/share", ".cache", "runtime"}) {
            fsys::create_directories(root_ / sub);
        }
        fsys::permissions(root_ / "runtime", fsys::perms::owner_all);
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.remove(QStringLiteral("KESTRIVAN_TEST_CHILD"));
        environment_.remove(QStringLiteral("KESTRIVAN_TEST_HOME"));
        environment_.insert(QStringLiteral("HOME"), qPath(root_));
        environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), qPath(root_ / ".config"));
        environment_.insert(QStringLiteral("XDG_DATA_HOME"), qPath(root_ / ".local/share"));
        environment_.insert(QStringLiteral("XDG_CACHE_HOME"), qPath(root_ / ".cache"));
        environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), qPath(root_ / "runtime"));
    }

    static QString qPath(const fsys::path& path) { return QString::fromStdString(path.string()); }

    QProcessEnvironment& environment() { return environment_; }
    fsys::path dataFolder() const { return root_ / ".local/share/Kestrivan/Kestrivan3DGS"; }
    fsys::path globalLog() const { return dataFolder() / "logs/global.log"; }
    fsys::path crashFolder() const { return dataFolder() / "recovery/crash_reports"; }

private:
    fsys::path root_;
    QProcessEnvironment environment_;
};

std::string readText(const fsys::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        QTest::qWait(50);
    }
    return true;
}

constexpr int kStartTimeoutMs = 60000;

void startApplication(QProcess& process, FreshHome& home, const QStringList& arguments)
{
    process.setProcessEnvironment(home.environment());
    process.setProgram(QStringLiteral(KESTRIVAN_APP_PATH));
    process.setArguments(arguments);
    process.start();
    ASSERT_TRUE(process.waitForStarted(kStartTimeoutMs)) << process.errorString().toStdString();
}

// Finds mapped top-level windows by title and asks them to close, as a window
// manager does. libxcb is opened at run time: the test executable does not
// link it, Qt's platform plug-in does.
class XDisplayDriver {
public:
    static std::unique_ptr<XDisplayDriver> open()
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
            return nullptr;
        }
        auto driver = std::unique_ptr<XDisplayDriver>(new XDisplayDriver);
        return driver->init() ? std::move(driver) : nullptr;
    }

    ~XDisplayDriver()
    {
        if (connection_ != nullptr) {
            disconnect_(connection_);
        }
        if (library_ != nullptr) {
            dlclose(library_);
        }
    }

    XDisplayDriver(const XDisplayDriver&) = delete;
    XDisplayDriver& operator=(const XDisplayDriver&) = delete;

    // Viewable top-level windows of process `pid` whose title is `title`
    // (exact) or, when `exact` is false, contains it. Other tests may run
    // their own application on the same display at the same time.
    std::vector<xcb_window_t> windowsTitled(const QString& title, bool exact, qint64 pid) const
    {
        std::vector<xcb_window_t> found;
        xcb_query_tree_reply_t* tree = queryTreeReply_(connection_, queryTree_(connection_, root_), nullptr);
        if (tree == nullptr) {
            return found;
        }
        const xcb_window_t* children = queryTreeChildren_(tree);
        const int count = queryTreeChildrenLength_(tree);
        for (int i = 0; i < count; ++i) {
            const xcb_window_t window = children[i];
            if (!isViewable(window) || ownerPid(window) != pid) {
                continue;
            }
            const QString name = windowTitle(window);
            if (exact ? name == title : name.contains(title)) {
                found.push_back(window);
            }
        }
        std::free(tree);
        return found;
    }

    void requestClose(xcb_window_t window) const
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = wmProtocols_;
        event.data.data32[0] = wmDeleteWindow_;
        event.data.data32[1] = XCB_CURRENT_TIME;
        sendEvent_(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        flush_(connection_);
    }

private:
    XDisplayDriver() = default;

    template <typename Function>
    bool load(Function& slot, const char* name)
    {
        slot = reinterpret_cast<Function>(dlsym(library_, name));
        return slot != nullptr;
    }

    bool init()
    {
        library_ = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) {
            return false;
        }
        const bool loaded =
            load(connect_, "xcb_connect") && load(hasError_, "xcb_connection_has_error") &&
            load(disconnect_, "xcb_disconnect") && load(getSetup_, "xcb_get_setup") &&
            load(rootsIterator_, "xcb_setup_roots_iterator") && load(internAtom_, "xcb_intern_atom") &&
            load(internAtomReply_, "xcb_intern_atom_reply") && load(queryTree_, "xcb_query_tree") &&
            load(queryTreeReply_, "xcb_query_tree_reply") && load(queryTreeChildren_, "xcb_query_tree_children") &&
            load(queryTreeChildrenLength_, "xcb_query_tree_children_length") &&
            load(getProperty_, "xcb_get_property") && load(getPropertyReply_, "xcb_get_property_reply") &&
            load(getPropertyValue_, "xcb_get_property_value") &&
            load(getPropertyValueLength_, "xcb_get_property_value_length") &&
            load(getWindowAttributes_, "xcb_get_window_attributes") &&
            load(getWindowAttributesReply_, "xcb_get_window_attributes_reply") &&
            load(sendEvent_, "xcb_send_event") && load(flush_, "xcb_flush");
        if (!loaded) {
            return false;
        }
        connection_ = connect_(nullptr, nullptr);
        if (hasError_(connection_) != 0) {
            return false;
        }
        root_ = rootsIterator_(getSetup_(connection_)).data->root;
        wmProtocols_ = atom("WM_PROTOCOLS");
        wmDeleteWindow_ = atom("WM_DELETE_WINDOW");
        netWmName_ = atom("_NET_WM_NAME");
        netWmPid_ = atom("_NET_WM_PID");
        return wmProtocols_ != XCB_ATOM_NONE && wmDeleteWindow_ != XCB_ATOM_NONE;
    }

    xcb_atom_t atom(const std::string& name) const
    {
        xcb_intern_atom_reply_t* reply = internAtomReply_(
            connection_, internAtom_(connection_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
        if (reply == nullptr) {
            return XCB_ATOM_NONE;
        }
        const xcb_atom_t value = reply->atom;
        std::free(reply);
        return value;
    }

    bool isViewable(xcb_window_t window) const
    {
        xcb_get_window_attributes_reply_t* reply =
            getWindowAttributesReply_(connection_, getWindowAttributes_(connection_, window), nullptr);
        if (reply == nullptr) {
            return false;
        }
        const bool viewable = reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return viewable;
    }

    QString property(xcb_window_t window, xcb_atom_t name) const
    {
        xcb_get_property_reply_t* reply = getPropertyReply_(
            connection_, getProperty_(connection_, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        if (reply == nullptr) {
            return {};
        }
        const QString text = QString::fromUtf8(static_cast<const char*>(getPropertyValue_(reply)),
                                               getPropertyValueLength_(reply));
        std::free(reply);
        return text;
    }

    qint64 ownerPid(xcb_window_t window) const
    {
        xcb_get_property_reply_t* reply = getPropertyReply_(
            connection_, getProperty_(connection_, 0, window, netWmPid_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        if (reply == nullptr) {
            return -1;
        }
        qint64 pid = -1;
        if (getPropertyValueLength_(reply) == 4) { // one 32-bit CARDINAL, in bytes
            pid = *static_cast<const std::uint32_t*>(getPropertyValue_(reply));
        }
        std::free(reply);
        return pid;
    }

    QString windowTitle(xcb_window_t window) const
    {
        const QString title = property(window, netWmName_);
        return title.isEmpty() ? property(window, XCB_ATOM_WM_NAME) : title;
    }

    void* library_ = nullptr;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t wmProtocols_ = XCB_ATOM_NONE;
    xcb_atom_t wmDeleteWindow_ = XCB_ATOM_NONE;
    xcb_atom_t netWmName_ = XCB_ATOM_NONE;
    xcb_atom_t netWmPid_ = XCB_ATOM_NONE;

    decltype(&::xcb_connect) connect_ = nullptr;
    decltype(&::xcb_connection_has_error) hasError_ = nullptr;
    decltype(&::xcb_disconnect) disconnect_ = nullptr;
    decltype(&::xcb_get_setup) getSetup_ = nullptr;
    decltype(&::xcb_setup_roots_iterator) rootsIterator_ = nullptr;
    decltype(&::xcb_intern_atom) internAtom_ = nullptr;
    decltype(&::xcb_intern_atom_reply) internAtomReply_ = nullptr;
    decltype(&::xcb_query_tree) queryTree_ = nullptr;
    decltype(&::xcb_query_tree_reply) queryTreeReply_ = nullptr;
    decltype(&::xcb_query_tree_children) queryTreeChildren_ = nullptr;
    decltype(&::xcb_query_tree_children_length) queryTreeChildrenLength_ = nullptr;
    decltype(&::xcb_get_property) getProperty_ = nullptr;
    decltype(&::xcb_get_property_reply) getPropertyReply_ = nullptr;
    decltype(&::xcb_get_property_value) getPropertyValue_ = nullptr;
    decltype(&::xcb_get_property_value_length) getPropertyValueLength_ = nullptr;
    decltype(&::xcb_get_window_attributes) getWindowAttributes_ = nullptr;
    decltype(&::xcb_get_window_attributes_reply) getWindowAttributesReply_ = nullptr;
    decltype(&::xcb_send_event) sendEvent_ = nullptr;
    decltype(&::xcb_flush) flush_ = nullptr;
};

// Limits that only keep a broken run from hanging: a busy machine that starts
// the application slowly stays far below them.
constexpr int kWindowTimeoutMs = 120000;
const QString kMainWindowTitle = QStringLiteral("Kestrivan 3DGS");

// Waits for a window and asks it to close; false when it never appeared.
bool closeWindowWhenShown(const XDisplayDriver& display, const QProcess& process, const QString& title, bool exact)
{
    std::vector<xcb_window_t> windows;
    const qint64 pid = process.processId();
    if (!waitUntil([&] { return !(windows = display.windowsTitled(title, exact, pid)).empty(); },
                   kWindowTimeoutMs)) {
        return false;
    }
    display.requestClose(windows.front());
    return true;
}

// Saves the whole screen when KESTRIVAN_TEST_SCREENSHOT_DIR names a folder.
void saveScreenshot(const char* name)
{
    const char* folder = std::getenv("KESTRIVAN_TEST_SCREENSHOT_DIR");
    if (folder == nullptr || QGuiApplication::primaryScreen() == nullptr) {
        return;
    }
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    EXPECT_TRUE(shot.save(QString::fromUtf8(folder) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png")));
}

void expectExit(QProcess& process, int exitCode)
{
    ASSERT_TRUE(process.waitForFinished(kWindowTimeoutMs)) << "application still running";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), exitCode);
}

TEST(ApplicationEntry, PeopleMaskChildModesEndTheProcessThemselves)
{
    struct Case {
        QStringList arguments;
        int exitCode;
        const char* line;
    };
    const Case cases[] = {
        {{QStringLiteral("--people-mask-probe")}, 0, "People mask probe complete warmup=1 teardown=1\n"},
        {{QStringLiteral("--people-mask-probe"), QStringLiteral("model.bin"), QStringLiteral("0")},
         0,
         "People mask probe complete warmup=1 teardown=1\n"},
        {{QStringLiteral("--people-mask-worker"), QStringLiteral("model.bin"), QStringLiteral("0"),
          QStringLiteral("identity")},
         2,
         "People mask worker fatal error=person detector is not available in this build partial_output=0\n"},
        {{QStringLiteral("--people-mask-worker")},
         2,
         "People mask worker fatal error="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        FreshHome home("people-mask");
        QProcess process;
        startApplication(process, home, c.arguments);
        expectExit(process, c.exitCode);
        const std::string err = process.readAllStandardError().toStdString();
        EXPECT_EQ(err.rfind(c.line, 0), 0U) << err;
        EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
        // Nothing of the desktop start-up ran: no console capture, no log, no
        // crash folder.
        EXPECT_FALSE(fsys::exists(home.dataFolder()));
    }
}

TEST(ApplicationEntry, NormalStartShowsTheWindowAndEndsCleanlyWhenItIsClosed)
{
    const auto display = XDisplayDriver::open();
    if (!display) {
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    }
    FreshHome home("normal");
    QProcess process;
    // An empty first argument is not a people-mask switch; "--people-mask-probe"
    // in second place is an option, skipped as a path; the text file is
    // refused with the "Open project" warning once the window is shown.
    startApplication(process, home,
                     {QString(), QStringLiteral("--people-mask-probe"), QStringLiteral("/nowhere/notes.txt")});

    ASSERT_TRUE(waitUntil([&] { return !display->windowsTitled(kMainWindowTitle, true, process.processId()).empty(); }, kWindowTimeoutMs))
        << "main window never shown";
    ASSERT_TRUE(closeWindowWhenShown(*display, process, QStringLiteral("Open project"), false)) << "no Open project warning";
    // The warning is gone and the main window is still there.
    ASSERT_TRUE(waitUntil([&] { return display->windowsTitled(QStringLiteral("Open project"), false, process.processId()).empty(); },
                          kWindowTimeoutMs));
    EXPECT_EQ(process.state(), QProcess::Running);
    QTest::qWait(300);
    saveScreenshot("kestrivan-main-window");

    EXPECT_TRUE(waitUntil([&] { return readText(home.globalLog()).find("OpenGL startup validation: ") !=
                                       std::string::npos; },
                          kWindowTimeoutMs))
        << readText(home.globalLog());
    EXPECT_TRUE(fsys::is_directory(home.crashFolder()));

    ASSERT_TRUE(closeWindowWhenShown(*display, process, kMainWindowTitle, true));
    expectExit(process, 0);
    const std::string log = readText(home.globalLog());
    EXPECT_NE(log.find("actual_version="), std::string::npos) << log;
    // Nothing crashed, so nothing is pending for the next start.
    EXPECT_FALSE(fsys::exists(home.crashFolder() / "pending_crash_report.txt"));
}

TEST(ApplicationEntry, OpenGlBelowTheRequirementStopsWithExitCodeOne)
{
    const auto display = XDisplayDriver::open();
    if (!display) {
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    }
    FreshHome home("opengl");
    home.environment().insert(QStringLiteral("MESA_GL_VERSION_OVERRIDE"), QStringLiteral("3.2"));
    QProcess process;
    startApplication(process, home, {});

    ASSERT_TRUE(closeWindowWhenShown(*display, process, QStringLiteral("Required OpenGL is unavailable"), false));
    expectExit(process, 1);
    const std::string log = readText(home.globalLog());
    EXPECT_NE(log.find("Kestrivan requires desktop OpenGL 3.3 Core for the 3D workspace."), std::string::npos) << log;
    EXPECT_NE(log.find("OPENGL_VERSION_INSUFFICIENT"), std::string::npos) << log;
    EXPECT_EQ(log.find("OpenGL startup validation:"), std::string::npos) << log;
    EXPECT_TRUE(display->windowsTitled(kMainWindowTitle, true, process.processId()).empty());
}

TEST(ApplicationEntry, AStartupFailureIsReportedAndEndsWithExitCodeOne)
{
    const auto display = XDisplayDriver::open();
    if (!display) {
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    }
    FreshHome home("startup-failure");
    // A file where the settings folder belongs: the settings migration cannot
    // store anything, so the console capture refuses to start.
    const QString configHome = home.environment().value(QStringLiteral("XDG_CONFIG_HOME"));
    std::ofstream(fsys::path(configHome.toStdString()) / "Kestrivan") << "";
    QProcess process;
    startApplication(process, home, {});

    ASSERT_TRUE(closeWindowWhenShown(*display, process, QStringLiteral("Kestrivan stopped"), false));
    expectExit(process, 1);
    EXPECT_TRUE(display->windowsTitled(kMainWindowTitle, true, process.processId()).empty());

    const std::string marker = readText(home.crashFolder() / "pending_crash_report.txt");
    ASSERT_FALSE(marker.empty());
    const std::string report = readText(home.crashFolder() / marker.substr(0, marker.find('\n')));
    EXPECT_NE(report.find("\ncategory=gui_startup_or_console_failure\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nmessage=Cannot migrate Kestrivan application settings safely\n"), std::string::npos)
        << report;
}

TEST(ApplicationEntry, ACrashReportOfThePreviousRunIsShownBeforeTheWindowAndOnlyOnce)
{
    const auto display = XDisplayDriver::open();
    if (!display) {
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    }
    FreshHome home("previous-crash");
    fsys::create_directories(home.crashFolder());
    const std::string reportName = "crash_20260312_081502_047_pid41873_0.txt";
    std::ofstream(home.crashFolder() / reportName) << "Kestrivan crash report\nmessage=left by the test\n";
    std::ofstream(home.crashFolder() / "pending_crash_report.txt") << reportName << "\n";

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        QProcess process;
        startApplication(process, home, {});
        if (run == 0) {
            ASSERT_TRUE(closeWindowWhenShown(*display, process, QStringLiteral("Previous Kestrivan Crash Detected"), false));
        }
        ASSERT_TRUE(closeWindowWhenShown(*display, process, kMainWindowTitle, true));
        EXPECT_TRUE(display->windowsTitled(QStringLiteral("Previous Kestrivan Crash Detected"), false, process.processId()).empty());
        expectExit(process, 0);
        EXPECT_FALSE(fsys::exists(home.crashFolder() / "pending_crash_report.txt"));
        EXPECT_TRUE(fsys::exists(home.crashFolder() / reportName));
    }
}

// Ctrl+C in a terminal, or a stop request, closes the application as its
// window would: exit code 0, the reason in the global log, no X error. A
// signal while a start-up box is open ends the start-up there.
TEST(ApplicationEntry, InterruptAndTerminateEndTheApplicationCleanly)
{
    const auto display = XDisplayDriver::open();
    if (!display) {
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    }
    struct Case {
        int signal;
        const char* name;
        bool duringStartupBox;
    };
    for (const Case& c : {Case{SIGTERM, "SIGTERM", false}, Case{SIGINT, "SIGINT", false}, Case{SIGINT, "SIGINT", true}}) {
        SCOPED_TRACE(std::string(c.name) + (c.duringStartupBox ? " during a start-up box" : " with the window open"));
        FreshHome home("signal");
        if (c.duringStartupBox) {
            fsys::create_directories(home.crashFolder());
            const std::string reportName = "crash_20260312_081502_047_pid41873_0.txt";
            std::ofstream(home.crashFolder() / reportName) << "Kestrivan crash report\nmessage=left by the test\n";
            std::ofstream(home.crashFolder() / "pending_crash_report.txt") << reportName << "\n";
        }
        QProcess process;
        startApplication(process, home, {});
        const QString shownTitle =
            c.duringStartupBox ? QStringLiteral("Previous Kestrivan Crash Detected") : kMainWindowTitle;
        ASSERT_TRUE(waitUntil([&] { return !display->windowsTitled(shownTitle, !c.duringStartupBox,
                                                                   process.processId()).empty(); },
                              kWindowTimeoutMs))
            << "never shown: " << shownTitle.toStdString();
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), c.signal), 0);
        expectExit(process, 0);
        const std::string log = readText(home.globalLog());
        EXPECT_NE(log.find(std::string("Received ") + c.name + ": closing Kestrivan."), std::string::npos) << log;
        EXPECT_EQ(log.find("X connection"), std::string::npos) << log;
        EXPECT_EQ(log.find("Fatal"), std::string::npos) << log;
        if (!c.duringStartupBox) {
            EXPECT_FALSE(fsys::exists(home.crashFolder() / "pending_crash_report.txt"));
        }
    }
}

} // namespace
} // namespace kestrivan::gui
