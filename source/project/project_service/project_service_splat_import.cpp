// Importing a trained splat: the store copies its files into the project's
// splat assets; this operation records it in the root and commits the new
// root. A splat of a temporal series goes through the common commit; a
// standalone splat is committed here with its own events, in the same order
// (recovery root first, so a failed import changes nothing in memory).

#include "project/project_service/project_service.h"

#include "project/project_format/temporal_product_membership.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_store/catalog_reads.h"
#include "project/project_store/recovery_roots.h"
#include "project/project_store/recovery_state.h"
#include "project/project_store/splat_store.h"

#include <algorithm>
#include <cstdio>

namespace kestrivan::service {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

bool isTemporalRequest(const store::SaveSplatInput& input)
{
    return !input.temporalSeries.empty() || !input.temporalGrid.empty() || !input.timeMoment.empty();
}

bool catalogHasMoment(const domain::MediaCatalog& catalog, const std::string& grid, const std::string& moment)
{
    for (const auto& candidate : catalog.temporalCaptureGrids) {
        if (candidate.id != grid) {
            continue;
        }
        for (const auto& entry : candidate.moments) {
            if (entry.id == moment) {
                return true;
            }
        }
    }
    return false;
}

bool hasSplat(const domain::RootManifest& root, const std::string& id)
{
    return std::any_of(root.splats.begin(), root.splats.end(),
                       [&](const domain::SplatEntry& entry) { return entry.id == id; });
}

domain::SplatEntry splatEntryFor(const store::SaveSplatInput& input, std::string metaAsset)
{
    domain::SplatEntry entry;
    entry.id = input.id;
    entry.metaAsset = std::move(metaAsset);
    entry.displayName = input.name;
    entry.temporal = {input.temporalSeries, input.temporalGrid, input.timeMoment};
    return entry;
}

} // namespace

