// Simplification of the initial scene before training: when it happens and
// to what count, the opacity scores, the compaction by a keep mask, and
// that the run trains the simplified scene with the lowest scores gone.

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_pretraining_simplification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

// "condition | message" of the runtime check the call fails, or "".
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition() + " | " + error.message();
    }
    return "";
}

// Splat i has opacity logit `logits[i]` and its index in every value.
GaussianSplatScene sceneWithLogits(const std::vector<float>& logits, std::uint32_t degree = 1) {
    GaussianSplatScene scene;
    scene.sh_degree = degree;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const auto v = static_cast<float>(i);
        scene.means.emplace_back(v, v, v);
        scene.rotations.emplace_back(1.0F, v, 0.0F, 0.0F);
        scene.log_scales.emplace_back(v, -v, v);
        scene.opacity_logits.push_back(logits[i]);
        for (std::uint32_t k = 0; k < shScalarsPerSplat(degree); ++k) {
            scene.sh_coefficients.push_back(v * 100.0F + static_cast<float>(k));
        }
    }
    return scene;
}

GaussianSplatTrainingConfig configWith(bool growth, std::uint32_t target, std::uint32_t method = 0) {
    GaussianSplatTrainingConfig config;
    GaussianSplatTrainingPhase phase;
    phase.total_iterations = 100;
    phase.densification.max_splats = 4;
    if (growth) {
        phase.densification.refine_every = 10;
        phase.densification.growth_stop_iteration = 50;
    }
    config.phases.push_back(phase);
    config.sensitivity_pruning.pretraining_target_splats = target;
    config.sensitivity_pruning.pretraining_score_method = method;
    return config;
}

TEST(GaussianSplatPretrainingSimplification, OpacityScoresDoNotOverflow) {
    const GaussianSplatScene scene = sceneWithLogits({-1000.0F, 0.0F, 1000.0F, -2.0F});
    const std::vector<float> scores = computeOpacityScores(scene, {});
    EXPECT_EQ(scores[0], 0.0F);
    EXPECT_EQ(scores[1], 0.5F);
    EXPECT_EQ(scores[2], 1.0F);
    EXPECT_NEAR(scores[3], 1.0 / (1.0 + std::exp(2.0)), 1e-7);
    GaussianSplatScene broken = scene;
    broken.opacity_logits.pop_back();
    EXPECT_EQ(failure([&] { computeOpacityScores(broken, {}); }).rfind("scene.opacity_logits.size() == scene.splatCount()", 0),
              0U);
}

TEST(GaussianSplatPretrainingSimplification, CompactionKeepsTheMarkedRowsInOrder) {
    const GaussianSplatScene scene = sceneWithLogits({0.1F, 0.2F, 0.3F, 0.4F});
    // Only the byte 1 keeps a row.
    const GaussianSplatScene kept = compactSceneByKeepMask(scene, std::vector<std::uint8_t>{0, 1, 2, 1});
    ASSERT_EQ(kept.splatCount(), 2U);
    EXPECT_EQ(kept.sh_degree, 1U);
    for (std::size_t r = 0; r < 2; ++r) {
        const std::size_t source = r == 0 ? 1 : 3;
        EXPECT_EQ(kept.means[r], scene.means[source]);
        EXPECT_EQ(kept.rotations[r], scene.rotations[source]);
        EXPECT_EQ(kept.log_scales[r], scene.log_scales[source]);
        EXPECT_EQ(kept.opacity_logits[r], scene.opacity_logits[source]);
        for (std::size_t k = 0; k < 12; ++k) {
            EXPECT_EQ(kept.sh_coefficients[r * 12 + k], scene.sh_coefficients[source * 12 + k]);
        }
    }
    EXPECT_EQ(failure([&] { compactSceneByKeepMask(scene, std::vector<std::uint8_t>(4, 0)); }).rfind("kept > 0U", 0), 0U);
    EXPECT_EQ(failure([&] { compactSceneByKeepMask(scene, std::vector<std::uint8_t>(3, 1)); })
                  .rfind("keep_mask.size() == count", 0),
              0U);
}

