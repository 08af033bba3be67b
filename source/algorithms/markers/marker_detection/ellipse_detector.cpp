#include "algorithms/markers/marker_detection/ellipse_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "algorithms/markers/marker_detection/ring_code.h"

namespace marker_detection {
namespace {

template <typename Point>
void fitPoints(const std::vector<Point>& points, std::int32_t fit_method, Ellipse& ellipse) {
    cv::RotatedRect box;
    switch (fit_method) {
        case 1: box = cv::fitEllipseAMS(points); break;
        case 2: box = cv::fitEllipseDirect(points); break;
        default: box = cv::fitEllipse(points); break;
    }
    ellipse.x = box.center.x;
    ellipse.y = box.center.y;
    ellipse.a = box.size.height / 2.0;
    ellipse.b = box.size.width / 2.0;
    ellipse.angle = box.angle * M_PI / 180.0;
    // cv::fitEllipse already returns width <= height; the other fits may
    // not. Keep a >= b with the a axis along angle - pi/2.
    if (ellipse.a < ellipse.b) {
        std::swap(ellipse.a, ellipse.b);
        ellipse.angle += M_PI / 2.0;
    }
}

template <typename Sample>
StepEdge stepEdge(const std::vector<Sample>& samples) {
    StepEdge edge;
    const std::size_t count = samples.size();
    if (count < 5U) {
        return edge;
    }
    double m1 = 0.0;
    double m2 = 0.0;
    double m3 = 0.0;
    for (const Sample sample : samples) {
        const auto value = static_cast<double>(sample);
        m1 += value;
        m2 += value * value;
        m3 += value * value * value;
    }
    const auto n = static_cast<double>(count);
    m1 /= n;
    m2 /= n;
    m3 /= n;
    const double sigma = std::sqrt(m2 - m1 * m1);
    // Also catches a slightly negative variance from rounding (NaN sigma).
    if (!(sigma > 2.220446049250313e-16)) {
        return edge;
    }
    const double skew = (2.0 * m1 * m1 * m1 + m3 - 3.0 * m1 * m2) / (sigma * sigma * sigma);
    const double p = (1.0 + skew * std::sqrt(1.0 / (skew * skew + 4.0))) / 2.0;
    const double low = m1 - sigma * std::sqrt((1.0 - p) / p);
    const double high = m1 + sigma * std::sqrt(p / (1.0 - p));
    if (static_cast<double>(samples.back()) >= static_cast<double>(samples.front())) {
        edge.position = n * p - 0.5;
        edge.firstLevel = low;
        edge.secondLevel = high;
    } else {
        edge.position = n * (1.0 - p) - 0.5;
        edge.firstLevel = high;
        edge.secondLevel = low;
    }
    return edge;
}

bool isUsable(const Ellipse& ellipse) {
    return std::isfinite(ellipse.x) && std::isfinite(ellipse.y) && std::isfinite(ellipse.a) &&
           std::isfinite(ellipse.b) && std::isfinite(ellipse.angle);
}

}  // namespace

void fitEllipseRecord(const std::vector<cv::Point>& points, std::int32_t fit_method, Ellipse& ellipse) {
    fitPoints(points, fit_method, ellipse);
}

void fitEllipseRecord(const std::vector<cv::Point2f>& points, std::int32_t fit_method, Ellipse& ellipse) {
    fitPoints(points, fit_method, ellipse);
}

StepEdge momentStepEdge(const std::vector<std::int32_t>& samples) { return stepEdge(samples); }
StepEdge momentStepEdge(const std::vector<float>& samples) { return stepEdge(samples); }
StepEdge momentStepEdge(const std::vector<double>& samples) { return stepEdge(samples); }

double medianOf(const std::vector<double>& values) {
    if (values.size() <= 2U) {
        return 0.0;
    }
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2U;
    if (sorted.size() % 2U == 1U) {
        return sorted[middle];
    }
    return (sorted[middle - 1U] + sorted[middle]) / 2.0;
}

double populationStdDev(const std::vector<double>& values) {
    if (values.empty()) {
        return 0.0;
    }
    double mean = 0.0;
    for (const double value : values) {
        mean += value;
    }
    mean /= static_cast<double>(values.size());
    double squares = 0.0;
    for (const double value : values) {
        squares += (value - mean) * (value - mean);
    }
    return std::sqrt(squares / static_cast<double>(values.size()));
}

double kernelDensityMode(const std::vector<double>& values) {
    if (values.empty()) {
        return 0.0;
    }
    // Silverman's rule of thumb for the Gaussian kernel's bandwidth.
    const double bandwidth =
        1.06 * populationStdDev(values) * std::pow(static_cast<double>(values.size()), -1.0 / 5.0);
    const double norm = std::sqrt(2.0 * M_PI) * bandwidth;
    double best = 0.0;
    double bestDensity = -std::numeric_limits<double>::infinity();
    bool found = false;
    for (const double at : values) {
        double density = 0.0;
        for (const double value : values) {
            density += std::exp(-(at - value) * (at - value) / (2.0 * bandwidth * bandwidth)) / norm;
        }
        if (!std::isnan(density) && density > bestDensity) {
            bestDensity = density;
            best = at;
            found = true;
        }
    }
    return found ? best : 0.0;
}

std::vector<float> sampleRay(const cv::Mat& image, const Ellipse& ellipse, double phi, double t0, double t1,
                             int count) {
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        const double t = t0 + static_cast<double>(i) * (t1 - t0) / static_cast<double>(count);
        const cv::Point2d point = ellipsePointAt(ellipse, phi, t);
        if (const std::optional<float> value =
                sampleBilinear(image, static_cast<float>(point.x), static_cast<float>(point.y))) {
            samples.push_back(*value);
        }
    }
    return samples;
}

