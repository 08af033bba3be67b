#include "project/project_fs/durable_file_primitives.h"

#include "base/rassert/rassert.h"
#include "durable_test_support.h"
#include "project/project_fs/durable_write_faults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;
using kestrivan::base::rassert::RuntimeAssertError;
using kestrivan::fs::DurableFileWriter;
using kestrivan::fs::FileIoFailure;
using kestrivan::fs::FileIoRetryDecision;
using kestrivan::fs::FileIoRetryPolicy;
using kestrivan::fs::lastFileOpError;
using kestrivan::fs::testing::readFile;
using kestrivan::fs::testing::writePlain;

class DurablePrimitivesTest : public ::testing::Test {
protected:
    void TearDown() override { kestrivan::fs::setThreadDurableWriteFaultInjector({}); }

    // Makes `step` fail with `error` on every time it is reached from
    // `fromTime` on (1-based); counts every step reached.
    void failStep(const std::string& step, int error, int fromTime = 1)
    {
        kestrivan::fs::setThreadDurableWriteFaultInjector(
            [this, step, error, fromTime](std::string_view reached, const fsys::path&) {
                const int count = ++reached_[std::string(reached)];
                return reached == step && count >= fromTime ? error : 0;
            });
    }

    kestrivan::fs::testing::ScratchFolder scratch_;
    const fsys::path& dir_ = scratch_.path();
    std::map<std::string, int> reached_;
};

TEST(TemporaryPathForTest, StemTmpExtensionTmpBesideTheTarget)
{
    struct Case {
        const char* target;
        const char* temporary;
    };
    const Case cases[] = {
        {"a/b.c.d", "a/b.c_tmp.d.tmp"},
        {"a/noext", "a/noext_tmp.tmp"},
        {"a/.hidden", "a/.hidden_tmp.tmp"},
        {"pack_v1.dat", "pack_v1_tmp.dat.tmp"},
        {"/p/assets/notes", "/p/assets/notes_tmp.tmp"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrivan::fs::temporaryPathFor(c.target), fsys::path(c.temporary)) << c.target;
    }
}

TEST_F(DurablePrimitivesTest, CreateParentDirectories)
{
    EXPECT_TRUE(kestrivan::fs::createParentDirectories("no-parent.bin"));
    EXPECT_FALSE(fsys::exists("no-parent.bin"));

    EXPECT_TRUE(kestrivan::fs::createParentDirectories(dir_ / "a" / "b" / "file.bin"));
    EXPECT_TRUE(fsys::is_directory(dir_ / "a" / "b"));
    EXPECT_FALSE(fsys::exists(dir_ / "a" / "b" / "file.bin"));

    writePlain(dir_ / "plain", "x");
    EXPECT_FALSE(kestrivan::fs::createParentDirectories(dir_ / "plain" / "sub" / "file.bin"));
    EXPECT_EQ(lastFileOpError()->operation, "create_dirs_failed");
    EXPECT_EQ(lastFileOpError()->path1, dir_ / "plain" / "sub");
    EXPECT_NE(lastFileOpError()->value, 0);
}

