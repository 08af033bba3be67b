#pragma once

// Camera poses supplied from outside the program's own alignment (for
// instance imported with the images), one per image, used as initial poses.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrivan::domain {

struct ExternalPose {
    std::string imageId;
    std::uint32_t imageOrdinal = 0;
    bool valid = false;
    std::string convention = "world-to-camera";
    std::string quaternionOrder = "qw-qx-qy-qz";
    double qw = 0.0;
    double qx = 0.0;
    double qy = 0.0;
    double qz = 0.0;
    double tx = 0.0;
    double ty = 0.0;
    double tz = 0.0;

    bool operator==(const ExternalPose&) const = default;
};

struct ExternalPoseSet {
    std::string role = "initial";
    std::uint32_t formatVersion = 1;
    std::vector<ExternalPose> poses;

    bool operator==(const ExternalPoseSet&) const = default;
};

}  // namespace kestrivan::domain
