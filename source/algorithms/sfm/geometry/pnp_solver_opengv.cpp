// The opengv family of PnP solvers: a RANSAC over unit bearings with the
// program's own Kneip P3P as its only minimal solver. Gao's P3P and EPnP of
// that family are refused: upstream's EPnP silently accepts too few points
// and divides by the bearing's z, which full-sphere bearings break.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <random>

#include "algorithms/sfm/geometry/pnp_solver.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

using Vec = std::array<double, 3>;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

Vec sub(const Vec& a, const Vec& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec add(const Vec& a, const Vec& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Vec scale(const Vec& a, double s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}
double dot(const Vec& a, const Vec& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec& a) {
    return std::sqrt(dot(a, a));
}
double hypot3(const Vec& a) {
    return std::hypot(std::hypot(a[0], a[1]), a[2]);
}

int sampleSize(PnpSolver solver) {
    switch (solver) {
        case PnpSolver::OpenGvKneip:
        case PnpSolver::OpenGvGao:
            return 3;
        case PnpSolver::OpenGvEpnp:
            return 6;
        default:
            RASSERT(false, toString(solver));
    }
    return 0;
}

int openGvMethod(PnpSolver solver) {
    switch (solver) {
        case PnpSolver::OpenGvKneip:
            return 0;
        case PnpSolver::OpenGvGao:
            return 1;
        case PnpSolver::OpenGvEpnp:
            return 2;
        default:
            RASSERT(false, toString(solver));
    }
    return 0;
}

// A uniform integer in [0, k) by Lemire's multiply-high method: unbiased,
// and one generator output per draw unless the rare rejection hits.
std::uint64_t lemireUniform(std::mt19937_64& generator, std::uint64_t k) {
    std::uint64_t x = generator();
    unsigned __int128 m = static_cast<unsigned __int128>(x) * k;
    auto low = static_cast<std::uint64_t>(m);
    if (low < k) {
        const std::uint64_t threshold = (0 - k) % k;
        while (low < threshold) {
            x = generator();
            m = static_cast<unsigned __int128>(x) * k;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64U);
}

struct Score {
    double score = 0.0;
    int inliers = 0;
    double support = 0.0;
};

Score scoreModel(const std::array<double, 12>& pose, std::span<const Point3> points, std::span<const Point3> bearings,
                 std::span<const CorrespondenceEvidence> evidence, double threshold, double focal_length_px) {
    Score s;
    const double threshold_squared = threshold * threshold;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double w = evidence.empty() ? 1.0 : evidence[i].weight;
        const double e = angularReprojectionErrorPx(pose, points[i], bearings[i], focal_length_px);
        if (std::isfinite(e)) {
            if (e <= threshold) {
                s.inliers += 1;
                s.support += w;
            }
            s.score += w * std::min(threshold_squared, e * e);
        } else {
            s.score += w * threshold_squared;
        }
    }
    return s;
}

void collectInliers(const std::array<double, 12>& pose, std::span<const Point3> points,
                    std::span<const Point3> bearings, double threshold, double focal_length_px,
                    std::vector<std::int32_t>& inliers, std::vector<double>& residuals) {
    for (std::size_t k = 0; k < points.size(); ++k) {
        RASSERT(k <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()), k);
        const double e = angularReprojectionErrorPx(pose, points[k], bearings[k], focal_length_px);
        if (std::isfinite(e) && e <= threshold) {
            inliers.push_back(static_cast<std::int32_t>(k));
            residuals.push_back(e);
        }
    }
}

// Ferrari's method in complex arithmetic: the real parts of the four roots
// of a x^4 + b x^3 + c x^2 + d x + e, or nothing when the resolvent
// degenerates.
bool solveQuartic(double a, double b, double c, double d, double e, std::array<double, 4>& roots) {
    using Complex = std::complex<double>;
    const double a2 = a * a;
    const double b2 = b * b;
    const double a3 = a2 * a;
    const double b3 = b2 * b;
    const double a4 = a3 * a;
    const double b4 = b3 * b;
    const double p = -3.0 * b2 / (8.0 * a2) + c / a;
    const double q = b3 / (8.0 * a3) - b * c / (2.0 * a2) + d / a;
    const double r = -3.0 * b4 / (256.0 * a4) + b2 * c / (16.0 * a3) - b * d / (4.0 * a2) + e / a;
    const double p2 = p * p;
    const double P = -p2 / 12.0 - r;
    const double Q = -p2 * p / 108.0 + p * r / 3.0 - q * q / 8.0;
    const Complex R = -Q / 2.0 + std::sqrt(Complex(Q * Q / 4.0 + P * P * P / 27.0));
    const Complex U = std::pow(R, 1.0 / 3.0);
    Complex y;
    if (std::abs(U) <= 1e-18) {
        y = -5.0 * p / 6.0 - std::pow(Complex(Q), 1.0 / 3.0);
    } else {
        y = -5.0 * p / 6.0 + U - P / (3.0 * U);
    }
    const Complex w = std::sqrt(p + 2.0 * y);
    if (std::abs(w) <= 1e-18) {
        return false;
    }
    const Complex s1 = std::sqrt(-(3.0 * p + 2.0 * y + 2.0 * q / w));
    const Complex s2 = std::sqrt(-(3.0 * p + 2.0 * y - 2.0 * q / w));
    const double shift = -b / (4.0 * a);
    roots[0] = (shift + (w + s1) / 2.0).real();
    roots[1] = (shift + (w - s1) / 2.0).real();
    roots[2] = (shift + (s2 - w) / 2.0).real();
    roots[3] = (shift + (-w - s2) / 2.0).real();
    return true;
}

double nonNegativeSqrt(double radicand) {
    return radicand > 0.0 ? std::sqrt(radicand) : 0.0;
}

}  // namespace

