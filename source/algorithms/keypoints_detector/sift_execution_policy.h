#pragma once

// How a SIFT back end runs: the execution profile chosen by the caller is
// resolved into the order in which compaction emits records and the
// histogram schedule of the orientation and descriptor stages.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrivan::algorithms {

enum class SiftExecutionProfile : std::int32_t {
    // Device atomics whose order is not fixed: fastest, not repeatable.
    LegacyNative = 0,
    // Stable emission and fixed-order histograms: the same image always
    // gives the same keypoints and descriptors.
    RepeatableNativeV1 = 1,
};

enum class SiftEmissionOrder : std::int32_t {
    // Records of one row appended with device atomics behind host-computed
    // row offsets; the order inside a row is not defined.
    LegacyRowAtomic = 0,
    // Tile-ordered stable compaction: records keep their source raster order.
    StableSourceRaster = 1,
};

// Histogram schedules of the orientation and descriptor kernels.
inline constexpr std::int32_t kSiftHistogramSharedAtomic = 0;
inline constexpr std::int32_t kSiftHistogramSingleThread = 1;
inline constexpr std::int32_t kSiftHistogramLanePartitioned = 2;

struct SiftExecutionPolicy {
    std::string_view profile_name;  // a static string
    SiftEmissionOrder emission = SiftEmissionOrder::LegacyRowAtomic;
    std::int32_t histogram = kSiftHistogramSharedAtomic;
};

// The legacy profile takes the requested emission order (a diagnostic
// switch); the repeatable profile always emits stably and sums histograms in
// a fixed order. An emission order other than the two, or an unknown
// profile, fails a runtime check.
SiftExecutionPolicy resolveSiftExecutionPolicy(SiftExecutionProfile profile, SiftEmissionOrder diagnostic_emission);

// The back end's policy line, e.g. "stage=sift_execution_policy backend=cuda
// seed=2391 profile=legacy_native emission=0 histogram=0 default_profile=
// legacy_native legacy_bits_claim=0 cross_api_bits_claim=0\n". `extra_fields`
// (each with its leading blank) go between the histogram and the default
// profile.
std::string siftExecutionPolicyLine(std::string_view backend, const SiftExecutionPolicy& policy,
                                    std::string_view extra_fields = {});

}  // namespace kestrivan::algorithms
