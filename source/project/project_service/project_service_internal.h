#pragma once

// Helpers shared by the source files of the project service.

#include "project/project_domain/root_manifest.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_store/recovery_state.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kestrivan::service {

// The root a closed service holds: format version 7, generation 0, nothing
// referenced.
inline domain::RootManifest closedProjectRoot()
{
    domain::RootManifest root;
    root.formatVersion = 7;
    root.generation = 0;
    return root;
}

// Removes a temporary session folder only when it lies inside `containment`
// and its own "session.xml" records the discard of exactly that session of
// that project. The result's name: "deleted", "not_found", one of the
// "rejected_..." names or "delete_failed" (with `removeError`).
std::string removeDiscardedTempSessionFolder(const std::filesystem::path& target,
                                             const std::filesystem::path& containment, const std::string& sessionId,
                                             const std::string& projectUuid, std::error_code& removeError);

// N of a working root file named "working_root_N.xml" (any number of
// digits); 0 for any other name. Throws std::out_of_range beyond 64 bits.
std::uint64_t workingRootSequence(const std::filesystem::path& path);

// The durable writes of steps whose failures are logged, not returned (the
// working session's documents, the recovery state after a commit): a full
// disk comes back as a failed result (a failed write with the error ENOSPC)
// instead of the exception the durable layer throws.
fs::DurableWriteResult writeDurableReportingFailure(const std::filesystem::path& target, const void* data,
                                                   std::size_t size, const fs::FileIoRetryPolicy& policy);
bool writeRecoveryStateReportingFailure(const std::filesystem::path& filesDir,
                                        const store::RecoverySessionState& state, std::error_code& ec);

// store::createProjectFiles for the service's create and save-as: when a full
// disk stops it part-way (it throws the project I/O failure), what it had
// made of the new project is removed again before the failure goes on, so a
// later attempt does not meet a half-made files folder. It only writes after
// finding neither the shortcut nor the files folder, so all of that is its
// own.
std::optional<domain::Uuid> createProjectFilesOrNothing(const std::filesystem::path& kvxPath,
                                                        const std::string& projectName, std::error_code& ec);

} // namespace kestrivan::service
