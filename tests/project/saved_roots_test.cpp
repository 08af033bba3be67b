#include "project/project_store/saved_roots.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "durable_test_support.h"
#include "project/project_format/root_manifest_format.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/sha256.h"

namespace kestrivan::store {
namespace {

using fs::testing::folderEntries;
using fs::testing::readFile;
using fs::testing::ScratchFolder;
using fs::testing::writePlain;

domain::RootManifest makeRoot(const std::string& name)
{
    domain::RootManifest root;
    root.formatVersion = 7;
    root.generation = 1;
    root.projectUuid = domain::parseUuid("00112233-4455-6677-8899-aabbccddeeff");
    root.projectName = name;
    root.savedUtc = "2026-01-02T03:04:05Z";
    return root;
}

domain::AssetRef asset(const std::string& id, const std::filesystem::path& path, domain::AssetLocationKind location)
{
    domain::AssetRef ref;
    ref.id = id;
    ref.kind = "media-catalog";
    ref.path = path;
    ref.sizeBytes = 10;
    ref.sha256 = std::string(64, 'a');
    ref.location = location;
    return ref;
}

// The log lines of one event.
std::vector<std::string> events(const std::filesystem::path& filesDir, const std::string& name)
{
    std::vector<std::string> found;
    std::istringstream in(readFile(filesDir / "logs" / "project.log"));
    for (std::string line; std::getline(in, line);) {
        if (line.find(" event=\"" + name + "\"") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

bool has(const std::string& line, const std::string& field)
{
    return line.find(" " + field) != std::string::npos;
}

class SavedRootsTest : public ::testing::Test {
protected:
    ScratchFolder scratch;
    std::filesystem::path files = scratch.path() / "site.files";
    ProjectRootStore store{files};

    std::uint64_t save(const std::string& name)
    {
        std::error_code ec;
        const std::uint64_t generation = writeSavedRoot(store, makeRoot(name), ec);
        EXPECT_FALSE(ec) << ec.message();
        return generation;
    }
};

TEST_F(SavedRootsTest, ListingTakesOnlyRegularFilesWithSixteenDigitNamesNewestFirst)
{
    EXPECT_EQ(savedRootPath(store, 1), files / "roots" / "saved" / "root_0000000000000001.xml");

    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_TRUE(listSavedRootGenerations(store, ec).empty()); // no folder yet
    EXPECT_FALSE(ec);

    std::filesystem::create_directories(store.savedRootsDir);
    for (const char* name : {"root_0000000000000001.xml", "root_0000000000000002.xml", "root_0000000000000007.xml",
                             "root_12.xml", "root_00000000000000012.xml", "ROOT_0000000000000003.xml",
                             "root_0000000000000003.xml.tmp", "root_0000000000000004_tmp.xml.tmp"}) {
        writePlain(store.savedRootsDir / name, "x");
    }
    std::filesystem::create_directories(store.savedRootsDir / "root_0000000000000009.xml");
    std::filesystem::create_symlink("root_0000000000000001.xml", store.savedRootsDir / "root_0000000000000005.xml");
    EXPECT_EQ(listSavedRootGenerations(store, ec), (std::vector<std::uint64_t>{7, 5, 2, 1}));
    EXPECT_FALSE(ec);

    // A dangling link makes the listing fail; callers then refuse to guess.
    std::filesystem::create_symlink("nowhere", store.savedRootsDir / "root_0000000000000006.xml");
    listSavedRootGenerations(store, ec);
    EXPECT_TRUE(ec);
}

TEST_F(SavedRootsTest, WriteTakesTheNumberAboveTheNewestWhateverTheRootSays)
{
    EXPECT_EQ(save("first"), 1u);
    const std::string first = readFile(savedRootPath(store, 1));
    const std::optional<domain::RootManifest> parsed = format::RootManifestFormat::fromXml(first);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->generation, 1u);
    EXPECT_EQ(parsed->projectName, "first");

    EXPECT_EQ(save("second"), 2u);
    EXPECT_EQ(save("third"), 3u);
    domain::RootManifest root = makeRoot("fourth");
    root.generation = 42;
    std::error_code ec;
    EXPECT_EQ(writeSavedRoot(store, root, ec), 4u);
    EXPECT_EQ(root.generation, 42u); // the caller's record is not changed
    EXPECT_TRUE(has(events(files, "root.saved.write.start").back(), "input_generation=\"42\""));
    const std::string fourth = readFile(savedRootPath(store, 4));
    EXPECT_EQ(format::RootManifestFormat::fromXml(fourth)->generation, 4u);
    const std::string success = events(files, "root.saved.write.success").back();
    EXPECT_TRUE(has(success, "generation=\"4\" path=\"" + savedRootPath(store, 4).generic_string() +
                                 "\" size_bytes=\"" + std::to_string(fourth.size()) + "\" sha256=\"" +
                                 fs::Sha256::hash(fourth.data(), fourth.size()) + "\""))
        << success;

    // Gaps are never filled.
    std::filesystem::copy_file(savedRootPath(store, 4), savedRootPath(store, 7));
    EXPECT_EQ(save("after gap"), 8u);
    EXPECT_FALSE(std::filesystem::exists(savedRootPath(store, 5)));
    EXPECT_EQ(newestSavedGeneration(files, ec), 8u);
}

TEST_F(SavedRootsTest, RejectedRootsTouchNothingOnDisk)
{
    struct Case {
        const char* what;
        std::vector<domain::AssetRef> assets;
        const char* validator;
        std::vector<std::string> assetIds;
    };
    const std::vector<Case> cases = {
        {"temporary session assets",
         {asset("a.one", "assets/f/1.xml", domain::AssetLocationKind::TempWorkingSession),
          asset("ok", "assets/i/i.xml", domain::AssetLocationKind::ProjectFiles),
          asset("a.two", "assets/f/2.xml", domain::AssetLocationKind::TempWorkingSession)},
         "validateSavedRootHasNoTempAssets",
         {"a.one", "a.two"}},
        {"unsafe paths",
         {asset("up", "../outside.xml", domain::AssetLocationKind::ProjectFiles),
          asset("abs", "/etc/passwd", domain::AssetLocationKind::ProjectFiles)},
         "validateAssetRefsSafe",
         {"up", "abs"}},
    };
    for (const Case& c : cases) {
        ScratchFolder local;
        const ProjectRootStore localStore(local.path() / "p.files");
        domain::RootManifest root = makeRoot("bad");
        root.assets = c.assets;
        std::error_code ec;
        EXPECT_EQ(writeSavedRoot(localStore, root, ec), 0u) << c.what;
        EXPECT_EQ(ec, std::errc::invalid_argument) << c.what;
        EXPECT_FALSE(std::filesystem::exists(localStore.savedRootsDir)) << c.what;
        const std::vector<std::string> fails = events(localStore.filesDir, "root.saved.write.fail");
        ASSERT_EQ(fails.size(), c.assetIds.size()) << c.what;
        for (std::size_t i = 0; i < fails.size(); ++i) {
            EXPECT_TRUE(has(fails[i], std::string("reason=\"validator_rejected\" validator=\"") + c.validator + "\""));
            EXPECT_TRUE(has(fails[i], "asset_id=\"" + c.assetIds[i] + "\"")) << fails[i];
        }
    }
}

TEST_F(SavedRootsTest, ATakenNameIsNeverReplaced)
{
    for (int i = 1; i <= 7; ++i) {
        save("g" + std::to_string(i));
    }
    // An entry the listing skips (a folder) still holds its name, so the next
    // save goes above it instead of colliding with it on every attempt.
    std::filesystem::create_directories(savedRootPath(store, 8));
    std::error_code ec;
    EXPECT_EQ(writeSavedRoot(store, makeRoot("above the folder"), ec), 9u);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(std::filesystem::is_directory(savedRootPath(store, 8)));
    std::filesystem::remove(savedRootPath(store, 8));
    std::filesystem::remove(savedRootPath(store, 9));

    // Another writer takes the number between the check and the publication:
    // its file stays as it was, and this write reports the collision.
    const std::filesystem::path target = savedRootPath(store, 8);
    fs::setThreadDurableWriteFaultInjector([&](std::string_view step, const std::filesystem::path& path) {
        if (step == "rename" && path == target) {
            writePlain(target, "the other writer's root");
        }
        return 0;
    });
    EXPECT_EQ(writeSavedRoot(store, makeRoot("racing"), ec), 0u);
    fs::setThreadDurableWriteFaultInjector({});
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(readFile(target), "the other writer's root");
    EXPECT_TRUE(has(events(files, "root.saved.write.fail").back(), "reason=\"append_only_collision\""));
    for (const std::string& name : folderEntries(store.savedRootsDir)) {
        EXPECT_EQ(name.find("_tmp"), std::string::npos) << name;
    }
}

// Entries that are not regular files under saved root names (a FIFO above
// all): the load never opens them, tells the caller which newer generation
// it passed over, and the next write goes above them instead of failing.
TEST_F(SavedRootsTest, NonRegularEntriesAtRootNamesAreReportedAndWrittenAbove)
{
    ASSERT_EQ(save("g1"), 1u);
    ASSERT_EQ(save("g2"), 2u);
    std::filesystem::remove(savedRootPath(store, 2));
    ASSERT_EQ(mkfifo(savedRootPath(store, 2).c_str(), 0600), 0);
    std::filesystem::create_directories(savedRootPath(store, 4));

    const int exitCode = fs::testing::runForked([&] {
        alarm(20); // a blocking open of the FIFO ends the child by signal
        std::error_code ec;
        std::vector<SkippedSavedRoot> skipped;
        const std::optional<domain::RootManifest> loaded = loadLatestSavedRoot(store, ec, skipped);
        if (!loaded || loaded->generation != 1 || ec) {
            _exit(10);
        }
        if (skipped.size() != 2 || skipped[0].generation != 4 || skipped[0].reason != "not_regular_file" ||
            skipped[1].generation != 2 || skipped[1].reason != "not_regular_file") {
            _exit(11);
        }
        if (writeSavedRoot(store, makeRoot("g5"), ec) != 5 || ec) {
            _exit(12);
        }
        _exit(0);
    });
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(events(files, "root.saved.load.skip").size(), 2u);
    std::error_code ec;
    std::vector<SkippedSavedRoot> skipped;
    const std::optional<domain::RootManifest> loaded = loadLatestSavedRoot(store, ec, skipped);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->generation, 5u);
    EXPECT_TRUE(skipped.empty());
}

// The 16-digit names bound the generation: past the last one a save is
// refused, since a 17-digit file would be reported saved and then never
// listed again.
TEST_F(SavedRootsTest, WriteRefusesToPassTheLastSixteenDigitGeneration)
{
    std::filesystem::create_directories(store.savedRootsDir);
    domain::RootManifest last = makeRoot("last");
    last.generation = kMaxSavedRootGeneration;
    writePlain(savedRootPath(store, kMaxSavedRootGeneration), format::RootManifestFormat::toXml(last));

    std::error_code ec;
    EXPECT_EQ(writeSavedRoot(store, makeRoot("beyond"), ec), 0u);
    EXPECT_EQ(ec, std::errc::value_too_large);
    EXPECT_TRUE(has(events(files, "root.saved.write.fail").back(), "reason=\"generation_limit_reached\""));
    EXPECT_EQ(folderEntries(store.savedRootsDir), std::vector<std::string>{"root_9999999999999999.xml"});
    const std::optional<domain::RootManifest> loaded = loadLatestSavedRoot(store, ec);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->projectName, "last");
}

// A huge (sparse) file under the newest name is refused by its size before
// anything of that size is read, and the generation below it loads.
TEST_F(SavedRootsTest, OversizedRootIsSkippedWithoutReadingIt)
{
    ASSERT_EQ(save("g1"), 1u);
    {
        std::ofstream(savedRootPath(store, 2), std::ios::binary) << "<";
    }
    std::filesystem::resize_file(savedRootPath(store, 2), 2ULL * 1024 * 1024 * 1024);
    const auto started = std::chrono::steady_clock::now();
    std::error_code ec;
    std::vector<SkippedSavedRoot> skipped;
    const std::optional<domain::RootManifest> loaded = loadLatestSavedRoot(store, ec, skipped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->generation, 1u);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].generation, 2u);
    EXPECT_EQ(skipped[0].reason, "too_large");
}

