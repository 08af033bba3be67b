#include "algorithms/mvs/point_cloud/deterministic_poisson_thinning.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "algorithms/mvs/point_cloud/internal/spatial_cell.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::point_cloud {
namespace {

// Records between two looks at the cancel request.
constexpr std::size_t kPollRecords = 16384;
// Records sorted in place before the merge passes.
constexpr std::size_t kSortChunk = 131072;

struct OrderRecord {
    std::uint64_t index = 0;
    std::uint64_t key = 0;
    std::uint64_t stable_id = 0;
};

bool orderBefore(const OrderRecord& a, const OrderRecord& b) {
    if (a.key != b.key) {
        return a.key < b.key;
    }
    if (a.stable_id != b.stable_id) {
        return a.stable_id < b.stable_id;
    }
    return a.index < b.index;
}

std::uint64_t splitMix64(std::uint64_t value) {
    std::uint64_t z = value + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Sorts in chunks, then merges bottom-up with doubling widths, looking at
// the cancel request before each chunk and every kPollRecords merged
// records. progress(done) runs 0..500 over the chunks and 500..1000 over the
// merge passes. False when canceled.
template <typename T, typename Less>
bool chunkedSort(std::vector<T>& values,
                 Less less,
                 const std::function<bool()>& canceled,
                 const std::function<void(std::uint64_t)>& progress) {
    const std::size_t n = values.size();
    const std::size_t chunks = std::max<std::size_t>(1, (n + kSortChunk - 1) / kSortChunk);
    for (std::size_t c = 0; c < chunks; ++c) {
        if (canceled()) {
            return false;
        }
        const std::size_t begin = std::min(n, c * kSortChunk);
        const std::size_t end = std::min(n, begin + kSortChunk);
        std::sort(values.begin() + static_cast<std::ptrdiff_t>(begin), values.begin() + static_cast<std::ptrdiff_t>(end),
                  less);
        progress(500 * (c + 1) / chunks);
    }
    std::size_t passes = 0;
    for (std::size_t width = kSortChunk; width < n; width *= 2) {
        ++passes;
    }
    std::vector<T> buffer;
    if (passes > 0) {
        buffer.resize(n);
    }
    std::size_t pass = 0;
    for (std::size_t width = kSortChunk; width < n; width *= 2) {
        std::size_t merged = 0;
        for (std::size_t left = 0; left < n; left += 2 * width) {
            const std::size_t middle = std::min(n, left + width);
            const std::size_t right = std::min(n, left + 2 * width);
            std::size_t a = left;
            std::size_t b = middle;
            for (std::size_t out = left; out < right; ++out) {
                if (merged % kPollRecords == 0 && canceled()) {
                    return false;
                }
                ++merged;
                if (b >= right || (a < middle && !less(values[b], values[a]))) {
                    buffer[out] = values[a++];
                } else {
                    buffer[out] = values[b++];
                }
            }
        }
        values.swap(buffer);
        ++pass;
        progress(500 + 500 * pass / passes);
    }
    progress(1000);
    return true;
}

struct PassOutcome {
    std::uint64_t accepted = 0;
    bool completed = false;
    bool exact_stop = false;
};

// The fixed-capacity hash grid of accepted points: one slot per occupied
// cell with the head and tail of its chain of points (32-bit links in
// acceptance order). Slots are found from the cell hash directly, probing
// linearly; a pass resets only the slots it claimed.
class FlatSpatialIndex {
public:
    explicit FlatSpatialIndex(std::size_t point_capacity)
        : slots_(flatSpatialSlotCapacity(point_capacity)), next_(point_capacity, kEmptyPointIndex) {
        mask_ = slots_.size() - 1;
        occupied_slots_.reserve(point_capacity);
        RASSERT(!slots_.empty() && slots_.size() > point_capacity && slots_.size() <= static_cast<std::size_t>(kEmptyPointIndex) && (slots_.size() & mask_) == 0U && next_.size() == point_capacity,
                slots_.size(), point_capacity);
    }

    std::uint64_t slotCount() const { return slots_.size(); }
    std::uint64_t reservedBytes() const {
        return slots_.capacity() * sizeof(Slot) + next_.capacity() * sizeof(std::uint32_t) +
               occupied_slots_.capacity() * sizeof(std::uint32_t);
    }
    std::uint64_t occupied() const { return occupied_slots_.size(); }

    void reset() {
        for (const std::uint32_t slot_index : occupied_slots_) {
            RASSERT(static_cast<std::size_t>(slot_index) < slots_.size(), slot_index, slots_.size());
            slots_[slot_index].head = kEmptyPointIndex;
            slots_[slot_index].tail = kEmptyPointIndex;
        }
        occupied_slots_.clear();
    }

    std::uint32_t head(const SpatialCell& cell) const {
        std::uint64_t slot = spatialCellHash(cell) & mask_;
        for (std::size_t probe = 0; probe < slots_.size(); ++probe) {
            const Slot& s = slots_[slot];
            if (s.head == kEmptyPointIndex) {
                return kEmptyPointIndex;
            }
            if (s.x == cell.x && s.y == cell.y && s.z == cell.z) {
                return s.head;
            }
            slot = (slot + 1) & mask_;
        }
        RASSERT(false, cell.x, cell.y, cell.z);
        return kEmptyPointIndex;
    }

    std::uint32_t next(std::uint32_t point_index) const {
        RASSERT(static_cast<std::size_t>(point_index) < next_.size(), point_index, next_.size());
        return next_[point_index];
    }

    void append(const SpatialCell& cell, std::uint32_t point_index) {
        RASSERT(static_cast<std::size_t>(point_index) < next_.size() && occupied_slots_.size() < slots_.size(),
                point_index, occupied_slots_.size());
        std::uint64_t at = spatialCellHash(cell) & mask_;
        for (std::size_t probe = 0; probe < slots_.size(); ++probe) {
            Slot& slot = slots_[at];
            if (slot.head == kEmptyPointIndex) {
                slot.x = cell.x;
                slot.y = cell.y;
                slot.z = cell.z;
                slot.head = point_index;
                slot.tail = point_index;
                next_[point_index] = kEmptyPointIndex;
                occupied_slots_.push_back(static_cast<std::uint32_t>(at));
                return;
            }
            if (slot.x == cell.x && slot.y == cell.y && slot.z == cell.z) {
                RASSERT(slot.tail != kEmptyPointIndex && static_cast<std::size_t>(slot.tail) < next_.size(), slot.tail);
                next_[slot.tail] = point_index;
                next_[point_index] = kEmptyPointIndex;
                slot.tail = point_index;
                return;
            }
            at = (at + 1) & mask_;
        }
        RASSERT(false, cell.x, cell.y, cell.z);
    }

private:
    struct Slot {
        std::int64_t x = 0;
        std::int64_t y = 0;
        std::int64_t z = 0;
        std::uint32_t head = kEmptyPointIndex;
        std::uint32_t tail = kEmptyPointIndex;
    };

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> next_;
    std::vector<std::uint32_t> occupied_slots_;
    std::uint64_t mask_ = 0;
};

// One call's shared state: points, options, candidate order, index, result
// and the best subset so far.
class Thinning {
public:
    Thinning(std::vector<DepthCloudPoint>& points, const PoissonThinningOptions& options, PoissonThinningResult& result)
        : points_(points), options_(options), result_(result) {}

    bool canceled() const { return options_.cancel_requested && options_.cancel_requested(); }

    // Candidate order: SplitMix64 keys of the stable ids mixed with the seed.
    bool buildOrder() {
        const std::size_t n = points_.size();
        order_.reserve(n);
        const std::uint64_t seedBits = static_cast<std::uint64_t>(options_.seed) << 32;
        for (std::size_t i = 0; i < n; ++i) {
            if (i % kPollRecords == 0 && canceled()) {
                return false;
            }
            const DepthCloudPoint& point = points_[i];
            RASSERT(point.position.allFinite() && point.normal.allFinite() && point.normal.squaredNorm() > 1.0e-12F && std::isfinite(point.confidence) && std::isfinite(point.radius) && point.radius > 0.0F && point.contributing_camera_count > 0U,
                    i, point.stable_id, point.position.x(), point.position.y(), point.position.z(), point.radius,
                    point.contributing_camera_count);
            order_.push_back({i, splitMix64(point.stable_id ^ seedBits), point.stable_id});
            if (options_.order_progress && ((i + 1) % kPollRecords == 0 || i + 1 == n)) {
                options_.order_progress(250 * (i + 1) / n, 1000);
            }
        }
        return chunkedSort(order_, orderBefore, [this] { return canceled(); }, [this](std::uint64_t done) {
            if (options_.order_progress) {
                options_.order_progress(250 + done * 750 / 1000, 1000);
            }
        });
    }

    void buildIndex() {
        index_.emplace(points_.size());
        result_.index_slots = index_->slotCount();
        result_.index_bytes = index_->reservedBytes();
    }

    PassOutcome runPass(std::uint64_t acceptance_limit, float minimum_distance) {
        RASSERT(std::isfinite(minimum_distance) && minimum_distance > 0.0F && acceptance_limit <= points_.size(),
                minimum_distance, acceptance_limit);
        const float distance_squared = minimum_distance * minimum_distance;
        RASSERT(std::isfinite(distance_squared) && distance_squared > 0.0F, distance_squared);
        FlatSpatialIndex& index = *index_;
        index.reset();
        const std::size_t n = points_.size();
        std::vector<std::uint32_t> selected;
        selected.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, options_.maximum_points + 1)));

