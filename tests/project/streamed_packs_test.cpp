#include "project/project_store/streamed_packs.h"

#include "base/rassert/rassert.h"
#include "durable_test_support.h"
#include "project/project_format/packs/match_pack.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/asset_folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fsys = std::filesystem;
using kestrivan::base::rassert::RuntimeAssertError;
using kestrivan::fs::DurableWriteResult;
using kestrivan::fs::testing::folderEntries;
using kestrivan::fs::testing::readFile;
using kestrivan::fs::testing::ScratchFolder;
using kestrivan::fs::testing::writePlain;
using kestrivan::store::directory;
using kestrivan::store::GeneratedAssetKind;
using kestrivan::store::StreamedPackKind;
using kestrivan::store::writeStreamedPack;

std::string sha(const std::string& bytes)
{
    return kestrivan::fs::Sha256::hash(bytes.data(), bytes.size());
}

std::uint32_t kindValue(StreamedPackKind kind)
{
    return static_cast<std::uint32_t>(kind);
}

// A writer callback that writes `bytes` and reports `reported` (default:
// their length).
kestrivan::store::StreamedPackPayloadWriter writerOf(const std::string& bytes,
                                                     std::int64_t reported = -1)
{
    return [bytes, reported](std::ostream& out) -> std::uint64_t {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return reported < 0 ? bytes.size() : static_cast<std::uint64_t>(reported);
    };
}

