#pragma once

// The media catalogue: everything a project was given to work from (images,
// videos with their streams, temporal capture grids). Plain values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrivan::domain {

inline constexpr std::uint32_t kMediaCatalogFormatVersion = 7;

enum class ImageKind : std::uint8_t {
    Photo = 0,       // "photo"
    VideoFrame = 1,  // "video-frame"
};

struct ImageRecord {
    std::string id;
    std::uint32_t ordinal = 0;
    ImageKind kind = ImageKind::Photo;
    std::string displayName;
    std::string originalPath;
    std::string projectRelativePath;  // video frame file under the files folder; may be empty
    std::string sourceVideoId;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t fileSizeBytes = 0;
    std::string modifiedUtc;  // kept verbatim
    std::string contentHash;  // SHA-256 hex of the image file
    bool includedInAlignment = true;
    std::string temporalGridId;    // the image's cell: all three empty or all set
    std::string timeMomentId;
    std::string temporalCameraId;
    std::string ignoredMaskPath;   // 8-bit greyscale PNG of width x height; empty when none
    std::uint64_t ignoredMaskSizeBytes = 0;
    std::string ignoredMaskSha256;
    std::uint64_t ignoredMaskIgnoredPixels = 0;
    std::string sourceViewRole;
    std::string extractionId;
    std::int32_t sourceVideoStreamIndex = -1;
    std::uint32_t sourceCaptureOrdinal = 0;
    std::uint64_t sourceFrameNumber = 0;  // 1-based in presentation order; 0 when unknown
    std::int64_t sourcePts = 0;
    std::int32_t sourceTimeBaseNumerator = 0;  // one pts unit = numerator / denominator s
    std::int32_t sourceTimeBaseDenominator = 0;

    bool operator==(const ImageRecord&) const = default;
};

struct VideoStreamRecord {
    std::int32_t streamIndex = -1;
    std::string sourcePath;
    std::string role;  // distinct within its video
    std::string codecName;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t timeBaseNumerator = 0;
    std::int32_t timeBaseDenominator = 0;
    double nominalFramesPerSecond = 0.0;
    std::int64_t sourceFrameCount = 0;
    std::string cameraMake;
    std::string cameraModel;
    double focalLengthMillimeters = 0.0;  // finite, not negative; 0 when unknown
    double focalLength35mmEquivalent = 0.0;

    bool operator==(const VideoStreamRecord&) const = default;
};

struct VideoRecord {
    std::string id;
    std::string displayName;
    std::string originalPath;
    double durationSeconds = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0.0;
    std::uint64_t fileSizeBytes = 0;
    std::string contentHash;  // empty until frames are published
    std::string sourceFingerprintAlgorithm;  // "sampled-sha256-v1" or empty
    std::string sourceFingerprintSha256;
    std::uint64_t sourceFingerprintSampledBytes = 0;
    std::uint64_t sourceFingerprintTotalSourceBytes = 0;
    std::uint32_t sourceFingerprintSourceCount = 0;
    std::vector<VideoStreamRecord> streams;
    // Settings of the frame extraction run, kept for provenance only.
    std::string extractionId;
    std::uint32_t extractionAlgorithmVersion = 6;
    std::string decoderBackend;
    double preliminaryFramesPerSecond = 8.0;
    std::uint32_t preliminarySideDivisor = 3;
    std::uint32_t targetOverlapFrames = 12;
    std::uint32_t goodCoarseMatchThreshold = 0;
    std::uint32_t targetFineMatchThreshold = 100;
    double preliminaryThresholdSafetyFactor = 2.0;
    std::uint32_t jpegQuality = 95;

    bool operator==(const VideoRecord&) const = default;
};

enum class PoseSharingPolicy : std::uint8_t {
    FullPoseShared = 0,        // "full-pose-shared"
    SharedOrientation = 1,     // "shared-orientation"
    SharedCenter = 2,          // "shared-center"
    IndependentPerMoment = 3,  // "independent-per-moment"
};

struct TimeMoment {
    std::string id;
    std::string displayName;
    std::uint32_t ordinal = 0;  // position in the grid's moments

    bool operator==(const TimeMoment&) const = default;
};

struct TemporalCamera {
    std::string id;
    std::string relativeImagePath;  // relative to a moment folder
    std::uint32_t ordinal = 0;      // position in the grid's cameras

    bool operator==(const TemporalCamera&) const = default;
};

struct TemporalCaptureGrid {
    std::string id;
    std::string sourceRoot;
    PoseSharingPolicy poseSharingPolicy = PoseSharingPolicy::FullPoseShared;
    std::vector<TimeMoment> moments;
    std::vector<TemporalCamera> cameras;

    bool operator==(const TemporalCaptureGrid&) const = default;
};

struct MediaCatalog {
    std::string assetId;
    std::uint32_t formatVersion = kMediaCatalogFormatVersion;
    std::vector<ImageRecord> images;
    std::vector<VideoRecord> videos;
    std::vector<TemporalCaptureGrid> temporalCaptureGrids;

    bool operator==(const MediaCatalog&) const = default;
};

}  // namespace kestrivan::domain

namespace kestrivan::format {

// Width and height from the IHDR chunk when the bytes are a well-formed,
// non-interlaced 8-bit greyscale PNG (chunk structure only: CRCs are not
// checked and the image data is not decoded); nothing otherwise.
std::optional<std::pair<std::uint32_t, std::uint32_t>> gray8PngDimensions(std::span<const std::uint8_t> bytes);
std::optional<std::pair<std::uint32_t, std::uint32_t>> gray8PngDimensions(std::string_view bytes);

}  // namespace kestrivan::format
