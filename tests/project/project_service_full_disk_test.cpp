// A full disk under the service's operations: each one ends with ENOSPC (28)
// in its error code and its fail event, no exception leaves the service, and
// the project stays at its last saved generation. First with every durable
// write failing as on a full disk, then on a real, tiny tmpfs.

#include "project_service_edit_test_support.h"
#include "project_service_test_support.h"

#include "project/project_fs/durable_write_faults.h"
#include "project/project_store/catalog_reads.h"

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;

const std::error_code kNoSpace(ENOSPC, std::generic_category());

// Every durable write fails at its write step as a full disk makes it fail,
// until the object goes.
class DiskFullInjection {
public:
    DiskFullInjection()
    {
        fs::setThreadDurableWriteFaultInjector(
            [](std::string_view step, const std::filesystem::path&) { return step == "write" ? ENOSPC : 0; });
    }
    ~DiskFullInjection() { fs::setThreadDurableWriteFaultInjector({}); }
    DiskFullInjection(const DiskFullInjection&) = delete;
    DiskFullInjection& operator=(const DiskFullInjection&) = delete;
};

class ProjectServiceFullDiskTest : public ServiceFixture {
protected:
    // A project saved at generation 2 holding one image.
    void createSavedProject()
    {
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.createProject(kvx(), "Site", ec)) << ec.message();
        std::vector<domain::VideoRecord> none;
        ASSERT_TRUE(service.addMediaBatch({photo("/p/a.jpg")}, none, ec)) << ec.message();
        ASSERT_TRUE(service.saveProject(ec)) << ec.message();
        ASSERT_EQ(service.root().generation, 2u);
        service.closeProject(false);
    }

    void expectStillAtGenerationTwo()
    {
        ProjectService reopened(paths());
        std::error_code ec;
        ASSERT_TRUE(reopened.openProject(kvx(), ec)) << ec.message();
        EXPECT_EQ(reopened.root().generation, 2u);
        EXPECT_EQ(reopened.root().projectName, "Site");
        const auto media = reopened.loadMediaCatalog(ec);
        EXPECT_EQ(media.catalog.images.size(), 1u) << ec.message();
        reopened.closeProject(true);
    }
};

