#pragma once

// The back-end-neutral description of one bundle adjustment: parameter
// blocks (camera poses, homogeneous points, intrinsics), the manifolds that
// update them and the factors, each with an optional robust loss, that tie
// them together. An append-only container: every id is the position of its
// record and nothing is ever removed or reordered. Solvers only read a
// problem; solved values come back in their results.
//
// Records are tested when they are used: adding checks sizes and ownership
// (runtime checks), while references between records are reported as text by
// validateBaProblem and checkSchurCompatibility for the back ends to refuse.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/reprojection_factor.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm::ba {

using ParameterBlockId = std::int32_t;
using ManifoldId = std::int32_t;
using FactorId = std::int32_t;

inline constexpr ManifoldId kNoManifold = -1;

// The number of values of each type is fixed:
//   PoseSE3             7: qw, qx, qy, qz and three position values (the
//                          factor that reads the block fixes the convention)
//   PointHomogeneous3D  4: X, Y, Z, W
//   IntrinsicsPinhole   5: f, cx, cy, k1, k2
//   IntrinsicsMetashapeFrame 13: f, cx, cy, b1, b2, k1..k4, p1..p4
// Any other value is an unknown type of size 0.
enum class ParameterBlockType : std::uint8_t {
    PoseSE3 = 0,
    PointHomogeneous3D = 1,
    IntrinsicsPinhole = 2,
    IntrinsicsMetashapeFrame = 3,
};

int parameterBlockTypeSize(ParameterBlockType type);
// "PoseSE3", ..., or "Unknown".
const char* parameterBlockTypeName(ParameterBlockType type);

struct ParameterBlock {
    std::uint32_t id = 0;
    ParameterBlockType type = ParameterBlockType::PoseSE3;
    // kNoManifold: updated by plain addition where a solver allows it.
    ManifoldId manifold = kNoManifold;
    bool constant = false;
    std::string name;
    std::vector<double> values;
};

struct ManifoldEntry {
    std::uint32_t id = 0;
    std::unique_ptr<Manifold> manifold;
    std::string name;
};

// The blocks a factor reads, kept inline: adding a factor allocates nothing
// for them.
class ParameterIdList {
public:
    static constexpr std::size_t kInlineCapacity = 4;

    // More than kInlineCapacity ids fail a runtime check; the list is then
    // unchanged.
    void assign(std::span<const ParameterBlockId> values);
    // index < size() (runtime check).
    std::uint32_t operator[](std::size_t index) const;
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint32_t* begin() const { return ids_.data(); }
    const std::uint32_t* end() const { return ids_.data() + size_; }

private:
    std::array<std::uint32_t, kInlineCapacity> ids_{};
    std::uint8_t size_ = 0;
};

struct FactorEntry {
    std::uint32_t id = 0;
    FactorKind kind = FactorKind::Reprojection;  // read from the factor when added
    std::unique_ptr<Factor> implementation;       // never null
    ParameterIdList parameters;                   // in the factor's slot order
    std::string name;
    std::shared_ptr<const LossFunction> loss;     // empty: the plain squared norm
};

struct BaSolveResult;

class BaProblem {
public:
    BaProblem() = default;
    BaProblem(BaProblem&&) noexcept = default;
    BaProblem& operator=(BaProblem&&) noexcept = default;
    BaProblem(const BaProblem&) = delete;
    BaProblem& operator=(const BaProblem&) = delete;

    void reserve(std::size_t blocks, std::size_t factors, std::size_t manifolds);

    // Takes ownership; a null manifold fails a runtime check.
    ManifoldId registerManifold(std::unique_ptr<Manifold> manifold, std::string name);

    // Copies `data_size` values, which must be exactly the type's size
    // (runtime check). The manifold id is not tested here.
    ParameterBlockId addParameterBlock(ParameterBlockType type,
                                       ManifoldId manifold,
                                       const double* data,
                                       int data_size,
                                       bool constant,
                                       std::string name);

