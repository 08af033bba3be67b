#include "algorithms/markers/third_party/opencv_qr_aruco/qr_port.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>

#include <opencv2/aruco/dictionary.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include <quirc.h>

#include "algorithms/markers/third_party/opencv_qr_aruco/modern_finders.h"

namespace kestrivan_qr_port {
namespace {

constexpr float kRejectedDistance = std::numeric_limits<float>::max();
constexpr int kRejectedScore = std::numeric_limits<int>::max();
// ECI designator of UTF-16BE, which quirc names no constant for.
constexpr std::uint32_t kEciUtf16Be = 25;

void throwOnUnbinarised(const cv::Mat& binary) {
    for (int y = 0; y < binary.rows; ++y) {
        const std::uint8_t* row = binary.ptr<std::uint8_t>(y);
        if (std::find(row, row + binary.cols, kUnbinarisedPixel) != row + binary.cols) {
            throw UnbinarisedPixelRead{};
        }
    }
}

float length(cv::Point2f v) {
    return std::sqrt(v.x * v.x + v.y * v.y);
}

float dot(cv::Point2f a, cv::Point2f b) {
    return a.x * b.x + a.y * b.y;
}

}  // namespace

cv::Ptr<cv::aruco::Dictionary> makeFinderDictionary() {
    cv::Mat bits(5, 5, CV_8UC1, cv::Scalar(1));
    bits(cv::Rect(1, 1, 3, 3)).setTo(0);
    return cv::makePtr<cv::aruco::Dictionary>(cv::aruco::Dictionary::getByteListFromBits(bits), 5, 4);
}

// ---- Finder triples ------------------------------------------------------------

FinderPattern::FinderPattern(const std::vector<cv::Point2f>& cornerSet) : corners(cornerSet) {
    float perimeter = 0.0F;
    float minSine = 1.0F;
    cv::Point2f sum(0.0F, 0.0F);
    for (int k = 1; k <= 4; ++k) {
        const cv::Point2f side = corners[k % 4] - corners[k - 1];
        const float sideLength = length(side);
        perimeter += sideLength;
        minSine = std::min(minSine, std::abs(side.y) / sideLength);
        sum += corners[k - 1];
    }
    moduleSize = perimeter / 28.0F;
    minAngle = std::asin(minSine);
    center = sum * 0.25F;
}

void FinderPattern::assignRole(FinderRole newRole, cv::Point2f target) {
    role = newRole;
    float best = std::numeric_limits<float>::max();
    for (int i = 0; i < 4; ++i) {
        const cv::Point2f d = corners[i] - target;
        const float squared = dot(d, d);
        if (squared < best) {
            best = squared;
            nearestCornerIndex = i;
        }
    }
}

cv::Point2f FinderPattern::directionTo(FinderRole otherRole) const {
    const int k = nearestCornerIndex;
    const cv::Point2f q0 = corners[k % 4];
    const cv::Point2f q1 = corners[(k + 1) % 4];
    const cv::Point2f q2 = corners[(k + 2) % 4];
    const cv::Point2f q3 = corners[(k + 3) % 4];
    const bool alongFirstAxis = (role == FinderRole::Center && otherRole == FinderRole::Right) ||
                                (role == FinderRole::Bottom && otherRole == FinderRole::Center);
    if (alongFirstAxis) {
        return ((q0 - q1) + (q3 - q2)) * 0.5F;
    }
    return ((q0 - q3) + (q1 - q2)) * 0.5F;
}

std::pair<int, cv::Point2f> FinderPattern::outerCorner() const {
    if (role == FinderRole::Unassigned) {
        return {-1, cv::Point2f(0.0F, 0.0F)};
    }
    const int i = (nearestCornerIndex + 2) % 4;
    return {i, corners[i]};
}

bool FinderPattern::isOrientedTowards(const FinderPattern& other, float tolerance) const {
    const cv::Point2f u = directionTo(other.role);
    const cv::Point2f v = other.directionTo(role);
    float cosine = dot(u, v) / (length(u) * length(v));
    if (!(cosine < 0.0F)) {
        return false;
    }
    cosine = std::max(cosine, -1.0F);
    if (!((static_cast<float>(CV_PI) - std::acos(cosine)) / 2.0F < tolerance)) {
        return false;
    }
    const cv::Point2f towardsThis = center - other.center;
    const cv::Point2f towardsOther = other.center - center;
    const float alpha = std::acos(std::clamp(dot(v, towardsThis) / (length(v) * length(towardsThis)), -1.0F, 1.0F));
    const float beta = std::acos(std::clamp(dot(u, towardsOther) / (length(u) * length(towardsOther)), -1.0F, 1.0F));
    return tolerance > std::max(alpha, beta);
}

QRCodeCandidate::QRCodeCandidate(const FinderPattern& centre, const FinderPattern& right, const FinderPattern& bottom,
                                 cv::Point2f codeCenter, float codeDistance)
    : centerPattern(centre),
      rightPattern(right),
      bottomPattern(bottom),
      center(codeCenter),
      distance(codeDistance),
      averageModuleSize((centre.moduleSize + right.moduleSize + bottom.moduleSize) / 3.0F) {}

cv::Point2f intersectLines(cv::Point2f a1, cv::Point2f a2, cv::Point2f b1, cv::Point2f b2) {
    const float d = (a1.x - a2.x) * (b1.y - b2.y) - (a1.y - a2.y) * (b1.x - b2.x);
    if (std::abs(d) < 0.001F) {
        return a2;
    }
    const float t = ((b2.x - a2.x) * (b1.y - b2.y) + (b1.x - b2.x) * (a2.y - b2.y)) / d;
    return a2 + t * (a1 - a2);
}

QRCodeCandidate checkFinderTriple(FinderPattern a, FinderPattern b, FinderPattern c, std::array<int, 3>& indices,
                                  const QRFinderGroupingParams& params) {
    const auto rejected = [&](cv::Point2f centre) {
        QRCodeCandidate candidate(a, b, c, centre, kRejectedDistance);
        return candidate;
    };
    if (std::abs(a.minAngle - b.minAngle) > params.maxAngleDifference ||
        std::abs(a.minAngle - c.minAngle) > params.maxAngleDifference) {
        return rejected({0.0F, 0.0F});
    }
    const auto sizeRatio = [](float x, float y) { return std::max(x, y) / std::min(x, y); };
    if (sizeRatio(a.moduleSize, b.moduleSize) > params.maxSizeRatio ||
        sizeRatio(a.moduleSize, c.moduleSize) > params.maxSizeRatio) {
        return rejected({0.0F, 0.0F});
    }
    const float dAB = length(a.center - b.center);
    const float dAC = length(a.center - c.center);
    const float dBC = length(b.center - c.center);
    std::array<float, 3> sides{dAB, dAC, dBC};
    std::sort(sides.begin(), sides.end());
    const float s0 = sides[0];
    const float s1 = sides[1];
    if (!(s1 / s0 < params.maxSizeRatio)) {
        return rejected({0.0F, 0.0F});
    }
    // The corner pattern lies opposite the longest side.
    if (dAB > dAC && dAB > dBC) {
        std::swap(a, c);
        std::swap(indices[0], indices[2]);
    } else if (dAC > dAB && dAC > dBC) {
        std::swap(a, b);
        std::swap(indices[0], indices[1]);
    }
    const cv::Point2f middle = (b.center + c.center) * 0.5F;
    a.assignRole(FinderRole::Center, middle);

    const float theta = std::acos(dot(a.center - b.center, a.center - c.center) / (s0 * s1));
    if (std::abs(static_cast<float>(CV_PI / 2.0) - theta) > static_cast<float>(CV_PI / 3.0)) {
        return rejected(middle);
    }

    b.assignRole(FinderRole::Right, middle);
    if (a.isOrientedTowards(b, params.maxAngleDifference)) {
        c.assignRole(FinderRole::Bottom, middle);
        if (!a.isOrientedTowards(c, params.maxAngleDifference)) {
            return rejected(middle);
        }
    } else {
        c.assignRole(FinderRole::Right, middle);
        if (!a.isOrientedTowards(c, params.maxAngleDifference)) {
            return rejected(middle);
        }
        std::swap(b, c);
        std::swap(indices[1], indices[2]);
        c.assignRole(FinderRole::Bottom, middle);
        if (!a.isOrientedTowards(c, params.maxAngleDifference)) {
            return rejected(middle);
        }
    }

    const auto nearest = [](const FinderPattern& p) { return p.corners[p.nearestCornerIndex]; };
    const cv::Point2f p1 = intersectLines(a.outerCorner().second, nearest(a), b.outerCorner().second, nearest(b));
    const cv::Point2f p2 = intersectLines(a.outerCorner().second, nearest(a), c.outerCorner().second, nearest(c));
    const float e = length(p1 - p2);
    return QRCodeCandidate(a, b, c, middle, (s1 + s0 + e) * (s1 / s0));
}

LineRuns countLineRuns(float moduleSize, cv::Point2f start, cv::Point2f end, const cv::Mat& level, float maxRunRatio) {
    const cv::Point from(cvRound(start.x), cvRound(start.y));
    const cv::Point to(cvRound(end.x), cvRound(end.y));
    const cv::Rect bounds(0, 0, level.cols, level.rows);
    if (!bounds.contains(from) || !bounds.contains(to)) {
        return {};
    }
    cv::LineIterator line(level, from, to, 8);
    if (line.count < 2) {
        return {1, 1, 0};
    }
    std::uint8_t value = **line;
    cv::Point runStart = line.pos();
    int odd = 1;
    int even = 0;
    int penalty = 0;
    bool oddParity = true;
    ++line;
    for (int i = 1; i < line.count; ++i, ++line) {
        const std::uint8_t w = **line;
        if (w == value) {
            continue;
        }
        value = w;
        const cv::Point q = line.pos();
        const float run = static_cast<float>(cv::norm(q - runStart));
        if (moduleSize > run) {
            if (moduleSize / run > maxRunRatio) {
                ++penalty;
            }
        } else {
            const float ratio = run / moduleSize;
            if (ratio > maxRunRatio) {
                penalty += ratio < 8.0F * maxRunRatio ? 1 : cvRound(ratio);
            }
        }
        runStart = q;
        oddParity = !oddParity;
        (oddParity ? odd : even) += 1;
    }
    return {odd + even, odd, penalty};
}

TimingLines timingLines(const QRCodeCandidate& candidate) {
    const FinderPattern& c = candidate.centerPattern;
    const FinderPattern& r = candidate.rightPattern;
    const FinderPattern& b = candidate.bottomPattern;
    const auto q = [](const FinderPattern& p, int i) { return p.corners[(p.nearestCornerIndex + i) % 4]; };
    // Each endpoint lies half a module off the finder's inner corner along
    // both axes: on the timing row or column right outside the finder.
    TimingLines lines;
    lines.rightStart =
        (13.0F / 14.0F) * q(c, 0) + (1.0F / 14.0F) * q(c, 3) + c.directionTo(FinderRole::Right) / 14.0F;
    lines.rightEnd = (13.0F / 14.0F) * q(r, 0) + (1.0F / 14.0F) * q(r, 1) + r.directionTo(FinderRole::Center) / 14.0F;
    lines.bottomStart =
        (13.0F / 14.0F) * q(c, 0) + (1.0F / 14.0F) * q(c, 1) + c.directionTo(FinderRole::Bottom) / 14.0F;
    lines.bottomEnd = (13.0F / 14.0F) * q(b, 0) + (1.0F / 14.0F) * q(b, 3) + b.directionTo(FinderRole::Center) / 14.0F;
    return lines;
}

int timingPatternScore(const QRCodeCandidate& candidate, const cv::Mat& level, const QRFinderGroupingParams& params) {
    const FinderPattern& c = candidate.centerPattern;
    const FinderPattern& r = candidate.rightPattern;
    const FinderPattern& b = candidate.bottomPattern;
    const float ms = c.moduleSize;
    const auto rejects = [&](const LineRuns& runs) {
        return static_cast<float>(runs.penalty) > params.maxRunPenalty * static_cast<float>(runs.runs) ||
               runs.runs <= 4 ||
               std::abs(static_cast<float>(runs.startColourRuns) / static_cast<float>(runs.runs) - 0.5F) >
                   params.maxColourImbalance;
    };
    const TimingLines lines = timingLines(candidate);
    const cv::Point2f s1 = lines.rightStart;
    const cv::Point2f e1 = lines.rightEnd;
    const LineRuns first = countLineRuns(ms, e1, s1, level, params.maxRunRatio);
    if (rejects(first)) {
        return kRejectedScore;
    }
    const cv::Point2f s2 = lines.bottomStart;
    const cv::Point2f e2 = lines.bottomEnd;
    const LineRuns second = countLineRuns(ms, e2, s2, level, params.maxRunRatio);
    if (rejects(second)) {
        return kRejectedScore;
    }
    const cv::Point2f outerC = c.outerCorner().second;
    const float width = 0.5F * length(outerC - r.outerCorner().second) + 0.5F * length(outerC - b.outerCorner().second);
    const int expected = cvRound(width / candidate.averageModuleSize);
    const int chosen = first.penalty + 14 < second.penalty ? first.runs : second.runs;
    return std::abs(first.runs - 2 * first.startColourRuns) + std::abs(second.runs - 2 * second.startColourRuns) +
           first.penalty + second.penalty + std::abs(expected - chosen);
}

// ---- Decoding ------------------------------------------------------------------

QRDecode::QRDecode(bool enableAlignment) : alignmentEnabled(enableAlignment) {}

void QRDecode::init(const cv::Mat& /*gray*/, const std::vector<cv::Point2f>& corners, const cv::Mat& thresholdedImage) {
    codeCorners = corners;
    thresholded = thresholdedImage;
    version = 0;
    moduleCount = 0;
    warpSide = std::max(251.0F, static_cast<float>(getMinSideLen(corners)) + 1.0F);
    text.clear();
}

float QRDecode::getMinSideLen(const std::vector<cv::Point2f>& points) {
    CV_Assert(points.size() == 4ull);
    double best = std::numeric_limits<double>::max();
    for (int k = 0; k < 4; ++k) {
        const cv::Point2d d = cv::Point2d(points[(k + 1) % 4]) - cv::Point2d(points[k]);
        best = std::min(best, std::sqrt(d.x * d.x + d.y * d.y));
    }
    return static_cast<float>(best);
}

cv::Mat QRDecode::getHomography() const {
    const float s = warpSide;
    const std::vector<cv::Point2f> square{{0.0F, 0.0F}, {s, 0.0F}, {s, s}, {0.0F, s}};
    return cv::findHomography(codeCorners, square, 0);
}

bool QRDecode::applyHomography(const cv::Mat& H) {
    if (H.empty()) {
        return false;
    }
    homography = H;
    const int side = cvRound(warpSide);
    cv::Mat square;
    cv::warpPerspective(thresholded, square, homography, cv::Size(side, side), cv::INTER_NEAREST,
                        cv::BORDER_CONSTANT, cv::Scalar(0));
    if (partialThreshold) {
        throwOnUnbinarised(square);
    }
    warped = square(cv::Rect(1, 1, side - 1, side - 1));
    const int margin = cvRound(0.1 * static_cast<double>(warpSide));
    cv::copyMakeBorder(warped, bordered, margin, margin, margin, margin, cv::BORDER_CONSTANT, cv::Scalar(255));
    return true;
}

bool QRDecode::runDecoding() {
    if (!applyHomography(getHomography())) {
        return false;
    }
    if (!versionDefinition()) {
        return false;
    }
    if (alignmentEnabled) {
        refineWithAlignment();
    }
    if (!samplingForVersion()) {
        return false;
    }
    return decodingProcess();
}

std::uint32_t versionInformationWord(int v) {
    // BCH(18, 6) with generator x^12 + x^11 + x^10 + x^9 + x^8 + x^5 + x^2 + 1.
    constexpr std::uint32_t kGenerator = 0x1F25;
    std::uint32_t remainder = static_cast<std::uint32_t>(v) << 12U;
    for (int bit = 17; bit >= 12; --bit) {
        if ((remainder >> static_cast<unsigned>(bit)) & 1U) {
            remainder ^= kGenerator << static_cast<unsigned>(bit - 12);
        }
    }
    return (static_cast<std::uint32_t>(v) << 12U) | remainder;
}

bool QRDecode::versionDefinition() {
    const int side = cvRound(warpSide);
    const int rows = bordered.rows;
    const int cols = bordered.cols;

    cv::Point black(0, 0);
    {
        cv::LineIterator diagonal(bordered, cv::Point(0, 0), cv::Point(side, side), 8);
        for (int i = 0; i < diagonal.count; ++i, ++diagonal) {
            if (**diagonal == 0) {
                black = diagonal.pos();
                break;
            }
        }
    }
    cv::Mat fillMask(rows + 2, cols + 2, CV_8UC1, cv::Scalar(0));
    cv::floodFill(bordered, fillMask, black, cv::Scalar(255), nullptr, cv::Scalar(0), cv::Scalar(0),
                  4 | cv::FLOODFILL_MASK_ONLY | (255 << 8));
    std::vector<cv::Point> region;
    cv::findNonZero(fillMask(cv::Rect(1, 1, cols - 2, rows - 2)), region);
    std::vector<cv::Point> hull;
    if (!region.empty()) {
        cv::convexHull(region, hull);
    }

    int tx = 0;
    int ty = 0;
    if (!hull.empty()) {
        const cv::Rect box = cv::boundingRect(hull);
        const cv::Point offset(box.width / 14, box.height / 14);
        const cv::Point halfOffset(box.width / 28, box.height / 28);
        const cv::Rect image(0, 0, cols, rows);
        cv::Point t = hull.front();
        cv::Point remote(0, 0);
        for (const cv::Point& p : hull) {
            if (cv::norm(black - p) >= cv::norm(black - t)) {
                // Without a dark pixel on the diagonal the fill covers the
                // light margin and hull points sit on the image border, so
                // t - offset can fall outside: read such a place as light.
                const cv::Point probe = t - offset;
                const bool dark = image.contains(probe) && bordered.at<std::uint8_t>(probe) == 0;
                t = p;
                remote = dark ? p - offset : p - halfOffset;
            }
        }
        if (remote.x >= 0 && remote.y >= 0 && remote.y < rows) {
            std::uint8_t expected = 255;
            for (int x = remote.x; x < cols; ++x) {
                if (bordered.at<std::uint8_t>(remote.y, x) == expected) {
                    ++tx;
                    expected = static_cast<std::uint8_t>(255 - expected);
                }
            }
        }
        if (remote.x >= 0 && remote.y >= 0 && remote.x < cols) {
            std::uint8_t expected = 255;
            for (int y = remote.y; y < rows; ++y) {
                if (bordered.at<std::uint8_t>(y, remote.x) == expected) {
                    ++ty;
                    expected = static_cast<std::uint8_t>(255 - expected);
                }
            }
        }
    }

    const int transitions = std::min(tx, ty);
    const int fromTransitions = std::clamp(cvRound((transitions - 1) / 4.0 - 1.0), 0, 255);
    const double moduleEstimate = estimateModuleCount();
    const double fromFindersExact = (moduleEstimate - 21.0) / 4.0 + 1.0;
    const int fromFinders = cvRound(fromFindersExact);
    const bool findersUsable = fromFinders >= 1 && tx != ty && fromFindersExact <= 6.0 &&
                               std::abs(moduleEstimate - std::round(moduleEstimate)) < 0.2;
    int chosen = findersUsable ? fromFinders : fromTransitions;
    if (fromTransitions > 6 || fromFinders > 6) {
        std::vector<std::pair<double, int>> matches;
        if (fromFinders > 6) {
            matches.push_back(matchVersionInformation(warped, fromFinders, moduleEstimate));
        }
        if (fromTransitions > 6) {
            matches.push_back(matchVersionInformation(warped, fromTransitions, 4.0 * fromTransitions + 17.0));
        }
        std::pair<double, int> best = matches.front();
        for (const auto& match : matches) {
            if (match.first < best.first || (match.first == best.first && match.second < best.second)) {
                best = match;
            }
        }
        if (best.first < 5.0) {
            chosen = best.second;
        }
    }
    version = static_cast<std::uint8_t>(chosen);
    moduleCount = static_cast<std::uint8_t>(4 * version + 17);
    return version >= 1 && version <= 40;
}

double QRDecode::estimateModuleCount() const {
    std::vector<std::vector<cv::Point>> outlines;
    if (!findFinderOutlines(outlines)) {
        return 0.0;
    }
    const std::vector<cv::Point2f>& c = codeCorners;
    std::array<double, 4> pd{0.0, 0.0, 0.0, 0.0};
    for (const std::vector<cv::Point>& outline : outlines) {
        if (outline.size() != 4U) {
            return 0.0;
        }
        float minSide = std::numeric_limits<float>::max();
        float maxSide = 0.0F;
        for (int k = 0; k < 4; ++k) {
            const float sideLength = static_cast<float>(cv::norm(outline[k] - outline[(k + 1) % 4]));
            minSide = std::min(minSide, sideLength);
            maxSide = std::max(maxSide, sideLength);
        }
        if (1.0F - minSide / maxSide > 0.3F) {
            return 0.0;
        }
        float bestSquared = std::numeric_limits<float>::max();
        int vertex = 0;
        int corner = 0;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                const cv::Point2f d = cv::Point2f(outline[i]) - c[j];
                const float squared = d.x * d.x + d.y * d.y;
                if (squared < bestSquared) {
                    bestSquared = squared;
                    vertex = i;
                    corner = j;
                }
            }
        }
        const double codeSide = 0.5 * cv::norm(c[0] - c[1]) + 0.5 * cv::norm(c[0] - c[3]);
        if (std::sqrt(static_cast<double>(bestSquared)) / codeSide > 0.1) {
            return 0.0;
        }
        std::array<cv::Point, 4> u;
        for (int k = 0; k < 4; ++k) {
            u[k] = outline[(vertex + k) % 4];
        }
        const double perimeter = cv::norm(u[1] - u[0]) + cv::norm(u[2] - u[1]) + cv::norm(u[3] - u[2]) +
                                 cv::norm(u[3] - u[0]);
        pd[corner] = (pd[corner] + perimeter) / 4.0;
    }
    const double sX = (pd[0] + pd[1]) / 14.0;
    const double sY = (pd[0] + pd[3]) / 14.0;
    return (cv::norm(c[1] - c[0]) / sX + cv::norm(c[3] - c[0]) / sY) / 2.0;
}

