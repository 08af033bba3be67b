#include "algorithms/sfm/incremental_sfm_engine_config.h"

namespace kestrivan::algorithms::sfm {

const char* toString(const FinalBaIntrinsicsPolicy policy) noexcept {
    switch (policy) {
        case FinalBaIntrinsicsPolicy::Core8:
            return "core8";
        case FinalBaIntrinsicsPolicy::Fixed:
            return "fixed";
    }
    return "unknown";
}

}  // namespace kestrivan::algorithms::sfm