    // Takes ownership of a non-null factor (runtime check) reading at most
    // four blocks (runtime check). The ids are not tested here; a rejected
    // factor is destroyed and the problem is unchanged.
    FactorId addFactor(std::unique_ptr<Factor> implementation,
                       std::span<const ParameterBlockId> parameters,
                       std::shared_ptr<const LossFunction> loss,
                       std::string name);
    FactorId addFactor(std::unique_ptr<Factor> implementation,
                       std::initializer_list<ParameterBlockId> parameters,
                       std::shared_ptr<const LossFunction> loss,
                       std::string name) {
        return addFactor(std::move(implementation),
                         std::span<const ParameterBlockId>(parameters.begin(), parameters.size()), std::move(loss),
                         std::move(name));
    }
    FactorId addFactor(std::unique_ptr<Factor> implementation,
                       std::span<const ParameterBlockId> parameters,
                       std::string name) {
        return addFactor(std::move(implementation), parameters, nullptr, std::move(name));
    }
    FactorId addFactor(std::unique_ptr<Factor> implementation,
                       std::initializer_list<ParameterBlockId> parameters,
                       std::string name) {
        return addFactor(std::move(implementation), parameters, nullptr, std::move(name));
    }

    // Bounds-tested access (runtime check). Ids compare as unsigned values,
    // so a negative id fails as well.
    const ParameterBlock& parameterBlock(ParameterBlockId id) const;
    ParameterBlock& parameterBlock(ParameterBlockId id);
    const FactorEntry& factor(FactorId id) const;
    FactorEntry& factor(FactorId id);
    const Manifold& manifold(ManifoldId id) const;
    Manifold& manifold(ManifoldId id);

    const std::vector<ParameterBlock>& parameterBlocks() const { return param_blocks_; }
    const std::vector<FactorEntry>& factors() const { return factors_; }
    const std::vector<ManifoldEntry>& manifolds() const { return manifolds_; }
    std::size_t parameterBlockCount() const { return param_blocks_.size(); }
    std::size_t factorCount() const { return factors_.size(); }
    std::size_t manifoldCount() const { return manifolds_.size(); }

    // Scores result.solved_values with every factor, the same way for every
    // back end, and writes the six statistics fields of `result`: squared
    // residual norms (weights included, no loss, no 1/2) summed into the
    // reprojection cost (kinds 0, 4, 5), the prior cost (kinds 1, 2, 3) and
    // the intrinsics prior cost (kinds 1, 2); reprojections whose loss
    // slope rho'(s) is at least 1/2 (or that have no loss) are inliers, the
    // rest down-weighted; points observed by an evaluable reprojection but by
    // no inlier are counted. Factors that cannot be evaluated, or that read a
    // block without a full value sequence in the result, count nowhere.
    void evaluateResiduals(BaSolveResult& result) const;

private:
    std::vector<ParameterBlock> param_blocks_;
    std::vector<FactorEntry> factors_;
    std::vector<ManifoldEntry> manifolds_;
};

// Invalid parameter references and blocks whose value count differs from
// their type's size, each issue ending in "; "; empty when valid.
std::string validateBaProblem(const BaProblem& problem);

// Points are eliminated one at a time, so no factor may read more than one
// point block; the text counts the factors that do. Empty when compatible.
std::string checkSchurCompatibility(const BaProblem& problem);

struct BaProblemSummary {
    std::uint64_t poses = 0;
    std::uint64_t points = 0;
    std::uint64_t intrinsics = 0;
    std::uint64_t constant = 0;
    std::uint64_t factors = 0;
    std::uint64_t reprojection = 0;
    std::uint64_t priors = 0;
    std::uint64_t residual_dim = 0;
    // The validation text, then the Schur text, each when not empty.
    std::vector<std::string> issues;
};

BaProblemSummary summarizeBaProblem(const BaProblem& problem);

// The "[ba-problem]" summary line on standard output, and a second line with
// the issues when there are any.
void logBaProblemSummary(const BaProblem& problem);

// Which solver runs a problem. Other values can be stored and are refused by
// the solve entry.
enum class BaBackendKind : std::int32_t {
    Ceres = 0,
    Native = 1,
};

// "ceres", "native", or "invalid" for any other value.
const char* baBackendKindName(BaBackendKind kind);
bool isValidBaBackendKind(BaBackendKind kind);

enum class BaLinearSolverKind : std::int32_t {
    SparseSchur = 0,
    DenseSchur = 1,
    IterativeSchur = 2,
    DenseQr = 3,
};

// "sparse_schur", "dense_schur", "iterative_schur", "dense_qr", or
// "invalid" for any other value.
const char* baLinearSolverKindName(BaLinearSolverKind kind);

