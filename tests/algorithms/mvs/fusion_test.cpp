#include "algorithms/mvs/cumvs/fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/mvs/fusion_scene.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::mvs::cumvs {
namespace {

using testing::DepthMapData;
using test_support::failedCondition;

test_support::SyntheticScene smallScene(int boxes) {
    test_support::SceneOptions options;
    options.seed = 7;
    options.walls = boxes > 0 ? 1 : 0;
    options.boxes = boxes;
    options.cameras = 4;
    options.orbit_arc_degrees = 40.0;
    options.image_width = 80;
    options.image_height = 60;
    options.focal_px = 80.0;
    options.points_per_face = 1;
    return test_support::makeSyntheticScene(options);
}

std::vector<DepthMapData> sceneMaps(const test_support::SyntheticScene& scene) {
    std::vector<DepthMapData> maps;
    for (int c = 0; c < static_cast<int>(scene.cameras.size()); ++c) {
        maps.push_back(testing::sceneDepthMap(scene, c));
    }
    return maps;
}

double distanceToFace(const test_support::SceneFace& face, const Eigen::Vector3f& p) {
    const Eigen::Vector3d u(face.u_axis.x, face.u_axis.y, face.u_axis.z);
    const Eigen::Vector3d v(face.v_axis.x, face.v_axis.y, face.v_axis.z);
    const Eigen::Vector3d o(face.origin.x, face.origin.y, face.origin.z);
    return std::abs((p.cast<double>() - o).dot(u.cross(v)));
}

// The first pixel whose depth is admitted.
std::size_t firstValid(const DepthMapData& map) {
    std::size_t p = 0;
    while (map.valid[p] == 0) {
        ++p;
    }
    return p;
}

bool sameBits(const FusedPoint& a, const FusedPoint& b) {
    return std::memcmp(a.position.data(), b.position.data(), sizeof(float) * 3) == 0 &&
           std::memcmp(a.normal.data(), b.normal.data(), sizeof(float) * 3) == 0 && a.rgb == b.rgb &&
           a.reference == b.reference && a.pixel == b.pixel && a.observations == b.observations;
}

// Exact depth maps of the ground plane fuse into points on the plane with
// its normal, each supported by at least two sources.
TEST(DepthFusion, ConsistentPlaneFusesOntoThePlane) {
    const auto scene = smallScene(0);
    const auto maps = sceneMaps(scene);
    const auto views = testing::viewsOf(maps);
    const auto problems = testing::allPairsProblems(views.size());
    std::vector<std::string> lines;
    FusionCallbacks callbacks;
    callbacks.log = [&lines](std::string_view line) { lines.emplace_back(line); };
    const FusionResult result = fuseDepthMaps(views, problems, FusionOptions{}, callbacks);
    ASSERT_FALSE(result.canceled);
    ASSERT_GT(result.points.size(), 500U);
    std::set<std::pair<std::uint64_t, std::uint64_t>> origins;
    for (const FusedPoint& p : result.points) {
        EXPECT_NEAR(p.position.z(), 0.0F, 2e-3F);
        EXPECT_GT(p.normal.z(), 0.999F);
        EXPECT_NEAR(p.normal.norm(), 1.0F, 1e-5F);
        EXPECT_GE(p.observations, 3U);
        EXPECT_TRUE(origins.emplace(p.reference, p.pixel).second);
    }
    std::uint64_t emitted = 0;
    for (const FusionReferenceStats& s : result.reference_stats) {
        emitted += s.emitted;
        EXPECT_EQ(s.sources, 3U);
        EXPECT_EQ(s.required_support, 2U);
        EXPECT_EQ(s.candidates + s.consumed_or_excluded, 80U * 60U);
    }
    EXPECT_EQ(emitted, result.points.size());
    // Later references find pixels already consumed as sources.
    EXPECT_GT(result.reference_stats[3].consumed_or_excluded, result.reference_stats[0].consumed_or_excluded);
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines[0],
              "active_config stage=mvs_fusion backend=cpu schedule=serial_greedy rng=none input_views=4 references=4 "
              "max_relative_depth_error=0.01 max_reprojection_pixels=2 max_normal_degrees=10 custom_filters=0 "
              "partial_output=0");
    EXPECT_EQ(lines[1].rfind("stage=mvs_fusion reference=0 image=view0 projection=0 depth_semantics=0 "
                             "pinhole_fast_path=1 sources=3 required_support=2 candidates=",
                             0),
              0U)
        << lines[1];
    EXPECT_EQ(lines[5], "stage=mvs_fusion status=success points=" + std::to_string(result.points.size()));
}

