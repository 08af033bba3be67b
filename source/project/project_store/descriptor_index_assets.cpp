#include "project/project_store/descriptor_index_assets.h"

#include "base/rassert/rassert.h"
#include "project/project_format/documents/descriptor_index_xml.h"
#include "project/project_format/documents/feature_set_xml.h"
#include "project/project_format/packs/descriptor_shard.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/immutable_assets.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kestrivan::store {
namespace {

constexpr std::uint64_t kArchiveEndRecordBytes = 22;
constexpr std::uint64_t kEntryFixedBytes = 124;  // local header, directory record, QDDESC header
constexpr std::uint64_t kMaximumShardEntries = 65534;

std::string entryName(std::uint32_t imageOrdinal)
{
    return "img_" + std::to_string(imageOrdinal) + ".qddesc";
}

std::string archiveId(std::size_t position)
{
    return "desc_archive_" + std::to_string(position);
}

domain::AssetRef emptyRef()
{
    return domain::AssetRef{};
}

// Same size and bytes as `bytes`, compared in 64 KiB chunks.
bool fileHoldsBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(65536);
    std::size_t at = 0;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (at + got > bytes.size() || std::memcmp(chunk.data(), bytes.data() + at, got) != 0) {
            return false;
        }
        at += got;
    }
    return in.eof() && at == bytes.size();
}

fs::DurableWriteResult writeDocument(const std::filesystem::path& anchor, const std::filesystem::path& folder,
                                     const char* pattern, const std::string& text, std::string& name)
{
    const auto sha = fs::Sha256::hash(text.data(), text.size());
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, pattern, sha.substr(0, 12).c_str());
    name = buffer;
    return fs::writeDurable(folder / name, text.data(), text.size(), fs::FileIoRetryPolicy{{}, 3}, anchor);
}

} // namespace

DescriptorShardWriter::DescriptorShardWriter(std::filesystem::path root, std::string featureSetId,
                                             std::uint64_t shardBytes)
    : root_(std::move(root)), shardBytes_(shardBytes)
{
    RASSERT_SITE(58211904417306021ULL, shardBytes_ >= 22U && shardBytes_ <= kMaximumShardBytes, shardBytes_);
    index_.formatVersion = 1;
    index_.featureSetId = std::move(featureSetId);
    index_.scalarType = "fp16";
    index_.descriptorDim = 0;
}

DescriptorShardWriter::~DescriptorShardWriter()
{
    if (released_) {
        return;
    }
    for (const auto& path : written_) {
        std::error_code ec;
        fs::removeBeneath(root_, path, false, ec);
        if (ec) {
            logProjectEvent(root_, "error", "asset.descriptor_shard.cleanup.fail",
                            {{"path", formatEventPathField(path)}, {"error", ec.message()}});
        }
    }
}

bool DescriptorShardWriter::append(const std::string& imageId, std::uint32_t imageOrdinal,
                                   std::uint32_t descriptorCount, std::uint32_t descriptorDim, std::error_code& ec,
                                   std::span<const std::uint16_t> values)
{
    ec.clear();
    const auto refuse = [&](std::errc code) {
        failed_ = true;
        ec = std::make_error_code(code);
        return false;
    };
    if (failed_ || finished_ || descriptorDim == 0 || imageId.empty()
        || (index_.descriptorDim != 0 && descriptorDim != index_.descriptorDim)
        || values.size() != static_cast<std::uint64_t>(descriptorCount) * descriptorDim
        || imageIds_.count(imageId) != 0 || imageOrdinals_.count(imageOrdinal) != 0) {
        return refuse(std::errc::invalid_argument);
    }
    const auto name = entryName(imageOrdinal);
    const std::uint64_t fixed = kEntryFixedBytes + 2 * name.size();
    const std::uint64_t valueCount = values.size();
    if (shardBytes_ - kArchiveEndRecordBytes < fixed || (shardBytes_ - fixed - kArchiveEndRecordBytes) / 2 < valueCount) {
        logProjectEvent(root_, "error", "asset.descriptor_shard.append.fail",
                        {{"reason", "single_image_exceeds_shard_budget"},
                         {"image_id", imageId},
                         {"rows", std::to_string(descriptorCount)},
                         {"dim", std::to_string(descriptorDim)},
                         {"shard_budget_bytes", std::to_string(shardBytes_)}});
        return refuse(std::errc::file_too_large);
    }
    const std::uint64_t needed = fixed + 2 * valueCount;
    if (pendingCount_ > 0 && (shardBytes_ - pendingBytes_ < needed || pendingCount_ >= kMaximumShardEntries)) {
        if (!flush(ec)) {
            failed_ = true;
            return false;
        }
    }
    const auto blob = format::buildDescriptorShard(
        imageOrdinal, std::span(reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * 2),
        descriptorCount, descriptorDim);
    if (!pending_.addEntry(name, blob)) {
        return refuse(std::errc::invalid_argument);
    }
    domain::DescriptorIndexEntry entry;
    entry.imageId = imageId;
    entry.imageOrdinal = imageOrdinal;
    entry.archiveId = archiveId(index_.archives.size());
    entry.entry = name;
    entry.descriptorCount = descriptorCount;
    entry.descriptorDim = descriptorDim;
    index_.entries.push_back(std::move(entry));
    index_.descriptorDim = descriptorDim;
    imageIds_.insert(imageId);
    imageOrdinals_.insert(imageOrdinal);
    pendingBytes_ += needed;
    pendingCount_ += 1;
    return true;
}

bool DescriptorShardWriter::flush(std::error_code& ec)
{
    if (pendingCount_ == 0) {
        return true;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto count = pendingCount_;
    const auto bytes = pending_.finish();
    pending_ = format::EntryArchiveWriter{};
    pendingCount_ = 0;
    RASSERT_SITE(58211904417306022ULL, bytes.size() == pendingBytes_ && bytes.size() <= shardBytes_, bytes.size(),
                 pendingBytes_, shardBytes_);

    const auto sha = fs::Sha256::hash(bytes.data(), bytes.size());
    const auto relative = std::filesystem::path("assets") / "f"
        / service::contentFile(service::ContentFileKind::DescriptorArchive, sha, 1);
    const auto full = root_ / relative;
    fs::ensureDirectoriesBeneath(root_, full.parent_path(), ec);
    if (ec) {
        failed_ = true;
        return false;
    }
    std::error_code statusError;
    const auto status = std::filesystem::symlink_status(full, statusError);
    if (statusError && statusError != std::errc::no_such_file_or_directory) {
        failed_ = true;
        ec = statusError;
        return false;
    }
    if (!std::filesystem::exists(status)) {
        written_.push_back(full);
    } else if (!std::filesystem::is_regular_file(status) || !fileHoldsBytes(full, bytes)) {
        // Another file under this content name: never overwrite it.
        failed_ = true;
        ec = std::make_error_code(std::errc::file_exists);
        return false;
    }
    const auto written = fs::writeDurable(full, bytes.data(), bytes.size(), fs::FileIoRetryPolicy{{}, 3}, root_);
    if (written.path.empty()) {
        failed_ = true;
        ec = written.error.value != 0 ? std::error_code(written.error.value, std::system_category())
                                      : std::make_error_code(std::errc::io_error);
        return false;
    }

    format::EntryArchiveReader reader(bytes.data(), bytes.size());
    RASSERT_SITE(58211904417306023ULL,
                 reader.valid() && reader.entries().size() == count && count <= index_.entries.size());
    for (auto it = index_.entries.end() - static_cast<std::ptrdiff_t>(count); it != index_.entries.end(); ++it) {
        const auto info = reader.find(it->entry);
        RASSERT_SITE(58211904417306024ULL, info.has_value());
        it->zipLocalHeaderOffset = info->localHeaderOffset;
        it->zipDataOffset = info->dataOffset;
        it->zipCompressedSize = info->compressedSize;
        it->zipUncompressedSize = info->uncompressedSize;
        it->crc32 = info->crc32;
    }
    domain::DescriptorArchiveRef archive;
    archive.id = archiveId(index_.archives.size());
    archive.path = relative.generic_string();
    archive.formatVersion = 1;
    archive.entryCount = count;
    archive.sizeBytes = written.sizeBytes;
    archive.sha256 = written.sha256;
    index_.archives.push_back(std::move(archive));
    pendingBytes_ = kArchiveEndRecordBytes;

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    logProjectEvent(root_, "info", "asset.descriptor_shard.write.success",
                    {{"path", formatEventPathField(full)},
                     {"entries", std::to_string(count)},
                     {"bytes", std::to_string(bytes.size())},
                     {"shard_budget_bytes", std::to_string(shardBytes_)},
                     {"sha256", sha},
                     {"elapsed_ms", std::to_string(elapsed)}});
    return true;
}

bool DescriptorShardWriter::finish(std::error_code& ec)
{
    ec.clear();
    if (failed_ || finished_) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    if (!flush(ec)) {
        failed_ = true;
        return false;
    }
    finished_ = true;
    return true;
}

const domain::DescriptorIndex& DescriptorShardWriter::index() const
{
    RASSERT_SITE(58211904417306025ULL, finished_ && !failed_);
    return index_;
}

void DescriptorShardWriter::release()
{
    RASSERT_SITE(58211904417306026ULL, finished_ && !failed_);
    released_ = true;
}

domain::AssetRef saveDescriptorIndexAssets(const std::filesystem::path& assetRoot, const SaveDescriptorsInput& input,
                                           const domain::FeatureSet& featureSet, std::error_code& ec)
{
    ec.clear();
    std::uint64_t descriptorCount = 0;
    for (const auto& image : input.images) {
        descriptorCount += image.descriptorCount;
    }
    logProjectEvent(assetRoot, "info", "asset.descriptor_index.write.start",
                    {{"feature_set_id", featureSet.id},
                     {"image_count", std::to_string(input.images.size())},
                     {"descriptor_count", std::to_string(descriptorCount)},
                     {"scalar_type", input.scalarType}});
    const auto folder = assetRoot / "assets" / "f";
    fs::ensureDirectoriesBeneath(assetRoot, folder, ec);
    if (ec) {
        logProjectEvent(assetRoot, "error", "asset.descriptor_index.write.fail",
                        {{"reason", "create_features_dir"}, {"dir", formatEventPathField(folder)},
                         {"error", ec.message()}});
        return emptyRef();
    }
    if (input.scalarType != "fp16") {
        ec = std::make_error_code(std::errc::invalid_argument);
        return emptyRef();
    }
    DescriptorShardWriter writer(assetRoot, featureSet.id, kDescriptorShardBudgetBytes);
    for (const auto& image : input.images) {
        if (!writer.append(image.imageId, image.imageOrdinal, image.descriptorCount, image.descriptorDim, ec,
                           image.values)) {
            logProjectEvent(assetRoot, "error", "asset.descriptor_index.write.fail",
                            {{"reason", "append_shard"}, {"image_id", image.imageId}, {"error", ec.message()}});
            return emptyRef();
        }
    }
    if (!writer.finish(ec)) {
        return emptyRef();
    }
    auto ref = writeDescriptorIndexAsset(assetRoot, writer.index(), featureSet, ec);
    if (ec || ref.path.empty()) {
        return emptyRef();
    }
    writer.release();
    return ref;
}

domain::AssetRef writeDescriptorIndexAsset(const std::filesystem::path& assetRoot, const domain::DescriptorIndex& index,
                                           const domain::FeatureSet& featureSet, std::error_code& ec)
{
    ec.clear();
    if (index.scalarType != "fp16" || index.featureSetId != featureSet.id) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return emptyRef();
    }
    const auto folder = assetRoot / "assets" / "f";
    fs::ensureDirectoriesBeneath(assetRoot, folder, ec);
    if (ec) {
        return emptyRef();
    }
    std::uint64_t descriptorCount = 0;
    for (const auto& entry : index.entries) {
        descriptorCount += entry.descriptorCount;
    }

    std::string indexName;
    const auto indexWrite = writeDocument(assetRoot, folder, "di_%s_v1.xml", format::writeDescriptorIndexXml(index), indexName);
    const auto indexRelative = "assets/f/" + indexName;
    if (indexWrite.path.empty()) {
        ec = std::make_error_code(std::errc::io_error);
        logProjectEvent(assetRoot, "error", "asset.descriptor_index.write.fail",
                        {{"reason", "write_descriptor_index_xml"},
                         {"path", formatEventPathField(folder / indexName)},
                         {"error", ec.message()}});
        return emptyRef();
    }
    logProjectEvent(assetRoot, "info", "asset.descriptor_index_xml.write.success",
                    {{"path", formatEventPathField(indexWrite.path)},
                     {"relative_path", indexRelative},
                     {"size_bytes", std::to_string(indexWrite.sizeBytes)},
                     {"sha256", indexWrite.sha256}});

    auto updated = featureSet;
    updated.descriptorIndexPath = indexRelative;
    updated.descriptorScalarType = "fp16";
    updated.descriptorDim = index.descriptorDim;
    updated.descriptorsSha256 = indexWrite.sha256;
    std::string featureName;
    const auto featureWrite = writeDocument(assetRoot, folder, "f_%s_v1.xml", format::writeFeatureSetXml(updated), featureName);
    if (featureWrite.path.empty()) {
        ec = std::make_error_code(std::errc::io_error);
        logProjectEvent(assetRoot, "error", "asset.descriptor_index.write.fail",
                        {{"reason", "write_updated_feature_set_xml"},
                         {"path", formatEventPathField(folder / featureName)},
                         {"error", ec.message()}});
        return emptyRef();
    }
    domain::AssetRef ref;
    ref.id = "feature.set.current";
    ref.kind = "feature-set";
    ref.formatVersion = 1;
    ref.path = "assets/f/" + featureName;
    ref.sizeBytes = featureWrite.sizeBytes;
    ref.sha256 = featureWrite.sha256;
    logProjectEvent(assetRoot, "info", "asset.descriptor_index.write.success",
                    {{"asset_ref", ref.id + ":" + ref.kind},
                     {"feature_set_path", formatEventPathField(featureWrite.path)},
                     {"feature_set_relative_path", ref.path.generic_string()},
                     {"descriptor_index_path", formatEventPathField(indexWrite.path)},
                     {"descriptor_archive_count", std::to_string(index.archives.size())},
                     {"image_count", std::to_string(index.entries.size())},
                     {"descriptor_count", std::to_string(descriptorCount)},
                     {"size_bytes", std::to_string(featureWrite.sizeBytes)},
                     {"sha256", featureWrite.sha256}});
    return ref;
}

} // namespace kestrivan::store
