#include "algorithms/sfm/seed_pair_scorer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <limits>
#include <set>
#include <unordered_map>

#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/weighted_evidence.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

// ---- Coordinate view -------------------------------------------------------

SeedCoordinateView::SeedCoordinateView(const Rows& rows) : dense_(&rows), image_count_(rows.size()) {}

SeedCoordinateView::SeedCoordinateView(const KeypointMap& sparse, std::size_t imageCount)
    : sparse_(&sparse), image_count_(imageCount) {
    RASSERT(sparse.source_row_extents.size()==imageCount, imageCount, sparse.source_row_extents.size());
}

std::optional<KeypointPixel> SeedCoordinateView::coordinate(std::size_t image, std::size_t keypoint) const {
    if (image >= image_count_) {
        return std::nullopt;
    }
    if (dense_ != nullptr) {
        const std::vector<KeypointPixel>& row = (*dense_)[image];
        if (keypoint < row.size()) {
            return row[keypoint];
        }
        return std::nullopt;
    }
    if (keypoint >= sparse_->source_row_extents[image]) {
        return std::nullopt;
    }
    // The map's own lookup covers both its dense rows and its sparse part.
    const std::optional<KeypointPixel> pixel = sparse_->pixel(image, keypoint);
    if (pixel) {
        return pixel;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return KeypointPixel{nan, nan};
}

// ---- Names and small helpers ---------------------------------------------

const char* seedPairRejectReasonName(SeedPairRejectReason reason) noexcept {
    switch (reason) {
        case SeedPairRejectReason::TooFewSharedTracks:
            return "TOO_FEW_SHARED_TRACKS";
        case SeedPairRejectReason::TooFewLen3Tracks:
            return "TOO_FEW_LEN3_TRACKS";
        case SeedPairRejectReason::LowCovisibilitySupport:
            return "LOW_COVISIBILITY_SUPPORT";
        case SeedPairRejectReason::NearDuplicateLowBaseline:
            return "NEAR_DUPLICATE_LOW_BASELINE";
        default:
            return "NONE";
    }
}

const char* seedPairConcernName(SeedPairConcern concern) noexcept {
    switch (concern) {
        case SeedPairConcern::LowParallaxProxy:
            return "LOW_PARALLAX_PROXY";
        case SeedPairConcern::LowRedundancy:
            return "LOW_REDUNDANCY";
        case SeedPairConcern::LowSpatialCoverage:
            return "LOW_SPATIAL_COVERAGE";
        case SeedPairConcern::LowNetworkSupport:
            return "LOW_NETWORK_SUPPORT";
        default:
            return "UNKNOWN";
    }
}

double seedPairLogScore(double a, double b) {
    if (a <= 0.0) {
        return 0.0;
    }
    return std::clamp(std::log1p(a) / std::log1p(std::max(b, 1.0)), 0.0, 1.0);
}

namespace {

int gridIndex(double ratio) {
    const double cell = std::floor(4.0 * ratio);
    if (!(cell >= 0.0)) {
        return 0;
    }
    return cell > 3.0 ? 3 : static_cast<int>(cell);
}

bool finitePixel(const KeypointPixel& p) { return std::isfinite(p[0]) && std::isfinite(p[1]); }

// Per-image accumulation of the matched keypoints of one pair.
struct ImageSpread {
    std::array<bool, 16> cells{};
    double min_x = 1e9;
    double min_y = 1e9;
    double max_x = -1e9;
    double max_y = -1e9;

    void add(std::size_t width, std::size_t height, const KeypointPixel& p) {
        cells[static_cast<std::size_t>(seedPairGridCell(width, height, p[0], p[1]))] = true;
        min_x = std::min(min_x, p[0]);
        min_y = std::min(min_y, p[1]);
        max_x = std::max(max_x, p[0]);
        max_y = std::max(max_y, p[1]);
    }
    double area(std::size_t width, std::size_t height) const {
        if (width == 0 || height == 0 || !(min_x <= max_x)) {
            return 0.0;
        }
        return (max_x - min_x) * (max_y - min_y) / static_cast<double>(width * height);
    }
    double grid() const {
        return static_cast<double>(std::count(cells.begin(), cells.end(), true)) * 0.0625;
    }
};

double piecewise(double value, double low_limit, double low_value, double high_value, double slope, double offset) {
    if (value < low_limit) {
        return low_value;
    }
    if (value > 1.0) {
        return high_value;
    }
    return slope * value + offset;
}

// Score descending, then img_a and img_b ascending; a NaN score never comes
// before another score.
bool ranksBefore(const SeedPairCandidate& a, const SeedPairCandidate& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan != b_nan) {
        return b_nan;
    }
    if (!a_nan && a.score != b.score) {
        return a.score > b.score;
    }
    if (a.img_a != b.img_a) {
        return a.img_a < b.img_a;
    }
    return a.img_b < b.img_b;
}

}  // namespace