bool QRDecode::findFinderOutlines(std::vector<std::vector<cv::Point>>& outlines) const {
    std::vector<std::vector<cv::Point>> contours;
    if (!findFinderRegions(contours)) {
        return false;
    }
    for (const std::vector<cv::Point>& contour : contours) {
        std::vector<cv::Point> hull;
        cv::convexHull(contour, hull);
        const int n = static_cast<int>(hull.size());
        std::vector<std::pair<int, double>> angles;
        for (int j = 1; j <= n; ++j) {
            const cv::Point a = hull[(j - 1) % n];
            const cv::Point b = hull[j % n];
            const cv::Point c = hull[(j + 1) % n];
            const double lengths = cv::norm(a - b) * cv::norm(c - b);
            // A degenerate hull has no corner there.
            const double cosine = lengths > 0.0 ? static_cast<double>((a - b).dot(c - b)) / lengths : -2.0;
            angles.emplace_back(j, cosine);
        }
        std::stable_sort(angles.begin(), angles.end(),
                         [](const auto& lhs, const auto& rhs) { return lhs.second > rhs.second; });
        std::vector<int> taken;
        for (const auto& [j, cosine] : angles) {
            if (taken.size() == 4U) {
                break;
            }
            const int index = j % n;
            const bool apart = std::all_of(taken.begin(), taken.end(), [&](int other) {
                return cv::norm(hull[index] - hull[other]) >= 3.0;
            });
            if (apart) {
                taken.push_back(index);
            }
        }
        std::sort(taken.begin(), taken.end());
        std::vector<cv::Point> outline;
        for (const int index : taken) {
            outline.push_back(hull[index]);
        }
        outlines.push_back(std::move(outline));
    }
    return outlines.size() == 3U;
}

