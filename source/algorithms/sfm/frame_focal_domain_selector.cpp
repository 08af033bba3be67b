#include "algorithms/sfm/frame_focal_domain_selector.h"

#include <Eigen/Core>
#include <Eigen/SVD>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <set>
#include <tuple>

#include "algorithms/sfm/fundamental_matrix_estimation.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

FrameFocalCurve evaluateFrameFocalCurve(const std::array<double, 9>& fundamental,
                                        const MetashapeFrameCalibration& calibration) {
    const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> f(fundamental.data());
    struct Entry {
        double score;
        std::int32_t exponent;
    };
    std::vector<Entry> scores;
    scores.reserve(13);
    for (std::int32_t k = -8; k <= 4; ++k) {
        const double s = std::pow(1.1, static_cast<double>(k));
        Eigen::Matrix3d K;
        K << (calibration.f + calibration.b1) * s, calibration.b2, static_cast<double>(calibration.width) * 0.5 + calibration.cx,
            0.0, calibration.f * s, static_cast<double>(calibration.height) * 0.5 + calibration.cy, 0.0, 0.0, 1.0;
        const Eigen::Matrix3d kf = K.transpose() * f;
        const Eigen::Matrix3d e = kf * K;
        // The largest magnitude; a NaN entry makes the scale NaN.
        double scale = 0.0;
        for (int i = 0; i < 9; ++i) {
            const double v = std::abs(e(i));
            if (std::isnan(v)) {
                scale = v;
                break;
            }
            scale = std::max(scale, v);
        }
        if (!std::isfinite(scale)) {
            return {};
        }
        if (scale == 0.0) {
            scale = 1.0;
        }
        // An essential matrix has two equal singular values and a zero third.
        const Eigen::Vector3d sigma = Eigen::JacobiSVD<Eigen::Matrix3d>(e / scale).singularValues() * scale;
        const double s1 = sigma(0);
        const double s2 = sigma(1);
        const double s3 = sigma(2);
        const double unequal = (s1 - s2) / (s1 + s2 + 1e-30);
        const double third = s3 / (s2 + 1e-30);
        const double score = unequal * unequal + third * third;
        if (!(score <= std::numeric_limits<double>::max())) {
            return {};
        }
        scores.push_back({score, k});
    }
    RASSERT(scores.size() >= 2U, static_cast<std::uint64_t>(scores.size()), calibration.f, calibration.width,
            calibration.height);
    std::sort(scores.begin(), scores.end(), [](const Entry& a, const Entry& b) {
        return a.score != b.score ? a.score < b.score : a.exponent < b.exponent;
    });
    std::vector<double> sorted;
    sorted.reserve(scores.size());
    for (const Entry& entry : scores) {
        sorted.push_back(entry.score);
    }
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2U];
    FrameFocalCurve curve;
    curve.valid = true;
    curve.best_exponent = scores[0].exponent;
    curve.margin = (scores[1].score - scores[0].score) / (median + 1e-30);
    return curve;
}

FrameFocalGeometryKeys buildGeometryKeys(const std::vector<std::int32_t>& image_ids,
                                         const KeypointMap& keypoints,
                                         std::uint64_t canonical_image_count) {
    const std::set<std::int32_t> input_ids(image_ids.begin(), image_ids.end());
    RASSERT(input_ids.size() == image_ids.size() && std::all_of(image_ids.cbegin(), image_ids.cend(), [&](const int id) { return id >= 0 && static_cast<std::size_t>(id) < canonical_image_count; }),
            static_cast<std::uint64_t>(input_ids.size()), static_cast<std::uint64_t>(image_ids.size()),
            canonical_image_count);
    FrameFocalGeometryKeys result;
    std::set<std::pair<std::uint64_t, std::uint64_t>> distinct;
    for (const std::int32_t id : image_ids) {
        if (!focal_selection_detail::hasGeometryContent(keypoints, id)) {
            continue;
        }
        const GeometryContentKey key = geometryContentKey(keypoints, id);
        result.image_ids.push_back(id);
        result.geometry_keys.emplace(id, key);
        distinct.emplace(key.first, key.second);
    }
    result.unique = distinct.size() == result.geometry_keys.size();
    SfmLogLine(std::cout) << "[frame-focal-domain-identity] input_images=" << static_cast<std::uint64_t>(image_ids.size())
                          << " geometry_images=" << static_cast<std::uint64_t>(result.image_ids.size())
                          << " zero_keypoint_images="
                          << static_cast<std::uint64_t>(image_ids.size() - result.image_ids.size())
                          << " action=exclude_empty_from_scout_only preserve_image_ids=1 seed=2391\n";
    return result;
}