TEST_F(SavedRootsTest, LoadWithNothingValidReturnsNothingWithAClearCode)
{
    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_FALSE(loadLatestSavedRoot(store, ec).has_value());
    EXPECT_FALSE(ec);
    EXPECT_TRUE(has(events(files, "root.saved.load_latest.none").back(), "generation_count=\"0\" error=\"\""));

    std::filesystem::create_directories(store.savedRootsDir);
    writePlain(savedRootPath(store, 1), "not a root");
    writePlain(savedRootPath(store, 2), "");
    EXPECT_FALSE(loadLatestSavedRoot(store, ec).has_value());
    EXPECT_FALSE(ec);
    EXPECT_EQ(events(files, "root.saved.load.skip").size(), 2u);
    EXPECT_TRUE(has(events(files, "root.saved.load_latest.fail").back(), "generation_count=\"2\""));
    EXPECT_EQ(newestSavedGeneration(files, ec), 0u);
}

TEST_F(SavedRootsTest, LoadReportsAssetElementsTheReaderDropped)
{
    domain::RootManifest root = makeRoot("with asset");
    root.assets = {asset("media.catalog.current", "assets/i/i.xml", domain::AssetLocationKind::ProjectFiles)};
    ASSERT_EQ(save("plain"), 1u);
    std::error_code ec;
    ASSERT_EQ(writeSavedRoot(store, root, ec), 2u);
    std::string text = readFile(savedRootPath(store, 2));
    const std::string digest = "sha256=\"" + std::string(64, 'a') + "\"";
    ASSERT_NE(text.find(digest), std::string::npos);
    text.erase(text.find(digest), digest.size());
    std::filesystem::remove(savedRootPath(store, 2));
    writePlain(savedRootPath(store, 2), text);

    const std::optional<domain::RootManifest> loaded = loadLatestSavedRoot(store, ec);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->generation, 2u);
    EXPECT_TRUE(loaded->assets.empty());
    const std::vector<std::string> warnings = events(files, "root.saved.load.assets_skipped");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(has(warnings[0], "asset_elements=\"1\" asset_count=\"0\"")) << warnings[0];
}

