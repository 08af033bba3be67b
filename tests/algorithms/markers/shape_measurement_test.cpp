#include "algorithms/markers/shape_measurement.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::markers {
namespace {

using base::rassert::RuntimeAssertError;
using Polygon = std::vector<ShapePoint2>;

// ---- independent references -------------------------------------------------

double shoelaceArea(const Polygon& polygon) {
    double twice = 0.0;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const ShapePoint2& a = polygon[i];
        const ShapePoint2& b = polygon[(i + 1) % polygon.size()];
        twice += a[0] * b[1] - a[1] * b[0];
    }
    return std::abs(twice) * 0.5;
}

// Even-odd area by sampling: a cell centre is inside when a ray towards +u
// crosses the outline an odd number of times.
double rasterEvenOddArea(const Polygon& polygon, int cells) {
    double minU = polygon[0][0];
    double maxU = minU;
    double minV = polygon[0][1];
    double maxV = minV;
    for (const ShapePoint2& p : polygon) {
        minU = std::min(minU, p[0]);
        maxU = std::max(maxU, p[0]);
        minV = std::min(minV, p[1]);
        maxV = std::max(maxV, p[1]);
    }
    const double du = (maxU - minU) / cells;
    const double dv = (maxV - minV) / cells;
    std::size_t inside = 0;
    for (int row = 0; row < cells; ++row) {
        const double v = minV + (row + 0.5) * dv;
        for (int column = 0; column < cells; ++column) {
            const double u = minU + (column + 0.5) * du;
            bool odd = false;
            for (std::size_t i = 0; i < polygon.size(); ++i) {
                const ShapePoint2& a = polygon[i];
                const ShapePoint2& b = polygon[(i + 1) % polygon.size()];
                if ((a[1] > v) != (b[1] > v)) {
                    const double crossing = a[0] + (b[0] - a[0]) * (v - a[1]) / (b[1] - a[1]);
                    if (crossing > u) {
                        odd = !odd;
                    }
                }
            }
            inside += odd ? 1U : 0U;
        }
    }
    return static_cast<double>(inside) * du * dv;
}

Polygon regularPolygon(std::size_t count, double radius, std::size_t step) {
    Polygon polygon;
    for (std::size_t k = 0; k < count; ++k) {
        const double angle = std::numbers::pi / 2.0 + 2.0 * std::numbers::pi * static_cast<double>((k * step) % count) /
                                                          static_cast<double>(count);
        polygon.push_back({radius * std::cos(angle), radius * std::sin(angle)});
    }
    return polygon;
}

// Rigid motion: rotation about a unit axis (Rodrigues) and a translation.
struct Motion {
    ShapePoint3 axis;
    double angle;
    ShapePoint3 shift;

