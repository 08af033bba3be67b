// Crashes and full disks around the commit and save paths, in child
// processes: what the next open offers, what a save after recovery writes,
// and that a failed save leaves the last saved generation in place.

#include "project_service_test_support.h"

#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_service/root_asset_refs.h"
#include "project/project_store/recovery_roots.h"

#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;

// Waits for the child and returns how it ended: the signal for a killed
// child, else 1000 + its exit code.
int waitChild(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
}

domain::AssetRef writeProjectAsset(const sfs::path& filesDir, const std::string& name, const std::string& bytes)
{
    const auto relative = sfs::path("assets") / "c" / name;
    const auto written = fs::writeDurable(filesDir / relative, bytes.data(), bytes.size());
    domain::AssetRef ref;
    ref.id = "camera.catalog.current";
    ref.kind = "camera-catalog";
    ref.path = relative;
    ref.sizeBytes = written.sizeBytes;
    ref.sha256 = written.sha256;
    return ref;
}

[[noreturn]] void fullDiskChild(const sfs::path& small, const ApplicationPaths& paths)
{
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("tmpfs", small.c_str(), "tmpfs", 0, "size=448k") != 0) {
        _exit(77);
    }
    const auto kvxPath = small / "site.kvx";
    const auto files = small / "site.files";
    ProjectService service(paths);
    std::error_code ec;
    if (!service.createProject(kvxPath, "Site", ec)) {
        _exit(10);
    }
    const std::string filler(224 * 1024, 'f');
    std::ofstream(small / "filler", std::ios::binary) << filler;
    const std::string payload(256 * 1024, 'p');
    const auto relative = sfs::path("assets") / "c" / "cam_big.xml";
    const auto written =
        fs::writeDurable(service.workingSession()->sessionDir / relative, payload.data(), payload.size());
    domain::AssetRef ref;
    ref.id = "camera.catalog.current";
    ref.kind = "camera-catalog";
    ref.path = relative;
    ref.sizeBytes = written.sizeBytes;
    ref.sha256 = written.sha256;
    ref.location = domain::AssetLocationKind::TempWorkingSession;
    auto next = service.root();
    service::upsertAssetRef(next, ref);
    if (written.path.empty() || !service.commitMutation(next, "edit", "camera", ec, nullptr)) {
        _exit(11);
    }
    if (service.saveProject(ec)) {
        _exit(12);  // the disk was not full after all
    }
    if (!ec || service.root().generation != 1 || !service.isDirty()) {
        _exit(13);
    }
    {
        ProjectService reader(paths);
        std::error_code readEc;
        if (!reader.openProjectReadOnly(kvxPath, readEc) || reader.root().generation != 1) {
            _exit(14);
        }
    }
    sfs::remove(small / "filler");
    if (!service.saveProject(ec)) {
        _exit(15);
    }
    service.closeProject(false);
    ProjectService reopened(paths);
    if (!reopened.openProject(kvxPath, ec) || reopened.root().generation != 2) {
        _exit(16);
    }
    const auto* camera = service::findAssetRefById(reopened.root(), "camera.catalog.current");
    if (camera == nullptr || camera->location != domain::AssetLocationKind::ProjectFiles
        || !service::verifyFileSizeAndSha256(files / camera->path, *camera)) {
        _exit(17);
    }
    reopened.closeProject(false);
    _exit(0);
}

class ProjectServiceReliabilityTest : public ServiceFixture {};