double angularReprojectionErrorPx(const std::array<double, 12>& pose, const Point3& point, const Point3& bearing,
                                  double focal_length_px) {
    const Vec d{point[0] - pose[9], point[1] - pose[10], point[2] - pose[11]};
    const Vec v{pose[0] * d[0] + pose[3] * d[1] + pose[6] * d[2], pose[1] * d[0] + pose[4] * d[1] + pose[7] * d[2],
                pose[2] * d[0] + pose[5] * d[1] + pose[8] * d[2]};
    const double nv = norm(v);
    const double nf = norm(bearing);
    if (!std::isfinite(nv) || !std::isfinite(nf) || nv <= 1e-12 || nf <= 1e-12) {
        return kInfinity;
    }
    const double c = dot(v, bearing) / (nv * nf);
    if (c < -1.0) {
        return kInfinity;
    }
    if (c > 1.0) {
        return 0.0;
    }
    const double gamma = std::acos(c);
    constexpr double kHalfPi = 1.57079632679489661923;
    if (!std::isfinite(gamma) || !(gamma < kHalfPi)) {
        return kInfinity;
    }
    return focal_length_px * std::tan(gamma);
}

// Kneip, Scaramuzza and Siegwart (CVPR 2011): an intermediate camera frame
// from the first two bearings and a world frame from the three points reduce
// P3P to a quartic in cos(theta), the angle of the plane through the camera
// centre and the first two points; each root gives the camera centre and
// orientation directly.
void solveKneipP3p(const std::array<Point3, 3>& bearings, const std::array<Point3, 3>& points,
                   std::vector<std::array<double, 12>>& poses) {
    Vec P1 = points[0];
    Vec P2 = points[1];
    const Vec P3 = points[2];
    if (norm(cross(sub(P2, P1), sub(P3, P1))) <= 1e-12) {
        return;  // collinear points
    }
    Vec f1 = bearings[0];
    Vec f2 = bearings[1];
    const Vec f3 = bearings[2];

    const auto bearingFrame = [](const Vec& a, const Vec& b, std::array<Vec, 3>& frame) {
        const Vec z = cross(a, b);
        const double length = norm(z);
        if (length <= 1e-12) {
            return false;
        }
        frame[0] = a;
        frame[2] = scale(z, 1.0 / length);
        frame[1] = cross(frame[2], frame[0]);
        return true;
    };
    std::array<Vec, 3> T{};
    if (!bearingFrame(f1, f2, T)) {
        return;
    }
    Vec f3_t{dot(T[0], f3), dot(T[1], f3), dot(T[2], f3)};
    // The parametrisation needs the third bearing on the negative side of
    // the first two's plane: swapping them flips the side.
    if (f3_t[2] > 0.0) {
        std::swap(f1, f2);
        std::swap(P1, P2);
        if (!bearingFrame(f1, f2, T)) {
            return;
        }
        f3_t = {dot(T[0], f3), dot(T[1], f3), dot(T[2], f3)};
    }

    const Vec p12 = sub(P2, P1);
    const double d12 = norm(p12);
    if (d12 <= 1e-12) {
        return;
    }
    const Vec n1 = scale(p12, 1.0 / d12);
    const Vec n3_raw = cross(n1, sub(P3, P1));
    const double n3_length = norm(n3_raw);
    if (n3_length <= 1e-12) {
        return;
    }
    const Vec n3 = scale(n3_raw, 1.0 / n3_length);
    const Vec n2 = cross(n3, n1);
    const std::array<Vec, 3> N{n1, n2, n3};
    const Vec p3_n{dot(n1, sub(P3, P1)), dot(n2, sub(P3, P1)), dot(n3, sub(P3, P1))};
    const double p1 = p3_n[0];
    const double p2 = p3_n[1];

    if (std::fabs(f3_t[2]) <= 1e-12) {
        return;
    }
    const double phi1 = f3_t[0] / f3_t[2];
    const double phi2 = f3_t[1] / f3_t[2];
    if (std::fabs(phi2) <= 1e-12) {
        return;
    }

    const double cos_beta = dot(f1, f2);
    const double sin_beta_squared = 1.0 - cos_beta * cos_beta;
    if (sin_beta_squared <= 1e-12) {
        return;
    }
    double b = nonNegativeSqrt(1.0 / sin_beta_squared - 1.0);  // |cot(beta)|
    if (cos_beta < 0.0) {
        b = -b;
    }

    const double phi1_2 = phi1 * phi1;
    const double phi2_2 = phi2 * phi2;
    const double p1_2 = p1 * p1;
    const double p1_3 = p1_2 * p1;
    const double p1_4 = p1_3 * p1;
    const double p2_2 = p2 * p2;
    const double p2_3 = p2_2 * p2;
    const double p2_4 = p2_3 * p2;
    const double d12_2 = d12 * d12;
    const double b_2 = b * b;

    const double a4 = -phi2_2 * p2_4 - phi1_2 * p2_4 - p2_4;
    const double a3 = 2.0 * p2_3 * d12 * b + 2.0 * phi2_2 * p2_3 * d12 * b - 2.0 * phi1 * phi2 * p2_3 * d12;
    const double a2 = -phi2_2 * p1_2 * p2_2 - phi2_2 * p2_2 * d12_2 * b_2 - phi2_2 * p2_2 * d12_2 + phi2_2 * p2_4 +
                      phi1_2 * p2_4 + 2.0 * p1 * p2_2 * d12 + 2.0 * phi1 * phi2 * p1 * p2_2 * d12 * b -
                      phi1_2 * p1_2 * p2_2 + 2.0 * phi2_2 * p1 * p2_2 * d12 - p2_2 * d12_2 * b_2 - 2.0 * p1_2 * p2_2;
    const double a1 = 2.0 * p1_2 * p2 * d12 * b + 2.0 * phi1 * phi2 * p2_3 * d12 - 2.0 * phi2_2 * p2_3 * d12 * b -
                      2.0 * p1 * p2 * d12_2 * b;
    const double a0 = -2.0 * phi1 * phi2 * p1 * p2_2 * d12 * b + phi2_2 * p2_2 * d12_2 + 2.0 * p1_3 * d12 -
                      p1_2 * d12_2 + phi2_2 * p1_2 * p2_2 - p1_4 - 2.0 * phi2_2 * p1 * p2_2 * d12 +
                      phi1_2 * p1_2 * p2_2 + phi2_2 * p2_2 * d12_2 * b_2;
    if (!std::isfinite(a4) || std::fabs(a4) <= 1e-18) {
        return;
    }
    std::array<double, 4> roots{};
    if (!solveQuartic(a4, a3, a2, a1, a0, roots)) {
        return;
    }

    for (const double cos_theta : roots) {
        if (!std::isfinite(cos_theta) || std::fabs(cos_theta) > 1.0) {
            continue;
        }
        const double denominator = -phi1 * cos_theta * p2 / phi2 + p1 - d12;
        if (std::fabs(denominator) <= 1e-12) {
            continue;
        }
        const double cot_alpha = (-phi1 * p1 / phi2 - cos_theta * p2 + d12 * b) / denominator;
        const double sin_theta = nonNegativeSqrt(1.0 - cos_theta * cos_theta);
        const double sin_alpha = std::sqrt(1.0 / (cot_alpha * cot_alpha + 1.0));
        double cos_alpha = nonNegativeSqrt(1.0 - sin_alpha * sin_alpha);
        if (cot_alpha < 0.0) {
            cos_alpha = -cos_alpha;
        }

        // Camera centre in the point frame, then in the world.
        const double k = d12 * sin_alpha * (sin_alpha * b + cos_alpha);
        const Vec c_n{d12 * cos_alpha * (sin_alpha * b + cos_alpha), cos_theta * k, sin_theta * k};
        const Vec centre = add(P1, add(add(scale(N[0], c_n[0]), scale(N[1], c_n[1])), scale(N[2], c_n[2])));
        // Q turns the intermediate camera frame into the point frame.
        const double Q[3][3] = {{-cos_alpha, -sin_alpha * cos_theta, -sin_alpha * sin_theta},
                                {sin_alpha, -cos_alpha * cos_theta, -cos_alpha * sin_theta},
                                {0.0, -sin_theta, cos_theta}};
        // Camera to world: R = N^T Q^T T, with N and T holding their axes as
        // rows. World to camera is its transpose.
        double camera_to_world[3][3];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                double sum = 0.0;
                for (int m = 0; m < 3; ++m) {
                    double qt = 0.0;  // (Q^T T)[m][j]
                    for (int l = 0; l < 3; ++l) {
                        qt += Q[l][m] * T[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)];
                    }
                    sum += N[static_cast<std::size_t>(m)][static_cast<std::size_t>(i)] * qt;
                }
                camera_to_world[i][j] = sum;
            }
        }
        std::array<double, 12> pose{};
        for (int column = 0; column < 3; ++column) {
            for (int row = 0; row < 3; ++row) {
                pose[static_cast<std::size_t>(3 * column + row)] = camera_to_world[column][row];
            }
        }
        pose[9] = centre[0];
        pose[10] = centre[1];
        pose[11] = centre[2];
        poses.push_back(pose);
    }
}

