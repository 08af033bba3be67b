#include "project/project_store/catalog_reads.h"

#include "project/project_format/documents/camera_catalog_xml.h"
#include "project/project_format/documents/thumbnail_index_xml.h"
#include "project/project_format/media_catalog_xml.h"
#include "project/project_format/packs/entry_archive.h"
#include "project/project_format/xml_text.h"
#include "project/project_fs/regular_file_read.h"

#include <string_view>
#include <utility>

namespace kestrivan::migration {

UnsupportedAssetVersion::UnsupportedAssetVersion(std::string kind, std::uint32_t version)
    : std::runtime_error("Unsupported " + kind + " format version " + std::to_string(version)),
      kind_(std::move(kind)),
      version_(version)
{
}

} // namespace kestrivan::migration

namespace kestrivan::store {
namespace {

std::error_code generic(std::errc code)
{
    return std::make_error_code(code);
}

// The read error as the catalogue loaders report it: a broken read stays
// EIO, anything else means the file is not there to be read.
std::error_code readFailure(const std::error_code& readError)
{
    return readError == std::errc::io_error ? readError : generic(std::errc::no_such_file_or_directory);
}

std::optional<std::string_view> startTagOf(std::string_view text, std::string_view openText)
{
    const auto start = text.find(openText);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const auto end = text.find('>', start);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return text.substr(start, end + 1 - start);
}

// The oldest catalogue layout carries no version: it is read as the first
// versioned one, image by image, so one malformed entry costs only itself.
std::optional<domain::MediaCatalog> readUnversionedMediaCatalog(std::string_view text, std::string_view startTag,
                                                               std::vector<std::string>& notes)
{
    std::string versionedTag(startTag);
    versionedTag.insert(versionedTag.size() - 1, " formatVersion=\"1\"");
    const auto tagAt = text.find(startTag);
    std::string document(text.substr(0, tagAt));
    document += versionedTag;
    std::string_view rest = text.substr(tagAt + startTag.size());

    const auto imagesOpen = rest.find("<Images>");
    const auto imagesClose = rest.find("</Images>");
    if (imagesOpen == std::string_view::npos || imagesClose == std::string_view::npos || imagesClose < imagesOpen) {
        document += rest;
        return format::readMediaCatalogXml(document);
    }
    const std::string_view section = rest.substr(imagesOpen + 8, imagesClose - imagesOpen - 8);
    const std::string_view tail = rest.substr(imagesClose);
    const std::string head = document + std::string(rest.substr(0, imagesOpen + 8));

    std::string keptImages;
    for (const std::string_view element : format::findSelfClosingXmlElements(section, "Image")) {
        const std::string probe = head + std::string(element) + "\n" + std::string(tail);
        const auto probed = format::readMediaCatalogXml(probe);
        if (probed && probed->images.size() == 1) {
            keptImages += std::string(element) + "\n";
        } else {
            notes.emplace_back("Skipped malformed Image entry in v0 catalog");
        }
    }
    return format::readMediaCatalogXml(head + keptImages + std::string(tail));
}

} // namespace

VersionedMediaCatalog loadMediaCatalogVersioned(const std::filesystem::path& path, std::error_code& ec)
{
    VersionedMediaCatalog result;
    std::error_code readError;
    const auto text = fs::readRegularFile(path, readError);
    if (!text) {
        ec = readFailure(readError);
        return result;
    }
    const auto startTag = startTagOf(*text, "<MediaCatalog");
    if (!startTag || !format::xmlTagsWellFormed(*text)) {
        ec = generic(std::errc::invalid_argument);
        return result;
    }
    const auto versionText = format::findXmlAttribute(*startTag, "formatVersion");
    std::uint64_t version = 0;
    if (versionText) {
        const auto parsed = format::readXmlUnsignedAttribute(*startTag, "formatVersion");
        if (!parsed) {
            ec = generic(std::errc::invalid_argument);
            return result;
        }
        version = *parsed;
    }
    if (version > domain::kMediaCatalogFormatVersion) {
        throw migration::UnsupportedAssetVersion(
            "media-catalog", version > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(version));
    }

    std::vector<std::string> notes;
    std::optional<domain::MediaCatalog> catalog;
    if (version == 0) {
        catalog = readUnversionedMediaCatalog(*text, *startTag, notes);
    } else {
        catalog = format::readMediaCatalogXml(*text);
    }
    if (!catalog) {
        ec = generic(std::errc::invalid_argument);
        return result;
    }
    result.catalog = std::move(*catalog);
    result.catalog.formatVersion = domain::kMediaCatalogFormatVersion;
    result.migrated = version != domain::kMediaCatalogFormatVersion;
    if (result.migrated) {
        notes.push_back("Converted media catalog from format version " + std::to_string(version) + " to " +
                        std::to_string(domain::kMediaCatalogFormatVersion));
    }
    result.notes = std::move(notes);
    return result;
}

std::optional<VersionedCameraCatalog> loadCameraCatalogVersioned(const std::filesystem::path& path,
                                                                 const domain::AssetRef& ref, std::error_code& ec)
{
    if (ref.kind != "camera-catalog" || ref.formatVersion < 1 || ref.formatVersion > 3) {
        throw migration::UnsupportedAssetVersion(ref.kind, ref.formatVersion);
    }
    std::error_code readError;
    const auto text = fs::readRegularFile(path, readError);
    if (!text) {
        ec = readFailure(readError);
        return std::nullopt;
    }
    const auto startTag = startTagOf(*text, "<CameraCatalog");
    const auto version =
        startTag ? format::readXmlUnsignedAttribute(*startTag, "formatVersion") : std::optional<std::uint64_t>{};
    if (!version || *version != ref.formatVersion) {
        ec = generic(std::errc::invalid_argument);
        return std::nullopt;
    }
    auto catalog = format::readCameraCatalogXml(*text);
    if (!catalog) {
        ec = generic(std::errc::invalid_argument);
        return std::nullopt;
    }
    VersionedCameraCatalog result;
    result.catalog = std::move(*catalog);
    result.migrated = *version != domain::kCameraCatalogFormatVersion;
    if (result.migrated) {
        result.notes.push_back("Converted camera catalog from format version " + std::to_string(*version) +
                               " to " + std::to_string(domain::kCameraCatalogFormatVersion) +
                               " with enabled states");
    }
    ec.clear();
    return result;
}

std::optional<domain::ThumbnailIndex> loadCurrentThumbnailIndex(const domain::RootManifest& root,
                                                                const AssetReadContext& context, std::error_code& ec)
{
    const domain::AssetRef* ref = nullptr;
    for (const auto& asset : root.assets) {
        if (asset.id == kThumbnailIndexAssetId) {
            ref = &asset;
            break;
        }
    }
    if (ref == nullptr) {
        ec = generic(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    const auto path = resolveAssetRefPath(context, *ref);
    if (!path) {
        ec = generic(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::error_code readError;
    const auto text = fs::readRegularFile(*path, readError);
    if (!text) {
        ec = readFailure(readError);
        return std::nullopt;
    }
    auto index = format::readThumbnailIndexXml(*text);
    if (!index) {
        ec = generic(std::errc::invalid_argument);
        return std::nullopt;
    }
    return index;
}

std::optional<std::vector<std::uint8_t>> readThumbnailBytes(const domain::ThumbnailIndex& index,
                                                           const std::string& imageId,
                                                           const AssetReadContext& context,
                                                           domain::AssetLocationKind location, std::error_code& ec)
{
    const domain::ThumbnailIndexEntry* row = nullptr;
    for (const auto& entry : index.thumbnails) {
        if (entry.imageId == imageId) {
            row = &entry;
            break;
        }
    }
    const domain::ThumbnailArchiveRef* archive = nullptr;
    if (row != nullptr) {
        for (const auto& candidate : index.archives) {
            if (candidate.id == row->archiveId) {
                archive = &candidate;
                break;
            }
        }
    }
    if (archive == nullptr) {
        ec = generic(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    const auto path = context.resolve(location, archive->path);
    if (!path) {
        ec = generic(std::errc::invalid_argument);
        return std::nullopt;
    }
    format::EntryArchiveReader reader(*path);
    if (!reader.valid()) {
        ec = generic(std::errc::invalid_argument);
        return std::nullopt;
    }
    reader.setVerifyCrc(true);
    auto bytes = format::readArchiveEntry(reader, row->entry);
    if (!bytes) {
        ec = generic(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    ec.clear();
    return bytes;
}

} // namespace kestrivan::store