bool QRDecode::findFinderRegions(std::vector<std::vector<cv::Point>>& contours) const {
    // The part holds every region pixel inside a frame of zeros, so its
    // contours, moved by its offset, are those of the whole mask in the same
    // order.
    const auto [part, offset] = finderMaskPart();
    cv::Mat mask = part.clone();
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE, offset);
    return contours.size() == 3U;
}

cv::Mat QRDecode::buildFinderMask() const {
    const auto [part, offset] = finderMaskPart();
    cv::Mat mask(thresholded.rows - 2, thresholded.cols - 2, CV_8UC1, cv::Scalar(0));
    part.copyTo(mask(cv::Rect(offset, part.size())));
    return mask;
}

std::pair<cv::Mat, cv::Point> QRDecode::finderMaskPart() const {
    const int rows = thresholded.rows;
    const int cols = thresholded.cols;
    const cv::Rect image(0, 0, cols, rows);
    // Each fill is first made in the code's neighbourhood only; a fill that
    // reaches the edge of it may go on beyond and is made on the whole image.
    float minX = std::numeric_limits<float>::max();
    float minY = std::numeric_limits<float>::max();
    float maxX = std::numeric_limits<float>::lowest();
    float maxY = std::numeric_limits<float>::lowest();
    for (const cv::Point2f& p : codeCorners) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    }
    const float margin = 0.1F * std::max(maxX - minX, maxY - minY) + 8.0F;
    cv::Rect area;
    if (std::isfinite(minX - margin) && std::isfinite(minY - margin) && std::isfinite(maxX + margin) &&
        std::isfinite(maxY + margin)) {
        const auto clampTo = [](float v, int size) {
            return static_cast<int>(std::clamp(v, 0.0F, static_cast<float>(size)));
        };
        const cv::Point from(clampTo(std::floor(minX - margin), cols), clampTo(std::floor(minY - margin), rows));
        const cv::Point to(clampTo(std::ceil(maxX + margin) + 1.0F, cols), clampTo(std::ceil(maxY + margin) + 1.0F, rows));
        area = cv::Rect(from, to) & image;
    }
    const auto fillWithin = [&](const cv::Rect& region, cv::Mat& fill) {
        // The fill leaves the image untouched (mask only), so no copy of it.
        cv::Mat source = thresholded(region);
        fill = cv::Mat(region.height + 2, region.width + 2, CV_8UC1, cv::Scalar(0));
        for (const int corner : {0, 1, 3}) {
            const cv::Point seed = nearestDarkPixel(codeCorners[corner]);
            if (!region.contains(seed)) {
                return false;
            }
            cv::Rect filled;
            cv::floodFill(source, fill, seed - region.tl(), cv::Scalar(255), &filled, cv::Scalar(0), cv::Scalar(0),
                          4 | cv::FLOODFILL_MASK_ONLY | (255 << 8));
            filled += region.tl();
            if (partialThreshold) {
                // The fill compared every pixel next to the region it filled.
                const cv::Rect compared =
                    cv::Rect(filled.x - 1, filled.y - 1, filled.width + 2, filled.height + 2) & image;
                throwOnUnbinarised(thresholded(compared));
            }
            const bool cut = (filled.x == region.x && region.x > 0) || (filled.y == region.y && region.y > 0) ||
                             (filled.br().x == region.br().x && region.br().x < cols) ||
                             (filled.br().y == region.br().y && region.br().y < rows);
            if (cut) {
                return false;
            }
        }
        return true;
    };
    cv::Mat fill;
    if (area.empty() || !fillWithin(area, fill)) {
        area = image;
        fillWithin(area, fill);
    }
    // Mask pixel (x + 1, y + 1) stands for image pixel (x, y); the mask
    // covers image columns 0 to cols - 3 and rows 0 to rows - 3.
    const cv::Rect part = area & cv::Rect(0, 0, cols - 2, rows - 2);
    if (part.empty()) {
        // No pixel of the region lies in the mask: an empty one.
        return {cv::Mat(1, 1, CV_8UC1, cv::Scalar(0)), cv::Point(0, 0)};
    }
    return {fill(cv::Rect(part.x - area.x + 1, part.y - area.y + 1, part.width, part.height)), part.tl()};
}

