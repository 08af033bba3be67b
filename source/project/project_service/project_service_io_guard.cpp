// The service's boundary against thrown file failures. The durable file layer
// turns a full disk at the point of giving up into an exception (the project
// I/O failure), while every operation here promises an error code. Each
// public operation therefore runs its steps under guardProjectIo: the
// exception ends the operation with its code (28, ENOSPC, for a full disk)
// and the operation's fail event, and goes no further.

#include "project/project_service/project_service.h"

#include "project/project_fs/project_io_failure.h"
#include "project/project_service/project_service_internal.h"
#include "project/project_store/project_creation.h"
#include "project/project_store/project_folder.h"

#include <string>
#include <utility>

namespace kestrivan::service {

template <typename Body, typename OnFailure>
auto ProjectService::guardProjectIo(std::string_view failEvent, std::error_code& ec, Body&& body,
                                    OnFailure&& onFailure) -> decltype(body())
{
    try {
        return body();
    } catch (const gui::ProjectIoFailure& failure) {
        reportProjectIoFailure(failEvent, failure, ec);
        return onFailure();
    }
}

void ProjectService::reportProjectIoFailure(std::string_view failEvent, const std::system_error& failure,
                                            std::error_code& ec) const
{
    ec = failure.code() ? failure.code() : std::make_error_code(std::errc::io_error);
    const bool diskFull = ec == std::errc::no_space_on_device;
    logEvent("error", failEvent,
             {{"reason", diskFull ? "insufficient_disk_space" : "project_io_failure"},
              {"error_code", std::to_string(ec.value())},
              {"diagnostic", failure.what()},
              {"error", ec.message()}});
}

namespace {

constexpr auto kFalse = [] { return false; };

} // namespace

fs::DurableWriteResult writeDurableReportingFailure(const std::filesystem::path& target, const void* data,
                                                   std::size_t size, const fs::FileIoRetryPolicy& policy)
{
    try {
        return fs::writeDurable(target, data, size, policy);
    } catch (const gui::ProjectIoFailure& failure) {
        // The durable layer left the failure that it escalated in the
        // thread's record.
        fs::DurableWriteResult result;
        result.error = *fs::lastFileOpError();
        if (result.error.operation.empty()) {
            result.error = fs::FileOpError("write_durable_failed", target, failure.code().value());
        }
        return result;
    }
}

bool writeRecoveryStateReportingFailure(const std::filesystem::path& filesDir,
                                        const store::RecoverySessionState& state, std::error_code& ec)
{
    try {
        return store::writeRecoveryState(filesDir, state, ec);
    } catch (const gui::ProjectIoFailure& failure) {
        ec = failure.code();
        return false;
    }
}

std::optional<domain::Uuid> createProjectFilesOrNothing(const std::filesystem::path& kvxPath,
                                                        const std::string& projectName, std::error_code& ec)
{
    try {
        return store::createProjectFiles(kvxPath, projectName, ec);
    } catch (const gui::ProjectIoFailure&) {
        std::error_code ignored;
        std::filesystem::remove_all(store::projectFilesDirFor(kvxPath), ignored);
        std::filesystem::remove(kvxPath, ignored);
        std::filesystem::remove(fs::temporaryPathFor(kvxPath), ignored);
        throw;
    }
}

bool ProjectService::createProject(const std::filesystem::path& kvxPath, const std::string& projectName,
                                   std::error_code& ec)
{
    return guardProjectIo("service.create_project.fail", ec,
                          [&] { return createProjectSteps(kvxPath, projectName, ec); }, kFalse);
}

bool ProjectService::openProject(const std::filesystem::path& kvxPath, bool explicitReadOnly, std::error_code& ec)
{
    return guardProjectIo("service.open_project.fail", ec,
                          [&] { return openProjectSteps(kvxPath, explicitReadOnly, ec); }, kFalse);
}

bool ProjectService::readOnlyUpgrade(std::error_code& ec)
{
    return guardProjectIo("service.read_only_upgrade.fail", ec, [&] { return readOnlyUpgradeSteps(ec); }, kFalse);
}

bool ProjectService::rewriteMigratedAssets(std::error_code& ec)
{
    return guardProjectIo("service.migrations.rewrite.fail", ec, [&] { return rewriteMigratedAssetsSteps(ec); },
                          kFalse);
}

bool ProjectService::saveProject(std::error_code& ec)
{
    return guardProjectIo("service.save_project.fail", ec, [&] { return saveProjectSteps(ec); }, kFalse);
}

bool ProjectService::openRecoveredState(const std::string& sessionId, std::error_code& ec)
{
    return guardProjectIo("service.open_recovered_state.fail", ec,
                          [&] { return openRecoveredStateSteps(sessionId, ec); }, kFalse);
}

bool ProjectService::openSavedState(std::error_code& ec)
{
    return guardProjectIo("service.open_saved_state.fail", ec, [&] { return openSavedStateSteps(ec); }, kFalse);
}

bool ProjectService::discardRecoveryState(const std::string& sessionId, std::error_code& ec)
{
    return guardProjectIo("service.discard_recovery_state.fail", ec,
                          [&] { return discardRecoveryStateSteps(sessionId, ec); }, kFalse);
}

bool ProjectService::startupDiscard(const store::WorkingRecoveryOffer& offer, bool deleteTempSession,
                                    std::error_code& error)
{
    return guardProjectIo("service.startup_discard.fail", error,
                          [&] { return startupDiscardSteps(offer, deleteTempSession, error); }, kFalse);
}

bool ProjectService::startupRecover(const store::WorkingRecoveryOffer& offer, std::error_code& error)
{
    return guardProjectIo("service.startup_recover.fail", error, [&] { return startupRecoverSteps(offer, error); },
                          kFalse);
}

bool ProjectService::dismissRecoveryOffer(const store::ProjectWorkingRecoveryOffer& offer, std::error_code& ec,
                                          bool deleteTempSession)
{
    return guardProjectIo("service.dismiss_recovery_offer.fail", ec,
                          [&] { return dismissRecoveryOfferSteps(offer, ec, deleteTempSession); }, kFalse);
}

bool ProjectService::importReadyMatchingResults(const domain::AssetRef& featureSet,
                                                const store::SaveMatchBundleInput& bundle,
                                                const std::vector<domain::FiducialDetectionInput>& fiducials,
                                                std::span<const ImageIgnoredMaskPngUpdate> masks,
                                                fs::AssetWriteJournal* journal, std::error_code& ec)
{
    return guardProjectIo(
        "service.mutation.import_matching_results.fail", ec,
        [&] { return importReadyMatchingResultsSteps(featureSet, bundle, fiducials, masks, journal, ec); }, kFalse);
}

bool ProjectService::importMatchingResultsImpl(const store::SaveMatchBundleInput& bundle,
                                               const std::vector<domain::FiducialDetectionInput>& fiducials,
                                               std::span<const ImageIgnoredMaskPngUpdate> masks,
                                               const store::SaveKeypointsInput* keypoints,
                                               const store::SaveDescriptorsInput* descriptors, std::error_code& ec,
                                               const domain::AssetRef* featureSet, fs::AssetWriteJournal* journal,
                                               std::shared_ptr<fs::AssetPublicationReceipt> receipt)
{
    return guardProjectIo("service.mutation.import_matching_results.fail", ec,
                          [&] {
                              return importMatchingResultsSteps(bundle, fiducials, masks, keypoints, descriptors, ec,
                                                                featureSet, journal, std::move(receipt));
                          },
                          kFalse);
}

bool ProjectService::importSplat(const store::SaveSplatInput& input, std::error_code& ec)
{
    return guardProjectIo("service.mutation.import_splat.fail", ec, [&] { return importSplatSteps(input, ec); },
                          kFalse);
}

bool ProjectService::importDepthMaps(const store::SaveDepthMapsInput& input, std::error_code& ec)
{
    return guardProjectIo("service.mutation.import_depth_maps.fail", ec,
                          [&] { return importDepthMapsSteps(input, ec); }, kFalse);
}

std::optional<StagedDepthMaps> ProjectService::stageDepthMaps(const store::SaveDepthMapsInput& input,
                                                              std::error_code& ec)
{
    return guardProjectIo("service.mutation.stage_depth_maps.fail", ec, [&] { return stageDepthMapsSteps(input, ec); },
                          [] { return std::optional<StagedDepthMaps>(); });
}

bool ProjectService::publishFusedPointCloud(const StagedDepthMaps* raw, const store::SaveDepthMapsInput& fused,
                                            domain::PointCloud pointCloud, std::error_code& ec)
{
    return guardProjectIo(raw != nullptr ? "service.mutation.import_raw_fused_depth_maps_and_point_cloud.fail"
                                         : "service.mutation.import_fused_depth_maps_and_point_cloud.fail",
                          ec, [&] { return publishFusedPointCloudSteps(raw, fused, std::move(pointCloud), ec); },
                          kFalse);
}

bool ProjectService::commitMarkerShapeEdit(const domain::MarkerShapeCatalog& catalog, const std::string& operation,
                                           std::error_code& ec)
{
    return guardProjectIo("service.mutation.marker_shape_edit.fail", ec,
                          [&] { return commitMarkerShapeEditSteps(catalog, operation, ec); }, kFalse);
}

bool ProjectService::openRecoveredWorkingSession(const store::ProjectWorkingRecoveryOffer& offer, std::error_code& ec)
{
    return guardProjectIo("service.open_recovered_working_session.fail", ec,
                          [&] { return openRecoveredWorkingSessionSteps(offer, ec); }, kFalse);
}

bool ProjectService::discardWorkingState(std::error_code& ec)
{
    return guardProjectIo("service.discard_working_state.fail", ec, [&] { return discardWorkingStateSteps(ec); },
                          kFalse);
}

bool ProjectService::discardWorkingStateAndClose(std::error_code& ec)
{
    return guardProjectIo("service.discard_working_state_and_close.fail", ec,
                          [&] { return discardWorkingStateAndCloseSteps(ec); }, kFalse);
}

bool ProjectService::saveProjectAs(const std::filesystem::path& target, const std::string& projectName,
                                   std::error_code& ec, bool replaceAllowed)
{
    return guardProjectIo("service.save_project_as.fail", ec,
                          [&] { return saveProjectAsSteps(target, projectName, ec, replaceAllowed); }, kFalse);
}

bool ProjectService::resetAlignmentAndMatches(bool resetMatches, std::error_code& ec,
                                              fs::AssetWriteJournal* taskJournal)
{
    return guardProjectIo(resetMatches ? "service.mutation.matches_reset.fail"
                                       : "service.mutation.alignment_reset.fail",
                          ec, [&] { return resetAlignmentAndMatchesSteps(resetMatches, ec, taskJournal); }, kFalse);
}

bool ProjectService::addMediaBatch(std::vector<domain::ImageRecord> images, std::vector<domain::VideoRecord>& videos,
                                   std::error_code& ec, std::vector<domain::TemporalCaptureGrid> temporalGrids,
                                   std::optional<domain::CameraCatalog> preparedCameraCatalog,
                                   std::span<const ImageIgnoredMaskPngUpdate> initialMasks)
{
    return guardProjectIo("service.mutation.add_media_batch.fail", ec,
                          [&] {
                              return addMediaBatchSteps(std::move(images), videos, ec, std::move(temporalGrids),
                                                        std::move(preparedCameraCatalog), initialMasks);
                          },
                          kFalse);
}

bool ProjectService::importAlignment(const CurrentAlignmentData& data, std::error_code& ec,
                                     fs::AssetWriteJournal* taskJournal)
{
    return guardProjectIo("service.mutation.import_alignment.fail", ec,
                          [&] { return importAlignmentSteps(data, ec, taskJournal); }, kFalse);
}

VideoExtractionPublishResult ProjectService::publishVideoExtraction(const domain::VideoRecord& video,
                                                                    std::vector<VideoExtractionFrameInput> frames,
                                                                    std::error_code& ec,
                                                                    fs::AssetWriteJournal* taskJournal)
{
    return guardProjectIo("service.mutation.video_extraction.fail", ec,
                          [&] { return publishVideoExtractionSteps(video, std::move(frames), ec, taskJournal); },
                          [&] {
                              VideoExtractionPublishResult result;
                              result.reason = ec == std::errc::no_space_on_device ? "INSUFFICIENT_DISK_SPACE"
                                                                                   : "PROJECT_IO_FAILURE";
                              return result;
                          });
}

bool ProjectService::stageMatchingMasksAndFiducials(const std::vector<domain::FiducialDetectionInput>& detections,
                                                    std::span<const ImageIgnoredMaskPngUpdate> maskUpdates,
                                                    fs::AssetWriteJournal* journal, PreparedMatchingInputs& staged,
                                                    std::error_code& error,
                                                    const std::function<bool()>& cancelRequested, bool masksOnly)
{
    return guardProjectIo("service.mutation.import_match_bundle.fail", error,
                          [&] {
                              return stageMatchingMasksAndFiducialsSteps(detections, maskUpdates, journal, staged,
                                                                         error, cancelRequested, masksOnly);
                          },
                          kFalse);
}

} // namespace kestrivan::service
