#include "project/project_fs/asset_write_journal.h"

#include "base/rassert/rassert.h"
#include "durable_test_support.h"
#include "project/project_fs/project_io_failure.h"
#include "project/project_fs/sha256.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fsys = std::filesystem;
using kestrivan::base::rassert::RuntimeAssertError;
using kestrivan::fs::AssetPublicationReceipt;
using kestrivan::fs::AssetWriteJournal;
using kestrivan::fs::FileIoFailure;
using kestrivan::fs::FileIoRetryDecision;
using kestrivan::fs::FileIoRetryPolicy;
using kestrivan::fs::temporaryPathFor;
using kestrivan::fs::testing::readFile;
using kestrivan::fs::testing::writePlain;
using kestrivan::gui::percentEncodePath;

std::string sha(const std::string& bytes)
{
    return kestrivan::fs::Sha256::hash(bytes.data(), bytes.size());
}

// Collects what std::clog receives while alive.
class ClogCapture {
public:
    ClogCapture() : previous_(std::clog.rdbuf(captured_.rdbuf())) {}
    ~ClogCapture() { std::clog.rdbuf(previous_); }
    std::string text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf* previous_;
};

struct CleanupLog {
    std::vector<std::pair<fsys::path, std::error_code>> failures;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> summaries;

    AssetWriteJournal::CleanupFailure failureSink()
    {
        return [this](const fsys::path& path, std::error_code ec) { failures.emplace_back(path, ec); };
    }
    AssetWriteJournal::CleanupSummary summarySink()
    {
        return [this](std::uint64_t removed, std::uint64_t failed, double seconds) {
            EXPECT_GE(seconds, 0.0);
            summaries.emplace_back(removed, failed);
        };
    }
};

class AssetWriteJournalTest : public ::testing::Test {
protected:
    void SetUp() override { fsys::create_directories(assets_); }
    void TearDown() override { kestrivan::fs::setThreadDurableWriteFaultInjector({}); }

    static kestrivan::fs::DurableWriteResult write(const fsys::path& target, const std::string& text,
                                                   const FileIoRetryPolicy& policy = {})
    {
        return kestrivan::fs::writeDurable(target, text.data(), text.size(), policy);
    }

    std::unique_ptr<AssetWriteJournal> journal(std::shared_ptr<AssetPublicationReceipt> receipt = {})
    {
        return std::make_unique<AssetWriteJournal>(std::vector<fsys::path>{assets_}, log_.failureSink(),
                                                   log_.summarySink(), std::move(receipt));
    }

    kestrivan::fs::testing::ScratchFolder scratch_;
    const fsys::path& dir_ = scratch_.path();
    const fsys::path assets_ = dir_ / "assets";
    CleanupLog log_;
};

