#pragma once

// Forward-mode differentiation for factors with exact Jacobians: a dual
// number with a compile-time derivative count, and the bookkeeping at both
// ends of an evaluation. All parameter blocks of a factor lie side by side in
// one derivative vector; block k owns positions offset_k .. offset_k +
// size_k - 1, or none (offset < 0) when its values enter as constants.
//
// The values of dual-number arithmetic are computed exactly as the double
// arithmetic (a quotient is a / b, not a * (1 / b)), so a model run on jets
// gives bit for bit the same values as on doubles.

#include <array>
#include <cmath>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {

// Value `a` and the N partial derivatives `v`.
template <int N>
struct ForwardJet {
    static_assert(N > 0, "a jet carries at least one derivative");

    double a = 0.0;
    std::array<double, N> v{};

    ForwardJet() = default;
    // A constant: every derivative zero.
    explicit ForwardJet(double value) : a(value) {}

    ForwardJet& operator+=(const ForwardJet& other) {
        a += other.a;
        for (int i = 0; i < N; ++i) {
            v[i] += other.v[i];
        }
        return *this;
    }
    ForwardJet& operator-=(const ForwardJet& other) {
        a -= other.a;
        for (int i = 0; i < N; ++i) {
            v[i] -= other.v[i];
        }
        return *this;
    }
};

template <int N>
ForwardJet<N> operator-(const ForwardJet<N>& x) {
    ForwardJet<N> result(-x.a);
    for (int i = 0; i < N; ++i) {
        result.v[i] = -x.v[i];
    }
    return result;
}

template <int N>
ForwardJet<N> operator+(const ForwardJet<N>& x, const ForwardJet<N>& y) {
    ForwardJet<N> result = x;
    result += y;
    return result;
}

template <int N>
ForwardJet<N> operator-(const ForwardJet<N>& x, const ForwardJet<N>& y) {
    ForwardJet<N> result = x;
    result -= y;
    return result;
}

template <int N>
ForwardJet<N> operator*(const ForwardJet<N>& x, const ForwardJet<N>& y) {
    ForwardJet<N> result(x.a * y.a);
    for (int i = 0; i < N; ++i) {
        result.v[i] = x.v[i] * y.a + x.a * y.v[i];
    }
    return result;
}

// d(x / y) = (dx - (x / y) dy) / y.
template <int N>
ForwardJet<N> operator/(const ForwardJet<N>& x, const ForwardJet<N>& y) {
    ForwardJet<N> result(x.a / y.a);
    for (int i = 0; i < N; ++i) {
        result.v[i] = (x.v[i] - result.a * y.v[i]) / y.a;
    }
    return result;
}

// Comparisons look at the values alone, as the branches of a model do.
template <int N>
bool operator==(const ForwardJet<N>& x, const ForwardJet<N>& y) {
    return x.a == y.a;
}
template <int N>
bool operator<(const ForwardJet<N>& x, const ForwardJet<N>& y) {
    return x.a < y.a;
}
template <int N>
bool operator<=(const ForwardJet<N>& x, const ForwardJet<N>& y) {
    return x.a <= y.a;
}
template <int N>
bool operator>(const ForwardJet<N>& x, const ForwardJet<N>& y) {
    return x.a > y.a;
}
template <int N>
bool operator>=(const ForwardJet<N>& x, const ForwardJet<N>& y) {
    return x.a >= y.a;
}

// At 0 the derivative is infinite (0 / 0 for constant directions); models
// branch away from a zero radius before using it.
template <int N>
ForwardJet<N> sqrt(const ForwardJet<N>& x) {
    ForwardJet<N> result(std::sqrt(x.a));
    const double scale = 0.5 / result.a;
    for (int i = 0; i < N; ++i) {
        result.v[i] = x.v[i] * scale;
    }
    return result;
}

template <int N>
ForwardJet<N> sin(const ForwardJet<N>& x) {
    ForwardJet<N> result(std::sin(x.a));
    const double slope = std::cos(x.a);
    for (int i = 0; i < N; ++i) {
        result.v[i] = x.v[i] * slope;
    }
    return result;
}

// d atan2(y, x) = (x dy - y dx) / (x^2 + y^2).
template <int N>
ForwardJet<N> atan2(const ForwardJet<N>& y, const ForwardJet<N>& x) {
    ForwardJet<N> result(std::atan2(y.a, x.a));
    const double inverse = 1.0 / (x.a * x.a + y.a * y.a);
    for (int i = 0; i < N; ++i) {
        result.v[i] = (x.a * y.v[i] - y.a * x.v[i]) * inverse;
    }
    return result;
}

// destination[i] = source[i] with zero derivatives, and derivative
// derivative_offset + i set to 1 when the offset is not negative.
template <int DerivativeCount>
void initializeForwardJetBlock(const double* source,
                               int count,
                               int derivative_offset,
                               ForwardJet<DerivativeCount>* destination) {
    RASSERT(source != nullptr && destination != nullptr && count >= 0 &&
                (derivative_offset < 0 || derivative_offset + count <= DerivativeCount),
            count, derivative_offset, DerivativeCount, source == nullptr, destination == nullptr);
    for (int i = 0; i < count; ++i) {
        destination[i] = ForwardJet<DerivativeCount>(source[i]);
        if (derivative_offset >= 0) {
            destination[i].v[derivative_offset + i] = 1.0;
        }
    }
}

// The values of the two residual jets to residuals[0..1] and, for every slot
// k whose jacobians[k] is present, the row-major 2 x block_sizes[k] block of
// derivatives at derivative_offsets[k] onwards. Absent slots are not looked
// at, so a constant block may carry offset -1.
template <int DerivativeCount, int SlotCount>
void exportTwoResidualForwardJacobians(const ForwardJet<DerivativeCount>& residual0,
                                       const ForwardJet<DerivativeCount>& residual1,
                                       const int* block_sizes,
                                       const int* derivative_offsets,
                                       double* residuals,
                                       double** jacobians) {
    RASSERT(residuals != nullptr && jacobians != nullptr, residuals == nullptr, jacobians == nullptr, SlotCount);
    residuals[0] = residual0.a;
    residuals[1] = residual1.a;
    for (int slot = 0; slot < SlotCount; ++slot) {
        double* jacobian = jacobians[slot];
        if (jacobian == nullptr) {
            continue;
        }
        RASSERT(block_sizes[slot] >= 0 && derivative_offsets[slot] >= 0 &&
                    derivative_offsets[slot] + block_sizes[slot] <= DerivativeCount,
                slot, block_sizes[slot], derivative_offsets[slot], DerivativeCount);
        const int size = block_sizes[slot];
        const int offset = derivative_offsets[slot];
        for (int j = 0; j < size; ++j) {
            jacobian[j] = residual0.v[offset + j];
            jacobian[size + j] = residual1.v[offset + j];
        }
    }
}

}  // namespace kestrivan::algorithms::sfm::ba
