#include "support/synthetic_scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace kestrivan::test_support {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kWallHeight = 3.0;

Vec3 operator+(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec3 normalised(const Vec3& a) { return a * (1.0 / std::sqrt(dot(a, a))); }

std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27U)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31U);
}

// A lattice value in [0, 1) that depends only on the seed and the cell.
double latticeValue(std::uint64_t seed, std::int64_t ix, std::int64_t iy) {
    const std::uint64_t h = splitmix64(seed ^ splitmix64(static_cast<std::uint64_t>(ix) * 0x100000001B3ULL ^
                                                        splitmix64(static_cast<std::uint64_t>(iy))));
    return static_cast<double>(h >> 11U) * (1.0 / 9007199254740992.0);
}

double quintic(double t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); }

// Value noise over four octaves, stretched for contrast: smooth blobs at
// several scales, which is what blob and corner detectors find.
double textureValue(std::uint64_t seed, double u, double v) {
    double sum = 0.0;
    double amplitude = 0.5;
    double frequency = 1.0;
    double total = 0.0;
    for (int octave = 0; octave < 4; ++octave) {
        const double fu = u * frequency;
        const double fv = v * frequency;
        const double cu = std::floor(fu);
        const double cv = std::floor(fv);
        const auto iu = static_cast<std::int64_t>(cu);
        const auto iv = static_cast<std::int64_t>(cv);
        const double wu = quintic(fu - cu);
        const double wv = quintic(fv - cv);
        const std::uint64_t octave_seed = splitmix64(seed + static_cast<std::uint64_t>(octave));
        const double v00 = latticeValue(octave_seed, iu, iv);
        const double v10 = latticeValue(octave_seed, iu + 1, iv);
        const double v01 = latticeValue(octave_seed, iu, iv + 1);
        const double v11 = latticeValue(octave_seed, iu + 1, iv + 1);
        sum += amplitude * ((v00 * (1.0 - wu) + v10 * wu) * (1.0 - wv) + (v01 * (1.0 - wu) + v11 * wu) * wv);
        total += amplitude;
        amplitude *= 0.5;
        frequency *= 2.0;
    }
    return std::clamp(0.5 + 2.2 * (sum / total - 0.5), 0.0, 1.0);
}

void addFace(SyntheticScene& scene, const Vec3& origin, const Vec3& u, const Vec3& v, double u_extent,
             double v_extent) {
    SceneFace face;
    face.origin = origin;
    face.u_axis = normalised(u);
    face.v_axis = normalised(v);
    face.u_extent = u_extent;
    face.v_extent = v_extent;
    face.texture_seed = splitmix64(scene.options.seed * 0x2545F4914F6CDD1DULL + scene.faces.size());
    scene.faces.push_back(face);
}

void buildFaces(SyntheticScene& scene, std::mt19937_64& rng) {
    const SceneOptions& o = scene.options;
    // The ground reaches past the orbit so that walls stand behind the cameras'
    // targets and never between a camera and the scene.
    const double half = std::max(o.ground_size * 0.5, o.orbit_radius + 1.0);
    const Vec3 up{0.0, 0.0, 1.0};
    addFace(scene, {-half, -half, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 2.0 * half, 2.0 * half);
    // Walls: the far side (+y, opposite the cameras), then left and right.
    const int walls = std::clamp(o.walls, 0, 3);
    if (walls > 0) {
        addFace(scene, {-half, half, 0.0}, {1.0, 0.0, 0.0}, up, 2.0 * half, kWallHeight);
    }
    if (walls > 1) {
        addFace(scene, {-half, -half, 0.0}, {0.0, 1.0, 0.0}, up, 2.0 * half, kWallHeight);
    }
    if (walls > 2) {
        addFace(scene, {half, -half, 0.0}, {0.0, 1.0, 0.0}, up, 2.0 * half, kWallHeight);
    }
    std::uniform_real_distribution<double> position(-1.5, 1.5);
    std::uniform_real_distribution<double> side(0.5, 1.2);
    std::uniform_real_distribution<double> height(0.5, 1.5);
    std::uniform_real_distribution<double> yaw(0.0, kPi);
    for (int box = 0; box < o.boxes; ++box) {
        const Vec3 centre{position(rng), position(rng), 0.0};
        const double sx = side(rng);
        const double sy = side(rng);
        const double h = height(rng);
        const double angle = yaw(rng);
        const Vec3 a{std::cos(angle), std::sin(angle), 0.0};
        const Vec3 b{-std::sin(angle), std::cos(angle), 0.0};
        const Vec3 c0 = centre - a * (sx * 0.5) - b * (sy * 0.5);
        addFace(scene, c0, a, up, sx, h);
        addFace(scene, c0 + b * sy, a, up, sx, h);
        addFace(scene, c0, b, up, sy, h);
        addFace(scene, c0 + a * sx, b, up, sy, h);
        addFace(scene, c0 + up * h, a, b, sx, sy);
    }
}

void buildSpheres(SyntheticScene& scene) {
    const SceneOptions& o = scene.options;
    if (o.sphere_radius > 0.0) {
        SceneSphere sphere;
        sphere.centre = o.sphere_centre;
        sphere.radius = o.sphere_radius;
        sphere.texture_seed = splitmix64(o.seed * 0x9E3779B97F4A7C15ULL + 0x5EEDULL);
        scene.spheres.push_back(sphere);
    }
}

void buildCameras(SyntheticScene& scene) {
    const SceneOptions& o = scene.options;
    const Vec3 world_up{0.0, 0.0, 1.0};
    std::mt19937_64 aim_rng(o.seed ^ 0x5bd1e9955bd1e995ULL);
    std::uniform_real_distribution<double> aim(-o.look_at_jitter, o.look_at_jitter);
    for (int k = 0; k < o.cameras; ++k) {
        // Centred on the -y side, facing the far wall.
        const double fraction = o.cameras > 1 ? static_cast<double>(k) / (o.cameras - 1) - 0.5 : 0.0;
        const double angle = (-90.0 + o.orbit_arc_degrees * fraction) * kPi / 180.0;
        SceneCamera camera;
        camera.centre = {o.look_at.x + o.orbit_radius * std::cos(angle), o.look_at.y + o.orbit_radius * std::sin(angle),
                         o.orbit_height};
        Vec3 target = o.look_at;
        if (o.look_at_jitter > 0.0) {
            target = {target.x + aim(aim_rng), target.y + aim(aim_rng), target.z + aim(aim_rng)};
        }
        const Vec3 forward = normalised(target - camera.centre);
        const Vec3 right = normalised(cross(forward, world_up));
        const Vec3 down = cross(forward, right);
        // Columns are the camera axes in world coordinates.
        camera.camera_to_world = {right.x, down.x, forward.x, right.y, down.y, forward.y, right.z, down.z, forward.z};
        camera.focal_px = o.focal_px;
        camera.cx = o.image_width * 0.5;
        camera.cy = o.image_height * 0.5;
        camera.width = o.image_width;
        camera.height = o.image_height;
        camera.equidistant_fisheye = o.equidistant_fisheye;
        scene.cameras.push_back(camera);
    }
}

void buildPoints(SyntheticScene& scene, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.02, 0.98);
    for (int f = 0; f < static_cast<int>(scene.faces.size()); ++f) {
        const SceneFace& face = scene.faces[static_cast<std::size_t>(f)];
        for (int i = 0; i < scene.options.points_per_face; ++i) {
            const double s = unit(rng) * face.u_extent;
            const double t = unit(rng) * face.v_extent;
            ScenePoint point;
            point.position = face.origin + face.u_axis * s + face.v_axis * t;
            point.face = f;
            point.rgb = faceColour(scene, f, s, t);
            scene.points.push_back(point);
        }
    }
}

