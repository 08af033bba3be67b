#pragma once

// One seeded synthetic scene for the feature, matching, structure-from-motion,
// dense and splat tests and benchmarks: textured rectangles (a ground plane,
// upright walls and boxes standing on the ground), an optional textured
// sphere, cameras on an orbit looking
// at the scene, the exact projections of points sampled on the surfaces with
// pixel noise, dropout and outlier matches added, and images rendered from the
// known cameras with their depth. Everything follows from the options and
// the seed alone, so a failing case can be rebuilt exactly.
//
// Conventions:
// - Poses are camera-to-world: `camera_to_world` (row-major 3x3) rotates
//   camera axes into the world and `centre` is the camera centre C, so a world
//   point X has camera coordinates R^T (X - C). Camera axes: x right, y down,
//   z forward (viewing direction). The world's up is +z.
// - Pixel coordinates are continuous: pixel (i, j) covers [i, i+1) x [j, j+1)
//   and its centre is (i + 0.5, j + 0.5). A camera point (x, y, z) projects to
//   (f x / z + cx, f y / z + cy).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrivan::test_support {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// A textured rectangle: origin + s * u_axis + t * v_axis for s in
// [0, u_extent] and t in [0, v_extent]; the axes are unit length and
// orthogonal. Texture coordinates on the face are (s, t) in metres.
struct SceneFace {
    Vec3 origin;
    Vec3 u_axis;
    Vec3 v_axis;
    double u_extent = 1.0;
    double v_extent = 1.0;
    std::uint64_t texture_seed = 0;
};

// A textured sphere. Texture coordinates are arc lengths in metres: the
// longitude around +z and the latitude, each times the radius.
struct SceneSphere {
    Vec3 centre;
    double radius = 1.0;
    std::uint64_t texture_seed = 0;
};

struct SceneCamera {
    std::array<double, 9> camera_to_world{};  // row-major
    Vec3 centre;
    double focal_px = 1.0;
    double cx = 0.0;
    double cy = 0.0;
    int width = 0;
    int height = 0;
    // Equidistant fisheye instead of the pinhole: a camera point at the angle
    // theta = atan2(hypot(x, y), z) off the axis images at the distance
    // focal_px * theta from (cx, cy), along (x, y). Only the half-space in
    // front of the camera is seen.
    bool equidistant_fisheye = false;
};

struct ScenePoint {
    Vec3 position;
    int face = -1;
    std::array<float, 3> rgb{};  // 0 to 1, the surface colour at the point
};

// One sighting of a point by a camera; `x`, `y` carry the pixel noise.
struct SceneObservation {
    int camera = -1;
    int point = -1;
    double x = 0.0;
    double y = 0.0;
};

// A correspondence between two cameras' observations. `point` is the shared
// point, or -1 for an outlier whose two pixels show different surfaces.
// `observation_a` and `observation_b` index `SyntheticScene::observations`.
struct SceneMatch {
    int camera_a = -1;
    int camera_b = -1;
    double xa = 0.0;
    double ya = 0.0;
    double xb = 0.0;
    double yb = 0.0;
    int point = -1;
    std::size_t observation_a = 0;
    std::size_t observation_b = 0;
};

struct SceneOptions {
    std::uint64_t seed = 1;
    // Ground plane (a square of `ground_size` metres centred at the origin),
    // upright walls at its far edges and boxes standing on it.
    double ground_size = 8.0;
    int walls = 1;
    int boxes = 2;
    int points_per_face = 120;
    // A sphere of this radius at `sphere_centre` when positive (it casts
    // hits, shading and occlusion; points are sampled on the faces only).
    double sphere_radius = 0.0;
    Vec3 sphere_centre{0.0, -1.2, 0.8};
    // Cameras on a horizontal circle around `look_at`, evenly spread over
    // `orbit_arc_degrees`.
    int cameras = 8;
    double orbit_radius = 6.0;
    double orbit_height = 2.5;
    double orbit_arc_degrees = 120.0;
    Vec3 look_at{0.0, 0.0, 0.5};
    // Each camera aims at `look_at` moved by up to this many metres along each
    // axis (uniform, from its own random stream, so other draws stay put).
    // Cameras whose optical axes all meet in one point leave the focal length
    // unobservable from two-view geometry; a jitter breaks that.
    double look_at_jitter = 0.0;
    int image_width = 320;
    int image_height = 240;
    double focal_px = 300.0;
    // Texture cells per metre at the coarsest of the texture's octaves.
    double texture_frequency = 6.0;
    double pixel_noise_sigma = 0.5;
    double dropout = 0.1;           // probability that a visible point is not observed
    double outlier_fraction = 0.1;  // outliers per true match of a camera pair
    bool equidistant_fisheye = false;  // every camera (see SceneCamera)
};

