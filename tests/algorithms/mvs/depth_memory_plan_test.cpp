#include "algorithms/mvs/cumvs/depth_memory_plan.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::mvs::cumvs {
namespace {

using depth_maps::DepthRasterCamera;
using depth_maps::DepthSemantics;
using sfm::CentralCameraProjection;
using test_support::failedCondition;

// Views own their pixels here; DepthView only borrows them.
struct Scene {
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<DepthLevel> levels;
    std::vector<DepthProblem> problems;
    DepthEstimatorOptions options;

    // The reference lasts until the next view is added.
    DepthView& addView(std::size_t level, std::uint32_t width, std::uint32_t height, std::string id,
                       bool masked = false) {
        if (levels.size() <= level) {
            levels.resize(level + 1);
        }
        DepthView v;
        v.camera.width = width;
        v.camera.height = height;
        v.camera.fx = 50.0;
        v.camera.fy = 50.0;
        v.camera.cx = width / 2.0;
        v.camera.cy = height / 2.0;
        v.camera_to_world = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        v.center = {static_cast<double>(levels[level].views.size()), 0.0, 0.0};
        storage.emplace_back(static_cast<std::size_t>(width) * height, std::uint8_t{128});
        v.gray = storage.back();
        if (masked) {
            storage.emplace_back(static_cast<std::size_t>(width) * height, std::uint8_t{1});
            v.valid = storage.back();
        }
        v.image_id = std::move(id);
        levels[level].views.push_back(v);
        return levels[level].views.back();
    }

