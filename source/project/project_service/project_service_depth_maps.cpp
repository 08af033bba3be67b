// Depth-map sets enter the project as immutable runs: written into the asset
// folder, appended to a copy of the root and committed in one recovery root.
// A staged set is written the same way but left out of the root until a
// later publication proves that neither the files nor the project changed.

#include "project/project_service/project_service.h"
#include "project/project_service/project_service_internal.h"
#include "project/project_service/project_service_publication_internal.h"

#include "project/project_domain/alignment.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_store/product_assets.h"
#include "project/project_store/recovery_roots.h"
#include "project/project_store/recovery_state.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrivan::service {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

} // namespace

std::filesystem::path ProjectService::publicationAssetFolder() const
{
    return working_session_ ? working_session_->sessionDir : files_dir_;
}

std::uint64_t ProjectService::writePublicationRecoveryRoot(const domain::RootManifest& nextRoot, std::error_code& ec)
{
    if (!recovery_store_root_) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return 0;
    }
    const auto seq = store::writeRecoveryRoot(*recovery_store_root_, nextRoot, recoveryStoreSessionId(), ec);
    if (seq == 0 && !ec) {
        ec = std::make_error_code(std::errc::io_error);
    }
    return seq;
}

void ProjectService::installPublishedRoot(domain::RootManifest nextRoot, std::uint64_t seq,
                                          const std::string& eventBase, const char* seqField, std::error_code& ec)
{
    if (working_session_) {
        working_session_->workingRoot = std::move(nextRoot);
        working_session_->dirty = true;
        root_ = working_session_->workingRoot;
        writeWorkingRoot(nullptr);
    } else {
        root_ = std::move(nextRoot);
    }

    // The same record the commit path writes: unresolved, so that a crash
    // before the next save offers this change for recovery.
    const auto storeSessionId = recoveryStoreSessionId();
    char baseSavedRoot[64];
    std::snprintf(baseSavedRoot, sizeof baseSavedRoot, "roots/saved/root_%016llu.xml",
                  static_cast<unsigned long long>(root_.generation));
    store::RecoverySessionState state;
    state.formatVersion = 1;
    state.sessionId = storeSessionId;
    state.state = format::RecoveryResolution::Unresolved;
    state.latestRecoveryRoot =
        store::recoveryRootPath(*recovery_store_root_, storeSessionId, seq).lexically_relative(*recovery_store_root_)
            .generic_string();
    state.latestRecoveryUtc = utcNowIso8601();
    state.baseSavedRoot = baseSavedRoot;
    state.baseSavedGeneration = root_.generation;
    ec.clear();
    const bool written = writeRecoveryStateReportingFailure(*recovery_store_root_, state, ec);
    logEvent(written ? "info" : "warn",
             eventBase + (written ? ".recovery_state_written" : ".recovery_state_write_failed"),
             {{"session_id", session_id_}, {seqField, std::to_string(seq)}, {"error", ec.message()}});
    ec.clear();
    dirty_ = true;
    has_recovery_session_ = true;
}

SourceAlignmentCheck checkSourceAlignment(ProjectService& service, const std::string& alignmentId,
                                          const std::string& fingerprint)
{
    SourceAlignmentCheck check;
    std::error_code metadataError;
    const auto metadata = service.readAlignmentMetadata(metadataError);
    if (metadata && !metadataError) {
        for (const auto& pose : metadata->cameraPoses) {
            if (pose.aligned) {
                check.alignedImages.insert(pose.imageId);
            }
        }
    }
    const auto* current = findAssetRefById(service.root(), "alignment.current");
    check.matches = current != nullptr && current->kind == "alignment" && metadata && !metadataError &&
                    metadata->id == alignmentId && current->sha256 == fingerprint;
    return check;
}

