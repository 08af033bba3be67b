#pragma once

// Saved root generations: one root document per save in "roots/saved",
// named "root_%016lu.xml" after its generation, each one higher than the
// newest before it. Files are only ever added: nothing here rewrites,
// replaces or deletes a saved root, so a failed or interrupted save cannot
// damage the last good state, and a load picks the newest intact one.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "project/project_domain/root_manifest.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_store/project_folder.h"

namespace kestrivan::store {

// The highest generation a saved root name can carry (16 decimal digits): a
// longer name would not be listed, so it is never written.
inline constexpr std::uint64_t kMaxSavedRootGeneration = 9'999'999'999'999'999ULL;

// The largest saved root document that is written or read: a root lists
// assets, not images, so real ones stay far below this.
inline constexpr std::uint64_t kMaxSavedRootBytes = 64ULL * 1024 * 1024;

// savedRootsDir / "root_<generation, 16 digits>.xml".
std::filesystem::path savedRootPath(const ProjectRootStore& store, std::uint64_t generation);

// The generations present (regular files, links to them included, named
// exactly "root_" + 16 digits + ".xml"), newest first. A missing folder gives
// an empty list with `ec` cleared; on an error the list may be partial and
// unsorted with `ec` set.
std::vector<std::uint64_t> listSavedRootGenerations(const ProjectRootStore& store, std::error_code& ec);

// The generations named by every entry of the folder, whatever its type
// (a FIFO or a folder under a saved root's name included), newest first. A
// missing folder gives an empty list with `ec` cleared.
std::vector<std::uint64_t> listSavedRootEntryGenerations(const ProjectRootStore& store, std::error_code& ec);

// Writes `root` as the next generation and returns that number: one above
// every entry named like a saved root (listSavedRootEntryGenerations), or 1.
// The root's own `generation` is ignored and the caller's record is not
// changed. 0 with `ec` set when nothing was written: invalid_argument when a
// validator rejects the root (nothing touched on disk), value_too_large when
// the next number would pass kMaxSavedRootGeneration
// ("generation_limit_reached"), file_too_large for a document above
// kMaxSavedRootBytes, file_exists when the target name is taken
// ("append_only_collision"), io_error when the durable write fails, or the
// error of creating or listing the folder.
std::uint64_t writeSavedRoot(const ProjectRootStore& store, const domain::RootManifest& root, std::error_code& ec,
                             const fs::FileIoRetryPolicy& policy = {});

// The newest saved root that opens, parses and carries its own generation.
// Nothing when there is none; `ec` is set only when the listing failed.
// Reading never waits on a FIFO and refuses a file above kMaxSavedRootBytes.
std::optional<domain::RootManifest> loadLatestSavedRoot(const ProjectRootStore& store, std::error_code& ec);

// A saved root name above the generation a load returned.
struct SkippedSavedRoot {
    std::uint64_t generation = 0;
    // "not_regular_file", "open_failed", "read_failed", "too_large",
    // "parse_failed" or "generation_mismatch"
    std::string reason;
};

// loadLatestSavedRoot that also hands back, newest first, every entry named
// like a saved root above the one returned (all of them when nothing loads):
// the newer states the caller is not getting.
std::optional<domain::RootManifest> loadLatestSavedRoot(const ProjectRootStore& store, std::error_code& ec,
                                                        std::vector<SkippedSavedRoot>& skipped);

// The generation loadLatestSavedRoot returns for the files folder, or 0.
std::uint64_t newestSavedGeneration(const std::filesystem::path& filesDir, std::error_code& ec);

// The durable write for files that must never replace an existing file: the
// temporary file is written and synced like fs::writeDurable, then moved
// onto `target` only if no entry of that name exists (renameat2 with
// RENAME_NOREPLACE), and the folder is synced. When the name is taken the
// result fails with a "rename_failed" record of value EEXIST, is not retried,
// and the temporary file is removed. Other failures, retries and the
// full-disk escalation are those of fs::writeDurable, and so is `anchor`,
// the project folder the target lies in (or empty).
fs::DurableWriteResult writeDurableNoReplace(const std::filesystem::path& target, const void* data,
                                             std::size_t size, const fs::FileIoRetryPolicy& policy = {},
                                             const std::filesystem::path& anchor = {});

// The stage of a durable write at which `failure` (the `error` of a failed
// DurableWriteResult) happened: "open_durable_asset",
// "write_or_sync_durable_asset" or "publish_durable_asset".
std::string durableWriteStage(const fs::FileOpError& failure);

// Whether a failed DurableWriteResult failed because its target name was
// already taken (writeDurableNoReplace).
bool isNoReplaceCollision(const fs::FileOpError& failure);

} // namespace kestrivan::store
