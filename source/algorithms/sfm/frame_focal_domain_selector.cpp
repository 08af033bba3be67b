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

}  // namespace kestrivan::algorithms::sfm
