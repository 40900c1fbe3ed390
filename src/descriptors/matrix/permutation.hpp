#pragma once
// Turning a whole-structure matrix into a fixed-length row: atom-order rule, padding, eigenvalues.
#include <cstdint>
#include <string>
#include <vector>

#include "core/structure_loop.hpp"

namespace korvex {

enum class MatrixPermutation { none, sorted_l2, eigenspectrum, unknown };

// Exact, case-sensitive match of "none", "sorted_l2" or "eigenspectrum"; anything else is `unknown`.
MatrixPermutation parse_matrix_permutation(const std::string& text);

// The atom order of the rows and columns of a "none" or "sorted_l2" row (the values' order at this geometry)
// into `order`; `norms` is scratch.
void matrix_atom_order(const double* matrix, int64_t n, MatrixPermutation permutation, const StructureItems& items,
                       std::vector<int64_t>& order, std::vector<double>& norms);

// The row of an n x n row-major matrix in that order, padded to N atoms; rows spread over `items`.
void write_ordered_row(const double* matrix, int64_t n, int64_t n_atoms_max, const int64_t* order, double* row,
                       const StructureItems& items);

// Writes the row of an n x n row-major matrix padded to N atoms. `matrix` is used as scratch.
// Throws "structure exceeds n_atoms_max" when n > N and the permutation message for `unknown`.
// Rows are spread over `items`.
void apply_matrix_permutation(double* matrix, int64_t n, int64_t n_atoms_max,
                              MatrixPermutation permutation, double* row, const StructureItems& items);

// Eigenvalues of a symmetric n x n row-major matrix (destroyed), by decreasing magnitude.
// Householder tridiagonalisation then implicit-shift QL; throws std::runtime_error
// "symmetric eigensolver failed to converge".
std::vector<double> symmetric_eigenvalues(double* matrix, int64_t n);

// The eigenvalues of symmetric_eigenvalues, bit for bit and in its order, with their unit eigenvectors:
// vectors[i * n + k] is component i of the eigenvector of eigenvalues[k]. The same reduction and iterations
// with the transformations kept, so each value has its own vector, values of equal magnitude and opposite
// sign included. `matrix` (n >= 1) is destroyed.
void symmetric_eigenpairs(std::vector<double>& matrix, int64_t n, std::vector<double>& eigenvalues,
                          std::vector<double>& vectors);

}  // namespace korvex
