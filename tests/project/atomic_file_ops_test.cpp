#include "project/project_fs/atomic_file_ops.h"

#include "durable_test_support.h"
#include "project/project_fs/project_io_failure.h"
#include "project/project_fs/sha256.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fsys = std::filesystem;
using kestrivan::fs::FileIoFailure;
using kestrivan::fs::FileIoRetryDecision;
using kestrivan::fs::FileIoRetryPolicy;
using kestrivan::fs::temporaryPathFor;
using kestrivan::fs::writeDurable;
using kestrivan::fs::testing::childRole;
using kestrivan::fs::testing::folderEntries;
using kestrivan::fs::testing::readFile;
using kestrivan::fs::testing::writePlain;
using kestrivan::gui::percentEncodePath;

constexpr int kInterrupted = 42;

std::string formatted(const std::string& operation, const fsys::path& path1, const fsys::path& path2, int error)
{
    std::string text = operation + " path1_percent_encoded=" + percentEncodePath(path1);
    if (!path2.empty()) {
        text += " path2_percent_encoded=" + percentEncodePath(path2);
    }
    return text + " error_code=" + std::to_string(error) +
           " category=generic msg=" + std::generic_category().message(error);
}

class AtomicFileOpsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        kestrivan::fs::setThreadDurableWriteFaultInjector({});
        kestrivan::fs::setDurableWriteFaultInjector({});
    }

    // Makes the `occurrence`-th time `step` is reached fail with `error`.
    void failStepOnce(const std::string& step, int occurrence, int error)
    {
        reached_.clear();
        kestrivan::fs::setThreadDurableWriteFaultInjector(
            [this, step, occurrence, error](std::string_view reached, const fsys::path&) {
                const int count = ++reached_[std::string(reached)];
                return reached == step && count == occurrence ? error : 0;
            });
    }

    // Makes `step` fail with `error` the first `times` times it is reached.
    void failStepTimes(const std::string& step, int times, int error)
    {
        reached_.clear();
        kestrivan::fs::setThreadDurableWriteFaultInjector(
            [this, step, times, error](std::string_view reached, const fsys::path&) {
                const int count = ++reached_[std::string(reached)];
                return reached == step && count <= times ? error : 0;
            });
    }

    static kestrivan::fs::DurableWriteResult write(const fsys::path& target, const std::string& text,
                                                   const FileIoRetryPolicy& policy = {})
    {
        return writeDurable(target, text.data(), text.size(), policy);
    }

    kestrivan::fs::testing::ScratchFolder scratch_;
    const fsys::path& dir_ = scratch_.path();
    std::map<std::string, int> reached_;
};