TEST_F(AssetWriteJournalTest, ContainsOnlyPathsStrictlyInsideTheRoots)
{
    fsys::create_directories(dir_ / "assets2");
    fsys::create_symlink(assets_, dir_ / "alias");
    EXPECT_FALSE(AssetWriteJournal::activeJournalContains(assets_ / "a.bin")) << "no journal yet";
    auto task = journal();
    struct Case {
        fsys::path path;
        bool inside;
    };
    const Case cases[] = {
        {assets_ / "a.bin", true},
        {assets_ / "f" / "deep" / "b.bin", true},
        {assets_, false},
        {fsys::path(assets_.string() + "/"), false},
        {dir_ / "assets2" / "a.bin", false},
        {dir_ / "other.bin", false},
        {assets_ / ".." / "escape.bin", false},
        {assets_ / "f" / "..", false},
        {dir_ / "alias" / "via-link.bin", true},
        {dir_ / "alias", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(task->contains(c.path), c.inside) << c.path;
        EXPECT_EQ(AssetWriteJournal::activeJournalContains(c.path), c.inside) << c.path;
    }
    task->markPublished();
    EXPECT_FALSE(AssetWriteJournal::activeJournalContains(assets_ / "a.bin")) << "published";
    EXPECT_TRUE(task->contains(assets_ / "a.bin"));
}

TEST_F(AssetWriteJournalTest, WritesInsideLeaveReceiptsWritesOutsideDoNot)
{
    auto task = journal();
    const std::string bytes = "pack bytes";
    const fsys::path inside = assets_ / "m" / "pack.bin";
    const fsys::path outside = dir_ / "export.bin";
    ASSERT_EQ(write(inside, bytes).path, inside);
    ASSERT_EQ(write(outside, bytes).path, outside);

    ClogCapture clog;
    std::string reason = "stale";
    // The receipt's time is the file's own: an unchanged file is accepted
    // without reading it, and without a provenance line.
    EXPECT_TRUE(task->verifyFinalWrite(inside, sha(bytes), bytes.size(), false, &reason));
    EXPECT_EQ(reason, "");
    EXPECT_TRUE(task->verifyFinalWrite(inside, "", 0, true, &reason));
    EXPECT_FALSE(task->verifyFinalWrite(outside, "", 0, true, &reason));
    EXPECT_EQ(reason, "inactive_journal_or_path_outside_task_roots");
    EXPECT_EQ(clog.text(), "");
    EXPECT_EQ(task->createdPathCount(), 2u) << "the new file and its temporary name";
}

// Each check of verifyFinalWrite, broken one at a time after a journaled
// write.
TEST_F(AssetWriteJournalTest, VerifyFinalWriteReasons)
{
    const std::string bytes = "0123456789abcdef";
    struct Case {
        const char* name;
        std::function<void(const fsys::path&)> damage;
        std::string expectedSha;
        std::uint64_t expectedSize;
        bool completeRecheck;
        const char* reason; // "" : verified
        const char* verified = "checked.bin";
    };
    const auto keepTime = [](const fsys::path& path, const std::function<void()>& change) {
        const auto time = fsys::last_write_time(path);
        change();
        fsys::last_write_time(path, time);
    };
    const auto later = [](const fsys::path& path) {
        fsys::last_write_time(path, fsys::last_write_time(path) + std::chrono::seconds(3));
    };
    const Case cases[] = {
        {"untouched", [](const fsys::path&) {}, sha(bytes), bytes.size(), false, ""},
        {"never written through the journal",
         [](const fsys::path& path) { writePlain(path.parent_path() / "plain.bin", "0123456789abcdef"); }, "", 0,
         false, "missing_final_write_receipt", "plain.bin"},
        {"removed", [](const fsys::path& path) { fsys::remove(path); }, "", 0, false,
         "missing_file_or_non_regular_final_write"},
        {"replaced by a link",
         [](const fsys::path& path) {
             fsys::rename(path, path.string() + ".real");
             fsys::create_symlink(path.string() + ".real", path);
         },
         "", 0, false, "missing_file_or_non_regular_final_write"},
        {"other digest expected", [](const fsys::path&) {}, sha("other"), 0, false, "receipt_sha_mismatch"},
        {"other size expected", [](const fsys::path&) {}, "", 99, false, "receipt_size_mismatch"},
        {"one byte appended", [](const fsys::path& path) { std::ofstream(path, std::ios::app) << 'x'; }, "", 0, false,
         "on_disk_size_changed"},
        {"same size, new bytes, new time",
         [&](const fsys::path& path) {
             writePlain(path, "XXXXXXXXXXXXXXXX");
             later(path);
         },
         "", 0, false, "complete_recheck_sha_changed"},
        {"same size, new bytes, old time, recheck asked",
         [&](const fsys::path& path) { keepTime(path, [&] { writePlain(path, "YYYYYYYYYYYYYYYY"); }); }, "", 0, true,
         "complete_recheck_sha_changed"},
        {"same size, new bytes, old time, no recheck: the time is taken as proof",
         [&](const fsys::path& path) { keepTime(path, [&] { writePlain(path, "ZZZZZZZZZZZZZZZZ"); }); }, "", 0, false,
         ""},
        {"touched only", later, sha(bytes), bytes.size(), false, ""},
    };
    ClogCapture provenanceLines;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = journal();
        const fsys::path path = assets_ / "checked.bin";
        fsys::remove(path);
        ASSERT_EQ(write(path, bytes).path, path);
        c.damage(path);
        std::string reason = "stale";
        EXPECT_EQ(task->verifyFinalWrite(assets_ / c.verified, c.expectedSha, c.expectedSize, c.completeRecheck, &reason),
                  std::string(c.reason).empty());
        EXPECT_EQ(reason, c.reason);
        task->markPublished(); // keep the files for the next case
        task.reset();
        std::error_code ignored;
        fsys::remove_all(assets_, ignored);
        fsys::create_directories(assets_);
    }
}

