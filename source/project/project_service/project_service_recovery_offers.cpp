// The recovery trail of the project folder: offering an unresolved session
// left by an earlier writer, and accepting, refusing or discarding it.

#include "project/project_service/project_service.h"

#include "project/project_fs/project_event_log.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/recovery_offer.h"
#include "project/project_store/recovery_roots.h"
#include "project/project_store/recovery_state.h"
#include "project/project_store/saved_roots.h"

#include <chrono>
#include <string>

namespace kestrivan::service {
namespace {

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

store::RecoveryOffer ProjectService::recoveryOffer(std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.recovery_offer.start",
             {{"session_id", session_id_}, {"generation", std::to_string(root_.generation)}});
    if (!recovery_store_root_ || !root_store_) {
        ec = std::make_error_code(std::errc::invalid_seek);
        logEvent("error", "service.recovery_offer.fail",
                 {{"reason", "stores_not_ready"},
                  {"error", ec.message()},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
        return {};
    }
    ec.clear();
    recovery_offer_ = store::findRecoveryOffer(*recovery_store_root_, root_, ec);
    logEvent(ec ? "error" : "info", ec ? "service.recovery_offer.fail" : "service.recovery_offer.success",
             {{"has_recovery", boolText(recovery_offer_.found)},
              {"offer_session_id", recovery_offer_.sessionId},
              {"latest_recovery_root", recovery_offer_.latestRecoveryRoot},
              {"error", ec.message()},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return recovery_offer_;
}

bool ProjectService::openRecoveredStateSteps(const std::string& sessionId, std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.open_recovered_state.start",
             {{"session_id", sessionId}, {"current_session_id", session_id_}});
    const auto fail = [&](const char* reason, std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> fields{{"session_id", sessionId}, {"reason", reason}};
        for (auto& field : extra) {
            fields.push_back(std::move(field));
        }
        fields.emplace_back("error", ec.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEvent("error", "service.open_recovered_state.fail", std::move(fields));
        return false;
    };
    if (!recovery_store_root_) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return fail("recovery_store_missing");
    }
    ec.clear();
    const auto state = store::loadRecoveryState(*recovery_store_root_, sessionId, ec);
    if (!state) {
        return fail("load_recovery_state");
    }
    auto recovered = store::loadRecoveryRoot(*recovery_store_root_, state->latestRecoveryRoot, ec);
    if (!recovered) {
        return fail("load_recovery_root", {{"latest_recovery_root", state->latestRecoveryRoot}});
    }
    std::size_t temporary = 0;
    for (const auto& asset : recovered->assets) {
        if (asset.location == domain::AssetLocationKind::TempWorkingSession) {
            ++temporary;
        }
    }
    if (temporary > 0) {
        ec = std::make_error_code(std::errc::state_not_recoverable);
        return fail("temporary_payload_requires_working_session_recovery",
                    {{"temporary_asset_count", std::to_string(temporary)}});
    }
    // A recovery root of another project must never become this one's state.
    if (!(recovered->projectUuid == root_.projectUuid)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return fail("project_uuid_mismatch", {{"latest_recovery_root", state->latestRecoveryRoot}});
    }
    // The recovered root becomes current only once its state is accepted, so
    // a refused transition leaves the session as it was.
    if (!store::acceptRecoveryState(*recovery_store_root_, sessionId, ec)) {
        return fail("accept_recovery");
    }
    root_ = std::move(*recovered);
    if (working_session_) {
        working_session_->workingRoot = root_;
    }
    has_recovery_session_ = true;
    recovered_session_id_ = sessionId;
    dirty_ = true;
    recovery_offer_ = store::RecoveryOffer{};
    logEvent("info", "service.open_recovered_state.success",
             {{"session_id", sessionId},
              {"latest_recovery_root", state->latestRecoveryRoot},
              {"generation", std::to_string(root_.generation)},
              {"asset_count", std::to_string(root_.assets.size())},
              {"dirty", "true"},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    ec.clear();
    return true;
}

bool ProjectService::openSavedStateSteps(std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.open_saved_state.start",
             {{"session_id", session_id_},
              {"current_generation", std::to_string(root_.generation)},
              {"offer_session_id", recovery_offer_.sessionId}});
    const auto fail = [&](const char* reason) {
        logEvent("error", "service.open_saved_state.fail",
                 {{"reason", reason}, {"error", ec.message()}, {"elapsed_seconds", formatElapsedSeconds(start)}});
        return false;
    };
    if (!root_store_) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return fail("root_store_missing");
    }
    ec.clear();
    auto latest = store::loadLatestSavedRoot(*root_store_, ec);
    if (!latest) {
        if (!ec) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        return fail("load_latest_root");
    }
    root_ = std::move(*latest);
    if (working_session_) {
        working_session_->workingRoot = root_;
    }
    const std::string offeredSession = recovery_offer_.found ? recovery_offer_.sessionId : std::string();
    if (!offeredSession.empty() && recovery_store_root_) {
        // Best effort: the saved state is already installed.
        store::discardRecoveryStateFile(*recovery_store_root_, offeredSession, ec);
    }
    has_recovery_session_ = false;
    recovery_offer_ = store::RecoveryOffer{};
    dirty_ = false;
    logEvent("info", "service.open_saved_state.success",
             {{"generation", std::to_string(root_.generation)},
              {"discarded_offer_session_id", offeredSession},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return true;
}

bool ProjectService::discardRecoveryStateSteps(const std::string& sessionId, std::error_code& ec)
{
    const auto start = std::chrono::steady_clock::now();
    logEvent("info", "service.discard_recovery_state.start", {{"session_id", sessionId}});
    const auto fail = [&](const char* reason) {
        logEvent("error", "service.discard_recovery_state.fail",
                 {{"session_id", sessionId},
                  {"reason", reason},
                  {"error", ec.message()},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
        return false;
    };
    if (!recovery_store_root_) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return fail("recovery_store_missing");
    }
    ec.clear();
    if (!store::discardRecoveryStateFile(*recovery_store_root_, sessionId, ec)) {
        return fail("discard_recovery");
    }
    has_recovery_session_ = false;
    logEvent("info", "service.discard_recovery_state.success",
             {{"session_id", sessionId}, {"elapsed_seconds", formatElapsedSeconds(start)}});
    return true;
}

} // namespace kestrivan::service
