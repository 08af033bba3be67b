#pragma once

// One detected coded circular target: the ellipse fitted to its central dot,
// its id and where its code starts, and the point convention every reader
// of the ring shares.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace marker_detection {

// Filled only when the caller passes a diagnostics sink.
struct EllipseDebug {
    std::vector<cv::Point> candidatePixels;
    std::vector<cv::Point2f> edgePoints;  // of the last ray refinement pass
    std::vector<cv::Point2f> inliers;     // of the last robust refit iteration
    double innerLevel = 0.0;
    double innerSpread = 0.0;
    double outerLevel = 0.0;
    double outerSpread = 0.0;
};

struct Ellipse {
    double x = 0.0;  // centre, pixel centres at integer coordinates
    double y = 0.0;
    double a = 0.0;      // larger semi-axis: half the fitted box height
    double b = 0.0;      // smaller semi-axis: half the fitted box width
    double angle = 0.0;  // radians; direction of the b axis, the a axis points along angle - pi/2
    double residualScale = -1.0;  // of the last robust refit, -1 when none ran
    std::int32_t id = -1;         // from 1 once a code was read
    double codeAngle = std::numeric_limits<double>::quiet_NaN();  // where cell 0 of the canonical code begins
    std::shared_ptr<EllipseDebug> debug;  // shared by copies
};

// The point of parametric angle phi at relative radius t:
// (x, y) + t * R(angle - pi/2) * (a cos phi, b sin phi). phi = 0 lies on the
// a axis, phi = pi/2 on the b axis, t = 1 on the ellipse.
inline cv::Point2d ellipsePointAt(const Ellipse& ellipse, double phi, double t) {
    const double theta = ellipse.angle - M_PI / 2.0;
    const double u = ellipse.a * std::cos(phi);
    const double v = ellipse.b * std::sin(phi);
    return {ellipse.x + t * (u * std::cos(theta) - v * std::sin(theta)),
            ellipse.y + t * (u * std::sin(theta) + v * std::cos(theta))};
}

}  // namespace marker_detection