TEST_F(AssetWriteJournalTest, TimeDriftWithSameBytesIsRehashedAndLogged)
{
    auto task = journal();
    const std::string bytes(200000, 'q');
    const fsys::path path = assets_ / "drift.bin";
    ASSERT_EQ(write(path, bytes).path, path);
    fsys::last_write_time(path, fsys::last_write_time(path) + std::chrono::milliseconds(1500));

    ClogCapture clog;
    std::string reason;
    EXPECT_TRUE(task->verifyFinalWrite(path, sha(bytes), bytes.size(), false, &reason)) << reason;
    const std::string line = clog.text();
    const std::string prefix = "stage=asset_final_write_provenance path_percent_encoded=" + percentEncodePath(path) +
                               " mtime_delta_ns=1500000000 policy=full_sha256_fallback_on_mtime_drift"
                               " hash_verified=1 bytes=200000 elapsed_seconds=";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(line.back(), '\n');
}

// An existing final file may only be "rewritten" with its own bytes; the
// journal refuses anything else before the write starts.
TEST_F(AssetWriteJournalTest, ExistingFinalFilesAreImmutable)
{
    const std::string bytes = "immutable content";
    struct Case {
        const char* name;
        std::function<void(const fsys::path&)> existing;
        std::string written;
        const char* refusal; // nullptr: accepted
    };
    const Case cases[] = {
        {"identical", [&](const fsys::path& p) { writePlain(p, bytes); }, bytes, nullptr},
        {"empty and nothing to write", [](const fsys::path& p) { writePlain(p, ""); }, "", nullptr},
        {"one byte different", [&](const fsys::path& p) { writePlain(p, "immutable contenT"); }, bytes,
         "immutable asset conflict: "},
        {"shorter", [](const fsys::path& p) { writePlain(p, "immutable"); }, bytes, "immutable asset conflict: "},
        {"longer than one chunk, last byte different",
         [](const fsys::path& p) { writePlain(p, std::string(70000, 'c') + "1"); }, std::string(70000, 'c') + "2",
         "immutable asset conflict: "},
        {"a folder", [](const fsys::path& p) { fsys::create_directories(p); }, bytes, "immutable asset conflict: "},
        {"a link to identical bytes",
         [&](const fsys::path& p) {
             writePlain(p.string() + ".real", bytes);
             fsys::create_symlink(p.string() + ".real", p);
         },
         bytes, "immutable asset conflict: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fsys::path path = assets_ / "fixed.bin";
        std::error_code ignored;
        fsys::remove_all(assets_, ignored);
        fsys::create_directories(assets_);
        c.existing(path);
        {
            auto task = journal();
            if (c.refusal == nullptr) {
                EXPECT_EQ(write(path, c.written).path, path);
            } else {
                try {
                    write(path, c.written);
                    ADD_FAILURE() << "accepted";
                } catch (const std::runtime_error& error) {
                    EXPECT_EQ(std::string(error.what()),
                              std::string(c.refusal) + "path_percent_encoded=" + percentEncodePath(path));
                }
                EXPECT_FALSE(fsys::exists(temporaryPathFor(path))) << "refused before the temporary file";
            }
        } // rolled back: what existed before the task stays
        EXPECT_TRUE(fsys::exists(fsys::symlink_status(path)));
        if (c.refusal == nullptr) {
            EXPECT_EQ(readFile(path), c.written);
        }
    }
}

TEST_F(AssetWriteJournalTest, ForeignTemporaryIsRefusedTheTasksOwnIsReused)
{
    const fsys::path path = assets_ / "pack.bin";
    writePlain(temporaryPathFor(path), "left by someone else");
    {
        auto task = journal();
        try {
            write(path, "bytes");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "task asset temporary path already exists: path_percent_encoded=" +
                                                     percentEncodePath(temporaryPathFor(path)));
        }
        EXPECT_EQ(readFile(temporaryPathFor(path)), "left by someone else");
    }
    EXPECT_EQ(readFile(temporaryPathFor(path)), "left by someone else") << "not the task's to remove";
    fsys::remove(temporaryPathFor(path));

    // A rename that fails leaves the task's own temporary file; the retry
    // rewrites it and the journal lets it.
    auto task = journal();
    int renames = 0;
    kestrivan::fs::setThreadDurableWriteFaultInjector([&renames](std::string_view step, const fsys::path&) {
        return step == "rename" && ++renames == 1 ? EBUSY : 0;
    });
    const FileIoRetryPolicy retry{[](const FileIoFailure&) { return FileIoRetryDecision::Retry; }, 3};
    EXPECT_EQ(write(path, "bytes", retry).path, path);
    EXPECT_EQ(renames, 2);
    EXPECT_TRUE(task->verifyFinalWrite(path, sha("bytes"), 5, true));
}

