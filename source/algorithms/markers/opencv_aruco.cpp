#include "algorithms/markers/opencv_aruco.h"

#include <opencv2/aruco.hpp>

namespace kestrivan::algorithms::markers::opencv_aruco {

void detectPredefinedMarkers(const cv::Mat& gray, std::int32_t dictionary_id, bool subpixel_corner_refinement,
                             std::vector<std::vector<cv::Point2f>>& corners, std::vector<int>& ids) {
    const cv::Ptr<cv::aruco::Dictionary> dictionary = cv::aruco::getPredefinedDictionary(dictionary_id);
    const cv::Ptr<cv::aruco::DetectorParameters> parameters = cv::aruco::DetectorParameters::create();
    parameters->cornerRefinementMethod =
        subpixel_corner_refinement ? cv::aruco::CORNER_REFINE_SUBPIX : cv::aruco::CORNER_REFINE_NONE;
    std::vector<std::vector<cv::Point2f>> rejected;
    cv::aruco::detectMarkers(gray, dictionary, corners, ids, parameters, rejected);
}

cv::Mat drawPredefinedMarker(std::int32_t dictionary_id, int marker_id, int side_pixels) {
    cv::Mat picture;
    cv::aruco::drawMarker(cv::aruco::getPredefinedDictionary(dictionary_id), marker_id, side_pixels, picture, 1);
    return picture;
}

int predefinedDictionaryMarkerCount(std::int32_t dictionary_id) {
    return cv::aruco::getPredefinedDictionary(dictionary_id)->bytesList.rows;
}

}  // namespace kestrivan::algorithms::markers::opencv_aruco
