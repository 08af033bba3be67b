#include "algorithms/gaussian_splatting/io/brush_initial_splats.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>

#include "algorithms/gaussian_splatting/io/gaussian_splat_ply_io.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::io {
namespace {

constexpr std::uint32_t kBrushShDegree = 3;
constexpr std::size_t kBrushShLanes = 48;
// Floor of every initial scale, and the upper bound when the cloud is flat
// or tiny (median extent below 0.01).
constexpr float kMinimumScale = 0.001F;

// Starts a degree-3 scene reserved for `count` splats.
GaussianSplatScene reservedBrushScene(std::size_t count) {
    GaussianSplatScene scene;
    scene.sh_degree = kBrushShDegree;
    scene.render_mode = 0;
    scene.means.reserve(count);
    scene.rotations.reserve(count);
    scene.log_scales.reserve(count);
    scene.opacity_logits.reserve(count);
    scene.sh_coefficients.reserve(count * kBrushShLanes);
    return scene;
}

// Unrotated, opacity 0.5 (logit 0), all 48 coefficients 0 (mid grey).
void appendBrushSplat(GaussianSplatScene& scene, const Eigen::Vector3f& position) {
    scene.means.push_back(position);
    scene.rotations.emplace_back(1.0F, 0.0F, 0.0F, 0.0F);
    scene.opacity_logits.push_back(0.0F);
    scene.sh_coefficients.insert(scene.sh_coefficients.end(), kBrushShLanes, 0.0F);
}

} // namespace

SparsePointKnn::SparsePointKnn(const std::vector<Eigen::Vector3f>& points) : points_(points) {
    RASSERT(points.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
            "too many sparse points for KNN", points.size());
    const auto count = static_cast<std::int32_t>(points.size());
    indices_.resize(points.size());
    std::iota(indices_.begin(), indices_.end(), 0);
    nodes_.reserve(points.size());
    root_ = build(0, count, 0);
}

std::int32_t SparsePointKnn::build(std::int32_t start, std::int32_t end, std::int32_t depth) {
    if (start >= end) {
        return -1;
    }
    const std::int32_t axis = depth % 3;
    const std::int32_t mid = start + (end - start) / 2;
    std::nth_element(indices_.begin() + start, indices_.begin() + mid, indices_.begin() + end,
                     [this, axis](std::int32_t a, std::int32_t b) { return points_[a][axis] < points_[b][axis]; });
    const auto node_index = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back(Node{indices_[mid], -1, -1, axis});
    const std::int32_t left = build(start, mid, depth + 1);
    const std::int32_t right = build(mid + 1, end, depth + 1);
    nodes_[node_index].left = left;
    nodes_[node_index].right = right;
    return node_index;
}

void SparsePointKnn::consider(std::int32_t candidate_index, const Eigen::Vector3f& query, float& best,
                              float& second) const {
    RASSERT(candidate_index >= 0 && static_cast<std::size_t>(candidate_index) < points_.size(),
            "candidate_index out of bounds for sparse point KNN");
    const float d2 = (points_[candidate_index] - query).squaredNorm();
    if (d2 < best) {
        second = best;
        best = d2;
    } else if (d2 < second) {
        second = d2;
    }
}

void SparsePointKnn::search(std::int32_t node_index, std::int32_t query_index, const Eigen::Vector3f& query,
                            float& best, float& second) const {
    while (node_index != -1) {
        RASSERT(static_cast<std::size_t>(node_index) < nodes_.size(), "node_index out of bounds for sparse point KNN");
        const Node& node = nodes_[node_index];
        if (node.point != query_index) {
            consider(node.point, query, best, second);
        }
        const float diff = query[node.axis] - points_[node.point][node.axis];
        const std::int32_t near_child = diff <= 0.0F ? node.left : node.right;
        const std::int32_t far_child = diff <= 0.0F ? node.right : node.left;
        search(near_child, query_index, query, best, second);
        // The far side can only hold a nearer second neighbour when the
        // splitting plane is within the second distance.
        if (second < diff * diff) {
            return;
        }
        node_index = far_child;
    }
}

std::pair<float, float> SparsePointKnn::nearestTwoDistances(std::int32_t query_index) const {
    RASSERT(query_index >= 0 && static_cast<std::size_t>(query_index) < points_.size(),
            "query_index out of bounds for sparse point KNN");
    float best = std::numeric_limits<float>::infinity();
    float second = std::numeric_limits<float>::infinity();
    search(root_, query_index, points_[query_index], best, second);
    return {best, second};
}

std::pair<float, float> brushBoundsPick(std::vector<float> vals) {
    std::erase_if(vals, [](float v) { return !std::isfinite(v); });
    RASSERT(!vals.empty(), "sparse points axis has no finite coordinates");
    std::sort(vals.begin(), vals.end());
    const std::size_t n = vals.size();
    const auto count = static_cast<float>(n);
    const auto lo = static_cast<std::size_t>(0.125F * count);
    const std::size_t hi = std::min(n - 1, static_cast<std::size_t>(0.875F * count));
    RASSERT(lo < n && hi < n, "sparse points bounds percentile index out of range");
    return {vals[lo], vals[hi]};
}