TEST_F(DurablePrimitivesTest, WriterHashesWhatItWritesAndSyncsIt)
{
    const fsys::path path = dir_ / "new" / "pack.bin";
    auto writer = DurableFileWriter::open(path);
    ASSERT_NE(writer, nullptr);
    std::string all;
    for (int i = 0; i < 50; ++i) {
        const std::string chunk(static_cast<std::size_t>(i * 37), static_cast<char>('a' + i % 26));
        EXPECT_EQ(writer->write(chunk.data(), chunk.size()), 0);
        all += chunk;
    }
    EXPECT_EQ(writer->write(nullptr, 0), 0);
    EXPECT_TRUE(writer->sha256().empty());
    ASSERT_TRUE(writer->finishAndFsync());
    EXPECT_EQ(writer->bytesWritten(), all.size());
    EXPECT_EQ(writer->sha256(), kestrivan::fs::Sha256::hash(all.data(), all.size()));
    EXPECT_EQ(readFile(path), all);
    writer.reset(); // the destructor never removes a file
    EXPECT_EQ(readFile(path), all);

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DurablePrimitivesTest, WriterTruncatesAnExistingFileKeepingItsPermissions)
{
    const fsys::path path = dir_ / "existing.bin";
    writePlain(path, "a much longer old content");
    ::chmod(path.c_str(), 0644);
    auto writer = DurableFileWriter::open(path);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(writer->write("new", 3), 0);
    ASSERT_TRUE(writer->finishAndFsync());
    EXPECT_EQ(readFile(path), "new");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(DurablePrimitivesTest, WriterRefusesToOpenThroughALink)
{
    const fsys::path victim = dir_ / "victim.txt";
    writePlain(victim, "must stay");
    fsys::create_symlink(victim, dir_ / "link.bin");
    errno = 0;
    EXPECT_EQ(DurableFileWriter::open(dir_ / "link.bin"), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(lastFileOpError()->operation, "open_tmp_failed");
    EXPECT_EQ(lastFileOpError()->value, ELOOP);
    EXPECT_EQ(readFile(victim), "must stay");
}

// A FIFO planted under the name would hold a blocking open until a reader
// came; with a reader it would swallow the bytes. Both are refused at once
// (the first case runs in a child with a time limit so that a regression
// fails instead of hanging).
TEST_F(DurablePrimitivesTest, WriterRefusesAFifoWithoutBlocking)
{
    const fsys::path fifo = dir_ / "planted_tmp.xml.tmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int code = kestrivan::fs::testing::runForkedWithin(20.0, [&] {
        const bool refused = DurableFileWriter::open(fifo) == nullptr &&
                             lastFileOpError()->operation == "open_tmp_failed" && errno == ENXIO;
        std::_Exit(refused ? 0 : 3);
    });
    EXPECT_EQ(code, 0) << "-2: the open blocked";

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    errno = 0;
    EXPECT_EQ(DurableFileWriter::open(fifo), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(lastFileOpError()->operation, "open_tmp_failed");
    EXPECT_EQ(lastFileOpError()->message, "not a regular file");
    ::close(reader);
}

TEST_F(DurablePrimitivesTest, WriteErrorIsStickyAndFailsTheFinish)
{
    const fsys::path path = dir_ / "sticky.bin";
    auto writer = DurableFileWriter::open(path);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(writer->write("ok", 2), 0);
    failStep("write", ENOSPC);
    EXPECT_EQ(writer->write("lost", 4), ENOSPC);
    kestrivan::fs::setThreadDurableWriteFaultInjector({});
    EXPECT_EQ(writer->write("also lost", 9), ENOSPC);
    EXPECT_EQ(writer->bytesWritten(), 2u);
    errno = 0;
    EXPECT_FALSE(writer->finishAndFsync());
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(writer->sha256().empty());
    EXPECT_EQ(readFile(path), "ok") << "a failed finish leaves the file for the caller";
}

// The finish fails at each of its steps with the step's error; a file cut
// short behind the writer's back fails the size check with EIO.
TEST_F(DurablePrimitivesTest, FinishFailsAtEachStep)
{
    struct Case {
        const char* step; // nullptr: truncate the file instead
        int error;
    };
    const Case cases[] = {{"fsync", EIO}, {"close", EINTR}, {nullptr, EIO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step != nullptr ? c.step : "truncated");
        const fsys::path path = dir_ / "finish.bin";
        auto writer = DurableFileWriter::open(path);
        ASSERT_NE(writer, nullptr);
        ASSERT_EQ(writer->write("0123456789", 10), 0);
        if (c.step != nullptr) {
            failStep(c.step, c.error);
        } else {
            fsys::resize_file(path, 4);
        }
        errno = 0;
        EXPECT_FALSE(writer->finishAndFsync());
        EXPECT_EQ(errno, c.error);
        EXPECT_TRUE(writer->sha256().empty());
        kestrivan::fs::setThreadDurableWriteFaultInjector({});
    }
}

TEST_F(DurablePrimitivesTest, WriterMisuseFailsRuntimeChecks)
{
    auto writer = DurableFileWriter::open(dir_ / "used.bin");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->finishAndFsync());
    const auto expectAlreadyFinished = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "accepted after finish";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), "!finished_");
            EXPECT_EQ(error.message(), "writer already finished");
        }
    };
    expectAlreadyFinished([&] { writer->finishAndFsync(); });
    expectAlreadyFinished([&] { writer->write("x", 1); });

    auto discarded = DurableFileWriter::open(dir_ / "discarded.bin");
    ASSERT_NE(discarded, nullptr);
    ASSERT_EQ(discarded->write("x", 1), 0);
    discarded->discard();
    EXPECT_FALSE(fsys::exists(dir_ / "discarded.bin"));
    expectAlreadyFinished([&] { discarded->write("x", 1); });
}

