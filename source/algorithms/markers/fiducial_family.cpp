#include "algorithms/markers/fiducial_family.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::markers {
namespace {

using F = FiducialFamily;

// Keys are stored in settings and project files: never change them.
constexpr std::array<FiducialFamilyDescriptor, 26> kFamilies = {{
    {F::AprilTag16h5, "tag16h5", "AprilTag 16h5", 0, 0, 0},
    {F::AprilTag25h9, "tag25h9", "AprilTag 25h9", 0, 0, 0},
    {F::AprilTag36h10, "tag36h10", "AprilTag 36h10", 0, 0, 0},
    {F::AprilTag36h11, "tag36h11", "AprilTag 36h11", 0, 0, 0},
    {F::Aruco4x4_50, "aruco4x4_50", "ArUco 4x4 50", 4, 50, 0},
    {F::Aruco4x4_100, "aruco4x4_100", "ArUco 4x4 100", 4, 100, 0},
    {F::Aruco4x4_250, "aruco4x4_250", "ArUco 4x4 250", 4, 250, 0},
    {F::Aruco4x4_1000, "aruco4x4_1000", "ArUco 4x4 1000", 4, 1000, 0},
    {F::Aruco5x5_50, "aruco5x5_50", "ArUco 5x5 50", 5, 50, 0},
    {F::Aruco5x5_100, "aruco5x5_100", "ArUco 5x5 100", 5, 100, 0},
    {F::Aruco5x5_250, "aruco5x5_250", "ArUco 5x5 250", 5, 250, 0},
    {F::Aruco5x5_1000, "aruco5x5_1000", "ArUco 5x5 1000", 5, 1000, 0},
    {F::Aruco6x6_50, "aruco6x6_50", "ArUco 6x6 50", 6, 50, 0},
    {F::Aruco6x6_100, "aruco6x6_100", "ArUco 6x6 100", 6, 100, 0},
    {F::Aruco6x6_250, "aruco6x6_250", "ArUco 6x6 250", 6, 250, 0},
    {F::Aruco6x6_1000, "aruco6x6_1000", "ArUco 6x6 1000", 6, 1000, 0},
    {F::Aruco7x7_50, "aruco7x7_50", "ArUco 7x7 50", 7, 50, 0},
    {F::Aruco7x7_100, "aruco7x7_100", "ArUco 7x7 100", 7, 100, 0},
    {F::Aruco7x7_250, "aruco7x7_250", "ArUco 7x7 250", 7, 250, 0},
    {F::Aruco7x7_1000, "aruco7x7_1000", "ArUco 7x7 1000", 7, 1000, 0},
    {F::ArucoOriginal, "aruco_original", "ArUco Original", 0, 0, 0},
    {F::MetashapeCircular12Bit, "metashape_circular_12bit", "Metashape circular 12-bit", 0, 0, 12},
    {F::MetashapeCircular14Bit, "metashape_circular_14bit", "Metashape circular 14-bit", 0, 0, 14},
    {F::MetashapeCircular16Bit, "metashape_circular_16bit", "Metashape circular 16-bit", 0, 0, 16},
    {F::MetashapeCircular20Bit, "metashape_circular_20bit", "Metashape circular 20-bit", 0, 0, 20},
    {F::Qr, "qr", "QR", 0, 0, 0},
}};

}  // namespace

std::span<const FiducialFamilyDescriptor> fiducialFamilyDescriptors() { return kFamilies; }

const FiducialFamilyDescriptor* fiducialFamilyDescriptor(FiducialFamily family) {
    const auto found = std::find_if(kFamilies.begin(), kFamilies.end(),
                                    [family](const FiducialFamilyDescriptor& row) { return row.family == family; });
    return found == kFamilies.end() ? nullptr : &*found;
}

std::string_view fiducialFamilyName(FiducialFamily family) {
    const FiducialFamilyDescriptor* row = fiducialFamilyDescriptor(family);
    return row != nullptr ? row->name : std::string_view("invalid");
}

std::string_view fiducialFamilyDisplayName(FiducialFamily family) {
    const FiducialFamilyDescriptor* row = fiducialFamilyDescriptor(family);
    return row != nullptr ? row->label : std::string_view("Invalid fiducial family");
}

std::optional<FiducialFamily> parseFiducialFamily(std::string_view text) {
    for (const FiducialFamilyDescriptor& row : kFamilies) {
        if (row.name == text) {
            return row.family;
        }
    }
    return std::nullopt;
}

bool isKnownFiducialFamily(FiducialFamily family) { return fiducialFamilyDescriptor(family) != nullptr; }

bool isCircularFiducialFamily(FiducialFamily family) { return fiducialFamilyCircularCodeBits(family).has_value(); }

