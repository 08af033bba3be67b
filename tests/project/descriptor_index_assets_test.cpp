#include "project_service_test_support.h"

#include "project/project_store/descriptor_index_assets.h"
#include "project/project_store/feature_set_admission.h"
#include "project/project_store/feature_set_reads.h"
#include "project/project_store/feature_set_store.h"

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;

store::SaveKeypointsInput keypointsOf(const std::vector<std::uint32_t>& counts)
{
    store::SaveKeypointsInput input;
    input.algorithm = "sift";
    input.algorithmVersion = "1";
    input.settingsHash = "s";
    input.inputFingerprint = "i";
    for (std::uint32_t ordinal = 0; ordinal < counts.size(); ++ordinal) {
        store::SaveKeypointsInput::Image image;
        image.imageId = "img_" + std::to_string(ordinal);
        image.imageOrdinal = ordinal;
        image.keypoints.resize(counts[ordinal]);
        for (std::uint32_t k = 0; k < counts[ordinal]; ++k) {
            image.keypoints[k].x = static_cast<float>(k);
        }
        input.images.push_back(image);
    }
    return input;
}

store::SaveDescriptorsInput descriptorsOf(const store::SaveKeypointsInput& keypoints, std::uint32_t dim)
{
    store::SaveDescriptorsInput input;
    for (const auto& image : keypoints.images) {
        store::SaveDescriptorsInput::Image entry;
        entry.imageId = image.imageId;
        entry.imageOrdinal = image.imageOrdinal;
        entry.descriptorCount = static_cast<std::uint32_t>(image.keypoints.size());
        entry.descriptorDim = dim;
        for (std::uint32_t v = 0; v < entry.descriptorCount * dim; ++v) {
            entry.values.push_back(static_cast<std::uint16_t>(image.imageOrdinal * 1000 + v));
        }
        input.images.push_back(entry);
    }
    return input;
}