        const std::uint64_t pass = result_.attempts.size() + 1;
        const std::uint64_t passes =
            static_cast<std::uint64_t>(options_.bisection_iterations) + options_.maximum_expansions;
        const std::uint64_t candidates = order_.size();
        std::uint64_t reportedPercent = 0;
        std::uint64_t visited = 0;
        std::uint64_t checks = 0;
        bool exactStop = false;
        for (std::uint64_t u = 0; u < candidates; ++u) {
            if (options_.pass_progress) {
                const std::uint64_t percent = std::min<std::uint64_t>(100, 100 * u / candidates);
                if (percent > reportedPercent) {
                    reportedPercent = percent;
                    options_.pass_progress(pass, passes, u, candidates);
                }
            }
            if (u % kPollRecords == 0 && canceled()) {
                return {selected.size(), false, false};
            }
            ++visited;
            const std::uint64_t candidate_index = order_[u].index;
            RASSERT(candidate_index < points_.size() && candidate_index < static_cast<std::size_t>(kEmptyPointIndex),
                    candidate_index);
            const Eigen::Vector3f& position = points_[candidate_index].position;
            const SpatialCell cell = spatialCell(position, minimum_distance);
            bool rejected = false;
            for (std::int64_t dz = -1; dz <= 1 && !rejected; ++dz) {
                for (std::int64_t dy = -1; dy <= 1 && !rejected; ++dy) {
                    for (std::int64_t dx = -1; dx <= 1 && !rejected; ++dx) {
                        const SpatialCell neighbour{cell.x + dx, cell.y + dy, cell.z + dz};
                        for (std::uint32_t selected_index = index.head(neighbour); selected_index != kEmptyPointIndex;
                             selected_index = index.next(selected_index)) {
                            RASSERT(static_cast<std::size_t>(selected_index) < points_.size(), selected_index);
                            const Eigen::Vector3f& other = points_[selected_index].position;
                            const float ddx = other.x() - position.x();
                            const float ddy = other.y() - position.y();
                            const float ddz = other.z() - position.z();
                            ++checks;
                            if ((ddz * ddz + ddy * ddy) + ddx * ddx < distance_squared) {
                                rejected = true;
                                break;
                            }
                        }
                    }
                }
            }
            if (rejected) {
                continue;
            }
            index.append(cell, static_cast<std::uint32_t>(candidate_index));
            selected.push_back(static_cast<std::uint32_t>(candidate_index));
            if (acceptance_limit > 0 && selected.size() == acceptance_limit) {
                exactStop = true;
                break;
            }
        }
        if (options_.pass_progress) {
            options_.pass_progress(pass, passes, visited, candidates);
        }
        result_.attempts.push_back(
            {minimum_distance, selected.size(), visited, checks, index.occupied(), exactStop});
        if (options_.attempt_finished) {
            options_.attempt_finished(result_.attempts.size());
        }
        const std::uint64_t accepted = selected.size();
        // Of equal sizes the subset of the earlier pass stays.
        if (accepted <= options_.maximum_points && best_indices_.size() < accepted) {
            best_indices_ = std::move(selected);
            best_distance_ = minimum_distance;
        }
        return {accepted, true, exactStop};
    }

    std::vector<std::uint32_t>& bestIndices() { return best_indices_; }
    float bestDistance() const { return best_distance_; }

