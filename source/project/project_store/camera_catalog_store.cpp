#include "project/project_store/camera_catalog_store.h"


#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "project/project_format/documents/camera_catalog_xml.h"
#include "project/project_format/documents/external_pose_set_xml.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/saved_roots.h"

namespace kestrivan::store {

namespace {

const std::filesystem::path kCameraAssetsFolder = "assets/c";

std::error_code genericError(std::errc code) {
    return std::make_error_code(code);
}

// Content name: prefix, "_", the first 12 hex digits of the SHA-256, suffix.
std::string contentName(std::string_view prefix, const std::string& text, std::string_view suffix) {
    const std::string digest = fs::Sha256::hash(text.data(), text.size());
    std::string name(prefix);
    name += '_';
    name.append(digest, 0, 12);
    name += suffix;
    return name;
}

std::string utcNowText() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(buffer, length);
}

const domain::AssetRef* firstRefWithId(const domain::RootManifest& root, std::string_view id) {
    for (const domain::AssetRef& ref : root.assets) {
        if (ref.id == id) {
            return &ref;
        }
    }
    return nullptr;
}

// The first reference with the same id takes all fields of `ref`; without
// one, `ref` is appended.
void makeCurrent(domain::RootManifest& root, const domain::AssetRef& ref) {
    for (domain::AssetRef& existing : root.assets) {
        if (existing.id == ref.id) {
            existing = ref;
            return;
        }
    }
    root.assets.push_back(ref);
}


// Finds, resolves, opens and reads the file of the root's first reference
// with `id`; the error codes are the loaders' common ones.
std::optional<std::string> readCurrentAssetText(const domain::RootManifest& root, const AssetReadContext& context,
                                                std::string_view id, std::error_code& ec) {
    const domain::AssetRef* ref = firstRefWithId(root, id);
    if (ref == nullptr) {
        ec = genericError(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    const std::optional<std::filesystem::path> path = resolveAssetRefPath(context, *ref);
    if (!path) {
        ec = genericError(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::error_code readError;
    std::optional<std::string> text = fs::readRegularFile(*path, readError);
    if (!text) {
        ec = readError == std::errc::io_error ? readError : genericError(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    return text;
}

fs::DurableWriteResult writeText(const std::filesystem::path& target, const std::string& text,
                                 const std::filesystem::path& anchor) {
    // The store's common settings: no retry callback, at most 3 retries.
    fs::FileIoRetryPolicy policy;
    policy.maxRetries = 3;
    return fs::writeDurable(target, text.data(), text.size(), policy, anchor);
}

}  // namespace

domain::AssetRef writeCameraCatalogAsset(const std::filesystem::path& baseDir, const domain::CameraCatalog& catalog,
                                         std::error_code& ec) {
    const std::filesystem::path folder = baseDir / kCameraAssetsFolder;
    ec.clear();
    fs::ensureDirectoriesBeneath(baseDir, folder, ec);
    if (ec) {
        return domain::AssetRef{};
    }
    const std::string text = format::writeCameraCatalogXml(catalog);
    const std::string name = contentName("c", text, "_v3.xml");
    const fs::DurableWriteResult written = writeText(folder / name, text, baseDir);
    if (written.path.empty()) {
        ec = genericError(std::errc::io_error);
        return domain::AssetRef{};
    }
    domain::AssetRef ref;
    ref.id = kCameraCatalogAssetId;
    ref.kind = "camera-catalog";
    ref.path = kCameraAssetsFolder / name;
    ref.formatVersion = domain::kCameraCatalogFormatVersion;
    ref.sizeBytes = written.sizeBytes;
    ref.sha256 = written.sha256;
    ref.location = domain::AssetLocationKind::ProjectFiles;
    ec.clear();
    return ref;
}

std::uint64_t saveCameraCatalogAndInitialPoses(const std::filesystem::path& filesDir, domain::RootManifest& root,
                                               const domain::CameraCatalog& catalog,
                                               const std::optional<domain::ExternalPoseSet>& initialPoses,
                                               std::error_code& ec) {
    const domain::AssetRef catalogRef = writeCameraCatalogAsset(filesDir, catalog, ec);
    if (catalogRef.id.empty()) {
        return 0;
    }
    makeCurrent(root, catalogRef);

    if (initialPoses && !initialPoses->poses.empty()) {
        const std::string text = format::writeExternalPoseSetXml(*initialPoses);
        const std::string name = contentName("e", text, "_v1.xml");
        const fs::DurableWriteResult written = writeText(filesDir / kCameraAssetsFolder / name, text, filesDir);
        if (written.path.empty()) {
            ec = genericError(std::errc::io_error);
            return 0;
        }
        domain::AssetRef posesRef;
        posesRef.id = kInitialExternalPosesAssetId;
        posesRef.kind = "external-pose-set";
        posesRef.path = kCameraAssetsFolder / name;
        posesRef.formatVersion = 1;
        posesRef.sizeBytes = written.sizeBytes;
        posesRef.sha256 = written.sha256;
        posesRef.location = domain::AssetLocationKind::ProjectFiles;
        makeCurrent(root, posesRef);
    }

    root.savedUtc = utcNowText();
    const ProjectRootStore store(filesDir);
    fs::FileIoRetryPolicy policy;
    policy.maxRetries = 3;
    const std::uint64_t generation = writeSavedRoot(store, root, ec, policy);
    if (generation != 0) {
        root.generation = generation;
    }
    return generation;
}

std::optional<domain::CameraCatalog> loadCurrentCameraCatalog(const domain::RootManifest& root,
                                                              const AssetReadContext& context, std::error_code& ec) {
    const std::optional<std::string> text = readCurrentAssetText(root, context, kCameraCatalogAssetId, ec);
    if (!text) {
        return std::nullopt;
    }
    std::optional<domain::CameraCatalog> catalog = format::readCameraCatalogXml(*text);
    if (!catalog) {
        ec = genericError(std::errc::invalid_argument);
        return std::nullopt;
    }
    ec.clear();
    return catalog;
}

std::optional<domain::CameraCatalog> loadCurrentCameraCatalog(const domain::RootManifest& root,
                                                              const std::filesystem::path& filesDir,
                                                              std::error_code& ec) {
    return loadCurrentCameraCatalog(root, AssetReadContext(filesDir), ec);
}

std::optional<domain::ExternalPoseSet> loadExternalPoseSet(const domain::RootManifest& root,
                                                           const AssetReadContext& context, std::error_code& ec) {
    const std::optional<std::string> text = readCurrentAssetText(root, context, kInitialExternalPosesAssetId, ec);
    if (!text) {
        return std::nullopt;
    }
    std::optional<domain::ExternalPoseSet> poseSet = format::readExternalPoseSetXml(*text);
    if (!poseSet) {
        ec = genericError(std::errc::invalid_argument);
        return std::nullopt;
    }
    return poseSet;
}

std::optional<domain::ExternalPoseSet> loadExternalPoseSet(const domain::RootManifest& root,
                                                           const std::filesystem::path& filesDir,
                                                           std::error_code& ec) {
    return loadExternalPoseSet(root, AssetReadContext(filesDir), ec);
}

}  // namespace kestrivan::store
