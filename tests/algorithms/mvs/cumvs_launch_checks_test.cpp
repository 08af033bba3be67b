// The checks of the CUDA depth launch functions, which run on the host
// before anything is queued. Buffers come from a lavapipe context, so every
// launch that gets past its size checks stops at the context check; the
// kernels themselves need a CUDA device.

#include <gtest/gtest.h>

#include <string>

#include "base/gpu/libgpu/context.h"
#include "base/vulkan_kernel_context_fixture.h"
#include "cumvs_test_support.h"
#include "support/runtime_check_condition.h"

#ifdef KESTRIVAN_HAVE_CUDA
#include "algorithms/mvs/cumvs/kernels/cu/launch.h"
#endif

namespace cumvs_test {
namespace {

using kestrivan::test_support::failedCondition;

using CumvsLaunchChecks = vulkan_test::PlainKernelContextTest;

#ifdef KESTRIVAN_HAVE_CUDA

namespace internal = kestrivan::algorithms::mvs::cumvs::internal;

const std::string kParamsCheck = "p.width > 0 && p.height > 0 && p.views >= 2 && p.views <= 21";
const std::string kSizeCheck = "scene.number() >= 1 && z.number() >= pixels && n.number() >= 3 * pixels";
const std::string kContextCheck = "context.type() == gpu::Context::TypeCUDA";
const std::string kSplitCheck =
    "q.rows>0 && q.color<=1 && q.first_row<std::uint32_t(p.height) && q.rows<=std::uint32_t(p.height)-q.first_row "
    "&& std::size_t((p.width+1)/2)*q.rows<=q.stride && q.offset>=std::size_t(p.width)*p.height && "
    "c.number()>=q.offset+std::size_t(q.stride)*CUMVS_SPLIT_WORDS";
const std::string kNeighborCheck = "q.source<std::uint32_t(p.views-1)&&q.phase<=CUMVS_NEIGHBOR_REFINEMENT";

struct Buffers {
    internal::SceneBuffer scene;
    internal::FloatBuffer z;
    internal::FloatBuffer n;
    internal::FloatBuffer c;
};

// Buffers for a 7 x 4 raster and a split scratch of stride 16 at offset 28.
Buffers buffers(std::size_t scene_bytes = sizeof(KernelScene)) {
    Buffers b;
    b.scene.resize(scene_bytes);
    b.z.resizeN(28);
    b.n.resizeN(84);
    b.c.resizeN(28 + 16 * CUMVS_SPLIT_WORDS);
    return b;
}

TEST_F(CumvsLaunchChecks, DepthLaunchesRejectBadProblemsBeforeLaunching) {
    Buffers b = buffers();
    const KernelParams good{7, 4, 2, 0, 1.0F, 2.0F, 0};
    struct Case {
        const char* what;
        KernelParams p;
        std::string expected;
    };
    const Case cases[] = {
        {"one view", {7, 4, 1, 0, 1.0F, 2.0F, 0}, kParamsCheck},
        {"22 views", {7, 4, 22, 0, 1.0F, 2.0F, 0}, kParamsCheck},
        {"zero width", {0, 4, 2, 0, 1.0F, 2.0F, 0}, kParamsCheck},
        {"too many pixels for z", {8, 4, 2, 0, 1.0F, 2.0F, 0}, kSizeCheck},
        {"a Vulkan context", good, kContextCheck},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failedCondition([&] { internal::initialize(c.p, b.scene, b.z, b.n); }), c.expected) << c.what;
        EXPECT_EQ(failedCondition([&] { internal::propagate<1>(c.p, b.scene, b.z, b.n, b.c, false); }), c.expected)
            << c.what;
    }
    Buffers short_scene = buffers(sizeof(KernelScene) - 1);
    EXPECT_EQ(failedCondition([&] { internal::initialize(good, short_scene.scene, short_scene.z, short_scene.n); }),
              kSizeCheck);
    // The context type is the operand.
    try {
        internal::initialCost(good, b.scene, b.z, b.n, b.c, true);
        ADD_FAILURE() << "launched on a Vulkan context";
    } catch (const kestrivan::base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), kContextCheck);
        EXPECT_EQ(error.message(), "3");
    }
}

TEST_F(CumvsLaunchChecks, SplitAndNeighbourDispatchesAreChecked) {
    Buffers b = buffers();
    const KernelParams p{7, 4, 3, 0, 1.0F, 2.0F, 0};
    struct Case {
        const char* what;
        SplitDispatch q;
        std::string expected;
    };
    const Case cases[] = {
        {"no rows", {0, 0, 0, 28, 16}, kSplitCheck},
        {"colour 2", {0, 4, 2, 28, 16}, kSplitCheck},
        {"offset inside the costs", {0, 4, 0, 27, 16}, kSplitCheck},
        {"rows past the raster", {2, 3, 0, 28, 16}, kSplitCheck},
        {"stride below the slots", {0, 4, 0, 28, 15}, kSplitCheck},
        {"scratch past the buffer", {0, 4, 0, 29, 16}, kSplitCheck},
        {"exactly fitting", {0, 4, 1, 28, 16}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failedCondition([&] { internal::validateSplit(p, c.q, b.c); }), c.expected) << c.what;
    }
    EXPECT_EQ(failedCondition([&] { internal::validateNeighbor(p, {0, 4, 0, 28, 16, 1, 2}); }), "");
    EXPECT_EQ(failedCondition([&] { internal::validateNeighbor(p, {0, 4, 0, 28, 16, 2, 0}); }), kNeighborCheck);
    EXPECT_EQ(failedCondition([&] { internal::validateNeighbor(p, {0, 4, 0, 28, 16, 0, 3}); }), kNeighborCheck);
    // Launches check the problem and the context before their dispatch.
    EXPECT_EQ(failedCondition([&] { internal::neighborPhoto(p, {0, 4, 0, 28, 16, 0, 3}, b.scene, b.z, b.n, b.c); }),
              kContextCheck);
    const KernelParams one_view{7, 4, 1, 0, 1.0F, 2.0F, 0};
    EXPECT_EQ(failedCondition([&] { internal::geometryRefinement(one_view, {0, 4, 0, 28, 16}, b.scene, b.z, b.n, b.c); }),
              kParamsCheck);
}

TEST(CumvsCudaKernels, RunOnlyOnACudaDevice) {
    gpu::Context context;
    try {
        context.initCuda(0, 1);
        context.activate();
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no CUDA device here (" << error.what()
                     << "): the CUDA depth kernels are compiled and linked only; their maths runs on the CPU in "
                        "the other Cumvs tests";
    }
    // With a device: random initialisation on the device equals the CPU's.
    const HostProblem problem = syntheticProblem({});
    const KernelParams& p = problem.params;
    const std::size_t pixels = static_cast<std::size_t>(p.width) * p.height;
    internal::SceneBuffer scene;
    scene.resizeN(1);
    scene.writeN(&problem.scene, 1);
    internal::FloatBuffer z;
    internal::FloatBuffer n;
    z.resizeN(pixels);
    n.resizeN(3 * pixels);
    internal::initialize(p, scene, z, n);
    DepthState cpu = emptyState(p, {});
    cpuInitialize(problem, cpu);
    std::vector<float> depths(pixels);
    z.readN(depths.data(), pixels);
    EXPECT_EQ(depths, cpu.z);
    gpu::Context::clearActive();
}

#else

TEST_F(CumvsLaunchChecks, NeedTheCudaBackEnd) { GTEST_SKIP() << "built without the CUDA back end"; }

#endif

}  // namespace
}  // namespace cumvs_test