private:
    std::vector<DepthCloudPoint>& points_;
    const PoissonThinningOptions& options_;
    PoissonThinningResult& result_;
    std::vector<OrderRecord> order_;
    std::optional<FlatSpatialIndex> index_;
    std::vector<std::uint32_t> best_indices_;
    float best_distance_ = 0.0F;
};

PoissonThinningResult canceledResult(PoissonThinningResult& result) {
    result.canceled = true;
    result.points.clear();
    return std::move(result);
}

PoissonThinningResult thinPoissonImpl(std::vector<DepthCloudPoint> points,
                                      float initial_spacing,
                                      const PoissonThinningOptions& options,
                                      std::optional<float> fixed_distance) {
    RASSERT(std::isfinite(initial_spacing) && initial_spacing > 0.0F && options.maximum_points > 0U && options.maximum_points < std::numeric_limits<std::size_t>::max() && points.size() < static_cast<std::size_t>(kEmptyPointIndex) && options.bisection_iterations <= 32U && options.maximum_expansions > 0U && options.maximum_expansions <= 32U,
            points.size(), initial_spacing, options.maximum_points, options.seed, options.bisection_iterations,
            options.maximum_expansions);
    PoissonThinningResult result;
    const std::size_t n = points.size();
    const auto finish = [&](std::vector<DepthCloudPoint>& kept) {
        std::function<void(std::uint64_t, std::uint64_t)> progress;
        if (options.finalize_progress && !kept.empty()) {
            progress = [&options](std::uint64_t done, std::uint64_t total) {
                options.finalize_progress(900 + done * 100 / total, 1000);
            };
        }
        result.stable_id_hash = hashStableIds(kept, progress);
        result.points = std::move(kept);
        return std::move(result);
    };
    if (n == 0) {
        result.keep_ratio = 1.0;
        result.distance = fixed_distance.value_or(0.0F);
        return finish(points);
    }
    result.keep_ratio = std::min(1.0, static_cast<double>(options.maximum_points) / static_cast<double>(n));
    if (fixed_distance) {
        result.thinning_applied = true;
        result.exact_cap_requested = false;
    } else {
        if (options.maximum_points >= n) {
            result.distance = 0.0F;
            return finish(points);
        }
        result.thinning_applied = true;
        result.exact_cap_requested = options.exact_cap || result.keep_ratio >= 0.8;
    }

    Thinning thinning(points, options, result);
    if (!thinning.buildOrder()) {
        return canceledResult(result);
    }
    thinning.buildIndex();

    const auto upper_distance = static_cast<float>(
        std::sqrt(static_cast<double>(n) / static_cast<double>(options.maximum_points)) * initial_spacing);
    RASSERT(std::isfinite(upper_distance) && upper_distance > 0.0F, upper_distance);
    float lower = 0.0F;
    float upper = upper_distance;
    bool bracketed = false;
    bool fast_path = false;
    if (fixed_distance) {
        if (!thinning.runPass(0, *fixed_distance).completed) {
            return canceledResult(result);
        }
        bracketed = true;
        fast_path = true;
    } else {
        for (std::uint32_t expansion = 0; expansion < options.maximum_expansions; ++expansion) {
            const PassOutcome pass = thinning.runPass(result.exact_cap_requested ? options.maximum_points : 0, upper);
            if (!pass.completed) {
                return canceledResult(result);
            }
            if (pass.exact_stop) {
                result.exact_cap_fast_path_used = true;
                fast_path = true;
                bracketed = true;
                break;
            }
            if (pass.accepted <= options.maximum_points) {
                bracketed = true;
                break;
            }
            lower = upper;
            const double factor = std::max(
                1.05, std::sqrt(static_cast<double>(pass.accepted) / static_cast<double>(options.maximum_points)) *
                          1.001);
            const double next = factor * static_cast<double>(upper);
            RASSERT(std::isfinite(next) && next <= std::numeric_limits<float>::max(), expansion + 1, upper,
                    pass.accepted, options.maximum_points, factor);
            upper = static_cast<float>(next);
        }
    }
    const std::vector<std::uint32_t>& best_indices = thinning.bestIndices();
    RASSERT(bracketed && !best_indices.empty(), result.attempts.size(), options.maximum_points);

    if (!fast_path) {
        // Bisection between a too-fine lower and an admissible upper
        // distance; an exact-cap pass that reaches the cap ends it.
        std::uint32_t iterations = 0;
        const auto bisect = [&](std::uint64_t limit) -> std::optional<bool> {
            const float mid = (lower + upper) * 0.5F;
            if (!(lower < mid && mid < upper)) {
                return false;
            }
            const PassOutcome pass = thinning.runPass(limit, mid);
            if (!pass.completed) {
                return std::nullopt;
            }
            if (pass.exact_stop) {
                result.exact_cap_fast_path_used = true;
                fast_path = true;
            } else if (pass.accepted <= options.maximum_points) {
                upper = mid;
            } else {
                lower = mid;
            }
            return true;
        };
        if (result.exact_cap_requested && options.bisection_iterations > 0) {
            const std::optional<bool> ran = bisect(options.maximum_points);
            if (!ran) {
                return canceledResult(result);
            }
            iterations = 1;
        }
        while (!fast_path && iterations < options.bisection_iterations) {
            const std::optional<bool> ran = bisect(options.exact_cap ? options.maximum_points : 0);
            if (!ran) {
                return canceledResult(result);
            }
            if (!*ran) {
                break;
            }
            ++iterations;
        }
    }

    if (thinning.canceled()) {
        return canceledResult(result);
    }
    std::vector<std::uint32_t>& kept = thinning.bestIndices();
    const bool sorted = chunkedSort(kept, std::less<std::uint32_t>(), [&thinning] { return thinning.canceled(); },
                                    [&options](std::uint64_t done) {
                                        if (options.finalize_progress) {
                                            options.finalize_progress(done * 800 / 1000, 1000);
                                        }
                                    });
    if (!sorted) {
        return canceledResult(result);
    }
    RASSERT(best_indices.size() <= options.maximum_points, best_indices.size(), options.maximum_points);
    std::size_t write = 0;
    for (const std::uint32_t selected_index : kept) {
        RASSERT(selected_index < points.size() && write <= selected_index, selected_index, write);
        if (write != selected_index) {
            points[write] = std::move(points[selected_index]);
        }
        ++write;
        if (options.finalize_progress && (write % kPollRecords == 0 || write == kept.size())) {
            options.finalize_progress(800 + write * 100 / kept.size(), 1000);
        }
    }
    points.resize(write);
    RASSERT(points.size() <= options.maximum_points && (!result.exact_cap_fast_path_used || points.size() == options.maximum_points),
            points.size(), options.maximum_points);
    result.distance = thinning.bestDistance();
    return finish(points);
}

}  // namespace

