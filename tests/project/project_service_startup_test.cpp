#include "project_service_test_support.h"

#include "project/project_fs/sha256.h"
#include "project/project_service/project_service.h"
#include "project/project_service/project_service_internal.h"
#include "project/project_fs/project_writer_lock.h"
#include "project/project_store/recoverable_working_session.h"
#include "project/project_store/working_recovery.h"
#include "project/project_store/working_session_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace sfs = std::filesystem;
using kestrivan::ApplicationPaths;
using kestrivan::service::ProjectService;
using kestrivan::service::ServiceError;
using kestrivan::store::WorkingRecoveryOffer;

// Captures what the service writes to standard error for the lifetime of the
// object (its start-up events go there while no project is open).
class StderrCapture {
public:
    StderrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
    ~StderrCapture() { std::cerr.rdbuf(previous_); }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

// Holds a project's writer lock in a child process until destroyed, as a
// second instance of the program would.
class LockHolder {
public:
    explicit LockHolder(const sfs::path& filesDir)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            std::error_code ec;
            const auto lock = kestrivan::store::acquireProjectLock(filesDir, ec);
            const char state = lock ? '1' : '0';
            if (write(ready[1], &state, 1) != 1) {
                _exit(1);
            }
            pause();
            _exit(0);
        }
        close(ready[1]);
        char state = '0';
        holding_ = pid_ > 0 && read(ready[0], &state, 1) == 1 && state == '1';
        close(ready[0]);
    }
    ~LockHolder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    bool holding_ = false;
};

