#include "project/project_store/recovery_offer.h"

#include "project/project_fs/project_event_log.h"
#include "project/project_store/recovery_roots.h"
#include "project/project_store/recovery_state.h"
#include "project/project_store/session_markers.h"

namespace kestrivan::store {

RecoveryOffer findRecoveryOffer(const std::filesystem::path& filesDir, const domain::RootManifest& currentRoot,
                                std::error_code& ec)
{
    const auto latestSaved = std::to_string(currentRoot.generation);
    logProjectEvent(filesDir, "info", "recovery.offer.check.start", {{"latest_saved_generation", latestSaved}});
    RecoveryOffer offer;
    offer.latestSavedGeneration = currentRoot.generation;

    const auto markers = listSessionMarkers(filesDir, ec);
    if (ec) {
        logProjectEvent(filesDir, "info", "recovery.offer.check.none",
                        {{"reason", "list_sessions_error"},
                         {"session_count", std::to_string(markers.size())},
                         {"error", ec.message()}});
        return offer;
    }
    if (markers.empty()) {
        logProjectEvent(filesDir, "info", "recovery.offer.check.none",
                        {{"reason", "no_sessions"}, {"session_count", "0"}, {"error", ""}});
        return offer;
    }
    for (const auto& marker : markers) {
        if (marker.state != SessionMarkerState::Active && marker.state != SessionMarkerState::HeartbeatStale) {
            logProjectEvent(filesDir, "info", "recovery.offer.session.skip",
                            {{"session_id", marker.sessionId}, {"reason", "not_active"}});
            continue;
        }
        std::error_code stateError;
        const auto state = loadRecoveryState(filesDir, marker.sessionId, stateError);
        if (!state) {
            logProjectEvent(filesDir, "info", "recovery.offer.session.skip",
                            {{"session_id", marker.sessionId},
                             {"reason", "no_recovery_state"},
                             {"error", stateError.message()}});
            continue;
        }
        if (state->state != format::RecoveryResolution::Unresolved) {
            logProjectEvent(filesDir, "info", "recovery.offer.session.skip",
                            {{"session_id", marker.sessionId},
                             {"reason", "state_not_unresolved"},
                             {"state", std::string(recoverySessionStatusText(state->state))}});
            continue;
        }
        std::error_code rootError;
        if (!loadRecoveryRoot(filesDir, state->latestRecoveryRoot, rootError)) {
            logProjectEvent(filesDir, "warn", "recovery.offer.session.skip",
                            {{"session_id", marker.sessionId},
                             {"reason", "recovery_root_missing_or_invalid"},
                             {"latest_recovery_root", state->latestRecoveryRoot},
                             {"error", rootError.message()}});
            continue;
        }
        offer.found = true;
        offer.sessionId = state->sessionId;
        offer.latestRecoveryRoot = state->latestRecoveryRoot;
        offer.latestRecoveryUtc = state->latestRecoveryUtc;
        offer.baseSavedGeneration = state->baseSavedGeneration;
        logProjectEvent(filesDir, "info", "recovery.offer.check.found",
                        {{"session_id", offer.sessionId},
                         {"latest_recovery_root", offer.latestRecoveryRoot},
                         {"latest_recovery_utc", offer.latestRecoveryUtc},
                         {"base_saved_generation", std::to_string(offer.baseSavedGeneration)},
                         {"latest_saved_generation", latestSaved}});
        return offer;
    }
    logProjectEvent(filesDir, "info", "recovery.offer.check.none",
                    {{"reason", "no_valid_unresolved_recovery"}, {"session_count", std::to_string(markers.size())}});
    return offer;
}

} // namespace kestrivan::store
