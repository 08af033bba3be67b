// Photos to cameras on a folder of photos, timed per stage, with the
// estimated cameras written as a COLMAP text model so that other tools (and
// COLMAP itself) can read them; a generator of a rendered photo set with its
// true cameras; and the comparison of any COLMAP text model with a true one
// after a similarity alignment on the camera centres.
//
//   kestrivan_bench_photos_to_cameras generate <new folder> [views width height]
//       Renders views (default 24 at 1024 x 768) of the seeded synthetic scene
//       as 8-bit grey PNG files view_NN.png, and the true cameras as a COLMAP
//       text model in <new folder>/truth (PINHOLE camera).
//   kestrivan_bench_photos_to_cameras run <photo folder> <output folder> [--focal F] [--keypoints N] [--threads N]
//       Detection (Vulkan SIFT, default settings), matching, tracks, seed and
//       the incremental reconstruction with the "standalone_quality_v5"
//       profile; prints each stage's wall time and writes cameras.txt,
//       images.txt and an empty points3D.txt into the output folder. Without
//       --focal every image size starts at 1.2 x its longer side; --keypoints
//       caps the keypoints per image instead of the density budget.
//   kestrivan_bench_photos_to_cameras compare <model folder> <truth folder>
//       Registered images, and rotation and centre errors after aligning the
//       model's camera centres to the truth's (images paired by name).
//
// Paths come from the command line: the photo folder must be an existing
// folder whose regular files are read (PNG and JPEG only, no recursion, no
// symbolic links followed out of it); the output folder is created when
// missing and must otherwise be a folder; the generator refuses a folder
// that exists.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/image/image.h"
#include "io/image_io.h"
#include "support/photos_to_cameras.h"
#include "support/synthetic_scene.h"

namespace {

namespace fs = std::filesystem;
using kestrivan::algorithms::sfm::RegisteredCamera;
using kestrivan::base::image::Image;
using kestrivan::base::image::PixelFormat;
namespace ts = kestrivan::test_support;

int usage() {
    std::fprintf(stderr,
                 "usage:\n"
                 "  kestrivan_bench_photos_to_cameras generate <new folder> [views width height]\n"
                 "  kestrivan_bench_photos_to_cameras run <photo folder> <output folder> [--focal F] [--keypoints N] [--threads N]\n"
                 "  kestrivan_bench_photos_to_cameras compare <model folder> <truth folder>\n");
    return 2;
}

std::optional<long> parseInteger(const std::string& text, long low, long high) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == nullptr || *end != '\0' || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parsePositive(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(value) || value <= 0.0) {
        return std::nullopt;
    }
    return value;
}

// A camera of a COLMAP text model: world-to-camera quaternion and
// translation, as images.txt stores them.
struct ModelImage {
    std::string name;
    std::array<double, 4> q{1, 0, 0, 0};
    std::array<double, 3> t{0, 0, 0};
};

std::array<double, 9> rotationOfQuaternion(const std::array<double, 4>& q) {
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const double w = q[0] / n;
    const double x = q[1] / n;
    const double y = q[2] / n;
    const double z = q[3] / n;
    return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
            2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
            2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
}

// Camera-to-world rotation and centre of a model image.
ts::KnownCamera knownCameraOf(const ModelImage& image) {
    const std::array<double, 9> r = rotationOfQuaternion(image.q);  // world to camera
    ts::KnownCamera camera;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            camera.camera_to_world[static_cast<std::size_t>(3 * i + j)] = r[static_cast<std::size_t>(3 * j + i)];
        }
        camera.centre[static_cast<std::size_t>(i)] = -(r[static_cast<std::size_t>(i)] * image.t[0] +
                                                       r[static_cast<std::size_t>(3 + i)] * image.t[1] +
                                                       r[static_cast<std::size_t>(6 + i)] * image.t[2]);
    }
    return camera;
}

// images.txt: comment lines, then two lines per image (the pose line and the
// point line, which may be empty).
std::optional<std::vector<ModelImage>> readModelImages(const fs::path& file, std::string* error) {
    std::ifstream in(file);
    if (!in) {
        *error = "cannot read " + file.string();
        return std::nullopt;
    }
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') {
            continue;
        }
        lines.push_back(line);
    }
    std::vector<ModelImage> images;
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        if (lines[i].empty()) {
            continue;  // a trailing blank line
        }
        std::istringstream fields(lines[i]);
        long id = 0;
        long camera = 0;
        ModelImage image;
        if (!(fields >> id >> image.q[0] >> image.q[1] >> image.q[2] >> image.q[3] >> image.t[0] >> image.t[1] >>
              image.t[2] >> camera >> image.name)) {
            *error = file.string() + ": unreadable image line: " + lines[i];
            return std::nullopt;
        }
        images.push_back(image);
    }
    return images;
}

