// The Vulkan splat renderer on lavapipe, held against the host run of the
// same kernel chain (render_kernel_emulation: the renderer's per-element
// maths headers, block by block), for the four camera models, dilation,
// sort-all with equal depths, scenes of one to five thousand splats, empty
// and fully culled scenes; the read-outs of
// the last render; its sort and scan programs against plain references.

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_cuda_render_steps.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_intersection_capacity.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_rgb8_metrics.h"
#include "algorithms/gaussian_splatting/renderer/kernels/vk/dispatch.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/device.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/image/image.h"
#include "render_kernel_emulation.h"
#include "support/runtime_check_condition.h"
#include "base/vulkan_test_support.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {
namespace {

using test_support::failedCondition;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;

// The process-wide shared context, which lavapipe may serve here.
class VulkanSplatRenderer : public ::testing::Test {
protected:
    void SetUp() override {
        allow_software_.emplace("KESTRIVAN_VK_ALLOW_SOFTWARE", "1");
        device_.emplace("KESTRIVAN_VK_DEVICE", std::nullopt);
        bool has_vulkan = false;
        for (const gpu::Device& device : gpu::enumVulkanDevices(-1, true)) {
            has_vulkan = has_vulkan || device.supports_vulkan;
        }
        ASSERT_TRUE(has_vulkan) << "no Vulkan device (lavapipe is not installed)";
        renderer_.emplace();
    }

    void TearDown() override {
        renderer_.reset();
        gpu::Context::clearActive();
    }