bool visibleAt(const SyntheticScene& scene, const SceneCamera& camera, const ScenePoint& point, double x, double y) {
    const std::optional<SceneHit> hit = castPixelRay(scene, camera, x, y);
    if (!hit || hit->face != point.face) {
        return false;
    }
    const double depth = worldToCameraPoint(camera, point.position).z;
    return std::abs(hit->depth - depth) <= 1e-6 * depth;
}

void buildObservations(SyntheticScene& scene, std::mt19937_64& rng) {
    const SceneOptions& o = scene.options;
    std::bernoulli_distribution dropped(std::clamp(o.dropout, 0.0, 1.0));
    std::normal_distribution<double> noise(0.0, std::max(o.pixel_noise_sigma, 0.0));
    for (int c = 0; c < static_cast<int>(scene.cameras.size()); ++c) {
        const SceneCamera& camera = scene.cameras[static_cast<std::size_t>(c)];
        for (int p = 0; p < static_cast<int>(scene.points.size()); ++p) {
            const ScenePoint& point = scene.points[static_cast<std::size_t>(p)];
            const std::optional<std::array<double, 2>> pixel = projectToPixel(camera, point.position);
            if (!pixel || (*pixel)[0] < 0.0 || (*pixel)[1] < 0.0 || (*pixel)[0] >= camera.width ||
                (*pixel)[1] >= camera.height || !visibleAt(scene, camera, point, (*pixel)[0], (*pixel)[1])) {
                continue;
            }
            // Draw both regardless, so that changing the dropout does not move
            // the noise of the observations that stay.
            const bool drop = dropped(rng);
            const double x = (*pixel)[0] + (o.pixel_noise_sigma > 0.0 ? noise(rng) : 0.0);
            const double y = (*pixel)[1] + (o.pixel_noise_sigma > 0.0 ? noise(rng) : 0.0);
            if (drop || x < 0.0 || y < 0.0 || x >= camera.width || y >= camera.height) {
                continue;
            }
            scene.observations.push_back({c, p, x, y});
        }
    }
}

void buildMatches(SyntheticScene& scene, std::mt19937_64& rng) {
    const int cameras = static_cast<int>(scene.cameras.size());
    std::vector<std::vector<const SceneObservation*>> by_camera(static_cast<std::size_t>(cameras));
    for (const SceneObservation& observation : scene.observations) {
        by_camera[static_cast<std::size_t>(observation.camera)].push_back(&observation);
    }
    const auto indexOf = [&scene](const SceneObservation* observation) {
        return static_cast<std::size_t>(observation - scene.observations.data());
    };
    for (int a = 0; a < cameras; ++a) {
        const auto& seen_a = by_camera[static_cast<std::size_t>(a)];
        std::unordered_map<int, const SceneObservation*> point_in_a;
        for (const SceneObservation* observation : seen_a) {
            point_in_a.emplace(observation->point, observation);
        }
        for (int b = a + 1; b < cameras; ++b) {
            const auto& seen_b = by_camera[static_cast<std::size_t>(b)];
            std::size_t true_matches = 0;
            for (const SceneObservation* ob : seen_b) {
                const auto found = point_in_a.find(ob->point);
                if (found != point_in_a.end()) {
                    scene.matches.push_back({a, b, found->second->x, found->second->y, ob->x, ob->y, ob->point,
                                             indexOf(found->second), indexOf(ob)});
                    ++true_matches;
                }
            }
            const auto outliers = static_cast<std::size_t>(
                std::lround(std::max(scene.options.outlier_fraction, 0.0) * static_cast<double>(true_matches)));
            if (outliers == 0 || seen_a.empty() || seen_b.empty()) {
                continue;
            }
            std::uniform_int_distribution<std::size_t> pick_a(0, seen_a.size() - 1);
            std::uniform_int_distribution<std::size_t> pick_b(0, seen_b.size() - 1);
            for (std::size_t i = 0, attempts = 0; i < outliers && attempts < outliers * 20; ++attempts) {
                const SceneObservation* oa = seen_a[pick_a(rng)];
                const SceneObservation* ob = seen_b[pick_b(rng)];
                if (oa->point == ob->point) {
                    continue;
                }
                scene.matches.push_back({a, b, oa->x, oa->y, ob->x, ob->y, -1, indexOf(oa), indexOf(ob)});
                ++i;
            }
        }
    }
}

