#include "algorithms/sfm/ba/ba_problem.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "algorithms/sfm/ba/backends/ceres/ceres_backend.h"
#include "algorithms/sfm/ba/backends/native/native_backend.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

// A runtime check whose test differs from its printed condition: the id
// accessors compare ids as unsigned values, which the printed condition
// (in the ids' own signed type) does not show.
#define KESTRIVAN_BA_CHECK_AS(ok, text, ...)                                                                  \
    do {                                                                                                      \
        if (!static_cast<bool>(ok)) [[unlikely]] {                                                            \
            ::kestrivan::base::rassert::detail::raiseWithValues(                                              \
                text,                                                                                         \
                ::kestrivan::base::rassert::detail::compileTimeSiteCode(__FILE__, static_cast<std::int32_t>(__LINE__), \
                                                                        text),                                \
                ::kestrivan::base::rassert::detail::sourceRelativeFile(__FILE__),                             \
                static_cast<std::int32_t>(__LINE__), __func__, __VA_ARGS__);                                  \
        }                                                                                                     \
    } while (false)

namespace kestrivan::algorithms::sfm::ba {
namespace {

bool validIndex(std::int32_t id, std::size_t count) {
    return static_cast<std::uint32_t>(id) < static_cast<std::uint64_t>(count);
}

}  // namespace

int parameterBlockTypeSize(ParameterBlockType type) {
    switch (type) {
        case ParameterBlockType::PoseSE3:
            return 7;
        case ParameterBlockType::PointHomogeneous3D:
            return 4;
        case ParameterBlockType::IntrinsicsPinhole:
            return 5;
        case ParameterBlockType::IntrinsicsMetashapeFrame:
            return 13;
    }
    return 0;
}

const char* parameterBlockTypeName(ParameterBlockType type) {
    switch (type) {
        case ParameterBlockType::PoseSE3:
            return "PoseSE3";
        case ParameterBlockType::PointHomogeneous3D:
            return "PointHomogeneous3D";
        case ParameterBlockType::IntrinsicsPinhole:
            return "IntrinsicsPinhole";
        case ParameterBlockType::IntrinsicsMetashapeFrame:
            return "IntrinsicsMetashapeFrame";
    }
    return "Unknown";
}

void ParameterIdList::assign(std::span<const ParameterBlockId> values) {
    RASSERT(values.size() <= kInlineCapacity, values.size(), kInlineCapacity);
    for (std::size_t i = 0; i < values.size(); ++i) {
        ids_[i] = static_cast<std::uint32_t>(values[i]);
    }
    size_ = static_cast<std::uint8_t>(values.size());
}

std::uint32_t ParameterIdList::operator[](std::size_t index) const {
    RASSERT(index < size_, index, size_);
    return ids_[index];
}

void BaProblem::reserve(std::size_t blocks, std::size_t factors, std::size_t manifolds) {
    param_blocks_.reserve(blocks);
    factors_.reserve(factors);
    manifolds_.reserve(manifolds);
}

ManifoldId BaProblem::registerManifold(std::unique_ptr<Manifold> manifold, std::string name) {
    RASSERT(manifold != nullptr);
    ManifoldEntry entry;
    entry.id = static_cast<std::uint32_t>(manifolds_.size());
    entry.manifold = std::move(manifold);
    entry.name = std::move(name);
    manifolds_.push_back(std::move(entry));
    return static_cast<ManifoldId>(manifolds_.size() - 1);
}

ParameterBlockId BaProblem::addParameterBlock(ParameterBlockType type,
                                              ManifoldId manifold,
                                              const double* data,
                                              int data_size,
                                              bool constant,
                                              std::string name) {
    const int gs = parameterBlockTypeSize(type);
    RASSERT(data_size == gs, data_size, gs);
    ParameterBlock block;
    block.id = static_cast<std::uint32_t>(param_blocks_.size());
    block.type = type;
    block.manifold = manifold;
    block.constant = constant;
    block.name = std::move(name);
    if (gs > 0) {
        block.values.assign(data, data + gs);
    }
    param_blocks_.push_back(std::move(block));
    return static_cast<ParameterBlockId>(param_blocks_.size() - 1);
}

FactorId BaProblem::addFactor(std::unique_ptr<Factor> implementation,
                              std::span<const ParameterBlockId> parameters,
                              std::shared_ptr<const LossFunction> loss,
                              std::string name) {
    RASSERT(implementation != nullptr);
    FactorEntry entry;
    entry.kind = implementation->kind();
    entry.id = static_cast<std::uint32_t>(factors_.size());
    entry.parameters.assign(parameters);
    entry.implementation = std::move(implementation);
    entry.name = std::move(name);
    entry.loss = std::move(loss);
    factors_.push_back(std::move(entry));
    return static_cast<FactorId>(factors_.size() - 1);
}

const ParameterBlock& BaProblem::parameterBlock(ParameterBlockId id) const {
    KESTRIVAN_BA_CHECK_AS(validIndex(id, param_blocks_.size()),
                          "id < static_cast<ParameterBlockId>(param_blocks_.size())", id, param_blocks_.size());
    return param_blocks_[static_cast<std::uint32_t>(id)];
}

ParameterBlock& BaProblem::parameterBlock(ParameterBlockId id) {
    KESTRIVAN_BA_CHECK_AS(validIndex(id, param_blocks_.size()),
                          "id < static_cast<ParameterBlockId>(param_blocks_.size())", id, param_blocks_.size());
    return param_blocks_[static_cast<std::uint32_t>(id)];
}

const FactorEntry& BaProblem::factor(FactorId id) const {
    KESTRIVAN_BA_CHECK_AS(validIndex(id, factors_.size()), "id < static_cast<FactorId>(factors_.size())", id,
                          factors_.size());
    return factors_[static_cast<std::uint32_t>(id)];
}

FactorEntry& BaProblem::factor(FactorId id) {
    KESTRIVAN_BA_CHECK_AS(validIndex(id, factors_.size()), "id < static_cast<FactorId>(factors_.size())", id,
                          factors_.size());
    return factors_[static_cast<std::uint32_t>(id)];
}

const Manifold& BaProblem::manifold(ManifoldId id) const {
    KESTRIVAN_BA_CHECK_AS(validIndex(id, manifolds_.size()), "id < static_cast<ManifoldId>(manifolds_.size())", id,
                          manifolds_.size());
    return *manifolds_[static_cast<std::uint32_t>(id)].manifold;
}

Manifold& BaProblem::manifold(ManifoldId id) {
    KESTRIVAN_BA_CHECK_AS(validIndex(id, manifolds_.size()), "id < static_cast<ManifoldId>(manifolds_.size())", id,
                          manifolds_.size());
    return *manifolds_[static_cast<std::uint32_t>(id)].manifold;
}

void BaProblem::evaluateResiduals(BaSolveResult& result) const {
    result.reprojection_cost = 0.0;
    result.prior_cost = 0.0;
    result.intrinsics_prior_cost = 0.0;
    result.inlier_observations = 0;
    result.downweighted_observations = 0;
    result.points_without_inliers = 0;
    if (factors_.empty()) {
        return;
    }

    // Per block: 1 when a point was observed, 2 when also by an inlier.
    std::vector<std::uint8_t> point_state(param_blocks_.size(), 0);
    std::vector<double> residuals;
    std::array<const double*, ParameterIdList::kInlineCapacity> values{};
    for (const FactorEntry& entry : factors_) {
        // A block without a full value sequence in the result (a refused
        // solve leaves none) cannot be read; the factor counts nowhere.
        bool readable = true;
        for (std::size_t slot = 0; slot < entry.parameters.size(); ++slot) {
            const std::uint32_t id = entry.parameters[slot];
            if (id >= param_blocks_.size() || id >= result.solved_values.size() ||
                result.solved_values[id].size() <
                    static_cast<std::size_t>(parameterBlockTypeSize(param_blocks_[id].type))) {
                readable = false;
                break;
            }
            values[slot] = result.solved_values[id].data();
        }
        if (!readable) {
            continue;
        }
        residuals.assign(static_cast<std::size_t>(std::max(entry.implementation->residualCount(), 0)), 0.0);
        if (!entry.implementation->evaluate(values.data(), residuals.data(), nullptr)) {
            continue;
        }
        double s = 0.0;
        for (const double r : residuals) {
            s += r * r;
        }
        switch (entry.kind) {
            case FactorKind::NormPrior:
                result.prior_cost += s;
                break;
            case FactorKind::FocalPrior:
            case FactorKind::DistortionPrior:
                result.prior_cost += s;
                result.intrinsics_prior_cost += s;
                break;
            case FactorKind::Reprojection:
            case FactorKind::MetashapeReprojection:
            case FactorKind::RigReprojection: {
                result.reprojection_cost += s;
                // A loss that keeps at least half the slope still trusts the
                // observation.
                const bool inlier = entry.loss == nullptr || entry.loss->Evaluate(s)[1] >= 0.5;
                if (inlier) {
                    ++result.inlier_observations;
                } else {
                    ++result.downweighted_observations;
                }
                const std::size_t point_slot = entry.kind == FactorKind::RigReprojection ? 2 : 1;
                if (entry.parameters.size() > point_slot) {
                    std::uint8_t& state = point_state[entry.parameters[point_slot]];
                    state = std::max<std::uint8_t>(state, inlier ? 2 : 1);
                }
                break;
            }
            default:
                break;
        }
    }
    std::int32_t without_inliers = 0;
    for (const std::uint8_t state : point_state) {
        if (state == 1) {
            ++without_inliers;
        }
    }
    result.points_without_inliers = without_inliers;
}

const char* baBackendKindName(BaBackendKind kind) {
    switch (kind) {
        case BaBackendKind::Ceres:
            return "ceres";
        case BaBackendKind::Native:
            return "native";
    }
    return "invalid";
}

bool isValidBaBackendKind(BaBackendKind kind) {
    return kind == BaBackendKind::Ceres || kind == BaBackendKind::Native;
}

const char* baLinearSolverKindName(BaLinearSolverKind kind) {
    switch (kind) {
        case BaLinearSolverKind::SparseSchur:
            return "sparse_schur";
        case BaLinearSolverKind::DenseSchur:
            return "dense_schur";
        case BaLinearSolverKind::IterativeSchur:
            return "iterative_schur";
        case BaLinearSolverKind::DenseQr:
            return "dense_qr";
    }
    return "invalid";
}

std::string validateBaProblem(const BaProblem& problem) {
    std::string text;
    const std::size_t block_count = problem.parameterBlockCount();
    for (const FactorEntry& entry : problem.factors()) {
        for (const std::uint32_t id : entry.parameters) {
            if (id >= block_count) {
                text += "Factor " + std::to_string(entry.id) + " references invalid param " + std::to_string(id) + "; ";
            }
        }
    }
    const std::vector<ParameterBlock>& blocks = problem.parameterBlocks();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::size_t expected = static_cast<std::size_t>(parameterBlockTypeSize(blocks[i].type));
        if (blocks[i].values.size() != expected) {
            text += "Param " + std::to_string(i) + " type=" + parameterBlockTypeName(blocks[i].type) +
                    " has data_size=" + std::to_string(blocks[i].values.size()) +
                    " expected=" + std::to_string(expected) + "; ";
        }
    }
    return text;
}

