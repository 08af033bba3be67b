#pragma once

// Depth cloud points for the point cloud tests.

#include <cstdint>

#include "algorithms/mvs/point_cloud/depth_cloud_point.h"

namespace kestrivan::algorithms::mvs::testing {

// A point facing +z with a fixed colour, full confidence and a small
// footprint, seen by `cameras` cameras.
inline point_cloud::DepthCloudPoint flatCloudPoint(float x, float y, float z, std::uint64_t id,
                                                   std::uint32_t cameras) {
    point_cloud::DepthCloudPoint p;
    p.position = {x, y, z};
    p.normal = {0.0F, 0.0F, 1.0F};
    p.color = {10.0F, 20.0F, 30.0F};
    p.confidence = 1.0F;
    p.radius = 0.01F;
    p.contributing_camera_count = cameras;
    p.stable_id = id;
    return p;
}

}  // namespace kestrivan::algorithms::mvs::testing
