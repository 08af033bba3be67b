#pragma once

// The closed list of fiducial marker families: their stable keys (what
// settings, project files and logs store), display labels and the few
// properties by which detection tells them apart. Square tags (values 0 to
// 20) are detected through an OpenCV dictionary, circular coded targets
// (21 to 24) carry a code length, and QR codes (25) have their own detector.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrivan::algorithms::markers {

// Values outside 0..25 can occur in memory (a corrupted or foreign value);
// every lookup treats them as absent from the table.
enum class FiducialFamily : std::int32_t {
    AprilTag16h5 = 0,
    AprilTag25h9 = 1,
    AprilTag36h10 = 2,
    AprilTag36h11 = 3,
    Aruco4x4_50 = 4,
    Aruco4x4_100 = 5,
    Aruco4x4_250 = 6,
    Aruco4x4_1000 = 7,
    Aruco5x5_50 = 8,
    Aruco5x5_100 = 9,
    Aruco5x5_250 = 10,
    Aruco5x5_1000 = 11,
    Aruco6x6_50 = 12,
    Aruco6x6_100 = 13,
    Aruco6x6_250 = 14,
    Aruco6x6_1000 = 15,
    Aruco7x7_50 = 16,
    Aruco7x7_100 = 17,
    Aruco7x7_250 = 18,
    Aruco7x7_1000 = 19,
    ArucoOriginal = 20,
    MetashapeCircular12Bit = 21,
    MetashapeCircular14Bit = 22,
    MetashapeCircular16Bit = 23,
    MetashapeCircular20Bit = 24,
    Qr = 25,
};

struct FiducialFamilyDescriptor {
    FiducialFamily family;
    std::string_view name;   // the key: lower case, no blanks, unique
    std::string_view label;  // shown to users
    // Side of the inner bit grid and id count of an OpenCV predefined ArUco
    // dictionary; 0 for every other family ("aruco_original" included, so
    // that it never counts as part of a nested ArUco set).
    std::uint32_t arucoGridSize;
    std::uint32_t arucoIdCount;
    std::uint32_t circularCodeBits;  // 12, 14, 16 or 20 for circular targets, else 0
};

// All lookups are pure and callable from any thread; returned views point
// into static storage.
std::span<const FiducialFamilyDescriptor> fiducialFamilyDescriptors();
const FiducialFamilyDescriptor* fiducialFamilyDescriptor(FiducialFamily family);
std::string_view fiducialFamilyName(FiducialFamily family);         // "invalid" when unknown
std::string_view fiducialFamilyDisplayName(FiducialFamily family);  // "Invalid fiducial family" when unknown
// Exact, case-sensitive key match; labels never parse.
std::optional<FiducialFamily> parseFiducialFamily(std::string_view text);
bool isKnownFiducialFamily(FiducialFamily family);
bool isCircularFiducialFamily(FiducialFamily family);
std::optional<std::uint32_t> fiducialFamilyCircularCodeBits(FiducialFamily family);

// The families detected on every image of a run: the selected one, then QR
// when include_qr is set and the selected family is not QR already.
std::vector<FiducialFamily> fiducialDetectionFamilies(std::optional<FiducialFamily> selected, bool include_qr);

// The square-tag back end (OpenCV aruco) is always linked here.
bool fiducialDetectorBackendAvailable();

// The OpenCV predefined aruco dictionary of a square-tag family: AprilTag
// families 0..3 give 17..20, ArUco 4x4..7x7 (4..19) give 0..15, the
// original ArUco family gives 16; circular families, QR and unknown values
// have none.
std::optional<std::int32_t> arucoDictionaryForFamily(FiducialFamily family);

// The images probed when the family is chosen automatically: the first, the
// middle and the last, each sampled once.
struct FiducialAutoSamplePlan {
    std::uint64_t first = 0;
    std::uint64_t median = 0;  // imageCount / 2
    std::uint64_t last = 0;
    std::vector<std::uint64_t> uniqueSampleIndices;  // first, median, last without repeats
};

// imageCount must be positive.
FiducialAutoSamplePlan planFiducialAutoSamples(std::uint64_t imageCount);

// Admitted detections of one probed family on each unique sample image.
struct FiducialFamilyCounts {
    FiducialFamily family = FiducialFamily::AprilTag16h5;
    std::vector<std::uint64_t> admittedCounts;
};

enum class FiducialAutoSelectionStatus : std::int32_t {
    Selected = 0,
    NoSupportedTags = 1,
    Tied = 2,
};

struct FiducialAutoSelection {
    FiducialAutoSelectionStatus status = FiducialAutoSelectionStatus::NoSupportedTags;
    std::optional<FiducialFamily> family;  // present exactly when Selected
    std::uint64_t admittedTotal = 0;       // the largest total over the samples
    std::vector<FiducialFamily> tiedFamilies;  // all families with that total, in input order
    bool nestedTieResolved = false;            // the same-grid ArUco rule chose among several
};

// The family with the most admitted detections over the samples. QR rows
// never score. A tie is resolved only among ArUco dictionaries of one grid
// size, which nest (the smaller one's markers are the first markers of the
// larger), so the smallest of them wins; any other tie stays Tied. Rows must
// name known families once each and share one sample count.
FiducialAutoSelection selectAutomaticFiducialFamily(const std::vector<FiducialFamilyCounts>& familyCounts);

}  // namespace kestrivan::algorithms::markers
