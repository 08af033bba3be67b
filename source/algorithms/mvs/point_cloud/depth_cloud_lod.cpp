#include "algorithms/mvs/point_cloud/depth_cloud_lod.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::point_cloud {
namespace {

constexpr std::uint64_t kBatch = 16384;

// Work units of one subtree build, reported in per-mille steps.
class Progress {
public:
    Progress(const DepthCloudLodProgress& callback, std::uint64_t total) : callback_(callback), total_(total) {}

    void add(std::uint64_t units) {
        done_ = units > total_ - done_ ? total_ : done_ + units;
        if (!callback_ || total_ == 0) {
            return;
        }
        const auto perMille =
            static_cast<std::uint64_t>(static_cast<unsigned __int128>(done_) * 1000U / total_);
        if (perMille > reported_) {
            reported_ = perMille;
            callback_(done_, total_);
        }
    }

    void finish() {
        done_ = total_;
        if (callback_) {
            callback_(total_, total_);
        }
    }

private:
    const DepthCloudLodProgress& callback_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::uint64_t reported_ = 0;
};

// Adds one unit per point in batches of kBatch.
class BatchedUnits {
public:
    explicit BatchedUnits(Progress& progress) : progress_(progress) {}
    void point() {
        if (++pending_ == kBatch) {
            progress_.add(kBatch);
            pending_ = 0;
        }
    }
    ~BatchedUnits() {
        if (pending_ > 0) {
            progress_.add(pending_);
        }
    }

private:
    Progress& progress_;
    std::uint64_t pending_ = 0;
};

struct TreeNode {
    DepthCloudNodeKey key;
    DepthCloudBounds bounds;
    std::vector<DepthCloudLodPoint> points;
    std::array<std::unique_ptr<TreeNode>, 8> children;
};

DepthCloudLodPoint convert(const DepthCloudPoint& input) {
    RASSERT(input.position.allFinite() && input.normal.allFinite() && input.normal.squaredNorm() > 1.0e-12F && std::isfinite(input.radius) && input.radius > 0.0F && input.contributing_camera_count > 0U,
            input.stable_id, input.radius, input.contributing_camera_count);
    DepthCloudLodPoint point;
    point.position = input.position;
    point.normal = input.normal / input.normal.norm();
    point.color = Eigen::Vector3f(input.color[0], input.color[1], input.color[2]);
    point.confidence = input.confidence;
    point.radius = input.radius;
    point.contributingCameraCount = static_cast<float>(input.contributing_camera_count);
    point.stableId = input.stable_id;
    return point;
}

DepthCloudBounds childBounds(const DepthCloudBounds& parent, std::uint32_t child) {
    RASSERT(child < 8U && validDepthCloudBounds(parent), child);
    DepthCloudBounds bounds = parent;
    const Eigen::Vector3f centre = (parent.minimum + parent.maximum) * 0.5F;
    for (int a = 0; a < 3; ++a) {
        if (((child >> a) & 1U) != 0) {
            bounds.minimum[a] = centre[a];
        } else {
            bounds.maximum[a] = centre[a];
        }
    }
    return bounds;
}

DepthCloudNodeKey childKey(const DepthCloudNodeKey& key, std::uint32_t octant) {
    return {key.level + 1, 2 * key.x + (octant & 1U), 2 * key.y + ((octant >> 1) & 1U),
            2 * key.z + ((octant >> 2) & 1U)};
}

void sortByMorton(std::vector<DepthCloudLodPoint>& points, const DepthCloudBounds& bounds) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keys;
    keys.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        keys.emplace_back(depthCloudMortonCode(points[i].position, bounds), i);
    }
    std::sort(keys.begin(), keys.end(), [&points](const auto& a, const auto& b) {
        if (a.first != b.first) {
            return a.first < b.first;
        }
        return points[a.second].stableId < points[b.second].stableId;
    });
    std::vector<DepthCloudLodPoint> sorted;
    sorted.reserve(points.size());
    for (const auto& key : keys) {
        sorted.push_back(points[key.second]);
    }
    points.swap(sorted);
}

