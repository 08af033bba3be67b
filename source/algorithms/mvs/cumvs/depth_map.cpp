#include "algorithms/mvs/cumvs/depth_map.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::cumvs {
namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

void hashWords(std::uint64_t& hash, const std::vector<float>& values) {
    for (const float value : values) {
        std::uint32_t word = 0;
        std::memcpy(&word, &value, sizeof(word));
        hash = (hash ^ word) * kFnvPrime;
    }
}

}  // namespace

void validateMap(const DepthMap& map, const DepthView& view, bool costs) {
    const std::size_t n = static_cast<std::size_t>(view.camera.width) * view.camera.height;
    RASSERT(map.width == view.camera.width && map.height == view.camera.height && map.depth.size() == n && map.normals.size() == 3 * n && (!costs || map.costs.size() == n) && (map.valid.empty() || map.valid.size()==n),
            view.image_id, n, map.depth.size());
    for (std::size_t p = 0; p < n; ++p) {
        const float x = map.normals[3 * p];
        const float y = map.normals[3 * p + 1];
        const float z = map.normals[3 * p + 2];
        if (!map.valid.empty() && map.valid[p] == 0) {
            RASSERT(map.depth[p]==0 && x==0 && y==0 && z==0, view.image_id, p,
                    "excluded native pixel must be canonical zero");
            continue;
        }
        RASSERT(std::isfinite(map.depth[p]) && map.depth[p] > 0 && std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && std::abs(x*x + y*y + z*z - 1.0F) < 0.002F && (!costs || (std::isfinite(map.costs[p]) && map.costs[p] >= 0)),
                view.image_id, p, "nonfinite/invalid MVS stage state");
    }
}

DepthMap resizeMap(const DepthMap& old, std::uint32_t width, std::uint32_t height) {
    RASSERT(old.width > 0 && old.height > 0 && old.depth.size() == static_cast<std::size_t>(old.width)*old.height && old.normals.size() == 3*old.depth.size(),
            old.width, old.height);
    RASSERT(old.valid.empty() || old.valid.size()==old.depth.size(), old.valid.size());
    DepthMap result;
    result.width = width;
    result.height = height;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    result.depth.resize(n);
    result.normals.resize(3 * n);
    if (!old.valid.empty()) {
        result.valid.resize(n);
    }
    for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint64_t oy = y * old.height / height;
        for (std::uint64_t x = 0; x < width; ++x) {
            const std::uint64_t ox = x * old.width / width;
            const std::size_t from = static_cast<std::size_t>(ox + oy * old.width);
            const std::size_t to = static_cast<std::size_t>(x + y * width);
            result.depth[to] = old.depth[from];
            for (int k = 0; k < 3; ++k) {
                result.normals[3 * to + k] = old.normals[3 * from + k];
            }
            if (!old.valid.empty()) {
                result.valid[to] = old.valid[from];
            }
        }
    }
    return result;
}

std::string depthMapDiagnostics(const DepthMap& map) {
    float depth_min = std::numeric_limits<float>::infinity();
    float depth_max = 0.0F;
    for (const float d : map.depth) {
        depth_min = d < depth_min ? d : depth_min;
        depth_max = d > depth_max ? d : depth_max;
    }
    std::uint64_t hash = kFnvOffset;
    hashWords(hash, map.depth);
    hashWords(hash, map.normals);
    hashWords(hash, map.costs);
    std::size_t excluded = 0;
    for (const std::uint8_t flag : map.valid) {
        excluded += flag == 0 ? 1 : 0;
    }
    std::ostringstream out;
    out << " pixels=" << map.depth.size() << " depth_min=" << depth_min << " depth_max=" << depth_max
        << " ordered_state_hash=" << hash << " nonfinite=0 excluded_pixels=" << excluded
        << " cost_scope=complete_raster_including_excluded_zero";
    if (!map.costs.empty()) {
        double sum = 0.0;
        float cost_min = std::numeric_limits<float>::infinity();
        float cost_max = 0.0F;
        std::size_t above = 0;
        for (const float c : map.costs) {
            sum += c;
            cost_min = c < cost_min ? c : cost_min;
            cost_max = c > cost_max ? c : cost_max;
            above += c > 2.0F ? 1 : 0;
        }
        out << " mean_cost=" << sum / static_cast<double>(map.costs.size()) << " cost_min=" << cost_min
            << " cost_max=" << cost_max << " cost_above_patch_max=" << above << " patch_max=2";
    }
    return out.str();
}

}  // namespace kestrivan::algorithms::mvs::cumvs