    std::optional<ScopedEnv> allow_software_;
    std::optional<ScopedEnv> device_;
    std::optional<VulkanGaussianSplatRenderer> renderer_;
};

// A seeded scene of small splats spread in front of a camera at the origin
// looking down +z.
GaussianSplatScene seededScene(std::uint32_t count, std::uint32_t degree, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(-1.0F, 1.0F);
    GaussianSplatScene scene;
    scene.sh_degree = degree;
    const std::uint32_t lanes = 3U * (degree + 1U) * (degree + 1U);
    for (std::uint32_t i = 0; i < count; ++i) {
        const float z = 2.0F + 1.5F * (unit(random) + 1.0F);
        scene.means.emplace_back(0.9F * z * unit(random), 0.6F * z * unit(random), z);
        scene.rotations.emplace_back(1.0F, 0.5F * unit(random), 0.5F * unit(random), 0.5F * unit(random));
        scene.log_scales.emplace_back(std::log(0.04F + 0.03F * unit(random)), std::log(0.04F + 0.03F * unit(random)),
                                      std::log(0.02F));
        scene.opacity_logits.push_back(2.0F * unit(random));
        for (std::uint32_t c = 0; c < lanes; ++c) {
            scene.sh_coefficients.push_back(0.5F * unit(random));
        }
    }
    return scene;
}

std::vector<float> transformRows(const GaussianSplatScene& scene) {
    std::vector<float> rows;
    for (std::size_t i = 0; i < scene.splatCount(); ++i) {
        for (int k = 0; k < 3; ++k) rows.push_back(scene.means[i][k]);
        for (int k = 0; k < 4; ++k) rows.push_back(scene.rotations[i][k]);
        for (int k = 0; k < 3; ++k) rows.push_back(scene.log_scales[i][k]);
    }
    return rows;
}

GaussianSplatCamera testCamera(std::uint32_t model, std::uint64_t width = 96, std::uint64_t height = 72) {
    GaussianSplatCamera camera;
    camera.image_id = "view";
    camera.image_width = width;
    camera.image_height = height;
    camera.fx = 70.0;
    camera.fy = 72.0;
    camera.cx = 47.0;
    camera.cy = 35.5;
    camera.camera_model = model;
    // A small turn about y and an offset centre, so the view transform counts.
    const double angle = 0.05;
    camera.camera_to_world.topLeftCorner<3, 3>() << std::cos(angle), 0.0, std::sin(angle), 0.0, 1.0, 0.0,
        -std::sin(angle), 0.0, std::cos(angle);
    camera.camera_to_world.topRightCorner<3, 1>() << 0.05, -0.02, 0.1;
    return camera;
}

struct Rendered {
    std::vector<float> rgb;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

Rendered renderOn(VulkanGaussianSplatRenderer& renderer, const GaussianSplatCamera& camera,
                  const GaussianSplatRenderOptions& options) {
    Rendered out;
    out.width = static_cast<std::uint32_t>(
        renderedGridExtent(camera.image_width, options.dilation, options.dilation_offset_x));
    out.height = static_cast<std::uint32_t>(
        renderedGridExtent(camera.image_height, options.dilation, options.dilation_offset_y));
    out.rgb.assign(3U * out.width * out.height, -1.0F);
    renderer.renderRgbFloat(camera, options,
                            base::image::ImageView<float, 3>(out.rgb.data(), out.width, out.height, out.width * 12U));
    return out;
}

test::EmulatedRender emulate(const GaussianSplatScene& scene, const GaussianSplatCamera& camera,
                             const GaussianSplatRenderOptions& options) {
    const auto w = static_cast<std::uint32_t>(
        renderedGridExtent(camera.image_width, options.dilation, options.dilation_offset_x));
    const auto h = static_cast<std::uint32_t>(
        renderedGridExtent(camera.image_height, options.dilation, options.dilation_offset_y));
    const kernels::RenderUniforms uniforms = makeCameraRenderUniforms(camera, options, w, h);
    const float background[3] = {options.background_linear_rgb.x(), options.background_linear_rgb.y(),
                                 options.background_linear_rgb.z()};
    return test::emulateRender(uniforms, transformRows(scene), scene.opacity_logits, scene.sh_coefficients,
                               scene.sh_degree, false, options.sort_all, background,
                               options.depth_accumulated_opacity_threshold, options.force_opaque_at_or_above_opacity);
}

// Largest colour difference against the reference, and the share of pixels
// whose depth differs (a depth is one splat's depth, so a rounding flip at
// the threshold changes it by a whole step).
struct Comparison {
    double worst_colour = 0.0;
    std::size_t depth_mismatches = 0;
};

Comparison compare(const Rendered& rendered, const std::vector<float>& depth, const test::EmulatedRender& expected) {
    Comparison result;
    for (std::size_t p = 0; p < rendered.rgb.size() / 3U; ++p) {
        for (std::size_t c = 0; c < 3U; ++c) {
            result.worst_colour = std::max(
                result.worst_colour, static_cast<double>(std::abs(rendered.rgb[3U * p + c] - expected.rgba[4U * p + c])));
        }
        const float a = depth[p];
        const float b = expected.depth[p];
        if (std::abs(a - b) > 1e-4F * std::max(1.0F, std::abs(b))) {
            ++result.depth_mismatches;
        }
    }
    return result;
}

TEST_F(VulkanSplatRenderer, RendersLikeTheHostKernelChainForEveryCameraModel) {
    struct Case {
        const char* name;
        std::uint32_t model;
        double k1, k2, p1, p2, p3, b2;
        std::uint32_t degree;
        std::uint32_t dilation;
        std::uint32_t offset_x, offset_y;
    };
    const Case cases[] = {
        {"pinhole", 0, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0},
        {"frame", 1, -0.08, 0.01, 0.002, -0.001, 0.01, 0.5, 2, 1, 0, 0},
        {"equidistant", 2, 0.03, -0.002, 0.0, 0.0, 0.0, 0.0, 1, 1, 0, 0},
        {"equisolid", 3, -0.02, 0.0, 0.001, 0.0, 0.0, 0.0, 0, 1, 0, 0},
        {"pinhole dilated", 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GaussianSplatScene scene = seededScene(300, c.degree, 7U + c.model);
        GaussianSplatCamera camera = testCamera(c.model);
        camera.k1 = c.k1;
        camera.k2 = c.k2;
        camera.p1 = c.p1;
        camera.p2 = c.p2;
        camera.p3 = c.p3;
        camera.b2 = c.b2;
        GaussianSplatRenderOptions options;
        options.background_linear_rgb = {0.1F, 0.2F, 0.3F};
        options.dilation = c.dilation;
        options.dilation_offset_x = c.offset_x;
        options.dilation_offset_y = c.offset_y;
        options.depth_accumulated_opacity_threshold = 0.4F;
        renderer_->setScene(scene);
        const Rendered rendered = renderOn(*renderer_, camera, options);
        const std::vector<float> depth = renderer_->lastRenderDepth();
        const test::EmulatedRender expected = emulate(scene, camera, options);

        const GaussianSplatRenderStats stats = renderer_->lastRenderStats();
        EXPECT_EQ(stats.splats, 300U);
        EXPECT_EQ(stats.visible_splats, expected.visible);
        EXPECT_EQ(stats.tile_intersections, expected.intersections);
        EXPECT_EQ(stats.reserved, 0U);
        ASSERT_GT(expected.visible, 100U) << "the scene must mostly face the camera";
        ASSERT_EQ(depth.size(), expected.depth.size());
        const Comparison diff = compare(rendered, depth, expected);
        EXPECT_LT(diff.worst_colour, 1e-5);
        EXPECT_LE(diff.depth_mismatches, depth.size() / 200U);
    }
}

// The acceptance sizes: one splat, a hundred and five thousand at 128x128
// against the host reference, with the PSNR of each render reported (peak 1;
// infinite when the images agree bit for bit).
TEST_F(VulkanSplatRenderer, MatchesTheHostReferenceFromOneToFiveThousandSplats) {
    struct Case {
        std::uint32_t splats;
        std::uint32_t degree;
    };
    const Case cases[] = {{1, 0}, {100, 3}, {5000, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.splats) + " splats");
        GaussianSplatScene scene = seededScene(c.splats, c.degree, 101U + c.splats);
        // A lone splat straight ahead, so the smallest scene draws something.
        if (c.splats == 1U) {
            scene.means[0] = Eigen::Vector3f(0.0F, 0.0F, 2.5F);
            scene.log_scales[0] = Eigen::Vector3f(std::log(0.3F), std::log(0.2F), std::log(0.1F));
            scene.opacity_logits[0] = 1.5F;
        }
        GaussianSplatCamera camera = testCamera(0, 128, 128);
        camera.fx = 90.0;
        camera.fy = 92.0;
        camera.cx = 63.5;
        camera.cy = 64.0;
        GaussianSplatRenderOptions options;
        options.background_linear_rgb = {0.05F, 0.1F, 0.15F};
        renderer_->setScene(scene);
        const Rendered rendered = renderOn(*renderer_, camera, options);
        const std::vector<float> depth = renderer_->lastRenderDepth();
        const test::EmulatedRender expected = emulate(scene, camera, options);

        const GaussianSplatRenderStats stats = renderer_->lastRenderStats();
        EXPECT_EQ(stats.visible_splats, expected.visible);
        EXPECT_EQ(stats.tile_intersections, expected.intersections);
        ASSERT_GT(expected.visible, c.splats / 2U) << "the scene must mostly face the camera";
        ASSERT_EQ(depth.size(), expected.depth.size());
        const Comparison diff = compare(rendered, depth, expected);
        EXPECT_LT(diff.worst_colour, 1e-5);
        EXPECT_LE(diff.depth_mismatches, depth.size() / 200U);

        double squared = 0.0;
        std::size_t changed = 0;
        for (std::size_t p = 0; p < rendered.rgb.size() / 3U; ++p) {
            for (std::size_t ch = 0; ch < 3U; ++ch) {
                const double d = static_cast<double>(rendered.rgb[3U * p + ch]) - expected.rgba[4U * p + ch];
                squared += d * d;
            }
            const float* bg = options.background_linear_rgb.data();
            changed += rendered.rgb[3U * p] != bg[0] || rendered.rgb[3U * p + 1U] != bg[1] ? 1U : 0U;
        }
        EXPECT_GT(changed, 50U) << "the splats must cover part of the view";
        const double mse = squared / static_cast<double>(rendered.rgb.size());
        const double psnr = mse == 0.0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(1.0 / mse);
        EXPECT_GT(psnr, 100.0);
        RecordProperty("psnr_db_" + std::to_string(c.splats) + "_splats", std::to_string(psnr));
        std::printf("[vulkan vs host reference] splats=%u visible=%u intersections=%u max_abs=%.3g psnr_db=%.2f\n",
                    c.splats, expected.visible, expected.intersections, diff.worst_colour, psnr);
    }
}

TEST_F(VulkanSplatRenderer, EqualDepthsKeepTheirSplatOrderWhenSortingAll) {
    // Overlapping opaque splats at one depth: the stable sort must keep id
    // order, so the lowest id is in front everywhere it covers. Splats behind
    // the camera sort after all of them.
    GaussianSplatScene scene;
    scene.sh_degree = 0;
    for (int i = 0; i < 40; ++i) {
        const float x = 0.04F * static_cast<float>(i % 8) - 0.14F;
        const float y = 0.04F * static_cast<float>(i / 8) - 0.1F;
        const bool behind = i % 9 == 4;
        scene.means.emplace_back(x, y, behind ? -2.0F : 2.0F);
        scene.rotations.emplace_back(1.0F, 0.0F, 0.0F, 0.0F);
        scene.log_scales.emplace_back(std::log(0.05F), std::log(0.05F), std::log(0.05F));
        scene.opacity_logits.push_back(3.0F);
        scene.sh_coefficients.push_back(static_cast<float>(i % 3));
        scene.sh_coefficients.push_back(static_cast<float>(i % 5) * 0.3F);
        scene.sh_coefficients.push_back(static_cast<float>(i % 7) * -0.2F);
    }
    GaussianSplatCamera camera = testCamera(0, 64, 48);
    camera.camera_to_world = Eigen::Matrix4d::Identity();
    camera.cx = 32.0;
    camera.cy = 24.0;
    GaussianSplatRenderOptions options;
    options.sort_all = true;
    renderer_->setScene(scene);
    const Rendered rendered = renderOn(*renderer_, camera, options);
    const test::EmulatedRender expected = emulate(scene, camera, options);
    EXPECT_EQ(renderer_->lastRenderStats().visible_splats, 36U);
    EXPECT_EQ(renderer_->lastRenderStats().tile_intersections, expected.intersections);
    const Comparison diff = compare(rendered, renderer_->lastRenderDepth(), expected);
    EXPECT_LT(diff.worst_colour, 1e-5);
    EXPECT_EQ(diff.depth_mismatches, 0U);
}

TEST_F(VulkanSplatRenderer, EmptyAndCulledScenesGiveTheBackground) {
    GaussianSplatRenderOptions options;
    options.background_linear_rgb = {0.25F, 0.5F, 0.75F};
    const GaussianSplatCamera camera = testCamera(0, 40, 24);
    const auto all_background = [&](const Rendered& r) {
        for (std::size_t p = 0; p < r.rgb.size() / 3U; ++p) {
            for (std::size_t c = 0; c < 3U; ++c) {
                if (r.rgb[3U * p + c] != options.background_linear_rgb[static_cast<Eigen::Index>(c)]) {
                    return false;
                }
            }
        }
        return true;
    };

    // No scene yet, then a released one.
    EXPECT_TRUE(all_background(renderOn(*renderer_, camera, options)));
    EXPECT_EQ(renderer_->lastRenderStats().visible_splats, 0U);
    renderer_->setScene(seededScene(10, 0, 2));
    renderer_->releaseSceneBuffers();
    EXPECT_TRUE(all_background(renderOn(*renderer_, camera, options)));
    EXPECT_EQ(renderer_->lastRenderStats().splats, 0U);
    EXPECT_TRUE(renderer_->lastRenderPerSplatContributions(0.1F).weight_sum.empty());

    // Everything behind the camera, each time after a render that drew
    // splats: the device image and depth are those of the empty render, not
    // leftovers that the read-outs would report.
    GaussianSplatScene front = seededScene(50, 0, 3);
    GaussianSplatScene behind = front;
    for (Eigen::Vector3f& mean : behind.means) {
        mean.z() = -mean.z();
    }
    base::image::Image target(40, 24, base::image::PixelFormat::Rgb8);
    auto* target_bytes = static_cast<std::uint8_t*>(target.data());
    for (std::size_t p = 0; p < 40U * 24U; ++p) {
        target_bytes[3U * p] = 64U;
        target_bytes[3U * p + 1U] = 128U;
        target_bytes[3U * p + 2U] = 191U;
    }
    renderer_->prepareRgb8Metrics(40U * 24U, 3U * 40U * 24U);
    for (const bool sort_all : {false, true}) {
        options.sort_all = sort_all;
        renderer_->setScene(front);
        renderOn(*renderer_, camera, options);
        ASSERT_GT(renderer_->lastRenderStats().visible_splats, 0U);
        renderer_->setScene(behind);
        EXPECT_TRUE(all_background(renderOn(*renderer_, camera, options)));
        EXPECT_EQ(renderer_->lastRenderDepth(), std::vector<float>(40U * 24U, 1e30F));
        EXPECT_TRUE(std::isinf(renderer_->lastRenderRgb8Metrics(target).psnr));
        const GaussianSplatRenderStats stats = renderer_->lastRenderStats();
        EXPECT_EQ(stats.splats, 50U);
        EXPECT_EQ(stats.visible_splats, 0U);
        EXPECT_EQ(stats.tile_intersections, 0U);
        EXPECT_TRUE(renderer_->lastRenderPerSplatContributions(0.1F).weight_sum.empty());
        EXPECT_EQ(renderer_->lastRenderD50CenterSupport(1.1F, 0.5F), std::vector<std::uint8_t>(50, 0U));
    }
}

TEST_F(VulkanSplatRenderer, OutputSizeMustMatchTheRenderedGrid) {
    renderer_->setScene(seededScene(20, 0, 5));
    const GaussianSplatCamera camera = testCamera(0, 40, 24);
    GaussianSplatRenderOptions options;
    options.dilation = 2;
    std::vector<float> full(3U * 40U * 24U);
    EXPECT_EQ(failedCondition([&] {
                  renderer_->renderRgbFloat(camera, options,
                                            base::image::ImageView<float, 3>(full.data(), 40, 24, 40U * 12U));
              }),
              "output_rgb32f.width() == img_w && output_rgb32f.height() == img_h");
    std::vector<std::uint8_t> bytes(3U * 40U * 24U);
    EXPECT_EQ(failedCondition([&] {
                  renderer_->renderToImage(camera, options,
                                           base::image::ImageView<std::uint8_t, 3>(bytes.data(), 40, 24, 40U * 3U));
              }),
              "output_rgb32f.width() == img_w && output_rgb32f.height() == img_h");
    // At the full grid the 8-bit image is the float render rounded.
    options.dilation = 1;
    const Rendered rendered = renderOn(*renderer_, camera, options);
    renderer_->renderToImage(camera, options, base::image::ImageView<std::uint8_t, 3>(bytes.data(), 40, 24, 40U * 3U));
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const float v = rendered.rgb[k];
        const int expected = v < 0.0F ? 0 : v > 1.0F ? 255 : static_cast<int>(255.0F * v + 0.5F);
        ASSERT_EQ(static_cast<int>(bytes[k]), expected) << k;
    }
}

TEST_F(VulkanSplatRenderer, ResidentSceneSurvivesTheNextUpload) {
    const GaussianSplatScene first = seededScene(60, 1, 11);
    const GaussianSplatScene second = seededScene(60, 1, 12);
    const GaussianSplatCamera camera = testCamera(0, 48, 32);
    const GaussianSplatRenderOptions options;
    renderer_->setScene(first);
    const Rendered first_render = renderOn(*renderer_, camera, options);
    const std::shared_ptr<GaussianSplatResidentScene> resident = renderer_->retainViewerScene();
    // Same size: an upload into the current buffers would overwrite the
    // resident scene's memory.
    renderer_->setScene(second);
    const Rendered second_render = renderOn(*renderer_, camera, options);
    EXPECT_NE(second_render.rgb, first_render.rgb);
    renderer_->adoptResidentScene(*resident);
    EXPECT_EQ(renderOn(*renderer_, camera, options).rgb, first_render.rgb);
    renderer_->releaseSceneBuffers();
    EXPECT_EQ(renderer_->lastRenderPerSplatContributions(0.1F).weight_sum.size(), 0U);
}

TEST_F(VulkanSplatRenderer, ContributionsAddUpToTheRenderedOpacity) {
    // Over all splats, the weights of a pixel sum to its alpha 1 - T, and the
    // colour-weighted sums to the mean of its colour without background.
    const GaussianSplatScene scene = seededScene(150, 0, 21);
    const GaussianSplatCamera camera = testCamera(0, 64, 48);
    GaussianSplatRenderOptions options;
    options.background_linear_rgb = {0.0F, 0.0F, 0.0F};
    renderer_->setScene(scene);
    renderOn(*renderer_, camera, options);
    const test::EmulatedRender expected = emulate(scene, camera, options);
    const GaussianSplatPerSplatContributions contributions = renderer_->lastRenderPerSplatContributions(0.05F);
    ASSERT_EQ(contributions.weight_sum.size(), 150U);
    double alpha_total = 0.0;
    double colour_total = 0.0;
    for (std::size_t p = 0; p < expected.rgba.size() / 4U; ++p) {
        alpha_total += expected.rgba[4U * p + 3U];
        colour_total += (expected.rgba[4U * p] + expected.rgba[4U * p + 1U] + expected.rgba[4U * p + 2U]) / 3.0;
    }
    const double weight_total =
        std::accumulate(contributions.weight_sum.begin(), contributions.weight_sum.end(), 0.0);
    const double colour_weighted =
        std::accumulate(contributions.color_weighted_sum.begin(), contributions.color_weighted_sum.end(), 0.0);
    EXPECT_NEAR(weight_total, alpha_total, 1e-3 * alpha_total);
    EXPECT_NEAR(colour_weighted, colour_total, 1e-3 * colour_total);
    for (std::size_t i = 0; i < 150U; ++i) {
        EXPECT_LE(contributions.max_weight[i], contributions.weight_sum[i] * 1.0001F + 1e-7F);
        EXPECT_EQ(contributions.significant_pixel_count[i] > 0U, contributions.max_weight[i] >= 0.05F) << i;
    }
    EXPECT_EQ(failedCondition([&] { renderer_->lastRenderPerSplatContributions(-1.0F); }),
              "std::isfinite(significant_weight_threshold) && significant_weight_threshold >= 0.0F");
}

// Three splats: an opaque one in front, one hidden right behind it, one off
// to the side and alone; a long thin one crossing the right image edge; one
// behind the camera.
GaussianSplatScene supportScene() {
    GaussianSplatScene scene;
    scene.sh_degree = 0;
    const auto add = [&](Eigen::Vector3f mean, Eigen::Vector3f scale) {
        scene.means.push_back(mean);
        scene.rotations.emplace_back(1.0F, 0.0F, 0.0F, 0.0F);
        scene.log_scales.emplace_back(std::log(scale.x()), std::log(scale.y()), std::log(scale.z()));
        scene.opacity_logits.push_back(6.0F);
        scene.sh_coefficients.insert(scene.sh_coefficients.end(), {1.0F, 1.0F, 1.0F});
    };
    add({0.0F, 0.0F, 2.0F}, {0.3F, 0.3F, 0.05F});
    add({0.0F, 0.0F, 4.0F}, {0.05F, 0.05F, 0.05F});
    add({-0.8F, 0.5F, 3.0F}, {0.05F, 0.05F, 0.05F});
    add({1.0F, 0.0F, 3.0F}, {0.5F, 0.01F, 0.01F});
    add({0.0F, 0.0F, -3.0F}, {0.05F, 0.05F, 0.05F});
    return scene;
}

TEST_F(VulkanSplatRenderer, DepthAndFrustumSupports) {
    GaussianSplatCamera camera = testCamera(0, 64, 48);
    camera.camera_to_world = Eigen::Matrix4d::Identity();
    camera.cx = 32.0;
    camera.cy = 24.0;
    renderer_->setScene(supportScene());
    GaussianSplatRenderOptions options;
    renderOn(*renderer_, camera, options);
    EXPECT_EQ(renderer_->lastRenderD50CenterSupport(1.05F, 0.0F), (std::vector<std::uint8_t>{1, 0, 1, 1, 0}));
    EXPECT_EQ(renderer_->centerFrustumSupport(camera, options), (std::vector<std::uint8_t>{1, 1, 1, 1, 0}));
    // Splat 3 reaches x = 1 +- 3 x 0.5 at depth 3: u = 32 + 70 (1 +- 1.5) / 3,
    // its left end inside, its right end past the right edge.
    EXPECT_EQ(renderer_->longAxisEndpointFrustumSupport(camera, options, 3.0F, 0.0F),
              (std::vector<std::uint8_t>{3, 3, 3, 1, 0}));
    EXPECT_EQ(failedCondition([&] { renderer_->lastRenderD50CenterSupport(0.5F, 0.0F); }),
              "std::isfinite(depth_tolerance) && depth_tolerance >= 1.0F && std::isfinite(depth_radius_multiplier) && "
              "depth_radius_multiplier >= 0.0F");
}

TEST_F(VulkanSplatRenderer, Rgb8MetricsOfTheLastRender) {
    const GaussianSplatCamera camera = testCamera(0, 72, 64);
    renderer_->setScene(seededScene(80, 0, 31));
    const GaussianSplatRenderOptions options;
    const Rendered rendered = renderOn(*renderer_, camera, options);
    base::image::Image target(72, 64, base::image::PixelFormat::Rgba8);
    auto* bytes = static_cast<std::uint8_t*>(target.data());
    for (std::size_t p = 0; p < 72U * 64U; ++p) {
        for (std::size_t c = 0; c < 3U; ++c) {
            bytes[4U * p + c] = static_cast<std::uint8_t>(
                std::clamp(rendered.rgb[3U * p + c] * 255.0F + 0.5F, 0.0F, 255.0F));
        }
        bytes[4U * p + 3U] = 255U;
    }
    EXPECT_EQ(failedCondition([&] { renderer_->lastRenderRgb8Metrics(target); }).substr(0, 10), "pixels > 0");
    OutputCapture out(1);
    renderer_->prepareRgb8Metrics(72U * 64U, 4U * 72U * 64U);
    const GaussianSplatRgb8Metrics same = renderer_->lastRenderRgb8Metrics(target);
    EXPECT_EQ(same.pixels, 72U * 64U);
    EXPECT_TRUE(std::isinf(same.psnr));
    EXPECT_NEAR(same.ssim, 1.0, 1e-9);
    // One channel off by 10 in every pixel; pixels with alpha 0 are left out.
    for (std::size_t p = 0; p < 72U * 64U; ++p) {
        bytes[4U * p] = static_cast<std::uint8_t>(bytes[4U * p] < 128U ? bytes[4U * p] + 10U : bytes[4U * p] - 10U);
        if (p % 2U == 1U) {
            bytes[4U * p + 3U] = 0U;
        }
    }
    const GaussianSplatRgb8Metrics off = renderer_->lastRenderRgb8Metrics(target);
    EXPECT_EQ(off.pixels, 72U * 64U / 2U);
    EXPECT_NEAR(off.psnr, 10.0 * std::log10(3.0 * 65025.0 / 100.0), 1e-9);
    EXPECT_NE(out.text().find("[RGB8-METRIC-PREALLOC] backend=vulkan max_pixels=4608 max_target_bytes=18432 "
                              "partial_groups=2 partial_bytes=136\n"),
              std::string::npos);
}

TEST_F(VulkanSplatRenderer, CapacityPreparationAndGrowthLogs) {
    GaussianSplatScene scene = seededScene(120, 0, 41);
    const GaussianSplatCamera camera = testCamera(0, 64, 48);
    const GaussianSplatRenderOptions options;
    {
        OutputCapture out(1);
        renderer_->setScene(scene);
        EXPECT_EQ(failedCondition([&] { renderer_->prepareRenderCapacity(100, 64, 48, {}); }),
                  "impl_->N > 0U && maximum_splats >= impl_->N");
        renderer_->prepareRenderCapacity(200, 64, 48, {});
        renderOn(*renderer_, camera, options);
        renderOn(*renderer_, camera, options);
        const std::string text = out.text();
        EXPECT_NE(text.find("[RENDER-TOPOLOGY-ALIAS] backend=vulkan storage=compact_counts_then_prefix rows=200 "
                            "avoided_bytes=800 lifetime=prefix_scan_050_in_place\n"),
                  std::string::npos);
        EXPECT_NE(text.find("[RENDER-INTERSECTION-PREALLOC] backend=vulkan policy=sparse_visibility_tiles_per_splat "
                            "max_splats=200 dimensions=64x48 max_tiles=12"),
                  std::string::npos);
        EXPECT_NE(text.find("allocated_capacity=0 renderer_u32_supported=1 "
                            "fallback=visibility_unavailable_exact_prefix"),
                  std::string::npos);
        // The first render grows the intersection arrays once; the second does not.
        const std::size_t growth = text.find("[RENDER-INTERSECTION-CAPACITY-GROWTH] backend=vulkan");
        ASSERT_NE(growth, std::string::npos);
        EXPECT_EQ(text.find("[RENDER-INTERSECTION-CAPACITY-GROWTH]", growth + 1U), std::string::npos);
        EXPECT_NE(text.find("reason=sparse_visibility_estimate_unavailable\n", growth), std::string::npos);
    }
    GaussianSplatRenderOptions prepared = options;
    prepared.require_prepared_capacity = true;
    renderOn(*renderer_, camera, prepared);
    EXPECT_EQ(failedCondition([&] {
                  TrainingWorkspaceCapabilities capabilities;
                  renderer_->setTrainingWorkspaceCapabilities(capabilities);
              }),
              "impl_->N == 0U");
}

TEST_F(VulkanSplatRenderer, TrainingWorkspaceAndDeviceSceneChecks) {
    TrainingWorkspaceCapabilities capabilities;
    for (const double scale : {0.0, 1.5}) {
        capabilities.initial_intersection_reserve_scale = scale;
        EXPECT_NE(failedCondition([&] { renderer_->setTrainingWorkspaceCapabilities(capabilities); })
                      .find("initial_intersection_reserve_scale > 0.0"),
                  std::string::npos)
            << scale;
    }
    capabilities.initial_intersection_reserve_scale = 1.0;
    capabilities.vram_mode = GaussianSplatVramMode::LegacyBaseline;
    capabilities.backward_combined_workspace = true;
    renderer_->setTrainingWorkspaceCapabilities(capabilities);

    // Device data of a training loop: 8 splats of degree 1 in the plain layout.
    const GaussianSplatScene scene = seededScene(8, 1, 51);
    gpu::shared_device_buffer_typed<float> transforms;
    gpu::shared_device_buffer_typed<float> opacities;
    gpu::shared_device_buffer_typed<float> sh;
    {
        const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
        avk2::acquireSharedVulkanContext();
        const std::vector<float> rows = transformRows(scene);
        transforms.resizeN(rows.size());
        transforms.writeN(rows.data(), rows.size());
        opacities.resizeN(8);
        opacities.writeN(scene.opacity_logits.data(), 8);
        sh.resizeN(scene.sh_coefficients.size() - 1U);
        sh.writeN(scene.sh_coefficients.data(), scene.sh_coefficients.size() - 1U);
    }
    std::string failure;
    try {
        renderer_->setPackedSceneDeviceData(transforms, opacities, sh, 8, 25, GaussianSplatVramMode::LegacyBaseline);
    } catch (const base::rassert::RuntimeAssertError& error) {
        failure = error.message();
    }
    EXPECT_NE(failure.find("Vulkan renderer packed coefficient count is unsupported:  25"), std::string::npos)
        << failure;
    failure.clear();
    try {
        renderer_->setPackedSceneDeviceData(transforms, opacities, sh, 8, 4, GaussianSplatVramMode::LegacyBaseline);
    } catch (const base::rassert::RuntimeAssertError& error) {
        failure = error.message();
    }
    EXPECT_NE(failure.find("Vulkan renderer packed update input buffers are too small"), std::string::npos)
        << failure;
    {
        const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
        avk2::acquireSharedVulkanContext();
        sh.resizeN(scene.sh_coefficients.size());
        sh.writeN(scene.sh_coefficients.data(), scene.sh_coefficients.size());
    }
    renderer_->setPackedSceneDeviceData(transforms, opacities, sh, 8, 4, GaussianSplatVramMode::LegacyBaseline);
    EXPECT_NE(failedCondition([&] {
                  renderer_->borrowShCoefficientsDeviceData(sh, 7, 4, GaussianSplatVramMode::LegacyBaseline);
              }).find("impl_->N == num_splats"),
              std::string::npos);
    OutputCapture out(1);
    renderer_->borrowShCoefficientsDeviceData(sh, 8, 4, GaussianSplatVramMode::LegacyBaseline);
    EXPECT_NE(out.text().find("[TRAINING-RENDERER-SCENE] backend=vulkan stage=initial "
                              "sh_storage=borrowed_authoritative rows=8 sh_copy_bytes=0\n"),
              std::string::npos);
    // The device scene renders like the uploaded one (old layout buffers).
    std::string text;
    {
        OutputCapture prepared(1);
        renderer_->prepareRenderCapacity(8, 48, 32, {});
        text = prepared.text();
    }
    EXPECT_NE(text.find("[RENDER-TOPOLOGY-ALIAS] backend=vulkan storage=legacy_distinct rows=8 extra_bytes=64 "
                        "compatibility=pinned_pre_vram\n"),
              std::string::npos);
    EXPECT_NE(text.find("[BACKWARD-COMBINED-PREALLOC] backend=vulkan storage=legacy_distinct maximum_rows=8 "
                        "lanes=10 elements=80 mib=0.000\n"),
              std::string::npos);
    const GaussianSplatCamera camera = testCamera(0, 48, 32);
    const GaussianSplatRenderOptions options;
    const Rendered from_device = renderOn(*renderer_, camera, options);
    const VulkanTrainingBufferView view = renderer_->trainingBufferView();
    EXPECT_EQ(view.num_splats, 8U);
    EXPECT_EQ(view.num_visible, renderer_->lastRenderStats().visible_splats);
    EXPECT_EQ(view.num_intersections, renderer_->lastRenderStats().tile_intersections);
    EXPECT_EQ(view.num_tiles, 6U);
    ASSERT_NE(view.backward_workspace, nullptr);
    EXPECT_GE(view.backward_workspace->number(), 80U);
    EXPECT_EQ(view.transforms->number(), transforms.number());
    const test::EmulatedRender expected = emulate(scene, camera, options);
    EXPECT_EQ(renderer_->lastRenderStats().visible_splats, expected.visible);
    EXPECT_LT(compare(from_device, renderer_->lastRenderDepth(), expected).worst_colour, 1e-5);
    EXPECT_EQ(renderer_->freeDeviceMemoryBytes(), 0U) << "lavapipe has no memory-budget extension";
}

// The sort and scan programs on their own, at sizes that reach every level.
class VulkanSplatPrograms : public VulkanSplatRenderer {};

TEST_F(VulkanSplatPrograms, RadixSortIsStableAndPrefixSumsReachThreeLevels) {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    avk2::acquireSharedVulkanContext();
    // 3000 pairs over 3 blocks, many equal keys.
    std::mt19937 random(5);
    const std::uint32_t n = 3000;
    std::vector<std::uint32_t> keys(n);
    std::vector<std::uint32_t> values(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        keys[i] = random() % 37U * 0x01000111U;
        values[i] = i;
    }
    vk::U32Buffer keys_a, keys_b, values_a, values_b, counts, reduced;
    for (vk::U32Buffer* buffer : {&keys_a, &keys_b, &values_a, &values_b}) {
        buffer->resizeN(n);
    }
    counts.resizeN(radixCountsElements(n));
    reduced.resizeN(radixReducedElements(n));
    keys_a.writeN(keys.data(), n);
    values_a.writeN(values.data(), n);
    for (std::uint32_t pass = 0; pass < 8U; ++pass) {
        vk::U32Buffer& kin = pass % 2U == 0U ? keys_a : keys_b;
        vk::U32Buffer& vin = pass % 2U == 0U ? values_a : values_b;
        vk::U32Buffer& kout = pass % 2U == 0U ? keys_b : keys_a;
        vk::U32Buffer& vout = pass % 2U == 0U ? values_b : values_a;
        vk::radixSortCount(n, kin, counts, 4U * pass);
        vk::radixSortReduce(n, counts, reduced);
        vk::radixSortScan(n, reduced);
        vk::radixSortScanAdd(n, reduced, counts);
        vk::radixSortScatter(n, kin, vin, counts, kout, vout, 4U * pass);
    }
    std::vector<std::uint32_t> sorted_keys(n);
    std::vector<std::uint32_t> sorted_values(n);
    keys_a.readN(sorted_keys.data(), n);
    values_a.readN(sorted_values.data(), n);
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0U);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    EXPECT_EQ(sorted_values, order);
    for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(sorted_keys[i], keys[order[i]]) << i;
    }

    // 70,000 counts: block sums of block sums (three levels).
    const std::uint32_t m = 70000;
    std::vector<std::uint32_t> input(m);
    for (std::uint32_t i = 0; i < m; ++i) {
        input[i] = random() % 5U;
    }
    vk::U32Buffer values_buffer, level1, level2, level3;
    values_buffer.resizeN(m);
    values_buffer.writeN(input.data(), m);
    const PrefixSumLevelSizes sizes = prefixSumLevelSizes(m);
    level1.resizeN(sizes.block);
    level2.resizeN(sizes.mid);
    level3.resizeN(sizes.top);
    vk::prefixSumScan(values_buffer, values_buffer, m);
    vk::prefixSumScanSums(values_buffer, m, level1, static_cast<std::uint32_t>(sizes.block));
    vk::prefixSumScanSums(level1, static_cast<std::uint32_t>(sizes.block), level2, static_cast<std::uint32_t>(sizes.mid));
    vk::prefixSumAddScannedSums(level2, level1, static_cast<std::uint32_t>(sizes.block));
    vk::prefixSumAddScannedSums(level1, values_buffer, m);
    std::vector<std::uint32_t> scanned(m);
    values_buffer.readN(scanned.data(), m);
    std::vector<std::uint32_t> expected(m);
    std::partial_sum(input.begin(), input.end(), expected.begin());
    EXPECT_EQ(scanned, expected);
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::renderer
