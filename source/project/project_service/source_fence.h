#pragma once

// The source fence of work that reads the project outside the service's own
// operations: a snapshot pinned when the work starts, compared with a fresh
// one before anything is published, so that any committed change of the
// project in between stops the work.

#include <system_error>

namespace kestrivan::fs {
class AssetWriteJournal;
}

namespace kestrivan::service {

class ProjectService;
struct ProjectReadSnapshot;
struct PreparedMatchingInputs;

// Same session, same files folder, same working-session folder (or none in
// both), and byte-identical root document texts.
bool sourceFenceMatches(const ProjectReadSnapshot& pinned, const ProjectReadSnapshot& current);

// The fence of `staged` against the open project, then every borrowed file
// (size and SHA-256) and every file the staging wrote (a final write of
// `journal`, which must be the calling thread's active, unpublished
// journal). Generic 11 when the project or the journal is not in the state
// the work started from, 74 when a file is not intact. Logs nothing.
bool verifyStagedClosure(ProjectService& service, const PreparedMatchingInputs& staged,
                         fs::AssetWriteJournal* journal, std::error_code& ec);

} // namespace kestrivan::service
