// Acceptance figures of the dense cloud, each run once (lavapipe is slow and
// the peers are child processes):
// - BM_DepthSolveAccuracy: the Vulkan depth solve (lavapipe) with the default
//   iterations and passes on the synthetic scene rendered from known cameras
//   at 160 x 120 (planes, or planes and a sphere), every view a reference
//   with the others as sources (the depth range that of the true depths,
//   widened by a quarter). Counters:
//   the fraction of surface pixels whose solved depth lies within 1 % of the
//   true depth (undecided pixels count as misses), also over interior pixels
//   away from depth edges, then the same maps fused
//   and each fused point's distance to the true surface over the scene
//   diagonal (median, 90th percentile, fraction within 1 %). The distance is
//   bounded from above by the gap along a camera ray between the point and
//   where that ray meets the scene.
// - BM_FusionAgainstColmap: fuseDepthMaps on the exact depth and normal maps
//   of 24 views of 640 x 480, each fused with its 8 nearest cameras, beside
//   COLMAP's stereo_fusion (1 thread) on the same maps written as a COLMAP
//   dense workspace (the same 8 sources in patch-match.cfg, a sparse model
//   whose tracks come from the true depths for its overlap), checking 8
//   images (as many as our sources) and COLMAP's default 50.
// - BM_VoxelMeansAgainstOpen3d: the cloud limit's voxel mean pass beside
//   Open3D's voxel_down_sample on the same 5 million points (written to a
//   binary file) and the same side; Open3D runs in a python child.
// Peers that are not installed skip their case with the reason.

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms/mvs/cumvs/cloud_limit.h"
#include "algorithms/mvs/cumvs/depth_estimator.h"
#include "algorithms/mvs/cumvs/fusion.h"
#include "algorithms/mvs/cumvs/voxel_aggregation.h"
#include "algorithms/mvs/fusion_scene.h"
#include "algorithms/mvs/point_cloud/internal/dense_spatial_map.h"
#include "algorithms/mvs/point_cloud/internal/spatial_cell.h"
#include "base/gpu/libgpu/context.h"
#include "base/image/image.h"
#include "colmap_bench_support.h"
#include "io/image_io.h"
#include "support/synthetic_scene.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kestrivan::test_support;
namespace mvs = kestrivan::algorithms::mvs;
namespace cumvs = mvs::cumvs;
using mvs::point_cloud::DepthCloudPoint;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A private folder under the temporary folder, removed with the object.
struct ScratchFolder {
    fs::path path;
    explicit ScratchFolder(const std::string& prefix) {
        std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path.empty()) {
            fs::remove_all(path, ignored);
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// --- depth solve accuracy -------------------------------------------------

// Pixel (x, y) of the camera at depth z, in world coordinates (pixel centres
// at i + 0.5, as the scene renders them).
Eigen::Vector3d unproject(const ts::SceneCamera& camera, double x, double y, double z) {
    const Eigen::Vector3d local((x - camera.cx) / camera.focal_px * z, (y - camera.cy) / camera.focal_px * z, z);
    Eigen::Matrix3d r;
    for (int i = 0; i < 9; ++i) {
        r(i / 3, i % 3) = camera.camera_to_world[static_cast<std::size_t>(i)];
    }
    return Eigen::Vector3d(camera.centre.x, camera.centre.y, camera.centre.z) + r * local;
}

// Upper bound of the distance from `point` to the scene's surface: for each
// camera that sees the point inside its image, the gap along the ray through
// it between the point and the ray's first hit; the smallest. Negative when
// no camera has a hit there.
double surfaceGap(const ts::SyntheticScene& scene, const Eigen::Vector3f& point) {
    double best = -1.0;
    const ts::Vec3 world{point.x(), point.y(), point.z()};
    for (const ts::SceneCamera& camera : scene.cameras) {
        const auto pixel = ts::projectToPixel(camera, world);
        if (!pixel || (*pixel)[0] < 0.0 || (*pixel)[1] < 0.0 || (*pixel)[0] >= camera.width ||
            (*pixel)[1] >= camera.height) {
            continue;
        }
        const auto hit = ts::castPixelRay(scene, camera, (*pixel)[0], (*pixel)[1]);
        if (!hit) {
            continue;
        }
        const double z = ts::worldToCameraPoint(camera, world).z;
        const double u = ((*pixel)[0] - camera.cx) / camera.focal_px;
        const double v = ((*pixel)[1] - camera.cy) / camera.focal_px;
        const double gap = std::fabs(z - hit->depth) * std::sqrt(1.0 + u * u + v * v);
        best = best < 0.0 ? gap : std::min(best, gap);
    }
    return best;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return -1.0;
    }
    const auto k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

void BM_DepthSolveAccuracy(benchmark::State& state) {
    ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 1);
    const int views = static_cast<int>(state.range(0));
    const int width = static_cast<int>(state.range(1));
    const int height = width * 3 / 4;
    ts::SceneOptions options;
    options.seed = 7;
    options.cameras = views;
    options.orbit_arc_degrees = 8.0 * (views - 1);
    options.image_width = width;
    options.image_height = height;
    options.focal_px = 30.0 * width / 32.0;
    options.boxes = 1;
    // A textured sphere in front of the box: curved surface beside the planes.
    options.sphere_radius = state.range(4) != 0 ? 0.6 : 0.0;
    const ts::SyntheticScene scene = ts::makeSyntheticScene(options);

    std::vector<ts::RenderedView> rendered;
    std::vector<std::vector<std::uint8_t>> gray(static_cast<std::size_t>(views));
    cumvs::DepthLevel level;
    double extent_lo[3] = {1e30, 1e30, 1e30};
    double extent_hi[3] = {-1e30, -1e30, -1e30};
    float nearest = 1e30F;
    float farthest = 0.0F;
    for (int v = 0; v < views; ++v) {
        const ts::SceneCamera& camera = scene.cameras[static_cast<std::size_t>(v)];
        rendered.push_back(ts::renderView(scene, v, 2));
        const ts::RenderedView& view = rendered.back();
        std::vector<std::uint8_t>& g = gray[static_cast<std::size_t>(v)];
        g.resize(view.depth.size());
        for (std::size_t i = 0; i < g.size(); ++i) {
            const double value =
                0.299 * view.rgb[3 * i] + 0.587 * view.rgb[3 * i + 1] + 0.114 * view.rgb[3 * i + 2];
            g[i] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
            if (view.depth[i] > 0.0F) {
                nearest = std::min(nearest, view.depth[i]);
                farthest = std::max(farthest, view.depth[i]);
                const Eigen::Vector3d p =
                    unproject(camera, static_cast<double>(i % static_cast<std::size_t>(width)) + 0.5,
                              static_cast<double>(i / static_cast<std::size_t>(width)) + 0.5, view.depth[i]);
                for (int a = 0; a < 3; ++a) {
                    extent_lo[a] = std::min(extent_lo[a], p[a]);
                    extent_hi[a] = std::max(extent_hi[a], p[a]);
                }
            }
        }
        cumvs::DepthView depth_view;
        depth_view.camera.width = static_cast<std::uint32_t>(width);
        depth_view.camera.height = static_cast<std::uint32_t>(height);
        depth_view.camera.fx = depth_view.camera.fy = camera.focal_px;
        depth_view.camera.cx = camera.cx;
        depth_view.camera.cy = camera.cy;
        depth_view.camera_to_world = camera.camera_to_world;
        depth_view.center = {camera.centre.x, camera.centre.y, camera.centre.z};
        depth_view.gray = g;
        depth_view.image_id = "view" + std::to_string(v);
        level.views.push_back(depth_view);
    }
    std::vector<cumvs::DepthProblem> problems;
    for (int r = 0; r < views; ++r) {
        cumvs::DepthProblem problem{static_cast<std::size_t>(r), {}, 0.8F * nearest, 1.25F * farthest};
        for (int s = 0; s < views; ++s) {
            if (s != r) {
                problem.sources.push_back(static_cast<std::size_t>(s));
            }
        }
        problems.push_back(problem);
    }
    const std::vector<cumvs::DepthLevel> levels{level};
    cumvs::DepthEstimatorOptions solve;
    solve.backend = cumvs::DepthBackend::Vulkan;
    solve.patch_warp = static_cast<cumvs::PatchWarp>(state.range(2));
    solve.pm_iterations = static_cast<std::uint32_t>(state.range(3));

    cumvs::DepthEstimationResult result;
    double solve_seconds = 0.0;
    double fuse_seconds = 0.0;
    cumvs::FusionResult fused;
    std::vector<std::vector<Eigen::Vector3f>> normals(static_cast<std::size_t>(views));
    std::vector<std::vector<std::array<std::uint8_t, 3>>> colours(static_cast<std::size_t>(views));
    std::vector<std::vector<std::uint8_t>> valid(static_cast<std::size_t>(views));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        result = cumvs::estimateDepthMaps(levels, problems, solve, {});
        solve_seconds = seconds(start);
        std::vector<cumvs::FusionView> fusion_views;
        for (int v = 0; v < views; ++v) {
            const auto i = static_cast<std::size_t>(v);
            const cumvs::DepthMap& map = result.maps[i];
            const std::size_t n = map.depth.size();
            normals[i].resize(n);
            colours[i].resize(n);
            valid[i].resize(n);
            for (std::size_t p = 0; p < n; ++p) {
                normals[i][p] = Eigen::Vector3f(map.normals[3 * p], map.normals[3 * p + 1], map.normals[3 * p + 2]);
                colours[i][p] = {rendered[i].rgb[3 * p], rendered[i].rgb[3 * p + 1], rendered[i].rgb[3 * p + 2]};
                valid[i][p] = map.depth[p] > 0.0F ? 1 : 0;
            }
            cumvs::FusionView fusion_view;
            fusion_view.camera = level.views[i].camera;
            Eigen::Matrix3f r;
            for (int k = 0; k < 9; ++k) {
                r(k / 3, k % 3) = static_cast<float>(level.views[i].camera_to_world[static_cast<std::size_t>(k)]);
            }
            fusion_view.camera_to_world = r;
            fusion_view.center = Eigen::Vector3d(level.views[i].center[0], level.views[i].center[1],
                                                 level.views[i].center[2])
                                     .cast<float>();
            fusion_view.image_name = level.views[i].image_id;
            fusion_view.depth = map.depth;
            fusion_view.normals = normals[i];
            fusion_view.rgb = colours[i];
            fusion_view.valid = valid[i];
            fusion_views.push_back(fusion_view);
        }
        std::vector<cumvs::FusionProblem> fusion_problems;
        for (const cumvs::DepthProblem& p : problems) {
            fusion_problems.push_back({p.reference, {p.sources.begin(), p.sources.end()}});
        }
        const auto fuse_start = std::chrono::steady_clock::now();
        fused = cumvs::fuseDepthMaps(fusion_views, fusion_problems, {}, {});
        fuse_seconds = seconds(fuse_start);
    }
    // Interior pixels: every true depth in the 5 x 5 window around them
    // within 5 % of theirs (no silhouette or crease edge near).
    std::size_t surface = 0;
    std::size_t near = 0;
    std::size_t decided = 0;
    std::size_t interior = 0;
    std::size_t interior_near = 0;
    for (int v = 0; v < views; ++v) {
        const auto i = static_cast<std::size_t>(v);
        for (std::size_t p = 0; p < rendered[i].depth.size(); ++p) {
            const float truth = rendered[i].depth[p];
            if (truth <= 0.0F) {
                continue;
            }
            ++surface;
            const float solved = result.maps[i].depth[p];
            decided += solved > 0.0F ? 1 : 0;
            const bool close = std::fabs(solved - truth) <= 0.01F * truth;
            near += close ? 1 : 0;
            const int x = static_cast<int>(p % static_cast<std::size_t>(width));
            const int y = static_cast<int>(p / static_cast<std::size_t>(width));
            bool smooth = true;
            for (int dy = -2; dy <= 2 && smooth; ++dy) {
                for (int dx = -2; dx <= 2 && smooth; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    smooth = nx >= 0 && ny >= 0 && nx < width && ny < height &&
                             std::fabs(rendered[i].depth[static_cast<std::size_t>(ny * width + nx)] - truth) <=
                                 0.05F * truth;
                }
            }
            interior += smooth ? 1 : 0;
            interior_near += smooth && close ? 1 : 0;
        }
    }
    const double diagonal = std::sqrt(std::pow(extent_hi[0] - extent_lo[0], 2) +
                                      std::pow(extent_hi[1] - extent_lo[1], 2) +
                                      std::pow(extent_hi[2] - extent_lo[2], 2));
    std::vector<double> gaps;
    std::size_t within = 0;
    for (const cumvs::FusedPoint& point : fused.points) {
        const double gap = surfaceGap(scene, point.position);
        const double relative = gap < 0.0 ? 1e9 : gap / diagonal;
        gaps.push_back(relative);
        within += relative <= 0.01 ? 1 : 0;
    }
    ::gpu::Context::clearActive();
    state.counters["solve_s"] = solve_seconds;
    state.counters["fuse_s"] = fuse_seconds;
    state.counters["within_1pct"] = surface == 0 ? 0.0 : static_cast<double>(near) / static_cast<double>(surface);
    state.counters["interior_within_1pct"] =
        interior == 0 ? 0.0 : static_cast<double>(interior_near) / static_cast<double>(interior);
    state.counters["interior_share"] =
        surface == 0 ? 0.0 : static_cast<double>(interior) / static_cast<double>(surface);
    state.counters["decided"] = surface == 0 ? 0.0 : static_cast<double>(decided) / static_cast<double>(surface);
    state.counters["fused_points"] = static_cast<double>(fused.points.size());
    state.counters["gap_median"] = quantile(gaps, 0.5);
    state.counters["gap_p90"] = quantile(gaps, 0.9);
    // Points whose rays meet nothing were fused from the empty background,
    // where no depth is true; the rest are measured against the surface.
    std::vector<double> on_surface;
    for (const double gap : gaps) {
        if (gap < 1e9) {
            on_surface.push_back(gap);
        }
    }
    const auto surface_within = static_cast<double>(
        std::count_if(on_surface.begin(), on_surface.end(), [](double gap) { return gap <= 0.01; }));
    state.counters["fused_background_share"] =
        gaps.empty() ? 0.0 : 1.0 - static_cast<double>(on_surface.size()) / static_cast<double>(gaps.size());
    state.counters["fused_surface_within_1pct"] =
        on_surface.empty() ? 0.0 : surface_within / static_cast<double>(on_surface.size());
    state.counters["fused_surface_gap_max"] =
        on_surface.empty() ? -1.0 : *std::max_element(on_surface.begin(), on_surface.end());
    state.counters["fused_within_1pct"] =
        gaps.empty() ? 0.0 : static_cast<double>(within) / static_cast<double>(gaps.size());
    state.counters["scene_diagonal"] = diagonal;
}
// Views, width, patch warp (0 the classic warp, 1 the native three-anchor
// one), PatchMatch iterations (3 is the default), sphere (1: planes and a
// sphere): the default run, then one setting changed at a time.
BENCHMARK(BM_DepthSolveAccuracy)
    ->Args({4, 160, 0, 3, 0})
    ->Args({4, 160, 1, 3, 0})
    ->Args({3, 160, 0, 3, 0})
    ->Args({5, 160, 0, 3, 0})
    ->Args({4, 160, 0, 6, 0})
    ->Args({4, 320, 0, 3, 0})
    ->Args({3, 160, 0, 3, 1})
    ->Args({4, 160, 0, 3, 1})
    ->Args({5, 160, 0, 3, 1})
    ->Args({3, 320, 0, 3, 1})
    ->Args({4, 320, 0, 3, 1})
    ->Args({5, 320, 0, 3, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// --- fusion against COLMAP ------------------------------------------------

template <typename T>
void writeRaw(std::ofstream& out, const T& value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// COLMAP's dense array file: "width&height&channels&" then the floats,
// channel by channel, each row-major.
void writeColmapArray(const fs::path& file, int width, int height, int channels, const std::vector<float>& planes) {
    std::ofstream out(file, std::ios::binary);
    out << width << '&' << height << '&' << channels << '&';
    out.write(reinterpret_cast<const char*>(planes.data()),
              static_cast<std::streamsize>(planes.size() * sizeof(float)));
}

struct ColmapWorkspace {
    std::string error;
    std::size_t tracks = 0;
};

// Images, a text sparse model (PINHOLE cameras, true poses, tracks from the
// true depths on a 16-pixel grid seen by every camera whose own depth agrees
// within 0.5 %), geometric depth and normal maps, fusion.cfg and
// patch-match.cfg naming each reference's sources.
ColmapWorkspace writeColmapWorkspace(const fs::path& root, const std::vector<mvs::testing::DepthMapData>& maps,
                                     const std::vector<cumvs::FusionProblem>& problems) {
    ColmapWorkspace built;
    std::error_code ec;
    for (const char* sub : {"images", "sparse", "stereo/depth_maps", "stereo/normal_maps"}) {
        fs::create_directories(root / sub, ec);
    }
    const auto name = [](std::size_t i) { return "view" + std::to_string(i) + ".png"; };
    // Observations per image: (x, y, track id).
    struct Observation {
        double x;
        double y;
        std::size_t track;
    };
    std::vector<std::vector<Observation>> observations(maps.size());
    std::ofstream points(root / "sparse/points3D.txt");
    for (std::size_t c = 0; c < maps.size(); ++c) {
        const mvs::testing::DepthMapData& map = maps[c];
        const int width = static_cast<int>(map.camera.width);
        const int height = static_cast<int>(map.camera.height);
        for (int y = 8; y < height; y += 16) {
            for (int x = 8; x < width; x += 16) {
                const std::size_t p = static_cast<std::size_t>(y * width + x);
                if (map.valid[p] == 0) {
                    continue;
                }
                const float d = map.depth[p];
                const auto fx = static_cast<float>(map.camera.fx);
                const auto fy = static_cast<float>(map.camera.fy);
                const Eigen::Vector3f local((x + 0.5F - static_cast<float>(map.camera.cx)) / fx * d,
                                            (y + 0.5F - static_cast<float>(map.camera.cy)) / fy * d, d);
                const Eigen::Vector3f world = map.center + map.camera_to_world * local;
                const std::size_t track = ++built.tracks;
                std::vector<std::pair<std::size_t, std::size_t>> seen;  // image, point2D index
                for (std::size_t o = 0; o < maps.size(); ++o) {
                    const mvs::testing::DepthMapData& other = maps[o];
                    const Eigen::Vector3f q = other.camera_to_world.transpose() * (world - other.center);
                    if (q.z() <= 0.0F) {
                        continue;
                    }
                    const double u = other.camera.fx * q.x() / q.z() + other.camera.cx;
                    const double v = other.camera.fy * q.y() / q.z() + other.camera.cy;
                    if (u < 0.0 || v < 0.0 || u >= other.camera.width || v >= other.camera.height) {
                        continue;
                    }
                    const std::size_t op =
                        static_cast<std::size_t>(v) * other.camera.width + static_cast<std::size_t>(u);
                    if (other.valid[op] == 0 || std::fabs(other.depth[op] - q.z()) > 0.005F * q.z()) {
                        continue;
                    }
                    seen.emplace_back(o, observations[o].size());
                    observations[o].push_back({u, v, track});
                }
                points << track << ' ' << world.x() << ' ' << world.y() << ' ' << world.z() << " 128 128 128 0";
                for (const auto& [image, index] : seen) {
                    points << ' ' << image + 1 << ' ' << index;
                }
                points << '\n';
            }
        }
    }
    std::ofstream cameras(root / "sparse/cameras.txt");
    std::ofstream images(root / "sparse/images.txt");
    cameras.precision(17);
    images.precision(17);
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const mvs::testing::DepthMapData& map = maps[i];
        cameras << i + 1 << " PINHOLE " << map.camera.width << ' ' << map.camera.height << ' ' << map.camera.fx << ' '
                << map.camera.fy << ' ' << map.camera.cx << ' ' << map.camera.cy << '\n';
        const Eigen::Matrix3d world_to_camera = map.camera_to_world.cast<double>().transpose();
        const Eigen::Quaterniond q(world_to_camera);
        const Eigen::Vector3d t = -world_to_camera * map.center.cast<double>();
        images << i + 1 << ' ' << q.w() << ' ' << q.x() << ' ' << q.y() << ' ' << q.z() << ' ' << t.x() << ' ' << t.y()
               << ' ' << t.z() << ' ' << i + 1 << ' ' << name(i) << '\n';
        for (const Observation& o : observations[i]) {
            images << o.x << ' ' << o.y << ' ' << o.track << ' ';
        }
        images << '\n';

        const int width = static_cast<int>(map.camera.width);
        const int height = static_cast<int>(map.camera.height);
        const std::size_t n = map.depth.size();
        kestrivan::base::image::Image picture(map.camera.width, map.camera.height,
                                              kestrivan::base::image::PixelFormat::Rgb8);
        std::vector<float> depth(n, 0.0F);
        std::vector<float> normal(3 * n, 0.0F);
        for (std::size_t p = 0; p < n; ++p) {
            std::copy(map.rgb[p].begin(), map.rgb[p].end(), picture.data() + 3 * p);
            if (map.valid[p] != 0) {
                depth[p] = map.depth[p];
                for (std::size_t a = 0; a < 3; ++a) {
                    normal[a * n + p] = map.normals[p][static_cast<Eigen::Index>(a)];
                }
            }
        }
        try {
            kestrivan::io::writeImage(root / "images" / name(i), picture, {});
        } catch (const std::exception& failure) {
            built.error = "could not write " + name(i) + ": " + failure.what();
            return built;
        }
        writeColmapArray(root / "stereo/depth_maps" / (name(i) + ".geometric.bin"), width, height, 1, depth);
        writeColmapArray(root / "stereo/normal_maps" / (name(i) + ".geometric.bin"), width, height, 3, normal);
    }
    std::ofstream fusion_cfg(root / "stereo/fusion.cfg");
    std::ofstream patch_cfg(root / "stereo/patch-match.cfg");
    for (const cumvs::FusionProblem& problem : problems) {
        fusion_cfg << name(problem.reference) << '\n';
        patch_cfg << name(problem.reference) << '\n';
        for (std::size_t s = 0; s < problem.sources.size(); ++s) {
            patch_cfg << (s == 0 ? "" : ", ") << name(problem.sources[s]);
        }
        patch_cfg << '\n';
    }
    return built;
}

// The 24-view 640 x 480 input of the fusion benchmark, 8 nearest sources.
struct FusionInput {
    std::vector<mvs::testing::DepthMapData> maps;
    std::vector<cumvs::FusionView> views;
    std::vector<cumvs::FusionProblem> problems;
    std::uint64_t valid_pixels = 0;
};

FusionInput makeFusionInput(int cameras, int width, std::size_t sources) {
    ts::SceneOptions options;
    options.seed = 2391;
    options.cameras = cameras;
    options.boxes = 3;
    options.orbit_arc_degrees = 180.0;
    options.image_width = width;
    options.image_height = width * 3 / 4;
    options.focal_px = 300.0 * width / 320.0;
    options.points_per_face = 1;
    const auto scene = ts::makeSyntheticScene(options);
    FusionInput built;
    for (int c = 0; c < options.cameras; ++c) {
        built.maps.push_back(mvs::testing::sceneDepthMap(scene, c));
        for (const std::uint8_t v : built.maps.back().valid) {
            built.valid_pixels += v;
        }
    }
    built.views = mvs::testing::viewsOf(built.maps);
    for (std::uint64_t r = 0; r < built.maps.size(); ++r) {
        std::vector<std::uint64_t> order;
        for (std::uint64_t s = 0; s < built.maps.size(); ++s) {
            if (s != r) {
                order.push_back(s);
            }
        }
        std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
            return (built.maps[a].center - built.maps[r].center).norm() <
                   (built.maps[b].center - built.maps[r].center).norm();
        });
        order.resize(sources);
        built.problems.push_back({r, order});
    }
    return built;
}

