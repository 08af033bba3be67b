#include "algorithms/markers/qr_fiducial_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "algorithms/markers/third_party/opencv_qr_aruco/qr_port.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::markers {
namespace {

constexpr const char* kQrBackend = "opencv_4.13_qr_aruco_source_port;seed=2391;edge_gradient_tls;per_landmark_mask";

// Every edge point, fitted line and corner below must be measured on
// unmasked pixels only; a sample that touches the mask or leaves the image is
// invalid and takes its landmark with it.
std::optional<double> sampleMaskedBilinear(const cv::Mat& gray, const GrayImageView* ignoredMask, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0.0 || y < 0.0 || x + 1.0 >= gray.cols ||
        y + 1.0 >= gray.rows) {
        return std::nullopt;
    }
    const auto x0 = static_cast<int>(x);
    const auto y0 = static_cast<int>(y);
    if (ignoredMask != nullptr) {
        const std::uint8_t* mask = ignoredMask->data();
        const std::size_t stride = ignoredMask->strideBytes();
        for (int dy = 0; dy <= 1; ++dy) {
            for (int dx = 0; dx <= 1; ++dx) {
                if (mask[static_cast<std::size_t>(y0 + dy) * stride + static_cast<std::size_t>(x0 + dx)] != 0U) {
                    return std::nullopt;
                }
            }
        }
    }
    const double fx = x - x0;
    const double fy = y - y0;
    const auto at = [&](int column, int row) { return static_cast<double>(gray.at<std::uint8_t>(row, column)); };
    return (1.0 - fy) * ((1.0 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
           fy * ((1.0 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

struct SideLine {
    double x0 = 0.0;
    double y0 = 0.0;
    double vx = 0.0;
    double vy = 0.0;
    bool valid = false;
};

std::optional<cv::Point2d> intersectDirectedLines(const SideLine& a, const SideLine& b) {
    const double c = a.vx * b.vy - a.vy * b.vx;
    if (std::abs(c) < 0.1) {  // less than about 5.7 degrees apart
        return std::nullopt;
    }
    const double g = ((b.x0 - a.x0) * b.vy - (b.y0 - a.y0) * b.vx) / c;
    return cv::Point2d(a.x0 + g * a.vx, a.y0 + g * a.vy);
}

// The side from a to b of a dark finder on light ground (corners clockwise in
// image coordinates, so the normal points into the finder). Edge points are
// the gradient-weighted centres of 24 profiles across the side; the line is
// a Huber fit that must agree with the side and explain most points well.
SideLine fitSideLine(const cv::Mat& gray, const GrayImageView* mask, cv::Point2d a, cv::Point2d b, double moduleSize) {
    SideLine line;
    const cv::Point2d d = b - a;
    const double length = std::hypot(d.x, d.y);
    if (length < 7.0 || moduleSize < 1.5) {
        return line;
    }
    const double halfWidth = std::min(0.45 * moduleSize, 3.0);
    const cv::Point2d u = d / length;
    const cv::Point2d n(-u.y, u.x);
    const double maxOffset = std::min(0.6 * moduleSize, 3.0);
    std::vector<cv::Point2f> edgePoints;
    double minT = 1.0;
    double maxT = 0.0;
    for (int j = 0; j < 24; ++j) {
        const double t = 0.15 + 0.7 * j / 23.0;
        const cv::Point2d base = a + t * d;
        double offset = 0.0;
        bool abandoned = false;
        for (int pass = 0; pass < 4 && !abandoned; ++pass) {
            double gradientSum = 0.0;
            double weightedSum = 0.0;
            for (int i = -12; i <= 12; ++i) {
                const double s = offset + i * halfWidth / 12.0;
                const cv::Point2d outside = base + (s - 0.5) * n;
                const cv::Point2d inside = base + (s + 0.5) * n;
                const std::optional<double> first = sampleMaskedBilinear(gray, mask, outside.x, outside.y);
                const std::optional<double> second = sampleMaskedBilinear(gray, mask, inside.x, inside.y);
                if (!first || !second) {
                    abandoned = true;
                    break;
                }
                const double g = std::max(*first - *second, 0.0);
                gradientSum += g;
                weightedSum += g * s;
            }
            if (abandoned || gradientSum < 40.0) {
                abandoned = true;
                break;
            }
            offset = weightedSum / gradientSum;
            if (std::abs(offset) > maxOffset) {
                abandoned = true;
            }
        }
        if (abandoned) {
            continue;
        }
        const cv::Point2d outside = base + (offset - halfWidth) * n;
        const cv::Point2d inside = base + (offset + halfWidth) * n;
        const std::optional<double> first = sampleMaskedBilinear(gray, mask, outside.x, outside.y);
        const std::optional<double> second = sampleMaskedBilinear(gray, mask, inside.x, inside.y);
        if (!first || !second || *first - *second < 40.0) {
            continue;
        }
        const cv::Point2d edge = base + offset * n;
        edgePoints.emplace_back(static_cast<float>(edge.x), static_cast<float>(edge.y));
        minT = std::min(minT, t);
        maxT = std::max(maxT, t);
    }
    if (edgePoints.size() < 12U || maxT - minT < 0.45) {
        return line;
    }
    cv::Vec4f fitted;
    cv::fitLine(edgePoints, fitted, cv::DIST_HUBER, 0, 0.001, 0.001);
    const double vx = fitted[0];
    const double vy = fitted[1];
    const double px = fitted[2];
    const double py = fitted[3];
    if (std::abs(u.x * vx + u.y * vy) < 0.995) {
        return line;
    }
    std::size_t inliers = 0;
    double inlierSquares = 0.0;
    for (const cv::Point2f& p : edgePoints) {
        const double r = (p.x - px) * vy - (p.y - py) * vx;
        if (std::abs(r) < 0.5) {
            ++inliers;
            inlierSquares += r * r;
        }
    }
    if (inliers < 12U || 4U * inliers < 3U * edgePoints.size() || inlierSquares / static_cast<double>(inliers) > 0.09) {
        return line;
    }
    line = {px, py, vx, vy, true};
    return line;
}

struct Landmark {
    std::uint8_t index;
    double moduleX;
    double moduleY;
};

// Finder f's origin in modules and its corner j's offset from there.
Landmark finderCornerLandmark(int f, int j, int n) {
    static constexpr std::array<std::array<std::uint8_t, 4>, 3> kIndex{{{0, 4, 5, 6}, {7, 1, 8, 9}, {10, 11, 12, 3}}};
    static constexpr std::array<std::array<double, 2>, 4> kOffset{{{0.0, 0.0}, {7.0, 0.0}, {7.0, 7.0}, {0.0, 7.0}}};
    const double originX = f == 1 ? n - 7.0 : 0.0;
    const double originY = f == 2 ? n - 7.0 : 0.0;
    return {kIndex[f][j], originX + kOffset[j][0], originY + kOffset[j][1]};
}

Landmark finderCentreLandmark(int f, int n) {
    const double originX = f == 1 ? n - 7.0 : 0.0;
    const double originY = f == 2 ? n - 7.0 : 0.0;
    return {static_cast<std::uint8_t>(13 + f), originX + 3.5, originY + 3.5};
}

void addCorner(FiducialDetection& detection, const Landmark& landmark, cv::Point2d point, int n, bool mirrored,
               FiducialDetectionResult& result) {
    static constexpr std::array<std::uint8_t, 16> transpose{0, 3, 2, 1, 6, 5, 4, 10, 12, 11, 7, 9, 8, 13, 15, 14};
    const auto transposed = [&](std::uint8_t id) {
        RASSERT(id < transpose.size(), id);
        return transpose[id];
    };
    FiducialCodeCorner corner;
    corner.point = {point.x, point.y};
    const double cx = 2.0 * landmark.moduleX / n - 1.0;
    const double cy = 2.0 * landmark.moduleY / n - 1.0;
    if (mirrored) {
        corner.semantic_index = transposed(landmark.index);
        corner.canonical_x = cy;
        corner.canonical_y = cx;
    } else {
        corner.semantic_index = landmark.index;
        corner.canonical_x = cx;
        corner.canonical_y = cy;
    }
    if (corner.semantic_index < 4U) {
        detection.corners[corner.semantic_index] = corner.point;
    }
    detection.code_corners.push_back(corner);
    ++result.qr_refined_corners;
}

void refineFinder(const cv::Mat& gray, const GrayImageView* mask, const std::vector<cv::Point2f>& points, int f,
                  int n, bool mirrored, FiducialDetection& detection, FiducialDetectionResult& result) {
    std::array<cv::Point2d, 4> p;
    for (int k = 0; k < 4; ++k) {
        p[k] = cv::Point2d(points[static_cast<std::size_t>(k)].x, points[static_cast<std::size_t>(k)].y);
    }
    const double moduleSize = (cv::norm(p[1] - p[0]) + cv::norm(p[2] - p[1]) + cv::norm(p[3] - p[2]) +
                               cv::norm(p[0] - p[3])) /
                              28.0;
    std::array<SideLine, 4> sides;
    for (int k = 0; k < 4; ++k) {
        sides[k] = fitSideLine(gray, mask, p[k], p[(k + 1) % 4], moduleSize);
    }
    std::array<std::optional<cv::Point2d>, 4> slots;
    const double maxShift = std::min(0.7 * moduleSize, 4.0);
    for (int j = 0; j < 4; ++j) {
        const SideLine& before = sides[(j + 3) % 4];
        const SideLine& after = sides[j];
        if (!before.valid || !after.valid) {
            continue;
        }
        const std::optional<cv::Point2d> corner = intersectDirectedLines(after, before);
        if (!corner || cv::norm(*corner - p[j]) > maxShift || !sampleMaskedBilinear(gray, mask, corner->x, corner->y)) {
            continue;
        }
        slots[j] = *corner;
        addCorner(detection, finderCornerLandmark(f, j, n), *corner, n, mirrored, result);
    }
    if (!std::all_of(slots.begin(), slots.end(), [](const auto& slot) { return slot.has_value(); })) {
        return;
    }
    // The centre is where the finder's refined diagonals cross.
    const auto unitLine = [](cv::Point2d from, cv::Point2d to) {
        const cv::Point2d d = to - from;
        const double length = std::hypot(d.x, d.y);
        return SideLine{from.x, from.y, d.x / length, d.y / length, true};
    };
    const std::optional<cv::Point2d> centre =
        intersectDirectedLines(unitLine(*slots[0], *slots[2]), unitLine(*slots[1], *slots[3]));
    if (centre && sampleMaskedBilinear(gray, mask, centre->x, centre->y)) {
        addCorner(detection, finderCentreLandmark(f, n), *centre, n, mirrored, result);
    }
}

// The code's fourth corner has no finder: when the bottom-right module is
// dark it is that module's outer corner, refined with OpenCV's corner finder
// and accepted only when light lies outside it on both sides.
void refineBottomRight(const cv::Mat& gray, const GrayImageView* mask, const kestrivan_qr_port::QRDetection& qr,
                       bool mirrored, FiducialDetection& detection, FiducialDetectionResult& result) {
    const cv::Point2f start = qr.outer[2];
    const float x = start.x;
    const float y = start.y;
    if (!(x >= 6.0F && y >= 6.0F && x + 6.0F < static_cast<float>(gray.cols) &&
          y + 6.0F < static_cast<float>(gray.rows))) {
        return;
    }
    if (qr.modules.at<std::uint8_t>(qr.modules.rows - 1, qr.modules.cols - 1) != 0U) {
        return;
    }
    if (mask != nullptr) {
        const int cx = static_cast<int>(x);
        const int cy = static_cast<int>(y);
        for (int row = cy - 6; row <= cy + 6; ++row) {
            for (int column = cx - 6; column <= cx + 6; ++column) {
                if (mask->data()[static_cast<std::size_t>(row) * mask->strideBytes() + static_cast<std::size_t>(column)] !=
                    0U) {
                    return;
                }
            }
        }
    }
    std::vector<cv::Point2f> refined{start};
    cv::cornerSubPix(gray, refined, cv::Size(3, 3), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 40, 0.001));
    const cv::Point2d r(refined.front().x, refined.front().y);
    const auto unit = [](cv::Point2f from, cv::Point2f to) {
        const cv::Point2d d(to.x - from.x, to.y - from.y);
        return d / std::hypot(d.x, d.y);
    };
    const cv::Point2d e1 = 1.5 * unit(qr.outer[2], qr.outer[1]);
    const cv::Point2d e2 = 1.5 * unit(qr.outer[2], qr.outer[3]);
    const cv::Point2d innerAt = r + e1 + e2;
    const cv::Point2d outerA = r - e1 + e2;
    const cv::Point2d outerB = r + e1 - e2;
    const std::optional<double> inner = sampleMaskedBilinear(gray, mask, innerAt.x, innerAt.y);
    const std::optional<double> sideA = sampleMaskedBilinear(gray, mask, outerA.x, outerA.y);
    const std::optional<double> sideB = sampleMaskedBilinear(gray, mask, outerB.x, outerB.y);
    const double shift = std::hypot(r.x - x, r.y - y);
    if (!(shift < 3.0) || !inner || !sideA || !sideB || !(*sideA - *inner > 40.0) || !(*sideB - *inner > 40.0) ||
        !sampleMaskedBilinear(gray, mask, r.x, r.y)) {
        return;
    }
    (void)mirrored;  // index 2 is its own transposition
    FiducialCodeCorner corner;
    corner.semantic_index = 2;
    corner.point = {r.x, r.y};
    corner.canonical_x = 1.0;
    corner.canonical_y = 1.0;
    detection.corners[2] = corner.point;
    detection.code_corners.push_back(corner);
    ++result.qr_refined_corners;
}

std::string fixedSixDecimals(double value) {
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%f", value);
    return buffer.data();
}

}  // namespace

FiducialDetectionResult detectQrFiducials(const GrayImageView& gray, const GrayImageView* ignoredMask) {
    RASSERT(gray.width() > 0 && gray.height() > 0 &&
                gray.width() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                gray.height() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                (!ignoredMask || (ignoredMask->width() == gray.width() && ignoredMask->height() == gray.height())),
            gray.width(), gray.height());
    FiducialDetectionResult result;
    result.backend = kQrBackend;

    // A header over the caller's pixels; nothing here writes through it.
    const cv::Mat image(static_cast<int>(gray.height()), static_cast<int>(gray.width()), CV_8UC1,
                        const_cast<std::uint8_t*>(gray.data()), gray.strideBytes());
    kestrivan_qr_port::QRDetectStats stats;
    const std::vector<kestrivan_qr_port::QRDetection> codes = kestrivan_qr_port::detect(image, &stats);
    result.backend += ";finders=" + std::to_string(stats.finderCount) +
                      ";candidates=" + std::to_string(stats.codeCandidateCount) +
                      ";decoded=" + std::to_string(stats.decodedCount) +
                      ";finder_seconds=" + fixedSixDecimals(stats.finderSeconds) +
                      ";grouping_seconds=" + fixedSixDecimals(stats.groupingSeconds) +
                      ";decoding_seconds=" + fixedSixDecimals(stats.decodingSeconds);

    for (const kestrivan_qr_port::QRDetection& qr : codes) {
        ++result.raw;
        RASSERT(qr.outer.size() == 4 && qr.modules.rows >= 21 && qr.modules.rows <= 177 &&
                    qr.modules.rows == qr.modules.cols,
                qr.outer.size(), qr.modules.rows);
        const int n = qr.modules.rows;
        FiducialDetection detection;
        detection.family = FiducialFamily::Qr;
        detection.id = 0;
        detection.qr_content = qr.text;
        detection.qr_modules.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
        for (int row = 0; row < n; ++row) {
            for (int column = 0; column < n; ++column) {
                detection.qr_modules.push_back(qr.modules.at<std::uint8_t>(row, column) != 0U ? '1' : '0');
            }
        }
        for (std::size_t k = 0; k < 4; ++k) {
            detection.corners[k] = {static_cast<double>(qr.outer[k].x), static_cast<double>(qr.outer[k].y)};
            detection.center.x += 0.25 * static_cast<double>(qr.outer[k].x);
            detection.center.y += 0.25 * static_cast<double>(qr.outer[k].y);
        }
        if (qr.mirrored) {
            // Read after transposition: the first reading's right and bottom
            // sides are the code's bottom and right.
            std::swap(detection.corners[1], detection.corners[3]);
        }
        for (int f = 0; f < 3; ++f) {
            RASSERT(qr.finders[f].size() == 4, qr.finders[f].size());
            refineFinder(image, ignoredMask, qr.finders[f], f, n, qr.mirrored, detection, result);
        }
        refineBottomRight(image, ignoredMask, qr, qr.mirrored, detection, result);

        std::sort(detection.code_corners.begin(), detection.code_corners.end(),
                  [](const FiducialCodeCorner& a, const FiducialCodeCorner& b) {
                      return a.semantic_index < b.semantic_index;
                  });
        RASSERT(detection.code_corners.size() <= 16 &&
                    std::adjacent_find(detection.code_corners.begin(), detection.code_corners.end(),
                                       [](const auto& a, const auto& b) {
                                           return a.semantic_index == b.semantic_index;
                                       }) == detection.code_corners.end(),
                detection.code_corners.size());
        result.qr_rejected_corners += 16U - detection.code_corners.size();
        result.detections.push_back(std::move(detection));
    }
    return result;
}

}  // namespace kestrivan::algorithms::markers
