#pragma once

// QR code detector: finder patterns found as squares of a one-marker ArUco
// dictionary, grouped three at a time with a timing-pattern test on a
// binarised pyramid, then warped, sampled into a module grid and decoded by
// quirc. Deterministic: one thread, fixed orders, a pinned random state.
// OpenCV's assertion error (cv::Exception, code -215) reports broken inputs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace cv::aruco {
class Dictionary;
}

namespace kestrivan_qr_port {

// ---- Finder patterns -------------------------------------------------------

// Corner sets (4 points, clockwise in image coordinates) of the squares that
// identify as the finder marker of `dictionary` (marker size 5).
std::vector<std::vector<cv::Point2f>> detectFinderPatterns(const cv::Mat& gray, const cv::aruco::Dictionary& dictionary);

// The dictionary whose one marker is the inner 5x5 of a QR finder pattern:
// light ring around a dark 3x3 centre (the detector adds the dark border).
cv::Ptr<cv::aruco::Dictionary> makeFinderDictionary();

// ---- Finder triples ----------------------------------------------------------

enum class FinderRole : int { Center = 0, Right = 1, Bottom = 2, Unassigned = 3 };

struct FinderPattern {
    float moduleSize = 0.0F;
    int nearestCornerIndex = 0;
    float minAngle = 0.0F;
    FinderRole role = FinderRole::Unassigned;
    cv::Point2f center;
    std::vector<cv::Point2f> corners;

    FinderPattern() = default;
    explicit FinderPattern(const std::vector<cv::Point2f>& cornerSet);

    void assignRole(FinderRole newRole, cv::Point2f target);
    cv::Point2f directionTo(FinderRole otherRole) const;
    std::pair<int, cv::Point2f> outerCorner() const;
    bool isOrientedTowards(const FinderPattern& other, float tolerance) const;
};

struct QRCodeCandidate {
    FinderPattern centerPattern;
    FinderPattern rightPattern;
    FinderPattern bottomPattern;
    cv::Point2f center;
    float distance = 3.4028235e38F;
    int timingScore = 2147483647;
    float averageModuleSize = 0.0F;

    QRCodeCandidate() = default;
    QRCodeCandidate(const FinderPattern& centre, const FinderPattern& right, const FinderPattern& bottom,
                    cv::Point2f codeCenter, float codeDistance);
};

struct QRFinderGroupingParams {
    float minPyramidModuleSize = 4.0F;
    float maxAngleDifference = 0.2617994F;  // pi/12
    float maxSizeRatio = 1.75F;
    float maxRunRatio = 2.0F;
    float maxRunPenalty = 0.4F;
    float maxColourImbalance = 0.2F;
    float timingScoreScale = 0.9F;
};

struct LineRuns {
    int runs = 0;
    int startColourRuns = 0;
    int penalty = 0;
};

cv::Point2f intersectLines(cv::Point2f a1, cv::Point2f a2, cv::Point2f b1, cv::Point2f b2);
QRCodeCandidate checkFinderTriple(FinderPattern a, FinderPattern b, FinderPattern c, std::array<int, 3>& indices,
                                  const QRFinderGroupingParams& params);
LineRuns countLineRuns(float moduleSize, cv::Point2f start, cv::Point2f end, const cv::Mat& level, float maxRunRatio);
int timingPatternScore(const QRCodeCandidate& candidate, const cv::Mat& level, const QRFinderGroupingParams& params);

// The two timing lines that timingPatternScore walks, each from its end on
// the neighbour finder to its start on the centre finder: right line, then
// bottom line.
struct TimingLines {
    cv::Point2f rightEnd;
    cv::Point2f rightStart;
    cv::Point2f bottomEnd;
    cv::Point2f bottomStart;
};
TimingLines timingLines(const QRCodeCandidate& candidate);

// ---- Decoding ----------------------------------------------------------------

// Value of a pixel of a binarised image that has not been binarised yet
// (binarised pixels are 0 or 255 only).
inline constexpr std::uint8_t kUnbinarisedPixel = 128;

// Thrown by a QRDecode whose thresholded image is binarised only around the
// code (partialThreshold) when it is about to use an unbinarised pixel; the
// caller binarises the whole image and decodes the code again.
struct UnbinarisedPixelRead {};

class QRDecode {
public:
    explicit QRDecode(bool enableAlignment);

