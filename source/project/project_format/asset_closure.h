#pragma once

// The asset closure of a project root: every file the root depends on,
// directly through its asset references and indirectly through the files
// its descriptor documents name, each with the size and SHA-256 it must
// have. Problems are collected as issue records, never thrown; callers
// refuse to publish a root whose closure has any issue.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_format/asset_location.h"

namespace kestrivan::store {

struct AssetClosureEntry {
    std::string ownerId;    // the root asset reference that brought the file in
    std::string ownerKind;  // its kind
    std::string role;       // "root" for the reference itself, else the file's role in its descriptor
    domain::AssetLocationKind location = domain::AssetLocationKind::ProjectFiles;
    std::filesystem::path path;  // relative, lexically normal
    std::uint64_t expectedSize = 0;  // 0: size not compared
    std::string expectedSha256;      // empty: digest not compared
    bool isRoot = false;

    bool operator==(const AssetClosureEntry&) const = default;
};

struct AssetClosureIssue {
    std::string reason;  // lower snake case code
    std::string ownerId;
    std::string ownerKind;
    std::string role;
    std::filesystem::path path;
    std::string message;

    bool operator==(const AssetClosureIssue&) const = default;
};

struct AssetClosure {
    std::vector<AssetClosureEntry> entries;
    std::vector<AssetClosureIssue> issues;
};

struct AssetClosureOptions {
    bool includeTempSessionAssets = false;  // take working-session references into the closure
    bool verifyFiles = false;               // size and digest of every file, once the structure is sound
};

// Descriptor documents larger than this are refused rather than read: the
// largest real ones (media catalogues, alignments of very large projects)
// stay far below it.
inline constexpr std::uint64_t kMaxDescriptorTextBytes = 256ULL * 1024 * 1024;

// Collects the closure of `root`, reports entries that name one file with
// different expected content, and with `verifyFiles` (and no issue so far)
// checks every file on disk.
AssetClosure validateAssetClosure(const domain::RootManifest& root, const AssetReadContext& context,
                                  const AssetClosureOptions& options);

// Checks each entry's file on disk (resolved, contained, sized, hashed); at
// most one issue per entry, every entry examined. The entries are returned
// unchanged in the result.
AssetClosure verifyAssetClosureFiles(std::vector<AssetClosureEntry> entries, const AssetReadContext& context);

// The steps of collection, usable on their own.

// Appends an entry (path in normal form) and returns true; an empty path adds
// nothing and returns true; an unsafe path adds "unsafe_asset_path" and
// returns false.
bool addClosureEntry(AssetClosure& closure, const domain::AssetRef& owner, std::string_view ownerKind,
                     std::string_view role, domain::AssetLocationKind location, const std::filesystem::path& path,
                     std::uint64_t expectedSize, std::string_view expectedSha256, bool isRoot);
// The same with a nested descriptor's entry as owner (its ownerId is used).
bool addClosureEntry(AssetClosure& closure, const AssetClosureEntry& owner, std::string_view ownerKind,
                     std::string_view role, domain::AssetLocationKind location, const std::filesystem::path& path,
                     std::uint64_t expectedSize, std::string_view expectedSha256, bool isRoot);

// The text of a root reference's descriptor, or nothing after adding
// "resolve_descriptor_failed" or "read_descriptor_failed".
std::optional<std::string> readRootDescriptorText(AssetClosure& closure, const AssetReadContext& context,
                                                  const domain::AssetRef& ref);

// The whole content of a regular file of at most kMaxDescriptorTextBytes, or
// nothing with `ec` set: ENOENT (cannot be opened), EISDIR or EINVAL (not a
// regular file), EFBIG (too large), EIO (read failure).
std::optional<std::string> readFileText(const std::filesystem::path& path, std::error_code& ec);

// Appends the files named by the descriptor of one root reference, by kind.
void collectDescriptorClosure(AssetClosure& closure, const AssetReadContext& context, const domain::AssetRef& ref);

// Appends one "descriptor_archive" entry per archive of a descriptor index.
void collectDescriptorIndexClosure(AssetClosure& closure, const AssetReadContext& context,
                                   const AssetClosureEntry& indexEntry);

}  // namespace kestrivan::store
