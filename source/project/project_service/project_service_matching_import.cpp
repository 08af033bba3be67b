// Publishing the results of a matching run: provenance of what the task
// already wrote, the staged matching inputs, the match bundle and feature
// set references, and the reset of every product built on the old matches,
// in one commit.

#include "project/project_service/project_service.h"

#include "project/project_format/asset_closure.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_service/root_asset_refs.h"
#include "project/project_service/source_fence.h"
#include "project/project_service/staged_matching_inputs.h"
#include "project/project_store/descriptor_index_assets.h"
#include "project/project_store/feature_set_admission.h"
#include "project/project_store/feature_set_reads.h"
#include "project/project_store/feature_set_store.h"
#include "project/project_store/match_store.h"

#include <chrono>
#include <optional>

namespace kestrivan::service {

bool ProjectService::importMatchingResults(const store::SaveMatchBundleInput& bundle, std::error_code& ec)
{
    return importMatchingResultsImpl(bundle, {}, {}, nullptr, nullptr, ec, nullptr, nullptr, nullptr);
}

bool ProjectService::importMatchingResults(const store::SaveMatchBundleInput& bundle,
                                           const std::vector<domain::FiducialDetectionInput>& fiducials,
                                           std::error_code& ec)
{
    return importMatchingResultsImpl(bundle, fiducials, {}, nullptr, nullptr, ec, nullptr, nullptr, nullptr);
}

bool ProjectService::importMatchingResults(const store::SaveMatchBundleInput& bundle,
                                           const std::vector<domain::FiducialDetectionInput>& fiducials,
                                           std::span<const ImageIgnoredMaskPngUpdate> masks, std::error_code& ec)
{
    return importMatchingResultsImpl(bundle, fiducials, masks, nullptr, nullptr, ec, nullptr, nullptr, nullptr);
}

bool ProjectService::importMatchingResults(const store::SaveKeypointsInput& keypoints,
                                           const store::SaveDescriptorsInput& descriptors,
                                           const store::SaveMatchBundleInput& bundle,
                                           const std::vector<domain::FiducialDetectionInput>& fiducials,
                                           std::error_code& ec, std::span<const ImageIgnoredMaskPngUpdate> masks,
                                           std::shared_ptr<fs::AssetPublicationReceipt> receipt)
{
    return importMatchingResultsImpl(bundle, fiducials, masks, &keypoints, &descriptors, ec, nullptr, nullptr,
                                     std::move(receipt));
}

bool ProjectService::importReadyMatchingResultsSteps(const domain::AssetRef& featureSet,
                                                     const store::SaveMatchBundleInput& bundle,
                                                     const std::vector<domain::FiducialDetectionInput>& fiducials,
                                                     std::span<const ImageIgnoredMaskPngUpdate> masks,
                                                     fs::AssetWriteJournal* journal, std::error_code& ec)
{
    ec.clear();
    if (journal == nullptr || !journal->isActiveAndUnpublished() || !bundle.stages.empty()
        || featureSet.id != "feature.set.current" || featureSet.kind != "feature-set") {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    return importMatchingResultsImpl(bundle, fiducials, masks, nullptr, nullptr, ec, &featureSet, journal, nullptr);
}

bool ProjectService::importMatchingResultsSteps(const store::SaveMatchBundleInput& bundle,
                                                    const std::vector<domain::FiducialDetectionInput>& fiducials,
                                                    std::span<const ImageIgnoredMaskPngUpdate> masks,
                                                    const store::SaveKeypointsInput* keypoints,
                                                    const store::SaveDescriptorsInput* descriptors, std::error_code& ec,
                                                    const domain::AssetRef* featureSet, fs::AssetWriteJournal* journal,
                                                    std::shared_ptr<fs::AssetPublicationReceipt> receipt)
{
    ec.clear();
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.mutation.import_match_bundle.start",
             {{"session_id", session_id_},
              {"stage_count", std::to_string(bundle.stages.size())},
              {"generated_ignored_mask_count", std::to_string(masks.size())},
              {"algorithm", bundle.algorithm},
              {"algorithm_version", bundle.algorithmVersion}});
    const auto fail = [&](const std::string& reason, std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> fields{{"reason", reason}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        fields.emplace_back("error", ec.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEvent("error", "service.mutation.import_match_bundle.fail", std::move(fields));
        return false;
    };

    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return fail("project_not_open");
    }
    if (access_mode_ == kAccessReadOnly && !masks.empty()) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
        return fail("generated_masks_require_writable_media_catalog", {{"mask_count", std::to_string(masks.size())}});
    }

    const bool inWorkingSession = working_session_.has_value();
    const auto writeFolder = inWorkingSession ? working_session_->sessionDir : files_dir_;
    const auto publishedLocation =
        [&](domain::AssetRef ref) {
            if (inWorkingSession) {
                ref.location = domain::AssetLocationKind::TempWorkingSession;
            }
            return ref;
        };

    // A thread holds one journal at a time: a task journal already active
    // on this thread is worked in rather than aborted by a second one.
    std::optional<fs::AssetWriteJournal> ownJournal;
    if (journal == nullptr) {
        auto* active = fs::AssetWriteJournal::activeOnCurrentThread();
        if (active != nullptr) {
            if (!active->isActiveAndUnpublished()) {
                ec = std::make_error_code(std::errc::invalid_argument);
                return fail("task_journal_already_published");
            }
            journal = active;
        } else {
            ownJournal.emplace(std::vector<std::filesystem::path>{writeFolder / "assets", files_dir_ / "assets"},
                               matchingCleanupFailureCallback(), matchingCleanupSummaryCallback(), std::move(receipt));
            journal = &*ownJournal;
        }
    }

    const store::AssetReadContext writeContext(writeFolder);
    std::optional<domain::AssetRef> featureSetToPublish;
    if (featureSet != nullptr) {
        domain::RootManifest fresh;
        fresh.formatVersion = 7;
        fresh.assets.push_back(*featureSet);
        const auto resolved = store::resolveAssetRefPath(writeContext, *featureSet);
        if (!resolved || featureSet->sha256.size() != 64 || featureSet->sizeBytes == 0
            || !journal->verifyFinalWrite(*resolved, featureSet->sha256, featureSet->sizeBytes, true)) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        const auto record = store::loadCurrentFeatureSet(fresh, writeContext, ec);
        if (ec || !record) {
            if (!ec) {
                ec = std::make_error_code(std::errc::invalid_argument);
            }
            return false;
        }
        const auto index = store::loadCurrentDescriptorIndex(fresh, writeContext, ec);
        if (ec || !index || index->entries.size() != record->images.size()) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        if (!store::validateFeatureSetAdmission(*record, *index, domain::AssetLocationKind::ProjectFiles, writeContext,
                                                ec)) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        const auto closure = store::validateAssetClosure(fresh, writeContext, store::AssetClosureOptions{true, false});
        if (!closure.issues.empty()) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        for (const auto& entry : closure.entries) {
            const auto path = writeContext.resolve(entry.location, entry.path);
            std::string reason = "path_resolution_failed";
            const bool forceRehash = entry.isRoot || entry.role == "descriptor_index";
            if (!path
                || !journal->verifyFinalWrite(*path, entry.expectedSha256, entry.expectedSize, forceRehash, &reason)) {
                logEvent("error", "service.matching.ready_provenance.fail",
                         {{"path", entry.path.generic_string()},
                          {"role", entry.role},
                          {"failure", reason},
                          {"expected_size", std::to_string(entry.expectedSize)},
                          {"feature_ref_size", std::to_string(featureSet->sizeBytes)},
                          {"expected_sha", entry.expectedSha256},
                          {"feature_ref_sha", featureSet->sha256},
                          {"resolved_path", path ? formatPathForLog(*path) : std::string("unresolved")}});
                ec = std::make_error_code(std::errc::invalid_argument);
                return false;
            }
        }
        for (const auto& pack : bundle.readyShards) {
            const auto path = writeContext.resolve(domain::AssetLocationKind::ProjectFiles, pack.path);
            if (!path || pack.sha256.size() != 64 || pack.sizeBytes == 0
                || !journal->verifyFinalWrite(*path, pack.sha256, pack.sizeBytes, false)) {
                ec = std::make_error_code(std::errc::invalid_argument);
                return false;
            }
        }
        logEvent("info", "service.matching.ready_provenance.validated",
                 {{"feature_closure_files", std::to_string(closure.entries.size())},
                  {"match_packs", std::to_string(bundle.readyShards.size())},
                  {"payload_reread_bytes", "0"},
                  {"metadata_hash_binding", "complete"}});
        featureSetToPublish = publishedLocation(*featureSet);
    }

    if (keypoints != nullptr && descriptors != nullptr) {
        if (descriptors->images.size() != keypoints->images.size()) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        for (std::size_t i = 0; i < keypoints->images.size(); ++i) {
            const auto& block = keypoints->images[i];
            const auto& entry = descriptors->images[i];
            if (block.imageId != entry.imageId || block.imageOrdinal != entry.imageOrdinal
                || entry.descriptorCount != block.keypoints.size()) {
                ec = std::make_error_code(std::errc::invalid_argument);
                logEvent("error", "service.mutation.import_matching_results.fail",
                         {{"reason", "feature_descriptor_identity_mismatch"}, {"image_id", block.imageId}});
                return false;
            }
        }
        const auto savedFeatures = store::saveFeatureSetAssets(writeFolder, *keypoints, ec);
        if (ec || savedFeatures.ref.id.empty()) {
            if (!ec) {
                ec = std::make_error_code(std::errc::io_error);
            }
            return false;
        }
        const auto withDescriptors =
            store::saveDescriptorIndexAssets(writeFolder, *descriptors, savedFeatures.featureSet, ec);
        if (ec || withDescriptors.id.empty()) {
            if (!ec) {
                ec = std::make_error_code(std::errc::io_error);
            }
            return false;
        }
        featureSetToPublish = publishedLocation(withDescriptors);
    }

    const auto savedBundle = store::MatchStore(writeFolder).saveMatchBundleAssets(bundle, ec);
    if (savedBundle.asset.id.empty()) {
        if (!ec) {
            ec = std::make_error_code(std::errc::io_error);
        }
        return fail("save_match_bundle_assets");
    }

    const auto staged = stageMatchingInputs(*this, fiducials, masks, journal, ec, {});
    if (!staged) {
        return false;
    }

    const auto bundleRef = publishedLocation(savedBundle.asset);
    auto nextRoot = staged->snapshot.root;
    upsertAssetRef(nextRoot, bundleRef);
    if (featureSetToPublish) {
        upsertAssetRef(nextRoot, *featureSetToPublish);
    }
    DependentProductReset reset;
    clearDependentProductRefs(reset, nextRoot, DependentProductScope::AlignmentAndLater);

    if (!verifyStagedClosure(*this, *staged, journal, ec)) {
        return false;
    }
    if (!commitMutation(nextRoot, "import_matching_results", "matching_publication", ec, journal)) {
        return false;
    }
    logEvent("info", "service.mutation.import_match_bundle.success",
             {{"session_id", session_id_},
              {"asset_ref", describeAssetRef(bundleRef)},
              {"stage_count", std::to_string(bundle.stages.size())},
              {"publication_policy", "match_replace_reset_later"},
              {"reset_asset_count", std::to_string(reset.removedAssetRefs)},
              {"reset_depth_maps_count", std::to_string(reset.removedDepthMapSets)},
              {"reset_point_cloud_count", std::to_string(reset.removedPointClouds)},
              {"reset_splat_count", std::to_string(reset.removedSplats)},
              {"features_published_together", featureSetToPublish ? "true" : "false"},
              {"dirty", "true"},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return true;
}

} // namespace kestrivan::service