void BM_FusionAgainstColmap(benchmark::State& state) {
    const auto colmap = kestrivan::bench::findColmap();
    if (!colmap) {
        state.SkipWithError("colmap is not on PATH");
        return;
    }
    const FusionInput input = makeFusionInput(24, 640, 8);
    ScratchFolder folder("kestrivan-fusion-colmap-");
    const ColmapWorkspace workspace = writeColmapWorkspace(folder.path, input.maps, input.problems);
    if (!workspace.error.empty()) {
        state.SkipWithError(workspace.error.c_str());
        return;
    }
    double ours_seconds = 0.0;
    double colmap_seconds = 0.0;
    std::size_t ours_points = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = cumvs::fuseDepthMaps(input.views, input.problems, {}, {});
        ours_seconds = seconds(start);
        ours_points = result.points.size();
        const auto colmap_start = std::chrono::steady_clock::now();
        const std::string error = kestrivan::bench::runInFolder(
            {colmap->string(), "stereo_fusion", "--workspace_path", folder.path.string(), "--workspace_format",
             "COLMAP", "--input_type", "geometric", "--output_path", (folder.path / "fused.ply").string(),
             "--StereoFusion.num_threads", "1", "--StereoFusion.check_num_images", std::to_string(state.range(0))},
            folder.path, folder.path / "fusion.log");
        colmap_seconds = seconds(colmap_start);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    // "Number of fused points: N" in COLMAP's log.
    const std::string log = readText(folder.path / "fusion.log");
    const std::string key = "Number of fused points: ";
    const auto at = log.rfind(key);
    const double colmap_points = at == std::string::npos ? -1.0 : std::atof(log.c_str() + at + key.size());
    // "Elapsed time: M [minutes]": COLMAP's own clock, reading included.
    const std::string elapsed_key = "Elapsed time: ";
    const auto elapsed_at = log.rfind(elapsed_key);
    state.counters["colmap_elapsed_s"] =
        elapsed_at == std::string::npos ? -1.0 : 60.0 * std::atof(log.c_str() + elapsed_at + elapsed_key.size());
    state.counters["ours_s"] = ours_seconds;
    state.counters["colmap_1thread_wall_s"] = colmap_seconds;
    state.counters["time_ratio"] = ours_seconds / colmap_seconds;
    state.counters["ours_points"] = static_cast<double>(ours_points);
    state.counters["colmap_points"] = colmap_points;
    state.counters["valid_pixels"] = static_cast<double>(input.valid_pixels);
    state.counters["sparse_tracks"] = static_cast<double>(workspace.tracks);
}
// COLMAP's check_num_images: 8 (the sources we fuse with) and its default 50.
BENCHMARK(BM_FusionAgainstColmap)->Arg(8)->Arg(50)->Unit(benchmark::kSecond)->Iterations(1);

