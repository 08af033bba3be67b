#include "algorithms/sfm/ba/backends/native/native_solve_report.h"

#include <cmath>
#include <cstdio>

namespace kestrivan::algorithms::sfm::ba {

namespace {

std::string fixed(double value) {
    char text[512];
    std::snprintf(text, sizeof(text), "%f", value);
    return text;
}

// Infinities and NaN print as -1: "no finite value was seen".
std::string guarded(double value) {
    return fixed(std::abs(value) <= std::numeric_limits<double>::max() ? value : -1.0);
}

class Items {
public:
    void add(const char* key, const std::string& value) {
        text_ += "; ";
        text_ += key;
        text_ += '=';
        text_ += value;
    }
    void add(const char* key, std::int32_t value) { add(key, std::to_string(value)); }
    void add(const char* key, std::uint64_t value) { add(key, std::to_string(value)); }
    void real(const char* key, double value) { add(key, fixed(value)); }
    void guardedReal(const char* key, double value) { add(key, guarded(value)); }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

}  // namespace

std::string nativeSolveReport(const Linearization& last,
                              const NativeSolveStatistics& s,
                              const StructuredPointSchurPattern* pattern,
                              std::size_t factor_count) {
    Items items;
    items.add("one_sided_derivatives", last.one_sided_derivatives);
    items.add("invalid_projection_factors", last.invalid_projection_factors);
    items.add("exact_jacobian_factors", last.exact_jacobian_factors);
    items.add("finite_difference_factors", last.finite_difference_factors);
    items.add("pose_manifold_jacobian_cache_hits", s.pose_manifold_jacobian_cache_hits);
    items.add("pose_manifold_jacobian_cache_misses", s.pose_manifold_jacobian_cache_misses);
    items.add("full_linearizations", s.full_linearizations);
    items.add("cost_only_evaluations", s.cost_only_evaluations);
    items.add("accepted_steps", s.accepted_steps);
    items.add("rejected_steps", s.rejected_steps);
    items.add("rejected_linear_solve", s.rejected_linear_solve);
    items.add("rejected_invalid_candidate", s.rejected_invalid_candidate);
    items.add("rejected_nonpositive_actual_decrease", s.rejected_nonpositive_actual_decrease);
    items.add("rejected_nonpositive_predicted_decrease", s.rejected_nonpositive_predicted_decrease);
    items.add("rejected_insufficient_quality", s.rejected_insufficient_quality);
    items.real("minimum_evaluated_trust_region_radius", s.minimum_radius);
    items.real("maximum_evaluated_trust_region_radius", s.maximum_radius);
    items.real("final_trust_region_radius", s.final_radius);
    items.guardedReal("minimum_finite_step_quality", s.minimum_step_quality);
    items.guardedReal("maximum_finite_step_quality", s.maximum_step_quality);
    items.add("robust_loss_factors_final", last.robust_loss_factors);
    items.add("robust_downweighted_factors_final", last.robust_downweighted_factors);
    items.add("robust_nonzero_curvature_factors_final", last.robust_nonzero_curvature_factors);
    items.add("robust_nonpositive_radial_factors_final", last.robust_nonpositive_radial_factors);
    items.add("robust_nonfinite_curvature_factors_final", last.robust_nonfinite_curvature_factors);
    items.add("maximum_robust_loss_factors", s.maximum_robust_loss_factors);
    items.add("maximum_robust_downweighted_factors", s.maximum_robust_downweighted_factors);
    items.add("maximum_robust_nonzero_curvature_factors", s.maximum_robust_nonzero_curvature_factors);
    items.add("maximum_robust_nonpositive_radial_factors", s.maximum_robust_nonpositive_radial_factors);
    items.add("maximum_robust_nonfinite_curvature_factors", s.maximum_robust_nonfinite_curvature_factors);
    items.guardedReal("minimum_robust_rho1", s.minimum_robust_rho1);
    items.guardedReal("minimum_robust_radial_curvature", s.minimum_robust_radial_curvature);
    items.add("robust_curvature_policy", std::string("rho1_only_diagnostic"));
    items.add("point_schur_solves", s.point_schur_solves);
    items.add("sparse_retained_solves", s.sparse_retained_solves);
    items.add("sparse_fallback_solves", std::string("0"));
    items.add("maximum_retained_dimension", s.maximum_retained_dimension);
    items.add("maximum_eliminated_points", s.maximum_eliminated_points);
    items.add("maximum_point_schur_workers", s.maximum_point_schur_workers);
    items.add("maximum_point_schur_scratch_bytes", s.maximum_point_schur_scratch_bytes);
    items.add("maximum_linearization_workers", s.maximum_linearization_workers);
    items.add("direct_worker_structured_normal", static_cast<std::int32_t>(pattern != nullptr ? 1 : 0));
    items.add("structured_pattern_memory_rejected", std::string("0"));
    const auto from_pattern = [pattern](std::uint64_t value) -> std::uint64_t { return pattern != nullptr ? value : 0U; };
    items.add("structured_pattern_bytes", from_pattern(pattern ? pattern->structured_pattern_bytes : 0U));
    items.add("structured_worker_value_bytes", from_pattern(pattern ? pattern->structured_worker_value_bytes : 0U));
    items.add("point_coupling_rows",
              from_pattern(pattern ? static_cast<std::uint64_t>(pattern->point_coupling_retained_rows.size()) : 0U));
    items.add("point_clique_pair_products", from_pattern(pattern ? pattern->point_clique_pair_product_count : 0U));
    items.add("point_coupling_rows_p50", from_pattern(pattern ? pattern->point_coupling_rows_p50 : 0U));
    items.add("point_coupling_rows_p95", from_pattern(pattern ? pattern->point_coupling_rows_p95 : 0U));
    items.add("point_coupling_rows_maximum", from_pattern(pattern ? pattern->point_coupling_rows_maximum : 0U));
    items.real("point_clique_pair_products_per_factor",
               pattern != nullptr && factor_count > 0
                   ? static_cast<double>(pattern->point_clique_pair_product_count) / static_cast<double>(factor_count)
                   : 0.0);
    items.add("structured_memory_cap_bytes", std::string("0"));
    items.add("structured_topology_exact_sized", std::string("1"));
    items.add("point_bearing_representation", std::string("mandatory_structured_point_schur"));
    items.add("allocation_failure_policy", std::string("rassert_no_representation_fallback"));
    items.real("structured_pattern_build_seconds", s.structured_pattern_build_seconds);
    items.real("factor_parallel_seconds", s.factor_parallel_seconds);
    items.real("factor_reduction_seconds", s.factor_reduction_seconds);
    items.real("sparse_merge_kway_seconds", s.sparse_merge_kway_seconds);
    items.real("sparse_merge_distribution_seconds", s.sparse_merge_distribution_seconds);
    items.real("sparse_merge_materialization_seconds", s.sparse_merge_materialization_seconds);
    items.real("damping_seconds", s.damping_seconds);
    items.real("schur_setup_seconds", s.schur_setup_seconds);
    items.real("schur_allocation_seconds", s.schur_allocation_seconds);
    items.real("schur_point_accumulation_seconds", s.schur_point_accumulation_seconds);
    items.real("schur_reduction_seconds", s.schur_reduction_seconds);
    items.real("schur_retained_solve_seconds", s.schur_retained_solve_seconds);
    items.real("schur_back_substitution_seconds", s.schur_back_substitution_seconds);
    return items.take();
}

}  // namespace kestrivan::algorithms::sfm::ba