struct SyntheticScene {
    SceneOptions options;
    std::vector<SceneFace> faces;
    std::vector<SceneSphere> spheres;
    std::vector<SceneCamera> cameras;
    std::vector<ScenePoint> points;
    std::vector<SceneObservation> observations;
    std::vector<SceneMatch> matches;  // every camera pair a < b, true matches then outliers
};

SyntheticScene makeSyntheticScene(const SceneOptions& options);

// Camera coordinates and the noise-free pixel of a world point, or nothing
// when it lies behind the camera.
Vec3 worldToCameraPoint(const SceneCamera& camera, const Vec3& world);
std::optional<std::array<double, 2>> projectToPixel(const SceneCamera& camera, const Vec3& world);

// Keypoint rows of the scene's cameras for structure-from-motion tests: row k
// of camera c is the k-th observation of c in `observations`, so each
// camera's rows follow ascending point index. Per camera, the observation
// index of every row.
std::vector<std::vector<std::size_t>> observationRowsByCamera(const SyntheticScene& scene);

// The track of one true point: (camera, keypoint row) of every camera that
// observed it, ascending by camera.
struct ScenePointTrack {
    int point = -1;
    std::vector<std::array<std::size_t, 2>> views;
};

// The tracks of the points seen by at least `minimum_views` cameras, in
// ascending point order; rows as observationRowsByCamera numbers them.
std::vector<ScenePointTrack> scenePointTracks(const SyntheticScene& scene, int minimum_views);

// The outlier matches as two-view tracks (point -1), one per outlier match in
// the order of `matches`, for tests that feed false correspondences through
// the track stage; rows as observationRowsByCamera numbers them.
std::vector<ScenePointTrack> sceneOutlierTracks(const SyntheticScene& scene);

// The unit quaternion (w, x, y, z), w >= 0, of the camera's camera-to-world
// rotation, for code that keeps poses as quaternion and centre.
std::array<double, 4> cameraToWorldQuaternion(const SceneCamera& camera);

// The rotation taking camera a's coordinates to camera b's, row-major:
// x_a = R_a^T (X - C_a) gives x_b = R_b^T R_a x_a + R_b^T (C_a - C_b).
std::array<double, 9> relativeCameraRotation(const SceneCamera& a, const SceneCamera& b);

// The scene in the coordinates of camera `anchor`: every camera, point and
// face moved by X' = R_a^T (X - C_a), so that the anchor camera sits at the
// origin with the identity rotation, as a reconstruction's first seed does.
// Pixels, observations and matches are unchanged.
SyntheticScene sceneInCameraFrame(const SyntheticScene& scene, int anchor);

// The nearest face hit by the ray from the camera centre through the pixel
// position (x, y): its index, the camera depth z of the hit and the hit point.
struct SceneHit {
    int face = -1;    // the face hit, or -1 on a sphere
    int sphere = -1;  // the sphere hit, or -1 on a face
    double depth = 0.0;
    Vec3 position;
};
std::optional<SceneHit> castPixelRay(const SyntheticScene& scene, const SceneCamera& camera, double x, double y);

// The surface colour of a face at texture coordinates (s, t) in metres.
std::array<float, 3> faceColour(const SyntheticScene& scene, int face, double s, double t);

// The surface colour and the outward unit normal at a hit.
std::array<float, 3> hitColour(const SyntheticScene& scene, const SceneHit& hit);
Vec3 hitNormal(const SyntheticScene& scene, const SceneHit& hit);

// An image rendered from one camera: interleaved 8-bit RGB, and the camera
// depth z at each pixel centre (0 where the ray meets nothing). Each pixel
// averages `supersample` x `supersample` rays to keep fine texture from
// aliasing.
struct RenderedView {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    std::vector<float> depth;
};
RenderedView renderView(const SyntheticScene& scene, int camera, int supersample = 2);

