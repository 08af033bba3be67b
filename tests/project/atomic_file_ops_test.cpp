#include "project/project_fs/atomic_file_ops.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fsys = std::filesystem;
using kestrivan::fs::FileIoFailure;
using kestrivan::fs::FileIoRetryPolicy;
using kestrivan::fs::temporaryPathFor;
using kestrivan::fs::writeDurable;

namespace {

std::string readFile(const fsys::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writePlain(const fsys::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> folderEntries(const fsys::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fsys::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class AtomicFileOpsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (fsys::temp_directory_path() / "kestrivan-durable-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override
    {
        kestrivan::fs::setDurableWriteFaultInjector({});
        std::error_code ec;
        fsys::remove_all(dir_, ec);
    }

    // Makes `step` fail with `error` for the first `times` times it is reached.
    void failStep(const std::string& step, int error, int times = 1000)
    {
        kestrivan::fs::setDurableWriteFaultInjector(
            [this, step, error, times](std::string_view reached, const fsys::path&) {
                ++reached_[std::string(reached)];
                return reached == step && reached_[step] <= times ? error : 0;
            });
    }

    static void write(const fsys::path& target, const std::string& text, const FileIoRetryPolicy& policy = {})
    {
        const auto receipt = writeDurable(target, text.data(), text.size(), policy);
        EXPECT_EQ(receipt.path, target);
    }

    fsys::path dir_;
    std::map<std::string, int> reached_;
};

TEST(TemporaryPathForTest, PlacesStemTmpExtensionBesideTarget)
{
    EXPECT_EQ(temporaryPathFor("a/b.c.d"), fsys::path("a/b.c_tmp.d.tmp"));
    EXPECT_EQ(temporaryPathFor("a/noext"), fsys::path("a/noext_tmp.tmp"));
    EXPECT_EQ(temporaryPathFor("a/.hidden"), fsys::path("a/.hidden_tmp.tmp"));
    EXPECT_EQ(temporaryPathFor("pending_crash_report.txt"), fsys::path("pending_crash_report_tmp.txt.tmp"));
}

TEST_F(AtomicFileOpsTest, WritesNewAndReplacesExistingTargetsLeavingNoTemporary)
{
    const fsys::path target = dir_ / "nested" / "deeper" / "report.txt";
    write(target, "first version\n");
    EXPECT_EQ(readFile(target), "first version\n");

    write(target, "second");
    EXPECT_EQ(readFile(target), "second");

    write(target, "");
    EXPECT_TRUE(fsys::exists(target));
    EXPECT_EQ(fsys::file_size(target), 0u);

    EXPECT_EQ(folderEntries(target.parent_path()), std::vector<std::string>{"report.txt"});
}

TEST_F(AtomicFileOpsTest, WritesBinaryContentExactly)
{
    std::string bytes;
    for (int i = 0; i < 3 * 65536 + 17; ++i) {
        bytes.push_back(static_cast<char>(i * 31));
    }
    const fsys::path target = dir_ / "blob.bin";
    write(target, bytes);
    EXPECT_EQ(readFile(target), bytes);
}

TEST_F(AtomicFileOpsTest, LeftoverTemporaryOrPlantedLinkIsReplacedNotFollowed)
{
    const fsys::path target = dir_ / "marker.txt";
    const fsys::path victim = dir_ / "victim.txt";
    writePlain(victim, "must stay");
    fsys::create_symlink(victim, temporaryPathFor(target));

    write(target, "published");
    EXPECT_EQ(readFile(target), "published");
    EXPECT_EQ(readFile(victim), "must stay");
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(temporaryPathFor(target))));

    writePlain(temporaryPathFor(target), "stale half-written bytes from a crashed run");
    write(target, "again");
    EXPECT_EQ(readFile(target), "again");
    EXPECT_FALSE(fsys::exists(temporaryPathFor(target)));
}

// Each stage fails once without a handler: the error names stage, operation
// and target, the old content stays and no temporary file is left behind.
TEST_F(AtomicFileOpsTest, FailureWithoutHandlerThrowsNamingStageAndKeepsOldContent)
{
    struct Case {
        const char* step;
        int error;
        const char* stage;
        const char* operation;
    };
    const Case cases[] = {
        {"open", EACCES, "open_durable_asset", "write_durable"},
        {"write", ENOSPC, "write_or_sync_durable_asset", "write_durable"},
        {"fsync", EIO, "write_or_sync_durable_asset", "write_durable"},
        {"rename", EXDEV, "publish_durable_asset", "write_durable_move"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        reached_.clear();
        const fsys::path target = dir_ / (std::string(c.step) + ".txt");
        writePlain(target, "old content");
        failStep(c.step, c.error);
        const std::string text = "new content";
        try {
            writeDurable(target, text.data(), text.size(), {});
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(c.stage, 0), 0u) << what;
            EXPECT_NE(what.find(std::string("operation=") + c.operation), std::string::npos) << what;
            EXPECT_NE(what.find(target.string()), std::string::npos) << what;
            EXPECT_EQ(e.code(), std::error_code(c.error, std::generic_category()));
        }
        kestrivan::fs::setDurableWriteFaultInjector({});
        EXPECT_EQ(readFile(target), "old content");
        EXPECT_FALSE(fsys::exists(temporaryPathFor(target)));
    }
}

TEST_F(AtomicFileOpsTest, FolderSyncFailureAfterRenameStillPublishes)
{
    failStep("fsync_dir", EIO);
    const fsys::path target = dir_ / "synced-late.txt";
    write(target, "committed");
    EXPECT_EQ(readFile(target), "committed");
    EXPECT_EQ(reached_["fsync_dir"], 1);
}

// How often the handler is asked and the write attempted, for a write whose
// open keeps failing, by policy.
TEST_F(AtomicFileOpsTest, RetryPolicyBoundsHandlerCallsAndAttempts)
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
        reached_.clear();
        failStep("open", ENOSPC, c.failures);
        int calls = 0;
        FileIoRetryPolicy policy;
        policy.maxRetries = c.maxRetries;
        if (c.withHandler) {
            policy.onFailure = [&calls, &c](const FileIoFailure&) { return ++calls == c.giveUpOnCall; };
        }
        const fsys::path target = dir_ / "retried.txt";
        const std::string text = c.name;
        if (c.succeeds) {
            write(target, text, policy);
            EXPECT_EQ(readFile(target), text);
        } else {
            EXPECT_THROW(writeDurable(target, text.data(), text.size(), policy), std::system_error);
        }
        EXPECT_EQ(calls, c.expectedCalls);
        EXPECT_EQ(reached_["open"], c.expectedAttempts);
    }
}

