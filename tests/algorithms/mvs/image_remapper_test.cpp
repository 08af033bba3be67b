// The image remap: the per-pixel rule on the CPU, the remapper's request and
// capacity checks, the CUDA no-device path, and the Vulkan program on
// lavapipe against the CPU rule over a rendered image.

#include "algorithms/mvs/cumvs/image_remapper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/mvs/cumvs/internal/image_remap_backend.h"
#include "algorithms/mvs/cumvs/kernels/image_remap.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/rassert/rassert.h"
#include "support/runtime_check_condition.h"
#include "support/scoped_environment.h"
#include "support/synthetic_scene.h"

namespace {

namespace cumvs = kestrivan::algorithms::mvs::cumvs;
namespace internal = kestrivan::algorithms::mvs::cumvs::internal;
namespace kernels = kestrivan::algorithms::mvs::cumvs::kernels;
using kestrivan::algorithms::mvs::depth_maps::DepthRasterCamera;
using kestrivan::algorithms::mvs::depth_maps::DepthSemantics;
using kestrivan::algorithms::sfm::CentralCameraProjection;
using kestrivan::test_support::failedCondition;
using kestrivan::test_support::ScopedEnvironmentVariable;

DepthRasterCamera centred(std::uint32_t width, std::uint32_t height, double focal) {
    DepthRasterCamera camera;
    camera.width = width;
    camera.height = height;
    camera.fx = camera.fy = focal;
    camera.cx = width * 0.5;
    camera.cy = height * 0.5;
    return camera;
}

DepthRasterCamera fisheye(DepthRasterCamera camera) {
    camera.projection = CentralCameraProjection::Equidistant;
    camera.depth_semantics = DepthSemantics::RayDistance;
    return camera;
}

std::uint32_t pack(int r, int g, int b) {
    return static_cast<std::uint32_t>(r) | (static_cast<std::uint32_t>(g) << 8) | (static_cast<std::uint32_t>(b) << 16);
}

// The CPU rule over a whole target raster.
cumvs::ImageRemapResult cpuRemap(const cumvs::ImageRemapRequest& request) {
    const internal::RemapUniform uniform = internal::remapUniform(request);
    cumvs::ImageRemapResult result;
    const std::size_t n = std::size_t(uniform.target_width) * uniform.target_height;
    result.rgb.assign(n, 0U);
    result.valid.assign(n, 0U);
    for (std::uint32_t y = 0; y < uniform.target_height; ++y) {
        for (std::uint32_t x = 0; x < uniform.target_width; ++x) {
            std::uint32_t rgb = 0;
            const std::size_t i = std::size_t(y) * uniform.target_width + x;
            if (kernels::remapPixel(uniform, request.source_rgb.data(), request.source_valid.data(),
                                    static_cast<int>(x), static_cast<int>(y), rgb)) {
                result.rgb[i] = rgb;
                result.valid[i] = 1U;
            }
        }
    }
    return result;
}

TEST(ImageRemapPixel, IdentityReproducesEveryValidSourcePixel) {
    const DepthRasterCamera camera = centred(12, 10, 9.0);
    std::mt19937 rng(3);
    std::vector<std::uint32_t> rgb(120);
    std::vector<std::uint32_t> valid(120, 1U);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = rng() & 0xFFFFFFU;
        valid[i] = i % 7 == 3 ? 0U : 1U;
    }
    const cumvs::ImageRemapResult result = cpuRemap({camera, camera, rgb, valid});
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        EXPECT_EQ(result.valid[i], valid[i]) << i;
        EXPECT_EQ(result.rgb[i], valid[i] != 0 ? rgb[i] : 0U) << i;
    }
    EXPECT_EQ(result.valid[11], 1U) << "the last column lands exactly on u = width - 1";
}