std::uint64_t flatSpatialSlotCapacity(std::uint64_t point_capacity) {
    RASSERT(point_capacity > 0U && point_capacity < static_cast<std::size_t>(kEmptyPointIndex), point_capacity);
    const std::uint64_t wanted = point_capacity + point_capacity / 3 + 1;
    std::uint64_t capacity = 2;
    while (capacity < wanted) {
        capacity *= 2;
    }
    RASSERT(capacity > point_capacity && capacity <= static_cast<std::size_t>(kEmptyPointIndex) && (capacity & (capacity - 1U)) == 0U,
            capacity, point_capacity);
    return capacity;
}

std::uint64_t hashStableIds(const std::vector<DepthCloudPoint>& points,
                            const std::function<void(std::uint64_t done, std::uint64_t total)>& progress) {
    std::uint64_t h = 0x14650FB0739D0383ULL;
    const std::uint64_t n = points.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t id = points[i].stable_id;
        for (int byte = 0; byte < 8; ++byte) {
            h = (h ^ ((id >> (8 * byte)) & 0xFFU)) * 0x100000001B3ULL;
        }
        if (progress && ((i + 1) % kPollRecords == 0 || i + 1 == n)) {
            progress(i + 1, n);
        }
    }
    return h;
}

PoissonThinningResult thinPoisson(std::vector<DepthCloudPoint> points,
                                  const PoissonThinningOptions& options,
                                  float initial_spacing) {
    return thinPoissonImpl(std::move(points), initial_spacing, options, std::nullopt);
}

PoissonThinningResult thinPoissonAtDistance(std::vector<DepthCloudPoint> points,
                                            const PoissonThinningOptions& options,
                                            float distance) {
    PoissonThinningOptions single = options;
    single.maximum_points = std::max<std::uint64_t>(1, points.size());
    single.bisection_iterations = 0;
    single.maximum_expansions = 1;
    single.exact_cap = false;
    return thinPoissonImpl(std::move(points), distance, single, distance);
}

}  // namespace kestrivan::algorithms::mvs::point_cloud