cv::Point QRDecode::nearestDarkPixel(cv::Point2f p) const {
    const int x0 = static_cast<int>(p.x);
    const int y0 = static_cast<int>(p.y);
    cv::Point answer(0, 0);
    for (int x = std::max(x0 - 2, 0); x <= std::min(x0 + 2, thresholded.cols - 1); ++x) {
        for (int y = std::max(y0 - 2, 0); y <= std::min(y0 + 2, thresholded.rows - 1); ++y) {
            const std::uint8_t value = thresholded.at<std::uint8_t>(y, x);
            if (partialThreshold && value == kUnbinarisedPixel) {
                throw UnbinarisedPixelRead{};
            }
            if (value == 0) {
                answer = cv::Point(x, y);
            }
        }
    }
    return answer;
}

std::pair<double, int> QRDecode::matchVersionInformation(const cv::Mat& code, int estimate,
                                                         double moduleEstimate) const {
    const double n = moduleEstimate;
    const double m = static_cast<double>(code.rows) / n;
    const cv::Rect topRight(cvRound((n - 11.0) * m), 0, cvRound(3.0 * m), cvRound(6.0 * m));
    const cv::Rect bottomLeft(0, cvRound((n - 11.0) * m), cvRound(6.0 * m), cvRound(3.0 * m));
    cv::Mat blockA;
    cv::Mat blockB;
    cv::resize(code(topRight), blockA, cv::Size(3, 6), 0, 0, cv::INTER_AREA);
    cv::resize(code(bottomLeft), blockB, cv::Size(6, 3), 0, 0, cv::INTER_AREA);
    cv::threshold(blockA, blockA, 127, 255, cv::THRESH_BINARY);
    cv::threshold(blockB, blockB, 127, 255, cv::THRESH_BINARY);
    cv::Mat b1;
    cv::Mat b2;
    cv::rotate((255 - blockA) / 255, b1, cv::ROTATE_180);
    cv::Mat transposed;
    cv::transpose((255 - blockB) / 255, transposed);
    cv::rotate(transposed, b2, cv::ROTATE_180);

    double best = 19.0;
    int bestVersion = -1;
    for (int v = 7; v <= 40; ++v) {
        const std::uint32_t word = versionInformationWord(v);
        cv::Mat reference(6, 3, CV_8UC1);
        for (int r = 0; r < 6; ++r) {
            for (int c = 0; c < 3; ++c) {
                reference.at<std::uint8_t>(r, c) =
                    static_cast<std::uint8_t>((word >> static_cast<unsigned>(17 - (3 * r + c))) & 1U);
            }
        }
        const double penalty = 0.8 * std::abs(estimate - v);
        const double e1 = cv::norm(reference, b1, cv::NORM_HAMMING) + penalty;
        if (e1 < best) {
            best = e1;
            bestVersion = v;
        }
        const double e2 = cv::norm(reference, b2, cv::NORM_HAMMING) + penalty;
        if (e2 < best) {
            best = e2;
            bestVersion = v;
        }
    }
    return {best, bestVersion};
}