// Entries of a folder whose names start with ".p_".
std::vector<std::string> temporaryFolders(const fsys::path& folder)
{
    std::vector<std::string> found;
    if (!fsys::exists(folder)) {
        return found;
    }
    for (const std::string& name : folderEntries(folder)) {
        if (name.rfind(".p_", 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

std::vector<std::string> logLinesWith(const fsys::path& root, const std::string& needle)
{
    std::vector<std::string> lines;
    const fsys::path log = root / "logs" / "project.log";
    if (!fsys::exists(log)) {
        return lines;
    }
    const std::string text = readFile(log);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos) {
            lines.push_back(std::move(line));
        }
        start = end + 1;
    }
    return lines;
}

class ThreadFaults {
public:
    explicit ThreadFaults(kestrivan::fs::DurableWriteFaultInjector injector)
    {
        kestrivan::fs::setThreadDurableWriteFaultInjector(std::move(injector));
    }
    ~ThreadFaults() { kestrivan::fs::setThreadDurableWriteFaultInjector({}); }
    ThreadFaults(const ThreadFaults&) = delete;
    ThreadFaults& operator=(const ThreadFaults&) = delete;
};

TEST(AssetFolders, DirectoryOfEachKind)
{
    const std::vector<std::pair<GeneratedAssetKind, std::string>> cases = {
        {GeneratedAssetKind::MediaCatalog, "assets/i"}, {GeneratedAssetKind::VideoFrames, "assets/v"},
        {GeneratedAssetKind::ImageMasks, "assets/im"},  {GeneratedAssetKind::Cameras, "assets/c"},
        {GeneratedAssetKind::Thumbnails, "assets/t"},   {GeneratedAssetKind::Features, "assets/f"},
        {GeneratedAssetKind::Matches, "assets/m"},      {GeneratedAssetKind::Alignment, "assets/a"},
        {GeneratedAssetKind::DepthMaps, "assets/d"},    {GeneratedAssetKind::PointClouds, "assets/p"},
        {GeneratedAssetKind::Splats, "assets/s"},       {GeneratedAssetKind::Annotations, "assets/n"},
    };
    for (const auto& [kind, expected] : cases) {
        const fsys::path folder = directory(kind);
        EXPECT_EQ(folder.generic_string(), expected);
        EXPECT_TRUE(folder.is_relative());
        EXPECT_EQ(std::distance(folder.begin(), folder.end()), 2);
    }
    try {
        (void)directory(static_cast<GeneratedAssetKind>(12));
        FAIL() << "kind 12 accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "false");
        EXPECT_EQ(error.function(), "directory");
    }
}

TEST(StreamedPackStorage, PublishesEachKindUnderItsContentName)
{
    struct Case {
        StreamedPackKind kind;
        const char* folder;
        const char* prefix;
        const char* extension;
    };
    const std::vector<Case> cases = {
        {StreamedPackKind::Keypoints, "assets/f", "k_", "_v1.qdkptpack"},
        {StreamedPackKind::BasicMatches, "assets/m", "b_", "_v1.qdmatchpack"},
        {StreamedPackKind::CoarseMatches, "assets/m", "c_", "_v1.qdmatchpack"},
        {StreamedPackKind::FineMatches, "assets/m", "f_", "_v1.qdmatchpack"},
        {StreamedPackKind::Points3D, "assets/a", "p_", "_v2.qd3dpoints"},
        {StreamedPackKind::Tracks, "assets/a", "t_", "_v1.qdtrackpack"},
        {StreamedPackKind::CompactCoordinates, "assets/f", "kc_", "_v1.qdcoordpack"},
    };
    ScratchFolder scratch;
    const fsys::path root = scratch.path() / "files"; // "assets" does not exist yet
    const std::string bytes = "pack bytes of some kind";
    const std::string digest = sha(bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        std::error_code ec;
        const DurableWriteResult written = writeStreamedPack(root, kindValue(c.kind), 3, writerOf(bytes), ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(written.path, root / c.folder / (std::string(c.prefix) + digest.substr(0, 12) + c.extension));
        EXPECT_EQ(written.sizeBytes, bytes.size());
        EXPECT_EQ(written.sha256, digest);
        EXPECT_EQ(readFile(written.path), bytes);
        EXPECT_TRUE(temporaryFolders(root / c.folder).empty());
    }
    // Same bytes in two match stages: two names side by side.
    EXPECT_EQ(folderEntries(root / "assets/m").size(), 3U);

    const std::vector<std::string> finished = logLinesWith(root, "event=\"asset.streaming_pack.finished\"");
    ASSERT_EQ(finished.size(), cases.size());
    EXPECT_NE(finished[6].find("kind=\"kc_\" items=\"3\" bytes=\"23\" sha256=\"" + digest +
                               "\" payload_rewrite=\"false\" elapsed_seconds=\""),
              std::string::npos)
        << finished[6];
}

TEST(StreamedPackStorage, EmptyPayloadIsNamedAfterTheEmptyDigest)
{
    ScratchFolder scratch;
    std::error_code ec;
    const DurableWriteResult written =
        writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::Tracks), 0, writerOf(""), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(written.path.filename(), "t_e3b0c44298fc_v1.qdtrackpack");
    EXPECT_EQ(written.sizeBytes, 0U);
    EXPECT_EQ(fsys::file_size(written.path), 0U);
}

TEST(StreamedPackStorage, IdenticalPackIsAdoptedWithoutRewrite)
{
    ScratchFolder scratch;
    const std::string bytes(100000, 'x');
    std::error_code ec;
    const DurableWriteResult first =
        writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::Points3D), 1, writerOf(bytes), ec);
    ASSERT_FALSE(ec);
    struct stat before {};
    ASSERT_EQ(::stat(first.path.c_str(), &before), 0);

    const DurableWriteResult second =
        writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::Points3D), 1, writerOf(bytes), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(second.path, first.path);
    EXPECT_EQ(second.sizeBytes, first.sizeBytes);
    EXPECT_EQ(second.sha256, first.sha256);
    struct stat after {};
    ASSERT_EQ(::stat(second.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // the first file stayed; nothing was renamed over it
    EXPECT_EQ(folderEntries(scratch.path() / "assets/a").size(), 1U);
    EXPECT_EQ(logLinesWith(scratch.path(), "payload_rewrite=\"false\"").size(), 2U);
}

TEST(StreamedPackStorage, SomethingElseUnderThePublishedNameIsRefused)
{
    const std::string bytes = "the pack we stream";
    const std::string name = "c_" + sha(bytes).substr(0, 12) + "_v1.qdmatchpack";
    struct Case {
        const char* label;
        std::function<void(const fsys::path& target, const fsys::path& outside)> plant;
    };
    const std::vector<Case> cases = {
        {"other bytes, same size",
         [&](const fsys::path& target, const fsys::path&) { writePlain(target, std::string(bytes.size(), '?')); }},
        {"other size", [&](const fsys::path& target, const fsys::path&) { writePlain(target, bytes + "!"); }},
        {"a folder", [](const fsys::path& target, const fsys::path&) { fsys::create_directory(target); }},
        {"a link to identical bytes elsewhere",
         [&](const fsys::path& target, const fsys::path& outside) {
             writePlain(outside, bytes);
             fsys::create_symlink(outside, target);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchFolder scratch;
        const fsys::path folder = scratch.path() / "assets/m";
        fsys::create_directories(folder);
        const fsys::path target = folder / name;
        c.plant(target, scratch.path() / "outside.bin");
        const auto planted = fsys::symlink_status(target).type();

        std::error_code ec;
        const DurableWriteResult written =
            writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::CoarseMatches), 1, writerOf(bytes), ec);
        EXPECT_EQ(ec, std::error_code(EEXIST, std::generic_category()));
        EXPECT_TRUE(written.path.empty());
        EXPECT_TRUE(written.sha256.empty());
        EXPECT_EQ(written.sizeBytes, 0U);
        EXPECT_EQ(fsys::symlink_status(target).type(), planted);
        if (planted == fsys::file_type::regular) {
            EXPECT_NE(readFile(target), bytes);
        }
        EXPECT_TRUE(temporaryFolders(folder).empty());
        EXPECT_TRUE(logLinesWith(scratch.path(), "asset.streaming_pack.finished").empty());
    }
}

TEST(StreamedPackStorage, PreconditionsFailRuntimeChecks)
{
    ScratchFolder scratch;
    std::error_code ec;
    try {
        (void)writeStreamedPack(scratch.path(), 7, 0, writerOf("x"), ec);
        FAIL() << "kind 7 accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "prefix != nullptr && static_cast<bool>(writePayload)");
        EXPECT_EQ(error.function(), "writeStreamedPack");
    }
    EXPECT_FALSE(fsys::exists(scratch.path() / "assets"));
    EXPECT_THROW((void)writeStreamedPack(scratch.path(), 0, 0, {}, ec), RuntimeAssertError);
    EXPECT_FALSE(fsys::exists(scratch.path() / "assets"));

    try {
        (void)writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::Keypoints), 1, writerOf("abcd", 5), ec);
        FAIL() << "a wrong byte count was accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "actualSize == size");
        EXPECT_EQ(error.message(), "4 5");
    }
    EXPECT_TRUE(folderEntries(scratch.path() / "assets/f").empty());
}

