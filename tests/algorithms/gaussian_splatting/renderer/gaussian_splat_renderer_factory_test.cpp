// The renderer factory: the back end by argument and by the environment, the
// failures a caller sees on a machine without a hardware Vulkan device or a
// CUDA device (where the software device serves only when the software switch
// is on), and the viewer's GPU size of a scene.

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_factory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/device.h"
#include "base/image/image.h"
#include "base/vulkan_test_support.h"

#if KESTRIVAN_HAVE_CUDA
#include "base/gpu/libgpu/cuda/cuda_checks.h"
#endif

namespace kestrivan::algorithms::gaussian_splatting {
namespace {

using base::gpu::GpuExecutionApi;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;

// "condition | message" of the runtime check the call fails, or "".
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition() + " | " + error.message();
    }
    return "";
}

bool hasCudaDevice() {
#if KESTRIVAN_HAVE_CUDA
    std::vector<cuda::CudaDeviceEntry> devices;
    cuda::listCudaDevices(devices, true);
    return !devices.empty();
#else
    return false;
#endif
}

// What constructing the default CUDA renderer fails with here.
std::string cudaUnavailable() {
#if KESTRIVAN_HAVE_CUDA
    return "false | No CUDA-capable device found";
#else
    return "false | CUDA renderer is not part of this build";
#endif
}

bool hasHardwareVulkan() {
    for (const gpu::Device& device : gpu::enumDevices(true, true, true)) {
        if (device.supports_vulkan && !device.isSoftwareVulkanDevice()) {
            return true;
        }
    }
    return false;
}

bool hasAnyVulkan() {
    for (const gpu::Device& device : gpu::enumDevices(true, true, true)) {
        if (device.supports_vulkan) {
            return true;
        }
    }
    return false;
}

// A made renderer must draw: one opaque red splat straight ahead fills the
// centre of a small view.
void expectRendersASplat(GaussianSplatRenderer& renderer) {
    GaussianSplatScene scene;
    scene.sh_degree = 0;
    scene.means.emplace_back(0.0F, 0.0F, 2.0F);
    scene.rotations.emplace_back(1.0F, 0.0F, 0.0F, 0.0F);
    scene.log_scales.emplace_back(std::log(0.2F), std::log(0.2F), std::log(0.2F));
    scene.opacity_logits.push_back(8.0F);
    scene.sh_coefficients = {2.0F, -2.0F, -2.0F};
    GaussianSplatCamera camera;
    camera.image_id = "view";
    camera.image_width = 32;
    camera.image_height = 32;
    camera.fx = camera.fy = 40.0;
    camera.cx = camera.cy = 16.0;
    renderer.setScene(scene);
    std::vector<float> rgb(32U * 32U * 3U, -1.0F);
    renderer.renderRgbFloat(camera, GaussianSplatRenderOptions{},
                            base::image::ImageView<float, 3>(rgb.data(), 32, 32, 32U * 12U));
    const std::size_t centre = 3U * (16U * 32U + 16U);
    EXPECT_GT(rgb[centre], 0.9F);
    EXPECT_LT(rgb[centre + 1U], 0.1F);
    EXPECT_EQ(rgb[0], 0.0F) << "the corner keeps the black background";
}

class GaussianSplatRendererFactory : public ::testing::Test {
protected:
    void SetUp() override {
        if (hasCudaDevice()) {
            GTEST_SKIP() << "a CUDA device is present; these are the choices of a machine without one";
        }
        cuda_device_.emplace("KESTRIVAN_CUDA_DEVICE", std::nullopt);
    }
    void TearDown() override { gpu::Context::clearActive(); }

    std::optional<ScopedEnv> cuda_device_;
};