TEST(ImageRemapPixel, DomainBoundsAndNearestMaskDecide) {
    // Source row 0..3 with pixel 2 masked out; the target's column x lands
    // at u = x + 1.4 - 2 + ... through its principal point.
    internal::RemapUniform u{};
    u.source.fx = u.source.fy = u.target.fx = u.target.fy = 1.0F;
    u.source_width = 4;
    u.source_height = 1;
    u.target_width = 4;
    u.target_height = 1;
    const std::vector<std::uint32_t> rgb = {pack(0, 0, 0), pack(100, 10, 0), pack(200, 20, 255), pack(50, 5, 0)};
    const std::vector<std::uint32_t> valid = {1, 1, 0, 1};
    const struct {
        float shift;  // source u of target x = 0
        bool valid;
        std::uint32_t rgb;
    } cases[] = {
        {1.4F, true, pack(140, 14, 102)},  // nearest 1 admits; masked neighbour 2 still interpolated
        {1.6F, false, 0},                  // nearest is the masked pixel
        {3.0F, true, pack(50, 5, 0)},      // exactly the last column
        {3.01F, false, 0},                 // beyond it
        {-0.01F, false, 0},                // before the first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shift);
        u.target.cx = -c.shift;
        u.source.cx = 0.0F;
        std::uint32_t out = 0;
        EXPECT_EQ(kernels::remapPixel(u, rgb.data(), valid.data(), 0, 0, out), c.valid);
        if (c.valid) {
            EXPECT_EQ(out, c.rgb);
        }
    }

    // An equidistant source: the target's corners reach r >= pi.
    internal::RemapUniform fish{};
    fish.source.projection = fish.target.projection = 1;
    fish.source.fx = fish.source.fy = 1.0F;
    fish.source.cx = fish.source.cy = 3.5F;
    fish.target = fish.source;
    fish.source_width = fish.source_height = fish.target_width = fish.target_height = 8;
    const std::vector<std::uint32_t> grey(64, pack(9, 9, 9));
    const std::vector<std::uint32_t> all(64, 1U);
    std::uint32_t out = 0;
    EXPECT_FALSE(kernels::remapPixel(fish, grey.data(), all.data(), 0, 0, out)) << "corner r = 4.95";
    EXPECT_TRUE(kernels::remapPixel(fish, grey.data(), all.data(), 4, 4, out));
    EXPECT_EQ(out, pack(9, 9, 9));
}

TEST(ImageRemapperCuda, OrdinalAndDriverAreChecked) {
    EXPECT_EQ(failedCondition([] { (void)internal::makeCudaImageRemapper(4, 4, -1); }), "ordinal>=0");
    try {
        gpu::Context probe;
        probe.initCuda(0, gpu::Context::CudaContextRuntime);
        GTEST_SKIP() << "the CUDA driver library is installed; the CUDA remapper needs a device test";
    } catch (const gpu::gpu_exception&) {
    }
    try {
        cumvs::ImageRemapper remapper({4, 4}, cumvs::DepthEstimatorOptions{});
        FAIL() << "no exception";
    } catch (const gpu::gpu_exception& error) {
        EXPECT_EQ(std::string(error.what()), "Can't load nvcuda library");
    }
}

class VulkanImageRemapper : public ::testing::Test {
protected:
    void TearDown() override { gpu::Context::clearActive(); }

    static cumvs::DepthEstimatorOptions options() {
        cumvs::DepthEstimatorOptions o;
        o.backend = cumvs::DepthBackend::Vulkan;
        return o;
    }

    ScopedEnvironmentVariable allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
};

TEST_F(VulkanImageRemapper, CapacityAndRequestChecks) {
    const std::string capacity_check =
        "capacity.maximum_source_pixels>0 && capacity.maximum_target_pixels>0 && "
        "capacity.maximum_source_pixels<=std::numeric_limits<std::uint32_t>::max() && "
        "capacity.maximum_target_pixels<=std::numeric_limits<std::uint32_t>::max()";
    for (const cumvs::ImageRemapCapacity capacity :
         {cumvs::ImageRemapCapacity{0, 4}, cumvs::ImageRemapCapacity{4, 0}, cumvs::ImageRemapCapacity{1ULL << 32, 4},
          cumvs::ImageRemapCapacity{4, 1ULL << 32}}) {
        EXPECT_EQ(failedCondition([&] { cumvs::ImageRemapper remapper(capacity, options()); }), capacity_check);
    }

    cumvs::ImageRemapper remapper({16 * 12, 16 * 12}, options());
    DepthRasterCamera source = centred(16, 12, 14.0);
    source.k1 = 0.02;
    source.cx += 0.3;
    const DepthRasterCamera target = centred(16, 12, 12.0);
    const std::vector<std::uint32_t> rgb(16 * 12, pack(1, 2, 3));
    const std::vector<std::uint32_t> valid(16 * 12, 1U);
    const std::vector<std::uint32_t> short_valid(16 * 12 - 1, 1U);
    const auto off = [](DepthRasterCamera c, void (*change)(DepthRasterCamera&)) {
        change(c);
        return c;
    };
    const struct {
        const char* name;
        cumvs::ImageRemapRequest request;
        bool accepted;
    } cases[] = {
        {"distorted source", {source, target, rgb, valid}, true},
        {"target cx off by 1e-9", {source, off(target, [](DepthRasterCamera& c) { c.cx += 1e-9; }), rgb, valid}, false},
        {"target k1", {source, off(target, [](DepthRasterCamera& c) { c.k1 = 1e-12; }), rgb, valid}, false},
        {"target fx != fy", {source, off(target, [](DepthRasterCamera& c) { c.fy = 12.5; }), rgb, valid}, false},
        {"fisheye target of a frame source", {source, fisheye(target), rgb, valid}, false},
        {"other depth semantics",
         {source, off(target, [](DepthRasterCamera& c) { c.depth_semantics = DepthSemantics::RayDistance; }), rgb,
          valid},
         false},
        {"target beyond the capacity", {source, centred(20, 12, 12.0), rgb, valid}, false},
        {"one valid word short", {source, target, rgb, short_valid}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string failed = failedCondition([&] { (void)remapper.remap(c.request); });
        EXPECT_EQ(failed.empty(), c.accepted) << failed;
    }
    try {
        (void)remapper.remap({source, target, rgb, short_valid});
        FAIL() << "no exception";
    } catch (const kestrivan::base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.message(), "192 192 192 191");
    }
}

