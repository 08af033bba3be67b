#pragma once

// How PUP scores treat the singular values of a splat's 6 x 6 Fisher block.

#include <cstdint>

namespace kestrivan::algorithms::gaussian_splatting::trainer {

enum class PupLogDetPolicy : std::uint32_t {
    // Singular values as they are; any value <= 0 makes the score invalid.
    OfficialSvdNoFloor = 0,
    // Every singular value raised to the floor.
    RegularizedSvd = 1,
    // Only singular values of exactly 0 replaced by the floor.
    SingularOnlySvdFloor = 2,
};

constexpr const char* pupLogDetPolicyName(PupLogDetPolicy policy) noexcept {
    switch (policy) {
        case PupLogDetPolicy::OfficialSvdNoFloor:
            return "official_svd_no_floor";
        case PupLogDetPolicy::RegularizedSvd:
            return "regularized_svd";
        case PupLogDetPolicy::SingularOnlySvdFloor:
            return "singular_only_svd_floor";
    }
    return "invalid";
}

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