std::uint8_t toByte(double value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

}  // namespace

SyntheticScene makeSyntheticScene(const SceneOptions& options) {
    if (options.cameras < 0 || options.image_width <= 0 || options.image_height <= 0 || !(options.focal_px > 0.0) ||
        options.points_per_face < 0 || options.boxes < 0 || !(options.orbit_radius > 0.0)) {
        throw std::invalid_argument("synthetic scene: bad options");
    }
    SyntheticScene scene;
    scene.options = options;
    // One generator drawn in a fixed order: faces, points, observations, matches.
    std::mt19937_64 rng(options.seed);
    buildFaces(scene, rng);
    buildSpheres(scene);
    buildCameras(scene);
    buildPoints(scene, rng);
    buildObservations(scene, rng);
    buildMatches(scene, rng);
    return scene;
}

Vec3 worldToCameraPoint(const SceneCamera& camera, const Vec3& world) {
    const Vec3 d = world - camera.centre;
    const auto& r = camera.camera_to_world;
    // R^T (X - C): the columns of R are the camera axes.
    return {r[0] * d.x + r[3] * d.y + r[6] * d.z, r[1] * d.x + r[4] * d.y + r[7] * d.z,
            r[2] * d.x + r[5] * d.y + r[8] * d.z};
}

std::optional<std::array<double, 2>> projectToPixel(const SceneCamera& camera, const Vec3& world) {
    const Vec3 c = worldToCameraPoint(camera, world);
    if (!(c.z > 1e-9)) {
        return std::nullopt;
    }
    if (camera.equidistant_fisheye) {
        const double r = std::hypot(c.x, c.y);
        if (r == 0.0) {
            return std::array<double, 2>{camera.cx, camera.cy};
        }
        const double scale = camera.focal_px * std::atan2(r, c.z) / r;
        return std::array<double, 2>{scale * c.x + camera.cx, scale * c.y + camera.cy};
    }
    return std::array<double, 2>{camera.focal_px * c.x / c.z + camera.cx, camera.focal_px * c.y / c.z + camera.cy};
}

std::array<double, 9> relativeCameraRotation(const SceneCamera& a, const SceneCamera& b) {
    std::array<double, 9> rotation{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                sum += b.camera_to_world[k * 3 + i] * a.camera_to_world[k * 3 + j];
            }
            rotation[static_cast<std::size_t>(i * 3 + j)] = sum;
        }
    }
    return rotation;
}

std::array<double, 4> cameraToWorldQuaternion(const SceneCamera& camera) {
    // Shepperd's method: divide by the largest of the four squared
    // components' estimates, so the result stays accurate for any rotation.
    const auto& m = camera.camera_to_world;
    const double trace = m[0] + m[4] + m[8];
    std::array<double, 4> q{};
    if (trace >= m[0] && trace >= m[4] && trace >= m[8]) {
        const double s = 2.0 * std::sqrt(1.0 + trace);
        q = {0.25 * s, (m[7] - m[5]) / s, (m[2] - m[6]) / s, (m[3] - m[1]) / s};
    } else if (m[0] >= m[4] && m[0] >= m[8]) {
        const double s = 2.0 * std::sqrt(1.0 + m[0] - m[4] - m[8]);
        q = {(m[7] - m[5]) / s, 0.25 * s, (m[1] + m[3]) / s, (m[2] + m[6]) / s};
    } else if (m[4] >= m[8]) {
        const double s = 2.0 * std::sqrt(1.0 + m[4] - m[0] - m[8]);
        q = {(m[2] - m[6]) / s, (m[1] + m[3]) / s, 0.25 * s, (m[5] + m[7]) / s};
    } else {
        const double s = 2.0 * std::sqrt(1.0 + m[8] - m[0] - m[4]);
        q = {(m[3] - m[1]) / s, (m[2] + m[6]) / s, (m[5] + m[7]) / s, 0.25 * s};
    }
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const double sign = q[0] < 0.0 ? -1.0 : 1.0;
    for (double& component : q) {
        component *= sign / norm;
    }
    return q;
}

std::optional<SceneHit> castPixelRay(const SyntheticScene& scene, const SceneCamera& camera, double x, double y) {
    // The ray's camera direction has z = 1, so its parameter is the depth.
    Vec3 d_camera{(x - camera.cx) / camera.focal_px, (y - camera.cy) / camera.focal_px, 1.0};
    if (camera.equidistant_fisheye) {
        // The image distance over the focal length is the angle off the axis.
        const double theta = std::hypot(d_camera.x, d_camera.y);
        if (theta >= 0.5 * kPi - 1e-9) {
            return std::nullopt;
        }
        if (theta > 0.0) {
            const double scale = std::tan(theta) / theta;
            d_camera.x *= scale;
            d_camera.y *= scale;
        }
    }
    const auto& r = camera.camera_to_world;
    const Vec3 d{r[0] * d_camera.x + r[1] * d_camera.y + r[2], r[3] * d_camera.x + r[4] * d_camera.y + r[5],
                 r[6] * d_camera.x + r[7] * d_camera.y + r[8]};
    std::optional<SceneHit> best;
    for (int f = 0; f < static_cast<int>(scene.faces.size()); ++f) {
        const SceneFace& face = scene.faces[static_cast<std::size_t>(f)];
        const Vec3 normal = cross(face.u_axis, face.v_axis);
        const double denominator = dot(d, normal);
        if (std::abs(denominator) < 1e-12) {
            continue;
        }
        const double t = dot(face.origin - camera.centre, normal) / denominator;
        if (!(t > 1e-9) || (best && t >= best->depth)) {
            continue;
        }
        const Vec3 hit = camera.centre + d * t;
        const double s = dot(hit - face.origin, face.u_axis);
        const double v = dot(hit - face.origin, face.v_axis);
        if (s < 0.0 || v < 0.0 || s > face.u_extent || v > face.v_extent) {
            continue;
        }
        best = SceneHit{f, -1, t, hit};
    }
    for (int k = 0; k < static_cast<int>(scene.spheres.size()); ++k) {
        // |C + d t - S|^2 = r^2, a quadratic in t; the nearer root in front.
        const SceneSphere& sphere = scene.spheres[static_cast<std::size_t>(k)];
        const Vec3 m = camera.centre - sphere.centre;
        const double a = dot(d, d);
        const double b = dot(m, d);
        const double c = dot(m, m) - sphere.radius * sphere.radius;
        const double discriminant = b * b - a * c;
        if (discriminant < 0.0) {
            continue;
        }
        const double root = std::sqrt(discriminant);
        double t = (-b - root) / a;
        if (!(t > 1e-9)) {
            t = (-b + root) / a;
        }
        if (!(t > 1e-9) || (best && t >= best->depth)) {
            continue;
        }
        best = SceneHit{-1, k, t, camera.centre + d * t};
    }
    return best;
}