TEST(StreamedPackStorage, CallbackExceptionPassesAfterCleanUp)
{
    ScratchFolder scratch;
    std::error_code ec;
    const auto throwing = [](std::ostream& out) -> std::uint64_t {
        out << "partial";
        throw std::invalid_argument("writer refused a pair");
    };
    EXPECT_THROW((void)writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::FineMatches), 1, throwing, ec),
                 std::invalid_argument);
    EXPECT_TRUE(folderEntries(scratch.path() / "assets/m").empty());
}

TEST(StreamedPackStorage, StreamFailuresBecomeErrorsOrTheDiskFullFailure)
{
    const auto failingWith = [](int error) {
        return [error](std::ostream& out) -> std::uint64_t {
            out << "some bytes";
            errno = error;
            out.setstate(std::ios::badbit);
            return 10;
        };
    };
    {
        ScratchFolder scratch;
        std::error_code ec;
        const DurableWriteResult written = writeStreamedPack(
            scratch.path(), kindValue(StreamedPackKind::Keypoints), 1, failingWith(EIO), ec);
        EXPECT_TRUE(written.path.empty());
        EXPECT_EQ(ec.value(), EIO);
        EXPECT_TRUE(folderEntries(scratch.path() / "assets/f").empty());
    }
    {
        ScratchFolder scratch;
        std::error_code ec;
        try {
            (void)writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::Keypoints), 1,
                                    failingWith(ENOSPC), ec);
            FAIL() << "a full disk was not thrown";
        } catch (const std::system_error& error) {
            const std::string text = error.what();
            EXPECT_EQ(text.rfind("insufficient_disk_space:operation=write_streamed_pack ", 0), 0U) << text;
            EXPECT_EQ(error.code(), std::errc::no_space_on_device);
        }
        EXPECT_TRUE(folderEntries(scratch.path() / "assets/f").empty());
    }
}

