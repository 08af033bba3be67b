#include "algorithms/sfm/square_tag_calibration.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <locale>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr double kFocalBase = 1.1;
constexpr std::int32_t kFirstFocalExponent = -8;
constexpr std::int32_t kLastFocalExponent = 4;
constexpr double kRadialGrid[] = {-0.2, -0.1, 0.0, 0.1, 0.2, 0.4, 0.8};
constexpr std::uint64_t kMinIdentitiesPerFold = 3;
constexpr double kNoiseFloorPx = 0.25;
constexpr double kProfileCutoff = 3.841;  // chi-square, one degree of freedom, 95 %
constexpr int kPoseIterations = 40;
constexpr double kPoseEpsilon = 1e-10;
constexpr double kMinimumDoubledQuadArea = 2.0;
constexpr std::int32_t kQrFamily = 25;

using Identity = std::pair<std::int32_t, std::uint32_t>;  // (family, tag id)

Identity identityOf(const SquareTagObservation& observation) {
    return {static_cast<std::int32_t>(observation.family), observation.tag_id};
}

std::size_t foldOf(const SquareTagObservation& observation) {
    return 1U + (observation.tag_id % 2U);
}

bool squareTagFamily(markers::FiducialFamily family) {
    return markers::isKnownFiducialFamily(family) && !markers::isCircularFiducialFamily(family) &&
           static_cast<std::int32_t>(family) != kQrFamily;
}

// Strictly convex, wound either way, inside the image and at least one
// square pixel large.
bool admissibleQuad(const SquareTagObservation& observation, std::int32_t width, std::int32_t height) {
    const auto& c = observation.corners;
    for (const auto& corner : c) {
        if (!std::isfinite(corner[0]) || !std::isfinite(corner[1]) || corner[0] < 0.0 ||
            corner[0] >= static_cast<double>(width) || corner[1] < 0.0 || corner[1] >= static_cast<double>(height)) {
            return false;
        }
    }
    double previousTurn = 0.0;
    double doubledArea = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& a = c[i];
        const auto& b = c[(i + 1) % 4];
        const auto& d = c[(i + 2) % 4];
        const double turn = (b[0] - a[0]) * (d[1] - b[1]) - (b[1] - a[1]) * (d[0] - b[0]);
        if (turn == 0.0 || (i >= 1 && !(previousTurn * turn > 0.0))) {
            return false;
        }
        previousTurn = turn;
        doubledArea += a[0] * b[1] - b[0] * a[1];
    }
    return std::abs(doubledArea) >= kMinimumDoubledQuadArea;
}

bool allFinite(const cv::Mat& values) {
    return cv::checkRange(values, true, nullptr, -std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::max());
}

