#include "algorithms/markers/circular_target_detections.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "algorithms/markers/marker_detection/ellipse_detector.h"
#include "algorithms/markers/marker_detection/ring_code.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::markers {
namespace {

// Normalised so that the dot's level is 0 and the surround's 255.
constexpr double kEdgeLevel = 127.5;
constexpr double kDarkLimit = 96.0;
constexpr double kBrightLimit = 170.0;
constexpr int kRadialSamples = 441;       // radius scales 1.65 .. 3.85 in steps of 0.005
constexpr int kMidRingSample = 245;       // scale 2.875
constexpr double kInnerEdgeTarget = 2.25;  // printed inner and outer edge of the code ring
constexpr double kOuterEdgeTarget = 3.5;
constexpr double kMidRing = 2.875;
constexpr int kAngularSamples = 193;
constexpr double kCardinalRadius = 3.5;

class NormalisedSampler {
public:
    NormalisedSampler(const cv::Mat& gray, const marker_detection::Ellipse& ellipse, double inner, double outer)
        : gray_(gray), ellipse_(ellipse), inner_(inner), outer_(outer) {}

    std::optional<double> at(double phi, double t) const {
        const FiducialImagePoint point = ellipsePoint(ellipse_, phi, t);
        const std::optional<float> value = marker_detection::sampleBilinear(
            gray_, static_cast<float>(point.x), static_cast<float>(point.y));
        if (!value.has_value()) {
            return std::nullopt;
        }
        return (static_cast<double>(*value) - inner_) * 255.0 / (outer_ - inner_);
    }

private:
    const cv::Mat& gray_;
    const marker_detection::Ellipse& ellipse_;
    double inner_;
    double outer_;
};

// A word equal to one of its own rotations (such as 011111011111) reads the
// same from two or more starting cells, so where cell 0 begins, and with it
// the identity of every code corner, is ambiguous between images.
bool hasRotationalSymmetry(std::uint32_t word, std::uint32_t bits) {
    const std::uint32_t mask = (std::uint32_t{1} << bits) - 1U;
    for (std::uint32_t by = 1; by < bits; ++by) {
        if ((((word << by) | (word >> (bits - by))) & mask) == word) {
            return true;
        }
    }
    return false;
}

}  // namespace

FiducialImagePoint ellipsePoint(const marker_detection::Ellipse& ellipse, double phi, double t) {
    const cv::Point2d point = marker_detection::ellipsePointAt(ellipse, phi, t);
    return {point.x, point.y};
}

double median(std::vector<double>& values) {
    RASSERT(!values.empty());
    const std::size_t middle = values.size() / 2U;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    const double upper = values[middle];
    if (values.size() % 2U == 1U) {
        return upper;
    }
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
    return (lower + upper) * 0.5;
}

std::optional<double> nearestThresholdCrossing(const std::vector<double>& coordinates,
                                               const std::vector<double>& values, double target) {
    RASSERT(coordinates.size() == values.size(), coordinates.size(), values.size());
    std::optional<double> nearest;
    for (std::size_t i = 1; i < values.size(); ++i) {
        const double before = values[i - 1U] - kEdgeLevel;
        const double after = values[i] - kEdgeLevel;
        if (!(before * after <= 0.0)) {
            continue;
        }
        const double step = values[i] - values[i - 1U];
        const double fraction =
            std::abs(step) < 1e-12 ? 0.5 : std::clamp((kEdgeLevel - values[i - 1U]) / step, 0.0, 1.0);
        const double position = coordinates[i - 1U] + fraction * (coordinates[i] - coordinates[i - 1U]);
        if (!nearest.has_value() || std::abs(position - target) < std::abs(*nearest - target)) {
            nearest = position;
        }
    }
    return nearest;
}

double interpolateProfile(double cell_angle, const std::vector<double>& profile, double offset) {
    const double position = (0.48 * cell_angle + offset) / (0.96 * cell_angle) * 192.0;
    auto index = static_cast<long>(std::floor(position));
    double fraction = position - static_cast<double>(index);
    if (index < 0) {
        index = 0;
        fraction = position;
    } else if (index > 191) {
        index = 191;
        fraction = position - 191.0;
    }
    const auto at = static_cast<std::size_t>(index);
    return profile[at] + fraction * (profile[at + 1U] - profile[at]);
}