std::string checkSchurCompatibility(const BaProblem& problem) {
    const std::vector<ParameterBlock>& blocks = problem.parameterBlocks();
    std::uint64_t violations = 0;
    for (const FactorEntry& entry : problem.factors()) {
        int points = 0;
        for (const std::uint32_t id : entry.parameters) {
            // A repeated reference to one point counts twice: the factor
            // would still couple the point with itself across two slots.
            if (id < blocks.size() && blocks[id].type == ParameterBlockType::PointHomogeneous3D) {
                ++points;
            }
        }
        if (points > 1) {
            ++violations;
        }
    }
    if (violations == 0) {
        return std::string();
    }
    return "Schur violation: " + std::to_string(violations) +
           " factor(s) couple two point blocks (not Schur-compatible). ";
}

BaProblemSummary summarizeBaProblem(const BaProblem& problem) {
    BaProblemSummary summary;
    for (const ParameterBlock& block : problem.parameterBlocks()) {
        switch (block.type) {
            case ParameterBlockType::PoseSE3:
                ++summary.poses;
                break;
            case ParameterBlockType::PointHomogeneous3D:
                ++summary.points;
                break;
            case ParameterBlockType::IntrinsicsPinhole:
            case ParameterBlockType::IntrinsicsMetashapeFrame:
                ++summary.intrinsics;
                break;
        }
        if (block.constant) {
            ++summary.constant;
        }
    }
    for (const FactorEntry& entry : problem.factors()) {
        ++summary.factors;
        if (isReprojectionKind(entry.kind)) {
            ++summary.reprojection;
        } else {
            ++summary.priors;
        }
        summary.residual_dim += static_cast<std::uint64_t>(entry.implementation->residualCount());
    }
    std::string validation = validateBaProblem(problem);
    if (!validation.empty()) {
        summary.issues.push_back(std::move(validation));
    }
    std::string schur = checkSchurCompatibility(problem);
    if (!schur.empty()) {
        summary.issues.push_back(std::move(schur));
    }
    return summary;
}

