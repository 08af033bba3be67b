#include "project/project_store/recovery_state.h"

#include <string>
#include <vector>

#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_store/recovery_roots.h"
#include "project/project_store/saved_roots.h"

namespace kestrivan::store {
namespace {

enum class Transition { Accept, Promote, Discard };

std::string_view transitionName(Transition transition)
{
    switch (transition) {
    case Transition::Accept:
        return "accept";
    case Transition::Promote:
        return "promote";
    case Transition::Discard:
        return "discard";
    }
    return "unknown";
}

std::string statusText(RecoverySessionStatus status)
{
    return std::string(recoverySessionStatusText(status));
}

bool sourceStateAllowed(Transition transition, RecoverySessionStatus source)
{
    switch (transition) {
    case Transition::Accept:
        return source == RecoverySessionStatus::Unresolved;
    case Transition::Promote:
        return source == RecoverySessionStatus::Unresolved || source == RecoverySessionStatus::Accepted;
    case Transition::Discard:
        return true;
    }
    return false;
}

RecoverySessionStatus targetState(Transition transition)
{
    switch (transition) {
    case Transition::Accept:
        return RecoverySessionStatus::Accepted;
    case Transition::Promote:
        return RecoverySessionStatus::Promoted;
    case Transition::Discard:
        break;
    }
    return RecoverySessionStatus::Discarded;
}

bool runTransition(const std::filesystem::path& filesDir, std::string_view sessionId, std::error_code& ec,
                   Transition transition)
{
    const std::string session(sessionId);
    const std::string name(transitionName(transition));
    logProjectEvent(filesDir, "info", "recovery.state.transition.start",
                    {{"session_id", session}, {"transition", name}});

    if (!format::isValidSessionId(sessionId)) {
        // Not even a discard can be a no-op here: the caller named no session.
        ec = std::make_error_code(std::errc::invalid_argument);
        logProjectEvent(filesDir, "error", "recovery.state.transition.fail",
                        {{"session_id", session},
                         {"transition", name},
                         {"reason", "invalid_session_id"},
                         {"error", ec.message()}});
        return false;
    }

    std::error_code loadError;
    std::optional<RecoverySessionState> state = loadRecoveryState(filesDir, sessionId, loadError);
    if (!state) {
        if (transition == Transition::Discard) {
            logProjectEvent(filesDir, "info", "recovery.state.transition.noop",
                            {{"session_id", session},
                             {"transition", name},
                             {"reason", "state_missing"},
                             {"error", loadError.message()}});
            return true;
        }
        ec = loadError;
        logProjectEvent(filesDir, "error", "recovery.state.transition.fail",
                        {{"session_id", session},
                         {"transition", name},
                         {"reason", "load_state"},
                         {"error", ec.message()}});
        return false;
    }

    const RecoverySessionStatus source = state->state;
    if (!sourceStateAllowed(transition, source)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        logProjectEvent(filesDir, "error", "recovery.state.transition.fail",
                        {{"session_id", session},
                         {"transition", name},
                         {"reason", "invalid_source_state"},
                         {"source_state", statusText(source)},
                         {"error", ec.message()}});
        return false;
    }

    const RecoverySessionStatus target = targetState(transition);
    state->state = target;
    const bool written = writeRecoveryState(filesDir, *state, ec);

    std::vector<EventField> fields{{"session_id", session}, {"transition", name}};
    if (transition != Transition::Accept) {
        fields.push_back({"source_state", statusText(source)});
    }
    fields.push_back({"target_state", statusText(target)});
    fields.push_back({"error", ec.message()});
    logProjectEvent(filesDir, written ? "info" : "error",
                    written ? "recovery.state.transition.success" : "recovery.state.transition.fail", fields);
    return written;
}

} // namespace

std::string_view recoverySessionStatusText(RecoverySessionStatus status)
{
    return format::recoveryResolutionText(status);
}

std::filesystem::path recoveryStatePath(const std::filesystem::path& filesDir, std::string_view sessionId)
{
    if (!format::isValidSessionId(sessionId)) {
        return {};
    }
    std::string name = "recovery_session_";
    name += sessionId;
    name += "_state.xml";
    return recoveryDirFor(filesDir) / name;
}

bool writeRecoveryState(const std::filesystem::path& filesDir, const RecoverySessionState& state,
                        std::error_code& ec)
{
    logProjectEvent(filesDir, "info", "recovery.state.write.start",
                    {{"session_id", state.sessionId},
                     {"state", statusText(state.state)},
                     {"latest_recovery_root", state.latestRecoveryRoot},
                     {"base_saved_root", state.baseSavedRoot},
                     {"base_saved_generation", std::to_string(state.baseSavedGeneration)}});

    if (!format::isValidSessionId(state.sessionId)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        logProjectEvent(filesDir, "error", "recovery.state.write.fail",
                        {{"session_id", state.sessionId}, {"reason", "invalid_session_id"}, {"error", ec.message()}});
        return false;
    }

    const std::filesystem::path dir = recoveryDirFor(filesDir);
    ec.clear();
    fs::ensureDirectoriesBeneath(filesDir, dir, ec);
    if (ec) {
        logProjectEvent(filesDir, "error", "recovery.state.write.fail",
                        {{"session_id", state.sessionId},
                         {"reason", "create_recovery_dir"},
                         {"recovery_dir", formatEventPathField(dir)},
                         {"error", ec.message()}});
        return false;
    }

    const std::filesystem::path path = recoveryStatePath(filesDir, state.sessionId);
    const std::string pathField = formatEventPathField(path);
    const std::string text = format::writeRecoverySessionStateXml(state);
    const fs::FileIoRetryPolicy policy{{}, 3};
    const fs::DurableWriteResult result = fs::writeDurable(path, text.data(), text.size(), policy, filesDir);
    if (result.path.empty()) {
        ec = std::make_error_code(std::errc::io_error);
        logProjectEvent(filesDir, "error", "recovery.state.write.fail",
                        {{"session_id", state.sessionId},
                         {"reason", "write_durable"},
                         {"path", pathField},
                         {"stage", durableWriteStage(result.error)},
                         {"system_error", std::to_string(result.error.value)},
                         {"error_msg", result.error.message},
                         {"error", ec.message()}});
        return false;
    }
    logProjectEvent(filesDir, "info", "recovery.state.write.success",
                    {{"session_id", state.sessionId},
                     {"state", statusText(state.state)},
                     {"path", pathField},
                     {"size_bytes", std::to_string(result.sizeBytes)},
                     {"sha256", result.sha256}});
    return true;
}

std::optional<RecoverySessionState> loadRecoveryState(const std::filesystem::path& filesDir,
                                                      std::string_view sessionId, std::error_code& ec)
{
    const std::string session(sessionId);
    const std::filesystem::path path = recoveryStatePath(filesDir, sessionId);
    const std::string pathField = formatEventPathField(path);
    logProjectEvent(filesDir, "info", "recovery.state.load.start", {{"session_id", session}, {"path", pathField}});

    if (path.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        logProjectEvent(filesDir, "error", "recovery.state.load.fail",
                        {{"session_id", session},
                         {"reason", "invalid_session_id"},
                         {"path", pathField},
                         {"error", ec.message()}});
        return std::nullopt;
    }

    bool opened = false;
    const std::optional<std::string> text = detail::readRecoveryFileText(path, opened);
    if (!opened) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        logProjectEvent(filesDir, "warn", "recovery.state.load.fail",
                        {{"session_id", session},
                         {"reason", "open_failed"},
                         {"path", pathField},
                         {"error", ec.message()}});
        return std::nullopt;
    }
    std::optional<RecoverySessionState> state;
    if (text) {
        state = format::readRecoverySessionStateXml(*text);
    }
    if (!state) {
        ec = std::make_error_code(std::errc::invalid_argument);
        logProjectEvent(filesDir, "error", "recovery.state.load.fail",
                        {{"session_id", session},
                         {"reason", "parse_failed"},
                         {"path", pathField},
                         {"error", ec.message()}});
        return std::nullopt;
    }
    logProjectEvent(filesDir, "info", "recovery.state.load.success",
                    {{"session_id", session},
                     {"state", statusText(state->state)},
                     {"path", pathField},
                     {"latest_recovery_root", state->latestRecoveryRoot},
                     {"base_saved_generation", std::to_string(state->baseSavedGeneration)}});
    return state;
}

bool acceptRecoveryState(const std::filesystem::path& filesDir, std::string_view sessionId, std::error_code& ec)
{
    return runTransition(filesDir, sessionId, ec, Transition::Accept);
}

bool promoteRecoveryState(const std::filesystem::path& filesDir, std::string_view sessionId, std::error_code& ec)
{
    return runTransition(filesDir, sessionId, ec, Transition::Promote);
}

bool discardRecoveryStateFile(const std::filesystem::path& filesDir, std::string_view sessionId,
                              std::error_code& ec)
{
    return runTransition(filesDir, sessionId, ec, Transition::Discard);
}

} // namespace kestrivan::store
