#include "algorithms/gaussian_splatting/renderer/gaussian_splat_cuda_render_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_projection_math.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/vulkan_test_support.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {
namespace {

using test_support::failedCondition;

std::string failureMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.message();
    }
    return "";
}

TEST(GaussianSplatCudaRenderSteps, DeviceChoice) {
    EXPECT_EQ(parseCudaDeviceRequest(nullptr), -1);
    EXPECT_EQ(parseCudaDeviceRequest("2"), 2);
    EXPECT_EQ(parseCudaDeviceRequest("gpu1"), 0);
    EXPECT_EQ(parseCudaDeviceRequest("-3"), -3);
    // The listing is sorted by name, so the first listed need not be ordinal 0.
    EXPECT_EQ(initDeviceFromEnvOrFirst({1, 0}, -1), 1);
    EXPECT_EQ(initDeviceFromEnvOrFirst({1, 0}, -3), 1);
    EXPECT_EQ(initDeviceFromEnvOrFirst({1, 0}, 0), 0);
    EXPECT_EQ(failureMessage([] { initDeviceFromEnvOrFirst({}, -1); }), "No CUDA-capable device found");
    EXPECT_EQ(failureMessage([] { initDeviceFromEnvOrFirst({}, 2); }), "Requested KESTRIVAN_CUDA_DEVICE not found:  2");
    // A request that is not listed fails even when other devices exist.
    EXPECT_EQ(failureMessage([] { initDeviceFromEnvOrFirst({0, 1}, 3); }),
              "Requested KESTRIVAN_CUDA_DEVICE not found:  3");
    EXPECT_EQ(failedCondition([] { initDeviceFromEnvOrFirst({0, 1}, 3); }), "false");
    EXPECT_EQ(initDeviceExplicit({0, 4}, 4), 4);
    EXPECT_EQ(failureMessage([] { initDeviceExplicit({0}, 1); }), "Explicit CUDA device not found:  1");
}

TEST(GaussianSplatCudaRenderSteps, EnvironmentSwitches) {
    const RadixStagingSelection unset = parseRadixStagingSelection(nullptr);
    EXPECT_TRUE(unset.valid);
    EXPECT_FALSE(unset.asynchronous);
    EXPECT_STREQ(radixStagingSourceName(unset.source), "compatibility_default");
    const RadixStagingSelection blocking = parseRadixStagingSelection("0");
    EXPECT_TRUE(blocking.valid && !blocking.asynchronous);
    EXPECT_STREQ(radixStagingSourceName(blocking.source), "explicit");
    const RadixStagingSelection asynchronous = parseRadixStagingSelection("1");
    EXPECT_TRUE(asynchronous.valid && asynchronous.asynchronous);
    for (const char* bad : {"true", "1 ", "", "2"}) {
        const RadixStagingSelection invalid = parseRadixStagingSelection(bad);
        EXPECT_FALSE(invalid.valid) << bad;
        EXPECT_STREQ(radixStagingSourceName(invalid.source), "invalid_explicit");
    }
    EXPECT_STREQ(radixStagingSourceName(7), "invalid_enum");

    EXPECT_FALSE(parseVisibleDepthPreallocation(nullptr));
    EXPECT_FALSE(parseVisibleDepthPreallocation("0"));
    EXPECT_TRUE(parseVisibleDepthPreallocation("1"));
    EXPECT_EQ(failedCondition([] { parseVisibleDepthPreallocation("yes"); }),
              "value == nullptr || std::strcmp(value, \"0\") == 0 || std::strcmp(value, \"1\") == 0");
}

