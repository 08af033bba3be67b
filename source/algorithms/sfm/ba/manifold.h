#pragma once

// How a parameter block is stored (its global size) and moved by an update
// of the tangent size (its local size). Solvers apply x ⊞ delta through Plus
// and chain factor Jacobians (taken with respect to the stored values) with
// PlusJacobian, the derivative of x ⊞ delta at delta = 0.
//
// Quaternions are stored scalar first (qw, qx, qy, qz); pose blocks hold the
// quaternion followed by three position values.

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace kestrivan::algorithms::sfm::ba {

class Manifold {
public:
    virtual ~Manifold() = default;

    virtual int GlobalSize() const = 0;
    virtual int LocalSize() const = 0;
    // x and x_plus_delta hold GlobalSize values, delta LocalSize values.
    virtual void Plus(const double* x, const double* delta, double* x_plus_delta) const = 0;
    // GlobalSize x LocalSize, row-major. The default takes central
    // differences of Plus with step 1e-6, so it includes whatever
    // normalisation Plus applies; it allocates nothing for blocks of at most
    // 16 values.
    virtual void PlusJacobian(const double* x_global, double* J_global_by_local) const;
    virtual std::string describe() const = 0;
};

// Plain addition in `dimension` (> 0, runtime check) coordinates.
class EuclideanManifold : public Manifold {
public:
    explicit EuclideanManifold(int dimension);

    int GlobalSize() const override { return dimension_; }
    int LocalSize() const override { return dimension_; }
    void Plus(const double* x, const double* delta, double* x_plus_delta) const override;
    std::string describe() const override;

    int dimension() const { return dimension_; }

private:
    int dimension_;
};

// Unit quaternion moved by right multiplication with exp(delta / 2): the
// update is a rotation about axes of the block's own (rotated) frame. The
// result is renormalised; the stored quaternion must be finite (runtime
// check).
class SO3QuaternionManifold : public Manifold {
public:
    int GlobalSize() const override { return 4; }
    int LocalSize() const override { return 3; }
    void Plus(const double* x, const double* delta, double* x_plus_delta) const override;
    std::string describe() const override;
};

// Quaternion as SO3QuaternionManifold, translation by plain addition of the
// last three update values (not rotated).
class SE3Manifold : public Manifold {
public:
    int GlobalSize() const override { return 7; }
    int LocalSize() const override { return 6; }
    void Plus(const double* x, const double* delta, double* x_plus_delta) const override;
    std::string describe() const override;
};

// Quaternion as SO3QuaternionManifold; the translation moves on the sphere
// of its current length (two update values along a tangent basis), which
// holds the scale gauge of a reconstruction. A translation of (near) zero
// length has no sphere and fails a runtime check.
class SE3FixedTranslationNormManifold : public Manifold {
public:
    int GlobalSize() const override { return 7; }
    int LocalSize() const override { return 5; }
    void Plus(const double* x, const double* delta, double* x_plus_delta) const override;
    std::string describe() const override;
};

// A 4 x 3 matrix (row-major, B[r * 3 + c]) whose columns are an orthonormal
// basis of the complement of the 4-vector x, from the Householder reflection
// that maps x onto its first axis. x may be of any length; for a (near) zero
// vector, or a degenerate reflection, the basis is columns 1..3 of the
// identity. x must not be null (runtime check).
std::array<double, 12> TangentBasis(const double* x_normalized);

// Homogeneous point on the unit 3-sphere: x + B(x) delta, renormalised, so
// that points at infinity (W = 0) are as reachable as finite ones. The
// result always has unit length; an update that lands on the zero vector
// fails a runtime check. PlusJacobian is B(x) itself.
class HomogeneousPoint3DManifold : public Manifold {
public:
    int GlobalSize() const override { return 4; }
    int LocalSize() const override { return 3; }
    void Plus(const double* x, const double* delta, double* x_plus_delta) const override;
    void PlusJacobian(const double* x_global, double* J_global_by_local) const override;
    std::string describe() const override;
};

// Another manifold with only some tangent coordinates free: the listed
// parent coordinates form this manifold's tangent vector, in list order, and
// the others never move. The parent's tangent size is taken to be its
// GlobalSize, which holds for the Euclidean parents it is used with (a
// calibration block of which a stage frees a few intrinsics). The list must
// not be empty and every entry must index the parent (runtime checks);
// duplicates are allowed, a later one overwriting an earlier one in Plus.
class FreezeSubsetManifold : public Manifold {
public:
    FreezeSubsetManifold(std::unique_ptr<Manifold> parent, std::vector<int> free);

    int GlobalSize() const override { return parent_->GlobalSize(); }
    int LocalSize() const override { return static_cast<int>(free_.size()); }
    // The reduced update scattered into a zero update of the parent.
    void Plus(const double* x, const double* delta, double* x_plus_delta) const override;
    // The parent's Jacobian restricted to the free columns, in list order.
    void PlusJacobian(const double* x_global, double* J_global_by_local) const override;
    std::string describe() const override;

private:
    std::unique_ptr<Manifold> parent_;
    std::vector<int> free_;
};

// Moves the list in, or copies it.
std::unique_ptr<Manifold> makeFreezeSubsetManifold(std::unique_ptr<Manifold> parent, std::vector<int>&& free);
std::unique_ptr<Manifold> makeFreezeSubsetManifold(std::unique_ptr<Manifold> parent, const std::vector<int>& free);

}  // namespace kestrivan::algorithms::sfm::ba
