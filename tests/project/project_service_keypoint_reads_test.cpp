#include "reads_test_support.h"

#include "project/project_format/documents/descriptor_index_xml.h"
#include "project/project_format/documents/feature_set_xml.h"
#include "project/project_format/packs/compact_coordinate_pack.h"
#include "project/project_format/packs/descriptor_shard.h"
#include "project/project_format/packs/entry_archive.h"
#include "project/project_service/keypoint_reads.h"
#include "project/project_store/feature_set_store.h"

#include <sstream>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;

domain::KeypointRecord keypoint(float x)
{
    domain::KeypointRecord record;
    record.x = x;
    record.y = x + 0.5F;
    record.scale = 2.0F;
    record.response = 0.25F;
    return record;
}

class KeypointReadsTest : public ReadsFixture {
protected:
    // Images img_a (3 keypoints) and img_b (1) have features; img_c has none.
    void putFeatures()
    {
        commitRefs({putMediaCatalog(photoCatalog({"img_a", "img_b", "img_c"}))});
        store::SaveKeypointsInput input;
        input.images.push_back({"img_a", 0, {keypoint(1), keypoint(2), keypoint(3)}});
        input.images.push_back({"img_b", 1, {keypoint(4)}});
        input.algorithm = "detector";
        input.algorithmVersion = "1";
        std::error_code ec;
        saved_ = store::saveFeatureSetAssets(filesDir(), input, ec);
        ASSERT_FALSE(saved_.ref.id.empty()) << ec.message();
        commitRefs({saved_.ref});
    }

    // Writes the descriptor archive and index of img_a (3 x 4 values) and
    // points the feature set at them.
    void putDescriptors()
    {
        std::vector<std::uint8_t> values(3 * 4 * 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<std::uint8_t>(i);
        }
        const auto shard = format::buildDescriptorShard(0, values, 3, 4);
        format::EntryArchiveWriter writer;
        ASSERT_TRUE(writer.addEntry("img_a.desc", shard));
        const auto archive = writer.finish();
        const auto archiveRef =
            putFile("descriptors", "descriptor-archive", "assets/f/desc.zip", std::string(archive.begin(), archive.end()));

        domain::DescriptorIndex index;
        index.featureSetId = saved_.featureSet.id;
        index.descriptorDim = 4;
        index.archives.push_back({"archive_0", "assets/f/desc.zip", 1, 1, archiveRef.sizeBytes, archiveRef.sha256});
        domain::DescriptorIndexEntry entry;
        entry.imageId = "img_a";
        entry.imageOrdinal = 0;
        entry.archiveId = "archive_0";
        entry.entry = "img_a.desc";
        entry.descriptorCount = 3;
        entry.descriptorDim = 4;
        index.entries.push_back(entry);
        putFile("index", "descriptor-index", "assets/f/index.xml", format::writeDescriptorIndexXml(index));

        auto featureSet = saved_.featureSet;
        featureSet.descriptorIndexPath = "assets/f/index.xml";
        featureSet.descriptorScalarType = "fp16";
        featureSet.descriptorDim = 4;
        commitRefs({putFile("feature.set.current", "feature-set", "assets/f/with_descriptors.xml",
                            format::writeFeatureSetXml(featureSet))});
    }

    // A compact feature set over a two-moment grid, its coordinate packs
    // listed in `packMoments` order.
    void putCompactFeatures(const std::vector<std::string>& packMoments)
    {
        domain::MediaCatalog catalog = photoCatalog({});
        addGridImages(catalog, captureGrid("g1", {"m0", "m1"}, {"c0"}));
        const auto mediaRef = putMediaCatalog(catalog, "temporal.xml");
        domain::FeatureSet featureSet;
        featureSet.id = "featureset_compact";
        featureSet.formatVersion = 2;
        featureSet.algorithm = "detector";
        featureSet.mediaCatalogSha256 = mediaRef.sha256;
        featureSet.sourceKeypointSha256 = std::string(64, 'b');
        featureSet.keypointsFormatVersion = 0;
        // Each moment's pack keeps rows 0, 2 and 4 of every image's five
        // keypoints.
        for (std::uint32_t i = 0; i < packMoments.size(); ++i) {
            std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
            std::uint32_t imageCount = 0;
            for (const auto& image : catalog.images) {
                imageCount += image.timeMomentId == packMoments[i] ? 1 : 0;
            }
            format::CompactCoordinatePackWriter writer(out, i, imageCount);
            for (const auto& image : catalog.images) {
                if (image.timeMomentId == packMoments[i]) {
                    const std::vector<format::SelectedKeypointRow> rows = {
                        {0, keypoint(10)}, {2, keypoint(12)}, {4, keypoint(14)}};
                    writer.addImage(image.ordinal, 5, rows);
                }
            }
            writer.finish();
            const auto packRef = putFile("pack", "coordinates", "assets/f/k_" + packMoments[i] + ".bin", out.str());
            domain::CoordinatePackRef pack;
            pack.momentOrdinal = i;
            pack.timeMomentId = packMoments[i];
            pack.path = packRef.path.generic_string();
            pack.formatVersion = 1;
            pack.sha256 = packRef.sha256;
            pack.sizeBytes = packRef.sizeBytes;
            pack.imageCount = imageCount;
            pack.retainedRowCount = 3 * imageCount;
            featureSet.coordinatePacks.push_back(pack);
        }
        // Images of moments without a pack are left out, as a set built
        // from fewer moments would.
        for (const auto& image : catalog.images) {
            const auto pack = std::find(packMoments.begin(), packMoments.end(), image.timeMomentId);
            if (pack != packMoments.end()) {
                featureSet.images.push_back({image.id, image.ordinal, 5,
                                             static_cast<std::uint32_t>(pack - packMoments.begin()),
                                             image.timeMomentId});
            }
        }
        commitRefs({mediaRef, putFile("feature.set.current", "feature-set", "assets/f/compact.xml",
                                      format::writeFeatureSetXml(featureSet), 2)});
    }

