// Per-photo brightness: configuration rules, Adam steps against hand
// computations, the update gate and clamps, and state creation and checks.

#include "algorithms/gaussian_splatting/trainer/photo_brightness_compensation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition();
    }
    return "";
}

PhotoBrightnessState freshState(const char* id = "img") {
    PhotoBrightnessState state;
    state.image_id = id;
    return state;
}

TEST(PhotoBrightnessCompensation, ConfigurationValidity) {
    struct Case {
        const char* name;
        std::function<void(GaussianSplatOptimizerConfig&)> change;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"start values", [](auto&) {}, true},
        {"beta1 of 1", [](auto& c) { c.adam_beta1 = 1.0F; }, false},
        {"beta2 negative", [](auto& c) { c.adam_beta2 = -0.1F; }, false},
        {"beta1 of 0", [](auto& c) { c.adam_beta1 = 0.0F; }, true},
        {"epsilon 0", [](auto& c) { c.photo_brightness_adam_epsilon = 0.0F; }, false},
        {"negative learning rate", [](auto& c) { c.photo_brightness_offset_lr = -0.001F; }, false},
        {"zero learning rate", [](auto& c) { c.photo_brightness_multiplier_lr = 0.0F; }, true},
        {"NaN prior", [](auto& c) { c.photo_brightness_offset_prior = kNan; }, false},
        {"log bound 89 overflows exp", [](auto& c) { c.photo_brightness_max_abs_log_multiplier = 89.0F; }, false},
        {"log bound 88", [](auto& c) { c.photo_brightness_max_abs_log_multiplier = 88.0F; }, true},
        {"log bound 0", [](auto& c) { c.photo_brightness_max_abs_log_multiplier = 0.0F; }, false},
        {"offset bound 0", [](auto& c) { c.photo_brightness_max_abs_offset = 0.0F; }, false},
        {"prior at the bound overflows",
         [](auto& c) {
             c.photo_brightness_max_abs_log_multiplier = 88.0F;
             c.photo_brightness_multiplier_prior = 1.0e35F;
         },
         false},
        {"compensation off ignores the rest",
         [](auto& c) {
             c.photo_brightness_compensation_enabled = false;
             c.adam_beta1 = kNan;
             c.photo_brightness_adam_epsilon = -1.0F;
             c.photo_brightness_max_abs_offset = 0.0F;
         },
         true},
    };
    for (const Case& c : cases) {
        GaussianSplatOptimizerConfig config;
        c.change(config);
        EXPECT_EQ(photoBrightnessConfigValid(config), c.valid) << c.name;
        EXPECT_EQ(failure([&] { validatePhotoBrightnessConfig(config); }).empty(), c.valid) << c.name;
    }
}

TEST(PhotoBrightnessCompensation, AdamStepsMatchHandComputation) {
    struct Case {
        const char* name;
        float value, m1, m2;
        std::uint32_t t;
        float gradient, lr, beta1, beta2;
        float expected_value, expected_m1, expected_m2;
    };
    // Second step: m1 = 0.9*0.05 + 0.1*0.48 = 0.093, m2 = 0.001*0.48^2 + 0.999*0.00025
    // = 0.00048015, step = (0.093/0.19)*0.01 / sqrt(0.00048015/0.001999) = 0.0099873.
    const std::vector<Case> cases = {
        {"first step is the learning rate", 0.0F, 0.0F, 0.0F, 1, 0.5F, 0.01F, 0.9F, 0.999F, -0.01F, 0.05F, 0.00025F},
        {"second step", -0.01F, 0.05F, 0.00025F, 2, 0.48F, 0.01F, 0.9F, 0.999F, -0.0199873F, 0.093F, 0.00048015F},
        {"no decay", 1.0F, 7.0F, 7.0F, 1, -2.0F, 0.1F, 0.0F, 0.0F, 1.1F, -2.0F, 4.0F},
        {"zero learning rate", 0.3F, 0.0F, 0.0F, 1, 1.0F, 0.0F, 0.9F, 0.999F, 0.3F, 0.1F, 0.001F},
    };
    for (const Case& c : cases) {
        GaussianSplatOptimizerConfig config;
        config.adam_beta1 = c.beta1;
        config.adam_beta2 = c.beta2;
        float value = c.value;
        float m1 = c.m1;
        float m2 = c.m2;
        adamUpdate(value, m1, m2, c.t, config, c.gradient, c.lr);
        EXPECT_NEAR(value, c.expected_value, 1.0e-6F) << c.name;
        EXPECT_NEAR(m1, c.expected_m1, 1.0e-7F) << c.name;
        // 1 - 0.999 is 0.00099998713 in single precision: compare m2 relatively.
        EXPECT_NEAR(m2, c.expected_m2, 2.0e-5F * c.expected_m2) << c.name;
    }
    const GaussianSplatOptimizerConfig config;
    float v = 0.0F;
    float m1 = 0.0F;
    float m2 = 0.0F;
    EXPECT_NE(failure([&] { adamUpdate(v, m1, m2, 0, config, 1.0F, 0.01F); }), "");
    EXPECT_NE(failure([&] { adamUpdate(v, m1, m2, 1, config, kNan, 0.01F); }), "");
    EXPECT_NE(failure([&] { adamUpdate(v, m1, m2, 1, config, 1.0F, -0.01F); }), "");
    EXPECT_NE(failure([&] { adamUpdate(v, m1, m2, 1, config, 1.0F, kInf); }), "");
    EXPECT_EQ(m1, 0.0F);
}

