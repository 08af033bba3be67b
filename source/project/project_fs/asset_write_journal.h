#pragma once

// Per-task record of the asset files a task writes before it publishes the
// root document that refers to them.
//
// While a journal is active on a thread, durable writes of that thread into
// the task's asset folders are checked (an existing file may only be
// rewritten with identical bytes; a temporary path may not belong to someone
// else), every file the task creates is remembered and every finished write
// leaves a receipt. A journal destroyed before markPublished removes the
// files its task created, newest first; a file below a root as given is
// removed beneath the folder holding that root, never through a symbolic
// link below it (project_folder_confinement.h).

#include "project/project_fs/atomic_file_ops.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace kestrivan::fs {

class AssetWriteJournal;

// What a task published, shared between the interface that created it and
// the one journal that adopts it.
class AssetPublicationReceipt {
public:
    struct PublishedDocument {
        std::filesystem::path path; // absolute, lexically normal
        std::string sha256;         // of the document's bytes
    };

    bool isClaimed() const noexcept { return claimed_.test(); }
    bool isPublished() const noexcept { return published_; }
    const std::vector<std::filesystem::path>& createdPaths() const noexcept { return createdPaths_; }
    const std::vector<PublishedDocument>& documents() const noexcept { return documents_; }

private:
    friend class AssetWriteJournal;

    std::atomic_flag claimed_;
    bool published_ = false;
    std::vector<std::filesystem::path> createdPaths_;
    std::vector<PublishedDocument> documents_;
};

class AssetWriteJournal {
public:
    using CleanupFailure = std::function<void(const std::filesystem::path&, std::error_code)>;
    using CleanupSummary = std::function<void(std::uint64_t removed, std::uint64_t failed, double seconds)>;

    // Becomes the calling thread's active journal. A second journal on the
    // thread, no roots, an empty root or a receipt already claimed fail a
    // runtime check.
    explicit AssetWriteJournal(std::vector<std::filesystem::path> assetRoots, CleanupFailure onCleanupFailure = {},
                               CleanupSummary onCleanupSummary = {},
                               std::shared_ptr<AssetPublicationReceipt> publication = {});
    ~AssetWriteJournal();
    AssetWriteJournal(const AssetWriteJournal&) = delete;
    AssetWriteJournal& operator=(const AssetWriteJournal&) = delete;

    // Whether `path` lies strictly inside one of the task roots.
    bool contains(const std::filesystem::path& path) const;

    // False without an active unpublished journal on this thread, else
    // contains() of that journal.
    static bool activeJournalContains(const std::filesystem::path& path);

    // Called by the durable write before it writes `size` bytes to
    // `temporaryPath` and renames that onto `finalPath`. Throws when the
    // final file exists with other bytes or the temporary path exists and was
    // not created by this task.
    static void beforeWrite(const std::filesystem::path& finalPath, const std::filesystem::path& temporaryPath,
                            const void* data, std::size_t size);

    // Called before a task writes a new asset directly at its final path;
    // throws when the path already exists.
    static void registerNewTaskAsset(const std::filesystem::path& path);

    // Keeps `file` as the receipt of its path.
    static void recordFinalWrite(AtomicFileOps::WrittenFile file);

    // Checks a final write against its receipt before a document names it.
    // An empty `expectedSha256` or a zero `expectedSize` skips that
    // comparison; `completeRecheck` re-hashes the file even when its time is
    // unchanged. On failure `reason` (when given) receives the reason code.
    bool verifyFinalWrite(const std::filesystem::path& path, const std::string& expectedSha256,
                          std::uint64_t expectedSize, bool completeRecheck, std::string* reason = nullptr) const;

    // Announces a root document about to be written durably (requires this
    // journal to be active and unpublished); recordPublication does the same
    // without that requirement.
    void preparePublication(const std::filesystem::path& path, const void* data, std::size_t size);
    void recordPublication(const std::filesystem::path& path, const void* data, std::size_t size);

    // The recovery root naming the task's assets is on disk: keep them.
    void markPublished();

    std::uint64_t createdPathCount() const noexcept { return createdPaths_.size(); }

    // Whether this is the calling thread's active journal and has not been
    // published yet: only such a journal may still vouch for a task's files.
    bool isActiveAndUnpublished() const noexcept { return isActiveOnCurrentThread(); }
    // The journal active on the calling thread, published or not; null when
    // none is. A thread holds one at a time, so an operation that would open
    // its own works inside this one instead.
    static AssetWriteJournal* activeOnCurrentThread() noexcept { return active_; }

private:
    struct PathHash {
        std::size_t operator()(const std::filesystem::path& path) const noexcept
        {
            return std::filesystem::hash_value(path);
        }
    };

    static AssetWriteJournal* activeUnpublished();
    bool isActiveOnCurrentThread() const noexcept;
    bool containsKey(const std::filesystem::path& canonicalKey) const;
    void trackCreatedPath(const std::filesystem::path& path);
    bool isTracked(const std::filesystem::path& path) const;
    // The folder holding the given root that contains a created path; empty
    // when none does.
    std::filesystem::path removalAnchor(const std::filesystem::path& createdPath) const;

    std::vector<std::filesystem::path> roots_;
    std::vector<std::filesystem::path> givenRoots_; // absolute, lexically normal
    std::vector<std::filesystem::path> createdPaths_;
    std::unordered_set<std::filesystem::path, PathHash> createdIndex_;
    std::map<std::filesystem::path, AtomicFileOps::WrittenFile> receipts_;
    CleanupFailure onCleanupFailure_;
    CleanupSummary onCleanupSummary_;
    bool published_ = false;
    std::shared_ptr<AssetPublicationReceipt> publication_;

    static thread_local AssetWriteJournal* active_;
};

} // namespace kestrivan::fs
