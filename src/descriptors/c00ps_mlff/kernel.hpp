#pragma once
// Per-centre evaluation of the radial and angular blocks over one centre's neighbour-list row.
#include <cstdint>
#include <vector>

#include "core/neighbor_list.hpp"
#include "descriptors/c00ps_mlff/c00ps_mlff.hpp"
#include "math/solid_harmonics.hpp"

namespace korvex {

// Values per row: S * counts[0] for the radial block, sum over l of a_l (a_l + 1) / 2 with
// a_l = S * counts[l] for the angular block. Throws "invalid C00PS-MLFF radial or angular parameters"
// when the count does not fit in 64 bits.
int64_t c00ps_feature_count(const C00PSMlffOptions& options, const std::vector<int32_t>& counts);

// Read-only during the parallel work: the row layout and the constants of both forms.
struct C00psContext {
    C00psContext(const C00PSMlffOptions& options, const C00psRadialBasis& basis);

    const C00PSMlffOptions& options;
    const C00psRadialBasis& basis;
    int32_t species_count;
    int l_last;                              // highest degree evaluated: l_max with the angular block, else 0
    int64_t radial_size;                     // values of the radial block (0 without it)
    int64_t feature_count;
    std::vector<int64_t> channels;           // a_l = species_count * counts[l]
    std::vector<int64_t> block_start;        // row index of degree l's first angular value
    std::vector<int64_t> coefficient_start;  // offset of degree l among the (2l + 1) * a_l expansion values
    std::vector<double> pair_factor;         // sqrt(8 pi^2 / (2l + 1)) * (2l + 1) / (4 pi)
    std::vector<double> harmonic_factor;     // sqrt(8 pi^2 / (2l + 1)): pair_factor * 4 pi / (2l + 1)
    HarmonicTables harmonics;
};

// Per-thread storage, grown on demand and reused across centres; aligned so that threads growing
// their vectors do not share a cache line.
struct alignas(64) C00psScratch {
    std::vector<double> x, y, z, r;          // displacements and distances of the kept neighbours
    std::vector<double> ux, uy, uz, ones;    // their directions, for the harmonics
    std::vector<int32_t> species;
    std::vector<int32_t> species_neighbors;  // kept neighbours per species
    std::vector<double> radial;              // [function][neighbour]
    std::vector<double> radial_point;        // the functions of one neighbour
    std::vector<double> bessel;
    std::vector<double> harmonics;           // [(l, m)][neighbour]
    std::vector<double> coefficients;        // [l][m][channel]
    // Derivatives only.
    std::vector<int64_t> entries;            // entry of each kept neighbour, counted from the row's first
    std::vector<double> radial_slopes;       // [function][neighbour]: dg/dr
    std::vector<double> harmonic_gradients;  // [axis][(l, m)][neighbour]
    std::vector<double> blocks_normalised;   // the row after the block normalisations, before super_vector
    std::vector<double> cotangent;           // dL/d(row before any normalisation)
    std::vector<double> pair_weights;        // a_l x a_l: dL/d(pair) with the diagonal doubled
    std::vector<double> gammas;              // [m][channel]: pair_weights times the coefficients
    double radial_length = 0.0;              // lengths divided by, 0 where a normalisation was skipped
    double angular_length = 0.0;
    double row_length = 0.0;
};

// Writes the whole row of the centre whose entries are [list.begin(row), list.end(row)).
// `atom_species` maps global atom indices to species indices.
void compute_c00ps_centre(const C00psContext& context, const NeighborList& list, int64_t row,
                          const int32_t* atom_species, C00psScratch& scratch, double* out_row);

// Adds the row to `out_row` and d row[f] / d d_k[alpha] to pair_derivatives[((k * 3) + alpha) * F + f]
// for the entries k of the row, counted from list.begin(row).
void c00ps_centre_jacobian(const C00psContext& context, const NeighborList& list, int64_t row,
                           const int32_t* atom_species, C00psScratch& scratch, double* out_row,
                           double* pair_derivatives);

// Adds sum_f dl_dx[f] * d row[f] / d d_k[alpha] to pair_gradients[3 * k + alpha].
void c00ps_centre_backward(const C00psContext& context, const NeighborList& list, int64_t row,
                           const int32_t* atom_species, C00psScratch& scratch, const double* dl_dx,
                           double* pair_gradients);

}  // namespace korvex
