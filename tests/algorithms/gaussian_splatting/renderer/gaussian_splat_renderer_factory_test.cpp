// The renderer factory: the back end by argument and by the environment, the
// failures a caller sees on a machine without a hardware Vulkan device or a
// CUDA device, and the viewer's GPU size of a scene.

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_factory.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"
#include "base/gpu/libgpu/context.h"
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

class GaussianSplatRendererFactory : public ::testing::Test {
protected:
    void SetUp() override {
        if (hasCudaDevice()) {
            GTEST_SKIP() << "a CUDA device is present; these are the choices of a machine without one";
        }
        // Software devices stay usable for the renderer itself, but never
        // count as an available Vulkan device for the factory.
        allow_software_.emplace("KESTRIVAN_VK_ALLOW_SOFTWARE", "1");
        cuda_device_.emplace("KESTRIVAN_CUDA_DEVICE", std::nullopt);
    }
    void TearDown() override { gpu::Context::clearActive(); }

    std::optional<ScopedEnv> allow_software_;
    std::optional<ScopedEnv> cuda_device_;
};

TEST_F(GaussianSplatRendererFactory, BackEndByArgument) {
    if (renderer::VulkanGaussianSplatRenderer::isVulkanAvailable()) {
        auto made = createGaussianSplatRenderer(GpuExecutionApi::Vulkan);
        EXPECT_NE(dynamic_cast<renderer::VulkanGaussianSplatRenderer*>(made.get()), nullptr);
    } else {
        EXPECT_EQ(failure([] { createGaussianSplatRenderer(GpuExecutionApi::Vulkan); }),
                  "renderer::VulkanGaussianSplatRenderer::isVulkanAvailable() | Vulkan renderer was selected "
                  "explicitly but is unavailable");
    }
    EXPECT_EQ(failure([] { createGaussianSplatRenderer(static_cast<GpuExecutionApi>(2)); }),
              "false | Gaussian splat renderer received an invalid GPU API");
    EXPECT_EQ(failure([] { createGaussianSplatRenderer(GpuExecutionApi::Cuda); }), cudaUnavailable());
#if KESTRIVAN_HAVE_CUDA
    EXPECT_EQ(failure([] { makeCudaGaussianSplatRenderer(0); }), "false | Explicit CUDA device not found:  0");
#endif
}

TEST_F(GaussianSplatRendererFactory, BackEndFromTheEnvironment) {
    if (renderer::VulkanGaussianSplatRenderer::isVulkanAvailable()) {
        GTEST_SKIP() << "a hardware Vulkan device is present";
    }
    const std::string warning =
        "WARNING: KESTRIVAN_VK_RENDERER=1 but no Vulkan device found; falling back to CUDA renderer.\n";
    struct Case {
        std::optional<std::string> value;
        bool warns;
    };
    const Case cases[] = {{std::nullopt, false}, {"0", false}, {"true", false},
                          {"01", false},         {"1 ", false}, {"1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv selection("KESTRIVAN_VK_RENDERER", c.value);
        OutputCapture err(2);
        // The choice falls to CUDA, whose construction fails here.
        EXPECT_EQ(failure([] { createGaussianSplatRendererFromEnvironment(); }), cudaUnavailable());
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