void QRDecode::refineWithAlignment() {
    if (version < 2) {
        return;
    }
    const int v = version;
    const int intervals = v / 7 + 1;
    const int distance = 4 * v + 4;
    int step = cvRound(static_cast<double>(distance) / intervals);
    if (step % 2 != 0) {
        ++step;
    }
    std::vector<int> coordinates{6};
    for (int i = 1; i <= intervals; ++i) {
        coordinates.push_back(6 + distance - step * (intervals - i));
    }
    const int last = coordinates.back();
    const int second = coordinates[1];
    const int secondToLast = coordinates[coordinates.size() - 2];
    std::vector<cv::Point> positions{{last, last}};
    if (v >= 7) {
        positions = {{last, last}, {last, secondToLast}, {secondToLast, last}, {secondToLast, secondToLast},
                     {6, second}, {second, 6}};
    }

    const float s = warpSide;
    std::vector<cv::Point2f> targets{{0.0F, 0.0F}, {s, 0.0F}, {0.0F, s}};
    std::vector<cv::Point2f> objects{codeCorners[0], codeCorners[1], codeCorners[3]};
    const float m = warpSide / static_cast<float>(moduleCount);
    cv::Mat pattern = (cv::Mat_<std::uint8_t>(5, 5) << 0, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 255, 0, 255, 0, 0, 255,
                       255, 255, 0, 0, 0, 0, 0, 0);
    const int templateSide = cvRound(5.0F * m);
    cv::Mat resizedPattern;
    cv::resize(pattern, resizedPattern, cv::Size(templateSide, templateSide), 0, 0, cv::INTER_AREA);
    const cv::Mat inverse = homography.inv();
    for (const cv::Point& position : positions) {
        const float originX = (static_cast<float>(position.x) - 3.9F) * m;
        const float originY = (static_cast<float>(position.y) - 3.9F) * m;
        const int windowSide = cvRound(8.8F * m);
        const cv::Mat window = warped(cv::Rect(cvRound(originX), cvRound(originY), windowSide, windowSide));
        cv::Mat response;
        cv::matchTemplate(window, resizedPattern, response, cv::TM_CCOEFF_NORMED);
        double maxValue = 0.0;
        cv::Point maxLocation;
        cv::minMaxLoc(response, nullptr, &maxValue, nullptr, &maxLocation);
        if (maxValue > 0.65) {
            const float halfWidth = static_cast<float>(resizedPattern.cols) / 2.0F;
            const std::vector<cv::Point2f> centre{{static_cast<float>(maxLocation.x) + originX + halfWidth,
                                                   static_cast<float>(maxLocation.y) + originY + halfWidth}};
            std::vector<cv::Point2f> mapped;
            cv::perspectiveTransform(centre, mapped, inverse);
            const float count = static_cast<float>(moduleCount);
            targets.emplace_back((static_cast<float>(position.x) + 0.5F) / count * s,
                                 (static_cast<float>(position.y) + 0.5F) / count * s);
            objects.push_back(mapped.front());
        }
    }
    if (objects.size() <= 3U) {
        return;
    }
    double threshold = 10.0;
    if (version == 2) {
        threshold = 5.0;
        objects.push_back(codeCorners[2]);
        targets.emplace_back(s, s);
    }
    const cv::Mat refined = cv::findHomography(objects, targets, cv::RANSAC, threshold, cv::noArray(), 2000, 0.995);
    if (refined.empty()) {
        return;
    }
    applyHomography(refined);
    std::vector<cv::Point2f> corner;
    cv::perspectiveTransform(std::vector<cv::Point2f>{{s, s}}, corner, refined.inv());
    codeCorners[2] = corner.front();
}

