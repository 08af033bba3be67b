#pragma once

// An observer of a Ceres solve over frame-camera reprojection factors. At
// every new evaluation point it re-evaluates each registered factor's own
// Ceres cost and loss, compares it with the state at the last accepted step
// and writes SfM log lines on standard error:
//   "[ceres-domain-crossing]" for each factor whose projection changed
//     validity between the accepted state and the trial;
//   "[ceres-trial]" a summary of the evaluation;
//   "[ceres-trial-factor]" the (up to) ten factors whose cost moved most;
// and "[ceres-trial-step]" once per solver iteration. Trial steps that make
// the cost jump by pushing points behind a camera or out of the frame then
// show up factor by factor.
//
// It only observes: parameters, costs, steps and the solver's decisions are
// untouched; it costs time only. Ceres calls both entry points from the
// thread that runs the minimiser, one at a time.
//
// This header pulls in Ceres; only the Ceres back end's own sources include
// it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <ceres/evaluation_callback.h>
#include <ceres/iteration_callback.h>

namespace ceres {
class CostFunction;
class LossFunction;
}  // namespace ceres

namespace kestrivan::algorithms::sfm::ba {
class MetashapeReprojectionFactor;
}  // namespace kestrivan::algorithms::sfm::ba

namespace kestrivan::algorithms::sfm::ba::ceres_backend {

// One registered factor with its accepted ("before") and latest ("after")
// cost and projection state: valid (projected to a finite pixel), r2 (squared
// normalised radius (xc/z)^2 + (yc/z)^2), z (depth in the camera) and w (the
// point's fourth value).
struct TrialRow {
    std::uint32_t factor = 0;
    std::uint32_t pose = 0;
    std::uint32_t point = 0;
    std::uint32_t intrinsics = 0;
    const MetashapeReprojectionFactor* reprojection_factor = nullptr;
    const ceres::CostFunction* cost = nullptr;
    const ceres::LossFunction* loss = nullptr;
    // The working copies that Ceres optimises (7, 4 and 13 values).
    const double* pose_values = nullptr;
    const double* point_values = nullptr;
    const double* intrinsics_values = nullptr;
    // The parameters handed to `cost`, in registration order; 2 or 3 used.
    std::array<const double*, 3> registered_parameters{};
    double before = 0.0;
    double after = 0.0;
    bool valid_before = false;
    double r2_before = 0.0;
    double z_before = 0.0;
    double w_before = 0.0;
    bool valid_after = false;
    double r2_after = 0.0;
    double z_after = 0.0;
    double w_after = 0.0;
};

class CeresTrialDiagnostics : public ceres::EvaluationCallback, public ceres::IterationCallback {
public:
    // Room for `factor_count` rows.
    explicit CeresTrialDiagnostics(std::size_t factor_count);
    ~CeresTrialDiagnostics() override;

    // Registers factor `factor_index` of the BA problem: its reprojection
    // factor, the Ceres cost and loss (or none) registered for it, the ids of
    // its pose, point and intrinsics blocks, the working copies of those
    // blocks and the parameter pointers handed to `cost`. Runtime check: a
    // factor and a cost, three ids, two or three registered parameters.
    void add(std::uint32_t factor_index,
             const MetashapeReprojectionFactor* factor,
             const ceres::CostFunction* cost,
             const ceres::LossFunction* loss,
             std::span<const std::uint32_t> ids,
             const double* pose_values,
             const double* point_values,
             const double* intrinsics_values,
             std::span<double* const> registered_parameters);

    // Before Ceres evaluates the problem, with the values about to be
    // evaluated already in the parameter blocks. Repeated calls at the same
    // point do nothing, except the very first call.
    void PrepareForEvaluation(bool evaluate_jacobians, bool new_evaluation_point) override;

    // After each iteration: the iteration line, and on a successful step the
    // latest evaluation becomes the accepted state. Always continues.
    ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override;

private:
    std::vector<TrialRow> rows_;
    std::uint64_t evaluation_count_ = 0;
    bool has_accepted_ = false;
    double observed_cost_ = 0.0;
    double accepted_cost_ = 0.0;
};

}  // namespace kestrivan::algorithms::sfm::ba::ceres_backend