TEST_F(AtomicFileOpsTest, HandlerReceivesTheFailureOfEachStage)
{
    struct Case {
        const char* step;
        int error;
        const char* operation;
        bool hasSize;
    };
    const Case cases[] = {
        {"open", EROFS, "write_durable", false},
        {"write", ENOSPC, "write_durable", true},
        {"rename", EXDEV, "write_durable_move", false},
    };
    const std::string text = "twelve bytes";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        reached_.clear();
        failStep(c.step, c.error, 1);
        std::vector<FileIoFailure> seen;
        FileIoRetryPolicy policy{[&seen](const FileIoFailure& f) {
                                     seen.push_back(f);
                                     return false;
                                 },
                                 3};
        const fsys::path target = dir_ / (std::string(c.step) + ".dat");
        write(target, text, policy);
        EXPECT_EQ(readFile(target), text);
        ASSERT_EQ(seen.size(), 1u);
        const FileIoFailure& f = seen.front();
        EXPECT_EQ(f.operation, c.operation);
        EXPECT_EQ(f.path, target);
        EXPECT_TRUE(f.destinationPath.empty());
        EXPECT_EQ(f.nativeError, c.error);
        EXPECT_EQ(f.errorCode, std::error_code(c.error, std::generic_category()));
        EXPECT_EQ(f.message, std::generic_category().message(c.error));
        EXPECT_EQ(f.bytesTransferred, c.hasSize ? text.size() : 0u);
        EXPECT_EQ(f.bytesTotal, c.hasSize ? text.size() : 0u);
    }
}

// Real failures, no injection: a folder where the target should be blocks
// the rename; clearing it in the handler lets the retry publish.
TEST_F(AtomicFileOpsTest, RealRenameFailureIsRetriedAfterHandlerClearsTheCause)
{
    const fsys::path target = dir_ / "occupied";
    fsys::create_directories(target / "child");
    int calls = 0;
    FileIoRetryPolicy policy{[&](const FileIoFailure& f) {
                                 ++calls;
                                 EXPECT_EQ(f.operation, "write_durable_move");
                                 fsys::remove_all(target);
                                 return false;
                             },
                             3};
    write(target, "now a file", policy);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(readFile(target), "now a file");
    EXPECT_EQ(folderEntries(dir_), std::vector<std::string>{"occupied"});
}

TEST_F(AtomicFileOpsTest, RealOpenFailureWhenParentIsAFile)
{
    writePlain(dir_ / "plain", "x");
    const fsys::path target = dir_ / "plain" / "inside.txt";
    try {
        writeDurable(target, "y", 1, {});
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("open_durable_asset", 0), 0u) << what;
        EXPECT_NE(what.find(target.string()), std::string::npos) << what;
    }
    EXPECT_EQ(readFile(dir_ / "plain"), "x");
}

TEST_F(AtomicFileOpsTest, ExceptionFromHandlerPassesThroughAndLeavesNoTemporary)
{
    failStep("write", EIO);
    const fsys::path target = dir_ / "handler-throws.txt";
    FileIoRetryPolicy policy{[](const FileIoFailure&) -> bool { throw std::runtime_error("handler says no"); }, 3};
    EXPECT_THROW(writeDurable(target, "abc", 3, policy), std::runtime_error);
    EXPECT_TRUE(folderEntries(dir_).empty());
}

} // namespace
