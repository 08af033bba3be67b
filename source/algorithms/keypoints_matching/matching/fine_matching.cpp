#include "algorithms/keypoints_matching/matching/fine_matching.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace kestrivan::algorithms {
namespace {

using base::gpu::CudaGuidedHammingPrediction;

// Above this many cells the grid would cost more memory than scanning every
// anchor costs time; only degenerate coordinates get there.
constexpr double kMaxAnchorGridCells = 1'000'000.0;
constexpr double kMinAnchorCellSize = 32.0;
constexpr double kMinSourceScale = 1e-6;

// Into (-180, 180]. Repeated steps of 360 are exact for |v| <= 720
// (Sterbenz), which covers the difference and the sum of two detector
// orientations; fmod (also exact) first brings larger values there, and a
// non-finite value comes back NaN instead of looping forever.
double wrapDegrees(double value) {
    if (!(std::fabs(value) <= 720.0)) {
        value = std::fmod(value, 360.0);
    }
    while (value <= -180.0) {
        value += 360.0;
    }
    while (value > 180.0) {
        value -= 360.0;
    }
    return value;
}

// Shortest way round the circle between two orientation changes, in [0, 180].
double circularDistance(double a, double b) {
    return 180.0 - std::fabs(std::fabs(a - b) - 180.0);
}

struct Neighbor {
    double distance_squared = 0.0;
    std::size_t anchor = 0;
};

bool nearerThan(const Neighbor& lhs, const Neighbor& rhs) {
    return lhs.distance_squared < rhs.distance_squared ||
           (lhs.distance_squared == rhs.distance_squared && lhs.anchor < rhs.anchor);
}

// The K nearest anchors offered so far, nearest first, equal distances by
// anchor index; the outcome does not depend on the order of the offers.
class NeighborList {
public:
    explicit NeighborList(std::size_t capacity) : capacity_(capacity) {}

    void offer(double distance_squared, std::size_t anchor) {
        const Neighbor candidate{distance_squared, anchor};
        if (count_ == capacity_) {
            if (!nearerThan(candidate, entries_[count_ - 1])) {
                return;
            }
            --count_;  // the worst entry drops out
        }
        std::size_t position = count_;
        while (position > 0 && nearerThan(candidate, entries_[position - 1])) {
            entries_[position] = entries_[position - 1];
            --position;
        }
        entries_[position] = candidate;
        ++count_;
    }

    bool full() const { return count_ == capacity_; }
    double worstDistanceSquared() const { return entries_[count_ - 1].distance_squared; }
    std::size_t size() const { return count_; }
    const Neighbor& operator[](std::size_t i) const { return entries_[i]; }

private:
    std::array<Neighbor, kMaxFineGuidanceNeighbors> entries_{};
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;
};

// Uniform buckets over the anchors' source positions. A point outside the
// anchors' bounding box is placed in the nearest border cell, so the ring
// search starts there and widens inward.
class AnchorGrid {
public:
    // Leaves the grid unbuilt (usable() false) when it would exceed the cell
    // cap; degenerate or non-finite coordinates land there too, before any
    // conversion to int could overflow.
    explicit AnchorGrid(const std::vector<FineGuidanceAnchor>& anchors) : anchors_(anchors) {
        double max_x = anchors.front().source_x;
        double max_y = anchors.front().source_y;
        min_x_ = max_x;
        min_y_ = max_y;
        for (const FineGuidanceAnchor& anchor : anchors) {
            min_x_ = std::min(min_x_, anchor.source_x);
            max_x = std::max(max_x, anchor.source_x);
            min_y_ = std::min(min_y_, anchor.source_y);
            max_y = std::max(max_y, anchor.source_y);
        }
        const double width = std::max(max_x - min_x_ + 1.0, 1.0);
        const double height = std::max(max_y - min_y_ + 1.0, 1.0);
        double area_per_anchor = width * height;
        if (anchors.size() > 1) {
            area_per_anchor /= static_cast<double>(anchors.size());
        }
        // Twice the mean anchor spacing puts a few anchors in each cell.
        cell_ = std::max(2.0 * std::sqrt(area_per_anchor), kMinAnchorCellSize);
        const double columns = std::max(std::ceil(width / cell_), 1.0);
        const double rows = std::max(std::ceil(height / cell_), 1.0);
        if (!(columns * rows <= kMaxAnchorGridCells)) {
            return;
        }
        columns_ = static_cast<int>(columns);
        rows_ = static_cast<int>(rows);
        cells_.resize(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_));
        for (std::size_t j = 0; j < anchors.size(); ++j) {
            cells_[cellIndex(column(anchors[j].source_x), row(anchors[j].source_y))].push_back(j);
        }
    }