// A rendered image with a masked block through distorted frame and
// equidistant sources and into a one-pixel target, on the back end of
// `backend`, against the CPU rule.
void expectRemapsAsTheCpuRuleDoes(const cumvs::DepthEstimatorOptions& backend) {
    kestrivan::test_support::SceneOptions options;
    options.seed = 5;
    options.cameras = 1;
    options.image_width = 48;
    options.image_height = 36;
    options.focal_px = 40.0;
    options.texture_frequency = 2.0;
    const auto scene = kestrivan::test_support::makeSyntheticScene(options);
    const auto rendered = kestrivan::test_support::renderView(scene, 0, 1);
    std::vector<std::uint32_t> rgb(48 * 36);
    std::vector<std::uint32_t> valid(48 * 36, 1U);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = pack(rendered.rgb[3 * i], rendered.rgb[3 * i + 1], rendered.rgb[3 * i + 2]);
        const std::size_t x = i % 48;
        const std::size_t y = i / 48;
        valid[i] = (x >= 30 && x < 36 && y >= 5 && y < 15) ? 0U : 1U;
    }
    DepthRasterCamera frame = centred(48, 36, 40.0);
    frame.k1 = 0.08;
    frame.k2 = -0.01;
    frame.p1 = 0.002;
    frame.b2 = 0.05;
    frame.cx = 23.7;
    DepthRasterCamera fish = fisheye(frame);
    fish.k1 = 0.01;

    cumvs::ImageRemapper remapper({48 * 36, 44 * 34}, backend);
    const struct {
        const char* name;
        DepthRasterCamera source;
        DepthRasterCamera target;
    } cases[] = {
        {"distorted frame", frame, centred(44, 34, 36.0)},
        {"equidistant", fish, fisheye(centred(44, 34, 36.0))},
        {"one pixel", frame, centred(1, 1, 36.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cumvs::ImageRemapRequest request{c.source, c.target, rgb, valid};
        remapper.releaseThreadContext();
        const cumvs::ImageRemapResult gpu = remapper.remap(request);
        const cumvs::ImageRemapResult cpu = cpuRemap(request);
        ASSERT_EQ(gpu.rgb.size(), std::size_t(c.target.width) * c.target.height);
        ASSERT_EQ(gpu.valid.size(), gpu.rgb.size());
        std::size_t differing = 0;
        std::size_t admitted = 0;
        for (std::size_t i = 0; i < gpu.rgb.size(); ++i) {
            admitted += cpu.valid[i];
            if (gpu.valid[i] != cpu.valid[i]) {
                ++differing;
                continue;
            }
            // The device may contract multiply-adds: a channel can round
            // to the neighbouring level.
            for (int shift = 0; shift < 32; shift += 8) {
                const int a = static_cast<int>((gpu.rgb[i] >> shift) & 0xFFU);
                const int b = static_cast<int>((cpu.rgb[i] >> shift) & 0xFFU);
                EXPECT_LE(std::abs(a - b), 1) << i;
            }
        }
        EXPECT_LE(differing, gpu.rgb.size() / 200) << "flags differ only where a position sits on a bound";
        if (gpu.rgb.size() > 1) {
            EXPECT_GT(admitted, gpu.rgb.size() / 2);
            EXPECT_LT(admitted, gpu.rgb.size()) << "the masked block or the domain excludes some";
        } else {
            EXPECT_EQ(gpu.valid[0], 1U);
        }
    }
}

TEST_F(VulkanImageRemapper, RemapsRenderedImagesAsTheCpuRuleDoes) { expectRemapsAsTheCpuRuleDoes(options()); }

TEST(ImageRemapperCudaDevice, RemapsRenderedImagesAsTheCpuRuleDoes) {
    try {
        gpu::Context probe;
        probe.initCuda(0, gpu::Context::CudaContextRuntime);
        probe.switchTo();
        gpu::Context::clearActive();
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no CUDA device on this machine: " << error.what();
    }
    expectRemapsAsTheCpuRuleDoes(cumvs::DepthEstimatorOptions{});
    gpu::Context::clearActive();
}

}  // namespace