// Boxes and a wall: every point lies on the face its reference pixel sees,
// and repeated runs give the same points bit for bit. Half-precision normals
// give the same points to within their rounding.
TEST(DepthFusion, BoxSceneIsOnItsFacesAndRepeatable) {
    const auto scene = smallScene(2);
    const auto maps = sceneMaps(scene);
    const auto views = testing::viewsOf(maps);
    const auto problems = testing::allPairsProblems(views.size());
    const FusionResult first = fuseDepthMaps(views, problems, FusionOptions{}, {});
    const FusionResult second = fuseDepthMaps(views, problems, FusionOptions{}, {});
    ASSERT_GT(first.points.size(), 300U);
    ASSERT_EQ(first.points.size(), second.points.size());
    std::vector<double> distances;
    for (std::size_t i = 0; i < first.points.size(); ++i) {
        const FusedPoint& p = first.points[i];
        EXPECT_TRUE(sameBits(p, second.points[i])) << i;
        // Near an edge a source may see the adjacent face within the depth
        // tolerance, which pulls the mean off the face by at most that much.
        const int face = maps[p.reference].face[p.pixel];
        ASSERT_GE(face, 0);
        const double distance = distanceToFace(scene.faces[static_cast<std::size_t>(face)], p.position);
        EXPECT_LT(distance, 0.01 * maps[p.reference].depth[p.pixel]) << i;
        distances.push_back(distance);
    }
    std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
    EXPECT_LT(distances[distances.size() / 2], 1e-4);

    std::vector<std::vector<std::array<std::uint16_t, 3>>> halves(maps.size());
    std::vector<FusionView> halfViews = views;
    for (std::size_t v = 0; v < maps.size(); ++v) {
        for (const Eigen::Vector3f& n : maps[v].normals) {
            std::array<std::uint16_t, 3> h{};
            for (int k = 0; k < 3; ++k) {
                const Eigen::half value(n[k]);
                std::memcpy(&h[static_cast<std::size_t>(k)], &value, sizeof(std::uint16_t));
            }
            halves[v].push_back(h);
        }
        halfViews[v].normals = {};
        halfViews[v].half_normals = halves[v];
    }
    const FusionResult half = fuseDepthMaps(halfViews, problems, FusionOptions{}, {});
    ASSERT_NEAR(static_cast<double>(half.points.size()), static_cast<double>(first.points.size()),
                0.02 * first.points.size());
    for (const FusedPoint& p : half.points) {
        const int face = maps[p.reference].face[p.pixel];
        EXPECT_LT(distanceToFace(scene.faces[static_cast<std::size_t>(face)], p.position),
                  0.01 * maps[p.reference].depth[p.pixel]);
    }
}

// A floating occluder that only camera 0's depth map shows: no source
// confirms it, so it yields no point, and sources reject it as a
// reprojection of the wrong depth.
TEST(DepthFusion, InconsistentOccluderIsRejected) {
    const auto scene = smallScene(0);
    auto maps = sceneMaps(scene);
    std::set<std::uint64_t> occluded;
    for (std::uint32_t y = 20; y < 40; ++y) {
        for (std::uint32_t x = 30; x < 50; ++x) {
            const std::uint64_t p = y * 80U + x;
            if (maps[0].valid[p] != 0) {
                maps[0].depth[p] *= 0.6F;
                occluded.insert(p);
            }
        }
    }
    ASSERT_GT(occluded.size(), 300U);
    const auto views = testing::viewsOf(maps);
    const FusionResult result = fuseDepthMaps(views, testing::allPairsProblems(views.size()), FusionOptions{}, {});
    for (const FusedPoint& p : result.points) {
        EXPECT_NEAR(p.position.z(), 0.0F, 2e-3F);
        EXPECT_FALSE(p.reference == 0 && occluded.count(p.pixel) != 0) << p.pixel;
    }
    EXPECT_GE(result.reference_stats[0].insufficient_support, occluded.size());
    EXPECT_GT(result.reference_stats[1].depth_rejected, 0U);
}

