#include "project/project_store/product_assets.h"

#include <cerrno>
#include <fstream>
#include <set>
#include <string_view>
#include <vector>

#include "project/project_format/documents/depth_maps_xml.h"
#include "project/project_format/documents/point_cloud_xml.h"
#include "project/project_format/packs/dense_cloud_pack_reader.h"
#include "project/project_format/packs/depth_map_pack_reader.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/durable_file_primitives.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/immutable_assets.h"

namespace kestrivan::store {
namespace {

// SHA-256 over the parts in order, each as its decimal length, ':' and its
// bytes: no two part lists share a digest by concatenation.
std::string sha256OfLengthPrefixedParts(const std::vector<std::string_view>& parts) {
    std::string text;
    for (const std::string_view part : parts) {
        text += std::to_string(part.size());
        text += ':';
        text += part;
    }
    return fs::Sha256::hash(text.data(), text.size());
}

std::error_code errnoOr(int fallback) {
    const int value = errno;
    return value != 0 ? std::error_code(value, std::system_category()) : std::make_error_code(std::errc(fallback));
}

struct PackAdoption {
    const char* folder;
    service::ContentFileKind kind;
    unsigned int version;
};

// The staged file is copied (never moved or changed) into a temporary name
// of its owners, hashed while written, then renamed to its content name.
PublishedPackAsset adoptPack(const std::filesystem::path& receivingDir, const std::filesystem::path& stagedPack,
                             const std::vector<std::string_view>& owners, const PackAdoption& adoption,
                             std::error_code& ec) {
    ec.clear();
    std::ifstream in(stagedPack, std::ios::binary);
    if (!in) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    const std::filesystem::path destination = receivingDir / adoption.folder;
    fs::ensureDirectoriesBeneath(receivingDir, destination, ec);
    if (ec) {
        return {};
    }
    const std::string ownerDigest = sha256OfLengthPrefixedParts(owners);
    const std::filesystem::path temporary = destination / ("." + ownerDigest + ".tmp");
    fs::AssetWriteJournal::registerNewTaskAsset(temporary);
    errno = 0;
    auto writer = fs::DurableFileWriter::open(temporary, {}, receivingDir);
    if (!writer) {
        ec = errnoOr(EIO);
        return {};
    }
    std::vector<char> buffer(65536, 0);
    std::int32_t writeError = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize count = in.gcount();
        if (count > 0 && writeError == 0) {
            writeError = writer->write(buffer.data(), static_cast<std::size_t>(count));
        }
    }
    if (in.bad() || writeError != 0) {
        writer->discard();
        std::error_code ignored;
        fs::removeBeneath(receivingDir, temporary, false, ignored);
        ec = writeError != 0 ? std::error_code(writeError, std::system_category())
                             : std::make_error_code(std::errc::io_error);
        return {};
    }
    errno = 0;
    if (!writer->finishAndFsync()) {
        const std::error_code failure = errnoOr(EIO);
        writer->discard();
        std::error_code ignored;
        fs::removeBeneath(receivingDir, temporary, false, ignored);
        ec = failure;
        return {};
    }
    PublishedPackAsset result;
    result.sizeBytes = writer->bytesWritten();
    result.sha256 = writer->sha256();
    writer.reset();

    std::vector<std::string_view> identityParts = owners;
    identityParts.push_back(result.sha256);
    const std::filesystem::path name =
        service::contentFile(adoption.kind, sha256OfLengthPrefixedParts(identityParts), adoption.version);
    const std::filesystem::path target = destination / name;
    std::error_code inspectError;
    const auto state = service::inspectImmutableAsset(target, result.sizeBytes, result.sha256, inspectError);
    if (state != service::ImmutableAssetState::Absent) {
        std::error_code removeError;
        fs::removeBeneath(receivingDir, temporary, false, removeError);
        if (state == service::ImmutableAssetState::Conflict) {
            ec = inspectError ? inspectError : std::make_error_code(std::errc::file_exists);
            return {};
        }
        if (removeError) {
            ec = removeError;
            return {};
        }
    } else {
        fs::AssetWriteJournal::registerNewTaskAsset(target);
        const auto moved = fs::renameOrMoveDurably(temporary, target, {}, receivingDir);
        if (!moved.ok) {
            std::error_code ignored;
            fs::removeBeneath(receivingDir, temporary, false, ignored);
            ec = moved.error.value != 0 ? std::error_code(moved.error.value, std::system_category())
                                        : std::make_error_code(std::errc::io_error);
            return {};
        }
    }
    result.path = std::filesystem::path(adoption.folder) / name;
    ec.clear();
    return result;
}

// Writes a descriptor text under its content name in `folder` of the
// receiving folder; the relative path, or empty with `ec` set.
std::filesystem::path writeDescriptor(const std::filesystem::path& receivingDir, const char* folder,
                                      service::ContentFileKind kind, unsigned int version, const std::string& text,
                                      fs::DurableWriteResult& written, std::error_code& ec) {
    const std::filesystem::path destination = receivingDir / folder;
    fs::ensureDirectoriesBeneath(receivingDir, destination, ec);
    if (ec) {
        return {};
    }
    const std::string digest = fs::Sha256::hash(text.data(), text.size());
    const std::filesystem::path name = service::contentFile(kind, digest, version);
    written = service::writeImmutableAsset(destination / name, text.data(), text.size(), receivingDir);
    if (written.path.empty() || written.sha256 != digest) {
        ec = std::make_error_code(std::errc::io_error);
        return {};
    }
    return std::filesystem::path(folder) / name;
}

} // namespace

