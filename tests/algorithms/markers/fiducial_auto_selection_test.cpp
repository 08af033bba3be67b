#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/markers/fiducial_family.h"
#include "base/rassert/rassert.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::markers {
namespace {

using F = FiducialFamily;
using Status = FiducialAutoSelectionStatus;

using test_support::failedCondition;

TEST(FiducialAutoSamplePlanTest, FirstMedianAndLastWithoutRepeats) {
    struct Case {
        std::uint64_t images;
        std::uint64_t first, median, last;
        std::vector<std::uint64_t> unique;
    };
    for (const Case& c : std::vector<Case>{{1, 0, 0, 0, {0}},
                                           {2, 0, 1, 1, {0, 1}},
                                           {3, 0, 1, 2, {0, 1, 2}},
                                           {10, 0, 5, 9, {0, 5, 9}}}) {
        const FiducialAutoSamplePlan plan = planFiducialAutoSamples(c.images);
        EXPECT_EQ(plan.first, c.first) << c.images;
        EXPECT_EQ(plan.median, c.median) << c.images;
        EXPECT_EQ(plan.last, c.last) << c.images;
        EXPECT_EQ(plan.uniqueSampleIndices, c.unique) << c.images;
    }
    EXPECT_EQ(failedCondition([] { planFiducialAutoSamples(0); }), "imageCount > 0U");
}

TEST(FiducialAutoSelectionTest, Decisions) {
    struct Case {
        std::string name;
        std::vector<FiducialFamilyCounts> rows;
        Status status;
        std::optional<F> family;
        std::uint64_t total;
        std::vector<F> tied;
        bool nested;
    };
    const std::vector<Case> cases = {
        {"no rows", {}, Status::NoSupportedTags, std::nullopt, 0, {}, false},
        {"all zero", {{F::AprilTag36h11, {0, 0}}, {F::Aruco4x4_50, {0, 0}}}, Status::NoSupportedTags, std::nullopt, 0,
         {}, false},
        {"single winner",
         {{F::AprilTag36h11, {1, 0, 1}}, {F::Aruco5x5_250, {4, 3, 2}}, {F::MetashapeCircular16Bit, {2, 2, 2}}},
         Status::Selected, F::Aruco5x5_250, 9, {F::Aruco5x5_250}, false},
        {"nested 4x4 dictionaries",
         {{F::Aruco4x4_250, {7}}, {F::Aruco4x4_100, {7}}, {F::Aruco4x4_1000, {7}}, {F::Aruco4x4_50, {7}}},
         Status::Selected, F::Aruco4x4_50, 7, {F::Aruco4x4_250, F::Aruco4x4_100, F::Aruco4x4_1000, F::Aruco4x4_50},
         true},
        {"different grids", {{F::Aruco4x4_100, {3}}, {F::Aruco5x5_100, {3}}}, Status::Tied, std::nullopt, 3,
         {F::Aruco4x4_100, F::Aruco5x5_100}, false},
        {"apriltag tie", {{F::Aruco4x4_50, {3}}, {F::AprilTag36h11, {3}}}, Status::Tied, std::nullopt, 3,
         {F::Aruco4x4_50, F::AprilTag36h11}, false},
        {"original aruco is not nested", {{F::ArucoOriginal, {2}}, {F::Aruco4x4_50, {2}}}, Status::Tied,
         std::nullopt, 2, {F::ArucoOriginal, F::Aruco4x4_50}, false},
        {"circular tie", {{F::MetashapeCircular12Bit, {5}}, {F::MetashapeCircular14Bit, {5}}}, Status::Tied,
         std::nullopt, 5, {F::MetashapeCircular12Bit, F::MetashapeCircular14Bit}, false},
        {"qr never scores", {{F::Qr, {40, 40}}, {F::AprilTag16h5, {1, 0}}}, Status::Selected, F::AprilTag16h5, 1,
         {F::AprilTag16h5}, false},
    };
    for (const Case& c : cases) {
        const FiducialAutoSelection selection = selectAutomaticFiducialFamily(c.rows);
        EXPECT_EQ(selection.status, c.status) << c.name;
        EXPECT_EQ(selection.family, c.family) << c.name;
        EXPECT_EQ(selection.admittedTotal, c.total) << c.name;
        EXPECT_EQ(selection.tiedFamilies, c.tied) << c.name;
        EXPECT_EQ(selection.nestedTieResolved, c.nested) << c.name;
    }
}

TEST(FiducialAutoSelectionTest, BrokenRowsRaise) {
    EXPECT_EQ(failedCondition([] { selectAutomaticFiducialFamily({{static_cast<F>(26), {1}}}); }),
              "fiducialFamilyDescriptor(familyCounts[lhs].family) != nullptr");
    EXPECT_EQ(failedCondition([] { selectAutomaticFiducialFamily({{F::Aruco4x4_50, {1, 2}}, {F::Qr, {1}}}); }),
              "familyCounts[lhs].admittedCounts.size() == *sampleCount");
    EXPECT_EQ(failedCondition([] { selectAutomaticFiducialFamily({{F::Aruco4x4_50, {1}}, {F::Aruco4x4_50, {0}}}); }),
              "familyCounts[lhs].family != familyCounts[rhs].family");
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(failedCondition([&] { selectAutomaticFiducialFamily({{F::Aruco4x4_50, {huge, 1}}}); }),
              "count <= std::numeric_limits<std::size_t>::max() - total");
    // A huge QR row is skipped before its counts are summed.
    EXPECT_EQ(selectAutomaticFiducialFamily({{F::Qr, {huge, huge}}}).status, Status::NoSupportedTags);
}

}  // namespace
}  // namespace kestrivan::algorithms::markers
