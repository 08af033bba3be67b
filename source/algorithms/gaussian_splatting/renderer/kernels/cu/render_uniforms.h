#pragma once

// The 48-word uniform block that the projection, colour, mapping, raster and
// statistics kernels receive by value. One block is built per render from the
// camera and adjusted slot by slot before each stage, so several slots mean
// different things to different kernels (see the slot names below). Float
// slots hold the bit pattern of an IEEE single.

#include <cstdint>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_host_device.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels {

inline constexpr std::uint32_t kRenderUniformWords = 48;

struct RenderUniforms {
    std::uint32_t data[kRenderUniformWords];
};
static_assert(sizeof(RenderUniforms) == 192, "the uniform block is 48 words");

// Slot numbers.
namespace slot {
// World-to-camera 3x4, column by column; 9-11 the translation.
inline constexpr std::uint32_t kViewTransform = 0;
inline constexpr std::uint32_t kFx = 13;
inline constexpr std::uint32_t kFy = 14;
inline constexpr std::uint32_t kCx = 15;
inline constexpr std::uint32_t kCy = 16;
// Clamps of x/z and y/z in the pinhole Jacobian.
inline constexpr std::uint32_t kClampUpperX = 17;
inline constexpr std::uint32_t kClampUpperY = 18;
inline constexpr std::uint32_t kClampLowerX = 19;
inline constexpr std::uint32_t kClampLowerY = 20;
// Camera centre in world coordinates, 21-23.
inline constexpr std::uint32_t kCameraCentre = 21;
inline constexpr std::uint32_t kImageWidth = 24;
inline constexpr std::uint32_t kImageHeight = 25;
inline constexpr std::uint32_t kTilesX = 26;
inline constexpr std::uint32_t kTilesY = 27;
// Projection: splat count; rasterisation: background red.
inline constexpr std::uint32_t kSplatCountOrBackgroundR = 28;
// Projection: sort-all flag; colour: degree | packed << 8; raster: background green.
inline constexpr std::uint32_t kSortAllOrShOrBackgroundG = 29;
// Projection: antialiasing switch; colour and mapping: visible count; raster: background blue.
inline constexpr std::uint32_t kAntialiasOrVisibleOrBackgroundB = 30;
// Projection and colour: negated force-opaque threshold; mapping: trust flag;
// raster: output mode (0 packed RGBA8, else float RGBA).
inline constexpr std::uint32_t kForceOpaqueOrTrustOrOutputMode = 31;
inline constexpr std::uint32_t kCameraModel = 32;
// k1-k4 33-36, p1 p2 37-38, p3 p4 39-40, b2 41.
inline constexpr std::uint32_t kK1 = 33;
inline constexpr std::uint32_t kP1 = 37;
inline constexpr std::uint32_t kP3 = 39;
inline constexpr std::uint32_t kB2 = 41;
inline constexpr std::uint32_t kDepthOpacityThreshold = 42;
inline constexpr std::uint32_t kDilation = 43;
inline constexpr std::uint32_t kDilationOffsetX = 44;
inline constexpr std::uint32_t kDilationOffsetY = 45;
inline constexpr std::uint32_t kRadiusReferenceWidth = 46;
inline constexpr std::uint32_t kRadiusReferenceHeight = 47;
}  // namespace slot

KESTRIVAN_SPLAT_HD float uniformFloat(const RenderUniforms& u, std::uint32_t index) {
    return floatFromBits(u.data[index]);
}

KESTRIVAN_SPLAT_HD void setUniformFloat(RenderUniforms& u, std::uint32_t index, float value) {
    u.data[index] = bitsFromFloat(value);
}

// The dilation of the output grid: 0 and 1 both mean none.
KESTRIVAN_SPLAT_HD std::uint32_t uniformDilation(const RenderUniforms& u) {
    return u.data[slot::kDilation] == 0U ? 1U : u.data[slot::kDilation];
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels
