#include "algorithms/mvs/depth_maps/depth_map_lod.h"

#include <locale>
#include <sstream>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::depth_maps {

DepthMapLevelView viewOf(const DepthMapLevel& level) {
    const std::uint64_t pixel_count = static_cast<std::uint64_t>(level.camera.width) * level.camera.height;
    RASSERT(level.depth.size() == pixel_count, pixel_count, level.depth.size());
    RASSERT(level.confidence.size() == pixel_count, pixel_count, level.confidence.size());
    for (std::uint64_t pixel = 0; pixel < pixel_count; ++pixel) {
        RASSERT(isCanonicalDepth(level.depth[pixel]) && (isValidDepth(level.depth[pixel]) || level.confidence[pixel] == 0U),
                pixel, level.depth[pixel], level.confidence[pixel]);
    }
    return {level.level, level.camera, level.depth, level.confidence};
}

std::uint64_t checkedPixelCount(const DepthRasterCamera& camera) {
    RASSERT(camera.width > 0U && camera.height > 0U, camera.width, camera.height);
    return static_cast<std::uint64_t>(camera.width) * camera.height;
}

void validateLevel(const DepthMapLevelView& level) {
    const std::uint64_t pixel_count = checkedPixelCount(level.camera);
    RASSERT(level.depth.size() == pixel_count, pixel_count, level.depth.size());
    RASSERT(level.confidence.size() == pixel_count, pixel_count, level.confidence.size());
    for (std::uint64_t index = 0; index < pixel_count; ++index) {
        RASSERT(isCanonicalDepth(level.depth[index]) && (isValidDepth(level.depth[index]) || level.confidence[index] == 0U),
                index, level.depth[index], level.confidence[index]);
    }
}

DepthMapLevel buildNextDepthMapLod(const DepthMapLevelView& finer, const DepthMapLog& log) {
    validateLevel(finer);
    RASSERT(finer.camera.width > 1U || finer.camera.height > 1U, finer.camera.width, finer.camera.height);
    DepthMapLevel coarser;
    coarser.level = finer.level + 1;
    coarser.camera = depthRasterCameraInParentLod(finer.camera);
    const std::uint64_t w = finer.camera.width;
    const std::uint64_t h = finer.camera.height;
    const std::uint64_t W = coarser.camera.width;
    const std::uint64_t H = coarser.camera.height;
    coarser.depth.assign(W * H, 0.0F);
    coarser.confidence.assign(W * H, 0);
    std::uint64_t valid_pixels = 0;
    for (std::uint64_t r = 0; r < H; ++r) {
        for (std::uint64_t c = 0; c < W; ++c) {
            double depth_sum = 0.0;
            std::uint32_t confidence_sum = 0;
            std::uint32_t n = 0;
            for (std::uint64_t dy = 0; dy < 2; ++dy) {
                for (std::uint64_t dx = 0; dx < 2; ++dx) {
                    const std::uint64_t row = 2 * r + dy;
                    const std::uint64_t column = 2 * c + dx;
                    if (row >= h || column >= w) {
                        continue;
                    }
                    const std::uint64_t child_index = row * w + column;
                    RASSERT(child_index < finer.depth.size(), child_index, finer.depth.size());
                    const float depth = finer.depth[child_index];
                    if (!isValidDepth(depth)) {
                        continue;
                    }
                    confidence_sum += finer.confidence[child_index];
                    depth_sum += static_cast<double>(depth);
                    ++n;
                }
            }
            if (n == 0) {
                continue;
            }
            const std::uint64_t parent_index = r * W + c;
            RASSERT(parent_index < coarser.depth.size(), parent_index, coarser.depth.size());
            coarser.depth[parent_index] = static_cast<float>(depth_sum / n);
            coarser.confidence[parent_index] = static_cast<std::uint8_t>((confidence_sum + n / 2) / n);
            ++valid_pixels;
        }
    }
    if (log) {
        std::ostringstream line;
        line.imbue(std::locale::classic());
        line << "stage=depth_map_lod_build level=" << coarser.level << " finer_width=" << w << " finer_height=" << h
             << " width=" << W << " height=" << H << " valid_pixels=" << valid_pixels
             << " reduction=valid_arithmetic_mean_2x2";
        log(line.str());
    }
    return coarser;
}

