#include "project_service_test_support.h"

#include "project/project_fs/durable_write_faults.h"
#include "project/project_store/recovery_roots.h"
#include "project/project_store/recovery_state.h"
#include "project/project_store/session_markers.h"
#include "project/project_store/working_session_documents.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;

// Removes the thread's fault injector when the test ends, also on failure.
struct InjectorScope {
    explicit InjectorScope(fs::DurableWriteFaultInjector injector)
    {
        fs::setThreadDurableWriteFaultInjector(std::move(injector));
    }
    ~InjectorScope() { fs::setThreadDurableWriteFaultInjector({}); }
};

// Fails the first step `step` of writes whose target file name contains
// `fragment`.
fs::DurableWriteFaultInjector failWritesOf(std::string fragment, std::string step = "open", int error = EIO)
{
    return [fragment, step, error](std::string_view current, const sfs::path& path) {
        const auto name = path.filename().string();
        return current == step && name.find(fragment) != std::string::npos ? error : 0;
    };
}

bool isRecoveryRootName(const std::string& name)
{
    return name.rfind("recovery_session_", 0) == 0 && name.find("_state") == std::string::npos;
}

domain::RootManifest renamed(const ProjectService& service, const std::string& name)
{
    auto root = service.root();
    root.projectName = name;
    return root;
}

class ProjectServiceCommitTest : public ServiceFixture {
protected:
    std::unique_ptr<ProjectService> openWritable(bool withTempRoot = true)
    {
        auto service = std::make_unique<ProjectService>(paths(withTempRoot));
        std::error_code ec;
        EXPECT_TRUE(service->createProject(kvx(), "Site", ec)) << ec.message();
        return service;
    }

    std::optional<store::RecoverySessionState> projectRecoveryState(const ProjectService& service)
    {
        std::error_code ec;
        return store::loadRecoveryState(filesDir(), service.sessionId(), ec);
    }

    std::optional<domain::RootManifest> offeredRoot(const store::RecoveryOffer& offer)
    {
        std::error_code ec;
        return store::loadRecoveryRoot(filesDir(), offer.latestRecoveryRoot, ec);
    }
};

TEST_F(ProjectServiceCommitTest, TwoCommitsWriteConsecutiveRecoveryAndWorkingRoots)
{
    auto service = openWritable();
    std::vector<std::string> listened;
    service->setMutationListener([&](const std::string& operation) { listened.push_back(operation); });
    std::error_code ec;
    auto first = renamed(*service, "one");
    ASSERT_TRUE(service->commitMutation(first, "rename", "project_name", ec, nullptr)) << ec.message();
    auto second = renamed(*service, "two");
    ASSERT_TRUE(service->commitMutation(second, "rename_again", "project_name", ec, nullptr));
    EXPECT_EQ(ec, std::error_code());
    EXPECT_EQ(listened, (std::vector<std::string>{"rename", "rename_again"}));
    EXPECT_EQ(service->root().projectName, "two");
    EXPECT_FALSE(service->root().savedUtc.empty());
    EXPECT_TRUE(service->isDirty());
    EXPECT_TRUE(service->hasRecoverySession());

    const auto& id = service->sessionId();
    EXPECT_TRUE(sfs::is_regular_file(store::recoveryRootPath(filesDir(), id, 1)));
    EXPECT_TRUE(sfs::is_regular_file(store::recoveryRootPath(filesDir(), id, 2)));
    const auto successes = eventLines(filesDir(), "service.mutation.project_name.success");
    ASSERT_EQ(successes.size(), 2u);
    EXPECT_EQ(fieldValue(successes[0], "recovery_seq"), "1");
    EXPECT_EQ(fieldValue(successes[1], "recovery_seq"), "2");
    EXPECT_EQ(fieldValue(successes[1], "operation"), "rename_again");
    EXPECT_EQ(fieldValue(successes[1], "session_id"), id);
    EXPECT_EQ(fieldValue(successes[1], "recovery_state_error"), "Success");
    EXPECT_EQ(fieldValue(successes[1], "dirty"), "true");

    const auto state = projectRecoveryState(*service);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, format::RecoveryResolution::Unresolved);
    EXPECT_EQ(state->latestRecoveryRoot, "roots/recovery/recovery_session_" + id + "_0000000000000002.xml");
    EXPECT_EQ(state->baseSavedRoot, "roots/saved/root_0000000000000001.xml");
    EXPECT_EQ(state->baseSavedGeneration, 1u);

    // Working roots 2 and 3 follow the session's first one.
    const auto& session = *service->workingSession();
    EXPECT_TRUE(session.dirty);
    EXPECT_EQ(session.workingRoot, service->root());
    EXPECT_TRUE(sfs::is_regular_file(session.sessionDir / "roots" / "working_root_000003.xml"));
    const auto workingState = store::readWorkingRecoveryStateXml(readText(session.sessionDir / "recovery_state.xml"));
    ASSERT_TRUE(workingState);
    EXPECT_EQ(workingState->latestWorkingRoot, "roots/working_root_000003.xml");
}