// The child commits "one" (with a new asset), then is killed at one stage
// of committing "two". The next open offers the last state whose recovery
// state reached the disk; accepting it and saving gives a project that
// reopens with exactly that state.
TEST_F(ProjectServiceReliabilityTest, KilledCommitRecoversAndSavesTheLastCommittedState)
{
    enum class Target { RecoveryRoot, ProjectState, Listener, None };
    struct Case {
        const char* name;
        Target target;
        const char* step;
        const char* committed;
    };
    const Case cases[] = {
        {"recovery root write", Target::RecoveryRoot, "write", "one"},
        {"recovery root rename", Target::RecoveryRoot, "rename", "one"},
        {"between recovery root and memory", Target::Listener, "", "one"},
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
        if (child == 0) try {
            ProjectService service(paths());
            std::error_code ec;
            if (!service.openProject(kvx(), ec)) {
                _exit(2);
            }
            auto one = service.root();
            one.projectName = "one";
            service::upsertAssetRef(one, writeProjectAsset(filesDir(), "cam_one.xml", "<cameras one/>"));
            if (!service.commitMutation(one, "edit", "project_name", ec, nullptr)) {
                _exit(3);
            }
            const std::string stateName = "recovery_session_" + service.sessionId() + "_state.xml";
            fs::setThreadDurableWriteFaultInjector([&](std::string_view step, const sfs::path& path) {
                const auto name = path.filename().string();
                const bool recoveryRoot =
                    name.rfind("recovery_session_", 0) == 0 && name.find("_state") == std::string::npos;
                const bool hit = (c.target == Target::RecoveryRoot && recoveryRoot)
                    || (c.target == Target::ProjectState && name == stateName);
                if (hit && step == c.step) {
                    raise(SIGKILL);
                }
                return 0;
            });
            if (c.target == Target::Listener) {
                service.setMutationListener([](const std::string&) { raise(SIGKILL); });
            }
            auto two = service.root();
            two.projectName = "two";
            service.commitMutation(two, "edit", "project_name", ec, nullptr);
            raise(SIGKILL);
            _exit(4);
        } catch (...) {
            _exit(5);  // nothing but the exit code may leave the child
        }
        ASSERT_EQ(waitChild(child), SIGKILL);

        domain::RootManifest offered;
        {
            ProjectService service(paths());
            std::error_code ec;
            ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
            ASSERT_EQ(service.accessMode(), service::kAccessReadWrite);  // the killed writer's lock is free
            const auto offer = service.recoveryOffer();
            ASSERT_TRUE(offer.found);
            const auto root = store::loadRecoveryRoot(filesDir(), offer.latestRecoveryRoot, ec);
            ASSERT_TRUE(root);
            EXPECT_EQ(root->projectName, c.committed);
            offered = *root;
            ASSERT_TRUE(service.openRecoveredState(offer.sessionId, ec)) << ec.message();
            ASSERT_TRUE(service.saveProject(ec)) << ec.message();
            service.closeProject(false);
        }

        ProjectService reopened(paths());
        std::error_code ec;
        ASSERT_TRUE(reopened.openProject(kvx(), ec)) << ec.message();
        EXPECT_FALSE(reopened.recoveryOffer().found);
        EXPECT_EQ(reopened.root().projectName, c.committed);
        EXPECT_EQ(reopened.root().assets, offered.assets);
        const auto* camera = service::findAssetRefById(reopened.root(), "camera.catalog.current");
        ASSERT_NE(camera, nullptr);
        EXPECT_TRUE(service::verifyFileSizeAndSha256(filesDir() / camera->path, *camera));
    }
}

// A project folder on a 448 KiB tmpfs: a save that must copy a 256 KiB
// working-session asset next to a 224 KiB filler runs out of space. The
// failure is reported, the last saved generation still opens, and once the
// filler is gone the next save completes.
TEST_F(ProjectServiceReliabilityTest, SaveOnAFullDiskKeepsTheLastGenerationAndTheNextSaveCompletes)
{
    const auto small = base() / "small";
    sfs::create_directories(small);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Nothing may leave the child but its exit code: an escaping
        // exception would run the rest of the test program here.
        try {
            fullDiskChild(small, paths());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            _exit(30);
        }
        _exit(31);
    }
    const int ended = waitChild(child);
    if (ended == 1077) {
        GTEST_SKIP() << "no private mount namespace with tmpfs here";
    }
    EXPECT_EQ(ended, 1000) << "1000 + the first failed step of the child";
}

} // namespace
