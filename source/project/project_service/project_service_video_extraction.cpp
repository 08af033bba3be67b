// Publishing the frames extracted from one registered video: the capture set
// is checked, the source is proved to be the registered file, the frames
// become immutable assets under "assets/v" and images of the media
// catalogue, each stream gets a camera group (several streams a rig), and
// one root names it all. A failure leaves the project as it was and no new
// frame file behind; frames moved out of a staging folder go back there.

#include "project/project_service/project_service.h"

#include "base/rassert/rassert.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/durable_file_primitives.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/sha256.h"
#include "project/project_service/length_prefixed_sha256.h"
#include "project/project_service/project_service_edit_frame.h"
#include "project/project_service/video_source_fingerprint.h"
#include "project/project_store/camera_catalog_store.h"
#include "project/project_store/media_catalog_store.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <set>
#include <unordered_map>

namespace kestrivan::service {
namespace {

constexpr char kNewVideoCatalogId[] = "media_catalog_video_import";

std::uint64_t decimalDigits(std::uint64_t value)
{
    std::uint64_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

bool isLowercaseSha256(const std::string& text)
{
    return text.size() == 64 && findNonLowercaseHex(text.data(), text.data() + text.size()) == text.data() + 64;
}

bool startsWith(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::optional<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// A frame file this call put under "assets/v". Until the commit, a failure
// puts adopted frames back into their staging folder (the extractor's output
// is never lost) and removes copies.
struct PlacedFrame {
    std::filesystem::path destination;
    std::filesystem::path staged;
    bool adopted = false;
};

class PlacedFrameRollback {
public:
    PlacedFrameRollback(std::filesystem::path filesDir, fs::FileIoRetryPolicy policy)
        : filesDir_(std::move(filesDir)), policy_(std::move(policy))
    {
    }
    PlacedFrameRollback(const PlacedFrameRollback&) = delete;
    PlacedFrameRollback& operator=(const PlacedFrameRollback&) = delete;
    ~PlacedFrameRollback()
    {
        if (committed_) {
            return;
        }
        for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
            std::error_code ec;
            if (it->adopted) {
                const auto moved = fs::renameOrMoveDurably(it->destination, it->staged, policy_, filesDir_);
                if (!moved.ok) {
                    // Left in place: an unreferenced asset is better than a
                    // lost frame.
                    ec = std::error_code(moved.error.value != 0 ? moved.error.value : EIO, std::generic_category());
                }
            } else if (fs::removeBeneath(filesDir_, it->destination, false, ec) == 0 && !ec) {
                continue;
            }
            if (ec) {
                store::logProjectEvent(filesDir_, "warn", "service.video_extraction.rollback.fail",
                                       {{"path", store::formatEventPathField(it->destination)},
                                        {"error", ec.message()}});
            }
        }
        for (const auto& folder : createdFolders_) {
            std::error_code ignored;
            fs::removeBeneath(filesDir_, folder, false, ignored); // only when left empty
        }
    }

    void add(PlacedFrame frame) { placed_.push_back(std::move(frame)); }
    void addCreatedFolder(std::filesystem::path folder) { createdFolders_.push_back(std::move(folder)); }
    void commit() { committed_ = true; }

private:
    std::filesystem::path filesDir_;
    fs::FileIoRetryPolicy policy_;
    std::vector<PlacedFrame> placed_;
    std::vector<std::filesystem::path> createdFolders_;
    bool committed_ = false;
};

struct CaptureRecord {
    std::int64_t pts = 0;
    std::int32_t timeBaseNumerator = 0;
    std::int32_t timeBaseDenominator = 0;
    std::set<std::string> roles;
};

// Steps that need no file: the stream contract and the capture set.
std::string checkCaptureSet(const domain::VideoRecord& video, const std::vector<VideoExtractionFrameInput>& frames,
                            std::uint64_t& captureCount)
{
    if (video.streams.empty()) {
        return "EMPTY_VIDEO_STREAM_CONTRACT";
    }
    std::map<std::string, const domain::VideoStreamRecord*> streamsByRole;
    for (const auto& stream : video.streams) {
        if (stream.role.empty() || stream.streamIndex < 0 || stream.width == 0 || stream.height == 0 ||
            stream.timeBaseNumerator < 1 || stream.timeBaseDenominator < 1 ||
            !streamsByRole.emplace(stream.role, &stream).second) {
            return "INVALID_OR_DUPLICATE_VIDEO_STREAM_CONTRACT";
        }
    }
    std::map<std::string, std::set<std::uint64_t>> frameNumbersByRole;
    std::map<std::uint32_t, CaptureRecord> captures;
    for (const auto& frame : frames) {
        const auto& image = frame.image;
        const auto found = streamsByRole.find(image.sourceViewRole);
        if (found == streamsByRole.end()) {
            return "VIDEO_FRAME_PROVENANCE_MISMATCH";
        }
        const auto& stream = *found->second;
        if (image.kind != domain::ImageKind::VideoFrame || image.sourceVideoId != video.id ||
            image.extractionId != video.extractionId || image.sourceVideoStreamIndex != stream.streamIndex ||
            image.width != stream.width || image.height != stream.height ||
            image.sourceTimeBaseNumerator != stream.timeBaseNumerator ||
            image.sourceTimeBaseDenominator != stream.timeBaseDenominator || !image.projectRelativePath.empty() ||
            (video.extractionAlgorithmVersion > 5 && image.sourceFrameNumber == 0)) {
            return "VIDEO_FRAME_PROVENANCE_MISMATCH";
        }
        if (image.sourceFrameNumber != 0 &&
            !frameNumbersByRole[image.sourceViewRole].insert(image.sourceFrameNumber).second) {
            return "DUPLICATE_VIDEO_SOURCE_FRAME_NUMBER";
        }
        auto [capture, created] = captures.try_emplace(image.sourceCaptureOrdinal);
        if (created) {
            capture->second.pts = image.sourcePts;
            capture->second.timeBaseNumerator = image.sourceTimeBaseNumerator;
            capture->second.timeBaseDenominator = image.sourceTimeBaseDenominator;
        } else if (capture->second.pts != image.sourcePts ||
                   capture->second.timeBaseNumerator != image.sourceTimeBaseNumerator ||
                   capture->second.timeBaseDenominator != image.sourceTimeBaseDenominator) {
            return "DUPLICATE_OR_DESYNCHRONIZED_VIDEO_CAPTURE_ROLE";
        }
        if (!capture->second.roles.insert(image.sourceViewRole).second) {
            return "DUPLICATE_OR_DESYNCHRONIZED_VIDEO_CAPTURE_ROLE";
        }
    }
    const std::uint64_t streamCount = video.streams.size();
    std::uint64_t expectedFrames = 0;
    if (captures.empty() || __builtin_mul_overflow(captures.size(), streamCount, &expectedFrames) ||
        expectedFrames != frames.size()) {
        return "INCOMPLETE_SYNCHRONIZED_CAPTURE_SET";
    }
    for (const auto& [ordinal, capture] : captures) {
        if (capture.roles.size() != streamCount) {
            return "INCOMPLETE_SYNCHRONIZED_CAPTURE_ROLES";
        }
    }
    captureCount = captures.size();
    return {};
}

std::string frameCameraGroupId(const domain::CameraCatalog& catalog, std::uint64_t& nextOrdinal)
{
    for (;;) {
        char id[48];
        std::snprintf(id, sizeof id, "camgroup_%010llu", static_cast<unsigned long long>(nextOrdinal));
        ++nextOrdinal;
        const bool used = std::any_of(catalog.cameraGroups.begin(), catalog.cameraGroups.end(),
                                      [&](const domain::CameraGroup& group) { return group.id == id; });
        if (!used) {
            return id;
        }
    }
}

std::string frameRigId(const domain::CameraCatalog& catalog, std::uint64_t& nextOrdinal)
{
    for (;;) {
        char id[48];
        std::snprintf(id, sizeof id, "rig_%010llu", static_cast<unsigned long long>(nextOrdinal));
        ++nextOrdinal;
        const bool used = std::any_of(catalog.cameraRigs.begin(), catalog.cameraRigs.end(),
                                      [&](const domain::CameraRig& rig) { return rig.id == id; });
        if (!used) {
            return id;
        }
    }
}

} // namespace

std::string videoFrameAssetName(const VideoFrameNamingContext& context)
{
    RASSERT(context.projectVideoCount > 0 && context.projectVideoOrdinal < context.projectVideoCount &&
            context.videoStreamCount > 0 && context.videoStreamOrdinal < context.videoStreamCount &&
            context.sourceFrameNumber > 0 && context.sourceFrameNumber <= context.maximumSelectedSourceFrameNumber);
    std::string name;
    if (context.projectVideoCount > 1) {
        name += "vid" + std::to_string(context.projectVideoOrdinal) + "_";
    }
    if (context.videoStreamCount > 1) {
        name += "stream" + std::to_string(context.videoStreamOrdinal) + "_";
    }
    const std::string number = std::to_string(context.sourceFrameNumber);
    const auto width = decimalDigits(context.maximumSelectedSourceFrameNumber);
    name += "frame" + std::string(width > number.size() ? width - number.size() : 0, '0') + number + ".jpg";
    return name;
}

VideoExtractionPublishResult ProjectService::publishVideoExtractionSteps(const domain::VideoRecord& video,
                                                                         std::vector<VideoExtractionFrameInput> frames,
                                                                         std::error_code& ec,
                                                                         fs::AssetWriteJournal* taskJournal)
{
    const auto start = std::chrono::steady_clock::now();
    VideoExtractionPublishResult result;
    const auto fail = [&](std::string reason, std::error_code error) {
        ec = error;
        result.published = false;
        result.reason = std::move(reason);
        return result;
    };

    if (access_mode_ != kAccessReadWrite || video.id.empty() || video.extractionId.empty() || frames.empty()) {
        return fail("INVALID_VIDEO_EXTRACTION_PUBLISH_INPUT", genericError(std::errc::invalid_argument));
    }
    std::uint64_t captureCount = 0;
    if (auto reason = checkCaptureSet(video, frames, captureCount); !reason.empty()) {
        return fail(std::move(reason), genericError(std::errc::invalid_argument));
    }

    const std::filesystem::path filesDir = files_dir_;
    const EditOperationJournal journal(filesDir / "assets", taskJournal,
                                       makeVideoExtractionCleanupFailureCallback(filesDir));
    if (!journal.usable()) {
        return fail("VIDEO_EXTRACTION_TASK_JOURNAL_NOT_PASSED", genericError(std::errc::invalid_argument));
    }
    PlacedFrameRollback rollback(filesDir, retryPolicy());

    std::error_code loadError;
    auto loadedMedia = store::loadCurrentMediaCatalog(root_, assetReadContext(), loadError);
    domain::MediaCatalog media;
    if (loadedMedia) {
        media = std::move(*loadedMedia);
    } else if (loadError && loadError != std::errc::no_such_file_or_directory) {
        return fail("LOAD_MEDIA_CATALOG_FAILED:" + loadError.message(), loadError);
    } else {
        media.assetId = kNewVideoCatalogId;
        media.formatVersion = domain::kMediaCatalogFormatVersion;
    }
    ec.clear();

    // The registered record of this video, when the batch import made one.
    std::optional<std::size_t> registered;
    for (std::size_t i = 0; i < media.videos.size(); ++i) {
        if (media.videos[i].id == video.id || media.videos[i].originalPath == video.originalPath) {
            registered = i;
            break;
        }
    }
    const bool hasImages = std::any_of(media.images.begin(), media.images.end(), [&](const domain::ImageRecord& image) {
        return image.sourceVideoId == video.id;
    });
    if (hasImages || (registered && (media.videos[*registered].id != video.id ||
                                     media.videos[*registered].originalPath != video.originalPath))) {
        return fail("VIDEO_SOURCE_ALREADY_PUBLISHED", genericError(std::errc::file_exists));
    }

    // The full read of the source happens now, between two sampled
    // fingerprints that prove the file did not change while it was read.
    const auto validationStart = std::chrono::steady_clock::now();
    std::error_code sourceError;
    const auto firstFingerprint = domain::computeSampledVideoFingerprint(video, sourceError);
    if (sourceError || firstFingerprint.sha256.size() != 64) {
        const auto error = sourceError ? sourceError : genericError(std::errc::io_error);
        return fail("VIDEO_SOURCE_SAMPLED_FINGERPRINT_FAILED:" + error.message(), error);
    }
    const domain::VideoRecord& registeredRecord = registered ? media.videos[*registered] : video;
    if (!registeredRecord.sourceFingerprintAlgorithm.empty() &&
        !domain::sameVideoFingerprint(registeredRecord, firstFingerprint)) {
        return fail("VIDEO_SOURCE_CHANGED_SINCE_REGISTRATION", genericError(std::errc::state_not_recoverable));
    }
    logEditEvent(*this, "info", "service.video_extraction_source_validation.start",
                 {{"video_id", video.id},
                  {"sampled_algorithm", firstFingerprint.algorithm},
                  {"sampled_bytes", std::to_string(firstFingerprint.sampledBytes)},
                  {"expected_exact_bytes", std::to_string(firstFingerprint.totalSourceBytes)},
                  {"exact_hash_policy", "deferred_full_read_before_atomic_publish"}});
    const auto exact = domain::computeExactVideoSourceHash(video, sourceError);
    if (sourceError || exact.sha256.size() != 64) {
        const auto error = sourceError ? sourceError : genericError(std::errc::io_error);
        return fail("VIDEO_SOURCE_EXACT_HASH_FAILED:" + error.message(), error);
    }
    const std::string registeredHash =
        registered && !media.videos[*registered].contentHash.empty() ? media.videos[*registered].contentHash
                                                                     : video.contentHash;
    if (!registeredHash.empty() && registeredHash != exact.sha256) {
        return fail("VIDEO_SOURCE_EXACT_HASH_MISMATCH", genericError(std::errc::state_not_recoverable));
    }
    const auto secondFingerprint = domain::computeSampledVideoFingerprint(video, sourceError);
    if (sourceError || secondFingerprint != firstFingerprint) {
        return fail("VIDEO_SOURCE_CHANGED_DURING_EXACT_HASH",
                    sourceError ? sourceError : genericError(std::errc::state_not_recoverable));
    }
    logEditEvent(*this, "info", "service.video_extraction_source_validation.result",
                 {{"video_id", video.id},
                  {"sampled_algorithm", secondFingerprint.algorithm},
                  {"sampled_bytes_each_check", std::to_string(secondFingerprint.sampledBytes)},
                  {"exact_bytes_read", std::to_string(exact.bytesRead)},
                  {"source_count", std::to_string(exact.sourceCount)},
                  {"exact_sha256", exact.sha256},
                  {"elapsed_seconds", formatElapsedSeconds(validationStart)}});

    const std::string extractionDigest = gui::sha256OfLengthPrefixedParts({video.id, video.extractionId});
    const std::uint64_t projectVideoOrdinal = registered ? *registered : media.videos.size();
    const std::uint64_t projectVideoCount = media.videos.size() + (registered ? 0 : 1);
    std::uint64_t maximumFrameNumber = 0;
    for (const auto& frame : frames) {
        maximumFrameNumber = std::max(maximumFrameNumber, frame.image.sourceFrameNumber);
    }
    if (maximumFrameNumber == 0) {
        // Legacy extractions that numbered no frame cannot be named.
        return fail("VIDEO_FRAME_NUMBERS_MISSING", genericError(std::errc::invalid_argument));
    }
    logEditEvent(*this, "info", "service.video_extraction_frame_naming.active_config",
                 {{"video_id", video.id},
                  {"policy", "optional_vid_optional_stream_source_frame_v1"},
                  {"project_video_count", std::to_string(projectVideoCount)},
                  {"project_video_ordinal", std::to_string(projectVideoOrdinal)},
                  {"stream_count", std::to_string(video.streams.size())},
                  {"maximum_selected_source_frame_number", std::to_string(maximumFrameNumber)},
                  {"source_frame_numbering", "one_based_presentation_order"}});

    const auto lexicalFilesDir = store::absoluteLexicallyNormal(filesDir);
    std::vector<domain::ImageRecord> newImages;
    newImages.reserve(frames.size());
    for (auto& frame : frames) {
        auto& image = frame.image;
        std::error_code fileError;
        if (!std::filesystem::is_regular_file(frame.stagedFile, fileError)) {
            return fail("STAGING_VIDEO_FRAME_MISSING:" + frame.stagedFile.string(),
                        genericError(std::errc::no_such_file_or_directory));
        }
        if (image.sourceFrameNumber == 0) {
            return fail("VIDEO_FRAME_NUMBERS_MISSING", genericError(std::errc::invalid_argument));
        }
        std::uint64_t streamOrdinal = 0;
        while (video.streams[streamOrdinal].role != image.sourceViewRole) {
            ++streamOrdinal;
        }
        image.displayName = videoFrameAssetName({projectVideoCount, projectVideoOrdinal, video.streams.size(),
                                                 streamOrdinal, image.sourceFrameNumber, maximumFrameNumber});
        const std::string relativePath = "assets/v/" + extractionDigest + "/" + std::to_string(streamOrdinal) + "_" +
                                         std::to_string(image.sourceFrameNumber) + ".jpg";
        const std::filesystem::path destination = filesDir / relativePath;
        const bool exists = std::filesystem::exists(destination, fileError);
        if (fileError) {
            return fail("CHECK_VIDEO_ASSET_DESTINATION_FAILED:" + fileError.message(), fileError);
        }
        const auto folder = destination.parent_path();
        const bool folderExisted = std::filesystem::exists(folder, fileError);
        fs::ensureDirectoriesBeneath(filesDir, folder, fileError);
        if (fileError) {
            return fail("CREATE_VIDEO_ASSET_DIRECTORY_FAILED:" + fileError.message(), fileError);
        }
        if (!folderExisted) {
            rollback.addCreatedFolder(folder);
        }

        std::uint64_t expectedSize = 0;
        std::string expectedSha256;
        std::optional<std::vector<std::uint8_t>> stagedBytes;
        if (!frame.readyForAdoption) {
            stagedBytes = readWholeFile(frame.stagedFile);
            if (!stagedBytes) {
                return fail("HASH_VIDEO_FRAME_FAILED:" + frame.stagedFile.string(),
                            genericError(std::errc::io_error));
            }
            expectedSize = stagedBytes->size();
            expectedSha256 = fs::Sha256::hash(stagedBytes->data(), stagedBytes->size());
        } else {
            expectedSize = image.fileSizeBytes;
            expectedSha256 = image.contentHash;
            const auto stagedAbsolute = store::absoluteLexicallyNormal(frame.stagedFile);
            const std::string lexicalRelative =
                stagedAbsolute.lexically_relative(lexicalFilesDir).generic_string();
            const auto canonicalFilesDir = std::filesystem::canonical(filesDir, fileError);
            if (fileError) {
                return fail("RESOLVE_VIDEO_ASSET_ROOT_FAILED:" + fileError.message(), fileError);
            }
            std::error_code stagedError;
            const auto canonicalStaged = std::filesystem::canonical(frame.stagedFile, stagedError);
            const bool sameCanonical =
                !stagedError &&
                canonicalStaged.lexically_relative(canonicalFilesDir).generic_string() == lexicalRelative;
            const bool validSha256 = isLowercaseSha256(image.contentHash);
            const auto stagedSize = std::filesystem::file_size(frame.stagedFile, stagedError);
            const bool inStaging = startsWith(lexicalRelative, "assets/.v-") ||
                                   startsWith(lexicalRelative, "assets/media/.video_extraction_");
            if (!validSha256 || !inStaging || !sameCanonical || image.fileSizeBytes == 0 || stagedError ||
                stagedSize != image.fileSizeBytes) {
                return fail("INVALID_READY_VIDEO_FRAME:path=" + frame.stagedFile.string() +
                                " same_canonical_path=" + (sameCanonical ? "1" : "0") +
                                " valid_sha256=" + (validSha256 ? "1" : "0") +
                                " expected_bytes=" + std::to_string(image.fileSizeBytes),
                            genericError(std::errc::invalid_argument));
            }
            // The recorded digest becomes an immutable asset's identity: the
            // task journal's receipt confirms it, else one read does.
            const bool confirmed =
                taskJournal != nullptr && taskJournal->isActiveAndUnpublished() &&
                taskJournal->verifyFinalWrite(frame.stagedFile, expectedSha256, expectedSize, false);
            if (!confirmed) {
                MeasuredFileSha256 measured;
                std::error_code hashError;
                measureFileSha256(measured, hashError, frame.stagedFile);
                if (hashError) {
                    return fail("HASH_VIDEO_FRAME_FAILED:" + frame.stagedFile.string(),
                                genericError(std::errc::io_error));
                }
                if (measured.sizeBytes != expectedSize || measured.sha256 != expectedSha256) {
                    return fail("READY_VIDEO_FRAME_DIGEST_MISMATCH:" + frame.stagedFile.string(),
                                genericError(std::errc::bad_message));
                }
            }
        }

        if (exists) {
            MeasuredFileSha256 existing;
            std::error_code hashError;
            measureFileSha256(existing, hashError, destination);
            if (hashError) {
                return fail("HASH_EXISTING_VIDEO_FRAME_FAILED:" + destination.string(),
                            genericError(std::errc::io_error));
            }
            if (existing.sizeBytes != expectedSize || existing.sha256 != expectedSha256) {
                return fail("IMMUTABLE_VIDEO_FRAME_COLLISION", genericError(std::errc::file_exists));
            }
        } else if (frame.readyForAdoption) {
            // Not handed to the journal: on failure the rollback moves the
            // frame back instead of deleting the only copy.
            const auto moved = fs::renameOrMoveDurably(frame.stagedFile, destination, retryPolicy(), filesDir);
            if (!moved.ok) {
                return fail("ADOPT_VIDEO_FRAME_FAILED:" + fs::formatFileIoFailure(moved.error),
                            genericError(std::errc::io_error));
            }
            rollback.add({destination, frame.stagedFile, true});
            ++result.adoptedReadyFrames;
        } else {
            fs::DurableWriteResult written;
            try {
                written = fs::writeDurable(destination, stagedBytes->data(), stagedBytes->size(), retryPolicy(), filesDir);
            } catch (const std::exception& error) {
                written = {};
                written.error = fs::FileOpError("copy_video_frame", destination, std::string(error.what()));
            }
            if (written.path.empty()) {
                return fail("COPY_VIDEO_FRAME_FAILED:" + fs::formatFileIoFailure(written.error),
                            genericError(std::errc::io_error));
            }
            rollback.add({destination, frame.stagedFile, false});
            if (written.sizeBytes != expectedSize || written.sha256 != expectedSha256) {
                return fail("COPY_VIDEO_FRAME_FAILED:" +
                                fs::formatFileIoFailure(fs::FileOpError("verify_copy", destination,
                                                                        std::string("digest mismatch"))),
                            genericError(std::errc::io_error));
            }
            result.copiedFrameBytes += expectedSize;
        }

        image.projectRelativePath = relativePath;
        image.fileSizeBytes = expectedSize;
        image.contentHash = expectedSha256;
        newImages.push_back(image);
    }

    store::appendImagesToCatalog(media, std::move(newImages));
    domain::VideoRecord record = video;
    domain::storeVideoFingerprint(record, secondFingerprint);
    record.contentHash = exact.sha256;
    if (registered) {
        media.videos[*registered] = record;
    } else {
        media.videos.push_back(record);
    }

    std::error_code cameraError;
    auto loadedCameras = store::loadCurrentCameraCatalog(root_, assetReadContext(), cameraError);
    domain::CameraCatalog cameras;
    if (loadedCameras) {
        cameras = std::move(*loadedCameras);
    } else if (cameraError && cameraError != std::errc::no_such_file_or_directory) {
        return fail("LOAD_CAMERA_CATALOG_FAILED:" + cameraError.message(), cameraError);
    } else {
        cameras = domain::CameraCatalog{};
    }
    ec.clear();

    const bool multiStream = video.streams.size() > 1;
    std::map<std::string, std::string> groupByRole;
    std::vector<std::string> createdGroups;
    std::uint64_t typedFocalGroups = 0;
    std::uint64_t fallbackFocalGroups = 0;
    for (const auto& stream : video.streams) {
        domain::CameraGroup group;
        group.id = frameCameraGroupId(cameras, cameras.nextGroupOrdinal);
        group.lineageId = group.id;
        group.name = video.displayName + " / " + stream.role;
        group.lineageBaseName = group.name;
        group.sourceVideoId = video.id;
        group.width = stream.width;
        group.height = stream.height;
        group.cameraModel = multiStream ? "equidistant" : "frame";
        const double largerSide = static_cast<double>(std::max(stream.width, stream.height));
        double focal = largerSide;
        group.source = "video";
        if (multiStream) {
            focal = largerSide / std::numbers::pi;
            group.detectedFisheyeRadiusPixels = std::min(stream.width, stream.height) / 2;
        } else {
            double typed = 0.0;
            if (stream.width != 0 && stream.height != 0 && std::isfinite(stream.focalLength35mmEquivalent) &&
                stream.focalLength35mmEquivalent > 0.0) {
                typed = largerSide * stream.focalLength35mmEquivalent / 36.0;
                if (!std::isfinite(typed) || typed < 0.0) {
                    typed = 0.0;
                }
            }
            if (typed > 0.0) {
                focal = typed;
                group.source = "video-35mm-equivalent";
                ++typedFocalGroups;
            } else {
                ++fallbackFocalGroups;
            }
        }
        group.fx = focal;
        group.fy = focal;
        group.cx = stream.width * 0.5;
        group.cy = stream.height * 0.5;
        groupByRole[stream.role] = group.id;
        createdGroups.push_back(group.id);
        cameras.cameraGroups.push_back(std::move(group));
        ++result.calibrationGroupCount;
    }
    if (multiStream) {
        domain::CameraRig rig;
        rig.id = frameRigId(cameras, cameras.nextRigOrdinal);
        rig.name = video.displayName;
        rig.groupIds = createdGroups;
        cameras.cameraRigs.push_back(std::move(rig));
        result.explicitRig = true;
    }
    for (const auto& image : media.images) {
        if (image.sourceVideoId != video.id) {
            continue;
        }
        const auto group = groupByRole.find(image.sourceViewRole);
        if (group == groupByRole.end()) {
            return fail("VIDEO_FRAME_ROLE_HAS_NO_CALIBRATION_GROUP", genericError(std::errc::invalid_argument));
        }
        cameras.imageAssignments.push_back({image.id, image.ordinal, group->second, true});
    }
    if (const auto problem = domain::validateCameraCatalog(cameras); !problem.empty()) {
        return fail("INVALID_VIDEO_CAMERA_CATALOG:" + problem, genericError(std::errc::invalid_argument));
    }

    std::error_code writeError;
    const auto mediaRef = store::writeMediaCatalogAsset(filesDir, media, writeError);
    if (writeError || mediaRef.id.empty()) {
        const auto error = writeError ? writeError : genericError(std::errc::io_error);
        return fail("SAVE_VIDEO_MEDIA_CATALOG_FAILED:" + error.message(), error);
    }
    const auto cameraRef = store::writeCameraCatalogAsset(filesDir, cameras, writeError);
    if (writeError || cameraRef.id.empty()) {
        const auto error = writeError ? writeError : genericError(std::errc::io_error);
        return fail("SAVE_VIDEO_CAMERA_CATALOG_FAILED:" + error.message(), error);
    }

    domain::RootManifest next = root_;
    upsertAssetRef(next, mediaRef);
    upsertAssetRef(next, cameraRef);
    std::error_code commitError;
    if (!commitMutation(next, "publish_video_extraction", "video_extraction", commitError, journal.commitJournal())) {
        return fail("COMMIT_VIDEO_EXTRACTION_FAILED:" + commitError.message(), commitError);
    }
    rollback.commit();

    result.published = true;
    result.captureCount = captureCount;
    result.imageCount = frames.size();
    logEditEvent(*this, "info", "service.mutation.video_extraction.result",
                 {{"video_id", video.id},
                  {"extraction_id", video.extractionId},
                  {"capture_count", std::to_string(result.captureCount)},
                  {"adopted_ready_frames", std::to_string(result.adoptedReadyFrames)},
                  {"copied_frame_bytes", std::to_string(result.copiedFrameBytes)},
                  {"image_count", std::to_string(result.imageCount)},
                  {"calibration_group_count", std::to_string(result.calibrationGroupCount)},
                  {"typed_frame_focal_group_count", std::to_string(typedFocalGroups)},
                  {"fallback_frame_focal_group_count", std::to_string(fallbackFocalGroups)},
                  {"explicit_rig", boolText(result.explicitRig)},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
    ec.clear();
    return result;
}

} // namespace kestrivan::service