    DepthMemoryPlan plan() const { return planDepthMemory(levels, problems, options); }
};

// One level of two 100 x 50 frame views solving each other.
Scene twoViews() {
    Scene scene;
    scene.storage.reserve(16);
    scene.addView(0, 100, 50, "a");
    scene.addView(0, 100, 50, "b");
    scene.problems = {{0, {1}, 1.0F, 10.0F}, {1, {0}, 1.0F, 10.0F}};
    return scene;
}

TEST(DepthMemoryPlan, CudaMonolithic) {
    const DepthMemoryPlan plan = twoViews().plan();
    EXPECT_EQ(plan.maximum_width, 100U);
    EXPECT_EQ(plan.maximum_height, 50U);
    EXPECT_EQ(plan.maximum_pixels, 5000U);
    EXPECT_EQ(plan.maximum_views_per_problem, 2U);
    EXPECT_EQ(plan.vulkan_pixel_stride, 0U);
    EXPECT_EQ(plan.reference_ray_elements, 0U);
    EXPECT_EQ(plan.mask_elements, 0U);
    EXPECT_EQ(plan.buffer_payload_bytes, 5000U * 29U + 4240U);
    EXPECT_EQ(plan.image_payload_bytes, 10000U);
    EXPECT_EQ(plan.split_chunk_rows, 0U);
    EXPECT_EQ(plan.split_stride, 0U);
    EXPECT_EQ(plan.split_offset, 0U);
    EXPECT_EQ(plan.split_scratch_words, 0U);
    EXPECT_EQ(plan.kernel_schedule, DepthKernelSchedule::Monolithic);
}

TEST(DepthMemoryPlan, Vulkan) {
    Scene scene = twoViews();
    scene.options.backend = DepthBackend::Vulkan;
    const DepthMemoryPlan plan = scene.plan();
    EXPECT_EQ(plan.vulkan_pixel_stride, 5008U);
    EXPECT_EQ(plan.buffer_payload_bytes, 5008U * 2U * 8U + 5000U * 20U + 8U + 4240U);
    EXPECT_EQ(plan.image_payload_bytes, 0U);
}

TEST(DepthMemoryPlan, SplitScheduleAddsScratch) {
    Scene scene = twoViews();
    scene.options.kernel_schedule = DepthKernelSchedule::SplitPhotoGeometry;
    scene.options.split_chunk_rows = 64;  // above the height: the whole height
    const DepthMemoryPlan plan = scene.plan();
    EXPECT_EQ(plan.split_chunk_rows, 50U);
    EXPECT_EQ(plan.split_stride, 2512U);
    EXPECT_EQ(plan.split_offset, 5008U);
    EXPECT_EQ(plan.split_scratch_words, 675728U);
    EXPECT_EQ(plan.buffer_payload_bytes, 5000U * 29U + 4240U + (5008U + 675728U - 5000U) * 4U);

    scene.options.split_chunk_rows = 8;
    const DepthMemoryPlan chunked = scene.plan();
    EXPECT_EQ(chunked.split_chunk_rows, 8U);
    EXPECT_EQ(chunked.split_stride, 400U);  // 50 x 8 brought up to 16
    scene.options.split_chunk_rows = 0;
    EXPECT_EQ(scene.plan().split_chunk_rows, 50U);
}

// Fisheye views and masks grow the per-pixel buffers on both back ends.
TEST(DepthMemoryPlan, NativeCamerasAndMasks) {
    Scene scene;
    scene.storage.reserve(16);
    scene.addView(0, 30, 20, "a", true);
    scene.addView(0, 30, 20, "b");
    scene.addView(0, 30, 20, "c");
    DepthView& a = scene.levels[0].views[0];
    a.camera.projection = CentralCameraProjection::Equidistant;
    a.camera.depth_semantics = DepthSemantics::RayDistance;
    scene.problems = {{0, {1, 2}, 1.0F, 2.0F}, {1, {0}, 1.0F, 2.0F}, {2, {0}, 1.0F, 2.0F}};
    const DepthMemoryPlan cuda = scene.plan();
    EXPECT_EQ(cuda.maximum_views_per_problem, 3U);
    EXPECT_EQ(cuda.reference_ray_elements, 1800U);
    EXPECT_EQ(cuda.mask_elements, 1800U);
    EXPECT_EQ(cuda.buffer_payload_bytes, 600U * (12U + 3U + 33U) + 4240U);
    scene.options.backend = DepthBackend::Vulkan;
    const DepthMemoryPlan vulkan = scene.plan();
    EXPECT_EQ(vulkan.vulkan_pixel_stride, 608U);
    EXPECT_EQ(vulkan.buffer_payload_bytes, 608U * 3U * 12U + 600U * 32U + 4240U);
}

// An equisolid raster whose corners lie beyond the lens's image circle
// (normalised radius above 2) has no rays there: unmasked corners fail the
// probe, masked corners are not probed.
TEST(DepthMemoryPlan, FisheyeProbesHonourTheMask) {
    Scene scene;
    scene.storage.reserve(16);
    scene.addView(0, 41, 41, "a", true);
    scene.addView(0, 41, 41, "b");
    DepthView& a = scene.levels[0].views[0];
    scene.problems = {{0, {1}, 1.0F, 2.0F}, {1, {0}, 1.0F, 2.0F}};
    a.camera.projection = CentralCameraProjection::Equisolid;
    a.camera.depth_semantics = DepthSemantics::RayDistance;
    a.camera.fx = a.camera.fy = 5.0;
    const char* kProbe = "inverse.point(depth_maps::depthPixelCenter(x,y),1.).has_value()";
    EXPECT_EQ(failedCondition([&] { (void)scene.plan(); }), kProbe);
    auto& mask = scene.storage[1];
    mask[0] = mask[40] = mask[40 * 41] = 0;
    EXPECT_EQ(failedCondition([&] { (void)scene.plan(); }), kProbe);
    mask[40 * 41 + 40] = 0;
    EXPECT_EQ(failedCondition([&] { (void)scene.plan(); }), "");
    mask[20 * 41 + 20] = 0;
    EXPECT_EQ(scene.plan().reference_ray_elements, 3U * 41U * 41U);
}

TEST(DepthMemoryPlan, RejectsBadInputs) {
    struct Case {
        const char* name;
        void (*edit)(Scene&);
        const char* condition;
    };
    const char* kPose =
        "rotation.allFinite() && center.allFinite() && (rotation.transpose()*rotation-Matrix::Identity()).norm() < "
        "1e-6 && std::abs(rotation.determinant()-1) < 1e-6 && first.image_id == v.image_id && first.camera_to_world "
        "== v.camera_to_world && first.center == v.center && first.camera.projection == c.projection && "
        "first.camera.depth_semantics == c.depth_semantics";
    const char* kCamera =
        "depth_maps::validDepthRasterCamera(c) && (c.projection != sfm::CentralCameraProjection::Frame || (c.b2 == 0 "
        "&& c.k1 == 0 && c.k2 == 0 && c.k3 == 0 && c.k4 == 0 && c.p1 == 0 && c.p2 == 0 && c.p3 == 0 && c.p4 == 0))";
    const Case cases[] = {
        {"no problems", [](Scene& s) { s.problems.clear(); },
         "!levels.empty() && !problems.empty() && levels.front().views.size() >= 2"},
        {"backend 2", [](Scene& s) { s.options.backend = static_cast<DepthBackend>(2); },
         "options.backend == DepthBackend::Cuda || options.backend == DepthBackend::Vulkan"},
        {"warp 2", [](Scene& s) { s.options.patch_warp = static_cast<PatchWarp>(2); },
         "options.patch_warp == PatchWarp::Legacy || options.patch_warp == PatchWarp::AffineThreeAnchor"},
        {"schedule 3", [](Scene& s) { s.options.kernel_schedule = static_cast<DepthKernelSchedule>(3); },
         "options.kernel_schedule == DepthKernelSchedule::Monolithic || options.kernel_schedule == "
         "DepthKernelSchedule::SplitPhotoGeometry || options.kernel_schedule == DepthKernelSchedule::SplitSingleSource"},
        {"device -1", [](Scene& s) { s.options.device = -1; },
         "options.device >= 0 && options.geometric_passes < std::numeric_limits<unsigned>::max()"},
        {"frame k1 1e-9", [](Scene& s) { s.levels[0].views[0].camera.k1 = 1e-9; }, kCamera},
        {"frame ray distance",
         [](Scene& s) { s.levels[0].views[1].camera.depth_semantics = DepthSemantics::RayDistance; }, kCamera},
        {"gray too short", [](Scene& s) { s.levels[0].views[0].gray = s.levels[0].views[0].gray.first(10); },
         "n <= static_cast<std::size_t>(std::numeric_limits<int>::max()) && v.gray.size() == n && c.width < "
         "static_cast<unsigned>(std::numeric_limits<int>::max())"},
        {"mask too short", [](Scene& s) { s.levels[0].views[0].valid = s.levels[0].views[0].gray.first(10); },
         "v.valid.empty()||v.valid.size()==n"},
        {"not a rotation", [](Scene& s) { s.levels[0].views[0].camera_to_world[0] = 1.01; }, kPose},
        {"reflection", [](Scene& s) { s.levels[0].views[0].camera_to_world[8] = -1.0; }, kPose},
        {"NaN centre", [](Scene& s) { s.levels[0].views[0].center[2] = std::nan(""); }, kPose},
        {"same reference twice", [](Scene& s) { s.problems[1].reference = 0; },
         "!is_reference[p.reference] && std::isfinite(p.minimum_depth) && std::isfinite(p.maximum_depth) && "
         "p.minimum_depth > 0 && p.maximum_depth >= p.minimum_depth"},
        {"minimum depth 0", [](Scene& s) { s.problems[0].minimum_depth = 0.0F; },
         "!is_reference[p.reference] && std::isfinite(p.minimum_depth) && std::isfinite(p.maximum_depth) && "
         "p.minimum_depth > 0 && p.maximum_depth >= p.minimum_depth"},
        {"maximum below minimum", [](Scene& s) { s.problems[0].maximum_depth = 0.5F; },
         "!is_reference[p.reference] && std::isfinite(p.minimum_depth) && std::isfinite(p.maximum_depth) && "
         "p.minimum_depth > 0 && p.maximum_depth >= p.minimum_depth"},
        {"21 sources", [](Scene& s) { s.problems[0].sources.assign(21, 1); },
         "p.reference < nv && !p.sources.empty() && p.sources.size() <= kMaximumSourceViews"},
        {"no sources", [](Scene& s) { s.problems[0].sources.clear(); },
         "p.reference < nv && !p.sources.empty() && p.sources.size() <= kMaximumSourceViews"},
        {"reference out of range", [](Scene& s) { s.problems[0].reference = 2; },
         "p.reference < nv && !p.sources.empty() && p.sources.size() <= kMaximumSourceViews"},
        {"source is the reference", [](Scene& s) { s.problems[0].sources = {0}; },
         "source < nv && source != p.reference"},
        {"source twice", [](Scene& s) { s.problems[0].sources = {1, 1}; }, "!used[source]"},
        {"source not solved", [](Scene& s) { s.problems.pop_back(); }, "is_reference[s]"},
    };
    for (const Case& test : cases) {
        Scene scene = twoViews();
        test.edit(scene);
        EXPECT_EQ(failedCondition([&] { (void)scene.plan(); }), test.condition) << test.name;
    }
}

TEST(DepthMemoryPlan, PhotometricOnlySourcesNeedNoMapOfTheirOwn) {
    Scene scene = twoViews();
    scene.problems.pop_back();
    scene.options.geometric_passes = 0;
    EXPECT_EQ(scene.plan().maximum_views_per_problem, 2U);
    scene.options.geometric_passes = 1;
    EXPECT_EQ(failedCondition([&] { (void)scene.plan(); }), "is_reference[s]");
}

// A second level must be at least as large as the first, show the same
// images from exactly the same poses, and hold as many views.
TEST(DepthMemoryPlan, LevelsFormOnePyramid) {
    const auto twoLevels = [] {
        Scene scene = twoViews();
        scene.levels.insert(scene.levels.begin(), DepthLevel{});
        scene.storage.reserve(16);
        scene.addView(0, 50, 25, "a");
        scene.addView(0, 50, 25, "b");
        return scene;
    };
    EXPECT_EQ(twoLevels().plan().maximum_pixels, 5000U);

    Scene smaller = twoLevels();
    smaller.levels[1].views[1].camera.height = 20;
    smaller.levels[1].views[1].gray = smaller.levels[1].views[1].gray.first(2000);
    EXPECT_EQ(failedCondition([&] { (void)smaller.plan(); }),
              "c.width >= previous.width && c.height >= previous.height");

    const char* kPose =
        "rotation.allFinite() && center.allFinite() && (rotation.transpose()*rotation-Matrix::Identity()).norm() < "
        "1e-6 && std::abs(rotation.determinant()-1) < 1e-6 && first.image_id == v.image_id && first.camera_to_world "
        "== v.camera_to_world && first.center == v.center && first.camera.projection == c.projection && "
        "first.camera.depth_semantics == c.depth_semantics";
    Scene renamed = twoLevels();
    renamed.levels[1].views[0].image_id = "z";
    EXPECT_EQ(failedCondition([&] { (void)renamed.plan(); }), kPose);
    Scene moved = twoLevels();
    moved.levels[1].views[1].center[0] = std::nextafter(moved.levels[1].views[1].center[0], 2.0);
    EXPECT_EQ(failedCondition([&] { (void)moved.plan(); }), kPose);

    Scene extra = twoLevels();
    extra.addView(1, 100, 50, "c");
    EXPECT_EQ(failedCondition([&] { (void)extra.plan(); }), "level.views.size() == nv");
}

TEST(DepthMemoryPlan, MultiplyRefusesOverflow) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(multiply(kMax, 1), kMax);
    EXPECT_EQ(multiply(kMax, 0), 0U);
    EXPECT_EQ(multiply(std::size_t{1} << 32, std::size_t{1} << 31), std::size_t{1} << 63);
    EXPECT_EQ(failedCondition([] { (void)multiply(std::size_t{1} << 32, std::size_t{1} << 32); }),
              "b == 0 || a <= std::numeric_limits<std::size_t>::max() / b");
}