// What one camera sees at each pixel centre, for depth map and fusion tests:
// the camera depth z (0 where the ray meets nothing), the unit normal of the
// hit surface in camera coordinates turned towards the camera ((0, 0, 0)
// where nothing is hit), the surface colour there as 8-bit RGB and the face
// index (-1 where nothing or a sphere is hit). One ray per pixel, no
// supersampling.
struct SurfaceView {
    int width = 0;
    int height = 0;
    std::vector<float> depth;
    std::vector<std::array<float, 3>> normal;
    std::vector<std::array<std::uint8_t, 3>> rgb;
    std::vector<int> face;
};
SurfaceView renderSurfaceView(const SyntheticScene& scene, int camera);

// A flat textured picture for 2D detector tests: pixel position p maps to
// texture position H p (H row-major 3x3, homogeneous), so rendering one
// texture through H and through the identity gives two views related by a
// known homography. One texture cell is `cell_pixels` texture units.
// 8-bit grey, `supersample` x `supersample` rays per pixel.
std::vector<std::uint8_t> renderPlanarTexture(int width,
                                              int height,
                                              const std::array<double, 9>& pixel_to_texture,
                                              std::uint64_t seed,
                                              double cell_pixels = 12.0,
                                              int supersample = 3);

// Maps (x, y) through a row-major homography; nothing when the result lies
// at infinity.
std::optional<std::array<double, 2>> applyHomography(const std::array<double, 9>& h, double x, double y);

// A camera with one radial distortion term, principal point at the image
// centre (cx, cy) = (width / 2, height / 2): a camera point (x, y, z) has the
// normalised position (a, b) = (x / z, y / z) and the pixel
// (cx + f a d, cy + f b d) with d = 1 + k1 (a^2 + b^2).
struct RadialCamera {
    int width = 0;
    int height = 0;
    double focal_px = 1.0;
    double k1 = 0.0;
};
std::array<double, 2> projectRadial(const RadialCamera& camera, const Vec3& camera_point);
// The ray (a, b, 1) through a pixel position; the radial factor is inverted
// by fixed-point iteration, which converges while 3 |k1| r^2 stays below 1.
Vec3 radialPixelRay(const RadialCamera& camera, double x, double y);

// A flat 8-bit grey picture (row-major, `picture_width` x `picture_height`)
// filling the square [-side/2, side/2]^2 of a plane in camera coordinates:
// the plane point (s, t) lies at rotation (s, t, 0) + centre; columns run
// along s, rows along t.
struct PlacedPicture {
    std::array<double, 9> rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // row-major
    Vec3 centre;
    double side = 1.0;
    const std::vector<std::uint8_t>* pixels = nullptr;
    int picture_width = 0;
    int picture_height = 0;
};
// What the camera sees of the pictures in front of it over a uniform
// background: the nearest picture along each ray, nearest-neighbour picture
// samples, `supersample` x `supersample` rays per pixel.
std::vector<std::uint8_t> renderPlacedPictures(const RadialCamera& camera,
                                               const std::vector<PlacedPicture>& pictures,
                                               std::uint8_t background = 255,
                                               int supersample = 2);

// Keypoints with binary descriptors for one camera pair of a scene, for
// matcher tests with known answers. Every point seen by both cameras is a
// planted match: each view's descriptor is the point's own code with every
// bit flipped independently with `bit_flip_probability`. Points seen by only
// one camera and `distractors_per_image` random keypoints with random codes
// are outliers. Scale is `scale_at_unit_depth` / camera depth (so the ratio
// between views follows the depths) and the orientation is the point's own
// angle plus Gaussian noise. Rows are shuffled, so the true correspondence is
// not the identity. Everything follows from the scene and `seed`.
struct ScenePairFeatureOptions {
    std::uint64_t seed = 1;
    int descriptor_bits = 256;  // a positive multiple of 8
    double bit_flip_probability = 0.05;
    int distractors_per_image = 50;
    double scale_at_unit_depth = 12.0;
    double orientation_noise_degrees = 2.0;
};

struct SceneKeypoint {
    double x = 0.0;
    double y = 0.0;
    double scale = 1.0;
    double orientation_degrees = 0.0;  // in [0, 360)
    int point = -1;                    // scene point, -1 for a distractor
};

struct SceneImageFeatures {
    int camera = -1;
    std::vector<SceneKeypoint> keypoints;
    std::vector<std::vector<std::uint8_t>> descriptors;  // descriptor_bits / 8 bytes per keypoint row
};

