#pragma once

// The CUDA back end of the SIFT detector. For one grayscale image it builds
// a difference-of-Gaussians scale space (three scales per octave), finds and
// refines extrema one flag level at a time, assigns up to four orientations
// per keypoint, keeps a spatially spread keypoint budget (priority areas
// first), and returns the keypoints with fp16 RootSIFT descriptors.
//
// All device work runs on the calling thread's current CUDA device and the
// default stream with blocking copies. One pipeline serves one thread at a
// time. Workspace is sized once by preallocate for the largest image; a run
// only allocates when a flag level needs a larger candidate workspace.

#include <cstddef>
#include <memory>

#include "algorithms/keypoints_detector/sift_detection_region.h"
#include "algorithms/keypoints_detector/sift_detector_config.h"
#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "base/image/image.h"

namespace kestrivan::algorithms {

class CudaSiftPipeline {
public:
    CudaSiftPipeline();
    ~CudaSiftPipeline();
    CudaSiftPipeline(const CudaSiftPipeline&) = delete;
    CudaSiftPipeline& operator=(const CudaSiftPipeline&) = delete;

    // Copies the configuration (the observer stays the caller's).
    void configure(const SiftDetectorConfig& config);
    // Sizes every buffer for images up to max_width x max_height. Buffers
    // only grow; a failure leaves the pipeline not preallocated.
    void preallocate(std::size_t max_width, std::size_t max_height);
    // Gray8 or Gray32f (values 0 ... 255), tightly packed, within the
    // preallocated extent.
    SiftDetectionResult run(const base::image::Image& image, SiftDetectionRegion region);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrivan::algorithms