PublishedPackAsset writeDepthMapPackAsset(const std::filesystem::path& receivingDir,
                                          const std::filesystem::path& stagedPack, const SaveDepthMapsInput& set,
                                          const SaveDepthMapCameraInput& camera, std::error_code& ec) {
    return adoptPack(receivingDir, stagedPack, {set.id, camera.id},
                     {"assets/d", service::ContentFileKind::DepthMapPack, 2}, ec);
}

PublishedPackAsset writePointCloudPackAsset(const std::filesystem::path& receivingDir,
                                            const std::filesystem::path& stagedPack, const SavePointCloudInput& input,
                                            std::error_code& ec) {
    return adoptPack(receivingDir, stagedPack, {input.pointCloud.id},
                     {"assets/p", service::ContentFileKind::PointCloudPack, 1}, ec);
}

DepthMapsAsset writeDepthMapsAsset(const std::filesystem::path& receivingDir, const SaveDepthMapsInput& input,
                                   std::error_code& ec) {
    logProjectEvent(receivingDir, "info", "asset.depth_maps.write.start",
                    {{"depth_maps_id", input.id},
                     {"camera_count", std::to_string(input.cameras.size())},
                     {"source_alignment_id", input.sourceAlignmentId},
                     {"source_alignment_fingerprint", input.sourceAlignmentFingerprint},
                     {"maximum_depth_map_side", std::to_string(input.maximumDepthMapSide)},
                     {"seed", std::to_string(input.seed)}});
    const auto refuse = [&ec]() {
        ec = std::make_error_code(std::errc::invalid_argument);
        return DepthMapsAsset{};
    };
    if (input.id.empty() || input.sourceAlignmentId.empty() || input.sourceAlignmentFingerprint.empty() ||
        input.cameras.empty()) {
        return refuse();
    }
    std::set<std::string> keys;
    for (const auto& [key, value] : input.parameters) {
        if (key.empty() || !keys.insert(key).second) {
            return refuse();
        }
    }

    domain::DepthMaps record;
    record.id = input.id;
    record.name = input.name;
    record.formatVersion = domain::kDepthMapsFormatVersion;
    record.maximumDepthMapSide = input.maximumDepthMapSide;
    record.sourceAlignmentId = input.sourceAlignmentId;
    record.sourceAlignmentFingerprint = input.sourceAlignmentFingerprint;
    record.algorithm = input.algorithmName;
    record.algorithmVersion = input.algorithmVersion;
    record.settingsHash = input.settingsHash;
    for (const auto& [key, value] : input.parameters) {
        record.parameters.push_back({key, value});
    }
    record.seed = input.seed;

    std::set<std::string> cameraIds;
    for (const SaveDepthMapCameraInput& camera : input.cameras) {
        if (camera.id.empty() || !cameraIds.insert(camera.id).second || camera.stagedPackPath.empty() ||
            !domain::validDepthMapRasterContract(camera.raster)) {
            return refuse();
        }
        const format::DepthMapPackReader reader(camera.stagedPackPath);
        if (!reader.isValid() || reader.formatVersion() != 3 || reader.cameraId() != camera.id) {
            return refuse();
        }
        for (std::uint32_t level = 0; level < reader.levels().size(); ++level) {
            if (!reader.verifyLevel(level)) {
                return refuse();
            }
        }
        const PublishedPackAsset pack = writeDepthMapPackAsset(receivingDir, camera.stagedPackPath, input, camera, ec);
        if (ec || pack.path.empty()) {
            if (!ec) {
                ec = std::make_error_code(std::errc::io_error);
            }
            return {};
        }
        domain::DepthMapCamera entry;
        entry.id = camera.id;
        entry.name = camera.name;
        entry.raster = camera.raster;
        entry.rotation = camera.rotation;
        entry.center = camera.center;
        entry.packPath = pack.path;
        entry.packFormatVersion = 3;
        entry.packSha256 = pack.sha256;
        entry.packSizeBytes = pack.sizeBytes;
        entry.levels.assign(reader.levels().begin(), reader.levels().end());
        record.cameras.push_back(std::move(entry));
    }

    const std::string text = format::toXml(record);
    if (!format::readDepthMapsXml(text)) {
        return refuse();
    }
    fs::DurableWriteResult written;
    const std::filesystem::path relative = writeDescriptor(receivingDir, "assets/d", service::ContentFileKind::DepthMapSet,
                                                           domain::kDepthMapsFormatVersion, text, written, ec);
    if (relative.empty()) {
        return {};
    }
    DepthMapsAsset result;
    result.ref.id = input.id + ".descriptor";
    result.ref.kind = "depth-maps";
    result.ref.formatVersion = domain::kDepthMapsFormatVersion;
    result.ref.path = relative;
    result.ref.sizeBytes = written.sizeBytes;
    result.ref.sha256 = written.sha256;
    result.ref.location = domain::AssetLocationKind::ProjectFiles;
    result.depthMaps = std::move(record);
    logProjectEvent(receivingDir, "info", "asset.depth_maps.write.success",
                    {{"depth_maps_id", input.id},
                     {"camera_count", std::to_string(result.depthMaps.cameras.size())},
                     {"descriptor_sha256", result.ref.sha256},
                     {"descriptor_size_bytes", std::to_string(result.ref.sizeBytes)}});
    ec.clear();
    return result;
}