// One present source: support of one, so every point has exactly two
// observations; absent sources are not counted.
TEST(DepthFusion, OneAvailableSourceGivesPairs) {
    const auto scene = smallScene(0);
    auto maps = sceneMaps(scene);
    auto views = testing::viewsOf(maps);
    views[2] = FusionView{views[2].camera, views[2].camera_to_world, views[2].center, "absent", {}, {}, {}, {}, {}};
    const std::vector<FusionProblem> problems = {{0, {1, 2}}};
    const FusionResult result = fuseDepthMaps(views, problems, FusionOptions{}, {});
    ASSERT_FALSE(result.points.empty());
    for (const FusedPoint& p : result.points) {
        EXPECT_EQ(p.observations, 2U);
    }
    EXPECT_EQ(result.reference_stats[0].sources, 1U);
    EXPECT_EQ(result.reference_stats[0].required_support, 1U);
}

// Three copies of one depth map: the first reference consumes every source
// pixel, so a later reference against the same source finds them all taken
// (its own pixels stay available), and the consumed source, as a reference,
// has nothing left.
TEST(DepthFusion, ConsumedPixelsSupportNothingElse) {
    const auto scene = smallScene(0);
    const DepthMapData map = testing::sceneDepthMap(scene, 0);
    const std::vector<DepthMapData> maps = {map, map, map};
    const auto views = testing::viewsOf(maps);
    const std::vector<FusionProblem> problems = {{0, {1}}, {2, {1}}, {1, {0, 2}}};
    const FusionResult result = fuseDepthMaps(views, problems, FusionOptions{}, {});
    const std::uint64_t valid = static_cast<std::uint64_t>(std::count(map.valid.begin(), map.valid.end(), 1));
    ASSERT_EQ(result.reference_stats.size(), 3U);
    EXPECT_EQ(result.reference_stats[0].emitted, valid);
    EXPECT_EQ(result.reference_stats[1].candidates, valid);
    EXPECT_EQ(result.reference_stats[1].source_unavailable, valid);
    EXPECT_EQ(result.reference_stats[1].emitted, 0U);
    EXPECT_EQ(result.reference_stats[2].consumed_or_excluded, 80U * 60U);
    EXPECT_EQ(result.points.size(), valid);
}

// One-pixel rasters: the source sits beside the reference so that the
// reference point lands at column -0.5 of the source, which rounds to -0 and
// is column 0; at -0.51 it is outside.
TEST(DepthFusion, HalfPixelOutsideRoundsIntoColumnZero) {
    depth_maps::DepthRasterCamera camera;
    camera.width = 1;
    camera.height = 1;
    camera.fx = camera.fy = 1.0;
    camera.cx = camera.cy = 0.5;
    const std::vector<float> depth = {2.0F};
    const std::vector<Eigen::Vector3f> normal = {Eigen::Vector3f(0.0F, 0.0F, -1.0F)};
    const std::vector<std::array<std::uint8_t, 3>> rgb = {{{1, 2, 3}}};
    const auto view = [&](float x) {
        return FusionView{camera, Eigen::Matrix3f::Identity(), Eigen::Vector3f(x, 0.0F, 0.0F), "v", depth, normal,
                          {}, rgb, {}};
    };
    const std::vector<FusionProblem> problems = {{0, {1}}};
    const std::vector<FusionView> edge = {view(0.0F), view(1.0F)};
    const FusionResult accepted = fuseDepthMaps(edge, problems, FusionOptions{}, {});
    ASSERT_EQ(accepted.points.size(), 1U);
    EXPECT_EQ(accepted.points[0].observations, 2U);
    const std::vector<FusionView> beyond = {view(0.0F), view(1.02F)};
    const FusionResult rejected = fuseDepthMaps(beyond, problems, FusionOptions{}, {});
    EXPECT_TRUE(rejected.points.empty());
    EXPECT_EQ(rejected.reference_stats[0].projection_rejected, 1U);
}

