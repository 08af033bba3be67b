#include "project/project_store/feature_set_store.h"

#include "base/rassert/rassert.h"
#include "durable_test_support.h"
#include "project/project_format/documents/feature_set_xml.h"
#include "project/project_format/packs/keypoint_pack.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/sha256.h"
#include "project/project_domain/object_identifiers.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/saved_roots.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;
using kestrivan::domain::KeypointRecord;
using kestrivan::fs::testing::folderEntries;
using kestrivan::fs::testing::readFile;
using kestrivan::fs::testing::ScratchFolder;
using kestrivan::fs::testing::writePlain;
using kestrivan::store::SavedFeatureSetAssets;
using kestrivan::store::saveFeatureSetAssets;
using kestrivan::store::SaveKeypointsInput;

std::string sha(const std::string& bytes)
{
    return kestrivan::fs::Sha256::hash(bytes.data(), bytes.size());
}

KeypointRecord keypoint(float x, float y)
{
    KeypointRecord record;
    record.x = x;
    record.y = y;
    record.scale = 2.5F;
    record.orientation = 0.25F;
    record.response = 0.01F;
    record.robustR = 0.5F;
    record.robustG = 0.25F;
    record.robustB = 1.0F;
    return record;
}

SaveKeypointsInput sampleInput()
{
    SaveKeypointsInput input;
    input.images.push_back({"img-a", 0, {keypoint(1, 2), keypoint(3, 4), keypoint(5, 6)}});
    input.images.push_back({"img-b", 4, {keypoint(7, 8)}});
    input.images.push_back({"img-c", 2, {}}); // ordinals need not ascend
    input.algorithm = "sift";
    input.algorithmVersion = "3";
    input.settingsHash = "settings-1";
    input.inputFingerprint = "input-1";
    input.sfmRequiredKeypointFlags = 1;
    return input;
}

std::vector<std::string> logLines(const fsys::path& root)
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
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