// The smallest squared reprojection error of one quad as a unit square under
// the trial intrinsics, over both planar pose branches after refinement;
// +infinity when no branch survives.
double poseEliminatedError(const SquareTagObservation& observation, double f, double k1, double cx, double cy) {
    const std::vector<cv::Point3f> square = {{-0.5F, -0.5F, 0.0F}, {0.5F, -0.5F, 0.0F}, {0.5F, 0.5F, 0.0F},
                                             {-0.5F, 0.5F, 0.0F}};
    std::vector<cv::Point2f> pixels;
    pixels.reserve(4);
    for (const auto& corner : observation.corners) {
        pixels.emplace_back(static_cast<float>(corner[0]), static_cast<float>(corner[1]));
    }
    const cv::Matx33d camera(f, 0.0, cx, 0.0, f, cy, 0.0, 0.0, 1.0);
    const cv::Matx<double, 1, 5> distortion(k1, 0.0, 0.0, 0.0, 0.0);

    double best = std::numeric_limits<double>::infinity();
    try {
        std::vector<cv::Mat> rotations;
        std::vector<cv::Mat> translations;
        cv::solvePnPGeneric(square, pixels, camera, distortion, rotations, translations, false, cv::SOLVEPNP_IPPE);
        RASSERT(rotations.size() == translations.size(), rotations.size(), translations.size());
        for (std::size_t s = 0; s < rotations.size(); ++s) {
            cv::Mat rvec = rotations[s].clone();
            cv::Mat tvec = translations[s].clone();
            if (!allFinite(rvec) || !allFinite(tvec)) {
                continue;
            }
            cv::solvePnPRefineLM(square, pixels, camera, distortion, rvec, tvec,
                                 cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, kPoseIterations,
                                                  kPoseEpsilon));
            if (!allFinite(rvec) || !allFinite(tvec)) {
                continue;
            }
            cv::Matx33d rotation;
            cv::Rodrigues(rvec, rotation);
            cv::Mat t64;
            tvec.convertTo(t64, CV_64F);
            const double tz = t64.at<double>(2);
            const bool inFront = std::all_of(square.begin(), square.end(), [&](const cv::Point3f& p) {
                const double depth = tz + rotation(2, 0) * p.x + rotation(2, 1) * p.y;
                return std::isfinite(depth) && depth > 0.0;
            });
            if (!inFront) {
                continue;
            }
            std::vector<cv::Point2f> projected;
            cv::projectPoints(square, rvec, tvec, camera, distortion, projected);
            RASSERT(projected.size() == pixels.size(), projected.size(), pixels.size());
            double error = 0.0;
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const float dx = projected[i].x - pixels[i].x;
                const float dy = projected[i].y - pixels[i].y;
                error += static_cast<double>(dx) * static_cast<double>(dx) + static_cast<double>(dy) * static_cast<double>(dy);
            }
            if (std::isfinite(error) && error < best) {
                best = error;
            }
        }
    } catch (const cv::Exception&) {
        // A trial calibration under which OpenCV cannot pose the quad at all
        // (its undistortion folds the corners) explains it no better than a
        // failed pose.
        return std::numeric_limits<double>::infinity();
    }
    return best;
}

// First candidate in profile order with the smallest error on the fold.
const SquareTagProfileCandidate& bestOnFold(const std::vector<SquareTagProfileCandidate>& profile, std::size_t fold) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < profile.size(); ++i) {
        if (profile[i].sse[fold] < profile[best].sse[fold]) {
            best = i;
        }
    }
    return profile[best];
}

void appendCode(std::string& codes, const std::string& code) {
    if (!codes.empty()) {
        codes += ',';
    }
    codes += code;
}

}  // namespace