class DescriptorIndexAssetsTest : public ::testing::Test {
public:
    // Keypoints and descriptors of three images saved under the folder; the
    // root names the feature set document with its descriptor index.
    void SetUp() override
    {
        keypoints_ = keypointsOf({3, 0, 5});
        descriptors_ = descriptorsOf(keypoints_, 4);
        std::error_code ec;
        const auto saved = store::saveFeatureSetAssets(folder(), keypoints_, ec);
        ASSERT_FALSE(saved.ref.id.empty()) << ec.message();
        plain_ = saved.featureSet;
        ref_ = store::saveDescriptorIndexAssets(folder(), descriptors_, plain_, ec);
        ASSERT_FALSE(ec) << ec.message();
        root_.assets = {ref_};
        featureSet_ = *store::loadCurrentFeatureSet(root_, context(), ec);
        index_ = *store::loadCurrentDescriptorIndex(root_, context(), ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    const sfs::path& folder() const { return temp_.path(); }
    store::AssetReadContext context() const { return store::AssetReadContext(folder()); }

    TempFolder temp_;
    store::SaveKeypointsInput keypoints_;
    store::SaveDescriptorsInput descriptors_;
    domain::FeatureSet plain_;
    domain::AssetRef ref_;
    domain::RootManifest root_;
    domain::FeatureSet featureSet_;
    domain::DescriptorIndex index_;
};

TEST_F(DescriptorIndexAssetsTest, SavedDescriptorsReadBackAndTheSetIsAdmitted)
{
    EXPECT_EQ(ref_.id, "feature.set.current");
    EXPECT_EQ(ref_.kind, "feature-set");
    EXPECT_EQ(featureSet_.id, plain_.id);
    EXPECT_NE(featureSet_.descriptorIndexPath, "");
    EXPECT_EQ(featureSet_.descriptorsSha256, fs::Sha256::hash(readText(folder() / featureSet_.descriptorIndexPath).data(),
                                                            readText(folder() / featureSet_.descriptorIndexPath).size()));
    EXPECT_EQ(featureSet_.descriptorDim, 4u);
    ASSERT_EQ(index_.archives.size(), 1u);
    EXPECT_EQ(index_.archives[0].id, "desc_archive_0");
    EXPECT_EQ(index_.entries[2].entry, "img_2.qddesc");

    for (const auto& image : descriptors_.images) {
        std::error_code ec;
        const auto values = store::readImageDescriptors(index_, image.imageOrdinal,
                                                        domain::AssetLocationKind::ProjectFiles, context(), ec);
        ASSERT_TRUE(values) << image.imageId << " " << ec.message();
        EXPECT_EQ(*values, image.values);
    }

    std::error_code ec;
    EXPECT_TRUE(store::validateFeatureSetAdmission(featureSet_, index_, domain::AssetLocationKind::ProjectFiles,
                                                   context(), ec));
    EXPECT_FALSE(ec);
    const auto success = eventLines(folder(), "asset.feature_set.admission.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "images"), "3");
    EXPECT_EQ(fieldValue(success[0], "validation"), "precommit_headers_indexes_no_payload_rows");
}

TEST_F(DescriptorIndexAssetsTest, RefusedInputsWriteNoShard)
{
    const auto shards = [&] {
        std::size_t count = 0;
        for (const auto& entry : sfs::directory_iterator(folder() / "assets" / "f")) {
            count += entry.path().extension() == ".zip" ? 1 : 0;
        }
        return count;
    };
    const auto before = shards();
    std::error_code ec;

    auto fp32 = descriptors_;
    fp32.scalarType = "fp32";
    EXPECT_TRUE(store::saveDescriptorIndexAssets(folder(), fp32, plain_, ec).path.empty());
    EXPECT_EQ(ec, std::errc::invalid_argument);

    auto wrongCount = descriptors_;
    wrongCount.images[0].values.push_back(1);
    wrongCount.images[2].values.push_back(1);
    EXPECT_TRUE(store::saveDescriptorIndexAssets(folder(), wrongCount, plain_, ec).path.empty());
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(fieldValue(eventLines(folder(), "asset.descriptor_index.write.fail").back(), "reason"), "append_shard");

    auto otherSet = index_;
    otherSet.featureSetId.back() ^= 1;
    EXPECT_TRUE(store::writeDescriptorIndexAsset(folder(), otherSet, featureSet_, ec).path.empty());
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(shards(), before);
}

TEST(DescriptorShardWriterTest, BudgetSplitsShardsAndAnUnreleasedWriterRemovesThem)
{
    TempFolder temp;
    const std::vector<std::uint16_t> rows(2 * 8, 7);
    // Each entry costs 124 + 2 * 12 + 32 = 180 bytes: two fit a 400-byte shard.
    std::vector<sfs::path> written;
    {
        store::DescriptorShardWriter writer(temp.path(), "fs", 400);
        std::error_code ec;
        for (std::uint32_t ordinal = 0; ordinal < 3; ++ordinal) {
            ASSERT_TRUE(writer.append("img_" + std::to_string(ordinal), ordinal, 2, 8, ec, rows)) << ec.message();
        }
        ASSERT_TRUE(writer.finish(ec));
        const auto& index = writer.index();
        ASSERT_EQ(index.archives.size(), 2u);
        EXPECT_EQ(index.archives[0].entryCount, 2u);
        EXPECT_EQ(index.archives[1].id, "desc_archive_1");
        EXPECT_EQ(index.entries[2].archiveId, "desc_archive_1");
        for (const auto& archive : index.archives) {
            written.push_back(temp.path() / archive.path);
            EXPECT_EQ(sfs::file_size(written.back()), archive.sizeBytes);
        }
    }
    for (const auto& path : written) {
        EXPECT_FALSE(sfs::exists(path)) << path;
    }

    store::DescriptorShardWriter small(temp.path(), "fs", 200);
    std::error_code ec;
    EXPECT_FALSE(small.append("big", 0, 2, 8, ec, rows));
    EXPECT_EQ(ec, std::errc::file_too_large);
    EXPECT_EQ(fieldValue(eventLines(temp.path(), "asset.descriptor_shard.append.fail").back(), "reason"),
              "single_image_exceeds_shard_budget");
    EXPECT_FALSE(small.finish(ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
}

struct AdmissionCase {
    const char* name;
    void (*spoil)(DescriptorIndexAssetsTest&, domain::FeatureSet&, domain::DescriptorIndex&);
    const char* reason;
    const char* item;
};

const AdmissionCase kAdmissionCases[] = {
    {"feature_set_without_descriptors",
     [](DescriptorIndexAssetsTest&, domain::FeatureSet& f, domain::DescriptorIndex&) {
         f.descriptorScalarType.clear();
     },
     "descriptor_identity_or_shape", nullptr},
    {"keypoint_pack_outside_its_folder",
     [](DescriptorIndexAssetsTest&, domain::FeatureSet& f, domain::DescriptorIndex&) {
         f.keypointsPath = "../k.pack";
     },
     "keypoint_path", "../k.pack"},
    {"index_entries_in_another_order",
     [](DescriptorIndexAssetsTest&, domain::FeatureSet&, domain::DescriptorIndex& i) {
         std::swap(i.entries[0], i.entries[2]);
     },
     "image_identity_or_count", "img_0"},
    {"keypoint_count_differs_from_the_pack",
     [](DescriptorIndexAssetsTest&, domain::FeatureSet& f, domain::DescriptorIndex& i) {
         f.images[2].keypointCount = 4;
         i.entries[2].descriptorCount = 4;
     },
     "image_identity_or_count", "img_2"},
    {"archive_one_byte_longer",
     [](DescriptorIndexAssetsTest& t, domain::FeatureSet&, domain::DescriptorIndex& i) {
         std::ofstream(t.folder() / i.archives[0].path, std::ios::app | std::ios::binary) << "x";
     },
     "archive_identity_path_or_size", nullptr},
    {"archive_entry_count",
     [](DescriptorIndexAssetsTest&, domain::FeatureSet&, domain::DescriptorIndex& i) {
         i.archives[0].entryCount = 4;
     },
     "archive_directory_or_count", nullptr},
    {"entry_directory_fields",
     [](DescriptorIndexAssetsTest&, domain::FeatureSet&, domain::DescriptorIndex& i) { i.entries[1].crc32 ^= 1; },
     "descriptor_directory_mismatch", "img_1.qddesc"},
    {"entry_header",
     [](DescriptorIndexAssetsTest& t, domain::FeatureSet&, domain::DescriptorIndex& i) {
         auto bytes = readText(t.folder() / i.archives[0].path);
         bytes[i.entries[2].zipDataOffset + 12] ^= 1;  // the stored image ordinal
         std::ofstream(t.folder() / i.archives[0].path, std::ios::binary | std::ios::trunc) << bytes;
     },
     "descriptor_header_mismatch", "img_2.qddesc"},
};

class AdmissionTest : public DescriptorIndexAssetsTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(AdmissionTest, NamesTheFirstDisagreement)
{
    auto featureSet = featureSet_;
    auto index = index_;
    GetParam().spoil(*this, featureSet, index);
    std::error_code ec;
    EXPECT_FALSE(store::validateFeatureSetAdmission(featureSet, index, domain::AssetLocationKind::ProjectFiles,
                                                    context(), ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    const auto fails = eventLines(folder(), "asset.feature_set.admission.fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fieldValue(fails[0], "reason"), GetParam().reason);
    if (GetParam().item != nullptr) {
        EXPECT_EQ(fieldValue(fails[0], "item"), GetParam().item);
    }
}

INSTANTIATE_TEST_SUITE_P(Disagreements, AdmissionTest, ::testing::ValuesIn(kAdmissionCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
