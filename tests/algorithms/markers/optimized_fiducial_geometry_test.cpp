#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "algorithms/markers/fiducial_sfm_evidence.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::markers {
namespace {

using base::rassert::RuntimeAssertError;
using Position = std::array<double, 3>;

enum class Role { Corner, Centre, Semantic };

sfm::FeatureTrack fiducialTrack(std::uint64_t id, const std::string& family, std::uint32_t tag, Role role,
                                std::uint8_t index = 0, std::array<double, 2> canonical = {0.0, 0.0}) {
    sfm::FeatureTrack track;
    track.track_id = id;
    track.observations = {{0, id}, {1, id}};
    track.evidence = {CorrespondenceEvidenceSource::FiducialGeometry, 20.0, 1};
    track.fiducial_family = family;
    track.fiducial_marker_id = static_cast<std::int32_t>(tag);
    track.fiducial_point_index = index;
    track.fiducial_center = role == Role::Centre;
    track.fiducial_code_point = role != Role::Corner;
    track.fiducial_canonical_xy = canonical;
    return track;
}

// Tracks with a point each, all verified, all in moment 0.
struct Reconstruction {
    std::vector<sfm::FeatureTrack> tracks;
    std::vector<sfm::TriangulatedPoint> points;
    std::vector<int> verified;

    void add(sfm::FeatureTrack track, const Position& xyz) {
        points.push_back({static_cast<std::int32_t>(track.track_id), xyz});
        verified.push_back(static_cast<int>(track.track_id));
        tracks.push_back(std::move(track));
    }
    std::uint64_t nextId() const { return tracks.size(); }
    OptimizedFiducialGeometries extract() const {
        return extractOptimizedFiducialGeometries(tracks, points, verified, std::vector<int>(tracks.size() + 1, 0), 1);
    }
};

void addCorners(Reconstruction& r, const std::string& family, std::uint32_t tag,
                const std::vector<std::uint8_t>& corners) {
    for (const std::uint8_t corner : corners) {
        r.add(fiducialTrack(r.nextId(), family, tag, Role::Corner, corner),
              {static_cast<double>(corner), 10.0 * corner, -1.0 * corner * corner});
    }
}

// Semantic points placed by the affine map centre + u eu + v ev.
void addSemantic(Reconstruction& r, const std::string& family, std::uint32_t tag,
                 const std::vector<std::pair<std::uint8_t, std::array<double, 2>>>& points) {
    const Position centre{1.5, -2.0, 4.0};
    const Position eu{0.5, 0.1, 0.0};
    const Position ev{0.0, 0.3, 0.7};
    for (const auto& [index, uv] : points) {
        Position xyz;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            xyz[axis] = centre[axis] + uv[0] * eu[axis] + uv[1] * ev[axis];
        }
        r.add(fiducialTrack(r.nextId(), family, tag, Role::Semantic, index, uv), xyz);
    }
}