// A recoverable-looking session on disk: files folder, ".kvx" file and a
// temporary session folder with its documents and one asset.
class StartupRecoveryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (sfs::temp_directory_path() / "kestrivan-service-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root_ = templ;
        sfs::create_directories(root_ / "project_files");
        sfs::create_directories(root_ / "temp" / "uuid" / "0001" / "roots");
        writeFile(root_ / "project.kvx", "<kvx/>");
        writeFile(root_ / "temp" / "uuid" / "0001" / "session.xml", "<session/>");
        writeFile(root_ / "temp" / "uuid" / "0001" / "recovery_state.xml", "<state/>");
        writeFile(root_ / "temp" / "uuid" / "0001" / "roots" / "working_root_000003.xml", "<root/>");

        offer_.projectUuid = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                              0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
        offer_.projectFilePath = root_ / "project.kvx";
        offer_.filesPath = root_ / "project_files";
        offer_.tempSessionPath = root_ / "temp" / "uuid" / "0001";
        offer_.sessionId = "0001";
        offer_.lastUpdatedUtc = "2024-05-01T10:00:00Z";
        offer_.workingGeneration = 3;
        offer_.allAssetsAvailable = true;
        snapshot_ = listTree();
    }

    void TearDown() override
    {
        std::error_code ec;
        sfs::remove_all(root_, ec);
    }

    static void writeFile(const sfs::path& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    // Every entry with its content, except the event log and the lock file of
    // the project's files folder, which the operations write by design.
    std::vector<std::string> listTree() const
    {
        std::vector<std::string> entries;
        for (const auto& entry : sfs::recursive_directory_iterator(root_)) {
            std::string item = entry.path().lexically_relative(root_).generic_string();
            if (item.rfind("project_files/logs", 0) == 0 || item.find("project.lock") != std::string::npos) {
                continue;
            }
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path(), std::ios::binary);
                item += "=" + std::string(std::istreambuf_iterator<char>(in), {});
            }
            entries.push_back(item);
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    ProjectService makeService() const
    {
        return ProjectService(ApplicationPaths{root_ / "temp", root_ / "recovery", root_ / "cache"});
    }

    // The lines of the offer's project event log whose event starts with `prefix`.
    std::vector<std::string> projectEvents(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const auto& line :
             kestrivan::service_test::splitLines(kestrivan::service_test::readText(offer_.filesPath / "logs" / "project.log"))) {
            if (line.find(" event=\"" + prefix) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    sfs::path root_;
    WorkingRecoveryOffer offer_;
    std::vector<std::string> snapshot_;
};

TEST(ServiceErrorTest, MessagesAreReasonsAndMatchGenericConditions)
{
    struct Case {
        ServiceError error;
        const char* message;
        std::errc condition;
    };
    const Case cases[] = {
        {ServiceError::InvalidOffer, "invalid_offer", std::errc::invalid_argument},
        {ServiceError::AlreadyOpen, "already_open", std::errc::device_or_resource_busy},
        {ServiceError::TempSessionNotFound, "temp_session_not_found", std::errc::no_such_file_or_directory},
        {ServiceError::MissingTempAssets, "missing_temp_assets", std::errc::io_error},
        {ServiceError::OpenProjectFailed, "open_project_failed", std::errc::io_error},
        {ServiceError::WorkingRootNotFound, "working_root_not_found", std::errc::io_error},
        {ServiceError::IntegrityIssuesFound, "integrity_issues_found", std::errc::io_error},
        {ServiceError::ProjectWriterLockUnavailable, "project_writer_lock_unavailable",
         std::errc::device_or_resource_busy},
        {ServiceError::DurableAuditWriteFailed, "durable_audit_write_failed", std::errc::io_error},
    };
    for (const auto& c : cases) {
        const std::error_code ec = c.error;
        EXPECT_EQ(ec.message(), c.message);
        EXPECT_TRUE(ec == c.condition) << c.message;
        EXPECT_EQ(ec.category().name(), std::string("kestrivan.service"));
    }
}

TEST(ProjectServiceTest, StartsWithoutHandlerAndRetryLimitThree)
{
    ProjectService service(ApplicationPaths{"/t", "/r/recovery", "/c/project-cache"});
    EXPECT_EQ(service.processingTempRoot(), sfs::path("/t"));
    EXPECT_EQ(service.recoveryRegistryRoot(), sfs::path("/r/recovery"));
    EXPECT_EQ(service.cacheRoot(), sfs::path("/c/project-cache"));
    EXPECT_FALSE(service.fileOperationFailureHandler());
    EXPECT_EQ(service.fileOperationRetryLimit(), 3);

    int calls = 0;
    service.setFileOperationFailureHandler([&](const kestrivan::fs::FileIoFailure&) { return ++calls > 0; }, 5);
    ASSERT_TRUE(service.fileOperationFailureHandler());
    EXPECT_TRUE(service.fileOperationFailureHandler()(kestrivan::fs::FileIoFailure{}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(service.fileOperationRetryLimit(), 5);
}

TEST_F(StartupRecoveryFixture, DiscardRefusesInvalidOffers)
{
    struct Case {
        const char* name;
        void (*spoil)(WorkingRecoveryOffer&);
    };
    const Case cases[] = {
        {"no session id", [](WorkingRecoveryOffer& o) { o.sessionId.clear(); }},
        {"no temp session", [](WorkingRecoveryOffer& o) { o.tempSessionPath.clear(); }},
        {"no files folder", [](WorkingRecoveryOffer& o) { o.filesPath.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = offer_;
        c.spoil(offer);
        auto service = makeService();
        std::error_code ec;
        const auto logged = projectEvents("service.startup_discard.").size();
        StderrCapture capture;
        EXPECT_FALSE(service.startupDiscard(offer, true, ec));
        EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("service.startup_discard.start ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind("service.startup_discard.fail ", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find("reason=\"invalid_offer\""), std::string::npos) << lines[1];
        EXPECT_EQ(listTree(), snapshot_);
        // The project's own event log has both, unless the offer names no
        // files folder.
        const auto events = projectEvents("service.startup_discard.");
        ASSERT_EQ(events.size(), logged + (offer.filesPath.empty() ? 0u : 2u));
        if (!offer.filesPath.empty()) {
            EXPECT_NE(events[logged].find("level=\"info\" event=\"service.startup_discard.start\""),
                      std::string::npos)
                << events[logged];
            EXPECT_NE(events[logged + 1].find("level=\"error\" event=\"service.startup_discard.fail\""),
                      std::string::npos)
                << events[logged + 1];
            EXPECT_EQ(kestrivan::service_test::fieldValue(events[logged + 1], "reason"), "invalid_offer");
            EXPECT_EQ(kestrivan::service_test::fieldValue(events[logged + 1], "error"), ec.message());
        }
    }
}

// Offers that a scan found for a project folder that is gone: the events stay
// on standard error and no folder is created for them.
TEST_F(StartupRecoveryFixture, EventsNeverCreateAMissingFilesFolder)
{
    offer_.filesPath = root_ / "gone" / "project_files";
    offer_.projectFilePath = root_ / "gone" / "project.kvx";
    auto service = makeService();
    std::error_code ec;
    StderrCapture capture;
    EXPECT_FALSE(service.startupRecover(offer_, ec));
    EXPECT_FALSE(sfs::exists(root_ / "gone"));
    EXPECT_EQ(listTree(), snapshot_);
    std::size_t events = 0;
    for (const auto& line : capture.lines()) {
        events += line.rfind("service.startup_recover.", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(events, 2u);
}

TEST_F(StartupRecoveryFixture, DiscardFailsWhileAnotherProcessHoldsTheWriterLockAndKeepsFiles)
{
    LockHolder holder(offer_.filesPath);
    ASSERT_TRUE(holder.holding());
    snapshot_ = listTree();
    auto service = makeService();
    std::error_code ec;
    StderrCapture capture;
    EXPECT_FALSE(service.startupDiscard(offer_, true, ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::device_or_resource_busy));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "service.startup_discard.start session_id=\"0001\" "
                        "project_uuid=\"01234567-89ab-cdef-fedc-ba9876543210\" temp_session_path=\"" +
                            offer_.tempSessionPath.generic_string() + "\" delete_temp_dir=\"true\"");
    EXPECT_NE(lines[1].find("reason=\"project_writer_lock_unavailable\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("elapsed_seconds=\""), std::string::npos);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("authorized"), std::string::npos);
        EXPECT_EQ(line.find("success"), std::string::npos);
        EXPECT_EQ(line.find("deleted"), std::string::npos);
    }
    EXPECT_EQ(listTree(), snapshot_);

    // The refusal is in the project's event log, with the fields in order.
    const auto events = projectEvents("service.startup_discard.");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find("event=\"service.startup_discard.start\""), std::string::npos) << events[0];
    EXPECT_NE(events[0].find(" session_id=\"0001\" project_uuid=\"01234567-89ab-cdef-fedc-ba9876543210\" "
                             "temp_session_path=\""),
              std::string::npos)
        << events[0];
    EXPECT_NE(events[1].find("level=\"error\" event=\"service.startup_discard.fail\""), std::string::npos)
        << events[1];
    EXPECT_NE(events[1].find(" session_id=\"0001\" reason=\"project_writer_lock_unavailable\" files_path=\"" +
                             offer_.filesPath.generic_string() + "\" error=\"" + ec.message() +
                             "\" elapsed_seconds=\""),
              std::string::npos)
        << events[1];
}

TEST_F(StartupRecoveryFixture, DiscardRefusesAFolderOutsideTheTemporaryRootBeforeWritingIntoIt)
{
    sfs::create_directories(root_ / "elsewhere" / "0001");
    writeFile(root_ / "elsewhere" / "0001" / "session.xml", "<session/>");
    snapshot_ = listTree();
    offer_.tempSessionPath = root_ / "elsewhere" / "0001";
    auto service = makeService();
    std::error_code ec;
    StderrCapture capture;
    EXPECT_FALSE(service.startupDiscard(offer_, true, ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::permission_denied)) << ec.message();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("reason=\"rejected_outside_containment\""), std::string::npos) << lines[1];
    EXPECT_EQ(listTree(), snapshot_);
    const auto events = projectEvents("service.startup_discard.fail");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(kestrivan::service_test::fieldValue(events[0], "reason"), "rejected_outside_containment");
}

TEST_F(StartupRecoveryFixture, RecoverFailsWithTheFirstFailingCheckAndKeepsFiles)
{
    // What opening the offer's project file (no project) reports.
    std::error_code openError;
    {
        auto service = makeService();
        StderrCapture quiet;
        EXPECT_FALSE(service.openProject(offer_.projectFilePath, openError));
    }
    ASSERT_TRUE(openError);
    snapshot_ = listTree();

    struct Case {
        const char* name;
        void (*spoil)(WorkingRecoveryOffer&);
        const char* reason;
        std::error_code expected;
        const char* extraField;  // the reason's extra event field, or null
    };
    const Case cases[] = {
        {"no project file", [](WorkingRecoveryOffer& o) { o.projectFilePath.clear(); }, "invalid_offer",
         std::make_error_code(std::errc::invalid_argument), nullptr},
        {"no temp session", [](WorkingRecoveryOffer& o) { o.tempSessionPath.clear(); }, "invalid_offer",
         std::make_error_code(std::errc::invalid_argument), nullptr},
        {"no session id", [](WorkingRecoveryOffer& o) { o.sessionId.clear(); }, "invalid_offer",
         std::make_error_code(std::errc::invalid_argument), nullptr},
        {"temp session gone",
         [](WorkingRecoveryOffer& o) {
             o.tempSessionPath /= "missing";
             o.allAssetsAvailable = false;  // the missing folder is reported first
         },
         "temp_session_not_found", std::make_error_code(std::errc::no_such_file_or_directory), "temp_session_path"},
        {"missing assets",
         [](WorkingRecoveryOffer& o) {
             o.allAssetsAvailable = false;
             o.missingCount = 2;
         },
         "missing_temp_assets", std::make_error_code(std::errc::io_error), "missing_count"},
        {"project file that is no project", [](WorkingRecoveryOffer&) {}, "open_project_failed", openError, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = offer_;
        c.spoil(offer);
        auto service = makeService();
        std::error_code ec;
        const auto logged = projectEvents("service.startup_recover.").size();
        StderrCapture capture;
        EXPECT_FALSE(service.startupRecover(offer, ec));
        EXPECT_EQ(ec, c.expected) << ec.message();
        // Only the operation's own events: an attempted open reports its own
        // failure too.
        std::vector<std::string> lines;
        for (const auto& line : capture.lines()) {
            if (line.rfind("service.startup_recover.", 0) == 0) {
                lines.push_back(line);
            }
        }
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("service.startup_recover.start session_id=", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind("service.startup_recover.fail ", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find("reason=\"" + std::string(c.reason) + "\""), std::string::npos) << lines[1];
        EXPECT_EQ(listTree(), snapshot_);

        // The same two events in the event log of the offer's files folder,
        // the failure with session_id, reason, its extra field, error and
        // elapsed_seconds in this order.
        const auto events = projectEvents("service.startup_recover.");
        ASSERT_EQ(events.size(), logged + 2);
        EXPECT_NE(events[logged].find("level=\"info\" event=\"service.startup_recover.start\""), std::string::npos)
            << events[logged];
        const std::string& failure = events[logged + 1];
        EXPECT_NE(failure.find("level=\"error\" event=\"service.startup_recover.fail\""), std::string::npos)
            << failure;
        std::vector<std::string> keys = kestrivan::service_test::fieldKeys(failure);
        keys.erase(keys.begin(), std::find(keys.begin(), keys.end(), "session_id"));
        std::vector<std::string> expectedKeys{"session_id", "reason"};
        if (c.extraField != nullptr) {
            expectedKeys.emplace_back(c.extraField);
        }
        expectedKeys.insert(expectedKeys.end(), {"error", "elapsed_seconds"});
        EXPECT_EQ(keys, expectedKeys) << failure;
        EXPECT_EQ(kestrivan::service_test::fieldValue(failure, "reason"), c.reason);
        EXPECT_EQ(kestrivan::service_test::fieldValue(failure, "error"), ec.message());
    }
}

TEST_F(StartupRecoveryFixture, EventValuesFromDiskCannotBreakTheLine)
{
    offer_.sessionId = "x\"\nservice.startup_recover.success forged=\"1";
    offer_.projectFilePath.clear();
    auto service = makeService();
    std::error_code ec;
    StderrCapture capture;
    EXPECT_FALSE(service.startupRecover(offer_, ec));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("session_id=\"x\\\"\\x0Aservice.startup_recover.success forged=\\\"1\""),
              std::string::npos)
        << lines[0];
}

// A session left by a writer that crashed after committing a root with one
// temporary asset, found again by the start-up discovery.
class CrashedSessionTest : public kestrivan::service_test::ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        auto service = std::make_unique<ProjectService>(paths());
        std::error_code ec;
        ASSERT_TRUE(service->createProject(kvx(), "Site", ec)) << ec.message();
        ASSERT_TRUE(service->workingSession());
        sessionDir_ = service->workingSession()->sessionDir;
        savedGeneration_ = service->root().generation;
        std::string bytes(200, '\x5a');
        bytes.replace(0, 8, std::string("QDKPTPK\0", 8));
        sfs::create_directories(sessionDir_ / "assets" / "features");
        std::ofstream(sessionDir_ / "assets" / "features" / "f1.qdkp", std::ios::binary) << bytes;

        auto root = service->root();
        root.projectName = "changed before the crash";
        kestrivan::domain::AssetRef asset;
        asset.id = "features.f1";
        asset.kind = "keypoint-pack";
        asset.path = "assets/features/f1.qdkp";
        asset.sizeBytes = bytes.size();
        asset.sha256 = kestrivan::fs::Sha256::hash(bytes.data(), bytes.size());
        asset.location = kestrivan::domain::AssetLocationKind::TempWorkingSession;
        root.assets.push_back(asset);
        ASSERT_TRUE(service->commitMutation(root, "add_features", "feature-set", ec, nullptr)) << ec.message();
        service.reset();  // no close: what a crash leaves

        const auto offers = discover();
        ASSERT_EQ(offers.size(), 1u);
        offer_ = offers.front();
        ASSERT_EQ(offer_.tempSessionPath, sessionDir_);
        ASSERT_TRUE(offer_.allAssetsAvailable);
    }

    std::vector<WorkingRecoveryOffer> discover() const
    {
        return kestrivan::store::discoverRecoverableWorkingSessions({tempRoot()});
    }

    // Every file under `folder` with its content, except the project's event
    // log and lock file, which the operations write by design.
    static std::vector<std::string> tree(const sfs::path& folder)
    {
        std::vector<std::string> entries;
        for (const auto& entry : sfs::recursive_directory_iterator(folder)) {
            const auto name = entry.path().lexically_relative(folder).generic_string();
            if (name.find("logs/project.log") != std::string::npos || name.find("project.lock") != std::string::npos) {
                continue;
            }
            entries.push_back(name + (entry.is_regular_file()
                                          ? "=" + kestrivan::service_test::readText(entry.path())
                                          : std::string()));
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    std::vector<std::string> eventNames(const std::string& prefix) const
    {
        std::vector<std::string> names;
        for (const auto& line :
             kestrivan::service_test::splitLines(kestrivan::service_test::readText(filesDir() / "logs" / "project.log"))) {
            const auto at = line.find(" event=\"" + prefix);
            if (at != std::string::npos) {
                const auto begin = at + 8;
                names.push_back(line.substr(begin, line.find('"', begin) - begin));
            }
        }
        return names;
    }

    sfs::path sessionDir_;
    std::uint64_t savedGeneration_ = 0;
    WorkingRecoveryOffer offer_;
};

TEST_F(CrashedSessionTest, RecoverOpensTheProjectWithTheCommittedStateUnsaved)
{
    ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.startupRecover(offer_, ec)) << ec.message();
    EXPECT_EQ(service.accessMode(), kestrivan::service::kAccessReadWrite);
    EXPECT_TRUE(service.isDirty());
    EXPECT_EQ(service.root().projectName, "changed before the crash");
    ASSERT_EQ(service.root().assets.size(), 1u);
    EXPECT_EQ(service.root().assets[0].id, "features.f1");
    ASSERT_TRUE(service.workingSession());
    EXPECT_EQ(service.workingSession()->sessionDir, sessionDir_);
    EXPECT_EQ(service.workingSession()->baseRoot.generation, savedGeneration_);
    EXPECT_TRUE(discover().empty()) << "the session is live again";
    // The only working session folder of the project is the recovered one.
    std::size_t sessionFolders = 0;
    for ([[maybe_unused]] const auto& entry : sfs::directory_iterator(sessionDir_.parent_path())) {
        ++sessionFolders;
    }
    EXPECT_EQ(sessionFolders, 1u);
    EXPECT_EQ(eventNames("service.startup_recover."),
              (std::vector<std::string>{"service.startup_recover.start", "service.startup_recover.success"}));

    // The recovered state is this session's own: it can be saved.
    ASSERT_TRUE(service.saveProject(ec)) << ec.message();
    EXPECT_FALSE(service.isDirty());
    service.closeProject(false);
    ProjectService reopened(paths());
    ASSERT_TRUE(reopened.openProject(kvx(), ec)) << ec.message();
    EXPECT_EQ(reopened.root().projectName, "changed before the crash");
    EXPECT_EQ(reopened.root().assets.size(), 1u);
}

TEST_F(CrashedSessionTest, FailedRecoverLeavesTheSessionAsFoundAndNoProjectOpen)
{
    struct Case {
        const char* name;
        void (*spoil)(WorkingRecoveryOffer&, const sfs::path& sessionDir);
        std::error_code expected;
        // The reason of the failure; null for the failure of the resumption
        // itself, which has none.
        const char* reason;
    };
    // In this order: the later cases damage the session for good.
    const Case cases[] = {
        {"offer lists integrity issues",
         [](WorkingRecoveryOffer& o, const sfs::path&) { o.integrityIssues.resize(2); },
         std::make_error_code(std::errc::io_error), "integrity_issues_found"},
        {"asset damaged after discovery",
         [](WorkingRecoveryOffer&, const sfs::path& dir) {
             std::ofstream(dir / "assets" / "features" / "f1.qdkp", std::ios::binary | std::ios::app) << "x";
         },
         std::make_error_code(std::errc::io_error), nullptr},
        {"offer names another project",
         [](WorkingRecoveryOffer& o, const sfs::path&) { o.projectUuid[0] ^= 0xff; },
         std::make_error_code(std::errc::invalid_argument), "invalid_offer"},
        {"no usable working root left",
         [](WorkingRecoveryOffer&, const sfs::path& dir) {
             for (const auto& entry : sfs::directory_iterator(dir / "roots")) {
                 std::ofstream(entry.path(), std::ios::trunc) << "damaged";
             }
         },
         std::make_error_code(std::errc::io_error), "working_root_not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = offer_;
        c.spoil(offer, sessionDir_);
        const auto before = tree(sessionDir_);
        const auto eventsBefore = eventNames("service.startup_recover.");
        ProjectService service(paths());
        std::error_code ec;
        EXPECT_FALSE(service.startupRecover(offer, ec));
        EXPECT_EQ(ec, c.expected) << ec.message();
        EXPECT_EQ(service.accessMode(), kestrivan::service::kAccessClosed);
        EXPECT_EQ(tree(sessionDir_), before);
        EXPECT_EQ(kestrivan::store::probeProjectLock(filesDir()), kestrivan::store::ProjectLockState::Free);
        auto expectedEvents = eventsBefore;
        expectedEvents.push_back("service.startup_recover.start");
        expectedEvents.push_back("service.startup_recover.fail");
        EXPECT_EQ(eventNames("service.startup_recover."), expectedEvents);
        const auto fails = kestrivan::service_test::eventLines(filesDir(), "service.startup_recover.fail");
        ASSERT_FALSE(fails.empty());
        EXPECT_EQ(kestrivan::service_test::fieldValue(fails.back(), "reason"),
                  c.reason != nullptr ? std::optional<std::string>(c.reason) : std::nullopt);
        EXPECT_EQ(kestrivan::service_test::fieldValue(fails.back(), "error"), ec.message());
    }
}

TEST_F(CrashedSessionTest, DiscardWritesTheAuditAndThenRemovesOnlyTheSessionFolder)
{
    for (const bool deleteFolder : {false, true}) {
        SCOPED_TRACE(deleteFolder ? "delete" : "keep");
        const auto projectBefore = tree(base() / "projects");
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.startupDiscard(offer_, deleteFolder, ec)) << ec.message();
        EXPECT_EQ(tree(base() / "projects"), projectBefore);
        EXPECT_EQ(service.accessMode(), kestrivan::service::kAccessClosed);
        EXPECT_EQ(kestrivan::store::probeProjectLock(filesDir()), kestrivan::store::ProjectLockState::Free);
        if (!deleteFolder) {
            const auto metadata = kestrivan::store::readWorkingSessionXml(
                kestrivan::service_test::readText(sessionDir_ / "session.xml"));
            ASSERT_TRUE(metadata);
            EXPECT_EQ(metadata->state, "discarded");
            EXPECT_EQ(metadata->sessionId, offer_.sessionId);
            EXPECT_EQ(metadata->latestWorkingGeneration, offer_.workingGeneration);
            const auto state = kestrivan::store::readWorkingRecoveryStateXml(
                kestrivan::service_test::readText(sessionDir_ / "recovery_state.xml"));
            ASSERT_TRUE(state);
            EXPECT_EQ(state->state, "discarded");
            EXPECT_TRUE(sfs::exists(sessionDir_ / "assets" / "features" / "f1.qdkp"));
            EXPECT_TRUE(discover().empty()) << "a discarded session is not offered again";
            EXPECT_EQ(eventNames("service.startup_discard."),
                      (std::vector<std::string>{"service.startup_discard.start", "service.startup_discard.authorized",
                                                "service.startup_discard.success"}));
        } else {
            EXPECT_FALSE(sfs::exists(sessionDir_));
            const auto events = eventNames("service.startup_discard.");
            ASSERT_EQ(events.size(), 7u);
            EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()),
                      (std::vector<std::string>{"service.startup_discard.start", "service.startup_discard.authorized",
                                                "service.startup_discard.deleted",
                                                "service.startup_discard.success"}));
        }
    }
}