// --- voxel means against Open3D --------------------------------------------

// Points on a 1 x 1 surface with a gentle wave, ids in order (the cloud of
// the dense fusion benchmark's limit cases).
std::vector<DepthCloudPoint> surfaceCloud(std::size_t n) {
    std::mt19937 random(2391);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<DepthCloudPoint> points(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = unit(random);
        const float y = unit(random);
        DepthCloudPoint& p = points[i];
        p.position = {x, y, 0.05F * std::sin(6.0F * x) * std::cos(4.0F * y)};
        p.normal = {0.0F, 0.0F, 1.0F};
        p.color = {128.0F, 128.0F, 128.0F};
        p.confidence = 1.0F;
        p.radius = 1e-4F;
        p.contributing_camera_count = 3;
        p.stable_id = i;
    }
    return points;
}

// Reads n x 9 float32 (position, normal, colour in [0, 1]), times
// voxel_down_sample alone, prints "seconds voxels".
constexpr const char* kOpen3dScript = R"(import sys, time
import numpy as np
import open3d as o3d
data = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, 9).astype(np.float64)
cloud = o3d.geometry.PointCloud()
cloud.points = o3d.utility.Vector3dVector(data[:, 0:3])
cloud.normals = o3d.utility.Vector3dVector(data[:, 3:6])
cloud.colors = o3d.utility.Vector3dVector(data[:, 6:9])
start = time.perf_counter()
down = cloud.voxel_down_sample(float(sys.argv[2]))
elapsed = time.perf_counter() - start
print(elapsed, len(down.points))
)";

