#include "matching_test_support.h"

#include "project/project_fs/atomic_file_ops.h"
#include "project/project_store/descriptor_index_assets.h"
#include "project/project_store/feature_set_reads.h"
#include "project/project_store/feature_set_store.h"

#include <thread>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;

store::SaveMatchBundleInput bundleInput()
{
    store::SaveMatchBundleInput input;
    input.stages.push_back({"basic", {matchPair(0, 1, 2)}});
    input.stages.push_back({"fine", {matchPair(0, 2, 3)}});
    input.algorithm = "hamming";
    input.algorithmVersion = "3";
    return input;
}

store::SaveKeypointsInput keypointsInput()
{
    store::SaveKeypointsInput input;
    input.algorithm = "sift";
    input.algorithmVersion = "1";
    input.settingsHash = "s";
    input.inputFingerprint = "i";
    for (std::uint32_t ordinal = 0; ordinal < 3; ++ordinal) {
        store::SaveKeypointsInput::Image image;
        image.imageId = "img_" + std::to_string(ordinal);
        image.imageOrdinal = ordinal;
        image.keypoints.resize(ordinal + 2);
        input.images.push_back(image);
    }
    return input;
}

store::SaveDescriptorsInput descriptorsInput(const store::SaveKeypointsInput& keypoints)
{
    store::SaveDescriptorsInput input;
    for (const auto& image : keypoints.images) {
        store::SaveDescriptorsInput::Image entry;
        entry.imageId = image.imageId;
        entry.imageOrdinal = image.imageOrdinal;
        entry.descriptorCount = static_cast<std::uint32_t>(image.keypoints.size());
        entry.descriptorDim = 4;
        entry.values.assign(entry.descriptorCount * 4, 9);
        input.images.push_back(entry);
    }
    return input;
}

class MatchingImportTest : public MatchingProjectFixture {
public:
    // Adds an alignment and dense products that depend on the matches.
    void addDependentProducts()
    {
        auto next = service_->root();
        domain::AssetRef alignment;
        alignment.id = "alignment.current";
        alignment.kind = "alignment";
        alignment.path = "assets/a/a_0_v1.xml";
        service::upsertAssetRef(next, alignment);
        domain::AssetRef depth;
        depth.id = "dm.descriptor";
        depth.kind = "depth-maps";
        depth.path = "assets/d/d_0.xml";
        service::upsertAssetRef(next, depth);
        domain::AssetRef cloud;
        cloud.id = "pc.descriptor";
        cloud.kind = "point-cloud";
        cloud.path = "assets/p/p_0.xml";
        service::upsertAssetRef(next, cloud);
        domain::AssetRef splat;
        splat.id = "sp.meta";
        splat.kind = "splat-meta";
        splat.path = "assets/s/s_0.xml";
        service::upsertAssetRef(next, splat);
        next.depthMaps.push_back({"dm", "dm.descriptor"});
        next.pointClouds.push_back({"pc", "pc.descriptor", {}});
        next.splats.push_back({"sp", "sp.meta", "Splat", {}});
        std::error_code ec;
        ASSERT_TRUE(service_->commitMutation(next, "products", "products", ec, nullptr)) << ec.message();
    }

    std::vector<std::string> events(const std::string& name) const { return eventLines(filesDir(), name); }

    std::error_code ec_;
};

