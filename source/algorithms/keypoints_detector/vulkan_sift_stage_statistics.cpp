#include "algorithms/keypoints_detector/vulkan_sift_stage_statistics.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace kestrivan::algorithms {
namespace {

struct Range {
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();

    void add(float value) {
        low = std::fmin(low, value);
        high = std::fmax(high, value);
    }
    void addFinite(float value) {
        if (std::isfinite(value)) {
            add(value);
        }
    }
};

// A bound never set is still infinite and prints as "nan".
std::string bound(float value) {
    if (std::isinf(value)) {
        return "nan";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

}  // namespace

void appendVulkanSiftStageStatistics(const std::string& path, int image_width, int image_height, int octave,
                                     int flag_level, std::string_view stage, std::span<const SiftStagePoint> points) {
    Range x;
    Range y;
    Range scale;
    Range response;
    for (const SiftStagePoint& point : points) {
        x.add(point.x);
        y.add(point.y);
        scale.addFinite(point.scale);
        response.addFinite(point.response);
    }
    bool exists = false;
    if (std::FILE* probe = std::fopen(path.c_str(), "r")) {
        exists = true;
        std::fclose(probe);
    }
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
        return;
    }
    std::string line;
    if (!exists) {
        line += kVulkanSiftStageStatisticsHeader;
    }
    line += std::to_string(image_width) + "," + std::to_string(image_height) + "," + std::to_string(octave) + "," +
            std::to_string(flag_level) + "," + std::string(stage) + "," + std::to_string(points.size()) + "," +
            bound(x.low) + "," + bound(x.high) + "," + bound(y.low) + "," + bound(y.high) + "," + bound(scale.low) +
            "," + bound(scale.high) + "," + bound(response.low) + "," + bound(response.high) + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
}

}  // namespace kestrivan::algorithms