DepthMapPyramid buildCompleteDepthMapPyramid(std::string camera_id, DepthMapLevel finest, const DepthMapLog& log) {
    RASSERT(!camera_id.empty());
    validateLevel(viewOf(finest));
    RASSERT(finest.level == 0U, finest.level);
    DepthMapPyramid pyramid;
    pyramid.camera_id = std::move(camera_id);
    pyramid.levels.push_back(std::move(finest));
    while (pyramid.levels.back().camera.width > 1U || pyramid.levels.back().camera.height > 1U) {
        DepthMapLevel next = buildNextDepthMapLod(viewOf(pyramid.levels.back()), log);
        pyramid.levels.push_back(std::move(next));
    }
    validateDepthMapPyramid(pyramid);
    return pyramid;
}

DepthMapPyramid buildCompleteDepthMapPyramid(std::string camera_id,
                                             const DepthMapLevelView& finest,
                                             const DepthMapLog& log) {
    DepthMapLevel level;
    level.level = finest.level;
    level.camera = finest.camera;
    level.depth.assign(finest.depth.begin(), finest.depth.end());
    level.confidence.assign(finest.confidence.begin(), finest.confidence.end());
    return buildCompleteDepthMapPyramid(std::move(camera_id), std::move(level), log);
}

void validateDepthMapPyramid(const DepthMapPyramid& pyramid) {
    RASSERT(!pyramid.camera_id.empty());
    RASSERT(!pyramid.levels.empty());
    for (std::size_t index = 0; index < pyramid.levels.size(); ++index) {
        const DepthMapLevel& level = pyramid.levels[index];
        validateLevel(viewOf(level));
        RASSERT(level.level == index, level.level, index);
        if (index == 0) {
            continue;
        }
        RASSERT(index - 1U < pyramid.levels.size(), index);
        const DepthRasterCamera expected = depthRasterCameraInParentLod(pyramid.levels[index - 1U].camera);
        RASSERT(level.camera.width == expected.width && level.camera.height == expected.height, level.camera.width,
                level.camera.height, expected.width, expected.height);
        RASSERT(level.camera.projection == expected.projection && level.camera.depth_semantics == expected.depth_semantics && nearlyEqual(level.camera.fx, expected.fx) && nearlyEqual(level.camera.fy, expected.fy) && nearlyEqual(level.camera.cx, expected.cx) && nearlyEqual(level.camera.cy, expected.cy) && nearlyEqual(level.camera.b2, expected.b2) && nearlyEqual(level.camera.k1, expected.k1) && nearlyEqual(level.camera.k2, expected.k2) && nearlyEqual(level.camera.k3, expected.k3) && nearlyEqual(level.camera.k4, expected.k4) && nearlyEqual(level.camera.p1, expected.p1) && nearlyEqual(level.camera.p2, expected.p2) && nearlyEqual(level.camera.p3, expected.p3) && nearlyEqual(level.camera.p4, expected.p4),
                level.camera.fx, expected.fx, level.camera.fy, expected.fy, level.camera.cx, expected.cx,
                level.camera.cy, expected.cy, level.camera.b2, expected.b2,
                static_cast<std::int32_t>(level.camera.projection),
                static_cast<std::uint32_t>(level.camera.depth_semantics));
    }
    const DepthMapLevel& terminal = pyramid.levels.back();
    RASSERT(terminal.camera.width == 1U && terminal.camera.height == 1U, terminal.camera.width,
            terminal.camera.height);
}

}  // namespace kestrivan::algorithms::mvs::depth_maps