TEST(PhotoBrightnessCompensation, UpdatesFollowTheWorkedExample) {
    const GaussianSplatOptimizerConfig config;
    PhotoBrightnessState state = freshState();
    const PhotoBrightnessUpdateResult first = updatePhotoBrightnessState(state, {0.5F, -0.2F}, config, 0);
    EXPECT_TRUE(first.update_applied);
    EXPECT_TRUE(first.offset_update_applied);
    EXPECT_FALSE(first.multiplier_at_limit);
    EXPECT_EQ(first.regularization_loss, 0.0F);
    EXPECT_NEAR(state.log_multiplier, -0.01F, 1.0e-7F);
    EXPECT_NEAR(first.multiplier, 0.99005F, 1.0e-5F);
    EXPECT_NEAR(state.offset, 0.001F, 1.0e-8F);
    EXPECT_EQ(first.offset, state.offset);
    EXPECT_EQ(first.gradient.log_multiplier, 0.5F);
    EXPECT_EQ(first.gradient.offset, -0.2F);
    EXPECT_EQ(first.update_count, 1U);
    EXPECT_EQ(first.offset_update_count, 1U);

    // Prior gradients 2*1*(-0.01) and 2*10*0.001 join the data gradient: 0.48 and -0.18.
    const PhotoBrightnessUpdateResult second = updatePhotoBrightnessState(state, {0.5F, -0.2F}, config, 1);
    EXPECT_NEAR(second.regularization_loss, 0.00011F, 1.0e-9F);
    EXPECT_NEAR(state.log_multiplier, -0.0199873F, 1.0e-6F);
    EXPECT_NEAR(state.log_multiplier_m1, 0.093F, 1.0e-7F);
    EXPECT_NEAR(state.offset, 0.00199588F, 1.0e-7F);
    EXPECT_NEAR(state.offset_m1, -0.036F, 1.0e-7F);
    EXPECT_NEAR(state.offset_m2, 0.00007236F, 2.0e-9F);
    EXPECT_EQ(state.update_count, 2U);
    EXPECT_EQ(state.offset_update_count, 2U);
    EXPECT_EQ(state.multiplier_clamp_count + state.offset_clamp_count, 0U);
}

TEST(PhotoBrightnessCompensation, GateClampAndFailures) {
    GaussianSplatOptimizerConfig config;
    config.photo_brightness_joint_start_iteration = 5;
    PhotoBrightnessState state = freshState();
    const PhotoBrightnessUpdateResult before = updatePhotoBrightnessState(state, {0.5F, -0.2F}, config, 4);
    EXPECT_FALSE(before.update_applied);
    EXPECT_FALSE(before.offset_update_applied);
    EXPECT_EQ(before.multiplier, 1.0F);
    EXPECT_EQ(before.offset, 0.0F);
    EXPECT_EQ(state, freshState());
    EXPECT_TRUE(updatePhotoBrightnessState(state, {0.5F, -0.2F}, config, 5).update_applied);

    // Updates off: applied frozen, the prior is still reported.
    config.photo_brightness_updates_enabled = false;
    PhotoBrightnessState frozen = freshState();
    frozen.log_multiplier = 0.1F;
    frozen.offset = 0.01F;
    const PhotoBrightnessState frozen_copy = frozen;
    const PhotoBrightnessUpdateResult off = updatePhotoBrightnessState(frozen, {1.0F, 1.0F}, config, 100);
    EXPECT_FALSE(off.update_applied);
    EXPECT_NEAR(off.regularization_loss, 0.011F, 1.0e-8F);
    EXPECT_EQ(frozen, frozen_copy);

    // A step past the log bound lands exactly on it; moments are kept.
    const GaussianSplatOptimizerConfig start;
    PhotoBrightnessState high = freshState();
    high.log_multiplier = 1.38F;
    const PhotoBrightnessUpdateResult clamped = updatePhotoBrightnessState(high, {-10.0F, 0.0F}, start, 0);
    EXPECT_EQ(high.log_multiplier, 1.3862944F);
    EXPECT_TRUE(clamped.multiplier_at_limit);
    EXPECT_EQ(high.multiplier_clamp_count, 1U);
    EXPECT_NE(high.log_multiplier_m1, 0.0F);
    EXPECT_GT(high.log_multiplier_m2, 0.0F);
    PhotoBrightnessState low = freshState();
    low.offset = -0.2499F;
    updatePhotoBrightnessState(low, {0.0F, 100.0F}, start, 0);
    EXPECT_EQ(low.offset, -0.25F);
    EXPECT_EQ(low.offset_clamp_count, 1U);

    // Bad gradients and a disabled configuration fail before anything changes.
    for (const PhotoBrightnessGradient bad : {PhotoBrightnessGradient{kNan, 0.0F}, PhotoBrightnessGradient{0.0F, kInf}}) {
        PhotoBrightnessState s = freshState();
        EXPECT_NE(failure([&] { updatePhotoBrightnessState(s, bad, start, 0); }), "");
        EXPECT_EQ(s, freshState());
    }
    GaussianSplatOptimizerConfig disabled;
    disabled.photo_brightness_compensation_enabled = false;
    PhotoBrightnessState s = freshState();
    EXPECT_NE(failure([&] { updatePhotoBrightnessState(s, {0.1F, 0.1F}, disabled, 0); }), "");
    PhotoBrightnessState nameless;
    EXPECT_NE(failure([&] { updatePhotoBrightnessState(nameless, {0.1F, 0.1F}, start, 0); }), "");
}