void logBaProblemSummary(const BaProblem& problem) {
    const BaProblemSummary summary = summarizeBaProblem(problem);
    {
        SfmLogLine line(std::cout);
        line << "[ba-problem] poses=" << summary.poses << " points=" << summary.points
             << " intrinsics=" << summary.intrinsics << " constant=" << summary.constant
             << " factors=" << summary.factors << " (repr=" << summary.reprojection << " priors=" << summary.priors
             << ")" << " residual_dim=" << summary.residual_dim
             << " manifolds=" << static_cast<std::uint64_t>(problem.manifoldCount()) << "\n";
    }
    if (!summary.issues.empty()) {
        SfmLogLine line(std::cout);
        line << "[ba-problem] validation issues:";
        for (const std::string& issue : summary.issues) {
            line << " " << issue;
        }
        line << "\n";
    }
}

}  // namespace kestrivan::algorithms::sfm::ba

namespace kestrivan::algorithms::sfm::ba {
namespace {

std::array<double, 13> frameIntrinsicsOf(const MetashapeFrameCalibration& c) {
    return {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
}

std::string addGroupBlocks(BaProblem& problem,
                           const std::vector<SfmCalibrationGroup>& groups,
                           const std::vector<std::int32_t>& active_image_ids,
                           const std::unordered_map<std::int32_t, std::int32_t>& group_by_image,
                           FrameCalibrationBlocks& out) {
    out = FrameCalibrationBlocks{};
    if (groups.empty()) {
        return "NO_FRAME_CALIBRATION_GROUPS";
    }
    if (active_image_ids.empty()) {
        return "NO_ACTIVE_CALIBRATION_CAMERAS";
    }
    // Every test precedes the first change to the problem, so a refusal
    // leaves it untouched.
    std::map<std::int32_t, const SfmCalibrationGroup*> by_id;
    for (const SfmCalibrationGroup& group : groups) {
        const std::int32_t id = group.group_id;
        if (id < 0) {
            return "INVALID_FRAME_CALIBRATION_GROUP_ID";
        }
        const std::array<double, 13> values = frameIntrinsicsOf(group.calibration);
        const bool finite = std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
        if (group.calibration.width < 1 || group.calibration.height < 1 || !(group.calibration.f > 0.0) || !finite) {
            return "INVALID_FRAME_CALIBRATION_GROUP: group " + std::to_string(id);
        }
        if (!by_id.emplace(id, &group).second) {
            return "DUPLICATE_FRAME_CALIBRATION_GROUP: group " + std::to_string(id);
        }
    }
    std::unordered_map<std::int32_t, std::int32_t> image_group;
    std::unordered_map<std::int32_t, std::size_t> active_per_group;
    image_group.reserve(active_image_ids.size());
    for (const std::int32_t image : active_image_ids) {
        if (image < 0) {
            return "INVALID_ACTIVE_CALIBRATION_CAMERA_ID";
        }
        if (image_group.contains(image)) {
            return "DUPLICATE_ACTIVE_CALIBRATION_CAMERA: image " + std::to_string(image);
        }
        const auto mapped = group_by_image.find(image);
        if (mapped == group_by_image.end()) {
            return "MISSING_FRAME_CALIBRATION_GROUP_MAPPING: image " + std::to_string(image);
        }
        if (!by_id.contains(mapped->second)) {
            return "UNKNOWN_FRAME_CALIBRATION_GROUP: image " + std::to_string(image) + " group " +
                   std::to_string(mapped->second);
        }
        image_group.emplace(image, mapped->second);
        ++active_per_group[mapped->second];
    }
    // Every active image has its own entry, so a larger map also maps
    // images that are not active.
    if (group_by_image.size() != image_group.size()) {
        return "EXTRA_FRAME_CALIBRATION_GROUP_MAPPING";
    }
    for (const auto& [id, group] : by_id) {
        if (!active_per_group.contains(id)) {
            return "EMPTY_ACTIVE_FRAME_CALIBRATION_GROUP: group " + std::to_string(id);
        }
    }

    FrameCalibrationBlocks built;
    built.groups.reserve(by_id.size());
    built.block_by_group.reserve(by_id.size());
    for (const auto& [id, group] : by_id) {
        std::vector<int> free = freeIntrinsicIndices(group->free_mask);
        const bool constant = free.empty();
        std::unique_ptr<Manifold> manifold = std::make_unique<EuclideanManifold>(13);
        if (!constant) {
            manifold = makeFreezeSubsetManifold(std::move(manifold), std::move(free));
        }
        const std::string suffix = std::to_string(id);
        const ManifoldId manifold_id =
            problem.registerManifold(std::move(manifold), "canonical_frame_calibration_group_" + suffix);
        const std::array<double, 13> values = frameIntrinsicsOf(group->calibration);
        const ParameterBlockId block =
            problem.addParameterBlock(ParameterBlockType::IntrinsicsMetashapeFrame, manifold_id, values.data(), 13,
                                      constant, "frame_calibration_group_" + suffix);
        built.groups.push_back(*group);
        built.block_by_group.emplace(id, block);
    }
    built.group_by_image = std::move(image_group);
    out = std::move(built);
    return {};
}

}  // namespace

std::string addFrameCalibrationGroupBlocks(BaProblem& problem,
                                           const std::vector<SfmCalibrationGroup>& groups,
                                           const std::vector<std::int32_t>& active_image_ids,
                                           const std::unordered_map<std::int32_t, std::int32_t>& group_by_image,
                                           FrameCalibrationBlocks& out) {
    return addGroupBlocks(problem, groups, active_image_ids, group_by_image, out);
}

std::string addFixedFrameCalibrationGroupBlocks(BaProblem& problem,
                                                const std::vector<SfmCalibrationGroup>& groups,
                                                const std::vector<std::int32_t>& active_image_ids,
                                                const std::unordered_map<std::int32_t, std::int32_t>& group_by_image,
                                                FrameCalibrationBlocks& out) {
    std::vector<SfmCalibrationGroup> fixed = groups;
    for (SfmCalibrationGroup& group : fixed) {
        group.free_mask = fixedIntrinsicsFreeMask();
    }
    return addGroupBlocks(problem, fixed, active_image_ids, group_by_image, out);
}

}  // namespace kestrivan::algorithms::sfm::ba

namespace kestrivan::algorithms::sfm {
namespace {

IntrinsicsFreeMask maskOf(std::initializer_list<std::size_t> free) {
    IntrinsicsFreeMask mask{};
    for (const std::size_t index : free) {
        mask[index] = true;
    }
    return mask;
}

}  // namespace

// Indices: f 0, cx 1, cy 2, b1 3, b2 4, k1 5, k2 6, k3 7, k4 8, p1 9, p2 10,
// p3 11, p4 12.
IntrinsicsFreeMask fixedIntrinsicsFreeMask() { return {}; }
IntrinsicsFreeMask focalOnlyIntrinsicsFreeMask() { return maskOf({0}); }
IntrinsicsFreeMask focalK1IntrinsicsFreeMask() { return maskOf({0, 5}); }
IntrinsicsFreeMask focalK1K2IntrinsicsFreeMask() { return maskOf({0, 5, 6}); }
IntrinsicsFreeMask focalK1PrincipalAffineIntrinsicsFreeMask() { return maskOf({0, 1, 2, 3, 4, 5}); }
IntrinsicsFreeMask focalK1HighRadialIntrinsicsFreeMask() { return maskOf({0, 5, 7, 8}); }
IntrinsicsFreeMask focalK1TangentialLowIntrinsicsFreeMask() { return maskOf({0, 5, 9, 10}); }
IntrinsicsFreeMask focalK1TangentialIntrinsicsFreeMask() { return maskOf({0, 5, 9, 10, 11, 12}); }
IntrinsicsFreeMask defaultIntrinsicsFreeMask() { return maskOf({0, 1, 2, 5, 6, 7, 9, 10}); }
IntrinsicsFreeMask allIntrinsicsFreeMask() { return maskOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}); }

