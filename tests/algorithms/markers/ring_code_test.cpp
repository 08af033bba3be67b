#include "algorithms/markers/marker_detection/ring_code.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "algorithms/markers/marker_detection/ellipse_detector.h"

namespace marker_detection {
namespace {

TEST(RingCodeTablesTest, SizesEndsAndLookups) {
    struct Table {
        int cells;
        std::uint32_t count;
        std::vector<std::uint32_t> first;
        std::uint32_t last;
    };
    for (const Table& t : std::vector<Table>{{12, 161, {71, 75, 77, 83, 85}, 2015},
                                             {14, 561, {135, 139, 141, 147, 149}, 8127},
                                             {16, 2001, {263, 267, 269, 275, 277}, 32639},
                                             {20, 26013, {1031, 1035, 1037, 1043, 1045}, 523775}}) {
        ASSERT_EQ(codeCount(t.cells, true), t.count) << t.cells;
        for (std::size_t i = 0; i < t.first.size(); ++i) {
            EXPECT_EQ(idToCode(static_cast<std::int32_t>(i) + 1, t.cells, true), t.first[i]) << t.cells;
        }
        EXPECT_EQ(idToCode(static_cast<std::int32_t>(t.count), t.cells, true), t.last) << t.cells;
        EXPECT_EQ(idToCode(static_cast<std::int32_t>(t.count) + 1, t.cells, true), std::nullopt) << t.cells;
        EXPECT_EQ(codeToId(t.last, t.cells, true), static_cast<std::int32_t>(t.count)) << t.cells;
        // Every id maps to a word that maps back to it.
        for (std::int32_t id = 1; id <= static_cast<std::int32_t>(t.count); id += 37) {
            EXPECT_EQ(codeToId(*idToCode(id, t.cells, true), t.cells, true), id) << t.cells;
        }
    }
    EXPECT_EQ(codeCount(13, true), 0U);
    EXPECT_EQ(idToCode(0, 12, true), std::nullopt);
    EXPECT_EQ(idToCode(-3, 12, true), std::nullopt);
    EXPECT_EQ(idToCode(1, 13, true), std::nullopt);
    EXPECT_EQ(codeToId(65, 12, true), -1);  // two 1 bits only
    EXPECT_EQ(codeToId(72, 12, true), -1);  // not its smallest rotation
    EXPECT_EQ(codeToId(71, 13, true), -1);
}

TEST(RingCodeTablesTest, GeneratedTables) {
    EXPECT_EQ(codeCount(12, false), 147U);
    EXPECT_EQ(codeCount(14, false), 516U);
    EXPECT_EQ(codeCount(16, false), 0U);
    EXPECT_EQ(idToCode(148, 12, false), std::nullopt);  // a zero entry
    EXPECT_EQ(idToCode(1025, 12, false), std::nullopt);
    const std::uint32_t word = *idToCode(10, 14, false);
    EXPECT_EQ(codeToId(word, 14, false), 10);
}

TEST(RingCodeTest, SampleBilinear) {
    cv::Mat image(3, 4, CV_8UC1, cv::Scalar(0));
    image.at<std::uint8_t>(0, 1) = 100;
    image.at<std::uint8_t>(1, 1) = 200;
    EXPECT_FLOAT_EQ(*sampleBilinear(image, 1.0F, 0.5F), 150.0F);
    EXPECT_FLOAT_EQ(*sampleBilinear(image, 0.5F, 0.0F), 50.0F);
    EXPECT_FALSE(sampleBilinear(image, 3.0F, 0.0F).has_value());  // needs a right neighbour
    EXPECT_FALSE(sampleBilinear(image, 0.0F, 2.0F).has_value());
    EXPECT_FALSE(sampleBilinear(image, -0.01F, 0.0F).has_value());
    EXPECT_FALSE(sampleBilinear(image, NAN, 0.0F).has_value());
}

// A ring drawn directly: sample i of N at angle i * 2 pi / N on a circle of
// radius 40 around (60, 60), ring value per sample given as a string of
// 'd' (dark 20), 'b' (bright 220) or a digit for a mid gray (digit * 25).
class RingImage {
public:
    static constexpr double kRadius = 40.0;