TEST(GaussianSplatCudaRenderSteps, CameraUniforms) {
    using namespace kernels;
    GaussianSplatCamera camera;
    camera.image_id = "cam";
    camera.image_width = 100;
    camera.image_height = 50;
    camera.fx = 80.0;
    camera.fy = 90.0;
    camera.cx = 48.0;
    camera.cy = 26.0;
    camera.camera_model = 1;
    camera.k1 = 0.1;
    camera.k4 = 0.4;
    camera.p1 = 0.01;
    camera.p4 = 0.04;
    camera.b2 = 0.5;
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 1.0, -0.3).normalized()).matrix();
    const Eigen::Vector3d centre(1.0, -2.0, 0.5);
    camera.camera_to_world.topLeftCorner<3, 3>() = rotation;
    camera.camera_to_world.topRightCorner<3, 1>() = centre;
    GaussianSplatRenderOptions options;
    options.dilation = 2;
    options.dilation_offset_x = 1;
    const RenderUniforms u = makeCameraRenderUniforms(camera, options, 50, 25);

    const Eigen::Vector3d world(0.3, 0.7, 4.0);
    const Eigen::Vector3d expected = rotation.transpose() * (world - centre);
    const float point[3] = {0.3F, 0.7F, 4.0F};
    float in_camera[3];
    worldToCamera(u, point, in_camera);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(in_camera[i], expected[i], 1e-5);
        EXPECT_FLOAT_EQ(uniformFloat(u, slot::kCameraCentre + i), static_cast<float>(centre[i]));
    }
    EXPECT_FLOAT_EQ(uniformFloat(u, slot::kFy), 90.0F);
    EXPECT_FLOAT_EQ(uniformFloat(u, slot::kClampUpperX), static_cast<float>((115.0 - 48.0) / 80.0));
    EXPECT_FLOAT_EQ(uniformFloat(u, slot::kClampLowerY), static_cast<float>((-7.5 - 26.0) / 90.0));
    EXPECT_EQ(u.data[slot::kImageWidth], 100U);
    EXPECT_EQ(u.data[slot::kTilesX], 4U);
    EXPECT_EQ(u.data[slot::kTilesY], 2U);
    EXPECT_EQ(u.data[slot::kCameraModel], 1U);
    EXPECT_FLOAT_EQ(uniformFloat(u, slot::kK1), 0.1F);
    EXPECT_FLOAT_EQ(uniformFloat(u, slot::kK1 + 3), 0.4F);
    EXPECT_FLOAT_EQ(uniformFloat(u, slot::kP1), 0.01F);
    EXPECT_FLOAT_EQ(uniformFloat(u, slot::kP3 + 1), 0.04F);
    EXPECT_FLOAT_EQ(uniformFloat(u, slot::kB2), 0.5F);
    EXPECT_EQ(u.data[slot::kDilation], 2U);
    EXPECT_EQ(u.data[slot::kDilationOffsetX], 1U);
    EXPECT_EQ(u.data[slot::kRadiusReferenceWidth], 100U);
    for (std::uint32_t s = 28; s <= 31; ++s) {
        EXPECT_EQ(u.data[s], 0U) << s;
    }

    // A refinement reference replaces the image size in the clamps and the
    // radius reference; the crop origin shifts the principal point.
    options.refinement_reference_width = 300;
    options.refinement_reference_height = 200;
    options.refinement_crop_begin_x = 10;
    options.refinement_crop_begin_y = 20;
    const RenderUniforms r = makeCameraRenderUniforms(camera, options, 50, 25);
    EXPECT_FLOAT_EQ(uniformFloat(r, slot::kClampUpperX), static_cast<float>((345.0 - 58.0) / 80.0));
    EXPECT_FLOAT_EQ(uniformFloat(r, slot::kClampLowerY), static_cast<float>((-30.0 - 46.0) / 90.0));
    EXPECT_EQ(r.data[slot::kRadiusReferenceWidth], 300U);
    EXPECT_EQ(r.data[slot::kRadiusReferenceHeight], 200U);
}

TEST(GaussianSplatCudaRenderSteps, WorkspaceSizes) {
    // One splat still gets the four 16-row depth-sort arrays.
    EXPECT_EQ(projectedBufferElements(1), 64U);
    EXPECT_EQ(projectedBufferElements(16), 144U);
    EXPECT_EQ(depthSortRowStride(17), 32U);
    const PrefixSumLevelSizes sizes = prefixSumLevelSizes(256U * 256U * 256U + 1U);
    EXPECT_EQ(sizes.block, 65537U);
    EXPECT_EQ(sizes.mid, 257U);
    EXPECT_EQ(sizes.top, 2U);
    EXPECT_EQ(radixCountsElements(1024), 16U);
    EXPECT_EQ(radixCountsElements(1025), 32U);
    EXPECT_EQ(radixReducedElements(1024U * 1024U + 1U), 32U);
    EXPECT_EQ(tileSortPassCount(15), 1U);
    EXPECT_EQ(tileSortPassCount(16), 2U);
    EXPECT_EQ(tileSortPassCount(4096), 4U);
}

TEST(GaussianSplatCudaRenderSteps, CountsThatWouldWrapAreRefused) {
    EXPECT_EQ(failedCondition([] { rassertIntersectionCountFits(0U, 123U); }), "");
    EXPECT_EQ(failedCondition([] { rassertIntersectionCountFits(1U, 5U); }), "total_wrapped_flag == 0U");
    EXPECT_EQ(failedCondition([] { rassertRenderedGridFits(65535U * 16U, 65535U * 16U); }), "");
    EXPECT_NE(failedCondition([] { rassertRenderedGridFits(65536U * 16U, 65536U * 16U); }), "");
}

