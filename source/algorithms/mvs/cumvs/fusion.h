#pragma once

// Depth map fusion: the per-camera depth maps (depth, unit normal and colour
// per pixel) become one set of coloured 3D points. A reference pixel becomes
// a point only when enough of its sources see a consistent surface there:
// the reprojected depth agrees within a relative tolerance, the reprojection
// lands within a pixel radius and the normals agree within an angle. The
// supporting observations are averaged and every pixel that took part is
// consumed, so no pixel feeds two points. References run in the order given,
// pixels in raster order, sources in listed order: serial, greedy, without
// random numbers, and bit for bit repeatable (in single precision, under the
// round-to-nearest mode that pixel and colour rounding rely on).

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/mvs/depth_maps/depth_raster_camera.h"

namespace kestrivan::algorithms::mvs::cumvs {

// One camera of the scene. The arrays are borrowed from the caller for the
// call. A view whose depth is empty is absent: every other array is then
// empty, it cannot be a reference and is skipped as a source. A present view
// has n = width x height entries in depth, rgb and exactly one of normals and
// half_normals, and valid is empty (all admitted) or has n flags.
struct FusionView {
    depth_maps::DepthRasterCamera camera;
    Eigen::Matrix3f camera_to_world = Eigen::Matrix3f::Identity();
    Eigen::Vector3f center = Eigen::Vector3f::Zero();
    std::string image_name;  // messages and logs only
    std::span<const float> depth;
    std::span<const Eigen::Vector3f> normals;                  // camera frame
    std::span<const std::array<std::uint16_t, 3>> half_normals;  // IEEE 754 binary16 bits
    std::span<const std::array<std::uint8_t, 3>> rgb;
    std::span<const std::uint8_t> valid;
};

struct FusionProblem {
    std::uint64_t reference = 0;
    std::vector<std::uint64_t> sources;
};

struct FusionOptions {
    float maximum_relative_depth_error = 0.01F;
    float maximum_reprojection_error_pixels = 2.0F;
    float maximum_normal_angle_degrees = 10.0F;
};

struct FusedPoint {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    std::array<std::uint8_t, 3> rgb{};
    std::uint64_t reference = 0;
    std::uint64_t pixel = 0;
    std::uint64_t observations = 0;  // 1 + supporting source pixels
};

struct FusionCallbacks {
    std::stop_token stop;
    std::function<void(std::string_view)> log;
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // Streaming fusion only: receives each point instead of the result.
    std::function<void(const FusedPoint&)> external_sink;
};

struct FusionReferenceStats {
    std::uint64_t reference = 0;
    std::uint64_t sources = 0;  // present sources
    std::uint64_t required_support = 0;
    std::uint64_t candidates = 0;
    std::uint64_t consumed_or_excluded = 0;
    std::uint64_t projection_rejected = 0;
    std::uint64_t source_unavailable = 0;
    std::uint64_t depth_rejected = 0;
    std::uint64_t reprojection_rejected = 0;
    std::uint64_t normal_rejected = 0;
    std::uint64_t supporting_relations = 0;
    std::uint64_t insufficient_support = 0;
    std::uint64_t emitted = 0;
    double elapsed_seconds = 0.0;
};

// A canceled result holds neither points nor stats.
struct FusionResult {
    bool canceled = false;
    std::vector<FusedPoint> points;  // emission order
    std::vector<FusionReferenceStats> reference_stats;  // problem order
};

// width x height of the view's camera, after checking the camera.
std::uint64_t pixelCount(const FusionView& v);

// Fuses every problem's reference against its sources, all views resident.
// Runs and calls back on the calling thread; fails a runtime check on bad
// input, returns a canceled result on a stop request.
FusionResult fuseDepthMaps(std::span<const FusionView> views,
                           std::span<const FusionProblem> problems,
                           const FusionOptions& options,
                           const FusionCallbacks& callbacks);

// Fusion batch by batch over depth maps that are not all resident at once.
// The object lives for the whole run and remembers, per camera, which pixels
// earlier batches consumed and which references they fused, so a sequence of
// batches consumes exactly like one serial pass in the same order. After a
// failure or a cancellation it refuses every further call.
class StreamingDepthFusion {
public:
    StreamingDepthFusion(std::uint64_t view_count, const FusionOptions& options);
    ~StreamingDepthFusion();
    StreamingDepthFusion(StreamingDepthFusion&&) noexcept;
    StreamingDepthFusion& operator=(StreamingDepthFusion&&) noexcept;
    StreamingDepthFusion(const StreamingDepthFusion&) = delete;
    StreamingDepthFusion& operator=(const StreamingDepthFusion&) = delete;

    // One batch: exactly view_count views, those of the batch present and
    // the others absent.
    FusionResult fuseOnce(std::span<const FusionView> views,
                          std::span<const FusionProblem> problems,
                          const FusionCallbacks& callbacks);

    // Whether the pixel is still unconsumed (the valid flags of a batch are
    // applied by fuseOnce); and marking it consumed.
    bool available(std::uint64_t view, std::uint64_t pixel) const;
    void consume(std::uint64_t view, std::uint64_t pixel);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrivan::algorithms::mvs::cumvs