// A failed task removes what it created, newest first, and nothing else:
// files that existed before, parent folders made on the way, and files
// other threads wrote all stay.
TEST_F(AssetWriteJournalTest, RollbackRemovesOnlyTheTasksFilesNewestFirst)
{
    const fsys::path preexisting = assets_ / "kept.bin";
    writePlain(preexisting, "kept");
    const fsys::path folder = assets_ / "streamed";
    const fsys::path otherThread = assets_ / "sub" / "other-thread.bin";
    {
        auto task = journal();
        ASSERT_EQ(write(assets_ / "sub" / "a.bin", "a").path, assets_ / "sub" / "a.bin");
        ASSERT_EQ(write(preexisting, "kept").path, preexisting);
        // A folder announced before the file streamed into it: removing the
        // file first is what lets the folder go.
        AssetWriteJournal::registerNewTaskAsset(folder);
        fsys::create_directories(folder);
        AssetWriteJournal::registerNewTaskAsset(folder / "pack.bin");
        writePlain(folder / "pack.bin", "streamed");
        std::thread([&] { write(otherThread, "not checked, not tracked"); }).join();
        EXPECT_FALSE(task->verifyFinalWrite(otherThread, "", 0, false));
    }
    EXPECT_FALSE(fsys::exists(assets_ / "sub" / "a.bin"));
    EXPECT_FALSE(fsys::exists(folder));
    EXPECT_EQ(readFile(preexisting), "kept");
    EXPECT_TRUE(fsys::is_directory(assets_ / "sub")) << "parent folders are never tracked";
    EXPECT_TRUE(fsys::exists(otherThread));
    EXPECT_TRUE(log_.failures.empty());
    ASSERT_EQ(log_.summaries.size(), 1u);
    EXPECT_EQ(log_.summaries[0], std::make_pair(std::uint64_t{3}, std::uint64_t{0}));
}

TEST_F(AssetWriteJournalTest, CleanupFailuresAreReportedAndCountedWhileTheRestIsRemoved)
{
    const fsys::path blocked = assets_ / "blocked";
    {
        auto task = journal();
        ASSERT_FALSE(write(assets_ / "first.bin", "1").path.empty());
        AssetWriteJournal::registerNewTaskAsset(blocked);
        fsys::create_directories(blocked);
        writePlain(blocked / "untracked.bin", "x"); // makes the folder impossible to remove
        ASSERT_FALSE(write(assets_ / "last.bin", "2").path.empty());
    }
    EXPECT_FALSE(fsys::exists(assets_ / "first.bin"));
    EXPECT_FALSE(fsys::exists(assets_ / "last.bin"));
    ASSERT_EQ(log_.failures.size(), 1u);
    EXPECT_EQ(log_.failures[0].first, blocked);
    EXPECT_EQ(log_.failures[0].second, std::errc::directory_not_empty);
    ASSERT_EQ(log_.summaries.size(), 1u);
    EXPECT_EQ(log_.summaries[0], std::make_pair(std::uint64_t{2}, std::uint64_t{1}));

    // Callables that throw do not stop the cleanup or escape the destructor.
    log_ = {};
    const auto throwing = [](auto&&...) { throw std::runtime_error("reporter broke"); };
    {
        AssetWriteJournal task({assets_}, throwing, throwing);
        ASSERT_FALSE(write(assets_ / "x.bin", "x").path.empty());
        fsys::remove(blocked / "untracked.bin");
        writePlain(blocked / "again.bin", "x");
        AssetWriteJournal::registerNewTaskAsset(assets_ / "never-created.bin");
    }
    EXPECT_FALSE(fsys::exists(assets_ / "x.bin"));
}