std::array<float, 3> hitColour(const SyntheticScene& scene, const SceneHit& hit) {
    if (hit.sphere < 0) {
        const SceneFace& face = scene.faces.at(static_cast<std::size_t>(hit.face));
        return faceColour(scene, hit.face, dot(hit.position - face.origin, face.u_axis),
                          dot(hit.position - face.origin, face.v_axis));
    }
    const SceneSphere& sphere = scene.spheres.at(static_cast<std::size_t>(hit.sphere));
    const Vec3 n = normalised(hit.position - sphere.centre);
    // Arc lengths, so texture cells keep their size in metres except near
    // the poles; the seam at longitude pi is a texture edge like any other.
    const double s = std::atan2(n.y, n.x) * sphere.radius;
    const double t = std::asin(std::clamp(n.z, -1.0, 1.0)) * sphere.radius;
    const double k = scene.options.texture_frequency;
    const auto grey = static_cast<float>(textureValue(sphere.texture_seed, s * k, t * k));
    return {grey, grey, grey};
}

Vec3 hitNormal(const SyntheticScene& scene, const SceneHit& hit) {
    if (hit.sphere < 0) {
        const SceneFace& face = scene.faces.at(static_cast<std::size_t>(hit.face));
        return cross(face.u_axis, face.v_axis);
    }
    return normalised(hit.position - scene.spheres.at(static_cast<std::size_t>(hit.sphere)).centre);
}

std::array<float, 3> faceColour(const SyntheticScene& scene, int face, double s, double t) {
    const SceneFace& f = scene.faces.at(static_cast<std::size_t>(face));
    const double k = scene.options.texture_frequency;
    const double grey = textureValue(f.texture_seed, s * k, t * k);
    // A faint per-face tint over the grey pattern: colour helps tell faces
    // apart without moving the grey structure detectors see.
    const double tint_r = 0.85 + 0.15 * latticeValue(f.texture_seed, 1, 0);
    const double tint_g = 0.85 + 0.15 * latticeValue(f.texture_seed, 2, 0);
    const double tint_b = 0.85 + 0.15 * latticeValue(f.texture_seed, 3, 0);
    return {static_cast<float>(grey * tint_r), static_cast<float>(grey * tint_g), static_cast<float>(grey * tint_b)};
}

RenderedView renderView(const SyntheticScene& scene, int camera_index, int supersample) {
    const SceneCamera& camera = scene.cameras.at(static_cast<std::size_t>(camera_index));
    const int n = std::max(supersample, 1);
    RenderedView view;
    view.width = camera.width;
    view.height = camera.height;
    view.rgb.assign(static_cast<std::size_t>(camera.width) * camera.height * 3, 0);
    view.depth.assign(static_cast<std::size_t>(camera.width) * camera.height, 0.0F);
    const std::array<float, 3> background{0.5F, 0.55F, 0.6F};
    for (int j = 0; j < camera.height; ++j) {
        for (int i = 0; i < camera.width; ++i) {
            std::array<double, 3> sum{};
            for (int sj = 0; sj < n; ++sj) {
                for (int si = 0; si < n; ++si) {
                    const double x = i + (si + 0.5) / n;
                    const double y = j + (sj + 0.5) / n;
                    std::array<float, 3> colour = background;
                    if (const std::optional<SceneHit> hit = castPixelRay(scene, camera, x, y)) {
                        colour = hitColour(scene, *hit);
                    }
                    for (int c = 0; c < 3; ++c) {
                        sum[static_cast<std::size_t>(c)] += colour[static_cast<std::size_t>(c)];
                    }
                }
            }
            const std::size_t pixel = static_cast<std::size_t>(j) * camera.width + i;
            for (int c = 0; c < 3; ++c) {
                view.rgb[pixel * 3 + static_cast<std::size_t>(c)] = toByte(sum[static_cast<std::size_t>(c)] / (n * n));
            }
            if (const std::optional<SceneHit> centre = castPixelRay(scene, camera, i + 0.5, j + 0.5)) {
                view.depth[pixel] = static_cast<float>(centre->depth);
            }
        }
    }
    return view;
}

