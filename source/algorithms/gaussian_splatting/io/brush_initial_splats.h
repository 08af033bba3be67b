#pragma once

// Initial splats from a sparse point cloud (the Brush KNN initialisation):
// one unrotated, half-transparent splat per point, coloured through the DC
// coefficient of degree-3 spherical harmonics and sized isotropically from
// the distances to its two nearest neighbours, bounded above by a tenth of
// the cloud's median percentile extent.

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/gaussian_splat_sparse_point.h"

namespace kestrivan::algorithms::gaussian_splatting::io {

using gaussian_splatting::GaussianSplatSparsePoint;

// A 3-d tree over positions it does not own, answering the exact squared
// distances from one of its points to the two nearest other points.
class SparsePointKnn {
public:
    // `points` must outlive the tree. At most 2^31 - 1 points.
    explicit SparsePointKnn(const std::vector<Eigen::Vector3f>& points);

    // Squared distances (best, second) from point `query_index` to its two
    // nearest other points; +infinity where there is none.
    std::pair<float, float> nearestTwoDistances(std::int32_t query_index) const;

    // Builds the subtree over indices_[start, end) split on axis depth % 3;
    // returns its root node, -1 for an empty range.
    std::int32_t build(std::int32_t start, std::int32_t end, std::int32_t depth);
    // Updates best <= second with the points of the subtree at node_index,
    // skipping the query point itself.
    void search(std::int32_t node_index, std::int32_t query_index, const Eigen::Vector3f& query, float& best,
                float& second) const;

private:
    struct Node {
        std::int32_t point = -1;
        std::int32_t left = -1;
        std::int32_t right = -1;
        std::int32_t axis = 0;
    };

    void consider(std::int32_t candidate_index, const Eigen::Vector3f& query, float& best, float& second) const;

    const std::vector<Eigen::Vector3f>& points_;
    std::vector<std::int32_t> indices_;
    std::vector<Node> nodes_;
    std::int32_t root_ = -1;
};

// The values at the 12.5 % and 87.5 % positions of the sorted finite values.
std::pair<float, float> brushBoundsPick(std::vector<float> vals);

// One isotropic log scale per position (all zero for two or fewer).
std::vector<Eigen::Vector3f> brushKnnLogScales(const std::vector<Eigen::Vector3f>& positions);

// A degree-3 scene with one splat per point; at least three points.
GaussianSplatScene makeBrushInitialSplats(std::span<const GaussianSplatSparsePoint> points);

// The same from a binary sparse-points PLY file (x, y, z and optional
// red/green/blue or r/g/b bytes).
GaussianSplatScene readSparsePointsPlyAsBrushInitialSplats(const std::filesystem::path& path);

} // namespace kestrivan::algorithms::gaussian_splatting::io