namespace {

bool keyLess(const GeometryContentKey& a, const GeometryContentKey& b) {
    return std::tie(a.first, a.second) < std::tie(b.first, b.second);
}

}  // namespace

SplitStableFrameFocalDomains assembleSplitStableFrameFocalDomainsImpl(
    const std::vector<std::int32_t>& image_ids,
    const std::vector<FrameFocalPairEvidence>& evidence,
    const std::unordered_map<std::int32_t, GeometryContentKey>& geometry_keys,
    const CovisibilityReport& covisibility,
    std::size_t requested_domains,
    std::size_t maximum_cameras) {
    const auto started = std::chrono::steady_clock::now();
    RASSERT(requested_domains >= 1U && requested_domains <= 3U && maximum_cameras == 8U && geometry_keys.size() == image_ids.size() && covisibility.covisibility_matrix.size() == covisibility.image_count * covisibility.image_count,
            static_cast<std::uint64_t>(requested_domains), static_cast<std::uint64_t>(maximum_cameras),
            static_cast<std::uint64_t>(geometry_keys.size()), static_cast<std::uint64_t>(image_ids.size()),
            static_cast<std::uint64_t>(covisibility.covisibility_matrix.size()), covisibility.image_count);
    SplitStableFrameFocalDomains result;
    result.evaluations = evidence;

    const auto covisibilityCount = [&](std::int32_t first, std::int32_t second) -> std::uint64_t {
        RASSERT(first >= 0 && second >= 0 && static_cast<std::size_t>(first) < covisibility.image_count && static_cast<std::size_t>(second) < covisibility.image_count,
                first, second, covisibility.image_count);
        return covisibility.covisibility_matrix.at(static_cast<std::size_t>(first) * covisibility.image_count +
                                                   static_cast<std::size_t>(second));
    };

    std::vector<std::size_t> eligible;
    for (std::size_t i = 0; i < evidence.size(); ++i) {
        if (evidence[i].reason != "ELIGIBLE_SPLIT_STABLE") {
            continue;
        }
        const FrameFocalPairEvidence& pair = evidence[i];
        RASSERT(geometry_keys.contains(pair.image_a) && geometry_keys.contains(pair.image_b), pair.image_a,
                pair.image_b);
        eligible.push_back(i);
    }
    // Better seeds first: margin, coverage, inliers, then the pair's keys.
    const auto pairKeys = [&](const FrameFocalPairEvidence& pair) {
        GeometryContentKey lo = geometry_keys.at(pair.image_a);
        GeometryContentKey hi = geometry_keys.at(pair.image_b);
        if (keyLess(hi, lo)) {
            std::swap(lo, hi);
        }
        return std::make_tuple(lo.first, lo.second, hi.first, hi.second);
    };
    std::sort(eligible.begin(), eligible.end(), [&](std::size_t x, std::size_t y) {
        const FrameFocalPairEvidence& a = evidence[x];
        const FrameFocalPairEvidence& b = evidence[y];
        if (a.margin != b.margin) {
            return a.margin > b.margin;
        }
        if (a.coverage != b.coverage) {
            return a.coverage > b.coverage;
        }
        if (a.inliers != b.inliers) {
            return a.inliers > b.inliers;
        }
        return pairKeys(a) < pairKeys(b);
    });

    std::set<std::int32_t> used;
    for (const std::size_t index : eligible) {
        if (result.domains.size() >= requested_domains) {
            break;
        }
        const FrameFocalPairEvidence& seed = evidence[index];
        const std::int32_t a = seed.image_a;
        const std::int32_t b = seed.image_b;
        if (used.contains(a) || used.contains(b)) {
            continue;
        }
        std::vector<std::int32_t> domain{a, b};
        const auto free = [&](std::int32_t c) {
            return !used.contains(c) && std::find(domain.begin(), domain.end(), c) == domain.end();
        };
        // The two free images most covisible with the anchor.
        const auto addTopCovisible = [&](std::int32_t anchor) {
            std::vector<std::pair<std::uint64_t, std::int32_t>> kept;
            for (const std::int32_t c : image_ids) {
                if (free(c)) {
                    const std::uint64_t count = covisibilityCount(anchor, c);
                    if (count != 0U) {
                        kept.emplace_back(count, c);
                    }
                }
            }
            std::sort(kept.begin(), kept.end(), [&](const auto& x, const auto& y) {
                if (x.first != y.first) {
                    return x.first > y.first;
                }
                return keyLess(geometry_keys.at(x.second), geometry_keys.at(y.second));
            });
            for (std::size_t i = 0; i < kept.size() && i < 2U; ++i) {
                domain.push_back(kept[i].second);
            }
        };
        addTopCovisible(a);
        addTopCovisible(b);
        // Union growth: the free image most covisible with the whole domain.
        while (domain.size() < maximum_cameras) {
            std::int32_t best = -1;
            std::uint64_t best_score = 0;
            for (const std::int32_t c : image_ids) {
                if (!free(c)) {
                    continue;
                }
                std::uint64_t score = 0;
                for (const std::int32_t m : domain) {
                    score += covisibilityCount(c, m);
                }
                if (score > best_score ||
                    (score == best_score && score != 0U && keyLess(geometry_keys.at(c), geometry_keys.at(best)))) {
                    best = c;
                    best_score = score;
                }
            }
            if (best < 0 || best_score == 0U) {
                break;
            }
            domain.push_back(best);
        }
        std::sort(domain.begin(), domain.end());
        domain.erase(std::unique(domain.begin(), domain.end()), domain.end());
        if (domain.size() != maximum_cameras) {
            continue;
        }
        used.insert(domain.begin(), domain.end());
        {
            SfmLogLine line(std::cout);
            line << "[frame-focal-domain-selector] domain_index=" << static_cast<std::uint64_t>(result.domains.size())
                 << " seed_pair=" << a << "," << b << " seed_full_exponent=" << seed.full_exponent
                 << " seed_even_exponent=" << seed.even_exponent << " seed_odd_exponent=" << seed.odd_exponent
                 << " seed_margin=" << seed.margin << " seed_coverage=" << seed.coverage
                 << " seed_inliers=" << seed.inliers << " image_ids=";
            for (std::size_t i = 0; i < domain.size(); ++i) {
                line << (i == 0U ? "" : ",") << domain[i];
            }
            line << " expansion=seed_plus_two_a_plus_two_b_plus_two_union"
                 << " tie_break=geometry_content_identity seed=2391\n";
        }
        result.domains.push_back(std::move(domain));
        result.seed_pairs.emplace_back(a, b);
    }
    result.success = result.domains.size() == requested_domains;
    result.reason = result.success ? "SPLIT_STABLE_FRAME_DOMAINS_SELECTED" : "INSUFFICIENT_SPLIT_STABLE_FRAME_DOMAINS";
    result.elapsed_seconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()) /
        1e9;
    SfmLogLine(std::cout) << "[frame-focal-domain-assembly] RESULT success=" << (result.success ? 1 : 0)
                          << " reason=" << result.reason
                          << " selected_domains=" << static_cast<std::uint64_t>(result.domains.size())
                          << " requested_domains=" << static_cast<std::uint64_t>(requested_domains)
                          << " eligible_pairs=" << static_cast<std::uint64_t>(eligible.size())
                          << " input_pairs=" << static_cast<std::uint64_t>(evidence.size())
                          << " elapsed_seconds=" << result.elapsed_seconds
                          << " tie_break=geometry_content_identity seed=2391\n";
    return result;
}

