#pragma once
// Small dense linear algebra shared by the radial bases of several families.
#include <vector>

namespace korvex {

// S^(-1/2) of a symmetric n x n row-major matrix by Jacobi rotations (Löwdin orthonormalisation).
// Throws std::invalid_argument("radial overlap matrix is singular, lower max_radial") when an
// eigenvalue is not clearly positive.
std::vector<double> symmetric_inverse_sqrt(int n, const std::vector<double>& matrix);

}  // namespace korvex
