#pragma once
// Per-centre evaluation of the NEP descriptor row over one centre's neighbour-list row, and its
// derivatives with respect to the displacements of the row's entries.
#include <array>
#include <cstdint>
#include <vector>

#include "core/neighbor_list.hpp"
#include "descriptors/nep/angular.hpp"
#include "descriptors/nep/model.hpp"

namespace korvex {

// Read-only during the parallel work.
struct NepKernel {
    explicit NepKernel(const NepModel& model);

    const NepModel& model;
    NepAngularTables angular;
    // The angular blocks of a row in order: degree l (1 ... l_max) for a three-body block, else -1 - flag.
    std::vector<int> blocks;
    std::array<std::vector<NepInvariantTerm>, kNepFlagCount> invariant_terms;
};

// Per-thread storage, grown on demand and reused across centres; aligned to a cache line so that
// neighbouring threads' vector headers do not share one.
struct alignas(64) NepScratch {
    std::vector<double> basis;           // max(basis sizes) + 1
    std::vector<double> basis_slopes;    // the same, d/dr
    std::vector<double> pair_slopes;     // n_max_radial + 1: d/dr of one neighbour's radial terms
    std::vector<double> values;          // dim, before descriptor_scale
    std::vector<double> x, y, z, ones;   // unit vectors of the angular neighbours
    std::vector<double> radial_parts;    // (n_max_angular + 1) x capacity: g_n of each angular neighbour
    std::vector<double> harmonics;       // (l_max + 1)^2 x capacity
    std::vector<double> sums;            // (n_max_angular + 1) x sum_count
    // Derivatives only.
    std::vector<double> radial_slopes;        // (n_max_angular + 1) x capacity: dg_n/dr
    std::vector<double> distances;            // capacity
    std::vector<int64_t> entries;             // capacity: entry of each angular neighbour in its row
    std::vector<double> harmonic_gradients;   // 3 x (l_max + 1)^2 x capacity, at the unit vectors
    std::vector<double> sum_gradients;        // (n_max_angular + 1) x sum_count: dL/dS, or one block's dX/dS
    std::vector<double> row_gradient;         // dim: dL/d(unscaled value), sized by the backward pass
    std::vector<double> along;                // capacity: harmonics contracted with dX/dS or dL/dS
    std::vector<double> across;               // 3 x capacity: their gradients, contracted the same way
    int64_t capacity = 0;
};

// Writes the row of `centre` (global atom index) from entries [list.begin(row), list.end(row)).
// `atom_types` maps global atom indices to model types.
void compute_nep_centre(const NepKernel& kernel, const NeighborList& list, int64_t row, int64_t centre,
                        const int32_t* atom_types, NepScratch& scratch, double* out_row);

// Adds the row to `out_row` and d row[f] / d d_k[alpha] to pair_derivatives[((k * 3) + alpha) * dim + f]
// for the entries k of the row, counted from list.begin(row).
void nep_centre_jacobian(const NepKernel& kernel, const NeighborList& list, int64_t row, int64_t centre,
                         const int32_t* atom_types, NepScratch& scratch, double* out_row, double* pair_derivatives);

// Adds sum_f dl_dx[f] * d row[f] / d d_k[alpha] to pair_gradients[3 * k + alpha].
void nep_centre_backward(const NepKernel& kernel, const NeighborList& list, int64_t row, int64_t centre,
                         const int32_t* atom_types, NepScratch& scratch, const double* dl_dx, double* pair_gradients);

}  // namespace korvex