SplitStableFrameFocalDomains assembleSplitStableFrameFocalDomains(const std::vector<std::int32_t>& image_ids,
                                                                  const std::vector<FrameFocalPairEvidence>& evidence,
                                                                  const KeypointMap& keypoints,
                                                                  const CovisibilityReport& covisibility,
                                                                  std::size_t requested_domains,
                                                                  std::size_t maximum_cameras) {
    const FrameFocalGeometryKeys keys = buildGeometryKeys(image_ids, keypoints, covisibility.image_count);
    if (keys.unique) {
        return assembleSplitStableFrameFocalDomainsImpl(keys.image_ids, evidence, keys.geometry_keys, covisibility,
                                                        requested_domains, maximum_cameras);
    }
    SplitStableFrameFocalDomains result;
    result.reason = "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY";
    result.evaluations = evidence;
    SfmLogLine(std::cout) << "[frame-focal-domain-assembly] RESULT success=0 reason=" << result.reason
                          << " images=" << static_cast<std::uint64_t>(image_ids.size())
                          << " action=keep_initial_focal deterministic_seed=2391\n";
    return result;
}

// ---- Split-stable frame focal domain selection ---------------------------

namespace {

constexpr std::size_t kFocalCorrespondenceCap = 4000;
constexpr std::uint64_t kEvenFoldSeedMask = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kOddFoldSeedMask = 0xd1b54a32d192ed03ULL;

// A pair's support as pair selection reads it: the merged effective support
// when set, else its match count.
std::size_t effectivePairSupport(const PairwiseMatches& pair) {
    return pair.effective_support != 0U ? pair.effective_support : pair.matches.size();
}

double elapsedSince(std::chrono::steady_clock::time_point started) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()) /
           1e9;
}

