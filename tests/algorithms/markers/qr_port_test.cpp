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

TEST(QrFinderPatternTest, EqualFindersComeInTheOrderTheContourListGivesTheirOutlines) {
    // Equal perimeters keep the contour list's order, which lists the
    // outline found later in the raster scan first.
    struct Case {
        const char* name;
        cv::Point second;  // top-left of the second finder; the first is at (40, 40)
    };
    const std::vector<Case> cases{{"side by side", {200, 40}}, {"one above the other", {40, 200}}};
    const cv::Mat finder = finderImage(10, {}, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat image(320, 320, CV_8UC1, cv::Scalar(255));
        finder.copyTo(image(cv::Rect(cv::Point(40, 40), finder.size())));
        finder.copyTo(image(cv::Rect(c.second, finder.size())));
        const std::vector<std::vector<cv::Point2f>> found = detectFinderPatterns(image, *makeFinderDictionary());
        ASSERT_EQ(found.size(), 2U);
        EXPECT_NEAR(found[0][0].x, static_cast<float>(c.second.x), 1.0F);
        EXPECT_NEAR(found[0][0].y, static_cast<float>(c.second.y), 1.0F);
        EXPECT_NEAR(found[1][0].x, 40.0F, 1.0F);
        EXPECT_NEAR(found[1][0].y, 40.0F, 1.0F);
    }
}

