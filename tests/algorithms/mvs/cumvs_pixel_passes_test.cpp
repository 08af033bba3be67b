// The depth passes on the CPU: initialisation, the initial cost, adoption
// and refinement, and the agreement of the monolithic, split and
// single-source schedules (walked by the back ends' schedule functions),
// which must decide every pixel alike.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/mvs/cumvs/internal/neighbor_schedule.h"
#include "algorithms/mvs/cumvs/internal/split_schedule.h"
#include "algorithms/mvs/cumvs/kernels/pixel_passes.h"
#include "cumvs_test_support.h"

namespace cumvs_test {
namespace {

namespace k = kestrivan::algorithms::mvs::cumvs::kernels;
namespace internal = kestrivan::algorithms::mvs::cumvs::internal;

// Every pixel at depth `depth` facing the camera, with cost `cost`.
DepthState uniformState(const KernelParams& p, const SplitLayout& layout, float depth, float cost) {
    DepthState state = emptyState(p, layout);
    for (std::size_t i = 0; i < state.z.size(); ++i) {
        state.z[i] = depth;
        state.n[3 * i + 2] = -1.0F;
        state.c[i] = cost;
    }
    return state;
}

TEST(CumvsInitialize, DrawsInTheRangeFacingTheCameraAndKeepsExistingDepths) {
    ProblemOptions options;
    HostProblem problem = syntheticProblem(options);
    problem.params.depth_min = problem.params.depth_max = 3.5F;
    DepthState state = emptyState(problem.params, {});
    cpuInitialize(problem, state);
    const HostAccess access{&problem};
    for (int y = 0; y < problem.params.height; ++y) {
        for (int x = 0; x < problem.params.width; ++x) {
            const std::size_t p = static_cast<std::size_t>(x + y * problem.params.width);
            ASSERT_EQ(state.z[p], 3.5F);
            const Vec3 n = k::makeVec3(state.n[3 * p], state.n[3 * p + 1], state.n[3 * p + 2]);
            EXPECT_NEAR(k::dot3(n, n), 1.0F, 1e-5F);
            EXPECT_LE(k::dot3(n, k::pixelRay(access, problem.scene, x, y)), 0.0F);
        }
    }
    // use_existing: a positive depth keeps depth and normal (not re-oriented),
    // a zero depth is drawn again.
    problem.params.use_existing = 1;
    problem.params.depth_max = 9.0F;
    state.z[0] = 0.5F;
    state.n[0] = 0.0F;
    state.n[1] = 0.0F;
    state.n[2] = 1.0F;  // facing away
    state.z[1] = 0.0F;
    cpuInitialize(problem, state);
    EXPECT_EQ(state.z[0], 0.5F);
    EXPECT_EQ(state.n[2], 1.0F);
    EXPECT_GE(state.z[1], 3.5F);
    EXPECT_LE(state.z[1], 9.0F);
    EXPECT_EQ(state.z[2], 3.5F);
    // The same seed draws the same hypotheses.
    DepthState again = emptyState(problem.params, {});
    problem.params.use_existing = 0;
    DepthState first = emptyState(problem.params, {});
    cpuInitialize(problem, first);
    cpuInitialize(problem, again);
    EXPECT_EQ(first.z, again.z);
    EXPECT_EQ(first.n, again.n);
}

// The capacity plan of one problem with the split scratch of `layout`.
kestrivan::algorithms::mvs::cumvs::DepthMemoryPlan planOf(const KernelParams& p, const SplitLayout& layout) {
    kestrivan::algorithms::mvs::cumvs::DepthMemoryPlan plan;
    plan.maximum_width = static_cast<std::uint64_t>(p.width);
    plan.maximum_height = static_cast<std::uint64_t>(p.height);
    plan.maximum_pixels = plan.maximum_width * plan.maximum_height;
    plan.split_chunk_rows = layout.chunk_rows;
    plan.split_stride = layout.stride;
    plan.split_offset = layout.offset;
    return plan;
}

// One colour of a schedule on the CPU, walked by the back ends' own
// schedule functions: 0 monolithic, 1 split photo/geometry, 2 single source.
void runColour(const HostProblem& problem, DepthState& state, const SplitLayout& layout, int schedule, int color,
               internal::NeighborMode mode = internal::NeighborMode::Propagation) {
    if (schedule == 0) {
        cpuPropagate(problem, state, color);
        return;
    }
    const auto split = [&](SplitPass pass) {
        return [&, pass](const SplitDispatch& q) { cpuSplitPass(problem, state, q, pass); };
    };
    const auto neighbor = [&](NeighborPass pass) {
        return [&, pass](const NeighborDispatch& q) { cpuNeighborPass(problem, state, q, pass); };
    };
    internal::forEachSplitChunk(planOf(problem.params, layout), problem.params, static_cast<std::uint32_t>(color),
                                [&](const SplitDispatch& q) {
                                    if (schedule == 1) {
                                        internal::runSplitPhotoGeometry(q, split(SplitPass::PhotoPropagation),
                                                                        split(SplitPass::GeometryPropagation),
                                                                        split(SplitPass::PhotoRefinement),
                                                                        split(SplitPass::GeometryRefinement));
                                        return;
                                    }
                                    internal::forEachNeighborPass(q, problem.params, mode,
                                                                  neighbor(NeighborPass::Prepare),
                                                                  neighbor(NeighborPass::Photo),
                                                                  neighbor(NeighborPass::Geometry),
                                                                  neighbor(NeighborPass::Finish));
                                });
}

void neighborInitialCost(const HostProblem& problem, DepthState& state, const SplitLayout& layout) {
    runColour(problem, state, layout, 2, 0, internal::NeighborMode::Initial);
    runColour(problem, state, layout, 2, 1, internal::NeighborMode::Initial);
}

std::vector<float> perPixelCosts(const DepthState& state, std::size_t pixels) {
    return {state.c.begin(), state.c.begin() + static_cast<std::ptrdiff_t>(pixels)};
}

TEST(CumvsSchedules, MonolithicSplitAndSingleSourceDecideAlike) {
    struct Case {
        bool native;
        bool geometric;
        std::uint32_t warp;
        bool masks;
    };
    for (const Case c : {Case{false, false, 0, false}, Case{false, true, 1, false}, Case{true, true, 0, true},
                         Case{true, false, 1, true}}) {
        SCOPED_TRACE(::testing::Message() << "native " << c.native << " geometric " << c.geometric << " warp " << c.warp);
        ProblemOptions options;
        options.native = c.native;
        options.geometric = c.geometric;
        options.patch_warp = c.warp;
        options.masks = c.masks;
        const HostProblem problem = syntheticProblem(options);
        const std::size_t pixels = static_cast<std::size_t>(problem.params.width) * problem.params.height;
        const SplitLayout layout = splitLayout(problem.params, 10);  // chunks of 10, 10 and 4 rows
        DepthState start = emptyState(problem.params, layout);
        cpuInitialize(problem, start);
        cpuInitialCost(problem, start);
        DepthState neighbor_start = start;
        neighborInitialCost(problem, neighbor_start, layout);
        EXPECT_EQ(perPixelCosts(neighbor_start, pixels), perPixelCosts(start, pixels));

        DepthState results[3] = {start, start, start};
        for (int schedule = 0; schedule < 3; ++schedule) {
            for (int iteration = 0; iteration < 2; ++iteration) {
                runColour(problem, results[schedule], layout, schedule, 0);
                runColour(problem, results[schedule], layout, schedule, 1);
            }
        }
        for (int schedule = 1; schedule < 3; ++schedule) {
            EXPECT_EQ(results[schedule].z, results[0].z) << schedule;
            EXPECT_EQ(results[schedule].n, results[0].n) << schedule;
            EXPECT_EQ(perPixelCosts(results[schedule], pixels), perPixelCosts(results[0], pixels)) << schedule;
        }
        EXPECT_NE(results[0].z, start.z) << "propagation changed nothing";
    }
}

TEST(CumvsPropagation, IterationsApproachTheTrueSurface) {
    ProblemOptions options;
    options.width = 48;
    options.height = 36;
    const HostProblem problem = syntheticProblem(options);
    const std::vector<float> truth = referenceDepths(options);
    DepthState state = emptyState(problem.params, {});
    cpuInitialize(problem, state);
    cpuInitialCost(problem, state);
    const auto within = [&](const DepthState& s) {
        int good = 0;
        int total = 0;
        for (std::size_t p = 0; p < truth.size(); ++p) {
            if (truth[p] > 0.0F) {
                ++total;
                good += std::fabs(s.z[p] - truth[p]) < 0.05F * truth[p] ? 1 : 0;
            }
        }
        return static_cast<double>(good) / total;
    };
    const double before = within(state);
    double mean_cost_before = 0.0;
    for (std::size_t p = 0; p < truth.size(); ++p) {
        mean_cost_before += state.c[p];
    }
    for (int iteration = 0; iteration < 4; ++iteration) {
        cpuPropagate(problem, state, 0);
        cpuPropagate(problem, state, 1);
    }
    double mean_cost_after = 0.0;
    for (std::size_t p = 0; p < truth.size(); ++p) {
        mean_cost_after += state.c[p];
    }
    EXPECT_LT(mean_cost_after, 0.6 * mean_cost_before);
    EXPECT_GT(within(state), before + 0.3) << before;
}

// The identity-geometry problem of two identical 24 x 24 views.
HostProblem flatProblem(std::uint32_t warp) {
    ProblemOptions options;
    options.width = 24;
    options.height = 24;
    options.views = 2;
    options.patch_warp = warp;
    HostProblem problem = syntheticProblem(options);
    problem.gray[1] = problem.gray[0];
    KernelScene& s = problem.scene;
    s.cameras[1] = s.cameras[0];
    for (int i = 0; i < 9; ++i) {
        s.r21[0][i] = s.r12[0][i] = (i % 4 == 0) ? 1.0F : 0.0F;
    }
    for (int i = 0; i < 3; ++i) {
        s.t21[0][i] = s.t12[0][i] = 0.0F;
    }
    problem.params.depth_min = 1.0F;
    problem.params.depth_max = 10.0F;
    return problem;
}

TEST(CumvsPropagation, AdoptionNeedsARangeDepthAndAStrictlyLowerCost) {
    HostProblem problem = flatProblem(0);
    const HostAccess access{&problem};
    const KernelParams& p = problem.params;
    // Every pixel: depth 4, cost 1. The pixel 5 up holds a lower cost but a
    // depth outside the range; the pixel 5 left a lower cost in range.
    DepthState state = uniformState(p, {}, 4.0F, 1.0F);
    state.z[(12 - 5) * 24 + 12] = 20.0F;
    state.c[(12 - 5) * 24 + 12] = 0.0F;
    k::LocalScratch s{};
    k::photoPropagationPixel(access, problem.scene, p, state.z.data(), state.n.data(), state.c.data(), 12, 12, s);
    k::geometryPropagationPixel(access, problem.scene, p, 12, 12, s);
    EXPECT_EQ(static_cast<int>(s.get(k::kWordCandidateBits)), 0xFF);
    EXPECT_FLOAT_EQ(s.get(k::kWordSlots), 20.0F) << "candidate 0 keeps its depth at the pixel";
    // Every plane maps each pixel onto itself: all costs 0 and equal, so
    // the own hypothesis stays (a candidate needs a strictly lower cost).
    EXPECT_FLOAT_EQ(s.get(k::kWordChosen), 4.0F);

    // Equal costs keep the earlier direction and the earlier refinement: a
    // source that matches nothing makes every cost 2 and every weight 0.
    std::fill(problem.gray[0].begin(), problem.gray[0].end(), 100);
    k::LocalScratch flat{};
    k::photoPropagationPixel(access, problem.scene, p, state.z.data(), state.n.data(), state.c.data(), 12, 12, flat);
    EXPECT_FLOAT_EQ(flat.get(k::kWordWeights), 1.0F) << "uniform weight 1 / (views - 1)";
    k::geometryPropagationPixel(access, problem.scene, p, 12, 12, flat);
    EXPECT_FLOAT_EQ(flat.get(k::kWordChosen + 4), 2.0F);
    EXPECT_FLOAT_EQ(flat.get(k::kWordChosen), 4.0F);
}

TEST(CumvsPropagation, ChoiceTakesTheFirstLowestCandidateWhenInRange) {
    KernelParams p{24, 24, 3, 0, 1.0F, 10.0F, 0};
    struct Case {
        std::vector<float> depths;  // per slot, 0..7
        std::vector<float> costs;
        int bits;
        float own;
        float expected_depth;  // the own depth is 4
        float expected_cost;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        // The cheapest candidate lies outside the range: nothing is adopted,
        // although a costlier one would fit.
        {{20, 5, 6, 6, 6, 6, 6, 6}, {0.1F, 0.5F, 0.9F, 0.9F, 0.9F, 0.9F, 0.9F, 0.9F}, 0xFF, 1.0F, 4.0F, 1.0F},
        // Equal costs keep the earlier direction.
        {{6, 7, 8, 9, 6, 6, 6, 6}, {0.9F, 0.9F, 0.5F, 0.5F, 0.9F, 0.9F, 0.9F, 0.9F}, 0xFF, 1.0F, 8.0F, 0.5F},
        // Absent directions are not candidates, whatever their cost.
        {{6, 7, 8, 9, 6, 6, 6, 6}, {0.9F, 0.1F, 0.5F, 0.5F, 0.9F, 0.9F, 0.9F, 0.9F}, 0xFD, 1.0F, 8.0F, 0.5F},
        // A NaN first cost does not block a later finite one.
        {{6, 7, 8, 9, 6, 6, 6, 6}, {nan, 0.9F, 0.5F, 0.5F, 0.9F, 0.9F, 0.9F, 0.9F}, 0xFF, 1.0F, 8.0F, 0.5F},
        // Not strictly lower than the own cost: the own hypothesis stays.
        {{6, 7, 8, 9, 6, 6, 6, 6}, {0.9F, 0.9F, 0.5F, 0.5F, 0.9F, 0.9F, 0.9F, 0.9F}, 0xFF, 0.5F, 4.0F, 0.5F},
    };
    for (const Case& c : cases) {
        k::LocalScratch s{};
        for (int slot = 0; slot < 8; ++slot) {
            s.set(k::kWordSlots + 7 * slot, c.depths[static_cast<std::size_t>(slot)]);
        }
        s.set(k::kWordOwn, 4.0F);
        s.set(k::kWordCandidateBits, static_cast<float>(c.bits));
        k::chooseHypothesis(s, p, c.costs.data(), c.own);
        EXPECT_FLOAT_EQ(s.get(k::kWordChosen), c.expected_depth) << c.bits << " " << c.own;
        EXPECT_FLOAT_EQ(s.get(k::kWordChosen + 4), c.expected_cost);
    }
    // Refinement: the first strictly lower hypothesis of equals wins.
    k::LocalScratch s{};
    s.set(k::kWordChosen, 4.0F);
    s.set(k::kWordChosen + 4, 0.8F);
    for (int h = 0; h < 5; ++h) {
        s.set(k::kWordSlots + 7 * h, 5.0F + h);
    }
    DepthState state = uniformState(p, {}, 1.0F, 1.0F);
    const float costs[5] = {0.9F, 0.3F, 0.3F, 0.8F, 0.3F};
    k::finishRefinement(s, p, costs, state.z.data(), state.n.data(), state.c.data(), 3, 0);
    EXPECT_FLOAT_EQ(state.z[3], 6.0F);
    EXPECT_FLOAT_EQ(state.c[3], 0.3F);
}

TEST(CumvsPropagation, BorderPixelsUnderTheAffineWarpEndAtCostThree) {
    HostProblem problem = flatProblem(1);
    const KernelParams& p = problem.params;
    DepthState state = uniformState(p, {}, 4.0F, 0.0F);
    cpuInitialCost(problem, state);
    EXPECT_FLOAT_EQ(state.c[12 * 24 + 2], 2.0F) << "no view judged it: the initial cost is 2";
    EXPECT_NEAR(state.c[12 * 24 + 12], 0.0F, 1e-5F);
    const DepthState before = state;
    cpuPropagate(problem, state, 0);
    // x + y even: (2, 12) is black.
    EXPECT_FLOAT_EQ(state.c[12 * 24 + 2], 3.0F);
    EXPECT_EQ(state.z[12 * 24 + 2], before.z[12 * 24 + 2]) << "nothing adopted or refined";

    // The single-source initial cost of that pixel is 2 as well.
    const SplitLayout layout = splitLayout(p, 24);
    DepthState scratch = uniformState(p, layout, 4.0F, 0.0F);
    for (const NeighborPass pass : {NeighborPass::Prepare, NeighborPass::Photo, NeighborPass::Finish}) {
        cpuNeighborPass(problem, scratch, {0, 24, 0, layout.offset, layout.stride, 0, 0}, pass);
    }
    EXPECT_FLOAT_EQ(scratch.c[12 * 24 + 2], 2.0F);
}

}  // namespace
}  // namespace cumvs_test
