#pragma once

#include "project/project_fs/durable_file_primitives.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/file_io_failure.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrivan::fs {

// Receipt of a durable write; a success exactly when `path` is not empty.
struct DurableWriteResult {
    std::filesystem::path path; // the target as passed; empty on failure
    std::uint64_t sizeBytes = 0;
    std::string sha256;         // 64 lower-case hex digits; empty on failure
    FileOpError error;          // empty on success; else what ended the write
};

namespace AtomicFileOps {

// What a finished durable write hands to the task's asset write journal.
struct WrittenFile {
    std::filesystem::path path; // the target as passed
    std::uint64_t sizeBytes = 0;
    std::string sha256;
    std::filesystem::file_time_type lastWriteTime{}; // read right after the rename
};

} // namespace AtomicFileOps

// Writes `size` bytes to the temporary file beside `target` (creating the
// folders when missing), fsyncs it, checks its size, closes it, renames it
// over the target and fsyncs the folder, so that the target holds either its
// old content or the complete new bytes at every instant.
//
// Failures are returned (empty `path`, `error` and the thread's record set):
// "create_dirs_failed" / "open_tmp_failed", "write_or_fsync_failed" (the
// temporary file is removed) or "rename_failed" (the temporary file stays; a
// retry rewrites it). With a callback in `policy`, each failure is first put
// to it as "write_durable" or "write_durable_move". A full disk at the point
// of giving up throws the "insufficient_disk_space" project I/O failure
// naming the stage ("open_durable_asset", "write_or_sync_durable_asset" or
// "publish_durable_asset").
//
// While the thread runs a task under an AssetWriteJournal whose roots hold
// the target, the journal may refuse the write (it throws) and receives a
// receipt of it.
//
// `anchor` is the project folder the target lies in, or empty when it lies
// in none: with one, the folders below it are created, opened and renamed
// into without following a symbolic link, and a target that would leave it
// fails with "path_escape" (at the stage where it was met).
DurableWriteResult writeDurable(const std::filesystem::path& target, const void* data, std::size_t size,
                                const FileIoRetryPolicy& policy = {}, const std::filesystem::path& anchor = {});

} // namespace kestrivan::fs