TEST(QrFinderPatternTest, SmallImageWithSinglePixelContoursHasNoFinder) {
    // Below 50 pixels the length limit lets contours of a single point
    // through to the polygon test.
    cv::Mat image(40, 45, CV_8UC1, cv::Scalar(255));
    image.at<std::uint8_t>(10, 10) = 0;
    image.at<std::uint8_t>(30, 20) = 0;
    std::vector<std::vector<cv::Point2f>> found;
    EXPECT_NO_THROW(found = detectFinderPatterns(image, *makeFinderDictionary()));
    EXPECT_TRUE(found.empty());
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

// A decoder whose binarised image holds only part of the image must decode
// exactly as with the whole binarisation, or report that it needed more.
TEST(QrDecodeTest, PartlyBinarisedImageDecodesAsTheWholeOrReportsTheMissingPixels) {
    QrSceneOptions options;
    options.rotationDegrees = 17.0;
    options.noiseSigma = 6.0;
    const QrScene scene = makeQrScene(options);
    cv::Mat whole;
    cv::adaptiveThreshold(scene.image, whole, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, 83, 2);
    const double n = scene.moduleCount;
    const std::vector<cv::Point2f> corners{scene.imagePoint(0, 0), scene.imagePoint(n, 0), scene.imagePoint(n, n),
                                           scene.imagePoint(0, n)};
    const cv::Rect code = cv::boundingRect(corners);
    QRDecode reference(true);
    reference.init(scene.image, corners, whole);
    ASSERT_TRUE(reference.runDecoding());
    ASSERT_EQ(reference.text, scene.text);

    enum class Step { Decoding, NearestDarkPixel, FinderMask };
    struct Case {
        const char* name;
        cv::Rect unbinarised;  // set to kUnbinarisedPixel
        bool onlyCodeArea;     // everything but the code (with a margin) unbinarised as well
        Step step;
        bool reported;
    };
    const cv::Point topLeft = corners[0];
    // Just outside the middle of the top-left finder's left edge.
    const cv::Point2d edge = scene.imagePoint(0, 3.5);
    const cv::Point2d inward = (scene.imagePoint(1, 3.5) - edge) / static_cast<double>(options.modulePixels);
    const cv::Point beside(cvRound(edge.x - 2.0 * inward.x), cvRound(edge.y - 2.0 * inward.y));
    const std::vector<Case> cases{
        {"only the code binarised", {}, true, Step::Decoding, false},
        {"hole in the middle of the code", {code.x + code.width / 2 - 4, code.y + code.height / 2 - 4, 8, 8}, false,
         Step::Decoding, true},
        {"next to the top-left corner", {topLeft.x - 2, topLeft.y - 2, 2, 2}, false, Step::NearestDarkPixel, true},
        {"next to the top-left finder's edge", {beside.x - 1, beside.y - 1, 3, 3}, false, Step::FinderMask, true},
        {"finder mask of the code alone", {}, true, Step::FinderMask, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat partial = whole.clone();
        if (c.onlyCodeArea) {
            const cv::Rect kept(code.x - 10, code.y - 10, code.width + 20, code.height + 20);
            partial.setTo(kUnbinarisedPixel);
            whole(kept).copyTo(partial(kept));
        }
        if (!c.unbinarised.empty()) {
            partial(c.unbinarised).setTo(kUnbinarisedPixel);
        }
        cv::theRNG().state = kDetectRandomState;
        QRDecode decoder(true);
        decoder.partialThreshold = true;
        decoder.init(scene.image, corners, partial);
        switch (c.step) {
        case Step::Decoding:
            if (c.reported) {
                EXPECT_THROW(decoder.runDecoding(), UnbinarisedPixelRead);
                break;
            }
            ASSERT_TRUE(decoder.runDecoding());
            EXPECT_EQ(decoder.text, reference.text);
            EXPECT_EQ(decoder.codeCorners, reference.codeCorners);
            EXPECT_EQ(cv::countNonZero(decoder.moduleGrid != reference.moduleGrid), 0);
            break;
        case Step::NearestDarkPixel:
            EXPECT_THROW(decoder.nearestDarkPixel(corners[0]), UnbinarisedPixelRead);
            break;
        case Step::FinderMask:
            if (c.reported) {
                EXPECT_THROW(decoder.buildFinderMask(), UnbinarisedPixelRead);
                break;
            }
            EXPECT_EQ(cv::countNonZero(decoder.buildFinderMask() != reference.buildFinderMask()), 0);
            break;
        }
    }
}

// The finder regions are filled around the code first; a region that runs
// on beyond it must still be followed to its end.
TEST(QrDecodeTest, FinderRegionsAreWholeAlsoWhenTheyRunBeyondTheCode) {
    struct Case {
        const char* name;
        cv::Rect bar;  // dark, joined to the top-right finder
    };
    const std::vector<Case> cases{{"within the code", {}},
                                  {"to the right border", {250, 70, 150, 10}},
                                  {"upwards out of the neighbourhood", {200, 0, 12, 60}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat thresholded(400, 400, CV_8UC1, cv::Scalar(255));
        thresholded(cv::Rect(50, 50, 70, 70)).setTo(0);
        thresholded(cv::Rect(180, 50, 70, 70)).setTo(0);
        thresholded(cv::Rect(50, 180, 70, 70)).setTo(0);
        if (!c.bar.empty()) {
            thresholded(c.bar).setTo(0);
        }
        const std::vector<cv::Point2f> corners{{50, 50}, {249, 50}, {249, 249}, {50, 249}};
        QRDecode decoder(true);
        decoder.init(thresholded, corners, thresholded);

        // The mask as filled on the whole image.
        cv::Mat fill(402, 402, CV_8UC1, cv::Scalar(0));
        cv::Mat image = thresholded.clone();
        for (const int k : {0, 1, 3}) {
            cv::floodFill(image, fill, decoder.nearestDarkPixel(corners[k]), cv::Scalar(255), nullptr, cv::Scalar(0),
                          cv::Scalar(0), 4 | cv::FLOODFILL_MASK_ONLY | (255 << 8));
        }
        const cv::Mat expected = fill(cv::Rect(1, 1, 398, 398)).clone();
        EXPECT_EQ(cv::countNonZero(decoder.buildFinderMask() != expected), 0);
        std::vector<std::vector<cv::Point>> expectedContours;
        cv::findContours(expected.clone(), expectedContours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
        std::vector<std::vector<cv::Point>> contours;
        EXPECT_TRUE(decoder.findFinderRegions(contours));
        EXPECT_EQ(contours, expectedContours);
    }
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

TEST(QrRegionThresholdTest, RegionsHoldTheWholeImageBinarisationAndNothingElse) {
    // Noise over a gradient, so every pixel's result depends on its window.
    cv::Mat image(300, 410, CV_8UC1);
    cv::randu(image, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(7, 7), 2.0);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            image.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(image.at<std::uint8_t>(y, x) / 2 + x / 4);
        }
    }
    struct Threshold {
        int method;
        int block;
        double constant;
    };
    const std::vector<Threshold> thresholds{
        {cv::ADAPTIVE_THRESH_GAUSSIAN_C, 83, 2.0}, {cv::ADAPTIVE_THRESH_GAUSSIAN_C, 51, -1.0},
        {cv::ADAPTIVE_THRESH_MEAN_C, 13, 7.0}};
    // Inside, against each border, partly outside, and overlapping one
    // already done.
    const std::vector<cv::Rect> areas{{150, 120, 20, 30}, {0, 0, 5, 40},      {395, 250, 15, 50},
                                      {-20, 280, 60, 60}, {160, 100, 90, 40}, {500, 500, 10, 10}};
    for (const Threshold& t : thresholds) {
        SCOPED_TRACE(t.block);
        cv::Mat whole;
        cv::adaptiveThreshold(image, whole, 255, t.method, cv::THRESH_BINARY, t.block, t.constant);
        RegionThreshold regions(image, t.method, t.block, t.constant, kUnbinarisedPixel);
        std::vector<cv::Rect> done;
        for (const cv::Rect& area : areas) {
            regions.ensure(area);
            const cv::Rect inside = area & cv::Rect(0, 0, image.cols, image.rows);
            if (!inside.empty()) {
                done.push_back(inside);
            }
            for (const cv::Rect& d : done) {
                EXPECT_EQ(cv::countNonZero(regions.image()(d) != whole(d)), 0) << d;
            }
        }
        // Far from every area nothing was binarised.
        EXPECT_EQ(regions.image().at<std::uint8_t>(20, 300), kUnbinarisedPixel);
        regions.ensureAll();
        EXPECT_EQ(cv::countNonZero(regions.image() != whole), 0);
    }
}

// detect binarises only around what it reads; it must give exactly what a
// decoding against the whole binarised image gives.
TEST(QrDetectTest, DetectionEqualsDecodingAgainstTheWholeBinarisedImage) {
    std::vector<QrSceneOptions> scenes(3);
    scenes[1].perspective = 0.12;
    scenes[1].noiseSigma = 8.0;
    scenes[2].mirrored = true;
    scenes[2].rotationDegrees = 40.0;
    scenes[2].text = "https://example.org/kestrivan/markers?id=0042";
    for (const QrSceneOptions& options : scenes) {
        SCOPED_TRACE(options.text);
        const QrScene scene = makeQrScene(options);
        const std::vector<QRDetection> found = detect(scene.image, nullptr);
        ASSERT_EQ(found.size(), 1U);

        const std::vector<std::vector<cv::Point2f>> cornerSets = detectFinderPatterns(scene.image, *makeFinderDictionary());
        ASSERT_EQ(cornerSets.size(), 3U);
        std::array<int, 3> indices{0, 1, 2};
        const QRCodeCandidate candidate = checkFinderTriple(FinderPattern(cornerSets[0]), FinderPattern(cornerSets[1]),
                                                            FinderPattern(cornerSets[2]), indices, {});
        cv::Mat whole;
        cv::adaptiveThreshold(scene.image, whole, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, 83, 2);
        const std::uint64_t saved = cv::theRNG().state;
        cv::theRNG().state = kDetectRandomState;
        const std::optional<QRDetection> expected = decodeCandidate(candidate, scene.image, whole);
        cv::theRNG().state = saved;
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(found[0].text, expected->text);
        EXPECT_EQ(found[0].outer, expected->outer);
        EXPECT_EQ(found[0].finders, expected->finders);
        EXPECT_EQ(found[0].mirrored, expected->mirrored);
        EXPECT_EQ(cv::countNonZero(found[0].modules != expected->modules), 0);
    }
}

}  // namespace
}  // namespace kestrivan_qr_port
