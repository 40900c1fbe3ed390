#pragma once
// Gradients of the matrix rows: every row belongs to a structure and depends on all of its atoms.
#include <cstdint>
#include <string>

#include "core/gradients.hpp"
#include "descriptors/matrix/compute.hpp"

namespace korvex {

// A checked call: which matrix, its row layout and what a non-finite matrix is blamed on.
struct MatrixSettings {
    MatrixKind kind = kCoulombMatrix;
    int64_t n_atoms_max = 0;
    MatrixPermutation permutation = MatrixPermutation::none;
    double exponent = 2.4;
    EwaldParameters ewald;
    FiniteResultCheck finite = kMatrixFinite;
};

// Everything compute_coulomb_matrix refuses, with its messages, checked for every structure before any work.
MatrixSettings check_coulomb_matrix_gradients(const StructureBatch& batch, int64_t n_atoms_max,
                                              const std::string& permutation, double exponent);
// The same for compute_matrix.
MatrixSettings check_matrix_gradients(const StructureBatch& batch, int64_t n_atoms_max, const std::string& permutation,
                                      double exponent, int kind, const EwaldParameters& ewald);

int64_t matrix_row_length(const MatrixSettings& settings);

JacobianResult matrix_jacobian(const StructureBatch& batch, const MatrixSettings& settings, GradientRequest request,
                               ComputeControl& control, const GradientChecks& checks);
void matrix_backward(const StructureBatch& batch, const MatrixSettings& settings, const double* dl_dx,
                     int64_t dl_dx_rows, int64_t dl_dx_columns, double* dl_dr, double* dl_deps,
                     ComputeControl& control, const GradientChecks& checks);

}  // namespace korvex