TEST_F(ProjectServiceCommitTest, FailedRecoveryRootLeavesEverythingAsItWas)
{
    auto service = openWritable();
    const auto before = service->root();
    const auto workingBefore = service->workingSession()->nextWorkingGeneration;
    bool listened = false;
    service->setMutationListener([&](const std::string&) { listened = true; });
    InjectorScope faults([](std::string_view step, const sfs::path& path) {
        return step == "open" && isRecoveryRootName(path.filename().string()) ? EIO : 0;
    });
    auto next = renamed(*service, "rejected");
    next.activeSplatId = "splat_x";
    std::error_code ec;
    EXPECT_FALSE(service->commitMutation(next, "rename", "project_name", ec, nullptr));
    EXPECT_TRUE(ec);
    EXPECT_FALSE(listened);
    EXPECT_EQ(service->root(), before);
    EXPECT_FALSE(service->isDirty());
    EXPECT_FALSE(service->hasRecoverySession());
    EXPECT_EQ(service->workingSession()->nextWorkingGeneration, workingBefore);
    EXPECT_FALSE(projectRecoveryState(*service));
    const auto fails = eventLines(filesDir(), "service.mutation.project_name.fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fieldValue(fails[0], "reason"), "write_recovery_root");
    EXPECT_EQ(fieldValue(fails[0], "active_splat_id"), "splat_x");
    EXPECT_EQ(fieldValue(fails[0], "error"), ec.message());
}

TEST_F(ProjectServiceCommitTest, FailedRecoveryStateIsOnlyReported)
{
    auto service = openWritable();
    InjectorScope faults(failWritesOf("recovery_session_" + service->sessionId() + "_state"));
    auto next = renamed(*service, "one");
    std::error_code ec;
    ASSERT_TRUE(service->commitMutation(next, "rename", "project_name", ec, nullptr));
    EXPECT_EQ(ec, std::error_code());
    EXPECT_TRUE(service->isDirty());
    EXPECT_EQ(service->root().projectName, "one");
    const auto successes = eventLines(filesDir(), "service.mutation.project_name.success");
    ASSERT_EQ(successes.size(), 1u);
    EXPECT_NE(fieldValue(successes[0], "recovery_state_error"), "Success");
    EXPECT_NE(fieldValue(successes[0], "recovery_state_error"), "");
}

TEST_F(ProjectServiceCommitTest, FailedWorkingRootKeepsTheSessionOnThePreviousRoot)
{
    auto service = openWritable();
    const auto sessionDir = service->workingSession()->sessionDir;
    std::error_code ec;
    {
        InjectorScope faults(failWritesOf("working_root_000002"));
        auto next = renamed(*service, "one");
        ASSERT_TRUE(service->commitMutation(next, "rename", "project_name", ec, nullptr));
    }
    EXPECT_EQ(service->root().projectName, "one");
    const auto writeFails = eventLines(filesDir(), "service.working_root.write_fail");
    ASSERT_EQ(writeFails.size(), 1u);
    EXPECT_EQ(fieldValue(writeFails[0], "generation"), "2");
    EXPECT_FALSE(fieldValue(writeFails[0], "stage").value_or("").empty());
    auto workingState = store::readWorkingRecoveryStateXml(readText(sessionDir / "recovery_state.xml"));
    ASSERT_TRUE(workingState);
    EXPECT_EQ(workingState->latestWorkingRoot, "roots/working_root_000001.xml");
    EXPECT_EQ(service->workingSession()->nextWorkingGeneration, 2u);

    // The next change writes the same number again.
    auto next = renamed(*service, "two");
    ASSERT_TRUE(service->commitMutation(next, "rename", "project_name", ec, nullptr));
    workingState = store::readWorkingRecoveryStateXml(readText(sessionDir / "recovery_state.xml"));
    EXPECT_EQ(workingState->latestWorkingRoot, "roots/working_root_000002.xml");
    EXPECT_FALSE(sfs::exists(sessionDir / "roots" / "working_root_000003.xml"));
}

TEST_F(ProjectServiceCommitTest, DurableWritesAskTheServicesFailureHandler)
{
    for (const bool giveUp : {false, true}) {
        SCOPED_TRACE(giveUp ? "handler gives up" : "handler retries");
        std::error_code cleanup;
        sfs::remove_all(base() / "projects", cleanup);
        sfs::create_directories(base() / "projects");
        auto service = openWritable();
        int asked = 0;
        service->setFileOperationFailureHandler(
            [&](const fs::FileIoFailure&) {
                ++asked;
                return giveUp;
            },
            3);
        int failures = 0;
        InjectorScope faults([&](std::string_view step, const sfs::path& path) {
            return step == "open" && path.filename() == "working_root_000002.xml" && failures++ == 0 ? EIO : 0;
        });
        auto next = renamed(*service, "one");
        std::error_code ec;
        ASSERT_TRUE(service->commitMutation(next, "rename", "project_name", ec, nullptr));
        EXPECT_EQ(asked, 1);
        const auto sessionDir = service->workingSession()->sessionDir;
        EXPECT_EQ(sfs::exists(sessionDir / "roots" / "working_root_000002.xml"), !giveUp);
        EXPECT_EQ(eventLines(filesDir(), "service.working_root.write_fail").size(), giveUp ? 1u : 0u);
    }
}

TEST_F(ProjectServiceCommitTest, WithoutWorkingSessionTheRecoveryTrailIsStillWritten)
{
    auto service = openWritable(false);
    auto next = renamed(*service, "one");
    std::error_code ec;
    ASSERT_TRUE(service->commitMutation(next, "rename", "project_name", ec, nullptr));
    EXPECT_TRUE(projectRecoveryState(*service));
    EXPECT_TRUE(eventLines(filesDir(), "service.working_root.written").empty());
    EXPECT_FALSE(sfs::exists(tempRoot()));
}

TEST_F(ProjectServiceCommitTest, ReadOnlyCommitStaysInTheDiagnosticsFolder)
{
    createClosedProject();
    ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.openProjectReadOnly(kvx(), ec));
    const auto recoveryBefore = std::distance(sfs::directory_iterator(filesDir() / "roots" / "recovery"), {});
    auto next = renamed(service, "one");
    ASSERT_TRUE(service.commitMutation(next, "rename", "project_name", ec, nullptr)) << ec.message();
    EXPECT_EQ(std::distance(sfs::directory_iterator(filesDir() / "roots" / "recovery"), {}), recoveryBefore);
    const auto diagnostics = service.eventLogFilesDir();
    std::size_t recoveryFiles = 0;
    for (const auto& entry : sfs::directory_iterator(diagnostics / "roots" / "recovery")) {
        recoveryFiles += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(recoveryFiles, 2u); // the recovery root and the session's state
    EXPECT_EQ(eventLines(diagnostics, "service.mutation.project_name.success").size(), 1u);
}

TEST_F(ProjectServiceCommitTest, ClosedServiceRefusesToCommit)
{
    ProjectService service(paths());
    auto next = service.root();
    std::error_code ec;
    StderrFdCapture quiet;
    EXPECT_FALSE(service.commitMutation(next, "rename", "project_name", ec, nullptr));
    EXPECT_EQ(ec, std::errc::invalid_seek);
    EXPECT_FALSE(sfs::exists(tempRoot()));
}

TEST_F(ProjectServiceCommitTest, ThrowingListenerLeavesTheRootButNotTheRecoveryRoot)
{
    auto service = openWritable();
    service->setMutationListener([](const std::string&) { throw std::runtime_error("listener"); });
    auto next = renamed(*service, "one");
    std::error_code ec;
    EXPECT_THROW(service->commitMutation(next, "rename", "project_name", ec, nullptr), std::runtime_error);
    EXPECT_EQ(service->root().projectName, "Site");
    EXPECT_TRUE(sfs::is_regular_file(store::recoveryRootPath(filesDir(), service->sessionId(), 1)));
}

TEST_F(ProjectServiceCommitTest, CreateCommitCloseReopenRoundTrip)
{
    std::string firstSession;
    {
        auto service = openWritable();
        auto next = renamed(*service, "one");
        std::error_code ec;
        ASSERT_TRUE(service->commitMutation(next, "rename", "project_name", ec, nullptr));
        firstSession = service->sessionId();
        service->closeProject(false);
    }
    ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.openProject(kvx(), ec));
    // Nothing was saved: the saved root is still generation 1, and a cleanly
    // closed session is not offered.
    EXPECT_EQ(service.root().generation, 1u);
    EXPECT_EQ(service.root().projectName, "Site");
    EXPECT_FALSE(service.recoveryOffer().found);
    EXPECT_NE(service.sessionId(), firstSession);
    auto next = renamed(service, "two");
    ASSERT_TRUE(service.commitMutation(next, "rename", "project_name", ec, nullptr));
    const auto id = service.sessionId();
    service.closeProject(true);
    std::error_code stateError;
    const auto state = store::loadRecoveryState(filesDir(), id, stateError);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, format::RecoveryResolution::Discarded);
}

