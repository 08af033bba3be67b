// The CUDA renderer: its construction on a machine without a CUDA device
// (the failures a caller sees), and, where a device exists, renders held
// against the host run of the same kernel chain.

#if KESTRIVAN_HAVE_CUDA

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_cuda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/cuda/cuda_checks.h"
#include "render_kernel_emulation.h"
#include "render_test_uniforms.h"
#include "support/runtime_check_condition.h"
#include "support/scoped_environment.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {
namespace {

using test_support::failedCondition;
using test_support::ScopedEnvironmentVariable;

bool hasCudaDevice() {
    std::vector<cuda::CudaDeviceEntry> devices;
    cuda::listCudaDevices(devices, true);
    return !devices.empty();
}

std::string constructionFailure(const std::function<void()>& construct) {
    try {
        construct();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition() + " | " + error.message() + " | " + error.function();
    }
    return "";
}

TEST(CudaGaussianSplatRenderer, ConstructionWithoutADevice) {
    if (hasCudaDevice()) {
        GTEST_SKIP() << "a CUDA device is present; these are the failures of a machine without one";
    }
    gpu::Context::clearActive();
    {
        ScopedEnvironmentVariable device("KESTRIVAN_CUDA_DEVICE", nullptr);
        EXPECT_EQ(constructionFailure([] { CudaGaussianSplatRenderer renderer; }),
                  "false | No CUDA-capable device found | initDeviceFromEnvOrFirst");
    }
    {
        ScopedEnvironmentVariable device("KESTRIVAN_CUDA_DEVICE", "-1");
        EXPECT_EQ(constructionFailure([] { CudaGaussianSplatRenderer renderer; }),
                  "false | No CUDA-capable device found | initDeviceFromEnvOrFirst");
    }
    {
        ScopedEnvironmentVariable device("KESTRIVAN_CUDA_DEVICE", "3");
        EXPECT_EQ(constructionFailure([] { CudaGaussianSplatRenderer renderer; }),
                  "false | Requested KESTRIVAN_CUDA_DEVICE not found:  3 | initDeviceFromEnvOrFirst");
    }
    EXPECT_EQ(constructionFailure([] { CudaGaussianSplatRenderer renderer(0); }),
              "false | Explicit CUDA device not found:  0 | initDeviceExplicit");
    // The staging switch is read with the record, before any device is looked for.
    ScopedEnvironmentVariable staging("KESTRIVAN_CUDA_ASYNC_RADIX_STAGING", "true");
    EXPECT_EQ(failedCondition([] { CudaGaussianSplatRenderer renderer; }), "selected.valid");
    EXPECT_EQ(failedCondition([] { CudaGaussianSplatRenderer renderer(1); }), "selected.valid");
}

// A seeded scene of small splats in front of a pinhole camera at the origin.
GaussianSplatScene smallScene(std::uint32_t count) {
    GaussianSplatScene scene;
    scene.sh_degree = 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(count);
        scene.means.emplace_back(std::sin(7.0F * t) * 0.8F, std::cos(5.0F * t) * 0.5F, 2.0F + 2.0F * t);
        scene.rotations.emplace_back(1.0F, 0.1F * t, -0.2F * t, 0.05F);
        scene.log_scales.emplace_back(std::log(0.05F), std::log(0.03F + 0.02F * t), std::log(0.02F));
        scene.opacity_logits.push_back(2.0F * std::sin(11.0F * t));
        for (int c = 0; c < 12; ++c) {
            scene.sh_coefficients.push_back(0.3F * std::sin(3.0F * t + static_cast<float>(c)));
        }
    }
    return scene;
}

TEST(CudaGaussianSplatRenderer, RenderMatchesTheHostRunOfTheKernelChain) {
    if (!hasCudaDevice()) {
        GTEST_SKIP() << "no CUDA device on this machine";
    }
    gpu::Context::clearActive();
    CudaGaussianSplatRenderer renderer;
    const GaussianSplatScene scene = smallScene(200);
    renderer.setScene(scene);

    test::TestCamera tc;
    tc.width = 96;
    tc.height = 72;
    tc.fx = tc.fy = 80.0F;
    tc.cx = 48.0F;
    tc.cy = 36.0F;
    GaussianSplatCamera camera;
    camera.image_id = "test";
    camera.image_width = tc.width;
    camera.image_height = tc.height;
    camera.fx = tc.fx;
    camera.fy = tc.fy;
    camera.cx = tc.cx;
    camera.cy = tc.cy;
    GaussianSplatRenderOptions options;
    options.background_linear_rgb = {0.1F, 0.2F, 0.3F};
    std::vector<float> image(3U * tc.width * tc.height);
    renderer.renderRgbFloat(camera, options,
                            base::image::ImageView<float, 3>(image.data(), tc.width, tc.height, tc.width * 12U));

    std::vector<float> transforms;
    for (std::size_t i = 0; i < scene.splatCount(); ++i) {
        for (int k = 0; k < 3; ++k) transforms.push_back(scene.means[i][k]);
        for (int k = 0; k < 4; ++k) transforms.push_back(scene.rotations[i][k]);
        for (int k = 0; k < 3; ++k) transforms.push_back(scene.log_scales[i][k]);
    }
    const float background[3] = {0.1F, 0.2F, 0.3F};
    const test::EmulatedRender expected =
        test::emulateRender(test::makeTestUniforms(tc), transforms, scene.opacity_logits, scene.sh_coefficients, 1,
                            false, false, background, 0.5F, 1.0F);
    const GaussianSplatRenderStats stats = renderer.lastRenderStats();
    EXPECT_EQ(stats.splats, 200U);
    EXPECT_EQ(stats.visible_splats, expected.visible);
    EXPECT_EQ(stats.tile_intersections, expected.intersections);
    double worst = 0.0;
    for (std::size_t p = 0; p < image.size() / 3U; ++p) {
        for (int c = 0; c < 3; ++c) {
            worst = std::max(worst, static_cast<double>(std::abs(image[3U * p + c] - expected.rgba[4U * p + c])));
        }
    }
    EXPECT_LT(worst, 1e-4);
}