TEST(StreamedPackStorage, PackIsSyncedBeforeItsNameAndItsFolderBeforeReturn)
{
    ScratchFolder scratch;
    std::vector<std::pair<std::string, fsys::path>> steps;
    ThreadFaults faults([&steps](std::string_view step, const fsys::path& path) {
        steps.emplace_back(std::string(step), path);
        return 0;
    });
    std::error_code ec;
    const DurableWriteResult written =
        writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::Tracks), 1, writerOf("track data"), ec);
    ASSERT_FALSE(ec);
    ASSERT_EQ(steps.size(), 3U);
    EXPECT_EQ(steps[0].first, "fsync");
    EXPECT_EQ(steps[0].second.filename(), "p");
    EXPECT_EQ(steps[1].first, "rename");
    EXPECT_EQ(steps[1].second, written.path);
    EXPECT_EQ(steps[2].first, "fsync_dir");
    EXPECT_EQ(steps[2].second, written.path);
}

TEST(StreamedPackStorage, FailedSyncOrRenameLeavesNoPublishedName)
{
    struct Case {
        const char* step;
        int error;
        const char* thrownOperation; // null: reported through the error code
    };
    const std::vector<Case> cases = {
        {"fsync", EIO, nullptr},
        {"fsync", ENOSPC, "sync_streamed_pack"},
        {"rename", EIO, nullptr},
        {"rename", ENOSPC, "publish_streamed_pack"},
        {"fsync_dir", EIO, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.error));
        ScratchFolder scratch;
        ThreadFaults faults([&c](std::string_view step, const fsys::path&) { return step == c.step ? c.error : 0; });
        std::error_code ec;
        DurableWriteResult written;
        if (c.thrownOperation != nullptr) {
            try {
                written = writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::Keypoints), 1,
                                            writerOf("keypoints"), ec);
                ADD_FAILURE() << "not thrown";
            } catch (const std::system_error& error) {
                EXPECT_NE(std::string(error.what()).find(std::string("operation=") + c.thrownOperation),
                          std::string::npos)
                    << error.what();
            }
        } else {
            written = writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::Keypoints), 1,
                                        writerOf("keypoints"), ec);
            EXPECT_EQ(ec.value(), c.error);
        }
        EXPECT_TRUE(written.path.empty());
        EXPECT_TRUE(folderEntries(scratch.path() / "assets/f").empty());
    }
}

TEST(StreamedPackStorage, CrashWhileStreamingLeavesOnlyTheTemporaryFolder)
{
    ScratchFolder scratch;
    const int exitCode = kestrivan::fs::testing::runForked([&scratch] {
        std::error_code ec;
        (void)writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::Points3D), 1,
                                [](std::ostream& out) -> std::uint64_t {
                                    out << "half a pack";
                                    out.flush();
                                    std::_Exit(42);
                                },
                                ec);
    });
    EXPECT_EQ(exitCode, 42);
    const std::vector<std::string> entries = folderEntries(scratch.path() / "assets/a");
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].rfind(".p_", 0), 0U);
    EXPECT_EQ(readFile(scratch.path() / "assets/a" / entries[0] / "p"), "half a pack");
}