TEST_F(MatchingImportTest, PublishesTheBundleAndDropsEverythingBuiltOnTheOldMatches)
{
    addDependentProducts();
    const auto before = service_->root();
    std::string listened;
    service_->setMutationListener([&](const std::string& operation) { listened = operation; });

    ASSERT_TRUE(service_->importMatchingResults(bundleInput(), ec_)) << ec_.message();
    EXPECT_FALSE(ec_);
    EXPECT_EQ(listened, "import_matching_results");
    const auto& root = service_->root();
    const auto* matches = service::findAssetRefById(root, "matches.current");
    ASSERT_NE(matches, nullptr);
    EXPECT_EQ(matches->location, domain::AssetLocationKind::TempWorkingSession);
    EXPECT_NE(matches->sha256, service::findAssetRefById(before, "matches.current")->sha256);
    EXPECT_EQ(service::findAssetRefById(root, "alignment.current"), nullptr);
    EXPECT_TRUE(root.depthMaps.empty());
    EXPECT_TRUE(root.pointClouds.empty());
    EXPECT_TRUE(root.splats.empty());
    EXPECT_NE(service::findAssetRefById(root, "media.catalog.current"), nullptr);
    EXPECT_EQ(service::findAssetRefById(root, "feature.set.current"), nullptr);

    std::error_code ec;
    const auto bundle = store::loadCurrentMatchBundle(root, service_->assetReadContext(), ec);
    ASSERT_TRUE(bundle) << ec.message();
    EXPECT_EQ(bundle->algorithmVersion, "3");

    const auto start = events("service.mutation.import_match_bundle.start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(fieldValue(start[0], "stage_count"), "2");
    EXPECT_EQ(fieldValue(start[0], "generated_ignored_mask_count"), "0");
    const auto success = events("service.mutation.import_match_bundle.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "publication_policy"), "match_replace_reset_later");
    EXPECT_EQ(fieldValue(success[0], "reset_asset_count"), std::to_string(before.assets.size() - root.assets.size()));
    EXPECT_EQ(fieldValue(success[0], "reset_depth_maps_count"), "1");
    EXPECT_EQ(fieldValue(success[0], "reset_point_cloud_count"), "1");
    EXPECT_EQ(fieldValue(success[0], "reset_splat_count"), "1");
    EXPECT_EQ(fieldValue(success[0], "features_published_together"), "false");
    EXPECT_EQ(fieldValue(success[0], "dirty"), "true");
    EXPECT_EQ(eventLines(filesDir(), "service.mutation.matching_publication.success").size(), 1u);
}

TEST_F(MatchingImportTest, WithoutWorkingSessionTheFilesFolderReceivesTheBundle)
{
    service_->closeProject(false);
    service::ProjectService plain(paths(false));
    ASSERT_TRUE(plain.openProject(kvx(), ec_)) << ec_.message();
    ASSERT_FALSE(plain.workingSession());
    ASSERT_TRUE(plain.importMatchingResults(bundleInput(), ec_)) << ec_.message();
    const auto* matches = service::findAssetRefById(plain.root(), "matches.current");
    ASSERT_NE(matches, nullptr);
    EXPECT_EQ(matches->location, domain::AssetLocationKind::ProjectFiles);
    EXPECT_TRUE(service::verifyFileSizeAndSha256(filesDir() / matches->path, *matches));
}

TEST_F(MatchingImportTest, ActiveTaskJournalOfTheThreadIsWorkedIn)
{
    auto journal = taskJournal();
    ASSERT_TRUE(service_->importMatchingResults(bundleInput(), ec_)) << ec_.message();
    EXPECT_FALSE(journal->isActiveAndUnpublished());  // the commit published it

    // A published journal can vouch for nothing more, and a second one
    // cannot be opened on this thread: refused, not aborted.
    const auto before = service_->root();
    EXPECT_FALSE(service_->importMatchingResults(bundleInput(), ec_));
    EXPECT_EQ(ec_, std::errc::invalid_argument);
    EXPECT_EQ(service_->root(), before);
}

TEST_F(MatchingImportTest, NoProjectAndReadOnlyMasksAreRefusedBeforeAnyWrite)
{
    service::ProjectService closed(paths());
    {
        StderrFdCapture capture;
        EXPECT_FALSE(closed.importMatchingResults(bundleInput(), ec_));
        EXPECT_EQ(ec_, std::errc::invalid_seek);
        const auto lines = capture.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_NE(lines[0].find("service.mutation.import_match_bundle.start"), std::string::npos);
        EXPECT_NE(lines[1].find("service.mutation.import_match_bundle.fail"), std::string::npos);
        EXPECT_NE(lines[1].find("project_not_open"), std::string::npos) << lines[1];
    }

    service::ProjectService reader(paths());
    ASSERT_TRUE(reader.openProjectReadOnly(kvx(), ec_)) << ec_.message();
    std::vector<service::ImageIgnoredMaskPngUpdate> masks(2);
    masks[0].imageId = "img_1";
    masks[1].imageId = "img_2";
    const auto filesBefore = std::distance(sfs::recursive_directory_iterator(filesDir()), {});
    EXPECT_FALSE(reader.importMatchingResults(bundleInput(), {}, masks, ec_));
    EXPECT_EQ(ec_, std::errc::operation_not_permitted);
    const auto fails = eventLines(reader.eventLogFilesDir(), "service.mutation.import_match_bundle.fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fieldValue(fails[0], "reason"), "generated_masks_require_writable_media_catalog");
    EXPECT_EQ(fieldValue(fails[0], "mask_count"), "2");
    EXPECT_EQ(std::distance(sfs::recursive_directory_iterator(filesDir()), {}), filesBefore);
}

TEST_F(MatchingImportTest, InMemoryFeaturesArePublishedOnlyWithTheirDescriptors)
{
    const auto keypoints = keypointsInput();
    const store::SaveDescriptorsInput noDescriptors;
    auto descriptors = descriptorsInput(keypoints);

    // Keypoints without descriptors are not saved at all.
    ASSERT_TRUE(service_->importMatchingResults(bundleInput(), ec_)) << ec_.message();
    EXPECT_EQ(service::findAssetRefById(service_->root(), "feature.set.current"), nullptr);

    ASSERT_TRUE(service_->importMatchingResults(keypoints, descriptors, bundleInput(), {}, ec_, {}, nullptr))
        << ec_.message();
    const auto* featureRef = service::findAssetRefById(service_->root(), "feature.set.current");
    ASSERT_NE(featureRef, nullptr);
    EXPECT_EQ(featureRef->location, domain::AssetLocationKind::TempWorkingSession);
    std::error_code ec;
    const auto index = store::loadCurrentDescriptorIndex(service_->root(), service_->assetReadContext(), ec);
    ASSERT_TRUE(index) << ec.message();
    EXPECT_EQ(index->entries.size(), 3u);
    EXPECT_EQ(fieldValue(events("service.mutation.import_match_bundle.success").back(), "features_published_together"),
              "true");

    std::swap(descriptors.images[1], descriptors.images[2]);
    const auto before = service_->root();
    EXPECT_FALSE(service_->importMatchingResults(keypoints, descriptors, bundleInput(), {}, ec_, {}, nullptr));
    EXPECT_EQ(ec_, std::errc::invalid_argument);
    const auto mismatch = events("service.mutation.import_matching_results.fail");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(fieldValue(mismatch[0], "reason"), "feature_descriptor_identity_mismatch");
    EXPECT_EQ(fieldValue(mismatch[0], "image_id"), "img_1");
    EXPECT_EQ(service_->root(), before);
}

TEST_F(MatchingImportTest, FailureAfterTheStoresRemovesWhatThisCallWrote)
{
    const auto before = service_->root();
    std::vector<service::ImageIgnoredMaskPngUpdate> masks(1);
    masks[0].imageId = "img_9";  // not in the catalogue: the staging refuses it
    masks[0].pngBytes = std::make_shared<const std::vector<std::uint8_t>>(grayMaskPng(4, 3));
    masks[0].width = 4;
    masks[0].height = 3;
    EXPECT_FALSE(service_->importMatchingResults(bundleInput(), {}, masks, ec_));
    EXPECT_EQ(service_->root(), before);
    const auto finished = events("service.matching.cleanup.finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_NE(fieldValue(finished[0], "removed_files"), "0");
    EXPECT_EQ(fieldValue(finished[0], "failed_files"), "0");
    EXPECT_EQ(fieldValue(finished[0], "prior_assets_preserved"), "true");
    const auto packs = service_->workingSession()->sessionDir / "assets" / "m";
    EXPECT_TRUE(!sfs::exists(packs) || sfs::is_empty(packs));
}

// What a matching task streams under its journal before it hands over: the
// feature set with descriptors and the match packs, in the working session.
class ReadyMatchingImportTest : public MatchingImportTest {
public:
    void SetUp() override
    {
        MatchingImportTest::SetUp();
        journal_ = taskJournal();
        const auto session = service_->workingSession()->sessionDir;
        std::error_code ec;
        const auto keypoints = keypointsInput();
        const auto saved = store::saveFeatureSetAssets(session, keypoints, ec);
        ASSERT_FALSE(saved.ref.id.empty()) << ec.message();
        featureRef_ = store::saveDescriptorIndexAssets(session, descriptorsInput(keypoints), saved.featureSet, ec);
        ASSERT_FALSE(featureRef_.path.empty()) << ec.message();

        // Packs streamed elsewhere, then written durably where the task puts
        // them, so that the journal holds their receipts.
        TempFolder scratch;
        const auto streamed = store::MatchStore(scratch.path()).saveMatchBundleAssets(bundleInput(), ec);
        ASSERT_FALSE(streamed.asset.id.empty()) << ec.message();
        ready_.algorithm = "hamming";
        ready_.algorithmVersion = "3";
        for (const auto& pack : streamed.bundle.matchPacks) {
            const auto bytes = readText(scratch.path() / pack.path);
            ASSERT_FALSE(fs::writeDurable(session / pack.path, bytes.data(), bytes.size()).path.empty());
            ready_.readyShards.push_back(pack);
        }
    }

    bool importReady() { return service_->importReadyMatchingResults(featureRef_, ready_, {}, {}, journal_.get(), ec_); }

    std::unique_ptr<fs::AssetWriteJournal> journal_;
    domain::AssetRef featureRef_;
    store::SaveMatchBundleInput ready_;
};

TEST_F(ReadyMatchingImportTest, ProvenFilesArePublishedFromTheTasksJournal)
{
    ASSERT_TRUE(importReady()) << ec_.message();
    const auto* published = service::findAssetRefById(service_->root(), "feature.set.current");
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(published->location, domain::AssetLocationKind::TempWorkingSession);
    EXPECT_EQ(published->sha256, featureRef_.sha256);
    const auto validated = events("service.matching.ready_provenance.validated");
    ASSERT_EQ(validated.size(), 1u);
    EXPECT_EQ(fieldValue(validated[0], "match_packs"), "2");
    EXPECT_EQ(fieldValue(validated[0], "payload_reread_bytes"), "0");
    EXPECT_EQ(fieldValue(validated[0], "metadata_hash_binding"), "complete");
    // keypoint pack, descriptor index, one shard archive and the document
    EXPECT_EQ(fieldValue(validated[0], "feature_closure_files"), "4");
}

TEST_F(ReadyMatchingImportTest, RequestsThatCannotBeReadyAreRefusedWithoutAnEvent)
{
    struct Case {
        const char* name;
        void (*spoil)(ReadyMatchingImportTest&, domain::AssetRef&, store::SaveMatchBundleInput&,
                      fs::AssetWriteJournal*&);
    };
    const Case cases[] = {
        {"no journal",
         [](ReadyMatchingImportTest&, domain::AssetRef&, store::SaveMatchBundleInput&, fs::AssetWriteJournal*& j) {
             j = nullptr;
         }},
        {"stages held in memory",
         [](ReadyMatchingImportTest&, domain::AssetRef&, store::SaveMatchBundleInput& b, fs::AssetWriteJournal*&) {
             b.stages = bundleInput().stages;
         }},
        {"reference of another id",
         [](ReadyMatchingImportTest&, domain::AssetRef& r, store::SaveMatchBundleInput&, fs::AssetWriteJournal*&) {
             r.id = "feature.set.next";
         }},
        {"reference of another kind",
         [](ReadyMatchingImportTest&, domain::AssetRef& r, store::SaveMatchBundleInput&, fs::AssetWriteJournal*&) {
             r.kind = "feature-set-compact";
         }},
        {"pack digest of 63 characters",
         [](ReadyMatchingImportTest&, domain::AssetRef&, store::SaveMatchBundleInput& b, fs::AssetWriteJournal*&) {
             b.readyShards[1].sha256.pop_back();
         }},
        {"pack of size 0",
         [](ReadyMatchingImportTest&, domain::AssetRef&, store::SaveMatchBundleInput& b, fs::AssetWriteJournal*&) {
             b.readyShards[0].sizeBytes = 0;
         }},
        {"feature set document not written by the task",
         [](ReadyMatchingImportTest& t, domain::AssetRef& r, store::SaveMatchBundleInput&, fs::AssetWriteJournal*&) {
             const auto text = readText(t.service_->workingSession()->sessionDir / r.path);
             r.path = "assets/f/f_outside_v1.xml";
             std::ofstream(t.service_->workingSession()->sessionDir / r.path, std::ios::binary) << text;
         }},
    };
    const auto before = service_->root();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ref = featureRef_;
        auto bundle = ready_;
        auto* journal = journal_.get();
        c.spoil(*this, ref, bundle, journal);
        EXPECT_FALSE(service_->importReadyMatchingResults(ref, bundle, {}, {}, journal, ec_));
        EXPECT_EQ(ec_, std::errc::invalid_argument);
        EXPECT_EQ(service_->root(), before);
        EXPECT_TRUE(events("service.mutation.import_match_bundle.fail").empty());
        EXPECT_TRUE(events("service.mutation.import_match_bundle.success").empty());
    }

    bool imported = true;
    std::thread([&] { imported = importReady(); }).join();
    EXPECT_FALSE(imported);
}

TEST_F(ReadyMatchingImportTest, ClosureFileChangedAfterItsWriteIsReported)
{
    // Same size, other bytes: headers and indexes still agree, only the
    // journal's receipt tells.
    std::error_code ec;
    domain::RootManifest fresh;
    fresh.assets = {featureRef_};
    const auto featureSet =
        store::loadCurrentFeatureSet(fresh, store::AssetReadContext(service_->workingSession()->sessionDir), ec);
    ASSERT_TRUE(featureSet) << ec.message();
    const auto pack = service_->workingSession()->sessionDir / featureSet->keypointsPath;
    auto bytes = readText(pack);
    bytes[bytes.size() - 1] ^= 0x55;
    std::ofstream(pack, std::ios::binary | std::ios::trunc) << bytes;

    EXPECT_FALSE(importReady());
    EXPECT_EQ(ec_, std::errc::invalid_argument);
    const auto fails = events("service.matching.ready_provenance.fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fieldValue(fails[0], "path"), featureSet->keypointsPath);
    EXPECT_EQ(fieldValue(fails[0], "feature_ref_sha"), featureRef_.sha256);
    EXPECT_NE(fieldValue(fails[0], "failure").value_or(""), "");
}

} // namespace
