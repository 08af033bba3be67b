#include "product_publication_test_support.h"

#include "project/project_format/documents/point_cloud_xml.h"
#include "project/project_store/recovery_state.h"

#include <gtest/gtest.h>

namespace kestrivan::service_test {
namespace {

using service::findAssetRefById;
using service::rootDescriptorSha256;

constexpr char kFusedEvent[] = "service.mutation.import_fused_depth_maps_and_point_cloud";
constexpr char kRawEvent[] = "service.mutation.import_raw_fused_depth_maps_and_point_cloud";

class PointCloudPublicationTest : public ProductProjectFixture {
public:
    // The descriptor, pack and descriptor files under "assets/d" of the
    // asset folder.
    std::size_t depthFileCount() const
    {
        const auto folder = assetFolder() / "assets" / "d";
        if (!sfs::exists(folder)) {
            return 0;
        }
        return static_cast<std::size_t>(std::distance(sfs::directory_iterator(folder), sfs::directory_iterator()));
    }

    std::optional<std::string> lastField(const std::string& event, const std::string& key) const
    {
        const auto lines = events(event);
        return lines.empty() ? std::nullopt : fieldValue(lines.back(), key);
    }
};

TEST_F(PointCloudPublicationTest, FusedSetIsProvenanceOnlyAndRemovedAfterTheCommit)
{
    openWithAlignment();
    std::error_code ec;
    ASSERT_TRUE(service->importFusedDepthMapsAndPointCloud(depthSet("fused", {"img-a", "img-b"}),
                                                           pointCloud("cloud", "fused"), ec))
        << ec.message();
    EXPECT_FALSE(ec);

    const auto& root = service->root();
    EXPECT_EQ(root.formatVersion, 7U);
    EXPECT_EQ(root.activePointCloudId, "cloud");
    ASSERT_EQ(root.pointClouds.size(), 1U);
    EXPECT_EQ(root.pointClouds[0].descriptorAsset, "cloud.descriptor");
    EXPECT_TRUE(root.depthMaps.empty());
    const auto* ref = findAssetRefById(root, "cloud.descriptor");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->location, domain::AssetLocationKind::TempWorkingSession);
    const auto descriptor = format::readPointCloudXml(readText(assetFolder() / ref->path));
    ASSERT_TRUE(descriptor.has_value());
    EXPECT_EQ(depthFileCount(), 0U) << "the fused descriptor and packs are removed";
    EXPECT_TRUE(sfs::is_regular_file(assetFolder() / descriptor->packPath));

    const auto fusedFingerprint = lastField(std::string(kFusedEvent) + ".success", "fused_descriptor_fingerprint");
    ASSERT_TRUE(fusedFingerprint.has_value());
    EXPECT_EQ(descriptor->sourceDepthMapsFingerprint, *fusedFingerprint);
    EXPECT_NE(*fusedFingerprint, std::string(64, 'a'));
    EXPECT_EQ(lastField(std::string(kFusedEvent) + ".success", "publication"), "point_cloud_only_one_recovery_root");
    EXPECT_EQ(events(std::string(kFusedEvent) + ".recovery_state_written").size(), 1U);

