#pragma once

// Small bundle adjustment problems with real manifolds, for the native back
// end's structure tests: poses (tangent 6), homogeneous points (tangent 3)
// and Euclidean pinhole intrinsics (tangent 5).

#include <memory>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba/stub_factor.h"

namespace kestrivan::algorithms::sfm::ba::testing {

class NativeProblemBuilder {
public:
    NativeProblemBuilder() {
        pose_manifold_ = problem.registerManifold(std::make_unique<SE3Manifold>(), "pose");
        point_manifold_ = problem.registerManifold(std::make_unique<HomogeneousPoint3DManifold>(), "point");
    }

    ParameterBlockId pose(bool constant = false) {
        const double values[7] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        return problem.addParameterBlock(ParameterBlockType::PoseSE3, pose_manifold_, values, 7, constant, "pose");
    }
    ParameterBlockId point(bool constant = false) {
        const double values[4] = {0.0, 0.0, 1.0, 1.0};
        return problem.addParameterBlock(ParameterBlockType::PointHomogeneous3D, point_manifold_, values, 4, constant,
                                         "point");
    }
    // A point block whose manifold has another tangent size.
    ParameterBlockId pointWithTangent(int tangent) {
        const ManifoldId manifold = problem.registerManifold(std::make_unique<EuclideanManifold>(tangent), "bad");
        const double values[4] = {0.0, 0.0, 1.0, 1.0};
        return problem.addParameterBlock(ParameterBlockType::PointHomogeneous3D, manifold, values, 4, false, "point");
    }
    // Pinhole intrinsics, moved by plain addition in all five values.
    ParameterBlockId intrinsics(bool constant = false) {
        const ManifoldId manifold = problem.registerManifold(std::make_unique<EuclideanManifold>(5), "intrinsics");
        const double values[5] = {500.0, 320.0, 240.0, 0.0, 0.0};
        return problem.addParameterBlock(ParameterBlockType::IntrinsicsPinhole, manifold, values, 5, constant,
                                         "intrinsics");
    }
    FactorId factor(std::initializer_list<ParameterBlockId> blocks) {
        return problem.addFactor(std::make_unique<StubFactor>(FactorKind::Reprojection,
                                                              static_cast<int>(blocks.size()),
                                                              std::vector<double>{0.0, 0.0}),
                                 blocks, nullptr, "factor");
    }

    BaProblem problem;

private:
    ManifoldId pose_manifold_ = kNoManifold;
    ManifoldId point_manifold_ = kNoManifold;
};

}  // namespace kestrivan::algorithms::sfm::ba::testing
