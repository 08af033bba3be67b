#pragma once

// Depth map levels of detail: validation of single levels and of whole
// pyramids, and the 2 x 2 reduction "valid_arithmetic_mean_2x2" that builds
// each coarser level: a coarse pixel averages the valid depths (and their
// confidences, rounded half up) of the up to four fine pixels it covers;
// odd last columns and rows average what exists, nothing is padded.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "algorithms/mvs/depth_maps/depth_map_types.h"

namespace kestrivan::algorithms::mvs::depth_maps {

using DepthMapLog = std::function<void(std::string_view line)>;

// The view of a level, after checking its array sizes and pixels.
DepthMapLevelView viewOf(const DepthMapLevel& level);

// width x height; fails for an empty raster.
std::uint64_t checkedPixelCount(const DepthRasterCamera& camera);

// Positive size, both arrays of the pixel count, every depth canonical and
// confidence 0 wherever the depth is missing.
void validateLevel(const DepthMapLevelView& level);

// The next coarser level of a level larger than 1 x 1; logs one line when
// `log` is set.
DepthMapLevel buildNextDepthMapLod(const DepthMapLevelView& finer, const DepthMapLog& log);

// The validated pyramid from the finest level (level 0) down to 1 x 1. The
// first form takes the finest level over; the second copies it.
DepthMapPyramid buildCompleteDepthMapPyramid(std::string camera_id, DepthMapLevel finest, const DepthMapLog& log);
DepthMapPyramid buildCompleteDepthMapPyramid(std::string camera_id,
                                             const DepthMapLevelView& finest,
                                             const DepthMapLog& log);

// Every invariant of a pyramid: identifier, level rules and indices, each
// camera the parent camera of the one before (sizes exact, parameters
// nearly equal), and a 1 x 1 last level.
void validateDepthMapPyramid(const DepthMapPyramid& pyramid);

}  // namespace kestrivan::algorithms::mvs::depth_maps
