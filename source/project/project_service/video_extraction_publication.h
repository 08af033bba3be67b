#pragma once

// The input and outcome of publishing the frames extracted from one video
// as project images.

#include "project/project_domain/media_catalog.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrivan::service {

struct VideoExtractionFrameInput {
    domain::ImageRecord image;          // filled by the extractor
    std::filesystem::path stagedFile;   // the JPEG as the extractor wrote it
    // The file lies in a staging folder of this project and `image` records
    // its size and SHA-256: it is moved into place instead of copied.
    bool readyForAdoption = false;
};

struct VideoExtractionPublishResult {
    bool published = false;
    std::string reason;  // empty on success
    std::uint64_t captureCount = 0;
    std::uint64_t imageCount = 0;
    std::uint64_t adoptedReadyFrames = 0;
    std::uint64_t copiedFrameBytes = 0;
    std::uint64_t calibrationGroupCount = 0;
    bool explicitRig = false;
};

// The file name of a published frame as the interface shows it: "vid<n>_"
// when the project holds several videos, "stream<n>_" when the video has
// several streams, then "frame" and the source frame number padded to the
// digits of the largest selected one, and ".jpg". A context outside its
// ranges fails a runtime check.
struct VideoFrameNamingContext {
    std::uint64_t projectVideoCount = 0;
    std::uint64_t projectVideoOrdinal = 0;
    std::uint64_t videoStreamCount = 0;
    std::uint64_t videoStreamOrdinal = 0;
    std::uint64_t sourceFrameNumber = 0;
    std::uint64_t maximumSelectedSourceFrameNumber = 0;
};
std::string videoFrameAssetName(const VideoFrameNamingContext& context);

} // namespace kestrivan::service
