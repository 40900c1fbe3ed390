#pragma once
// Per-centre evaluation of G1 to G5 over one centre's neighbour-list row.
#include <cstdint>
#include <vector>

#include "core/neighbor_list.hpp"
#include "descriptors/acsf/acsf.hpp"

namespace korvex {

// Read-only during the parallel work. Angular terms often repeat an eta or a (zeta, lambda) pair; each
// distinct value is evaluated once per neighbour pair and looked up by the terms that use it.
struct AcsfContext {
    explicit AcsfContext(const AcsfOptions& options);

    double r_cut;
    int64_t species_count;
    int64_t n_g2, n_g3, n_g4, n_g5;
    const double* g2_params;
    const double* g3_params;
    int64_t radial_block;   // 1 + n_g2 + n_g3 values per neighbour species
    int64_t angular_block;  // n_g4 + n_g5 values per unordered species pair
    int64_t angular_start;  // species_count * radial_block
    int64_t feature_count;  // values per row

    std::vector<double> g4_etas, g5_etas;     // distinct, first-occurrence order
    std::vector<int32_t> g4_eta_slot, g5_eta_slot;
    // Distinct (zeta, lambda) pairs of both kinds, those used by G5 first: two neighbours farther apart
    // than r_cut feed only G5 and need just the first g5_angle_count factors.
    std::vector<double> zetas, lambdas;
    std::vector<int> whole_zetas;  // per (zeta, lambda): zeta when a small whole number, else 0
    size_t g5_angle_count = 0;
    std::vector<int32_t> g4_angle_slot, g5_angle_slot;
};

struct AcsfNeighbor {
    double x, y, z;  // displacement from the centre
    double squared_distance;
    double distance;
    double cutoff;   // f_c(distance)
    int32_t species;
};

// Per-thread storage, grown on demand and reused across centres. Aligned to a cache line so that
// threads growing their neighbour lists do not contend for the vector headers next to theirs.
struct alignas(64) AcsfScratch {
    std::vector<AcsfNeighbor> neighbors;
    std::vector<double> g4_exponentials;  // per distinct G4 eta
    std::vector<double> g5_exponentials;  // per distinct G5 eta
    std::vector<double> angle_factors;    // per distinct (zeta, lambda)
    // Gradients only: per record its entry in the centre's row and d f_c / dr; per distinct
    // (zeta, lambda) d factor / d cos theta; per term of one entry or one pair its value and slopes.
    std::vector<int64_t> entries;
    std::vector<double> cutoff_slopes;
    std::vector<double> angle_slopes;
    std::vector<double> term_values, term_slopes, term_cos_slopes, term_cutoff_slopes, term_exponent_slopes;
};

// Writes the row of `centre` (global atom index) from entries [list.begin(row), list.end(row)).
// `atom_species` maps global atom indices to species indices.
void compute_acsf_centre(const AcsfContext& context, const NeighborList& list, int64_t row, int64_t centre,
                         const int32_t* atom_species, AcsfScratch& scratch, double* out_row);

// The same row added to `values`, with d row / d d_k added to `pair_derivatives` ([k][alpha][f], k over
// the row's entries in list order). Entries at distance 0 have no direction and contribute no derivative.
void acsf_centre_jacobian(const AcsfContext& context, const NeighborList& list, int64_t row, int64_t centre,
                          const int32_t* atom_species, AcsfScratch& scratch, double* values,
                          double* pair_derivatives);

// sum_f dl_dx[f] * d row[f] / d d_k added to pair_gradients[k][alpha], without forming the 3 x F blocks.
void acsf_centre_backward(const AcsfContext& context, const NeighborList& list, int64_t row, int64_t centre,
                          const int32_t* atom_species, AcsfScratch& scratch, const double* dl_dx,
                          double* pair_gradients);

}  // namespace korvex
