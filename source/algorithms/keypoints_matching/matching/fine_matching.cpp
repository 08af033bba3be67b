#include "algorithms/keypoints_matching/matching/fine_matching.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>
#include <syncstream>
#include <thread>

#include "algorithms/keypoints_matching/matching/approximate_cluster_settings.h"
#include "algorithms/keypoints_matching/matching/class_separated_matching.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/parallel_pair_executor.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "base/rassert/rassert.h"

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

namespace {

using CandidatePairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using base::gpu::GpuExecutionApi;

// Everything one matchFine invocation shares with its pair jobs.
struct FineStageCounters {
    std::atomic<std::uint64_t> directional_candidates{0};
    std::atomic<std::uint64_t> backend_nanoseconds{0};
    std::atomic<std::uint64_t> backend_calls{0};
    std::atomic<std::uint64_t> filter_input_matches{0};
    std::atomic<std::uint64_t> filter_rejected_matches{0};
    std::atomic<std::uint64_t> filter_cpu_nanoseconds{0};
};

struct FinePairContext {
    const std::vector<ImageMatchingData>& fine_features;
    const std::vector<ImageMatchingData>& guidance_features;
    const std::vector<PairwiseMatches>& guidance_matches;
    const CandidatePairs& candidate_pairs;
    const MatchingConfig& config;
    bool use_bucket_match_filter;
    FinePairAcceptance acceptance;
    FineStageCounters& counters;
    std::int32_t neighbor_count;
    double scale_tolerance;
    double max_angle_degrees;
    std::int32_t min_verified_inliers;
};

const char* backendName(GpuExecutionApi api) {
    switch (api) {
    case GpuExecutionApi::Cuda:
        return "cuda";
    case GpuExecutionApi::Vulkan:
        return "vulkan";
    }
    return "invalid";
}

const char* bucketFilterName(bool use_bucket_match_filter) {
    return use_bucket_match_filter ? "bucket_membership_intersection" : "disabled";
}

MatchingConfig classPassConfig(const MatchingConfig& config) {
    MatchingConfig pass = config;
    pass.same_class = false;
    pass.parallel_pairs = 1;
    return pass;
}

// Each class pass is a fine stage of its own over the pass's rows: serial,
// no bucket filter, returning the pairs below threshold for the union.
ClassMatchingCallback classPassCallback(const CandidatePairs& pairs, const MatchingConfig& pass_config) {
    return [&pairs, pass_config](const ClassMatchingPass& pass) {
        return matchFine(pass.features, pass.guidance_features, pass.guidance_matches, pairs, pass_config, false,
                         GpuWorkerExecutionConfig{}, nullptr, FinePairAcceptance::AfterClassUnion);
    };
}

FineGuidanceAnchor anchorBetween(const SiftKeypoint& source, const SiftKeypoint& target) {
    FineGuidanceAnchor anchor;
    anchor.source_x = static_cast<double>(source.x);
    anchor.source_y = static_cast<double>(source.y);
    anchor.source_scale = static_cast<double>(source.scale);
    anchor.source_orientation = static_cast<double>(source.orientation);
    anchor.target_x = static_cast<double>(target.x);
    anchor.target_y = static_cast<double>(target.y);
    anchor.target_scale = static_cast<double>(target.scale);
    anchor.target_orientation = static_cast<double>(target.orientation);
    return anchor;
}

float radiusFloor(const ImageMatchingData& image) {
    return static_cast<float>(std::max(image.width, image.height)) / 7.0F;
}

std::optional<PairwiseMatches> matchFinePair(const FinePairContext& context, std::uint64_t pair_order) {
    const auto& candidate_pairs = context.candidate_pairs;
    const auto& fine_features = context.fine_features;
    const auto& guidance_features = context.guidance_features;
    RASSERT(pair_order < candidate_pairs.size(), pair_order, candidate_pairs.size());
    const auto [img_idx_a, img_idx_b] = candidate_pairs[pair_order];

    if (context.config.same_class) {
        const CandidatePairs single{context.candidate_pairs[pair_order]};
        const MatchingConfig pass_config = classPassConfig(context.config);
        std::vector<PairwiseMatches> result =
            matchSeparatedClasses(ClassMatchingStage::Fine, context.fine_features, single,
                                  context.config.min_verified_inliers, classPassCallback(single, pass_config),
                                  context.guidance_features, context.guidance_matches);
        RASSERT(result.size() <= 1U, result.size());
        if (result.empty()) {
            return std::nullopt;
        }
        return std::move(result.front());
    }

    RASSERT(img_idx_a < fine_features.size() && img_idx_b < fine_features.size(), img_idx_a, img_idx_b,
            fine_features.size());
    RASSERT(img_idx_a < guidance_features.size() && img_idx_b < guidance_features.size(), img_idx_a, img_idx_b,
            guidance_features.size());
    const ImageMatchingData& fine_a = context.fine_features[img_idx_a];
    const ImageMatchingData& fine_b = context.fine_features[img_idx_b];
    if (fine_a.descriptorCount() == 0U || fine_b.descriptorCount() == 0U) {
        return std::nullopt;
    }

    const PairwiseMatches* guidance = nullptr;
    bool swapped = false;
    for (const PairwiseMatches& record : context.guidance_matches) {
        if (record.image_index_a == img_idx_a && record.image_index_b == img_idx_b) {
            guidance = &record;
            break;
        }
        if (record.image_index_a == img_idx_b && record.image_index_b == img_idx_a) {
            guidance = &record;
            swapped = true;
            break;
        }
    }
    if (guidance == nullptr || guidance->matches.empty()) {
        return std::nullopt;
    }
    RASSERT(fine_a.width > 0 && fine_a.height > 0, fine_a.width, fine_a.height);
    RASSERT(fine_b.width > 0 && fine_b.height > 0, fine_b.width, fine_b.height);

    const std::vector<SiftKeypoint>& guide_a = context.guidance_features[img_idx_a].keypoints;
    const std::vector<SiftKeypoint>& guide_b = context.guidance_features[img_idx_b].keypoints;
    std::vector<FineGuidanceAnchor> forward_anchors;
    std::vector<FineGuidanceAnchor> backward_anchors;
    forward_anchors.reserve(guidance->matches.size());
    backward_anchors.reserve(guidance->matches.size());
    for (const KeypointMatch& match : guidance->matches) {
        const std::uint64_t ka = swapped ? match.keypoint_index_b : match.keypoint_index_a;
        const std::uint64_t kb = swapped ? match.keypoint_index_a : match.keypoint_index_b;
        if (ka >= guide_a.size() || kb >= guide_b.size()) {
            continue;
        }
        forward_anchors.push_back(anchorBetween(guide_a[ka], guide_b[kb]));
        backward_anchors.push_back(anchorBetween(guide_b[kb], guide_a[ka]));
    }

    const std::vector<CudaGuidedHammingPrediction> forward =
        buildFineGuidancePredictions(fine_a.keypoints, forward_anchors, context.neighbor_count, radiusFloor(fine_b),
                                     context.scale_tolerance);
    const std::vector<CudaGuidedHammingPrediction> backward =
        buildFineGuidancePredictions(fine_b.keypoints, backward_anchors, context.neighbor_count, radiusFloor(fine_a),
                                     context.scale_tolerance);

    GuidedHammingDiagnostics pair_diagnostics;
    std::vector<KeypointMatch> matches = matchGuidedHamming(fine_a, fine_b, forward, &backward, true,
                                                            context.config.ratio_test, context.max_angle_degrees,
                                                            &pair_diagnostics);
    const std::uint64_t prior_candidates =
        context.counters.directional_candidates.fetch_add(pair_diagnostics.directional_candidate_count);
    const std::uint64_t prior_backend_ns =
        context.counters.backend_nanoseconds.fetch_add(pair_diagnostics.backend_nanoseconds);
    RASSERT(pair_diagnostics.directional_candidate_count <=
                    std::numeric_limits<std::uint64_t>::max() - prior_candidates &&
                pair_diagnostics.backend_nanoseconds <= std::numeric_limits<std::uint64_t>::max() - prior_backend_ns,
            pair_diagnostics.directional_candidate_count, prior_candidates, pair_diagnostics.backend_nanoseconds,
            prior_backend_ns);
    context.counters.backend_calls.fetch_add(pair_diagnostics.backend_calls);

    if (context.use_bucket_match_filter) {
        const std::uint64_t input_count = matches.size();
        const auto started = std::chrono::steady_clock::now();
        const std::uint64_t removed = filterFineReciprocalMatchesByBucketMembership(fine_a, fine_b, matches);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        context.counters.filter_cpu_nanoseconds.fetch_add(static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count())));
        context.counters.filter_input_matches.fetch_add(input_count);
        context.counters.filter_rejected_matches.fetch_add(removed);
    }
    if (matches.empty()) {
        return std::nullopt;
    }

    const std::int64_t min_verified = context.min_verified_inliers;
    std::vector<KeypointMatch> final_matches;
    if (static_cast<std::int64_t>(matches.size()) < min_verified) {
        final_matches = std::move(matches);
    } else {
        final_matches =
            filterApproximateClustersCuda(fine_a, fine_b, matches, approximateClusterSettingsOf(context.config));
    }
    // A negative threshold accepts nothing.
    const bool accepted = min_verified >= 0 && static_cast<std::int64_t>(final_matches.size()) >= min_verified;
    if (!accepted && context.acceptance != FinePairAcceptance::AfterClassUnion) {
        return std::nullopt;
    }
    PairwiseMatches pair;
    pair.image_index_a = img_idx_a;
    pair.image_index_b = img_idx_b;
    pair.matches = std::move(final_matches);
    pair.selection_score = -1;
    pair.accepted = accepted;
    return pair;
}

