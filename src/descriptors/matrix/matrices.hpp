#pragma once
// Whole-structure matrices of one structure of a batch, n x n row-major over its atoms in batch order.
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"

namespace korvex {

struct EwaldParameters {
    double accuracy = 1e-05;
    double w = 1.0;
    double r_cut = 0.0;  // both cutoffs 0: derived from the accuracy
    double g_cut = 0.0;
    double a = 0.0;      // 0: splitting parameter derived from atom count, w and volume
};

// Largest reciprocal-vector box, and largest real-space image box per atom, that one structure may ask
// for; beyond it the cutoffs are unreasonable for the cell and the call fails instead of running for days.
constexpr double kMaxEwaldLatticeVectors = 16777216.0;

// An n x n matrix of one structure. Its entries are left uninitialised: the builders write every one, on the
// team, and clearing tens of megabytes first would be a serial pass over a large structure's matrix.
using MatrixEntries = std::vector<double, UninitializedAllocator<double>>;

// Diagonal 0.5 Z^exponent, off-diagonal Z_i Z_j / |r_i - r_j| with plain Cartesian distances.
// Each spreads its rows over `items`, which poll the control, so a cancel stops a large structure early.
MatrixEntries coulomb_matrix(const StructureBatch& batch, int64_t structure, double exponent,
                                   const StructureItems& items);

// Off-diagonal Z_i Z_j / |sum_k sin^2(pi s_k) a_k| over fractional differences s, diagonal 0.5 Z^exponent.
MatrixEntries sine_matrix(const StructureBatch& batch, int64_t structure, double exponent,
                                const StructureItems& items);

// Checks that the Ewald split of one structure is usable (consistent, finite cutoffs and a bounded
// number of lattice vectors) without building the matrix.
void check_ewald_split(const StructureBatch& batch, int64_t structure, const EwaldParameters& parameters);

// Ewald sum matrix: reciprocal and real-space pair sums with self and background corrections.
MatrixEntries ewald_matrix(const StructureBatch& batch, int64_t structure, const EwaldParameters& parameters,
                                 const StructureItems& items);

// Derivatives of the n x n matrix M of one structure. An entry M[l][c] depends on the positions only through
// r_c - r_l, so pair[(l n + c) 3 + alpha] = dM[l][c] / dr_c[alpha] says everything about the positions
// (dM[l][c] / dr_l is its negative; zero on the diagonal). strain[(l n + c) 9 + 3 alpha + beta] =
// dM[l][c] / d eps[alpha][beta], positions and cell both strained. Each kernel overwrites both arrays
// (sized n n 3 and n n 9 by the caller) and spreads its rows over `items`; the Coulomb matrix's takes a null
// `strain` when only the positions are wanted.
void coulomb_matrix_derivatives(const StructureBatch& batch, int64_t structure, const StructureItems& items,
                                double* pair, double* strain);
void sine_matrix_derivatives(const StructureBatch& batch, int64_t structure, const StructureItems& items,
                             double* pair, double* strain);
// `tables` is scratch, reused between calls.
void ewald_matrix_derivatives(const StructureBatch& batch, int64_t structure, const EwaldParameters& parameters,
                              const StructureItems& items, std::vector<double>& tables, double* pair, double* strain);

}  // namespace korvex
