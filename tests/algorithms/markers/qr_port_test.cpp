#include "algorithms/markers/third_party/opencv_qr_aruco/qr_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/aruco/dictionary.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "qr_test_images.h"

namespace kestrivan_qr_port {
namespace {

using kestrivan::algorithms::markers::testing::makeQrScene;
using kestrivan::algorithms::markers::testing::QrScene;
using kestrivan::algorithms::markers::testing::QrSceneOptions;

double distance(cv::Point2f a, cv::Point2d b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// ---- Finder patterns ---------------------------------------------------------

// A 7x7-cell finder (dark ring, light ring, dark 3x3) at `cell` pixels per
// cell; `flips` lists inner cells (row, column in 1..5) drawn inverted.
cv::Mat finderImage(int cell, const std::vector<cv::Point>& flips, int margin = 40) {
    cv::Mat cells(7, 7, CV_8UC1, cv::Scalar(0));
    cells(cv::Rect(1, 1, 5, 5)).setTo(255);
    cells(cv::Rect(2, 2, 3, 3)).setTo(0);
    for (const cv::Point& flip : flips) {
        cells.at<std::uint8_t>(flip.y, flip.x) = static_cast<std::uint8_t>(255 - cells.at<std::uint8_t>(flip.y, flip.x));
    }
    cv::Mat scaled;
    cv::resize(cells, scaled, cv::Size(), cell, cell, cv::INTER_NEAREST);
    cv::Mat image(scaled.rows + 2 * margin, scaled.cols + 2 * margin, CV_8UC1, cv::Scalar(255));
    scaled.copyTo(image(cv::Rect(margin, margin, scaled.cols, scaled.rows)));
    return image;
}

TEST(QrFinderPatternTest, CleanFinderIsReportedOnceWithItsOuterCornersClockwise) {
    const cv::Mat image = finderImage(10, {});
    const std::vector<std::vector<cv::Point2f>> found = detectFinderPatterns(image, *makeFinderDictionary());
    ASSERT_EQ(found.size(), 1U);
    // Outer edge: pixels 40..109; contour points lie on the outermost dark pixels.
    for (const cv::Point2f& corner : found[0]) {
        EXPECT_TRUE(std::abs(corner.x - 40.0F) <= 1.0F || std::abs(corner.x - 109.0F) <= 1.0F) << corner;
        EXPECT_TRUE(std::abs(corner.y - 40.0F) <= 1.0F || std::abs(corner.y - 109.0F) <= 1.0F) << corner;
    }
    const std::vector<cv::Point2f>& c = found[0];
    const double cross = (c[1].x - c[0].x) * (c[2].y - c[0].y) - (c[1].y - c[0].y) * (c[2].x - c[0].x);
    EXPECT_GT(cross, 0.0);
}

TEST(QrFinderPatternTest, IdentificationToleratesTwoFlippedInnerCellsButNotThree) {
    struct Case {
        std::vector<cv::Point> flips;
        std::size_t expected;
    };
    const std::vector<Case> cases{
        {{{1, 1}, {3, 3}}, 1U},
        {{{1, 1}, {3, 3}, {5, 5}}, 0U},
    };
    for (const Case& c : cases) {
        const cv::Mat image = finderImage(10, c.flips);
        EXPECT_EQ(detectFinderPatterns(image, *makeFinderDictionary()).size(), c.expected) << c.flips.size();
    }
}

TEST(QrFinderPatternTest, FinderTooCloseToTheBorderIsNotReported) {
    // Outer corner at x = 2 is refused, at x = 3 allowed.
    for (const int margin : {2, 3}) {
        cv::Mat image = finderImage(10, {}, 40);
        image = image(cv::Rect(40 - margin, 0, image.cols - 40 + margin, image.rows)).clone();
        EXPECT_EQ(detectFinderPatterns(image, *makeFinderDictionary()).size(), margin == 3 ? 1U : 0U) << margin;
    }
}

// ---- Finder triples ----------------------------------------------------------

std::vector<cv::Point2f> squareAt(float x, float y, float side) {
    return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
}

TEST(QrFinderTripleTest, RolesDoNotDependOnTheOrderOfThePatterns) {
    const FinderPattern topLeft(squareAt(0, 0, 70));
    const FinderPattern topRight(squareAt(140, 0, 70));
    const FinderPattern bottomLeft(squareAt(0, 140, 70));
    const std::vector<std::array<const FinderPattern*, 3>> orders{
        {&topLeft, &topRight, &bottomLeft}, {&topRight, &bottomLeft, &topLeft}, {&bottomLeft, &topLeft, &topRight}};
    for (const auto& order : orders) {
        std::array<int, 3> indices{0, 1, 2};
        const QRCodeCandidate candidate =
            checkFinderTriple(*order[0], *order[1], *order[2], indices, QRFinderGroupingParams{});
        ASSERT_LT(candidate.distance, 3.4e38F);
        EXPECT_EQ(candidate.centerPattern.center, topLeft.center);
        EXPECT_EQ(candidate.rightPattern.center, topRight.center);
        EXPECT_EQ(candidate.bottomPattern.center, bottomLeft.center);
        EXPECT_EQ(order[static_cast<std::size_t>(indices[0])], &topLeft);
        EXPECT_EQ(order[static_cast<std::size_t>(indices[1])], &topRight);
        EXPECT_EQ(order[static_cast<std::size_t>(indices[2])], &bottomLeft);
        EXPECT_FLOAT_EQ(candidate.averageModuleSize, 10.0F);
    }
}

TEST(QrFinderTripleTest, UnequalLegsAndParallelLinesAreHandled) {
    std::array<int, 3> indices{0, 1, 2};
    // Legs 140 and 245 (ratio 1.75): rejected.
    const QRCodeCandidate rejected = checkFinderTriple(FinderPattern(squareAt(0, 0, 70)),
                                                       FinderPattern(squareAt(245, 0, 70)),
                                                       FinderPattern(squareAt(0, 140, 70)), indices, {});
    EXPECT_EQ(rejected.distance, 3.4028235e38F);
    EXPECT_EQ(intersectLines({0, 0}, {1, 0}, {0, 1}, {5, 1}), cv::Point2f(1, 0));
    EXPECT_EQ(intersectLines({0, 0}, {2, 2}, {0, 2}, {2, 0}), cv::Point2f(1, 1));
}

TEST(QrFinderTripleTest, RunPenalties) {
    // One light run then one dark run along a row.
    struct Case {
        int lightPixels;
        int expectedPenalty;
    };
    for (const Case& c : std::vector<Case>{{200, 20}, {30, 1}, {15, 0}}) {
        cv::Mat level(1, c.lightPixels + 10, CV_8UC1, cv::Scalar(0));
        level(cv::Rect(0, 0, c.lightPixels, 1)).setTo(255);
        const LineRuns runs = countLineRuns(10.0F, {0, 0}, {static_cast<float>(level.cols - 1), 0}, level, 2.0F);
        EXPECT_EQ(runs.runs, 2);
        EXPECT_EQ(runs.startColourRuns, 1);
        EXPECT_EQ(runs.penalty, c.expectedPenalty) << c.lightPixels;
    }
    const cv::Mat level(10, 10, CV_8UC1, cv::Scalar(0));
    const LineRuns outside = countLineRuns(1.0F, {0, 0}, {12, 0}, level, 2.0F);
    EXPECT_EQ(outside.runs, 0);
}

// ---- Decoding ------------------------------------------------------------------

TEST(QrDecodeTest, VersionWordsAndUtf8) {
    EXPECT_EQ(versionInformationWord(7), 0x07C94U);
    EXPECT_EQ(versionInformationWord(21), 0x15683U);
    EXPECT_EQ(versionInformationWord(40), 0x28C69U);
    const std::string valid = "caf\xC3\xA9";
    const std::string truncated = "caf\xC3";
    EXPECT_TRUE(QRDecode::isValidUtf8(reinterpret_cast<const std::uint8_t*>(valid.data()), valid.size()));
    EXPECT_FALSE(QRDecode::isValidUtf8(reinterpret_cast<const std::uint8_t*>(truncated.data()), truncated.size()));
    EXPECT_THROW(QRDecode::getMinSideLen({{0, 0}, {1, 0}, {1, 1}}), cv::Exception);
}

TEST(QrDecodeTest, SampledGridDecodesPlainAndTransposed) {
    for (const bool transposed : {false, true}) {
        const QrScene scene = makeQrScene({});
        QRDecode decoder(true);
        decoder.moduleGrid = scene.modules.clone();
        if (transposed) {
            cv::transpose(decoder.moduleGrid, decoder.moduleGrid);
        }
        ASSERT_TRUE(decoder.decodingProcess());
        EXPECT_EQ(decoder.text, scene.text);
        EXPECT_EQ(decoder.mirrored, transposed);
        EXPECT_EQ(decoder.dataType, 2);
    }
    QRDecode empty(true);
    EXPECT_FALSE(empty.decodingProcess());
}

TEST(QrDecodeTest, PayloadsByDataType) {
    struct Case {
        std::string encoded;
        std::string text;
        int dataType;
    };
    const std::vector<Case> cases{
        {"0123456789012345", "0123456789012345", 1},
        {"caf\xC3\xA9 ok", "caf\xC3\xA9 ok", 4},  // UTF-8 bytes returned as they are
        {"caf\xE9 ok", "caf\xC3\xA9 ok", 4},       // Latin-1 bytes re-encoded as UTF-8
    };
    for (const Case& c : cases) {
        QrSceneOptions options;
        options.text = c.encoded;
        QRDecode decoder(true);
        decoder.moduleGrid = makeQrScene(options).modules.clone();
        ASSERT_TRUE(decoder.decodingProcess()) << c.encoded;
        EXPECT_EQ(decoder.text, c.text);
        EXPECT_EQ(decoder.dataType, c.dataType);
    }
}

TEST(QrDecodeTest, VersionEstimateOnASquareWithALightDiagonalStaysInsideTheImage) {
    // Nothing dark on the warped diagonal: the fill starts at the image
    // corner and covers the light margin, so the hull lies on the image
    // border and every read near it is bounds-checked. No version results.
    cv::Mat thresholded(300, 300, CV_8UC1, cv::Scalar(255));
    // Dark blocks off the diagonal only.
    thresholded(cv::Rect(200, 40, 60, 60)).setTo(0);
    thresholded(cv::Rect(40, 200, 60, 60)).setTo(0);
    QRDecode decoder(true);
    decoder.init(thresholded, {{20, 20}, {280, 20}, {280, 280}, {20, 280}}, thresholded);
    ASSERT_TRUE(decoder.applyHomography(decoder.getHomography()));
    EXPECT_FALSE(decoder.versionDefinition());
    EXPECT_EQ(decoder.version, 0);
}

// ---- Detection ---------------------------------------------------------------

TEST(QrDetectTest, AnOpenCvErrorWhileDecodingDropsOnlyThatCandidate) {
    const QrScene scene = makeQrScene({});
    std::array<int, 3> indices{0, 1, 2};
    const QRCodeCandidate candidate =
        checkFinderTriple(FinderPattern(squareAt(100, 100, 70)), FinderPattern(squareAt(300, 100, 70)),
                          FinderPattern(squareAt(100, 300, 70)), indices, {});
    ASSERT_LT(candidate.distance, 3.4e38F);
    // An empty binarised image makes the warp raise OpenCV's assertion.
    std::optional<QRDetection> decoded;
    EXPECT_NO_THROW(decoded = decodeCandidate(candidate, scene.image, cv::Mat()));
    EXPECT_FALSE(decoded.has_value());
}

struct SceneCase {
    const char* name;
    QrSceneOptions options;
};

TEST(QrDetectTest, DecodesCodesUnderRotationPerspectiveNoiseAndMirroring) {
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
    noisy.noiseSigma = 12.0;
    noisy.rotationDegrees = 71.0;
    cases.push_back({"noisy", noisy});
    QrSceneOptions mirrored;
    mirrored.mirrored = true;
    mirrored.rotationDegrees = 20.0;
    cases.push_back({"mirrored", mirrored});
    QrSceneOptions larger;
    larger.text = "https://example.org/kestrivan/markers?id=0042";
    larger.modulePixels = 6;
    cases.push_back({"version 3", larger});
    QrSceneOptions versionSeven;
    versionSeven.text = "VERSION SEVEN";
    versionSeven.version = 7;
    versionSeven.modulePixels = 6;
    versionSeven.canvasWidth = 520;
    versionSeven.canvasHeight = 520;
    versionSeven.rotationDegrees = 8.0;
    cases.push_back({"version 7", versionSeven});
    for (const SceneCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QrScene scene = makeQrScene(c.options);
        QRDetectStats stats;
        const std::vector<QRDetection> found = detect(scene.image, &stats);
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(stats.decodedCount, 1U);
        EXPECT_GE(stats.finderCount, 3U);
        const QRDetection& qr = found[0];
        EXPECT_EQ(qr.text, scene.text);
        EXPECT_EQ(qr.mirrored, c.options.mirrored);
        ASSERT_EQ(qr.modules.rows, scene.moduleCount);
        EXPECT_EQ(cv::countNonZero(qr.modules != scene.modules), 0);
        ASSERT_EQ(qr.outer.size(), 4U);
        // outer follows the first reading: for a mirrored code that is the
        // transposed frame, whose corners 1 and 3 swap with the true ones.
        const double n = scene.moduleCount;
        std::vector<cv::Point2d> expected{scene.imagePoint(0, 0), scene.imagePoint(n, 0), scene.imagePoint(n, n),
                                          scene.imagePoint(0, n)};
        if (c.options.mirrored) {
            std::swap(expected[1], expected[3]);
        }
        // Unrefined: contour vertices on the outermost dark pixels, and the
        // fourth corner extrapolated from two finder edges.
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_LT(distance(qr.outer[k], expected[k]), 2.5) << k;
        }
    }
}

TEST(QrDetectTest, EntryChecksAndRandomStateAreKept) {
    cv::theRNG().state = 777;
    QRDetectStats stats;
    stats.finderCount = 9;
    EXPECT_TRUE(detect(cv::Mat(20, 400, CV_8UC1, cv::Scalar(255)), &stats).empty());
    EXPECT_EQ(stats.finderCount, 0U);
    EXPECT_TRUE(detect(cv::Mat(), nullptr).empty());
    EXPECT_THROW(detect(cv::Mat(50, 50, CV_8UC3), nullptr), cv::Exception);
    const QrScene scene = makeQrScene({});
    EXPECT_EQ(detect(scene.image, nullptr).size(), 1U);
    EXPECT_EQ(cv::theRNG().state, 777U);
}

TEST(QrDetectTest, TwoCodesInOneImageAreBothDecoded) {
    for (const std::string second : {"SECOND", "KESTRIVAN-QR-0001"}) {
        QrSceneOptions options;
        options.canvasWidth = 300;
        options.canvasHeight = 300;
        const QrScene left = makeQrScene(options);
        options.text = second;
        const QrScene right = makeQrScene(options);
        cv::Mat image;
        cv::hconcat(left.image, right.image, image);
        std::vector<QRDetection> found = detect(image, nullptr);
        ASSERT_EQ(found.size(), 2U) << second;
        std::vector<std::string> texts{found[0].text, found[1].text};
        std::sort(texts.begin(), texts.end());
        std::vector<std::string> expected{"KESTRIVAN-QR-0001", second};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(texts, expected);
    }
}

}  // namespace
}  // namespace kestrivan_qr_port