    store::SavedFeatureSetAssets saved_;
};

TEST_F(KeypointReadsTest, ReadsAnImagesKeypointsAndReportsEachMissingPiece)
{
    openProject();
    putFeatures();
    std::error_code ec;
    const auto keypoints = service_->readKeypoints("img_a", ec);
    ASSERT_TRUE(keypoints.has_value()) << ec.message();
    ASSERT_EQ(keypoints->size(), 3U);
    EXPECT_EQ((*keypoints)[2].x, 3.0F);
    EXPECT_EQ(fieldValue(events("service.read_keypoints.success").back(), "ordinal"), "0");

    struct Case {
        const char* imageId;
        std::errc code;
        const char* reason;
        const char* level;
    };
    for (const Case& c : {Case{"img_x", std::errc::no_such_file_or_directory, "image_not_found", "error"},
                          Case{"img_c", std::errc::no_message_available, "no_keypoints_for_ordinal", "warn"}}) {
        SCOPED_TRACE(c.imageId);
        ec.clear();
        EXPECT_FALSE(service_->readKeypoints(c.imageId, ec).has_value());
        EXPECT_EQ(ec, c.code);
        const auto fail = events("service.read_keypoints.fail").back();
        EXPECT_EQ(fieldValue(fail, "reason"), c.reason);
        EXPECT_NE(fail.find(std::string("level=\"") + c.level + "\""), std::string::npos);
    }
    EXPECT_EQ(fieldValue(events("service.read_keypoints.fail").back(), "ordinal"), "2");
}

TEST_F(KeypointReadsTest, AnEmptyCatalogueFailsBothPerImageReadsWithACode)
{
    openProject();
    commitRefs({putMediaCatalog(photoCatalog({}))});
    std::error_code ec;
    EXPECT_FALSE(service_->readKeypoints("img_a", ec).has_value());
    EXPECT_TRUE(ec);
    EXPECT_EQ(fieldValue(events("service.read_keypoints.fail").back(), "reason"), "load_media_catalog");
    ec.clear();
    EXPECT_FALSE(service_->readDescriptors("img_a", ec).has_value());
    EXPECT_TRUE(ec);
    EXPECT_EQ(fieldValue(events("service.read_descriptors.fail").back(), "reason"), "load_media_catalog");
}

TEST_F(KeypointReadsTest, ReadsDescriptorsThroughTheIndex)
{
    openProject();
    putFeatures();
    std::error_code ec;
    EXPECT_FALSE(service_->readDescriptors("img_a", ec).has_value());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_EQ(fieldValue(events("service.read_descriptors.fail").back(), "reason"), "load_descriptor_index");

    putDescriptors();
    const auto descriptors = service_->readDescriptors("img_a", ec);
    ASSERT_TRUE(descriptors.has_value()) << ec.message();
    ASSERT_EQ(descriptors->size(), 12U);
    EXPECT_EQ((*descriptors)[0], 0x0100);
    EXPECT_EQ(fieldValue(events("service.read_descriptors.success").back(), "count"), "12");

    EXPECT_FALSE(service_->readDescriptors("img_b", ec).has_value());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    const auto fail = events("service.read_descriptors.fail").back();
    EXPECT_EQ(fieldValue(fail, "reason"), "read_descriptors_failed");
    EXPECT_NE(fail.find("level=\"warn\""), std::string::npos);
}

TEST_F(KeypointReadsTest, KeypointRowsCarryOriginalIdsWithinTheBudget)
{
    openProject();
    putFeatures();
    std::error_code ec;
    const auto rows = service_->readKeypointRows("img_a", 3, ec);
    ASSERT_TRUE(rows.has_value()) << ec.message();
    EXPECT_EQ(rows->originalCount, 3U);
    ASSERT_EQ(rows->rows.size(), 3U);
    EXPECT_EQ(rows->rows[2].row, 2U);
    EXPECT_EQ(rows->rows[2].keypoint.x, 3.0F);
    const auto success = events("service.read_keypoint_rows.success").back();
    EXPECT_EQ(fieldValue(success, "feature_version"), "1");
    EXPECT_EQ(fieldValue(success, "endpoint_namespace"), "original_detector_ids");

    struct Case {
        const char* imageId;
        std::uint64_t budget;
        std::errc code;
        const char* reason;
    };
    for (const Case& c : {Case{"img_a", 2, std::errc::value_too_large, "selected_coordinate_pack"},
                          Case{"img_x", 10, std::errc::bad_message, "media_image_missing"},
                          Case{"img_c", 10, std::errc::bad_message, "image_media_feature_identity"}}) {
        SCOPED_TRACE(c.imageId);
        EXPECT_FALSE(service_->readKeypointRows(c.imageId, c.budget, ec).has_value());
        EXPECT_EQ(ec, c.code);
        const auto fail = events("service.read_keypoint_rows.fail").back();
        EXPECT_EQ(fieldValue(fail, "reason"), c.reason);
        EXPECT_EQ(fieldValue(fail, "fallback"), "none");
    }
}

