#include "project/project_store/alignment_store.h"

#include "project/project_format/documents/alignment_xml.h"
#include "project/project_format/packs/gaussian_splat_pack.h"
#include "project/project_format/packs/streaming_keypoint_pack_writer.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/asset_folders.h"
#include "project/project_store/streamed_packs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrivan::store {
namespace {

constexpr char kLevelInfo[] = "info";
constexpr char kLevelError[] = "error";
constexpr char kWriteFailEvent[] = "asset.alignment.write.fail";
constexpr std::size_t kValidationChunk = 4096;
constexpr std::uint64_t kMaskHeaderSize = 128;

std::error_code genericError(int value) { return {value, std::generic_category()}; }

std::string decimal(std::uint64_t value) { return std::to_string(value); }

std::string relativeAssetPath(GeneratedAssetKind kind, const std::filesystem::path& file) {
    return directory(kind).generic_string() + "/" + file.filename().string();
}

bool finiteKeypoint(const domain::KeypointRecord& k) {
    return std::isfinite(k.x) && std::isfinite(k.y) && std::isfinite(k.scale) && std::isfinite(k.orientation) &&
           std::isfinite(k.response) && std::isfinite(k.robustR) && std::isfinite(k.robustG) &&
           std::isfinite(k.robustB) && k.scale >= 0.0F;
}

// Format version 4: every coordinate image belongs to an aligned camera and
// holds sane rows, and every track observation names an existing point and
// an existing keypoint of its image, each at most once per image.
bool validObservationCoordinates(const StreamedAlignmentInput& input) {
    const domain::Alignment& alignment = input.alignment;
    if (input.observationCoordinates.empty() || !alignment.temporalPointRanges.empty()) {
        return false;
    }
    std::unordered_map<std::uint32_t, const ObservationCoordinateImage*> imagesByOrdinal;
    for (const ObservationCoordinateImage& image : input.observationCoordinates) {
        bool aligned = false;
        for (const domain::CameraPose& pose : alignment.cameraPoses) {
            if (pose.imageOrdinal == image.imageOrdinal && pose.imageId == image.imageId && pose.aligned) {
                aligned = true;
                break;
            }
        }
        if (!aligned || image.keypoints.size() > std::numeric_limits<std::uint32_t>::max() ||
            !imagesByOrdinal.emplace(image.imageOrdinal, &image).second) {
            return false;
        }
        for (const domain::KeypointRecord& keypoint : image.keypoints) {
            if (!finiteKeypoint(keypoint)) {
                return false;
            }
        }
    }

    std::unordered_set<std::uint32_t> seenTrackImages;
    std::vector<domain::TrackObservation> buffer(kValidationChunk);
    std::unordered_set<std::uint32_t> usedKeypoints;
    std::unordered_set<std::uint32_t> usedPoints;
    for (std::size_t position = 0; position < input.trackImages.size(); ++position) {
        const auto [ordinal, count] = input.trackImages[position];
        const auto found = imagesByOrdinal.find(ordinal);
        if (found == imagesByOrdinal.end() || !seenTrackImages.insert(ordinal).second) {
            return false;
        }
        const std::uint64_t keypointCount = found->second->keypoints.size();
        usedKeypoints.clear();
        usedPoints.clear();
        for (std::uint64_t first = 0; first < count; first += kValidationChunk) {
            const std::uint64_t length = std::min<std::uint64_t>(kValidationChunk, count - first);
            input.readTracks(position, first,
                             std::span<domain::TrackObservation>(buffer.data(), static_cast<std::size_t>(length)));
            for (std::uint64_t i = 0; i < length; ++i) {
                const domain::TrackObservation& observation = buffer[static_cast<std::size_t>(i)];
                if (observation.point3dIndex >= input.pointCount || observation.keypointIndex >= keypointCount ||
                    !usedKeypoints.insert(observation.keypointIndex).second ||
                    !usedPoints.insert(observation.point3dIndex).second) {
                    return false;
                }
            }
        }
    }
    return true;
}

bool validStructure(const StreamedAlignmentInput& input) {
    if (!input.readPoints || !input.readTracks) {
        return false;
    }
    if (input.alignment.formatVersion == 4) {
        if (!validObservationCoordinates(input)) {
            return false;
        }
    } else if (!input.observationCoordinates.empty() || input.alignment.observationCoordinates.has_value()) {
        return false;
    }
    return domain::validAlignmentPointOwnership(input.alignment, input.pointCount);
}

// The total must be the sum of the five phases; tested by subtraction so
// that no sum can wrap.
bool validTimingPartition(const domain::Alignment& a) {
    std::uint64_t remaining = a.totalElapsedMs;
    for (const std::uint64_t phase : {a.inputPreparationElapsedMs, a.calibrationElapsedMs,
                                      a.seedInitializationElapsedMs, a.incrementalReconstructionElapsedMs}) {
        if (phase > remaining) {
            return false;
        }
        remaining -= phase;
    }
    return remaining == a.resultPreparationElapsedMs;
}

// The observation-coordinate keypoint pack of a format version 4 alignment.
std::uint64_t writeObservationCoordinatePack(std::ostream& out, std::span<const ObservationCoordinateImage> images,
                                             std::uint64_t& keypointCount) {
    format::StreamingKeypointPackWriter writer(out, images.size());
    keypointCount = 0;
    for (const ObservationCoordinateImage& image : images) {
        writer.addImage(image.imageOrdinal, image.keypoints);
        keypointCount += image.keypoints.size();
    }
    writer.finish();
    return writer.offset();
}

}  // namespace