TEST(GaussianSplatPretrainingSimplification, DecisionAndTarget) {
    // Six splats against a phase maximum of 4; logits rank splat 3 and 0 lowest.
    const std::vector<float> logits{-1.0F, 2.0F, 3.0F, -5.0F, 1.0F, 0.5F};
    const struct {
        const char* name;
        bool growth;
        std::uint32_t target;
        std::uint32_t method;
        std::size_t splats;          // 0: refused
        const char* failure_start;   // condition or message start when refused
        const char* target_source;
    } cases[] = {
        {"grows: capped at the maximum", true, 0, 0, 4, "", "configured_maximum"},
        {"explicit target", false, 5, 0, 5, "", "explicit"},
        {"explicit target with growth", true, 2, 0, 2, "", "explicit"},
        {"no growth cannot cap", false, 0, 0, 0,
         "has_scheduled_growth || scene.splatCount() <= maximum_splats || "
         "config.sensitivity_pruning.pretraining_target_splats > 0U | no-growth refinement cannot automatically cap "
         "initial splats",
         ""},
        {"target equal to the count", false, 6, 0, 0, "target > 0U && target < scene.splatCount()", ""},
        {"spatial Fisher scores", false, 5, 2, 0, "false | PUP spatial Fisher pretraining scores are unavailable", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        GaussianSplatTrainingCallbacks callbacks;
        callbacks.log = [&](const std::string& line) { lines.push_back(line); };
        GaussianSplatPretrainingSimplification result;
        const std::string failed = failure([&] {
            result = simplifyGaussianSplatSceneBeforeTraining(sceneWithLogits(logits), {}, 8, 8, 4,
                                                              base::gpu::GpuExecutionApi::Vulkan, 0,
                                                              configWith(c.growth, c.target, c.method), callbacks);
        });
        if (c.splats == 0U) {
            EXPECT_EQ(failed.rfind(c.failure_start, 0), 0U) << c.name << ": " << failed;
            continue;
        }
        ASSERT_EQ(failed, "") << c.name;
        EXPECT_FALSE(result.canceled);
        ASSERT_EQ(result.scene.splatCount(), c.splats) << c.name;
        // The highest opacities stay, in row order.
        std::vector<float> expected;
        std::vector<float> sorted = logits;
        std::sort(sorted.begin(), sorted.end());
        const float cut = sorted[logits.size() - c.splats];
        for (const float l : logits) {
            if (l >= cut) expected.push_back(l);
        }
        EXPECT_EQ(result.scene.opacity_logits, expected) << c.name;
        ASSERT_FALSE(lines.empty());
        const std::string& prune = lines.back();
        EXPECT_EQ(prune.rfind("3DGS exact pretraining simplification stage=prune before=6 exact_target=" +
                                  std::to_string(c.splats) + " target_source=" + c.target_source +
                                  " accepted_approximate_band=0.05 selected=" + std::to_string(6 - c.splats) +
                                  " after=" + std::to_string(c.splats),
                              0),
                  0U)
            << prune;
        EXPECT_NE(prune.find(" score_method=activated_opacity "), std::string::npos);
    }
    // Within the maximum and no request: nothing happens.
    const GaussianSplatPretrainingSimplification unchanged = simplifyGaussianSplatSceneBeforeTraining(
        sceneWithLogits({1.0F, 2.0F}), {}, 8, 8, 4, base::gpu::GpuExecutionApi::Vulkan, 0, configWith(false, 0), {});
    EXPECT_EQ(unchanged.scene, sceneWithLogits({1.0F, 2.0F}));
}

TEST(GaussianSplatPretrainingSimplification, GrowthSchedule) {
    const struct {
        std::uint32_t total, every, stop;
        bool grows;
    } cases[] = {{1, 10, 50, false}, {100, 0, 50, false}, {100, 10, 0, false}, {100, 10, 50, true}, {100, 60, 50, false}};
    for (const auto& c : cases) {
        GaussianSplatTrainingConfig config;
        GaussianSplatTrainingPhase phase;
        phase.total_iterations = c.total;
        phase.densification.refine_every = c.every;
        phase.densification.growth_stop_iteration = c.stop;
        config.phases = {GaussianSplatTrainingPhase{}, phase};
        EXPECT_EQ(gaussianSplatHasScheduledGrowth(config), c.grows) << c.total << " " << c.every << " " << c.stop;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
