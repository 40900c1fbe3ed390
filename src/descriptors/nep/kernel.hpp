#pragma once
// Per-centre evaluation of the NEP descriptor row over one centre's neighbour-list row.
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
};

// Per-thread storage, grown on demand and reused across centres; aligned to a cache line so that
// neighbouring threads' vector headers do not share one.
struct alignas(64) NepScratch {
    std::vector<double> basis;           // max(basis sizes) + 1
    std::vector<double> values;          // dim, before descriptor_scale
    std::vector<double> x, y, z, ones;   // unit vectors of the angular neighbours
    std::vector<double> radial_parts;    // (n_max_angular + 1) x capacity: g_n of each angular neighbour
    std::vector<double> harmonics;       // (l_max + 1)^2 x capacity
    std::vector<double> sums;            // (n_max_angular + 1) x sum_count
    int64_t capacity = 0;
};

// Writes the row of `centre` (global atom index) from entries [list.begin(row), list.end(row)).
// `atom_types` maps global atom indices to model types.
void compute_nep_centre(const NepKernel& kernel, const NeighborList& list, int64_t row, int64_t centre,
                        const int32_t* atom_types, NepScratch& scratch, double* out_row);

}  // namespace korvex