bool QRDecode::samplingForVersion() {
    const double factor = version <= 2 ? 1.0 : (version == 3 ? 2.0 : 3.0);
    cv::Mat resized;
    cv::resize(warped, resized,
               cv::Size(cvRound(static_cast<double>(warped.cols) * factor),
                        cvRound(static_cast<double>(warped.rows) * factor)),
               0, 0, cv::INTER_AREA);
    const int rows = resized.rows;
    const int cols = resized.cols;
    const int n = moduleCount;
    const int cellRows = cvRound(static_cast<double>(rows) / n);
    const int cellCols = cvRound(static_cast<double>(cols) / n);
    // Spread the remainder of the division evenly over the modules.
    const auto advances = [n](int base, int residue) {
        std::vector<int> out(static_cast<std::size_t>(n), base);
        if (residue != 0) {
            const int k = std::abs(residue);
            const double step = static_cast<double>(n) / k;
            for (int i = 0; i < k; ++i) {
                out[static_cast<std::size_t>(i * step + step / 2.0)] += residue > 0 ? 1 : -1;
            }
        }
        return out;
    };
    const std::vector<int> rowAdvance = advances(cellRows, rows - cellRows * n);
    const std::vector<int> colAdvance = advances(cellCols, cols - cellCols * n);
    const double globalLight = static_cast<double>(cv::countNonZero(resized)) / static_cast<double>(rows * cols);

    moduleGrid = cv::Mat(n, n, CV_8UC1, cv::Scalar(0));
    int y = 0;
    for (int r = 0; r < n; ++r) {
        int x = 0;
        for (int c = 0; c < n; ++c) {
            const int y0 = std::clamp(y, 0, rows);
            const int x0 = std::clamp(x, 0, cols);
            const int y1 = std::clamp(std::min(y + cellRows, rows), y0, rows);
            const int x1 = std::clamp(std::min(x + cellCols, cols), x0, cols);
            const int pixels = (y1 - y0) * (x1 - x0);
            bool light = true;  // an empty cell reads light
            if (pixels > 0) {
                const double q = static_cast<double>(cv::countNonZero(resized(cv::Range(y0, y1), cv::Range(x0, x1)))) /
                                 static_cast<double>(pixels);
                light = !(q < globalLight);
            }
            moduleGrid.at<std::uint8_t>(r, c) = light ? 255 : 0;
            x += colAdvance[static_cast<std::size_t>(c)];
        }
        y += rowAdvance[static_cast<std::size_t>(r)];
    }
    return true;
}

