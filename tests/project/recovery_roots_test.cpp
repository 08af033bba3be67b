#include "project/project_store/recovery_roots.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "durable_test_support.h"
#include "project/project_format/root_manifest_format.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/sha256.h"
#include "recovery_test_support.h"

namespace kestrivan::store {
namespace {

namespace stdfs = std::filesystem;
using fs::testing::readFile;
using fs::testing::ScratchFolder;
using fs::testing::writePlain;
using testing::eventField;
using testing::eventKeys;
using testing::lastEvent;
using testing::sampleRoot;

constexpr const char* kSession = "ab12";
constexpr int kInterrupted = 42;

std::string relativeRootPath(std::uint64_t seq)
{
    char digits[32];
    std::snprintf(digits, sizeof(digits), "%016llu", static_cast<unsigned long long>(seq));
    return std::string("roots/recovery/recovery_session_ab12_") + digits + ".xml";
}

class RecoveryRootsTest : public ::testing::Test {
protected:
    void TearDown() override { fs::setThreadDurableWriteFaultInjector({}); }

    std::uint64_t latest()
    {
        std::error_code ec;
        const std::uint64_t seq = findLatestRecoverySeq(files_, kSession, ec);
        EXPECT_FALSE(ec) << ec.message();
        return seq;
    }

    std::string loadedName(std::uint64_t seq)
    {
        std::error_code ec;
        const std::optional<domain::RootManifest> root = loadRecoveryRoot(files_, relativeRootPath(seq), ec);
        return root ? root->projectName : "<" + ec.message() + ">";
    }

    std::uint64_t write(const std::string& name, std::error_code& ec)
    {
        return writeRecoveryRoot(files_, sampleRoot(3, name), kSession, ec);
    }