    bool usable() const { return !cells_.empty(); }

    // Ring by ring outward from the point's cell; stops once the next ring
    // cannot hold an anchor nearer than the worst kept one (equal could
    // still win on the anchor index, so only a strictly larger bound stops).
    void search(double x, double y, NeighborList& neighbors) const {
        const int cx = column(x);
        const int cy = row(y);
        const int last_ring = std::max(columns_, rows_);
        for (int r = 0; r <= last_ring; ++r) {
            forEachRingCell(cx, cy, r, [&](int cell_column, int cell_row) {
                for (const std::size_t j : cells_[cellIndex(cell_column, cell_row)]) {
                    neighbors.offer(distanceSquared(x, y, anchors_[j]), j);
                }
            });
            if (neighbors.full() && ringLowerBound(x, y, cx, cy, r + 1) > neighbors.worstDistanceSquared()) {
                return;
            }
        }
    }

    static double distanceSquared(double x, double y, const FineGuidanceAnchor& anchor) {
        const double dx = x - anchor.source_x;
        const double dy = y - anchor.source_y;
        return dx * dx + dy * dy;
    }

private:
    // Truncation toward zero, clamped to the grid; NaN goes to the first cell.
    static int clampedCell(double offset, double cell, int count) {
        const double position = offset / cell;
        if (!(position >= 1.0)) {
            return 0;
        }
        if (position >= static_cast<double>(count - 1)) {
            return count - 1;
        }
        return static_cast<int>(position);
    }

    int column(double x) const { return clampedCell(x - min_x_, cell_, columns_); }
    int row(double y) const { return clampedCell(y - min_y_, cell_, rows_); }

    std::size_t cellIndex(int cell_column, int cell_row) const {
        return static_cast<std::size_t>(cell_row) * static_cast<std::size_t>(columns_) +
               static_cast<std::size_t>(cell_column);
    }

    // Distance from a coordinate to the interval of cell `index` on an axis.
    double axisGap(double value, double origin, int index) const {
        const double low = origin + static_cast<double>(index) * cell_;
        const double high = origin + static_cast<double>(index + 1) * cell_;
        if (value < low) {
            return low - value;
        }
        if (value > high) {
            return value - high;
        }
        return 0.0;
    }

    // Calls visit(column, row) for the in-grid cells of ring r around
    // (cx, cy) (the cells at Chebyshev distance r), row by row from the
    // lowest, each row from the lowest column. Only in-grid rows and columns
    // are walked, so a point far outside a long thin grid costs no more per
    // ring than the cells the ring really holds.
    template <typename Visit>
    void forEachRingCell(int cx, int cy, int r, Visit&& visit) const {
        const int first_row = std::max(cy - r, 0);
        const int last_row = std::min(cy + r, rows_ - 1);
        for (int cell_row = first_row; cell_row <= last_row; ++cell_row) {
            if (cell_row == cy - r || cell_row == cy + r) {
                const int first_column = std::max(cx - r, 0);
                const int last_column = std::min(cx + r, columns_ - 1);
                for (int cell_column = first_column; cell_column <= last_column; ++cell_column) {
                    visit(cell_column, cell_row);
                }
                continue;
            }
            // Inner rows of the ring hold only its two side cells.
            if (cx - r >= 0) {
                visit(cx - r, cell_row);
            }
            if (cx + r < columns_) {
                visit(cx + r, cell_row);
            }
        }
    }

    // Smallest squared distance from (x, y) to any in-grid cell of ring r
    // around (cx, cy); +infinity when the ring lies wholly outside the grid.
    double ringLowerBound(double x, double y, int cx, int cy, int r) const {
        double bound = std::numeric_limits<double>::infinity();
        forEachRingCell(cx, cy, r, [&](int cell_column, int cell_row) {
            const double gap_x = axisGap(x, min_x_, cell_column);
            const double gap_y = axisGap(y, min_y_, cell_row);
            bound = std::min(bound, gap_x * gap_x + gap_y * gap_y);
        });
        return bound;
    }

    const std::vector<FineGuidanceAnchor>& anchors_;
    double min_x_ = 0.0;
    double min_y_ = 0.0;
    double cell_ = kMinAnchorCellSize;
    int columns_ = 0;
    int rows_ = 0;
    std::vector<std::vector<std::size_t>> cells_;
};