bool QRDecode::isValidUtf8(const std::uint8_t* bytes, std::size_t length) {
    std::size_t i = 0;
    while (i < length) {
        const std::uint8_t lead = bytes[i];
        std::size_t extra = 0;
        if (lead < 0x80U) {
            extra = 0;
        } else if ((lead & 0xE0U) == 0xC0U) {
            extra = 1;
        } else if ((lead & 0xF0U) == 0xE0U) {
            extra = 2;
        } else if ((lead & 0xF8U) == 0xF0U) {
            extra = 3;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if (i + k >= length || (bytes[i + k] & 0xC0U) != 0x80U) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

bool QRDecode::decodingProcess() {
    if (moduleGrid.empty()) {
        return false;
    }
    auto code = std::make_unique<quirc_code>();
    std::memset(code.get(), 0, sizeof(quirc_code));
    const int n = moduleGrid.cols;
    code->size = n;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (moduleGrid.at<std::uint8_t>(y, x) == 0) {
                const int bit = y * n + x;
                code->cell_bitmap[bit >> 3] |= static_cast<std::uint8_t>(1U << static_cast<unsigned>(bit & 7));
            }
        }
    }
    auto data = std::make_unique<quirc_data>();
    quirc_decode_error_t error = quirc_decode(code.get(), data.get());
    if (error == QUIRC_ERROR_DATA_ECC) {
        mirrored = true;
        quirc_flip(code.get());
        error = quirc_decode(code.get(), data.get());
    }
    if (error != QUIRC_SUCCESS) {
        return false;
    }
    CV_LOG_INFO(NULL, "QR: decoded with .version=" << data->version << " .data_type=" << data->data_type
                                                    << " .eci=" << data->eci << " .payload_len=" << data->payload_len);
    dataType = data->data_type;
    eci = data->eci;
    const std::uint8_t* payload = data->payload;
    const auto payloadLength = static_cast<std::size_t>(std::max(data->payload_len, 0));
    const bool ascii = std::all_of(payload, payload + payloadLength, [](std::uint8_t b) { return b < 0x80U; });
    const auto assign = [&] { text.assign(reinterpret_cast<const char*>(payload), payloadLength); };
    switch (data->data_type) {
    case QUIRC_DATA_TYPE_NUMERIC:
        if (!ascii) {
            CV_LOG_INFO(NULL, "QR: DATA_TYPE_NUMERIC payload must be ACSII compatible string");
            return false;
        }
        assign();
        return true;
    case QUIRC_DATA_TYPE_ALPHA:
        if (!ascii) {
            CV_LOG_INFO(NULL, "QR: DATA_TYPE_ALPHA payload must be ASCII compatible string");
            return false;
        }
        assign();
        return true;
    case QUIRC_DATA_TYPE_BYTE:
        if (data->eci == QUIRC_ECI_UTF_8) {
            CV_LOG_INFO(NULL, "QR: payload ECI is UTF-8");
            if (!isValidUtf8(payload, payloadLength)) {
                CV_LOG_INFO(NULL, "QUIRC_DATA_TYPE_BYTE with UTF-8 ECI must be UTF-8 compatible string");
                return false;
            }
            assign();
            return true;
        }
        if (data->eci == kEciUtf16Be) {
            CV_LOG_INFO(NULL, "QR: UTF-16BE ECI is not supported");
            return false;
        }
        if (ascii) {
            CV_LOG_INFO(NULL, "QR: payload is ASCII compatible (special handling for symbols encoding is not needed)");
            assign();
            return true;
        }
        if (isValidUtf8(payload, payloadLength)) {
            CV_LOG_INFO(NULL, "QR: payload QUIRC_DATA_TYPE_BYTE is UTF-8 compatible, return as-is");
            assign();
            return true;
        }
        CV_LOG_INFO(NULL, "QR: assume 1-byte per symbol encoding");
        {
            std::string latin;
            for (std::size_t i = 0; i < payloadLength; ++i) {
                const std::uint8_t b = payload[i];
                if (b < 0x80U) {
                    latin.push_back(static_cast<char>(b));
                } else {
                    latin.push_back(static_cast<char>(0xC0U | (b >> 6U)));
                    latin.push_back(static_cast<char>(0x80U | (b & 0x3FU)));
                }
            }
            text = std::move(latin);
        }
        return true;
    case QUIRC_DATA_TYPE_KANJI:
        eci = 20;
        assign();
        return true;
    default:
        CV_LOG_WARNING(NULL, "QR: unsupported QR data type");
        return false;
    }
}

RegionThreshold::RegionThreshold(const cv::Mat& source, int method, int block, double constant, std::uint8_t fill)
    : source_(source),
      binary_(source.rows, source.cols, CV_8UC1, cv::Scalar(fill)),
      method_(method),
      block_(block),
      constant_(constant),
      tilesX_((source.cols + kTile - 1) / kTile),
      tilesY_((source.rows + kTile - 1) / kTile),
      done_(static_cast<std::size_t>(tilesX_) * static_cast<std::size_t>(tilesY_), 0) {}

void RegionThreshold::ensure(const cv::Rect& area) {
    const cv::Rect clipped = area & cv::Rect(0, 0, source_.cols, source_.rows);
    if (clipped.empty()) {
        return;
    }
    const int tx0 = clipped.x / kTile;
    const int ty0 = clipped.y / kTile;
    const int tx1 = (clipped.x + clipped.width - 1) / kTile;
    const int ty1 = (clipped.y + clipped.height - 1) / kTile;
    int minX = tx1 + 1;
    int minY = ty1 + 1;
    int maxX = -1;
    int maxY = -1;
    for (int ty = ty0; ty <= ty1; ++ty) {
        for (int tx = tx0; tx <= tx1; ++tx) {
            if (done_[index(tx, ty)] == 0) {
                minX = std::min(minX, tx);
                minY = std::min(minY, ty);
                maxX = std::max(maxX, tx);
                maxY = std::max(maxY, ty);
            }
        }
    }
    if (maxX < 0) {
        return;
    }
    // One call for the box of the missing tiles; tiles in it that were
    // already done get the same values again.
    const cv::Rect box = cv::Rect(minX * kTile, minY * kTile, (maxX - minX + 1) * kTile, (maxY - minY + 1) * kTile) &
                         cv::Rect(0, 0, source_.cols, source_.rows);
    binarise(box);
    for (int ty = minY; ty <= maxY; ++ty) {
        for (int tx = minX; tx <= maxX; ++tx) {
            done_[index(tx, ty)] = 1;
        }
    }
}

void RegionThreshold::ensureAll() {
    ensure(cv::Rect(0, 0, source_.cols, source_.rows));
}

std::size_t RegionThreshold::index(int tx, int ty) const {
    return static_cast<std::size_t>(ty) * static_cast<std::size_t>(tilesX_) + static_cast<std::size_t>(tx);
}

void RegionThreshold::binarise(const cv::Rect& area) {
    const int radius = block_ / 2;
    const cv::Rect whole(0, 0, source_.cols, source_.rows);
    const cv::Rect grown =
        cv::Rect(area.x - radius, area.y - radius, area.width + 2 * radius, area.height + 2 * radius) & whole;
    if (grown == whole) {
        cv::adaptiveThreshold(source_, binary_, 255, method_, cv::THRESH_BINARY, block_, constant_);
        return;
    }
    cv::Mat part;
    cv::adaptiveThreshold(source_(grown), part, 255, method_, cv::THRESH_BINARY, block_, constant_);
    part(cv::Rect(area.x - grown.x, area.y - grown.y, area.width, area.height)).copyTo(binary_(area));
}

// ---- Detection -------------------------------------------------------------------

namespace {

// Pins the thread's random generator for one call and gives the caller's
// state back on every way out.
class PinnedRandomState {
public:
    PinnedRandomState() : saved_(cv::theRNG().state) { cv::theRNG().state = kDetectRandomState; }
    ~PinnedRandomState() { cv::theRNG().state = saved_; }
    PinnedRandomState(const PinnedRandomState&) = delete;
    PinnedRandomState& operator=(const PinnedRandomState&) = delete;

private:
    std::uint64_t saved_;
};

double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

void halveGeometry(FinderPattern& pattern) {
    pattern.moduleSize *= 0.5F;
    pattern.center *= 0.5F;
    for (cv::Point2f& corner : pattern.corners) {
        corner *= 0.5F;
    }
}

// The pixels a digital line between the rounded endpoints can visit.
cv::Rect lineBounds(cv::Point2f a, cv::Point2f b) {
    const cv::Point p(cvRound(a.x), cvRound(a.y));
    const cv::Point q(cvRound(b.x), cvRound(b.y));
    return cv::Rect(cv::Point(std::min(p.x, q.x), std::min(p.y, q.y)),
                    cv::Point(std::max(p.x, q.x) + 1, std::max(p.y, q.y) + 1));
}

std::vector<QRCodeCandidate> groupFinderPatterns(std::vector<FinderPattern> patterns, const cv::Mat& gray,
                                                 float largestModule, const QRFinderGroupingParams& params) {
    int depth = 0;
    for (float h = 0.5F * largestModule; h > params.minPyramidModuleSize; h *= 0.5F) {
        ++depth;
    }
    std::vector<cv::Mat> pyramid;
    cv::buildPyramid(gray, pyramid, depth, cv::BORDER_DEFAULT);
    int block = cvRound(12.5F * params.minPyramidModuleSize);
    if (block % 2 == 0) {
        ++block;
    }
    // The timing test reads each level only along the lines it walks, so
    // each level is binarised around those lines when they are walked.
    std::vector<RegionThreshold> binaryPyramid;
    binaryPyramid.reserve(pyramid.size());
    for (const cv::Mat& level : pyramid) {
        binaryPyramid.emplace_back(level, cv::ADAPTIVE_THRESH_GAUSSIAN_C, block, -1.0, kUnbinarisedPixel);
    }

    std::vector<QRCodeCandidate> candidates;
    std::size_t i = 0;
    while (i < patterns.size()) {
        QRCodeCandidate best;
        std::array<int, 3> bestIndices{-1, -1, -1};
        for (std::size_t j = i + 1; j < patterns.size(); ++j) {
            for (std::size_t k = j + 1; k < patterns.size(); ++k) {
                std::array<int, 3> indices{static_cast<int>(i), static_cast<int>(j), static_cast<int>(k)};
                const QRCodeCandidate result = checkFinderTriple(patterns[i], patterns[j], patterns[k], indices, params);
                if (result.distance == kRejectedDistance) {
                    continue;
                }
                QRCodeCandidate scaled = result;
                int level = 0;
                for (float h = 0.5F * scaled.averageModuleSize; h > params.minPyramidModuleSize; h *= 0.5F) {
                    halveGeometry(scaled.centerPattern);
                    halveGeometry(scaled.rightPattern);
                    halveGeometry(scaled.bottomPattern);
                    scaled.center *= 0.5F;
                    scaled.averageModuleSize *= 0.5F;
                    ++level;
                }
                // The mean module size never exceeds the largest, so the
                // level exists; rounding must not turn that into a failure.
                if (level >= static_cast<int>(pyramid.size())) {
                    continue;
                }
                RegionThreshold& binary = binaryPyramid[static_cast<std::size_t>(level)];
                const TimingLines lines = timingLines(scaled);
                binary.ensure(lineBounds(lines.rightEnd, lines.rightStart));
                binary.ensure(lineBounds(lines.bottomEnd, lines.bottomStart));
                const int score = timingPatternScore(scaled, binary.image(), params);
                if (score == kRejectedScore) {
                    continue;
                }
                if (static_cast<float>(best.timingScore) > static_cast<float>(score) * params.timingScoreScale &&
                    best.distance > result.distance) {
                    best = result;
                    best.timingScore = score;
                    bestIndices = {static_cast<int>(i), static_cast<int>(j), static_cast<int>(k)};
                }
            }
        }
        if (best.distance != kRejectedDistance) {
            candidates.push_back(best);
            // Remove the three patterns, the latest first, by swapping them
            // to the end; i is tried again with the pattern moved there.
            std::sort(bestIndices.begin(), bestIndices.end());
            const std::size_t size = patterns.size();
            std::swap(patterns[static_cast<std::size_t>(bestIndices[2])], patterns[size - 1]);
            std::swap(patterns[static_cast<std::size_t>(bestIndices[1])], patterns[size - 2]);
            std::swap(patterns[static_cast<std::size_t>(bestIndices[0])], patterns[size - 3]);
            patterns.resize(size - 3);
        } else {
            ++i;
        }
    }
    return candidates;
}

}  // namespace

namespace {

cv::Point2f cornerAt(const FinderPattern& p, int offset) {
    return p.corners[static_cast<std::size_t>((p.nearestCornerIndex + offset) % 4)];
}

// Top-left, top-right, bottom-right and bottom-left corner of a candidate's
// code; the fourth is where the code's right edge meets its bottom edge.
std::vector<cv::Point2f> candidateCorners(const QRCodeCandidate& candidate) {
    const FinderPattern& r = candidate.rightPattern;
    const FinderPattern& b = candidate.bottomPattern;
    return {cornerAt(candidate.centerPattern, 2), cornerAt(r, 2),
            intersectLines(cornerAt(r, 2), cornerAt(r, 3), cornerAt(b, 2), cornerAt(b, 1)), cornerAt(b, 2)};
}

// decodeCandidate; with partialThreshold, an unbinarised pixel of `binary`
// that the decoder is about to use throws UnbinarisedPixelRead.
std::optional<QRDetection> decodeCandidateWith(const QRCodeCandidate& candidate, const cv::Mat& gray,
                                               const cv::Mat& binary, bool partialThreshold) {
    const FinderPattern& c = candidate.centerPattern;
    const FinderPattern& r = candidate.rightPattern;
    const FinderPattern& b = candidate.bottomPattern;
    const auto at = cornerAt;
    const std::vector<cv::Point2f> corners = candidateCorners(candidate);
    QRDecode decoder(true);
    decoder.partialThreshold = partialThreshold;
    try {
        decoder.init(gray, corners, binary);
        if (!decoder.runDecoding()) {
            return std::nullopt;
        }
    } catch (const cv::Exception&) {
        // An image operation that fails on one candidate (a window that
        // leaves the warped code, say) means this candidate does not decode;
        // it must not cost the other codes of the image.
        return std::nullopt;
    }
    QRDetection detection;
    detection.text = decoder.text;
    detection.outer = decoder.codeCorners;
    // Each finder's list starts at its corner facing the code's top-left.
    const std::array<std::pair<const FinderPattern*, int>, 3> starts{{{&c, 2}, {&r, 1}, {&b, 3}}};
    for (std::size_t f = 0; f < 3; ++f) {
        for (int k = 0; k < 4; ++k) {
            detection.finders[f].push_back(at(*starts[f].first, starts[f].second + k));
        }
    }
    detection.modules = decoder.moduleGrid;
    if (decoder.mirrored) {
        cv::transpose(detection.modules, detection.modules);
    }
    detection.mirrored = decoder.mirrored;
    return detection;
}

// The part of the image a candidate's decoding normally reads: its code with
// a margin. Reads beyond it are caught and redone on the whole image.
cv::Rect decodingArea(const QRCodeCandidate& candidate) {
    const std::vector<cv::Point2f> corners = candidateCorners(candidate);
    const bool finite = std::all_of(corners.begin(), corners.end(),
                                    [](const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); });
    if (!finite) {
        return cv::Rect(0, 0, std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
    }
    float minX = corners.front().x;
    float minY = corners.front().y;
    float maxX = minX;
    float maxY = minY;
    for (const cv::Point2f& p : corners) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    }
    const float margin = 0.1F * std::max(maxX - minX, maxY - minY) + 8.0F;
    // Corners far outside the image (a degenerate intersection) leave the
    // area to the fallback rather than overflow the integer rectangle.
    const auto clampToInt = [](float v) { return static_cast<int>(std::clamp(v, -1e8F, 1e8F)); };
    return cv::Rect(cv::Point(clampToInt(std::floor(minX - margin)), clampToInt(std::floor(minY - margin))),
                    cv::Point(clampToInt(std::ceil(maxX + margin)) + 1, clampToInt(std::ceil(maxY + margin)) + 1));
}

}  // namespace

