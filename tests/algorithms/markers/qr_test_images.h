#pragma once

// Synthetic QR photographs for the QR detector tests: a code from OpenCV's
// encoder, scaled to whole-pixel modules, optionally mirrored, placed on a
// light canvas and mapped by a homography, with optional noise. The true
// image position of every module-grid point is known.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

namespace kestrivan::algorithms::markers::testing {

struct QrScene {
    std::string text;
    int moduleCount = 0;      // N
    int modulePixels = 8;     // before the homography
    cv::Point2d origin;       // code's top-left outer corner before the homography
    bool mirrored = false;    // drawn left-right flipped
    cv::Mat homography = cv::Mat::eye(3, 3, CV_64F);
    cv::Mat image;            // CV_8UC1
    cv::Mat modules;          // N x N, 0 dark, 255 light, true orientation

    // Image position of module-grid point (x, y) of the code in its true
    // orientation (0..N both ways).
    cv::Point2d imagePoint(double x, double y) const {
        const double drawnX = mirrored ? moduleCount - x : x;
        const cv::Point2d flat(origin.x + drawnX * modulePixels, origin.y + y * modulePixels);
        const cv::Mat h = homography;
        const double w = h.at<double>(2, 0) * flat.x + h.at<double>(2, 1) * flat.y + h.at<double>(2, 2);
        return {(h.at<double>(0, 0) * flat.x + h.at<double>(0, 1) * flat.y + h.at<double>(0, 2)) / w,
                (h.at<double>(1, 0) * flat.x + h.at<double>(1, 1) * flat.y + h.at<double>(1, 2)) / w};
    }
};

struct QrSceneOptions {
    std::string text = "KESTRIVAN-QR-0001";
    int modulePixels = 8;
    int canvasWidth = 480;
    int canvasHeight = 480;
    bool mirrored = false;
    double rotationDegrees = 0.0;  // about the canvas centre
    double perspective = 0.0;      // keystone strength, 0 for none
    double noiseSigma = 0.0;
    int version = 0;  // 0: the encoder's choice
};

inline QrScene makeQrScene(const QrSceneOptions& options) {
    QrScene scene;
    scene.text = options.text;
    scene.mirrored = options.mirrored;
    scene.modulePixels = options.modulePixels;
    cv::QRCodeEncoder::Params params;
    if (options.version > 0) {
        params.version = options.version;
    }
    cv::Mat encoded;
    cv::QRCodeEncoder::create(params)->encode(options.text, encoded);
    // The encoder draws one pixel per module inside a light border.
    int first = encoded.cols;
    int last = -1;
    for (int x = 0; x < encoded.cols; ++x) {
        if (cv::countNonZero(encoded.col(x) == 0) > 0) {
            first = std::min(first, x);
            last = std::max(last, x);
        }
    }
    scene.moduleCount = last - first + 1;
    const cv::Rect grid(first, first, scene.moduleCount, scene.moduleCount);
    scene.modules = encoded(grid).clone();
    cv::Mat drawn = scene.modules.clone();
    if (options.mirrored) {
        cv::flip(drawn, drawn, 1);
    }
    cv::Mat scaled;
    cv::resize(drawn, scaled, cv::Size(), options.modulePixels, options.modulePixels, cv::INTER_NEAREST);
    cv::Mat flat(options.canvasHeight, options.canvasWidth, CV_8UC1, cv::Scalar(235));
    const int x0 = (options.canvasWidth - scaled.cols) / 2;
    const int y0 = (options.canvasHeight - scaled.rows) / 2;
    cv::Mat gray;
    scaled.convertTo(gray, CV_8UC1, (235.0 - 25.0) / 255.0, 25.0);  // print contrast, not pure black/white
    gray.copyTo(flat(cv::Rect(x0, y0, scaled.cols, scaled.rows)));
    // Corner points of pixels lie half a pixel off their centres.
    scene.origin = {x0 - 0.5, y0 - 0.5};

    const cv::Point2f centre(options.canvasWidth / 2.0F, options.canvasHeight / 2.0F);
    cv::Mat rotation = cv::Mat::eye(3, 3, CV_64F);
    cv::getRotationMatrix2D(centre, options.rotationDegrees, 1.0).copyTo(rotation.rowRange(0, 2));
    const float w = static_cast<float>(options.canvasWidth);
    const float h = static_cast<float>(options.canvasHeight);
    const float k = static_cast<float>(options.perspective) * w;
    const std::vector<cv::Point2f> from{{0, 0}, {w, 0}, {w, h}, {0, h}};
    const std::vector<cv::Point2f> to{{k, 0.5F * k}, {w - 0.3F * k, 0}, {w, h}, {0.4F * k, h - 0.6F * k}};
    const cv::Mat keystone = cv::getPerspectiveTransform(from, to);
    scene.homography = keystone * rotation;
    cv::warpPerspective(flat, scene.image, scene.homography, flat.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar(235));
    if (options.noiseSigma > 0.0) {
        cv::Mat noise(scene.image.size(), CV_16SC1);
        cv::RNG rng(12345);
        rng.fill(noise, cv::RNG::NORMAL, 0.0, options.noiseSigma);
        cv::Mat sum;
        scene.image.convertTo(sum, CV_16SC1);
        sum += noise;
        sum.convertTo(scene.image, CV_8UC1);
    }
    return scene;
}

}  // namespace kestrivan::algorithms::markers::testing