bool logged(const fsys::path& root, const std::string& event, const std::string& fragment = {})
{
    for (const std::string& line : logLines(root)) {
        if (line.find("event=\"" + event + "\"") != std::string::npos && line.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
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

TEST(FeatureSetStore, RoundTripsThroughThePackAndTheDocument)
{
    ScratchFolder scratch;
    const SaveKeypointsInput input = sampleInput();
    std::error_code ec;
    const SavedFeatureSetAssets saved = saveFeatureSetAssets(scratch.path(), input, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(saved.ref.id.empty());

    // The reference names the document exactly.
    EXPECT_EQ(saved.ref.id, "feature.set.current");
    EXPECT_EQ(saved.ref.kind, "feature-set");
    EXPECT_EQ(saved.ref.formatVersion, 1U);
    EXPECT_EQ(saved.ref.location, kestrivan::domain::AssetLocationKind::ProjectFiles);
    const std::string text = readFile(scratch.path() / saved.ref.path);
    EXPECT_EQ(saved.ref.path.generic_string(), "assets/f/f_" + sha(text).substr(0, 12) + "_v1.xml");
    EXPECT_EQ(saved.ref.sizeBytes, text.size());
    EXPECT_EQ(saved.ref.sha256, sha(text));

    // The document holds the returned record.
    const auto parsed = kestrivan::format::readFeatureSetXml(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, saved.featureSet);

    const kestrivan::domain::FeatureSet& set = saved.featureSet;
    const std::string packBytes = readFile(scratch.path() / set.keypointsPath);
    EXPECT_EQ(set.keypointsSha256, sha(packBytes));
    EXPECT_EQ(set.id, "featureset_" + sha(packBytes).substr(0, 12));
    EXPECT_EQ(set.keypointsPath, "assets/f/k_" + sha(packBytes).substr(0, 12) + "_v1.qdkptpack");
    EXPECT_EQ(set.keypointsFormatVersion, 2U);
    EXPECT_EQ(set.formatVersion, 1U);
    EXPECT_EQ(set.algorithm, "sift");
    EXPECT_EQ(set.sfmRequiredKeypointFlags, 1U);
    ASSERT_EQ(set.images.size(), 3U);
    EXPECT_EQ(set.images[1].imageId, "img-b");
    EXPECT_EQ(set.images[1].imageOrdinal, 4U);
    EXPECT_EQ(set.images[0].keypointCount, 3U);
    EXPECT_EQ(set.images[2].keypointCount, 0U);

    // The pack gives the rows back.
    kestrivan::format::KeypointPackReader reader;
    ASSERT_TRUE(reader.open(scratch.path() / set.keypointsPath));
    const auto rows = kestrivan::format::readKeypointPackImage(reader, 0);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 3U);
    EXPECT_EQ((*rows)[2].x, 5.0F);
    EXPECT_EQ((*rows)[2].robustB, 1.0F);

    EXPECT_TRUE(logged(scratch.path(), "asset.feature_set.write.start",
                       "image_block_count=\"3\" algorithm=\"sift\" algorithm_version=\"3\""));
    EXPECT_TRUE(logged(scratch.path(), "asset.keypoint_pack.write.success",
                       "relative_path=\"" + set.keypointsPath + "\" size_bytes=\"" +
                           std::to_string(packBytes.size()) + "\""));
    EXPECT_TRUE(logged(scratch.path(), "asset.feature_set.write.success",
                       "asset_ref=\"feature.set.current:feature-set\""));
    EXPECT_TRUE(logged(scratch.path(), "asset.feature_set.write.success", "image_count=\"3\""));
}

TEST(FeatureSetStore, PackBlocksFollowTheInputOrder)
{
    ScratchFolder scratch;
    std::error_code ec;
    const SavedFeatureSetAssets saved = saveFeatureSetAssets(scratch.path(), sampleInput(), ec);
    ASSERT_FALSE(ec) << ec.message();
    kestrivan::format::KeypointPackReader reader;
    ASSERT_TRUE(reader.open(scratch.path() / saved.featureSet.keypointsPath));
    // Ordinals 0, 4, 2 come in that order: the index is sorted, the blocks
    // lie as they were streamed.
    const auto& index = reader.indexEntries();
    ASSERT_EQ(index.size(), 3U);
    EXPECT_EQ(index[0].imageOrdinal, 0U);
    EXPECT_EQ(index[1].imageOrdinal, 2U);
    EXPECT_EQ(index[2].imageOrdinal, 4U);
    EXPECT_LT(index[0].blockOffset, index[2].blockOffset);
    EXPECT_LT(index[2].blockOffset, index[1].blockOffset);
}

TEST(FeatureSetStore, NamesDependOnlyOnContent)
{
    ScratchFolder scratch;
    SaveKeypointsInput input = sampleInput();
    std::error_code ec;
    const SavedFeatureSetAssets first = saveFeatureSetAssets(scratch.path(), input, ec);
    const SavedFeatureSetAssets again = saveFeatureSetAssets(scratch.path(), input, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(again.ref, first.ref);
    EXPECT_EQ(again.featureSet, first.featureSet);

    input.algorithmVersion = "4";
    const SavedFeatureSetAssets changed = saveFeatureSetAssets(scratch.path(), input, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(changed.featureSet.id, first.featureSet.id);
    EXPECT_EQ(changed.featureSet.keypointsPath, first.featureSet.keypointsPath);
    EXPECT_NE(changed.ref.path, first.ref.path);
    EXPECT_EQ(folderEntries(scratch.path() / "assets/f").size(), 3U); // one pack, two documents
}

TEST(FeatureSetStore, EmptyInputAndSemanticFlags)
{
    {
        ScratchFolder scratch;
        std::error_code ec;
        const SavedFeatureSetAssets saved = saveFeatureSetAssets(scratch.path(), SaveKeypointsInput{}, ec);
        ASSERT_FALSE(ec);
        EXPECT_FALSE(saved.ref.id.empty());
        EXPECT_TRUE(saved.featureSet.images.empty());
        kestrivan::format::KeypointPackReader reader;
        ASSERT_TRUE(reader.open(scratch.path() / saved.featureSet.keypointsPath));
        EXPECT_TRUE(reader.indexEntries().empty());
    }
    {
        ScratchFolder scratch;
        SaveKeypointsInput input = sampleInput();
        input.images[1].keypoints[0].semanticFlags = 1;
        std::error_code ec;
        const SavedFeatureSetAssets saved = saveFeatureSetAssets(scratch.path(), input, ec);
        ASSERT_FALSE(ec);
        EXPECT_EQ(saved.featureSet.keypointsFormatVersion, 3U);
    }
}

TEST(FeatureSetStore, RepeatedOrdinalIsRefusedByThePackWriter)
{
    ScratchFolder scratch;
    SaveKeypointsInput input = sampleInput();
    input.images[2].imageOrdinal = input.images[1].imageOrdinal;
    std::error_code ec;
    EXPECT_THROW((void)saveFeatureSetAssets(scratch.path(), input, ec), kestrivan::base::rassert::RuntimeAssertError);
    EXPECT_TRUE(folderEntries(scratch.path() / "assets/f").empty());
}

void expectEmptyResult(const SavedFeatureSetAssets& saved)
{
    EXPECT_TRUE(saved.ref.id.empty());
    EXPECT_TRUE(saved.ref.path.empty());
    EXPECT_EQ(saved.ref.formatVersion, 1U);
    EXPECT_EQ(saved.ref.sizeBytes, 0U);
    EXPECT_TRUE(saved.featureSet.id.empty());
    EXPECT_EQ(saved.featureSet.formatVersion, 1U);
    EXPECT_EQ(saved.featureSet.keypointsFormatVersion, 2U);
    EXPECT_TRUE(saved.featureSet.images.empty());
}

TEST(FeatureSetStore, FailuresReportTheirReasonAndLeaveWhatTheyLeave)
{
    {
        SCOPED_TRACE("refused record: an empty document would never load");
        ScratchFolder scratch;
        SaveKeypointsInput input = sampleInput();
        input.sfmRequiredKeypointFlags = 4;
        std::error_code ec;
        const SavedFeatureSetAssets saved = saveFeatureSetAssets(scratch.path(), input, ec);
        EXPECT_EQ(ec, std::error_code(EINVAL, std::generic_category()));
        expectEmptyResult(saved);
        EXPECT_TRUE(logged(scratch.path(), "asset.feature_set.write.fail", "reason=\"write_feature_set_xml\""));
        for (const std::string& name : folderEntries(scratch.path() / "assets/f")) {
            EXPECT_EQ(name.rfind("k_", 0), 0U) << name; // the pack only, no document
        }
    }
    {
        SCOPED_TRACE("document write fails");
        ScratchFolder scratch;
        ThreadFaults faults([](std::string_view step, const fsys::path& path) {
            return step == "write" && path.extension() == ".xml" ? EIO : 0;
        });
        std::error_code ec;
        const SavedFeatureSetAssets saved = saveFeatureSetAssets(scratch.path(), sampleInput(), ec);
        EXPECT_EQ(ec, std::error_code(EIO, std::generic_category()));
        expectEmptyResult(saved);
        EXPECT_TRUE(logged(scratch.path(), "asset.feature_set.write.fail", "reason=\"write_feature_set_xml\""));
        const std::vector<std::string> left = folderEntries(scratch.path() / "assets/f");
        ASSERT_EQ(left.size(), 1U);
        EXPECT_EQ(left[0].rfind("k_", 0), 0U);
    }
    {
        SCOPED_TRACE("pack stream fails");
        ScratchFolder scratch;
        ThreadFaults faults([](std::string_view step, const fsys::path& path) {
            return step == "fsync" && path.filename() == "p" ? EROFS : 0;
        });
        std::error_code ec;
        const SavedFeatureSetAssets saved = saveFeatureSetAssets(scratch.path(), sampleInput(), ec);
        EXPECT_EQ(ec, std::error_code(EIO, std::generic_category()));
        expectEmptyResult(saved);
        EXPECT_TRUE(logged(scratch.path(), "asset.feature_set.write.fail",
                           "reason=\"write_keypoint_pack\" path=\"\" error=\"" + ec.message() + "\""));
        EXPECT_TRUE(folderEntries(scratch.path() / "assets/f").empty());
    }
    {
        SCOPED_TRACE("feature folder cannot be created");
        ScratchFolder scratch;
        writePlain(scratch.path() / "assets", "a file where the folder belongs");
        std::error_code ec;
        const SavedFeatureSetAssets saved = saveFeatureSetAssets(scratch.path(), sampleInput(), ec);
        EXPECT_TRUE(ec);
        expectEmptyResult(saved);
        EXPECT_TRUE(logged(scratch.path(), "asset.feature_set.write.fail", "reason=\"create_features_dir\" dir=\""));
    }
}

TEST(FeatureSetStore, DirectCommitWritesTheNextSavedRoot)
{
    ScratchFolder scratch;
    const fsys::path files = scratch.path() / "site.files";
    kestrivan::domain::RootManifest root;
    root.projectUuid = kestrivan::domain::parseUuid("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    root.projectName = "site";
    kestrivan::domain::AssetRef older;
    older.id = "feature.set.current";
    older.kind = "feature-set";
    older.path = "assets/f/f_000000000000_v1.xml";
    root.assets.push_back(older);

    std::error_code ec;
    const std::uint64_t generation =
        kestrivan::store::saveFeatureSetAssetsAndCommit(files, root, sampleInput(), ec);
    ASSERT_NE(generation, 0U) << ec.message();
    EXPECT_EQ(root.generation, generation);
    ASSERT_EQ(root.assets.size(), 1U);
    EXPECT_NE(root.assets[0].path, older.path);
    EXPECT_EQ(root.savedUtc.size(), 20U);
    EXPECT_TRUE(logLines(files).empty() ||
                !logged(files, "asset.feature_set.write.start")); // the direct form logs no asset events

    const kestrivan::store::ProjectRootStore store(files);
    const auto loaded = kestrivan::store::loadLatestSavedRoot(store, ec);
    ASSERT_TRUE(loaded.has_value()) << readFile(files / "logs/project.log");
    EXPECT_EQ(loaded->assets, root.assets);
}

} // namespace