bool ProjectService::importDepthMapsSteps(const store::SaveDepthMapsInput& input, std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string eventBase = "service.mutation.import_depth_maps";
    logEvent("info", eventBase + ".start",
             {{"session_id", session_id_},
              {"depth_maps_id", input.id},
              {"alignment_id", input.sourceAlignmentId},
              {"camera_count", std::to_string(input.cameras.size())},
              {"algorithm", input.algorithmName},
              {"algorithm_version", input.algorithmVersion}});
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return false;
    }
    const std::string descriptorId = input.id + ".descriptor";
    const auto fail = [&](Fields fields) {
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEvent("error", eventBase + ".fail", std::move(fields));
        return false;
    };

    const bool runTaken = std::any_of(root_.depthMaps.begin(), root_.depthMaps.end(),
                                      [&](const domain::DepthMapsEntry& run) { return run.id == input.id; });
    if (runTaken || findAssetRefById(root_, descriptorId) != nullptr) {
        ec = std::make_error_code(std::errc::file_exists);
        return fail({{"reason", runTaken ? "duplicate_depth_maps_id" : "duplicate_descriptor_asset_id"},
                     {"depth_maps_id", input.id},
                     {"descriptor_asset_id", descriptorId},
                     {"asset_write_started", "false"}});
    }
    const auto source = checkSourceAlignment(*this, input.sourceAlignmentId, input.sourceAlignmentFingerprint);
    if (!source.matches) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return fail({{"reason", "source_alignment_snapshot_mismatch"},
                     {"requested_alignment_id", input.sourceAlignmentId},
                     {"requested_alignment_fingerprint", input.sourceAlignmentFingerprint},
                     {"large_pack_publication_started", "false"}});
    }
    for (const auto& camera : input.cameras) {
        if (source.alignedImages.count(camera.id) == 0) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return fail({{"reason", "camera_not_in_source_alignment"},
                         {"camera_id", camera.id},
                         {"large_pack_publication_started", "false"}});
        }
    }

    auto written = store::writeDepthMapsAsset(publicationAssetFolder(), input, ec);
    if (written.ref.id.empty()) {
        if (!ec) {
            ec = std::make_error_code(std::errc::io_error);
        }
        return fail({{"reason", "save_depth_maps_assets"}, {"error", ec.message()}});
    }
    domain::AssetRef ref = written.ref;
    if (working_session_) {
        ref.location = domain::AssetLocationKind::TempWorkingSession;
    }
    if (ref.id != descriptorId) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return fail({{"reason", "descriptor_asset_id_contract_mismatch"},
                     {"expected", descriptorId},
                     {"actual", ref.id},
                     {"partial_project_publication", "0"},
                     {"orphan_assets_possible", "1"}});
    }

    domain::RootManifest next = root_;
    next.formatVersion = 7;
    next.assets.push_back(ref);
    next.depthMaps.push_back({input.id, ref.id});
    next.savedUtc = utcNowIso8601();
    const auto seq = writePublicationRecoveryRoot(next, ec);
    if (seq == 0) {
        return fail({{"reason", "write_recovery_root"}, {"asset_ref", describeAssetRef(ref)}, {"error", ec.message()}});
    }
    installPublishedRoot(std::move(next), seq, eventBase, "seq", ec);
    logEvent("info", eventBase + ".success",
             {{"session_id", session_id_},
              {"depth_maps_id", input.id},
              {"camera_count", std::to_string(input.cameras.size())},
              {"asset_ref", describeAssetRef(ref)},
              {"publication", "append_immutable_run"},
              {"depth_maps_run_count", std::to_string(root_.depthMaps.size())},
              {"recovery_seq", std::to_string(seq)},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    ec.clear();
    return true;
}

std::optional<StagedDepthMaps> ProjectService::stageDepthMapsSteps(const store::SaveDepthMapsInput& input,
                                                                   std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.mutation.stage_depth_maps.start",
             {{"depth_maps_id", input.id},
              {"source_alignment_id", input.sourceAlignmentId},
              {"camera_count", std::to_string(input.cameras.size())},
              {"root_fingerprint", rootDescriptorSha256(root_)}});
    const auto fail = [&](std::error_code code, const char* reason, bool orphans, const std::string& detail) {
        ec = code;
        logEvent("error", "service.mutation.stage_depth_maps.fail",
                 {{"reason", reason},
                  {"depth_maps_id", input.id},
                  {"detail", detail},
                  {"orphan_assets_possible", orphans ? "true" : "false"},
                  {"partial_root_publication", "0"},
                  {"error", ec.message()},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
        return std::optional<StagedDepthMaps>{};
    };
    const auto invalid = std::make_error_code(std::errc::invalid_argument);
    if (access_mode_ == kAccessClosed || input.id.empty()) {
        return fail(invalid, "invalid_input_contract", false, "");
    }
    const bool runTaken = std::any_of(root_.depthMaps.begin(), root_.depthMaps.end(),
                                      [&](const domain::DepthMapsEntry& run) { return run.id == input.id; });
    const std::string descriptorId = input.id + ".descriptor";
    if (runTaken || findAssetRefById(root_, descriptorId) != nullptr) {
        return fail(std::make_error_code(std::errc::file_exists), "duplicate_depth_maps_id", false, "");
    }
    const auto source = checkSourceAlignment(*this, input.sourceAlignmentId, input.sourceAlignmentFingerprint);
    if (!source.matches) {
        return fail(invalid, "source_alignment_snapshot_mismatch", false, "");
    }
    for (const auto& camera : input.cameras) {
        if (source.alignedImages.count(camera.id) == 0) {
            return fail(invalid, "camera_not_in_source_alignment", false, camera.id);
        }
    }

    StagedDepthMaps staged;
    staged.rootFingerprint = rootDescriptorSha256(root_);
    const auto folder = publicationAssetFolder();
    std::error_code writeError;
    auto written = store::writeDepthMapsAsset(folder, input, writeError);
    if (written.ref.id.empty()) {
        return fail(writeError ? writeError : std::make_error_code(std::errc::io_error), "save_depth_maps_assets",
                    true, "");
    }
    if (working_session_) {
        written.ref.location = domain::AssetLocationKind::TempWorkingSession;
    }
    if (written.ref.id != descriptorId || written.ref.sha256.empty()) {
        return fail(invalid, "descriptor_asset_contract_mismatch", true, written.ref.id);
    }
    staged.snapshot.descriptorFingerprint = written.ref.sha256;
    staged.descriptorAsset = written.ref;
    for (const auto& camera : written.depthMaps.cameras) {
        const auto packPath = folder / camera.packPath;
        std::error_code existsError;
        if (!std::filesystem::is_regular_file(packPath, existsError)) {
            return fail(existsError ? existsError : std::make_error_code(std::errc::no_such_file_or_directory),
                        "staged_camera_pack_missing", true, camera.id);
        }
        staged.snapshot.cameras.push_back({camera.id, packPath});
    }
    staged.snapshot.descriptor = std::move(written.depthMaps);
    ec.clear();
    logEvent("info", "service.mutation.stage_depth_maps.success",
             {{"depth_maps_id", input.id},
              {"descriptor_fingerprint", staged.snapshot.descriptorFingerprint},
              {"camera_count", std::to_string(staged.snapshot.cameras.size())},
              {"root_fingerprint", staged.rootFingerprint},
              {"root_publication", "none"},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return staged;
}

void ProjectService::discardStagedDepthMaps(const StagedDepthMaps& staged) noexcept
{
    std::uint64_t removed = 0;
    try {
        for (const auto& camera : staged.snapshot.cameras) {
            std::error_code ignored;
            if (std::filesystem::remove(camera.packPath, ignored)) {
                ++removed;
            }
        }
    } catch (...) {
        // Discarding is best effort: a failure leaves files for the start-up
        // scan, never an error for the caller.
    }
    try {
        const bool inSession = staged.descriptorAsset.location == domain::AssetLocationKind::TempWorkingSession &&
                               working_session_.has_value();
        const auto folder = inSession ? working_session_->sessionDir : files_dir_;
        std::error_code ignored;
        if (fs::removeBeneath(folder, folder / staged.descriptorAsset.path, false, ignored) > 0) {
            ++removed;
        }
        logEvent("info", "service.staging.discard_depth_maps",
                 {{"depth_maps_id", staged.snapshot.descriptor.id},
                  {"removed_file_count", std::to_string(removed)},
                  {"root_mutated", "0"}});
    } catch (...) {
    }
}

} // namespace kestrivan::service
