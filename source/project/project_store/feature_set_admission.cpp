#include "project/project_store/feature_set_admission.h"

#include "project/project_format/packs/entry_archive.h"
#include "project/project_format/packs/keypoint_pack.h"
#include "project/project_fs/project_event_log.h"

#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrivan::store {
namespace {

constexpr char kValidation[] = "precommit_headers_indexes_no_payload_rows";

std::uint16_t le16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
        | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t le64(const unsigned char* p)
{
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

} // namespace

bool validateFeatureSetAdmission(const domain::FeatureSet& featureSet, const domain::DescriptorIndex& index,
                                 domain::AssetLocationKind location, const AssetReadContext& context,
                                 std::error_code& ec)
{
    ec.clear();
    const auto refuse = [&](const char* reason, const std::string& item) {
        ec = std::make_error_code(std::errc::invalid_argument);
        logProjectEvent(context.filesDir, "error", "asset.feature_set.admission.fail",
                        {{"reason", reason}, {"item", item}, {"feature_set", featureSet.id}, {"validation", kValidation}});
        return false;
    };

    if (featureSet.id != index.featureSetId || index.entries.size() != featureSet.images.size()
        || index.scalarType != "fp16" || featureSet.descriptorScalarType != index.scalarType || index.descriptorDim == 0
        || index.descriptorDim != featureSet.descriptorDim) {
        return refuse("descriptor_identity_or_shape", index.featureSetId);
    }
    const auto packPath = context.resolve(location, featureSet.keypointsPath);
    if (!packPath) {
        return refuse("keypoint_path", featureSet.keypointsPath);
    }
    format::KeypointPackReader pack;
    if (!pack.open(*packPath) || pack.indexEntries().size() != featureSet.images.size()) {
        return refuse("keypoint_header_or_index", featureSet.keypointsPath);
    }
    std::unordered_map<std::uint32_t, std::uint32_t> blocks;
    for (const auto& block : pack.indexEntries()) {
        if (!blocks.emplace(block.imageOrdinal, block.keypointCount).second) {
            return refuse("duplicate_keypoint_ordinal", std::to_string(block.imageOrdinal));
        }
    }

    std::set<std::string> seenIds;
    std::set<std::uint32_t> seenOrdinals;
    std::map<std::string, std::vector<const domain::DescriptorIndexEntry*>> bound;
    for (std::size_t i = 0; i < featureSet.images.size(); ++i) {
        const auto& image = featureSet.images[i];
        const auto& entry = index.entries[i];
        const auto block = blocks.find(image.imageOrdinal);
        if (image.imageId.empty() || !seenIds.insert(image.imageId).second
            || !seenOrdinals.insert(image.imageOrdinal).second || block == blocks.end()
            || block->second != image.keypointCount || entry.imageId != image.imageId
            || entry.imageOrdinal != image.imageOrdinal || entry.descriptorCount != image.keypointCount
            || entry.descriptorDim != index.descriptorDim) {
            return refuse("image_identity_or_count", image.imageId);
        }
        bound[entry.archiveId].push_back(&entry);
    }

    const std::uint64_t maximumCount = ((std::numeric_limits<std::uint64_t>::max() - 48) / index.descriptorDim) / 2;
    std::set<std::string> seenArchives;
    for (const auto& archive : index.archives) {
        const auto path = context.resolve(location, archive.path);
        std::error_code statusError;
        if (archive.id.empty() || !seenArchives.insert(archive.id).second || !path
            || !std::filesystem::is_regular_file(*path, statusError) || statusError
            || std::filesystem::file_size(*path, statusError) != archive.sizeBytes || statusError) {
            return refuse("archive_identity_path_or_size", archive.path);
        }
        const format::EntryArchiveReader reader(*path);
        const auto& entries = bound[archive.id];
        if (!reader.valid() || reader.entries().size() != archive.entryCount || archive.entryCount != entries.size()) {
            return refuse("archive_directory_or_count", archive.path);
        }
        std::ifstream in(*path, std::ios::binary);
        std::set<std::string> seenNames;
        for (const auto* entry : entries) {
            const auto info = reader.find(entry->entry);
            if (!seenNames.insert(entry->entry).second || !info || entry->descriptorCount > maximumCount) {
                return refuse("descriptor_entry_identity_or_overflow", entry->entry);
            }
            const std::uint64_t payload = static_cast<std::uint64_t>(entry->descriptorCount) * entry->descriptorDim * 2;
            if (info->localHeaderOffset != entry->zipLocalHeaderOffset || info->dataOffset != entry->zipDataOffset
                || info->compressedSize != entry->zipCompressedSize
                || info->uncompressedSize != entry->zipUncompressedSize || info->crc32 != entry->crc32
                || info->uncompressedSize != 48 + payload) {
                return refuse("descriptor_directory_mismatch", entry->entry);
            }
            std::array<unsigned char, 48> header{};
            in.clear();
            in.seekg(static_cast<std::streamoff>(info->dataOffset));
            in.read(reinterpret_cast<char*>(header.data()), header.size());
            if (in.gcount() != 48 || std::memcmp(header.data(), "QDDESC\0\0", 8) != 0 || le16(&header[8]) != 1
                || le32(&header[12]) != entry->imageOrdinal || le32(&header[16]) != entry->descriptorCount
                || le32(&header[20]) != entry->descriptorDim || le32(&header[24]) != 1 || le32(&header[28]) != 1
                || le64(&header[32]) != 48 || le64(&header[40]) != payload) {
                return refuse("descriptor_header_mismatch", entry->entry);
            }
        }
    }
    std::set<std::string> allArchiveIds = seenArchives;
    for (const auto& [id, entries] : bound) {
        allArchiveIds.insert(id);
    }
    if (allArchiveIds.size() != index.archives.size()) {
        return refuse("missing_archive_binding", "");
    }

    logProjectEvent(context.filesDir, "info", "asset.feature_set.admission.success",
                    {{"feature_set", featureSet.id},
                     {"images", std::to_string(featureSet.images.size())},
                     {"archives", std::to_string(index.archives.size())},
                     {"validation", kValidation}});
    return true;
}

} // namespace kestrivan::store