bool ProjectService::importSplatSteps(const store::SaveSplatInput& input, std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.mutation.import_splat.start",
             {{"session_id", session_id_},
              {"splat_id", input.id},
              {"name", input.name},
              {"gaussian_pack_path", store::formatEventPathField(input.gaussianPackPath)},
              {"deleted_mask_path", store::formatEventPathField(input.deletedMaskPath)},
              {"edit_log_path", store::formatEventPathField(input.editLogPath)},
              {"gaussian_count", std::to_string(input.gaussianCount)},
              {"active", input.active ? "true" : "false"}});
    const auto fail = [&](Fields fields) {
        fields.emplace_back("error", ec.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEvent("error", "service.mutation.import_splat.fail", std::move(fields));
        return false;
    };

    if (access_mode_ == kAccessClosed || !recovery_store_root_) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return fail({{"reason", "project_not_open"}, {"splat_id", input.id}});
    }
    // The id names the meta asset and reaches file names through it: refuse
    // anything but a plain identifier before a single file is copied.
    if (!store::isValidProductId(input.id)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return fail({{"reason", "invalid_splat_id"}, {"splat_id", input.id}});
    }

    const bool temporal = isTemporalRequest(input);
    if (temporal) {
        std::error_code catalogError;
        const auto media = loadMediaCatalog(catalogError);
        auto candidates = root_.splats;
        candidates.push_back(splatEntryFor(input, {}));
        const bool admitted = !catalogError && !media.sourceAsset.id.empty() && !hasSplat(root_, input.id) &&
                              !input.temporalSeries.empty() && !input.temporalGrid.empty() &&
                              !input.timeMoment.empty() &&
                              catalogHasMoment(media.catalog, input.temporalGrid, input.timeMoment) &&
                              format::validateTemporalProductMembership(candidates);
        if (!admitted) {
            ec = std::make_error_code(std::errc::invalid_argument);
            logEvent("error", "service.mutation.import_splat.fail",
                     {{"reason", "invalid_or_duplicate_temporal_member"},
                      {"splat_id", input.id},
                      {"series_id", input.temporalSeries},
                      {"moment_id", input.timeMoment},
                      {"asset_staging_started", "false"}});
            return false;
        }
    }

    const auto assetFolder = working_session_ ? working_session_->sessionDir : files_dir_;
    std::error_code publishError;
    auto ref = store::publishSplat(assetFolder, input, publishError);
    if (ref.id.empty()) {
        ec = publishError ? publishError : std::make_error_code(std::errc::io_error);
        return fail({{"reason", "save_splat_assets"}, {"splat_id", input.id}});
    }
    if (working_session_) {
        ref.location = domain::AssetLocationKind::TempWorkingSession;
    }

    if (temporal) {
        std::error_code catalogError;
        const auto media = loadMediaCatalog(catalogError);
        if (catalogError || media.sourceAsset.id.empty() ||
            !catalogHasMoment(media.catalog, input.temporalGrid, input.timeMoment) || hasSplat(root_, input.id)) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        auto next = root_;
        next.formatVersion = 7;
        next.assets.push_back(ref);
        next.splats.push_back(splatEntryFor(input, ref.id));
        if (!format::validateTemporalProductMembership(next.splats)) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        if (input.active) {
            next.activeSplatId = input.id;
        }
        return commitMutation(next, "import_temporal_splat", "import_temporal_splat", ec, nullptr);
    }

    // The change is built on a copy of the root the import extends (the
    // working root while a working session is active) and installed only
    // once its recovery root is on disk.
    auto next = working_session_ ? working_session_->workingRoot : root_;
    bool assetReplaced = false;
    if (auto* existing = findAssetRefById(next, ref.id)) {
        *existing = ref;
        assetReplaced = true;
    } else {
        next.assets.push_back(ref);
    }
    bool splatReplaced = false;
    for (auto& entry : next.splats) {
        if (entry.id == input.id) {
            entry.metaAsset = ref.id;
            entry.displayName = input.name;
            splatReplaced = true;
            break;
        }
    }
    if (!splatReplaced) {
        next.splats.push_back(splatEntryFor(input, ref.id));
    }
    if (input.active) {
        next.activeSplatId = input.id;
    }
    next.savedUtc = utcNowIso8601();

    const auto storeSessionId = recoveryStoreSessionId();
    std::error_code recoveryError;
    const auto seq = store::writeRecoveryRoot(*recovery_store_root_, next, storeSessionId, recoveryError, nullptr);
    if (seq == 0) {
        ec = recoveryError ? recoveryError : std::make_error_code(std::errc::io_error);
        return fail({{"reason", "write_recovery_root"}, {"splat_id", input.id}, {"asset_ref", describeAssetRef(ref)}});
    }

    root_ = std::move(next);
    if (working_session_) {
        working_session_->workingRoot = root_;
        working_session_->dirty = true;
        writeWorkingRoot(nullptr);
    }

    char savedRoot[64];
    std::snprintf(savedRoot, sizeof savedRoot, "roots/saved/root_%016llu.xml",
                  static_cast<unsigned long long>(root_.generation));
    store::RecoverySessionState state;
    state.formatVersion = 1;
    state.sessionId = storeSessionId;
    // Unresolved, as every commit leaves it: only such a state is offered
    // for recovery after a crash.
    state.state = format::RecoveryResolution::Unresolved;
    state.latestRecoveryRoot = store::recoveryRootPath(*recovery_store_root_, storeSessionId, seq)
                                   .lexically_relative(*recovery_store_root_)
                                   .generic_string();
    state.latestRecoveryUtc = root_.savedUtc;
    state.baseSavedRoot = savedRoot;
    state.baseSavedGeneration = root_.generation;
    std::error_code stateError;
    if (store::writeRecoveryState(*recovery_store_root_, state, stateError)) {
        logEvent("info", "service.mutation.import_splat.recovery_state_written",
                 {{"splat_id", input.id}, {"latest_recovery_root", state.latestRecoveryRoot}});
    } else {
        // The recovery root is on disk and the change is live: a missing
        // state is reported, it does not undo the import.
        logEvent("warn", "service.mutation.import_splat.recovery_state_write_failed",
                 {{"splat_id", input.id},
                  {"latest_recovery_root", state.latestRecoveryRoot},
                  {"error", stateError.message()}});
    }

    dirty_ = true;
    has_recovery_session_ = true;
    ec.assign(0, std::system_category());
    logEvent("info", "service.mutation.import_splat.success",
             {{"session_id", session_id_},
              {"splat_id", input.id},
              {"asset_ref", describeAssetRef(ref)},
              {"asset_path", store::formatEventPathField(assetFolder / ref.path)},
              {"asset_replaced", assetReplaced ? "true" : "false"},
              {"splat_replaced", splatReplaced ? "true" : "false"},
              {"active_splat_id", root_.activeSplatId},
              {"recovery_seq", std::to_string(seq)},
              {"dirty", "true"},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return true;
}

} // namespace kestrivan::service