TEST_F(AtomicFileOpsTest, WritesNewAndReplacesExistingTargetsWithReceipt)
{
    const fsys::path target = dir_ / "nested" / "deeper" / "report.txt";
    for (const std::string text : {"first version\n", "second", ""}) {
        SCOPED_TRACE(text);
        const auto result = write(target, text);
        EXPECT_EQ(result.path, target);
        EXPECT_EQ(result.sizeBytes, text.size());
        EXPECT_EQ(result.sha256, kestrivan::fs::Sha256::hash(text.data(), text.size()));
        EXPECT_TRUE(result.error.operation.empty());
        EXPECT_EQ(readFile(target), text);
        EXPECT_EQ(fsys::file_size(target), result.sizeBytes);
        EXPECT_EQ(folderEntries(target.parent_path()), std::vector<std::string>{"report.txt"});
    }
    EXPECT_EQ(write(target, "").sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(AtomicFileOpsTest, WritesBinaryContentExactly)
{
    std::string bytes;
    for (int i = 0; i < 3 * 65536 + 17; ++i) {
        bytes.push_back(static_cast<char>(i * 31));
    }
    const fsys::path target = dir_ / "blob.bin";
    EXPECT_EQ(write(target, bytes).path, target);
    EXPECT_EQ(readFile(target), bytes);
}

TEST_F(AtomicFileOpsTest, PlantedLinkAtTheTemporaryNameIsNotFollowed)
{
    const fsys::path target = dir_ / "marker.txt";
    const fsys::path victim = dir_ / "victim.txt";
    writePlain(target, "old");
    writePlain(victim, "must stay");
    fsys::create_symlink(victim, temporaryPathFor(target));

    const auto result = write(target, "redirected?");
    EXPECT_TRUE(result.path.empty());
    EXPECT_EQ(result.error.operation, "open_tmp_failed");
    EXPECT_EQ(result.error.value, ELOOP);
    EXPECT_EQ(readFile(victim), "must stay");
    EXPECT_EQ(readFile(target), "old");
}

TEST_F(AtomicFileOpsTest, StaleTemporaryFromACrashedRunIsRewritten)
{
    const fsys::path target = dir_ / "asset.bin";
    writePlain(temporaryPathFor(target), "stale half-written bytes from a crashed run, longer than the new ones");
    EXPECT_EQ(write(target, "again").path, target);
    EXPECT_EQ(readFile(target), "again");
    EXPECT_EQ(folderEntries(dir_), std::vector<std::string>{"asset.bin"});
}

// Stage by stage: a write that fails, runs out of space, is retried, or is
// cut off (the process ends at that stage) leaves the old target intact, at
// most its own ".tmp" file beside it, and reports the failure with the
// stage's names. A later write of the same target always succeeds cleanly.
TEST_F(AtomicFileOpsTest, EachStageFailedFullRetriedOrInterrupted)
{
    enum class Path { None, Folder, Temporary, Target };
    struct Case {
        const char* step;
        int occurrence;              // which time the step is reached
        const char* recordOperation; // nullptr: the write is already committed
        Path path1;
        bool path2IsTarget;
        const char* callbackOperation;
        bool callbackHasBytes;
        const char* giveUpStage;
        Path escalationTarget;
        bool temporaryLeft;          // after giving up
    };
    const Case cases[] = {
        {"create_dirs", 1, "create_dirs_failed", Path::Folder, false, "write_durable", false, "create_parent_dirs",
         Path::Temporary, false},
        {"open", 1, "open_tmp_failed", Path::Temporary, false, "write_durable", false, "open_durable_asset",
         Path::Temporary, false},
        {"write", 1, "write_or_fsync_failed", Path::Temporary, false, "write_durable", true,
         "write_or_sync_durable_asset", Path::Temporary, false},
        {"fsync", 1, "write_or_fsync_failed", Path::Temporary, false, "write_durable", true,
         "write_or_sync_durable_asset", Path::Temporary, false},
        {"close", 1, "write_or_fsync_failed", Path::Temporary, false, "write_durable", true,
         "write_or_sync_durable_asset", Path::Temporary, false},
        {"create_dirs", 2, "create_dirs_failed", Path::Folder, false, "write_durable_move", false,
         "publish_durable_asset", Path::Target, true},
        {"rename", 1, "rename_failed", Path::Temporary, true, "write_durable_move", false, "publish_durable_asset",
         Path::Target, true},
        {"fsync_dir", 1, nullptr, Path::None, false, nullptr, false, nullptr, Path::None, false},
    };
    const std::string oldContent = "old content";
    const std::string newContent = "new content, longer than the old one";
    for (const Case& c : cases) {
        const std::string name = std::string(c.step) + "#" + std::to_string(c.occurrence);
        SCOPED_TRACE(name);
        const bool committed = c.recordOperation == nullptr;
        const auto prepare = [&](const char* mode) {
            const fsys::path folder = dir_ / (std::string(c.step) + "-" + std::to_string(c.occurrence) + "-" + mode);
            fsys::create_directories(folder);
            writePlain(folder / "asset.bin", oldContent);
            return folder / "asset.bin";
        };
        const auto pick = [](Path which, const fsys::path& target) {
            switch (which) {
            case Path::Folder:
                return target.parent_path();
            case Path::Temporary:
                return temporaryPathFor(target);
            case Path::Target:
                return target;
            case Path::None:
                break;
            }
            return fsys::path();
        };
        const auto expectLeftovers = [&](const fsys::path& target, bool temporaryAllowed) {
            std::vector<std::string> expected{"asset.bin"};
            if (temporaryAllowed && fsys::exists(temporaryPathFor(target))) {
                expected.push_back(temporaryPathFor(target).filename().string());
            }
            EXPECT_EQ(folderEntries(target.parent_path()), expected);
        };
        const auto laterWriteIsClean = [&](const fsys::path& target) {
            kestrivan::fs::setThreadDurableWriteFaultInjector({});
            EXPECT_EQ(write(target, "later").path, target);
            EXPECT_EQ(readFile(target), "later");
            EXPECT_EQ(folderEntries(target.parent_path()), std::vector<std::string>{"asset.bin"});
        };

        {
            SCOPED_TRACE("failed with EIO, no callback");
            const fsys::path target = prepare("eio");
            failStepOnce(c.step, c.occurrence, EIO);
            ::testing::internal::CaptureStderr();
            const auto result = write(target, newContent);
            const std::string diagnostics = ::testing::internal::GetCapturedStderr();
            if (committed) {
                EXPECT_EQ(result.path, target);
                EXPECT_EQ(readFile(target), newContent);
                EXPECT_EQ(diagnostics.rfind("Committed rename; directory sync failed: ", 0), 0u) << diagnostics;
            } else {
                EXPECT_TRUE(result.path.empty());
                EXPECT_EQ(result.sizeBytes, 0u);
                EXPECT_TRUE(result.sha256.empty());
                EXPECT_EQ(result.error.operation, c.recordOperation);
                EXPECT_EQ(formatFileIoFailure(result.error),
                          formatted(c.recordOperation, pick(c.path1, target), c.path2IsTarget ? target : fsys::path(),
                                    EIO));
                EXPECT_EQ(kestrivan::fs::lastFileOpError()->operation, c.recordOperation);
                EXPECT_EQ(readFile(target), oldContent);
                EXPECT_EQ(fsys::exists(temporaryPathFor(target)), c.temporaryLeft);
                if (c.temporaryLeft) {
                    EXPECT_EQ(readFile(temporaryPathFor(target)), newContent);
                }
            }
            expectLeftovers(target, c.temporaryLeft);
            laterWriteIsClean(target);
        }
        {
            SCOPED_TRACE("disk full, no callback");
            const fsys::path target = prepare("enospc");
            failStepOnce(c.step, c.occurrence, ENOSPC);
            ::testing::internal::CaptureStderr();
            try {
                const auto result = write(target, newContent);
                EXPECT_TRUE(committed) << "a full disk returned instead of throwing";
                EXPECT_EQ(result.path, target);
            } catch (const std::system_error& error) {
                EXPECT_FALSE(committed);
                if (!committed) {
                    const std::string expected = std::string("insufficient_disk_space:operation=") + c.giveUpStage +
                                                 " working_root_percent_encoded=" +
                                                 percentEncodePath(target.parent_path()) + " target_percent_encoded=" +
                                                 percentEncodePath(pick(c.escalationTarget, target)) + " ";
                    EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << error.what();
                    EXPECT_EQ(error.code(), std::error_code(ENOSPC, std::generic_category()));
                    EXPECT_EQ(readFile(target), oldContent);
                }
            }
            ::testing::internal::GetCapturedStderr();
            expectLeftovers(target, c.temporaryLeft);
            laterWriteIsClean(target);
        }
        {
            SCOPED_TRACE("callback answers Retry");
            const fsys::path target = prepare("retry");
            failStepOnce(c.step, c.occurrence, EIO);
            std::vector<FileIoFailure> seen;
            const FileIoRetryPolicy policy{[&seen](const FileIoFailure& failure) {
                                               seen.push_back(failure);
                                               return FileIoRetryDecision::Retry;
                                           },
                                           3};
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(write(target, newContent, policy).path, target);
            ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(readFile(target), newContent);
            EXPECT_EQ(folderEntries(target.parent_path()), std::vector<std::string>{"asset.bin"});
            if (committed) {
                EXPECT_TRUE(seen.empty());
            } else {
                ASSERT_EQ(seen.size(), 1u);
                EXPECT_EQ(seen[0].operation, c.callbackOperation);
                EXPECT_EQ(seen[0].path, target);
                EXPECT_TRUE(seen[0].destinationPath.empty());
                EXPECT_EQ(seen[0].nativeError, EIO);
                EXPECT_EQ(seen[0].errorCode, std::error_code(EIO, std::generic_category()));
                EXPECT_EQ(seen[0].message, std::generic_category().message(EIO));
                EXPECT_EQ(seen[0].bytesTransferred, c.callbackHasBytes ? newContent.size() : 0u);
                EXPECT_EQ(seen[0].bytesTotal, c.callbackHasBytes ? newContent.size() : 0u);
            }
        }
        {
            SCOPED_TRACE("process ends at the stage");
            const fsys::path target = prepare("crash");
            const std::string step = c.step;
            const int occurrence = c.occurrence;
            const int exitCode = kestrivan::fs::testing::runForked([&] {
                auto count = std::make_shared<int>(0);
                kestrivan::fs::setThreadDurableWriteFaultInjector([=](std::string_view reached, const fsys::path&) {
                    if (reached == step && ++*count == occurrence) {
                        std::_Exit(kInterrupted);
                    }
                    return 0;
                });
                writeDurable(target, newContent.data(), newContent.size());
            });
            EXPECT_EQ(exitCode, kInterrupted);
            // Before the rename the old bytes stand; after it the new ones.
            EXPECT_EQ(readFile(target), committed ? newContent : oldContent);
            expectLeftovers(target, true);
            if (fsys::exists(temporaryPathFor(target))) {
                EXPECT_EQ(temporaryPathFor(target).extension(), ".tmp");
            }
            laterWriteIsClean(target);
        }
    }
}

// The yes/no handler of the service (true gives up) through writeDurable:
// how often it is asked and the write attempted.
TEST_F(AtomicFileOpsTest, RetryLimitBoundsQuestionsAndAttempts)
{
    struct Case {
        const char* name;
        bool withHandler;
        int maxRetries;
        int giveUpOnCall; // handler answers true on this call (1-based); 0 never
        int failures;     // how many open attempts fail
        bool succeeds;
        int expectedCalls;
        int expectedAttempts;
    };
    const Case cases[] = {
        {"no handler", false, 3, 0, 1000, false, 0, 1},
        {"limit 0", true, 0, 0, 1000, false, 0, 1},
        {"always retry, limit 3", true, 3, 0, 1000, false, 3, 4},
        {"give up on first ask", true, 3, 1, 1000, false, 1, 1},
        {"give up on second ask", true, 3, 2, 1000, false, 2, 2},
        {"transient failure", true, 3, 0, 2, true, 2, 3},
        {"recovers on last retry", true, 3, 0, 3, true, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        failStepTimes("open", c.failures, EROFS);
        int calls = 0;
        kestrivan::fs::FileIoFailureHandler handler;
        if (c.withHandler) {
            handler = [&calls, &c](const FileIoFailure&) { return ++calls == c.giveUpOnCall; };
        }
        const FileIoRetryPolicy policy{handler, c.maxRetries};
        const fsys::path target = dir_ / "retried.txt";
        const auto result = write(target, c.name, policy);
        if (c.succeeds) {
            EXPECT_EQ(result.path, target);
            EXPECT_EQ(readFile(target), c.name);
        } else {
            EXPECT_TRUE(result.path.empty());
            EXPECT_EQ(result.error.operation, "open_tmp_failed");
            EXPECT_EQ(result.error.value, EROFS);
        }
        EXPECT_EQ(calls, c.expectedCalls);
        EXPECT_EQ(reached_["open"], c.expectedAttempts);
    }
}

// Real failures, no injection: a folder where the target should be blocks
// the rename; clearing it in the callback lets the retry publish.
TEST_F(AtomicFileOpsTest, RealRenameFailureIsRetriedAfterTheCauseIsCleared)
{
    const fsys::path target = dir_ / "occupied";
    fsys::create_directories(target / "child");
    int calls = 0;
    const FileIoRetryPolicy policy{[&](const FileIoFailure& failure) {
                                       ++calls;
                                       EXPECT_EQ(failure.operation, "write_durable_move");
                                       fsys::remove_all(target);
                                       return FileIoRetryDecision::Retry;
                                   },
                                   3};
    EXPECT_EQ(write(target, "now a file", policy).path, target);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(readFile(target), "now a file");
    EXPECT_EQ(folderEntries(dir_), std::vector<std::string>{"occupied"});
}

TEST_F(AtomicFileOpsTest, RealFolderFailureWhenTheParentIsAFile)
{
    writePlain(dir_ / "plain", "x");
    const fsys::path target = dir_ / "plain" / "inside.txt";
    const auto result = write(target, "y");
    EXPECT_TRUE(result.path.empty());
    EXPECT_EQ(result.error.operation, "create_dirs_failed");
    EXPECT_EQ(result.error.path1, dir_ / "plain");
    EXPECT_NE(result.error.value, 0);
    EXPECT_EQ(readFile(dir_ / "plain"), "x");
}

TEST_F(AtomicFileOpsTest, ExceptionFromTheCallbackPassesThroughAndLeavesNoTemporary)
{
    failStepTimes("write", 1000, EIO);
    const fsys::path target = dir_ / "callback-throws.txt";
    const FileIoRetryPolicy policy{[](const FileIoFailure&) -> FileIoRetryDecision {
                                       throw std::runtime_error("dialog gone");
                                   },
                                   3};
    EXPECT_THROW(writeDurable(target, "abc", 3, policy), std::runtime_error);
    EXPECT_TRUE(folderEntries(dir_).empty());
}

// A reader racing a writer that keeps replacing the target sees one whole
// version or the other, never a mixture or a short file.
TEST_F(AtomicFileOpsTest, ReaderNeverSeesAPartlyWrittenTarget)
{
    const fsys::path target = dir_ / "swapped.bin";
    const std::string a(256 * 1024, 'a');
    const std::string b(256 * 1024, 'b');
    ASSERT_EQ(write(target, a).path, target);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = readFile(target);
            if (seen != a && seen != b) {
                ++torn;
            }
            ++reads;
        }
    });
    for (int i = 0; i < 40; ++i) {
        const std::string& next = i % 2 == 0 ? b : a;
        ASSERT_EQ(write(target, next).path, target);
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

// The process-wide injector still serves writes made on other threads.
TEST_F(AtomicFileOpsTest, ProcessWideInjectorReachesOtherThreads)
{
    kestrivan::fs::setDurableWriteFaultInjector([](std::string_view step, const fsys::path& target) {
        return step == "open" && target.filename() == "blocked.txt" ? EACCES : 0;
    });
    kestrivan::fs::DurableWriteResult blocked;
    kestrivan::fs::DurableWriteResult allowed;
    std::thread([&] {
        blocked = writeDurable(dir_ / "blocked.txt", "x", 1);
        allowed = writeDurable(dir_ / "allowed.txt", "x", 1);
    }).join();
    EXPECT_TRUE(blocked.path.empty());
    EXPECT_EQ(blocked.error.value, EACCES);
    EXPECT_EQ(allowed.path, dir_ / "allowed.txt");
}

// The system calls of one write, in order, as the kernel saw them.
TEST_F(AtomicFileOpsTest, SystemCallOrderOfOneWrite)
{
    const char* targetVariable = "KESTRIVAN_DURABLE_TEST_TARGET";
    if (childRole() == "strace") {
        const fsys::path target = std::getenv(targetVariable);
        ASSERT_EQ(writeDurable(target, "hello", 5).path, target);
        return;
    }
    if (!kestrivan::fs::testing::haveProgram("strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    const fsys::path target = dir_ / "sub" / "t.bin";
    const fsys::path log = dir_ / "strace.log";
    const auto run = kestrivan::fs::testing::runTestInChild(
        kestrivan::fs::testing::currentTestName(), "strace",
        {"strace", "-f", "-qq", "-o", log.string(), "-e",
         "trace=openat,write,fsync,fstat,newfstatat,close,rename,renameat,renameat2"},
        {{targetVariable, target.string()}});
    if (run.exitCode != 0 && !fsys::exists(log)) {
        GTEST_SKIP() << "strace cannot trace here: " << run.output;
    }
    ASSERT_EQ(run.exitCode, 0) << run.output;

    const std::string temporary = temporaryPathFor(target).string();
    const std::string folder = target.parent_path().string();
    std::ifstream in(log);
    std::string line;
    std::vector<std::string> events;
    std::string fileFd;
    std::string folderFd;
    const std::regex call(R"(^\d+\s+(\w+)\((.*)\)\s+= (-?\d+))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, call)) {
            continue;
        }
        const std::string name = m[1];
        const std::string args = m[2];
        const std::string result = m[3];
        const auto onFd = [&args](const std::string& fd) { return !fd.empty() && args.rfind(fd + ",", 0) == 0; };
        if (name == "openat" && args.find("\"" + temporary + "\"") != std::string::npos) {
            events.push_back("open tmp " + args.substr(args.find("O_")));
            fileFd = result;
        } else if (name == "openat" && args.find("\"" + folder + "\"") != std::string::npos) {
            events.push_back("open folder " + args.substr(args.find("O_")));
            folderFd = result;
        } else if (name == "rename" || name == "renameat" || name == "renameat2") {
            events.push_back(args.find(temporary) != std::string::npos && args.find(target.string()) != std::string::npos
                                 ? "rename tmp->target"
                                 : "rename " + args);
        } else if (onFd(fileFd) || args == fileFd) {
            events.push_back(name + " tmp");
            if (name == "close") {
                fileFd.clear();
            }
        } else if (onFd(folderFd) || args == folderFd) {
            events.push_back(name + " folder");
            if (name == "close") {
                folderFd.clear();
            }
        }
    }
    const std::vector<std::string> expected{
        // O_NONBLOCK and the status read after the open keep a FIFO planted
        // under the temporary name from holding the write.
        "open tmp O_WRONLY|O_CREAT|O_TRUNC|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC, 0600",
        "newfstatat tmp",
        "write tmp",
        "fsync tmp",
        "newfstatat tmp",
        "close tmp",
        "rename tmp->target",
        "open folder O_RDONLY|O_DIRECTORY",
        "fsync folder",
        "close folder",
    };
    // Older C libraries issue fstat itself.
    std::vector<std::string> normalised = events;
    for (std::string& event : normalised) {
        if (event == "fstat tmp") {
            event = "newfstatat tmp";
        }
    }
    EXPECT_EQ(normalised, expected);
}

// A real full disk: a 64 KiB tmpfs in a private mount namespace (root only;
// the test runs itself again in a child that makes the namespace).
TEST_F(AtomicFileOpsTest, RealFullDisk)
{
    if (childRole() != "tmpfs") {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        }
        const auto run =
            kestrivan::fs::testing::runTestInChild(kestrivan::fs::testing::currentTestName(), "tmpfs");
        if (run.output.find("[  SKIPPED ]") != std::string::npos) {
            GTEST_SKIP() << "child could not set up the tmpfs:\n" << run.output;
        }
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        GTEST_SKIP() << "unshare(CLONE_NEWNS): " << std::strerror(errno);
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "making mounts private: " << std::strerror(errno);
    }
    const fsys::path small = dir_ / "small";
    const fsys::path fewInodes = dir_ / "few-inodes";
    fsys::create_directories(small);
    fsys::create_directories(fewInodes);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0 ||
        ::mount("tmpfs", fewInodes.c_str(), "tmpfs", 0, "nr_inodes=8") != 0) {
        GTEST_SKIP() << "mount tmpfs: " << std::strerror(errno);
    }

    // Out of blocks while writing: the temporary file is gone, the old
    // target intact.
    const fsys::path target = small / "asset.bin";
    writePlain(target, "old");
    const std::string big(100 * 1024, 'x');
    try {
        writeDurable(target, big.data(), big.size());
        ADD_FAILURE() << "a write larger than the disk succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what())
                      .rfind("insufficient_disk_space:operation=write_or_sync_durable_asset working_root_percent_encoded=" +
                                 percentEncodePath(small) +
                                 " target_percent_encoded=" + percentEncodePath(temporaryPathFor(target)) + " ",
                             0),
                  0u)
            << error.what();
    }
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(folderEntries(small), std::vector<std::string>{"asset.bin"});

    // The user frees space and answers Retry: the same write goes through.
    writePlain(small / "ballast", std::string(40 * 1024, 'b'));
    const std::string medium(30 * 1024, 'm');
    int asked = 0;
    const FileIoRetryPolicy policy{[&](const FileIoFailure& failure) {
                                       ++asked;
                                       EXPECT_EQ(failure.errorCode, std::error_code(ENOSPC, std::generic_category()));
                                       fsys::remove(small / "ballast");
                                       return FileIoRetryDecision::Retry;
                                   },
                                   3};
    EXPECT_EQ(writeDurable(target, medium.data(), medium.size(), policy).path, target);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(readFile(target), medium);

    // Out of inodes: the temporary file cannot be created, nor a folder.
    for (int i = 0; i < 16; ++i) {
        std::ofstream(fewInodes / ("filler" + std::to_string(i)));
    }
    const struct Case {
        fsys::path target;
        const char* stage;
        fsys::path escalationTarget;
    } inodeCases[] = {
        {fewInodes / "new.bin", "open_durable_asset", temporaryPathFor(fewInodes / "new.bin")},
        {fewInodes / "sub" / "new.bin", "create_parent_dirs", temporaryPathFor(fewInodes / "sub" / "new.bin")},
    };
    for (const Case& c : inodeCases) {
        SCOPED_TRACE(c.stage);
        try {
            writeDurable(c.target, "x", 1);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& error) {
            EXPECT_EQ(std::string(error.what())
                          .rfind(std::string("insufficient_disk_space:operation=") + c.stage +
                                     " working_root_percent_encoded=" + percentEncodePath(c.target.parent_path()) +
                                     " target_percent_encoded=" + percentEncodePath(c.escalationTarget) + " ",
                                 0),
                      0u)
                << error.what();
        }
    }
    ::umount(small.c_str());
    ::umount(fewInodes.c_str());
}

