#include "project_service_test_support.h"

#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_writer_lock.h"
#include "project/project_store/recovery_state.h"
#include "project/project_store/session_markers.h"
#include "project/project_store/working_session_documents.h"

#include <regex>
#include <thread>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;

class ProjectServiceCloseTest : public ServiceFixture {};

TEST_F(ProjectServiceCloseTest, CloseWithoutDiscardKeepsTheRecoveryDataAndReleasesTheLock)
{
    ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.createProject(kvx(), "Site", ec));
    auto next = service.root();
    next.projectName = "changed";
    ASSERT_TRUE(service.commitMutation(next, "rename", "project_name", ec, nullptr));
    const auto id = service.sessionId();
    const auto sessionDir = service.workingSession()->sessionDir;
    service.closeProject(false);

    EXPECT_EQ(service.accessMode(), service::kAccessClosed);
    EXPECT_TRUE(service.filesDir().empty());
    EXPECT_TRUE(service.sessionId().empty());
    EXPECT_FALSE(service.workingSession());
    EXPECT_FALSE(service.isDirty());
    EXPECT_EQ(service.root().generation, 0u);
    EXPECT_EQ(store::probeProjectLock(filesDir()), store::ProjectLockState::Free);

    std::error_code markerError;
    const auto marker = store::loadSessionMarker(filesDir(), id, markerError);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, store::SessionMarkerState::Closed);
    std::error_code stateError;
    const auto state = store::loadRecoveryState(filesDir(), id, stateError);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, format::RecoveryResolution::Unresolved);
    const auto metadata = store::readWorkingSessionXml(readText(sessionDir / "session.xml"));
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->state, "closed");
    EXPECT_TRUE(sfs::is_regular_file(sessionDir / "roots" / "working_root_000002.xml"));

    EXPECT_EQ(eventLines(filesDir(), "service.close_project.session_closed").size(), 1u);
    EXPECT_TRUE(eventLines(filesDir(), "service.close_project.recovery_discarded").empty());
    const auto success = eventLines(filesDir(), "service.close_project.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "session_id"), id);
    EXPECT_EQ(fieldValue(success[0], "read_only"), "false");
}

TEST_F(ProjectServiceCloseTest, DiscardMarksTheSessionsRecoveryStateOnlyAfterAChange)
{
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "after a change" : "before any change");
        std::error_code cleanup;
        sfs::remove_all(base() / "projects", cleanup);
        sfs::create_directories(base() / "projects");
        ProjectService service(paths(false));
        std::error_code ec;
        ASSERT_TRUE(service.createProject(kvx(), "Site", ec));
        if (changed) {
            auto next = service.root();
            ASSERT_TRUE(service.commitMutation(next, "touch", "project_name", ec, nullptr));
        }
        const auto id = service.sessionId();
        service.closeProject(true);
        const auto discarded = eventLines(filesDir(), "service.close_project.recovery_discarded");
        std::error_code stateError;
        const auto state = store::loadRecoveryState(filesDir(), id, stateError);
        if (changed) {
            ASSERT_EQ(discarded.size(), 1u);
            EXPECT_EQ(fieldValue(discarded[0], "session_id"), id);
            ASSERT_TRUE(state);
            EXPECT_EQ(state->state, format::RecoveryResolution::Discarded);
        } else {
            EXPECT_TRUE(discarded.empty());
            EXPECT_FALSE(state);
        }
    }
}

TEST_F(ProjectServiceCloseTest, ReadOnlyCloseLogsEverythingIntoTheDiagnosticsFolder)
{
    createClosedProject();
    const auto projectLogBefore = readText(filesDir() / "logs" / "project.log");
    ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.openProjectReadOnly(kvx(), ec));
    const auto diagnostics = service.eventLogFilesDir();
    auto next = service.root();
    ASSERT_TRUE(service.commitMutation(next, "touch", "project_name", ec, nullptr));
    service.closeProject(true);

    EXPECT_EQ(readText(filesDir() / "logs" / "project.log"), projectLogBefore);
    EXPECT_TRUE(eventLines(diagnostics, "service.close_project.session_closed").empty());
    EXPECT_EQ(eventLines(diagnostics, "service.close_project.recovery_discarded").size(), 1u);
    const auto success = eventLines(diagnostics, "service.close_project.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "read_only"), "true");
    EXPECT_EQ(fieldValue(success[0], "event_log_files_dir"), store::formatEventPathField(diagnostics));
    EXPECT_EQ(fieldValue(success[0], "read_only_redirect"), "true");

    // The redirect is released: later events of the files folder go home.
    store::logProjectEvent(filesDir(), "info", "test.after_close");
    EXPECT_EQ(eventLines(filesDir(), "test.after_close").size(), 1u);
}

TEST_F(ProjectServiceCloseTest, ClosingAClosedServiceOnlyReportsToStandardError)
{
    ProjectService service(paths());
    StderrFdCapture capture;
    service.closeProject(false);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("event=\"service.close_project.start\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("event=\"service.close_project.success\""), std::string::npos) << lines[1];
    EXPECT_FALSE(sfs::exists(tempRoot()));
}

TEST_F(ProjectServiceCloseTest, DestructionReleasesLockAndRedirectButLeavesTheMarkerOpen)
{
    createClosedProject();
    std::string id;
    {
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.openProject(kvx(), ec));
        id = service.sessionId();
    }
    EXPECT_EQ(store::probeProjectLock(filesDir()), store::ProjectLockState::Free);
    std::error_code markerError;
    const auto marker = store::loadSessionMarker(filesDir(), id, markerError);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, store::SessionMarkerState::Active);

    sfs::path diagnostics;
    {
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.openProjectReadOnly(kvx(), ec));
        diagnostics = service.eventLogFilesDir();
    }
    store::logProjectEvent(filesDir(), "info", "test.after_destruction");
    EXPECT_EQ(eventLines(filesDir(), "test.after_destruction").size(), 1u);
    EXPECT_TRUE(eventLines(diagnostics, "test.after_destruction").empty());
}

