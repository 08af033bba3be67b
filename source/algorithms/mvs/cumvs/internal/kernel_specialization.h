#pragma once

// The four compiled specialisations of the initial cost and monolithic
// propagation passes: native (camera models and per-pixel reference rays)
// by geometric (the pass also scores agreement with the sources' depth
// maps). No pass chooses between them per pixel.

#include <array>
#include <cstdint>
#include <type_traits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::cumvs::internal {

inline constexpr int kKernelVariantCount = 4;

// Names by index, also the keys of the Vulkan variant programs.
inline constexpr std::array<const char*, kKernelVariantCount> kKernelVariantNames = {
    "frame_photo", "frame_geometry", "native_photo", "native_geometry"};

// Index 2 native + geometric.
inline int selectKernelVariant(std::uint32_t native, std::uint32_t geometric) {
    RASSERT(native<=1 && (geometric==0 || geometric==1), native, geometric);
    return static_cast<int>(2 * native + geometric);
}

inline int selectKernelVariant(std::uint32_t native, std::int32_t geometric) {
    return selectKernelVariant(native, static_cast<std::uint32_t>(geometric));
}

// Calls visitor(std::bool_constant<native>, std::bool_constant<geometric>)
// with the compile-time pair of the index.
template <typename Visitor>
decltype(auto) visitKernelVariant(int index, Visitor&& visitor) {
    switch (index) {
        case 0: return visitor(std::false_type{}, std::false_type{});
        case 1: return visitor(std::false_type{}, std::true_type{});
        case 2: return visitor(std::true_type{}, std::false_type{});
        case 3: return visitor(std::true_type{}, std::true_type{});
        default: break;
    }
    // A back end that keeps its four variant programs in an array rejects an
    // index above 3 before it visits; anything else reaching here is a
    // corrupted index.
    RASSERT(false, "invalid CUMVS kernel specialization");
    return visitor(std::false_type{}, std::false_type{});
}

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