domain::AssetRef AlignmentStore::saveAlignmentAssets(const SaveAlignmentInput& input, std::error_code& ec) const {
    const StreamedAlignmentInput streamed = borrowStreamedAlignmentInput(input);
    return saveAlignmentAssets(streamed, ec);
}

domain::AssetRef AlignmentStore::saveAlignmentAssets(const StreamedAlignmentInput& input, std::error_code& ec) const {
    ec.clear();
    const domain::Alignment& alignment = input.alignment;
    const auto fail = [&](std::error_code error, std::vector<EventField> fields, bool logged = true) {
        ec = error;
        if (logged) {
            fields.push_back({"error", error.message()});
            logProjectEvent(storeFolder_, kLevelError, kWriteFailEvent, fields);
        }
        return domain::AssetRef{};
    };

    if (!validStructure(input)) {
        ec = genericError(EINVAL);
        logProjectEvent(storeFolder_, kLevelError, kWriteFailEvent, {{"reason", "invalid_temporal_point_ranges"}});
        return {};
    }
    if (!validTimingPartition(alignment)) {
        return fail(genericError(EINVAL), {{"reason", "invalid_timing_partition"}});
    }
    std::uint64_t observationTotal = 0;
    for (const auto& [ordinal, count] : input.trackImages) {
        (void)ordinal;
        if (count > std::numeric_limits<std::uint64_t>::max() - observationTotal) {
            ec = genericError(EOVERFLOW);
            return {};
        }
        observationTotal += count;
    }

    logProjectEvent(storeFolder_, kLevelInfo, "asset.alignment.write.start",
                    {{"alignment_id", alignment.id},
                     {"point_count", decimal(input.pointCount)},
                     {"track_image_count", decimal(input.trackImages.size())},
                     {"observation_count", decimal(observationTotal)}});

    const std::filesystem::path alignmentDir = storeFolder_ / directory(GeneratedAssetKind::Alignment);
    std::error_code dirError;
    fs::ensureDirectoriesBeneath(storeFolder_, alignmentDir, dirError);
    if (dirError) {
        return fail(dirError, {{"reason", "create_alignment_dir"}, {"dir", formatEventPathField(alignmentDir)}});
    }

    std::error_code packError;
    const fs::DurableWriteResult points = writeStreamedPack(
        storeFolder_, static_cast<std::uint32_t>(StreamedPackKind::Points3D), input.pointCount,
        [&input](std::ostream& out) {
            const std::uint64_t total = format::writePoints3DPackFromChunks(out, input.pointCount, input.readPoints);
            // A refused block leaves the stream failed, which the pack
            // storage reports instead of publishing a short pack.
            out.flush();
            return total;
        },
        packError);
    if (points.path.empty()) {
        return fail(packError ? packError : genericError(EIO),
                    {{"reason", "write_points3d_pack"}, {"path", formatEventPathField(points.path)}});
    }
    const std::string pointsRelative = relativeAssetPath(GeneratedAssetKind::Alignment, points.path);
    logProjectEvent(storeFolder_, kLevelInfo, "asset.points3d_pack.write.success",
                    {{"path", formatEventPathField(points.path)},
                     {"relative_path", pointsRelative},
                     {"point_count", decimal(input.pointCount)},
                     {"size_bytes", decimal(points.sizeBytes)},
                     {"sha256", points.sha256}});

    std::vector<format::TrackPackImage> trackImages;
    trackImages.reserve(input.trackImages.size());
    for (const auto& [ordinal, count] : input.trackImages) {
        trackImages.push_back({ordinal, count});
    }
    const fs::DurableWriteResult tracks = writeStreamedPack(
        storeFolder_, static_cast<std::uint32_t>(StreamedPackKind::Tracks), trackImages.size(),
        [&input, &trackImages](std::ostream& out) {
            const std::uint64_t total = format::writeTrackPackFromChunks(out, trackImages, input.readTracks);
            out.flush();
            return total;
        },
        packError);
    if (tracks.path.empty()) {
        return fail(packError ? packError : genericError(EIO),
                    {{"reason", "write_track_pack"}, {"path", formatEventPathField(tracks.path)}});
    }
    const std::string tracksRelative = relativeAssetPath(GeneratedAssetKind::Alignment, tracks.path);
    logProjectEvent(storeFolder_, kLevelInfo, "asset.track_pack.write.success",
                    {{"path", formatEventPathField(tracks.path)},
                     {"relative_path", tracksRelative},
                     {"track_image_count", decimal(trackImages.size())},
                     {"observation_count", decimal(observationTotal)},
                     {"size_bytes", decimal(tracks.sizeBytes)},
                     {"sha256", tracks.sha256}});

    domain::Alignment saved = alignment;
    saved.points3d = input.pointCount;
    saved.observations = observationTotal;
    saved.pointsPack = domain::AlignmentPackRef{pointsRelative, 2, points.sha256};
    saved.tracksPack = domain::AlignmentPackRef{tracksRelative, 1, tracks.sha256};

    if (!input.observationCoordinates.empty()) {
        std::uint64_t keypointCount = 0;
        const fs::DurableWriteResult coordinates = writeStreamedPack(
            storeFolder_, static_cast<std::uint32_t>(StreamedPackKind::Keypoints), input.observationCoordinates.size(),
            [&input, &keypointCount](std::ostream& out) {
                return writeObservationCoordinatePack(out, input.observationCoordinates, keypointCount);
            },
            packError);
        if (coordinates.path.empty()) {
            // A failure without an error of its own is still a failure.
            ec = packError ? packError : genericError(EIO);
            return {};
        }
        saved.observationCoordinates = domain::ObservationCoordinatesRef{
            relativeAssetPath(GeneratedAssetKind::Features, coordinates.path), coordinates.sha256,
            static_cast<std::uint32_t>(input.observationCoordinates.size()), keypointCount};
    }

    const std::string text = format::writeAlignmentXml(saved);
    const std::filesystem::path documentPath = alignmentDir / [&] {
        std::array<char, 128> name{};
        std::snprintf(name.data(), name.size(), "a_%s_v%u.xml",
                      fs::Sha256::hash(text.data(), text.size()).substr(0, 12).c_str(),
                      static_cast<unsigned>(saved.formatVersion));
        return std::string(name.data());
    }();
    // A document that its own reader refuses would be published as a saved
    // alignment that can never load.
    if (!format::readAlignmentXml(text).has_value()) {
        return fail(genericError(EINVAL),
                    {{"reason", "metadata_roundtrip_validation"}, {"alignment_id", alignment.id}});
    }
    const fs::DurableWriteResult document = fs::writeDurable(documentPath, text.data(), text.size(), {}, storeFolder_);
    if (document.path.empty()) {
        return fail(genericError(EIO),
                    {{"reason", "write_alignment_xml"}, {"path", formatEventPathField(documentPath)}});
    }

    domain::AssetRef ref;
    ref.id = kCurrentAlignmentAssetId;
    ref.kind = kAlignmentAssetKind;
    ref.formatVersion = saved.formatVersion;
    ref.location = domain::AssetLocationKind::ProjectFiles;
    ref.path = relativeAssetPath(GeneratedAssetKind::Alignment, documentPath);
    ref.sizeBytes = document.sizeBytes;
    ref.sha256 = document.sha256;
    logProjectEvent(storeFolder_, kLevelInfo, "asset.alignment.write.success",
                    {{"asset_ref", ref.id + ":" + ref.kind},
                     {"path", formatEventPathField(documentPath)},
                     {"relative_path", ref.path.generic_string()},
                     {"points3d_path", formatEventPathField(points.path)},
                     {"tracks_path", formatEventPathField(tracks.path)},
                     {"size_bytes", decimal(ref.sizeBytes)},
                     {"sha256", ref.sha256}});
    return ref;
}