    explicit RingImage(const std::string& samples) : image_(121, 121, CV_8UC1, cv::Scalar(220)) {
        const int count = static_cast<int>(samples.size());
        // Paint each sample's own pixel block; samples sit at pixel centres
        // chosen below so that bilinear sampling returns the painted value.
        for (int i = 0; i < count; ++i) {
            const cv::Point2d point = position(i, count);
            const int x = static_cast<int>(std::floor(point.x));
            const int y = static_cast<int>(std::floor(point.y));
            const char c = samples[static_cast<std::size_t>(i)];
            const std::uint8_t value =
                c == 'd' ? 20U : (c == 'b' ? 220U : static_cast<std::uint8_t>((c - '0') * 25));
            image_(cv::Rect(x, y, 2, 2)).setTo(cv::Scalar(value));
        }
    }

    static cv::Point2d position(int i, int count) {
        const double phi = i * 2.0 * M_PI / count;
        return {60.0 + kRadius * std::cos(phi), 60.0 + kRadius * std::sin(phi)};
    }

    // A circle of radius 1 so that radius factor 40 lands on the samples.
    static Ellipse circle() {
        Ellipse ellipse;
        ellipse.x = 60.0;
        ellipse.y = 60.0;
        ellipse.a = 1.0;
        ellipse.b = 1.0;
        ellipse.angle = M_PI / 2.0;  // a axis along +x
        return ellipse;
    }

