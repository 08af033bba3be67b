#include "algorithms/markers/qr_fiducial_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "algorithms/markers/third_party/opencv_qr_aruco/qr_port.h"
#include "base/rassert/rassert.h"
#include "qr_test_images.h"

namespace kestrivan::algorithms::markers {
namespace {

using base::rassert::RuntimeAssertError;
using testing::makeQrScene;
using testing::QrScene;
using testing::QrSceneOptions;

GrayImageView viewOf(const cv::Mat& image) {
    return GrayImageView(image.data, static_cast<std::size_t>(image.cols), static_cast<std::size_t>(image.rows),
                         image.step);
}

double distance(const FiducialImagePoint& a, const cv::Point2d& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// Module-grid position of a semantic corner from its canonical coordinates.
cv::Point2d expectedPoint(const QrScene& scene, const FiducialCodeCorner& corner) {
    const double n = scene.moduleCount;
    return scene.imagePoint((corner.canonical_x + 1.0) * n / 2.0, (corner.canonical_y + 1.0) * n / 2.0);
}

std::string modulesText(const cv::Mat& modules) {
    std::string text;
    for (int row = 0; row < modules.rows; ++row) {
        for (int column = 0; column < modules.cols; ++column) {
            text.push_back(modules.at<std::uint8_t>(row, column) != 0U ? '1' : '0');
        }
    }
    return text;
}

struct SceneCase {
    const char* name;
    QrSceneOptions options;
};

std::vector<SceneCase> sceneCases() {
    std::vector<SceneCase> cases;
    cases.push_back({"plain", {}});
    QrSceneOptions rotated;
    rotated.rotationDegrees = 33.0;
    cases.push_back({"rotated", rotated});
    QrSceneOptions keystone;
    keystone.perspective = 0.12;
    keystone.rotationDegrees = -12.0;
    cases.push_back({"perspective", keystone});
    QrSceneOptions noisy;
    noisy.noiseSigma = 10.0;
    noisy.rotationDegrees = 71.0;
    cases.push_back({"noisy", noisy});
    QrSceneOptions mirrored;
    mirrored.mirrored = true;
    mirrored.rotationDegrees = 20.0;
    cases.push_back({"mirrored", mirrored});
    return cases;
}

TEST(QrFiducialDetectorTest, CodesGiveContentModulesAndSixteenCornersWithinAPixel) {
    for (const SceneCase& c : sceneCases()) {
        SCOPED_TRACE(c.name);
        const QrScene scene = makeQrScene(c.options);
        const FiducialDetectionResult result = detectQrFiducials(viewOf(scene.image), nullptr);
        ASSERT_EQ(result.detections.size(), 1U);
        EXPECT_EQ(result.raw, 1U);
        const FiducialDetection& qr = result.detections[0];
        EXPECT_EQ(qr.family, FiducialFamily::Qr);
        EXPECT_EQ(qr.id, 0U);
        EXPECT_EQ(qr.qr_content, scene.text);
        EXPECT_EQ(qr.qr_modules, modulesText(scene.modules));

        const double n = scene.moduleCount;
        const std::vector<cv::Point2d> corners{scene.imagePoint(0, 0), scene.imagePoint(n, 0), scene.imagePoint(n, n),
                                               scene.imagePoint(0, n)};
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_LT(distance(qr.corners[k], corners[k]), 1.0) << "corner " << k;
        }
        // The encoder's bottom-right module is dark, so all 16 landmarks.
        ASSERT_EQ(qr.code_corners.size(), 16U);
        EXPECT_EQ(result.qr_refined_corners, 16U);
        EXPECT_EQ(result.qr_rejected_corners, 0U);
        for (std::size_t i = 0; i < qr.code_corners.size(); ++i) {
            const FiducialCodeCorner& corner = qr.code_corners[i];
            EXPECT_EQ(corner.semantic_index, i);
            EXPECT_LT(distance(corner.point, expectedPoint(scene, corner)), 1.0) << "landmark " << i;
        }
        // Canonical frame: code corners at (+-1, +-1), finder 0's centre at 3.5 modules.
        EXPECT_DOUBLE_EQ(qr.code_corners[1].canonical_x, 1.0);
        EXPECT_DOUBLE_EQ(qr.code_corners[1].canonical_y, -1.0);
        EXPECT_DOUBLE_EQ(qr.code_corners[3].canonical_x, -1.0);
        EXPECT_DOUBLE_EQ(qr.code_corners[3].canonical_y, 1.0);
        EXPECT_DOUBLE_EQ(qr.code_corners[13].canonical_x, 7.0 / n - 1.0);
    }
}

TEST(QrFiducialDetectorTest, BackendCarriesTheDetectorStatistics) {
    const QrScene scene = makeQrScene({});
    const FiducialDetectionResult result = detectQrFiducials(viewOf(scene.image), nullptr);
    const std::regex pattern(
        "opencv_4\\.13_qr_aruco_source_port;seed=2391;edge_gradient_tls;per_landmark_mask;finders=[0-9]+;"
        "candidates=1;decoded=1;finder_seconds=[0-9]+\\.[0-9]{6};grouping_seconds=[0-9]+\\.[0-9]{6};"
        "decoding_seconds=[0-9]+\\.[0-9]{6}");
    EXPECT_TRUE(std::regex_match(result.backend, pattern)) << result.backend;

    const cv::Mat small(20, 300, CV_8UC1, cv::Scalar(200));
    const FiducialDetectionResult none = detectQrFiducials(viewOf(small), nullptr);
    EXPECT_TRUE(none.detections.empty());
    EXPECT_EQ(none.backend,
              "opencv_4.13_qr_aruco_source_port;seed=2391;edge_gradient_tls;per_landmark_mask;finders=0;candidates=0;"
              "decoded=0;finder_seconds=0.000000;grouping_seconds=0.000000;decoding_seconds=0.000000");
}

TEST(QrFiducialDetectorTest, MaskRemovesOnlyTheLandmarksItTouches) {
    const QrScene scene = makeQrScene({});
    cv::Mat mask(scene.image.size(), CV_8UC1, cv::Scalar(0));
    // A small patch on finder 1's top-right outer corner (landmark 1): it
    // takes that corner, and with it finder 1's centre (landmark 14).
    const cv::Point2d corner = scene.imagePoint(scene.moduleCount, 0);
    cv::circle(mask, cv::Point(cvRound(corner.x), cvRound(corner.y)), 2, cv::Scalar(255), cv::FILLED);
    const GrayImageView maskView = viewOf(mask);
    const FiducialDetectionResult result = detectQrFiducials(viewOf(scene.image), &maskView);
    ASSERT_EQ(result.detections.size(), 1U);
    const FiducialDetection& qr = result.detections[0];
    EXPECT_EQ(qr.qr_content, scene.text);
    std::vector<int> indices;
    for (const FiducialCodeCorner& c : qr.code_corners) {
        indices.push_back(c.semantic_index);
    }
    EXPECT_EQ(std::count(indices.begin(), indices.end(), 1), 0);
    EXPECT_EQ(std::count(indices.begin(), indices.end(), 14), 0);
    EXPECT_EQ(std::count(indices.begin(), indices.end(), 0), 1);
    EXPECT_EQ(std::count(indices.begin(), indices.end(), 2), 1);
    EXPECT_EQ(result.qr_rejected_corners, 16U - qr.code_corners.size());
    EXPECT_GE(qr.code_corners.size(), 12U);
}

TEST(QrFiducialDetectorTest, BottomRightCornerNeedsRoomToTheImageBorder) {
    QrSceneOptions options;
    const QrScene scene = makeQrScene(options);
    // Crop so that the code's bottom-right corner is 4 pixels from the edges.
    const cv::Point2d br = scene.imagePoint(scene.moduleCount, scene.moduleCount);
    const cv::Mat cropped = scene.image(cv::Rect(0, 0, cvRound(br.x) + 4, cvRound(br.y) + 4)).clone();
    const FiducialDetectionResult result = detectQrFiducials(viewOf(cropped), nullptr);
    ASSERT_EQ(result.detections.size(), 1U);
    for (const FiducialCodeCorner& c : result.detections[0].code_corners) {
        EXPECT_NE(c.semantic_index, 2U);
    }
}

TEST(QrFiducialDetectorTest, LightBottomRightModuleLeavesThePortsFourthCorner) {
    QrSceneOptions options;
    options.text = "LIGHT-0";  // its bottom-right module is light
    const QrScene scene = makeQrScene(options);
    ASSERT_NE(scene.modules.at<std::uint8_t>(scene.moduleCount - 1, scene.moduleCount - 1), 0U);
    const FiducialDetectionResult result = detectQrFiducials(viewOf(scene.image), nullptr);
    ASSERT_EQ(result.detections.size(), 1U);
    const FiducialDetection& qr = result.detections[0];
    EXPECT_EQ(qr.qr_content, "LIGHT-0");
    EXPECT_EQ(qr.code_corners.size(), 15U);
    for (const FiducialCodeCorner& c : qr.code_corners) {
        EXPECT_NE(c.semantic_index, 2U);
    }
    EXPECT_EQ(result.qr_rejected_corners, 1U);
    const std::vector<kestrivan_qr_port::QRDetection> port = kestrivan_qr_port::detect(scene.image, nullptr);
    ASSERT_EQ(port.size(), 1U);
    EXPECT_EQ(qr.corners[2].x, static_cast<double>(port[0].outer[2].x));
    EXPECT_EQ(qr.corners[2].y, static_cast<double>(port[0].outer[2].y));
}

TEST(QrFiducialDetectorTest, BrokenInputsRaiseRuntimeChecks) {
    const cv::Mat image(100, 100, CV_8UC1, cv::Scalar(200));
    const cv::Mat otherSize(99, 100, CV_8UC1, cv::Scalar(0));
    const GrayImageView maskView = viewOf(otherSize);
    EXPECT_THROW(detectQrFiducials(viewOf(image), &maskView), RuntimeAssertError);
    EXPECT_THROW(detectQrFiducials(GrayImageView(nullptr, 0, 0, 0), nullptr), RuntimeAssertError);
}

TEST(QrFiducialDetectorTest, DetectFiducialsRunsTheQrBranch) {
    const QrScene scene = makeQrScene({});
    FiducialDetectionOptions options;
    options.families = {FiducialFamily::Qr};
    const FiducialDetectionResult result = detectFiducials(viewOf(scene.image), nullptr, options);
    ASSERT_EQ(result.detections.size(), 1U);
    EXPECT_EQ(result.detections[0].qr_content, scene.text);
    EXPECT_EQ(result.raw, 1U);
    EXPECT_EQ(result.qr_refined_corners, 16U);
    EXPECT_EQ(result.backend.rfind("opencv-aruco+marker-detection;opencv_4.13_qr_aruco_source_port;", 0), 0U)
        << result.backend;
}

}  // namespace
}  // namespace kestrivan::algorithms::markers