    std::array<ShapePoint3, 3> rotation() const {
        const double norm = std::hypot(axis[0], axis[1], axis[2]);
        const double x = axis[0] / norm;
        const double y = axis[1] / norm;
        const double z = axis[2] / norm;
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        const double t = 1.0 - c;
        return {{{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
                 {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
                 {t * x * z - s * y, t * y * z + s * x, t * z * z + c}}};
    }
    ShapePoint3 apply(double u, double v, double w) const {
        const auto r = rotation();
        return {r[0][0] * u + r[0][1] * v + r[0][2] * w + shift[0], r[1][0] * u + r[1][1] * v + r[1][2] * w + shift[1],
                r[2][0] * u + r[2][1] * v + r[2][2] * w + shift[2]};
    }
    ShapePoint3 normal() const {
        const auto r = rotation();
        return {r[0][2], r[1][2], r[2][2]};
    }
};

std::vector<ShapePoint3> lift(const Polygon& polygon, const Motion& motion) {
    std::vector<ShapePoint3> points;
    for (const ShapePoint2& p : polygon) {
        points.push_back(motion.apply(p[0], p[1], 0.0));
    }
    return points;
}

std::vector<ShapePoint3> flat(const Polygon& polygon) { return lift(polygon, Motion{{0.0, 0.0, 1.0}, 0.0, {}}); }

double dot3(const ShapePoint3& a, const ShapePoint3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double distance2(const ShapePoint2& a, const ShapePoint2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

void expectVector(const ShapePoint3& actual, const ShapePoint3& expected, double tolerance, const std::string& what) {
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " component " << i;
    }
}

void expectRightHandedOrthonormal(const ShapeMeasurement& m) {
    EXPECT_NEAR(dot3(m.axisX, m.axisX), 1.0, 1e-12);
    EXPECT_NEAR(dot3(m.axisY, m.axisY), 1.0, 1e-12);
    EXPECT_NEAR(dot3(m.axisZ, m.axisZ), 1.0, 1e-12);
    EXPECT_NEAR(dot3(m.axisX, m.axisY), 0.0, 1e-12);
    EXPECT_NEAR(dot3(m.axisX, m.axisZ), 0.0, 1e-12);
    EXPECT_NEAR(dot3(m.axisY, m.axisZ), 0.0, 1e-12);
    const ShapePoint3 xy{m.axisX[1] * m.axisY[2] - m.axisX[2] * m.axisY[1],
                         m.axisX[2] * m.axisY[0] - m.axisX[0] * m.axisY[2],
                         m.axisX[0] * m.axisY[1] - m.axisX[1] * m.axisY[0]};
    expectVector(m.axisZ, xy, 1e-12, "axisZ = axisX x axisY");
}

// ---- documented examples ---------------------------------------------------

TEST(ShapeMeasurement, OpenTwoPointLineUsesTheLineFrame) {
    const ShapeMeasurement m = measureShape({{0.0, 0.0, 0.0}, {3.0, 4.0, 0.0}}, false);
    ASSERT_EQ(m.segmentLengths.size(), 1U);
    EXPECT_DOUBLE_EQ(m.segmentLengths[0], 5.0);
    EXPECT_DOUBLE_EQ(m.totalLength, 5.0);
    EXPECT_NEAR(m.planarTotalLength, 5.0, 1e-12);
    EXPECT_EQ(m.area, 0.0);
    EXPECT_FALSE(m.hasArea);
    EXPECT_TRUE(m.degenerateFrame);
    EXPECT_EQ(m.rmsPlaneDistance, 0.0);
    EXPECT_EQ(m.maxPlaneDistance, 0.0);
    expectVector(m.origin, {1.5, 2.0, 0.0}, 1e-15, "origin");
    expectVector(m.axisX, {0.6, 0.8, 0.0}, 1e-12, "axisX");
    expectVector(m.axisY, {0.0, 0.0, 1.0}, 1e-12, "axisY");
    expectVector(m.axisZ, {0.8, -0.6, 0.0}, 1e-12, "axisZ");
    ASSERT_EQ(m.planarPoints.size(), 2U);
    EXPECT_NEAR(m.planarPoints[0][0], -2.5, 1e-12);
    EXPECT_NEAR(m.planarPoints[1][0], 2.5, 1e-12);
    EXPECT_NEAR(m.planarPoints[0][1], 0.0, 1e-12);
}

TEST(ShapeMeasurement, ClosedRightTriangle) {
    const ShapeMeasurement m = measureShape({{0.0, 0.0, 0.0}, {4.0, 0.0, 0.0}, {0.0, 3.0, 0.0}}, true);
    ASSERT_EQ(m.segmentLengths.size(), 3U);
    EXPECT_DOUBLE_EQ(m.segmentLengths[0], 4.0);
    EXPECT_DOUBLE_EQ(m.segmentLengths[1], 5.0);
    EXPECT_DOUBLE_EQ(m.segmentLengths[2], 3.0);
    EXPECT_DOUBLE_EQ(m.totalLength, 12.0);
    EXPECT_NEAR(m.planarTotalLength, 12.0, 1e-12);
    EXPECT_NEAR(m.area, 6.0, 1e-12);
    EXPECT_TRUE(m.hasArea);
    EXPECT_FALSE(m.degenerateFrame);
    expectVector(m.axisZ, {0.0, 0.0, 1.0}, 1e-12, "axisZ");
    EXPECT_NEAR(m.rmsPlaneDistance, 0.0, 1e-12);
    EXPECT_NEAR(m.maxPlaneDistance, 0.0, 1e-12);
    expectRightHandedOrthonormal(m);
}

// ---- even-odd rule -----------------------------------------------------------

struct EvenOddCase {
    std::string name;
    Polygon outline;
    double expected;  // exact even-odd area
};

std::vector<EvenOddCase> evenOddCases() {
    // Inner pentagon of the unit pentagram: circumradius cos 72 / cos 36; the
    // five points are isosceles triangles on its sides with base angles 72.
    const double inner = std::cos(2.0 * std::numbers::pi / 5.0) / std::cos(std::numbers::pi / 5.0);
    const double side = 2.0 * inner * std::sin(std::numbers::pi / 5.0);
    const double pentagramPoints = 5.0 * (side / 2.0) * (side / 2.0) * std::tan(2.0 * std::numbers::pi / 5.0);
    return {
        {"bow_tie", {{0, 0}, {2, 2}, {2, 0}, {0, 2}}, 2.0},
        {"pentagram", regularPolygon(5, 1.0, 2), pentagramPoints},
        // Outer square 4 x 4 and an inner square 2 x 2 joined by a bridge
        // walked both ways, both loops counter-clockwise: winding 2 inside the
        // hole, so a non-zero rule would give 16.
        {"square_with_same_sense_hole",
         {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 2}, {1, 2}, {1, 1}, {3, 1}, {3, 3}, {1, 3}, {1, 2}, {0, 2}},
         12.0},
        // The same square walked twice: every point is enclosed twice.
        {"square_traced_twice", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0.0},
        // Figure eight of two unit squares meeting in one vertex.
        {"squares_touching_at_a_vertex", {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}, {0, 1}}, 2.0},
        // Two overlapping squares drawn as one outline: the 1 x 1 overlap is
        // crossed twice and drops out (4 + 4 - 2 x 1).
        {"overlapping_squares",
         {{0, 0}, {2, 0}, {2, 1}, {3, 1}, {3, 3}, {1, 3}, {1, 1}, {2, 1}, {2, 2}, {0, 2}},
         6.0},
        // Repeated and collinear vertices change nothing.
        {"triangle_with_repeated_vertex", {{0, 0}, {4, 0}, {4, 0}, {0, 3}}, 6.0},
        {"triangle_with_collinear_vertex", {{0, 0}, {2, 0}, {4, 0}, {0, 3}}, 6.0},
    };
}

std::vector<Polygon> cyclicVariants(const Polygon& outline) {
    std::vector<Polygon> variants;
    for (std::size_t start = 0; start < outline.size(); ++start) {
        Polygon forward;
        Polygon backward;
        for (std::size_t k = 0; k < outline.size(); ++k) {
            forward.push_back(outline[(start + k) % outline.size()]);
            backward.push_back(outline[(start + outline.size() - k) % outline.size()]);
        }
        variants.push_back(forward);
        variants.push_back(backward);
    }
    return variants;
}

TEST(ShapeMeasurement, EvenOddAreaOfSelfIntersectingOutlines) {
    for (const EvenOddCase& c : evenOddCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(rasterEvenOddArea(c.outline, 600), c.expected, 0.02) << "reference disagrees";
        // The area belongs to the outline, not to where it starts or its sense.
        for (const Polygon& variant : cyclicVariants(c.outline)) {
            EXPECT_NEAR(evenOddPolygonArea(variant), c.expected, 1e-12);
        }
        const ShapeMeasurement m = measureShape(flat(c.outline), true);
        EXPECT_NEAR(m.area, c.expected, 1e-12);
        EXPECT_TRUE(m.hasArea);
    }
    EXPECT_NEAR(evenOddCases()[1].expected, 0.7757, 1e-4);
}

TEST(ShapeMeasurement, EvenOddAreaOfTangledOutlinesMatchesSampling) {
    // Pseudo-random outlines with many self-crossings; the reference samples
    // the even-odd rule on a fine grid.
    std::uint64_t state = 2391;
    const auto next = [&state]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
    };
    for (const std::size_t count : {5U, 7U, 9U, 13U}) {
        Polygon outline;
        for (std::size_t k = 0; k < count; ++k) {
            outline.push_back({next() * 3.0 - 1.0, next() * 2.0 + 0.5});
        }
        SCOPED_TRACE(count);
        const double reference = rasterEvenOddArea(outline, 1500);
        const double area = evenOddPolygonArea(outline);
        EXPECT_GT(area, 0.1);
        EXPECT_NEAR(area, reference, 2e-3 * 6.0);
    }
}