TEST(StreamedPackStorage, ConcurrentIdenticalPacksPublishOneFile)
{
    ScratchFolder scratch;
    const std::string bytes(300000, 'q');
    constexpr int kThreads = 8;
    std::vector<DurableWriteResult> results(kThreads);
    std::vector<std::error_code> errors(kThreads);
    std::vector<std::thread> threads;
    for (int index = 0; index < kThreads; ++index) {
        threads.emplace_back([&, index] {
            results[index] = writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::BasicMatches), 1,
                                               writerOf(bytes), errors[index]);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int index = 0; index < kThreads; ++index) {
        EXPECT_FALSE(errors[index]) << errors[index].message();
        EXPECT_EQ(results[index].path, results[0].path);
        EXPECT_EQ(results[index].sha256, sha(bytes));
    }
    EXPECT_EQ(folderEntries(scratch.path() / "assets/m").size(), 1U);
}

TEST(StreamedPackStorage, JournalHoldsTheReceiptAndRemovesThePackOfAFailedTask)
{
    ScratchFolder scratch;
    const std::string bytes = "journalled pack";
    DurableWriteResult written;
    {
        kestrivan::fs::AssetWriteJournal journal({scratch.path() / "assets"});
        std::error_code ec;
        written = writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::Keypoints), 1, writerOf(bytes), ec);
        ASSERT_FALSE(ec);
        EXPECT_TRUE(journal.verifyFinalWrite(written.path, written.sha256, written.sizeBytes, true));
        // The task fails: the journal ends unpublished.
    }
    EXPECT_FALSE(fsys::exists(written.path));

    kestrivan::fs::AssetWriteJournal journal({scratch.path() / "assets"});
    std::error_code ec;
    written = writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::Keypoints), 1, writerOf(bytes), ec);
    ASSERT_FALSE(ec);
    journal.markPublished();
    EXPECT_TRUE(fsys::exists(written.path));
}

TEST(StreamedPackStorage, FileHash)
{
    ScratchFolder scratch;
    const std::string bytes(65536 * 2 + 17, 'h');
    writePlain(scratch.path() / "f", bytes);
    std::error_code ec;
    EXPECT_EQ(kestrivan::store::fileHash(scratch.path() / "f", ec), sha(bytes));
    EXPECT_FALSE(ec);
    EXPECT_EQ(kestrivan::store::fileHash(scratch.path() / "missing", ec), "");
    EXPECT_EQ(ec, std::error_code(EIO, std::generic_category()));
    EXPECT_EQ(kestrivan::store::fileHash(scratch.path(), ec), ""); // a folder cannot be read
    EXPECT_EQ(ec, std::error_code(EIO, std::generic_category()));
}

TEST(MatchPackPayloadWriter, WritesThePairsAndReportsTheTotal)
{
    ScratchFolder scratch;
    {
        const kestrivan::store::StageMatches empty{"basic", {}};
        std::uint64_t total = 99;
        std::error_code ec;
        const DurableWriteResult written =
            writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::BasicMatches), 0,
                              kestrivan::store::matchPackPayloadWriter(empty, total), ec);
        ASSERT_FALSE(ec);
        EXPECT_EQ(total, 0U);
        EXPECT_EQ(written.sizeBytes, 128U);
    }
    kestrivan::store::StageMatches stage{"fine", {}};
    stage.pairs.push_back({3, 7, 2, {10, 11}, {20, 21}});
    stage.pairs.push_back({9, 1, 1, {5}, {6}});
    std::uint64_t total = 0;
    std::error_code ec;
    const DurableWriteResult written = writeStreamedPack(scratch.path(), kindValue(StreamedPackKind::FineMatches), 2,
                                                         kestrivan::store::matchPackPayloadWriter(stage, total), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(total, 3U);
    kestrivan::format::MatchPackReader reader;
    ASSERT_TRUE(reader.open(written.path, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(reader.totalMatchCount(), 3U);
    const auto pair = reader.readPair(9, 1);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->indicesA, std::vector<std::uint32_t>{5});
    EXPECT_EQ(pair->indicesB, std::vector<std::uint32_t>{6});
}

} // namespace
