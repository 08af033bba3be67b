// Reads of the current alignment: its metadata, one image's tracks, how well
// the aligned cameras see the final points, and the depth-map descriptors
// that were computed from it. Nothing here changes the project.

#include "project/project_service/project_service.h"

#include "project/project_format/documents/depth_maps_xml.h"
#include "project/project_format/packs/track_pack.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_service/alignment_pack_reads.h"
#include "project/project_service/keypoint_reads.h"
#include "project/project_store/alignment_store.h"
#include "project/project_store/catalog_reads.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace kestrivan::service {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

std::string secondsText(double seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f", seconds);
    return text;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool isFinalVisible(const domain::Point3D& point)
{
    const auto finite = [](float value) { return std::fabs(value) <= FLT_MAX; };
    return point.valid && point.deleted == 0 && finite(point.x) && finite(point.y) && finite(point.z);
}

// The descriptor of one depth-map set of the root, read through its
// descriptor reference.
std::optional<domain::DepthMaps> readDepthMapsDescriptorOf(const domain::RootManifest& root,
                                                           const domain::DepthMapsEntry& entry,
                                                           const store::AssetReadContext& context,
                                                           std::error_code& ec)
{
    const auto* ref = findAssetRefById(root, entry.descriptorAsset);
    if (ref == nullptr) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    const auto path = store::resolveAssetRefPath(context, *ref);
    if (!path) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::error_code readError;
    const auto text = fs::readRegularFile(*path, readError);
    if (!text) {
        ec = readError == std::errc::io_error ? readError : std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    auto descriptor = format::readDepthMapsXml(*text);
    if (!descriptor) {
        ec = std::make_error_code(std::errc::invalid_argument);
    }
    return descriptor;
}

const domain::AssetRef* currentAlignmentRef(const domain::RootManifest& root)
{
    const auto* ref = findAssetRefById(root, store::kCurrentAlignmentAssetId);
    return ref != nullptr && ref->kind == store::kAlignmentAssetKind ? ref : nullptr;
}

} // namespace

std::optional<domain::Alignment> ProjectService::readAlignmentMetadata(std::error_code& ec)
{
    const auto start = Clock::now();
    logEvent("info", "service.read_alignment_metadata.start", {{"session_id", session_id_}});
    const auto fail = [&](const char* reason) {
        logEvent("error", "service.read_alignment_metadata.fail",
                 {{"reason", reason}, {"error", ec.message()}, {"elapsed_seconds", formatElapsedSeconds(start)}});
        return std::nullopt;
    };
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return fail("project_not_open");
    }
    auto alignment = store::loadCurrentAlignment(root_, assetReadContext(), ec);
    if (!alignment) {
        return fail("load_alignment");
    }
    logEvent("info", "service.read_alignment_metadata.success",
             {{"alignment_id", alignment->id},
              {"format_version", std::to_string(alignment->formatVersion)},
              {"calibration_group_count", std::to_string(alignment->calibrationGroups.size())},
              {"calibration_owner_count", std::to_string(alignment->calibrationOwners.size())},
              {"camera_pose_count", std::to_string(alignment->cameraPoses.size())},
              {"points_payload_read", "false"},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    ec.assign(0, std::system_category());
    return alignment;
}

std::optional<std::vector<domain::TrackObservation>> ProjectService::readTracks(const std::string& imageId,
                                                                                std::error_code& ec)
{
    const auto start = Clock::now();
    logEvent("info", "service.read_tracks.start", {{"session_id", session_id_}, {"image_id", imageId}});
    const auto fail = [&](const char* level, Fields fields) {
        fields.insert(fields.begin(), {"image_id", imageId});
        fields.emplace_back("error", ec.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEvent(level, "service.read_tracks.fail", std::move(fields));
        return std::nullopt;
    };
    const char* reason = nullptr;
    const auto ordinal = imageOrdinalForRead(imageId, ec, reason);
    if (!ordinal) {
        return fail("error", {{"reason", reason}});
    }
    const auto location =
        currentAssetLocation(*this, store::kCurrentAlignmentAssetId, domain::AssetLocationKind::ProjectFiles);
    const auto context = assetReadContext();
    const auto alignment = store::loadCurrentAlignment(root_, context, ec);
    if (!alignment) {
        return fail("error", {{"reason", "load_alignment"}});
    }
    auto observations = store::readImageTracks(*alignment, *ordinal, location, context, ec);
    if (!observations) {
        return fail("warn", {{"ordinal", std::to_string(*ordinal)}, {"reason", "read_tracks_failed"}});
    }
    logEvent("info", "service.read_tracks.success",
             {{"image_id", imageId},
              {"ordinal", std::to_string(*ordinal)},
              {"observation_count", std::to_string(observations->size())},
              {"elapsed_seconds", formatElapsedSeconds(start)}});
    return observations;
}

std::optional<AlignmentVisibilitySummary> ProjectService::summarizeAlignmentVisibility(
    const domain::Alignment& alignment, const std::vector<domain::Point3D>& points,
    const store::AssetReadContext& context, std::optional<domain::AssetLocationKind> location, std::error_code& ec,
    std::stop_token stop, const std::filesystem::path& eventFolder)
{
    const auto start = Clock::now();
    store::logProjectEvent(eventFolder, "info", "service.summarize_alignment_visibility.start",
                           {{"alignment_id", alignment.id},
                            {"point_count", std::to_string(points.size())},
                            {"camera_pose_count", std::to_string(alignment.cameraPoses.size())}});
    const auto fail = [&](std::errc code, const char* reason, Fields fields) {
        ec = std::make_error_code(code);
        fields.insert(fields.begin(), {"reason", reason});
        fields.emplace_back("error", ec.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        std::vector<store::EventField> eventFields;
        for (auto& [key, value] : fields) {
            eventFields.push_back({std::move(key), std::move(value)});
        }
        store::logProjectEvent(eventFolder, "warn", "service.summarize_alignment_visibility.fail", eventFields);
        return std::nullopt;
    };
    const auto stopped = [&] {
        ec = std::make_error_code(std::errc::operation_canceled);
        return std::nullopt;
    };
    if (stop.stop_requested()) {
        return stopped();
    }
    if (!location || alignment.id.empty() || points.empty()) {
        return fail(std::errc::invalid_argument, "missing_open_alignment_or_points", {});
    }
    std::vector<bool> finalVisible(points.size());
    std::uint64_t finalVisibleCount = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        finalVisible[i] = isFinalVisible(points[i]);
        finalVisibleCount += finalVisible[i] ? 1 : 0;
    }
    if (finalVisibleCount == 0) {
        return fail(std::errc::invalid_argument, "no_final_visible_points", {});
    }

    AlignmentVisibilitySummary summary;
    summary.finalVisiblePointCount = finalVisibleCount;
    std::optional<format::TrackPackReader> reader;
    double admissionSeconds = 0.0;
    double readSeconds = 0.0;
    double filterSeconds = 0.0;
    double deduplicateSeconds = 0.0;
    std::uint64_t observationTotal = 0;
    std::vector<std::uint32_t> visible;
    bool haveMaximum = false;
    for (const auto& pose : alignment.cameraPoses) {
        if (stop.stop_requested()) {
            return stopped();
        }
        if (!pose.aligned) {
            continue;
        }
        if (!reader) {
            // One validated block index serves every camera of the summary.
            const auto admissionStart = Clock::now();
            const auto trackPath = context.resolve(*location, alignment.tracksPack.path);
            if (!trackPath) {
                return fail(std::errc::invalid_argument, "track_pack_admission", {});
            }
            reader.emplace();
            if (!reader->open(*trackPath)) {
                return fail(std::errc::io_error, "track_pack_admission", {});
            }
            admissionSeconds = secondsSince(admissionStart);
        }
        const auto readStart = Clock::now();
        const auto observations = reader->readImageBlockOrEmpty(pose.imageOrdinal);
        readSeconds += secondsSince(readStart);
        if (!observations) {
            return fail(std::errc::no_such_file_or_directory, "read_camera_tracks",
                        {{"camera_image_id", pose.imageId},
                         {"camera_image_ordinal", std::to_string(pose.imageOrdinal)}});
        }
        const auto filterStart = Clock::now();
        visible.clear();
        for (const auto& observation : *observations) {
            if (observation.point3dIndex >= points.size()) {
                return fail(std::errc::invalid_argument, "track_point_index_out_of_bounds",
                            {{"camera_image_id", pose.imageId},
                             {"point_index", std::to_string(observation.point3dIndex)},
                             {"point_count", std::to_string(points.size())}});
            }
            if (finalVisible[observation.point3dIndex]) {
                visible.push_back(observation.point3dIndex);
            }
        }
        filterSeconds += secondsSince(filterStart);
        const auto deduplicateStart = Clock::now();
        std::sort(visible.begin(), visible.end());
        visible.erase(std::unique(visible.begin(), visible.end()), visible.end());
        deduplicateSeconds += secondsSince(deduplicateStart);

        if (!haveMaximum || visible.size() > summary.maximumCameraVisiblePointCount) {
            haveMaximum = true;
            summary.maximumCameraVisiblePointCount = visible.size();
            summary.maximumCameraImageId = pose.imageId;
            summary.maximumCameraImageOrdinal = pose.imageOrdinal;
        }
        ++summary.alignedCameraCount;
        observationTotal += observations->size();
    }
    if (summary.alignedCameraCount == 0 || summary.maximumCameraImageId.empty()) {
        return fail(std::errc::invalid_argument, "no_aligned_camera_tracks", {});
    }
    summary.maximumCameraVisibleFraction =
        static_cast<double>(summary.maximumCameraVisiblePointCount) / static_cast<double>(finalVisibleCount);
    ec.assign(0, std::system_category());
    store::logProjectEvent(
        eventFolder, "info", "service.summarize_alignment_visibility.success",
        {{"alignment_id", alignment.id},
         {"final_visible_point_count", std::to_string(summary.finalVisiblePointCount)},
         {"aligned_camera_count", std::to_string(summary.alignedCameraCount)},
         {"maximum_camera_image_id", summary.maximumCameraImageId},
         {"maximum_camera_image_ordinal", std::to_string(summary.maximumCameraImageOrdinal)},
         {"maximum_camera_visible_point_count", std::to_string(summary.maximumCameraVisiblePointCount)},
         {"maximum_camera_visible_fraction", secondsText(summary.maximumCameraVisibleFraction)},
         {"track_reader_policy", "one_validated_index_per_summary"},
         {"track_observation_count", std::to_string(observationTotal)},
         {"track_observation_bytes", std::to_string(observationTotal * 8)},
         {"track_admission_seconds", secondsText(admissionSeconds)},
         {"track_read_seconds", secondsText(readSeconds)},
         {"visibility_filter_seconds", secondsText(filterSeconds)},
         {"deduplicate_seconds", secondsText(deduplicateSeconds)},
         {"elapsed_seconds", formatElapsedSeconds(start)}});
    return summary;
}

std::optional<AlignmentVisibilitySummary> ProjectService::summarizeAlignmentVisibility(
    const domain::Alignment& alignment, const std::vector<domain::Point3D>& points, std::error_code& ec)
{
    std::optional<domain::AssetLocationKind> location;
    if (access_mode_ != kAccessClosed) {
        if (const auto* ref = findAssetRefById(root_, store::kCurrentAlignmentAssetId)) {
            location = ref->location;
        }
    }
    return summarizeAlignmentVisibility(alignment, points, assetReadContext(), location, ec, std::stop_token{},
                                        files_dir_);
}

std::optional<AlignmentVisibilitySummary> ProjectService::summarizeReadSnapshotAlignmentVisibility(
    const ProjectReadSnapshot& snapshot, std::error_code& ec, std::stop_token stop)
{
    ec.clear();
    const auto canceled = [&] {
        ec = std::make_error_code(std::errc::operation_canceled);
        return std::nullopt;
    };
    if (stop.stop_requested()) {
        return canceled();
    }
    const auto* ref = findAssetRefById(snapshot.root, store::kCurrentAlignmentAssetId);
    if (ref == nullptr) {
        return std::nullopt;
    }
    const auto alignment = store::loadCurrentAlignment(snapshot.root, snapshot.readContext, ec);
    if (!alignment || ec) {
        return std::nullopt;
    }
    if (stop.stop_requested()) {
        return canceled();
    }
    const auto opened = store::openPointsAndTracks(*alignment, ref->location, snapshot.readContext, ec);
    if (!opened || ec) {
        return std::nullopt;
    }
    if (stop.stop_requested()) {
        return canceled();
    }
    if (opened->points.size() != alignment->points3d) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    return summarizeAlignmentVisibility(*alignment, opened->points, snapshot.readContext, ref->location, ec, stop,
                                        std::filesystem::path());
}

std::optional<domain::DepthMaps> ProjectService::readDepthMapSetDescriptor(const std::string& depthMapSetId,
                                                                           std::error_code& ec)
{
    ec.clear();
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return std::nullopt;
    }
    const auto entry = std::find_if(root_.depthMaps.begin(), root_.depthMaps.end(),
                                    [&](const domain::DepthMapsEntry& e) { return e.id == depthMapSetId; });
    if (entry == root_.depthMaps.end()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    auto descriptor = readDepthMapsDescriptorOf(root_, *entry, assetReadContext(), ec);
    if (!descriptor) {
        return std::nullopt;
    }
    const auto* alignmentRef = currentAlignmentRef(root_);
    if (alignmentRef == nullptr || alignmentRef->sha256 != descriptor->sourceAlignmentFingerprint) {
        ec = std::make_error_code(std::errc::state_not_recoverable);
        return std::nullopt;
    }
    ec.assign(0, std::system_category());
    return descriptor;
}

std::vector<domain::DepthMaps> ProjectService::readCurrentDepthMapSetDescriptors(std::error_code& ec)
{
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return {};
    }
    ec.assign(0, std::system_category());
    if (root_.depthMaps.empty()) {
        return {};
    }
    const auto* alignmentRef = currentAlignmentRef(root_);
    if (alignmentRef == nullptr) {
        ec = std::make_error_code(std::errc::state_not_recoverable);
        return {};
    }
    const auto context = assetReadContext();
    std::vector<domain::DepthMaps> descriptors;
    for (const auto& entry : root_.depthMaps) {
        std::error_code readError;
        auto descriptor = readDepthMapsDescriptorOf(root_, entry, context, readError);
        if (!descriptor || descriptor->sourceAlignmentFingerprint != alignmentRef->sha256) {
            ec = readError ? readError : std::make_error_code(std::errc::state_not_recoverable);
            return {};
        }
        descriptors.push_back(std::move(*descriptor));
    }
    return descriptors;
}

} // namespace kestrivan::service
