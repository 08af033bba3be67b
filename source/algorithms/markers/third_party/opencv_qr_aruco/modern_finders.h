#pragma once

// QR finder patterns found as dark squares on light ground that identify as
// the one marker of a 5x5 dictionary (read as 7x7 cells with the border).
// Included into qr_port.cpp only: it defines, not just declares.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include <opencv2/aruco/dictionary.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

namespace kestrivan_qr_port {
namespace finders {

struct FinderDetectorParams {
    int adaptiveThreshWinSizeMin = 3;
    int adaptiveThreshWinSizeMax = 23;
    int adaptiveThreshWinSizeStep = 10;
    double thresholdConstant = 7.0;
    double minPerimeterRate = 0.02;
    double maxPerimeterRate = 4.0;
    double accuracyRate = 0.03;
    double minCornerDistanceRate = 0.05;
    int minDistanceToBorder = 3;
    float minMarkerDistanceRate = 0.125F;
    float minCloseCandidateDistance = 0.21F;
    int markerBorderBits = 1;
    int cellSize = 4;
    double cellMarginRate = 0.13;
    double maxBorderErrorRate = 0.35;
    double minStdDevOtsu = 5.0;
    double correctionRate = 0.6;
};

struct SquareCandidate {
    std::vector<cv::Point2f> corners;
    std::vector<cv::Point> contour;
    float perimeter = 0.0F;
};

struct SquareCandidateNode {
    SquareCandidate candidate;
    int parent = -1;
    int depth = 0;
    std::vector<SquareCandidate> closeCandidates;
};

// Thresholds into the interior of `framed`, whose one-pixel frame stays 0:
// the contour tracer needs that frame, and writing into it directly spares
// the tracer's own framed copy of every thresholded image.
inline void threshold(const cv::Mat& gray, int windowSize, double constant, cv::Mat& framed) {
    if (windowSize % 2 == 0) {
        ++windowSize;
    }
    cv::Mat interior = framed(cv::Rect(1, 1, gray.cols, gray.rows));
    cv::adaptiveThreshold(gray, interior, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, windowSize, constant);
}

// Lists the contours of the binary image held in the interior of `framed`
// (RETR_LIST, every border point, as CHAIN_APPROX_NONE gives them) and keeps
// the squares among them, in the order cv::findContours lists them: the
// reverse of the order the tracer finds them in. Thresholded noise yields a
// few hundred thousand contours, nearly all far below the length limit; each
// is looked at as the tracer finds it and then dropped from its storage, so
// none is copied out (as the vector form of cv::findContours would do for
// every one) and the storage stays small. The tracer stores each contour as
// its start point and one step code per further point, which the few long
// enough are expanded from: the same points CHAIN_APPROX_NONE stores, for an
// eighth of the memory and without the bounding box it computes for every
// contour. `framed` is overwritten by the tracer's marks.
inline void findMarkerContours(cv::Mat& framed, const FinderDetectorParams& params, CvMemStorage* storage,
                               std::vector<SquareCandidate>& out) {
    const int cols = framed.cols - 2;
    const int rows = framed.rows - 2;
    const unsigned largerSide = static_cast<unsigned>(std::max(cols, rows));
    const auto minPoints = static_cast<unsigned>(params.minPerimeterRate * largerSide);
    const auto maxPoints = static_cast<unsigned>(params.maxPerimeterRate * largerSide);
    cvClearMemStorage(storage);
    CvMat header = cvMat(framed);
    // The offset maps framed coordinates back to those of the gray image.
    CvContourScanner scanner =
        cvStartFindContours(&header, storage, sizeof(CvChain), CV_RETR_LIST, CV_CHAIN_CODE, cvPoint(-1, -1));
    std::vector<SquareCandidate> found;
    std::vector<cv::Point> contour;
    std::vector<cv::Point> polygon;
    for (CvSeq* sequence = cvFindNextContour(scanner); sequence != nullptr; sequence = cvFindNextContour(scanner)) {
        // A chain of n codes walks n points back to its start; an isolated
        // pixel has no step but is one point.
        auto* chain = reinterpret_cast<CvChain*>(sequence);
        const auto n = static_cast<std::size_t>(std::max(chain->total, 1));
        const bool inLimits = n >= minPoints && n <= maxPoints;
        if (inLimits) {
            contour.resize(n);
            if (chain->total == 0) {
                contour[0] = cv::Point(chain->origin.x, chain->origin.y);
            } else {
                CvChainPtReader reader;
                cvStartReadChainPoints(chain, &reader);
                for (cv::Point& point : contour) {
                    const CvPoint p = cvReadChainPoint(&reader);
                    point = cv::Point(p.x, p.y);
                }
            }
        }
        cvSubstituteContour(scanner, nullptr);
        if (!inLimits) {
            continue;
        }
        cv::approxPolyDP(contour, polygon, static_cast<double>(n) * params.accuracyRate, true);
        if (polygon.size() != 4U || !cv::isContourConvex(polygon)) {
            continue;
        }
        double minSideSquared = static_cast<double>(largerSide) * static_cast<double>(largerSide);
        for (int k = 0; k < 4; ++k) {
            const double dx = static_cast<double>(polygon[k].x - polygon[(k + 1) % 4].x);
            const double dy = static_cast<double>(polygon[k].y - polygon[(k + 1) % 4].y);
            minSideSquared = std::min(minSideSquared, dx * dx + dy * dy);
        }
        const double minSide = static_cast<double>(n) * params.minCornerDistanceRate;
        if (minSideSquared < minSide * minSide) {
            continue;
        }
        SquareCandidate candidate;
        for (const cv::Point& vertex : polygon) {
            candidate.corners.emplace_back(static_cast<float>(vertex.x), static_cast<float>(vertex.y));
        }
        candidate.contour = contour;
        found.push_back(std::move(candidate));
    }
    cvEndFindContours(&scanner);
    out.insert(out.end(), std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
}

// Square of the mean distance of corresponding corners, minimised over the
// four cyclic shifts; returned as its root.
inline float meanCornerDistance(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b) {
    float best = std::numeric_limits<float>::max();
    for (int shift = 0; shift < 4; ++shift) {
        float sum = 0.0F;
        for (int c = 0; c < 4; ++c) {
            const cv::Point2f d = a[(c + shift) % 4] - b[c];
            sum += d.x * d.x + d.y * d.y;
        }
        best = std::min(best, sum / 4.0F);
    }
    return std::sqrt(best);
}

inline float sidesSum(const std::vector<cv::Point2f>& corners) {
    float sum = 0.0F;
    for (int k = 0; k < 4; ++k) {
        sum += static_cast<float>(cv::norm(corners[k] - corners[(k + 1) % 4]));
    }
    return sum;
}

// Nested and repeated contours of one square form a group; the largest
// member represents it and the sufficiently different others are kept as
// fallbacks for identification.
inline std::vector<SquareCandidateNode> filterTooCloseCandidates(std::vector<SquareCandidate> candidates, int width,
                                                                 int height, const FinderDetectorParams& params,
                                                                 int markerSize) {
    std::vector<SquareCandidateNode> nodes;
    nodes.reserve(candidates.size());
    for (SquareCandidate& candidate : candidates) {
        candidate.perimeter = sidesSum(candidate.corners);
        SquareCandidateNode node;
        node.candidate = std::move(candidate);
        nodes.push_back(std::move(node));
    }
    std::stable_sort(nodes.begin(), nodes.end(), [](const SquareCandidateNode& a, const SquareCandidateNode& b) {
        return a.candidate.perimeter > b.candidate.perimeter;
    });

    const std::size_t count = nodes.size();
    std::vector<int> groupOf(count, -1);
    std::vector<char> selected(count, 1);
    std::vector<std::vector<int>> groups;
    for (std::size_t e = 0; e < count; ++e) {
        for (std::size_t j = e + 1; j < count; ++j) {
            const float distance = meanCornerDistance(nodes[e].candidate.corners, nodes[j].candidate.corners);
            if (distance < params.minMarkerDistanceRate * nodes[j].candidate.perimeter) {
                selected[e] = 0;
                selected[j] = 0;
                if (groupOf[e] < 0 && groupOf[j] < 0) {
                    groupOf[e] = groupOf[j] = static_cast<int>(groups.size());
                    groups.push_back({static_cast<int>(e), static_cast<int>(j)});
                } else if (groupOf[e] >= 0 && groupOf[j] < 0) {
                    groupOf[j] = groupOf[e];
                    groups[groupOf[e]].push_back(static_cast<int>(j));
                } else if (groupOf[e] < 0 && groupOf[j] >= 0) {
                    groupOf[e] = groupOf[j];
                    groups[groupOf[j]].push_back(static_cast<int>(e));
                }
            }
        }
        if (selected[e] != 0) {
            selected[e] = 0;
            groupOf[e] = static_cast<int>(groups.size());
            groups.push_back({static_cast<int>(e)});
        }
    }

    const float border = static_cast<float>(params.minDistanceToBorder);
    const float maxX = static_cast<float>(width - 1) - border;
    const float maxY = static_cast<float>(height - 1) - border;
    const float cellsPerSide = static_cast<float>(markerSize + 2 * params.markerBorderBits);
    for (std::vector<int>& group : groups) {
        std::sort(group.begin(), group.end());
        SquareCandidateNode& representative = nodes[group.front()];
        const bool nearBorder = std::any_of(
            representative.candidate.corners.begin(), representative.candidate.corners.end(),
            [&](const cv::Point2f& p) { return p.x < border || p.y < border || p.x > maxX || p.y > maxY; });
        if (nearBorder) {
            continue;
        }
        selected[group.front()] = 1;
        const std::vector<cv::Point2f>* reference = &representative.candidate.corners;
        for (std::size_t m = 1; m < group.size(); ++m) {
            const SquareCandidate& member = nodes[group[m]].candidate;
            const float moduleSize = sidesSum(member.corners) / (4.0F * cellsPerSide);
            if (meanCornerDistance(member.corners, *reference) > params.minCloseCandidateDistance * moduleSize) {
                representative.closeCandidates.push_back(member);
                reference = &representative.closeCandidates.back().corners;
            }
        }
    }

    std::vector<SquareCandidateNode> out;
    for (std::size_t i = 0; i < count; ++i) {
        if (selected[i] != 0) {
            out.push_back(std::move(nodes[i]));
        }
    }
    // Parent: the smallest earlier (larger) square that holds all corners.
    for (int i = static_cast<int>(out.size()) - 1; i > 0; --i) {
        for (int j = i - 1; j >= 0; --j) {
            const bool inside = std::all_of(out[i].candidate.corners.begin(), out[i].candidate.corners.end(),
                                            [&](const cv::Point2f& p) {
                                                return cv::pointPolygonTest(out[j].candidate.corners, p, false) >= 0;
                                            });
            if (inside) {
                out[i].parent = j;
                out[j].depth = std::max(out[j].depth, out[i].depth + 1);
                break;
            }
        }
    }
    return out;
}

// Reads the 7x7 cells of one square and identifies its inner 5x5 bits.
inline bool identifyCornerSet(const cv::Mat& gray, const std::vector<cv::Point2f>& corners,
                              const cv::aruco::Dictionary& dictionary, const FinderDetectorParams& params, int& id,
                              int& rotation) {
    const int markerSize = dictionary.markerSize;
    const int cells = markerSize + 2 * params.markerBorderBits;
    const int side = cells * params.cellSize;
    const float last = static_cast<float>(side - 1);
    const std::vector<cv::Point2f> target{{0.0F, 0.0F}, {last, 0.0F}, {last, last}, {0.0F, last}};
    const cv::Mat transform = cv::getPerspectiveTransform(corners, target);
    cv::Mat square;
    cv::warpPerspective(gray, square, transform, cv::Size(side, side), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                        cv::Scalar(0));

    cv::Mat bits(cells, cells, CV_8UC1, cv::Scalar(0));
    const int half = params.cellSize / 2;
    const cv::Mat inner = square(cv::Rect(half, half, side - 2 * half, side - 2 * half));
    cv::Scalar mean;
    cv::Scalar stddev;
    cv::meanStdDev(inner, mean, stddev);
    if (stddev[0] < params.minStdDevOtsu) {
        bits.setTo(mean[0] > 127.0 ? 1 : 0);
    } else {
        cv::threshold(square, square, 125, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
        const int margin = static_cast<int>(params.cellSize * params.cellMarginRate);
        const int block = params.cellSize - 2 * margin;
        for (int y = 0; y < cells; ++y) {
            for (int x = 0; x < cells; ++x) {
                const cv::Mat cell = square(
                    cv::Rect(x * params.cellSize + margin, y * params.cellSize + margin, block, block));
                if (cv::countNonZero(cell) > block * block / 2) {
                    bits.at<std::uint8_t>(y, x) = 1;
                }
            }
        }
    }

    int borderErrors = 0;
    for (int y = 0; y < cells; ++y) {
        borderErrors += bits.at<std::uint8_t>(y, 0) != 0 ? 1 : 0;
        borderErrors += bits.at<std::uint8_t>(y, cells - 1) != 0 ? 1 : 0;
    }
    for (int x = 1; x < cells - 1; ++x) {
        borderErrors += bits.at<std::uint8_t>(0, x) != 0 ? 1 : 0;
        borderErrors += bits.at<std::uint8_t>(cells - 1, x) != 0 ? 1 : 0;
    }
    const int maxBorderErrors = static_cast<int>(markerSize * markerSize * params.maxBorderErrorRate);
    if (borderErrors > maxBorderErrors) {
        return false;
    }
    const cv::Mat onlyBits =
        bits(cv::Rect(params.markerBorderBits, params.markerBorderBits, markerSize, markerSize)).clone();
    return dictionary.identify(onlyBits, id, rotation, params.correctionRate);
}

}  // namespace finders

std::vector<std::vector<cv::Point2f>> detectFinderPatterns(const cv::Mat& gray,
                                                           const cv::aruco::Dictionary& dictionary) {
    using namespace finders;
    const FinderDetectorParams params;
    std::vector<SquareCandidate> candidates;
    cv::Mat framed(gray.rows + 2, gray.cols + 2, CV_8UC1, cv::Scalar(0));
    const std::unique_ptr<CvMemStorage, void (*)(CvMemStorage*)> storage(
        cvCreateMemStorage(0), [](CvMemStorage* s) { cvReleaseMemStorage(&s); });
    for (int window = params.adaptiveThreshWinSizeMin; window <= params.adaptiveThreshWinSizeMax;
         window += params.adaptiveThreshWinSizeStep) {
        threshold(gray, window, params.thresholdConstant, framed);
        findMarkerContours(framed, params, storage.get(), candidates);
    }
    for (SquareCandidate& candidate : candidates) {
        const std::vector<cv::Point2f>& c = candidate.corners;
        const double cross = static_cast<double>(c[1].x - c[0].x) * static_cast<double>(c[2].y - c[0].y) -
                             static_cast<double>(c[1].y - c[0].y) * static_cast<double>(c[2].x - c[0].x);
        if (cross < 0.0) {
            std::swap(candidate.corners[1], candidate.corners[3]);
        }
    }
    std::vector<SquareCandidateNode> nodes =
        filterTooCloseCandidates(std::move(candidates), gray.cols, gray.rows, params, dictionary.markerSize);

    const std::size_t count = nodes.size();
    std::vector<std::vector<int>> levels;
    for (std::size_t i = 0; i < count; ++i) {
        const auto depth = static_cast<std::size_t>(nodes[i].depth);
        if (levels.size() <= depth) {
            levels.resize(depth + 1);
        }
        levels[depth].push_back(static_cast<int>(i));
    }
    std::vector<int> ids(count, -1);
    std::vector<int> rotations(count, 0);
    std::vector<char> valid(count, 0);
    std::vector<char> visited(count, 0);
    // Inner squares first; a valid square's enclosing squares are counted as
    // done, which can end the walk before the outer levels.
    std::size_t counter = 0;
    for (std::size_t level = 0; counter < count && level < levels.size(); ++level) {
        for (const int v : levels[level]) {
            visited[v] = 1;
            if (identifyCornerSet(gray, nodes[v].candidate.corners, dictionary, params, ids[v], rotations[v])) {
                valid[v] = 1;
                continue;
            }
            for (const SquareCandidate& fallback : nodes[v].closeCandidates) {
                if (identifyCornerSet(gray, fallback.corners, dictionary, params, ids[v], rotations[v])) {
                    valid[v] = 1;
                    nodes[v].candidate.corners = fallback.corners;
                    nodes[v].candidate.contour = fallback.contour;
                    break;
                }
            }
        }
        for (const int v : levels[level]) {
            if (valid[v] != 0) {
                for (int p = nodes[v].parent; p >= 0; p = nodes[p].parent) {
                    if (visited[p] == 0) {
                        visited[p] = 1;
                        ++counter;
                    }
                }
            }
            ++counter;
        }
    }

    std::vector<std::vector<cv::Point2f>> result;
    for (std::size_t i = 0; i < count; ++i) {
        if (valid[i] == 0) {
            continue;
        }
        const std::vector<cv::Point2f>& c = nodes[i].candidate.corners;
        const int start = (4 - rotations[i]) % 4;
        result.push_back({c[start], c[(start + 1) % 4], c[(start + 2) % 4], c[(start + 3) % 4]});
    }
    return result;
}

}  // namespace kestrivan_qr_port