SurfaceView renderSurfaceView(const SyntheticScene& scene, int camera_index) {
    const SceneCamera& camera = scene.cameras.at(static_cast<std::size_t>(camera_index));
    const std::size_t pixels = static_cast<std::size_t>(camera.width) * camera.height;
    SurfaceView view;
    view.width = camera.width;
    view.height = camera.height;
    view.depth.assign(pixels, 0.0F);
    view.normal.assign(pixels, {0.0F, 0.0F, 0.0F});
    view.rgb.assign(pixels, {0, 0, 0});
    view.face.assign(pixels, -1);
    const auto& r = camera.camera_to_world;
    for (int j = 0; j < camera.height; ++j) {
        for (int i = 0; i < camera.width; ++i) {
            const std::optional<SceneHit> hit = castPixelRay(scene, camera, i + 0.5, j + 0.5);
            if (!hit) {
                continue;
            }
            const std::size_t pixel = static_cast<std::size_t>(j) * camera.width + i;
            const Vec3 n = hitNormal(scene, *hit);
            // Camera coordinates R^T n, flipped to face the camera (the ray
            // from the centre to the hit and the normal point opposite ways).
            Vec3 local{r[0] * n.x + r[3] * n.y + r[6] * n.z, r[1] * n.x + r[4] * n.y + r[7] * n.z,
                       r[2] * n.x + r[5] * n.y + r[8] * n.z};
            if (dot(n, hit->position - camera.centre) > 0.0) {
                local = local * -1.0;
            }
            const std::array<float, 3> colour = hitColour(scene, *hit);
            view.depth[pixel] = static_cast<float>(hit->depth);
            view.normal[pixel] = {static_cast<float>(local.x), static_cast<float>(local.y), static_cast<float>(local.z)};
            view.rgb[pixel] = {toByte(colour[0]), toByte(colour[1]), toByte(colour[2])};
            view.face[pixel] = hit->face;
        }
    }
    return view;
}

std::optional<std::array<double, 2>> applyHomography(const std::array<double, 9>& h, double x, double y) {
    const double w = h[6] * x + h[7] * y + h[8];
    if (std::abs(w) < 1e-15) {
        return std::nullopt;
    }
    return std::array<double, 2>{(h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w};
}

std::vector<std::uint8_t> renderPlanarTexture(int width,
                                              int height,
                                              const std::array<double, 9>& pixel_to_texture,
                                              std::uint64_t seed,
                                              double cell_pixels,
                                              int supersample) {
    if (width <= 0 || height <= 0 || !(cell_pixels > 0.0)) {
        throw std::invalid_argument("planar texture: bad size");
    }
    const int n = std::max(supersample, 1);
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * height, 0);
    const std::uint64_t texture_seed = splitmix64(seed);
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) {
            double sum = 0.0;
            for (int sj = 0; sj < n; ++sj) {
                for (int si = 0; si < n; ++si) {
                    const std::optional<std::array<double, 2>> q =
                        applyHomography(pixel_to_texture, i + (si + 0.5) / n, j + (sj + 0.5) / n);
                    sum += q ? textureValue(texture_seed, (*q)[0] / cell_pixels, (*q)[1] / cell_pixels) : 0.0;
                }
            }
            grey[static_cast<std::size_t>(j) * width + i] = toByte(sum / (n * n));
        }
    }
    return grey;
}

std::array<double, 2> projectRadial(const RadialCamera& camera, const Vec3& camera_point) {
    const double a = camera_point.x / camera_point.z;
    const double b = camera_point.y / camera_point.z;
    const double d = 1.0 + camera.k1 * (a * a + b * b);
    return {0.5 * camera.width + camera.focal_px * a * d, 0.5 * camera.height + camera.focal_px * b * d};
}

Vec3 radialPixelRay(const RadialCamera& camera, double x, double y) {
    const double ad = (x - 0.5 * camera.width) / camera.focal_px;
    const double bd = (y - 0.5 * camera.height) / camera.focal_px;
    double a = ad;
    double b = bd;
    for (int i = 0; i < 30; ++i) {
        const double d = 1.0 + camera.k1 * (a * a + b * b);
        a = ad / d;
        b = bd / d;
    }
    return {a, b, 1.0};
}

std::vector<std::uint8_t> renderPlacedPictures(const RadialCamera& camera,
                                               const std::vector<PlacedPicture>& pictures,
                                               std::uint8_t background,
                                               int supersample) {
    if (camera.width <= 0 || camera.height <= 0 || !(camera.focal_px > 0.0)) {
        throw std::invalid_argument("placed pictures: bad camera");
    }
    for (const PlacedPicture& picture : pictures) {
        if (picture.pixels == nullptr || picture.picture_width <= 0 || picture.picture_height <= 0 ||
            picture.pixels->size() != static_cast<std::size_t>(picture.picture_width) * picture.picture_height) {
            throw std::invalid_argument("placed pictures: bad picture");
        }
    }
    const int n = std::max(supersample, 1);
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(camera.width) * camera.height, background);
    for (int j = 0; j < camera.height; ++j) {
        for (int i = 0; i < camera.width; ++i) {
            int sum = 0;
            for (int sj = 0; sj < n; ++sj) {
                for (int si = 0; si < n; ++si) {
                    const Vec3 ray = radialPixelRay(camera, i + (si + 0.5) / n, j + (sj + 0.5) / n);
                    int value = background;
                    double nearest = std::numeric_limits<double>::infinity();
                    for (const PlacedPicture& picture : pictures) {
                        const auto& r = picture.rotation;
                        const Vec3 normal{r[2], r[5], r[8]};
                        const double along = dot(normal, ray);
                        if (std::abs(along) < 1e-12) {
                            continue;
                        }
                        const double depth = dot(normal, picture.centre) / along;
                        if (!(depth > 0.0) || depth >= nearest) {
                            continue;
                        }
                        const Vec3 offset = ray * depth - picture.centre;
                        const double s = (r[0] * offset.x + r[3] * offset.y + r[6] * offset.z) / picture.side;
                        const double t = (r[1] * offset.x + r[4] * offset.y + r[7] * offset.z) / picture.side;
                        if (std::abs(s) >= 0.5 || std::abs(t) >= 0.5) {
                            continue;
                        }
                        const int column =
                            std::min(picture.picture_width - 1, static_cast<int>((s + 0.5) * picture.picture_width));
                        const int row =
                            std::min(picture.picture_height - 1, static_cast<int>((t + 0.5) * picture.picture_height));
                        value = (*picture.pixels)[static_cast<std::size_t>(row) * picture.picture_width + column];
                        nearest = depth;
                    }
                    sum += value;
                }
            }
            grey[static_cast<std::size_t>(j) * camera.width + i] = static_cast<std::uint8_t>((sum + n * n / 2) / (n * n));
        }
    }
    return grey;
}

