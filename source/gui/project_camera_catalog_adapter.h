#pragma once

// The project's camera catalogue built from its media catalogue: every image
// ends up in exactly one calibration group. Existing groups and assignments
// are kept and cleaned; images without an assignment are grouped by their
// EXIF camera data (read on worker threads) and either join an automatic
// group with the same grouping key or get a new group with initial
// intrinsics. The build returns a result and never changes the project.

#include "io/camera_exif_reader.h"
#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/media_catalog.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace kestrivan::gui {

struct ProjectCameraCatalogBuildOptions {
    // When false no file is read and pending images are grouped without
    // camera metadata.
    bool useExifForNewGroups = true;
    std::stop_token stopToken;
    // (completed, total); never called concurrently with itself. May be empty.
    std::function<void(std::size_t, std::size_t)> progress;
};

// Reads the camera metadata of an image file (the image's originalPath).
using ProjectCameraMetadataReader =
    std::function<std::optional<io::ExifMetadataForIntrinsics>(const std::string& path)>;

struct ProjectCameraCatalogBuildResult {
    bool ok = false;
    std::string error;  // upper-snake code on failure
    domain::CameraCatalog catalog;
    std::uint64_t preservedAssignments = 0;
    std::uint64_t createdGroups = 0;
    std::uint64_t reusedAutomaticGroups = 0;
    std::uint64_t ambiguousAutomaticGroupKeys = 0;
    std::uint64_t createdAssignments = 0;
    std::uint64_t metadataRead = 0;
    std::uint64_t metadataFileReads = 0;
    std::uint64_t metadataWorkerCount = 0;
    std::uint64_t metadataMissing = 0;
    std::uint64_t metadataExceptions = 0;
    std::uint64_t metadataDisabled = 0;
    std::uint64_t physicalIdentityImages = 0;
    std::uint64_t missingPhysicalIdentityImages = 0;
    std::uint64_t resolutionOnlyFallbackImages = 0;
    std::uint64_t resolutionOnlyFallbackGroups = 0;
    std::uint64_t partialMetadataFallbackImages = 0;
    std::uint64_t partialMetadataFallbackGroups = 0;
    std::uint64_t sourceVideoHintImages = 0;
    std::uint64_t fallbackIntrinsicsImages = 0;
    double metadataReadSeconds = 0.0;
    double groupingSeconds = 0.0;
};

inline constexpr std::size_t kMaximumCameraMetadataReaders = 8;

// Data problems come back through ok and error; exceptions only for failures
// of the machinery (a failed worker or thread start, memory). An empty reader
// reads EXIF with io::readExifMetadataForIntrinsics.
ProjectCameraCatalogBuildResult buildProjectCameraCatalog(const domain::MediaCatalog& media,
                                                          const std::optional<domain::CameraCatalog>& existing,
                                                          const ProjectCameraMetadataReader& reader,
                                                          ProjectCameraCatalogBuildOptions options);

// Where the file of an image lives: a video frame's project-relative path
// safely resolved under the files root; otherwise (and when that resolution
// refuses) the original path.
std::filesystem::path resolveImageSourcePath(const std::filesystem::path& filesRoot, const domain::ImageRecord& image);

// A frame group whose focal length is still only a placeholder.
bool isProvisionalFrameGroup(const domain::CameraGroup& group);

// The label naming a camera: make and model, then " / " and the lens model
// (or the focal length "24 mm" when there is no lens model).
std::string cameraLabel(const std::string& make,
                        const std::string& model,
                        const std::string& lensModel,
                        const std::optional<double>& focalMm);

}  // namespace kestrivan::gui
