#include "project_service_edit_test_support.h"
#include "project_service_test_support.h"

#include "project/project_format/root_manifest_format.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_writer_lock.h"
#include "project/project_service/root_asset_refs.h"
#include "project/project_store/catalog_reads.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/recoverable_working_session.h"
#include "project/project_store/recovery_roots.h"
#include "project/project_store/saved_roots.h"
#include "project/project_store/session_markers.h"
#include "project/project_store/working_session_documents.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;

// A second process holding the project's writer lock until released.
class LockHolderChild {
public:
    explicit LockHolderChild(const sfs::path& filesDir)
    {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            std::error_code ec;
            auto lock = store::acquireProjectLock(filesDir, ec);
            const char status = lock ? 'L' : 'E';
            (void)!write(ready[1], &status, 1);
            char byte;
            while (read(release[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        releaseFd_ = release[1];
        char status = 0;
        if (read(ready[0], &status, 1) != 1 || status != 'L') {
            ADD_FAILURE() << "the child could not take the lock";
        }
        close(ready[0]);
    }
    ~LockHolderChild() { release(); }

    void release()
    {
        if (pid_ > 0) {
            close(releaseFd_);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
};

// Every file under `folder` with its content, sorted.
std::vector<std::string> treeSnapshot(const sfs::path& folder)
{
    std::vector<std::string> entries;
    for (const auto& entry : sfs::recursive_directory_iterator(folder)) {
        std::string item = entry.path().lexically_relative(folder).generic_string();
        if (entry.is_regular_file()) {
            item += "=" + readText(entry.path());
        }
        entries.push_back(item);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

class ProjectServiceOpenTest : public ServiceFixture {};

TEST_F(ProjectServiceOpenTest, CreateOpensWritableWithMarkerLockAndWorkingSession)
{
    ProjectService service(paths());
    std::vector<std::string> progress;
    service.setProgressCallback([&](std::string_view text) { progress.emplace_back(text); });
    std::error_code ec;
    ASSERT_TRUE(service.createProject(kvx(), "Site", ec)) << ec.message();
    EXPECT_EQ(ec, std::error_code());
    EXPECT_EQ(service.accessMode(), service::kAccessReadWrite);
    EXPECT_EQ(service.filesDir(), filesDir());
    EXPECT_EQ(service.root().generation, 1u);
    EXPECT_EQ(service.root().projectName, "Site");
    EXPECT_TRUE(std::regex_match(service.sessionId(), std::regex("[0-9a-f]{4}")));
    EXPECT_FALSE(service.isDirty());

    // The marker of the session is active and the writer lock is held.
    std::error_code markerError;
    const auto marker = store::loadSessionMarker(filesDir(), service.sessionId(), markerError);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, store::SessionMarkerState::Active);
    EXPECT_EQ(marker->baseSavedGeneration, 1u);
    EXPECT_EQ(store::probeProjectLock(filesDir()), store::ProjectLockState::Held);
    EXPECT_EQ(service.probeWriterLock(), 2);

    // The working session starts with working root 1 and its two documents.
    ASSERT_TRUE(service.workingSession());
    const auto& session = *service.workingSession();
    EXPECT_EQ(session.sessionDir.parent_path(), tempRoot() / domain::formatUuid(service.root().projectUuid));
    EXPECT_TRUE(std::regex_match(session.sessionId, std::regex("[0-9a-f]{8}")));
    EXPECT_TRUE(sfs::is_regular_file(session.sessionDir / "roots" / "working_root_000001.xml"));
    EXPECT_TRUE(sfs::is_directory(session.sessionDir / "assets"));
    EXPECT_TRUE(sfs::is_directory(session.sessionDir / "staging"));
    EXPECT_EQ(session.nextWorkingGeneration, 2u);
    const auto state = store::readWorkingRecoveryStateXml(readText(session.sessionDir / "recovery_state.xml"));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->latestWorkingRoot, "roots/working_root_000001.xml");
    EXPECT_EQ(state->state, "unresolved");
    const auto metadata = store::readWorkingSessionXml(readText(session.sessionDir / "session.xml"));
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->state, "active");
    EXPECT_EQ(metadata->latestWorkingGeneration, 1u);
    EXPECT_EQ(metadata->baseSavedGeneration, 1u);
    EXPECT_EQ(metadata->kvxPath, kvx().generic_string());

    const auto success = eventLines(filesDir(), "service.create_project.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "reason"), "");
    EXPECT_EQ(fieldValue(success[0], "session_id"), service.sessionId());
    EXPECT_EQ(eventLines(filesDir(), "service.create_project.start").size(), 1u);
    const auto lockSuccess = eventLines(filesDir(), "service.lock_session.success");
    ASSERT_EQ(lockSuccess.size(), 1u);
    EXPECT_EQ(fieldValue(lockSuccess[0], "has_recovery_offer"), "false");
    EXPECT_EQ(eventLines(filesDir(), "service.working_session.created").size(), 1u);
    EXPECT_TRUE(progress.empty()); // create reports no open steps
}

TEST_F(ProjectServiceOpenTest, OpenAfterCreateIsWritableAndReportsTheRoot)
{
    createClosedProject();
    ProjectService service(paths());
    std::vector<std::string> progress;
    service.setProgressCallback([&](std::string_view text) {
        progress.emplace_back(text);
        throw std::runtime_error("display gone"); // must not fail the open
    });
    std::error_code ec;
    ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
    EXPECT_EQ(service.accessMode(), service::kAccessReadWrite);
    EXPECT_EQ(progress, (std::vector<std::string>{"Resolve project location and acquire writer lock",
                                                  "Read and validate latest saved root",
                                                  "Initialize project access and recovery session"}));
    const auto success = eventLines(filesDir(), "service.open_project.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "access_mode"), "read_write");
    EXPECT_EQ(fieldValue(success[0], "explicit_read_only"), "false");
    EXPECT_EQ(fieldValue(success[0], "reason"), "");
    EXPECT_EQ(fieldValue(success[0], "generation"), "1");
    EXPECT_EQ(fieldValue(success[0], "asset_count"), "0");
    EXPECT_EQ(fieldValue(success[0], "error"), "Success");
}

TEST_F(ProjectServiceOpenTest, SecondProjectOnAnOpenServiceIsRefusedInTheFirstLog)
{
    createClosedProject("first");
    createClosedProject("second");
    const auto secondBefore = treeSnapshot(filesDir("second"));
    ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.openProject(kvx("first"), ec));
    EXPECT_FALSE(service.openProject(kvx("second"), ec));
    EXPECT_EQ(ec, std::errc::device_or_resource_busy);
    EXPECT_FALSE(service.createProject(kvx("third"), "Third", ec));
    EXPECT_EQ(ec, std::errc::device_or_resource_busy);
    EXPECT_FALSE(sfs::exists(filesDir("third")));
    const auto openFail = eventLines(filesDir("first"), "service.open_project.fail");
    ASSERT_EQ(openFail.size(), 1u);
    EXPECT_EQ(fieldValue(openFail[0], "reason"), "already_open");
    const auto createFail = eventLines(filesDir("first"), "service.create_project.fail");
    ASSERT_EQ(createFail.size(), 1u);
    EXPECT_EQ(fieldValue(createFail[0], "reason"), "already_open");
    EXPECT_EQ(treeSnapshot(filesDir("second")), secondBefore);
    EXPECT_EQ(service.filesDir(), filesDir("first"));
}

TEST_F(ProjectServiceOpenTest, CreateOverAnExistingFilesFolderFailsAtTheStore)
{
    sfs::create_directories(filesDir());
    const auto before = treeSnapshot(base());
    ProjectService service(paths());
    std::error_code ec;
    StderrFdCapture capture;
    EXPECT_FALSE(service.createProject(kvx(), "Site", ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    const auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("service.create_project.fail reason=store_create_project kvx_path=\"", 0), 0u)
        << lines.back();
    EXPECT_NE(lines.back().find(" planned_files_dir=\""), std::string::npos);
    EXPECT_EQ(service.accessMode(), service::kAccessClosed);
    EXPECT_FALSE(sfs::exists(kvx()));
    // Only the store's own refusal line lands in the existing folder's log.
    auto after = treeSnapshot(base());
    after.erase(std::remove_if(after.begin(), after.end(),
                               [](const std::string& item) { return item.rfind("projects/site.files/logs", 0) == 0; }),
                after.end());
    EXPECT_EQ(after, before);
}

TEST_F(ProjectServiceOpenTest, OpenFailuresHaveTheirCodesAndReports)
{
    struct Case {
        const char* name;
        bool explicitReadOnly;
        bool withTempRoot;
        void (*spoil)(ProjectServiceOpenTest&);
        std::errc code;
        const char* stderrPrefix; // first standard error line, or null for none
        const char* failReason;   // reason of a service.open_project.fail event, or null
    };
    const Case cases[] = {
        {"missing shortcut", false, true, [](ProjectServiceOpenTest& t) { sfs::remove(t.kvx()); },
         std::errc::no_such_file_or_directory, "service.open_project.fail reason=resolve_existing kvx_path=", nullptr},
        {"read-only without temp root", true, false, nullptr, std::errc::operation_not_supported, nullptr, nullptr},
        {"temp root inside the project", true, true,
         [](ProjectServiceOpenTest& t) {
             sfs::remove_all(t.base() / "app" / "temp");
             sfs::create_directory_symlink(t.filesDir() / "cache", t.base() / "app" / "temp");
         },
         std::errc::invalid_argument, nullptr, nullptr},
        {"no valid saved root", false, true,
         [](ProjectServiceOpenTest& t) {
             for (const auto& entry : sfs::directory_iterator(t.filesDir() / "roots" / "saved")) {
                 std::ofstream(entry.path(), std::ios::trunc) << "<broken";
             }
         },
         std::errc::no_such_file_or_directory, nullptr, "load_latest_root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code cleanup;
        sfs::remove_all(base() / "app", cleanup);
        sfs::remove_all(base() / "projects", cleanup);
        sfs::create_directories(base() / "projects");
        createClosedProject();
        sfs::create_directories(base() / "app");
        if (c.spoil != nullptr) {
            c.spoil(*this);
        }
        ProjectService service(paths(c.withTempRoot));
        std::error_code ec;
        StderrFdCapture capture;
        EXPECT_FALSE(service.openProject(kvx(), c.explicitReadOnly, ec));
        EXPECT_EQ(ec, c.code) << ec.message();
        EXPECT_EQ(service.accessMode(), service::kAccessClosed);
        const auto lines = capture.lines();
        if (c.stderrPrefix != nullptr) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(c.stderrPrefix, 0), 0u) << lines[0];
        } else if (c.failReason == nullptr) {
            EXPECT_TRUE(lines.empty());
        }
        const auto fails = eventLines(filesDir(), "service.open_project.fail");
        if (c.failReason != nullptr) {
            ASSERT_EQ(fails.size(), 1u);
            EXPECT_EQ(fieldValue(fails[0], "reason"), c.failReason);
            // The failed open released the writer lock.
            EXPECT_EQ(store::probeProjectLock(filesDir()), store::ProjectLockState::Free);
        } else {
            EXPECT_TRUE(fails.empty());
        }
    }
}

TEST_F(ProjectServiceOpenTest, LockHeldByAnotherProcessFallsBackToReadOnly)
{
    createClosedProject();
    LockHolderChild holder(filesDir());
    const auto before = treeSnapshot(filesDir());
    ProjectService service(paths());
    std::error_code ec;
    StderrFdCapture capture;
    ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
    const auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("service.lock_session.fail reason=project_lock_held files_dir=\"", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" error_code=11 "), std::string::npos) << lines[0];
    EXPECT_EQ(service.accessMode(), service::kAccessReadOnly);
    EXPECT_TRUE(std::regex_match(service.sessionId(), std::regex("readonly_[0-9a-f]{4}_[0-9a-f]{4}")));
    EXPECT_EQ(service.probeWriterLock(), 1);

    const auto diagnostics = service.eventLogFilesDir();
    EXPECT_EQ(diagnostics.parent_path(), tempRoot() / "read_only_diagnostics");
    EXPECT_EQ(diagnostics.filename().string().rfind("open_", 0), 0u);
    const auto success = eventLines(diagnostics, "service.open_project.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "access_mode"), "read_only");
    EXPECT_EQ(fieldValue(success[0], "explicit_read_only"), "false");
    EXPECT_EQ(fieldValue(success[0], "read_only_redirect"), "true");
    EXPECT_EQ(eventLines(diagnostics, "service.open_project.read_only").size(), 1u);
    ASSERT_TRUE(service.workingSession());
    EXPECT_EQ(treeSnapshot(filesDir()), before);

    holder.release();
    EXPECT_EQ(service.probeWriterLock(), 0);
}

TEST_F(ProjectServiceOpenTest, LockHeldWithoutTempRootFails)
{
    createClosedProject();
    LockHolderChild holder(filesDir());
    ProjectService service(paths(false));
    std::error_code ec;
    StderrFdCapture capture;
    EXPECT_FALSE(service.openProject(kvx(), ec));
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("service.lock_session.fail reason=project_lock_held ", 0), 0u);
    EXPECT_EQ(service.accessMode(), service::kAccessClosed);
}

TEST_F(ProjectServiceOpenTest, ExplicitReadOnlyWritesNothingIntoTheProject)
{
    createClosedProject();
    const auto before = treeSnapshot(filesDir());
    ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.openProjectReadOnly(kvx(), ec)) << ec.message();
    EXPECT_EQ(service.accessMode(), service::kAccessReadOnly);
    EXPECT_EQ(service.probeWriterLock(), 0);
    service.appendProcessingLog("read-only line");
    EXPECT_EQ(readText(service.eventLogFilesDir() / "logs" / "processing.log"), "read-only line\n");
    EXPECT_EQ(treeSnapshot(filesDir()), before);
    const auto success = eventLines(service.eventLogFilesDir(), "service.open_project.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "explicit_read_only"), "true");
}

TEST_F(ProjectServiceOpenTest, ReadOnlyUpgradeKeepsTheSessionWhenNothingChanged)
{
    createClosedProject();
    LockHolderChild holder(filesDir());
    ProjectService service(paths());
    std::error_code ec;
    {
        StderrFdCapture quiet;
        ASSERT_TRUE(service.openProject(kvx(), ec));
    }
    const auto diagnostics = service.eventLogFilesDir();
    const auto workingDir = service.workingSession()->sessionDir;
    EXPECT_FALSE(service.readOnlyUpgrade(ec)); // still held elsewhere
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
    EXPECT_EQ(service.accessMode(), service::kAccessReadOnly);
    holder.release();

    ASSERT_TRUE(service.readOnlyUpgrade(ec)) << ec.message();
    EXPECT_EQ(service.accessMode(), service::kAccessReadWrite);
    EXPECT_TRUE(std::regex_match(service.sessionId(), std::regex("[0-9a-f]{4}")));
    EXPECT_EQ(service.eventLogFilesDir(), filesDir());
    ASSERT_TRUE(service.workingSession());
    EXPECT_EQ(service.workingSession()->sessionDir, workingDir);
    EXPECT_EQ(store::probeProjectLock(filesDir()), store::ProjectLockState::Held);
    const auto success = eventLines(filesDir(), "service.read_only_upgrade.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "working_session_preserved"), "true");
    std::error_code markerError;
    EXPECT_TRUE(store::loadSessionMarker(filesDir(), service.sessionId(), markerError));
    // The redirect is gone: the project's own log receives the events now,
    // none of them marked as redirected.
    EXPECT_EQ(fieldValue(success[0], "read_only_redirect"), std::nullopt);
    EXPECT_TRUE(eventLines(diagnostics, "service.read_only_upgrade.success").empty());
}

TEST_F(ProjectServiceOpenTest, ReadOnlyUpgradeRefusesAChangedSavedRoot)
{
    createClosedProject();
    ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.openProjectReadOnly(kvx(), ec));
    // Another writer saves the next generation meanwhile.
    auto root = service.root();
    root.projectName = "Renamed elsewhere";
    std::error_code saveError;
    ASSERT_EQ(store::writeSavedRoot(store::ProjectRootStore(filesDir()), root, saveError), 2u);

    EXPECT_FALSE(service.readOnlyUpgrade(ec));
    EXPECT_EQ(ec, std::errc::state_not_recoverable);
    EXPECT_EQ(service.accessMode(), service::kAccessReadOnly);
    EXPECT_EQ(store::probeProjectLock(filesDir()), store::ProjectLockState::Free);
    const auto fail = eventLines(service.eventLogFilesDir(), "service.read_only_upgrade.fail");
    ASSERT_EQ(fail.size(), 1u);
    EXPECT_EQ(fieldValue(fail[0], "reason"), "source_saved_root_changed");
    EXPECT_EQ(fieldValue(fail[0], "fallback"), "save_as");
    EXPECT_EQ(fieldValue(fail[0], "opened_generation"), "1");
    EXPECT_EQ(fieldValue(fail[0], "latest_generation"), "2");

    ProjectService writable(paths());
    EXPECT_FALSE(writable.readOnlyUpgrade(ec)); // not read-only
    EXPECT_EQ(ec, std::errc::invalid_argument);
}

TEST_F(ProjectServiceOpenTest, WithoutTempRootNoWorkingSessionIsStarted)
{
    ProjectService service(paths(false));
    std::error_code ec;
    ASSERT_TRUE(service.createProject(kvx(), "Site", ec));
    EXPECT_FALSE(service.workingSession());
    EXPECT_TRUE(eventLines(filesDir(), "service.working_session.created").empty());
    EXPECT_TRUE(eventLines(filesDir(), "service.working_root.written").empty());
    service.writeWorkingRoot(nullptr);
    EXPECT_TRUE(service.updateSessionState(4));
    EXPECT_FALSE(sfs::exists(tempRoot()));
}

TEST_F(ProjectServiceOpenTest, SessionStartFailuresReleaseTheLock)
{
    struct Case {
        const char* name;
        bool create;          // createProject instead of openProject
        bool markerFails;     // the session marker cannot be written
        bool lockIsBlocked;   // "locks" is a file, so no lock can be taken
        const char* eventName;
        const char* reason;
        const char* stderrReason;
    };
    const Case cases[] = {
        {"open, marker", false, true, false, "service.open_project.fail", "initialize_session", nullptr},
        {"create, marker", true, true, false, "service.create_project.fail", "acquire_lock_or_session", nullptr},
        {"open, lock", false, false, true, nullptr, nullptr, "project_lock_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code cleanup;
        sfs::remove_all(base() / "projects", cleanup);
        sfs::create_directories(base() / "projects");
        if (!c.create) {
            createClosedProject();
        }
        if (c.lockIsBlocked) {
            sfs::remove_all(filesDir() / "locks");
            std::ofstream(filesDir() / "locks") << "not a folder";
        }
        if (c.markerFails) {
            fs::setThreadDurableWriteFaultInjector([](std::string_view step, const sfs::path& path) {
                return step == "open" && path.filename().string().rfind("session_", 0) == 0 ? EIO : 0;
            });
        }
        ProjectService service(paths());
        std::error_code ec;
        StderrFdCapture capture;
        const bool opened = c.create ? service.createProject(kvx(), "Site", ec) : service.openProject(kvx(), ec);
        fs::setThreadDurableWriteFaultInjector({});
        EXPECT_FALSE(opened);
        EXPECT_TRUE(ec);
        EXPECT_EQ(service.accessMode(), service::kAccessClosed);
        if (!c.lockIsBlocked) {
            EXPECT_EQ(store::probeProjectLock(filesDir()), store::ProjectLockState::Free);
        }
        if (c.markerFails) {
            const auto lockFails = eventLines(filesDir(), "service.lock_session.fail");
            ASSERT_EQ(lockFails.size(), 1u);
            EXPECT_EQ(fieldValue(lockFails[0], "reason"), "write_session_marker");
            EXPECT_EQ(fieldValue(lockFails[0], "error"), ec.message());
        }
        if (c.eventName != nullptr) {
            const auto fails = eventLines(filesDir(), c.eventName);
            ASSERT_EQ(fails.size(), 1u);
            EXPECT_EQ(fieldValue(fails[0], "reason"), c.reason);
        }
        if (c.stderrReason != nullptr) {
            const auto lines = capture.lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(std::string("service.lock_session.fail reason=") + c.stderrReason + " ", 0), 0u)
                << lines[0];
        }
    }

    // Taking a session without the lock is refused without an event.
    ProjectService service(paths());
    std::error_code ec;
    EXPECT_FALSE(service.lockSession(ec));
    EXPECT_EQ(ec, std::errc::operation_not_permitted);
}

} // namespace

namespace {

// Runs `body` in a child that a blocking open cannot hang for ever; the
// child's exit code, or 1000 + the signal that ended it.
int runBounded(const std::function<void()>& body)
{
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        try {
            body();
        } catch (...) {
            _exit(99);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// A FIFO under the shortcut's name fails the open at once. A FIFO under the
// newest saved root's name: the project opens at the generation below, the
// caller learns which newer generation it did not get, and the next save
// goes above the FIFO.
TEST_F(ProjectServiceOpenTest, FifosUnderProjectNamesNeitherBlockNorHideGenerations)
{
    createClosedProject();
    {
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
        ASSERT_TRUE(service.saveProject(ec)) << ec.message();
        ASSERT_EQ(service.root().generation, 2u);
        service.closeProject(true);
    }
    const store::ProjectRootStore rootStore(filesDir());
    sfs::remove(store::savedRootPath(rootStore, 2));
    ASSERT_EQ(mkfifo(store::savedRootPath(rootStore, 2).c_str(), 0600), 0);
    const auto fifoShortcut = base() / "projects" / "fifo.kvx";
    ASSERT_EQ(mkfifo(fifoShortcut.c_str(), 0600), 0);

    const int ended = runBounded([&] {
        ProjectService service(paths());
        std::error_code ec;
        if (service.openProject(fifoShortcut, ec) || ec != std::errc::invalid_argument) {
            _exit(10);
        }
        if (!service.openProject(kvx(), ec) || service.root().generation != 1) {
            _exit(11);
        }
        const auto& skipped = service.skippedSavedRoots();
        if (skipped.size() != 1 || skipped[0].generation != 2 || skipped[0].reason != "not_regular_file") {
            _exit(12);
        }
        if (!service.saveProject(ec) || service.root().generation != 3) {
            _exit(13);
        }
        service.closeProject(true);
        _exit(0);
    });
    EXPECT_EQ(ended, 0);
    const auto warnings = eventLines(filesDir(), "service.open_project.newer_saved_roots_skipped");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(fieldValue(warnings[0], "newest_skipped_generation"), "2");
    EXPECT_EQ(fieldValue(warnings[0], "opened_generation"), "1");
}

// A current media catalogue whose bytes are not the ones the root records is
// refused wherever it is read, with the closure check's code and issue, so
// no later commit or save republishes it under a fresh digest.
TEST_F(ProjectServiceOpenTest, TamperedMediaCatalogueIsRefusedAndNeverRepublished)
{
    {
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.createProject(kvx(), "Site", ec)) << ec.message();
        std::vector<domain::VideoRecord> none;
        ASSERT_TRUE(service.addMediaBatch({photo("/p/a.jpg")}, none, ec)) << ec.message();
        ASSERT_TRUE(service.saveProject(ec)) << ec.message();
        service.closeProject(true);
    }
    struct Case {
        const char* name;
        std::function<void(std::string&)> spoil;
        const char* issue;
    };
    const std::vector<Case> cases = {
        {"same size, other bytes",
         [](std::string& text) { text[text.find("/p/a.jpg") + 3] = 'X'; }, "file_sha256_mismatch"},
        {"other size", [](std::string& text) { text.insert(text.find("/p/a.jpg") + 3, "b"); },
         "file_size_mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
        const auto* ref = service::findAssetRefById(service.root(), "media.catalog.current");
        ASSERT_NE(ref, nullptr);
        const auto catalogPath = filesDir() / ref->path;
        const std::string original = readText(catalogPath);
        std::string text = original;
        c.spoil(text);
        sfs::permissions(catalogPath, sfs::perms::owner_write, sfs::perm_options::add);
        std::ofstream(catalogPath, std::ios::binary | std::ios::trunc) << text;

        EXPECT_TRUE(service.loadMediaCatalog(ec).catalog.images.empty());
        EXPECT_EQ(ec, std::errc::invalid_argument);
        const auto loadFail = eventLines(filesDir(), "service.load_media_catalog.fail");
        ASSERT_FALSE(loadFail.empty());
        EXPECT_EQ(fieldValue(loadFail.back(), "issue_code"), c.issue) << loadFail.back();

        std::vector<domain::VideoRecord> none;
        EXPECT_FALSE(service.addMediaBatch({photo("/p/b.jpg")}, none, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
        const auto verifyFail = eventLines(filesDir(), "asset.media_catalog.verify.fail");
        ASSERT_FALSE(verifyFail.empty());
        EXPECT_EQ(fieldValue(verifyFail.back(), "issue_code"), c.issue);
        EXPECT_EQ(service::findAssetRefById(service.root(), "media.catalog.current")->sha256, ref->sha256);

        std::ofstream(catalogPath, std::ios::binary | std::ios::trunc) << original;
        EXPECT_EQ(service.loadMediaCatalog(ec).catalog.images.size(), 1u) << ec.message();
        service.closeProject(true);
    }
}

// Leftovers of killed sessions go at the next writable open; a recoverable
// session's staging folder, every file a root names, and names that are no
// leftovers stay, and the session is still offered for recovery.
TEST_F(ProjectServiceOpenTest, OpenRemovesOrphanedLeftoversButKeepsWhatIsOwned)
{
    createClosedProject();
    std::string crashed;
    {
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
        std::vector<domain::VideoRecord> none;
        ASSERT_TRUE(service.addMediaBatch({photo("/p/a.jpg")}, none, ec)) << ec.message();
        crashed = service.sessionId();
        // Gone without closing, as a killed process: its work stays
        // recoverable.
    }
    const auto files = filesDir();
    const auto plant = [](const sfs::path& path, const std::string& bytes) {
        sfs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    };
    // A file under a leftover's name that a (recovery) root refers to.
    plant(files / "assets" / "c" / "kept_tmp.xml.tmp", "named by a root");
    std::error_code ec;
    const store::ProjectRootStore rootStore(files);
    auto naming = *store::loadLatestSavedRoot(rootStore, ec);
    domain::AssetRef named;
    named.id = "camera.catalog.current";
    named.kind = "camera-catalog";
    named.path = "assets/c/kept_tmp.xml.tmp";
    named.sizeBytes = 15;
    named.sha256 = std::string(64, '0');
    naming.assets.push_back(named);
    ASSERT_NE(store::writeRecoveryRoot(files, naming, "cafe", ec), 0u) << ec.message();

    const std::vector<sfs::path> orphans = {
        files / "assets" / "c" / "cam_0001_tmp.xml.tmp",
        files / "roots" / "saved" / "root_0000000000000002_tmp.xml.tmp",
        files / "assets" / "t" / ("." + std::string(64, 'a') + ".tmp"),
        files / "assets" / "f" / ".p_123_4",
        files / "staging" / "s_beef_1",
    };
    for (const auto& orphan : orphans) {
        plant(orphan.extension() == ".tmp" ? orphan : orphan / "0", std::string(1000, 'x'));
    }
    const std::vector<sfs::path> kept = {
        files / "staging" / ("s_" + crashed + "_1") / "0",
        files / "staging" / "other" / "0",
        files / "assets" / "c" / "notes.tmp",
        files / "assets" / "c" / "kept_tmp.xml.tmp",
    };
    for (const auto& path : kept) {
        if (!sfs::exists(path)) {
            plant(path, "stays");
        }
    }

    ProjectService service(paths());
    ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
    for (const auto& orphan : orphans) {
        EXPECT_FALSE(sfs::exists(sfs::symlink_status(orphan))) << orphan;
    }
    for (const auto& path : kept) {
        EXPECT_TRUE(sfs::exists(path)) << path;
    }
    const auto removed = eventLines(files, "service.open_project.leftovers_removed");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(fieldValue(removed[0], "removed_files"), "3");
    EXPECT_EQ(fieldValue(removed[0], "removed_folders"), "2");
    EXPECT_EQ(fieldValue(removed[0], "removed_bytes"), "5000");
    EXPECT_EQ(fieldValue(removed[0], "kept_recoverable_folders"), "1");
    EXPECT_EQ(fieldValue(removed[0], "kept_referenced"), "1");

    const auto offer = service.recoveryOffer(ec);
    ASSERT_TRUE(offer.found);
    EXPECT_EQ(offer.sessionId, crashed);
    const auto working = service.workingRecoveryOffer();
    ASSERT_TRUE(working.found);
    EXPECT_TRUE(working.allAssetsAvailable);
    ASSERT_TRUE(service.openRecoveredWorkingSession(working, ec)) << ec.message();
    EXPECT_EQ(service.loadMediaCatalog(ec).catalog.images.size(), 1u) << ec.message();
}

// The clean-up never reaches out of the project: a staging folder that is a
// link to another place is not listed, so what lies there under a leftover's
// name stays.
TEST_F(ProjectServiceOpenTest, LeftoverCleanupDoesNotFollowALinkedStagingFolder)
{
    createClosedProject();
    const auto files = filesDir();
    const sfs::path outside = files.parent_path() / "outside_staging";
    sfs::create_directories(outside / "s_beef_1");
    std::ofstream(outside / "s_beef_1" / "0", std::ios::binary) << "not ours";
    sfs::remove_all(files / "staging");
    sfs::create_directory_symlink(outside, files / "staging");
    // A leftover behind a linked assets sub-folder stays as well.
    sfs::create_directories(files.parent_path() / "outside_assets");
    std::ofstream(files.parent_path() / "outside_assets" / "cam_0001_tmp.xml.tmp") << "not ours";
    sfs::remove_all(files / "assets" / "t");
    sfs::create_directory_symlink(files.parent_path() / "outside_assets", files / "assets" / "t");

    ProjectService service(paths());
    std::error_code ec;
    service.openProject(kvx(), ec);
    EXPECT_TRUE(sfs::exists(outside / "s_beef_1" / "0"));
    EXPECT_TRUE(sfs::exists(files.parent_path() / "outside_assets" / "cam_0001_tmp.xml.tmp"));
    service.closeProject(true);
}

} // namespace

namespace {

// A temporary root that cannot take a working session (a full temporary disk
// fails the same way) costs the working session, not the open.
TEST_F(ProjectServiceOpenTest, WorkingSessionThatCannotBeCreatedLeavesTheOpenWritable)
{
    createClosedProject();
    sfs::remove_all(tempRoot());
    sfs::create_directories(tempRoot().parent_path());
    std::ofstream(tempRoot()) << "a file where the temporary root belongs";
    ProjectService service(paths());
    std::error_code ec;
    bool opened = false;
    EXPECT_NO_THROW(opened = service.openProject(kvx(), ec));
    ASSERT_TRUE(opened) << ec.message();
    EXPECT_EQ(service.accessMode(), service::kAccessReadWrite);
    EXPECT_FALSE(service.workingSession().has_value());
    EXPECT_EQ(eventLines(filesDir(), "service.working_session.create_fail").size(), 1u);
    service.closeProject(true);
}

} // namespace