TEST_F(ProjectServiceFullDiskTest, EachOperationEndsWithNoSpaceAndItsFailEvent)
{
    struct Case {
        const char* name;
        const char* failEvent;
        std::function<bool(ProjectService&, std::error_code&)> run; // on the open project
    };
    const std::vector<Case> cases = {
        {"open", "service.open_project.fail",
         [&](ProjectService& service, std::error_code& ec) {
             service.closeProject(false);
             const bool opened = service.openProject(kvx(), ec);
             EXPECT_EQ(service.accessMode(), service::kAccessClosed);
             return opened;
         }},
        {"add media batch", "service.mutation.add_media_batch.fail",
         [](ProjectService& service, std::error_code& ec) {
             std::vector<domain::VideoRecord> none;
             return service.addMediaBatch({photo("/p/b.jpg")}, none, ec);
         }},
        {"commit", "service.mutation.rename.fail",
         [](ProjectService& service, std::error_code& ec) {
             auto next = service.root();
             next.projectName = "Renamed";
             const bool committed = service.commitMutation(next, "rename_project", "rename", ec, nullptr);
             EXPECT_EQ(service.root().projectName, "Site");
             EXPECT_FALSE(service.isDirty());
             return committed;
         }},
        {"save", "service.save_project.fail",
         [](ProjectService& service, std::error_code& ec) {
             std::vector<domain::VideoRecord> none;
             {
                 fs::setThreadDurableWriteFaultInjector({});
                 EXPECT_TRUE(service.addMediaBatch({photo("/p/c.jpg")}, none, ec)) << ec.message();
                 fs::setThreadDurableWriteFaultInjector(
                     [](std::string_view step, const std::filesystem::path&) { return step == "write" ? ENOSPC : 0; });
             }
             const bool saved = service.saveProject(ec);
             EXPECT_TRUE(service.isDirty());
             return saved;
         }},
        {"save as", "service.save_project_as.fail",
         [&](ProjectService& service, std::error_code& ec) {
             const bool saved = service.saveProjectAs(kvx("copy"), "Copy", ec, false);
             EXPECT_FALSE(sfs::exists(kvx("copy")));
             EXPECT_FALSE(sfs::exists(filesDir("copy")));
             return saved;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sfs::remove_all(filesDir());
        sfs::remove(kvx());
        sfs::remove_all(tempRoot());
        createSavedProject();
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.openProject(kvx(), ec)) << ec.message();
        bool succeeded = true;
        {
            const DiskFullInjection full;
            EXPECT_NO_THROW(succeeded = c.run(service, ec));
        }
        EXPECT_FALSE(succeeded);
        EXPECT_EQ(ec, kNoSpace) << ec.message();
        EXPECT_EQ(ec.value(), 28);
        const auto failures = eventLines(filesDir(), c.failEvent);
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(fieldValue(failures.back(), "error"), kNoSpace.message()) << failures.back();
        if (service.accessMode() != service::kAccessClosed) {
            EXPECT_EQ(service.root().generation, 2u);
            service.closeProject(true);
        }
        expectStillAtGenerationTwo();
    }
}

// Fills the file system of `path` until a write fails.
bool fillDisk(const sfs::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

// The child's steps on a 2 MiB tmpfs that holds the project and every
// folder of the service; the exit code names the first step that failed.
[[noreturn]] void fullTmpfsChild(const sfs::path& small)
{
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0) {
        _exit(77);
    }
    const ApplicationPaths paths{small / "app" / "temp", small / "app" / "recovery", small / "app" / "cache"};
    const auto kvxPath = small / "site.kvx";
    const auto filler = small / "filler";
    std::vector<domain::VideoRecord> none;
    std::error_code ec;
    {
        ProjectService service(paths);
        if (!service.createProject(kvxPath, "Site", ec) || !service.addMediaBatch({photo("/p/a.jpg")}, none, ec) ||
            !service.saveProject(ec) || service.root().generation != 2) {
            _exit(10);
        }
        service.closeProject(true);
    }
    if (!fillDisk(filler)) {
        _exit(11);
    }
    {
        ProjectService service(paths);
        if (service.openProject(kvxPath, ec) || ec != kNoSpace || service.accessMode() != service::kAccessClosed) {
            _exit(20);
        }
    }
    sfs::remove(filler);
    ProjectService service(paths);
    if (!service.openProject(kvxPath, ec)) {
        _exit(30);
    }
    auto renamed = service.root();
    renamed.projectName = "Renamed";
    if (!fillDisk(filler)) {
        _exit(31);
    }
    if (service.addMediaBatch({photo("/p/b.jpg")}, none, ec) || ec != kNoSpace) {
        _exit(40);
    }
    if (service.commitMutation(renamed, "rename_project", "rename", ec, nullptr) || ec != kNoSpace ||
        service.root().projectName != "Site") {
        _exit(41);
    }
    if (service.saveProject(ec) || ec != kNoSpace || service.root().generation != 2) {
        _exit(42);
    }
    if (service.saveProjectAs(small / "copy.kvx", "Copy", ec, false) || ec != kNoSpace) {
        _exit(43);
    }
    // Closing never fails, not even on a full disk.
    service.closeProject(true);
    sfs::remove(filler);
    ProjectService reopened(paths);
    if (!reopened.openProject(kvxPath, ec) || reopened.root().generation != 2 ||
        reopened.root().projectName != "Site" || reopened.loadMediaCatalog(ec).catalog.images.size() != 1) {
        _exit(50);
    }
    reopened.closeProject(true);
    _exit(0);
}

TEST_F(ProjectServiceFullDiskTest, OperationsOnAFullTmpfsReportNoSpaceAndKeepTheSavedGeneration)
{
    const auto small = base() / "small";
    sfs::create_directories(small);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Nothing may leave the child but its exit code.
        try {
            fullTmpfsChild(small);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "escaped: %s\n", error.what());
            _exit(90);
        } catch (...) {
            _exit(91);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private mount namespace with tmpfs here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the first failed step of the child";
}

} // namespace