struct ScenePairFeatures {
    SceneImageFeatures a;
    SceneImageFeatures b;
    // Rows (in a, in b) of every planted match, ascending by the row in a.
    std::vector<std::array<std::size_t, 2>> true_matches;
};

ScenePairFeatures makeScenePairFeatures(const SyntheticScene& scene,
                                        int camera_a,
                                        int camera_b,
                                        const ScenePairFeatureOptions& options);

// A rig of cameras fixed to one another, carried to one pose per capture.
// The reference camera (role 0) of capture k takes the pose of the scene's
// camera k; role r sits at `roles[r]` in the reference camera's frame. Each
// camera's pose then gets its own noise: a turn by a Gaussian angle about a
// random axis of the camera and a Gaussian offset of its centre. In the
// outlier capture the non-reference cameras turn further by
// `outlier_rotation_degrees` about their own y axis, as a capture whose
// cameras were assigned to the wrong roles or were registered wrongly.
struct SceneRigRole {
    // The rotation from role-camera to reference-camera coordinates
    // (row-major, like camera_to_world) and the role camera's centre in the
    // reference camera's frame.
    std::array<double, 9> rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    Vec3 centre;
};

struct SceneRigOptions {
    std::uint64_t seed = 1;
    std::vector<SceneRigRole> roles;  // roles[0] is the reference: the identity
    double rotation_noise_degrees = 0.0;
    double centre_noise = 0.0;  // standard deviation per axis
    int outlier_capture = -1;   // none when negative
    double outlier_rotation_degrees = 10.0;
};

// cameras[k][r]: the camera of role r in capture k, one capture per scene
// camera.
struct SceneRigCaptures {
    std::vector<std::vector<SceneCamera>> cameras;
};

SceneRigCaptures makeSyntheticRigCaptures(const SyntheticScene& scene, const SceneRigOptions& options);

// The rotation by `degrees` about the axis (x, y, z) (any length but 0),
// row-major.
std::array<double, 9> axisAngleRotation(const Vec3& axis, double degrees);

// A temporal capture: the scene's cameras stay where they are (fixed
// physical cameras) while the scene changes from moment to moment; moment m
// is the scene built with seed `options.seed + m`. Source image
// s = m * camera_count + c is physical camera c at moment m; its keypoint rows
// are numbered as observationRowsByCamera numbers them in that moment's scene.
struct SceneTemporalTrack {
    int moment = -1;
    int point = -1;                                   // in that moment's scene
    std::vector<std::array<std::size_t, 2>> views;  // (source image, keypoint row), ascending
};

struct SceneTemporalCapture {
    int moment_count = 0;
    int camera_count = 0;
    std::vector<SyntheticScene> moments;
    std::vector<std::vector<std::array<double, 2>>> keypoints;  // per source image, by row
    std::vector<SceneTemporalTrack> tracks;  // points seen by two or more cameras, by moment then point
};

SceneTemporalCapture makeSyntheticTemporalCapture(const SceneOptions& options, int moments);

// Gross observation outliers, as a wrong keypoint in a track: each
// observation is moved, with probability `fraction`, by `offset_px` in a
// random direction. Returns the indices (into `scene.observations`) of the
// moved ones, ascending. Everything follows from `seed`.
std::vector<std::size_t> displaceSceneObservations(SyntheticScene& scene,
                                                   double fraction,
                                                   double offset_px,
                                                   std::uint64_t seed);

}  // namespace kestrivan::test_support

namespace kestrivan::test_support {

// 2D-3D correspondences of one camera for pose estimation: the true position
// of every point the camera observes with that observation's noisy pixel,
// mixed with outliers (a scene point paired with a random pixel at least
// `outlier_min_offset_px` from its true image) so that outliers make up
// `outlier_fraction` of the whole. Shuffled; `outlier[i]` tells them apart.
struct ScenePnpOptions {
    std::uint64_t seed = 1;
    double outlier_fraction = 0.2;  // in [0, 1)
    double outlier_min_offset_px = 10.0;
};

struct ScenePnpCorrespondences {
    std::vector<std::array<double, 3>> points;
    std::vector<std::array<double, 2>> pixels;
    std::vector<std::uint8_t> outlier;
};

ScenePnpCorrespondences makeScenePnpCorrespondences(const SyntheticScene& scene,
                                                    int camera,
                                                    const ScenePnpOptions& options);

}  // namespace kestrivan::test_support