TEST(OptimizedFiducialGeometryTest, CentreByKindOfMarker) {
    const Position mean{0.0 + 0.25 * 0 + 0.25 * 1 + 0.25 * 2 + 0.25 * 3, 0.25 * 10 + 0.25 * 20 + 0.25 * 30,
                        -(0.25 * 1 + 0.25 * 4 + 0.25 * 9)};
    const Position centreTrack{7.0, 8.0, 9.0};
    const Position qrMiddle{1.5, -2.0, 4.0};
    const std::vector<std::pair<std::uint8_t, std::array<double, 2>>> threeQr = {
        {0, {-1.0, -1.0}}, {1, {1.0, -1.0}}, {2, {1.0, 1.0}}};
    struct Case {
        const char* name;
        std::function<void(Reconstruction&)> build;
        bool placed;
        Position centre;
        std::uint8_t mask;
        std::vector<std::uint8_t> semantic;
    };
    const std::vector<Case> cases = {
        {"four corners", [](Reconstruction& r) { addCorners(r, "aruco4x4_50", 3, {2, 0, 3, 1}); }, true, mean, 15, {}},
        {"four corners outrank a centre and semantic points",
         [&](Reconstruction& r) {
             r.add(fiducialTrack(0, "metashape_circular_12bit", 3, Role::Centre), centreTrack);
             addCorners(r, "metashape_circular_12bit", 3, {0, 1, 2, 3});
             addSemantic(r, "metashape_circular_12bit", 3, threeQr);
         },
         true, mean, 15, {}},
        {"three corners and a centre",
         [&](Reconstruction& r) {
             addCorners(r, "aruco4x4_50", 3, {0, 1, 3});
             r.add(fiducialTrack(r.nextId(), "aruco4x4_50", 3, Role::Centre), centreTrack);
         },
         true, centreTrack, 0b1011, {}},
        {"centre and semantic points",
         [&](Reconstruction& r) {
             addSemantic(r, "metashape_circular_12bit", 3, {{9, {0.0, 1.0}}, {4, {1.0, 0.0}}});
             r.add(fiducialTrack(r.nextId(), "metashape_circular_12bit", 3, Role::Centre), centreTrack);
         },
         true, centreTrack, 0, {4, 9}},
        {"three corners only", [](Reconstruction& r) { addCorners(r, "aruco4x4_50", 3, {0, 1, 2}); }, false, {}, 0, {}},
        {"qr from three semantic points", [&](Reconstruction& r) { addSemantic(r, "qr", 3, threeQr); }, true,
         qrMiddle, 0, {0, 1, 2}},
        {"qr from many semantic points",
         [&](Reconstruction& r) {
             addSemantic(r, "qr", 3,
                         {{12, {-0.4, 0.9}}, {0, {-1.0, -1.0}}, {5, {0.2, -0.6}}, {1, {1.0, -1.0}}, {2, {1.0, 1.0}}});
         },
         true, qrMiddle, 0, {0, 1, 2, 5, 12}},
        {"qr with two semantic points",
         [&](Reconstruction& r) { addSemantic(r, "qr", 3, {{0, {-1.0, -1.0}}, {1, {1.0, -1.0}}}); }, false, {}, 0, {}},
        {"qr with collinear canonical points",
         [&](Reconstruction& r) {
             addSemantic(r, "qr", 3, {{0, {0.0, 0.0}}, {1, {1.0, 1.0}}, {2, {2.0, 2.0}}});
         },
         false, {}, 0, {}},
        {"only the exact key qr is fitted", [&](Reconstruction& r) { addSemantic(r, "QR", 3, threeQr); }, false, {}, 0,
         {}},
        {"a longer key is not qr", [&](Reconstruction& r) { addSemantic(r, "qr2", 3, threeQr); }, false, {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reconstruction r;
        c.build(r);
        const OptimizedFiducialGeometries result = r.extract();
        EXPECT_EQ(result.fiducial_track_count, r.tracks.size());
        EXPECT_EQ(result.verified_point_count, r.tracks.size());
        if (!c.placed) {
            EXPECT_TRUE(result.geometries.empty());
            EXPECT_EQ(result.incomplete_identity_count, 1U);
            continue;
        }
        EXPECT_EQ(result.incomplete_identity_count, 0U);
        ASSERT_EQ(result.geometries.size(), 1U);
        const OptimizedFiducialGeometry& g = result.geometries[0];
        EXPECT_EQ(g.tag_id, 3U);
        EXPECT_EQ(g.moment_id, 0);
        for (std::size_t axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(g.center[axis], c.centre[axis], 1e-12) << axis;
        }
        EXPECT_EQ(g.corner_mask, c.mask);
        for (std::uint8_t corner = 0; corner < 4; ++corner) {
            const Position expected = (c.mask >> corner & 1U) != 0U
                                          ? Position{static_cast<double>(corner), 10.0 * corner, -1.0 * corner * corner}
                                          : Position{0.0, 0.0, 0.0};
            EXPECT_EQ(g.corners[corner], expected) << int(corner);
        }
        std::vector<std::uint8_t> semantic;
        for (const OptimizedSemanticCorner& corner : g.semantic_corners) {
            semantic.push_back(corner.semantic_index);
        }
        EXPECT_EQ(semantic, c.semantic);
    }
}

TEST(OptimizedFiducialGeometryTest, QrFitPassesThroughThreePointsAndKeepsThem) {
    Reconstruction r;
    r.add(fiducialTrack(0, "qr", 0, Role::Semantic, 0, {-1.0, -1.0}), {0.0, 0.0, 0.0});
    r.add(fiducialTrack(1, "qr", 0, Role::Semantic, 1, {1.0, -1.0}), {2.0, 0.0, 0.0});
    r.add(fiducialTrack(2, "qr", 0, Role::Semantic, 2, {1.0, 1.0}), {2.0, 2.0, 0.0});
    const OptimizedFiducialGeometries result = r.extract();
    ASSERT_EQ(result.geometries.size(), 1U);
    const OptimizedFiducialGeometry& g = result.geometries[0];
    EXPECT_NEAR(g.center[0], 1.0, 1e-12);
    EXPECT_NEAR(g.center[1], 1.0, 1e-12);
    EXPECT_NEAR(g.center[2], 0.0, 1e-12);
    ASSERT_EQ(g.semantic_corners.size(), 3U);
    EXPECT_EQ(g.semantic_corners[1].point, (Position{2.0, 0.0, 0.0}));
}

TEST(OptimizedFiducialGeometryTest, IdentitiesInKeyOrderAndOnlyVerifiedTracksPlace) {
    std::vector<sfm::FeatureTrack> tracks;
    std::vector<sfm::TriangulatedPoint> points;
    // A natural track is not fiducial evidence at all.
    sfm::FeatureTrack natural;
    natural.track_id = 0;
    tracks.push_back(natural);
    std::vector<std::int32_t> moments{0};
    const auto square = [&](const std::string& family, std::uint32_t tag, std::int32_t moment, bool verified) {
        for (std::uint8_t corner = 0; corner < 4; ++corner) {
            const std::uint64_t id = tracks.size();
            tracks.push_back(fiducialTrack(id, family, tag, Role::Corner, corner));
            moments.push_back(moment);
            if (verified) {
                points.push_back({static_cast<std::int32_t>(id), {1.0 * tag, 2.0 * moment, 3.0 * corner}});
            }
        }
    };
    // Tag 3000000000 is stored as a negative int yet orders as unsigned.
    square("tag16h5", 3000000000U, 1, true);
    square("tag16h5", 7, 2, true);
    square("tag16h5", 7, 0, true);
    square("aruco4x4_50", 9, 0, true);
    square("aruco4x4_50", 1, 0, false);  // counted, never placed
    std::vector<int> verified;
    for (const sfm::TriangulatedPoint& point : points) {
        verified.push_back(point.track_id);
    }
    // An unverified track's point is not read, even a non-finite one.
    points.push_back({static_cast<std::int32_t>(tracks.size() - 1), {std::nan(""), 0.0, 0.0}});

    const OptimizedFiducialGeometries result = extractOptimizedFiducialGeometries(
        tracks, points, verified, sfm::TrackMomentDirectory::dense(moments, 3), 3);
    EXPECT_EQ(result.fiducial_track_count, 20U);
    EXPECT_EQ(result.verified_point_count, 16U);
    EXPECT_EQ(result.incomplete_identity_count, 0U);
    std::vector<std::tuple<std::string, std::uint32_t, std::int32_t>> order;
    for (const OptimizedFiducialGeometry& g : result.geometries) {
        order.emplace_back(g.family, g.tag_id, g.moment_id);
        EXPECT_EQ(g.center[0], 1.0 * g.tag_id);
        EXPECT_EQ(g.center[1], 2.0 * g.moment_id);
    }
    EXPECT_EQ(order, (std::vector<std::tuple<std::string, std::uint32_t, std::int32_t>>{
                         {"aruco4x4_50", 9, 0}, {"tag16h5", 7, 0}, {"tag16h5", 7, 2}, {"tag16h5", 3000000000U, 1}}));

    // The vector form reads the same moments.
    const std::vector<int> momentVector(moments.begin(), moments.end());
    EXPECT_EQ(extractOptimizedFiducialGeometries(tracks, points, verified, momentVector, 3).geometries.size(), 4U);
}

TEST(OptimizedFiducialGeometryTest, GeometriesOfEvidenceTracks) {
    // Tracks as the evidence builder makes them: a square tag, a circular
    // target with code corners and a QR code seen in two images.
    std::vector<FiducialEvidenceInput> detections;
    for (std::uint64_t image = 0; image < 2; ++image) {
        FiducialEvidenceInput square;
        square.family = FiducialFamily::Aruco4x4_50;
        square.tag_id = 5;
        square.image_index = image;
        square.center = {50.0, 50.0};
        square.corners = {{{40.0, 40.0}, {60.0, 40.0}, {60.0, 60.0}, {40.0, 60.0}}};
        detections.push_back(square);

        FiducialEvidenceInput circle = square;
        circle.family = FiducialFamily::MetashapeCircular12Bit;
        circle.tag_id = 2;
        for (std::uint8_t index = 0; index < 4; ++index) {
            circle.code_corners.push_back(
                {index, {45.0 + index, 45.0}, std::cos(index * 1.5708), std::sin(index * 1.5708)});
        }
        detections.push_back(circle);

        FiducialEvidenceInput qr = square;
        qr.family = FiducialFamily::Qr;
        qr.tag_id = 0;
        const std::array<std::array<double, 2>, 4> qrCanonical{{{-1.0, -1.0}, {1.0, -1.0}, {1.0, 1.0}, {-1.0, 1.0}}};
        for (std::uint8_t index = 0; index < 4; ++index) {
            qr.code_corners.push_back({index, {45.0 + index, 45.0}, qrCanonical[index][0], qrCanonical[index][1]});
        }
        detections.push_back(qr);
    }
    const FiducialSfmEvidenceResult evidence = buildFiducialSfmEvidence(detections, 2, {0, 0}, 0);
    ASSERT_EQ(evidence.tracks.size(), 4U + 5U + 4U);

    // Every track placed at a point derived from its role and index; the
    // QR points lie on the plane z = 1 around (0, 0, 1).
    std::vector<sfm::TriangulatedPoint> points;
    std::vector<int> verified;
    for (const sfm::FeatureTrack& track : evidence.tracks) {
        Position xyz{static_cast<double>(track.fiducial_point_index), track.fiducial_center ? 100.0 : 0.0,
                     static_cast<double>(track.fiducial_marker_id)};
        if (track.fiducial_family == "qr") {
            xyz = {track.fiducial_canonical_xy[0], track.fiducial_canonical_xy[1], 1.0};
        }
        points.push_back({static_cast<std::int32_t>(track.track_id), xyz});
        verified.push_back(static_cast<int>(track.track_id));
    }
    const OptimizedFiducialGeometries result = extractOptimizedFiducialGeometries(
        evidence.tracks, points, verified, std::vector<int>(evidence.tracks.size(), 0), 1);
    ASSERT_EQ(result.geometries.size(), 3U);
    EXPECT_EQ(result.fiducial_track_count, 13U);
    EXPECT_EQ(result.verified_point_count, 13U);

    const OptimizedFiducialGeometry& square = result.geometries[0];
    EXPECT_EQ(square.family, "aruco4x4_50");
    EXPECT_EQ(square.corner_mask, 15U);
    EXPECT_EQ(square.center, (Position{1.5, 0.0, 5.0}));
    EXPECT_TRUE(square.semantic_corners.empty());

    const OptimizedFiducialGeometry& circle = result.geometries[1];
    EXPECT_EQ(circle.family, "metashape_circular_12bit");
    EXPECT_EQ(circle.center, (Position{0.0, 100.0, 2.0}));
    EXPECT_EQ(circle.corner_mask, 0U);
    ASSERT_EQ(circle.semantic_corners.size(), 4U);
    EXPECT_EQ(circle.semantic_corners[3].point, (Position{3.0, 0.0, 2.0}));

    const OptimizedFiducialGeometry& qr = result.geometries[2];
    EXPECT_EQ(qr.family, "qr");
    EXPECT_NEAR(qr.center[0], 0.0, 1e-12);
    EXPECT_NEAR(qr.center[1], 0.0, 1e-12);
    EXPECT_NEAR(qr.center[2], 1.0, 1e-12);
    EXPECT_EQ(qr.semantic_corners.size(), 4U);
}

struct Failure {
    std::string function;
    std::string condition;
};

Failure failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const RuntimeAssertError& error) {
        return {error.function(), error.condition()};
    }
    return {};
}

