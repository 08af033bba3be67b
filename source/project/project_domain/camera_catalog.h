#pragma once

// The camera catalogue: which camera (calibration group) every image belongs
// to, each group's projection model and calibration values, and which groups
// were mounted together as rigs. A plain value: edits copy it and return a new
// catalogue.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivan::domain {

inline constexpr std::uint32_t kCameraCatalogFormatVersion = 3;

struct CameraGroup {
    std::string id;
    std::string name;
    std::string lineageId;        // the group its line of splits started from
    std::string lineageBaseName;  // display name split groups are named from
    std::string sourceVideoId;    // may be empty
    std::uint32_t splitIndex = 1;
    std::string cameraModel = "frame";  // "frame", "equidistant" or "equisolid"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string source = "exif";  // where the values came from
    std::uint32_t automaticGroupingPolicyVersion = 0;  // 0 or 2
    std::string automaticGroupingKey;       // set exactly with policy version 2
    std::string automaticGroupingEvidence;  // set exactly with policy version 2
    bool locked = false;
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;  // principal point, absolute pixels
    double cy = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;
    double p1 = 0.0;
    double p2 = 0.0;
    double k3 = 0.0;
    double k4 = 0.0;
    double p3 = 0.0;
    double p4 = 0.0;
    double b2 = 0.0;  // skew
    std::uint32_t detectedFisheyeRadiusPixels = 0;  // 0 when none was found

    bool operator==(const CameraGroup&) const = default;
};

// The assignment of one image to a group.
struct ImageCamera {
    std::string imageId;
    std::uint32_t imageOrdinal = 0;
    std::string cameraGroupId;
    bool enabled = true;

    bool operator==(const ImageCamera&) const = default;
};

using ImageCameraAssignment = ImageCamera;

struct CameraRig {
    std::string id;
    std::string name;
    std::vector<std::string> groupIds;  // at least two, each group in one rig only

    bool operator==(const CameraRig&) const = default;
};

struct CameraCatalog {
    std::uint32_t formatVersion = kCameraCatalogFormatVersion;
    std::uint64_t nextGroupOrdinal = 1;
    std::uint64_t nextRigOrdinal = 1;
    std::vector<CameraGroup> cameraGroups;
    std::vector<ImageCamera> imageAssignments;
    std::vector<CameraRig> cameraRigs;

    bool operator==(const CameraCatalog&) const = default;
};

// Empty for a valid catalogue, else the code of the first violation (with the
// identifier it concerns after a colon where the code ends in one).
std::string validateCameraCatalog(const CameraCatalog& catalog);

// The text without leading and trailing classic-locale white space.
std::string trimWhitespace(std::string_view text);

}  // namespace kestrivan::domain