TEST_F(CrashedSessionTest, DiscardUnderAnotherWriterTouchesNothing)
{
    LockHolder holder(filesDir());
    ASSERT_TRUE(holder.holding());
    const auto before = tree(base());
    ProjectService service(paths());
    std::error_code ec;
    EXPECT_FALSE(service.startupDiscard(offer_, true, ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::device_or_resource_busy));
    EXPECT_EQ(tree(base()), before);
    EXPECT_EQ(eventNames("service.startup_discard."),
              (std::vector<std::string>{"service.startup_discard.start", "service.startup_discard.fail"}));
}

TEST_F(CrashedSessionTest, DiscardOfAFolderAlreadyGoneSucceedsWithoutAuditOrDeletion)
{
    sfs::remove_all(sessionDir_);
    ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.startupDiscard(offer_, true, ec)) << ec.message();
    EXPECT_FALSE(sfs::exists(sessionDir_));
    EXPECT_EQ(eventNames("service.startup_discard."),
              (std::vector<std::string>{"service.startup_discard.start", "service.startup_discard.authorized",
                                        "service.startup_discard.success"}));
}

TEST_F(CrashedSessionTest, OpenProjectOffersTheLeftSessionOnlyWhenOpenWithATemporaryRoot)
{
    {
        ProjectService closed(paths());
        EXPECT_FALSE(closed.workingRecoveryOffer().found);
    }
    {
        ProjectService noTempRoot(paths(false));
        std::error_code ec;
        ASSERT_TRUE(noTempRoot.openProject(kvx(), ec)) << ec.message();
        EXPECT_FALSE(noTempRoot.workingRecoveryOffer().found);
        noTempRoot.closeProject(false);
    }
    EXPECT_TRUE(eventNames("service.working_recovery_offer.").empty());

    ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
    const auto offer = service.workingRecoveryOffer();
    ASSERT_TRUE(offer.found);
    EXPECT_EQ(offer.sessionId, offer_.sessionId);
    EXPECT_EQ(offer.sessionDir, sessionDir_);
    EXPECT_TRUE(offer.allAssetsAvailable);
    EXPECT_EQ(eventNames("service.working_recovery_offer."),
              std::vector<std::string>{"service.working_recovery_offer.found"});
}