// The window voted by the neighbours of one keypoint (at least one).
CudaGuidedHammingPrediction predictFromNeighbors(const SiftKeypoint& keypoint,
                                                 const std::vector<FineGuidanceAnchor>& anchors,
                                                 const NeighborList& neighbors,
                                                 float min_radius,
                                                 double scale_tolerance) {
    const std::size_t count = neighbors.size();
    std::array<double, kMaxFineGuidanceNeighbors> target_x{};
    std::array<double, kMaxFineGuidanceNeighbors> target_y{};
    std::array<double, kMaxFineGuidanceNeighbors> scale_ratio{};
    std::array<double, kMaxFineGuidanceNeighbors> turn{};
    for (std::size_t i = 0; i < count; ++i) {
        const FineGuidanceAnchor& anchor = anchors[neighbors[i].anchor];
        target_x[i] = anchor.target_x;
        target_y[i] = anchor.target_y;
        scale_ratio[i] = anchor.target_scale / std::max(kMinSourceScale, anchor.source_scale);
        turn[i] = wrapDegrees(anchor.target_orientation - anchor.source_orientation);
    }

    // Quartiles rather than extremes: one wrong voter does not widen the range.
    std::array<double, kMaxFineGuidanceNeighbors> sorted_ratio = scale_ratio;
    std::sort(sorted_ratio.begin(), sorted_ratio.begin() + static_cast<std::ptrdiff_t>(count));
    const double ratio_low = sorted_ratio[(count - 1) / 4];
    const double ratio_high = sorted_ratio[3 * (count - 1) / 4];

    // Circular median: the voter's turn with the least total circular
    // distance to all turns; ties go to the nearer voter.
    double turn_offset = turn[0];
    double best_turn_sum = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
        double sum = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
            sum += circularDistance(turn[i], turn[k]);
        }
        if (sum < best_turn_sum) {
            best_turn_sum = sum;
            turn_offset = turn[i];
        }
    }

    // The target in the densest part of the target cloud: the one whose
    // second-nearest other target is nearest (the nearest alone would let
    // two agreeing outliers win). Its distance is the spread of the window.
    std::size_t chosen = 0;
    double spread = 1.0;
    if (count >= 2) {
        double best_density = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < count; ++i) {
            double nearest = std::numeric_limits<double>::infinity();
            double second = std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < count; ++k) {
                if (k == i) {
                    continue;
                }
                const double dx = target_x[k] - target_x[i];
                const double dy = target_y[k] - target_y[i];
                const double distance = std::sqrt(dx * dx + dy * dy);
                if (distance < nearest) {
                    second = nearest;
                    nearest = distance;
                } else if (distance < second) {
                    second = distance;
                }
            }
            const double density = count >= 3 ? second : nearest;
            if (density < best_density) {
                best_density = density;
                chosen = i;
            }
        }
        spread = std::max(1.0, best_density);
    }

    const double scale = static_cast<double>(keypoint.scale);
    CudaGuidedHammingPrediction prediction{};
    prediction.x = static_cast<float>(target_x[chosen]);
    prediction.y = static_cast<float>(target_y[chosen]);
    prediction.radius = static_cast<float>(std::max(spread, static_cast<double>(min_radius)));
    prediction.angle_degrees = static_cast<float>(wrapDegrees(static_cast<double>(keypoint.orientation) + turn_offset));
    prediction.min_scale = static_cast<float>(scale * ratio_low / scale_tolerance);
    prediction.max_scale = static_cast<float>(scale * ratio_high * scale_tolerance);
    return prediction;
}

}  // namespace

std::vector<CudaGuidedHammingPrediction> buildFineGuidancePredictions(const std::vector<SiftKeypoint>& keypoints,
                                                                      const std::vector<FineGuidanceAnchor>& anchors,
                                                                      std::int32_t neighbor_count,
                                                                      float min_radius,
                                                                      double scale_tolerance) {
    std::vector<CudaGuidedHammingPrediction> predictions(keypoints.size(), kUnconstrainedGuidedPrediction);
    if (keypoints.empty() || anchors.empty() || neighbor_count <= 0) {
        return predictions;
    }
    const std::size_t k = static_cast<std::size_t>(std::min(neighbor_count, kMaxFineGuidanceNeighbors));
    const AnchorGrid grid(anchors);
    for (std::size_t q = 0; q < keypoints.size(); ++q) {
        const double x = static_cast<double>(keypoints[q].x);
        const double y = static_cast<double>(keypoints[q].y);
        NeighborList neighbors(k);
        if (grid.usable()) {
            grid.search(x, y, neighbors);
        } else {
            for (std::size_t j = 0; j < anchors.size(); ++j) {
                neighbors.offer(AnchorGrid::distanceSquared(x, y, anchors[j]), j);
            }
        }
        if (neighbors.size() > 0) {
            predictions[q] = predictFromNeighbors(keypoints[q], anchors, neighbors, min_radius, scale_tolerance);
        }
    }
    return predictions;
}

}  // namespace kestrivan::algorithms
