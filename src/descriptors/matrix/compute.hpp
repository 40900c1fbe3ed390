#pragma once
// The two batch entry points of the matrix family. The caller has checked n_atoms_max against
// overflow of the row length, allocated `out` with structure_count rows and zero-filled it.
#include <cstdint>
#include <string>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/finite.hpp"
#include "descriptors/matrix/matrices.hpp"
#include "descriptors/matrix/permutation.hpp"

namespace korvex {

// What a non-finite matrix of each entry point is blamed on. Each matrix is checked before its
// permutation, so overlapping atoms are reported as such rather than as an eigensolver failure.
constexpr FiniteResultCheck kCoulombMatrixFinite{"Coulomb matrix", "exponent and atoms at the same place"};
constexpr FiniteResultCheck kMatrixFinite{"matrix descriptor", "exponent, the Ewald parameters and atoms at the same place"};

enum MatrixKind { kSineMatrix = 0, kEwaldMatrix = 1, kCoulombMatrix = 2 };

// The checks of compute_matrix before it starts the control, in its order: batch, N, exponent and kind, then
// the Ewald parameters.
void check_matrix_call(const StructureBatch& batch, int64_t n_atoms_max, double exponent, int kind,
                       const EwaldParameters& ewald);

// Coulomb matrices with plain Cartesian distances. Resets the control (a cancel issued before the call is
// forgotten) and runs on the calling thread.
void compute_coulomb_matrix(const StructureBatch& batch, int64_t n_atoms_max, const std::string& permutation,
                            double exponent, double* out, ComputeControl& control);

// kind 0: sine matrix, 1: Ewald sum matrix (parallel over structures, each written as soon as it is
// built), 2: Coulomb matrix. Stops at once on a control cancelled before the call, then resets it.
void compute_matrix(const StructureBatch& batch, int64_t n_atoms_max, const std::string& permutation, double exponent,
                    int kind, const EwaldParameters& ewald, double* out, ComputeControl& control);

}  // namespace korvex