TEST_F(CrashedSessionTest, DismissAuditsAndRemovesTheLeftSessionButNeverTheLiveOne)
{
    ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
    const auto liveDir = service.workingSession()->sessionDir;

    EXPECT_FALSE(service.dismissRecoveryOffer(kestrivan::store::ProjectWorkingRecoveryOffer{}, ec, true));
    EXPECT_TRUE(ec == std::errc::invalid_argument);

    auto live = service.workingRecoveryOffer();
    ASSERT_TRUE(live.found);
    live.sessionId = service.workingSession()->sessionId;
    live.sessionDir = liveDir;
    const auto liveBefore = tree(liveDir);
    EXPECT_FALSE(service.dismissRecoveryOffer(live, ec, true));
    EXPECT_TRUE(ec == std::errc::invalid_argument);
    EXPECT_EQ(tree(liveDir), liveBefore);

    const auto offer = service.workingRecoveryOffer();
    ASSERT_TRUE(service.dismissRecoveryOffer(offer, ec, true)) << ec.message();
    EXPECT_FALSE(sfs::exists(sessionDir_));
    EXPECT_TRUE(sfs::exists(liveDir));
    EXPECT_FALSE(service.workingRecoveryOffer().found);
    const auto events = eventNames("service.dismiss_recovery_offer.");
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
              (std::vector<std::string>{"service.dismiss_recovery_offer.start",
                                        "service.dismiss_recovery_offer.authorized",
                                        "service.dismiss_recovery_offer.deleted",
                                        "service.dismiss_recovery_offer.success"}));
}