PointCloudAsset writePointCloudAsset(const std::filesystem::path& receivingDir, const SavePointCloudInput& input,
                                     std::error_code& ec) {
    const domain::PointCloud& cloud = input.pointCloud;
    if (cloud.id.empty() || input.stagedPackPath.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    {
        format::DenseCloudPackReader reader(input.stagedPackPath);
        if (!reader.valid() || !reader.validateAllNodes() ||
            reader.metadata().pointCount != cloud.storedPointCount ||
            reader.metadata().finestPointCount != cloud.finestPointCount ||
            reader.metadata().nodeCount != cloud.nodeCount) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
    }
    const PublishedPackAsset pack = writePointCloudPackAsset(receivingDir, input.stagedPackPath, input, ec);
    if (ec || pack.path.empty()) {
        if (!ec) {
            ec = std::make_error_code(std::errc::io_error);
        }
        return {};
    }
    domain::PointCloud record = cloud;
    record.formatVersion = domain::kPointCloudFormatVersion;
    record.packPath = pack.path;
    record.packFormatVersion = 1;
    record.packSha256 = pack.sha256;
    record.packSizeBytes = pack.sizeBytes;

    const std::string text = format::toXml(record);
    if (!format::readPointCloudXml(text)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    fs::DurableWriteResult written;
    const std::filesystem::path relative =
        writeDescriptor(receivingDir, "assets/p", service::ContentFileKind::PointCloudDescriptor,
                        domain::kPointCloudFormatVersion, text, written, ec);
    if (relative.empty()) {
        return {};
    }
    PointCloudAsset result;
    result.ref.id = cloud.id + ".descriptor";
    result.ref.kind = "point-cloud";
    result.ref.formatVersion = domain::kPointCloudFormatVersion;
    result.ref.path = relative;
    result.ref.sizeBytes = written.sizeBytes;
    result.ref.sha256 = written.sha256;
    result.ref.location = domain::AssetLocationKind::ProjectFiles;
    result.pointCloud = std::move(record);
    logProjectEvent(receivingDir, "info", "asset.point_cloud.write.success",
                    {{"point_cloud_id", cloud.id},
                     {"finest_points", std::to_string(cloud.finestPointCount)},
                     {"stored_points", std::to_string(cloud.storedPointCount)},
                     {"pack_size_bytes", std::to_string(pack.sizeBytes)},
                     {"descriptor_sha256", result.ref.sha256}});
    ec.clear();
    return result;
}

} // namespace kestrivan::store
