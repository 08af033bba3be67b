#pragma once

// Depth maps with known geometry for the fusion tests and benchmarks: the
// synthetic scene's cameras with their exact depths, normals and colours,
// and a textured ground plane z = 0 seen by arbitrary raster cameras (frame
// or fisheye) for cases the scene's pinhole cameras cannot show.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "algorithms/mvs/cumvs/fusion.h"
#include "algorithms/mvs/depth_maps/depth_raster_camera.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::mvs::testing {

// One depth map with the arrays a FusionView borrows.
struct DepthMapData {
    depth_maps::DepthRasterCamera camera;
    Eigen::Matrix3f camera_to_world = Eigen::Matrix3f::Identity();
    Eigen::Vector3f center = Eigen::Vector3f::Zero();
    std::vector<float> depth;
    std::vector<Eigen::Vector3f> normals;
    std::vector<std::array<std::uint8_t, 3>> rgb;
    std::vector<std::uint8_t> valid;
    std::vector<int> face;  // scene face per pixel, -1 for none (scene maps only)

    cumvs::FusionView view(std::string name) const {
        cumvs::FusionView v;
        v.camera = camera;
        v.camera_to_world = camera_to_world;
        v.center = center;
        v.image_name = std::move(name);
        v.depth = depth;
        v.normals = normals;
        v.rgb = rgb;
        v.valid = valid;
        return v;
    }
};

inline depth_maps::DepthRasterCamera rasterOf(const test_support::SceneCamera& camera) {
    depth_maps::DepthRasterCamera c;
    c.width = static_cast<std::uint32_t>(camera.width);
    c.height = static_cast<std::uint32_t>(camera.height);
    c.fx = camera.focal_px;
    c.fy = camera.focal_px;
    c.cx = camera.cx;
    c.cy = camera.cy;
    return c;
}

// Camera `index` of the scene; pixels that see nothing are not valid.
inline DepthMapData sceneDepthMap(const test_support::SyntheticScene& scene, int index) {
    const test_support::SceneCamera& camera = scene.cameras[static_cast<std::size_t>(index)];
    const test_support::SurfaceView surface = test_support::renderSurfaceView(scene, index);
    DepthMapData map;
    map.camera = rasterOf(camera);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            map.camera_to_world(r, c) = static_cast<float>(camera.camera_to_world[static_cast<std::size_t>(3 * r + c)]);
        }
    }
    map.center = Eigen::Vector3f(static_cast<float>(camera.centre.x), static_cast<float>(camera.centre.y),
                                 static_cast<float>(camera.centre.z));
    const std::size_t n = surface.depth.size();
    map.depth = surface.depth;
    map.rgb = surface.rgb;
    map.face = surface.face;
    map.normals.resize(n);
    map.valid.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        const auto& normal = surface.normal[p];
        map.valid[p] = surface.depth[p] > 0.0F ? 1 : 0;
        // Unseen pixels still carry a unit normal; they are not admitted.
        map.normals[p] = map.valid[p] != 0 ? Eigen::Vector3f(normal[0], normal[1], normal[2]).normalized()
                                           : Eigen::Vector3f(0.0F, 0.0F, 1.0F);
    }
    return map;
}

// Camera-to-world rotation of a camera at `center` looking at `target`, with
// image rows running along world -y where possible.
inline Eigen::Matrix3f lookAt(const Eigen::Vector3f& center, const Eigen::Vector3f& target) {
    const Eigen::Vector3f z = (target - center).normalized();
    Eigen::Vector3f x = Eigen::Vector3f::UnitX() - z * z.x();
    if (x.norm() < 1e-3F) {
        x = Eigen::Vector3f::UnitY() - z * z.y();
    }
    x.normalize();
    const Eigen::Vector3f y = z.cross(x);
    Eigen::Matrix3f r;
    r.col(0) = x;
    r.col(1) = y;
    r.col(2) = z;
    return r;
}

// The ground plane z = 0 seen by any raster camera above it, with a uniform
// colour (or a checker of two when `texture` is set). Pixels whose rays miss
// the plane are not valid.
inline DepthMapData groundDepthMap(const depth_maps::DepthRasterCamera& camera,
                                   const Eigen::Matrix3f& camera_to_world,
                                   const Eigen::Vector3f& center,
                                   std::array<std::uint8_t, 3> colour,
                                   bool texture = false) {
    DepthMapData map;
    map.camera = camera;
    map.camera_to_world = camera_to_world;
    map.center = center;
    const std::size_t n = static_cast<std::size_t>(camera.width) * camera.height;
    map.depth.assign(n, 0.0F);
    map.normals.assign(n, Eigen::Vector3f::UnitZ());
    map.rgb.assign(n, colour);
    map.valid.assign(n, 0);
    const depth_maps::DepthRasterInverse inverse(camera);
    const Eigen::Vector3d c = center.cast<double>();
    const Eigen::Matrix3d r = camera_to_world.cast<double>();
    const Eigen::Vector3f up = camera_to_world.transpose() * Eigen::Vector3f::UnitZ();
    for (std::uint32_t y = 0; y < camera.height; ++y) {
        for (std::uint32_t x = 0; x < camera.width; ++x) {
            const auto local = inverse.point(depth_maps::depthPixelCenter(x, y), 1.0);
            if (!local) {
                continue;
            }
            const Eigen::Vector3d p((*local)[0], (*local)[1], (*local)[2]);
            const Eigen::Vector3d direction = r * p;
            if (!(direction.z() < -1e-3)) {
                continue;
            }
            // Along the ray, the point at depth 1 is p, so the depth that
            // reaches the plane scales with the parameter t.
            const double t = -c.z() / direction.z();
            const std::size_t index = static_cast<std::size_t>(y) * camera.width + x;
            map.depth[index] = static_cast<float>(t);
            map.normals[index] = up;
            map.valid[index] = 1;
            if (texture) {
                const Eigen::Vector3d hit = c + t * direction;
                const bool odd = (static_cast<long>(std::floor(hit.x() * 4.0)) +
                                  static_cast<long>(std::floor(hit.y() * 4.0))) % 2 != 0;
                map.rgb[index] = odd ? std::array<std::uint8_t, 3>{200, 60, 30} : colour;
            }
        }
    }
    return map;
}

// Every reference with all other views as sources, in index order.
inline std::vector<cumvs::FusionProblem> allPairsProblems(std::size_t views) {
    std::vector<cumvs::FusionProblem> problems;
    for (std::size_t r = 0; r < views; ++r) {
        cumvs::FusionProblem p;
        p.reference = r;
        for (std::size_t s = 0; s < views; ++s) {
            if (s != r) {
                p.sources.push_back(s);
            }
        }
        problems.push_back(p);
    }
    return problems;
}

inline std::vector<cumvs::FusionView> viewsOf(const std::vector<DepthMapData>& maps) {
    std::vector<cumvs::FusionView> views;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        views.push_back(maps[i].view("view" + std::to_string(i)));
    }
    return views;
}

}  // namespace kestrivan::algorithms::mvs::testing
