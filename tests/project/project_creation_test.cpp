#include "project/project_store/project_creation.h"

#include "project/project_fs/durable_write_faults.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/saved_roots.h"

#include "project_service_test_support.h"

#include <cerrno>

namespace {

using namespace kestrivan;
using service_test::eventLines;
using service_test::fieldValue;
using service_test::TempFolder;
namespace sfs = std::filesystem;

TEST(ProjectCreationTest, CreatesSkeletonFirstRootAndShortcutLast)
{
    TempFolder temp;
    const auto kvx = temp.path() / "site.kvx";
    std::error_code ec;
    const auto uuid = store::createProjectFiles(kvx, "My site", ec);
    ASSERT_TRUE(uuid) << ec.message();
    const auto files = temp.path() / "site.files";
    for (const char* dir : store::kDirectorySkeleton) {
        EXPECT_TRUE(sfs::is_directory(files / dir)) << dir;
    }
    std::error_code loadError;
    const auto root = store::loadLatestSavedRoot(store::ProjectRootStore(files), loadError);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->generation, 1u);
    EXPECT_EQ(root->formatVersion, 7u);
    EXPECT_EQ(root->projectName, "My site");
    EXPECT_EQ(root->projectUuid, *uuid);
    const auto shortcut = store::readProjectShortcut(kvx, ec);
    ASSERT_TRUE(shortcut);
    EXPECT_EQ(shortcut->filesDir, files);
    EXPECT_EQ(shortcut->projectUuid, *uuid);
    const auto success = eventLines(files, "project.create.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "initial_generation"), "1");
}

TEST(ProjectCreationTest, RefusalsAndFailures)
{
    TempFolder temp;
    std::error_code ec;
    // An existing shortcut: refused before anything is created or logged.
    std::ofstream(temp.path() / "a.kvx") << "";
    EXPECT_FALSE(store::createProjectFiles(temp.path() / "a.kvx", "A", ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_FALSE(sfs::exists(temp.path() / "a.files"));

    // An existing files folder: refused, logged into that folder.
    sfs::create_directories(temp.path() / "b.files");
    EXPECT_FALSE(store::createProjectFiles(temp.path() / "b.kvx", "B", ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(fieldValue(eventLines(temp.path() / "b.files", "project.create.fail").at(0), "reason"),
              "files_dir_exists");

    // The shortcut cannot be written: the files folder with generation 1
    // stays, and the next attempt stops at the folder check.
    fs::setThreadDurableWriteFaultInjector([](std::string_view step, const sfs::path& path) {
        return step == "open" && path.extension() == ".kvx" ? EIO : 0;
    });
    EXPECT_FALSE(store::createProjectFiles(temp.path() / "c.kvx", "C", ec));
    fs::setThreadDurableWriteFaultInjector({});
    EXPECT_EQ(ec, std::errc::io_error);
    EXPECT_FALSE(sfs::exists(temp.path() / "c.kvx"));
    EXPECT_TRUE(sfs::exists(temp.path() / "c.files" / "roots" / "saved" / "root_0000000000000001.xml"));
    EXPECT_FALSE(store::createProjectFiles(temp.path() / "c.kvx", "C", ec));
    EXPECT_EQ(ec, std::errc::file_exists);
}

} // namespace