// Permission errors, real: the write runs as an unprivileged user against
// a folder it may not write.
TEST_F(AtomicFileOpsTest, RealPermissionDenied)
{
    const char* folderVariable = "KESTRIVAN_DURABLE_TEST_FOLDER";
    if (childRole() == "unprivileged") {
        const fsys::path locked = fsys::path(std::getenv(folderVariable)) / "locked";
        const auto direct = writeDurable(locked / "asset.bin", "new", 3);
        EXPECT_TRUE(direct.path.empty());
        EXPECT_EQ(direct.error.operation, "open_tmp_failed");
        EXPECT_EQ(direct.error.value, EACCES);
        const auto nested = writeDurable(locked / "sub" / "asset.bin", "new", 3);
        EXPECT_EQ(nested.error.operation, "create_dirs_failed");
        EXPECT_EQ(nested.error.value, EACCES);
        EXPECT_EQ(readFile(locked / "asset.bin"), "old");
        return;
    }
    if (::geteuid() != 0 || !kestrivan::fs::testing::haveProgram("setpriv")) {
        GTEST_SKIP() << "needs root and setpriv to switch to an unprivileged user";
    }
    const fsys::path locked = dir_ / "locked";
    fsys::create_directories(locked);
    writePlain(locked / "asset.bin", "old");
    ::chmod(dir_.c_str(), 0755);
    ::chmod(locked.c_str(), 0555);
    const auto run = kestrivan::fs::testing::runTestInChild(
        kestrivan::fs::testing::currentTestName(), "unprivileged",
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, {{folderVariable, dir_.string()}});
    if (run.exitCode == 127 || run.output.find("[ RUN") == std::string::npos) {
        GTEST_SKIP() << "the unprivileged user cannot run this binary:\n" << run.output;
    }
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_EQ(readFile(locked / "asset.bin"), "old");
    EXPECT_EQ(folderEntries(locked), std::vector<std::string>{"asset.bin"});
}

} // namespace
