#pragma once

#include "project/project_fs/file_io_failure.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace kestrivan::fs {

// Receipt of a durable write. `path` is the target as passed; it is empty
// only when nothing was published.
struct DurableWriteResult {
    std::filesystem::path path;
};

// The temporary file that stands beside a target while it is written: the
// target's stem, "_tmp", its extension and ".tmp", in the target's folder.
std::filesystem::path temporaryPathFor(const std::filesystem::path& target);

// Writes `size` bytes to a fresh temporary file beside `target` (creating
// the target's folder when missing), fsyncs it, renames it over the target
// and fsyncs the folder, so the target always holds either its old content
// or the complete new bytes. A failed attempt removes its temporary file.
//
// On a failure the policy's handler, when set and asked fewer than
// `maxRetries` times so far, decides: false tries the whole write again,
// true gives up. Giving up throws std::system_error whose text starts with
// the failed stage ("open_durable_asset", "write_or_sync_durable_asset" or
// "publish_durable_asset") and names the operation and the target.
DurableWriteResult writeDurable(const std::filesystem::path& target, const void* data, std::size_t size,
                                const FileIoRetryPolicy& policy = {});

// Fault injection for tests. While set, the injector is called before each
// system step of writeDurable with the step ("open", "write", "fsync",
// "rename", "fsync_dir") and the target; a non-zero result makes that step
// fail with the returned error number without running it. Pass an empty
// function to remove it.
using DurableWriteFaultInjector = std::function<int(std::string_view step, const std::filesystem::path& target)>;
void setDurableWriteFaultInjector(DurableWriteFaultInjector injector);

} // namespace kestrivan::fs