// Colours average and round half to even: 255, 255, 254 give 255; 2 and 3
// give 2; 3 and 4 give 4.
TEST(DepthFusion, ColoursRoundHalfToEven) {
    depth_maps::DepthRasterCamera camera;
    camera.width = 16;
    camera.height = 12;
    camera.fx = camera.fy = 20.0;
    camera.cx = 8.0;
    camera.cy = 6.0;
    const auto down = testing::lookAt(Eigen::Vector3f(0, 0, 2), Eigen::Vector3f(0, 0, 0));
    const auto fuseColours = [&](std::vector<std::uint8_t> values) {
        std::vector<DepthMapData> maps;
        for (std::size_t i = 0; i < values.size(); ++i) {
            maps.push_back(testing::groundDepthMap(camera, down, Eigen::Vector3f(0.01F * i, 0, 2),
                                                   {values[i], values[i], values[i]}));
        }
        const auto views = testing::viewsOf(maps);
        std::vector<FusionProblem> problems = {{0, {}}};
        for (std::size_t s = 1; s < values.size(); ++s) {
            problems[0].sources.push_back(s);
        }
        const FusionResult result = fuseDepthMaps(views, problems, FusionOptions{}, {});
        EXPECT_GT(result.points.size(), 100U);
        return result.points.empty() ? -1 : static_cast<int>(result.points.front().rgb[0]);
    };
    EXPECT_EQ(fuseColours({255, 255, 254}), 255);
    EXPECT_EQ(fuseColours({2, 3}), 2);
    EXPECT_EQ(fuseColours({3, 4}), 4);
}

// Fisheye rasters (ray distances, iterative back-projection) fuse with frame
// rasters onto the same plane.
TEST(DepthFusion, FisheyeAndFrameRastersFuseTogether) {
    depth_maps::DepthRasterCamera fisheye;
    fisheye.projection = sfm::CentralCameraProjection::Equisolid;
    fisheye.depth_semantics = depth_maps::DepthSemantics::RayDistance;
    fisheye.width = 64;
    fisheye.height = 64;
    fisheye.fx = fisheye.fy = 24.0;
    fisheye.cx = fisheye.cy = 32.0;
    fisheye.k1 = 0.01;
    depth_maps::DepthRasterCamera frame;
    frame.width = 64;
    frame.height = 48;
    frame.fx = frame.fy = 50.0;
    frame.cx = 32.0;
    frame.cy = 24.0;
    const Eigen::Vector3f target(0, 0, 0);
    std::vector<DepthMapData> maps;
    maps.push_back(testing::groundDepthMap(fisheye, testing::lookAt({0, 0, 2}, target), {0, 0, 2}, {90, 90, 90}, true));
    maps.push_back(
        testing::groundDepthMap(fisheye, testing::lookAt({0.3F, 0, 2}, target), {0.3F, 0, 2}, {90, 90, 90}, true));
    maps.push_back(
        testing::groundDepthMap(frame, testing::lookAt({0, 0.3F, 2}, target), {0, 0.3F, 2}, {90, 90, 90}, true));
    const auto views = testing::viewsOf(maps);
    std::vector<std::string> lines;
    FusionCallbacks callbacks;
    callbacks.log = [&lines](std::string_view line) { lines.emplace_back(line); };
    const FusionResult result = fuseDepthMaps(views, testing::allPairsProblems(3), FusionOptions{}, callbacks);
    ASSERT_GT(result.points.size(), 500U);
    std::uint64_t fromFisheye = 0;
    for (const FusedPoint& p : result.points) {
        EXPECT_NEAR(p.position.z(), 0.0F, 2e-3F);
        EXPECT_GT(p.normal.z(), 0.999F);
        fromFisheye += p.reference < 2 ? 1 : 0;
    }
    EXPECT_GT(fromFisheye, 100U);
    EXPECT_NE(lines[1].find("projection=2 depth_semantics=1 pinhole_fast_path=0"), std::string::npos) << lines[1];
}