TEST(PhotoBrightnessCompensation, StatesAreCreatedValidatedAndExported) {
    const std::vector<std::string> ids = {"b", "a", "c"};
    const std::vector<PhotoBrightnessState> states = makePhotoBrightnessStates(ids);
    ASSERT_EQ(states.size(), 3U);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(states[i], freshState(ids[i].c_str())) << i;
    }
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{}, std::vector<std::string>{"a", ""}, std::vector<std::string>{"a", "b", "a"}}) {
        EXPECT_NE(failure([&] { (void)makePhotoBrightnessStates(bad); }), "");
    }

    const GaussianSplatOptimizerConfig config;
    EXPECT_EQ(failure([&] { validatePhotoBrightnessStates(states, ids, config); }), "");
    struct Case {
        const char* name;
        std::function<void(PhotoBrightnessState&)> change;
    };
    const std::vector<Case> broken = {
        {"offset count above update count", [](auto& s) { s.offset_update_count = 1; }},
        {"other photo", [](auto& s) { s.image_id = "z"; }},
        {"log multiplier past bound", [](auto& s) { s.log_multiplier = 1.4F; }},
        {"offset past bound", [](auto& s) { s.offset = -0.26F; }},
        {"negative second moment", [](auto& s) { s.offset_m2 = -1.0e-9F; }},
        {"NaN moment", [](auto& s) { s.log_multiplier_m1 = kNan; }},
    };
    for (const Case& c : broken) {
        std::vector<PhotoBrightnessState> changed = states;
        c.change(changed[1]);
        EXPECT_NE(failure([&] { validatePhotoBrightnessStates(changed, ids, config); }), "") << c.name;
    }
    std::vector<PhotoBrightnessState> clamped = states;
    clamped[0].multiplier_clamp_count = 7; // clamp counters are not examined
    clamped[0].update_count = 3;
    clamped[0].offset_update_count = 3;
    EXPECT_EQ(failure([&] { validatePhotoBrightnessStates(clamped, ids, config); }), "");
    EXPECT_NE(failure([&] { validatePhotoBrightnessStates(states, std::vector<std::string>{"b", "a"}, config); }), "");
    GaussianSplatOptimizerConfig disabled;
    disabled.photo_brightness_compensation_enabled = false;
    EXPECT_NE(failure([&] { validatePhotoBrightnessStates(states, ids, disabled); }), "");

    std::vector<PhotoBrightnessState> exported = states;
    exported[2].log_multiplier = std::log(2.0F);
    exported[2].offset = -0.05F;
    exported[2].update_count = 4;
    exported[2].offset_update_count = 3;
    exported[2].multiplier_clamp_count = 2;
    exported[2].offset_clamp_count = 1;
    const std::vector<PhotoBrightnessValue> values = photoBrightnessValues(exported);
    ASSERT_EQ(values.size(), 3U);
    EXPECT_EQ(values[0].image_id, "b");
    EXPECT_EQ(values[0].multiplier, 1.0F);
    EXPECT_EQ(values[2].image_id, "c");
    EXPECT_NEAR(values[2].multiplier, 2.0F, 1.0e-6F);
    EXPECT_EQ(values[2].offset, -0.05F);
    EXPECT_EQ(values[2].update_count, 4U);
    EXPECT_EQ(values[2].offset_update_count, 3U);
    EXPECT_EQ(values[2].multiplier_clamp_count, 2U);
    EXPECT_EQ(values[2].offset_clamp_count, 1U);
    exported[1].offset = kNan;
    EXPECT_NE(failure([&] { (void)photoBrightnessValues(exported); }), "");
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::trainer