    // Offered after a crash like any other commit.
    std::error_code stateError;
    const auto state = store::loadRecoveryState(service->filesDir(), service->sessionId(), stateError);
    ASSERT_TRUE(state.has_value()) << stateError.message();
    EXPECT_EQ(state->state, format::RecoveryResolution::Unresolved);
    EXPECT_EQ(service->workingSession()->workingRoot, root);
}

TEST_F(PointCloudPublicationTest, FusedSetWithoutCamerasIsNamedByItsSettingsHash)
{
    openWithAlignment();
    std::error_code ec;
    struct Case {
        const char* name;
        std::string settingsHash;
        std::string cloudFingerprint;
        bool published;
    };
    const std::string hash(64, 'e');
    const Case cases[] = {
        {"short hash", std::string(63, 'e'), std::string(63, 'e'), false},
        {"hash differs from the cloud's", hash, std::string(64, 'f'), false},
        {"matching hash", hash, hash, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fused = depthSet("fused-empty", {});
        fused.settingsHash = c.settingsHash;
        auto cloud = pointCloud("cloud-empty", "fused-empty");
        cloud.sourceDepthMapsFingerprint = c.cloudFingerprint;
        EXPECT_EQ(service->importFusedDepthMapsAndPointCloud(fused, cloud, ec), c.published);
        if (c.published) {
            EXPECT_EQ(lastField(std::string(kFusedEvent) + ".success", "fused_descriptor_fingerprint"), hash);
        } else {
            EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
            EXPECT_EQ(lastField(std::string(kFusedEvent) + ".fail", "reason"), "invalid_input_contract");
        }
    }
    EXPECT_EQ(depthFileCount(), 0U);
}

TEST_F(PointCloudPublicationTest, RefusalsLeaveTheRootAndRemoveTheFusedFiles)
{
    openWithAlignment();
    std::error_code ec;
    ASSERT_TRUE(service->importFusedDepthMapsAndPointCloud(depthSet("fused-0", {"img-a"}),
                                                           pointCloud("taken", "fused-0"), ec));
    struct Case {
        const char* name;
        std::function<void(store::SaveDepthMapsInput&, domain::PointCloud&)> change;
        std::errc error;
        const char* reason;
        const char* orphans;
    };
    const Case cases[] = {
        {"cloud id taken", [](auto&, auto& cloud) { cloud.id = "taken"; }, std::errc::file_exists,
         "duplicate_derived_object_id", "false"},
        {"cloud from another set", [](auto&, auto& cloud) { cloud.sourceDepthMapsId = "other"; },
         std::errc::invalid_argument, "invalid_input_contract", "false"},
        {"older alignment",
         [](auto& fused, auto& cloud) {
             fused.sourceAlignmentFingerprint = std::string(64, '0');
             cloud.sourceAlignmentFingerprint = fused.sourceAlignmentFingerprint;
         },
         std::errc::invalid_argument, "source_alignment_mismatch", "false"},
        {"fused camera not aligned", [](auto& fused, auto&) { fused.cameras[0].id = "img-c"; },
         std::errc::invalid_argument, "fused_camera_not_in_source_alignment", "false"},
        {"pack statistics disagree", [](auto&, auto& cloud) { cloud.storedPointCount += 1; },
         std::errc::invalid_argument, "save_point_cloud_assets", "true"},
        {"series without grid", [](auto&, auto& cloud) { cloud.temporalSeries = "s"; },
         std::errc::invalid_argument, "duplicate_or_invalid_temporal_point_cloud", "true"},
        {"moment not in the media",
         [](auto&, auto& cloud) {
             cloud.temporalSeries = "s";
             cloud.temporalGrid = "g";
             cloud.timeMoment = "m";
         },
         std::errc::invalid_argument, "temporal_point_cloud_not_in_media", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = service->root();
        const auto depthFilesBefore = depthFileCount();
        auto fused = depthSet("fused-1", {"img-a", "img-b"});
        auto cloud = pointCloud("cloud-1", "fused-1");
        c.change(fused, cloud);
        EXPECT_FALSE(service->importFusedDepthMapsAndPointCloud(fused, cloud, ec));
        EXPECT_EQ(ec, std::make_error_code(c.error));
        EXPECT_EQ(service->root(), before);
        EXPECT_EQ(depthFileCount(), depthFilesBefore);
        EXPECT_EQ(lastField(std::string(kFusedEvent) + ".fail", "reason"), c.reason);
        EXPECT_EQ(lastField(std::string(kFusedEvent) + ".fail", "orphan_assets_possible"), c.orphans);
    }
}

TEST_F(PointCloudPublicationTest, StagedRawSetMustStillMatchTheProject)
{
    openWithAlignment();
    std::error_code ec;
    const auto raw = service->stageDepthMaps(depthSet("raw", {"img-a", "img-b"}), ec);
    ASSERT_TRUE(raw.has_value()) << ec.message();

    auto moved = *raw;
    moved.descriptorAsset.location = domain::AssetLocationKind::ProjectFiles;
    EXPECT_FALSE(service->importFusedDepthMapsAndPointCloud(moved, depthSet("fused", {"img-a"}),
                                                            pointCloud("cloud", "fused"), ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(lastField(std::string(kRawEvent) + ".fail", "reason"), "staged_raw_descriptor_unavailable");

    ASSERT_TRUE(service->importFusedDepthMapsAndPointCloud(*raw, depthSet("fused", {"img-a"}),
                                                           pointCloud("cloud", "fused"), ec))
        << ec.message();
    EXPECT_EQ(lastField(std::string(kRawEvent) + ".success", "raw_descriptor_fingerprint"),
              raw->descriptorAsset.sha256);
    for (const auto& camera : raw->snapshot.cameras) {
        EXPECT_TRUE(sfs::is_regular_file(camera.packPath)) << "the staged set stays the caller's";
    }

    // The root has changed since the set was staged.
    EXPECT_FALSE(service->importFusedDepthMapsAndPointCloud(*raw, depthSet("fused-2", {"img-a"}),
                                                            pointCloud("cloud-2", "fused-2"), ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::state_not_recoverable));
    EXPECT_EQ(lastField(std::string(kRawEvent) + ".fail", "reason"), "staged_source_root_changed");
    EXPECT_EQ(lastField(std::string(kRawEvent) + ".fail", "detail"), rootDescriptorSha256(service->root()));
}

} // namespace
} // namespace kestrivan::service_test