TEST_F(KeypointReadsTest, KeypointRowsRefuseSourcesThatChangedOnDisk)
{
    openProject();
    putFeatures();
    const auto* media = service::findAssetRefById(service_->root(), "media.catalog.current");
    std::ofstream(filesDir() / media->path, std::ios::app) << "<!-- rewritten -->";
    std::error_code ec;
    EXPECT_FALSE(service_->readKeypointRows("img_a", 10, ec).has_value());
    EXPECT_EQ(ec, std::errc::bad_message);
    EXPECT_EQ(fieldValue(events("service.read_keypoint_rows.fail").back(), "reason"), "source_descriptors_before");

    // A keypoint pack that no longer matches the digest its feature set
    // records is refused too.
    putFeatures();
    std::ofstream(filesDir() / saved_.featureSet.keypointsPath, std::ios::app) << "x";
    EXPECT_FALSE(service_->readKeypointRows("img_a", 10, ec).has_value());
    EXPECT_EQ(ec, std::errc::bad_message);
    EXPECT_EQ(fieldValue(events("service.read_keypoint_rows.fail").back(), "reason"), "selected_coordinate_pack");
}

TEST_F(KeypointReadsTest, CompactFeatureSetsServeRowsOnlyWhenTheyCoverTheGrid)
{
    openProject();
    putCompactFeatures({"m1", "m0"});
    std::error_code ec;
    EXPECT_FALSE(service_->readKeypoints("img_m0_c0", ec).has_value());
    EXPECT_EQ(ec, std::errc::operation_not_supported);
    const auto fail = events("service.read_keypoints.fail").back();
    EXPECT_EQ(fieldValue(fail, "reason"), "compact_requires_original_id_rows");
    EXPECT_EQ(fieldValue(fail, "fallback"), "none");
    EXPECT_FALSE(fieldValue(fail, "elapsed_seconds").has_value());

    EXPECT_FALSE(service_->readKeypointRows("img_m0_c0", 100, ec).has_value());
    EXPECT_EQ(ec, std::errc::bad_message);
    EXPECT_EQ(fieldValue(events("service.read_keypoint_rows.fail").back(), "reason"), "compact_media_moment_order");

    putCompactFeatures({"m0", "m1"});
    const auto rows = service_->readKeypointRows("img_m1_c0", 5, ec);
    ASSERT_TRUE(rows.has_value()) << ec.message();
    EXPECT_EQ(rows->originalCount, 5U);
    ASSERT_EQ(rows->rows.size(), 3U);
    EXPECT_EQ(rows->rows[1].row, 2U);
    EXPECT_EQ(rows->rows[1].keypoint.x, 12.0F);
    const auto success = events("service.read_keypoint_rows.success").back();
    EXPECT_EQ(fieldValue(success, "feature_version"), "2");
    EXPECT_EQ(fieldValue(success, "retained_count"), "3");
    EXPECT_FALSE(service_->readKeypointRows("img_m1_c0", 4, ec).has_value());
    EXPECT_EQ(ec, std::errc::value_too_large);

    // A coordinate pack that no longer matches its recorded digest.
    std::ofstream(filesDir() / "assets/f/k_m1.bin", std::ios::app) << "x";
    EXPECT_FALSE(service_->readKeypointRows("img_m1_c0", 5, ec).has_value());
    EXPECT_EQ(ec, std::errc::bad_message);
    EXPECT_EQ(fieldValue(events("service.read_keypoint_rows.fail").back(), "reason"), "selected_coordinate_pack");

    putCompactFeatures({"m0"});
    EXPECT_FALSE(service_->readKeypointRows("img_m0_c0", 100, ec).has_value());
    EXPECT_EQ(fieldValue(events("service.read_keypoint_rows.fail").back(), "reason"), "compact_media_grid_closure");
}

TEST(KeypointRowsSnapshotTest, FindImageOrdinalTakesTheFirstExactMatch)
{
    auto catalog = photoCatalog({"img", "img_a", "img_a"});
    catalog.images[1].ordinal = 7;
    catalog.images[2].ordinal = 9;
    EXPECT_EQ(service::findImageOrdinal(catalog, "img_a"), 7U);
    EXPECT_FALSE(service::findImageOrdinal(catalog, "img_").has_value());
}

} // namespace