namespace {

// The code of a point (or a distractor, keyed past every point) before noise.
std::vector<std::uint8_t> baseCode(std::uint64_t seed, std::uint64_t key, int bytes) {
    std::vector<std::uint8_t> code(static_cast<std::size_t>(bytes));
    std::uint64_t word = 0;
    for (int i = 0; i < bytes; ++i) {
        if (i % 8 == 0) {
            word = splitmix64(splitmix64(seed ^ 0x5EEDC0DEULL) + key * 0x9E3779B97F4A7C15ULL +
                              static_cast<std::uint64_t>(i / 8));
        }
        code[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word >> (8 * (i % 8)));
    }
    return code;
}

double wrapTo360(double degrees) {
    const double wrapped = std::fmod(degrees, 360.0);
    return wrapped < 0.0 ? wrapped + 360.0 : wrapped;
}

SceneImageFeatures viewFeatures(const SyntheticScene& scene,
                                int camera,
                                const ScenePairFeatureOptions& o,
                                std::mt19937_64& rng) {
    const SceneCamera& view = scene.cameras[static_cast<std::size_t>(camera)];
    const int bytes = o.descriptor_bits / 8;
    std::bernoulli_distribution flip(std::clamp(o.bit_flip_probability, 0.0, 1.0));
    std::normal_distribution<double> turn(0.0, std::max(o.orientation_noise_degrees, 0.0));
    auto noisy = [&](std::vector<std::uint8_t> code) {
        for (std::uint8_t& byte : code) {
            for (int bit = 0; bit < 8; ++bit) {
                if (flip(rng)) {
                    byte = static_cast<std::uint8_t>(byte ^ (1U << bit));
                }
            }
        }
        return code;
    };
    struct Row {
        SceneKeypoint keypoint;
        std::vector<std::uint8_t> code;
    };
    std::vector<Row> rows;
    for (const SceneObservation& observation : scene.observations) {
        if (observation.camera != camera) {
            continue;
        }
        const auto point = static_cast<std::uint64_t>(observation.point);
        const double depth = worldToCameraPoint(view, scene.points[point].position).z;
        const double own_angle = 360.0 * static_cast<double>(splitmix64(o.seed * 31U + point) >> 11) /
                                 static_cast<double>(1ULL << 53);
        const double noise = o.orientation_noise_degrees > 0.0 ? turn(rng) : 0.0;
        rows.push_back({{observation.x, observation.y, o.scale_at_unit_depth / depth, wrapTo360(own_angle + noise),
                         observation.point},
                        noisy(baseCode(o.seed, point, bytes))});
    }
    std::uniform_real_distribution<double> px(0.0, static_cast<double>(view.width));
    std::uniform_real_distribution<double> py(0.0, static_cast<double>(view.height));
    std::uniform_real_distribution<double> depth(2.0, 10.0);
    std::uniform_real_distribution<double> angle(0.0, 360.0);
    for (int d = 0; d < o.distractors_per_image; ++d) {
        // Keys past every point and distinct per camera: distractors of the
        // two views never share a code.
        const std::uint64_t key = scene.points.size() + static_cast<std::uint64_t>(camera) * 1000003ULL +
                                  static_cast<std::uint64_t>(d);
        const double x = px(rng);
        const double y = py(rng);
        const double z = depth(rng);
        rows.push_back({{x, y, o.scale_at_unit_depth / z, wrapTo360(angle(rng)), -1}, baseCode(o.seed, key, bytes)});
    }
    std::shuffle(rows.begin(), rows.end(), rng);
    SceneImageFeatures features;
    features.camera = camera;
    for (Row& row : rows) {
        features.keypoints.push_back(row.keypoint);
        features.descriptors.push_back(std::move(row.code));
    }
    return features;
}

}  // namespace

ScenePairFeatures makeScenePairFeatures(const SyntheticScene& scene,
                                        int camera_a,
                                        int camera_b,
                                        const ScenePairFeatureOptions& options) {
    const int cameras = static_cast<int>(scene.cameras.size());
    if (camera_a < 0 || camera_b < 0 || camera_a >= cameras || camera_b >= cameras || camera_a == camera_b ||
        options.descriptor_bits <= 0 || options.descriptor_bits % 8 != 0 || options.distractors_per_image < 0 ||
        !(options.scale_at_unit_depth > 0.0)) {
        throw std::invalid_argument("synthetic pair features: bad options");
    }
    std::mt19937_64 rng(splitmix64(options.seed ^ 0xFEA7F00DULL));
    ScenePairFeatures pair;
    pair.a = viewFeatures(scene, camera_a, options, rng);
    pair.b = viewFeatures(scene, camera_b, options, rng);
    std::unordered_map<int, std::size_t> row_in_b;
    for (std::size_t row = 0; row < pair.b.keypoints.size(); ++row) {
        if (pair.b.keypoints[row].point >= 0) {
            row_in_b.emplace(pair.b.keypoints[row].point, row);
        }
    }
    for (std::size_t row = 0; row < pair.a.keypoints.size(); ++row) {
        const auto found = row_in_b.find(pair.a.keypoints[row].point);
        if (pair.a.keypoints[row].point >= 0 && found != row_in_b.end()) {
            pair.true_matches.push_back({row, found->second});
        }
    }
    return pair;
}

namespace {

std::array<double, 9> multiplyRotations(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    std::array<double, 9> product{};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            for (int k = 0; k < 3; ++k) {
                product[row * 3 + column] += a[row * 3 + k] * b[k * 3 + column];
            }
        }
    }
    return product;
}