TEST(WorkingRecoveryDiscoveryTest, EmptyRootListGivesNoOffers)
{
    EXPECT_TRUE(kestrivan::store::discoverRecoverableWorkingSessions({}).empty());
}

} // namespace

TEST_F(CrashedSessionTest, RecoverResumesTheWorkingRootTheSessionRecordNamesElseTheNewestUsable)
{
    const auto roots = sessionDir_ / "roots";
    const auto newest = roots / "working_root_000002.xml";
    ASSERT_TRUE(sfs::exists(newest));
    sfs::copy_file(newest, roots / "working_root_000007.xml");
    sfs::copy_file(newest, roots / "working_root_000009.xml");
    const auto recover = [&](const std::string& latestWorkingRoot) -> std::string {
        const auto statePath = sessionDir_ / "recovery_state.xml";
        auto state = kestrivan::store::readWorkingRecoveryStateXml(kestrivan::service_test::readText(statePath));
        EXPECT_TRUE(state.has_value());
        state->latestWorkingRoot = latestWorkingRoot;
        std::ofstream(statePath, std::ios::trunc) << kestrivan::store::writeWorkingRecoveryStateXml(*state);
        ProjectService service(paths());
        std::error_code ec;
        EXPECT_TRUE(service.startupRecover(offer_, ec)) << ec.message();
        const auto lines = kestrivan::service_test::eventLines(filesDir(), "service.startup_recover.success");
        service.closeProject(false);
        return lines.empty() ? "" : kestrivan::service_test::fieldValue(lines.back(), "working_generation").value_or("");
    };
    struct Case {
        std::string latestWorkingRoot;
        const char* generation;
    };
    const Case cases[] = {
        {"roots/working_root_000007.xml", "7"},
        {"../elsewhere/working_root_000009.xml", "9"},
        {"roots", "9"},
        {(roots / "working_root_000007.xml").string(), "9"},
        {"roots/working_root_000005.xml", "9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latestWorkingRoot);
        EXPECT_EQ(recover(c.latestWorkingRoot), c.generation);
    }

    // The scan takes the highest sequence that loads.
    for (const auto& entry : sfs::directory_iterator(roots)) {
        sfs::remove(entry.path());
    }
    const auto writeFile = [](const sfs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    };
    writeFile(roots / "working_root_000010.xml", "<not a root/>");
    writeFile(roots / "notes.xml", "<notes/>");
    ASSERT_TRUE(sfs::exists(filesDir() / "roots" / "saved"));
    std::string savedRoot;
    for (const auto& entry : sfs::directory_iterator(filesDir() / "roots" / "saved")) {
        savedRoot = kestrivan::service_test::readText(entry.path());
    }
    writeFile(roots / "working_root_000003.xml", savedRoot);
    EXPECT_EQ(recover(""), "3");
}

TEST(WorkingRootSequenceTest, OnlyWholeWorkingRootNamesHaveASequence)
{
    struct Case {
        const char* path;
        std::uint64_t sequence;
    };
    const Case cases[] = {
        {"roots/working_root_12.xml", 12},      {"working_root_000007.xml", 7}, {"working_root_12.xml.bak", 0},
        {"xworking_root_12.xml", 0},            {"roots/", 0},                  {"", 0},
        {"working_root_.xml", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestrivan::service::workingRootSequence(c.path), c.sequence) << c.path;
    }
    EXPECT_THROW(kestrivan::service::workingRootSequence("working_root_99999999999999999999999.xml"),
                 std::out_of_range);
}
