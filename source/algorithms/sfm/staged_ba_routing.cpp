// The calibration side of a stage problem: the pinhole groups every camera
// projects through, and the fixed per-image calibration blocks of the
// stages that work with each image's own frame camera.

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/staged_ba.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

bool validPinholeIntrinsics(const PinholeIntrinsicsValues& values) {
    return std::isfinite(values[0]) && values[0] > 0.0 && std::isfinite(values[1]) && std::isfinite(values[2]) &&
           std::isfinite(values[3]) && std::isfinite(values[4]);
}

}  // namespace

std::string normalizePinholeGroupRouting(const StagedBaInput& input, PinholeGroupRouting& routing) {
    routing.groups.clear();
    routing.group_by_image.clear();
    if (input.calibration_groups.empty()) {
        // One implicit group: nothing to validate, the bootstrap intrinsics
        // are whatever the caller set up.
        PinholeCalibrationGroup group;
        group.group_id = 0;
        group.bootstrap = input.bootstrap_intrinsics;
        group.current = input.bootstrap_intrinsics;
        routing.groups.push_back(group);
        for (const RegisteredCamera& camera : input.cameras) {
            routing.group_by_image[camera.image_id] = 0;
        }
        return {};
    }

    std::vector<const PinholeCalibrationGroup*> ordered;
    ordered.reserve(input.calibration_groups.size());
    std::unordered_set<int> ids;
    for (const PinholeCalibrationGroup& group : input.calibration_groups) {
        RASSERT(group.group_id >= 0, group.group_id);
        const auto inserted = ids.insert(group.group_id);
        RASSERT(inserted.second, group.group_id);
        ordered.push_back(&group);
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const PinholeCalibrationGroup* a, const PinholeCalibrationGroup* b) { return a->group_id < b->group_id; });
    for (const PinholeCalibrationGroup* group : ordered) {
        if (!validPinholeIntrinsics(group->bootstrap)) {
            return "INVALID_BOOTSTRAP_PINHOLE_CALIBRATION_GROUP: group " + std::to_string(group->group_id);
        }
        if (!validPinholeIntrinsics(group->current)) {
            return "INVALID_CURRENT_PINHOLE_CALIBRATION_GROUP: group " + std::to_string(group->group_id);
        }
        routing.groups.push_back(*group);
    }

    std::unordered_map<int, int> cameras_per_group;
    for (const RegisteredCamera& camera : input.cameras) {
        const auto mapped = input.calibration_group_by_image.find(camera.image_id);
        if (mapped == input.calibration_group_by_image.end()) {
            return "MISSING_CALIBRATION_GROUP_MAPPING: image " + std::to_string(camera.image_id);
        }
        if (!ids.contains(mapped->second)) {
            return "UNKNOWN_CALIBRATION_GROUP: image " + std::to_string(camera.image_id) + " group " +
                   std::to_string(mapped->second);
        }
        routing.group_by_image[camera.image_id] = mapped->second;
        ++cameras_per_group[mapped->second];
    }
    if (routing.group_by_image.size() < input.calibration_group_by_image.size()) {
        return "EXTRA_CALIBRATION_GROUP_MAPPING: mapped " + std::to_string(input.calibration_group_by_image.size()) +
               " cameras " + std::to_string(input.cameras.size());
    }
    for (const PinholeCalibrationGroup& group : routing.groups) {
        if (!cameras_per_group.contains(group.group_id)) {
            return "EMPTY_CALIBRATION_GROUP: group " + std::to_string(group.group_id);
        }
    }
    return {};
}

std::string addPerImageMetashapeCalibrationBlocks(
    ba::BaProblem& problem,
    const std::vector<RegisteredCamera>& cameras,
    const std::unordered_map<int, MetashapeFrameCalibration>& calibrations,
    std::unordered_map<int, ba::ParameterBlockId>& block_by_image) {
    block_by_image.clear();
    for (const RegisteredCamera& camera : cameras) {
        if (!calibrations.contains(camera.image_id)) {
            return "MISSING_METASHAPE_CALIBRATION: image " + std::to_string(camera.image_id);
        }
    }
    const ba::ManifoldId manifold = problem.registerManifold(std::make_unique<ba::EuclideanManifold>(13), "intr_metashape");
    for (const RegisteredCamera& camera : cameras) {
        const std::array<double, 13> values = frameIntrinsicsValues(calibrations.at(camera.image_id));
        block_by_image[camera.image_id] =
            problem.addParameterBlock(ba::ParameterBlockType::IntrinsicsMetashapeFrame, manifold,
                                      values.data(), 13, true,
                                      "intr_metashape_" + std::to_string(camera.image_id));
    }
    return {};
}

}  // namespace kestrivan::algorithms::sfm
