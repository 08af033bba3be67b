#include "algorithms/keypoints_detector/sift_execution_policy.h"

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

SiftExecutionPolicy resolveSiftExecutionPolicy(SiftExecutionProfile profile, SiftEmissionOrder diagnostic_emission) {
    RASSERT(diagnostic_emission == SiftEmissionOrder::LegacyRowAtomic ||
                diagnostic_emission == SiftEmissionOrder::StableSourceRaster,
            diagnostic_emission);
    switch (profile) {
        case SiftExecutionProfile::LegacyNative:
            return {diagnostic_emission == SiftEmissionOrder::LegacyRowAtomic ? "legacy_native"
                                                                              : "legacy_native_emission_diagnostic",
                    diagnostic_emission, kSiftHistogramSharedAtomic};
        case SiftExecutionProfile::RepeatableNativeV1:
            return {"repeatable_native_v1", SiftEmissionOrder::StableSourceRaster, kSiftHistogramLanePartitioned};
    }
    RASSERT(false, profile);
}

std::string siftExecutionPolicyLine(std::string_view backend, const SiftExecutionPolicy& policy,
                                    std::string_view extra_fields) {
    std::string line = "stage=sift_execution_policy backend=";
    line += backend;
    line += " seed=2391 profile=";
    line += policy.profile_name;
    line += " emission=";
    line += std::to_string(static_cast<std::int32_t>(policy.emission));
    line += " histogram=";
    line += std::to_string(policy.histogram);
    line += extra_fields;
    line += " default_profile=legacy_native legacy_bits_claim=0 cross_api_bits_claim=0\n";
    return line;
}

}  // namespace kestrivan::algorithms
