#include "algorithms/gaussian_splatting/trainer/photo_brightness_compensation.h"

#include <cmath>
#include <unordered_set>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

bool decayValid(float beta) noexcept {
    return std::isfinite(beta) && beta >= 0.0F && beta < 1.0F;
}

bool nonnegativeFinite(float value) noexcept {
    return std::isfinite(value) && value >= 0.0F;
}

bool positiveFinite(float value) noexcept {
    return std::isfinite(value) && value > 0.0F;
}

// Clamps to [-bound, bound]; true when the value lay outside.
bool clampToBound(float& value, float bound) noexcept {
    if (value > bound) {
        value = bound;
        return true;
    }
    if (value < -bound) {
        value = -bound;
        return true;
    }
    return false;
}

} // namespace

bool photoBrightnessConfigValid(const GaussianSplatOptimizerConfig& config) {
    if (!config.photo_brightness_compensation_enabled) {
        return true;
    }
    const float max_log = config.photo_brightness_max_abs_log_multiplier;
    const float max_offset = config.photo_brightness_max_abs_offset;
    // The bounds must keep the prior finite, and exp of the log bound must
    // stay finite in single precision (about 88.72).
    return decayValid(config.adam_beta1) && decayValid(config.adam_beta2) &&
           positiveFinite(config.photo_brightness_adam_epsilon) &&
           nonnegativeFinite(config.photo_brightness_multiplier_lr) &&
           nonnegativeFinite(config.photo_brightness_offset_lr) &&
           nonnegativeFinite(config.photo_brightness_multiplier_prior) &&
           nonnegativeFinite(config.photo_brightness_offset_prior) && positiveFinite(max_log) &&
           std::isfinite(std::exp(max_log)) && positiveFinite(max_offset) &&
           std::isfinite(config.photo_brightness_multiplier_prior * max_log * max_log) &&
           std::isfinite(config.photo_brightness_offset_prior * max_offset * max_offset);
}

void validatePhotoBrightnessConfig(const GaussianSplatOptimizerConfig& config) {
    RASSERT(photoBrightnessConfigValid(config), config.photo_brightness_compensation_enabled, config.adam_beta1,
            config.adam_beta2, config.photo_brightness_adam_epsilon, config.photo_brightness_max_abs_log_multiplier,
            config.photo_brightness_max_abs_offset);
}

float photoBrightnessMultiplier(const PhotoBrightnessState& state) {
    return std::exp(state.log_multiplier);
}

float photoBrightnessRegularizationLoss(const PhotoBrightnessState& state, const GaussianSplatOptimizerConfig& config) {
    return (config.photo_brightness_multiplier_prior * state.log_multiplier) * state.log_multiplier +
           (config.photo_brightness_offset_prior * state.offset) * state.offset;
}

void adamUpdate(float& value, float& first_moment, float& second_moment, std::uint32_t update_count,
                const GaussianSplatOptimizerConfig& config, float gradient, float learning_rate) {
    const float beta1 = config.adam_beta1;
    const float beta2 = config.adam_beta2;
    const float epsilon = config.photo_brightness_adam_epsilon;
    RASSERT(std::isfinite(value) && std::isfinite(gradient) && std::isfinite(learning_rate) &&
                learning_rate >= 0.0F && update_count > 0U && beta1 >= 0.0F && beta1 < 1.0F && beta2 >= 0.0F &&
                beta2 < 1.0F && epsilon > 0.0F,
            value, gradient, learning_rate, update_count, beta1, beta2, epsilon);
    first_moment = first_moment * beta1 + (1.0F - beta1) * gradient;
    second_moment = ((1.0F - beta2) * gradient) * gradient + beta2 * second_moment;
    const auto t = static_cast<float>(update_count);
    const float c1 = 1.0F - std::pow(beta1, t);
    const float c2 = 1.0F - std::pow(beta2, t);
    RASSERT(c1 > 0.0F && c2 > 0.0F && std::isfinite(first_moment) && std::isfinite(second_moment), c1, c2,
            first_moment, second_moment, update_count);
    const float step = ((first_moment / c1) * learning_rate) / (std::sqrt(second_moment / c2) + epsilon);
    value -= step;
    RASSERT(std::isfinite(value), value, step, first_moment, second_moment);
}

