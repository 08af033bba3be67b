#pragma once

// Where an asset file lives: turning (location kind, relative path) into an
// absolute path, and the path rules that keep every relative asset path
// inside the folder it is resolved against.
//
// Everything here is lexical (path text only, no disk access) except the
// canonical containment tests and resolveContainedAssetPath, which resolve
// symbolic links of the parts that exist.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "project/project_domain/asset_ref.h"

namespace kestrivan::store {

// The folders asset paths resolve against: the project's files folder and,
// while a working session is open, its temporary folder. Both are stored as
// given; they are made absolute and normal at every resolution.
struct AssetReadContext {
    std::filesystem::path filesDir;
    std::optional<std::filesystem::path> tempSessionDir;

    explicit AssetReadContext(std::filesystem::path files,
                              std::optional<std::filesystem::path> tempSession = std::nullopt)
        : filesDir(std::move(files)), tempSessionDir(std::move(tempSession)) {}

    // The absolute, lexically normal path of `relativePath` at `location`, or
    // nothing for an empty or escaping path, an unknown location, or the
    // working session location while no session folder is set.
    std::optional<std::filesystem::path> resolve(domain::AssetLocationKind location,
                                                 const std::filesystem::path& relativePath) const;

    // The folder a location resolves against, as stored; nothing for an
    // unknown location or a missing session folder.
    std::optional<std::filesystem::path> rootFor(domain::AssetLocationKind location) const;
};

// "/"-joined components: "/" for a bare root, a trailing "/" when the path
// ends in a separator, single separators everywhere else.
std::string assetPathGenericString(const std::filesystem::path& path);

// Non-empty, not absolute, and no ".." component. "." components, repeated
// and trailing separators are accepted.
bool isSafeRelativePath(const std::filesystem::path& path);

// Whether the generic string of `candidate` lies under that of `root`
// (string containment; equal paths count only when not strict).
bool isPathUnder(const std::filesystem::path& candidate, const std::filesystem::path& root, bool strict);

// Whether `root` joined with `relativePath` stays strictly inside `root`,
// ".." being cancelled lexically.
bool isPathInsideRoot(const std::filesystem::path& root, const std::filesystem::path& relativePath);

// The absolute, lexically normal `root / relativePath`, or nothing when that
// would leave the root.
std::optional<std::filesystem::path> resolveUnderRoot(const std::filesystem::path& root,
                                                      const std::filesystem::path& relativePath);

std::optional<std::filesystem::path> resolveAssetRefPath(const AssetReadContext& context,
                                                         const domain::AssetRef& ref);

// Containment after resolving the symbolic links of the existing leading
// part of both paths. File-system errors come back in `ec` with false.
bool isPathWithinCanonical(const std::filesystem::path& candidate, const std::filesystem::path& root, bool strict,
                           std::error_code& ec);
bool isPathStrictlyWithinCanonical(const std::filesystem::path& candidate, const std::filesystem::path& root,
                                   std::error_code& ec);

// resolve(), then the canonical test against the location's folder: a path
// that is lexically inside but reaches outside through a symbolic link (or
// cannot be canonicalised) gives nothing. Every read of an asset file goes
// through this, so a link planted in the project cannot expose other files.
std::optional<std::filesystem::path> resolveContainedAssetPath(const AssetReadContext& context,
                                                               domain::AssetLocationKind location,
                                                               const std::filesystem::path& relativePath);

}  // namespace kestrivan::store