TEST(ShapeMeasurement, EvenOddAreaWithoutAnEnclosedRegionIsZero) {
    EXPECT_EQ(evenOddPolygonArea({}), 0.0);
    EXPECT_EQ(evenOddPolygonArea({{0, 0}, {1, 1}}), 0.0);
    EXPECT_EQ(evenOddPolygonArea({{0, 0}, {1, 0}, {2, 0}}), 0.0);  // one height only
    EXPECT_EQ(evenOddPolygonArea({{0, 0}, {1, 1}, {2, 2}, {1, 1}}), 0.0);
}

// ---- plane fit --------------------------------------------------------------

TEST(ShapeMeasurement, PlanarPolygonRotatedInto3DKeepsItsMeasures) {
    const std::vector<std::pair<std::string, Polygon>> polygons = {
        {"hexagon", regularPolygon(6, 2.0, 1)},
        {"l_shape", {{0, 0}, {3, 0}, {3, 1}, {1, 1}, {1, 4}, {0, 4}}},
        {"comb", {{0, 0}, {5, 0}, {5, 3}, {4, 3}, {4, 1}, {3, 1}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}}},
        {"thin_sliver", {{0, 0}, {10, 0}, {10, 0.01}, {0, 0.02}}},
    };
    const std::vector<Motion> motions = {
        {{0, 0, 1}, 0.0, {0, 0, 0}},
        {{1, 0, 0}, std::numbers::pi / 2.0, {0, 0, 0}},  // into the world XZ plane
        {{1, 2, 3}, 0.7, {12.5, -3.0, 40.0}},
        {{-2, 1, 0.5}, 2.4, {-1000.0, 250.0, 3.0}},
        {{0.3, -0.9, 0.2}, 4.0, {0.1, 0.2, 0.3}},
    };
    for (const auto& [name, polygon] : polygons) {
        const double expectedArea = shoelaceArea(polygon);
        for (std::size_t mi = 0; mi < motions.size(); ++mi) {
            SCOPED_TRACE(name + " motion " + std::to_string(mi));
            const Motion& motion = motions[mi];
            const std::vector<ShapePoint3> points = lift(polygon, motion);
            const ShapeMeasurement m = measureShape(points, true);

            EXPECT_FALSE(m.degenerateFrame);
            expectRightHandedOrthonormal(m);
            EXPECT_NEAR(std::abs(dot3(m.axisZ, motion.normal())), 1.0, 1e-9);
            EXPECT_NEAR(m.rmsPlaneDistance, 0.0, 1e-9);
            EXPECT_NEAR(m.maxPlaneDistance, 0.0, 1e-9);
            EXPECT_NEAR(m.area, expectedArea, 1e-9 * (1.0 + expectedArea));

            ASSERT_EQ(m.segmentLengths.size(), polygon.size());
            ASSERT_EQ(m.planarPoints.size(), polygon.size());
            double perimeter = 0.0;
            for (std::size_t i = 0; i < polygon.size(); ++i) {
                const double edge = distance2(polygon[i], polygon[(i + 1) % polygon.size()]);
                perimeter += edge;
                EXPECT_NEAR(m.segmentLengths[i], edge, 1e-9);
                EXPECT_NEAR(m.planarSegmentLengths[i], edge, 1e-9);
            }
            EXPECT_NEAR(m.totalLength, perimeter, 1e-9);
            EXPECT_NEAR(m.planarTotalLength, perimeter, 1e-9);

            // The planar points are the polygon up to a rigid motion of the
            // plane: every distance survives, and the centroid sits at 0.
            double sumU = 0.0;
            double sumV = 0.0;
            for (std::size_t i = 0; i < polygon.size(); ++i) {
                sumU += m.planarPoints[i][0];
                sumV += m.planarPoints[i][1];
                for (std::size_t j = i + 1; j < polygon.size(); ++j) {
                    EXPECT_NEAR(distance2(m.planarPoints[i], m.planarPoints[j]), distance2(polygon[i], polygon[j]),
                                1e-9);
                }
            }
            EXPECT_NEAR(sumU, 0.0, 1e-9);
            EXPECT_NEAR(sumV, 0.0, 1e-9);
        }
    }
}

