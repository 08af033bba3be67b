#pragma once

// The robust loss of a reprojection factor chosen by the weight of its
// observation: weight 1 gets the problem's natural loss, the larger weights
// of fiducial evidence get the natural loss scaled by the weight. Every loss
// is built once, so all factors of one weight share one loss object.

#include <memory>
#include <utility>
#include <vector>

#include "algorithms/sfm/ba/loss_function.h"

namespace kestrivan::algorithms::sfm {

class WeightedBaLoss {
public:
    // `natural` must not be null (runtime check).
    explicit WeightedBaLoss(std::shared_ptr<const ba::LossFunction> natural);

    // The loss of `weight`, which must be one of the supported weights exactly
    // (1, 20, 40, 6 and 40.0 / n for n = 4, 8, ..., 40); anything else, NaN
    // included, fails a runtime check rather than silently weighing the
    // observation wrongly.
    const std::shared_ptr<const ba::LossFunction>& forWeight(double weight) const;

private:
    std::shared_ptr<const ba::LossFunction> natural_;
    std::vector<std::pair<double, std::shared_ptr<const ba::LossFunction>>> fiducial_;
};

}  // namespace kestrivan::algorithms::sfm