// One match in geometry order: the first point lies in the image with the
// smaller geometry content key.
struct OrientedCorrespondence {
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
    CorrespondenceEvidence evidence;
};

struct Fold {
    std::vector<EpipolarPoint> a;
    std::vector<EpipolarPoint> b;
    std::vector<CorrespondenceEvidence> evidence;
    void add(const OrientedCorrespondence& c) {
        a.push_back({c.x1, c.y1});
        b.push_back({c.x2, c.y2});
        evidence.push_back(c.evidence);
    }
};

FundamentalMatrixEstimate estimateFold(const Fold& fold, std::uint64_t seed) {
    FundamentalMatrixConfig config;
    config.ransac_threshold_px = 3.0;
    config.confidence = 0.999;
    config.seed = seed;
    config.maximum_iterations = 2000;
    return estimateFundamentalMatrix(fold.a, fold.b, config, fold.evidence.data(), fold.evidence.size());
}

// The 8 x 8 cell of a pixel, truncating toward zero and clamping to the grid.
int coverageCell(double value, double extent) {
    const double cell = std::trunc(8.0 * value / extent);
    if (!(cell > 0.0)) {
        return 0;
    }
    return cell > 7.0 ? 7 : static_cast<int>(cell);
}

void evaluateFocalPair(const PairwiseMatches& pair,
                       const std::set<std::int32_t>& eligible,
                       const std::unordered_map<std::int32_t, GeometryContentKey>& geometry_keys,
                       const KeypointMap& keypoints,
                       const MetashapeFrameCalibration& calibration,
                       FrameFocalPairEvidence& evidence) {
    constexpr std::uint64_t kInt32Limit = 2147483648ULL;
    if (pair.image_index_a >= kInt32Limit || pair.image_index_b >= kInt32Limit) {
        evidence.reason = "IMAGE_ID_OUT_OF_RANGE";
        return;
    }
    evidence.image_a = static_cast<std::int32_t>(pair.image_index_a);
    evidence.image_b = static_cast<std::int32_t>(pair.image_index_b);
    evidence.correspondences = static_cast<std::int32_t>(std::min<std::size_t>(pair.matches.size(), 2147483647U));
    if (!pair.accepted || effectivePairSupport(pair) <= 199U || eligible.count(evidence.image_a) == 0 ||
        eligible.count(evidence.image_b) == 0) {
        evidence.reason = "PAIR_NOT_ELIGIBLE";
        return;
    }
    RASSERT(geometry_keys.contains(evidence.image_a) && geometry_keys.contains(evidence.image_b), evidence.image_a,
            evidence.image_b);
    const GeometryContentKey& key_a = geometry_keys.at(evidence.image_a);
    const GeometryContentKey& key_b = geometry_keys.at(evidence.image_b);
    const bool swapped = keyLess(key_b, key_a);

    std::vector<OrientedCorrespondence> oriented;
    oriented.reserve(pair.matches.size());
    for (const KeypointMatch& match : pair.matches) {
        const std::optional<KeypointPixel> pixel_a = keypoints.pixel(pair.image_index_a, match.keypoint_index_a);
        const std::optional<KeypointPixel> pixel_b = keypoints.pixel(pair.image_index_b, match.keypoint_index_b);
        const KeypointPixel* a = pixel_a ? &*pixel_a : nullptr;
        const KeypointPixel* b = pixel_b ? &*pixel_b : nullptr;
        RASSERT(a != nullptr && b != nullptr, evidence.image_a, evidence.image_b, match.keypoint_index_a,
                match.keypoint_index_b);
        const KeypointPixel& first = swapped ? *b : *a;
        const KeypointPixel& second = swapped ? *a : *b;
        oriented.push_back({first[0], first[1], second[0], second[1], match.evidence});
    }
    // Geometry order makes the folds independent of match order; the
    // evidence joins the key only so that coincident correspondences also
    // land in a fixed fold.
    std::sort(oriented.begin(), oriented.end(), [](const OrientedCorrespondence& l, const OrientedCorrespondence& r) {
        return std::tie(l.x1, l.y1, l.x2, l.y2, l.evidence.source, l.evidence.weight, l.evidence.semantic_group) <
               std::tie(r.x1, r.y1, r.x2, r.y2, r.evidence.source, r.evidence.weight, r.evidence.semantic_group);
    });
    const bool fiducial = std::any_of(oriented.begin(), oriented.end(), [](const OrientedCorrespondence& c) {
        return c.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry;
    });
    if (oriented.size() > kFocalCorrespondenceCap && !fiducial) {
        // Evenly spread, first and last kept.
        const std::uint64_t n = oriented.size();
        std::vector<OrientedCorrespondence> thinned;
        thinned.reserve(kFocalCorrespondenceCap);
        for (std::uint64_t j = 0; j < kFocalCorrespondenceCap; ++j) {
            thinned.push_back(oriented[static_cast<std::size_t>(j * (n - 1U) / (kFocalCorrespondenceCap - 1U))]);
        }
        oriented = std::move(thinned);
    }
    Fold full_fold;
    Fold even_fold;
    Fold odd_fold;
    for (std::size_t i = 0; i < oriented.size(); ++i) {
        full_fold.add(oriented[i]);
        (i % 2U == 0U ? even_fold : odd_fold).add(oriented[i]);
    }
    const std::uint64_t seed = geometryContentPairSeed(key_a, key_b);
    const FundamentalMatrixEstimate full = estimateFold(full_fold, seed);
    const FundamentalMatrixEstimate even = estimateFold(even_fold, seed ^ kEvenFoldSeedMask);
    const FundamentalMatrixEstimate odd = estimateFold(odd_fold, seed ^ kOddFoldSeedMask);
    if (!full.error.empty() || !even.error.empty() || !odd.error.empty()) {
        evidence.reason = "FUNDAMENTAL_ESTIMATION_FAILED";
        return;
    }
    const std::vector<EpipolarPoint>& full_a = full_fold.a;
    RASSERT(full.inliers.size() == full_a.size(), static_cast<std::uint64_t>(full.inliers.size()),
            static_cast<std::uint64_t>(full_a.size()));

    const double support = full.inlier_weight > 0.0 ? full.inlier_weight : static_cast<double>(full.inlier_count);
    evidence.inliers = support < 2147483647.0 ? static_cast<std::int32_t>(support) : 2147483647;
    evidence.inlier_ratio = full.inlier_weight_ratio > 0.0 ? full.inlier_weight_ratio : full.inlier_ratio;

    const double width = static_cast<double>(calibration.width);
    const double height = static_cast<double>(calibration.height);
    std::set<std::pair<int, int>> cells_first;
    std::set<std::pair<int, int>> cells_second;
    for (std::size_t i = 0; i < full.inliers.size(); ++i) {
        if (full.inliers[i] == 0U) {
            continue;
        }
        cells_first.emplace(coverageCell(full_fold.a[i][0], width), coverageCell(full_fold.a[i][1], height));
        cells_second.emplace(coverageCell(full_fold.b[i][0], width), coverageCell(full_fold.b[i][1], height));
    }
    evidence.coverage = static_cast<double>(std::min(cells_first.size(), cells_second.size())) * 0.015625;

    const FrameFocalCurve full_curve = evaluateFrameFocalCurve(full.fundamental, calibration);
    const FrameFocalCurve even_curve = evaluateFrameFocalCurve(even.fundamental, calibration);
    const FrameFocalCurve odd_curve = evaluateFrameFocalCurve(odd.fundamental, calibration);
    if (!full_curve.valid || !even_curve.valid || !odd_curve.valid) {
        evidence.reason = "FOCAL_CURVE_INVALID";
        return;
    }
    evidence.margin = full_curve.margin;
    evidence.full_exponent = full_curve.best_exponent;
    evidence.even_exponent = even_curve.best_exponent;
    evidence.odd_exponent = odd_curve.best_exponent;
    const std::int32_t spread =
        std::max({evidence.full_exponent, evidence.even_exponent, evidence.odd_exponent}) -
        std::min({evidence.full_exponent, evidence.even_exponent, evidence.odd_exponent});
    // Written so that a NaN ratio or coverage fails.
    const bool stable = evidence.inliers > 199 && evidence.inlier_ratio >= 0.5 && evidence.full_exponent >= -7 &&
                        evidence.full_exponent <= 3 && evidence.coverage >= 0.125 && spread <= 1;
    evidence.reason = stable ? "ELIGIBLE_SPLIT_STABLE" : "UNSTABLE_OR_WEAK_FOCAL_EVIDENCE";
}

}  // namespace

