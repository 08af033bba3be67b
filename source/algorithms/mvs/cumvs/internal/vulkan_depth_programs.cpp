#include "algorithms/mvs/cumvs/internal/vulkan_depth_programs.h"

#include "algorithms/mvs/cumvs/internal/kernel_specialization.h"
#include "kestrivan_mvs_vk_programs.h"

namespace kestrivan::algorithms::mvs::cumvs::internal {
namespace {

namespace programs = avk2::programs;

using Family = std::array<const avk2::ProgramBinaries*, kKernelVariantCount>;

const Family& family(DepthVariantFamily family) {
    static const std::array<Family, 3> families = {
        Family{&programs::program_020_initial_cost_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_0_comp,
               &programs::program_020_initial_cost_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_1_comp,
               &programs::program_020_initial_cost_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_0_comp,
               &programs::program_020_initial_cost_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_1_comp},
        Family{&programs::program_030_propagate_black_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_0_comp,
               &programs::program_030_propagate_black_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_1_comp,
               &programs::program_030_propagate_black_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_0_comp,
               &programs::program_030_propagate_black_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_1_comp},
        Family{&programs::program_040_propagate_red_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_0_comp,
               &programs::program_040_propagate_red_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_1_comp,
               &programs::program_040_propagate_red_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_0_comp,
               &programs::program_040_propagate_red_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_1_comp}};
    return families.at(static_cast<std::size_t>(family));
}

}  // namespace

const std::map<std::string, const avk2::ProgramBinaries*>& depthVariantPrograms(DepthVariantFamily which) {
    static const std::array<std::map<std::string, const avk2::ProgramBinaries*>, 3> maps = [] {
        std::array<std::map<std::string, const avk2::ProgramBinaries*>, 3> result;
        for (std::size_t f = 0; f < result.size(); ++f) {
            for (int v = 0; v < kKernelVariantCount; ++v) {
                result[f].emplace(kKernelVariantNames[static_cast<std::size_t>(v)],
                                  family(static_cast<DepthVariantFamily>(f))[static_cast<std::size_t>(v)]);
            }
        }
        return result;
    }();
    return maps.at(static_cast<std::size_t>(which));
}

const std::vector<const avk2::ProgramBinaries*>& depthPrograms() {
    static const std::vector<const avk2::ProgramBinaries*> all = [] {
        std::vector<const avk2::ProgramBinaries*> result{&programs::program_010_initialize_comp};
        for (const DepthVariantFamily f :
             {DepthVariantFamily::InitialCost, DepthVariantFamily::PropagateBlack, DepthVariantFamily::PropagateRed}) {
            result.insert(result.end(), family(f).begin(), family(f).end());
        }
        result.insert(result.end(), {&programs::program_050_photo_propagation_comp,
                                     &programs::program_060_geometry_propagation_comp,
                                     &programs::program_070_photo_refinement_comp,
                                     &programs::program_080_geometry_refinement_comp,
                                     &programs::program_090_neighbor_prepare_comp,
                                     &programs::program_100_neighbor_photo_comp,
                                     &programs::program_110_neighbor_geometry_comp,
                                     &programs::program_120_neighbor_finish_comp});
        return result;
    }();
    return all;
}

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