// One representative of a run of 1..8 points: mean position, colour,
// confidence and camera count; the mean normal with every normal turned to
// the first one's side; a radius whose sphere encloses every point's sphere.
DepthCloudLodPoint aggregate(std::span<const DepthCloudLodPoint> run) {
    const Eigen::Vector3f reference = run.front().normal;
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    Eigen::Vector3f color = Eigen::Vector3f::Zero();
    float confidence = 0.0F;
    float cameras = 0.0F;
    std::uint64_t stableId = std::numeric_limits<std::uint64_t>::max();
    for (const DepthCloudLodPoint& point : run) {
        RASSERT(point.position.allFinite() && point.normal.allFinite() && point.normal.squaredNorm() > 1.0e-12F && std::isfinite(point.radius) && point.radius > 0.0F && std::isfinite(point.contributingCameraCount) && point.contributingCameraCount > 0.0F,
                point.stableId, point.radius, point.contributingCameraCount);
        position += point.position;
        normal += point.normal.dot(reference) < 0.0F ? Eigen::Vector3f(-point.normal) : point.normal;
        color += point.color;
        confidence += point.confidence;
        cameras += point.contributingCameraCount;
        stableId = std::min(stableId, point.stableId);
    }
    const float inv = 1.0F / static_cast<float>(run.size());
    DepthCloudLodPoint result;
    result.position = position * inv;
    result.color = color * inv;
    result.confidence = confidence * inv;
    result.contributingCameraCount = cameras * inv;
    Eigen::Vector3f mean = normal * inv;
    if (!mean.allFinite() || mean.squaredNorm() <= 1.0e-12F) {
        mean = reference;
    }
    const float squared = mean.squaredNorm();
    if (squared > 0.0F) {
        mean /= std::sqrt(squared);
    }
    result.normal = mean;
    float radius = 0.0F;
    for (const DepthCloudLodPoint& point : run) {
        radius = std::max(radius, (point.position - result.position).norm() + point.radius);
    }
    result.radius = radius;
    result.stableId = stableId;
    RASSERT(std::isfinite(result.radius) && result.radius > 0.0F, result.stableId, result.radius, run.size());
    return result;
}

class TreeBuilder {
public:
    TreeBuilder(std::uint64_t maximumPointsPerNode, Progress& progress)
        : maximum_points_per_node_(maximumPointsPerNode), progress_(progress) {}

    std::unique_ptr<TreeNode> buildTree(const DepthCloudNodeKey& key,
                                        const DepthCloudBounds& bounds,
                                        std::vector<DepthCloudLodPoint> points) {
        RASSERT(!points.empty() && validDepthCloudBounds(bounds), key.level, key.x, key.y, key.z, points.size());
        auto node = std::make_unique<TreeNode>();
        node->key = key;
        node->bounds = bounds;
        const float extent = (bounds.maximum - bounds.minimum).maxCoeff();
        if (maximum_points_per_node_ >= points.size() || key.level == kDepthCloudMaximumOctreeLevel ||
            extent == 0.0F) {
            sortByMorton(points, bounds);
            progress_.add(points.size());
            node->points = std::move(points);
            return node;
        }
        const Eigen::Vector3f centre = (bounds.minimum + bounds.maximum) * 0.5F;
        std::array<std::vector<DepthCloudLodPoint>, 8> octants;
        {
            BatchedUnits units(progress_);
            for (DepthCloudLodPoint& point : points) {
                const std::uint32_t o = (point.position.x() >= centre.x() ? 1U : 0U) +
                                        (point.position.y() >= centre.y() ? 2U : 0U) +
                                        (point.position.z() >= centre.z() ? 4U : 0U);
                octants[o].push_back(std::move(point));
                units.point();
            }
        }
        points = {};
        std::vector<DepthCloudLodPoint> childPayloads;
        for (std::uint32_t o = 0; o < 8; ++o) {
            if (octants[o].empty()) {
                continue;
            }
            std::unique_ptr<TreeNode> child =
                buildTree(childKey(key, o), childBounds(bounds, o), std::move(octants[o]));
            octants[o] = {};
            childPayloads.insert(childPayloads.end(), child->points.begin(), child->points.end());
            node->children[o] = std::move(child);
        }
        RASSERT(!childPayloads.empty(), key.level, key.x, key.y, key.z);
        node->points = reduceDepthCloudLodPoints(childPayloads, bounds);
        return node;
    }

    void flatten(const TreeNode& node, DepthCloudLod* output) {
        RASSERT(output != nullptr && !node.points.empty(), node.key.level, node.points.size());
        DepthCloudLodNode flat;
        flat.key = node.key;
        flat.bounds = node.bounds;
        for (std::uint32_t o = 0; o < 8; ++o) {
            if (node.children[o]) {
                flat.childMask = static_cast<std::uint8_t>(flat.childMask | (1U << o));
            }
        }
        flat.points = node.points;
        output->nodes.push_back(std::move(flat));
        output->storedPointCount += node.points.size();
        output->maximumLevel = std::max(output->maximumLevel, node.key.level);
        progress_.add(node.points.size());
        for (const auto& child : node.children) {
            if (child) {
                flatten(*child, output);
            }
        }
    }

private:
    std::uint64_t maximum_points_per_node_;
    Progress& progress_;
};

}  // namespace

bool validDepthCloudBounds(const DepthCloudBounds& bounds) {
    return bounds.minimum.allFinite() && bounds.maximum.allFinite() &&
           (bounds.minimum.array() <= bounds.maximum.array()).all();
}

std::uint64_t depthCloudMortonCode(const Eigen::Vector3f& position, const DepthCloudBounds& bounds) {
    constexpr float kLargest = 2097151.0F;  // 2^21 - 1
    std::uint64_t code = 0;
    std::array<std::uint32_t, 3> quantised{};
    for (int a = 0; a < 3; ++a) {
        const float extent = bounds.maximum[a] - bounds.minimum[a];
        float value = 0.0F;
        if (extent > 0.0F) {
            const float t = (position[a] - bounds.minimum[a]) / extent;
            value = t < 0.0F ? 0.0F : (t > 1.0F ? kLargest : t * kLargest);
        }
        quantised[static_cast<std::size_t>(a)] = static_cast<std::uint32_t>(std::round(value));
    }
    for (std::uint32_t bit = 0; bit < 21; ++bit) {
        code |= static_cast<std::uint64_t>((quantised[0] >> bit) & 1U) << (3 * bit);
        code |= static_cast<std::uint64_t>((quantised[1] >> bit) & 1U) << (3 * bit + 1);
        code |= static_cast<std::uint64_t>((quantised[2] >> bit) & 1U) << (3 * bit + 2);
    }
    return code;
}

