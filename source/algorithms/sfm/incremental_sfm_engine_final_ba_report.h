#pragma once

// The RESULT line that closes every complete bundle adjustment of the
// incremental engine, written from its report.

#include "algorithms/sfm/incremental_final_ba_report.h"

namespace kestrivan::algorithms::sfm {

// Writes the "[incremental-final-ba] RESULT" line of `report` to standard
// output.
void logFinalBaResult(const IncrementalFinalBaReport& report);

}  // namespace kestrivan::algorithms::sfm