// The Vulkan back end addresses all views of a problem with 32-bit word
// indices: 15 views of 2^28 pixels fit, 16 do not; likewise the split
// scratch behind the pixel words. The views share one
// read-only anonymous mapping that is never touched, so no memory is
// committed for the large rasters.
TEST(DepthMemoryPlan, VulkanIndexRangeBoundary) {
    constexpr std::uint32_t kSide = 16384;
    constexpr std::size_t kPixels = std::size_t{kSide} * kSide;
    void* mapping = mmap(nullptr, kPixels, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    const std::span<const std::uint8_t> gray(static_cast<const std::uint8_t*>(mapping), kPixels);
    const auto scene = [&](std::size_t views) {
        Scene s;
        s.levels.resize(1);
        for (std::size_t i = 0; i < views; ++i) {
            DepthView v;
            v.camera.width = kSide;
            v.camera.height = kSide;
            v.camera.fx = v.camera.fy = 1000.0;
            v.camera_to_world = {1, 0, 0, 0, 1, 0, 0, 0, 1};
            v.gray = gray;
            v.image_id = std::to_string(i);
            s.levels[0].views.push_back(v);
        }
        DepthProblem p{0, {}, 1.0F, 2.0F};
        for (std::size_t i = 1; i < views; ++i) {
            p.sources.push_back(i);
        }
        s.problems = {p};
        s.options.backend = DepthBackend::Vulkan;
        s.options.geometric_passes = 0;
        return s;
    };
    const DepthMemoryPlan fits = scene(15).plan();
    EXPECT_EQ(fits.vulkan_pixel_stride, kPixels);
    EXPECT_EQ(fits.buffer_payload_bytes, kPixels * 15 * 8 + kPixels * 20 + 8 + 4240);
    EXPECT_EQ(failedCondition([&] { (void)scene(16).plan(); }), "all<=std::numeric_limits<std::uint32_t>::max()");

    // The split scratch sits behind the 2^28 pixel words in the same 32-bit
    // word range: 1827 rows a chunk (8192 pixels of one colour a row) fit,
    // 1828 do not.
    Scene split = scene(2);
    split.options.kernel_schedule = DepthKernelSchedule::SplitPhotoGeometry;
    split.options.split_chunk_rows = 1827;
    const DepthMemoryPlan largest = split.plan();
    EXPECT_EQ(largest.split_stride, 8192U * 1827U);
    EXPECT_EQ(largest.split_offset, kPixels);
    EXPECT_EQ(largest.split_offset + largest.split_scratch_words, 4294500352U);
    split.options.split_chunk_rows = 1828;
    EXPECT_EQ(failedCondition([&] { (void)split.plan(); }),
              "plan.split_scratch_words <= std::numeric_limits<std::uint32_t>::max() - plan.split_offset");
    munmap(mapping, kPixels);
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::cumvs