SplitStableFrameFocalDomains selectSplitStableFrameFocalDomains(const std::vector<std::int32_t>& image_ids,
                                                                const std::vector<PairwiseMatches>& pairs,
                                                                const KeypointMap& keypoints,
                                                                const CovisibilityReport& covisibility,
                                                                const SfmCalibrationState& calibration_state,
                                                                std::int32_t group_id,
                                                                std::size_t requested_domains,
                                                                std::size_t maximum_cameras) {
    const auto started = std::chrono::steady_clock::now();
    RASSERT(requested_domains >= 1U && requested_domains <= 3U && maximum_cameras == 8U && !image_ids.empty() && covisibility.covisibility_matrix.size() == covisibility.image_count * covisibility.image_count,
            static_cast<std::uint64_t>(requested_domains), static_cast<std::uint64_t>(maximum_cameras),
            static_cast<std::uint64_t>(image_ids.size()),
            static_cast<std::uint64_t>(covisibility.covisibility_matrix.size()), covisibility.image_count);
    SfmLogLine(std::cout) << "[frame-focal-domain-selector] START images=" << static_cast<std::uint64_t>(image_ids.size())
                          << " input_pairs=" << static_cast<std::uint64_t>(pairs.size())
                          << " requested_domains=" << static_cast<std::uint64_t>(requested_domains)
                          << " maximum_cameras=" << static_cast<std::uint64_t>(maximum_cameras)
                          << " folds=full_even_odd score=essential_singular_defect_margin"
                          << " expansion=seed_plus_two_a_plus_two_b_plus_two_union"
                          << " tie_break=geometry_content_identity seed=2391\n";

    const auto group = std::find_if(calibration_state.groups.cbegin(), calibration_state.groups.cend(),
                                    [group_id](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
    RASSERT(group != calibration_state.groups.cend() && group->calibration.projection == CentralCameraProjection::Frame,
            group_id, static_cast<std::uint64_t>(calibration_state.groups.size()));
    // The group keeps its principal point in absolute pixels; the focal curve
    // takes it from the image centre.
    MetashapeFrameCalibration calibration = group->calibration;
    calibration.projection = CentralCameraProjection::Frame;
    calibration.cx = group->calibration.cx - static_cast<double>(group->calibration.width) * 0.5;
    calibration.cy = group->calibration.cy - static_cast<double>(group->calibration.height) * 0.5;

    const std::set<std::int32_t> eligible(image_ids.begin(), image_ids.end());
    RASSERT(eligible.size() == image_ids.size(), static_cast<std::uint64_t>(eligible.size()),
            static_cast<std::uint64_t>(image_ids.size()));

    const FrameFocalGeometryKeys keys = buildGeometryKeys(image_ids, keypoints, covisibility.image_count);
    if (!keys.unique) {
        SplitStableFrameFocalDomains result;
        result.success = false;
        result.reason = "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY";
        result.elapsed_seconds = elapsedSince(started);
        SfmLogLine(std::cout) << "[frame-focal-domain-selector] RESULT success=0 reason=" << result.reason
                              << " unique_geometry_keys=ambiguous images="
                              << static_cast<std::uint64_t>(keys.image_ids.size())
                              << " action=keep_initial_focal elapsed_seconds=" << result.elapsed_seconds
                              << " deterministic_seed=2391\n";
        return result;
    }

    std::vector<FrameFocalPairEvidence> evaluations;
    evaluations.reserve(pairs.size());
    for (const PairwiseMatches& pair : pairs) {
        FrameFocalPairEvidence evidence;
        evaluateFocalPair(pair, eligible, keys.geometry_keys, keypoints, calibration, evidence);
        evaluations.push_back(std::move(evidence));
    }

    SplitStableFrameFocalDomains result = assembleSplitStableFrameFocalDomainsImpl(
        keys.image_ids, evaluations, keys.geometry_keys, covisibility, requested_domains, maximum_cameras);
    result.elapsed_seconds = elapsedSince(started);
    const auto eligible_pairs = static_cast<std::uint64_t>(
        std::count_if(evaluations.begin(), evaluations.end(),
                      [](const FrameFocalPairEvidence& e) { return e.reason == "ELIGIBLE_SPLIT_STABLE"; }));
    SfmLogLine(std::cout) << "[frame-focal-domain-selector] RESULT success=" << (result.success ? 1 : 0)
                          << " reason=" << result.reason
                          << " selected_domains=" << static_cast<std::uint64_t>(result.domains.size())
                          << " requested_domains=" << static_cast<std::uint64_t>(requested_domains)
                          << " eligible_pairs=" << eligible_pairs
                          << " input_pairs=" << static_cast<std::uint64_t>(pairs.size())
                          << " elapsed_seconds=" << result.elapsed_seconds
                          << " tie_break=geometry_content_identity seed=2391\n";
    return result;
}

}  // namespace kestrivan::algorithms::sfm
