// A project folder whose inner folders have been replaced by symbolic links
// to somewhere else must not carry the service's writes out of the project;
// a project folder reached through links the user made keeps working; a
// FIFO planted as the event log cannot hold the open.

#include "durable_test_support.h"
#include "project_service_test_support.h"

#include "project/project_fs/sha256.h"
#include "project/project_service/root_asset_refs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;

// Every entry below `folder` with its size (0 for folders and links), links
// not followed.
std::map<std::string, std::uintmax_t> contents(const sfs::path& folder)
{
    std::map<std::string, std::uintmax_t> found;
    for (auto it = sfs::recursive_directory_iterator(folder); it != sfs::recursive_directory_iterator(); ++it) {
        const bool file = it->is_regular_file() && !it->is_symlink();
        found[it->path().lexically_relative(folder).generic_string()] = file ? it->file_size() : 0;
    }
    return found;
}

class ProjectServiceFolderConfinementTest : public ServiceFixture {
public:
    // An open project whose working session holds one new asset for the
    // next save to move into "assets/c".
    std::unique_ptr<ProjectService> createWithTempAsset(const std::string& name)
    {
        auto service = std::make_unique<ProjectService>(paths());
        std::error_code ec;
        EXPECT_TRUE(service->createProject(kvx(name), "Site", ec)) << ec.message();
        const std::string content = "camera " + name;
        const sfs::path file = service->workingSession()->sessionDir / "assets/c/cam.xml";
        sfs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        domain::AssetRef ref;
        ref.id = "camera.catalog.current";
        ref.kind = "camera-catalog";
        ref.path = "assets/c/cam.xml";
        ref.sizeBytes = content.size();
        ref.sha256 = fs::Sha256::hash(content.data(), content.size());
        ref.location = domain::AssetLocationKind::TempWorkingSession;
        auto next = service->root();
        service::upsertAssetRef(next, std::move(ref));
        EXPECT_TRUE(service->commitMutation(next, "add_assets", "assets", ec, nullptr)) << ec.message();
        return service;
    }
};

TEST_F(ProjectServiceFolderConfinementTest, SaveWritesNothingThroughAFolderLinkedOutOfTheProject)
{
    struct Case {
        const char* folder;
        bool saveFails; // the log is best effort: its refusal fails nothing
    };
    const Case cases[] = {
        {"roots/saved", true}, {"staging", true}, {"assets", true}, {"assets/c", true}, {"logs", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string name = "site" + std::to_string(index++);
        auto service = createWithTempAsset(name);
        // The folder moves out of the project and a link takes its place.
        const sfs::path outside = base() / ("outside_" + name);
        sfs::create_directories(filesDir(name) / c.folder);
        sfs::rename(filesDir(name) / c.folder, outside);
        sfs::create_directory_symlink(outside, filesDir(name) / c.folder);
        const auto before = contents(outside);
        const auto generation = service->root().generation;

        std::error_code ec;
        bool saved = false;
        std::uint64_t generationAfter = 0;
        std::vector<std::string> stderrLines;
        {
            StderrFdCapture capture;
            saved = service->saveProject(ec);
            generationAfter = service->root().generation;
            service->closeProject(false);
            stderrLines = capture.lines();
        }
        EXPECT_EQ(saved, !c.saveFails) << ec.message();
        EXPECT_EQ(contents(outside), before);
        if (c.saveFails) {
            EXPECT_TRUE(ec);
            EXPECT_EQ(generationAfter, generation);
        } else {
            bool refused = false;
            for (const auto& line : stderrLines) {
                refused = refused || line.rfind("project_event_log_refused reason=\"path_escape", 0) == 0;
            }
            EXPECT_TRUE(refused);
        }
    }
}

TEST_F(ProjectServiceFolderConfinementTest, AProjectReachedThroughLinksOpensAndSaves)
{
    createClosedProject("linked");
    // The files folder itself lives elsewhere behind a link, and the
    // projects folder is opened through a link too.
    const sfs::path data = base() / "data";
    sfs::create_directories(data);
    sfs::rename(filesDir("linked"), data / "linked.files");
    sfs::create_directory_symlink(data / "linked.files", filesDir("linked"));
    const sfs::path projectsLink = base() / "projects-link";
    sfs::create_directory_symlink(base() / "projects", projectsLink);

    for (const sfs::path& shortcut : {kvx("linked"), projectsLink / "linked.kvx"}) {
        SCOPED_TRACE(shortcut);
        ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.openProject(shortcut, ec)) << ec.message();
        auto next = service.root();
        next.projectName = "Renamed via " + shortcut.parent_path().filename().string();
        ASSERT_TRUE(service.commitMutation(next, "rename", "project_name", ec, nullptr)) << ec.message();
        const auto generation = service.root().generation;
        ASSERT_TRUE(service.saveProject(ec)) << ec.message();
        EXPECT_EQ(service.root().generation, generation + 1);
        service.closeProject(false);
    }
    EXPECT_FALSE(eventLines(data / "linked.files", "service.save_project.success").empty());
}

TEST_F(ProjectServiceFolderConfinementTest, AFifoAsTheEventLogDoesNotHoldTheOpen)
{
    createClosedProject();
    const sfs::path log = filesDir() / "logs" / "project.log";
    sfs::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);

    const int code = fs::testing::runForkedWithin(60.0, [&] {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ProjectService service(paths());
        std::error_code ec;
        const bool opened = service.openProject(kvx(), ec);
        service.closeProject(false);
        std::_Exit(opened ? 0 : 3);
    });
    EXPECT_EQ(code, 0) << "-2: the open blocked on the FIFO";
}

} // namespace