bool writeModel(const fs::path& folder, const std::vector<std::array<int, 2>>& group_sizes,
                const std::vector<ts::ChainIntrinsics>& group_intrinsics, const std::vector<int>& group_of_image,
                const std::vector<std::string>& names, const std::vector<RegisteredCamera>& cameras) {
    std::ofstream cameras_txt(folder / "cameras.txt");
    cameras_txt << "# Camera list with one line of data per camera:\n"
                << "#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n";
    cameras_txt.precision(17);
    for (std::size_t g = 0; g < group_sizes.size(); ++g) {
        const ts::ChainIntrinsics& k = group_intrinsics[g];
        cameras_txt << g + 1 << " PINHOLE " << group_sizes[g][0] << ' ' << group_sizes[g][1] << ' ' << k.focal_px
                    << ' ' << k.focal_px << ' ' << k.cx << ' ' << k.cy << '\n';
    }
    std::ofstream images_txt(folder / "images.txt");
    images_txt << "# Image list with two lines of data per image:\n"
               << "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
               << "#   POINTS2D[] as (X, Y, POINT3D_ID)\n";
    images_txt.precision(17);
    std::vector<RegisteredCamera> sorted = cameras;
    std::sort(sorted.begin(), sorted.end(),
              [](const RegisteredCamera& a, const RegisteredCamera& b) { return a.image_id < b.image_id; });
    for (const RegisteredCamera& camera : sorted) {
        // Camera-to-world (q, C) becomes world-to-camera (conj q, -R^T C).
        const std::array<double, 4> q{camera.pose[0], -camera.pose[1], -camera.pose[2], -camera.pose[3]};
        const std::array<double, 9> r = rotationOfQuaternion(q);
        const std::array<double, 3> c{camera.pose[4], camera.pose[5], camera.pose[6]};
        const std::array<double, 3> t{-(r[0] * c[0] + r[1] * c[1] + r[2] * c[2]),
                                      -(r[3] * c[0] + r[4] * c[1] + r[5] * c[2]),
                                      -(r[6] * c[0] + r[7] * c[1] + r[8] * c[2])};
        const auto image = static_cast<std::size_t>(camera.image_id);
        images_txt << camera.image_id + 1 << ' ' << q[0] << ' ' << q[1] << ' ' << q[2] << ' ' << q[3] << ' ' << t[0]
                   << ' ' << t[1] << ' ' << t[2] << ' ' << group_of_image.at(image) + 1 << ' ' << names.at(image)
                   << "\n\n";
    }
    std::ofstream points_txt(folder / "points3D.txt");
    points_txt << "# 3D point list (none written)\n";
    return static_cast<bool>(cameras_txt) && static_cast<bool>(images_txt) && static_cast<bool>(points_txt);
}

int generate(const std::vector<std::string>& args) {
    if (args.size() != 1 && args.size() != 4) {
        return usage();
    }
    const fs::path folder = args[0];
    long views = 24;
    long width = 1024;
    long height = 768;
    if (args.size() == 4) {
        const auto v = parseInteger(args[1], 3, 200);
        const auto w = parseInteger(args[2], 64, 8192);
        const auto h = parseInteger(args[3], 64, 8192);
        if (!v || !w || !h) {
            std::fprintf(stderr, "views must be 3..200, width and height 64..8192\n");
            return 2;
        }
        views = *v;
        width = *w;
        height = *h;
    }
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) {
        std::fprintf(stderr, "refusing to write into %s: it already exists\n", folder.c_str());
        return 1;
    }
    if (!fs::create_directories(folder / "truth", ec) || ec) {
        std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }
    ts::SceneOptions options;
    options.seed = 2391;
    options.cameras = static_cast<int>(views);
    options.image_width = static_cast<int>(width);
    options.image_height = static_cast<int>(height);
    // The default field of view at this size; a wider, jittered orbit.
    options.focal_px = 300.0 * static_cast<double>(width) / 320.0;
    options.orbit_arc_degrees = 150.0;
    options.look_at_jitter = 0.3;
    options.points_per_face = 1;
    const ts::SyntheticScene scene = ts::makeSyntheticScene(options);
    std::vector<std::string> names;
    std::vector<RegisteredCamera> cameras;
    for (int view = 0; view < views; ++view) {
        const ts::RenderedView rendered = ts::renderView(scene, view);
        Image grey(static_cast<std::size_t>(width), static_cast<std::size_t>(height), PixelFormat::Gray8);
        for (std::size_t i = 0; i < grey.byteSize(); ++i) {
            const std::uint8_t* rgb = rendered.rgb.data() + 3 * i;
            const unsigned luma = 299U * rgb[0] + 587U * rgb[1] + 114U * rgb[2];
            grey.data()[i] = static_cast<std::uint8_t>((luma + 500U) / 1000U);
        }
        char name[32];
        std::snprintf(name, sizeof(name), "view_%02d.png", view);
        kestrivan::io::writeImage(folder / name, grey, {});
        names.emplace_back(name);
        const ts::SceneCamera& c = scene.cameras[static_cast<std::size_t>(view)];
        const std::array<double, 4> q = ts::cameraToWorldQuaternion(c);
        cameras.push_back(RegisteredCamera{view, {q[0], q[1], q[2], q[3], c.centre.x, c.centre.y, c.centre.z}});
    }
    const ts::SceneCamera& first = scene.cameras.front();
    if (!writeModel(folder / "truth", {{static_cast<int>(width), static_cast<int>(height)}},
                    {ts::ChainIntrinsics{first.focal_px, first.cx, first.cy}}, std::vector<int>(names.size(), 0),
                    names, cameras)) {
        std::fprintf(stderr, "cannot write the true model into %s\n", (folder / "truth").c_str());
        return 1;
    }
    std::printf("wrote %ld views of %ldx%ld into %s (focal %.6g px, principal point %.6g %.6g)\n", views, width,
                height, folder.c_str(), first.focal_px, first.cx, first.cy);
    return 0;
}