int seedPairGridCell(std::size_t width, std::size_t height, double x, double y) {
    if (width == 0 || height == 0) {
        return 0;
    }
    return gridIndex(x / static_cast<double>(width)) + 4 * gridIndex(y / static_cast<double>(height));
}

void addSeedPairConcern(std::vector<SeedPairConcern>& concerns, SeedPairConcern concern) {
    if (std::find(concerns.begin(), concerns.end(), concern) == concerns.end()) {
        concerns.push_back(concern);
    }
}

// ---- Scoring ---------------------------------------------------------------

SeedPairScoreResult scoreSeedPairs(const std::vector<FeatureTrack>& tracks,
                                   const CovisibilityReport& covisibility,
                                   std::size_t image_count,
                                   const SeedCoordinateView& coordinates,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& image_sizes,
                                   const SeedPairScorerConfig& config) {
    SeedPairScoreResult result;
    result.config = config;
    const std::size_t n = image_count;
    const bool usable_coordinates =
        image_count == coordinates.imageCount() && !image_sizes.empty() && image_sizes.size() == image_count;

    SfmLogLine(std::cout) << "[sfm-seedscorer] seed=" << config.seed << " min_shared=" << config.min_shared
                          << " min_len3=" << config.min_len3 << " min_covis=" << config.min_covis
                          << " warn_disp_ratio=" << config.warn_disp_ratio << " warn_grid_cov=" << config.warn_grid_cov
                          << " warn_len3_ratio=" << config.warn_len3_ratio
                          << " warn_len4_ratio=" << config.warn_len4_ratio << " warn_covis=" << config.warn_covis
                          << " images=" << n << "\n";

    const std::size_t mat_size = n * n;
    RASSERT(covisibility.covisibility_matrix.size() >= mat_size, covisibility.covisibility_matrix.size(), mat_size);

    // Weights are summed as integer units, so the sums are exact and do not
    // depend on the order of the tracks.
    std::vector<std::uint64_t> shared_units(mat_size, 0);
    std::vector<std::uint64_t> len3_units(mat_size, 0);
    std::vector<std::uint64_t> len4_units(mat_size, 0);
    std::unordered_map<std::size_t, std::set<std::uint64_t>> fiducial_groups;
    std::unordered_map<std::size_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> correspondences;
    for (const FeatureTrack& track : tracks) {
        const std::size_t len = track.observations.size();
        RASSERT(len > 0, track.track_id);
        RASSERT(validCorrespondenceEvidence(track.evidence), track.track_id, track.evidence.weight);
        const bool fiducial = track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry;
        for (std::size_t i = 0; i < len; ++i) {
            for (std::size_t j = i + 1; j < len; ++j) {
                const std::uint64_t img_a = track.observations[i].image_index;
                const std::uint64_t img_b = track.observations[j].image_index;
                RASSERT(img_a < image_count, img_a, image_count);
                RASSERT(img_b < image_count, img_b, image_count);
                RASSERT(img_a != img_b, img_a, img_b, track.track_id);
                const std::size_t ab = img_a * n + img_b;
                const std::size_t ba = img_b * n + img_a;
                shared_units[ab] = addCorrespondenceWeightUnits(shared_units[ab], track.evidence.weight);
                shared_units[ba] = addCorrespondenceWeightUnits(shared_units[ba], track.evidence.weight);
                if (len >= 3) {
                    len3_units[ab] = addCorrespondenceWeightUnits(len3_units[ab], track.evidence.weight);
                    len3_units[ba] = addCorrespondenceWeightUnits(len3_units[ba], track.evidence.weight);
                }
                if (len >= 4) {
                    len4_units[ab] = addCorrespondenceWeightUnits(len4_units[ab], track.evidence.weight);
                    len4_units[ba] = addCorrespondenceWeightUnits(len4_units[ba], track.evidence.weight);
                }
                if (fiducial) {
                    fiducial_groups[ab].insert(track.evidence.semantic_group);
                    fiducial_groups[ba].insert(track.evidence.semantic_group);
                }
                const bool a_lower = img_a < img_b;
                const std::uint64_t keypoint_lower =
                    a_lower ? track.observations[i].keypoint_index : track.observations[j].keypoint_index;
                const std::uint64_t keypoint_higher =
                    a_lower ? track.observations[j].keypoint_index : track.observations[i].keypoint_index;
                correspondences[std::min(img_a, img_b) * n + std::max(img_a, img_b)].emplace_back(keypoint_lower,
                                                                                                   keypoint_higher);
            }
        }
    }
    std::vector<std::size_t> shared_counts(mat_size);
    std::vector<std::size_t> len3_counts(mat_size);
    std::vector<std::size_t> len4_counts(mat_size);
    for (std::size_t k = 0; k < mat_size; ++k) {
        shared_counts[k] = materializeCorrespondenceSupport(shared_units[k]);
        len3_counts[k] = materializeCorrespondenceSupport(len3_units[k]);
        len4_counts[k] = materializeCorrespondenceSupport(len4_units[k]);
    }

    // Covisible neighbours of each image, ascending.
    std::vector<std::vector<std::size_t>> neighbours(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t m = 0; m < n; ++m) {
            if (m != i && covisibility.covisibility_matrix.at(i * n + m) != 0) {
                neighbours[i].push_back(m);
            }
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            SeedPairCandidate c;
            c.img_a = i;
            c.img_b = j;
            const std::size_t pair = i * n + j;
            c.shared = shared_counts[pair];
            c.len3 = len3_counts[pair];
            c.len4 = len4_counts[pair];
            if (const auto groups = fiducial_groups.find(pair); groups != fiducial_groups.end()) {
                c.fiducial_groups = groups->second.size();
            }
            {
                // j is never its own neighbour, so the intersection already
                // leaves it out.
                const std::vector<std::size_t>& ni = neighbours[i];
                const std::vector<std::size_t>& nj = neighbours[j];
                std::size_t common = 0;
                auto a = ni.begin();
                auto b = nj.begin();
                while (a != ni.end() && b != nj.end()) {
                    if (*a < *b) {
                        ++a;
                    } else if (*b < *a) {
                        ++b;
                    } else {
                        common += (*a != j) ? 1U : 0U;
                        ++a;
                        ++b;
                    }
                }
                c.covis = common;
            }

            const auto pair_correspondences = correspondences.find(pair);
            if (usable_coordinates && pair_correspondences != correspondences.end()) {
                const auto [width_i, height_i] = image_sizes[i];
                const auto [width_j, height_j] = image_sizes[j];
                std::vector<double> disparities;
                ImageSpread spread_i;
                ImageSpread spread_j;
                std::size_t counted = 0;
                for (const auto& [keypoint_i, keypoint_j] : pair_correspondences->second) {
                    const std::optional<KeypointPixel> pi = coordinates.coordinate(i, keypoint_i);
                    const std::optional<KeypointPixel> pj = coordinates.coordinate(j, keypoint_j);
                    // A keypoint that sparse storage lacks reads as NaN: it has
                    // no position, so it takes no part in the spread.
                    if (!pi || !pj || !finitePixel(*pi) || !finitePixel(*pj)) {
                        continue;
                    }
                    disparities.push_back(std::hypot((*pi)[0] - (*pj)[0], (*pi)[1] - (*pj)[1]));
                    spread_i.add(width_i, height_i, *pi);
                    spread_j.add(width_j, height_j, *pj);
                    ++counted;
                }
                if (!disparities.empty()) {
                    std::sort(disparities.begin(), disparities.end());
                    c.median_disparity_px = disparities[disparities.size() / 2];
                }
                c.area_cov_a = spread_i.area(width_i, height_i);
                c.area_cov_b = spread_j.area(width_j, height_j);
                if (counted > 0) {
                    c.grid_cov_a = spread_i.grid();
                    c.grid_cov_b = spread_j.grid();
                }
                const double diagonal = std::sqrt(static_cast<double>(width_i) * static_cast<double>(width_i) +
                                                  static_cast<double>(height_i) * static_cast<double>(height_i));
                if (c.median_disparity_px > 0.0 && diagonal > 0.0) {
                    c.disp_ratio = c.median_disparity_px / diagonal;
                    c.low_parallax = c.disp_ratio < config.warn_disp_ratio;
                }
            }

            if (c.shared < config.min_shared) {
                c.reject_reasons.push_back(SeedPairRejectReason::TooFewSharedTracks);
            }
            if (c.len3 < config.min_len3 && c.fiducial_groups < 4) {
                c.reject_reasons.push_back(SeedPairRejectReason::TooFewLen3Tracks);
            }
            if (c.covis < config.min_covis) {
                c.reject_reasons.push_back(SeedPairRejectReason::LowCovisibilitySupport);
            }

            const double shared = static_cast<double>(c.shared);
            const double r3 = c.shared == 0 ? 0.0 : static_cast<double>(c.len3) / shared;
            const double r4 = c.shared == 0 ? 0.0 : static_cast<double>(c.len4) / shared;
            const double area = std::min(c.area_cov_a, c.area_cov_b);
            const double grid = std::min(c.grid_cov_a, c.grid_cov_b);
            c.support_score = seedPairLogScore(shared, 3000.0);
            c.redundancy_score = (r3 > 1.0 ? 0.8 : 0.45 * r3 + 0.35) + (r4 > 1.0 ? 0.2 : 0.2 * r4);
            c.network_score =
                0.5 * seedPairLogScore(static_cast<double>(c.covis), static_cast<double>(std::max<std::size_t>(n, 1))) +
                0.5;
            c.coverage_score = piecewise(area, 0.0, 0.25, 0.6, 0.35, 0.25) + piecewise(grid, 0.0, 0.0, 0.4, 0.4, 0.0);
            const double q = std::max(4.0 * config.warn_disp_ratio, 1e-6);
            const double t = c.disp_ratio / q;
            c.baseline_proxy_score = (t < 0.0 || std::isnan(t)) ? 0.2 : (t > 1.0 ? 1.0 : 0.8 * t + 0.2);
            c.score = c.support_score * 1000.0 * c.redundancy_score * c.network_score * c.coverage_score *
                      c.baseline_proxy_score;

            if (!c.reject_reasons.empty()) {
                ++result.rejected;
            }
            result.candidates.push_back(std::move(c));
        }
    }

    std::sort(result.candidates.begin(), result.candidates.end(), ranksBefore);

    if (!result.candidates.empty()) {
        auto selected = std::find_if(result.candidates.begin(), result.candidates.end(),
                                     [](const SeedPairCandidate& c) { return c.reject_reasons.empty(); });
        if (selected == result.candidates.end()) {
            selected = result.candidates.begin();
        }
        SeedPairCandidate& s = *selected;
        const double r3 = s.shared == 0 ? 0.0 : static_cast<double>(s.len3) / static_cast<double>(s.shared);
        const double r4 = s.shared == 0 ? 0.0 : static_cast<double>(s.len4) / static_cast<double>(s.shared);
        if (s.disp_ratio > 0.0 && s.disp_ratio < config.warn_disp_ratio) {
            addSeedPairConcern(s.concerns, SeedPairConcern::LowParallaxProxy);
        }
        if (r3 < config.warn_len3_ratio || r4 < config.warn_len4_ratio) {
            addSeedPairConcern(s.concerns, SeedPairConcern::LowRedundancy);
        }
        if (std::min(s.grid_cov_a, s.grid_cov_b) < config.warn_grid_cov) {
            addSeedPairConcern(s.concerns, SeedPairConcern::LowSpatialCoverage);
        }
        if (s.covis < config.warn_covis) {
            addSeedPairConcern(s.concerns, SeedPairConcern::LowNetworkSupport);
        }
        SfmLogLine(std::cout) << "[sfm-seedscorer] selected_pair img_a=" << s.img_a << " img_b=" << s.img_b
                              << " score=" << s.score << " support_score=" << s.support_score
                              << " redundancy_score=" << s.redundancy_score << " network_score=" << s.network_score
                              << " coverage_score=" << s.coverage_score
                              << " baseline_proxy_score=" << s.baseline_proxy_score << " shared=" << s.shared
                              << " len3=" << s.len3 << " len4=" << s.len4 << " covis=" << s.covis
                              << " disp_ratio=" << s.disp_ratio << " grid_cov_a=" << s.grid_cov_a
                              << " grid_cov_b=" << s.grid_cov_b << "\n";
        for (const SeedPairConcern concern : s.concerns) {
            SfmLogLine(std::cout) << "[sfm-seedscorer] WARNING selected_seed_pair_concern="
                                  << seedPairConcernName(concern) << " img_a=" << s.img_a << " img_b=" << s.img_b
                                  << " vorlan_ref=\"Vorlan00 §10/§11: quality control and network design; weak "
                                     "geometry, low redundancy, and poor overlap can make gross errors undetectable\"\n";
        }
    }

    {
        SfmLogLine line(std::cout);
        line << "[sfm-seedscorer] total_candidates=" << result.candidates.size() << " rejected=" << result.rejected
             << " top5: ";
        const std::size_t top = std::min<std::size_t>(5, result.candidates.size());
        for (std::size_t k = 0; k < top; ++k) {
            const SeedPairCandidate& c = result.candidates[k];
            line << "(" << c.img_a << "," << c.img_b << " s=" << c.shared << " l3=" << c.len3 << " l4=" << c.len4
                 << " cs=" << c.covis << " cov=" << std::min(c.grid_cov_a, c.grid_cov_b) << " dr=" << c.disp_ratio
                 << " sc=" << c.score;
            if (!c.reject_reasons.empty()) {
                line << " rej=" << seedPairRejectReasonName(c.reject_reasons.front());
            }
            line << ") ";
        }
        line << "\n";
    }
    return result;
}

SeedPairScoreResult scoreSeedPairs(const std::vector<FeatureTrack>& tracks,
                                   const CovisibilityReport& covisibility,
                                   std::size_t image_count,
                                   const SeedCoordinateView::Rows& keypoint_rows,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& image_sizes,
                                   const SeedPairScorerConfig& config) {
    const SeedCoordinateView view(keypoint_rows);
    return scoreSeedPairs(tracks, covisibility, image_count, view, image_sizes, config);
}

}  // namespace kestrivan::algorithms::sfm