void BM_VoxelMeansAgainstOpen3d(benchmark::State& state) {
    const fs::path python = "/usr/bin/python3";
    const auto n = static_cast<std::size_t>(state.range(0));
    const float side = static_cast<float>(state.range(1)) * 1e-5F;
    const std::vector<DepthCloudPoint> cloud = surfaceCloud(n);
    ScratchFolder folder("kestrivan-voxel-open3d-");
    {
        std::ofstream script(folder.path / "voxel.py");
        script << kOpen3dScript;
        std::ofstream out(folder.path / "points.bin", std::ios::binary);
        for (const DepthCloudPoint& p : cloud) {
            const float row[9] = {p.position.x(), p.position.y(), p.position.z(), p.normal.x(), p.normal.y(),
                                  p.normal.z(), p.color[0] / 255.0F, p.color[1] / 255.0F, p.color[2] / 255.0F};
            out.write(reinterpret_cast<const char*>(row), sizeof(row));
        }
    }
    // The cloud limit sizes its table from the side search's voxel count;
    // that count comes free there, so it is taken here outside the timing.
    // The unsized run shows the pass without it.
    std::size_t occupied = 0;
    {
        mvs::point_cloud::DenseSpatialMap<std::uint8_t> occupancy;
        for (const DepthCloudPoint& p : cloud) {
            occupancy[mvs::point_cloud::spatialCell(p.position, side)] = 1;
        }
        occupied = occupancy.size();
    }
    const auto aggregate = [&cloud, side](std::size_t expected) {
        cumvs::VoxelAggregation aggregation(side, expected);
        for (const DepthCloudPoint& p : cloud) {
            aggregation.add(p);
        }
        aggregation.flush();
        return aggregation.voxels().size();
    };
    double ours_seconds = 0.0;
    double unsized_seconds = 0.0;
    std::size_t voxels = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        voxels = aggregate(occupied);
        benchmark::DoNotOptimize(voxels);
        ours_seconds = seconds(start);
        start = std::chrono::steady_clock::now();
        std::size_t unsized = aggregate(0);
        benchmark::DoNotOptimize(unsized);
        unsized_seconds = seconds(start);
    }
    const std::string error = kestrivan::bench::runInFolder(
        {python.string(), (folder.path / "voxel.py").string(), (folder.path / "points.bin").string(),
         std::to_string(side)},
        folder.path, folder.path / "open3d.log");
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The script's line is the log's last (Open3D may print before it).
    std::string text = readText(folder.path / "open3d.log");
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::istringstream reported(text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
    double open3d_seconds = -1.0;
    double open3d_voxels = -1.0;
    reported >> open3d_seconds >> open3d_voxels;
    state.counters["ours_s"] = ours_seconds;
    state.counters["ours_voxels"] = static_cast<double>(voxels);
    state.counters["open3d_s"] = open3d_seconds;
    state.counters["open3d_voxels"] = open3d_voxels;
    state.counters["time_ratio"] = ours_seconds / open3d_seconds;
    state.counters["ours_unsized_s"] = unsized_seconds;
    state.counters["unsized_time_ratio"] = unsized_seconds / open3d_seconds;
}
// 5 million points; sides 0.0009 (about 1.2 million voxels) and 0.002.
BENCHMARK(BM_VoxelMeansAgainstOpen3d)
    ->Args({5000000, 90})
    ->Args({5000000, 200})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
