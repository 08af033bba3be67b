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
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/reprojection_factor.h"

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
        return addFactor(std::move(implementation), std::span<const ParameterBlockId>(parameters.begin(), parameters.size()),
                         std::move(loss), std::move(name));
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

}  // namespace kestrivan::algorithms::sfm::ba