std::vector<Eigen::Vector3f> brushKnnLogScales(const std::vector<Eigen::Vector3f>& positions) {
    const std::size_t n = positions.size();
    if (n <= 2) {
        return std::vector<Eigen::Vector3f>(n, Eigen::Vector3f::Zero());
    }
    // The tree orders coordinates with '<', which a NaN would turn into
    // undefined behaviour, and distances through a non-finite point mean
    // nothing: refuse them here whichever caller passed them.
    for (const Eigen::Vector3f& position : positions) {
        RASSERT(position.allFinite(), "non-finite sparse point supplied to Brush initialization");
    }
    float extents[3];
    for (int axis = 0; axis < 3; ++axis) {
        std::vector<float> values;
        values.reserve(n);
        for (const Eigen::Vector3f& position : positions) {
            values.push_back(position[axis]);
        }
        const auto [low, high] = brushBoundsPick(std::move(values));
        extents[axis] = high - low;
    }
    std::sort(std::begin(extents), std::end(extents));
    const float median_extent = extents[1];
    const float upper = median_extent < 0.01F ? kMinimumScale : 0.1F * median_extent;

    const SparsePointKnn knn(positions);
    std::vector<Eigen::Vector3f> log_scales;
    log_scales.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto [best, second] = knn.nearestTwoDistances(static_cast<std::int32_t>(i));
        const float s = (std::sqrt(best) + std::sqrt(second)) * 0.25F;
        const float scale = s < kMinimumScale ? kMinimumScale : std::min(s, upper);
        log_scales.push_back(Eigen::Vector3f::Constant(std::log(scale)));
    }
    return log_scales;
}

GaussianSplatScene makeBrushInitialSplats(std::span<const GaussianSplatSparsePoint> points) {
    RASSERT(points.size() >= 3u, "at least three sparse points are required for Brush KNN init", points.size());
    GaussianSplatScene scene = reservedBrushScene(points.size());
    for (const GaussianSplatSparsePoint& point : points) {
        RASSERT(point.position.allFinite() && (!point.has_color || point.linear_rgb.allFinite()),
                "non-finite sparse point supplied to Brush initialization");
        appendBrushSplat(scene, point.position);
        if (point.has_color) {
            float* dc = scene.sh_coefficients.data() + scene.sh_coefficients.size() - kBrushShLanes;
            for (int c = 0; c < 3; ++c) {
                dc[c] = (std::clamp(point.linear_rgb[c], 0.0F, 1.0F) - 0.5F) / kGaussianSplatShC0;
            }
        }
    }
    scene.log_scales = brushKnnLogScales(scene.means);
    return scene;
}

namespace {

struct SparsePropertyIndices {
    int x = -1, y = -1, z = -1;
    int red = -1, green = -1, blue = -1;
};

GaussianSplatScene readSparseBinaryPlyAsBrushInitialSplats(std::istream& stream, const PlyHeader& header) {
    SparsePropertyIndices idx;
    for (std::size_t i = 0; i < header.properties.size(); ++i) {
        const std::string& name = header.properties[i].name;
        const int position = static_cast<int>(i);
        if (name == "x") {
            idx.x = position;
        } else if (name == "y") {
            idx.y = position;
        } else if (name == "z") {
            idx.z = position;
        } else if (name == "red" || name == "r") {
            idx.red = position;
        } else if (name == "green" || name == "g") {
            idx.green = position;
        } else if (name == "blue" || name == "b") {
            idx.blue = position;
        }
    }
    RASSERT(idx.x >= 0 && idx.y >= 0 && idx.z >= 0, "sparse PLY missing position properties (x, y, z)");
    const bool has_color = idx.red >= 0 && idx.green >= 0 && idx.blue >= 0;

    const auto vertex_count = static_cast<std::size_t>(header.vertex_count);
    GaussianSplatScene scene = reservedBrushScene(detail::reservablePlyRecords(stream, header));
    std::vector<float> row;
    std::vector<char> scratch;
    for (std::size_t r = 0; r < vertex_count; ++r) {
        detail::readPlyRecord(stream, header, header.is_little_endian, scratch, row);
        // A short file would otherwise yield zero points, and a non-finite
        // coordinate would reach the tree's ordering.
        RASSERT(stream.good(), "sparse points PLY body ends before record ", r, " of ", vertex_count);
        const Eigen::Vector3f position(row[idx.x], row[idx.y], row[idx.z]);
        const bool finite_color = !has_color || (std::isfinite(row[idx.red]) && std::isfinite(row[idx.green]) &&
                                                 std::isfinite(row[idx.blue]));
        RASSERT(position.allFinite() && finite_color, "non-finite sparse point supplied to Brush initialization",
                "row=", r);
        appendBrushSplat(scene, position);
        float* dc = scene.sh_coefficients.data() + scene.sh_coefficients.size() - kBrushShLanes;
        if (has_color) {
            // Bytes are divided by 254 and not clamped, as sparse-point
            // files of this system have always been read.
            const int channels[3] = {idx.red, idx.green, idx.blue};
            for (int c = 0; c < 3; ++c) {
                dc[c] = (row[channels[c]] / 254.0F - 0.5F) / kGaussianSplatShC0;
            }
        } else {
            dc[0] = dc[1] = dc[2] = 0.5F;
        }
    }
    RASSERT(scene.means.size() >= 3u, "sparse points PLY must contain at least three points for Brush KNN init");
    scene.log_scales = brushKnnLogScales(scene.means);
    return scene;
}

} // namespace

GaussianSplatScene readSparsePointsPlyAsBrushInitialSplats(const std::filesystem::path& path) {
    RASSERT(std::filesystem::is_regular_file(path), "sparse points PLY file not found: ", path.string());
    std::ifstream stream(path, std::ios::binary | std::ios::in);
    RASSERT(stream.is_open(), "Failed to open sparse points PLY file for reading: ", path.string());
    const PlyHeader header = parsePlyHeader(stream);
    RASSERT(header.vertex_count > 0, "sparse points PLY has no vertices");
    RASSERT(header.is_binary, "ASCII sparse points PLY not supported yet");
    return readSparseBinaryPlyAsBrushInitialSplats(stream, header);
}

} // namespace kestrivan::algorithms::gaussian_splatting::io
