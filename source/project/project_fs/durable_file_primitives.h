#pragma once

// Building blocks of every durable project file: the temporary name beside a
// target, parent folder creation, a writer that hashes what it writes and
// proves it reached the disk, file and folder syncs, a removal that syncs
// its folder and a rename into place that syncs the destination folder.
//
// None of them throws for an ordinary file-system failure: they return a
// flag or a result and describe the failure in lastFileOpError().
//
// Those that create, write, rename or remove take an optional anchor: the
// project folder the path lies in. With one, every component below the
// anchor must be a real folder, never a symbolic link, and a path that would
// leave it is refused with the failure "path_escape" (see
// project_folder_confinement.h). Without one the path is used as given.

#include "project/project_fs/file_io_failure.h"
#include "project/project_fs/sha256.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrivan::fs {

// The temporary file that stands beside a target while it is written: the
// target's stem, "_tmp", its extension and ".tmp", in the target's folder
// (pack_v1.dat -> pack_v1_tmp.dat.tmp, notes -> notes_tmp.tmp).
std::filesystem::path temporaryPathFor(const std::filesystem::path& target);

// Creates every missing folder above `path`; true when there is none to
// create. Failure: "create_dirs_failed" naming the parent folder, or
// "path_escape" when the folder would lie outside the anchor.
bool createParentDirectories(const std::filesystem::path& path, const std::filesystem::path& anchor = {});

// One output file written through a raw descriptor, hashed as it is written.
// Calling order: open, any number of write, then exactly one of
// finishAndFsync or discard.
class DurableFileWriter {
public:
    // Creates the parent folders, then opens the file write-only, created
    // with permissions 0600 or truncated, never through a symbolic link.
    // Returns null with errno set on failure ("create_dirs_failed" or
    // "open_tmp_failed" in the thread's record, or "path_escape"). A full
    // disk while creating the folders, when no retry is asked, throws
    // "insufficient_disk_space" with the stage "create_parent_dirs".
    static std::unique_ptr<DurableFileWriter> open(const std::filesystem::path& path,
                                                   const FileIoRetryPolicy& policy = {},
                                                   const std::filesystem::path& anchor = {});

    ~DurableFileWriter();
    DurableFileWriter(const DurableFileWriter&) = delete;
    DurableFileWriter& operator=(const DurableFileWriter&) = delete;

    // Writes all bytes; returns 0 or the error number. The first error is
    // sticky: later writes return it without writing.
    std::int32_t write(const void* data, std::size_t size);

    // fsyncs, checks that the file on disk is as long as the bytes written
    // (EIO otherwise) and closes. On failure returns false with errno set;
    // the file stays on disk.
    bool finishAndFsync();

    // Closes the file and removes it.
    void discard();

    std::uint64_t bytesWritten() const noexcept { return bytesWritten_; }
    // The digest of the bytes written, after a successful finish; else empty.
    const std::string& sha256() const noexcept { return sha256_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    DurableFileWriter(int fd, std::filesystem::path path, std::filesystem::path anchor);
    void closeDescriptor() noexcept;

    int fd_ = -1;
    std::filesystem::path path_;
    std::filesystem::path anchor_; // discard removes beneath it
    std::uint64_t bytesWritten_ = 0;
    Sha256 hasher_;
    std::string sha256_;
    bool finished_ = false;
    std::int32_t writeError_ = 0;
};

// fsyncs a file ("open_for_fsync_failed", "fsync_failed"). The file is
// opened without blocking, so a FIFO planted under its name cannot stall the
// caller.
bool fsyncFile(const std::filesystem::path& path);

// fsyncs the folder holding `path` ("open_dir_for_fsync_failed",
// "fsync_dir_failed"; a path without a parent fails with the message
// "empty parent directory").
bool fsyncParentDirectory(const std::filesystem::path& path);

// Removes a file and syncs its folder; false with "remove_failed" (or
// "path_escape") when nothing was removed.
bool removeFileDurably(const std::filesystem::path& path, const std::filesystem::path& anchor = {});

struct MoveResult {
    bool ok = false;
    FileOpError error; // empty when ok
};

// Renames `source` over `destination` (creating the destination's folders),
// then syncs the destination's folder. A committed rename is never undone:
// a failed folder sync is only reported on standard error. With an anchor
// both paths must lie below it.
MoveResult renameOrMoveDurably(const std::filesystem::path& source, const std::filesystem::path& destination,
                               const FileIoRetryPolicy& policy = {}, const std::filesystem::path& anchor = {});

} // namespace kestrivan::fs