Vec3 rotate(const std::array<double, 9>& r, const Vec3& v) {
    return {r[0] * v.x + r[1] * v.y + r[2] * v.z, r[3] * v.x + r[4] * v.y + r[5] * v.z,
            r[6] * v.x + r[7] * v.y + r[8] * v.z};
}

}  // namespace

std::array<double, 9> axisAngleRotation(const Vec3& axis, double degrees) {
    // Rodrigues: R = I + sin(t) K + (1 - cos(t)) K^2 with K the cross-product
    // matrix of the axis.
    const Vec3 k = normalised(axis);
    const double t = degrees * kPi / 180.0;
    const double s = std::sin(t);
    const double c = 1.0 - std::cos(t);
    return {1.0 - c * (k.y * k.y + k.z * k.z), -s * k.z + c * k.x * k.y,           s * k.y + c * k.x * k.z,
            s * k.z + c * k.x * k.y,           1.0 - c * (k.x * k.x + k.z * k.z), -s * k.x + c * k.y * k.z,
            -s * k.y + c * k.x * k.z,          s * k.x + c * k.y * k.z,           1.0 - c * (k.x * k.x + k.y * k.y)};
}

SceneRigCaptures makeSyntheticRigCaptures(const SyntheticScene& scene, const SceneRigOptions& options) {
    if (options.roles.empty() || !(options.rotation_noise_degrees >= 0.0) || !(options.centre_noise >= 0.0)) {
        throw std::invalid_argument("synthetic rig captures: bad options");
    }
    std::mt19937_64 rng(splitmix64(options.seed ^ 0x51C0FFEEULL));
    std::normal_distribution<double> gaussian(0.0, 1.0);
    SceneRigCaptures rig;
    for (std::size_t capture = 0; capture < scene.cameras.size(); ++capture) {
        const SceneCamera& reference = scene.cameras[capture];
        std::vector<SceneCamera> members;
        for (std::size_t role = 0; role < options.roles.size(); ++role) {
            SceneCamera camera = reference;
            std::array<double, 9> rotation =
                multiplyRotations(reference.camera_to_world, options.roles[role].rotation);
            camera.centre = reference.centre + rotate(reference.camera_to_world, options.roles[role].centre);
            // Every draw is made whatever the options, so the noise of one
            // camera does not depend on the outlier choice.
            const Vec3 axis{gaussian(rng), gaussian(rng), gaussian(rng)};
            const double angle = options.rotation_noise_degrees * gaussian(rng);
            const Vec3 offset{gaussian(rng), gaussian(rng), gaussian(rng)};
            if (dot(axis, axis) > 0.0) {
                rotation = multiplyRotations(rotation, axisAngleRotation(axis, angle));
            }
            camera.centre = camera.centre + offset * options.centre_noise;
            if (static_cast<int>(capture) == options.outlier_capture && role != 0) {
                const std::array<double, 9> turn = axisAngleRotation({0.0, 1.0, 0.0}, options.outlier_rotation_degrees);
                rotation = multiplyRotations(rotation, turn);
            }
            camera.camera_to_world = rotation;
            members.push_back(camera);
        }
        rig.cameras.push_back(std::move(members));
    }
    return rig;
}

std::vector<std::vector<std::size_t>> observationRowsByCamera(const SyntheticScene& scene) {
    std::vector<std::vector<std::size_t>> rows(scene.cameras.size());
    for (std::size_t i = 0; i < scene.observations.size(); ++i) {
        rows[static_cast<std::size_t>(scene.observations[i].camera)].push_back(i);
    }
    return rows;
}

SyntheticScene sceneInCameraFrame(const SyntheticScene& scene, int anchor) {
    const SceneCamera reference = scene.cameras.at(static_cast<std::size_t>(anchor));
    const std::array<double, 9>& r = reference.camera_to_world;
    // R^T v for a direction.
    const auto turn = [&r](const Vec3& v) {
        return Vec3{r[0] * v.x + r[3] * v.y + r[6] * v.z, r[1] * v.x + r[4] * v.y + r[7] * v.z,
                    r[2] * v.x + r[5] * v.y + r[8] * v.z};
    };
    const auto move = [&](const Vec3& p) {
        return turn(Vec3{p.x - reference.centre.x, p.y - reference.centre.y, p.z - reference.centre.z});
    };
    SyntheticScene moved = scene;
    for (SceneCamera& camera : moved.cameras) {
        // R' = R_a^T R, row-major.
        std::array<double, 9> rotated{};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                double sum = 0.0;
                for (int k = 0; k < 3; ++k) {
                    sum += r[k * 3 + i] * camera.camera_to_world[k * 3 + j];
                }
                rotated[i * 3 + j] = sum;
            }
        }
        camera.camera_to_world = rotated;
        camera.centre = move(camera.centre);
    }
    for (ScenePoint& point : moved.points) {
        point.position = move(point.position);
    }
    for (SceneFace& face : moved.faces) {
        face.origin = move(face.origin);
        face.u_axis = turn(face.u_axis);
        face.v_axis = turn(face.v_axis);
    }
    moved.cameras[static_cast<std::size_t>(anchor)].camera_to_world = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    moved.cameras[static_cast<std::size_t>(anchor)].centre = Vec3{};
    return moved;
}

std::vector<ScenePointTrack> scenePointTracks(const SyntheticScene& scene, int minimum_views) {
    std::vector<ScenePointTrack> by_point(scene.points.size());
    std::vector<std::size_t> next_row(scene.cameras.size(), 0U);
    for (const SceneObservation& o : scene.observations) {
        const auto camera = static_cast<std::size_t>(o.camera);
        ScenePointTrack& track = by_point[static_cast<std::size_t>(o.point)];
        track.point = o.point;
        track.views.push_back({camera, next_row[camera]++});
    }
    std::vector<ScenePointTrack> tracks;
    for (ScenePointTrack& track : by_point) {
        if (static_cast<int>(track.views.size()) >= minimum_views && !track.views.empty()) {
            std::sort(track.views.begin(), track.views.end());
            tracks.push_back(std::move(track));
        }
    }
    return tracks;
}

