#include "project/project_fs/project_writer_lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>

#include "durable_test_support.h"

namespace kestrivan::store {
namespace {

using fs::testing::readFile;
using fs::testing::ScratchFolder;

TEST(ProjectWriterLockTest, FirstAcquisitionCreatesTheFileWithTheHoldersLines)
{
    ScratchFolder scratch;
    const std::filesystem::path files = scratch.path() / "p.files";
    std::error_code ec = std::make_error_code(std::errc::io_error);
    std::unique_ptr<ProjectWriterLock> lock = acquireProjectLock(files, ec);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(lock->isHeld());
    EXPECT_EQ(lock->lockPath(), files / "locks" / "project.lock");

    const std::string text = readFile(files / "locks" / "project.lock");
    const std::regex lines("pid=" + std::to_string(::getpid()) +
                           "\nacquiredUtc=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\nhost=[^\n]*\n");
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST(ProjectWriterLockTest, SecondAcquisitionFailsAtOnceUntilTheHolderReleases)
{
    ScratchFolder scratch;
    const std::filesystem::path files = scratch.path() / "p.files";
    std::unique_ptr<ProjectWriterLock> first = acquireProjectLock(files);
    ASSERT_TRUE(first);
    const std::string before = readFile(first->lockPath());

    std::error_code ec;
    EXPECT_FALSE(acquireProjectLock(files, ec));
    EXPECT_EQ(ec, std::error_code(EWOULDBLOCK, std::generic_category()));
    EXPECT_EQ(readFile(first->lockPath()), before);
    EXPECT_EQ(probeProjectLock(files), ProjectLockState::Held);

    first->release();
    first->release(); // harmless
    EXPECT_FALSE(first->isHeld());
    EXPECT_EQ(probeProjectLock(files), ProjectLockState::Free);
    std::unique_ptr<ProjectWriterLock> second = acquireProjectLock(files, ec);
    EXPECT_TRUE(second);
    EXPECT_FALSE(ec);
}

TEST(ProjectWriterLockTest, LockHeldByAnotherProcessIsSeenAndEndsWithThatProcess)
{
    ScratchFolder scratch;
    const std::filesystem::path files = scratch.path() / "p.files";
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        std::unique_ptr<ProjectWriterLock> lock = acquireProjectLock(files);
        const char ready = lock ? 'y' : 'n';
        (void)!::write(toParent[1], &ready, 1);
        char go = 0;
        (void)!::read(toChild[0], &go, 1);
        std::_Exit(0); // dies holding the lock: no release
    }
    char ready = 0;
    ASSERT_EQ(::read(toParent[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');
    EXPECT_EQ(probeProjectLock(files), ProjectLockState::Held);
    std::error_code ec;
    EXPECT_FALSE(acquireProjectLock(files, ec));
    EXPECT_EQ(ec, std::error_code(EWOULDBLOCK, std::generic_category()));

    const char go = 'g';
    ASSERT_EQ(::write(toChild[1], &go, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) {
        ::close(fd);
    }
    EXPECT_EQ(probeProjectLock(files), ProjectLockState::Free);
    std::unique_ptr<ProjectWriterLock> lock = acquireProjectLock(files, ec);
    ASSERT_TRUE(lock);
    EXPECT_NE(readFile(lock->lockPath()).find("pid=" + std::to_string(::getpid()) + "\n"), std::string::npos);
}

TEST(ProjectWriterLockTest, ProbeAndAcquireOnOddLockFiles)
{
    ScratchFolder scratch;
    const std::filesystem::path none = scratch.path() / "none.files";
    EXPECT_EQ(probeProjectLock(none), ProjectLockState::Free);
    EXPECT_FALSE(std::filesystem::exists(none)); // a probe creates nothing

    const std::filesystem::path folder = scratch.path() / "folder.files";
    std::filesystem::create_directories(folder / "locks" / "project.lock");
    EXPECT_EQ(probeProjectLock(folder), ProjectLockState::Unknown);
    std::error_code ec;
    EXPECT_FALSE(acquireProjectLock(folder, ec));
    EXPECT_TRUE(ec);

    // A link planted as the lock file is not followed, so the file it names
    // is never truncated.
    const std::filesystem::path linked = scratch.path() / "linked.files";
    std::filesystem::create_directories(linked / "locks");
    const std::filesystem::path victim = scratch.path() / "victim.txt";
    fs::testing::writePlain(victim, "keep me");
    std::filesystem::create_symlink(victim, linked / "locks" / "project.lock");
    EXPECT_FALSE(acquireProjectLock(linked, ec));
    EXPECT_EQ(ec, std::error_code(ELOOP, std::generic_category()));
    EXPECT_EQ(readFile(victim), "keep me");

    // "locks" is a file: the folder cannot be created.
    const std::filesystem::path blocked = scratch.path() / "blocked.files";
    std::filesystem::create_directories(blocked);
    fs::testing::writePlain(blocked / "locks", "");
    EXPECT_FALSE(acquireProjectLock(blocked, ec));
    EXPECT_TRUE(ec);
}

} // namespace
} // namespace kestrivan::store
