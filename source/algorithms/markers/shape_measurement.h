#pragma once

// Measurements of a shape drawn between markers: the 3D length of each
// segment and of the polyline, a least-squares plane through the points with
// the points' distances from it, the points and segment lengths within that
// plane and, for a closed shape, the area it encloses in the plane under the
// even-odd rule (a self-intersecting outline counts the regions it crosses an
// odd number of times).

#include <array>
#include <vector>

namespace kestrivan::algorithms::markers {

using ShapePoint3 = std::array<double, 3>;
using ShapePoint2 = std::array<double, 2>;

// Right-handed orthonormal frame fitted to the points (whenever its axes are
// finite). Degenerate: coincident points (world axes) or collinear points
// (axisX along the line, axisY chosen from the world axes).
struct ShapeFrame {
    ShapePoint3 origin{};  // centroid
    ShapePoint3 axisX{};   // direction of largest spread
    ShapePoint3 axisY{};
    ShapePoint3 axisZ{};   // axisX x axisY: the plane normal
    bool degenerate = false;
};

struct ShapeMeasurement {
    ShapePoint3 origin{};
    ShapePoint3 axisX{};
    ShapePoint3 axisY{};
    ShapePoint3 axisZ{};
    double rmsPlaneDistance = 0.0;  // signed distances along axisZ from the plane through origin
    double maxPlaneDistance = 0.0;  // largest absolute distance
    bool degenerateFrame = false;
    std::vector<ShapePoint2> planarPoints;  // per input point: (axisX . d, axisY . d), d = point - origin
    // Segment i joins point i and point (i + 1) mod n: n - 1 segments for an
    // open shape, n for a closed one. Non-finite lengths are recorded as 0.
    std::vector<double> segmentLengths;
    std::vector<double> planarSegmentLengths;
    double totalLength = 0.0;
    double planarTotalLength = 0.0;
    double area = 0.0;     // even-odd area of the closed planar outline; 0 when open
    bool hasArea = false;  // true exactly for a closed shape
};

// Requires at least 3 points for a closed shape and 2 for an open one, all
// coordinates finite (runtime checks). Pure: any thread, no shared state.
ShapeMeasurement measureShape(const std::vector<ShapePoint3>& points, bool closed);

ShapeFrame fitShapeFrame(const std::vector<ShapePoint3>& points);

// The world axis X, Y or Z whose absolute dot product with the unit vector is
// smallest; ties go to the earlier axis.
ShapePoint3 leastParallelWorldAxis(const ShapePoint3& unit);

// Negates the vector when its component of largest magnitude (the earlier on
// ties) is negative.
void canonicalizeAxisSign(ShapePoint3& vector);

// Even-odd area of a closed planar outline; 0 with fewer than 3 points.
double evenOddPolygonArea(const std::vector<ShapePoint2>& outline);

}  // namespace kestrivan::algorithms::markers
