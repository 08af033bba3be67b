#pragma once

// The one interface between the SIFT detector and its GPU back ends.
//
// A back end is configured once right after it is created, preallocated for
// the largest image it will see (never more than 3072 on a side: the
// detector tiles larger images) and then runs synchronously on whole images
// or tile copies. A run returns at most effectiveKeypointLimit(config, image
// width, image height) keypoints, with equal list lengths and positions
// local to the passed image; it drops keypoints that region.allows rejects
// and keeps those that region.prioritizes first when it cuts to its limit.

#include <cstddef>
#include <memory>
#include <utility>

#include "algorithms/keypoints_detector/sift_detection_region.h"
#include "algorithms/keypoints_detector/sift_detector_config.h"
#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "base/image/image.h"

namespace kestrivan::algorithms {

class SiftDetectorBackend {
public:
    virtual ~SiftDetectorBackend() = default;
    virtual void configure(const SiftDetectorConfig& config) = 0;
    virtual void preallocate(std::size_t max_width, std::size_t max_height) = 0;
    virtual SiftDetectionResult run(const base::image::Image& image, SiftDetectionRegion region) = 0;
};

// Puts a pipeline class with the same three operations behind the interface;
// the adapter owns the pipeline and forwards each call unchanged.
template <typename Pipeline>
class SiftDetectorBackendAdapter final : public SiftDetectorBackend {
public:
    SiftDetectorBackendAdapter() = default;

    void configure(const SiftDetectorConfig& config) override { pipeline_.configure(config); }
    void preallocate(std::size_t max_width, std::size_t max_height) override {
        pipeline_.preallocate(max_width, max_height);
    }
    SiftDetectionResult run(const base::image::Image& image, SiftDetectionRegion region) override {
        return pipeline_.run(image, region);
    }

private:
    Pipeline pipeline_;
};

}  // namespace kestrivan::algorithms
