#include "algorithms/mvs/cumvs/fusion_cache.h"

#include <algorithm>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::cumvs {

FusionCachePlan planBeladyFusionCache(const std::vector<std::vector<std::uint64_t>>& requirements,
                                      std::uint64_t cameraCount,
                                      std::uint64_t capacity) {
    RASSERT(!requirements.empty() && cameraCount > 0 && capacity > 0, requirements.size(), cameraCount, capacity);
    // Every camera's steps, ascending; a cursor per camera walks them, so a
    // camera's next use is read in constant time.
    std::vector<std::vector<std::uint64_t>> uses(cameraCount);
    for (std::uint64_t step = 0; step < requirements.size(); ++step) {
        const std::vector<std::uint64_t>& required = requirements[step];
        RASSERT(!required.empty() && required.size()<=capacity && std::is_sorted(required.begin(),required.end()) && std::adjacent_find(required.begin(),required.end())==required.end(),
                step, required.size(), capacity);
        for (const std::uint64_t camera : required) {
            RASSERT(camera<cameraCount, step, camera, cameraCount);
            uses[camera].push_back(step);
        }
    }

    FusionCachePlan plan;
    plan.steps.resize(requirements.size());
    std::vector<std::uint64_t> cursor(cameraCount, 0);
    std::vector<bool> resident(cameraCount, false);
    std::vector<bool> requiredNow(cameraCount, false);
    std::uint64_t residentCount = 0;
    constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t step = 0; step < requirements.size(); ++step) {
        FusionCacheStep& out = plan.steps[step];
        for (const std::uint64_t camera : requirements[step]) {
            requiredNow[camera] = true;
            RASSERT(cursor[camera]<uses[camera].size()&&uses[camera][cursor[camera]]==step, step, camera,
                    cursor[camera]);
            ++cursor[camera];
            if (!resident[camera]) {
                out.loads.push_back(camera);
            }
        }
        while (residentCount + out.loads.size() > capacity) {
            std::uint64_t victim = cameraCount;
            std::uint64_t victimKey = 0;
            for (std::uint64_t c = 0; c < cameraCount; ++c) {
                if (!resident[c] || requiredNow[c]) {
                    continue;
                }
                const std::uint64_t key = cursor[c] < uses[c].size() ? uses[c][cursor[c]] : kNever;
                if (victim == cameraCount || key > victimKey) {
                    victim = c;
                    victimKey = key;
                }
            }
            RASSERT(victim<cameraCount, step, residentCount, out.loads.size(), capacity);
            resident[victim] = false;
            --residentCount;
            out.evictions.push_back(victim);
        }
        for (const std::uint64_t camera : out.loads) {
            RASSERT(!resident[camera], step, camera);
            resident[camera] = true;
        }
        residentCount += out.loads.size();
        plan.total_loads += out.loads.size();
        plan.peak_resident = std::max(plan.peak_resident, residentCount);
        for (const std::uint64_t camera : requirements[step]) {
            requiredNow[camera] = false;
        }
    }
    return plan;
}

}  // namespace kestrivan::algorithms::mvs::cumvs
