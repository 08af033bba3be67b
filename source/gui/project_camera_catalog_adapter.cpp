#include "gui/project_camera_catalog_adapter.h"

#include "algorithms/sfm/calibration_bootstrap.h"
#include "base/parallel/exception_dispatcher.h"
#include "project/project_format/asset_location.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrivan::gui {
namespace {

namespace sfm = algorithms::sfm;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kCatalogFormatVersion = 3;
constexpr std::uint32_t kAutomaticGroupingPolicyVersion = 2;
constexpr const char* kStillFallbackHint = "still:auto-metadata-fallback-v2";

double secondsSince(Clock::time_point start)
{
    const auto elapsed = Clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
}

std::string groupIdForOrdinal(std::uint64_t ordinal)
{
    char text[32];
    std::snprintf(text, sizeof text, "camgroup_%010llu", static_cast<unsigned long long>(ordinal));
    return text;
}

std::string projectionName(sfm::CentralCameraProjection projection)
{
    switch (projection) {
    case sfm::CentralCameraProjection::Frame: return "frame";
    case sfm::CentralCameraProjection::Equidistant: return "equidistant";
    case sfm::CentralCameraProjection::Equisolid: return "equisolid";
    }
    return "invalid";
}

bool keyHasAnyMetadata(const sfm::CalibrationGroupKey& key)
{
    return key.focal_mm.has_value() || key.digital_zoom.has_value() || !key.camera_make.empty() ||
           !key.camera_model.empty() || !key.lens_make.empty() || !key.lens_model.empty();
}

std::string groupNameFromKey(const sfm::CalibrationGroupKey& key)
{
    const std::string label = cameraLabel(key.camera_make, key.camera_model, key.lens_model, key.focal_mm);
    if (!label.empty()) {
        return label;
    }
    return "Calibration group (" + std::to_string(key.width) + " x " + std::to_string(key.height) + ")";
}

// A usable physical identity: a model, and either a lens model or a
// focal length.
bool hasPhysicalIdentity(const io::ExifMetadataForIntrinsics& metadata)
{
    if (sfm::normalizeCalibrationText(metadata.model).empty()) {
        return false;
    }
    if (!sfm::normalizeCalibrationText(metadata.lens_model).empty()) {
        return true;
    }
    return metadata.focal_length_mm && std::isfinite(*metadata.focal_length_mm) && *metadata.focal_length_mm > 0.0;
}

bool isTemporalImage(const domain::ImageRecord& image)
{
    return !image.temporalGridId.empty() && !image.timeMomentId.empty() && !image.temporalCameraId.empty();
}

// Counts one finished unit of the build and reports it; the lock keeps the
// callable from running concurrently with itself.
class ProgressCounter {
public:
    ProgressCounter(const std::function<void(std::size_t, std::size_t)>& progress, std::size_t total)
        : progress_(progress), total_(total)
    {
    }

    void start()
    {
        if (progress_) {
            std::lock_guard<std::mutex> lock(mutex_);
            progress_(0, total_);
        }
    }

    void advance()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++completed_;
        if (progress_) {
            progress_(completed_, total_);
        }
    }

private:
    const std::function<void(std::size_t, std::size_t)>& progress_;
    const std::size_t total_;
    std::mutex mutex_;
    std::size_t completed_ = 0;
};

