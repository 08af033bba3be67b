#include "project/project_format/asset_location.h"

namespace kestrivan::store {

namespace stdfs = std::filesystem;
using domain::AssetLocationKind;

std::string assetPathGenericString(const stdfs::path& path) {
    std::string text;
    bool previousWasFilename = false;
    for (const stdfs::path& element : path) {
        const std::string& part = element.native();
        if (previousWasFilename) {
            text += '/';
        }
        text += part;
        // The root directory is itself a separator; every other element
        // (the empty last one of a trailing separator included) is a name.
        previousWasFilename = !(part == "/");
    }
    return text;
}

bool isSafeRelativePath(const stdfs::path& path) {
    if (path.empty() || path.has_root_directory()) {
        return false;
    }
    for (const stdfs::path& element : path) {
        if (element.native() == "..") {
            return false;
        }
    }
    return true;
}

bool isPathUnder(const stdfs::path& candidate, const stdfs::path& root, bool strict) {
    const std::string candidateText = assetPathGenericString(candidate);
    std::string rootText = assetPathGenericString(root);
    if (rootText.empty()) {
        return false;
    }
    if (candidateText == rootText) {
        return !strict;
    }
    if (rootText.back() != '/') {
        rootText += '/';
    }
    return candidateText.size() > rootText.size() && candidateText.compare(0, rootText.size(), rootText) == 0;
}

bool isPathInsideRoot(const stdfs::path& root, const stdfs::path& relativePath) {
    if (root.empty() || relativePath.empty() || relativePath.has_root_directory()) {
        return false;
    }
    const stdfs::path normalRoot = stdfs::absolute(root).lexically_normal();
    const stdfs::path candidate = (normalRoot / relativePath).lexically_normal();
    // Strict: a relative path that cancels out to the root itself (".",
    // "a/..") names the folder, not a file inside it, whether or not the
    // root was written with a trailing separator.
    return isPathUnder(candidate, normalRoot, true);
}

std::optional<stdfs::path> resolveUnderRoot(const stdfs::path& root, const stdfs::path& relativePath) {
    if (!isPathInsideRoot(root, relativePath)) {
        return std::nullopt;
    }
    return (stdfs::absolute(root) / relativePath).lexically_normal();
}

std::optional<stdfs::path> AssetReadContext::rootFor(AssetLocationKind location) const {
    switch (location) {
    case AssetLocationKind::ProjectFiles:
        return filesDir;
    case AssetLocationKind::TempWorkingSession:
        return tempSessionDir;
    }
    return std::nullopt;
}

std::optional<stdfs::path> AssetReadContext::resolve(AssetLocationKind location, const stdfs::path& relativePath) const {
    if (relativePath.empty()) {
        return std::nullopt;
    }
    const std::optional<stdfs::path> root = rootFor(location);
    if (!root) {
        return std::nullopt;
    }
    return resolveUnderRoot(*root, relativePath);
}

std::optional<stdfs::path> resolveAssetRefPath(const AssetReadContext& context, const domain::AssetRef& ref) {
    return context.resolve(ref.location, ref.path);
}

bool isPathWithinCanonical(const stdfs::path& candidate, const stdfs::path& root, bool strict, std::error_code& ec) {
    ec.clear();
    if (candidate.empty() || root.empty()) {
        return false;
    }
    const stdfs::path canonicalCandidate = stdfs::weakly_canonical(candidate, ec);
    if (ec) {
        return false;
    }
    const stdfs::path canonicalRoot = stdfs::weakly_canonical(root, ec);
    if (ec) {
        return false;
    }
    return isPathUnder(canonicalCandidate, canonicalRoot, strict);
}

bool isPathStrictlyWithinCanonical(const stdfs::path& candidate, const stdfs::path& root, std::error_code& ec) {
    return isPathWithinCanonical(candidate, root, true, ec);
}

std::optional<stdfs::path> resolveContainedAssetPath(const AssetReadContext& context, AssetLocationKind location,
                                                  const stdfs::path& relativePath) {
    std::optional<stdfs::path> resolved = context.resolve(location, relativePath);
    if (!resolved) {
        return std::nullopt;
    }
    // resolve() succeeded, so the location has a root.
    const stdfs::path root = stdfs::absolute(*context.rootFor(location)).lexically_normal();
    std::error_code ec;
    if (!isPathStrictlyWithinCanonical(*resolved, root, ec)) {
        return std::nullopt;
    }
    return resolved;
}

}  // namespace kestrivan::store