// What a caller asks of one solve. How each back end reads the fields, and
// which values it refuses, belongs to the back end. The defaults are Ceres's
// own solver defaults.
struct BaSolveOptions {
    BaBackendKind backend = BaBackendKind::Ceres;
    std::int32_t max_iterations = 50;
    std::int32_t num_threads = 1;
    bool allow_uphill_steps = false;  // Ceres back end
    double function_tolerance = 1e-6;
    double gradient_tolerance = 1e-10;
    double parameter_tolerance = 1e-8;
    BaLinearSolverKind linear_solver = BaLinearSolverKind::SparseSchur;
    std::int32_t trust_region_strategy = 0;  // 0 Levenberg-Marquardt, 1 dogleg
    bool verbose = false;                    // Ceres back end: progress and full report
    // Diagnostics: SCHUR_JACOBI preconditioning of the iterative Schur
    // solver, LAPACK for the dense linear algebra.
    bool schur_jacobi_diagnostic = false;
    bool lapack_diagnostic = false;
    bool euclidean_point_chart = false;  // Ceres back end's chart for points
};

enum class BaSolveStatus : std::int32_t {
    NotRun = 0,
    Converged = 1,
    // Iteration limit, or another stop that is not a solver failure.
    Stopped = 2,
    Failed = 3,
    // Invalid options, invalid problem or failed set-up: nothing was solved.
    Rejected = 4,
};

// One minimiser iteration; fields a back end does not compute stay 0.
struct BaIterationSummary {
    std::int32_t iteration = 0;
    bool step_valid = false;
    bool step_successful = false;
    double cost = 0.0;
    double cost_change = 0.0;
    double gradient_max_norm = 0.0;
    double gradient_norm = 0.0;
    double step_norm = 0.0;
    double relative_decrease = 0.0;
    double trust_region_radius = 0.0;
    std::int32_t linear_solver_iterations = 0;
    double iteration_seconds = 0.0;
    double step_solver_seconds = 0.0;
};

// The outcome of one solve. A newly constructed result is the rejected or
// not-run form: times -1 (not measured), statistics -1 (not computed).
struct BaSolveResult {
    BaSolveStatus status = BaSolveStatus::NotRun;
    bool usable = false;
    std::int32_t iterations = 0;
    double initial_cost = 0.0;
    double final_cost = 0.0;
    double final_gradient_max_norm = 0.0;
    double final_step_norm = 0.0;
    double total_time_seconds = -1.0;
    double linear_solver_time_seconds = -1.0;
    double residual_evaluation_time_seconds = -1.0;
    double jacobian_evaluation_time_seconds = -1.0;
    // The native back end stores its step-application time here.
    double preprocessor_time_seconds = -1.0;
    double postprocessor_time_seconds = -1.0;
    std::int32_t threads_given = -1;
    std::int32_t threads_used = -1;
    std::string linear_solver_given;
    std::string linear_solver_used;
    std::string dense_linear_algebra_library;
    std::vector<std::int32_t> linear_solver_ordering_given;  // group sizes
    std::vector<std::int32_t> linear_solver_ordering_used;
    std::string schur_structure_given;
    std::string schur_structure_used;
    std::vector<BaIterationSummary> iteration_records;
    std::string message;
    // The gauge every back end reports; nothing reads it.
    bool gauge_fixed = true;
    bool gauge_scale_fixed = false;
    std::int64_t gauge_value_a = 0;
    std::int64_t gauge_value_b = 0;
    std::int32_t gauge_dof = 6;
    std::string gauge_description = "fix_first_pose (6 DOF)";
    std::int32_t parameter_block_count = 0;
    std::int32_t total_local_size = 0;  // tangent sizes of the non-constant blocks (native)
    std::int32_t residual_count = 0;
    // Residual statistics of the solved values (BaProblem::evaluateResiduals).
    double reprojection_cost = -1.0;
    double prior_cost = -1.0;
    double intrinsics_prior_cost = -1.0;
    std::int32_t inlier_observations = -1;
    std::int32_t downweighted_observations = -1;
    std::int32_t points_without_inliers = -1;
    // One value sequence per parameter block, in id order.
    std::vector<std::vector<double>> solved_values;
};

// A solver of BaProblems. It reads the problem and the options and changes
// neither; the caller decides whether to write solved values back.
class BaBackend {
public:
    virtual ~BaBackend() = default;
    virtual BaSolveResult solve(const BaProblem& problem, const BaSolveOptions& options) = 0;
    virtual std::string name() const = 0;
};