    const cv::Mat& image() const { return image_; }

private:
    cv::Mat image_;
};

// Cell string (cell 0 first) to 5 samples per cell, rotated by shift samples.
std::string ringSamples(const std::string& cells, int shift) {
    std::string samples;
    for (const char cell : cells) {
        samples += std::string(5, cell == '1' ? 'd' : 'b');
    }
    std::string rotated = samples.substr(samples.size() - static_cast<std::size_t>(shift)) +
                          samples.substr(0, samples.size() - static_cast<std::size_t>(shift));
    return rotated;
}

std::string cellsOf(std::uint32_t word, int bits) {
    std::string cells;
    for (int k = 0; k < bits; ++k) {
        cells += ((word >> (bits - 1 - k)) & 1U) != 0U ? '1' : '0';
    }
    return cells;
}

EllipseDetectionOptions twelveCells() {
    EllipseDetectionOptions options;
    options.codeBits = 12;
    options.samplesPerBit = 5;
    return options;
}

RingCodeReading readTolerant(const std::string& samples) {
    const RingImage ring(samples);
    return readRingCode(ring.image(), RingImage::circle(), twelveCells(), false, false, 120.0F, RingImage::kRadius,
                        0.0F, 0.0F);
}

RingCodeReading readStrict(const std::string& samples, float low = 20.0F, float high = 220.0F) {
    const RingImage ring(samples);
    return readRingCode(ring.image(), RingImage::circle(), twelveCells(), false, true, 0.0F, RingImage::kRadius, low,
                        high);
}

TEST(RingCodeTest, AnyStartingCellGivesTheSameId) {
    const std::uint32_t word = *idToCode(42, 12, true);
    const std::string cells = cellsOf(word, 12);
    for (const int shift : {0, 1, 5, 13, 37}) {
        const RingCodeReading reading = readTolerant(ringSamples(cells, shift));
        ASSERT_TRUE(reading.ok) << shift;
        EXPECT_EQ(reading.id, 42) << shift;
        // Cell 0 of the canonical word starts where the drawn cell 0 starts.
        EXPECT_NEAR(reading.codeAngle, shift * 2.0 * M_PI / 60.0, 1e-12) << shift;
        const RingCodeReading strict = readStrict(ringSamples(cells, shift));
        ASSERT_TRUE(strict.ok) << shift;
        EXPECT_EQ(strict.id, 42) << shift;
    }
}

TEST(RingCodeTest, UnreadableRingsFail) {
    const std::string cells = cellsOf(*idToCode(1, 12, true), 12);  // 000001000111
    std::string ambiguous = ringSamples(cells, 0);
    ambiguous.replace(10, 3, "ddd");  // a cell of 3 dark samples of 5
    std::string wrapOnly(60, 'd');
    wrapOnly.replace(0, 59, std::string(59, 'd'));
    wrapOnly[59] = 'b';  // the only bright-to-dark step is from sample 59 to 0
    struct Case {
        std::string name;
        std::string samples;
    };
    for (const Case& c : std::vector<Case>{{"all dark", std::string(60, 'd')},
                                           {"all bright", std::string(60, 'b')},
                                           {"step only across the wrap", wrapOnly},
                                           {"two or three of five on", ambiguous}}) {
        EXPECT_FALSE(readTolerant(c.samples).ok) << c.name;
    }
    // Two 1 bits only: a valid-looking ring whose word is not in the table.
    EXPECT_FALSE(readTolerant(ringSamples("000001000001", 0)).ok);
}

TEST(RingCodeTest, StrictUndecidedSamples) {
    const std::string cells = cellsOf(*idToCode(1, 12, true), 12);  // 000001000111
    const std::string clean = ringSamples(cells, 0);
    // Sample 25 is the first dark sample after bright ones; sample 10 lies
    // inside a bright run; 45..49 is a dark cell.
    const auto with = [&](std::size_t index, const std::string& values) {
        std::string samples = clean;
        samples.replace(index, values.size(), values);
        return samples;
    };
    EXPECT_TRUE(readStrict(with(25, "4")).ok);   // between bright and dark, 100 < 127.5: dark
    EXPECT_FALSE(readStrict(with(10, "4")).ok);  // between two bright samples: no decision
    EXPECT_TRUE(readStrict(with(46, "4")).ok);   // between two dark samples, dark enough
    EXPECT_FALSE(readStrict(with(46, "6")).ok);  // between two dark samples, too bright
    EXPECT_TRUE(readStrict(with(46, "44")).ok);  // a run between dark samples, dark on average
    EXPECT_FALSE(readStrict(with(46, "66")).ok);
    EXPECT_FALSE(readStrict(with(23, "44")).ok);  // a run next to bright samples
    EXPECT_FALSE(readStrict(std::string(60, '5')).ok);  // nothing decided
    EXPECT_FALSE(readStrict(clean, 220.0F, 20.0F).ok);  // low >= high
    EXPECT_FALSE(readStrict(clean, 100.0F, 100.0F).ok);
}

TEST(RingCodeTest, RingLeavingTheImage) {
    const std::string cells = cellsOf(*idToCode(1, 12, true), 12);
    const RingImage ring(ringSamples(cells, 0));
    Ellipse shifted = RingImage::circle();
    shifted.x = 40.0 - 1.0;  // the sample at angle pi lands one pixel left of the image
    EXPECT_FALSE(readRingCode(ring.image(), shifted, twelveCells(), false, false, 120.0F, RingImage::kRadius, 0.0F,
                              0.0F)
                     .ok);
    EXPECT_EQ(countRingSamples(ring.image(), shifted, 5, 12, true, RingImage::kRadius, 20.0F, 220.0F), 0U);
    // Inside: 4 dark cells of 5 samples, 40 bright samples.
    EXPECT_EQ(countRingSamples(ring.image(), RingImage::circle(), 5, 12, true, RingImage::kRadius, 20.0F, 220.0F),
              40U);
    EXPECT_EQ(countRingSamples(ring.image(), RingImage::circle(), 5, 12, false, RingImage::kRadius, 20.0F, 220.0F),
              20U);
}

}  // namespace
}  // namespace marker_detection
