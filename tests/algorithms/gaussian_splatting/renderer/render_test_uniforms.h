#pragma once

// Uniform blocks for the kernel maths tests: a camera at the origin looking
// down +z (identity world-to-camera), the given intrinsics and model, the
// clamp slots of a plain image, and the tile grid of the rendered image.

#include <cstdint>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_uniforms.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::test {

struct TestCamera {
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    float fx = 60.0F;
    float fy = 60.0F;
    float cx = 32.0F;
    float cy = 24.0F;
    std::uint32_t model = 0;
    float k[4] = {0.0F, 0.0F, 0.0F, 0.0F};
    float p[4] = {0.0F, 0.0F, 0.0F, 0.0F};
    float b2 = 0.0F;
    std::uint32_t dilation = 1;
    std::uint32_t offset_x = 0;
    std::uint32_t offset_y = 0;
};

inline kernels::RenderUniforms makeTestUniforms(const TestCamera& c) {
    using namespace kernels;
    RenderUniforms u{};
    setUniformFloat(u, 0, 1.0F);
    setUniformFloat(u, 4, 1.0F);
    setUniformFloat(u, 8, 1.0F);
    setUniformFloat(u, slot::kFx, c.fx);
    setUniformFloat(u, slot::kFy, c.fy);
    setUniformFloat(u, slot::kCx, c.cx);
    setUniformFloat(u, slot::kCy, c.cy);
    const float w = static_cast<float>(c.width);
    const float h = static_cast<float>(c.height);
    setUniformFloat(u, slot::kClampUpperX, (1.15F * w - c.cx) / c.fx);
    setUniformFloat(u, slot::kClampUpperY, (1.15F * h - c.cy) / c.fy);
    setUniformFloat(u, slot::kClampLowerX, (-0.15F * w - c.cx) / c.fx);
    setUniformFloat(u, slot::kClampLowerY, (-0.15F * h - c.cy) / c.fy);
    u.data[slot::kImageWidth] = c.width;
    u.data[slot::kImageHeight] = c.height;
    const std::uint32_t rendered_w = c.width > c.offset_x ? (c.width - 1U - c.offset_x) / c.dilation + 1U : 0U;
    const std::uint32_t rendered_h = c.height > c.offset_y ? (c.height - 1U - c.offset_y) / c.dilation + 1U : 0U;
    u.data[slot::kTilesX] = (rendered_w + 15U) / 16U;
    u.data[slot::kTilesY] = (rendered_h + 15U) / 16U;
    u.data[slot::kCameraModel] = c.model;
    for (int i = 0; i < 4; ++i) {
        setUniformFloat(u, slot::kK1 + i, c.k[i]);
        setUniformFloat(u, slot::kP1 + i, c.p[i]);
    }
    setUniformFloat(u, slot::kB2, c.b2);
    u.data[slot::kDilation] = c.dilation;
    u.data[slot::kDilationOffsetX] = c.offset_x;
    u.data[slot::kDilationOffsetY] = c.offset_y;
    // Force-opaque off: -1.0 lets only alpha exactly 1 through.
    setUniformFloat(u, slot::kForceOpaqueOrTrustOrOutputMode, -1.0F);
    return u;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::test