// The one entry through which every bundle adjustment is solved: checks the
// diagnostic switches against the chosen back end and linear solver, then
// runs a fresh back end of the requested kind for this call. Refusals come
// back as status 4 with the reason in `message`; runtime check failures
// inside a back end pass through.
BaSolveResult solveBaProblem(const BaProblem& problem, const BaSolveOptions& options);

// Frame calibration blocks: one 13-value intrinsics block
// (IntrinsicsMetashapeFrame) per calibration group, shared by every image of
// the group, moving only the intrinsics its free mask names.
struct FrameCalibrationBlocks {
    std::vector<SfmCalibrationGroup> groups;                        // copies, ascending group id
    std::unordered_map<std::int32_t, std::int32_t> group_by_image;   // active image id -> group id
    std::unordered_map<std::int32_t, ParameterBlockId> block_by_group;
};

// Adds one block per group, in ascending group id order, each with its own
// manifold ("canonical_frame_calibration_group_<id>": a 13-dimensional
// Euclidean manifold, wrapped in a FreezeSubsetManifold over the free
// intrinsics) and named "frame_calibration_group_<id>"; a group without free
// intrinsics gets a constant block. The group's 13 values are copied as they
// are. Every image of `active_image_ids` must map to a group through
// `group_by_image`, the map must hold nothing else, and every group must have
// an active image. Returns the empty text on success, otherwise an
// upper-snake code (with ": group <id>" or ": image <id>" where one item is
// at fault); the output is then empty and the problem untouched.
std::string addFrameCalibrationGroupBlocks(BaProblem& problem,
                                           const std::vector<SfmCalibrationGroup>& groups,
                                           const std::vector<std::int32_t>& active_image_ids,
                                           const std::unordered_map<std::int32_t, std::int32_t>& group_by_image,
                                           FrameCalibrationBlocks& out);
// The same with every intrinsic of every group fixed.
std::string addFixedFrameCalibrationGroupBlocks(BaProblem& problem,
                                                const std::vector<SfmCalibrationGroup>& groups,
                                                const std::vector<std::int32_t>& active_image_ids,
                                                const std::unordered_map<std::int32_t, std::int32_t>& group_by_image,
                                                FrameCalibrationBlocks& out);

}  // namespace kestrivan::algorithms::sfm::ba

namespace kestrivan::algorithms::sfm {

// Named free masks, from which the staged adjustment picks per stage.
IntrinsicsFreeMask fixedIntrinsicsFreeMask();                    // none
IntrinsicsFreeMask focalOnlyIntrinsicsFreeMask();                // f
IntrinsicsFreeMask focalK1IntrinsicsFreeMask();                  // f, k1
IntrinsicsFreeMask focalK1K2IntrinsicsFreeMask();                // f, k1, k2
IntrinsicsFreeMask focalK1PrincipalAffineIntrinsicsFreeMask();   // f, cx, cy, b1, b2, k1
IntrinsicsFreeMask focalK1HighRadialIntrinsicsFreeMask();        // f, k1, k3, k4
IntrinsicsFreeMask focalK1TangentialLowIntrinsicsFreeMask();     // f, k1, p1, p2
IntrinsicsFreeMask focalK1TangentialIntrinsicsFreeMask();        // f, k1, p1, p2, p3, p4
IntrinsicsFreeMask defaultIntrinsicsFreeMask();                  // f, cx, cy, k1, k2, k3, p1, p2
IntrinsicsFreeMask allIntrinsicsFreeMask();                      // all 13

bool allIntrinsicsFixed(const IntrinsicsFreeMask& mask);
// Frees in `target` every intrinsic that `source` frees.
void mergeIntrinsicsFreeMasks(IntrinsicsFreeMask& target, const IntrinsicsFreeMask& source);
// Ascending indices 0..12 of the free intrinsics.
std::vector<int> freeIntrinsicIndices(const IntrinsicsFreeMask& mask);

// The record of the image's group, or null when the image is not active or
// its group has no record.
const SfmCalibrationGroup* findCalibrationGroupForImage(const ba::FrameCalibrationBlocks& blocks,
                                                        std::int32_t image_id);
// The image's group block, or nothing when the image is not active or its
// group has no block.
std::optional<ba::ParameterBlockId> calibrationBlockForImage(const ba::FrameCalibrationBlocks& blocks,
                                                             std::int32_t image_id);

}  // namespace kestrivan::algorithms::sfm
