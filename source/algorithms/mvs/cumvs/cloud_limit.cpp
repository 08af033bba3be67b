#include "algorithms/mvs/cumvs/cloud_limit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "algorithms/mvs/cumvs/voxel_aggregation.h"
#include "algorithms/mvs/point_cloud/deterministic_poisson_thinning.h"
#include "algorithms/mvs/point_cloud/internal/dense_spatial_map.h"
#include "algorithms/mvs/point_cloud/internal/spatial_cell.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::cumvs {
namespace {

using point_cloud::DenseSpatialMap;
using point_cloud::DepthCloudPoint;
using point_cloud::spatialCell;

constexpr const char* kPolicy = "mvs_voxel_mean_poisson_strict_v1";
constexpr std::uint64_t kPoll = 16384;
constexpr double kVoxelTargetRatio = 1.5;
constexpr std::uint32_t kSeed = 2391;
constexpr int kMaximumSideAttempts = 12;

template <typename... Parts>
std::string streamLine(const Parts&... parts) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    (text << ... << parts);
    return text.str();
}

// "%f": fixed, six decimals.
std::string fixed(double value) {
    char buffer[512];
    std::snprintf(buffer, sizeof(buffer), "%f", value);
    return buffer;
}

// Bounds of the cloud and its smallest radius, as the validation pass
// gathers them.
struct Bounds {
    std::array<double, 3> minimum{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::infinity()};
    std::array<double, 3> maximum{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity()};
    float minimum_radius = std::numeric_limits<float>::max();

    void add(const DepthCloudPoint& p) {
        for (int a = 0; a < 3; ++a) {
            const double v = static_cast<double>(p.position[a]);
            minimum[static_cast<std::size_t>(a)] = std::min(minimum[static_cast<std::size_t>(a)], v);
            maximum[static_cast<std::size_t>(a)] = std::max(maximum[static_cast<std::size_t>(a)], v);
        }
        minimum_radius = std::min(minimum_radius, p.radius);
    }

    // 2^-40 of the largest bound magnitude, at least the smallest normal
    // float: no side may be so small that cell coordinates lose meaning.
    float floor() const {
        double max_abs = 0.0;
        for (std::size_t a = 0; a < 3; ++a) {
            max_abs = std::max({max_abs, std::abs(minimum[a]), std::abs(maximum[a])});
        }
        const auto scaled = static_cast<float>(max_abs * std::ldexp(1.0, -40));
        const float smallest = std::ldexp(1.0F, -126);
        return scaled < smallest ? smallest : scaled;
    }

    // The side whose grid over the bounding box's surface would hold
    // `target` cells: sqrt(area / target), or the longest extent / target
    // for a flat cloud without area.
    std::pair<double, float> firstSide(double target) const {
        const double ex = maximum[0] - minimum[0];
        const double ey = maximum[1] - minimum[1];
        const double ez = maximum[2] - minimum[2];
        const double area = 2.0 * (ex * ey + ex * ez + ey * ez);
        const double side = area > 0.0 ? std::sqrt(area / target) : std::max({ex, ey, ez}) / target;
        return {area, static_cast<float>(side)};
    }
};

// The voxel side search: best admissible side so far, and the next side to
// try from the last too fine and too coarse ones.
struct SideSearch {
    std::uint64_t maximum = 0;
    double target = 0.0;
    float floor = 0.0F;
    float side = 0.0F;
    float best_side = 0.0F;
    std::uint64_t best_occupied = 0;  // the voxel count at best_side
    double best_error = std::numeric_limits<double>::infinity();
    float too_fine = 0.0F;
    float too_coarse = 0.0F;

    // Books one attempt with `occupied` cells: the first side of the
    // smallest error among those with at least `maximum` cells is best.
    void record(std::uint64_t occupied) {
        const double error = std::abs(static_cast<double>(occupied) - target);
        if (occupied >= maximum && error < best_error) {
            best_error = error;
            best_side = side;
            best_occupied = occupied;
        }
    }

    // True when the search goes on with the new `side`: not yet close
    // enough, the next side differs and attempts remain.
    bool advance(int attempt, std::uint64_t occupied) {
        const double error = std::abs(static_cast<double>(occupied) - target);
        if (occupied >= maximum && error <= 0.1 * target) {
            return false;
        }
        if (static_cast<double>(occupied) > target) {
            too_fine = side;
        } else {
            too_coarse = side;
        }
        double next = 0.0;
        if (too_fine > 0.0F && too_coarse > 0.0F) {
            next = std::sqrt(static_cast<double>(too_fine) * static_cast<double>(too_coarse));
        } else {
            next = std::clamp(std::sqrt(static_cast<double>(occupied) / target), 0.25, 4.0) * side;
        }
        if (next > std::numeric_limits<float>::max()) {
            next = std::numeric_limits<float>::max();
        }
        const float nextSide = std::max(floor, static_cast<float>(next));
        if (nextSide == side || attempt == kMaximumSideAttempts) {
            return false;
        }
        side = nextSide;
        return true;
    }

    const char* admission(std::uint64_t occupied) const { return occupied < maximum ? "undershoot" : "above_cap"; }
};

// The mean point of a voxel. A summed normal too short to normalise (the
// normals cancel) falls back to the representative's normal and is counted.
DepthCloudPoint meanPoint(const VoxelMean& mean, std::uint64_t& degenerate) {
    const double inv = 1.0 / static_cast<double>(mean.count);
    DepthCloudPoint point;
    for (std::size_t a = 0; a < 3; ++a) {
        point.position[static_cast<Eigen::Index>(a)] = static_cast<float>(mean.position[a] * inv);
        point.color[a] = static_cast<float>(mean.color[a] * inv);
    }
    point.confidence = static_cast<float>(mean.confidence * inv);
    point.radius = static_cast<float>(mean.radius * inv);
    const auto& s = mean.normal;
    const double length = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    if (length > static_cast<double>(mean.count) * 1e-12) {
        for (std::size_t a = 0; a < 3; ++a) {
            point.normal[static_cast<Eigen::Index>(a)] = static_cast<float>(s[a] / length);
        }
    } else {
        point.normal = mean.representative.normal;
        const float squared = point.normal.squaredNorm();
        if (squared > 0.0F) {
            point.normal /= std::sqrt(squared);
        }
        ++degenerate;
    }
    point.contributing_camera_count = mean.representative.contributing_camera_count;
    point.stable_id = mean.representative.stable_id;
    return point;
}

// The thinning of the policy, its progress mapped onto 600000..999000.
point_cloud::PoissonThinningOptions thinningOptions(std::uint64_t maximum,
                                                    const std::stop_token& stop,
                                                    const std::function<void(std::uint64_t)>& report) {
    point_cloud::PoissonThinningOptions options;
    options.maximum_points = maximum - 1;
    options.seed = kSeed;
    options.bisection_iterations = 10;
    options.maximum_expansions = 16;
    options.exact_cap = true;
    options.cancel_requested = [stop] { return stop.stop_requested(); };
    options.order_progress = [report](std::uint64_t done, std::uint64_t total) {
        report(600000 + done * 80000 / total);
    };
    options.pass_progress = [report](std::uint64_t pass, std::uint64_t passes, std::uint64_t visited,
                                     std::uint64_t candidates) {
        report(680000 + ((pass - 1) * candidates + visited) * 270000 / (candidates * passes));
    };
    options.finalize_progress = [report](std::uint64_t done, std::uint64_t total) {
        report(950000 + done * 49000 / total);
    };
    return options;
}

void logAttempts(const CloudLimitCallbacks& callbacks, const point_cloud::PoissonThinningResult& thinned) {
    if (!callbacks.log) {
        return;
    }
    for (const auto& attempt : thinned.attempts) {
        callbacks.log(streamLine("stage=mvs_poisson_attempt distance=", fixed(attempt.distance),
                                 " retained=", attempt.retained, " exact_stop=", attempt.exact_stop ? 1 : 0));
    }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<double>(ns.count()) / 1e9;
}

// Thins `points` to strictly below `maximum` and logs the attempts; nullopt
// when the run was canceled, with `result` already marked so.
template <typename Stopped>
std::optional<point_cloud::PoissonThinningResult> thinBelow(std::vector<DepthCloudPoint> points,
                                                            float spacing,
                                                            std::uint64_t maximum,
                                                            const CloudLimitCallbacks& callbacks,
                                                            const std::function<void(std::uint64_t)>& report,
                                                            CloudLimitResult& result,
                                                            const Stopped& stopped) {
    point_cloud::PoissonThinningResult thinned = point_cloud::thinPoisson(
        std::move(points), thinningOptions(maximum, callbacks.stop_token, report), spacing);
    if (thinned.canceled) {
        result.canceled = true;
        result.points.clear();
        return std::nullopt;
    }
    if (stopped()) {
        return std::nullopt;
    }
    logAttempts(callbacks, thinned);
    RASSERT(thinned.points.size() < maximum, thinned.points.size(), maximum);
    return thinned;
}

}  // namespace

CloudLimitResult limitCloud(std::vector<DepthCloudPoint> points,
                            std::uint64_t maximum,
                            const CloudLimitCallbacks& callbacks) {
    RASSERT(maximum >= 2 && maximum < std::numeric_limits<std::size_t>::max(), maximum);
    const auto start = std::chrono::steady_clock::now();
    CloudLimitResult result;
    const std::uint64_t n = points.size();
    result.input = n;
    const auto log = [&callbacks](const std::string& line) {
        if (callbacks.log) {
            callbacks.log(line);
        }
    };
    const auto report = [&callbacks](std::uint64_t done) {
        RASSERT(done <= kProgressTotal, done);
        if (callbacks.progress) {
            callbacks.progress(done, kProgressTotal);
        }
    };
    const auto stopped = [&]() {
        if (!callbacks.stop_token.stop_requested()) {
            return false;
        }
        result.canceled = true;
        result.points.clear();
        log("stage=mvs_cloud_limit status=canceled partial_output=0");
        return true;
    };

    log(streamLine("stage=mvs_cloud_limit policy=", kPolicy, " input=", n, " strict_max=", maximum,
                   " voxel_target_ratio=1.5 seed=2391 support_filter=0 nms=0 "
                   "support_policy=minimum_contributor_lower_bound"));
    if (stopped()) {
        return result;
    }

    Bounds bounds;
    for (std::uint64_t k = 0; k < n; ++k) {
        if (k % kPoll == 0 && stopped()) {
            return result;
        }
        const DepthCloudPoint& p = points[k];
        RASSERT(p.position.allFinite() && p.normal.allFinite() && std::abs(p.normal.norm()-1) < 1.e-3F && std::isfinite(p.radius) && p.radius > 0 && std::isfinite(p.confidence) && p.contributing_camera_count > 0,
                k, p.stable_id);
        for (const float color : p.color) {
            RASSERT(std::isfinite(color) && color >= 0 && color <= 255, k, color);
        }
        bounds.add(p);
        if (k % kPoll == 0) {
            report(k * 50000 / n);
        }
    }

    if (n < maximum) {
        log("stage=mvs_cloud_limit path=unchanged reason=below_strict_max");
        report(kProgressTotal);
        if (stopped()) {
            return result;
        }
        result.points = std::move(points);
        result.voxel_points = n;
        return result;
    }

    const float floor = bounds.floor();
    float spacing = std::max(floor, bounds.minimum_radius);
    const double target = static_cast<double>(maximum) * kVoxelTargetRatio;
    const bool search = static_cast<double>(n) > target;
    SideSearch state;
    if (search) {
        const auto [area, first] = bounds.firstSide(target);
        float side = first;
        RASSERT(std::isfinite(side), area, target);
        state = SideSearch{maximum, target, floor, std::max(floor, side)};
        for (int attempt = 1;; ++attempt) {
            DenseSpatialMap<std::uint8_t> occupancy;
            for (std::uint64_t k = 0; k < n; ++k) {
                if (k % kPoll == 0) {
                    if (stopped()) {
                        return result;
                    }
                    report((k + static_cast<std::uint64_t>(attempt - 1) * n) * 450000 / (12 * n) + 50000);
                }
                occupancy[spatialCell(points[k].position, state.side)] = 1;
            }
            const std::uint64_t occupied = occupancy.size();
            state.record(occupied);
            log(streamLine("stage=mvs_voxel_estimate attempt=", attempt, " side=", state.side, " occupied=", occupied,
                           " target=", target, " admission=", state.admission(occupied),
                           " best_side=", state.best_side));
            if (!state.advance(attempt, occupied)) {
                break;
            }
        }
    }

    if (search && state.best_side > 0.0F) {
        VoxelAggregation aggregation(state.best_side, state.best_occupied);
        for (std::uint64_t k = 0; k < n; ++k) {
            aggregation.add(points[k]);
            if ((k + 1) % kPoll == 0 && k + 1 < n) {
                if (stopped()) {
                    return result;
                }
                report((k + 1) * 70000 / n + 500000);
            }
        }
        aggregation.flush();
        const DenseSpatialMap<VoxelMean>& voxels = aggregation.voxels();
        RASSERT(voxels.size() >= maximum, voxels.size(), maximum);
        std::vector<DepthCloudPoint> means;
        means.reserve(voxels.size());
        for (std::size_t index = 0; index < voxels.size(); ++index) {
            if (index % kPoll == 0) {
                if (stopped()) {
                    return result;
                }
                report(index * 30000 / voxels.size() + 570000);
            }
            const VoxelMean& mean = voxels.entries()[index].value;
            RASSERT(mean.count > 0, mean.count);
            means.push_back(meanPoint(mean, result.degenerate_mean_normals));
        }
        points = std::move(means);
        result.voxelized = true;
        result.voxel_side = state.best_side;
        spacing = std::max(floor, state.best_side);
    } else if (search) {
        log("stage=mvs_voxel_estimate fallback=original_points reason=no_above_cap_grid "
            "action=poisson_without_voxel_averaging");
    } else {
        log("stage=mvs_voxel_estimate path=skipped reason=input_below_1.5_times_max");
    }
    result.voxel_points = points.size();
    report(600000);
    if (stopped()) {
        return result;
    }

    std::optional<point_cloud::PoissonThinningResult> thinning =
        thinBelow(std::move(points), spacing, maximum, callbacks, report, result, stopped);
    if (!thinning) {
        return result;
    }
    point_cloud::PoissonThinningResult& thinned = *thinning;
    log(streamLine("stage=mvs_cloud_limit status=success input=", n, " voxelized=", result.voxelized ? 1 : 0,
                   " voxel_points=", result.voxel_points, " output=", thinned.points.size(), " strict_max=", maximum,
                   " voxel_side=", result.voxel_side, " poisson_distance=", thinned.distance,
                   " poisson_attempts=", thinned.attempts.size(), " degenerate_mean_normals=",
                   result.degenerate_mean_normals, " elapsed_seconds=", secondsSince(start)));
    report(kProgressTotal);
    if (stopped()) {
        return result;
    }
    result.points = std::move(thinned.points);
    return result;
}