PhotoBrightnessUpdateResult updatePhotoBrightnessState(PhotoBrightnessState& state,
                                                       const PhotoBrightnessGradient& data_gradient,
                                                       const GaussianSplatOptimizerConfig& config,
                                                       std::uint32_t global_update) {
    RASSERT(photoBrightnessConfigValid(config) && config.photo_brightness_compensation_enabled &&
                !state.image_id.empty() && std::isfinite(data_gradient.log_multiplier) &&
                std::isfinite(data_gradient.offset),
            config.photo_brightness_compensation_enabled, state.image_id, data_gradient.log_multiplier,
            data_gradient.offset);
    const float regularization = photoBrightnessRegularizationLoss(state, config);
    RASSERT(std::isfinite(regularization), regularization, state.image_id, state.log_multiplier, state.offset);

    PhotoBrightnessUpdateResult result;
    result.regularization_loss = regularization;
    result.gradient = data_gradient;
    if (!config.photo_brightness_updates_enabled || global_update < config.photo_brightness_joint_start_iteration) {
        result.multiplier = photoBrightnessMultiplier(state);
        result.offset = state.offset;
        result.update_count = state.update_count;
        result.offset_update_count = state.offset_update_count;
        return result;
    }

    // Both prior gradients use the values from before this step.
    const float log_multiplier_gradient =
        2.0F * config.photo_brightness_multiplier_prior * state.log_multiplier + data_gradient.log_multiplier;
    const float offset_gradient = 2.0F * config.photo_brightness_offset_prior * state.offset + data_gradient.offset;

    state.update_count += 1U;
    adamUpdate(state.log_multiplier, state.log_multiplier_m1, state.log_multiplier_m2, state.update_count, config,
               log_multiplier_gradient, config.photo_brightness_multiplier_lr);
    const float max_log = config.photo_brightness_max_abs_log_multiplier;
    if (clampToBound(state.log_multiplier, max_log)) {
        state.multiplier_clamp_count += 1U; // moments are kept as they are
    }

    state.offset_update_count += 1U;
    adamUpdate(state.offset, state.offset_m1, state.offset_m2, state.offset_update_count, config, offset_gradient,
               config.photo_brightness_offset_lr);
    if (clampToBound(state.offset, config.photo_brightness_max_abs_offset)) {
        state.offset_clamp_count += 1U;
    }

    const float multiplier = photoBrightnessMultiplier(state);
    RASSERT(std::isfinite(state.log_multiplier) && std::isfinite(state.offset) && multiplier > 0.0F,
            state.log_multiplier, state.offset, multiplier);
    result.update_applied = true;
    result.multiplier_at_limit = std::abs(state.log_multiplier) >= max_log;
    result.offset_update_applied = true;
    result.multiplier = multiplier;
    result.offset = state.offset;
    result.update_count = state.update_count;
    result.offset_update_count = state.offset_update_count;
    return result;
}

std::vector<PhotoBrightnessState> makePhotoBrightnessStates(std::span<const std::string> image_ids) {
    RASSERT(!image_ids.empty(), image_ids.size());
    std::unordered_set<std::string> seen;
    std::vector<PhotoBrightnessState> states;
    states.reserve(image_ids.size());
    for (std::size_t i = 0; i < image_ids.size(); ++i) {
        const std::string& id = image_ids[i];
        RASSERT(!id.empty() && seen.insert(id).second, i, id);
        PhotoBrightnessState state;
        state.image_id = id;
        states.push_back(std::move(state));
    }
    return states;
}

void validatePhotoBrightnessStates(std::span<const PhotoBrightnessState> states,
                                   std::span<const std::string> expected_image_ids,
                                   const GaussianSplatOptimizerConfig& config) {
    RASSERT(photoBrightnessConfigValid(config) && config.photo_brightness_compensation_enabled &&
                states.size() == expected_image_ids.size(),
            config.photo_brightness_compensation_enabled, states.size(), expected_image_ids.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        const PhotoBrightnessState& s = states[i];
        RASSERT(s.image_id == expected_image_ids[i], i, s.image_id, expected_image_ids[i]);
        RASSERT(std::isfinite(s.log_multiplier) && std::isfinite(s.offset) && std::isfinite(s.log_multiplier_m1) &&
                    std::isfinite(s.log_multiplier_m2) && std::isfinite(s.offset_m1) && std::isfinite(s.offset_m2),
                i, s.image_id, s.log_multiplier, s.offset, s.log_multiplier_m2, s.offset_m2);
        RASSERT(std::abs(s.log_multiplier) <= config.photo_brightness_max_abs_log_multiplier &&
                    std::abs(s.offset) <= config.photo_brightness_max_abs_offset,
                i, s.image_id, s.log_multiplier, s.offset);
        RASSERT(s.log_multiplier_m2 >= 0.0F && s.offset_m2 >= 0.0F && s.offset_update_count <= s.update_count, i,
                s.image_id, s.log_multiplier_m2, s.offset_m2, s.offset_update_count, s.update_count);
    }
}

std::vector<PhotoBrightnessValue> photoBrightnessValues(std::span<const PhotoBrightnessState> states) {
    std::vector<PhotoBrightnessValue> values;
    values.reserve(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        const PhotoBrightnessState& s = states[i];
        RASSERT(!s.image_id.empty() && std::isfinite(s.log_multiplier) && std::isfinite(s.offset), i, s.image_id,
                s.log_multiplier, s.offset);
        const float multiplier = photoBrightnessMultiplier(s);
        RASSERT(std::isfinite(multiplier) && multiplier > 0.0F, i, s.image_id, multiplier);
        values.push_back({s.image_id, multiplier, s.offset, s.update_count, s.offset_update_count,
                          s.multiplier_clamp_count, s.offset_clamp_count});
    }
    return values;
}

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
