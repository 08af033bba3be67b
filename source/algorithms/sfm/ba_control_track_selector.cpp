#include "algorithms/sfm/ba_control_track_selector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <unordered_map>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

std::uint64_t splitMix64Finalize(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

std::uint64_t signExtended(std::int64_t value) { return static_cast<std::uint64_t>(value); }

struct BaControlObservation {
    std::int32_t image = 0;
    std::int32_t cell = 0;
    double scale = 0.0;
    double response = 0.0;
};

struct BaControlCandidate {
    std::uint64_t track_index = 0;
    double scale = 0.0;
    double response = 0.0;
};

struct BaControlCanonicalTrack {
    std::int32_t track_id = 0;
    bool fiducial = false;
    std::vector<BaControlObservation> observations;
};

struct BaControlImageWork {
    const BaControlImage* input = nullptr;
    BaSquareGrid grid;
    std::vector<std::int32_t> selected_per_cell;
    std::vector<std::vector<BaControlCandidate>> candidates_per_cell;
    std::int64_t eligible_projections = 0;
};

BaControlDistribution distributionOf(std::vector<std::int64_t> counts) {
    BaControlDistribution distribution;
    if (counts.empty()) {
        return distribution;
    }
    std::sort(counts.begin(), counts.end());
    const auto at = [&](double q) {
        return counts[static_cast<std::size_t>(q * static_cast<double>(counts.size() - 1))];
    };
    distribution.min = counts.front();
    distribution.median = at(0.5);
    distribution.p90 = at(0.9);
    distribution.max = counts.back();
    distribution.sum = std::accumulate(counts.begin(), counts.end(), std::int64_t{0});
    return distribution;
}

// Uniform in [0, k - 1] by the 128-bit multiply with rejection, so that the
// order matches the standard library's shuffle draw for draw.
std::uint64_t uniformBelow(std::mt19937_64& generator, std::uint64_t k) {
    unsigned __int128 product = static_cast<unsigned __int128>(generator()) * k;
    auto low = static_cast<std::uint64_t>(product);
    if (low < k) {
        const std::uint64_t threshold = (0 - k) % k;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(generator()) * k;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

// Fisher-Yates in the paired form: two positions per draw while n * n fits
// in 64 bits.
void shuffleCameraOrder(std::vector<std::int32_t>& order, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    const std::uint64_t n = order.size();
    if (n < 2) {
        return;
    }
    if (std::numeric_limits<std::uint64_t>::max() / n >= n) {
        std::uint64_t i = 1;
        if (n % 2 == 0) {
            std::swap(order[1], order[uniformBelow(generator, 2)]);
            i = 2;
        }
        for (; i < n; i += 2) {
            const std::uint64_t x = uniformBelow(generator, (i + 1) * (i + 2));
            std::swap(order[i], order[x / (i + 2)]);
            std::swap(order[i + 1], order[x % (i + 2)]);
        }
        return;
    }
    for (std::uint64_t i = 1; i < n; ++i) {
        std::swap(order[i], order[uniformBelow(generator, i + 1)]);
    }
}

BaControlTrackSelection failed(const char* code) {
    BaControlTrackSelection result;
    result.ok = false;
    result.error_code = code;
    return result;
}

}  // namespace

const char* baControlTrackRankingName(BaControlTrackRanking ranking) {
    switch (static_cast<std::uint32_t>(ranking)) {
        case 0:
            return "scale";
        case 1:
            return "response";
        case 2:
            return "three_view_scale";
        case 3:
            return "three_view_response";
        case 4:
            return "track_length";
        default:
            return "invalid";
    }
}

std::uint64_t controlTieBreakHash(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return splitMix64Finalize(c ^ splitMix64Finalize(b + 0x517cc1b727220a95ULL) ^
                              splitMix64Finalize(a + 0x9e3779b97f4a7c15ULL));
}

std::int32_t BaSquareGrid::cellIndex(double x, double y) const {
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0.0 || y < 0.0 || x >= width || y >= height || width <= 0 ||
        height <= 0 || columns <= 0 || rows <= 0) {
        return -1;
    }
    const auto column = std::min(columns - 1, static_cast<std::int32_t>(columns * x / width));
    const auto row = std::min(rows - 1, static_cast<std::int32_t>(rows * y / height));
    return row * columns + column;
}

BaSquareGrid buildBaSquareGrid(std::int32_t width, std::int32_t height, std::int32_t target_cells) {
    RASSERT(width > 0 && height > 0 && target_cells > 0, width, height, target_cells);
    const std::int64_t target = target_cells;
    const std::int64_t min_cells = std::max<std::int64_t>(1, 3 * target / 4);
    const std::int64_t max_cells = std::max<std::int64_t>(min_cells, 5 * target / 4);
    const std::int64_t limit = std::max<std::int64_t>(2, target);
    BaSquareGrid grid{width, height, 0, 0};
    double best_cost = std::numeric_limits<double>::infinity();
    std::int64_t best_gap = 0;
    for (std::int64_t c = 1; c <= limit; ++c) {
        for (std::int64_t r = 1; r <= limit; ++r) {
            const std::int64_t cells = c * r;
            if (cells < min_cells || cells > max_cells) {
                continue;
            }
            const std::int64_t gap = std::abs(target - cells);
            // Square cells first, then closeness to the wanted count.
            const double cost = static_cast<double>(gap) / static_cast<double>(target) +
                                100.0 * std::abs(std::log((static_cast<double>(width) / static_cast<double>(c)) /
                                                          (static_cast<double>(height) / static_cast<double>(r))));
            bool better = best_cost - 1e-15 > cost;
            if (!better && std::abs(best_cost - cost) <= 1e-15) {
                better = gap < best_gap || (gap == best_gap && (r < grid.rows || (r == grid.rows && c < grid.columns)));
            }
            if (better) {
                best_cost = cost;
                best_gap = gap;
                grid.columns = static_cast<std::int32_t>(c);
                grid.rows = static_cast<std::int32_t>(r);
            }
        }
    }
    RASSERT(grid.cellCount() >= min_cells && grid.cellCount() <= max_cells, grid.cellCount(), min_cells, max_cells);
    return grid;
}

std::vector<std::int32_t> distributeBudget(std::int32_t total_budget,
                                           std::int32_t cell_count,
                                           std::int32_t virtual_image_index,
                                           std::uint64_t hash_seed) {
    RASSERT(total_budget >= 0, total_budget);
    RASSERT(cell_count > 0, cell_count);
    std::vector<std::int32_t> quotas(static_cast<std::size_t>(cell_count), total_budget / cell_count);
    std::vector<std::pair<std::uint64_t, std::int32_t>> ranked_cells;
    ranked_cells.reserve(quotas.size());
    for (std::int32_t cell = 0; cell < cell_count; ++cell) {
        ranked_cells.emplace_back(controlTieBreakHash(hash_seed, signExtended(virtual_image_index), signExtended(cell)),
                                  cell);
    }
    std::sort(ranked_cells.begin(), ranked_cells.end());
    const std::int32_t remainder = total_budget % cell_count;
    for (std::int32_t index = 0; index < remainder; ++index) {
        RASSERT(static_cast<std::size_t>(index) < ranked_cells.size(), index, ranked_cells.size());
        const std::int32_t cell = ranked_cells[static_cast<std::size_t>(index)].second;
        RASSERT(cell >= 0 && static_cast<std::size_t>(cell) < quotas.size(), cell, quotas.size());
        ++quotas[static_cast<std::size_t>(cell)];
    }
    RASSERT(std::accumulate(quotas.begin(), quotas.end(), 0) == total_budget, total_budget);
    return quotas;
}

BaControlTrackSelection selectBaControlTracks(const std::vector<FeatureTrack>& tracks,
                                              const std::unordered_set<std::int32_t>& training_track_ids,
                                              const std::vector<BaControlImage>& images,
                                              const BaControlTrackSelectionConfig& config) {
    if (config.target_projections_per_camera < 1) {
        return failed("NON_POSITIVE_TARGET_PROJECTIONS_PER_CAMERA");
    }
    if (config.target_grid_cells < 1) {
        return failed("NON_POSITIVE_TARGET_GRID_CELLS");
    }
    if (!std::isfinite(config.first_pass_fraction) || config.first_pass_fraction <= 0.0 ||
        config.first_pass_fraction >= 1.0) {
        return failed("INVALID_FIRST_PASS_FRACTION");
    }
    if (static_cast<std::uint32_t>(config.ranking) > 4U) {
        return failed("INVALID_TRACK_RANKING");
    }
    if (images.empty() || training_track_ids.empty()) {
        return failed("EMPTY_IMAGES_OR_TRAINING_TRACKS");
    }

    std::unordered_map<std::int32_t, const BaControlImage*> image_by_index;
    std::map<std::int32_t, BaControlImageWork> image_work;
    for (const BaControlImage& image : images) {
        if (image.image_index < 0 || image.calibration_group < 0 || image.width < 1 || image.height < 1) {
            return failed("INVALID_IMAGE_INPUT");
        }
        if (!image_by_index.emplace(image.image_index, &image).second) {
            return failed("DUPLICATE_VIRTUAL_IMAGE_INPUT");
        }
        std::vector<std::int32_t> virtual_indices;
        for (const BaControlKeypoint& keypoint : image.keypoints) {
            if (keypoint.valid && keypoint.virtual_image_index >= 0) {
                virtual_indices.push_back(keypoint.virtual_image_index);
            }
        }
        std::sort(virtual_indices.begin(), virtual_indices.end());
        virtual_indices.erase(std::unique(virtual_indices.begin(), virtual_indices.end()), virtual_indices.end());
        if (virtual_indices.empty()) {
            virtual_indices.push_back(image.image_index);
        }
        for (const std::int32_t index : virtual_indices) {
            BaControlImageWork work;
            work.input = &image;
            work.grid = buildBaSquareGrid(image.width, image.height, config.target_grid_cells);
            work.selected_per_cell.assign(static_cast<std::size_t>(work.grid.cellCount()), 0);
            work.candidates_per_cell.resize(static_cast<std::size_t>(work.grid.cellCount()));
            const auto inserted = image_work.emplace(index, std::move(work));
            RASSERT(inserted.second, index);
        }
    }

    BaControlTrackSelection result;
    std::unordered_set<std::uint64_t> seen_track_ids;
    seen_track_ids.reserve(tracks.size());
    std::vector<const FeatureTrack*> ordered_tracks;
    for (const FeatureTrack& track : tracks) {
        RASSERT(track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max()), track.track_id);
        const auto unique_track = seen_track_ids.insert(track.track_id);
        RASSERT(unique_track.second, track.track_id);
        if (training_track_ids.contains(static_cast<std::int32_t>(track.track_id))) {
            ordered_tracks.push_back(&track);
        }
    }
    RASSERT(ordered_tracks.size() == training_track_ids.size(), ordered_tracks.size(), training_track_ids.size());
    std::sort(ordered_tracks.begin(), ordered_tracks.end(),
              [](const FeatureTrack* l, const FeatureTrack* r) { return l->track_id < r->track_id; });

    std::vector<BaControlCanonicalTrack> canonical_tracks;
    canonical_tracks.reserve(ordered_tracks.size());
    for (const FeatureTrack* track : ordered_tracks) {
        BaControlCanonicalTrack canonical;
        canonical.track_id = static_cast<std::int32_t>(track->track_id);
        canonical.fiducial = !track->fiducial_family.empty();
        for (const FeatureTrackObservation& observation : track->observations) {
            RASSERT(observation.image_index <= static_cast<std::size_t>( std::numeric_limits<int>::max()),
                    observation.image_index);
            const auto image = image_by_index.find(static_cast<std::int32_t>(observation.image_index));
            if (image == image_by_index.end()) {
                continue;
            }
            const std::vector<BaControlKeypoint>& keypoints = image->second->keypoints;
            if (observation.keypoint_index >= keypoints.size() || !keypoints[observation.keypoint_index].valid) {
                ++result.missing_keypoints;
                continue;
            }
            const BaControlKeypoint& keypoint = keypoints[observation.keypoint_index];
            const std::int32_t virtual_image =
                keypoint.virtual_image_index >= 0 ? keypoint.virtual_image_index : image->second->image_index;
            const auto work = image_work.find(virtual_image);
            RASSERT(work != image_work.end(), virtual_image);
            const std::int32_t cell = work->second.grid.cellIndex(keypoint.x, keypoint.y);
            if (cell < 0) {
                ++result.invalid_coordinates;
                continue;
            }
            BaControlObservation eligible{virtual_image, cell, -std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity()};
            if (std::isfinite(keypoint.scale)) {
                eligible.scale = keypoint.scale;
            } else {
                ++result.invalid_scales;
            }
            if (std::isfinite(keypoint.response)) {
                eligible.response = std::abs(keypoint.response);
            } else {
                ++result.invalid_responses;
            }
            canonical.observations.push_back(eligible);
            ++work->second.eligible_projections;
        }
        if (!canonical.observations.empty()) {
            canonical_tracks.push_back(std::move(canonical));
        }
    }
    result.eligible_tracks = static_cast<std::int32_t>(canonical_tracks.size());

    for (std::size_t index = 0; index < canonical_tracks.size(); ++index) {
        for (const BaControlObservation& observation : canonical_tracks[index].observations) {
            BaControlImageWork& work = image_work.at(observation.image);
            work.candidates_per_cell[static_cast<std::size_t>(observation.cell)].push_back(
                BaControlCandidate{index, observation.scale, observation.response});
        }
    }
    const auto ranking = config.ranking;
    const auto length = [&](const BaControlCandidate& c) { return canonical_tracks[c.track_index].observations.size(); };
    const auto before = [&](const BaControlCandidate& l, const BaControlCandidate& r) {
        const bool by_scale = ranking == BaControlTrackRanking::Scale || ranking == BaControlTrackRanking::ThreeViewScale;
        if (ranking == BaControlTrackRanking::ThreeViewScale || ranking == BaControlTrackRanking::ThreeViewResponse) {
            const bool l_three = length(l) > 2;
            const bool r_three = length(r) > 2;
            if (l_three != r_three) {
                return l_three;
            }
        }
        if (ranking == BaControlTrackRanking::TrackLength) {
            if (length(l) != length(r)) {
                return length(l) > length(r);
            }
        } else {
            const double lk = by_scale ? l.scale : l.response;
            const double rk = by_scale ? r.scale : r.response;
            if (lk != rk) {
                return lk > rk;
            }
        }
        const std::int32_t l_id = canonical_tracks[l.track_index].track_id;
        const std::int32_t r_id = canonical_tracks[r.track_index].track_id;
        const std::uint64_t l_hash = controlTieBreakHash(config.seed, signExtended(l_id), 0);
        const std::uint64_t r_hash = controlTieBreakHash(config.seed, signExtended(r_id), 0);
        if (l_hash != r_hash) {
            return l_hash < r_hash;
        }
        return l_id < r_id;
    };
    for (auto& [index, work] : image_work) {
        for (std::vector<BaControlCandidate>& candidates : work.candidates_per_cell) {
            std::sort(candidates.begin(), candidates.end(), before);
        }
    }

    std::vector<std::int32_t> camera_order;
    camera_order.reserve(image_work.size());
    for (const auto& [index, work] : image_work) {
        camera_order.push_back(index);
    }
    shuffleCameraOrder(camera_order, config.seed);
    result.camera_order_hash = 0x14650fb0739d0383ULL;
    for (const std::int32_t index : camera_order) {
        result.camera_order_hash = (result.camera_order_hash ^ signExtended(index)) * 0x100000001b3ULL;
    }

    std::unordered_set<std::int32_t>& selected = result.selected_track_ids;
    for (const BaControlCanonicalTrack& track : canonical_tracks) {
        if (track.fiducial) {
            // Fiducial evidence is exempt from the budgets: always adjusted,
            // never counted in a cell.
            selected.insert(track.track_id);
            ++result.mandatory_fiducial_tracks;
            result.mandatory_fiducial_projections += static_cast<std::int64_t>(track.observations.size());
        }
    }

    const auto run_pass = [&](std::int32_t budget, const std::vector<std::int32_t>& order) {
        for (const std::int32_t image : order) {
            BaControlImageWork& work = image_work.at(image);
            const std::vector<std::int32_t> quotas = distributeBudget(
                budget, work.grid.cellCount(), image, signExtended(budget) ^ config.seed);
            for (std::size_t cell = 0; cell < work.candidates_per_cell.size(); ++cell) {
                RASSERT(cell < work.selected_per_cell.size() && cell < quotas.size(), cell, quotas.size());
                for (const BaControlCandidate& candidate : work.candidates_per_cell[cell]) {
                    if (work.selected_per_cell[cell] >= quotas[cell]) {
                        break;
                    }
                    const BaControlCanonicalTrack& track = canonical_tracks[candidate.track_index];
                    if (!selected.insert(track.track_id).second) {
                        continue;
                    }
                    for (const BaControlObservation& observation : track.observations) {
                        ++image_work.at(observation.image)
                              .selected_per_cell[static_cast<std::size_t>(observation.cell)];
                    }
                }
            }
        }
    };
    const auto first_budget = static_cast<std::int32_t>(
        std::llround(static_cast<double>(config.target_projections_per_camera) * config.first_pass_fraction));
    run_pass(first_budget, camera_order);
    std::vector<std::int32_t> reversed(camera_order.rbegin(), camera_order.rend());
    run_pass(config.target_projections_per_camera, reversed);

    std::vector<std::int64_t> before_counts;
    std::vector<std::int64_t> after_counts;
    for (const auto& [image, work] : image_work) {
        const std::int64_t projections =
            std::accumulate(work.selected_per_cell.begin(), work.selected_per_cell.end(), std::int64_t{0});
        if (projections > config.target_projections_per_camera) {
            ++result.over_budget_cameras;
        }
        const std::vector<std::int32_t> quotas =
            distributeBudget(config.target_projections_per_camera, work.grid.cellCount(), image,
                             signExtended(config.target_projections_per_camera) ^ config.seed);
        for (std::size_t cell = 0; cell < work.selected_per_cell.size(); ++cell) {
            if (work.selected_per_cell[cell] > quotas[cell]) {
                ++result.over_budget_cells;
            }
        }
        before_counts.push_back(work.eligible_projections);
        after_counts.push_back(projections);
    }
    result.projection_distribution_before = distributionOf(before_counts);
    result.projection_distribution_after = distributionOf(after_counts);
    result.eligible_projections = result.projection_distribution_before.sum;
    result.selected_projections = result.projection_distribution_after.sum;
    result.selected_tracks = static_cast<std::int32_t>(selected.size());
    result.ok = !selected.empty();
    if (!result.ok) {
        result.error_code = "NO_CONTROL_TRACKS_SELECTED";
    }
    return result;
}

}  // namespace kestrivan::algorithms::sfm