OpenGvModelSet computeOpenGvModels(int method, std::span<const Point3> points_3d, std::span<const Point3> bearings,
                                   std::span<const int> sample) {
    OpenGvModelSet models;
    if (points_3d.size() != bearings.size() || sample.empty()) {
        models.error = "INVALID_OPENGV_INPUT_SIZES";
        return models;
    }
    for (const int index : sample) {
        if (index < 0 || static_cast<std::size_t>(index) >= points_3d.size()) {
            models.error = "OPENGV_SAMPLE_INDEX_OUT_OF_RANGE";
            return models;
        }
    }
    if (method == 1 || method == 2) {
        models.error = "OPENGV_METHOD_DISABLED_UNSAFE_UPSTREAM";
        return models;
    }
    if (sample.size() != 3) {
        models.error = "OPENGV_KNEIP_REQUIRES_THREE_POINTS";
        return models;
    }
    std::array<Point3, 3> unit{};
    std::array<Point3, 3> points{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto index = static_cast<std::size_t>(sample[i]);
        const double length = hypot3(bearings[index]);
        if (!std::isfinite(length) || length <= 1e-12) {
            models.error = "INVALID_OPENGV_KNEIP_BEARING";
            return models;
        }
        unit[i] = scale(bearings[index], 1.0 / length);
        points[i] = points_3d[index];
    }
    solveKneipP3p(unit, points, models.poses);
    if (models.poses.empty()) {
        models.error = "NO_FINITE_OPENGV_MODEL";
    }
    return models;
}

