#pragma once

// Runs a call where every OpenMP region it opens gets a single thread: inside
// an active outer region with nesting disabled. Tests use it to show that a
// result depends on the requested worker count only, not on the threads
// granted.

#include <omp.h>

namespace kestrivan::algorithms::sfm::ba::testing {

template <typename Call>
void runWithOneThreadPerRegion(Call&& call) {
    const int previous_levels = omp_get_max_active_levels();
    omp_set_max_active_levels(1);
#pragma omp parallel num_threads(2)
    {
        if (omp_get_thread_num() == 0) {
            call();
        }
    }
    omp_set_max_active_levels(previous_levels);
}

}  // namespace kestrivan::algorithms::sfm::ba::testing
