#include "algorithms/sfm/held_out_acceptance.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

double heldOutErrorPercentile(std::vector<double> errors, double q) {
    if (errors.empty()) {
        return -1.0;
    }
    std::sort(errors.begin(), errors.end());
    // The product in double precision, truncated toward zero.
    const auto index = static_cast<std::size_t>(static_cast<double>(errors.size() - 1U) * q);
    return errors[std::min(index, errors.size() - 1U)];
}

HeldOutScopeStatistics heldOutScopeStatistics(const std::vector<double>& baseline_errors,
                                              const std::vector<double>& candidate_errors) {
    HeldOutScopeStatistics s;
    s.baseline_median_px = heldOutErrorPercentile(baseline_errors, 0.5);
    s.baseline_p95_px = heldOutErrorPercentile(baseline_errors, 0.95);
    s.baseline_max_px = heldOutErrorPercentile(baseline_errors, 1.0);
    s.candidate_median_px = heldOutErrorPercentile(candidate_errors, 0.5);
    s.candidate_p95_px = heldOutErrorPercentile(candidate_errors, 0.95);
    s.candidate_max_px = heldOutErrorPercentile(candidate_errors, 1.0);
    s.median_ratio = s.baseline_median_px > 0.0 ? s.candidate_median_px / s.baseline_median_px : -1.0;
    s.p95_ratio = s.baseline_p95_px > 0.0 ? s.candidate_p95_px / s.baseline_p95_px : -1.0;
    return s;
}

HeldOutAcceptance evaluateHeldOutAcceptance(const HeldOutComparison& c, const HeldOutAcceptanceThresholds& t) {
    RASSERT(std::isfinite(t.minimum_valid_tracks_ratio) && std::isfinite(t.minimum_valid_observations_ratio) &&
                std::isfinite(t.maximum_behind_observations_ratio) &&
                std::isfinite(t.maximum_numerical_failures_ratio) &&
                std::isfinite(t.maximum_median_reprojection_ratio) &&
                std::isfinite(t.maximum_p95_reprojection_ratio) && t.minimum_valid_tracks_ratio >= 0.0 &&
                t.minimum_valid_tracks_ratio <= 1.0 && t.minimum_valid_observations_ratio >= 0.0 &&
                t.minimum_valid_observations_ratio <= 1.0 && t.maximum_behind_observations_ratio >= 0.0 &&
                t.maximum_numerical_failures_ratio >= 0.0 && t.maximum_median_reprojection_ratio > 0.0 &&
                t.maximum_p95_reprojection_ratio > 0.0,
            t.minimum_valid_tracks_ratio, t.minimum_valid_observations_ratio, t.maximum_behind_observations_ratio,
            t.maximum_numerical_failures_ratio, t.maximum_median_reprojection_ratio, t.maximum_p95_reprojection_ratio);
    HeldOutAcceptance verdict;
    const auto d = [](int count) { return static_cast<double>(count); };
    if (c.common_valid_observations <= 0) {
        verdict.reason = "NO_COMMON_VALID_HELD_OUT_OBSERVATIONS";
    } else if (d(c.baseline_valid_tracks) * t.minimum_valid_tracks_ratio > d(c.candidate_valid_tracks)) {
        verdict.reason = "FEWER_HELD_OUT_VALID_TRACKS";
    } else if (d(c.baseline_valid_observations) * t.minimum_valid_observations_ratio >
               d(c.candidate_valid_observations)) {
        verdict.reason = "FEWER_HELD_OUT_VALID_OBSERVATIONS";
    } else if (d(c.candidate_behind_observations) >
               d(c.baseline_behind_observations) * t.maximum_behind_observations_ratio) {
        verdict.reason = "MORE_HELD_OUT_BEHIND_OBSERVATIONS";
    } else if (d(c.candidate_numerical_failures) >
               d(c.baseline_numerical_failures) * t.maximum_numerical_failures_ratio) {
        verdict.reason = "MORE_HELD_OUT_NUMERICAL_FAILURES";
    } else if (!(c.baseline_median_px > 0.0 &&
                 c.candidate_median_px < c.baseline_median_px * t.maximum_median_reprojection_ratio)) {
        verdict.reason = "HELD_OUT_MEDIAN_NOT_IMPROVED";
    } else if (!(c.candidate_p95_px < c.baseline_p95_px * t.maximum_p95_reprojection_ratio)) {
        verdict.reason = "HELD_OUT_P95_NOT_IMPROVED";
    } else {
        verdict.accepted = true;
    }
    return verdict;
}

}  // namespace kestrivan::algorithms::sfm
