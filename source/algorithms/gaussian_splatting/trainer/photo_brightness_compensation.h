#pragma once

// Per-photo brightness compensation: each training photo carries a multiplier
// (stored as its natural log, so it stays positive) and an offset, shared by
// R, G and B and applied to the rendered colour before the image loss, so
// exposure differences between photos are not baked into the splats. Both
// learn together by Adam from the photo's loss gradient plus quadratic priors
// towards the identity, and are clamped to configured bounds after each step.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer_settings.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_config.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

inline constexpr const char* kPhotoBrightnessModelName = "rgb_shared_clamped_exp_log_multiplier_plus_offset";

struct PhotoBrightnessState {
    std::string image_id;
    float log_multiplier = 0.0F;
    float offset = 0.0F;
    float log_multiplier_m1 = 0.0F;
    float log_multiplier_m2 = 0.0F;
    float offset_m1 = 0.0F;
    float offset_m2 = 0.0F;
    std::uint32_t update_count = 0;        // Adam time of the log multiplier
    std::uint32_t offset_update_count = 0; // Adam time of the offset; never above update_count
    std::uint32_t multiplier_clamp_count = 0;
    std::uint32_t offset_clamp_count = 0;

    friend bool operator==(const PhotoBrightnessState&, const PhotoBrightnessState&) = default;
};

// The photo's image-loss gradient with respect to its two parameters.
struct PhotoBrightnessGradient {
    float log_multiplier = 0.0F;
    float offset = 0.0F;
};

struct PhotoBrightnessUpdateResult {
    bool update_applied = false;
    bool multiplier_at_limit = false;
    bool offset_update_applied = false;
    float multiplier = 1.0F;
    float offset = 0.0F;
    float regularization_loss = 0.0F; // prior before the update
    PhotoBrightnessGradient gradient;
    std::uint32_t update_count = 0;
    std::uint32_t offset_update_count = 0;
};

// With compensation off the configuration is valid whatever the other fields hold.
bool photoBrightnessConfigValid(const GaussianSplatOptimizerConfig& config);
void validatePhotoBrightnessConfig(const GaussianSplatOptimizerConfig& config);

float photoBrightnessMultiplier(const PhotoBrightnessState& state);

// multiplier_prior * log_multiplier^2 + offset_prior * offset^2.
float photoBrightnessRegularizationLoss(const PhotoBrightnessState& state, const GaussianSplatOptimizerConfig& config);

// One single-precision Adam step with bias correction at time update_count (> 0).
void adamUpdate(float& value, float& first_moment, float& second_moment, std::uint32_t update_count,
                const GaussianSplatOptimizerConfig& config, float gradient, float learning_rate);

// One photo step; before the joint start or with updates off the state is only reported.
PhotoBrightnessUpdateResult updatePhotoBrightnessState(PhotoBrightnessState& state,
                                                       const PhotoBrightnessGradient& data_gradient,
                                                       const GaussianSplatOptimizerConfig& config,
                                                       std::uint32_t global_update);

// Identity states, one per id in order; ids must be non-empty and distinct.
std::vector<PhotoBrightnessState> makePhotoBrightnessStates(std::span<const std::string> image_ids);

// Checks supplied states (a continuation) against the views they will serve.
void validatePhotoBrightnessStates(std::span<const PhotoBrightnessState> states,
                                   std::span<const std::string> expected_image_ids,
                                   const GaussianSplatOptimizerConfig& config);

std::vector<PhotoBrightnessValue> photoBrightnessValues(std::span<const PhotoBrightnessState> states);

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
