#pragma once

// Detection of coded circular targets in one 8-bit gray image: a filled
// central dot on a contrasting surround with a concentric code ring of 12,
// 14, 16 or 20 cells, read at 2.875 times the dot's semi-axes. Edge
// components of the smoothed image are fitted with ellipses, tested for
// size, shape and contrast, refined along rays from the centre, read, and
// confirmed by strict re-readings and by the bright ring and dark core
// around and inside the dot.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "algorithms/markers/marker_detection/ellipse.h"

namespace marker_detection {

// The defaults are the values fiducial detection uses, except maxRadius
// and codeBits, which it sets per image and family.
struct EllipseDetectionOptions {
    std::int32_t fitMethod = 0;  // 0 cv::fitEllipse, 1 cv::fitEllipseAMS, 2 cv::fitEllipseDirect
    std::uint32_t minRadius = 8;     // pixels; candidate size and both axes
    std::uint32_t maxRadius = 1000;  // pixels; candidate size
    std::int32_t samplesPerBit = 5;
    double codeRadius = 2.875;  // relative radius of the code ring; also scales the duplicate distance
    std::int32_t codeBits = 12;
    bool useCodeTables = true;  // fixed code tables and confirmation of every read code
    std::int32_t minContrast = 30;
    bool keepUncoded = false;  // also return ellipses whose code cannot be read
    double uncodedSuppressScale = 1.0;
    bool decodeCodes = true;
    bool robustRefit = true;
    std::int32_t medianKernel = 5;  // applied when > 2, made odd
    std::int32_t boxKernel = -1;    // applied when > 2, made odd; replaces the median result
    double maxAxisRatio = 3.0;
    std::int32_t cannyLow = 40;
    std::int32_t cannyHigh = 100;
    std::int32_t refineRays = 50;
    std::int32_t refineIterations = 2;
    double edgeContrastFraction = 0.6;
    double maxInnerSpread = 15.0;
    double maxOuterSpread = 100.0;
};

struct DetectionDiagnostics {
    cv::Mat normalized;  // the image the edges were found in
    cv::Mat edges;
    std::vector<std::vector<cv::Point>> candidates;
};

// Appends the confirmed targets to ellipses; records already there stay in
// front and suppress new ellipses of their id near them. An empty image or
// one that is not 8-bit one-channel is reported on the standard error
// stream and leaves ellipses untouched.
void detectEllipses(const cv::Mat& image, std::vector<Ellipse>& ellipses, DetectionDiagnostics* diagnostics,
                    EllipseDetectionOptions options);

// The inner steps, named for their tests.

// 8-connected components of the edge image, pixels in row-major order;
// entry 0 (the background) stays empty. May make the kernel sizes odd.
std::vector<std::vector<cv::Point>> extractEdgeComponents(const cv::Mat& image, EllipseDetectionOptions& options,
                                                          DetectionDiagnostics* diagnostics);

// Fits the points and sets x, y, a (half the box height), b and angle only.
void fitEllipseRecord(const std::vector<cv::Point>& points, std::int32_t fit_method, Ellipse& ellipse);
void fitEllipseRecord(const std::vector<cv::Point2f>& points, std::int32_t fit_method, Ellipse& ellipse);

struct RingContrast {
    double innerLevel = 0.0;
    double innerSpread = -1.0;
    double outerLevel = 0.0;
    double outerSpread = -1.0;
};
// Medians and spreads of the dot (relative radii 0.5, 0.75) and of its
// surround (1.0, 1.25) on 12 rays; levels 0 and spreads -1 when either side
// has fewer than 12 samples in the image.
RingContrast measureRingContrast(const cv::Mat& image, const Ellipse& ellipse);

// count samples at relative radii t0 + i (t1 - t0) / count on the ray of
// parametric angle phi; samples outside the image are skipped.
std::vector<float> sampleRay(const cv::Mat& image, const Ellipse& ellipse, double phi, double t0, double t1,
                             int count);

bool refineEllipseByRays(const cv::Mat& image, Ellipse& ellipse, double inner_level, double outer_level,
                         const EllipseDetectionOptions& options);

struct StepEdge {
    double position = 0.0;  // in samples, sample i at i
    double firstLevel = 0.0;
    double secondLevel = 0.0;
};
// Moment-preserving (Tabatabai-Mitchell) step edge of a sample run.
StepEdge momentStepEdge(const std::vector<std::int32_t>& samples);
StepEdge momentStepEdge(const std::vector<float>& samples);
StepEdge momentStepEdge(const std::vector<double>& samples);

// Re-fits to the points whose normalised radius lies near its density mode;
// always succeeds, leaving the ellipse as it was when too few points agree.
bool robustRefit(const std::vector<cv::Point2f>& points, std::int32_t fit_method, Ellipse& ellipse,
                 int iterations, double threshold);

double medianOf(const std::vector<double>& values);  // 0 for two values or fewer
double populationStdDev(const std::vector<double>& values);
double kernelDensityMode(const std::vector<double>& values);

}  // namespace marker_detection