bool allIntrinsicsFixed(const IntrinsicsFreeMask& mask) {
    return std::none_of(mask.begin(), mask.end(), [](bool free) { return free; });
}

void mergeIntrinsicsFreeMasks(IntrinsicsFreeMask& target, const IntrinsicsFreeMask& source) {
    for (std::size_t i = 0; i < target.size(); ++i) {
        target[i] = target[i] || source[i];
    }
}

std::vector<int> freeIntrinsicIndices(const IntrinsicsFreeMask& mask) {
    std::vector<int> indices;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i]) {
            indices.push_back(static_cast<int>(i));
        }
    }
    return indices;
}

const SfmCalibrationGroup* findCalibrationGroupForImage(const ba::FrameCalibrationBlocks& blocks,
                                                        std::int32_t image_id) {
    const auto owner = blocks.group_by_image.find(image_id);
    if (owner == blocks.group_by_image.end()) {
        return nullptr;
    }
    // `groups` is sorted by id.
    const auto found = std::lower_bound(
        blocks.groups.begin(), blocks.groups.end(), owner->second,
        [](const SfmCalibrationGroup& group, std::int32_t id) { return group.group_id < id; });
    if (found == blocks.groups.end() || found->group_id != owner->second) {
        return nullptr;
    }
    return &*found;
}