TEST(ShapeMeasurement, NonPlanarPointsGetTheLeastSquaresPlane) {
    // A unit square whose corners sit alternately h above and below z = 0:
    // the best plane is z = 0, every distance is h, and the in-plane outline
    // is the unit square while each 3D edge is sqrt(1 + 4 h^2).
    const double h = 0.1;
    const ShapeMeasurement m = measureShape({{0, 0, h}, {1, 0, -h}, {1, 1, h}, {0, 1, -h}}, true);
    EXPECT_FALSE(m.degenerateFrame);
    expectVector(m.axisZ, {0.0, 0.0, 1.0}, 1e-12, "axisZ");
    expectVector(m.origin, {0.5, 0.5, 0.0}, 1e-15, "origin");
    EXPECT_NEAR(m.rmsPlaneDistance, h, 1e-12);
    EXPECT_NEAR(m.maxPlaneDistance, h, 1e-12);
    EXPECT_NEAR(m.area, 1.0, 1e-12);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(m.segmentLengths[i], std::sqrt(1.0 + 4.0 * h * h), 1e-12);
        EXPECT_NEAR(m.planarSegmentLengths[i], 1.0, 1e-12);
    }
    EXPECT_NEAR(m.planarTotalLength, 4.0, 1e-12);

    // One point off a plane: signed distances mean zero, rms from them.
    const ShapeMeasurement tent = measureShape({{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}, {2, 2, 0.5}}, false);
    EXPECT_EQ(tent.segmentLengths.size(), 4U);
    EXPECT_FALSE(tent.hasArea);
    EXPECT_EQ(tent.area, 0.0);
    expectVector(tent.axisZ, {0.0, 0.0, 1.0}, 1e-12, "tent axisZ");
    // Centroid height 0.1: distances -0.1 (four times) and 0.4.
    EXPECT_NEAR(tent.maxPlaneDistance, 0.4, 1e-12);
    EXPECT_NEAR(tent.rmsPlaneDistance, std::sqrt((4 * 0.01 + 0.16) / 5.0), 1e-12);
}