namespace {

bool isSha256Text(const std::string& text) { return text.size() == 64; }

}  // namespace

bool loadAlignmentPointDeletions(domain::Alignment& alignment, const domain::RootManifest& root,
                                 const AssetReadContext& context, std::error_code& ec) {
    alignment.pointDeletions.reset();
    alignment.pointDeletionsSha256.clear();
    ec.clear();
    const std::string key = kAlignmentPointDeletionsIdPrefix + alignment.pointsPack.sha256;
    const auto refuse = [&ec] {
        ec = genericError(EBADMSG);
        return false;
    };
    for (const domain::AssetRef& asset : root.assets) {
        if (asset.kind != kAlignmentPointDeletionsAssetKind) {
            continue;
        }
        const std::optional<std::filesystem::path> path =
            resolveContainedAssetPath(context, asset.location, asset.path);
        if (root.formatVersion < 7 || !isSha256Text(alignment.pointsPack.sha256) || asset.formatVersion != 1 ||
            asset.id != key) {
            return refuse();
        }
        if (!path.has_value() || !isSha256Text(asset.sha256)) {
            return refuse();
        }
        std::error_code sizeError;
        const std::uintmax_t fileSize = std::filesystem::file_size(*path, sizeError);
        if (sizeError || fileSize != asset.sizeBytes) {
            return refuse();
        }
        if (alignment.points3d > std::numeric_limits<std::uint32_t>::max() ||
            fileSize != alignment.points3d + kMaskHeaderSize) {
            return refuse();
        }
        std::error_code readError;
        const std::optional<std::string> bytes = fs::readRegularFile(*path, readError);
        if (!bytes.has_value() || bytes->size() != asset.sizeBytes) {
            return refuse();
        }
        if (fs::Sha256::hash(bytes->data(), bytes->size()) != asset.sha256 || alignment.pointDeletions != nullptr) {
            return refuse();
        }
        std::optional<std::vector<std::uint8_t>> flags =
            format::readSplatDeletedMaskBytes(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        if (!flags.has_value() || flags->size() != alignment.points3d) {
            return refuse();
        }
        alignment.pointDeletions = std::make_shared<const std::vector<std::uint8_t>>(std::move(*flags));
        alignment.pointDeletionsSha256 = asset.sha256;
    }
    return true;
}

std::optional<domain::Alignment> loadCurrentAlignment(const domain::RootManifest& root, const AssetReadContext& context,
                                                      std::error_code& ec) {
    ec.clear();
    const domain::AssetRef* current = nullptr;
    for (const domain::AssetRef& asset : root.assets) {
        if (asset.id == kCurrentAlignmentAssetId) {
            current = &asset;
            break;
        }
    }
    if (current == nullptr) {
        ec = genericError(ENOENT);
        return std::nullopt;
    }
    const std::optional<std::filesystem::path> path =
        resolveContainedAssetPath(context, current->location, current->path);
    if (!path.has_value()) {
        ec = genericError(EINVAL);
        return std::nullopt;
    }
    std::error_code readError;
    const std::optional<std::string> text = fs::readRegularFile(*path, readError);
    if (!text.has_value()) {
        ec = genericError(ENOENT);
        return std::nullopt;
    }
    std::optional<domain::Alignment> alignment = format::readAlignmentXml(*text);
    if (!alignment.has_value()) {
        ec = genericError(EINVAL);
        return std::nullopt;
    }
    if (!loadAlignmentPointDeletions(*alignment, root, context, ec)) {
        return std::nullopt;
    }
    return alignment;
}

std::optional<domain::Alignment> loadCurrentAlignment(const domain::RootManifest& root,
                                                      const std::filesystem::path& filesDir, std::error_code& ec) {
    return loadCurrentAlignment(root, AssetReadContext(filesDir), ec);
}

}  // namespace kestrivan::store