// What an interrupted or damaged save leaves: the project opens at the last
// good generation, every generation reported saved is intact, and the next
// save takes the number above every file on disk.
TEST_F(SavedRootsTest, InterruptionOrDamageLeavesTheLastGoodGeneration)
{
    enum class Action { Crash, Fail, Truncate, Corrupt, Mismatch };
    struct Case {
        const char* name;
        Action action;
        const char* step;            // durable-write step of Crash and Fail
        std::uint64_t writeResult;   // of the failing save (Fail)
        const char* failStage;       // its fail event's stage (Fail, when it fails)
        std::uint64_t loaded;        // generation the project opens at
        const char* skipReason;      // skip logged for generation 3, or empty
        std::uint64_t nextGeneration;
    };
    const std::vector<Case> cases = {
        {"crash creating folders", Action::Crash, "create_dirs", 0, "", 2, "", 3},
        {"crash opening", Action::Crash, "open", 0, "", 2, "", 3},
        {"crash writing", Action::Crash, "write", 0, "", 2, "", 3},
        {"crash syncing", Action::Crash, "fsync", 0, "", 2, "", 3},
        {"crash closing", Action::Crash, "close", 0, "", 2, "", 3},
        {"crash renaming", Action::Crash, "rename", 0, "", 2, "", 3},
        {"crash syncing folder", Action::Crash, "fsync_dir", 0, "", 3, "", 4},
        {"fail creating folders", Action::Fail, "create_dirs", 0, "open_durable_asset", 2, "", 3},
        {"fail opening", Action::Fail, "open", 0, "open_durable_asset", 2, "", 3},
        {"fail writing", Action::Fail, "write", 0, "write_or_sync_durable_asset", 2, "", 3},
        {"fail syncing", Action::Fail, "fsync", 0, "write_or_sync_durable_asset", 2, "", 3},
        {"fail closing", Action::Fail, "close", 0, "write_or_sync_durable_asset", 2, "", 3},
        {"fail renaming", Action::Fail, "rename", 0, "publish_durable_asset", 2, "", 3},
        {"fail syncing folder", Action::Fail, "fsync_dir", 3, "", 3, "", 4},
        {"truncated newest", Action::Truncate, "", 0, "", 2, "parse_failed", 4},
        {"corrupt newest", Action::Corrupt, "", 0, "", 2, "parse_failed", 4},
        {"newest names another generation", Action::Mismatch, "", 0, "", 2, "generation_mismatch", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder local;
        const std::filesystem::path localFiles = local.path() / "p.files";
        const ProjectRootStore localStore(localFiles);
        std::error_code ec;
        ASSERT_EQ(writeSavedRoot(localStore, makeRoot("g1"), ec), 1u);
        ASSERT_EQ(writeSavedRoot(localStore, makeRoot("g2"), ec), 2u);
        const std::string g1 = readFile(savedRootPath(localStore, 1));
        const std::string g2 = readFile(savedRootPath(localStore, 2));
        const std::filesystem::path target = savedRootPath(localStore, 3);
        const std::string step = c.step;

        switch (c.action) {
        case Action::Crash: {
            const int exitCode = fs::testing::runForked([&] {
                fs::setThreadDurableWriteFaultInjector([&](std::string_view at, const std::filesystem::path& path) {
                    if (at == step && path == target) {
                        std::_Exit(42);
                    }
                    return 0;
                });
                std::error_code childEc;
                writeSavedRoot(localStore, makeRoot("g3"), childEc);
            });
            ASSERT_EQ(exitCode, 42);
            break;
        }
        case Action::Fail: {
            fs::setThreadDurableWriteFaultInjector([&](std::string_view at, const std::filesystem::path& path) {
                return at == step && path == target ? EIO : 0;
            });
            const std::uint64_t written = writeSavedRoot(localStore, makeRoot("g3"), ec);
            fs::setThreadDurableWriteFaultInjector({});
            EXPECT_EQ(written, c.writeResult);
            if (c.writeResult == 0) {
                EXPECT_EQ(ec, std::errc::io_error);
                const std::string fail = events(localFiles, "root.saved.write.fail").back();
                EXPECT_TRUE(has(fail, std::string("reason=\"write_durable\" generation=\"3\"")));
                EXPECT_TRUE(has(fail, std::string("stage=\"") + c.failStage + "\" system_error=\"5\""))
                    << fail;
                EXPECT_TRUE(has(fail, "diagnostic=\"")) << fail;
            } else {
                EXPECT_FALSE(ec);
            }
            break;
        }
        case Action::Truncate:
        case Action::Corrupt:
        case Action::Mismatch: {
            ASSERT_EQ(writeSavedRoot(localStore, makeRoot("g3"), ec), 3u);
            const std::string good = readFile(target);
            std::filesystem::remove(target);
            if (c.action == Action::Truncate) {
                writePlain(target, good.substr(0, good.size() / 2));
            } else if (c.action == Action::Corrupt) {
                writePlain(target, std::string(good.size(), '\xA5'));
            } else {
                writePlain(target, g2); // a document saying generation 2
            }
            break;
        }
        }

        // Nothing reported saved was lost.
        EXPECT_EQ(readFile(savedRootPath(localStore, 1)), g1);
        EXPECT_EQ(readFile(savedRootPath(localStore, 2)), g2);

        const std::optional<domain::RootManifest> loaded = loadLatestSavedRoot(localStore, ec);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_FALSE(ec);
        EXPECT_EQ(loaded->generation, c.loaded);
        EXPECT_EQ(loaded->projectName, "g" + std::to_string(c.loaded));
        const std::vector<std::string> skips = events(localFiles, "root.saved.load.skip");
        if (std::string(c.skipReason).empty()) {
            EXPECT_TRUE(skips.empty());
        } else {
            ASSERT_EQ(skips.size(), 1u);
            EXPECT_TRUE(has(skips[0], "generation=\"3\"")) << skips[0];
            EXPECT_TRUE(has(skips[0], std::string("reason=\"") + c.skipReason + "\"")) << skips[0];
            if (c.action == Action::Mismatch) {
                EXPECT_TRUE(has(skips[0], "manifest_generation=\"2\"")) << skips[0];
            }
        }

        const std::string damaged = std::filesystem::exists(target) && c.loaded != 3 && c.nextGeneration == 4
                                        ? readFile(target)
                                        : std::string();
        EXPECT_EQ(writeSavedRoot(localStore, makeRoot("next"), ec), c.nextGeneration);
        EXPECT_FALSE(ec) << ec.message();
        if (!damaged.empty()) {
            EXPECT_EQ(readFile(target), damaged); // a damaged generation is left as it is
        }
        EXPECT_EQ(loadLatestSavedRoot(localStore, ec)->projectName, "next");
        for (const std::string& name : folderEntries(localStore.savedRootsDir)) {
            EXPECT_EQ(name.find("_tmp"), std::string::npos) << name; // a leftover is taken over by the next save
        }
    }
}

} // namespace
} // namespace kestrivan::store