std::optional<std::uint32_t> fiducialFamilyCircularCodeBits(FiducialFamily family) {
    const FiducialFamilyDescriptor* row = fiducialFamilyDescriptor(family);
    if (row == nullptr || row->circularCodeBits == 0U) {
        return std::nullopt;
    }
    return row->circularCodeBits;
}

std::vector<FiducialFamily> fiducialDetectionFamilies(std::optional<FiducialFamily> selected, bool include_qr) {
    std::vector<FiducialFamily> families;
    if (selected.has_value()) {
        families.push_back(*selected);
    }
    if (include_qr && selected != FiducialFamily::Qr) {
        families.push_back(FiducialFamily::Qr);
    }
    return families;
}

bool fiducialDetectorBackendAvailable() { return true; }

std::optional<std::int32_t> arucoDictionaryForFamily(FiducialFamily family) {
    if (fiducialFamilyCircularCodeBits(family).has_value()) {
        return std::nullopt;
    }
    const auto value = static_cast<std::int32_t>(family);
    if (value >= 0 && value <= 3) {
        return 17 + value;  // DICT_APRILTAG_16h5 .. DICT_APRILTAG_36h11
    }
    if (value >= 4 && value <= 19) {
        return value - 4;  // DICT_4X4_50 .. DICT_7X7_1000
    }
    if (family == FiducialFamily::ArucoOriginal) {
        return 16;  // DICT_ARUCO_ORIGINAL
    }
    return std::nullopt;
}

FiducialAutoSamplePlan planFiducialAutoSamples(std::uint64_t imageCount) {
    RASSERT(imageCount > 0U, imageCount);
    FiducialAutoSamplePlan plan;
    plan.first = 0;
    plan.median = imageCount / 2U;
    plan.last = imageCount - 1U;
    for (const std::uint64_t index : {plan.first, plan.median, plan.last}) {
        if (std::find(plan.uniqueSampleIndices.begin(), plan.uniqueSampleIndices.end(), index) ==
            plan.uniqueSampleIndices.end()) {
            plan.uniqueSampleIndices.push_back(index);
        }
    }
    return plan;
}

FiducialAutoSelection selectAutomaticFiducialFamily(const std::vector<FiducialFamilyCounts>& familyCounts) {
    FiducialAutoSelection result;
    std::optional<std::size_t> sampleCount;
    for (std::size_t lhs = 0; lhs < familyCounts.size(); ++lhs) {
        const FiducialFamilyCounts& row = familyCounts[lhs];
        RASSERT(fiducialFamilyDescriptor(familyCounts[lhs].family) != nullptr, lhs,
                static_cast<std::int32_t>(row.family));
        if (!sampleCount.has_value()) {
            sampleCount = row.admittedCounts.size();
        }
        RASSERT(familyCounts[lhs].admittedCounts.size() == *sampleCount, lhs, row.admittedCounts.size(),
                *sampleCount);
        for (std::size_t rhs = lhs + 1; rhs < familyCounts.size(); ++rhs) {
            RASSERT(familyCounts[lhs].family != familyCounts[rhs].family, lhs, rhs, fiducialFamilyName(row.family));
        }
        if (row.family == FiducialFamily::Qr) {
            continue;  // searched on every image anyway; never a candidate
        }
        std::size_t total = 0;
        for (const std::uint64_t count : row.admittedCounts) {
            RASSERT(count <= std::numeric_limits<std::size_t>::max() - total, lhs, total, count);
            total += count;
        }
        if (total > result.admittedTotal) {
            result.admittedTotal = total;
            result.tiedFamilies = {row.family};
        } else if (total == result.admittedTotal && total != 0U) {
            result.tiedFamilies.push_back(row.family);
        }
    }
    if (result.admittedTotal == 0U) {
        result.tiedFamilies.clear();
        return result;
    }
    if (result.tiedFamilies.size() > 1U) {
        const FiducialFamilyDescriptor* choice = nullptr;
        for (const FiducialFamily family : result.tiedFamilies) {
            const FiducialFamilyDescriptor* row = fiducialFamilyDescriptor(family);
            if (row->arucoGridSize == 0U || (choice != nullptr && row->arucoGridSize != choice->arucoGridSize)) {
                result.status = FiducialAutoSelectionStatus::Tied;
                return result;
            }
            if (choice == nullptr || row->arucoIdCount < choice->arucoIdCount) {
                choice = row;
            }
        }
        result.status = FiducialAutoSelectionStatus::Selected;
        result.family = choice->family;
        result.nestedTieResolved = true;
        return result;
    }
    RASSERT(result.tiedFamilies.size() == 1U, result.tiedFamilies.size(), result.admittedTotal);
    result.status = FiducialAutoSelectionStatus::Selected;
    result.family = result.tiedFamilies.front();
    return result;
}

}  // namespace kestrivan::algorithms::markers