SquareTagCalibrationResult calibrateFromSquareTags(const MetashapeFrameCalibration& initial,
                                                   std::span<const SquareTagObservation> observations) {
    const auto started = std::chrono::steady_clock::now();
    SquareTagCalibrationResult out;
    out.calibration = initial;
    out.input = observations.size();
    const auto finish = [&out, started](std::string reason) {
        out.reason = std::move(reason);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        out.seconds =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
        return out;
    };

    RASSERT(initial.width > 0 && initial.height > 0 && std::isfinite(initial.f) && initial.f > 0, initial.width,
            initial.height, initial.f);

    // Only a plain prior: centred principal point and no distortion, so that
    // f and k1 are the only things that differ between the grid points.
    const bool plainPrior = initial.projection == CentralCameraProjection::Frame &&
                            initial.cx == 0.5 * initial.width && initial.cy == 0.5 * initial.height &&
                            initial.b1 == 0.0 && initial.b2 == 0.0 && initial.k1 == 0.0 && initial.k2 == 0.0 &&
                            initial.k3 == 0.0 && initial.k4 == 0.0 && initial.p1 == 0.0 && initial.p2 == 0.0 &&
                            initial.p3 == 0.0 && initial.p4 == 0.0;
    if (!plainPrior) {
        return finish("UNSUPPORTED_PRIOR_KEEP_INPUT");
    }

    // An identity seen twice in one image is ambiguous everywhere: which of
    // the two quads is the tag cannot be told.
    std::set<std::tuple<std::int32_t, std::uint32_t, std::uint64_t>> seen;
    std::set<Identity> duplicated;
    for (const SquareTagObservation& observation : observations) {
        if (!seen.emplace(static_cast<std::int32_t>(observation.family), observation.tag_id, observation.image_index)
                 .second) {
            duplicated.insert(identityOf(observation));
        }
    }

    std::vector<SquareTagObservation> admitted;
    std::array<std::set<Identity>, 3> foldIdentities;
    for (const SquareTagObservation& observation : observations) {
        if (duplicated.count(identityOf(observation)) != 0) {
            ++out.duplicate;
            continue;
        }
        if (!squareTagFamily(observation.family) || !admissibleQuad(observation, initial.width, initial.height)) {
            ++out.invalid;
            continue;
        }
        admitted.push_back(observation);
        const std::size_t fold = foldOf(observation);
        ++out.fold_observations[0];
        ++out.fold_observations[fold];
        foldIdentities[0].insert(identityOf(observation));
        foldIdentities[fold].insert(identityOf(observation));
    }
    out.admitted = admitted.size();
    for (std::size_t k = 0; k < 3; ++k) {
        out.fold_identities[k] = foldIdentities[k].size();
    }
    if (out.fold_identities[1] < kMinIdentitiesPerFold || out.fold_identities[2] < kMinIdentitiesPerFold) {
        return finish("INSUFFICIENT_INDEPENDENT_SQUARES_KEEP_INPUT");
    }

    // One summation order whatever the input order.
    std::sort(admitted.begin(), admitted.end(), [](const SquareTagObservation& a, const SquareTagObservation& b) {
        return std::make_tuple(static_cast<std::int32_t>(a.family), a.tag_id, a.image_index) <
               std::make_tuple(static_cast<std::int32_t>(b.family), b.tag_id, b.image_index);
    });

    out.profile.reserve(static_cast<std::size_t>(kLastFocalExponent - kFirstFocalExponent + 1) * std::size(kRadialGrid));
    for (std::int32_t e = kFirstFocalExponent; e <= kLastFocalExponent; ++e) {
        const double f = initial.f * std::pow(kFocalBase, e);
        if (!std::isfinite(f) || !(f > 0.0)) {
            return finish("INVALID_GRID_KEEP_INPUT");
        }
        for (const double k1 : kRadialGrid) {
            SquareTagProfileCandidate candidate{e, f, k1, {0.0, 0.0, 0.0}};
            for (const SquareTagObservation& observation : admitted) {
                const double error = poseEliminatedError(observation, f, k1, initial.cx, initial.cy);
                candidate.sse[0] += error;
                candidate.sse[foldOf(observation)] += error;
            }
            out.profile.push_back(candidate);
        }
    }
    RASSERT(!out.profile.empty());

    out.winner = bestOnFold(out.profile, 0);
    if (!std::isfinite(out.winner.sse[0])) {
        return finish("NO_FINITE_POSE_PROFILE_KEEP_INPUT");
    }

    std::string codes;
    for (std::size_t k = 0; k < 3; ++k) {
        out.fold_best[k] = bestOnFold(out.profile, k);
        const double bestSse = out.fold_best[k].sse[k];
        // Residual variance: each quad keeps two of its eight coordinates
        // after its six pose parameters, less the two intrinsics shared by
        // all; floored at the corner noise.
        const std::uint64_t n = out.fold_observations[k];
        const double divisor = n >= 2U ? static_cast<double>(2U * n - 2U) : 1.0;
        const double variance = bestSse / std::max(divisor, 1.0);
        const double margin = std::max(variance, kNoiseFloorPx * kNoiseFloorPx) * kProfileCutoff;
        out.fold_confidence_delta_sse[k] = margin;

        for (std::int32_t e = kFirstFocalExponent; e <= kLastFocalExponent; ++e) {
            double profileSse = std::numeric_limits<double>::infinity();
            for (const SquareTagProfileCandidate& candidate : out.profile) {
                if (candidate.exponent == e && candidate.sse[k] < profileSse) {
                    profileSse = candidate.sse[k];
                }
            }
            if (e == 0) {
                out.fold_initial_f_profile_sse[k] = profileSse;
            }
            if (std::isfinite(profileSse) && profileSse <= bestSse + margin) {
                out.fold_confidence_exponents[k].push_back(e);
            }
        }
        const auto& region = out.fold_confidence_exponents[k];
        const auto contains = [&region](std::int32_t e) { return std::find(region.begin(), region.end(), e) != region.end(); };
        const std::string label = "fold" + std::to_string(k) + ":";
        if (contains(0)) {
            appendCode(codes, label + "INITIAL_NOT_EXCLUDED");
        }
        if (contains(kFirstFocalExponent) || contains(kLastFocalExponent)) {
            appendCode(codes, label + "UNBRACKETED");
        }
        if (!contains(out.winner.exponent)) {
            appendCode(codes, label + "DISAGREEMENT");
        }
    }
    if (out.winner.exponent == kFirstFocalExponent || out.winner.exponent == kLastFocalExponent ||
        out.winner.k1 == kRadialGrid[0] || out.winner.k1 == kRadialGrid[std::size(kRadialGrid) - 1]) {
        appendCode(codes, "GRID_BOUNDARY");
    }
    if (out.winner.k1 < 0.0) {
        // r (1 + k1 r^2) peaks at r^2 = -1 / (3 k1) with the value
        // (2/3) / sqrt(-3 k1): an image corner whose distorted radius lies at
        // or beyond it cannot be undistorted.
        const double cornerRadius = std::hypot(0.5 * initial.width, 0.5 * initial.height) / out.winner.f;
        if ((2.0 / 3.0) / std::sqrt(-3.0 * out.winner.k1) <= cornerRadius) {
            appendCode(codes, "NONINVERTIBLE_IMAGE_DOMAIN");
        }
    }
    if (!codes.empty()) {
        return finish(codes);
    }
    out.accepted = true;
    out.calibration.f = out.winner.f;
    out.calibration.k1 = out.winner.k1;
    return finish("ACCEPTED_COHERENT_F_K1");
}

