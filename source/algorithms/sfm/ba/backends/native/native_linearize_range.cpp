// The worker body of the native linearisation: one contiguous factor range
// into one partial record.

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include <Eigen/Core>

#include "algorithms/sfm/ba/backends/native/native_linearization.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {

namespace {

using ColMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using RowMajorView = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

}  // namespace

Linearization linearizeRange(const BaProblem& problem,
                             const ParameterValues& values,
                             const std::vector<ParameterBlockLayout>& layout,
                             std::int32_t total_local_size,
                             bool with_derivatives,
                             const LinearizeRange& range) {
    Linearization output;
    const StructuredWorkerPattern* structured_pattern = with_derivatives ? range.structured_pattern : nullptr;
    const std::uint64_t factor_begin = range.factor_begin;
    const std::uint64_t factor_end = range.factor_end;
    if (with_derivatives) {
        output.gradient = Eigen::VectorXd::Zero(total_local_size);
        if (structured_pattern != nullptr) {
            RASSERT(structured_pattern->factor_begin == factor_begin && structured_pattern->factor_end == factor_end,
                    structured_pattern->factor_begin, structured_pattern->factor_end, factor_begin, factor_end);
            output.structured_normal_values.assign(structured_pattern->value_count, 0.0);
        }
    }
    RASSERT(factor_begin <= factor_end && factor_end <= problem.factorCount(), factor_begin, factor_end,
            problem.factorCount());

    const bool sparse_path = with_derivatives && structured_pattern == nullptr;
    std::vector<Eigen::Triplet<double, int>> triplets;
    if (sparse_path) {
        std::size_t required_triplets = 0;
        for (std::uint64_t f = factor_begin; f < factor_end; ++f) {
            std::size_t active_local_size = 0;
            for (const std::uint32_t id : problem.factor(static_cast<FactorId>(f)).parameters) {
                if (id < layout.size() && layout[id].offset >= 0) {
                    active_local_size += static_cast<std::size_t>(layout[id].local_size);
                }
            }
            RASSERT(active_local_size < std::numeric_limits<std::size_t>::max(), active_local_size);
            const std::size_t active_plus_one = active_local_size + 1U;
            RASSERT(active_local_size == 0U || active_plus_one <= std::numeric_limits<std::size_t>::max() / active_local_size,
                    active_local_size, active_plus_one);
            const std::size_t factor_triplets = active_local_size * active_plus_one / 2U;
            RASSERT(required_triplets <= std::numeric_limits<std::size_t>::max() - factor_triplets, required_triplets,
                    factor_triplets);
            required_triplets += factor_triplets;
        }
        triplets.reserve(required_triplets + (range.include_diagonal ? static_cast<std::size_t>(total_local_size) : 0U));
    }

    std::unordered_map<std::uint32_t, std::vector<double>> pose_plus_jacobians;
    std::vector<const double*> parameter_pointers;
    std::vector<double> residuals;
    std::vector<std::vector<double>> ambient_jacobians;
    std::vector<double*> jacobian_pointers;
    std::vector<ColMajorMatrix> tangent_jacobians;
    std::vector<double> plus_jacobian;
    std::size_t structured_pair_cursor = 0;

    for (std::uint64_t f = factor_begin; f < factor_end; ++f) {
        const FactorEntry& entry = problem.factor(static_cast<FactorId>(f));
        const Factor& factor = *entry.implementation;
        const int m = factor.residualCount();
        if (m < 1) {
            return output;
        }
        const std::size_t block_count = entry.parameters.size();
        if (factor.parameterSlots().size() != block_count) {
            return output;
        }
        parameter_pointers.assign(block_count, nullptr);
        for (std::size_t i = 0; i < block_count; ++i) {
            const std::uint32_t id = entry.parameters[i];
            if (id >= values.size()) {
                return output;
            }
            parameter_pointers[i] = values[id].data();
        }
        residuals.assign(static_cast<std::size_t>(m), 0.0);

        bool has_active_block = false;
        if (with_derivatives) {
            ambient_jacobians.resize(block_count);
            jacobian_pointers.assign(block_count, nullptr);
            tangent_jacobians.resize(block_count);
            for (std::size_t i = 0; i < block_count; ++i) {
                const ParameterBlockLayout& block_layout = layout.at(entry.parameters[i]);
                if (block_layout.offset < 0) {
                    continue;
                }
                has_active_block = true;
                ambient_jacobians[i].assign(static_cast<std::size_t>(m) * block_layout.ambient_size, 0.0);
                jacobian_pointers[i] = ambient_jacobians[i].data();
            }
        }
        bool exact = with_derivatives && has_active_block && factor.isReprojection();

        bool invalid_projection = false;
        if (!factor.evaluate(parameter_pointers.data(), residuals.data(), exact ? jacobian_pointers.data() : nullptr)) {
            if (factor.observation(m, residuals.data())) {
                invalid_projection = true;
                ++output.invalid_projection_factors;
                exact = false;
            } else {
                output.failure_message = "FACTOR_BASE_EVALUATION_FAILED:factor=" + std::to_string(f) + ":name=" +
                                         entry.name;
                return output;
            }
        }

        double s = 0.0;
        for (const double r : residuals) {
            if (!std::isfinite(r)) {
                return output;
            }
            s += r * r;
        }
        double rho1 = 1.0;
        if (entry.loss != nullptr) {
            const std::array<double, 3> rho = entry.loss->Evaluate(s);
            if (!std::isfinite(rho[0]) || !std::isfinite(rho[1]) || rho[1] < 0.0) {
                return output;
            }
            output.cost += 0.5 * rho[0];
            output.residual_count += m;
            ++output.robust_loss_factors;
            rho1 = rho[1];
            output.minimum_robust_rho1 = std::min(output.minimum_robust_rho1, rho1);
            if (rho1 < 1.0) {
                ++output.robust_downweighted_factors;
            }
            if (std::isfinite(rho[2])) {
                if (rho[2] != 0.0) {
                    ++output.robust_nonzero_curvature_factors;
                }
                const double radial = 2.0 * s * rho[2] + rho1;
                output.minimum_robust_radial_curvature = std::min(output.minimum_robust_radial_curvature, radial);
                if (radial <= 0.0) {
                    ++output.robust_nonpositive_radial_factors;
                }
            } else {
                ++output.robust_nonfinite_curvature_factors;
            }
        } else {
            if (!std::isfinite(s)) {
                return output;
            }
            output.cost += 0.5 * s;
            output.residual_count += m;
        }
        // Only rho' weights the linearisation; rho'' is reported, never used.
        if (!with_derivatives) {
            continue;
        }

        const double weight = std::sqrt(rho1);
        if (exact) {
            ++output.exact_jacobian_factors;
        } else if (!invalid_projection && has_active_block) {
            ++output.finite_difference_factors;
        }

        for (std::size_t i = 0; i < block_count; ++i) {
            const std::uint32_t id = entry.parameters[i];
            const ParameterBlockLayout& block_layout = layout[id];
            if (block_layout.offset < 0) {
                continue;
            }
            const int n = block_layout.local_size;
            const int g = static_cast<int>(block_layout.ambient_size);
            ColMajorMatrix& jacobian = tangent_jacobians[i];
            jacobian.setZero(m, n);
            if (invalid_projection) {
                continue;
            }
            const ParameterBlock& block = problem.parameterBlock(static_cast<ParameterBlockId>(id));
            const Manifold& manifold = problem.manifold(block.manifold);
            const double* x = values[id].data();
            if (exact) {
                const double* plus = nullptr;
                if (block.type == ParameterBlockType::PoseSE3) {
                    auto found = pose_plus_jacobians.find(id);
                    if (found == pose_plus_jacobians.end()) {
                        std::vector<double> computed(static_cast<std::size_t>(g) * static_cast<std::size_t>(n), 0.0);
                        manifold.PlusJacobian(x, computed.data());
                        found = pose_plus_jacobians.emplace(id, std::move(computed)).first;
                        ++output.pose_manifold_jacobian_cache_misses;
                    } else {
                        ++output.pose_manifold_jacobian_cache_hits;
                    }
                    plus = found->second.data();
                } else {
                    plus_jacobian.assign(static_cast<std::size_t>(g) * static_cast<std::size_t>(n), 0.0);
                    manifold.PlusJacobian(x, plus_jacobian.data());
                    plus = plus_jacobian.data();
                }
                jacobian.noalias() = weight * (RowMajorView(ambient_jacobians[i].data(), m, g) * RowMajorView(plus, g, n));
                continue;
            }
            // Central differences with a fixed tangent step; a side that
            // cannot be evaluated falls back to a one-sided difference.
            std::vector<double> delta(static_cast<std::size_t>(n), 0.0);
            std::vector<double> x_plus(static_cast<std::size_t>(g));
            std::vector<double> x_minus(static_cast<std::size_t>(g));
            std::vector<double> r_plus(static_cast<std::size_t>(m));
            std::vector<double> r_minus(static_cast<std::size_t>(m));
            std::vector<const double*> plus_pointers = parameter_pointers;
            std::vector<const double*> minus_pointers = parameter_pointers;
            for (int k = 0; k < n; ++k) {
                delta[static_cast<std::size_t>(k)] = kFiniteDifferenceStep;
                manifold.Plus(x, delta.data(), x_plus.data());
                delta[static_cast<std::size_t>(k)] = -kFiniteDifferenceStep;
                manifold.Plus(x, delta.data(), x_minus.data());
                delta[static_cast<std::size_t>(k)] = 0.0;
                plus_pointers[i] = x_plus.data();
                minus_pointers[i] = x_minus.data();
                const bool plus_valid = factor.evaluate(plus_pointers.data(), r_plus.data(), nullptr);
                const bool minus_valid = factor.evaluate(minus_pointers.data(), r_minus.data(), nullptr);
                if (!plus_valid && !minus_valid) {
                    output.failure_message = "FACTOR_PERTURBATION_EVALUATION_FAILED:factor=" + std::to_string(f) +
                                             ":name=" + entry.name + ":block=" + std::to_string(id) +
                                             ":column=" + std::to_string(k) + ":plus_valid=0:minus_valid=0";
                    return output;
                }
                if (plus_valid != minus_valid) {
                    ++output.one_sided_derivatives;
                }
                for (int q = 0; q < m; ++q) {
                    const auto row = static_cast<std::size_t>(q);
                    double d = 0.0;
                    if (plus_valid && minus_valid) {
                        d = (r_plus[row] - r_minus[row]) / (2.0 * kFiniteDifferenceStep);
                    } else if (plus_valid) {
                        d = (r_plus[row] - residuals[row]) / kFiniteDifferenceStep;
                    } else {
                        d = (residuals[row] - r_minus[row]) / kFiniteDifferenceStep;
                    }
                    jacobian(q, k) = weight * d;
                }
            }
        }

        const Eigen::Map<const Eigen::VectorXd> residual_vector(residuals.data(), m);
        const Eigen::VectorXd weighted_residual = weight * residual_vector;
        for (std::size_t a = 0; a < block_count; ++a) {
            const std::uint32_t lhs_id = entry.parameters[a];
            const ParameterBlockLayout& lhs = layout[lhs_id];
            if (lhs.offset < 0) {
                continue;
            }
            const ColMajorMatrix& ja = tangent_jacobians[a];
            output.gradient.segment(lhs.offset, lhs.local_size).noalias() += ja.transpose() * weighted_residual;
            for (std::size_t b = 0; b < block_count; ++b) {
                const std::uint32_t rhs_id = entry.parameters[b];
                const ParameterBlockLayout& rhs = layout[rhs_id];
                if (rhs.offset < 0 || rhs.offset > lhs.offset) {
                    continue;
                }
                const ColMajorMatrix product = ja.transpose() * tangent_jacobians[b];
                const bool same_block = rhs.offset == lhs.offset;
                if (structured_pattern != nullptr) {
                    RASSERT(structured_pair_cursor < structured_pattern->factor_pair_block_slots.size(), f, lhs_id,
                            rhs_id, structured_pair_cursor, structured_pattern->factor_pair_block_slots.size());
                    const std::uint32_t block_slot = structured_pattern->factor_pair_block_slots[structured_pair_cursor];
                    RASSERT(static_cast<std::size_t>(block_slot) < structured_pattern->blocks.size(), f, lhs_id,
                            rhs_id, block_slot, structured_pattern->blocks.size());
                    const StructuredBlock& destination = structured_pattern->blocks[block_slot];
                    RASSERT(destination.lhs_id == lhs_id && destination.rhs_id == rhs_id, f, lhs_id, rhs_id,
                            destination.lhs_id, destination.rhs_id);
                    for (int i = 0; i < lhs.local_size; ++i) {
                        for (int j = 0; j < (same_block ? i + 1 : rhs.local_size); ++j) {
                            const std::size_t value_slot = destination.value_offset +
                                                           static_cast<std::size_t>(i) * static_cast<std::size_t>(rhs.local_size) +
                                                           static_cast<std::size_t>(j);
                            RASSERT(value_slot < output.structured_normal_values.size(), f, lhs_id, rhs_id, value_slot,
                                    output.structured_normal_values.size());
                            output.structured_normal_values[value_slot] += product(i, j);
                        }
                    }
                    ++structured_pair_cursor;
                } else {
                    for (int i = 0; i < lhs.local_size; ++i) {
                        for (int j = 0; j < (same_block ? i + 1 : rhs.local_size); ++j) {
                            const double value = product(i, j);
                            if (value != 0.0 || std::isnan(value)) {
                                triplets.emplace_back(lhs.offset + i, rhs.offset + j, value);
                            }
                        }
                    }
                }
            }
        }
    }

    RASSERT(structured_pattern == nullptr ||
                structured_pair_cursor == structured_pattern->factor_pair_block_slots.size(),
            structured_pair_cursor, structured_pattern == nullptr ? 0U : structured_pattern->factor_pair_block_slots.size());
    if (!std::isfinite(output.cost)) {
        return output;
    }
    if (!with_derivatives) {
        output.success = true;
        return output;
    }
    if (!output.gradient.allFinite()) {
        return output;
    }
    if (range.include_diagonal && total_local_size > 0) {
        for (int k = 0; k < total_local_size; ++k) {
            triplets.emplace_back(k, k, 0.0);
        }
    }
    if (sparse_path) {
        output.hessian.resize(total_local_size, total_local_size);
        output.hessian.setFromTriplets(triplets.begin(), triplets.end());
        output.hessian.makeCompressed();
    }
    output.success = true;
    return output;
}

}  // namespace kestrivan::algorithms::sfm::ba
