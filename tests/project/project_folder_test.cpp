#include "project/project_store/project_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "durable_test_support.h"
#include "project/project_format/documents/project_shortcut_xml.h"

namespace kestrivan::store {
namespace {

using fs::testing::readFile;
using fs::testing::ScratchFolder;
using fs::testing::writePlain;

constexpr const char* kUuidText = "00112233-4455-6677-8899-aabbccddeeff";

std::string shortcutText(const std::filesystem::path& filesDir, std::uint32_t version = 1)
{
    format::ProjectShortcut shortcut;
    shortcut.fileType = "quendril.project.shortcut";
    shortcut.formatVersion = version;
    shortcut.projectUuid = domain::parseUuid(kUuidText);
    shortcut.filesDir = filesDir;
    return format::writeProjectShortcutXml(shortcut);
}

std::vector<std::string> eventNames(const std::filesystem::path& filesDir)
{
    std::vector<std::string> names;
    std::istringstream in(readFile(filesDir / "logs" / "project.log"));
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find(" event=\"");
        names.push_back(line.substr(at + 8, line.find('"', at + 8) - at - 8));
    }
    return names;
}

TEST(ProjectFolderTest, FilesFolderIsDerivedFromTheShortcutStem)
{
    struct Case {
        std::filesystem::path shortcut;
        std::filesystem::path expected;
    };
    const std::vector<Case> cases = {
        {"site.kvx", "./site.files"},
        {"/data/site.kvx", "/data/site.files"},
        {"/a/b/site.old.kvx", "/a/b/site.old.files"},
        {"/data/site", "/data/site.files"},
        {"/data/.kvx", "/data/.kvx.files"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(projectFilesDirFor(c.shortcut), c.expected) << c.shortcut;
    }
    std::error_code ec;
    EXPECT_EQ(absoluteProjectFilesDirFor("site.kvx", ec), std::filesystem::current_path() / "site.files");
    EXPECT_FALSE(ec);
}

TEST(ProjectFolderTest, ReadShortcutResolvesOnlyTheFolderBesideIt)
{
    ScratchFolder scratch;
    const std::filesystem::path dir = scratch.path();
    struct Case {
        const char* what;
        std::string text;
        std::filesystem::path expectedFilesDir; // empty: refused
        std::errc expectedError;
    };
    const std::vector<Case> cases = {
        {"no filesDir", shortcutText({}), dir / "site.files", {}},
        {"other folder name", shortcutText("elsewhere.files"), dir / "elsewhere.files", {}},
        {"absolute filesDir", shortcutText("/etc"), {}, std::errc::invalid_argument},
        {"climbing filesDir", shortcutText("../up.files"), {}, std::errc::invalid_argument},
        {"version 2", shortcutText("site.files", 2), {}, std::errc::invalid_argument},
        {"other XML", "<?xml version=\"1.0\"?>\n<MediaCatalog fileType=\"quendril.media.catalog\" />\n", {},
         std::errc::invalid_argument},
    };
    for (const Case& c : cases) {
        const std::filesystem::path shortcut = dir / "site.kvx";
        writePlain(shortcut, c.text);
        std::error_code ec = std::make_error_code(std::errc::io_error);
        const std::optional<ProjectShortcutInfo> info = readProjectShortcut(shortcut, ec);
        if (c.expectedFilesDir.empty()) {
            EXPECT_FALSE(info.has_value()) << c.what;
            EXPECT_EQ(ec, std::make_error_code(c.expectedError)) << c.what;
            continue;
        }
        ASSERT_TRUE(info.has_value()) << c.what;
        EXPECT_FALSE(ec) << c.what;
        EXPECT_EQ(info->shortcutPath, shortcut);
        EXPECT_EQ(info->filesDir, c.expectedFilesDir) << c.what;
        EXPECT_EQ(domain::formatUuid(info->projectUuid), kUuidText);
    }

    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_FALSE(readProjectShortcut(dir / "missing.kvx", ec).has_value());
    EXPECT_FALSE(ec); // no project there is not an error

    EXPECT_TRUE(resolveShortcutFilesDir(dir / "x.kvx", "/abs", ec).empty());
    EXPECT_EQ(ec, std::errc::invalid_argument);
}

// Entries that cannot hold a shortcut are refused as no shortcut: a FIFO
// without waiting for a writer, a huge (sparse) file without reading it.
TEST(ProjectFolderTest, ReadShortcutRefusesFifosAndOversizedFilesAtOnce)
{
    ScratchFolder scratch;
    const std::filesystem::path fifo = scratch.path() / "fifo.kvx";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path huge = scratch.path() / "huge.kvx";
    writePlain(huge, shortcutText({}));
    std::filesystem::resize_file(huge, 2ULL * 1024 * 1024 * 1024);
    const std::filesystem::path folder = scratch.path() / "folder.kvx";
    std::filesystem::create_directories(folder);

    const int exitCode = fs::testing::runForked([&] {
        alarm(20); // a blocking open ends the child by signal
        for (const auto& path : {fifo, huge, folder}) {
            std::error_code ec;
            if (readProjectShortcut(path, ec).has_value() || ec != std::errc::invalid_argument) {
                _exit(10);
            }
        }
        _exit(0);
    });
    EXPECT_EQ(exitCode, 0);
}

TEST(ProjectFolderTest, SkeletonCreatesTheTwentyFoldersInOrderAndIsRepeatable)
{
    ScratchFolder scratch;
    const std::filesystem::path files = scratch.path() / "site.files";
    for (int run = 0; run < 2; ++run) {
        std::error_code ec;
        ASSERT_TRUE(createDirectorySkeleton(files, ec)) << ec.message();
        EXPECT_FALSE(ec);
    }
    for (const char* relative : kDirectorySkeleton) {
        EXPECT_TRUE(std::filesystem::is_directory(files / relative)) << relative;
    }
    EXPECT_EQ(std::size(kDirectorySkeleton), 20u);
    EXPECT_FALSE(std::filesystem::exists(files / "locks"));

    const std::vector<std::string> names = eventNames(files);
    ASSERT_EQ(names.size(), 2u * 22u);
    EXPECT_EQ(names.front(), "directory_skeleton.create.start");
    EXPECT_EQ(std::count(names.begin(), names.end(), "directory_skeleton.dir.ensure"), 40);
    const std::string log = readFile(files / "logs" / "project.log");
    EXPECT_NE(log.find("event=\"directory_skeleton.create.success\" files_dir=\"" + files.generic_string() +
                       "\" log_path=\"" + files.generic_string() + "/logs/project.log\" target=\"" +
                       files.generic_string() + "\" dir_count=\"20\"\n"),
              std::string::npos);
    EXPECT_NE(log.find("dir=\"" + files.generic_string() + "/cache/quantized_descriptors\""), std::string::npos);
}

TEST(ProjectFolderTest, SkeletonStopsAtTheFirstFolderThatCannotBeCreated)
{
    ScratchFolder scratch;
    const std::filesystem::path files = scratch.path() / "site.files";
    std::filesystem::create_directories(files);
    writePlain(files / "roots", "a file where a folder belongs");

    std::error_code ec;
    EXPECT_FALSE(createDirectorySkeleton(files, ec));
    EXPECT_TRUE(ec);
    EXPECT_FALSE(std::filesystem::exists(files / "sessions"));
    const std::vector<std::string> names = eventNames(files);
    EXPECT_EQ(names, (std::vector<std::string>{"directory_skeleton.create.start", "directory_skeleton.dir.ensure",
                                               "directory_skeleton.create.fail"}));
    EXPECT_NE(readFile(files / "logs" / "project.log").find("dir=\"" + files.generic_string() + "/roots\" error=\""),
              std::string::npos);
}

TEST(ProjectFolderTest, RootStoreKeepsItsFolderAsGiven)
{
    const ProjectRootStore relative(std::filesystem::path("rel.files"));
    EXPECT_EQ(relative.filesDir, std::filesystem::path("rel.files"));
    EXPECT_EQ(relative.savedRootsDir, std::filesystem::path("rel.files/roots/saved"));

    ScratchFolder scratch;
    const ProjectRootStore store(scratch.path() / "p.files");
    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_TRUE(store.ensureSavedRootsDir(ec));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(std::filesystem::is_directory(store.savedRootsDir));
    EXPECT_TRUE(store.ensureSavedRootsDir(ec)); // existing folder

    writePlain(scratch.path() / "f.files", "");
    const ProjectRootStore blocked(scratch.path() / "f.files");
    EXPECT_FALSE(blocked.ensureSavedRootsDir(ec));
    EXPECT_TRUE(ec);
}

} // namespace
} // namespace kestrivan::store