TEST(DepthFusion, CancelsWithoutPartialOutput) {
    const auto scene = smallScene(0);
    const auto maps = sceneMaps(scene);
    const auto views = testing::viewsOf(maps);
    std::stop_source stop;
    stop.request_stop();
    std::vector<std::string> lines;
    FusionCallbacks callbacks;
    callbacks.stop = stop.get_token();
    callbacks.log = [&lines](std::string_view line) { lines.emplace_back(line); };
    const FusionResult result = fuseDepthMaps(views, testing::allPairsProblems(views.size()), {}, callbacks);
    EXPECT_TRUE(result.canceled);
    EXPECT_TRUE(result.points.empty());
    EXPECT_TRUE(result.reference_stats.empty());
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1], "stage=mvs_fusion status=canceled partial_output=0");

    // A stop during the second reference, seen at its first progress poll.
    std::stop_source later;
    FusionCallbacks midway;
    midway.stop = later.get_token();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    midway.progress = [&](std::uint64_t done, std::uint64_t total) {
        reports.emplace_back(done, total);
        if (done >= 2 * 4800) {
            later.request_stop();
        }
    };
    const FusionResult stopped = fuseDepthMaps(views, testing::allPairsProblems(views.size()), {}, midway);
    EXPECT_TRUE(stopped.canceled);
    EXPECT_TRUE(stopped.points.empty());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{4 * 4800}));
}

