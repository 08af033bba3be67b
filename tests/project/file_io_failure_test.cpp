#include "project/project_fs/file_io_failure.h"
#include "project/project_fs/project_io_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestrivan::fs::FileIoFailure;
using kestrivan::fs::FileIoRetryDecision;
using kestrivan::fs::FileIoRetryPolicy;
using kestrivan::fs::FileOpError;
using kestrivan::fs::formatFileIoFailure;

TEST(FileOpErrorTest, ConstructionTakesErrnoAndSystemText)
{
    errno = EACCES;
    const FileOpError fromErrno("open_tmp_failed", "/a/b", 0);
    EXPECT_EQ(fromErrno.value, EACCES);
    EXPECT_EQ(fromErrno.message, std::generic_category().message(EACCES));
    EXPECT_EQ(fromErrno.category, &std::generic_category());

    const FileOpError twoPaths("rename_failed", "/a/x.tmp", "/a/x", EXDEV);
    EXPECT_EQ(twoPaths.path2, std::filesystem::path("/a/x"));
    EXPECT_EQ(twoPaths.value, EXDEV);

    const FileOpError described("fsync_dir_failed", "x", std::string("empty parent directory"));
    EXPECT_EQ(described.value, 0);
    EXPECT_EQ(described.message, "empty parent directory");

    const FileOpError empty;
    EXPECT_TRUE(empty.operation.empty());
    EXPECT_EQ(empty.category, &std::generic_category());
    EXPECT_EQ(formatFileIoFailure(empty), "");
}