TEST(CudaGaussianSplatRenderer, EdgeRenders) {
    if (!hasCudaDevice()) {
        GTEST_SKIP() << "no CUDA device on this machine";
    }
    gpu::Context::clearActive();
    CudaGaussianSplatRenderer renderer;
    GaussianSplatCamera camera;
    camera.image_id = "edge";
    camera.image_width = 100;
    camera.image_height = 50;
    camera.fx = camera.fy = 60.0;
    camera.cx = 50.0;
    camera.cy = 25.0;
    GaussianSplatRenderOptions options;
    options.background_linear_rgb = {0.5F, 0.5F, 0.5F};
    std::vector<std::uint8_t> pixels(3U * 100U * 50U, 7U);
    const base::image::ImageView<std::uint8_t, 3> full(pixels.data(), 100, 50, 300);
    EXPECT_EQ(failedCondition([&] { renderer.renderToImage(camera, options, full); }), "impl_->scene_uploaded");

    // Everything behind the camera: black, whatever the background.
    GaussianSplatScene behind = smallScene(10);
    for (auto& mean : behind.means) {
        mean.z() = -mean.z();
    }
    renderer.setScene(behind);
    renderer.renderToImage(camera, options, full);
    EXPECT_EQ(pixels, std::vector<std::uint8_t>(pixels.size(), 0U));
    const GaussianSplatRenderStats stats = renderer.lastRenderStats();
    EXPECT_EQ(stats.splats, 10U);
    EXPECT_EQ(stats.visible_splats, 0U);

    // Dilation 2 with offsets (1, 0) renders 50 x 25; any other size is refused.
    options.dilation = 2;
    options.dilation_offset_x = 1;
    std::vector<std::uint8_t> half(3U * 50U * 25U);
    renderer.renderToImage(camera, options, base::image::ImageView<std::uint8_t, 3>(half.data(), 50, 25, 150));
    EXPECT_EQ(failedCondition([&] {
                  renderer.renderToImage(camera, options,
                                         base::image::ImageView<std::uint8_t, 3>(half.data(), 49, 25, 150));
              }),
              "img_w == expected_width && img_h == expected_height");
}

TEST(CudaGaussianSplatRenderer, ResidentSceneSurvivesTheNextUpload) {
    if (!hasCudaDevice()) {
        GTEST_SKIP() << "no CUDA device on this machine";
    }
    gpu::Context::clearActive();
    CudaGaussianSplatRenderer renderer;
    GaussianSplatCamera camera;
    camera.image_id = "resident";
    camera.image_width = 48;
    camera.image_height = 32;
    camera.fx = camera.fy = 40.0;
    camera.cx = 24.0;
    camera.cy = 16.0;
    const GaussianSplatRenderOptions options;
    const auto render = [&] {
        std::vector<float> image(3U * 48U * 32U);
        renderer.renderRgbFloat(camera, options, base::image::ImageView<float, 3>(image.data(), 48, 32, 48U * 12U));
        return image;
    };
    const GaussianSplatScene first = smallScene(60);
    GaussianSplatScene second = first;
    for (float& logit : second.opacity_logits) {
        logit = -logit;
    }
    renderer.setScene(first);
    const std::vector<float> first_render = render();
    const std::shared_ptr<GaussianSplatResidentScene> resident = renderer.retainViewerScene();
    // Same size: an upload into the current buffers would overwrite the
    // resident scene's memory.
    renderer.setScene(second);
    EXPECT_NE(render(), first_render);
    renderer.adoptResidentScene(*resident);
    EXPECT_EQ(render(), first_render);

    // The packed host upload keeps its hands off the resident scene too.
    std::vector<float> transforms;
    for (std::size_t i = 0; i < second.splatCount(); ++i) {
        for (int k = 0; k < 3; ++k) transforms.push_back(second.means[i][k]);
        for (int k = 0; k < 4; ++k) transforms.push_back(second.rotations[i][k]);
        for (int k = 0; k < 3; ++k) transforms.push_back(second.log_scales[i][k]);
    }
    renderer.setPackedSceneData(transforms, second.opacity_logits, second.sh_coefficients, 60, 4);
    EXPECT_NE(render(), first_render);
    renderer.adoptResidentScene(*resident);
    EXPECT_EQ(render(), first_render);
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::renderer

#endif
