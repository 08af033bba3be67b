// The one path by which a camera catalogue becomes the project's
// calibration: the catalogue is written as a new asset and committed,
// optionally together with the reset of the alignment and of everything
// computed from it (an initial calibration change invalidates them).

#include "project/project_service/project_service.h"

#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/marker_shape_types.h"
#include "project/project_service/project_service_edit_frame.h"
#include "project/project_store/camera_catalog_store.h"
#include "project/project_store/marker_shape_catalog_store.h"

namespace kestrivan::service {

bool ProjectService::bootstrapOrReplaceCameraCatalog(const domain::CameraCatalog& catalog, std::error_code& ec)
{
    return commitCalibrationAssets(catalog, false, "bootstrap_or_replace", ec);
}

bool ProjectService::commitCalibrationEdit(domain::RootManifest& nextRoot, const std::string& operation,
                                           std::error_code& ec)
{
    return commitMutation(nextRoot, operation, "calibration_edit", ec, nullptr);
}

bool ProjectService::commitCalibrationAssets(const domain::CameraCatalog& catalog, bool resetAlignmentAndLater,
                                             const std::string& operation, std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    const auto fail = [&](const std::string& reason, std::error_code error) {
        ec = error;
        logEditEvent(*this, "error", "service.mutation.calibration_assets.fail",
                     {{"operation", operation},
                      {"reason", reason},
                      {"reset_alignment_and_later", boolText(resetAlignmentAndLater)},
                      {"error", ec.message()},
                      {"elapsed_seconds", formatElapsedSeconds(start)}});
        return false;
    };
    const auto orIo = [](std::error_code error) { return error ? error : genericError(std::errc::io_error); };

    if (access_mode_ == kAccessClosed) {
        return fail("project_not_open", genericError(std::errc::invalid_seek));
    }
    if (const auto problem = domain::validateCameraCatalog(catalog); !problem.empty()) {
        return fail(problem, genericError(std::errc::invalid_argument));
    }
    const EditWriteTarget target = editWriteTarget(*this);

    domain::MarkerShapeCatalog cleanedMarkers;
    domain::MarkerShapeEditResult removal;
    bool annotationsChanged = false;
    if (resetAlignmentAndLater) {
        std::error_code loadError;
        const auto loaded = readMarkerShapeCatalogOrEmpty(loadError);
        if (loadError) {
            return fail("load_marker_shape_catalog", loadError);
        }
        cleanedMarkers = loaded;
        removal = domain::removeCoordinateBoundMarkers(cleanedMarkers);
        annotationsChanged = !(cleanedMarkers == loaded);
    }
    const bool splatStateChanged = resetAlignmentAndLater && !root_.splats.empty();

    logEditEvent(*this, "info", "service.mutation.calibration_assets.start",
                 {{"operation", operation},
                  {"has_working_session", boolText(working_session_.has_value())},
                  {"receipt_requested", "false"},
                  {"reset_alignment_and_later", boolText(resetAlignmentAndLater)},
                  {"splat_state_changed", boolText(splatStateChanged)},
                  {"reset_point_cloud_count", std::to_string(resetAlignmentAndLater ? root_.pointClouds.size() : 0)},
                  {"reset_splat_count", std::to_string(resetAlignmentAndLater ? root_.splats.size() : 0)},
                  {"current_asset_count", std::to_string(root_.assets.size())},
                  {"current_point_cloud_count", std::to_string(root_.pointClouds.size())},
                  {"current_splat_count", std::to_string(root_.splats.size())}});

    std::error_code writeError;
    auto cameraRef = store::writeCameraCatalogAsset(target.folder, catalog, writeError);
    if (writeError || cameraRef.id.empty()) {
        return fail("save_after_camera_catalog", orIo(writeError));
    }
    cameraRef.location = target.location;
    std::optional<domain::AssetRef> annotationsRef;
    if (annotationsChanged) {
        annotationsRef = store::writeMarkerShapeCatalogAsset(target.folder, cleanedMarkers, writeError);
        if (writeError || annotationsRef->id.empty()) {
            return fail("save_after_annotations", orIo(writeError));
        }
        annotationsRef->location = target.location;
    }

    domain::RootManifest next = root_;
    upsertAssetRef(next, cameraRef);
    if (annotationsRef) {
        upsertAssetRef(next, *annotationsRef);
    }
    DependentProductReset counts;
    if (resetAlignmentAndLater) {
        clearDependentProductRefs(counts, next, DependentProductScope::AlignmentAndLater);
    }
    std::error_code commitError;
    if (!commitCalibrationEdit(next, operation, commitError)) {
        return fail("commit_recovery_root", orIo(commitError));
    }

    logEditEvent(*this, "info", "service.mutation.calibration_assets.success",
                 {{"operation", operation},
                  {"reset_alignment_and_later", boolText(resetAlignmentAndLater)},
                  {"reset_asset_count", std::to_string(counts.removedAssetRefs)},
                  {"reset_depth_maps_count", std::to_string(counts.removedDepthMapSets)},
                  {"reset_point_cloud_count", std::to_string(counts.removedPointClouds)},
                  {"reset_splat_count", std::to_string(counts.removedSplats)},
                  {"annotation_state_changed", boolText(annotationsChanged)},
                  {"removed_coordinate_marker_count", std::to_string(removal.removedMarkerIds.size())},
                  {"removed_coordinate_shape_count", std::to_string(removal.removedShapeIds.size())},
                  {"active_asset_count", std::to_string(root_.assets.size())},
                  {"active_splat_count", std::to_string(root_.splats.size())},
                  {"undo_pin_count", std::to_string(undo_pins_.size())},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
    ec.clear();
    return true;
}

} // namespace kestrivan::service
