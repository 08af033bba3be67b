#include "algorithms/markers/fiducial_family.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrivan::algorithms::markers {
namespace {

FiducialFamily family(std::int32_t value) { return static_cast<FiducialFamily>(value); }

TEST(FiducialFamilyTest, TableRowsAreInValueOrderAndKeysRoundTrip) {
    const auto rows = fiducialFamilyDescriptors();
    ASSERT_EQ(rows.size(), 26U);
    for (std::int32_t value = 0; value < 26; ++value) {
        const FiducialFamilyDescriptor& row = rows[static_cast<std::size_t>(value)];
        EXPECT_EQ(row.family, family(value));
        EXPECT_EQ(fiducialFamilyDescriptor(family(value)), &row);
        EXPECT_EQ(parseFiducialFamily(row.name), family(value)) << row.name;
        EXPECT_EQ(parseFiducialFamily(fiducialFamilyName(family(value))), family(value));
        EXPECT_TRUE(isKnownFiducialFamily(family(value)));
    }
    // Rows the detectors and the automatic selection rely on.
    EXPECT_EQ(fiducialFamilyName(family(6)), "aruco4x4_250");
    EXPECT_EQ(fiducialFamilyDisplayName(family(6)), "ArUco 4x4 250");
    EXPECT_EQ(rows[6].arucoGridSize, 4U);
    EXPECT_EQ(rows[6].arucoIdCount, 250U);
    EXPECT_EQ(rows[19].arucoGridSize, 7U);
    EXPECT_EQ(rows[19].arucoIdCount, 1000U);
    EXPECT_EQ(rows[20].arucoGridSize, 0U) << "aruco_original is never part of a nested set";
    EXPECT_EQ(fiducialFamilyDisplayName(family(24)), "Metashape circular 20-bit");
    EXPECT_EQ(fiducialFamilyDisplayName(family(25)), "QR");
}

TEST(FiducialFamilyTest, UnknownValuesAreAbsent) {
    for (const std::int32_t value : {26, -1, 1000}) {
        EXPECT_EQ(fiducialFamilyName(family(value)), "invalid");
        EXPECT_EQ(fiducialFamilyDisplayName(family(value)), "Invalid fiducial family");
        EXPECT_EQ(fiducialFamilyDescriptor(family(value)), nullptr);
        EXPECT_FALSE(isKnownFiducialFamily(family(value)));
        EXPECT_FALSE(isCircularFiducialFamily(family(value)));
        EXPECT_EQ(arucoDictionaryForFamily(family(value)), std::nullopt);
    }
}

TEST(FiducialFamilyTest, ParsingIsExact) {
    EXPECT_EQ(parseFiducialFamily("tag16h5"), family(0));
    EXPECT_EQ(parseFiducialFamily("metashape_circular_20bit"), family(24));
    EXPECT_EQ(parseFiducialFamily("qr"), family(25));
    for (const char* text : {"auto", "disabled", "QR", " qr", "qr ", "ArUco 4x4 50", "", "tag16h"}) {
        EXPECT_EQ(parseFiducialFamily(text), std::nullopt) << '"' << text << '"';
    }
}

TEST(FiducialFamilyTest, CircularFamiliesAndCodeBits) {
    for (std::int32_t value = -1; value <= 26; ++value) {
        const bool circular = value >= 21 && value <= 24;
        EXPECT_EQ(isCircularFiducialFamily(family(value)), circular) << value;
        if (!circular) {
            EXPECT_EQ(fiducialFamilyCircularCodeBits(family(value)), std::nullopt) << value;
        }
    }
    EXPECT_EQ(fiducialFamilyCircularCodeBits(family(21)), 12U);
    EXPECT_EQ(fiducialFamilyCircularCodeBits(family(22)), 14U);
    EXPECT_EQ(fiducialFamilyCircularCodeBits(family(23)), 16U);
    EXPECT_EQ(fiducialFamilyCircularCodeBits(family(24)), 20U);
}

TEST(FiducialFamilyTest, DetectionFamilies) {
    using List = std::vector<FiducialFamily>;
    EXPECT_EQ(fiducialDetectionFamilies(std::nullopt, true), (List{family(25)}));
    EXPECT_EQ(fiducialDetectionFamilies(family(25), true), (List{family(25)}));
    EXPECT_EQ(fiducialDetectionFamilies(family(3), true), (List{family(3), family(25)}));
    EXPECT_EQ(fiducialDetectionFamilies(family(3), false), (List{family(3)}));
    EXPECT_EQ(fiducialDetectionFamilies(std::nullopt, false), List{});
    EXPECT_TRUE(fiducialDetectorBackendAvailable());
}

TEST(FiducialFamilyTest, OpenCvDictionaries) {
    for (std::int32_t value = 0; value <= 3; ++value) {
        EXPECT_EQ(arucoDictionaryForFamily(family(value)), 17 + value);  // AprilTag
    }
    for (std::int32_t value = 4; value <= 19; ++value) {
        EXPECT_EQ(arucoDictionaryForFamily(family(value)), value - 4);  // 4x4_50 .. 7x7_1000
    }
    EXPECT_EQ(arucoDictionaryForFamily(family(20)), 16);
    for (std::int32_t value = 21; value <= 25; ++value) {
        EXPECT_EQ(arucoDictionaryForFamily(family(value)), std::nullopt);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::markers
