#include "base/gpu/hamming_ratio_policy.h"

#include "base/rassert/rassert.h"

namespace kestrivan::base::gpu {

HammingRatioThresholds buildExactHammingRatioThresholds(int descriptor_bit_count, double ratio_test) {
    // A NaN ratio fails here too: its comparisons are false.
    RASSERT((descriptor_bit_count == 128 || descriptor_bit_count == 256 || descriptor_bit_count == 512) &&
                ratio_test > 0.0 && ratio_test <= 1.0,
            descriptor_bit_count, ratio_test);
    HammingRatioThresholds thresholds;
    thresholds.fill(-1);
    // The same double products as the floating test, so the table cannot
    // disagree with it through rounding; at most 513 * 513 comparisons.
    for (int n = 0; n <= descriptor_bit_count; ++n) {
        for (int i = 0; i <= descriptor_bit_count; ++i) {
            if (static_cast<double>(n) * ratio_test > static_cast<double>(i)) {
                thresholds[static_cast<std::size_t>(n)] = i;
            }
        }
    }
    return thresholds;
}

}  // namespace kestrivan::base::gpu
