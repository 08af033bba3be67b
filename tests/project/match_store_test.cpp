#include "project/project_store/match_store.h"

#include "durable_test_support.h"
#include "project/project_format/documents/match_bundle_xml.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/sha256.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;
using kestrivan::domain::AssetLocationKind;
using kestrivan::domain::MatchBundle;
using kestrivan::domain::MatchPair;
using kestrivan::domain::RootManifest;
using kestrivan::fs::testing::folderEntries;
using kestrivan::fs::testing::readFile;
using kestrivan::fs::testing::ScratchFolder;
using kestrivan::fs::testing::writePlain;
using kestrivan::store::AssetReadContext;
using kestrivan::store::buildStagePairDirectory;
using kestrivan::store::loadCurrentMatchBundle;
using kestrivan::store::MatchStore;
using kestrivan::store::readStageMatchPair;
using kestrivan::store::SavedMatchBundle;
using kestrivan::store::SaveMatchBundleInput;
using kestrivan::store::StagePairDirectory;
using kestrivan::store::StagePairSummary;

const std::error_code kEinval(EINVAL, std::generic_category());
const std::error_code kEnoent(ENOENT, std::generic_category());
const std::error_code kEio(EIO, std::generic_category());

std::string sha(const std::string& bytes)
{
    return kestrivan::fs::Sha256::hash(bytes.data(), bytes.size());
}

MatchPair pair(std::uint32_t a, std::uint32_t b, std::vector<std::uint32_t> indicesA,
               std::vector<std::uint32_t> indicesB)
{
    MatchPair result;
    result.imageOrdinalA = a;
    result.imageOrdinalB = b;
    result.matchCount = static_cast<std::uint32_t>(indicesA.size());
    result.indicesA = std::move(indicesA);
    result.indicesB = std::move(indicesB);
    return result;
}

SaveMatchBundleInput sampleInput()
{
    SaveMatchBundleInput input;
    input.stages.push_back({"basic", {pair(3, 7, {1, 2, 3}, {4, 5, 6}), pair(0, 1, {9}, {8})}});
    input.stages.push_back({"fine", {pair(3, 7, {1}, {4})}});
    input.algorithm = "hamming";
    input.algorithmVersion = "2";
    input.settingsHash = "s";
    input.inputFingerprint = "i";
    input.detectionElapsedMs = 5;
    input.basicMatchingElapsedMs = 10;
    input.fineMatchingElapsedMs = 20;
    input.totalElapsedMs = 20;
    input.hasStatistics = true;
    input.basicMedianKeypoints = 1000;
    input.basicMedianWeakCameras = 4;
    input.basicMedianStrongCameras = 4;
    input.momentCount = 3;
    input.keyMoments = {0, 2};
    input.complete = true;
    return input;
}

RootManifest rootWith(const kestrivan::domain::AssetRef& ref)
{
    RootManifest root;
    kestrivan::domain::AssetRef other;
    other.id = "feature.set.current";
    other.kind = "match-bundle"; // a kind alone does not make a bundle current
    other.path = "assets/m/none.xml";
    root.assets.push_back(other);
    root.assets.push_back(ref);
    return root;
}