int run(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        return usage();
    }
    const fs::path photos = args[0];
    const fs::path output = args[1];
    std::optional<double> focal;
    std::optional<int> keypoint_cap;
    int threads = static_cast<int>(std::max(1L, std::min(64L, ::sysconf(_SC_NPROCESSORS_ONLN))));
    for (std::size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            return usage();
        }
        if (args[i] == "--focal") {
            focal = parsePositive(args[i + 1]);
            if (!focal) {
                std::fprintf(stderr, "--focal needs a positive number of pixels\n");
                return 2;
            }
        } else if (args[i] == "--keypoints") {
            const auto n = parseInteger(args[i + 1], 16, 100000);
            if (!n) {
                std::fprintf(stderr, "--keypoints needs 16..100000\n");
                return 2;
            }
            keypoint_cap = static_cast<int>(*n);
        } else if (args[i] == "--threads") {
            const auto n = parseInteger(args[i + 1], 1, 256);
            if (!n) {
                std::fprintf(stderr, "--threads needs 1..256\n");
                return 2;
            }
            threads = static_cast<int>(*n);
        } else {
            return usage();
        }
    }
    std::error_code ec;
    if (!fs::is_directory(photos, ec)) {
        std::fprintf(stderr, "not a folder of photos: %s\n", photos.c_str());
        return 1;
    }
    const fs::file_status output_status = fs::status(output, ec);
    if (fs::exists(output_status) && !fs::is_directory(output_status)) {
        std::fprintf(stderr, "the output path exists and is not a folder: %s\n", output.c_str());
        return 1;
    }
    std::vector<fs::path> files;
    const fs::path root = fs::canonical(photos, ec);
    for (const fs::directory_entry& entry : fs::directory_iterator(photos, ec)) {
        std::string extension = entry.path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (extension != ".png" && extension != ".jpg" && extension != ".jpeg") {
            continue;
        }
        std::error_code entry_error;
        // A link may not lead out of the photo folder.
        const fs::path target = fs::canonical(entry.path(), entry_error);
        if (entry_error || !fs::is_regular_file(target, entry_error) || target.parent_path() != root) {
            std::fprintf(stderr, "skipping %s: not a regular file of the folder\n", entry.path().c_str());
            continue;
        }
        files.push_back(entry.path());
    }
    if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", photos.c_str(), ec.message().c_str());
        return 1;
    }
    std::sort(files.begin(), files.end());
    if (files.size() < 2U) {
        std::fprintf(stderr, "%s holds fewer than two PNG or JPEG photos\n", photos.c_str());
        return 1;
    }
    std::vector<Image> images;
    std::vector<std::string> names;
    const auto read_start = std::chrono::steady_clock::now();
    for (const fs::path& file : files) {
        try {
            kestrivan::io::ImageReadOptions read;
            read.requested_format = PixelFormat::Gray8;
            images.push_back(kestrivan::io::readImage(file, read));
            names.push_back(file.filename().string());
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "cannot read %s: %s\n", file.c_str(), failure.what());
            return 1;
        }
    }
    const double read_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - read_start).count();

    ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 0);
    ts::PhotosToCamerasOptions options;
    options.threads = threads;
    if (keypoint_cap) {
        // A plain cap per image in place of the density budget.
        options.detector.keypoints_per_megapixel = 1000000;
        options.detector.max_keypoints = *keypoint_cap;
    }
    options.intrinsics_for_size = [focal](int width, int height) {
        return ts::ChainIntrinsics{focal ? *focal : 1.2 * std::max(width, height), 0.5 * width, 0.5 * height};
    };
    ts::PhotosToCamerasResult result;
    try {
        result = ts::runPhotosToCameras(images, options);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "the run failed: %s\n", failure.what());
        return 1;
    }
    std::size_t keypoints = 0;
    for (const std::size_t n : result.keypoints_per_image) {
        keypoints += n;
    }
    std::printf("images %zu, threads %d\n", images.size(), threads);
    std::printf("stage read            %8.2f s\n", read_seconds);
    std::printf("stage detection       %8.2f s  (%.0f keypoints per image)\n", result.seconds.detection,
                static_cast<double>(keypoints) / static_cast<double>(images.size()));
    std::printf("stage matching        %8.2f s  (%zu fine pairs, %zu matches)\n", result.seconds.matching,
                result.fine_pairs, result.fine_matches);
    std::printf("stage tracks          %8.2f s  (%zu tracks)\n", result.seconds.tracks, result.tracks);
    std::printf("stage seed            %8.2f s  (images %d and %d, %zu points)\n", result.seconds.seed,
                result.seed_image_a, result.seed_image_b, result.seed_points);
    std::printf("stage reconstruction  %8.2f s  (%zu of %zu images registered, %zu points)\n",
                result.seconds.reconstruction, result.sfm.cameras.size(), images.size(), result.sfm.points.size());
    if (!result.failure.empty()) {
        std::fprintf(stderr, "no reconstruction: %s\n", result.failure.c_str());
        return 1;
    }
    if (!fs::is_directory(output, ec) && !fs::create_directories(output, ec)) {
        std::fprintf(stderr, "cannot create %s: %s\n", output.c_str(), ec.message().c_str());
        return 1;
    }
    std::vector<int> group_of_image;
    for (const Image& image : images) {
        const std::array<int, 2> size{static_cast<int>(image.width()), static_cast<int>(image.height())};
        group_of_image.push_back(static_cast<int>(
            std::find(result.group_sizes.begin(), result.group_sizes.end(), size) - result.group_sizes.begin()));
    }
    // The refined calibrations, when the run returns them, replace the
    // starting ones.
    std::vector<ts::ChainIntrinsics> intrinsics = result.group_intrinsics;
    for (const auto& group : result.sfm.calibration_state.groups) {
        if (group.group_id >= 0 && static_cast<std::size_t>(group.group_id) < intrinsics.size()) {
            intrinsics[static_cast<std::size_t>(group.group_id)] = {group.calibration.f, group.calibration.cx,
                                                                   group.calibration.cy};
        }
    }
    if (!writeModel(output, result.group_sizes, intrinsics, group_of_image, names, result.sfm.cameras)) {
        std::fprintf(stderr, "cannot write the model into %s\n", output.c_str());
        return 1;
    }
    std::printf("model written to %s\n", output.c_str());
    return 0;
}

