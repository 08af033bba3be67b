// The Vulkan depth programs on lavapipe against the CPU reference of the
// same passes, on tiny rasters rendered from the synthetic scene. The
// programs use their own transcendental functions and the colour scale 12.5
// (the CPU uses the CUDA kernels' 12.499999), so values agree to rounding and
// a pixel whose decision is a near-tie may go either way (1 or 2 of the 768
// pixels, measured); systematic differences show up as many disagreeing
// pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "algorithms/mvs/cumvs/internal/kernel_specialization.h"
#include "algorithms/mvs/cumvs/internal/vulkan_depth_programs.h"
#include "base/vulkan_kernel_context_fixture.h"
#include "cumvs_test_support.h"

namespace cumvs_test {
namespace {

namespace internal = kestrivan::algorithms::mvs::cumvs::internal;

using CumvsVulkanPrograms = vulkan_test::PlainKernelContextTest;

std::size_t pixelsOf(const HostProblem& problem) {
    return static_cast<std::size_t>(problem.params.width) * problem.params.height;
}

std::vector<float> costsOf(const DepthState& state, std::size_t pixels) {
    return {state.c.begin(), state.c.begin() + static_cast<std::ptrdiff_t>(pixels)};
}

// Depth, normal and cost of every pixel agree within `tolerance` for at
// least `fraction` of the pixels.
void expectAgreement(const HostProblem& problem, const DepthState& gpu, const DepthState& cpu, double fraction,
                     float tolerance) {
    const std::size_t pixels = pixelsOf(problem);
    EXPECT_GE(agreeingFraction(gpu.z, cpu.z, pixels, 1, tolerance), fraction) << "depths";
    EXPECT_GE(agreeingFraction(gpu.n, cpu.n, pixels, 3, tolerance), fraction) << "normals";
    EXPECT_GE(agreeingFraction(costsOf(gpu, pixels), costsOf(cpu, pixels), pixels, 1, tolerance), fraction)
        << "costs";
}

TEST(CumvsVulkanProgramRegistry, DepthProgramsAreRegisteredByNameAndVariant) {
    const std::vector<std::string> expected = {
        "010_initialize_comp",
        "020_initial_cost_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_0_comp",
        "020_initial_cost_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_1_comp",
        "020_initial_cost_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_0_comp",
        "020_initial_cost_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_1_comp",
        "030_propagate_black_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_0_comp",
        "030_propagate_black_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_1_comp",
        "030_propagate_black_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_0_comp",
        "030_propagate_black_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_1_comp",
        "040_propagate_red_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_0_comp",
        "040_propagate_red_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_1_comp",
        "040_propagate_red_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_0_comp",
        "040_propagate_red_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_1_comp",
        "050_photo_propagation_comp",
        "060_geometry_propagation_comp",
        "070_photo_refinement_comp",
        "080_geometry_refinement_comp",
        "090_neighbor_prepare_comp",
        "100_neighbor_photo_comp",
        "110_neighbor_geometry_comp",
        "120_neighbor_finish_comp"};
    std::vector<std::string> names;
    for (const avk2::ProgramBinaries* program : internal::depthPrograms()) {
        names.push_back(program->name());
        EXPECT_EQ(avk2::findProgram(program->name()), program);
    }
    EXPECT_EQ(names, expected);
    const char* prefixes[] = {"020_initial_cost", "030_propagate_black", "040_propagate_red"};
    for (int f = 0; f < 3; ++f) {
        const auto& family = internal::depthVariantPrograms(static_cast<internal::DepthVariantFamily>(f));
        ASSERT_EQ(family.size(), 4U);
        EXPECT_EQ(family.at("frame_photo")->name(), std::string(prefixes[f]) + "_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_0_comp");
        EXPECT_EQ(family.at("frame_geometry")->name(),
                  std::string(prefixes[f]) + "_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_1_comp");
        EXPECT_EQ(family.at("native_photo")->name(), std::string(prefixes[f]) + "_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_0_comp");
        EXPECT_EQ(family.at("native_geometry")->name(),
                  std::string(prefixes[f]) + "_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_1_comp");
    }
}

struct VariantCase {
    bool native;
    bool geometric;
    std::uint32_t warp;
    std::uint32_t checkerboard;
    bool masks;
};

std::string describe(const VariantCase& c) {
    return "native " + std::to_string(c.native) + " geometric " + std::to_string(c.geometric) + " warp " +
           std::to_string(c.warp) + " checkerboard " + std::to_string(c.checkerboard) + " masks " +
           std::to_string(c.masks);
}

HostProblem problemFor(const VariantCase& c, int views = 3) {
    ProblemOptions options;
    options.views = views;
    options.native = c.native;
    options.geometric = c.geometric;
    options.patch_warp = c.warp;
    options.patch_checkerboard = c.checkerboard;
    options.masks = c.masks;
    return syntheticProblem(options);
}

// Initialisation and initial cost in each of the four variants, then one
// black and one red monolithic pass from the same state.
class CumvsVulkanVariants : public vulkan_test::PlainKernelContextTest,
                            public ::testing::WithParamInterface<VariantCase> {};

TEST_P(CumvsVulkanVariants, InitialisationInitialCostAndPropagationMatchTheCpu) {
    const VariantCase& c = GetParam();
    const HostProblem problem = problemFor(c);
    VulkanDepthRunner runner(problem, {});
    DepthState cpu = emptyState(problem.params, {});
    cpuInitialize(problem, cpu);
    runner.initialize();
    DepthState gpu = runner.download();
    EXPECT_GE(agreeingFraction(gpu.z, cpu.z, pixelsOf(problem), 1, 1e-6F), 1.0);
    EXPECT_GE(agreeingFraction(gpu.n, cpu.n, pixelsOf(problem), 3, 1e-5F), 1.0);

    // From here on both sides start from the CPU state.
    runner.upload(cpu);
    cpuInitialCost(problem, cpu);
    runner.initialCost();
    gpu = runner.download();
    EXPECT_GE(agreeingFraction(costsOf(gpu, pixelsOf(problem)), costsOf(cpu, pixelsOf(problem)), pixelsOf(problem), 1,
                               1e-3F),
              0.99);

    runner.upload(cpu);
    for (int color = 0; color < 2; ++color) {
        cpuPropagate(problem, cpu, color);
        runner.propagate(color);
    }
    gpu = runner.download();
    expectAgreement(problem, gpu, cpu, 0.98, 1e-3F);
}

INSTANTIATE_TEST_SUITE_P(AllVariants, CumvsVulkanVariants,
                         ::testing::Values(VariantCase{false, false, 0, 0, false}, VariantCase{false, true, 1, 1, false},
                                           VariantCase{true, false, 0, 1, true}, VariantCase{true, true, 1, 0, true}),
                         [](const ::testing::TestParamInfo<VariantCase>& info) {
                             std::string name = describe(info.param);
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// Twenty sources, native and geometric with masks (zero rays are inverted
// per sample): the longest loops of any program, which must all finish
// (lavapipe stops an invocation after about 65,535 loop iterations).
TEST_F(CumvsVulkanPrograms, TwentySourcesRunToTheEnd) {
    const HostProblem problem = problemFor({true, true, 0, 0, true}, 21);
    VulkanDepthRunner runner(problem, {});
    DepthState cpu = emptyState(problem.params, {});
    cpuInitialize(problem, cpu);
    cpuInitialCost(problem, cpu);
    runner.upload(cpu);
    cpuPropagate(problem, cpu, 0);
    runner.propagate(0);
    const DepthState gpu = runner.download();
    expectAgreement(problem, gpu, cpu, 0.98, 1e-3F);
}

// The four split passes over chunks of 10 rows (the last one 4), with the
// geometric term. The scratch planes are wider than a chunk needs: entries
// past a chunk's pixels are never written.
TEST_F(CumvsVulkanPrograms, SplitPassesMatchTheCpu) {
    for (const VariantCase& c : {VariantCase{false, true, 0, 0, false}, VariantCase{true, true, 1, 0, true}}) {
        SCOPED_TRACE(describe(c));
        const HostProblem problem = problemFor(c);
        SplitLayout layout = splitLayout(problem.params, 10);
        const std::uint32_t used = layout.stride;
        layout.stride += 16;
        DepthState cpu = emptyState(problem.params, layout);
        cpuInitialize(problem, cpu);
        cpuInitialCost(problem, cpu);
        const float sentinel = -7.0F;
        std::fill(cpu.c.begin() + static_cast<std::ptrdiff_t>(pixelsOf(problem)), cpu.c.end(), sentinel);
        VulkanDepthRunner runner(problem, layout);
        runner.upload(cpu);
        for (const std::uint32_t color : {0U, 1U}) {
            for (const SplitDispatch& q : splitChunks(problem.params, layout, color)) {
                for (const SplitPass pass : {SplitPass::PhotoPropagation, SplitPass::GeometryPropagation,
                                             SplitPass::PhotoRefinement, SplitPass::GeometryRefinement}) {
                    cpuSplitPass(problem, cpu, q, pass);
                    runner.splitPass(q, pass);
                }
            }
        }
        const DepthState gpu = runner.download();
        expectAgreement(problem, gpu, cpu, 0.98, 1e-3F);
        for (int w = 0; w < CUMVS_SPLIT_WORDS; ++w) {
            const std::size_t plane = layout.offset + static_cast<std::size_t>(w) * layout.stride;
            for (std::size_t e = used; e < layout.stride; ++e) {
                ASSERT_EQ(gpu.c[plane + e], sentinel) << w << " " << e;
            }
        }
    }
}

// The single-source passes: the initial cost one source at a time, then
// propagation and refinement, with the geometric term and two sources.
TEST_F(CumvsVulkanPrograms, NeighbourPassesMatchTheCpu) {
    const VariantCase c{false, true, 0, 1, true};
    const HostProblem problem = problemFor(c);
    const SplitLayout layout = splitLayout(problem.params, 12);
    DepthState cpu = emptyState(problem.params, layout);
    cpuInitialize(problem, cpu);
    VulkanDepthRunner runner(problem, layout);
    runner.upload(cpu);
    const std::uint32_t sources = static_cast<std::uint32_t>(problem.params.views - 1);
    const auto run = [&](const SplitDispatch& q, std::uint32_t phase) {
        const auto pass = [&](NeighborPass kind, std::uint32_t source) {
            const NeighborDispatch d{q.first_row, q.rows, q.color, q.offset, q.stride, source, phase};
            cpuNeighborPass(problem, cpu, d, kind);
            runner.neighborPass(d, kind);
        };
        if (phase < 2) {
            pass(NeighborPass::Prepare, 0);
        }
        for (std::uint32_t j = 0; j < sources; ++j) {
            pass(NeighborPass::Photo, j);
        }
        for (std::uint32_t j = 0; j < sources; ++j) {
            pass(NeighborPass::Geometry, j);
        }
        pass(NeighborPass::Finish, 0);
    };
    for (const std::uint32_t color : {0U, 1U}) {
        for (const SplitDispatch& q : splitChunks(problem.params, layout, color)) {
            run(q, 0);
        }
    }
    DepthState gpu = runner.download();
    EXPECT_GE(agreeingFraction(costsOf(gpu, pixelsOf(problem)), costsOf(cpu, pixelsOf(problem)), pixelsOf(problem),
                               1, 1e-3F),
              0.99);
    runner.upload(cpu);
    for (const std::uint32_t color : {0U, 1U}) {
        for (const SplitDispatch& q : splitChunks(problem.params, layout, color)) {
            run(q, 1);
            run(q, 2);
        }
    }
    gpu = runner.download();
    expectAgreement(problem, gpu, cpu, 0.98, 1e-3F);
}

// Every program once under the validation layer, which must stay silent:
// bindings, push blocks and dispatch sizes as the back end will use them.
class CumvsVulkanValidation : public ::testing::Test, protected vulkan_test::KernelContextBase {
protected:
    void SetUp() override { startContext(true); }
    void TearDown() override { stopContext(); }
};

TEST_F(CumvsVulkanValidation, EveryProgramDispatchesCleanly) {
    for (const VariantCase& c : {VariantCase{false, true, 0, 0, false}, VariantCase{true, false, 1, 1, true}}) {
        const HostProblem problem = problemFor(c);
        const SplitLayout layout = splitLayout(problem.params, 16);
        VulkanDepthRunner runner(problem, layout);
        runner.initialize();
        runner.initialCost();
        runner.propagate(0);
        runner.propagate(1);
        const SplitDispatch q = splitChunks(problem.params, layout, 1).back();
        for (const SplitPass pass : {SplitPass::PhotoPropagation, SplitPass::GeometryPropagation,
                                     SplitPass::PhotoRefinement, SplitPass::GeometryRefinement}) {
            runner.splitPass(q, pass);
        }
        for (const NeighborPass pass : {NeighborPass::Prepare, NeighborPass::Photo, NeighborPass::Geometry,
                                        NeighborPass::Finish}) {
            runner.neighborPass({q.first_row, q.rows, q.color, q.offset, q.stride, 1, 1}, pass);
        }
        runner.download();
    }
}

}  // namespace
}  // namespace cumvs_test