TEST_F(ProjectServiceCloseTest, ProcessingLogAppendsWholeLines)
{
    ProjectService service(paths());
    EXPECT_TRUE(service.processingLogPath().empty());
    service.appendProcessingLog("nowhere"); // closed: nothing written
    std::error_code ec;
    ASSERT_TRUE(service.createProject(kvx(), "Site", ec));
    const auto logPath = service.processingLogPath();
    EXPECT_EQ(logPath, filesDir() / "logs" / "processing.log");
    sfs::remove_all(filesDir() / "logs"); // a missing folder is created again
    service.appendProcessingLog("abc");
    service.appendProcessingLog("def\n");
    service.appendProcessingLog("");
    EXPECT_EQ(readText(logPath), "abc\ndef\n");

    EXPECT_EQ(service::appendProcessingLogLine(logPath, ""), std::errc::invalid_argument);
    EXPECT_EQ(service::appendProcessingLogLine({}, "x"), std::errc::invalid_argument);
    EXPECT_EQ(readText(logPath), "abc\ndef\n");
    const auto blocked = base() / "file";
    std::ofstream(blocked) << "x";
    EXPECT_EQ(service::appendProcessingLogLine(blocked / "logs" / "processing.log", "x"), std::errc::not_a_directory);

    // Concurrent entries land whole.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                service::appendProcessingLogLine(logPath, std::string(100, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    const auto lines = splitLines(readText(logPath));
    ASSERT_EQ(lines.size(), 202u);
    for (std::size_t i = 2; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], std::string(100, lines[i][0]));
    }
}

TEST_F(ProjectServiceCloseTest, SwapKeepsOrMovesThePerObjectSettings)
{
    ProjectService open(paths());
    std::error_code ec;
    ASSERT_TRUE(open.createProject(kvx(), "Site", ec));
    open.setFileOperationFailureHandler([](const fs::FileIoFailure&) { return true; }, 7);
    ProjectService fresh(paths());

    fresh.swapProjectState(open);
    EXPECT_EQ(fresh.accessMode(), service::kAccessReadWrite);
    EXPECT_EQ(open.accessMode(), service::kAccessClosed);
    EXPECT_EQ(open.fileOperationRetryLimit(), 7);
    EXPECT_FALSE(fresh.fileOperationFailureHandler());

    fresh.swap(open);
    EXPECT_EQ(open.accessMode(), service::kAccessReadWrite);
    EXPECT_EQ(fresh.fileOperationRetryLimit(), 7);
    EXPECT_TRUE(fresh.fileOperationFailureHandler());
    EXPECT_EQ(open.fileOperationRetryLimit(), 3);
    open.closeProject(false);
}

TEST_F(ProjectServiceCloseTest, SnapshotFollowsTheOpenProject)
{
    ProjectService service(paths());
    EXPECT_FALSE(service.captureReadSnapshot());
    std::error_code ec;
    ASSERT_TRUE(service.createProject(kvx(), "Site", ec));
    const auto snapshot = service.captureReadSnapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->root, service.root());
    EXPECT_EQ(snapshot->sessionId, service.sessionId());
    EXPECT_EQ(snapshot->eventLogFilesDir, filesDir());
    EXPECT_EQ(snapshot->readContext.tempSessionDir, service.workingSession()->sessionDir);
    service.closeProject(false);
    EXPECT_FALSE(service.captureReadSnapshot());
}

TEST(ProjectServiceFormattersTest, FormatValuesOfEvents)
{
    EXPECT_EQ(service::formatPathForLog("a//b/"), "a/b/");
    EXPECT_EQ(service::formatPathForLog("/"), "/");
    EXPECT_EQ(service::formatPathForLog("//x///y"), "/x/y");
    domain::AssetRef asset;
    asset.id = "x";
    asset.kind = "media-catalog";
    asset.path = "assets//i/f.xml";
    EXPECT_EQ(service::describeAssetRef(asset), "x:media-catalog:assets/i/f.xml");

    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(service::formatElapsedSeconds(now - std::chrono::milliseconds(1500)).substr(0, 4), "1.50");
    EXPECT_EQ(service::formatElapsedSeconds(now + std::chrono::hours(1)).find('.'),
              service::formatElapsedSeconds(now + std::chrono::hours(1)).size() - 7);
    EXPECT_TRUE(std::regex_match(service::utcNowIso8601(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_TRUE(std::regex_match(service::makeDoubleHexId(), std::regex("[0-9a-f]{4}_[0-9a-f]{4}")));
}

TEST(ProjectServiceFormattersTest, PathContainmentComparesComponents)
{
    TempFolder temp;
    const auto root = temp.path() / "project.files";
    sfs::create_directories(root / "cache");
    sfs::create_directory_symlink(root / "cache", temp.path() / "link");
    EXPECT_TRUE(service::isPathWithin(root, root));
    EXPECT_TRUE(service::isPathWithin(root / "cache" / "x", root));
    EXPECT_TRUE(service::isPathWithin(temp.path() / "link", root));
    EXPECT_TRUE(service::isPathWithin(root / ".." / "project.files" / "y", root / ""));
    EXPECT_FALSE(service::isPathWithin(temp.path() / "project.files2", root));
    EXPECT_FALSE(service::isPathWithin(temp.path(), root));
}

} // namespace
