#include "project/project_fs/atomic_file_ops.h"

#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/sha256.h"

#include <cerrno>
#include <system_error>

namespace kestrivan::fs {
namespace {

// The steps below never ask by themselves: writeDurable puts every failure
// to the caller's policy once, under its own operation names.
const FileIoRetryPolicy& innerPolicy()
{
    static const FileIoRetryPolicy policy{{}, 3};
    return policy;
}

DurableWriteResult giveUp(const FileOpError& failure, const char* stage, const std::filesystem::path& workingFolder,
                          const std::filesystem::path& target)
{
    *lastFileOpError() = failure;
    escalateIfNoSpace(failure, stage, workingFolder, target);
    DurableWriteResult result;
    result.error = failure;
    return result;
}

} // namespace

DurableWriteResult writeDurable(const std::filesystem::path& target, const void* data, std::size_t size,
                                const FileIoRetryPolicy& policy, const std::filesystem::path& anchor)
{
    const detail::DurableWriteFaultTarget faultTarget(target);
    const std::filesystem::path folder = target.parent_path();
    const std::filesystem::path temporary = temporaryPathFor(target);
    std::int32_t attempts = 0;
    for (;;) {
        *lastFileOpError() = FileOpError();
        AssetWriteJournal::beforeWrite(target, temporary, data, size);

        std::unique_ptr<DurableFileWriter> writer = DurableFileWriter::open(temporary, innerPolicy(), anchor);
        if (!writer) {
            const FileOpError failure = *lastFileOpError();
            if (retryAfterFailure(policy, attempts, FileIoFailure::fromRecord(failure, target, "write_durable"))) {
                continue;
            }
            return giveUp(failure, "open_durable_asset", folder, temporary);
        }

        // A write error is sticky and fails the finish, so only the finish
        // is examined.
        writer->write(data, size);
        if (!writer->finishAndFsync()) {
            const int error = errno;
            writer->discard();
            const FileOpError failure("write_or_fsync_failed", temporary, error != 0 ? error : EIO);
            *lastFileOpError() = failure;
            if (retryAfterFailure(policy, attempts,
                                  FileIoFailure::fromRecord(failure, target, "write_durable", size, size))) {
                std::error_code ignored;
                removeBeneath(anchor, temporary, false, ignored);
                continue;
            }
            return giveUp(failure, "write_or_sync_durable_asset", folder, temporary);
        }
        writer.reset();

        DurableWriteResult result;
        result.path = target;
        result.sizeBytes = size;
        result.sha256 = Sha256::hash(data, size);

        MoveResult moved = renameOrMoveDurably(temporary, target, innerPolicy(), anchor);
        if (!moved.ok) {
            *lastFileOpError() = moved.error;
            if (retryAfterFailure(policy, attempts,
                                  FileIoFailure::fromRecord(moved.error, target, "write_durable_move"))) {
                continue; // the next attempt truncates and rewrites the temporary file
            }
            return giveUp(moved.error, "publish_durable_asset", folder, target);
        }

        if (AssetWriteJournal::activeJournalContains(target)) {
            AtomicFileOps::WrittenFile written;
            written.path = target;
            written.sizeBytes = size;
            written.sha256 = result.sha256;
            written.lastWriteTime = std::filesystem::last_write_time(target);
            AssetWriteJournal::recordFinalWrite(std::move(written));
        }
        return result;
    }
}

} // namespace kestrivan::fs