std::vector<FiducialCodeCorner> circularCodeCorners(const marker_detection::Ellipse& ellipse, const cv::Mat& gray,
                                                    std::uint32_t cell_count) {
    if (!std::isfinite(ellipse.codeAngle)) {
        return {};
    }
    const std::optional<std::uint32_t> code =
        marker_detection::idToCode(ellipse.id, static_cast<int>(cell_count), true);
    if (!code.has_value() || hasRotationalSymmetry(*code, cell_count)) {
        return {};
    }
    const marker_detection::RingContrast contrast = marker_detection::measureRingContrast(gray, ellipse);
    if (!(contrast.outerLevel > contrast.innerLevel)) {
        return {};
    }
    const NormalisedSampler sample(gray, ellipse, contrast.innerLevel, contrast.outerLevel);
    const auto cells = static_cast<int>(cell_count);
    const double cellAngle = 2.0 * M_PI / static_cast<double>(cells);
    const double startAngle = ellipse.codeAngle;
    // Cell k holds bit n - 1 - k; cell -1 is cell n - 1.
    const auto bit = [&](int cell) {
        const int wrapped = (cell % cells + cells) % cells;
        return ((*code >> static_cast<unsigned>(cells - 1 - wrapped)) & 1U) != 0U;
    };

    // Ring edges, measured radially through the middle of every dark cell.
    std::vector<double> radii(kRadialSamples);
    for (int k = 0; k < kRadialSamples; ++k) {
        radii[static_cast<std::size_t>(k)] = 1.65 + static_cast<double>(k) * 2.2 / 440.0;
    }
    std::vector<double> innerEdges;
    std::vector<double> outerEdges;
    std::vector<double> profile(kRadialSamples);
    for (int cell = 0; cell < cells; ++cell) {
        if (!bit(cell)) {
            continue;
        }
        const double phi = startAngle + (static_cast<double>(cell) + 0.5) * cellAngle;
        for (int k = 0; k < kRadialSamples; ++k) {
            const std::optional<double> value = sample.at(phi, radii[static_cast<std::size_t>(k)]);
            if (!value.has_value()) {
                return {};
            }
            profile[static_cast<std::size_t>(k)] = *value;
        }
        const std::optional<double> inner = nearestThresholdCrossing(radii, profile, kInnerEdgeTarget);
        const std::optional<double> outer = nearestThresholdCrossing(radii, profile, kOuterEdgeTarget);
        if (inner.has_value() && outer.has_value() && *inner < kMidRing && kMidRing < *outer &&
            profile[kMidRingSample] < kBrightLimit) {
            innerEdges.push_back(*inner);
            outerEdges.push_back(*outer);
        }
    }
    if (innerEdges.size() < 2U) {
        return {};
    }
    const double innerRadius = median(innerEdges);
    const double outerRadius = median(outerEdges);
    if (!(outerRadius > innerRadius)) {
        return {};
    }

    // Cell boundaries, located angularly at three radii across the ring.
    const std::array<double, 3> probes = {innerRadius + 0.28 * (outerRadius - innerRadius),
                                          innerRadius + 0.5 * (outerRadius - innerRadius),
                                          innerRadius + 0.72 * (outerRadius - innerRadius)};
    std::vector<double> offsets(kAngularSamples);
    for (int m = 0; m < kAngularSamples; ++m) {
        offsets[static_cast<std::size_t>(m)] = -0.48 * cellAngle + static_cast<double>(m) * 0.96 * cellAngle / 192.0;
    }
    std::vector<double> angular(kAngularSamples);
    std::vector<FiducialCodeCorner> corners;
    for (int boundary = 0; boundary < cells; ++boundary) {
        if (bit(boundary - 1) == bit(boundary)) {
            continue;
        }
        const double nominal = startAngle + static_cast<double>(boundary) * cellAngle;
        std::vector<double> crossings;
        for (const double probe : probes) {
            for (int m = 0; m < kAngularSamples; ++m) {
                const std::optional<double> value = sample.at(nominal + offsets[static_cast<std::size_t>(m)], probe);
                if (!value.has_value()) {
                    return {};
                }
                angular[static_cast<std::size_t>(m)] = *value;
            }
            const std::optional<double> crossing = nearestThresholdCrossing(offsets, angular, 0.0);
            if (!crossing.has_value()) {
                continue;
            }
            const double before = interpolateProfile(cellAngle, angular, *crossing - 0.12 * cellAngle);
            const double after = interpolateProfile(cellAngle, angular, *crossing + 0.12 * cellAngle);
            if ((before < kDarkLimit && after > kBrightLimit) || (before > kBrightLimit && after < kDarkLimit)) {
                crossings.push_back(*crossing);
            }
        }
        if (crossings.size() < 2U) {
            return {};
        }
        const double theta = median(crossings) + nominal;
        const double canonicalAngle = static_cast<double>(boundary) * cellAngle;
        const auto index = static_cast<std::uint8_t>(2 * boundary);
        corners.push_back({index, ellipsePoint(ellipse, theta, innerRadius), innerRadius * std::cos(canonicalAngle),
                           innerRadius * std::sin(canonicalAngle)});
        corners.push_back({static_cast<std::uint8_t>(index + 1U), ellipsePoint(ellipse, theta, outerRadius),
                           outerRadius * std::cos(canonicalAngle), outerRadius * std::sin(canonicalAngle)});
    }
    return corners;
}

std::vector<FiducialDetection> detectCircularTargets(const cv::Mat& gray, FiducialFamily family,
                                                     std::uint32_t cell_count, std::uint64_t& raw) {
    marker_detection::EllipseDetectionOptions options;
    options.codeBits = static_cast<std::int32_t>(cell_count);
    options.maxRadius = static_cast<std::uint32_t>(std::min(std::max(gray.cols, gray.rows), 1000));
    std::vector<marker_detection::Ellipse> ellipses;
    marker_detection::detectEllipses(gray, ellipses, nullptr, options);
    raw += ellipses.size();
    std::vector<FiducialDetection> detections;
    detections.reserve(ellipses.size());
    for (const marker_detection::Ellipse& ellipse : ellipses) {
        RASSERT(ellipse.id > 0 && std::isfinite(ellipse.x) && std::isfinite(ellipse.y) && std::isfinite(ellipse.a) &&
                    std::isfinite(ellipse.b) && std::isfinite(ellipse.angle) && ellipse.a >= ellipse.b &&
                    ellipse.b > 0.0,
                ellipse.id, ellipse.x, ellipse.y, ellipse.a, ellipse.b, ellipse.angle);
        FiducialDetection detection;
        detection.family = family;
        detection.id = static_cast<std::uint32_t>(ellipse.id);
        detection.center = {ellipse.x, ellipse.y};
        for (std::size_t corner = 0; corner < detection.corners.size(); ++corner) {
            detection.corners[corner] = ellipsePoint(ellipse, static_cast<double>(corner) * M_PI / 2.0, kCardinalRadius);
        }
        detection.code_corners = circularCodeCorners(ellipse, gray, cell_count);
        detections.push_back(std::move(detection));
    }
    return detections;
}

}  // namespace kestrivan::algorithms::markers