// The software switch decides whether a machine with only the software
// device offers Vulkan: with it the factory makes a working renderer, without
// it the explicit choice fails.
TEST_F(GaussianSplatRendererFactory, VulkanByArgumentFollowsTheSoftwareSwitch) {
    if (hasHardwareVulkan()) {
        GTEST_SKIP() << "a hardware Vulkan device is present";
    }
    ASSERT_TRUE(hasAnyVulkan()) << "no Vulkan device (lavapipe is not installed)";
    for (const std::optional<std::string>& value :
         {std::optional<std::string>("1"), std::optional<std::string>(), std::optional<std::string>("0"),
          std::optional<std::string>("true")}) {
        SCOPED_TRACE(value.value_or("<unset>"));
        ScopedEnv allow_software("KESTRIVAN_VK_ALLOW_SOFTWARE", value);
        const bool on = value == std::optional<std::string>("1");
        EXPECT_EQ(renderer::VulkanGaussianSplatRenderer::isVulkanAvailable(), on);
        if (on) {
            std::unique_ptr<GaussianSplatRenderer> made = createGaussianSplatRenderer(GpuExecutionApi::Vulkan);
            ASSERT_NE(dynamic_cast<renderer::VulkanGaussianSplatRenderer*>(made.get()), nullptr);
            expectRendersASplat(*made);
        } else {
            EXPECT_EQ(failure([] { createGaussianSplatRenderer(GpuExecutionApi::Vulkan); }),
                      "renderer::VulkanGaussianSplatRenderer::isVulkanAvailable() | Vulkan renderer was selected "
                      "explicitly but is unavailable");
        }
    }
}

TEST_F(GaussianSplatRendererFactory, OtherBackEndsByArgument) {
    EXPECT_EQ(failure([] { createGaussianSplatRenderer(static_cast<GpuExecutionApi>(2)); }),
              "false | Gaussian splat renderer received an invalid GPU API");
    EXPECT_EQ(failure([] { createGaussianSplatRenderer(GpuExecutionApi::Cuda); }), cudaUnavailable());
#if KESTRIVAN_HAVE_CUDA
    EXPECT_EQ(failure([] { makeCudaGaussianSplatRenderer(0); }), "false | Explicit CUDA device not found:  0");
#endif
}

TEST_F(GaussianSplatRendererFactory, BackEndFromTheEnvironment) {
    if (hasHardwareVulkan()) {
        GTEST_SKIP() << "a hardware Vulkan device is present";
    }
    const std::string warning =
        "WARNING: KESTRIVAN_VK_RENDERER=1 but no Vulkan device found; falling back to CUDA renderer.\n";
    struct Case {
        std::optional<std::string> value;
        bool software_allowed;
        bool warns;
        bool vulkan;
    };
    const Case cases[] = {{std::nullopt, false, false, false}, {"0", false, false, false},
                          {"true", false, false, false},       {"01", false, false, false},
                          {"1 ", false, false, false},         {"1", false, true, false},
                          {"0", true, false, false},           {"1", true, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>") + (c.software_allowed ? " software allowed" : ""));
        ScopedEnv allow_software("KESTRIVAN_VK_ALLOW_SOFTWARE",
                                 c.software_allowed ? std::optional<std::string>("1") : std::nullopt);
        ScopedEnv selection("KESTRIVAN_VK_RENDERER", c.value);
        OutputCapture err(2);
        if (c.vulkan) {
            std::unique_ptr<GaussianSplatRenderer> made = createGaussianSplatRendererFromEnvironment();
            EXPECT_NE(dynamic_cast<renderer::VulkanGaussianSplatRenderer*>(made.get()), nullptr);
        } else {
            // The choice falls to CUDA, whose construction fails here.
            EXPECT_EQ(failure([] { createGaussianSplatRendererFromEnvironment(); }), cudaUnavailable());
        }
        std::string text = err.text();
        // The driver stack may add lines of its own while devices are listed.
        const std::size_t first = text.find(warning);
        EXPECT_EQ(first != std::string::npos, c.warns) << text;
        if (first != std::string::npos) {
            EXPECT_EQ(text.find(warning, first + 1U), std::string::npos) << text;
        }
    }
}

TEST(GaussianSplatViewerParameterBytes, CoefficientsPlusElevenFloatsPerSplat) {
    for (const auto& [degree, bytes] : {std::pair{3U, 236000U}, std::pair{0U, 56000U}, std::pair{1U, 92000U}}) {
        GaussianSplatScene scene;
        scene.sh_degree = degree;
        scene.means.assign(1000, Eigen::Vector3f::Zero());
        EXPECT_EQ(gaussianSplatViewerParameterBytes(scene), bytes) << degree;
    }
    EXPECT_EQ(gaussianSplatViewerParameterBytes(GaussianSplatScene{}), 0U);
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting
