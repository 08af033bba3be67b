#pragma once

// The one place that calls OpenCV's contrib aruco module. Its API was renamed
// in OpenCV 4.7 (ArucoDetector, DetectorParameters by value); the calls here
// are the 4.5/4.6 forms that Debian 12 ships, so a later port touches only
// this file.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace kestrivan::algorithms::markers::opencv_aruco {

// Square tags of a predefined dictionary in an 8-bit one-channel image:
// default detector parameters except the corner refinement (sub-pixel or
// none), no camera model. Rejected candidates are discarded.
void detectPredefinedMarkers(const cv::Mat& gray, std::int32_t dictionary_id, bool subpixel_corner_refinement,
                             std::vector<std::vector<cv::Point2f>>& corners, std::vector<int>& ids);

// The picture of one marker of a predefined dictionary: side_pixels square,
// 8-bit, black and white, with a one-module black border and no margin.
cv::Mat drawPredefinedMarker(std::int32_t dictionary_id, int marker_id, int side_pixels);

// Number of markers of a predefined dictionary.
int predefinedDictionaryMarkerCount(std::int32_t dictionary_id);

}  // namespace kestrivan::algorithms::markers::opencv_aruco