PnpSolverResult solveOpenGv(std::span<const Point3> points_3d, std::span<const Point3> bearings,
                            const PnpSolverConfig& config, std::span<const CorrespondenceEvidence> evidence,
                            double focal_length_px) {
    PnpSolverResult result;
    result.solver = config.solver;
    bool weighted = false;
    if (!evidence.empty()) {
        weighted = hasNonUnitEvidenceWeight(evidence);
        RASSERT(evidence.empty() || evidence.size() == points_3d.size(), evidence.size(), points_3d.size());
    }
    const int s = sampleSize(config.solver);
    const int method = openGvMethod(config.solver);
    const std::size_t n = points_3d.size();
    if (n < static_cast<std::size_t>(s)) {
        result.error_code = "NOT_ENOUGH_POINTS";
        return result;
    }
    RASSERT(n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()), n);
    const std::span<const Point3> rays = bearings;
    for (std::size_t index = 0; index < n; ++index) {
        RASSERT(index < rays.size(), index, rays.size());
        const double length = hypot3(rays[index]);
        if (!std::isfinite(length) || length <= 1e-12) {
            result.error_code = "NON_FINITE_NORMALIZED_RAY";
            return result;
        }
        const Point3& p = points_3d[index];
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
            result.error_code = "NON_FINITE_3D_POINT";
            return result;
        }
    }
    // Only the first n bearings belong to the correspondences.
    const std::span<const Point3> used_bearings = bearings.first(n);

    std::mt19937_64 generator(config.seed);
    std::uint64_t weighted_state = config.seed;
    std::vector<int> shuffled(n);
    for (std::size_t i = 0; i < n; ++i) {
        shuffled[i] = static_cast<int>(i);
    }
    const double total_weight = weighted ? totalEvidenceWeight(evidence) : 0.0;
    bool have_best = false;
    std::array<double, 12> best_pose{};
    Score best;
    int limit = config.max_iterations;
    std::vector<int> sample(static_cast<std::size_t>(s));
    std::vector<std::size_t> sample_indices(static_cast<std::size_t>(s));

    for (int iteration = 1;; ++iteration) {
        bool skip = false;
        if (weighted) {
            const std::vector<std::size_t> drawn =
                sampleCorrespondenceEvidenceWithoutReplacement(evidence, static_cast<std::size_t>(s), &weighted_state);
            RASSERT(drawn.size() == static_cast<std::size_t>(s), drawn.size(), s);
            for (std::size_t l = 0; l < drawn.size(); ++l) {
                RASSERT(drawn[l] <= static_cast<std::size_t>(std::numeric_limits<int>::max()), drawn[l]);
                sample[l] = static_cast<int>(drawn[l]);
                sample_indices[l] = drawn[l];
            }
            skip = distinctFiducialEvidenceGroupsInSample(evidence, sample_indices) < config.min_sample_fiducial_groups;
        } else {
            // A partial Fisher-Yates shuffle of the persistent permutation.
            for (int l = 0; l < s; ++l) {
                const std::uint64_t k = n - static_cast<std::uint64_t>(l);
                const std::size_t j = static_cast<std::size_t>(l) + lemireUniform(generator, k);
                std::swap(shuffled[static_cast<std::size_t>(l)], shuffled[j]);
                sample[static_cast<std::size_t>(l)] = shuffled[static_cast<std::size_t>(l)];
            }
        }
        if (!skip) {
            const OpenGvModelSet models = computeOpenGvModels(method, points_3d, used_bearings, sample);
            if (!result.backend_serialized) {
                result.backend_serialized = models.backend_serialized;
            }
            for (const std::array<double, 12>& pose : models.poses) {
                result.hypotheses += 1;
                if (!std::all_of(pose.begin(), pose.end(), [](double v) { return std::isfinite(v); })) {
                    continue;
                }
                const Score score =
                    scoreModel(pose, points_3d, used_bearings, evidence, config.reprojection_error_px, focal_length_px);
                const bool better =
                    !have_best || score.support > best.support ||
                    (score.support == best.support && score.inliers > best.inliers) ||
                    (score.support == best.support && score.inliers == best.inliers && score.score < best.score);
                if (!better) {
                    continue;
                }
                have_best = true;
                best = score;
                best_pose = pose;
                const double rho = weighted ? score.support / total_weight
                                            : static_cast<double>(score.inliers) / static_cast<double>(n);
                const double h = std::pow(rho, s);
                if (h > 0.0 && h < 1.0) {
                    const double g = std::log1p(-h);
                    const double k = std::log1p(-config.confidence);
                    if (std::isfinite(g) && g < 0.0 && std::isfinite(k)) {
                        const double q = std::ceil(k / g);
                        // Compared in floating point: q may exceed any int.
                        const double candidate = std::max(q, static_cast<double>(iteration));
                        if (candidate < static_cast<double>(limit)) {
                            limit = static_cast<int>(candidate);
                        }
                    }
                } else if (h >= 1.0) {
                    limit = iteration;
                }
            }
        }
        result.iterations = iteration;
        if (iteration >= limit) {
            break;
        }
    }

    if (!have_best) {
        result.error_code = "PNP_FAILED";
        return result;
    }
    std::vector<double> residuals;
    collectInliers(best_pose, points_3d, used_bearings, config.reprojection_error_px, focal_length_px, result.inliers,
                   residuals);
    result.refinement_deferred_to_bundle = result.inliers.size() > 3;
    result.inlier_count = static_cast<std::int32_t>(result.inliers.size());
    if (weighted) {
        std::vector<std::uint8_t> mask(n, 0);
        for (const std::int32_t index : result.inliers) {
            mask[static_cast<std::size_t>(index)] = 1;
        }
        result.weighted_inlier_support = inlierEvidenceWeight(evidence, mask);
        result.inlier_ratio = result.weighted_inlier_support / totalEvidenceWeight(evidence);
        result.inlier_fiducial_groups = distinctFiducialEvidenceGroups(evidence, mask);
    } else {
        result.weighted_inlier_support = result.inlier_count;
        result.inlier_ratio = static_cast<double>(result.inlier_count) / static_cast<double>(n);
    }
    result.median_inlier_error_px = percentile(residuals, 0.5);
    result.p95_inlier_error_px = percentile(residuals, 0.95);
    result.pose = best_pose;
    const double support = weighted ? result.weighted_inlier_support : static_cast<double>(result.inlier_count);
    if (support < static_cast<double>(config.min_inliers) ||
        result.inlier_fiducial_groups < config.min_inlier_fiducial_groups) {
        result.error_code = "INSUFFICIENT_INLIERS";
    }
    return result;
}

}  // namespace kestrivan::algorithms::sfm::geometry