RingContrast measureRingContrast(const cv::Mat& image, const Ellipse& ellipse) {
    std::vector<double> inner;
    std::vector<double> outer;
    for (int ray = 0; ray < 12; ++ray) {
        const double phi = static_cast<double>(ray) * 30.0 * M_PI / 180.0;
        const std::vector<float> samples = sampleRay(image, ellipse, phi, 0.5, 1.5, 4);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            (i < 2U ? inner : outer).push_back(samples[i]);
        }
    }
    RingContrast contrast;
    if (inner.size() >= 12U && outer.size() >= 12U) {
        contrast.innerLevel = medianOf(inner);
        contrast.innerSpread = populationStdDev(inner);
        contrast.outerLevel = medianOf(outer);
        contrast.outerSpread = populationStdDev(outer);
    }
    return contrast;
}

bool robustRefit(const std::vector<cv::Point2f>& points, std::int32_t fit_method, Ellipse& ellipse,
                 int iterations, double threshold) {
    if (!(ellipse.a > 0.0 && ellipse.b > 0.0 && ellipse.a >= ellipse.b)) {
        if (points.size() < 5U) {
            return true;  // nothing to fit; leave the record as it is
        }
        fitEllipseRecord(points, fit_method, ellipse);
    }
    std::size_t previousCount = points.size();
    std::vector<double> radii(points.size());
    std::vector<double> deviations(points.size());
    for (int iteration = 0; iteration < iterations; ++iteration) {
        const double sine = std::sin(ellipse.angle);
        const double cosine = std::cos(ellipse.angle);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const double dx = points[i].x - ellipse.x;
            const double dy = points[i].y - ellipse.y;
            const double alongA = (-dx * sine + dy * cosine) / ellipse.a;
            const double alongB = (dx * cosine + dy * sine) / ellipse.b;
            radii[i] = std::sqrt(alongA * alongA + alongB * alongB);
        }
        const double median = medianOf(radii);
        for (std::size_t i = 0; i < radii.size(); ++i) {
            deviations[i] = std::abs(radii[i] - median);
        }
        // 0.67499 turns the median absolute deviation into a normal sigma.
        const double sigma = medianOf(deviations) / 0.67499;
        const double mode = kernelDensityMode(radii);
        std::vector<cv::Point2f> inliers;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (std::abs(radii[i] - mode) / sigma <= threshold) {  // NaN compares false
                inliers.push_back(points[i]);
            }
        }
        if (inliers.size() <= 4U) {
            break;
        }
        if (ellipse.debug) {
            ellipse.debug->inliers = inliers;
        }
        ellipse.residualScale = sigma;
        if (inliers.size() == previousCount) {
            break;
        }
        previousCount = inliers.size();
        fitEllipseRecord(inliers, fit_method, ellipse);
    }
    return true;
}