TEST_F(AssetWriteJournalTest, TaskWithoutFilesStillReportsItsSummary)
{
    journal().reset();
    ASSERT_EQ(log_.summaries.size(), 1u);
    EXPECT_EQ(log_.summaries[0], std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST_F(AssetWriteJournalTest, RegisterNewTaskAsset)
{
    auto task = journal();
    writePlain(assets_ / "exists.bin", "x");
    try {
        AssetWriteJournal::registerNewTaskAsset(assets_ / "exists.bin");
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "new task asset already exists: path_percent_encoded=" + percentEncodePath(assets_ / "exists.bin"));
    }
    AssetWriteJournal::registerNewTaskAsset(dir_ / "outside.bin");
    AssetWriteJournal::registerNewTaskAsset(assets_ / "new.bin");
    AssetWriteJournal::registerNewTaskAsset(assets_ / "new.bin");
    EXPECT_EQ(task->createdPathCount(), 1u);

    // A path that cannot even be inspected (its "folder" is a file).
    writePlain(assets_ / "plain", "x");
    try {
        AssetWriteJournal::registerNewTaskAsset(assets_ / "plain" / "x.bin");
        ADD_FAILURE() << "accepted";
    } catch (const fsys::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("inspect new task asset"), std::string::npos) << error.what();
        EXPECT_EQ(error.code(), std::errc::not_a_directory);
    }
}

TEST_F(AssetWriteJournalTest, PublicationKeepsTheFilesAndFillsTheReceipt)
{
    auto receipt = std::make_shared<AssetPublicationReceipt>();
    auto task = journal(receipt);
    EXPECT_TRUE(receipt->isClaimed());
    const fsys::path a = assets_ / "a.bin";
    const fsys::path b = assets_ / "b.bin";
    ASSERT_FALSE(write(a, "a").path.empty());
    AssetWriteJournal::registerNewTaskAsset(b);
    writePlain(b, "b");
    const std::string root = "<root/>";
    task->preparePublication(dir_ / "." / "recovery.xml", root.data(), root.size());
    const auto created = task->createdPathCount();
    task->markPublished();
    task->markPublished();
    EXPECT_EQ(task->createdPathCount(), 0u);
    EXPECT_TRUE(receipt->isPublished());
    EXPECT_EQ(receipt->createdPaths().size(), created);
    EXPECT_EQ(receipt->createdPaths().back(), b);

    // Published: writes are no longer checked, preparation is refused, and
    // the working root is still recorded.
    EXPECT_NO_THROW(write(a, "now different"));
    EXPECT_THROW(task->preparePublication(dir_ / "late.xml", "x", 1), RuntimeAssertError);
    task->recordPublication(dir_ / "working.xml", "w", 1);
    ASSERT_EQ(receipt->documents().size(), 2u);
    EXPECT_EQ(receipt->documents()[0].path, dir_ / "recovery.xml");
    EXPECT_EQ(receipt->documents()[0].sha256, sha(root));
    EXPECT_EQ(receipt->documents()[1].path, dir_ / "working.xml");

    task.reset();
    EXPECT_TRUE(fsys::exists(a));
    EXPECT_TRUE(fsys::exists(b));
    EXPECT_TRUE(log_.summaries.empty());
    EXPECT_TRUE(log_.failures.empty());
}

TEST_F(AssetWriteJournalTest, MisuseFailsRuntimeChecks)
{
    const auto expectCheck = [](const char* condition, const char* function, const std::function<void()>& call) {
        SCOPED_TRACE(condition);
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), condition);
            EXPECT_EQ(error.function(), function);
            EXPECT_EQ(error.file(), "source/project/project_fs/asset_write_journal.cpp");
        }
    };
    expectCheck("active_ == nullptr && !assetRoots.empty()", "AssetWriteJournal",
                [] { AssetWriteJournal task(std::vector<fsys::path>{}); });
    expectCheck("!root.empty()", "AssetWriteJournal",
                [&] { AssetWriteJournal task(std::vector<fsys::path>{assets_, fsys::path()}); });
    {
        auto receipt = std::make_shared<AssetPublicationReceipt>();
        journal(receipt).reset();
        expectCheck("!publication_ || !publication_->claimed_.test_and_set()", "AssetWriteJournal",
                    [&] { journal(receipt); });
    }
    auto task = journal();
    expectCheck("journal->contains(temporaryPath)", "beforeWrite",
                [&] { AssetWriteJournal::beforeWrite(assets_ / "a.bin", dir_ / "a_tmp.bin.tmp", "a", 1); });
    task->markPublished();
    expectCheck("active_ == nullptr && !assetRoots.empty()", "AssetWriteJournal", [&] { journal(); });
    expectCheck("isActiveOnCurrentThread()", "preparePublication",
                [&] { task->preparePublication(dir_ / "root.xml", "r", 1); });
    task.reset();
    EXPECT_NO_THROW(journal());
}

} // namespace
