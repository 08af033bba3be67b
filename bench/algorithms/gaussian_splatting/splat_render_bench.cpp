// One render of a seeded scene at 640x480 on the Vulkan renderer (lavapipe on
// the build machines) against the host reference of the same kernel chain,
// run on one thread. Both start from the scene already in place (the Vulkan
// upload and a first render happen outside the timing) and end with the
// image on the host.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_cuda_render_steps.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"
#include "base/image/image.h"
#include "render_kernel_emulation.h"

namespace {

using kestrivan::algorithms::gaussian_splatting::GaussianSplatCamera;
using kestrivan::algorithms::gaussian_splatting::GaussianSplatRenderOptions;
using kestrivan::algorithms::gaussian_splatting::GaussianSplatScene;
namespace renderer = kestrivan::algorithms::gaussian_splatting::renderer;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

// Small degree-3 splats spread through the view cone between depths 2 and 5,
// a few pixels across, as a trained scene seen from afar.
GaussianSplatScene seededScene(std::uint32_t count) {
    std::mt19937 random(20261218U + count);
    std::uniform_real_distribution<float> unit(-1.0F, 1.0F);
    GaussianSplatScene scene;
    scene.sh_degree = 3;
    for (std::uint32_t i = 0; i < count; ++i) {
        const float z = 2.0F + 1.5F * (unit(random) + 1.0F);
        scene.means.emplace_back(0.6F * z * unit(random), 0.45F * z * unit(random), z);
        scene.rotations.emplace_back(1.0F, 0.5F * unit(random), 0.5F * unit(random), 0.5F * unit(random));
        scene.log_scales.emplace_back(std::log(0.012F + 0.008F * unit(random)),
                                      std::log(0.012F + 0.008F * unit(random)), std::log(0.006F));
        scene.opacity_logits.push_back(2.0F * unit(random));
        for (int c = 0; c < 48; ++c) {
            scene.sh_coefficients.push_back(0.5F * unit(random));
        }
    }
    return scene;
}

GaussianSplatCamera benchCamera() {
    GaussianSplatCamera camera;
    camera.image_id = "view";
    camera.image_width = kWidth;
    camera.image_height = kHeight;
    camera.fx = 500.0;
    camera.fy = 500.0;
    camera.cx = 319.5;
    camera.cy = 239.5;
    return camera;
}

std::vector<float> transformRows(const GaussianSplatScene& scene) {
    std::vector<float> rows;
    rows.reserve(scene.splatCount() * 10U);
    for (std::size_t i = 0; i < scene.splatCount(); ++i) {
        for (int k = 0; k < 3; ++k) rows.push_back(scene.means[i][k]);
        for (int k = 0; k < 4; ++k) rows.push_back(scene.rotations[i][k]);
        for (int k = 0; k < 3; ++k) rows.push_back(scene.log_scales[i][k]);
    }
    return rows;
}

void BM_VulkanRender640x480(benchmark::State& state) {
    ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 0);
    const GaussianSplatScene scene = seededScene(static_cast<std::uint32_t>(state.range(0)));
    const GaussianSplatCamera camera = benchCamera();
    renderer::VulkanGaussianSplatRenderer vulkan;
    vulkan.setScene(scene);
    std::vector<float> rgb(3U * kWidth * kHeight);
    const kestrivan::base::image::ImageView<float, 3> view(rgb.data(), kWidth, kHeight, kWidth * 12U);
    // The programs are compiled on first use and the intersection buffers
    // sized on the first render: neither is part of a steady render.
    vulkan.renderRgbFloat(camera, GaussianSplatRenderOptions{}, view);
    for (auto _ : state) {
        vulkan.renderRgbFloat(camera, GaussianSplatRenderOptions{}, view);
        benchmark::DoNotOptimize(rgb.data());
    }
    state.counters["visible"] = static_cast<double>(vulkan.lastRenderStats().visible_splats);
    state.counters["intersections"] = static_cast<double>(vulkan.lastRenderStats().tile_intersections);
}

void BM_HostReferenceRender640x480(benchmark::State& state) {
    const GaussianSplatScene scene = seededScene(static_cast<std::uint32_t>(state.range(0)));
    const GaussianSplatCamera camera = benchCamera();
    const GaussianSplatRenderOptions options;
    const std::vector<float> transforms = transformRows(scene);
    const float background[3] = {0.0F, 0.0F, 0.0F};
    std::uint32_t intersections = 0;
    for (auto _ : state) {
        const renderer::test::EmulatedRender render = renderer::test::emulateRender(
            renderer::makeCameraRenderUniforms(camera, options, kWidth, kHeight), transforms, scene.opacity_logits,
            scene.sh_coefficients, scene.sh_degree, false, options.sort_all, background,
            options.depth_accumulated_opacity_threshold, options.force_opaque_at_or_above_opacity);
        intersections = render.intersections;
        benchmark::DoNotOptimize(render.rgba.data());
    }
    state.counters["intersections"] = static_cast<double>(intersections);
}

}  // namespace

BENCHMARK(BM_VulkanRender640x480)->Arg(5000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostReferenceRender640x480)
    ->Arg(5000)
    ->Arg(50000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