TEST_F(DurablePrimitivesTest, WriterOpenAsksItsPolicy)
{
    // An open that fails once: the callback is asked with the raw error.
    failStep("open", EACCES);
    std::vector<FileIoFailure> seen;
    FileIoRetryPolicy policy{[&](const FileIoFailure& failure) {
                                 seen.push_back(failure);
                                 kestrivan::fs::setThreadDurableWriteFaultInjector({});
                                 return FileIoRetryDecision::Retry;
                             },
                             3};
    const fsys::path path = dir_ / "retried.bin";
    EXPECT_NE(DurableFileWriter::open(path, policy), nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].operation, "open");
    EXPECT_EQ(seen[0].path, path);
    EXPECT_EQ(seen[0].nativeError, EACCES);
    EXPECT_EQ(seen[0].errorCode, std::error_code(0, std::system_category()));
    EXPECT_TRUE(seen[0].message.empty());

    // Parent folders that cannot be created: asked as "create_parent_dirs";
    // Abort returns null without the no-space escalation, no callback
    // escalates a full disk.
    failStep("create_dirs", ENOSPC);
    seen.clear();
    policy.onFailure = [&](const FileIoFailure& failure) {
        seen.push_back(failure);
        return FileIoRetryDecision::Abort;
    };
    errno = 0;
    EXPECT_EQ(DurableFileWriter::open(dir_ / "sub" / "x.bin", policy), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].operation, "create_parent_dirs");
    EXPECT_EQ(seen[0].errorCode, std::error_code(ENOSPC, std::generic_category()));
    try {
        DurableFileWriter::open(dir_ / "sub" / "x.bin");
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("insufficient_disk_space:operation=create_parent_dirs ", 0), 0u)
            << error.what();
    }
}

TEST_F(DurablePrimitivesTest, FileAndFolderSyncs)
{
    const fsys::path file = dir_ / "synced.bin";
    writePlain(file, "x");
    EXPECT_TRUE(kestrivan::fs::fsyncFile(file));
    EXPECT_TRUE(lastFileOpError()->operation.empty());
    EXPECT_TRUE(kestrivan::fs::fsyncParentDirectory(file));

    struct Case {
        const char* name;
        std::function<bool()> call;
        const char* operation;
        fsys::path path1;
        int value;
        const char* message; // nullptr: the system text for `value`
    };
    const Case cases[] = {
        {"missing file", [&] { return kestrivan::fs::fsyncFile(dir_ / "missing"); }, "open_for_fsync_failed",
         dir_ / "missing", ENOENT, nullptr},
        {"file fsync fails",
         [&] {
             failStep("fsync", EIO);
             return kestrivan::fs::fsyncFile(file);
         },
         "fsync_failed", file, EIO, nullptr},
        {"no parent", [] { return kestrivan::fs::fsyncParentDirectory("bare-name"); }, "fsync_dir_failed",
         "bare-name", 0, "empty parent directory"},
        {"missing folder", [&] { return kestrivan::fs::fsyncParentDirectory(dir_ / "nope" / "x"); },
         "open_dir_for_fsync_failed", dir_ / "nope", ENOENT, nullptr},
        {"folder fsync fails",
         [&] {
             failStep("fsync_dir", EIO);
             return kestrivan::fs::fsyncParentDirectory(file);
         },
         "fsync_dir_failed", dir_, EIO, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.call());
        kestrivan::fs::setThreadDurableWriteFaultInjector({});
        EXPECT_EQ(lastFileOpError()->operation, c.operation);
        EXPECT_EQ(lastFileOpError()->path1, c.path1);
        EXPECT_EQ(lastFileOpError()->value, c.value);
        EXPECT_EQ(lastFileOpError()->message,
                  c.message != nullptr ? c.message : std::generic_category().message(c.value));
    }
}

TEST_F(DurablePrimitivesTest, RemoveFileDurably)
{
    const fsys::path file = dir_ / "gone.bin";
    writePlain(file, "x");
    EXPECT_TRUE(kestrivan::fs::removeFileDurably(file));
    EXPECT_FALSE(fsys::exists(file));

    EXPECT_FALSE(kestrivan::fs::removeFileDurably(file));
    EXPECT_EQ(lastFileOpError()->operation, "remove_failed");
    EXPECT_EQ(lastFileOpError()->value, ENOENT);

    fsys::create_directories(dir_ / "full" / "child");
    EXPECT_FALSE(kestrivan::fs::removeFileDurably(dir_ / "full"));
    EXPECT_EQ(lastFileOpError()->value, ENOTEMPTY);
    EXPECT_TRUE(fsys::exists(dir_ / "full" / "child"));
}

TEST_F(DurablePrimitivesTest, RenameReplacesCreatesFoldersAndReportsFailures)
{
    const fsys::path source = dir_ / "src.bin";
    const fsys::path destination = dir_ / "dst.bin";
    writePlain(source, "new");
    writePlain(destination, "old");
    EXPECT_TRUE(kestrivan::fs::renameOrMoveDurably(source, destination).ok);
    EXPECT_EQ(readFile(destination), "new");
    EXPECT_FALSE(fsys::exists(source));

    writePlain(source, "deep");
    const fsys::path deep = dir_ / "x" / "y" / "deep.bin";
    EXPECT_TRUE(kestrivan::fs::renameOrMoveDurably(source, deep).ok);
    EXPECT_EQ(readFile(deep), "deep");

    const auto missing = kestrivan::fs::renameOrMoveDurably(dir_ / "missing", destination);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error.operation, "rename_failed");
    EXPECT_EQ(missing.error.path1, dir_ / "missing");
    EXPECT_EQ(missing.error.path2, destination);
    EXPECT_EQ(missing.error.value, ENOENT);
    EXPECT_EQ(lastFileOpError()->operation, "rename_failed");
    EXPECT_EQ(readFile(destination), "new");
}

TEST_F(DurablePrimitivesTest, RenameRetriesUnderItsPolicy)
{
    writePlain(dir_ / "src.bin", "x");
    failStep("rename", EBUSY);
    std::vector<FileIoFailure> seen;
    const FileIoRetryPolicy policy{[&](const FileIoFailure& failure) {
                                       seen.push_back(failure);
                                       return seen.size() == 1 ? FileIoRetryDecision::Retry
                                                               : FileIoRetryDecision::Abort;
                                   },
                                   3};
    const auto result = kestrivan::fs::renameOrMoveDurably(dir_ / "src.bin", dir_ / "dst.bin", policy);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(reached_["rename"], 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].operation, "move_rename");
    EXPECT_EQ(seen[0].path, dir_ / "src.bin");
    EXPECT_EQ(seen[0].destinationPath, dir_ / "dst.bin");
    EXPECT_EQ(seen[0].errorCode, std::error_code(EBUSY, std::generic_category()));

    failStep("create_dirs", EROFS);
    seen.clear();
    EXPECT_FALSE(kestrivan::fs::renameOrMoveDurably(dir_ / "src.bin", dir_ / "n" / "dst.bin", policy).ok);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].operation, "move_create_destination_parent");
    EXPECT_EQ(seen[0].path, dir_ / "n" / "dst.bin");
    EXPECT_EQ(lastFileOpError()->operation, "create_dirs_failed");
}

TEST_F(DurablePrimitivesTest, FolderSyncFailureAfterRenameKeepsTheRename)
{
    writePlain(dir_ / "src.bin", "committed");
    failStep("fsync_dir", EIO);
    ::testing::internal::CaptureStderr();
    const auto result = kestrivan::fs::renameOrMoveDurably(dir_ / "src.bin", dir_ / "dst.bin");
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.error.operation.empty());
    EXPECT_EQ(readFile(dir_ / "dst.bin"), "committed");
    EXPECT_EQ(diagnostics, "Committed rename; directory sync failed: " + (dir_ / "dst.bin").string() + ": " +
                               std::generic_category().message(EIO) + "\n");
    EXPECT_EQ(lastFileOpError()->operation, "fsync_dir_failed") << "the inner failure stays visible";
}

} // namespace