    // corners: top-left, top-right, bottom-right, bottom-left; thresholded:
    // the binarised gray image (0 dark, 255 light), shared, not copied.
    void init(const cv::Mat& gray, const std::vector<cv::Point2f>& corners, const cv::Mat& thresholdedImage);
    static float getMinSideLen(const std::vector<cv::Point2f>& points);
    bool runDecoding();

    cv::Mat getHomography() const;
    bool applyHomography(const cv::Mat& H);
    bool versionDefinition();
    void refineWithAlignment();
    bool samplingForVersion();
    bool decodingProcess();
    static bool isValidUtf8(const std::uint8_t* bytes, std::size_t length);

    double estimateModuleCount() const;
    bool findFinderOutlines(std::vector<std::vector<cv::Point>>& outlines) const;
    bool findFinderRegions(std::vector<std::vector<cv::Point>>& contours) const;
    cv::Mat buildFinderMask() const;
    // The part of buildFinderMask() that holds all its non-zero pixels, and
    // where that part lies in it.
    std::pair<cv::Mat, cv::Point> finderMaskPart() const;
    cv::Point nearestDarkPixel(cv::Point2f p) const;
    std::pair<double, int> matchVersionInformation(const cv::Mat& code, int estimate, double moduleEstimate) const;

    bool alignmentEnabled;
    // thresholded may hold kUnbinarisedPixel outside the code: every read of
    // it is checked and such a read throws UnbinarisedPixelRead.
    bool partialThreshold = false;
    bool mirrored = false;
    std::uint32_t eci = 0;
    cv::Mat thresholded;
    cv::Mat warped;
    cv::Mat bordered;
    cv::Mat moduleGrid;
    std::vector<cv::Point2f> codeCorners;
    cv::Mat homography;
    std::string text;
    std::uint8_t version = 0;
    std::uint8_t moduleCount = 0;
    float warpSide = 0.0F;
    int dataType = -1;
};

// The 18-bit version information word of a version 7..40 symbol.
std::uint32_t versionInformationWord(int version);

// ---- Detection ------------------------------------------------------------------

// An adaptive threshold (cv::THRESH_BINARY, maximum 255) of one image,
// binarised only where it is asked for. Every output pixel depends only on
// the source pixels within half the block of it (the image border
// replicated), so a rectangle binarised from its source grown by that radius
// and clipped to the image holds exactly the pixels a binarisation of the
// whole image holds there. Binarised areas are tracked in square tiles;
// pixels of tiles not binarised yet keep the fill value.
class RegionThreshold {
public:
    RegionThreshold(const cv::Mat& source, int method, int block, double constant, std::uint8_t fill);

    const cv::Mat& image() const { return binary_; }
    // Binarises every tile that meets `area` (clipped to the image) and is
    // not binarised yet.
    void ensure(const cv::Rect& area);
    void ensureAll();

private:
    static constexpr int kTile = 32;

    std::size_t index(int tx, int ty) const;
    void binarise(const cv::Rect& area);

    cv::Mat source_;
    cv::Mat binary_;
    int method_;
    int block_;
    double constant_;
    int tilesX_;
    int tilesY_;
    std::vector<char> done_;
};

struct QRDetection {
    std::string text;
    std::vector<cv::Point2f> outer;  // top-left, top-right, bottom-right, bottom-left as first read
    std::array<std::vector<cv::Point2f>, 3> finders;  // centre, right, bottom finder
    cv::Mat modules;                                  // 0 dark, 255 light, true orientation
    bool mirrored = false;
};

struct QRDetectStats {
    std::uint64_t finderCount = 0;
    std::uint64_t codeCandidateCount = 0;
    std::uint64_t decodedCount = 0;
    double finderSeconds = 0.0;
    double groupingSeconds = 0.0;
    double decodingSeconds = 0.0;
};

// The fixed state of the thread's cv::theRNG() during detect.
inline constexpr std::uint64_t kDetectRandomState = 2391;

std::vector<QRDetection> detect(const cv::Mat& gray, QRDetectStats* stats);

// One step of detect: the code of one candidate, decoded against the
// binarised image, or nothing when it does not decode (an OpenCV error
// while decoding counts as that).
std::optional<QRDetection> decodeCandidate(const QRCodeCandidate& candidate, const cv::Mat& gray,
                                           const cv::Mat& binary);

}  // namespace kestrivan_qr_port