bool refineEllipseByRays(const cv::Mat& image, Ellipse& ellipse, double inner_level, double outer_level,
                         const EllipseDetectionOptions& options) {
    const int perRay = std::max(5, static_cast<int>(std::ceil(2.0 * ellipse.a)));
    const double minimumStep = std::abs(inner_level - outer_level) * options.edgeContrastFraction;
    if (options.refineIterations < 1) {
        return true;
    }
    for (int pass = 0; pass < options.refineIterations; ++pass) {
        std::vector<cv::Point2f> edgePoints;
        for (int ray = 0; ray < options.refineRays; ++ray) {
            const double phi = static_cast<double>(ray) * 2.0 * M_PI / static_cast<double>(options.refineRays);
            const std::vector<float> samples = sampleRay(image, ellipse, phi, 0.5, 1.5, perRay);
            const StepEdge edge = momentStepEdge(samples);
            if (std::abs(edge.firstLevel - edge.secondLevel) > minimumStep && edge.position > 0.0) {
                const double t = 0.5 + edge.position / static_cast<double>(samples.size());
                const cv::Point2d point = ellipsePointAt(ellipse, phi, t);
                edgePoints.emplace_back(static_cast<float>(point.x), static_cast<float>(point.y));
            }
        }
        if (static_cast<double>(edgePoints.size()) < 0.7 * static_cast<double>(options.refineRays) ||
            edgePoints.size() < 4U) {
            return false;
        }
        // The OpenCV fits need five points.
        if (edgePoints.size() < 5U) {
            return false;
        }
        fitEllipseRecord(edgePoints, options.fitMethod, ellipse);
        if (ellipse.debug) {
            ellipse.debug->edgePoints = edgePoints;
        }
        if (options.robustRefit) {
            robustRefit(edgePoints, options.fitMethod, ellipse, 10, 2.45);
        }
        if (!isUsable(ellipse) || !(ellipse.a > 0.0 && ellipse.b > 0.0)) {
            return false;
        }
    }
    return true;
}

std::vector<std::vector<cv::Point>> extractEdgeComponents(const cv::Mat& image, EllipseDetectionOptions& options,
                                                          DetectionDiagnostics* diagnostics) {
    // Filters write into their own buffer: `image` is a header over the
    // caller's pixels, which detection must leave as they were.
    cv::Mat smoothed;
    if (options.medianKernel > 2) {
        options.medianKernel += options.medianKernel % 2 == 0 ? 1 : 0;
        cv::medianBlur(image, smoothed, options.medianKernel);
    }
    if (options.boxKernel > 2) {
        options.boxKernel += options.boxKernel % 2 == 0 ? 1 : 0;
        cv::blur(image, smoothed, cv::Size(options.boxKernel, options.boxKernel), cv::Point(-1, -1),
                 cv::BORDER_REFLECT_101);
    }
    if (smoothed.empty()) {
        smoothed = image;
    }
    const cv::Mat& normalized = smoothed;
    cv::Mat edges;
    cv::Canny(normalized, edges, options.cannyLow, options.cannyHigh, 3, false);
    cv::Mat labels;
    const int labelCount = cv::connectedComponents(edges, labels, 8, CV_32S);
    std::vector<std::vector<cv::Point>> candidates(static_cast<std::size_t>(std::max(labelCount, 1)));
    for (int row = 0; row < labels.rows; ++row) {
        const std::int32_t* line = labels.ptr<std::int32_t>(row);
        for (int column = 0; column < labels.cols; ++column) {
            if (line[column] > 0) {
                candidates[static_cast<std::size_t>(line[column])].emplace_back(column, row);
            }
        }
    }
    if (diagnostics != nullptr) {
        diagnostics->normalized = normalized.clone();
        diagnostics->edges = edges.clone();
        diagnostics->candidates = candidates;
    }
    return candidates;
}

