#include "project/project_fs/project_folder_confinement.h"

#include "durable_test_support.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/durable_file_primitives.h"
#include "project/project_fs/project_writer_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;
using kestrivan::fs::lastFileOpError;
using kestrivan::fs::testing::readFile;
using kestrivan::fs::testing::writePlain;

// Every file below `folder`, relative to it, sorted; links listed, not
// followed.
std::vector<std::string> tree(const fsys::path& folder)
{
    std::vector<std::string> names;
    for (auto it = fsys::recursive_directory_iterator(folder); it != fsys::recursive_directory_iterator(); ++it) {
        names.push_back(it->path().lexically_relative(folder).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the whole test once through openat2 and once through the
// component-wise walk that stands in for it where the kernel or a sandbox
// refuses the call.
class ProjectFolderConfinementTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        kestrivan::fs::detail::setComponentWalkOnly(GetParam());
        project_ = scratch_.path() / "site.files";
        outside_ = scratch_.path() / "outside";
        for (const char* folder : {"roots/saved", "logs", "assets/i", "staging", "locks"}) {
            fsys::create_directories(project_ / folder);
        }
        fsys::create_directories(outside_);
        writePlain(outside_ / "victim.bin", "keep me");
    }
    void TearDown() override { kestrivan::fs::detail::setComponentWalkOnly(false); }

    // Replaces the project's folder `relative` by a link to the outside
    // folder.
    void linkOut(const std::string& relative)
    {
        fsys::remove_all(project_ / relative);
        fsys::create_directory_symlink(outside_, project_ / relative);
    }

    static void expectRefused(const kestrivan::fs::FileOpError& error, const std::string& what)
    {
        EXPECT_EQ(error.operation, kestrivan::fs::kPathEscapeOperation) << what;
        EXPECT_EQ(error.value, ELOOP) << what;
        EXPECT_EQ(error.category, &kestrivan::fs::pathEscapeCategory()) << what;
        EXPECT_NE(error.message.find("symbolic link"), std::string::npos) << what << ": " << error.message;
        EXPECT_FALSE(error.path2.empty()) << what;
    }

    kestrivan::fs::testing::ScratchFolder scratch_;
    fsys::path project_;
    fsys::path outside_;
};

TEST_P(ProjectFolderConfinementTest, EveryWriteBelowALinkedFolderIsRefusedAndNothingLandsOutside)
{
    const std::string linkedFolders[] = {"roots/saved", "logs", "assets", "staging", "assets/i"};
    for (const std::string& linked : linkedFolders) {
        SCOPED_TRACE(linked);
        linkOut(linked);
        const fsys::path below = project_ / linked;
        const std::string bytes = "payload";

        const auto written = kestrivan::fs::writeDurable(below / "new.xml", bytes.data(), bytes.size(), {}, project_);
        EXPECT_TRUE(written.path.empty());
        expectRefused(written.error, "writeDurable");

        EXPECT_TRUE(
            kestrivan::fs::writeDurable(below / "deeper" / "new.xml", bytes.data(), bytes.size(), {}, project_)
                .path.empty());
        expectRefused(*lastFileOpError(), "writeDurable into a new folder");

        EXPECT_EQ(kestrivan::fs::DurableFileWriter::open(below / "w.bin", {}, project_), nullptr);
        expectRefused(*lastFileOpError(), "DurableFileWriter::open");

        EXPECT_FALSE(kestrivan::fs::createParentDirectories(below / "made" / "x.bin", project_));
        expectRefused(*lastFileOpError(), "createParentDirectories");

        writePlain(project_ / "source.bin", "source");
        const auto moved = kestrivan::fs::renameOrMoveDurably(project_ / "source.bin", below / "moved.bin", {}, project_);
        EXPECT_FALSE(moved.ok);
        expectRefused(moved.error, "renameOrMoveDurably");
        EXPECT_EQ(readFile(project_ / "source.bin"), "source");

        EXPECT_FALSE(kestrivan::fs::removeFileDurably(below / "victim.bin", project_));
        expectRefused(*lastFileOpError(), "removeFileDurably");

        std::error_code ec;
        EXPECT_FALSE(kestrivan::fs::ensureDirectoriesBeneath(project_, below / "sub", ec));
        EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
        EXPECT_EQ(ec.category(), kestrivan::fs::pathEscapeCategory());
        EXPECT_EQ(kestrivan::fs::removeBeneath(project_, below / "victim.bin", false, ec), 0u);
        EXPECT_EQ(ec.category(), kestrivan::fs::pathEscapeCategory());
        EXPECT_EQ(tree(outside_), std::vector<std::string>{"victim.bin"});
        EXPECT_EQ(readFile(outside_ / "victim.bin"), "keep me");

        // Removing the linked folder itself removes the link, not what it
        // points to.
        EXPECT_EQ(kestrivan::fs::removeBeneath(project_, below, true, ec), 1u);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(tree(outside_), std::vector<std::string>{"victim.bin"});
        fsys::create_directories(project_ / linked);
    }
}

TEST_P(ProjectFolderConfinementTest, ALinkedLocksFolderDoesNotTakeTheWriterLockOutside)
{
    linkOut("locks");
    std::error_code ec;
    EXPECT_EQ(kestrivan::store::acquireProjectLock(project_, ec), nullptr);
    EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(tree(outside_), std::vector<std::string>{"victim.bin"});
}

TEST_P(ProjectFolderConfinementTest, TheProjectFolderItselfMayBeReachedThroughLinks)
{
    // The user's projects folder is a link, and so is the files folder.
    const fsys::path projects = scratch_.path() / "projects";
    fsys::create_directory_symlink(scratch_.path(), projects);
    const fsys::path filesLink = scratch_.path() / "linked.files";
    fsys::create_directory_symlink(project_, filesLink);

    for (const fsys::path& anchor : {projects / "site.files", filesLink}) {
        SCOPED_TRACE(anchor);
        const std::string bytes = "root";
        const auto written =
            kestrivan::fs::writeDurable(anchor / "roots" / "saved" / "r.xml", bytes.data(), bytes.size(), {}, anchor);
        ASSERT_FALSE(written.path.empty()) << kestrivan::fs::formatFileIoFailure(written.error);
        EXPECT_EQ(readFile(project_ / "roots" / "saved" / "r.xml"), "root");
        EXPECT_TRUE(kestrivan::fs::renameOrMoveDurably(anchor / "roots" / "saved" / "r.xml",
                                                       anchor / "assets" / "i" / "new" / "r.xml", {}, anchor)
                        .ok);
        EXPECT_TRUE(kestrivan::fs::removeFileDurably(anchor / "assets" / "i" / "new" / "r.xml", anchor));
        std::error_code ec;
        EXPECT_EQ(kestrivan::fs::removeBeneath(anchor, anchor / "assets" / "i" / "new", true, ec), 1u);
        EXPECT_FALSE(ec) << ec.message();
    }
}

TEST_P(ProjectFolderConfinementTest, APathOutsideTheAnchorIsRefusedLexically)
{
    const std::string bytes = "x";
    const auto written = kestrivan::fs::writeDurable(project_ / ".." / "outside" / "x.bin", bytes.data(),
                                                     bytes.size(), {}, project_);
    EXPECT_TRUE(written.path.empty());
    EXPECT_EQ(written.error.operation, kestrivan::fs::kPathEscapeOperation);
    EXPECT_EQ(written.error.value, EXDEV);
    EXPECT_EQ(tree(outside_), std::vector<std::string>{"victim.bin"});
}

TEST_P(ProjectFolderConfinementTest, RecursiveRemovalRemovesLinksInsideWithoutFollowingThem)
{
    const fsys::path tree_ = project_ / "staging" / "s_1";
    fsys::create_directories(tree_ / "a");
    writePlain(tree_ / "a" / "b.bin", "b");
    fsys::create_directory_symlink(outside_, tree_ / "a" / "out");
    fsys::create_symlink(outside_ / "victim.bin", tree_ / "victim-link");
    std::error_code ec;
    EXPECT_EQ(kestrivan::fs::removeBeneath(project_, tree_, true, ec), 5u);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(tree_)));
    EXPECT_EQ(tree(outside_), std::vector<std::string>{"victim.bin"});
    EXPECT_EQ(kestrivan::fs::removeBeneath(project_, tree_, true, ec), 0u) << "gone already";
    EXPECT_FALSE(ec);
}

TEST_P(ProjectFolderConfinementTest, AJournalNeverRemovesAFileThroughAFolderSwappedForALink)
{
    const fsys::path target = project_ / "assets" / "i" / "new.bin";
    {
        kestrivan::fs::AssetWriteJournal journal({project_ / "assets"});
        const std::string bytes = "task output";
        ASSERT_FALSE(kestrivan::fs::writeDurable(target, bytes.data(), bytes.size(), {}, project_).path.empty());
        // The task fails; meanwhile the folder has become a link to a
        // folder holding a file of the same name.
        fsys::rename(project_ / "assets" / "i", scratch_.path() / "moved-away");
        writePlain(outside_ / "new.bin", "not the task's");
        fsys::create_directory_symlink(outside_, project_ / "assets" / "i");
    }
    EXPECT_EQ(readFile(outside_ / "new.bin"), "not the task's");
}

INSTANTIATE_TEST_SUITE_P(Resolution, ProjectFolderConfinementTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ComponentWalk") : std::string("Openat2");
                         });

} // namespace