TEST(OptimizedFiducialGeometryTest, MalformedInputFailsItsCheck) {
    const std::string kImpl = "extractOptimizedFiducialGeometriesImpl";
    const std::string kA =
        "moment_count > 0 && original_id_extent != 0U && std::is_sorted(final_ba_verified_track_ids.begin(), "
        "final_ba_verified_track_ids.end()) && std::adjacent_find(final_ba_verified_track_ids.begin(), "
        "final_ba_verified_track_ids.end()) == final_ba_verified_track_ids.end()";
    const std::string kC =
        "track.track_id < original_id_extent && track.track_id <= "
        "static_cast<std::size_t>(std::numeric_limits<int>::max())";
    const std::string kD = "moment >= 0 && moment < moment_count && !track.fiducial_family.empty()";
    const std::string kE = "point != point_by_track.end() && point->second != nullptr";
    const std::string kF =
        "std::all_of(xyz.cbegin(), xyz.cend(), [](const double value) { return std::isfinite(value); })";
    const std::string kI = "corner < draft.corners.size() && !draft.corners.at(corner).has_value()";

    // Two tracks (ids 0, 1) of one square tag with points, all verified.
    struct Input {
        std::vector<sfm::FeatureTrack> tracks{fiducialTrack(0, "tag16h5", 1, Role::Corner, 0),
                                              fiducialTrack(1, "tag16h5", 1, Role::Corner, 1)};
        std::vector<sfm::TriangulatedPoint> points{{0, {0.0, 0.0, 0.0}}, {1, {1.0, 0.0, 0.0}}};
        std::vector<int> verified{0, 1};
        std::vector<int> moments{0, 0};
        int moment_count = 1;
        std::function<void()> call() const {
            return [this] { extractOptimizedFiducialGeometries(tracks, points, verified, moments, moment_count); };
        }
    };
    struct Case {
        const char* name;
        std::function<void(Input&)> edit;
        std::string condition;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"valid", [](Input&) {}, ""},
        {"no moments", [](Input& in) { in.moment_count = 0; }, kA},
        {"empty moment table", [](Input& in) { in.moments.clear(); }, kA},
        {"repeated verified id", [](Input& in) { in.verified = {0, 1, 1}; }, kA},
        {"descending verified ids", [](Input& in) { in.verified = {1, 0}; }, kA},
        {"two points of one track", [](Input& in) { in.points.push_back({1, {2.0, 0.0, 0.0}}); }, "inserted"},
        {"track id beyond the moment table", [](Input& in) { in.tracks[1].track_id = 2; }, kC},
        {"unverified track with a moment out of range",
         [](Input& in) {
             in.verified = {0};
             in.moments[1] = 1;
         },
         kD},
        {"negative moment", [](Input& in) { in.moments[0] = -1; }, kD},
        {"no family key", [](Input& in) { in.tracks[0].fiducial_family.clear(); }, kD},
        {"verified track without a point", [](Input& in) { in.points.pop_back(); }, kE},
        {"NaN coordinate", [nan](Input& in) { in.points[1].xyz[2] = nan; }, kF},
        {"infinite coordinate", [inf](Input& in) { in.points[0].xyz[0] = -inf; }, kF},
        {"two centres",
         [](Input& in) {
             in.tracks[0] = fiducialTrack(0, "tag16h5", 1, Role::Centre);
             in.tracks[1] = fiducialTrack(1, "tag16h5", 1, Role::Centre);
         },
         "!draft.center.has_value()"},
        {"repeated semantic index",
         [](Input& in) {
             in.tracks[0] = fiducialTrack(0, "qr", 1, Role::Semantic, 4);
             in.tracks[1] = fiducialTrack(1, "qr", 1, Role::Semantic, 4);
         },
         "inserted"},
        {"corner index 4", [](Input& in) { in.tracks[1].fiducial_point_index = 4; }, kI},
        {"repeated corner", [](Input& in) { in.tracks[1].fiducial_point_index = 0; }, kI},
        {"same corner at two moments is two markers", [](Input& in) {
             in.tracks[1].fiducial_point_index = 0;
             in.moment_count = 2;
             in.moments[1] = 1;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Input in;
        c.edit(in);
        const Failure failure = failureOf(in.call());
        EXPECT_EQ(failure.condition, c.condition);
        if (!c.condition.empty()) {
            EXPECT_EQ(failure.function, kImpl);
        }
    }
}

TEST(OptimizedFiducialGeometryTest, DirectoryFormChecksItsMomentCount) {
    const std::vector<sfm::FeatureTrack> tracks{fiducialTrack(0, "tag16h5", 1, Role::Corner, 0),
                                                fiducialTrack(3, "tag16h5", 1, Role::Corner, 1)};
    const std::vector<sfm::TriangulatedPoint> points{{0, {0.0, 0.0, 0.0}}, {3, {1.0, 0.0, 0.0}}};
    const std::vector<int> verified{0, 3};
    const auto run = [&](const sfm::TrackMomentDirectory& moments, int count) {
        return failureOf([&] { extractOptimizedFiducialGeometries(tracks, points, verified, moments, count); });
    };
    const Failure mismatch = run(sfm::TrackMomentDirectory(), 1);
    EXPECT_EQ(mismatch.condition, "moments.momentCount() == moment_count");
    EXPECT_EQ(mismatch.function, "extractOptimizedFiducialGeometries");
    EXPECT_EQ(run(sfm::TrackMomentDirectory::dense({0, 0, 0, 0}, 2), 1).condition,
              "moments.momentCount() == moment_count");
    // No storage and no moments: the count agrees, the body refuses.
    EXPECT_EQ(run(sfm::TrackMomentDirectory(), 0).function, "extractOptimizedFiducialGeometriesImpl");
    // A sparse directory without an entry for track 3 gives it no moment.
    EXPECT_EQ(run(sfm::TrackMomentDirectory::sorted({{0, 0}, {5, 0}}, 1), 1).condition,
              "moment >= 0 && moment < moment_count && !track.fiducial_family.empty()");
    EXPECT_EQ(run(sfm::TrackMomentDirectory::sorted({{0, 0}, {3, 0}}, 1), 1).condition, "");
}

}  // namespace
}  // namespace kestrivan::algorithms::markers
