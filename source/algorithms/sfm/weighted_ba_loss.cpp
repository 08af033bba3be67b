#include "algorithms/sfm/weighted_ba_loss.h"

#include <algorithm>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

WeightedBaLoss::WeightedBaLoss(std::shared_ptr<const ba::LossFunction> natural) : natural_(std::move(natural)) {
    RASSERT(natural_ != nullptr, natural_ != nullptr);
    // Fiducial weights are 40 / (corner spread class) plus three literals;
    // callers compute them by the same division, so exact lookup is safe.
    std::vector<double> weights{20.0, 40.0, 6.0};
    for (int n = 4; n <= 40; n += 4) {
        weights.push_back(40.0 / n);
    }
    std::sort(weights.begin(), weights.end());
    weights.erase(std::unique(weights.begin(), weights.end()), weights.end());
    fiducial_.reserve(weights.size());
    for (const double weight : weights) {
        std::shared_ptr<const ba::LossFunction> loss = ba::scaledLoss(natural_, weight);
        RASSERT(loss != nullptr, weight);
        fiducial_.emplace_back(weight, std::move(loss));
    }
}

const std::shared_ptr<const ba::LossFunction>& WeightedBaLoss::forWeight(double weight) const {
    if (weight == 1.0) {
        return natural_;
    }
    const auto found = std::find_if(fiducial_.cbegin(), fiducial_.cend(),
                                    [weight](const auto& entry) { return entry.first == weight; });
    RASSERT(found != fiducial_.cend(), weight, fiducial_.size(), 20.0, 40.0, 40.0, 6.0);
    return found->second;
}

}  // namespace kestrivan::algorithms::sfm