// ---- degenerate point sets ------------------------------------------------------

TEST(ShapeMeasurement, DegeneratePointSets) {
    struct Case {
        std::string name;
        std::vector<ShapePoint3> points;
        bool closed;
        ShapePoint3 axisX;
        ShapePoint3 axisY;
        ShapePoint3 axisZ;
        std::vector<double> lengths;
    };
    const std::vector<Case> cases = {
        {"coincident_closed", {{2, 3, 4}, {2, 3, 4}, {2, 3, 4}}, true, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}},
        {"coincident_open", {{-1, 5, 7}, {-1, 5, 7}}, false, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0}},
        // Along X the least parallel axes Y and Z tie: Y, the earlier, wins.
        {"collinear_along_x", {{0, 1, 1}, {2, 1, 1}, {5, 1, 1}}, true, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 3, 5}},
        // Drawn towards -Y: the sign rule turns the axis to +Y; X is then the
        // least parallel axis.
        {"collinear_towards_minus_y", {{0, 0, 0}, {0, -1, 0}, {0, -3, 0}, {0, -6, 0}}, true,
         {0, 1, 0}, {1, 0, 0}, {0, 0, -1}, {1, 2, 3, 6}},
        // Along (1, 2, 2) / 3 X is least parallel: axisY is X less its part
        // along the line.
        {"collinear_oblique", {{0, 0, 0}, {1, 2, 2}, {3, 6, 6}}, true,
         {1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0},
         {4.0 / (3.0 * std::sqrt(2.0)), -1.0 / (3.0 * std::sqrt(2.0)), -1.0 / (3.0 * std::sqrt(2.0))},
         {0, 1 / std::sqrt(2.0), -1 / std::sqrt(2.0)},
         {3, 6, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ShapeMeasurement m = measureShape(c.points, c.closed);
        EXPECT_TRUE(m.degenerateFrame);
        expectVector(m.axisX, c.axisX, 1e-12, "axisX");
        expectVector(m.axisY, c.axisY, 1e-12, "axisY");
        expectVector(m.axisZ, c.axisZ, 1e-12, "axisZ");
        expectRightHandedOrthonormal(m);
        ASSERT_EQ(m.segmentLengths.size(), c.lengths.size());
        double total = 0.0;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            EXPECT_NEAR(m.segmentLengths[i], c.lengths[i], 1e-12);
            EXPECT_NEAR(m.planarSegmentLengths[i], c.lengths[i], 1e-12);
            total += c.lengths[i];
        }
        EXPECT_NEAR(m.totalLength, total, 1e-12);
        EXPECT_NEAR(m.rmsPlaneDistance, 0.0, 1e-12);
        EXPECT_NEAR(m.maxPlaneDistance, 0.0, 1e-12);
        for (const ShapePoint2& p : m.planarPoints) {
            EXPECT_NEAR(p[1], 0.0, 1e-12);  // every point on the line: one height
        }
        EXPECT_EQ(m.area, 0.0);
        EXPECT_EQ(m.hasArea, c.closed);
    }
}

