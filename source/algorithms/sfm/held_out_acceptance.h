#pragma once

// The verdict on a change of cameras and calibrations judged on tracks that
// its bundle adjustment never saw (see held_out_validator.h for how the
// tracks are set aside and compared): the state after must keep enough
// valid held-out tracks and observations and reproject them better.

#include <cstdint>
#include <string>
#include <vector>


namespace kestrivan::algorithms::sfm {

struct HeldOutAcceptanceThresholds {
    double minimum_valid_tracks_ratio = 0.8;        // [0, 1]
    double minimum_valid_observations_ratio = 0.8;  // [0, 1]
    double maximum_behind_observations_ratio = 1.2; // >= 0
    double maximum_numerical_failures_ratio = 1.2;  // >= 0
    double maximum_median_reprojection_ratio = 0.9; // > 0
    double maximum_p95_reprojection_ratio = 1.1;    // > 0
};

struct HeldOutComparison {
    int common_valid_observations = 0;
    int baseline_valid_tracks = 0;
    int candidate_valid_tracks = 0;
    int baseline_valid_observations = 0;
    int candidate_valid_observations = 0;
    int baseline_behind_observations = 0;
    int candidate_behind_observations = 0;
    int baseline_numerical_failures = 0;
    int candidate_numerical_failures = 0;
    double baseline_median_px = -1.0;
    double candidate_median_px = -1.0;
    double baseline_p95_px = -1.0;
    double candidate_p95_px = -1.0;
};

struct HeldOutAcceptance {
    bool accepted = false;
    std::string reason;  // empty when accepted
};

// The first failing rule names the rejection: no common valid observation,
// fewer valid tracks, fewer valid observations, more behind-camera
// observations, more numerical failures, median not improved, p95 not
// improved. A NaN statistic never passes. Invalid thresholds fail a runtime
// check.
HeldOutAcceptance evaluateHeldOutAcceptance(const HeldOutComparison& comparison,
                                            const HeldOutAcceptanceThresholds& thresholds);

// Error statistics of one scope (the whole evaluation or one calibration
// group). A percentile at level q is the element floor((n - 1) q) of the
// sorted errors, with no interpolation; -1 for no errors. The ratios are
// candidate over baseline, -1 when the baseline value is not above 0.
double heldOutErrorPercentile(std::vector<double> errors, double q);

struct HeldOutScopeStatistics {
    double baseline_median_px = -1.0;
    double baseline_p95_px = -1.0;
    double baseline_max_px = -1.0;
    double candidate_median_px = -1.0;
    double candidate_p95_px = -1.0;
    double candidate_max_px = -1.0;
    double median_ratio = -1.0;
    double p95_ratio = -1.0;
};

HeldOutScopeStatistics heldOutScopeStatistics(const std::vector<double>& baseline_errors,
                                              const std::vector<double>& candidate_errors);

}  // namespace kestrivan::algorithms::sfm

// The partition and the evaluation that produce the comparisons judged
// here; their callers reach them through this header as well. Included last
// so that it finds the records above.
#include "algorithms/sfm/held_out_validator.h"