std::string formatSquareTagCalibrationReport(const SquareTagCalibrationResult& result) {
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line.precision(17);
    line << "policy=owner_square_profile_f_k1_v1"
         << " accepted=" << (result.accepted ? 1 : 0) << " reason=" << result.reason << " input=" << result.input
         << " admitted=" << result.admitted << " invalid=" << result.invalid << " duplicate=" << result.duplicate
         << " candidates=" << result.profile.size() << " proposed_f=" << result.winner.f
         << " proposed_k1=" << result.winner.k1 << " proposed_exponent=" << result.winner.exponent
         << " transferred_f=" << result.calibration.f << " transferred_k1=" << result.calibration.k1
         << " noise_floor_px=" << kNoiseFloorPx << " profile_cutoff=" << kProfileCutoff
         << " min_identities_per_fold=" << kMinIdentitiesPerFold
         << " focal_exponents=-8..4 radial_grid=-.2,-.1,0,.1,.2,.4,.8"
         << " pose_iterations=" << kPoseIterations << " pose_epsilon=" << kPoseEpsilon
         << " pose_branches=both_IPPE confidence=approximate"
         << " geometry_transfer=none seed=none backend=opencv_cpu";
    for (std::size_t k = 0; k < 3; ++k) {
        const std::string fold = " fold" + std::to_string(k);
        line << fold << "_observations=" << result.fold_observations[k] << fold
             << "_identities=" << result.fold_identities[k] << fold << "_winner_sse=" << result.winner.sse[k] << fold
             << "_best_exponent=" << result.fold_best[k].exponent << fold << "_best_k1=" << result.fold_best[k].k1
             << fold << "_best_sse=" << result.fold_best[k].sse[k] << fold
             << "_initial_f_profile_sse=" << result.fold_initial_f_profile_sse[k] << fold
             << "_confidence_delta_sse=" << result.fold_confidence_delta_sse[k] << fold << "_confidence_exponents=";
        for (const std::int32_t e : result.fold_confidence_exponents[k]) {
            line << e << ',';
        }
    }
    line << " seconds=" << result.seconds;
    return line.str();
}

}  // namespace kestrivan::algorithms::sfm