void detectEllipses(const cv::Mat& image, std::vector<Ellipse>& ellipses, DetectionDiagnostics* diagnostics,
                    EllipseDetectionOptions options) {
    if (image.empty()) {
        std::cerr << "Error: empty image!" << std::endl;
        return;
    }
    if (image.type() != CV_8UC1) {
        std::cerr << "Error: only for images of type CV_8U!" << std::endl;
        return;
    }
    const std::vector<std::vector<cv::Point>> candidates = extractEdgeComponents(image, options, diagnostics);

    // An edge ring of radius r holds about pi * r pixels.
    const auto minCount = static_cast<std::size_t>(std::lround(static_cast<double>(options.minRadius) * M_PI));
    const auto maxCount = static_cast<std::size_t>(std::lround(static_cast<double>(options.maxRadius) * M_PI));
    const auto minRadius = static_cast<double>(options.minRadius);
    const bool knownCellCount = options.codeBits == 12 || options.codeBits == 14 || options.codeBits == 16 ||
                                options.codeBits == 20;
    std::vector<Ellipse> accepted = ellipses;
    std::vector<Ellipse> uncoded;

    for (const std::vector<cv::Point>& candidate : candidates) {
        if (candidate.size() < minCount || candidate.size() > maxCount || candidate.size() < 5U) {
            continue;
        }
        Ellipse ellipse;
        fitEllipseRecord(candidate, options.fitMethod, ellipse);
        // Degenerate fits (collinear pixels) give no usable ellipse.
        if (!isUsable(ellipse) || minRadius > 2.0 * ellipse.a || minRadius > 2.0 * ellipse.b ||
            !(ellipse.a / ellipse.b <= options.maxAxisRatio)) {
            continue;
        }
        const RingContrast contrast = measureRingContrast(image, ellipse);
        if (std::abs(contrast.innerLevel - contrast.outerLevel) < options.minContrast ||
            contrast.innerSpread > options.maxInnerSpread || contrast.outerSpread > options.maxOuterSpread) {
            continue;
        }
        if (diagnostics != nullptr) {
            ellipse.debug = std::make_shared<EllipseDebug>();
            ellipse.debug->candidatePixels = candidate;
            ellipse.debug->innerLevel = contrast.innerLevel;
            ellipse.debug->innerSpread = contrast.innerSpread;
            ellipse.debug->outerLevel = contrast.outerLevel;
            ellipse.debug->outerSpread = contrast.outerSpread;
        }
        if (!refineEllipseByRays(image, ellipse, contrast.innerLevel, contrast.outerLevel, options)) {
            continue;
        }
        const float inner = static_cast<float>(contrast.innerLevel);
        const float outer = static_cast<float>(contrast.outerLevel);
        RingCodeReading reading;
        if (options.decodeCodes) {
            reading = readRingCode(image, ellipse, options, contrast.innerLevel > contrast.outerLevel, false,
                                   static_cast<float>((contrast.innerLevel + contrast.outerLevel) / 2.0),
                                   options.codeRadius, 0.0F, 0.0F);
        }
        if (!reading.ok) {
            if (options.keepUncoded) {
                uncoded.push_back(ellipse);
            }
            continue;
        }
        ellipse.id = reading.id;
        ellipse.codeAngle = reading.codeAngle;

        bool confirmed = true;
        if (options.useCodeTables) {
            // Only a dark dot on a bright surround is a printed target.
            confirmed = knownCellCount && outer > inner;
            if (confirmed) {
                int agreeing = 0;
                for (const double radius : {2.675, 2.775, 2.875, 2.975, 3.075}) {
                    const RingCodeReading again =
                        readRingCode(image, ellipse, options, false, true, 0.0F, radius, inner, outer);
                    if (!again.ok) {
                        confirmed = false;
                        break;
                    }
                    agreeing += again.id == reading.id ? 1 : 0;
                }
                confirmed = confirmed && agreeing >= 3;
            }
            const auto needed = (static_cast<std::uint32_t>(options.codeBits) *
                                     static_cast<std::uint32_t>(options.samplesPerBit) * 95U +
                                 99U) /
                                100U;
            for (const double radius : {1.4, 1.6, 1.8, 2.0, 2.2}) {
                if (!confirmed) {
                    break;
                }
                confirmed = countRingSamples(image, ellipse, options.samplesPerBit, options.codeBits, true, radius,
                                             inner, outer) >= needed;
            }
            for (const double radius : {0.2, 0.35, 0.5, 0.65, 0.8}) {
                if (!confirmed) {
                    break;
                }
                confirmed = countRingSamples(image, ellipse, options.samplesPerBit, options.codeBits, false, radius,
                                             inner, outer) >= needed;
            }
        }
        const bool duplicate = std::any_of(accepted.begin(), accepted.end(), [&](const Ellipse& other) {
            return other.id == ellipse.id && std::hypot(other.x - ellipse.x, other.y - ellipse.y) <=
                                                 std::max(ellipse.a, other.a) * 1.2 * options.codeRadius;
        });
        if (duplicate) {
            continue;
        }
        accepted.push_back(ellipse);
        if (confirmed) {
            ellipses.push_back(ellipse);
        }
    }

    for (const Ellipse& candidate : uncoded) {
        const bool suppressed = std::any_of(accepted.begin(), accepted.end(), [&](const Ellipse& coded) {
            const double reach =
                coded.a * (coded.id >= 0 ? 1.2 * options.codeRadius : 1.0) * options.uncodedSuppressScale;
            return std::abs(candidate.x - coded.x) < reach && std::abs(candidate.y - coded.y) < reach;
        });
        if (!suppressed) {
            ellipses.push_back(candidate);
        }
    }
}

}  // namespace marker_detection