// A child process opens the project, commits "one", then is killed with
// SIGKILL at one stage of committing "two". The next open must offer
// exactly the last state whose recovery state reached the disk.
TEST_F(ProjectServiceCommitTest, KilledCommitOffersTheLastCommittedStateAtTheNextOpen)
{
    enum class Target { RecoveryRoot, WorkingRoot, WorkingState, ProjectState, Listener, None };
    struct Case {
        const char* name;
        Target target;
        const char* step;
        const char* offered;
    };
    const Case cases[] = {
        {"recovery root open", Target::RecoveryRoot, "open", "one"},
        {"recovery root write", Target::RecoveryRoot, "write", "one"},
        {"recovery root fsync", Target::RecoveryRoot, "fsync", "one"},
        {"recovery root rename", Target::RecoveryRoot, "rename", "one"},
        {"recovery root folder sync", Target::RecoveryRoot, "fsync_dir", "one"},
        {"between recovery root and memory", Target::Listener, "", "one"},
        {"working root write", Target::WorkingRoot, "write", "one"},
        {"working root rename", Target::WorkingRoot, "rename", "one"},
        {"working recovery state rename", Target::WorkingState, "rename", "one"},
        {"project recovery state write", Target::ProjectState, "write", "one"},
        {"project recovery state rename", Target::ProjectState, "rename", "one"},
        {"project recovery state folder sync", Target::ProjectState, "fsync_dir", "two"},
        {"after the commit", Target::None, "", "two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code cleanup;
        sfs::remove_all(base() / "projects", cleanup);
        sfs::remove_all(base() / "app", cleanup);
        sfs::create_directories(base() / "projects");
        createClosedProject();

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ProjectService service(paths());
            std::error_code ec;
            if (!service.openProject(kvx(), ec)) {
                _exit(2);
            }
            auto one = renamed(service, "one");
            if (!service.commitMutation(one, "rename", "project_name", ec, nullptr)) {
                _exit(3);
            }
            const std::string stateName = "recovery_session_" + service.sessionId() + "_state.xml";
            const Target target = c.target;
            const std::string step = c.step;
            fs::setThreadDurableWriteFaultInjector([&](std::string_view current, const sfs::path& path) {
                const auto name = path.filename().string();
                const bool hit = (target == Target::RecoveryRoot && isRecoveryRootName(name)) ||
                                 (target == Target::WorkingRoot && name == "working_root_000003.xml") ||
                                 (target == Target::WorkingState && name == "recovery_state.xml") ||
                                 (target == Target::ProjectState && name == stateName);
                if (hit && current == step) {
                    raise(SIGKILL);
                }
                return 0;
            });
            if (target == Target::Listener) {
                service.setMutationListener([](const std::string&) { raise(SIGKILL); });
            }
            auto two = renamed(service, "two");
            service.commitMutation(two, "rename", "project_name", ec, nullptr);
            raise(SIGKILL);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
        ASSERT_EQ(WTERMSIG(status), SIGKILL);

        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
        EXPECT_EQ(service.accessMode(), service::kAccessReadWrite); // the dead writer's lock is gone
        ASSERT_TRUE(service.recoveryOffer().found);
        const auto root = offeredRoot(service.recoveryOffer());
        ASSERT_TRUE(root);
        EXPECT_EQ(root->projectName, c.offered);
        EXPECT_EQ(service.root().projectName, "Site site"); // the saved root is untouched
    }
}

} // namespace
