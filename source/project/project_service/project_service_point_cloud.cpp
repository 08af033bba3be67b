// "Build Point Cloud" ends here: the dense point cloud becomes a product of
// the project in one recovery root. The fused depth maps it was built from
// are only its provenance: their descriptor is written for its fingerprint
// and removed again with its packs once the point cloud is committed.

#include "project/project_service/project_service.h"

#include "project/project_format/temporal_product_membership.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_service/media_temporal_membership.h"
#include "project/project_service/project_service_publication_internal.h"
#include "project/project_store/catalog_reads.h"
#include "project/project_store/product_assets.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kestrivan::service {

bool ProjectService::importFusedDepthMapsAndPointCloud(const store::SaveDepthMapsInput& fused,
                                                       domain::PointCloud pointCloud, std::error_code& ec)
{
    return publishFusedPointCloud(nullptr, fused, std::move(pointCloud), ec);
}

bool ProjectService::importFusedDepthMapsAndPointCloud(const StagedDepthMaps& raw,
                                                       const store::SaveDepthMapsInput& fused,
                                                       domain::PointCloud pointCloud, std::error_code& ec)
{
    return publishFusedPointCloud(&raw, fused, std::move(pointCloud), ec);
}

bool ProjectService::publishFusedPointCloudSteps(const StagedDepthMaps* raw, const store::SaveDepthMapsInput& fused,
                                                 domain::PointCloud pointCloud, std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string eventBase = raw != nullptr ? "service.mutation.import_raw_fused_depth_maps_and_point_cloud"
                                                 : "service.mutation.import_fused_depth_maps_and_point_cloud";
    const std::string rawId = raw != nullptr ? raw->snapshot.descriptor.id : std::string();
    const auto& cloud = pointCloud;
    logEvent("info", eventBase + ".start",
             {{"raw_depth_maps_id", rawId},
              {"fused_depth_maps_id", fused.id},
              {"point_cloud_id", cloud.id},
              {"camera_count", std::to_string(fused.cameras.size())},
              {"finest_point_count", std::to_string(cloud.finestPointCount)},
              {"stored_point_count", std::to_string(cloud.storedPointCount)},
              {"source_alignment_id", fused.sourceAlignmentId}});

    // Only the fused files this call wrote; a staged raw set is the caller's.
    std::vector<std::filesystem::path> cleanup;
    const auto removeCleanup = [this, &cleanup]() {
        const auto folder = publicationAssetFolder();
        for (const auto& path : cleanup) {
            std::error_code ignored;
            fs::removeBeneath(folder, path, false, ignored);
        }
        cleanup.clear();
    };
    const auto fail = [&](std::error_code code, const char* reason, bool orphans, const std::string& detail) {
        ec = code;
        removeCleanup();
        logEvent("error", eventBase + ".fail",
                 {{"reason", reason},
                  {"raw_depth_maps_id", rawId},
                  {"fused_depth_maps_id", fused.id},
                  {"point_cloud_id", cloud.id},
                  {"camera_count", std::to_string(fused.cameras.size())},
                  {"orphan_assets_possible", orphans ? "true" : "false"},
                  {"partial_root_publication", "0"},
                  {"detail", detail},
                  {"error", ec.message()},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
        return false;
    };
    const auto invalid = std::make_error_code(std::errc::invalid_argument);

    const bool contract = [&] {
        if (access_mode_ == kAccessClosed || fused.id.empty() || cloud.id.empty() ||
            cloud.sourceDepthMapsId != fused.id) {
            return false;
        }
        if (fused.cameras.empty() &&
            (fused.settingsHash.size() != 64 || cloud.sourceDepthMapsFingerprint != fused.settingsHash)) {
            return false;
        }
        if (fused.sourceAlignmentId.empty() || fused.sourceAlignmentFingerprint.empty() ||
            cloud.sourceAlignmentId != fused.sourceAlignmentId ||
            cloud.sourceAlignmentFingerprint != fused.sourceAlignmentFingerprint) {
            return false;
        }
        if (raw != nullptr) {
            const auto& descriptor = raw->snapshot.descriptor;
            const auto& asset = raw->descriptorAsset;
            if (descriptor.id.empty() || asset.id.empty() || asset.id != descriptor.id + ".descriptor" ||
                asset.sha256.empty() || asset.sha256 != raw->snapshot.descriptorFingerprint ||
                descriptor.sourceAlignmentId != fused.sourceAlignmentId ||
                descriptor.sourceAlignmentFingerprint != fused.sourceAlignmentFingerprint || descriptor.id == fused.id) {
                return false;
            }
        }
        return true;
    }();
    if (!contract) {
        return fail(invalid, "invalid_input_contract", false, "");
    }
    if (raw != nullptr) {
        const auto current = rootDescriptorSha256(root_);
        if (current != raw->rootFingerprint) {
            return fail(std::make_error_code(std::errc::state_not_recoverable), "staged_source_root_changed", true,
                        current);
        }
    }

    const std::string fusedDescriptorId = fused.id + ".descriptor";
    const std::string cloudDescriptorId = cloud.id + ".descriptor";
    const auto hasRun = [this](const std::string& id) {
        return std::any_of(root_.depthMaps.begin(), root_.depthMaps.end(),
                           [&](const domain::DepthMapsEntry& run) { return run.id == id; });
    };
    const bool collision =
        hasRun(fused.id) || (raw != nullptr && hasRun(rawId)) ||
        std::any_of(root_.pointClouds.begin(), root_.pointClouds.end(),
                    [&](const domain::PointCloudEntry& entry) { return entry.id == cloud.id; }) ||
        findAssetRefById(root_, fusedDescriptorId) != nullptr || findAssetRefById(root_, cloudDescriptorId) != nullptr ||
        (raw != nullptr && findAssetRefById(root_, raw->descriptorAsset.id) != nullptr);
    if (collision) {
        return fail(std::make_error_code(std::errc::file_exists), "duplicate_derived_object_id", false, "");
    }

    const auto source = checkSourceAlignment(*this, fused.sourceAlignmentId, fused.sourceAlignmentFingerprint);
    if (!source.matches) {
        return fail(invalid, "source_alignment_mismatch", false, "");
    }
    for (const auto& camera : fused.cameras) {
        if (source.alignedImages.count(camera.id) == 0) {
            return fail(invalid, "fused_camera_not_in_source_alignment", false, camera.id);
        }
    }
    const auto folder = publicationAssetFolder();
    if (raw != nullptr) {
        for (const auto& camera : raw->snapshot.descriptor.cameras) {
            if (source.alignedImages.count(camera.id) == 0) {
                return fail(invalid, "raw_camera_not_in_source_alignment", true, camera.id);
            }
        }
        const bool inSession = raw->descriptorAsset.location == domain::AssetLocationKind::TempWorkingSession;
        std::error_code existsError;
        if (inSession != working_session_.has_value() ||
            !std::filesystem::is_regular_file(folder / raw->descriptorAsset.path, existsError)) {
            return fail(existsError ? existsError : std::make_error_code(std::errc::no_such_file_or_directory),
                        "staged_raw_descriptor_unavailable", true, formatPathForLog(raw->descriptorAsset.path));
        }
        for (const auto& camera : raw->snapshot.descriptor.cameras) {
            if (!std::filesystem::is_regular_file(folder / camera.packPath, existsError)) {
                return fail(existsError ? existsError : std::make_error_code(std::errc::no_such_file_or_directory),
                            "staged_raw_camera_pack_unavailable", true, camera.id);
            }
        }
    }

    std::string fusedFingerprint;
    if (!fused.cameras.empty()) {
        std::error_code writeError;
        auto written = store::writeDepthMapsAsset(folder, fused, writeError);
        if (written.ref.id.empty()) {
            return fail(writeError ? writeError : std::make_error_code(std::errc::io_error),
                        "save_fused_depth_maps_assets", false, "");
        }
        if (working_session_) {
            written.ref.location = domain::AssetLocationKind::TempWorkingSession;
        }
        cleanup.push_back(folder / written.ref.path);
        for (const auto& camera : written.depthMaps.cameras) {
            cleanup.push_back(folder / camera.packPath);
        }
        if (written.ref.id != fusedDescriptorId || written.ref.sha256.empty()) {
            // The fused files stay: the event says they may be orphans.
            cleanup.clear();
            return fail(invalid, "fused_descriptor_asset_contract_mismatch", true, written.ref.id);
        }
        fusedFingerprint = written.ref.sha256;
        pointCloud.sourceDepthMapsFingerprint = fusedFingerprint;
    } else {
        fusedFingerprint = fused.settingsHash;
    }

    std::error_code cloudError;
    store::SavePointCloudInput cloudInput{pointCloud, pointCloud.packPath};
    auto cloudAsset = store::writePointCloudAsset(folder, cloudInput, cloudError);
    if (cloudAsset.ref.id.empty()) {
        return fail(cloudError ? cloudError : std::make_error_code(std::errc::io_error), "save_point_cloud_assets",
                    true, "");
    }
    if (working_session_) {
        cloudAsset.ref.location = domain::AssetLocationKind::TempWorkingSession;
    }
    if (cloudAsset.ref.id != cloudDescriptorId) {
        return fail(invalid, "point_cloud_descriptor_asset_contract_mismatch", true, cloudAsset.ref.id);
    }

    domain::RootManifest next = root_;
    next.formatVersion = 7;
    next.assets.push_back(cloudAsset.ref);
    next.pointClouds.push_back(
        {cloud.id, cloudDescriptorId, {cloud.temporalSeries, cloud.temporalGrid, cloud.timeMoment}});
    if (!format::validateTemporalProductMembership(next.pointClouds)) {
        return fail(invalid, "duplicate_or_invalid_temporal_point_cloud", true, "");
    }
    if (!cloud.temporalSeries.empty() || !cloud.temporalGrid.empty() || !cloud.timeMoment.empty()) {
        std::error_code mediaError;
        const auto media = loadMediaCatalog(mediaError);
        if (mediaError ||
            !mediaCatalogHasTemporalMember(cloud.temporalSeries, cloud.temporalGrid, cloud.timeMoment, media.catalog)) {
            return fail(invalid, "temporal_point_cloud_not_in_media", true, "");
        }
    }
    next.activePointCloudId = cloud.id;
    next.savedUtc = utcNowIso8601();

    std::error_code rootError;
    const auto seq = writePublicationRecoveryRoot(next, rootError);
    if (seq == 0) {
        return fail(rootError, "write_recovery_root", true, "");
    }
    installPublishedRoot(std::move(next), seq, eventBase, "recovery_seq", ec);
    ec.clear();
    removeCleanup();
    logEvent("info", eventBase + ".success",
             {{"raw_depth_maps_id", rawId},
              {"fused_depth_maps_id", fused.id},
              {"point_cloud_id", cloud.id},
              {"raw_descriptor_fingerprint", raw != nullptr ? raw->descriptorAsset.sha256 : std::string()},
              {"fused_descriptor_fingerprint", fusedFingerprint},
              {"publication", "point_cloud_only_one_recovery_root"},
              {"raw_and_filtered_depth_files_removed", "1"},
              {"recovery_seq", std::to_string(seq)},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return true;
}

} // namespace kestrivan::service