TEST(GaussianSplatCudaRenderSteps, DiagnosticLines) {
    GaussianSplatIntersectionCapacityPlan plan;
    EXPECT_STREQ(intersectionGrowthReason(plan), "sparse_visibility_estimate_unavailable");
    plan.available = true;
    EXPECT_STREQ(intersectionGrowthReason(plan), "initial_sparse_visibility_tiles_per_splat_estimate_too_small");
    plan.renderer_u32_supported = false;
    EXPECT_STREQ(intersectionGrowthReason(plan), "initial_estimate_exceeds_renderer_u32");

    plan.maximum_splats = 1000;
    plan.image_width = 64;
    plan.image_height = 32;
    plan.maximum_camera_image_id = "IMG_7";
    IntersectionGrowthEvent event;
    event.camera = "cam_3";
    event.required = 77;
    event.previous_capacity = 0;
    event.new_capacity = 77;
    for (const auto& [backend, name] : {std::pair{base::gpu::GpuExecutionApi::Cuda, std::string("cuda")},
                                        std::pair{base::gpu::GpuExecutionApi::Vulkan, std::string("vulkan")}}) {
        SCOPED_TRACE(name);
        const std::string prealloc =
            formatIntersectionPreallocLine(backend, plan, 0.5, 0, "estimate_exceeds_u32_exact_prefix");
        EXPECT_EQ(prealloc.rfind("[RENDER-INTERSECTION-PREALLOC] backend=" + name +
                                     " policy=sparse_visibility_tiles_per_splat max_splats=1000 dimensions=64x32 ",
                                 0),
                  0U);
        EXPECT_NE(prealloc.find(" sparse_max_camera=IMG_7 "), std::string::npos);
        EXPECT_NE(prealloc.find(" fallback=estimate_exceeds_u32_exact_prefix exact_prefix_authoritative=1 "
                                "growth=grow_only\n"),
                  std::string::npos);

        const std::string growth = formatIntersectionGrowthLine(backend, event, plan);
        EXPECT_EQ(growth.rfind("[RENDER-INTERSECTION-CAPACITY-GROWTH] backend=" + name +
                                   " policy=exact_prefix_grow_only camera=cam_3 ",
                               0),
                  0U);
        EXPECT_NE(growth.find(" actual_required=77 previous_capacity=0 new_capacity=77 "), std::string::npos);
        EXPECT_NE(growth.find(" reason=initial_estimate_exceeds_renderer_u32\n"), std::string::npos);
    }

    EXPECT_EQ(formatStageTimingLine(3, "renderer.init", 0.25, 1.5, 10, 0, 0),
              "[KEST_RENDERER_TIMING] frame=3 stage=renderer.init delta_ms=0.250 total_ms=1.500 splats=10 "
              "visible=0 intersections=0\n");
}

// A scene upload never writes into memory another handle still reads. Any
// back end's buffer follows the same rule, so lavapipe shows it here.
TEST(GaussianSplatCudaRenderSteps, SceneUploadsGetBuffersOfTheirOwn) {
    vulkan_test::ScopedEnv allow_software("KESTRIVAN_VK_ALLOW_SOFTWARE", "1");
    vulkan_test::ScopedEnv device("KESTRIVAN_VK_DEVICE", std::nullopt);
    {
        const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
        avk2::acquireSharedVulkanContext();
        const std::vector<float> first = {1.0F, 2.0F, 3.0F, 4.0F, 5.0F};
        const std::vector<float> second = {-1.0F, -2.0F, -3.0F, -4.0F, -5.0F};
        gpu::shared_device_buffer_typed<float> scene;
        replaceWithFreshSceneBuffer(scene, first.size());
        scene.writeN(first.data(), first.size());
        // What a resident scene keeps of it.
        gpu::shared_device_buffer_typed<float> resident;
        static_cast<gpu::shared_device_buffer&>(resident) = gpu::shared_device_buffer(scene, 0);

        // The next scene of the same size.
        replaceWithFreshSceneBuffer(scene, second.size());
        ASSERT_EQ(scene.number(), second.size());
        scene.writeN(second.data(), second.size());
        std::vector<float> read(first.size());
        resident.readN(read.data(), read.size());
        EXPECT_EQ(read, first);
        scene.readN(read.data(), read.size());
        EXPECT_EQ(read, second);

        // Exactly the size asked for, smaller or larger.
        replaceWithFreshSceneBuffer(scene, 3);
        EXPECT_EQ(scene.number(), 3U);
        replaceWithFreshSceneBuffer(scene, 9);
        EXPECT_EQ(scene.number(), 9U);
        resident.readN(read.data(), read.size());
        EXPECT_EQ(read, first);
    }
    gpu::Context::clearActive();
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::renderer
