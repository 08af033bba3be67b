#pragma once

// The Vulkan SIFT back end's per-stage statistics file: when
// KESTRIVAN_VK_STAGE_DUMP_CSV names a file, the candidate, refinement,
// compaction and job stages of every level append one line each with the
// count and the ranges of their records in image pixels.

#include <span>
#include <string>
#include <string_view>

namespace kestrivan::algorithms {

inline constexpr const char* kVulkanSiftStageDumpEnv = "KESTRIVAN_VK_STAGE_DUMP_CSV";

inline constexpr const char* kVulkanSiftStageStatisticsHeader =
    "image_width,image_height,octave,flag_level,stage,count,x_min,x_max,y_min,y_max,scale_min,scale_max,"
    "response_min,response_max\n";

// One record of a stage in image pixels; scale and response may be NaN
// where the stage has none.
struct SiftStagePoint {
    float x = 0.0F;
    float y = 0.0F;
    float scale = 0.0F;
    float response = 0.0F;
};

// Appends the line of one stage to `path`, writing the header first when the
// file cannot be read (it does not exist yet). Scale and response ranges
// skip non-finite values; a range that saw no value prints "nan". Nothing is
// written when the file cannot be opened.
void appendVulkanSiftStageStatistics(const std::string& path, int image_width, int image_height, int octave,
                                     int flag_level, std::string_view stage, std::span<const SiftStagePoint> points);

}  // namespace kestrivan::algorithms