std::vector<std::string> logLines(const fsys::path& root, const std::string& event)
{
    std::vector<std::string> lines;
    const fsys::path log = root / "logs/project.log";
    if (!fsys::exists(log)) {
        return lines;
    }
    const std::string text = readFile(log);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        if (line.find("event=\"" + event + "\"") != std::string::npos) {
            lines.push_back(std::move(line));
        }
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

bool contains(const std::string& line, const std::string& fragment)
{
    return line.find(fragment) != std::string::npos;
}

TEST(MatchStore, SavedBundleLoadsBackWithItsPacks)
{
    ScratchFolder scratch;
    const SaveMatchBundleInput input = sampleInput();
    std::error_code ec;
    const SavedMatchBundle saved = MatchStore(scratch.path()).saveMatchBundleAssets(input, ec);
    ASSERT_FALSE(ec) << ec.message();

    EXPECT_EQ(saved.asset.id, "matches.current");
    EXPECT_EQ(saved.asset.kind, "match-bundle");
    const std::string text = readFile(scratch.path() / saved.asset.path);
    EXPECT_EQ(saved.asset.path.generic_string(), "assets/m/m_" + sha(text).substr(0, 12) + "_v1.xml");
    EXPECT_EQ(saved.asset.sha256, sha(text));
    EXPECT_EQ(saved.asset.sizeBytes, text.size());

    const MatchBundle& bundle = saved.bundle;
    ASSERT_EQ(bundle.matchPacks.size(), 2U);
    const auto& basic = bundle.matchPacks[0];
    const std::string basicBytes = readFile(scratch.path() / basic.path);
    EXPECT_EQ(basic.stage, "basic");
    EXPECT_EQ(basic.path, "assets/m/b_" + sha(basicBytes).substr(0, 12) + "_v1.qdmatchpack");
    EXPECT_EQ(basic.formatVersion, 1U);
    EXPECT_EQ(basic.pairCount, 2U);
    EXPECT_EQ(basic.totalMatchCount, 4U);
    EXPECT_EQ(basic.sizeBytes, basicBytes.size());
    EXPECT_EQ(basic.sha256, sha(basicBytes));
    EXPECT_EQ(bundle.matchPacks[1].path.substr(0, 11), "assets/m/f_");
    const std::string identity = "basic:" + basic.sha256 + ";fine:" + bundle.matchPacks[1].sha256 + ";";
    EXPECT_EQ(bundle.id, "matchbundle_" + sha(identity).substr(0, 12));
    EXPECT_EQ(bundle.keyMoments, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(bundle.basicMedianKeypoints, 1000U);

    const RootManifest root = rootWith(saved.asset);
    const auto loaded = loadCurrentMatchBundle(root, scratch.path(), ec);
    ASSERT_TRUE(loaded.has_value()) << ec.message();
    EXPECT_EQ(*loaded, bundle);

    const auto start = logLines(scratch.path(), "asset.match_bundle.write.start");
    ASSERT_EQ(start.size(), 1U);
    EXPECT_TRUE(contains(start[0], "stage_count=\"2\" algorithm=\"hamming\" algorithm_version=\"2\""));
    const auto packEvents = logLines(scratch.path(), "asset.match_pack.write.success");
    ASSERT_EQ(packEvents.size(), 2U);
    EXPECT_TRUE(contains(packEvents[0], "stage=\"basic\" path=\""));
    EXPECT_TRUE(contains(packEvents[0], "pair_count=\"2\" total_match_count=\"4\""));
    const auto success = logLines(scratch.path(), "asset.match_bundle.write.success");
    ASSERT_EQ(success.size(), 1U);
    EXPECT_TRUE(contains(success[0], "asset_ref=\"matches.current:match-bundle\""));
    EXPECT_TRUE(contains(success[0], "stage_count=\"2\" size_bytes=\"" + std::to_string(text.size())));

    // The same input again: the same names, nothing new on disk.
    const std::size_t entries = folderEntries(scratch.path() / "assets/m").size();
    const SavedMatchBundle again = MatchStore(scratch.path()).saveMatchBundleAssets(input, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(again.asset, saved.asset);
    EXPECT_EQ(again.bundle, saved.bundle);
    EXPECT_EQ(folderEntries(scratch.path() / "assets/m").size(), entries);
}

TEST(MatchStore, StagePairDirectoryAnswersFromHeadersAndIndexes)
{
    ScratchFolder scratch;
    SaveMatchBundleInput input = sampleInput();
    input.stages.push_back({"basic", {pair(2, 5, {0, 1}, {1, 0})}}); // a second basic pack
    std::error_code ec;
    const SavedMatchBundle saved = MatchStore(scratch.path()).saveMatchBundleAssets(input, ec);
    ASSERT_FALSE(ec);
    const AssetReadContext context(scratch.path());

    const StagePairDirectory basic =
        buildStagePairDirectory(saved.bundle, "basic", AssetLocationKind::ProjectFiles, context);
    ASSERT_TRUE(basic.valid);
    EXPECT_EQ(basic.totalMatchCount, 6U);
    EXPECT_EQ(basic.packPaths.size(), 2U);
    EXPECT_EQ(basic.pairs, (std::vector<StagePairSummary>{{0, 1, 1}, {2, 5, 2}, {3, 7, 3}}));

    const auto reversed = basic.readPair(7, 3);
    ASSERT_TRUE(reversed.has_value());
    EXPECT_EQ(reversed->imageOrdinalA, 7U);
    EXPECT_EQ(reversed->indicesA, (std::vector<std::uint32_t>{4, 5, 6}));
    EXPECT_EQ(reversed->indicesB, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_FALSE(basic.readPair(3, 4).has_value());

    std::vector<std::pair<std::uint32_t, std::uint32_t>> visited;
    EXPECT_TRUE(basic.visitPairs([&visited](MatchPair&& p) {
        visited.emplace_back(p.imageOrdinalA, p.imageOrdinalB);
        return true;
    }));
    EXPECT_EQ(visited.size(), 3U);
    int calls = 0;
    EXPECT_FALSE(basic.visitPairs([&calls](MatchPair&&) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(basic.visitPairs({}));

    const auto fine = readStageMatchPair(saved.bundle, "fine", 3, 7, scratch.path(), ec);
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->indicesA, (std::vector<std::uint32_t>{1}));
    EXPECT_FALSE(readStageMatchPair(saved.bundle, "fine", 0, 1, scratch.path(), ec).has_value());
    EXPECT_EQ(ec, kEnoent);
    ec.clear();
    EXPECT_FALSE(readStageMatchPair(saved.bundle, "coarse", 3, 7, scratch.path(), ec).has_value());
    EXPECT_EQ(ec, kEio); // no pack of the stage is a broken directory, not a missing pair
}

TEST(MatchStore, DirectoryIsInvalidWhenPacksDisagree)
{
    ScratchFolder scratch;
    std::error_code ec;
    SaveMatchBundleInput input = sampleInput();
    input.stages.push_back({"basic", {pair(7, 3, {9}, {9})}}); // (3, 7) again in another basic pack
    input.stages.push_back({"coarse", {pair(3, 7, {9}, {9})}});
    const SavedMatchBundle saved = MatchStore(scratch.path()).saveMatchBundleAssets(input, ec);
    ASSERT_FALSE(ec);
    const AssetReadContext context(scratch.path());
    EXPECT_FALSE(buildStagePairDirectory(saved.bundle, "basic", AssetLocationKind::ProjectFiles, context).valid);
    EXPECT_TRUE(buildStagePairDirectory(saved.bundle, "coarse", AssetLocationKind::ProjectFiles, context).valid);

    struct Case {
        const char* label;
        std::function<void(kestrivan::domain::MatchPackRef&)> change;
    };
    const std::vector<Case> cases = {
        {"total off by one", [](auto& ref) { ref.totalMatchCount += 1; }},
        {"pair count off by one", [](auto& ref) { ref.pairCount -= 1; }},
        {"escaping path", [](auto& ref) { ref.path = "../" + ref.path; }},
        {"missing pack", [](auto& ref) { ref.path = "assets/m/absent.qdmatchpack"; }},
        {"temp-session location without a session", [](auto&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MatchBundle bundle = saved.bundle;
        c.change(bundle.matchPacks[1]); // the fine pack
        const AssetLocationKind location = std::string(c.label).rfind("temp", 0) == 0
                                               ? AssetLocationKind::TempWorkingSession
                                               : AssetLocationKind::ProjectFiles;
        EXPECT_FALSE(buildStagePairDirectory(bundle, "fine", location, context).valid);
        ec.clear();
        EXPECT_FALSE(readStageMatchPair(bundle, "fine", 3, 7, location, context, ec).has_value());
        EXPECT_EQ(ec, kEio);
    }
}

TEST(MatchStore, LoadCurrentMatchBundleErrors)
{
    ScratchFolder scratch;
    std::error_code ec;
    const SavedMatchBundle saved = MatchStore(scratch.path()).saveMatchBundleAssets(sampleInput(), ec);
    ASSERT_FALSE(ec);
    writePlain(scratch.path() / "assets/m/garbage.xml", "<NotABundle/>");
    fsys::create_directories(scratch.path() / "elsewhere");
    fsys::copy_file(scratch.path() / saved.asset.path, scratch.path() / "elsewhere/bundle.xml");
    const fsys::path project = scratch.path() / "project";
    fsys::create_directories(project / "assets/m");
    fsys::create_directory_symlink(scratch.path() / "elsewhere", project / "assets/m/out");

    struct Case {
        const char* label;
        fsys::path storeFolder;
        std::string id;
        std::string path;
        std::error_code expected;
    };
    const std::vector<Case> cases = {
        {"no current bundle", scratch.path(), "matches.previous", saved.asset.path.generic_string(), kEnoent},
        {"escaping path", scratch.path(), "matches.current", "../" + saved.asset.path.generic_string(), kEinval},
        {"link out of the project", project, "matches.current", "assets/m/out/bundle.xml", kEinval},
        {"missing file", scratch.path(), "matches.current", "assets/m/m_000000000000_v1.xml", kEnoent},
        {"not a bundle", scratch.path(), "matches.current", "assets/m/garbage.xml", kEinval},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kestrivan::domain::AssetRef ref = saved.asset;
        ref.id = c.id;
        ref.path = c.path;
        ec.clear();
        EXPECT_FALSE(loadCurrentMatchBundle(rootWith(ref), c.storeFolder, ec).has_value());
        EXPECT_EQ(ec, c.expected);
    }
}

TEST(MatchStore, TimingAndStatisticsAreCheckedBeforeAnything)
{
    struct Case {
        const char* label;
        std::function<void(SaveMatchBundleInput&)> change;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"phase equal to total", [](auto& in) { in.fineMatchingElapsedMs = in.totalElapsedMs; }, true},
        {"phase above total", [](auto& in) { in.quantizationElapsedMs = in.totalElapsedMs + 1; }, false},
        {"strong above weak", [](auto& in) { in.coarseMedianStrongCameras = in.coarseMedianWeakCameras + 1; }, false},
        {"absent statistics with a value",
         [](auto& in) {
             in.hasStatistics = false;
             in.basicMedianKeypoints = 0;
             in.basicMedianWeakCameras = 0;
             in.basicMedianStrongCameras = 0;
             in.fineMedianWeakCameras = 1;
         },
         false},
        {"absent statistics, all zero",
         [](auto& in) {
             in.hasStatistics = false;
             in.basicMedianKeypoints = 0;
             in.basicMedianWeakCameras = 0;
             in.basicMedianStrongCameras = 0;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchFolder scratch;
        SaveMatchBundleInput input = sampleInput();
        c.change(input);
        std::error_code ec;
        const SavedMatchBundle saved = MatchStore(scratch.path()).saveMatchBundleAssets(input, ec);
        if (c.passes) {
            EXPECT_FALSE(ec);
            EXPECT_FALSE(saved.asset.id.empty());
            continue;
        }
        EXPECT_EQ(ec, kEinval);
        EXPECT_TRUE(saved.asset.id.empty());
        EXPECT_TRUE(logLines(scratch.path(), "asset.match_bundle.write.start").empty());
        const auto fail = logLines(scratch.path(), "asset.match_bundle.write.fail");
        ASSERT_EQ(fail.size(), 1U);
        EXPECT_TRUE(contains(fail[0], "reason=\"invalid_timing_or_statistics\" error=\""));
        EXPECT_FALSE(fsys::exists(scratch.path() / "assets/m"));
    }
}

TEST(MatchStore, RefusedInputs)
{
    {
        SCOPED_TRACE("a stage name in other letter case");
        ScratchFolder scratch;
        SaveMatchBundleInput input = sampleInput();
        input.stages[1].stage = "Basic";
        std::error_code ec;
        EXPECT_TRUE(MatchStore(scratch.path()).saveMatchBundleAssets(input, ec).asset.id.empty());
        EXPECT_EQ(ec, kEinval);
        const auto fail = logLines(scratch.path(), "asset.match_bundle.write.fail");
        ASSERT_EQ(fail.size(), 1U);
        EXPECT_TRUE(contains(fail[0], "reason=\"invalid_stage\" stage=\"Basic\" error=\""));
        EXPECT_EQ(folderEntries(scratch.path() / "assets/m").size(), 1U); // the basic pack written before stays
    }
    {
        SCOPED_TRACE("stage records and ready shards together");
        ScratchFolder scratch;
        SaveMatchBundleInput input = sampleInput();
        input.readyShards.push_back({"basic", "assets/m/x", 1, 0, 0, 0, std::string(64, 'a')});
        std::error_code ec;
        EXPECT_TRUE(MatchStore(scratch.path()).saveMatchBundleAssets(input, ec).asset.id.empty());
        EXPECT_EQ(ec, kEinval);
        EXPECT_EQ(logLines(scratch.path(), "asset.match_bundle.write.start").size(), 1U);
        EXPECT_TRUE(logLines(scratch.path(), "asset.match_bundle.write.fail").empty());
        EXPECT_TRUE(folderEntries(scratch.path() / "assets/m").empty());
    }
    {
        SCOPED_TRACE("neither: a bundle without packs");
        ScratchFolder scratch;
        SaveMatchBundleInput input = sampleInput();
        input.stages.clear();
        std::error_code ec;
        const SavedMatchBundle saved = MatchStore(scratch.path()).saveMatchBundleAssets(input, ec);
        ASSERT_FALSE(ec);
        EXPECT_TRUE(saved.bundle.matchPacks.empty());
        EXPECT_EQ(saved.bundle.id, "matchbundle_" + sha("").substr(0, 12));
        EXPECT_TRUE(contains(logLines(scratch.path(), "asset.match_bundle.write.success").at(0), "stage_count=\"0\""));
    }
}

TEST(MatchStore, WriteFailuresAreIoErrorsWithTheirReason)
{
    struct Case {
        const char* step;
        const char* extension;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"fsync", "", "write_match_pack"},           // the pack's payload sync
        {"write", ".xml", "write_match_bundle_xml"}, // the document's durable write
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ScratchFolder scratch;
        kestrivan::fs::setThreadDurableWriteFaultInjector([&c](std::string_view step, const fsys::path& path) {
            const bool target = std::string(c.extension).empty() ? path.filename() == "p"
                                                                  : path.extension() == c.extension;
            return step == c.step && target ? EROFS : 0;
        });
        std::error_code ec;
        const SavedMatchBundle saved = MatchStore(scratch.path()).saveMatchBundleAssets(sampleInput(), ec);
        kestrivan::fs::setThreadDurableWriteFaultInjector({});
        EXPECT_EQ(ec, kEio);
        EXPECT_TRUE(saved.asset.id.empty());
        const auto fail = logLines(scratch.path(), "asset.match_bundle.write.fail");
        ASSERT_EQ(fail.size(), 1U);
        EXPECT_TRUE(contains(fail[0], std::string("reason=\"") + c.reason + "\""));
        EXPECT_TRUE(contains(fail[0], "error=\"" + kEio.message() + "\""));
    }
}

TEST(MatchStore, ReadyShardsAreVerifiedAndAdopted)
{
    ScratchFolder scratch;
    std::error_code ec;
    SaveMatchBundleInput streamed = sampleInput();
    streamed.stages.push_back({"basic", {pair(7, 3, {9}, {9})}}); // (3, 7) in two basic packs
    streamed.stages.push_back({"coarse", {pair(3, 7, {2}, {2})}});
    const SavedMatchBundle source = MatchStore(scratch.path()).saveMatchBundleAssets(streamed, ec);
    ASSERT_FALSE(ec);
    const auto& packs = source.bundle.matchPacks; // basic, fine, basic (duplicate pair), coarse

    SaveMatchBundleInput ready = sampleInput();
    ready.stages.clear();
    ready.readyShards = {packs[0], packs[1], packs[3]};
    const SavedMatchBundle adopted = MatchStore(scratch.path()).saveMatchBundleAssets(ready, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(adopted.bundle.matchPacks, ready.readyShards);
    EXPECT_TRUE(contains(logLines(scratch.path(), "asset.match_bundle.write.start").back(), "stage_count=\"0\""));
    EXPECT_TRUE(contains(logLines(scratch.path(), "asset.match_bundle.write.success").back(), "stage_count=\"3\""));

    // Checks that read no pack content fail without an event.
    struct Silent {
        const char* label;
        std::function<void(kestrivan::domain::MatchPackRef&)> change;
    };
    const std::vector<Silent> silent = {
        {"stage in capitals", [](auto& ref) { ref.stage = "Basic"; }},
        {"escaping path", [](auto& ref) { ref.path = "../x/" + ref.path; }},
        {"short digest", [](auto& ref) { ref.sha256.pop_back(); }},
        {"size mismatch", [](auto& ref) { ref.sizeBytes += 1; }},
        {"missing file", [](auto& ref) { ref.path = "assets/m/none.qdmatchpack"; }},
    };
    for (const Silent& c : silent) {
        SCOPED_TRACE(c.label);
        SaveMatchBundleInput input = ready;
        c.change(input.readyShards[0]);
        const std::size_t failsBefore = logLines(scratch.path(), "asset.match_bundle.write.fail").size();
        EXPECT_TRUE(MatchStore(scratch.path()).saveMatchBundleAssets(input, ec).asset.id.empty());
        EXPECT_EQ(ec, kEinval);
        EXPECT_EQ(logLines(scratch.path(), "asset.match_bundle.write.fail").size(), failsBefore);
    }

    {
        SCOPED_TRACE("one pair in two packs of a stage");
        SaveMatchBundleInput input = ready;
        input.readyShards = {packs[0], packs[2], packs[3]};
        EXPECT_TRUE(MatchStore(scratch.path()).saveMatchBundleAssets(input, ec).asset.id.empty());
        EXPECT_EQ(ec, kEinval);
        EXPECT_TRUE(contains(logLines(scratch.path(), "asset.match_bundle.write.fail").back(),
                             "reason=\"invalid_ready_shard_index_counts_or_duplicate_pair\" stage=\"basic\" "
                             "pack_count=\"3\" validation=\"header_and_index_only_no_payload_reread\" error=\""));
    }
    {
        SCOPED_TRACE("same-size corruption of a ready pack");
        const fsys::path fine = scratch.path() / packs[1].path;
        std::string bytes = readFile(fine);
        bytes.back() = static_cast<char>(bytes.back() ^ 0x01); // a match index, not the header or the pair index
        fsys::permissions(fine, fsys::perms::owner_write, fsys::perm_options::add);
        writePlain(fine, bytes);
        EXPECT_TRUE(MatchStore(scratch.path()).saveMatchBundleAssets(ready, ec).asset.id.empty());
        EXPECT_EQ(ec, std::error_code(EBADMSG, std::generic_category()));
        EXPECT_TRUE(contains(logLines(scratch.path(), "asset.match_bundle.write.fail").back(),
                             "reason=\"ready_shard_sha256_mismatch\" stage=\"fine\""));
    }
}

} // namespace