CloudLimitResult limitCloudStreaming(std::uint64_t inputPoints,
                                     const CloudReplay& replay,
                                     std::uint64_t maximum,
                                     const CloudLimitCallbacks& callbacks) {
    RASSERT(inputPoints>0&&inputPoints<=std::numeric_limits<std::size_t>::max()&&maximum>=2&&maximum<std::numeric_limits<std::size_t>::max()&&static_cast<bool>(replay),
            inputPoints, maximum);
    const auto start = std::chrono::steady_clock::now();
    CloudLimitResult result;
    result.input = inputPoints;
    const std::stop_token& stop = callbacks.stop_token;
    const auto log = [&callbacks](const std::string& line) {
        if (callbacks.log) {
            callbacks.log(line);
        }
    };
    // Progress never runs backwards here: the materialising fallback and
    // the thinning restart their own scales.
    std::uint64_t largest = 0;
    const std::function<void(std::uint64_t)> report = [&callbacks, &largest](std::uint64_t done) {
        RASSERT(done<=kProgressTotal, done);
        largest = std::max(largest, done);
        if (callbacks.progress) {
            callbacks.progress(largest, kProgressTotal);
        }
    };
    const auto stopped = [&]() {
        if (!stop.stop_requested()) {
            return false;
        }
        result.canceled = true;
        result.points.clear();
        log("stage=mvs_cloud_limit_streaming status=canceled partial_output=0");
        return true;
    };
    // A replay must deliver exactly the announced points, so that a short
    // or overlong spool never passes for a complete cloud.
    const auto checkSeen = [&stop, inputPoints](std::uint64_t seen) {
        if (!stop.stop_requested()) {
            RASSERT(seen==inputPoints, seen, inputPoints);
        }
    };
    const auto materialise = [&]() {
        std::vector<DepthCloudPoint> points;
        points.reserve(inputPoints);
        std::uint64_t seen = 0;
        replay([&](const DepthCloudPoint& point) {
            if (stop.stop_requested()) {
                return false;
            }
            points.push_back(point);
            ++seen;
            return true;
        });
        checkSeen(seen);
        return points;
    };

    log(streamLine("stage=mvs_cloud_limit_streaming policy=", kPolicy, " input=", inputPoints,
                   " strict_max=", maximum, " source=caller_replay materialized_input=0"));
    if (stopped()) {
        return result;
    }
    const double target = static_cast<double>(maximum) * kVoxelTargetRatio;
    if (target >= static_cast<double>(inputPoints)) {
        std::vector<DepthCloudPoint> points = materialise();
        if (stopped()) {
            return result;
        }
        log("stage=mvs_cloud_limit_streaming fallback=materialize reason=input_not_above_voxel_target");
        return limitCloud(std::move(points), maximum, callbacks);
    }

    Bounds bounds;
    {
        std::uint64_t seen = 0;
        replay([&](const DepthCloudPoint& point) {
            if (stop.stop_requested()) {
                return false;
            }
            RASSERT(point.position.allFinite()&&point.normal.allFinite()&& std::abs(point.normal.norm()-1)<1.e-3F&&std::isfinite(point.radius)&&point.radius>0&&std::isfinite(point.confidence)&&point.contributing_camera_count>0,
                    seen, point.stable_id);
            for (const float color : point.color) {
                RASSERT(std::isfinite(color)&&color>=0&&color<=255, seen, color);
            }
            bounds.add(point);
            if (seen % kPoll == 0) {
                report(seen * 50000 / inputPoints);
            }
            ++seen;
            return true;
        });
        checkSeen(seen);
        if (stopped()) {
            return result;
        }
    }

    const float floor = bounds.floor();
    const auto [area, first] = bounds.firstSide(target);
    const float side = first;
    RASSERT(std::isfinite(side), area, target);
    SideSearch state{maximum, target, floor, std::max(floor, side)};
    int attempts = 0;
    for (int attempt = 1;; ++attempt) {
        attempts = attempt;
        DenseSpatialMap<std::uint8_t> occupancy;
        std::uint64_t seen = 0;
        const auto attemptIndex = static_cast<std::uint64_t>(attempt - 1);
        replay([&](const DepthCloudPoint& point) {
            if (stop.stop_requested()) {
                return false;
            }
            occupancy[spatialCell(point.position, state.side)] = 1;
            if (seen % kPoll == 0) {
                report((seen + attemptIndex * inputPoints) * 450000 / (12 * inputPoints) + 50000);
            }
            ++seen;
            return true;
        });
        checkSeen(seen);
        if (stopped()) {
            return result;
        }
        const std::uint64_t occupied = occupancy.size();
        state.record(occupied);
        log(streamLine("stage=mvs_voxel_estimate_streaming attempt=", attempt, " side=", fixed(state.side),
                       " occupied=", occupied, " target=", fixed(target), " admission=", state.admission(occupied),
                       " best_side=", fixed(state.best_side)));
        if (!state.advance(attempt, occupied)) {
            break;
        }
    }

    if (state.best_side <= 0.0F) {
        std::vector<DepthCloudPoint> points = materialise();
        if (stopped()) {
            return result;
        }
        log("stage=mvs_cloud_limit_streaming fallback=materialize reason=no_above_cap_grid");
        CloudLimitCallbacks wrapped;
        wrapped.stop_token = stop;
        wrapped.log = callbacks.log;
        wrapped.progress = [&report](std::uint64_t done, std::uint64_t total) {
            report(500000 + done * 500000 / total);
        };
        return limitCloud(std::move(points), maximum, wrapped);
    }

    VoxelAggregation aggregation(state.best_side, state.best_occupied);
    {
        std::uint64_t seen = 0;
        replay([&](const DepthCloudPoint& point) {
            if (stop.stop_requested()) {
                return false;
            }
            aggregation.add(point);
            if (seen % kPoll == 0) {
                report(seen * 70000 / inputPoints + 500000);
            }
            ++seen;
            return true;
        });
        checkSeen(seen);
        if (stopped()) {
            return result;
        }
        aggregation.flush();
    }
    DenseSpatialMap<VoxelMean>& voxels = aggregation.voxels();
    RASSERT(voxels.size()>=maximum, voxels.size(), maximum);
    std::vector<DepthCloudPoint> means;
    means.reserve(voxels.size());
    for (const auto& entry : voxels) {
        if (means.size() % kPoll == 0) {
            report(means.size() * 30000 / voxels.size() + 570000);
        }
        const VoxelMean& mean = entry.value;
        RASSERT(mean.count>0, mean.count);
        means.push_back(meanPoint(mean, result.degenerate_mean_normals));
    }
    voxels = {};
    result.voxelized = true;
    result.voxel_side = state.best_side;
    result.voxel_points = means.size();
    report(600000);
    if (stopped()) {
        return result;
    }

    std::optional<point_cloud::PoissonThinningResult> thinning =
        thinBelow(std::move(means), std::max(floor, state.best_side), maximum, callbacks, report, result, stopped);
    if (!thinning) {
        return result;
    }
    point_cloud::PoissonThinningResult& thinned = *thinning;
    result.points = std::move(thinned.points);
    report(kProgressTotal);
    log(streamLine("stage=mvs_cloud_limit_streaming status=success input=", inputPoints,
                   " voxel_points=", result.voxel_points, " output=", result.points.size(),
                   " voxel_side=", fixed(result.voxel_side), " spool_replays=", attempts + 2,
                   " elapsed_seconds=", fixed(secondsSince(start))));
    return result;
}

}  // namespace kestrivan::algorithms::mvs::cumvs