TEST(ShapeMeasurement, AxisRules) {
    struct AxisCase {
        ShapePoint3 unit;
        ShapePoint3 least;
    };
    const double r = 1.0 / std::sqrt(3.0);
    for (const AxisCase& c : std::vector<AxisCase>{{{1, 0, 0}, {0, 1, 0}},
                                                   {{0, 1, 0}, {1, 0, 0}},
                                                   {{0, 0, 1}, {1, 0, 0}},
                                                   {{0.6, 0.8, 0}, {0, 0, 1}},
                                                   {{0.6, 0, -0.8}, {0, 1, 0}},
                                                   {{r, r, r}, {1, 0, 0}},
                                                   {{0.8, 0.36, -0.48}, {0, 1, 0}}}) {
        expectVector(leastParallelWorldAxis(c.unit), c.least, 0.0, "least parallel axis");
    }
    struct SignCase {
        ShapePoint3 in;
        ShapePoint3 out;
    };
    for (const SignCase& c : std::vector<SignCase>{{{-1, 0.5, 0}, {1, -0.5, 0}},
                                                   {{0.2, -0.9, 0.3}, {-0.2, 0.9, -0.3}},
                                                   {{0.1, 0.2, -0.3}, {-0.1, -0.2, 0.3}},
                                                   {{-0.5, 0.5, 0}, {0.5, -0.5, 0}},  // tie: x decides
                                                   {{0.5, -0.5, 0}, {0.5, -0.5, 0}},
                                                   {{0, -0.7, 0.7}, {0, 0.7, -0.7}},  // tie: y decides
                                                   {{0, 0, 0}, {0, 0, 0}}}) {
        ShapePoint3 v = c.in;
        canonicalizeAxisSign(v);
        expectVector(v, c.out, 0.0, "canonical sign");
    }
}

// ---- preconditions ----------------------------------------------------------------

TEST(ShapeMeasurement, RejectsTooFewOrNonFinitePoints) {
    const std::string countCondition = "points.size() >= (closed ? 3U : 2U)";
    const std::string finiteCondition =
        "std::all_of(points.cbegin(), points.cend(), [](const auto& point) { return std::all_of( point.cbegin(), "
        "point.cend(), [](const double value) { return std::isfinite(value); }); })";
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        std::vector<ShapePoint3> points;
        bool closed;
        std::string condition;
        std::string operands;
    };
    const std::vector<Case> cases = {
        {"closed_two_points", {{0, 0, 0}, {1, 0, 0}}, true, countCondition, "2 1"},
        {"open_one_point", {{0, 0, 0}}, false, countCondition, "1 0"},
        {"open_no_point", {}, false, countCondition, "0 0"},
        // The count is checked first, even when a coordinate is also bad.
        {"closed_two_points_with_nan", {{nan, 0, 0}, {1, 0, 0}}, true, countCondition, "2 1"},
        {"nan", {{0, 0, 0}, {1, nan, 0}, {0, 1, 0}}, true, finiteCondition, ""},
        {"plus_infinity", {{0, 0, inf}, {1, 0, 0}}, false, finiteCondition, ""},
        {"minus_infinity", {{0, 0, 0}, {1, 0, 0}, {-inf, 1, 0}}, false, finiteCondition, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)measureShape(c.points, c.closed);
            ADD_FAILURE() << "no runtime check failed";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), c.condition);
            EXPECT_EQ(error.function(), "measureShape");
            EXPECT_EQ(error.message(), c.operands);
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::markers