TEST(FileOpErrorTest, FormatWritesOnlyThePartsPresent)
{
    struct Case {
        const char* name;
        FileOpError error;
        std::string expected;
    };
    FileOpError systemCategory("create_dirs_failed", "/p q", std::string("No space left on device"));
    systemCategory.value = ENOSPC;
    systemCategory.category = &std::system_category();
    FileOpError negative("weird", "", std::string());
    negative.value = -3;
    const Case cases[] = {
        {"operation only", FileOpError("remove_failed", "", std::string()), "remove_failed"},
        {"path with blank, colon, tilde and UTF-8",
         FileOpError("open_tmp_failed", "/tmp/a b:c~\xC3\xA9", std::string()),
         "open_tmp_failed path1_percent_encoded=%2Ftmp%2Fa%20b%3Ac%7E%C3%A9"},
        {"two paths and a number", FileOpError("rename_failed", "d/x.tmp", "d/x", EXDEV),
         "rename_failed path1_percent_encoded=d%2Fx.tmp path2_percent_encoded=d%2Fx error_code=" +
             std::to_string(EXDEV) + " category=generic msg=" + std::generic_category().message(EXDEV)},
        {"message kept verbatim", FileOpError("fsync_dir_failed", "x", std::string("a b=c \"d\"")),
         "fsync_dir_failed path1_percent_encoded=x msg=a b=c \"d\""},
        {"system category", systemCategory,
         "create_dirs_failed path1_percent_encoded=%2Fp%20q error_code=" + std::to_string(ENOSPC) +
             " category=system msg=No space left on device"},
        {"negative number", negative, "weird error_code=-3 category=generic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatFileIoFailure(c.error), c.expected);
    }
}

TEST(FileOpErrorTest, RecordIsPerThread)
{
    *kestrivan::fs::lastFileOpError() = FileOpError("fsync_failed", "/main", EIO);
    std::string seenOnWorker = "unset";
    std::thread([&seenOnWorker] {
        seenOnWorker = kestrivan::fs::lastFileOpError()->operation;
        *kestrivan::fs::lastFileOpError() = FileOpError("remove_failed", "/worker", ENOENT);
    }).join();
    EXPECT_EQ(seenOnWorker, "");
    EXPECT_EQ(kestrivan::fs::lastFileOpError()->operation, "fsync_failed");
    *kestrivan::fs::lastFileOpError() = FileOpError();
}

TEST(FileIoFailureTest, BuiltFromRecordOrFromNativeError)
{
    struct Case {
        const char* name;
        FileOpError record;
        std::error_code expected;
    };
    FileOpError systemRecord("create_dirs_failed", "/x", std::string("Read-only file system"));
    systemRecord.value = EROFS;
    systemRecord.category = &std::system_category();
    const Case cases[] = {
        {"number in its category", systemRecord, {EROFS, std::system_category()}},
        {"failure without a number reads as EIO", FileOpError("write_or_fsync_failed", "/x", std::string("short")),
         {EIO, std::generic_category()}},
        {"no failure at all", FileOpError(), {0, std::system_category()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileIoFailure failure = FileIoFailure::fromRecord(c.record, "/target", "write_durable", 7, 9);
        EXPECT_EQ(failure.path, std::filesystem::path("/target"));
        EXPECT_TRUE(failure.destinationPath.empty());
        EXPECT_EQ(failure.operation, "write_durable");
        EXPECT_EQ(failure.nativeError, c.record.value);
        EXPECT_EQ(failure.errorCode, c.expected);
        EXPECT_EQ(failure.message, c.record.message);
        EXPECT_EQ(failure.bytesTransferred, 7u);
        EXPECT_EQ(failure.bytesTotal, 9u);
    }
    const FileIoFailure raw = FileIoFailure::fromNativeError(EACCES, "/t", "open");
    EXPECT_EQ(raw.nativeError, EACCES);
    EXPECT_EQ(raw.errorCode, std::error_code(0, std::system_category()));
    EXPECT_TRUE(raw.message.empty());
}

// The protocol over a failing operation: how many times the callback is
// asked and the operation run, for each policy.
TEST(FileIoRetryProtocolTest, CallbackAskedAtMostMaxRetriesTimes)
{
    struct Case {
        const char* name;
        bool withCallback;
        int maxRetries;
        std::vector<FileIoRetryDecision> answers; // last one repeats
        int failingRuns;                          // runs that fail before one succeeds
        int expectedAsks;
        int expectedRuns;
        bool expectedSuccess;
    };
    using D = FileIoRetryDecision;
    const Case cases[] = {
        {"no callback", false, 3, {D::Retry}, 100, 0, 1, false},
        {"limit 0", true, 0, {D::Retry}, 100, 0, 1, false},
        {"always retry, limit 3", true, 3, {D::Retry}, 100, 3, 4, false},
        {"abort at once", true, 3, {D::Abort}, 100, 1, 1, false},
        {"retry then abort", true, 3, {D::Retry, D::Abort}, 100, 2, 2, false},
        {"transient failure", true, 3, {D::Retry}, 2, 2, 3, true},
        {"recovers on the last run", true, 3, {D::Retry}, 3, 3, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int asks = 0;
        FileIoRetryPolicy policy;
        policy.maxRetries = c.maxRetries;
        if (c.withCallback) {
            policy.onFailure = [&](const FileIoFailure&) {
                const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(asks), c.answers.size() - 1);
                ++asks;
                return c.answers[index];
            };
        }
        int runs = 0;
        bool success = false;
        std::int32_t attempts = 0;
        for (;;) {
            ++runs;
            if (runs > c.failingRuns) {
                success = true;
                break;
            }
            if (!kestrivan::fs::retryAfterFailure(policy, attempts, FileIoFailure{})) {
                break;
            }
        }
        EXPECT_EQ(asks, c.expectedAsks);
        EXPECT_EQ(runs, c.expectedRuns);
        EXPECT_EQ(success, c.expectedSuccess);
    }
}

TEST(FileIoRetryProtocolTest, YesNoHandlerMeansTrueGivesUp)
{
    int calls = 0;
    kestrivan::fs::FileIoFailureHandler handler = [&calls](const FileIoFailure&) { return ++calls >= 2; };
    const FileIoRetryPolicy policy{handler, 3};
    ASSERT_TRUE(static_cast<bool>(policy.onFailure));
    EXPECT_EQ(policy.onFailure(FileIoFailure{}), FileIoRetryDecision::Retry);
    EXPECT_EQ(policy.onFailure(FileIoFailure{}), FileIoRetryDecision::Abort);

    const FileIoRetryPolicy fromEmptyHandler{kestrivan::fs::FileIoFailureHandler{}, 3};
    EXPECT_FALSE(static_cast<bool>(fromEmptyHandler.onFailure));
    std::int32_t attempts = 0;
    EXPECT_FALSE(kestrivan::fs::retryAfterFailure(fromEmptyHandler, attempts, FileIoFailure{}));
}

TEST(FileIoRetryProtocolTest, CallbackExceptionPassesThrough)
{
    const FileIoRetryPolicy policy{[](const FileIoFailure&) -> FileIoRetryDecision {
                                       throw std::runtime_error("dialog failed");
                                   },
                                   3};
    std::int32_t attempts = 0;
    EXPECT_THROW(kestrivan::fs::retryAfterFailure(policy, attempts, FileIoFailure{}), std::runtime_error);
    EXPECT_EQ(attempts, 0);
}

TEST(NoSpaceEscalationTest, OnlyAFullDiskThrows)
{
    FileOpError full("write_or_fsync_failed", "/w/x_tmp.bin.tmp", ENOSPC);
    try {
        kestrivan::fs::escalateIfNoSpace(full, "write_or_sync_durable_asset", "/w", "/w/x_tmp.bin.tmp");
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(ENOSPC, std::generic_category()));
        EXPECT_EQ(std::string(error.what())
                      .rfind("insufficient_disk_space:operation=write_or_sync_durable_asset "
                             "working_root_percent_encoded=%2Fw target_percent_encoded=%2Fw%2Fx_tmp.bin.tmp ",
                             0),
                  0u)
            << error.what();
    }
    FileOpError systemFull("create_dirs_failed", "/w", std::string("full"));
    systemFull.value = ENOSPC;
    systemFull.category = &std::system_category();
    EXPECT_THROW(kestrivan::fs::escalateIfNoSpace(systemFull, "create_parent_dirs", "/w", "/w/x"), std::system_error);
    // The project service catches exactly this type to turn it into an
    // error code.
    EXPECT_THROW(kestrivan::fs::escalateIfNoSpace(full, "s", "/w", "/w/x"), kestrivan::gui::ProjectIoFailure);

    EXPECT_NO_THROW(kestrivan::fs::escalateIfNoSpace(FileOpError("fsync_failed", "/w/x", EIO), "s", "/w", "/w/x"));
    EXPECT_NO_THROW(kestrivan::fs::escalateIfNoSpace(FileOpError("write_or_fsync_failed", "/w/x", std::string("m")),
                                                     "s", "/w", "/w/x"));
    EXPECT_NO_THROW(kestrivan::fs::escalateIfNoSpace(FileOpError(), "s", "/w", "/w/x"));
}

} // namespace
