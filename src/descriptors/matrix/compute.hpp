#pragma once
// The two batch entry points of the matrix family. The caller has checked n_atoms_max against
// overflow of the row length, allocated `out` with structure_count rows and zero-filled it.
#include <cstdint>
#include <string>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "descriptors/matrix/matrices.hpp"

namespace korvex {

// Coulomb matrices with plain Cartesian distances. Resets the control (a cancel issued before the call is
// forgotten) and runs on the calling thread.
void compute_coulomb_matrix(const StructureBatch& batch, int64_t n_atoms_max, const std::string& permutation,
                            double exponent, double* out, ComputeControl& control);

// kind 0: sine matrix, 1: Ewald sum matrix (parallel over structures), 2: Coulomb matrix.
// Stops at once on a control cancelled before the call, then resets it.
void compute_matrix(const StructureBatch& batch, int64_t n_atoms_max, const std::string& permutation, double exponent,
                    int kind, const EwaldParameters& ewald, double* out, ComputeControl& control);

}  // namespace korvex