// Reads the metadata of every distinct path on up to eight plain threads. A
// read that throws leaves its slot empty and sets its failure flag; any other
// failure stops the remaining workers and is rethrown after all are joined.
void readMetadataInParallel(const std::vector<std::string>& paths,
                            std::size_t workerCount,
                            const ProjectCameraMetadataReader& reader,
                            const std::stop_token& stop,
                            ProgressCounter& progress,
                            std::vector<std::optional<io::ExifMetadataForIntrinsics>>& slots,
                            std::vector<std::uint8_t>& failed)
{
    base::parallel::ExceptionDispatcher dispatcher;
    std::atomic<std::size_t> next{0};
    const auto work = [&]() {
        try {
            for (;;) {
                if (dispatcher.failed() || stop.stop_requested()) {
                    return;
                }
                const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
                if (index >= paths.size()) {
                    return;
                }
                try {
                    slots[index] = reader ? reader(paths[index]) : io::readExifMetadataForIntrinsics(paths[index], false);
                } catch (...) {
                    slots[index].reset();
                    failed[index] = 1;
                }
                progress.advance();
            }
        } catch (...) {
            dispatcher.dispatch();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workerCount);
    for (std::size_t worker = 0; worker < workerCount; ++worker) {
        try {
            threads.emplace_back(work);
        } catch (...) {
            dispatcher.dispatch();
            break;
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    dispatcher.rethrowIfFailed();
}

}  // namespace

std::string cameraLabel(const std::string& make,
                        const std::string& model,
                        const std::string& lensModel,
                        const std::optional<double>& focalMm)
{
    std::string base = make;
    if (!model.empty()) {
        if (!base.empty()) {
            base += ' ';
        }
        base += model;
    }
    std::string lens = lensModel;
    if (lens.empty() && focalMm) {
        std::ostringstream text;
        text << *focalMm << " mm";
        lens = text.str();
    }
    if (!base.empty() && !lens.empty()) {
        return base + " / " + lens;
    }
    return base.empty() ? lens : base;
}

bool isProvisionalFrameGroup(const domain::CameraGroup& group)
{
    return group.cameraModel == "frame" && !group.locked &&
           (group.source == "projection-default-max-dimension" || group.source == "video" ||
            group.source == "max-dimension-bootstrap");
}

std::filesystem::path resolveImageSourcePath(const std::filesystem::path& filesRoot, const domain::ImageRecord& image)
{
    if (image.kind == domain::ImageKind::VideoFrame && !image.projectRelativePath.empty() && !filesRoot.empty()) {
        if (auto resolved = store::resolveUnderRoot(filesRoot, image.projectRelativePath)) {
            return *resolved;
        }
    }
    return image.originalPath;
}

ProjectCameraCatalogBuildResult buildProjectCameraCatalog(const domain::MediaCatalog& media,
                                                          const std::optional<domain::CameraCatalog>& existing,
                                                          const ProjectCameraMetadataReader& reader,
                                                          ProjectCameraCatalogBuildOptions options)
{
    ProjectCameraCatalogBuildResult result;
    const auto fail = [&result](std::string code) {
        result.ok = false;
        result.error = std::move(code);
        return std::move(result);
    };
    domain::CameraCatalog& catalog = result.catalog;
    catalog.formatVersion = kCatalogFormatVersion;
    catalog.nextGroupOrdinal = 1;
    catalog.nextRigOrdinal = 1;
    if (existing) {
        catalog = *existing;
    }
    catalog.formatVersion = kCatalogFormatVersion;

    // Media images.
    if (media.images.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return fail("MEDIA_IMAGE_COUNT_EXCEEDS_INT");
    }
    std::unordered_map<std::string, const domain::ImageRecord*> imageById;
    imageById.reserve(media.images.size());
    std::unordered_set<std::uint32_t> ordinals;
    ordinals.reserve(media.images.size());
    for (const domain::ImageRecord& image : media.images) {
        if (image.id.empty()) {
            return fail("EMPTY_MEDIA_IMAGE_ID");
        }
        if (!imageById.emplace(image.id, &image).second) {
            return fail("DUPLICATE_MEDIA_IMAGE_ID:" + image.id);
        }
        if (!ordinals.insert(image.ordinal).second) {
            return fail("DUPLICATE_MEDIA_IMAGE_ORDINAL:" + std::to_string(image.ordinal));
        }
        if (static_cast<std::int32_t>(image.width) <= 0 || static_cast<std::int32_t>(image.height) <= 0) {
            return fail("MEDIA_IMAGE_DIMENSIONS_INVALID:" + image.id);
        }
    }

    // Existing groups, cleaned of what older catalogues left empty.
    std::unordered_set<std::string> groupIds;
    groupIds.reserve(catalog.cameraGroups.size());
    for (domain::CameraGroup& group : catalog.cameraGroups) {
        if (group.lineageId.empty()) {
            group.lineageId = group.id;
        }
        if (group.lineageBaseName.empty()) {
            group.lineageBaseName = group.name;
        }
        if (group.splitIndex == 0) {
            group.splitIndex = 1;
        }
        if (group.cameraModel == "pinhole" || group.cameraModel == "brown-conrady") {
            group.cameraModel = "frame";
        }
        if (group.id.empty()) {
            return fail("EMPTY_CAMERA_GROUP_ID");
        }
        if (!groupIds.insert(group.id).second) {
            return fail("DUPLICATE_CAMERA_GROUP_ID:" + group.id);
        }
    }
    if (catalog.nextGroupOrdinal == 0) {
        catalog.nextGroupOrdinal = 1;
    }

    // Automatic groups that new images of the same camera may join.
    std::unordered_map<std::string, std::vector<std::string>> automaticGroupsByKey;
    for (const domain::CameraGroup& group : catalog.cameraGroups) {
        if (group.automaticGroupingPolicyVersion == kAutomaticGroupingPolicyVersion &&
            !group.automaticGroupingKey.empty() && group.sourceVideoId.empty() && group.splitIndex == 1) {
            automaticGroupsByKey[group.automaticGroupingKey].push_back(group.id);
        }
    }

    // Existing assignments: those of images that left the media catalogue go.
    std::vector<domain::ImageCamera> kept;
    kept.reserve(catalog.imageAssignments.size());
    std::unordered_set<std::string> assigned;
    for (const domain::ImageCamera& assignment : catalog.imageAssignments) {
        const auto image = imageById.find(assignment.imageId);
        if (image == imageById.end()) {
            continue;
        }
        if (groupIds.find(assignment.cameraGroupId) == groupIds.end()) {
            return fail("ASSIGNMENT_GROUP_MISSING:" + assignment.cameraGroupId);
        }
        if (!assigned.insert(assignment.imageId).second) {
            return fail("DUPLICATE_CAMERA_ASSIGNMENT:" + assignment.imageId);
        }
        domain::ImageCamera keptAssignment = assignment;
        keptAssignment.imageOrdinal = image->second->ordinal;
        kept.push_back(std::move(keptAssignment));
    }
    catalog.imageAssignments = std::move(kept);
    if (existing) {
        if (std::string error = domain::validateCameraCatalog(catalog); !error.empty()) {
            return fail(std::move(error));
        }
    }
    result.preservedAssignments = catalog.imageAssignments.size();

    // A group holding only frames of one video is that video's group.
    struct VideoEvidence {
        std::string videoId;
        bool consistent = true;
        bool any = false;
    };
    std::unordered_map<std::string, VideoEvidence> videoEvidence;
    for (const domain::ImageCamera& assignment : catalog.imageAssignments) {
        VideoEvidence& evidence = videoEvidence[assignment.cameraGroupId];
        const auto image = imageById.find(assignment.imageId);
        const domain::ImageRecord* record = image == imageById.end() ? nullptr : image->second;
        if (record == nullptr || record->kind != domain::ImageKind::VideoFrame || record->sourceVideoId.empty() ||
            (evidence.any && evidence.videoId != record->sourceVideoId)) {
            evidence.consistent = false;
        } else if (!evidence.any) {
            evidence.videoId = record->sourceVideoId;
        }
        evidence.any = true;
    }
    for (domain::CameraGroup& group : catalog.cameraGroups) {
        if (!group.sourceVideoId.empty()) {
            continue;
        }
        const auto evidence = videoEvidence.find(group.id);
        if (evidence != videoEvidence.end() && evidence->second.any && evidence->second.consistent) {
            group.sourceVideoId = evidence->second.videoId;
        }
    }

    // Pending images: those without an assignment, in catalogue order.
    std::vector<const domain::ImageRecord*> pending;
    for (const domain::ImageRecord& image : media.images) {
        if (assigned.find(image.id) == assigned.end()) {
            pending.push_back(&image);
        }
    }
    if (pending.empty()) {
        result.ok = true;
        return result;
    }

    // Metadata: each distinct source file read once.
    const auto metadataStart = Clock::now();
    std::vector<std::string> paths;
    std::vector<std::size_t> pathOfPending;
    pathOfPending.reserve(pending.size());
    {
        std::unordered_map<std::string, std::size_t> pathIndex;
        for (const domain::ImageRecord* image : pending) {
            const auto [at, added] = pathIndex.emplace(image->originalPath, paths.size());
            if (added) {
                paths.push_back(image->originalPath);
            }
            pathOfPending.push_back(at->second);
        }
    }
    const bool readMetadata = options.useExifForNewGroups;
    const std::size_t workerCount = readMetadata ? std::min(paths.size(), kMaximumCameraMetadataReaders) : 0U;
    ProgressCounter progress(options.progress, (readMetadata ? paths.size() : 0U) + pending.size());
    progress.start();
    result.metadataWorkerCount = workerCount;
    std::vector<std::optional<io::ExifMetadataForIntrinsics>> slots(paths.size());
    std::vector<std::uint8_t> failedReads(paths.size(), 0);
    if (workerCount > 0) {
        readMetadataInParallel(paths, workerCount, reader, options.stopToken, progress, slots, failedReads);
    }
    if (options.stopToken.stop_requested()) {
        return fail("CAMERA_CATALOG_BUILD_CANCELED");
    }
    std::vector<const std::optional<io::ExifMetadataForIntrinsics>*> metadata(pending.size(), nullptr);
    if (readMetadata) {
        result.metadataFileReads = paths.size();
        for (std::size_t index = 0; index < pending.size(); ++index) {
            const std::size_t path = pathOfPending[index];
            metadata[index] = &slots[path];
            if (failedReads[path] != 0) {
                ++result.metadataExceptions;
            }
            if (slots[path]) {
                ++result.metadataRead;
            } else {
                ++result.metadataMissing;
            }
        }
    } else {
        result.metadataDisabled = pending.size();
    }
    result.metadataReadSeconds = secondsSince(metadataStart);

    // Bootstrap records.
    const auto groupingStart = Clock::now();
    std::unordered_map<std::string, const domain::TemporalCaptureGrid*> gridById;
    for (const domain::TemporalCaptureGrid& grid : media.temporalCaptureGrids) {
        gridById.emplace(grid.id, &grid);
    }
    std::vector<std::string> labels(pending.size());
    std::vector<sfm::CalibrationBootstrapImage> records;
    records.reserve(pending.size());
    for (std::size_t index = 0; index < pending.size(); ++index) {
        if (options.stopToken.stop_requested()) {
            return fail("CAMERA_CATALOG_BUILD_CANCELED");
        }
        const domain::ImageRecord& image = *pending[index];
        sfm::CalibrationBootstrapImage record;
        record.image_id = static_cast<std::int32_t>(index);
        record.width = static_cast<std::int32_t>(image.width);
        record.height = static_cast<std::int32_t>(image.height);
        bool physicalIdentity = false;
        if (metadata[index] != nullptr && metadata[index]->has_value()) {
            const io::ExifMetadataForIntrinsics& exif = **metadata[index];
            record.focal_mm = exif.focal_length_mm;
            record.camera_make = exif.make;
            record.camera_model = exif.model;
            record.lens_make = exif.lens_make;
            record.lens_model = exif.lens_model;
            record.digital_zoom = exif.digital_zoom_ratio;
            record.orientation = exif.orientation;
            record.focus_m = exif.subject_distance_m;
            record.aperture_f = exif.f_number;
            record.focal_plane_px_per_mm = exif.focal_plane_resolution_per_mm;
            record.focal_35mm_equivalent_mm = exif.focal_length_35mm;
            labels[index] = cameraLabel(exif.make, exif.model, exif.lens_model, exif.focal_length_mm);
            physicalIdentity = hasPhysicalIdentity(exif);
        }
        const bool videoHint = image.kind == domain::ImageKind::VideoFrame && !image.sourceVideoId.empty();
        if (isTemporalImage(image)) {
            // A temporal camera is the same physical camera in every moment,
            // whatever its EXIF says.
            record.physical_hint = "temporal:" + image.temporalGridId + ":" + image.temporalCameraId;
            record.physical_hint_authoritative = true;
            const auto grid = gridById.find(image.temporalGridId);
            if (grid == gridById.end()) {
                return fail("TEMPORAL_IMAGE_GRID_MISSING:" + image.id);
            }
            const auto& cameras = grid->second->cameras;
            const auto camera = std::find_if(cameras.begin(), cameras.end(), [&image](const domain::TemporalCamera& c) {
                return c.id == image.temporalCameraId;
            });
            if (camera == cameras.end()) {
                return fail("TEMPORAL_CAMERA_ID_MISSING:" + image.id);
            }
            labels[index] = camera->relativeImagePath;
            ++result.physicalIdentityImages;
        } else if (physicalIdentity) {
            ++result.physicalIdentityImages;
            if (videoHint) {
                record.physical_hint = "video:" + image.sourceVideoId;
                ++result.sourceVideoHintImages;
            }
        } else {
            ++result.missingPhysicalIdentityImages;
            if (videoHint) {
                record.physical_hint = "video:" + image.sourceVideoId;
                ++result.sourceVideoHintImages;
            } else {
                record.physical_hint = kStillFallbackHint;
            }
        }
        records.push_back(std::move(record));
        progress.advance();
    }

    const sfm::SharedCalibrationBootstrapResult bootstrap = sfm::buildSharedCalibrationBootstrap(records);
    if (!bootstrap.ok) {
        return fail(bootstrap.error);
    }

    for (const sfm::CalibrationGroupEntry& group : bootstrap.grouping.groups) {
        if (group.key.physical_hint != kStillFallbackHint) {
            continue;
        }
        if (keyHasAnyMetadata(group.key)) {
            ++result.partialMetadataFallbackGroups;
            result.partialMetadataFallbackImages += group.image_ids.size();
        } else {
            ++result.resolutionOnlyFallbackGroups;
            result.resolutionOnlyFallbackImages += group.image_ids.size();
        }
    }

    // New groups appear in the order of their first pending image.
    std::vector<const sfm::CalibrationGroupEntry*> reports;
    reports.reserve(bootstrap.grouping.groups.size());
    for (const sfm::CalibrationGroupEntry& group : bootstrap.grouping.groups) {
        if (group.image_ids.empty()) {
            return fail("BOOTSTRAP_CALIBRATION_GROUP_EMPTY");
        }
        reports.push_back(&group);
    }
    std::stable_sort(reports.begin(), reports.end(), [](const auto* left, const auto* right) {
        return left->image_ids.front() < right->image_ids.front();
    });

    std::unordered_map<std::int32_t, const sfm::SfmCalibrationGroup*> calibrationByGroup;
    for (const sfm::SfmCalibrationGroup& group : bootstrap.state.groups) {
        calibrationByGroup.emplace(group.group_id, &group);
    }
    std::unordered_map<std::int32_t, const sfm::CalibrationBootstrapGroupReport*> focalSourceByGroup;
    for (const sfm::CalibrationBootstrapGroupReport& report : bootstrap.group_reports) {
        focalSourceByGroup.emplace(report.group_id, &report);
    }
    const auto inPending = [&pending](std::int32_t index) {
        return index >= 0 && static_cast<std::size_t>(index) < pending.size();
    };

    std::unordered_map<std::int32_t, std::string> persistedIdByGroup;
    for (const sfm::CalibrationGroupEntry* report : reports) {
        const auto calibration = calibrationByGroup.find(report->group_id);
        if (calibration == calibrationByGroup.end()) {
            return fail("BOOTSTRAP_CALIBRATION_GROUP_MISSING");
        }
        const std::int32_t first = report->image_ids.front();
        if (!inPending(first)) {
            return fail("BOOTSTRAP_IMAGE_ID_OUT_OF_RANGE");
        }
        const std::string& videoId = pending[static_cast<std::size_t>(first)]->sourceVideoId;
        const std::string key = sfm::calibrationGroupKeyText(report->key);
        bool ambiguous = false;
        if (videoId.empty()) {
            const auto matches = automaticGroupsByKey.find(key);
            if (matches != automaticGroupsByKey.end() && matches->second.size() == 1U) {
                persistedIdByGroup[report->group_id] = matches->second.front();
                ++result.reusedAutomaticGroups;
                continue;
            }
            if (matches != automaticGroupsByKey.end() && matches->second.size() > 1U) {
                ++result.ambiguousAutomaticGroupKeys;
                ambiguous = true;
            }
        }

        domain::CameraGroup group;
        do {
            group.id = groupIdForOrdinal(catalog.nextGroupOrdinal);
            ++catalog.nextGroupOrdinal;
        } while (groupIds.find(group.id) != groupIds.end());
        groupIds.insert(group.id);

        for (const std::int32_t member : report->image_ids) {
            if (!inPending(member)) {
                return fail("BOOTSTRAP_GROUP_IMAGE_ID_OUT_OF_RANGE");
            }
            if (!labels[static_cast<std::size_t>(member)].empty()) {
                group.name = labels[static_cast<std::size_t>(member)];
                break;
            }
        }
        if (group.name.empty()) {
            group.name = groupNameFromKey(report->key);
        }
        group.lineageId = group.id;
        group.lineageBaseName = group.name;
        group.splitIndex = 1;

        const sfm::MetashapeFrameCalibration& values = calibration->second->calibration;
        group.cameraModel = projectionName(values.projection);
        group.width = static_cast<std::uint32_t>(report->key.width);
        group.height = static_cast<std::uint32_t>(report->key.height);

        const auto focalSource = focalSourceByGroup.find(report->group_id);
        if (focalSource == focalSourceByGroup.end()) {
            return fail("BOOTSTRAP_GROUP_REPORT_MISSING");
        }
        group.source = focalSource->second->source == sfm::CalibrationBootstrapSource::max_dim_fallback
                           ? "max-dimension-bootstrap"
                           : "exif-bootstrap";
        if (videoId.empty() && !ambiguous) {
            group.automaticGroupingPolicyVersion = kAutomaticGroupingPolicyVersion;
            group.automaticGroupingKey = key;
            if (report->key.physical_hint != kStillFallbackHint) {
                group.automaticGroupingEvidence = "exact_physical_identity";
            } else {
                group.automaticGroupingEvidence = keyHasAnyMetadata(report->key) ? "partial_metadata" : "resolution_only";
            }
        }
        group.fx = values.f + values.b1;
        group.fy = values.f;
        group.cx = values.cx;
        group.cy = values.cy;
        group.b2 = values.b2;
        group.k1 = values.k1;
        group.k2 = values.k2;
        group.k3 = values.k3;
        group.k4 = values.k4;
        group.p1 = values.p1;
        group.p2 = values.p2;
        group.p3 = values.p3;
        group.p4 = values.p4;
        group.sourceVideoId = videoId;

        persistedIdByGroup[report->group_id] = group.id;
        catalog.cameraGroups.push_back(std::move(group));
        ++result.createdGroups;
    }

    for (std::size_t index = 0; index < pending.size(); ++index) {
        const auto& owners = bootstrap.grouping.group_id_by_image;
        if (index >= owners.size() || owners[index] < 0) {
            return fail("BOOTSTRAP_IMAGE_OWNER_MISSING");
        }
        const auto persisted = persistedIdByGroup.find(owners[index]);
        if (persisted == persistedIdByGroup.end()) {
            return fail("BOOTSTRAP_PERSISTED_GROUP_MISSING");
        }
        domain::ImageCamera assignment;
        assignment.imageId = pending[index]->id;
        assignment.imageOrdinal = pending[index]->ordinal;
        assignment.cameraGroupId = persisted->second;
        assignment.enabled = true;
        catalog.imageAssignments.push_back(std::move(assignment));
        ++result.createdAssignments;
    }

    // Images of groups without any EXIF evidence start from the default
    // focal length max(width, height).
    result.fallbackIntrinsicsImages = bootstrap.max_dim_fallback_images;
    if (std::string error = domain::validateCameraCatalog(catalog); !error.empty()) {
        return fail(std::move(error));
    }
    result.ok = true;
    result.groupingSeconds = secondsSince(groupingStart);
    return result;
}

}  // namespace kestrivan::gui
