#include "project/project_format/asset_closure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "project/project_domain/media_catalog.h"
#include "project/project_format/documents/alignment_xml.h"
#include "project/project_format/documents/depth_maps_xml.h"
#include "project/project_format/documents/descriptor_index_xml.h"
#include "project/project_format/documents/feature_set_xml.h"
#include "project/project_format/documents/match_bundle_xml.h"
#include "project/project_format/documents/point_cloud_xml.h"
#include "project/project_format/documents/splat_meta_xml.h"
#include "project/project_format/documents/thumbnail_index_xml.h"
#include "project/project_format/media_catalog_xml.h"
#include "project/project_fs/regular_file_read.h"

namespace kestrivan::store {

namespace stdfs = std::filesystem;
using domain::AssetLocationKind;
using domain::AssetRef;

namespace {

constexpr std::string_view kUnsafePathMessage =
    "Asset closure path must be relative, non-empty, and contain no parent traversal";

bool addEntry(AssetClosure& closure, std::string_view ownerId, std::string_view ownerKind, std::string_view role,
              AssetLocationKind location, const stdfs::path& path, std::uint64_t expectedSize,
              std::string_view expectedSha256, bool isRoot) {
    if (path.empty()) {
        return true;
    }
    if (!isSafeRelativePath(path)) {
        closure.issues.push_back({"unsafe_asset_path", std::string(ownerId), std::string(ownerKind), std::string(role),
                                  path, std::string(kUnsafePathMessage)});
        return false;
    }
    closure.entries.push_back({std::string(ownerId), std::string(ownerKind), std::string(role), location,
                               path.lexically_normal(), expectedSize, std::string(expectedSha256), isRoot});
    return true;
}

void addIssue(AssetClosure& closure, std::string reason, const AssetClosureEntry& about, std::string message) {
    closure.issues.push_back({std::move(reason), about.ownerId, about.ownerKind, about.role, about.path,
                              std::move(message)});
}

void addRootIssue(AssetClosure& closure, std::string reason, const AssetRef& ref, std::string message) {
    closure.issues.push_back({std::move(reason), ref.id, ref.kind, "root", ref.path, std::move(message)});
}

// The archives of a descriptor index document already read for `indexEntry`.
void walkDescriptorIndexText(AssetClosure& closure, const AssetClosureEntry& indexEntry, std::string_view text) {
    const std::optional<domain::DescriptorIndex> index = format::readDescriptorIndexXml(text);
    if (!index) {
        addIssue(closure, "parse_descriptor_index_failed", indexEntry, "Descriptor index XML is malformed");
        return;
    }
    for (const domain::DescriptorArchiveRef& archive : index->archives) {
        addClosureEntry(closure, indexEntry, indexEntry.ownerKind, "descriptor_archive", indexEntry.location,
                        archive.path, archive.sizeBytes, archive.sha256, false);
    }
}

bool isDescriptorKind(const std::string& kind) {
    return kind == "media-catalog-masks" || kind == "media-catalog-assets" || kind == "feature-set" ||
           kind == "descriptor-index" || kind == "match-bundle" || kind == "alignment" || kind == "splat-meta" ||
           kind == "thumbnail-index" || kind == "depth-maps" || kind == "point-cloud";
}

}  // namespace

bool addClosureEntry(AssetClosure& closure, const AssetRef& owner, std::string_view ownerKind, std::string_view role,
                     AssetLocationKind location, const stdfs::path& path, std::uint64_t expectedSize,
                     std::string_view expectedSha256, bool isRoot) {
    return addEntry(closure, owner.id, ownerKind, role, location, path, expectedSize, expectedSha256, isRoot);
}

bool addClosureEntry(AssetClosure& closure, const AssetClosureEntry& owner, std::string_view ownerKind,
                     std::string_view role, AssetLocationKind location, const stdfs::path& path,
                     std::uint64_t expectedSize, std::string_view expectedSha256, bool isRoot) {
    return addEntry(closure, owner.ownerId, ownerKind, role, location, path, expectedSize, expectedSha256, isRoot);
}

std::optional<std::string> readFileText(const stdfs::path& path, std::error_code& ec) {
    // A regular file only, and a bounded one: a FIFO planted under a
    // descriptor's name must not stall the caller, nor a huge file exhaust
    // memory.
    const int fd = kestrivan::fs::openRegularFileForReading(path, ec);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size < 0) {
        ec = std::make_error_code(std::errc::io_error);
        ::close(fd);
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(status.st_size) > kMaxDescriptorTextBytes) {
        ec = std::make_error_code(std::errc::file_too_large);
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got > 0) {
            // The file may grow after fstat; the cap holds for what is read.
            if (text.size() + static_cast<std::size_t>(got) > kMaxDescriptorTextBytes) {
                ec = std::make_error_code(std::errc::file_too_large);
                ::close(fd);
                return std::nullopt;
            }
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        ec = std::make_error_code(std::errc::io_error);
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    ec.clear();
    return text;
}

std::optional<std::string> readRootDescriptorText(AssetClosure& closure, const AssetReadContext& context,
                                                  const AssetRef& ref) {
    // Lexically inside is not enough: a symbolic link inside the project may
    // lead anywhere, so the canonical location is checked as well.
    const std::optional<stdfs::path> resolved = resolveContainedAssetPath(context, ref.location, ref.path);
    if (!resolved) {
        addRootIssue(closure, "resolve_descriptor_failed", ref, "Unable to resolve root asset descriptor path");
        return std::nullopt;
    }
    std::error_code ec;
    std::optional<std::string> text = readFileText(*resolved, ec);
    if (!text) {
        addRootIssue(closure, "read_descriptor_failed", ref, ec.message());
        return std::nullopt;
    }
    return text;
}

void collectDescriptorIndexClosure(AssetClosure& closure, const AssetReadContext& context,
                                   const AssetClosureEntry& indexEntry) {
    const std::optional<stdfs::path> resolved = resolveContainedAssetPath(context, indexEntry.location, indexEntry.path);
    if (!resolved) {
        addIssue(closure, "resolve_nested_descriptor_failed", indexEntry, "Unable to resolve nested descriptor path");
        return;
    }
    std::error_code ec;
    const std::optional<std::string> text = readFileText(*resolved, ec);
    if (!text) {
        addIssue(closure, "read_nested_descriptor_failed", indexEntry, ec.message());
        return;
    }
    walkDescriptorIndexText(closure, indexEntry, *text);
}

void collectDescriptorClosure(AssetClosure& closure, const AssetReadContext& context, const AssetRef& ref) {
    if (!isDescriptorKind(ref.kind)) {
        return;
    }
    const std::optional<std::string> text = readRootDescriptorText(closure, context, ref);
    if (!text) {
        return;
    }
    const auto nested = [&](const std::string& role, const stdfs::path& path, std::uint64_t size,
                            const std::string& sha256) {
        return addClosureEntry(closure, ref, ref.kind, role, ref.location, path, size, sha256, false);
    };
    const std::string& kind = ref.kind;

    if (kind == "media-catalog-masks" || kind == "media-catalog-assets") {
        const std::optional<domain::MediaCatalog> catalog = format::readMediaCatalogXml(*text);
        if (!catalog) {
            addRootIssue(closure, "parse_media_catalog_failed", ref, "Media catalog XML is malformed");
            return;
        }
        for (const domain::ImageRecord& image : catalog->images) {
            if (!image.ignoredMaskPath.empty()) {
                nested("ignored_image_mask:" + image.id, image.ignoredMaskPath, image.ignoredMaskSizeBytes,
                       image.ignoredMaskSha256);
            }
            if (image.kind == domain::ImageKind::VideoFrame && !image.projectRelativePath.empty()) {
                nested("video_frame:" + image.id, image.projectRelativePath, image.fileSizeBytes, image.contentHash);
            }
        }
    } else if (kind == "feature-set") {
        const std::optional<domain::FeatureSet> featureSet = format::readFeatureSetXml(*text);
        if (!featureSet) {
            addRootIssue(closure, "parse_feature_set_failed", ref, "Feature-set XML is malformed");
            return;
        }
        if (featureSet->formatVersion == 2) {
            for (const domain::CoordinatePackRef& pack : featureSet->coordinatePacks) {
                nested("feature_coordinates:" + pack.timeMomentId, pack.path, pack.sizeBytes, pack.sha256);
            }
        } else {
            nested("feature_keypoints", featureSet->keypointsPath, 0, featureSet->keypointsSha256);
        }
        if (!featureSet->descriptorIndexPath.empty() &&
            nested("descriptor_index", featureSet->descriptorIndexPath, 0, featureSet->descriptorsSha256)) {
            // Copied: the walk appends to the list the entry lives in.
            const AssetClosureEntry indexEntry = closure.entries.back();
            collectDescriptorIndexClosure(closure, context, indexEntry);
        }
    } else if (kind == "descriptor-index") {
        // The reference is its own index; its root entry already stands for
        // it, so the text just read is walked directly.
        const AssetClosureEntry indexEntry{ref.id,   ref.kind, "root", ref.location, ref.path.lexically_normal(),
                                           ref.sizeBytes, ref.sha256, true};
        walkDescriptorIndexText(closure, indexEntry, *text);
    } else if (kind == "match-bundle") {
        const std::optional<domain::MatchBundle> bundle = format::readMatchBundleXml(*text);
        if (!bundle) {
            addRootIssue(closure, "parse_match_bundle_failed", ref, "Match-bundle XML is malformed");
            return;
        }
        for (const domain::MatchPackRef& pack : bundle->matchPacks) {
            nested("match_pack", pack.path, pack.sizeBytes, pack.sha256);
        }
    } else if (kind == "alignment") {
        const std::optional<domain::Alignment> alignment = format::readAlignmentXml(*text);
        if (!alignment) {
            addRootIssue(closure, "parse_alignment_failed", ref, "Alignment XML is malformed");
            return;
        }
        nested("alignment_points", alignment->pointsPack.path, 0, alignment->pointsPack.sha256);
        nested("alignment_tracks", alignment->tracksPack.path, 0, alignment->tracksPack.sha256);
        if (alignment->observationCoordinates) {
            nested("alignment_observation_coordinates", alignment->observationCoordinates->path, 0,
                   alignment->observationCoordinates->sha256);
        }
    } else if (kind == "splat-meta") {
        const std::optional<domain::SplatMeta> meta = format::readSplatMetaXml(*text);
        if (!meta) {
            addRootIssue(closure, "parse_splat_meta_failed", ref, "Splat meta XML is malformed");
            return;
        }
        nested("splat_gaussians", meta->gaussians.path, 0, meta->gaussians.sha256);
        nested("splat_deleted_mask", meta->deletedMask.path, 0, meta->deletedMask.sha256);
        nested("splat_edit_log", meta->editLog.path, 0, meta->editLog.sha256);
    } else if (kind == "depth-maps") {
        const std::optional<domain::DepthMaps> depthMaps = format::readDepthMapsXml(*text);
        if (!depthMaps) {
            addRootIssue(closure, "parse_depth_maps_failed", ref, "Depth Maps descriptor XML is malformed");
            return;
        }
        for (const domain::DepthMapCamera& camera : depthMaps->cameras) {
            nested("depth_map_camera_pack:" + camera.id, camera.packPath, camera.packSizeBytes, camera.packSha256);
        }
    } else if (kind == "point-cloud") {
        const std::optional<domain::PointCloud> pointCloud = format::readPointCloudXml(*text);
        if (!pointCloud) {
            addRootIssue(closure, "parse_point_cloud_failed", ref, "Point Cloud descriptor XML is malformed");
            return;
        }
        nested("point_cloud_pack", pointCloud->packPath, pointCloud->packSizeBytes, pointCloud->packSha256);
    } else if (kind == "thumbnail-index") {
        const std::optional<domain::ThumbnailIndex> index = format::readThumbnailIndexXml(*text);
        if (!index) {
            addRootIssue(closure, "parse_thumbnail_index_failed", ref, "Thumbnail index XML is malformed");
            return;
        }
        for (const domain::ThumbnailArchiveRef& archive : index->archives) {
            nested("thumbnail_archive", archive.path, archive.sizeBytes, archive.sha256);
        }
    }
}

AssetClosure verifyAssetClosureFiles(std::vector<AssetClosureEntry> entries, const AssetReadContext& context) {
    AssetClosure closure;
    closure.entries = std::move(entries);
    for (const AssetClosureEntry& entry : closure.entries) {
        const std::optional<stdfs::path> resolved = resolveContainedAssetPath(context, entry.location, entry.path);
        if (!resolved) {
            addIssue(closure, "resolve_file_failed", entry, "Unable to resolve closure file path");
            continue;
        }
        std::error_code ec;
        const std::uintmax_t size = stdfs::file_size(*resolved, ec);
        if (ec) {
            addIssue(closure, "stat_file_failed", entry, ec.message());
            continue;
        }
        if (entry.expectedSize != 0 && entry.expectedSize != size) {
            addIssue(closure, "file_size_mismatch", entry,
                     "Expected size " + std::to_string(entry.expectedSize) + " but found " + std::to_string(size));
            continue;
        }
        if (entry.expectedSha256.empty()) {
            continue;
        }
        const std::optional<std::string> digest = kestrivan::fs::sha256OfFile(*resolved, ec);
        if (!digest) {
            addIssue(closure, "hash_file_failed", entry, ec.message());
            continue;
        }
        if (*digest != entry.expectedSha256) {
            addIssue(closure, "file_sha256_mismatch", entry,
                     "Expected sha256 " + entry.expectedSha256 + " but found " + *digest);
        }
    }
    return closure;
}

AssetClosure validateAssetClosure(const domain::RootManifest& root, const AssetReadContext& context,
                                  const AssetClosureOptions& options) {
    AssetClosure closure;
    for (const AssetRef& ref : root.assets) {
        if (ref.location == AssetLocationKind::TempWorkingSession && !options.includeTempSessionAssets) {
            continue;
        }
        if (addClosureEntry(closure, ref, ref.kind, "root", ref.location, ref.path, ref.sizeBytes, ref.sha256, true)) {
            collectDescriptorClosure(closure, context, ref);
        }
    }

    // What the first entry for each file expected; later entries are compared
    // with it, never with each other.
    struct FirstClaim {
        std::uint64_t expectedSize;
        std::string expectedSha256;
        std::string ownerId;
        std::string role;
    };
    std::map<std::pair<std::uint8_t, std::string>, FirstClaim> firstClaims;
    for (const AssetClosureEntry& entry : closure.entries) {
        auto key = std::make_pair(static_cast<std::uint8_t>(entry.location), assetPathGenericString(entry.path));
        const auto found = firstClaims.find(key);
        if (found == firstClaims.end()) {
            firstClaims.emplace(std::move(key),
                                FirstClaim{entry.expectedSize, entry.expectedSha256, entry.ownerId, entry.role});
            continue;
        }
        const FirstClaim& first = found->second;
        const bool sizesDiffer = first.expectedSize != 0 && entry.expectedSize != 0 &&
                                 first.expectedSize != entry.expectedSize;
        const bool digestsDiffer = !first.expectedSha256.empty() && !entry.expectedSha256.empty() &&
                                   first.expectedSha256 != entry.expectedSha256;
        if (sizesDiffer || digestsDiffer) {
            addIssue(closure, "duplicate_path_conflict", entry,
                     "Two asset closure entries with the same location/path have different expected content; "
                     "first_owner=" +
                         first.ownerId + " first_role=" + first.role);
        }
    }

    if (options.verifyFiles && closure.issues.empty()) {
        closure = verifyAssetClosureFiles(std::move(closure.entries), context);
    }
    return closure;
}

}  // namespace kestrivan::store
