#pragma once

// What one training step reports to the trainer: the loss, the render's
// counts, the photo's brightness update and what refinement did, including
// the rows it pruned and added, so the trainer's splat count follows every
// refinement.

#include <cstdint>
#include <optional>

#include "algorithms/gaussian_splatting/trainer/photo_brightness_compensation.h"

namespace kestrivan::algorithms::gaussian_splatting {

struct GaussianSplatTrainingStepResult {
    float loss = 0.0F;
    bool loss_available = true;
    std::uint32_t num_visible = 0;
    std::uint32_t num_intersections = 0;
    bool finite = false;
    trainer::PhotoBrightnessUpdateResult photo_brightness;
    // A refine event (growth, pruning or the periodic support prune) was due
    // at this iteration and ran.
    bool refine_due = false;
    bool refined = false;
    bool refine_skipped = false;
    std::uint32_t pruned_count = 0;
    std::uint32_t added_count = 0;
    bool support_filter_applied = false;
    // The view the step trained on, when the caller named it.
    std::optional<std::uint64_t> view_index;
};

}  // namespace kestrivan::algorithms::gaussian_splatting
