#pragma once

// Circular coded targets as fiducial detections: the centre of the dot, four
// cardinal points on the code ring's outer rim and, where neighbouring code
// cells differ, the points where their boundary crosses the ring's inner and
// outer edge. Those code corners have known positions on the printed target,
// so structure from motion gets more than one identified point per target.

#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "algorithms/markers/fiducial_detector.h"
#include "algorithms/markers/marker_detection/ellipse.h"

namespace kestrivan::algorithms::markers {

// Runs the coded target detector for one circular family (cell_count 12,
// 14, 16 or 20) and builds one detection per target, before the
// ignored-region test. raw grows by the number of targets found.
std::vector<FiducialDetection> detectCircularTargets(const cv::Mat& gray, FiducialFamily family,
                                                     std::uint32_t cell_count, std::uint64_t& raw);

// The code corners of one target, semantic index 2j (inner edge) and 2j + 1
// (outer edge) for each boundary j between differing cells, canonical
// coordinates in units of the dot's semi-axes with boundary 0 on the x axis.
// All or nothing: empty when any measurement is unclear, and for code words
// that repeat under rotation, whose cell 0 cannot be told apart.
std::vector<FiducialCodeCorner> circularCodeCorners(const marker_detection::Ellipse& ellipse, const cv::Mat& gray,
                                                    std::uint32_t cell_count);

// (x, y) + t R(angle - pi/2) (a cos phi, b sin phi).
FiducialImagePoint ellipsePoint(const marker_detection::Ellipse& ellipse, double phi, double t);

// Middle value, or the mean of the two middle values; may reorder values.
// Raises on an empty list.
double median(std::vector<double>& values);

// The crossing of the level 127.5 nearest to target, linearly interpolated
// between neighbouring samples; the first of equally near crossings.
std::optional<double> nearestThresholdCrossing(const std::vector<double>& coordinates,
                                               const std::vector<double>& values, double target);

// Linear interpolation (and extrapolation beyond the ends) of a 193-sample
// angular profile taken at offsets -0.48 s .. 0.48 s.
double interpolateProfile(double cell_angle, const std::vector<double>& profile, double offset);

}  // namespace kestrivan::algorithms::markers
