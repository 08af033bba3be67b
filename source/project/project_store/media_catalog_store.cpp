#include "project/project_store/media_catalog_store.h"


#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <span>
#include <utility>

#include "project/project_format/media_catalog_xml.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/file_io_failure.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/immutable_assets.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/saved_roots.h"

namespace kestrivan::store {

namespace {

const std::filesystem::path kCatalogFolder = "assets/i";
const std::filesystem::path kMaskFolder = "assets/im";

std::error_code genericError(std::errc code) {
    return std::make_error_code(code);
}

// The store's common settings: no retry callback, at most 3 retries.
fs::FileIoRetryPolicy commonRetryPolicy() {
    fs::FileIoRetryPolicy policy;
    policy.maxRetries = 3;
    return policy;
}

std::string utcNowText() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(buffer, length);
}

const domain::AssetRef* firstCatalogRef(const domain::RootManifest& root) {
    for (const domain::AssetRef& ref : root.assets) {
        if (ref.id == kMediaCatalogAssetId) {
            return &ref;
        }
    }
    return nullptr;
}

// A failed durable write as an error code. A record without an error number
// or a stage name must still read as a failure, never as success.
std::error_code writeFailureCode(const fs::FileOpError& failure) {
    const std::error_code code = fs::fileOpErrorCode(failure);
    return code ? code : genericError(std::errc::io_error);
}

// Masks and project-held video frames are files the catalogue depends on, so
// a root's closure must open such a catalogue to collect them.
std::string catalogRefKind(const domain::MediaCatalog& catalog) {
    for (const domain::ImageRecord& image : catalog.images) {
        if (!image.ignoredMaskPath.empty() ||
            (image.kind == domain::ImageKind::VideoFrame && !image.projectRelativePath.empty())) {
            return "media-catalog-assets";
        }
    }
    return "media-catalog";
}

bool isPlainImageId(std::string_view id) {
    if (id.empty()) {
        return false;
    }
    for (const char c : id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}


}  // namespace

domain::AssetRef writeMediaCatalogAsset(const std::filesystem::path& filesDir, const domain::MediaCatalog& catalog,
                                        std::error_code& ec) {
    if (catalog.formatVersion != domain::kMediaCatalogFormatVersion) {
        ec = genericError(std::errc::invalid_argument);
        return domain::AssetRef{};
    }
    logProjectEvent(filesDir, "info", "asset.media_catalog.write.start",
                    {{"asset_id", catalog.assetId},
                     {"image_count", std::to_string(catalog.images.size())},
                     {"video_count", std::to_string(catalog.videos.size())}});

    const std::string text = format::writeMediaCatalogXml(catalog);
    const std::string digest = fs::Sha256::hash(text.data(), text.size());
    const std::string name = "i_" + digest.substr(0, 12) + "_v" + std::to_string(catalog.formatVersion) + ".xml";
    const std::filesystem::path relativePath = kCatalogFolder / name;
    const std::filesystem::path target = filesDir / relativePath;

    const fs::DurableWriteResult written = fs::writeDurable(target, text.data(), text.size(), commonRetryPolicy(), filesDir);
    if (written.path.empty()) {
        ec = writeFailureCode(written.error);
        logProjectEvent(filesDir, "error", "asset.media_catalog.write.fail",
                        {{"reason", "write_durable"},
                         {"path", formatEventPathField(target)},
                         {"stage", durableWriteStage(written.error)},
                         {"system_error", std::to_string(written.error.value)},
                         {"error_msg", written.error.message},
                         {"diagnostic", fs::formatFileIoFailure(written.error)},
                         {"error", ec.message()}});
        return domain::AssetRef{};
    }

    domain::AssetRef ref;
    ref.id = kMediaCatalogAssetId;
    ref.kind = catalogRefKind(catalog);
    ref.path = relativePath;
    ref.formatVersion = domain::kMediaCatalogFormatVersion;
    ref.sizeBytes = written.sizeBytes;
    ref.sha256 = written.sha256;
    ref.location = domain::AssetLocationKind::ProjectFiles;
    logProjectEvent(filesDir, "info", "asset.media_catalog.write.success",
                    {{"asset_ref", ref.id + ":" + ref.kind},
                     {"path", formatEventPathField(target)},
                     {"relative_path", ref.path.generic_string()},
                     {"size_bytes", std::to_string(ref.sizeBytes)},
                     {"sha256", ref.sha256}});
    return ref;
}

ImageMaskAsset writeImageMaskAsset(const std::filesystem::path& filesDir, std::string_view imageId,
                                   const std::uint8_t* pngBytes, std::size_t pngSize, std::uint32_t expectedWidth,
                                   std::uint32_t expectedHeight, std::error_code& ec) {
    if (!isPlainImageId(imageId)) {
        ec = genericError(std::errc::invalid_argument);
        return ImageMaskAsset{};
    }
    const std::span<const std::uint8_t> bytes(pngBytes, pngBytes == nullptr ? 0 : pngSize);
    const std::optional<std::pair<std::uint32_t, std::uint32_t>> size = format::gray8PngDimensions(bytes);
    if (!size || size->first != expectedWidth || size->second != expectedHeight) {
        ec = genericError(std::errc::invalid_argument);
        return ImageMaskAsset{};
    }

    const std::string digest = fs::Sha256::hash(bytes.data(), bytes.size());
    const std::filesystem::path relativePath =
        kMaskFolder / service::contentFile(service::ContentFileKind::ImageMask, digest, 1);
    const std::filesystem::path target = filesDir / relativePath;
    const fs::DurableWriteResult written = fs::writeDurable(target, bytes.data(), bytes.size(), commonRetryPolicy(), filesDir);
    if (written.path.empty()) {
        ec = writeFailureCode(written.error);
        logProjectEvent(filesDir, "error", "asset.image_mask.write.fail",
                        {{"path", formatEventPathField(target)},
                         {"diagnostic", fs::formatFileIoFailure(written.error)},
                         {"error_category", ec.category().name()},
                         {"error", ec.message()}});
        return ImageMaskAsset{};
    }
    if (written.sha256 != digest) {
        ec = genericError(std::errc::io_error);
        return ImageMaskAsset{};
    }
    ec = std::error_code(0, std::system_category());
    return ImageMaskAsset{relativePath, written.sizeBytes, written.sha256};
}

void appendImagesToCatalog(domain::MediaCatalog& catalog, std::vector<domain::ImageRecord> newImages) {
    if (newImages.empty()) {
        return;
    }
    std::uint32_t next = 0;
    if (!catalog.images.empty()) {
        std::uint32_t largest = 0;
        for (const domain::ImageRecord& image : catalog.images) {
            largest = std::max(largest, image.ordinal);
        }
        next = largest + 1;
    }
    catalog.images.reserve(catalog.images.size() + newImages.size());
    for (domain::ImageRecord& image : newImages) {
        image.ordinal = next;
        if (image.id.empty()) {
            char id[32];
            std::snprintf(id, sizeof(id), "img_%010" PRIu32, next);
            image.id = id;
        }
        catalog.images.push_back(std::move(image));
        ++next;
    }
}

std::optional<AssetClosureIssue> checkBytesAgainstAssetRef(const domain::AssetRef& ref, std::string_view bytes) {
    const auto issue = [&](const char* reason, std::string message) {
        return AssetClosureIssue{reason, ref.id, ref.kind, "root", ref.path, std::move(message)};
    };
    if (ref.sizeBytes != 0 && ref.sizeBytes != bytes.size()) {
        return issue("file_size_mismatch", "Expected size " + std::to_string(ref.sizeBytes) + " but found " +
                                               std::to_string(bytes.size()));
    }
    if (!ref.sha256.empty()) {
        const std::string digest = fs::Sha256::hash(bytes.data(), bytes.size());
        if (digest != ref.sha256) {
            return issue("file_sha256_mismatch", "Expected sha256 " + ref.sha256 + " but found " + digest);
        }
    }
    return std::nullopt;
}

namespace {

// The current catalogue at `path`, verified against its reference on the
// very bytes that are parsed: a tampered or damaged catalogue must not be
// taken in and then written out again under a fresh, valid digest.
std::optional<domain::MediaCatalog> readVerifiedCurrentCatalog(const std::filesystem::path& path,
                                                               const domain::AssetRef& ref,
                                                               const std::filesystem::path& filesDir,
                                                               std::error_code& ec) {
    std::error_code readError;
    const std::optional<std::string> text = fs::readRegularFile(path, readError);
    if (!text) {
        ec = readError == std::errc::io_error ? readError : genericError(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    if (const std::optional<AssetClosureIssue> issue = checkBytesAgainstAssetRef(ref, *text)) {
        ec = genericError(std::errc::invalid_argument);
        logProjectEvent(filesDir, "error", "asset.media_catalog.verify.fail",
                        {{"reason", "verify_current_media_catalog"},
                         {"issue_code", issue->reason},
                         {"owner_asset_id", issue->ownerId},
                         {"owner_kind", issue->ownerKind},
                         {"role", issue->role},
                         {"relative_path", issue->path.generic_string()},
                         {"message", issue->message},
                         {"error", ec.message()}});
        return std::nullopt;
    }
    std::optional<domain::MediaCatalog> catalog = format::readMediaCatalogXml(*text);
    if (!catalog) {
        ec = genericError(std::errc::invalid_argument);
        return std::nullopt;
    }
    catalog->formatVersion = domain::kMediaCatalogFormatVersion;
    return catalog;
}

}  // namespace

std::optional<domain::MediaCatalog> loadCurrentMediaCatalog(const domain::RootManifest& root,
                                                            const AssetReadContext& context, std::error_code& ec) {
    const domain::AssetRef* ref = firstCatalogRef(root);
    if (ref == nullptr) {
        ec = genericError(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    const std::optional<std::filesystem::path> path = resolveAssetRefPath(context, *ref);
    if (!path) {
        ec = genericError(std::errc::invalid_argument);
        return std::nullopt;
    }
    return readVerifiedCurrentCatalog(*path, *ref, context.filesDir, ec);
}

std::optional<domain::MediaCatalog> loadCurrentMediaCatalog(const domain::RootManifest& root,
                                                            const std::filesystem::path& filesDir,
                                                            std::error_code& ec) {
    return loadCurrentMediaCatalog(root, AssetReadContext(filesDir), ec);
}

std::optional<domain::MediaCatalog> readMediaCatalogFile(const std::filesystem::path& path, std::error_code& ec) {
    std::error_code readError;
    const std::optional<std::string> text = fs::readRegularFile(path, readError);
    if (!text) {
        ec = readError == std::errc::io_error ? readError : genericError(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    std::optional<domain::MediaCatalog> catalog = format::readMediaCatalogXml(*text);
    if (!catalog) {
        ec = genericError(std::errc::invalid_argument);
        return std::nullopt;
    }
    catalog->formatVersion = domain::kMediaCatalogFormatVersion;
    return catalog;
}

std::uint64_t appendImagesAndSaveRoot(const std::filesystem::path& filesDir, domain::RootManifest& root,
                                      const std::vector<domain::ImageRecord>& newImages, std::error_code& ec) {
    domain::MediaCatalog catalog;
    if (const domain::AssetRef* ref = firstCatalogRef(root)) {
        // The path comes from a stored document: it must stay inside the
        // files folder, whatever it says.
        const std::optional<std::filesystem::path> path = resolveUnderRoot(filesDir, ref->path);
        if (!path) {
            ec = genericError(std::errc::invalid_argument);
            return 0;
        }
        std::optional<domain::MediaCatalog> current = readVerifiedCurrentCatalog(*path, *ref, filesDir, ec);
        if (!current) {
            return 0;
        }
        catalog = std::move(*current);
    } else {
        char id[48];
        std::snprintf(id, sizeof(id), "media_catalog_%llx",
                      static_cast<unsigned long long>(std::time(nullptr)));
        catalog.assetId = id;
        catalog.formatVersion = domain::kMediaCatalogFormatVersion;
    }

    appendImagesToCatalog(catalog, newImages);

    const domain::AssetRef written = writeMediaCatalogAsset(filesDir, catalog, ec);
    if (written.id.empty()) {
        return 0;
    }
    bool replaced = false;
    for (domain::AssetRef& ref : root.assets) {
        if (ref.id == kMediaCatalogAssetId) {
            ref = written;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        root.assets.push_back(written);
    }
    root.savedUtc = utcNowText();

    const ProjectRootStore store(filesDir);
    const std::uint64_t generation = writeSavedRoot(store, root, ec, commonRetryPolicy());
    if (generation != 0) {
        root.generation = generation;
    }
    return generation;
}

}  // namespace kestrivan::store