    ScratchFolder scratch_;
    const stdfs::path files_ = scratch_.path() / "site.files";
    const stdfs::path recovery_ = files_ / "roots" / "recovery";
};

TEST_F(RecoveryRootsTest, SeriesStartsAtOneAndKeepsTheRootUnchanged)
{
    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(findLatestRecoverySeq(files_, kSession, ec), 0u);
    EXPECT_FALSE(ec) << "a missing folder is not an error";

    const domain::RootManifest root = sampleRoot(3, "first");
    EXPECT_EQ(writeRecoveryRoot(files_, root, kSession, ec), 1u);
    EXPECT_FALSE(ec);
    const stdfs::path first = recovery_ / "recovery_session_ab12_0000000000000001.xml";
    EXPECT_EQ(recoveryRootPath(files_, kSession, 1), first);
    EXPECT_EQ(recoveryDirFor(files_), recovery_);
    // The generation stays that of the saved root the state derives from.
    EXPECT_EQ(readFile(first), format::RootManifestFormat::toXml(root));

    const std::string start = lastEvent(files_, "recovery.root.write.start");
    EXPECT_EQ(eventKeys(start),
              (std::vector<std::string>{"session_id", "recovery_dir", "base_generation", "asset_count", "splat_count"}));
    EXPECT_EQ(eventField(start, "base_generation"), "3");
    EXPECT_EQ(eventField(start, "asset_count"), "1");
    const std::string success = lastEvent(files_, "recovery.root.write.success");
    EXPECT_EQ(eventKeys(success), (std::vector<std::string>{"session_id", "seq", "path", "size_bytes", "sha256"}));
    EXPECT_EQ(eventField(success, "seq"), "1");
    EXPECT_EQ(eventField(success, "path"), first.generic_string());
    EXPECT_EQ(eventField(success, "sha256"), fs::Sha256::hash(readFile(first).data(), readFile(first).size()));

    EXPECT_EQ(write("second", ec), 2u);
    EXPECT_EQ(latest(), 2u);

    ec = std::make_error_code(std::errc::io_error);
    const std::optional<domain::RootManifest> loaded = loadRecoveryRoot(files_, relativeRootPath(1), ec);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, root);
    EXPECT_EQ(ec, std::errc::io_error) << "a successful load leaves the code alone";
    const std::string loadSuccess = lastEvent(files_, "recovery.root.load.success");
    EXPECT_EQ(eventKeys(loadSuccess),
              (std::vector<std::string>{"relative_path", "path", "generation", "asset_count", "splat_count"}));
    EXPECT_EQ(eventField(loadSuccess, "generation"), "3");
}

// What a folder entry next to the session's roots 1, 2 and 7 does to the
// latest number, and so to the next write.
TEST_F(RecoveryRootsTest, ScanCountsOnlyTheSessionsOwnRegularFiles)
{
    struct Case {
        const char* what;
        const char* name;
        enum { File, Folder, LinkToFile } kind;
        std::uint64_t expectedLatest;
    };
    const Case cases[] = {
        {"nothing else", nullptr, Case::File, 7},
        {"state file", "recovery_session_ab12_state.xml", Case::File, 7},
        {"other session", "recovery_session_ab123_0000000000000009.xml", Case::File, 7},
        {"other case of the id", "recovery_session_AB12_0000000000000009.xml", Case::File, 7},
        {"prefix before the name", "xrecovery_session_ab12_0000000000000009.xml", Case::File, 7},
        {"suffix after .xml", "recovery_session_ab12_0000000000000009.xml.tmp", Case::File, 7},
        {"temporary file", "recovery_session_ab12_0000000000000009_tmp.xml.tmp", Case::File, 7},
        {"folder named like a root", "recovery_session_ab12_0000000000000009.xml", Case::Folder, 7},
        {"no digits", "recovery_session_ab12_.xml", Case::File, 7},
        {"number beyond 64 bits", "recovery_session_ab12_99999999999999999999.xml", Case::File, 7},
        {"two digits", "recovery_session_ab12_12.xml", Case::File, 12},
        {"seventeen digits", "recovery_session_ab12_10000000000000000.xml", Case::File, 10000000000000000ULL},
        {"link to a regular file", "recovery_session_ab12_0000000000000020.xml", Case::LinkToFile, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        stdfs::remove_all(files_);
        stdfs::create_directories(recovery_);
        for (const std::uint64_t seq : {1, 2, 7}) {
            writePlain(recoveryRootPath(files_, kSession, seq), format::RootManifestFormat::toXml(sampleRoot(3, "x")));
        }
        if (c.name != nullptr) {
            const stdfs::path entry = recovery_ / c.name;
            switch (c.kind) {
            case Case::File:
                writePlain(entry, "x");
                break;
            case Case::Folder:
                stdfs::create_directory(entry);
                break;
            case Case::LinkToFile:
                writePlain(scratch_.path() / "target.xml", "x");
                stdfs::create_symlink(scratch_.path() / "target.xml", entry);
                break;
            }
        }
        EXPECT_EQ(latest(), c.expectedLatest);
        const std::uint64_t next = write("next", ec);
        EXPECT_EQ(next, c.expectedLatest + 1) << ec.message();
        EXPECT_TRUE(stdfs::is_regular_file(recoveryRootPath(files_, kSession, next)));
    }
}

TEST_F(RecoveryRootsTest, NumbersBeyondSixteenDigitsAreWrittenWhole)
{
    stdfs::create_directories(recovery_);
    writePlain(recovery_ / "recovery_session_ab12_10000000000000000.xml", "x");
    const std::string longId = "0123456789abcdef012345678"; // the longest id
    std::error_code ec;
    EXPECT_EQ(write("next", ec), 10000000000000001ULL);
    EXPECT_TRUE(stdfs::is_regular_file(recovery_ / "recovery_session_ab12_10000000000000001.xml"));

    writePlain(recovery_ / ("recovery_session_" + longId + "_12345678901234567890.xml"), "x");
    EXPECT_EQ(writeRecoveryRoot(files_, sampleRoot(1, "long"), longId, ec), 12345678901234567891ULL);
    EXPECT_TRUE(stdfs::is_regular_file(recovery_ / ("recovery_session_" + longId + "_12345678901234567891.xml")));
}

TEST_F(RecoveryRootsTest, ExhaustedSeriesIsAFailureWithAnError)
{
    stdfs::create_directories(recovery_);
    writePlain(recovery_ / "recovery_session_ab12_18446744073709551615.xml", "x");
    std::error_code ec;
    EXPECT_EQ(write("next", ec), 0u);
    EXPECT_TRUE(ec);
    EXPECT_EQ(eventField(lastEvent(files_, "recovery.root.write.fail"), "reason"), "find_latest_seq");
}

TEST_F(RecoveryRootsTest, DanglingLinkFailsTheScanAndEveryWrite)
{
    std::error_code ec;
    ASSERT_EQ(write("first", ec), 1u);
    stdfs::create_symlink(scratch_.path() / "missing", recovery_ / "whatever.xml");

    EXPECT_EQ(findLatestRecoverySeq(files_, kSession, ec), 0u);
    EXPECT_TRUE(ec);
    ec.clear();
    EXPECT_EQ(write("second", ec), 0u);
    EXPECT_TRUE(ec);
    const std::string fail = lastEvent(files_, "recovery.root.write.fail");
    EXPECT_EQ(eventKeys(fail), (std::vector<std::string>{"session_id", "reason", "error"}));
    EXPECT_EQ(eventField(fail, "reason"), "find_latest_seq");
    EXPECT_FALSE(stdfs::exists(recoveryRootPath(files_, kSession, 2)));
}

TEST_F(RecoveryRootsTest, RecoveryFolderThatCannotBeCreatedFailsTheWrite)
{
    stdfs::create_directories(files_);
    writePlain(files_ / "roots", "a file where the folder belongs");
    std::error_code ec;
    EXPECT_EQ(write("first", ec), 0u);
    EXPECT_TRUE(ec);
    const std::string fail = lastEvent(files_, "recovery.root.write.fail");
    EXPECT_EQ(eventField(fail, "reason"), "create_recovery_dir");
    EXPECT_EQ(eventKeys(fail), (std::vector<std::string>{"session_id", "reason", "recovery_dir", "error"}));
}

// Ids name files and go into the name pattern: anything but plain
// hexadecimal is refused before the disk is touched.
TEST_F(RecoveryRootsTest, SessionIdsOtherThanPlainHexadecimalAreRefused)
{
    for (const std::string id : {"", "../x", "ab.*", "ab(", "a/b", "0123456789abcdef0123456789"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(recoveryRootPath(files_, id, 1).empty());
        std::error_code ec;
        EXPECT_EQ(findLatestRecoverySeq(files_, id, ec), 0u);
        EXPECT_EQ(ec, std::errc::invalid_argument);
        ec.clear();
        EXPECT_EQ(writeRecoveryRoot(files_, sampleRoot(1, "x"), id, ec), 0u);
        EXPECT_EQ(ec, std::errc::invalid_argument);
        EXPECT_EQ(eventField(lastEvent(files_, "recovery.root.write.fail"), "reason"), "invalid_session_id");
        EXPECT_FALSE(stdfs::exists(recovery_));
    }
}

TEST_F(RecoveryRootsTest, LoadRefusesWhatIsNotARootInsideTheFilesFolder)
{
    std::error_code ec;
    ASSERT_EQ(write("first", ec), 1u);
    writePlain(recovery_ / "garbage.xml", "<QuendrilProjectRoot");
    const std::string good = readFile(recoveryRootPath(files_, kSession, 1));
    writePlain(scratch_.path() / "outside.xml", good);
    stdfs::create_directories(recovery_ / "folder.xml");

    struct Case {
        std::string relativePath;
        std::errc expected;
        const char* reason;
    };
    const Case cases[] = {
        {"roots/recovery/recovery_session_ab12_0000000000000009.xml", std::errc::no_such_file_or_directory,
         "open_failed"},
        {"roots/recovery/folder.xml", std::errc::no_such_file_or_directory, "open_failed"},
        {"roots/recovery/garbage.xml", std::errc::invalid_argument, "parse_failed"},
        {"", std::errc::invalid_argument, "path_outside_files_dir"},
        {"../outside.xml", std::errc::invalid_argument, "path_outside_files_dir"},
        {"roots/../../outside.xml", std::errc::invalid_argument, "path_outside_files_dir"},
        {(scratch_.path() / "outside.xml").string(), std::errc::invalid_argument, "path_outside_files_dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relativePath);
        ec.clear();
        EXPECT_FALSE(loadRecoveryRoot(files_, c.relativePath, ec));
        EXPECT_EQ(ec, c.expected);
        const std::string fail = lastEvent(files_, "recovery.root.load.fail");
        EXPECT_EQ(eventField(fail, "reason"), c.reason);
        EXPECT_EQ(eventField(fail, "relative_path"), c.relativePath);
        EXPECT_EQ(eventKeys(fail), (std::vector<std::string>{"reason", "relative_path", "path", "error"}));
    }
    // A harmless detour that stays inside is fine.
    EXPECT_TRUE(loadRecoveryRoot(files_, "roots/saved/../recovery/recovery_session_ab12_0000000000000001.xml", ec));
}

TEST_F(RecoveryRootsTest, JournalIsAnnouncedBeforeAndPublishedAfterTheWrite)
{
    stdfs::create_directories(files_ / "assets");
    auto receipt = std::make_shared<fs::AssetPublicationReceipt>();
    {
        fs::AssetWriteJournal journal({files_ / "assets"}, {}, {}, receipt);
        std::error_code ec;
        EXPECT_EQ(writeRecoveryRoot(files_, sampleRoot(2, "journal"), kSession, ec, &journal), 1u);
    }
    EXPECT_TRUE(receipt->isPublished());
    ASSERT_EQ(receipt->documents().size(), 1u);
    const stdfs::path target = recoveryRootPath(files_, kSession, 1);
    EXPECT_EQ(receipt->documents()[0].path, stdfs::absolute(target).lexically_normal());
    const std::string bytes = readFile(target);
    EXPECT_EQ(receipt->documents()[0].sha256, fs::Sha256::hash(bytes.data(), bytes.size()));

    auto failedReceipt = std::make_shared<fs::AssetPublicationReceipt>();
    {
        fs::AssetWriteJournal journal({files_ / "assets"}, {}, {}, failedReceipt);
        fs::setThreadDurableWriteFaultInjector(
            [](std::string_view step, const stdfs::path&) { return step == "rename" ? EIO : 0; });
        std::error_code ec;
        EXPECT_EQ(writeRecoveryRoot(files_, sampleRoot(2, "lost"), kSession, ec, &journal), 0u);
        fs::setThreadDurableWriteFaultInjector({});
    }
    EXPECT_FALSE(failedReceipt->isPublished()) << "a failed write leaves the publication incomplete";
}

// A writer that took the number after the scan keeps its file.
TEST_F(RecoveryRootsTest, NameTakenAfterTheScanIsNotReplaced)
{
    std::error_code ec;
    ASSERT_EQ(write("first", ec), 1u);
    const stdfs::path second = recoveryRootPath(files_, kSession, 2);
    fs::setThreadDurableWriteFaultInjector([second](std::string_view step, const stdfs::path&) {
        if (step == "open" && !stdfs::exists(second)) {
            writePlain(second, "the other writer's root");
        }
        return 0;
    });
    EXPECT_EQ(write("mine", ec), 0u);
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(readFile(second), "the other writer's root");
    EXPECT_EQ(eventField(lastEvent(files_, "recovery.root.write.fail"), "reason"), "append_only_collision");
    EXPECT_EQ(fs::testing::folderEntries(recovery_),
              (std::vector<std::string>{"recovery_session_ab12_0000000000000001.xml",
                                        "recovery_session_ab12_0000000000000002.xml"}));
}

// A newest root damaged on disk is refused when it is loaded, the older one
// still loads, and its number is not given out again.
TEST_F(RecoveryRootsTest, TruncatedNewestRootIsRefusedAndItsNumberNotReused)
{
    std::error_code ec;
    ASSERT_EQ(write("one", ec), 1u);
    ASSERT_EQ(write("two", ec), 2u);
    const stdfs::path second = recoveryRootPath(files_, kSession, 2);
    const std::string text = readFile(second);
    writePlain(second, text.substr(0, text.size() / 2));

    EXPECT_FALSE(loadRecoveryRoot(files_, relativeRootPath(2), ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(eventField(lastEvent(files_, "recovery.root.load.fail"), "reason"), "parse_failed");
    EXPECT_EQ(loadedName(1), "one");
    EXPECT_EQ(write("three", ec), 3u);
    EXPECT_EQ(text.substr(0, text.size() / 2), readFile(second));
}

// An interruption at each stage of the durable write, once as a failing
// step and once as a process that ends there: the earlier root stays
// loadable, and the next write takes the same number again unless the new
// file already stood under its name.
TEST_F(RecoveryRootsTest, InterruptionAtEachWriteStageLosesNothingWritten)
{
    struct Case {
        const char* step;
        const char* stage;  // of the failure event; nullptr when the write still succeeds
        bool committed;     // the new file stands under its final name
    };
    const Case cases[] = {
        {"create_dirs", "open_durable_asset", false},
        {"open", "open_durable_asset", false},
        {"write", "write_or_sync_durable_asset", false},
        {"fsync", "write_or_sync_durable_asset", false},
        {"close", "write_or_sync_durable_asset", false},
        {"rename", "publish_durable_asset", false},
        {"fsync_dir", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        {
            SCOPED_TRACE("failing step");
            stdfs::remove_all(files_);
            std::error_code ec;
            ASSERT_EQ(write("one", ec), 1u);
            bool reached = false;
            const std::string step = c.step;
            fs::setThreadDurableWriteFaultInjector([&reached, step](std::string_view at, const stdfs::path&) {
                if (at == step && !reached) {
                    reached = true;
                    return EIO;
                }
                return 0;
            });
            const std::uint64_t seq = write("two", ec);
            fs::setThreadDurableWriteFaultInjector({});
            EXPECT_TRUE(reached) << "the write never reached the step";
            if (c.stage == nullptr) {
                EXPECT_EQ(seq, 2u);
                EXPECT_FALSE(ec);
            } else {
                EXPECT_EQ(seq, 0u);
                EXPECT_EQ(ec, std::errc::io_error);
                const std::string fail = lastEvent(files_, "recovery.root.write.fail");
                EXPECT_EQ(eventKeys(fail), (std::vector<std::string>{"session_id", "seq", "reason", "path", "stage",
                                                                     "system_error", "error_msg", "error"}));
                EXPECT_EQ(eventField(fail, "reason"), "write_durable");
                EXPECT_EQ(eventField(fail, "seq"), "2");
                EXPECT_EQ(eventField(fail, "stage"), c.stage);
                EXPECT_EQ(eventField(fail, "system_error"), std::to_string(EIO));
            }
            EXPECT_EQ(loadedName(1), "one");
            EXPECT_EQ(latest(), c.committed ? 2u : 1u);
            const std::uint64_t next = write("three", ec);
            EXPECT_EQ(next, c.committed ? 3u : 2u);
            EXPECT_EQ(loadedName(next), "three");
        }
        {
            SCOPED_TRACE("process ends at the step");
            stdfs::remove_all(files_);
            std::error_code ec;
            ASSERT_EQ(write("one", ec), 1u);
            const std::string step = c.step;
            const int exitCode = fs::testing::runForked([&] {
                fs::setThreadDurableWriteFaultInjector([step](std::string_view at, const stdfs::path&) {
                    if (at == step) {
                        std::_Exit(kInterrupted);
                    }
                    return 0;
                });
                std::error_code childEc;
                write("two", childEc);
            });
            EXPECT_EQ(exitCode, kInterrupted);
            EXPECT_EQ(loadedName(1), "one");
            EXPECT_EQ(latest(), c.committed ? 2u : 1u);
            if (c.committed) {
                EXPECT_EQ(loadedName(2), "two");
            }
            const std::uint64_t next = write("three", ec);
            EXPECT_EQ(next, c.committed ? 3u : 2u);
            EXPECT_EQ(loadedName(next), "three");
        }
    }
}

} // namespace
} // namespace kestrivan::store