std::optional<QRDetection> decodeCandidate(const QRCodeCandidate& candidate, const cv::Mat& gray,
                                           const cv::Mat& binary) {
    return decodeCandidateWith(candidate, gray, binary, false);
}

std::vector<QRDetection> detect(const cv::Mat& gray, QRDetectStats* stats) {
    if (stats != nullptr) {
        *stats = QRDetectStats{};
    }
    CV_Assert(gray.type() == CV_8UC1);
    if (gray.cols <= 20 || gray.rows <= 20) {
        return {};
    }
    const PinnedRandomState pinned;
    const auto t0 = std::chrono::steady_clock::now();
    const cv::Ptr<cv::aruco::Dictionary> dictionary = makeFinderDictionary();
    const std::vector<std::vector<cv::Point2f>> cornerSets = detectFinderPatterns(gray, *dictionary);
    const auto t1 = std::chrono::steady_clock::now();

    std::vector<FinderPattern> patterns;
    float largestModule = 0.0F;
    for (const std::vector<cv::Point2f>& corners : cornerSets) {
        patterns.emplace_back(corners);
        largestModule = std::max(largestModule, patterns.back().moduleSize);
    }
    const QRFinderGroupingParams params;
    const std::vector<QRCodeCandidate> candidates = groupFinderPatterns(std::move(patterns), gray, largestModule, params);
    const auto t2 = std::chrono::steady_clock::now();

    std::vector<QRDetection> detections;
    if (!candidates.empty()) {
        // Binarised around each code as it is decoded; a decoding that
        // reaches beyond that has the whole image binarised and starts over
        // from the random state it started with.
        RegionThreshold binary(gray, cv::ADAPTIVE_THRESH_GAUSSIAN_C, 83, 2.0, kUnbinarisedPixel);
        for (const QRCodeCandidate& candidate : candidates) {
            binary.ensure(decodingArea(candidate));
            const std::uint64_t randomState = cv::theRNG().state;
            std::optional<QRDetection> detection;
            try {
                detection = decodeCandidateWith(candidate, gray, binary.image(), true);
            } catch (const UnbinarisedPixelRead&) {
                binary.ensureAll();
                cv::theRNG().state = randomState;
                detection = decodeCandidateWith(candidate, gray, binary.image(), true);
            }
            if (detection) {
                detections.push_back(std::move(*detection));
            }
        }
    }
    const auto t3 = std::chrono::steady_clock::now();
    if (stats != nullptr) {
        stats->finderCount = cornerSets.size();
        stats->codeCandidateCount = candidates.size();
        stats->decodedCount = detections.size();
        stats->finderSeconds = secondsBetween(t0, t1);
        stats->groupingSeconds = secondsBetween(t1, t2);
        stats->decodingSeconds = secondsBetween(t2, t3);
    }
    return detections;
}

}  // namespace kestrivan_qr_port