std::vector<DepthCloudLodPoint> reduceDepthCloudLodPoints(std::span<const DepthCloudLodPoint> childPoints,
                                                          const DepthCloudBounds& parentBounds) {
    RASSERT(!childPoints.empty() && validDepthCloudBounds(parentBounds), childPoints.size());
    std::vector<DepthCloudLodPoint> sorted(childPoints.begin(), childPoints.end());
    sortByMorton(sorted, parentBounds);
    std::vector<DepthCloudLodPoint> representatives;
    representatives.reserve((sorted.size() + 7) / 8);
    for (std::size_t begin = 0; begin < sorted.size(); begin += 8) {
        const std::size_t count = std::min<std::size_t>(8, sorted.size() - begin);
        representatives.push_back(aggregate(std::span<const DepthCloudLodPoint>(sorted).subspan(begin, count)));
    }
    return representatives;
}

DepthCloudLod buildDepthCloudLodSubtree(std::span<const DepthCloudPoint> finestPoints,
                                        DepthCloudNodeKey rootKey,
                                        DepthCloudBounds rootBounds,
                                        std::uint64_t maximumPointsPerNode,
                                        const DepthCloudLodProgress& progress) {
    RASSERT(!finestPoints.empty() && maximumPointsPerNode > 0U && rootKey.level <= kDepthCloudMaximumOctreeLevel && validDepthCloudBounds(rootBounds),
            finestPoints.size(), maximumPointsPerNode, rootKey.level, rootKey.x, rootKey.y, rootKey.z);
    RASSERT(finestPoints.size() <= std::numeric_limits<std::uint64_t>::max() / (kDepthCloudMaximumOctreeLevel + 4U),
            finestPoints.size());
    const std::uint64_t n = finestPoints.size();
    Progress units(progress, n * (kDepthCloudMaximumOctreeLevel + 4U));

    std::vector<DepthCloudLodPoint> converted;
    converted.reserve(n);
    {
        BatchedUnits batch(units);
        for (const DepthCloudPoint& point : finestPoints) {
            RASSERT((point.position.array() >= rootBounds.minimum.array()).all() && (point.position.array() <= rootBounds.maximum.array()).all(),
                    point.stable_id, point.position.x(), point.position.y(), point.position.z(), rootKey.level,
                    rootKey.x, rootKey.y, rootKey.z);
            converted.push_back(convert(point));
            batch.point();
        }
    }

    TreeBuilder builder(maximumPointsPerNode, units);
    std::unique_ptr<TreeNode> root = builder.buildTree(rootKey, rootBounds, std::move(converted));
    DepthCloudLod result;
    result.bounds = rootBounds;
    result.finestPointCount = n;
    builder.flatten(*root, &result);
    std::sort(result.nodes.begin(), result.nodes.end(),
              [](const DepthCloudLodNode& a, const DepthCloudLodNode& b) { return a.key < b.key; });
    units.finish();
    return result;
}

DepthCloudLod buildDepthCloudLod(std::span<const DepthCloudPoint> finestPoints,
                                 std::uint64_t maximumPointsPerNode,
                                 const DepthCloudLodProgress& progress) {
    RASSERT(!finestPoints.empty(), finestPoints.size());
    const std::uint64_t n = finestPoints.size();
    DepthCloudBounds box;
    box.minimum = finestPoints.front().position;
    box.maximum = finestPoints.front().position;
    for (std::uint64_t i = 0; i < n; ++i) {
        const Eigen::Vector3f& p = finestPoints[i].position;
        for (int a = 0; a < 3; ++a) {
            // A NaN coordinate compares false and leaves the box; the
            // containment check of the build reports that point.
            if (p[a] < box.minimum[a]) {
                box.minimum[a] = p[a];
            }
            if (p[a] > box.maximum[a]) {
                box.maximum[a] = p[a];
            }
        }
        if (progress && ((i + 1) % kBatch == 0 || i + 1 == n)) {
            progress(i + 1, 20 * n);
        }
    }
    DepthCloudLodProgress wrapped;
    if (progress) {
        wrapped = [&progress, n](std::uint64_t done, std::uint64_t total) {
            if (total == 0) {
                return;
            }
            const long double scaled =
                static_cast<long double>(done) * static_cast<long double>(19 * n) / static_cast<long double>(total);
            progress(n + static_cast<std::uint64_t>(scaled), 20 * n);
        };
    }
    return buildDepthCloudLodSubtree(finestPoints, {0, 0, 0, 0}, box, maximumPointsPerNode, wrapped);
}

}  // namespace kestrivan::algorithms::mvs::point_cloud
