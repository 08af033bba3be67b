// The commit of one change: the recovery root first (the change is durable
// for crash recovery before it becomes visible), then the in-memory root, the
// working session's root, and the session's recovery state.

#include "project/project_service/project_service.h"

#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_io_failure.h"
#include "project/project_service/project_service_internal.h"
#include "project/project_store/recovery_roots.h"
#include "project/project_store/recovery_state.h"

#include <cstdio>

namespace kestrivan::service {

bool ProjectService::commitMutation(domain::RootManifest& nextRoot, const std::string& operation,
                                    const std::string& kind, std::error_code& ec, fs::AssetWriteJournal* journal)
{
    const auto start = std::chrono::steady_clock::now();
    if (access_mode_ == kAccessClosed || !recovery_store_root_) {
        ec = std::make_error_code(std::errc::invalid_seek);
        logEvent("error", "service.mutation." + kind + ".fail",
                 {{"operation", operation},
                  {"reason", "project_not_open"},
                  {"active_point_cloud_id", nextRoot.activePointCloudId},
                  {"active_splat_id", nextRoot.activeSplatId},
                  {"error", ec.message()},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
        return false;
    }
    nextRoot.savedUtc = utcNowIso8601();

    const auto storeSessionId = recoveryStoreSessionId();
    std::uint64_t seq = 0;
    try {
        seq = store::writeRecoveryRoot(*recovery_store_root_, nextRoot, storeSessionId, ec, journal);
    } catch (const gui::ProjectIoFailure& failure) {
        // A full disk before the commit point: nothing changed.
        ec = failure.code();
    }
    if (seq == 0) {
        if (!ec) {
            ec = std::make_error_code(std::errc::io_error);
        }
        logEvent("error", "service.mutation." + kind + ".fail",
                 {{"operation", operation},
                  {"reason", "write_recovery_root"},
                  {"active_point_cloud_id", nextRoot.activePointCloudId},
                  {"active_splat_id", nextRoot.activeSplatId},
                  {"error", ec.message()},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
        return false;
    }

    if (mutation_listener_) {
        mutation_listener_(operation);
    }
    root_ = std::move(nextRoot);
    if (working_session_) {
        working_session_->workingRoot = root_;
        working_session_->dirty = true;
        writeWorkingRoot(journal);
    }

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
    // Past the commit point a failure only costs the record that points a
    // crash recovery at the new root; it must not undo or hide the commit.
    std::error_code stateError;
    writeRecoveryStateReportingFailure(*recovery_store_root_, state, stateError);

    dirty_ = true;
    has_recovery_session_ = true;
    logEvent("info", "service.mutation." + kind + ".success",
             {{"operation", operation},
              {"session_id", session_id_},
              {"active_point_cloud_id", root_.activePointCloudId},
              {"active_splat_id", root_.activeSplatId},
              {"recovery_seq", std::to_string(seq)},
              {"asset_count", std::to_string(root_.assets.size())},
              {"splat_count", std::to_string(root_.splats.size())},
              {"recovery_state_error", stateError.message()},
              {"dirty", "true"},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    ec.clear();
    return true;
}

void ProjectService::refreshRootFromWorkingSession()
{
    if (working_session_) {
        root_ = working_session_->workingRoot;
    }
}

} // namespace kestrivan::service