std::optional<ba::ParameterBlockId> calibrationBlockForImage(const ba::FrameCalibrationBlocks& blocks,
                                                             std::int32_t image_id) {
    const auto owner = blocks.group_by_image.find(image_id);
    if (owner == blocks.group_by_image.end()) {
        return std::nullopt;
    }
    const auto block = blocks.block_by_group.find(owner->second);
    if (block == blocks.block_by_group.end()) {
        return std::nullopt;
    }
    return block->second;
}

}  // namespace kestrivan::algorithms::sfm

namespace kestrivan::algorithms::sfm::ba {
namespace {

BaSolveResult refusedSolve(const char* message) {
    BaSolveResult result;
    result.status = BaSolveStatus::Rejected;
    result.usable = false;
    result.message = message;
    return result;
}

}  // namespace

BaSolveResult solveBaProblem(const BaProblem& problem, const BaSolveOptions& options) {
    const bool ceres = options.backend == BaBackendKind::Ceres;
    const BaLinearSolverKind solver = options.linear_solver;
    // The diagnostics only exist on particular Ceres linear solvers; refuse
    // rather than silently run without them.
    if (options.schur_jacobi_diagnostic) {
        if (!ceres || solver != BaLinearSolverKind::IterativeSchur) {
            return refusedSolve("SCHUR_JACOBI diagnostic requires the Ceres IterativeSchur backend");
        }
        if (options.lapack_diagnostic) {
            return refusedSolve("LAPACK diagnostic requires Ceres DenseSchur or DenseQR");
        }
        return CeresBackend().solve(problem, options);
    }
    if (options.lapack_diagnostic) {
        if (!ceres || (solver != BaLinearSolverKind::DenseSchur && solver != BaLinearSolverKind::DenseQr)) {
            return refusedSolve("LAPACK diagnostic requires Ceres DenseSchur or DenseQR");
        }
        return CeresBackend().solve(problem, options);
    }
    if (ceres) {
        return CeresBackend().solve(problem, options);
    }
    if (options.backend == BaBackendKind::Native) {
        return NativeBackend().solve(problem, options);
    }
    return refusedSolve("Invalid BA backend enum value");
}

}  // namespace kestrivan::algorithms::sfm::ba
