#pragma once
// Orthogonal-polynomial recurrences and the Gauss-Legendre rule shared by several families.
#include <vector>

namespace korvex {

// T_0(x) ... T_{count-1}(x) into values and, when derivatives is not null, dT_k/dx into derivatives.
// Only the first `count` entries are written (count may be 1 or 0).
void chebyshev_first_kind(int count, double x, double* values, double* derivatives);

// Legendre polynomials P_0(x) ... P_l_max(x) into out[0 .. l_max].
void legendre_polynomials(int l_max, double x, double* out);

struct QuadratureRule {
    std::vector<double> nodes;    // ascending, in (-1, 1)
    std::vector<double> weights;  // summing to 2
};

// The n-point Gauss-Legendre rule on [-1, 1], to double precision, n >= 1.
QuadratureRule gauss_legendre(int n);

}  // namespace korvex
