#include "project/project_store/feature_set_reads.h"

#include "project/project_format/documents/descriptor_index_xml.h"
#include "project/project_format/documents/feature_set_xml.h"
#include "project/project_format/packs/compact_coordinate_pack.h"
#include "project/project_format/packs/descriptor_shard.h"
#include "project/project_format/packs/entry_archive.h"
#include "project/project_fs/regular_file_read.h"

#include <string>

namespace kestrivan::store {
namespace {

std::error_code generic(std::errc code)
{
    return std::make_error_code(code);
}

const domain::AssetRef* currentFeatureSetRef(const domain::RootManifest& root)
{
    for (const auto& asset : root.assets) {
        if (asset.id == kCurrentFeatureSetAssetId) {
            return &asset;
        }
    }
    return nullptr;
}

std::optional<std::string> readDocument(const std::filesystem::path& path, std::error_code& ec)
{
    std::error_code readError;
    auto text = fs::readRegularFile(path, readError);
    if (!text) {
        ec = readError == std::errc::io_error ? readError : generic(std::errc::no_such_file_or_directory);
    }
    return text;
}

// The retained rows of one image of a compact feature set, from its
// moment's coordinate pack once the whole pack matched its recorded size and
// digest.
std::optional<KeypointRows> readCompactKeypointRows(const domain::FeatureSet& featureSet,
                                                    const domain::ImageFeatures& image,
                                                    domain::AssetLocationKind location,
                                                    const AssetReadContext& context, std::error_code& ec)
{
    if (image.momentOrdinal >= featureSet.coordinatePacks.size()) {
        ec = generic(std::errc::bad_message);
        return std::nullopt;
    }
    const auto& pack = featureSet.coordinatePacks[image.momentOrdinal];
    const auto path = context.resolve(location, pack.path);
    if (!path) {
        ec = generic(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::error_code fileError;
    const auto size = std::filesystem::file_size(*path, fileError);
    const auto digest = fileError ? std::nullopt : fs::sha256OfFile(*path, fileError);
    format::CompactCoordinatePackReader reader;
    if (!digest || size != pack.sizeBytes || pack.sha256.size() != 64 || *digest != pack.sha256 ||
        !reader.open(*path) || reader.identifier() != pack.momentOrdinal) {
        ec = generic(std::errc::bad_message);
        return std::nullopt;
    }
    const auto* entry = reader.findImage(image.imageOrdinal);
    KeypointRows result;
    const bool read = entry != nullptr && entry->fullCount == image.keypointCount &&
                      reader.readImage(image.imageOrdinal, [&](std::span<const format::SelectedKeypointRow> rows) {
                          result.rows.insert(result.rows.end(), rows.begin(), rows.end());
                      });
    if (!read) {
        ec = generic(std::errc::bad_message);
        return std::nullopt;
    }
    result.originalCount = entry->fullCount;
    ec.clear();
    return result;
}

} // namespace

std::optional<domain::FeatureSet> loadCurrentFeatureSet(const domain::RootManifest& root,
                                                        const AssetReadContext& context, std::error_code& ec)
{
    const auto* ref = currentFeatureSetRef(root);
    if (ref == nullptr) {
        ec = generic(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    const auto path = resolveAssetRefPath(context, *ref);
    if (!path) {
        ec = generic(std::errc::invalid_argument);
        return std::nullopt;
    }
    const auto text = readDocument(*path, ec);
    if (!text) {
        return std::nullopt;
    }
    auto featureSet = format::readFeatureSetXml(*text);
    if (!featureSet || (featureSet->formatVersion != 1 && featureSet->formatVersion != 2)) {
        ec = generic(std::errc::invalid_argument);
        return std::nullopt;
    }
    return featureSet;
}

std::optional<domain::DescriptorIndex> loadCurrentDescriptorIndex(const domain::RootManifest& root,
                                                                  const AssetReadContext& context,
                                                                  std::error_code& ec)
{
    const auto featureSet = loadCurrentFeatureSet(root, context, ec);
    if (!featureSet) {
        return std::nullopt;
    }
    if (featureSet->descriptorIndexPath.empty()) {
        ec = generic(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    const auto path = context.resolve(currentFeatureSetRef(root)->location, featureSet->descriptorIndexPath);
    if (!path) {
        ec = generic(std::errc::invalid_argument);
        return std::nullopt;
    }
    const auto text = readDocument(*path, ec);
    if (!text) {
        return std::nullopt;
    }
    auto index = format::readDescriptorIndexXml(*text);
    if (!index) {
        ec = generic(std::errc::invalid_argument);
        return std::nullopt;
    }
    return index;
}

std::optional<std::vector<std::uint16_t>> readImageDescriptors(const domain::DescriptorIndex& index,
                                                               std::uint32_t imageOrdinal,
                                                               domain::AssetLocationKind location,
                                                               const AssetReadContext& context, std::error_code& ec,
                                                               std::uint64_t* byteCount)
{
    const domain::DescriptorIndexEntry* entry = nullptr;
    for (const auto& candidate : index.entries) {
        if (candidate.imageOrdinal == imageOrdinal) {
            entry = &candidate;
            break;
        }
    }
    const domain::DescriptorArchiveRef* archive = nullptr;
    if (entry != nullptr) {
        for (const auto& candidate : index.archives) {
            if (candidate.id == entry->archiveId) {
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
        ec = generic(std::errc::io_error);
        return std::nullopt;
    }
    reader.setVerifyCrc(true);
    const auto bytes = format::readArchiveEntry(reader, entry->entry);
    if (!bytes) {
        ec = generic(std::errc::bad_message);
        return std::nullopt;
    }
    auto shard = format::checkDescriptorShardHeader(bytes->data(), bytes->size());
    if (!shard || shard->imageOrdinal != entry->imageOrdinal || shard->descriptorCount != entry->descriptorCount ||
        shard->dimension != entry->descriptorDim) {
        ec = generic(std::errc::invalid_argument);
        return std::nullopt;
    }
    if (byteCount != nullptr) {
        *byteCount = bytes->size();
    }
    ec.clear();
    return std::move(shard->descriptors);
}

std::optional<KeypointRows> readFeatureSetKeypointRows(const domain::FeatureSet& featureSet,
                                                       std::uint32_t imageOrdinal, domain::AssetLocationKind location,
                                                       const AssetReadContext& context, std::uint64_t rowBudget,
                                                       std::error_code& ec)
{
    const domain::ImageFeatures* image = nullptr;
    for (const auto& candidate : featureSet.images) {
        if (candidate.imageOrdinal == imageOrdinal) {
            image = &candidate;
            break;
        }
    }
    if (image == nullptr) {
        ec = generic(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    if (image->keypointCount > rowBudget) {
        ec = generic(std::errc::value_too_large);
        return std::nullopt;
    }
    if (featureSet.formatVersion == 2) {
        return readCompactKeypointRows(featureSet, *image, location, context, ec);
    }
    if (featureSet.formatVersion != 1) {
        ec = generic(std::errc::operation_not_supported);
        return std::nullopt;
    }
    const auto path = context.resolve(location, featureSet.keypointsPath);
    if (!path) {
        ec = generic(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::error_code hashError;
    const auto digest = fs::sha256OfFile(*path, hashError);
    if (!digest || featureSet.keypointsSha256.size() != 64 || *digest != featureSet.keypointsSha256) {
        ec = generic(std::errc::bad_message);
        return std::nullopt;
    }
    format::KeypointPackReader reader;
    if (!reader.open(*path)) {
        ec = generic(std::errc::bad_message);
        return std::nullopt;
    }
    auto keypoints = format::readKeypointPackImage(reader, imageOrdinal);
    if (!keypoints || keypoints->size() != image->keypointCount) {
        ec = generic(std::errc::bad_message);
        return std::nullopt;
    }
    KeypointRows result;
    result.originalCount = image->keypointCount;
    result.rows.reserve(keypoints->size());
    for (std::size_t row = 0; row < keypoints->size(); ++row) {
        result.rows.push_back(format::SelectedKeypointRow{static_cast<std::uint32_t>(row), (*keypoints)[row]});
    }
    ec.clear();
    return result;
}

} // namespace kestrivan::store
