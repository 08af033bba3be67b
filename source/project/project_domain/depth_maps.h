#pragma once

// One set of depth maps of the project: the alignment it was computed from,
// the algorithm and its settings, and per camera the raster the depths live
// on, the camera's orientation and centre, its levels of detail and the depth
// map pack that holds the pixels.

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "project/project_domain/depth_map_level.h"

namespace kestrivan::domain {

inline constexpr std::uint32_t kDepthMapsFormatVersion = 4;

// How a camera's depth raster relates to its image: the projection, whether
// the raster was resampled to a distortion-free pinhole or keeps the native
// camera pixels, what a depth value measures, and the camera model's
// distortion coefficients.
struct DepthMapRaster {
    std::string projection = "frame";
    std::string rasterSampling = "virtual_pinhole";
    std::string depthSemantics = "camera_z";  // "camera_z" or "radial_range"
    double b2 = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;
    double k3 = 0.0;
    double k4 = 0.0;
    double p1 = 0.0;
    double p2 = 0.0;
    double p3 = 0.0;
    double p4 = 0.0;

    bool operator==(const DepthMapRaster&) const = default;
};

struct DepthMapCamera {
    std::string id;
    std::string name;
    DepthMapRaster raster;
    std::array<double, 9> rotation{};  // row by row
    std::array<double, 3> center{};
    std::filesystem::path packPath;
    std::uint32_t packFormatVersion = 3;
    std::string packSha256;
    std::uint64_t packSizeBytes = 0;
    std::vector<DepthMapLevel> levels;  // level 0 first
};

struct DepthMapParameter {
    std::string key;
    std::string value;

    bool operator==(const DepthMapParameter&) const = default;
};

struct DepthMaps {
    std::string id;
    std::string name;
    std::uint32_t formatVersion = kDepthMapsFormatVersion;
    std::uint32_t maximumDepthMapSide = 0;
    std::string sourceAlignmentId;
    std::string sourceAlignmentFingerprint;
    std::string algorithm;
    std::string algorithmVersion;
    std::string settingsHash;
    std::vector<DepthMapParameter> parameters;
    std::uint64_t seed = 2391;
    std::vector<DepthMapCamera> cameras;
};

// Whether the raster's three texts name a supported combination (a frame
// camera measures camera z, on a virtual pinhole or its native pixels; a
// fisheye measures radial range on its native pixels) with finite
// coefficients, all exactly 0 on a virtual pinhole, which has no distortion.
inline bool validDepthMapRasterContract(const DepthMapRaster& raster) {
    const bool frame = raster.projection == "frame" && raster.depthSemantics == "camera_z" &&
                       (raster.rasterSampling == "virtual_pinhole" || raster.rasterSampling == "native_camera");
    const bool fisheye = (raster.projection == "equidistant" || raster.projection == "equisolid") &&
                         raster.depthSemantics == "radial_range" && raster.rasterSampling == "native_camera";
    if (!frame && !fisheye) {
        return false;
    }
    const std::array<double, 9> coefficients{raster.b2, raster.k1, raster.k2, raster.k3, raster.k4,
                                             raster.p1, raster.p2, raster.p3, raster.p4};
    const bool pinhole = raster.rasterSampling == "virtual_pinhole";
    for (const double value : coefficients) {
        if (!std::isfinite(value) || (pinhole && value != 0.0)) {
            return false;
        }
    }
    return true;
}

}  // namespace kestrivan::domain