TEST(DepthFusion, RejectsBadInput) {
    const auto scene = smallScene(0);
    struct Case {
        const char* name;
        void (*edit)(std::vector<DepthMapData>&, std::vector<FusionView>&, std::vector<FusionProblem>&,
                     FusionOptions&);
        std::string condition;
    };
    const std::string kThresholds =
        "std::isfinite(options.maximum_relative_depth_error) && options.maximum_relative_depth_error >= 0 && "
        "std::isfinite(options.maximum_reprojection_error_pixels) && options.maximum_reprojection_error_pixels >= 0 "
        "&& std::isfinite(options.maximum_reprojection_error_pixels * options.maximum_reprojection_error_pixels) && "
        "std::isfinite(options.maximum_normal_angle_degrees) && options.maximum_normal_angle_degrees >= 0 && "
        "options.maximum_normal_angle_degrees < 90";
    const std::string kPixel =
        "std::isfinite(v.depth[p]) && v.depth[p] > 0 && normal.allFinite() && std::abs(normal.squaredNorm() - 1.0F) "
        "< 2.0e-3F";
    const std::string kArrays =
        "absent ? v.normals.empty() && v.half_normals.empty() && v.rgb.empty() && v.valid.empty() : v.depth.size() "
        "== n && (v.normals.size() == n) != (v.half_normals.size() == n) && v.rgb.size() == n && (v.valid.empty() || "
        "v.valid.size() == n)";
    const Case cases[] = {
        {"90 degrees", [](auto&, auto&, auto&, FusionOptions& o) { o.maximum_normal_angle_degrees = 90.0F; },
         kThresholds},
        {"negative depth error", [](auto&, auto&, auto&, FusionOptions& o) { o.maximum_relative_depth_error = -1e-3F; },
         kThresholds},
        {"infinite pixels",
         [](auto&, auto&, auto&, FusionOptions& o) {
             o.maximum_reprojection_error_pixels = std::numeric_limits<float>::infinity();
         },
         kThresholds},
        {"square overflows", [](auto&, auto&, auto&, FusionOptions& o) { o.maximum_reprojection_error_pixels = 1e20F; },
         kThresholds},
        {"no problems", [](auto&, auto&, std::vector<FusionProblem>& p, auto&) { p.clear(); },
         "!views.empty() && !problems.empty()"},
        {"invalid camera", [](auto&, std::vector<FusionView>& v, auto&, auto&) { v[1].camera.fx = 0.0; },
         "depth_maps::validDepthRasterCamera(v.camera)"},
        {"scaled rotation", [](auto&, std::vector<FusionView>& v, auto&, auto&) { v[1].camera_to_world *= 1.01F; },
         "v.camera_to_world.allFinite() && v.center.allFinite() && (v.camera_to_world.transpose() * "
         "v.camera_to_world - Eigen::Matrix3f::Identity()).norm() < 1.0e-4F && "
         "std::abs(v.camera_to_world.determinant() - 1.0F) < 1.0e-4F"},
        {"short rgb", [](auto&, std::vector<FusionView>& v, auto&, auto&) { v[1].rgb = v[1].rgb.first(3); },
         kArrays},
        {"absent with colours", [](auto&, std::vector<FusionView>& v, auto&, auto&) { v[1].depth = {}; }, kArrays},
        {"depth 0 admitted", [](std::vector<DepthMapData>& m, auto&, auto&, auto&) { m[1].depth[firstValid(m[1])] = 0.0F; },
         kPixel},
        {"NaN normal admitted",
         [](std::vector<DepthMapData>& m, auto&, auto&, auto&) { m[1].normals[firstValid(m[1])].x() = std::nanf(""); }, kPixel},
        {"normal of length 1.01",
         [](std::vector<DepthMapData>& m, auto&, auto&, auto&) { m[1].normals[firstValid(m[1])] *= 1.01F; }, kPixel},
        {"reference out of range", [](auto&, auto&, std::vector<FusionProblem>& p, auto&) { p[0].reference = 9; },
         "problem.reference < views.size()"},
        {"reference twice", [](auto&, auto&, std::vector<FusionProblem>& p, auto&) { p[1].reference = 0; },
         "!seen[problem.reference] && !unused[problem.reference].empty()"},
        {"absent reference",
         [](auto&, std::vector<FusionView>& v, auto&, auto&) {
             v[0].depth = {};
             v[0].normals = {};
             v[0].rgb = {};
             v[0].valid = {};
         },
         "!seen[problem.reference] && !unused[problem.reference].empty()"},
        {"source is reference", [](auto&, auto&, std::vector<FusionProblem>& p, auto&) { p[0].sources = {0}; },
         "s < views.size() && s != problem.reference"},
        {"source twice", [](auto&, auto&, std::vector<FusionProblem>& p, auto&) { p[0].sources = {1, 1}; },
         "!source_seen[s]"},
        {"no present source",
         [](auto&, std::vector<FusionView>& v, std::vector<FusionProblem>& p, auto&) {
             v[2] = FusionView{v[2].camera, v[2].camera_to_world, v[2].center, "absent", {}, {}, {}, {}, {}};
             p = {{0, {2}}};
         },
         "available > 0"},
        {"excluded bad pixel is fine",
         [](std::vector<DepthMapData>& m, auto&, auto&, auto&) {
             const std::size_t p = firstValid(m[1]);
             m[1].depth[p] = std::nanf("");
             m[1].normals[p] *= 1.5F;
             m[1].valid[p] = 0;
         },
         ""},
    };
    for (const Case& test : cases) {
        auto maps = sceneMaps(scene);
        auto views = testing::viewsOf(maps);
        auto problems = testing::allPairsProblems(views.size());
        FusionOptions options;
        test.edit(maps, views, problems, options);
        EXPECT_EQ(failedCondition([&] { (void)fuseDepthMaps(views, problems, options, {}); }), test.condition)
            << test.name;
    }
}

TEST(DepthFusion, RequiresRoundToNearest) {
    const auto scene = smallScene(0);
    const auto maps = sceneMaps(scene);
    const auto views = testing::viewsOf(maps);
    const auto problems = testing::allPairsProblems(views.size());
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    const std::string condition = failedCondition([&] { (void)fuseDepthMaps(views, problems, {}, {}); });
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(condition, "std::fegetround() == FE_TONEAREST");
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::cumvs