std::vector<ScenePointTrack> sceneOutlierTracks(const SyntheticScene& scene) {
    // The keypoint row of every observation, as observationRowsByCamera
    // numbers them.
    std::vector<std::size_t> row_of(scene.observations.size(), 0U);
    const std::vector<std::vector<std::size_t>> rows = observationRowsByCamera(scene);
    for (const std::vector<std::size_t>& camera_rows : rows) {
        for (std::size_t row = 0; row < camera_rows.size(); ++row) {
            row_of[camera_rows[row]] = row;
        }
    }
    std::vector<ScenePointTrack> tracks;
    for (const SceneMatch& match : scene.matches) {
        if (match.point >= 0) {
            continue;
        }
        ScenePointTrack track;
        track.views.push_back({static_cast<std::size_t>(match.camera_a), row_of[match.observation_a]});
        track.views.push_back({static_cast<std::size_t>(match.camera_b), row_of[match.observation_b]});
        tracks.push_back(std::move(track));
    }
    return tracks;
}

}  // namespace kestrivan::test_support

namespace kestrivan::test_support {

ScenePnpCorrespondences makeScenePnpCorrespondences(const SyntheticScene& scene,
                                                    int camera_index,
                                                    const ScenePnpOptions& options) {
    if (camera_index < 0 || camera_index >= static_cast<int>(scene.cameras.size()) ||
        !(options.outlier_fraction >= 0.0 && options.outlier_fraction < 1.0) || scene.points.empty()) {
        throw std::invalid_argument("scene PnP correspondences: bad options");
    }
    const SceneCamera& camera = scene.cameras[static_cast<std::size_t>(camera_index)];
    struct Row {
        std::array<double, 3> point;
        std::array<double, 2> pixel;
        std::uint8_t outlier;
    };
    std::vector<Row> rows;
    for (const SceneObservation& observation : scene.observations) {
        if (observation.camera == camera_index) {
            const Vec3& p = scene.points[static_cast<std::size_t>(observation.point)].position;
            rows.push_back({{p.x, p.y, p.z}, {observation.x, observation.y}, 0});
        }
    }
    const auto outliers = static_cast<std::size_t>(std::lround(
        static_cast<double>(rows.size()) * options.outlier_fraction / (1.0 - options.outlier_fraction)));
    std::mt19937_64 rng(options.seed);
    std::uniform_int_distribution<std::size_t> pick_point(0, scene.points.size() - 1);
    std::uniform_real_distribution<double> pick_x(0.0, camera.width);
    std::uniform_real_distribution<double> pick_y(0.0, camera.height);
    const double min_offset_squared = options.outlier_min_offset_px * options.outlier_min_offset_px;
    for (std::size_t added = 0; added < outliers;) {
        const Vec3& p = scene.points[pick_point(rng)].position;
        const double x = pick_x(rng);
        const double y = pick_y(rng);
        const std::optional<std::array<double, 2>> image = projectToPixel(camera, p);
        if (image) {
            const double dx = (*image)[0] - x;
            const double dy = (*image)[1] - y;
            if (dx * dx + dy * dy < min_offset_squared) {
                continue;
            }
        }
        rows.push_back({{p.x, p.y, p.z}, {x, y}, 1});
        ++added;
    }
    std::shuffle(rows.begin(), rows.end(), rng);
    ScenePnpCorrespondences result;
    for (const Row& row : rows) {
        result.points.push_back(row.point);
        result.pixels.push_back(row.pixel);
        result.outlier.push_back(row.outlier);
    }
    return result;
}

SceneTemporalCapture makeSyntheticTemporalCapture(const SceneOptions& options, int moments) {
    SceneTemporalCapture capture;
    capture.moment_count = moments;
    capture.camera_count = options.cameras;
    for (int m = 0; m < moments; ++m) {
        SceneOptions moment_options = options;
        moment_options.seed = options.seed + static_cast<std::uint64_t>(m);
        capture.moments.push_back(makeSyntheticScene(moment_options));
        const SyntheticScene& scene = capture.moments.back();
        const std::size_t first_source = static_cast<std::size_t>(m) * static_cast<std::size_t>(options.cameras);
        for (const std::vector<std::size_t>& rows : observationRowsByCamera(scene)) {
            std::vector<std::array<double, 2>> pixels;
            for (const std::size_t o : rows) {
                pixels.push_back({scene.observations[o].x, scene.observations[o].y});
            }
            capture.keypoints.push_back(std::move(pixels));
        }
        for (const ScenePointTrack& track : scenePointTracks(scene, 2)) {
            SceneTemporalTrack temporal{m, track.point, {}};
            for (const auto& view : track.views) {
                temporal.views.push_back({first_source + view[0], view[1]});
            }
            capture.tracks.push_back(std::move(temporal));
        }
    }
    return capture;
}


std::vector<std::size_t> displaceSceneObservations(SyntheticScene& scene,
                                                   double fraction,
                                                   double offset_px,
                                                   std::uint64_t seed) {
    if (!(fraction >= 0.0 && fraction <= 1.0) || !(offset_px >= 0.0)) {
        throw std::invalid_argument("scene observation displacement: bad options");
    }
    std::mt19937_64 rng(splitmix64(seed ^ 0xD15B1ACEULL));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::size_t> moved;
    for (std::size_t i = 0; i < scene.observations.size(); ++i) {
        // Both draws always happen, so one observation's fate does not shift
        // the others'.
        const double chance = unit(rng);
        const double angle = unit(rng) * 2.0 * 3.141592653589793;
        if (chance < fraction) {
            scene.observations[i].x += offset_px * std::cos(angle);
            scene.observations[i].y += offset_px * std::sin(angle);
            moved.push_back(i);
        }
    }
    return moved;
}

}  // namespace kestrivan::test_support