int compare(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return usage();
    }
    std::string error;
    const auto model = readModelImages(fs::path(args[0]) / "images.txt", &error);
    const auto truth = model ? readModelImages(fs::path(args[1]) / "images.txt", &error) : std::nullopt;
    if (!model || !truth) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::map<std::string, int> index_of_name;
    std::vector<ts::KnownCamera> known;
    for (const ModelImage& image : *truth) {
        index_of_name[image.name] = static_cast<int>(known.size());
        known.push_back(knownCameraOf(image));
    }
    std::vector<RegisteredCamera> estimated;
    for (const ModelImage& image : *model) {
        const auto found = index_of_name.find(image.name);
        if (found == index_of_name.end()) {
            continue;
        }
        const ts::KnownCamera camera = knownCameraOf(image);
        // Back to a camera-to-world quaternion: the conjugate of the stored one.
        estimated.push_back(RegisteredCamera{found->second, {image.q[0], -image.q[1], -image.q[2], -image.q[3],
                                                             camera.centre[0], camera.centre[1], camera.centre[2]}});
    }
    const ts::CameraAlignmentErrors errors = ts::cameraErrorsAfterAlignment(estimated, known);
    std::printf("registered %zu of %zu images\n", estimated.size(), known.size());
    if (!errors.alignment.valid) {
        std::printf("no similarity alignment (fewer than three cameras)\n");
        return 1;
    }
    std::vector<double> rotations = errors.rotation_error_degrees;
    std::vector<double> centres = errors.centre_error;
    std::sort(rotations.begin(), rotations.end());
    std::sort(centres.begin(), centres.end());
    std::printf("rotation error after alignment: median %.4f deg, max %.4f deg\n", rotations[rotations.size() / 2],
                rotations.back());
    std::printf("centre error after alignment:   median %.4f, max %.4f (truth units)\n", centres[centres.size() / 2],
                centres.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (command == "generate") {
            return generate(args);
        }
        if (command == "run") {
            return run(args);
        }
        if (command == "compare") {
            return compare(args);
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "failed: %s\n", failure.what());
        return 1;
    }
    return usage();
}
