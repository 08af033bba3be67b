#include "algorithms/mvs/cumvs/internal/solve_backend.h"

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::cumvs::internal {

// Each in its back end's own source file, which keeps the class private.
std::unique_ptr<SolveBackend> makeCudaSolveBackend(const DepthMemoryPlan& plan, const DepthEstimatorOptions& options);
std::unique_ptr<SolveBackend> makeVulkanSolveBackend(const DepthMemoryPlan& plan,
                                                     const DepthEstimatorOptions& options);

std::unique_ptr<SolveBackend> makeSolveBackend(const DepthMemoryPlan& plan, const DepthEstimatorOptions& options) {
    if (options.backend == DepthBackend::Vulkan) {
        return makeVulkanSolveBackend(plan, options);
    }
    RASSERT(options.backend == DepthBackend::Cuda, "invalid depth backend");
    return makeCudaSolveBackend(plan, options);
}

void applyReadBackFlags(DepthMap& map, std::span<const std::uint8_t> host_valid, std::span<const float> host_rays) {
    const std::size_t n = map.depth.size();
    if (!host_valid.empty()) {
        map.valid.assign(host_valid.begin(), host_valid.end());
    } else if (!host_rays.empty()) {
        map.valid.assign(n, 1);
        for (std::size_t i = 0; i < n; ++i) {
            if (host_rays[3 * i] == 0.0F && host_rays[3 * i + 1] == 0.0F && host_rays[3 * i + 2] == 0.0F) {
                map.valid[i] = 0;
            }
        }
    } else {
        map.valid.clear();
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (map.valid[i] != 0) {
            continue;
        }
        map.depth[i] = 0.0F;
        map.normals[3 * i] = map.normals[3 * i + 1] = map.normals[3 * i + 2] = 0.0F;
        if (!map.costs.empty()) {
            map.costs[i] = 0.0F;
        }
    }
}

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
