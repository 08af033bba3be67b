#include "algorithms/keypoints_detector/vulkan_sift_final_selection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <span>
#include <vector>

#include "base/gpu/keypoint_selection.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

SiftDetectionResult gather(const SiftDetectionResult& detected, const std::vector<std::size_t>& indices) {
    SiftDetectionResult kept;
    kept.first.reserve(indices.size());
    kept.second.reserve(indices.size());
    for (const std::size_t index : indices) {
        kept.first.push_back(detected.first.at(index));
        kept.second.push_back(detected.second.at(index));
    }
    return kept;
}

std::vector<std::size_t> topResponse(const std::vector<SiftKeypoint>& keypoints, std::size_t budget) {
    std::vector<std::size_t> order(keypoints.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&keypoints](std::size_t a, std::size_t b) {
        return std::fabs(keypoints[a].response) > std::fabs(keypoints[b].response);
    });
    order.resize(budget);
    std::sort(order.begin(), order.end());
    return order;
}

// The budget selector over image-space keypoints. Positions and scales are
// already in pixels of the run image, so every row is given octave 0 (batch
// 0): the selector then bins over the whole image and ranks by the image
// scale, instead of shrinking the image to the keypoint's octave and scaling
// its (image) sigma up once more.
std::vector<std::size_t> cudaBins(const SiftDetectionResult& detected, int width, int height, std::size_t budget,
                                  const SiftDetectionRegion& region) {
    const std::vector<SiftKeypoint>& keypoints = detected.first;
    const std::size_t n = keypoints.size();
    std::vector<float> x(n);
    std::vector<float> y(n);
    std::vector<float> sigma(n);
    std::vector<float> response(n);
    const std::vector<std::int32_t> batch(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = keypoints[i].x;
        y[i] = keypoints[i].y;
        sigma[i] = keypoints[i].scale;
        response[i] = keypoints[i].response;
    }
    std::vector<std::uint8_t> membership;
    if (region.priority_membership != nullptr) {
        membership.reserve(n);
        for (const SiftKeypoint& keypoint : keypoints) {
            membership.push_back(region.prioritizes(keypoint.x, keypoint.y) ? 1U : 0U);
        }
        base::selection::validatePriorityMembership(membership, n);
    }
    RASSERT(n <= static_cast<std::size_t>(INT32_MAX), n);
    const base::gpu::KeypointJobArrays arrays{x, y, sigma, response, batch, static_cast<std::int32_t>(n)};
    std::vector<std::size_t> selected = base::gpu::selectKeypointBudget(arrays, width, height, budget, membership);
    if (!membership.empty()) {
        const std::size_t person_candidates =
            static_cast<std::size_t>(std::count(membership.begin(), membership.end(), std::uint8_t{1}));
        int person_selected = 0;
        for (const std::size_t index : selected) {
            person_selected += membership[index] != 0U ? 1 : 0;
        }
        const int background_selected = static_cast<int>(selected.size()) - person_selected;
        std::printf(
            "stage=sift_people_first_quota backend=vulkan width=%d height=%d offset_x=%zu offset_y=%zu budget=%d "
            "person_candidates=%zu person_selected=%d background_candidates=%zu background_selected=%d "
            "remaining_after_person=%d policy=person_then_background_same_spatial_selector seed=2391\n",
            width, height, region.offset_x, region.offset_y, static_cast<int>(budget), person_candidates,
            person_selected, n - person_candidates, background_selected,
            static_cast<int>(budget) - person_selected);
        std::fflush(stdout);
    }
    return selected;
}

}  // namespace

std::string vulkanSiftSelectionMode() {
    const char* const value = std::getenv(kVulkanSiftSelectionEnv);
    return value != nullptr ? std::string(value) : std::string("cuda_bins");
}

SiftDetectionResult selectVulkanSiftKeypoints(const std::string& mode, SiftDetectionResult detected, int width,
                                              int height, std::size_t budget, const SiftDetectionRegion& region) {
    const std::string& sel_mode = mode;
    RASSERT(!region.priority_membership || sel_mode == "cuda_bins", sel_mode);
    SiftDetectionResult kept;
    if (sel_mode == "none") {
        kept = std::move(detected);
    } else {
        if (detected.first.size() != detected.second.size()) {
            std::fprintf(stderr, "WARNING: keypoint/descriptor count mismatch %d vs %zu\n",
                         static_cast<int>(detected.first.size()), detected.second.size());
            RASSERT(detected.first.size() <= detected.second.size(), detected.first.size(), detected.second.size());
            detected.second.resize(detected.first.size());
        }
        const std::size_t n = detected.first.size();
        if (budget >= n) {
            kept = std::move(detected);
        } else if (sel_mode == "top_response") {
            kept = gather(detected, topResponse(detected.first, budget));
        } else if (sel_mode == "cuda_bins") {
            kept = gather(detected, cudaBins(detected, width, height, budget, region));
        } else {
            std::fprintf(stderr, "WARNING: unknown KESTRIVAN_VK_KEYPOINT_SELECTION='%s', using 'none'\n",
                         sel_mode.c_str());
            kept = std::move(detected);
        }
    }
    for (const SiftKeypoint& keypoint : kept.first) {
        const float signed_response = keypoint.response;
        RASSERT(std::isfinite(signed_response) && signed_response != 0.0F, signed_response);
    }
    return kept;
}

}  // namespace kestrivan::algorithms