// Sets the thread's back end for the job and puts the previous one back,
// also when the job throws.
class ScopedThreadApi {
public:
    explicit ScopedThreadApi(GpuExecutionApi api) : saved_(setThreadGpuExecutionApi(api)) {}
    ~ScopedThreadApi() { restoreThreadGpuExecutionApi(saved_); }
    ScopedThreadApi(const ScopedThreadApi&) = delete;
    ScopedThreadApi& operator=(const ScopedThreadApi&) = delete;

private:
    GpuExecutionApi saved_;
};

void runOnHostThreads(const FinePairContext& context, GpuExecutionApi api, std::int32_t thread_count,
                      std::vector<std::optional<PairwiseMatches>>& slots) {
    const std::size_t pair_count = slots.size();
    std::atomic<std::size_t> next_pair{0};
    std::mutex error_mutex;
    std::exception_ptr error;
    auto keepFirst = [&](std::exception_ptr caught) {
        const std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) {
            error = std::move(caught);
        }
    };
    auto worker = [&]() {
        for (;;) {
            const std::size_t i = next_pair.fetch_add(1);
            if (i >= pair_count) {
                return;
            }
            try {
                std::optional<PairwiseMatches> result;
                {
                    const ScopedThreadApi scoped(api);
                    result = matchFinePair(context, i);
                }
                slots[i] = std::move(result);
            } catch (...) {
                keepFirst(std::current_exception());
                return;
            }
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(thread_count));
    try {
        for (std::int32_t t = 0; t < thread_count; ++t) {
            threads.emplace_back(worker);
        }
    } catch (...) {
        // The threads already running take every remaining pair; the start
        // failure surfaces after them, like a failed job would.
        keepFirst(std::current_exception());
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace

std::int32_t resolveFineParallelPairCount(std::uint64_t pair_count, std::int32_t configured_parallel_pairs,
                                          unsigned hardware_threads) {
    if (pair_count <= 1U) {
        return 1;
    }
    RASSERT(configured_parallel_pairs > 0, configured_parallel_pairs);
    std::int64_t limit = configured_parallel_pairs;
    if (const char* text = std::getenv("KESTRIVAN_FINE_PARALLEL_PAIRS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(text, &end, 10);
        // Out of range saturates; a huge request is capped at 64 anyway.
        if (end != text && value > 0) {
            limit = std::min<long long>(value, 64);
        }
    }
    const std::int64_t hardware =
        hardware_threads == 0U ? static_cast<std::int64_t>(configured_parallel_pairs) : hardware_threads;
    const std::int64_t pairs =
        static_cast<std::int64_t>(std::min<std::uint64_t>(pair_count, std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(std::max<std::int64_t>(1, std::min({hardware, limit, pairs})));
}

std::int32_t resolveFineParallelPairCount(std::uint64_t pair_count, std::int32_t configured_parallel_pairs) {
    return resolveFineParallelPairCount(pair_count, configured_parallel_pairs, std::thread::hardware_concurrency());
}

std::uint64_t filterFineReciprocalMatchesByBucketMembership(const ImageMatchingData& query,
                                                            const ImageMatchingData& train,
                                                            std::vector<KeypointMatch>& matches) {
    RASSERT(query.basic_bucket_membership_masks.size() == query.descriptorCount() &&
                train.basic_bucket_membership_masks.size() == train.descriptorCount(),
            query.basic_bucket_membership_masks.size(), train.basic_bucket_membership_masks.size());
    const std::size_t before = matches.size();
    std::erase_if(matches, [&](const KeypointMatch& match) {
        RASSERT(match.keypoint_index_a < query.basic_bucket_membership_masks.size() &&
                    match.keypoint_index_b < train.basic_bucket_membership_masks.size(),
                match.keypoint_index_a, match.keypoint_index_b);
        return (query.basic_bucket_membership_masks[match.keypoint_index_a] &
                train.basic_bucket_membership_masks[match.keypoint_index_b]) == 0U;
    });
    return before - matches.size();
}

std::vector<PairwiseMatches> matchFine(const std::vector<ImageMatchingData>& fine_features,
                                       const std::vector<ImageMatchingData>& guidance_features,
                                       const std::vector<PairwiseMatches>& guidance_matches,
                                       const CandidatePairs& candidate_pairs, const MatchingConfig& config,
                                       bool use_bucket_match_filter, const GpuWorkerExecutionConfig& worker_config,
                                       std::vector<GpuStageWorkerTelemetry>* telemetry,
                                       FinePairAcceptance acceptance) {
    RASSERT((acceptance == FinePairAcceptance::Immediate || acceptance == FinePairAcceptance::AfterClassUnion) &&
                (!config.same_class || (!use_bucket_match_filter && acceptance == FinePairAcceptance::Immediate)),
            static_cast<std::int32_t>(acceptance), config.same_class, use_bucket_match_filter);
    if (fine_features.empty() || candidate_pairs.empty()) {
        return {};
    }

    if (config.same_class && worker_config.devices.empty() && config.parallel_pairs == 1) {
        return matchSeparatedClasses(ClassMatchingStage::Fine, fine_features, candidate_pairs,
                                     config.min_verified_inliers,
                                     classPassCallback(candidate_pairs, classPassConfig(config)), guidance_features,
                                     guidance_matches);
    }

    const GpuExecutionApi api = threadGpuExecutionApi();
    std::osyncstream(std::cout) << "[fine-matching] backend=" << backendName(api) << " candidate_pairs=" << candidate_pairs.size()
              << " api_propagation=explicit_per_pair candidate_policy=dense post_reciprocal_filter="
              << bucketFilterName(use_bucket_match_filter) << " min_verified=" << config.min_verified_inliers << '\n';

    const std::int32_t parallel = resolveFineParallelPairCount(candidate_pairs.size(), config.parallel_pairs);
    std::vector<std::optional<PairwiseMatches>> slots(candidate_pairs.size());
    FineStageCounters counters;
    const FinePairContext context{fine_features,
                                  guidance_features,
                                  guidance_matches,
                                  candidate_pairs,
                                  config,
                                  use_bucket_match_filter,
                                  acceptance,
                                  counters,
                                  std::max(config.guided_neighbor_count, 1),
                                  config.guided_scale_tolerance,
                                  config.max_angle_degrees,
                                  config.min_verified_inliers};

    if (!worker_config.devices.empty()) {
        auto execution = detail::runParallelGpuPairJobs<PairwiseMatches>(
            "fine_matching", GpuWorkerProgressStage::FineMatching, candidate_pairs.size(), worker_config,
            [&context](std::size_t item) { return matchFinePair(context, item); },
            [&candidate_pairs, &fine_features](std::size_t pair_order) {
                RASSERT(pair_order < candidate_pairs.size(), pair_order, candidate_pairs.size());
                const auto& pair = candidate_pairs[pair_order];
                RASSERT(pair.first < fine_features.size() && pair.second < fine_features.size(), pair.first,
                        pair.second, fine_features.size());
                return detail::checkedPairWorkUnits(fine_features[pair.first].descriptors_binary_packed.size(),
                                                    fine_features[pair.second].descriptors_binary_packed.size());
            });
        slots = std::move(execution.ordered_results);
        if (telemetry != nullptr) {
            telemetry->insert(telemetry->end(), std::make_move_iterator(execution.worker_telemetry.begin()),
                              std::make_move_iterator(execution.worker_telemetry.end()));
        }
    } else if (parallel < 2) {
        for (std::size_t i = 0; i < candidate_pairs.size(); ++i) {
            const ScopedThreadApi scoped(api);
            slots[i] = matchFinePair(context, i);
        }
    } else {
        runOnHostThreads(context, api, parallel, slots);
    }

    const std::uint64_t filter_input = counters.filter_input_matches.load();
    const std::uint64_t filter_rejected = counters.filter_rejected_matches.load();
    const double rejected_fraction =
        filter_input == 0U ? 0.0 : static_cast<double>(filter_rejected) / static_cast<double>(filter_input);
    std::osyncstream(std::cout) << "[fine-matching-diagnostics] candidate_policy=" << (config.same_class ? "same_class" : "dense")
              << " counters_scope=" << (config.same_class ? "see_class_passes" : "this_invocation")
              << " post_reciprocal_filter=" << bucketFilterName(use_bucket_match_filter)
              << " directional_candidates=" << counters.directional_candidates.load()
              << " backend_calls=" << counters.backend_calls.load()
              << " backend_ms=" << static_cast<double>(counters.backend_nanoseconds.load()) / 1'000'000.0
              << " filter_input_matches=" << filter_input << " filter_rejected_matches=" << filter_rejected
              << " filter_rejected_fraction=" << rejected_fraction
              << " filter_cpu_ms=" << static_cast<double>(counters.filter_cpu_nanoseconds.load()) / 1'000'000.0
              << '\n';

    std::vector<PairwiseMatches> result;
    result.reserve(candidate_pairs.size());
    for (std::optional<PairwiseMatches>& slot : slots) {
        if (slot.has_value()) {
            result.push_back(std::move(*slot));
        }
    }
    return result;
}

}  // namespace kestrivan::algorithms
