#pragma once
// Per-atom workers of the two MTP bases. Each reads one centre's neighbour-list row and writes its row.
#include <cstdint>
#include <vector>

#include "core/neighbor_list.hpp"
#include "descriptors/mtp/mlip2_reader.hpp"

namespace korvex {

// One neighbour of the centre: displacement, distance, species index and its entry's position in the
// centre's neighbour-list row (where the gradient kernels put its derivatives).
struct MtpNeighbor {
    double dx, dy, dz, r;
    int32_t species;
    int64_t entry;
};

// px[k] = (dx/r)^k, and likewise py, pz, for k = 0 .. max.
void fill_unit_powers(const MtpNeighbor& n, int32_t max, double* px, double* py, double* pz);

// The entries of `row` that count as neighbours of `centre`: not its own zero-shift image, a species
// from the list (`atom_species` < 0 otherwise), and r > 0.
void select_mtp_neighbors(const NeighborList& list, int64_t row, int64_t centre, const int32_t* atom_species,
                          std::vector<MtpNeighbor>& selected);

// ---- built-in basis: Chebyshev channels, symmetric Cartesian tensors up to rank 5, traces and contractions.

constexpr int32_t kMaxBuiltinRank = 5;

struct BuiltinMtpBasis {
    BuiltinMtpBasis(int32_t species_count, double min_dist, double max_dist, int32_t radial_basis_size,
                    int32_t radial_funcs_count, int32_t max_rank);

    double min_dist, max_dist;
    int32_t basis_size, funcs_count, max_rank;
    int64_t channels;          // species x funcs x basis
    int64_t components;        // distinct components of the tensors of ranks 0..max_rank
    // Per distinct component k: its powers (a, b, c) and its multiplicity L!/(a! b! c!) in the full tensor.
    std::vector<int32_t> powers;
    std::vector<double> multiplicity;
    std::vector<int64_t> rank_begin;  // components of rank L are [rank_begin[L], rank_begin[L + 1])
    // Trace of rank L (even) = sum over its entries of trace_weight * component.
    struct TraceTerm {
        int64_t component;
        double weight;
    };
    std::vector<std::vector<TraceTerm>> traces;  // per even rank, in rank order
};

struct BuiltinMtpScratch {
    std::vector<double> tensors;   // channels x components
    std::vector<double> weighted;  // channels x components, tensors times multiplicities
    std::vector<double> radial;    // funcs x basis
    std::vector<double> chebyshev;
    std::vector<double> chebyshev_slopes;
    std::vector<double> monomials;  // components
};

void compute_builtin_mtp_atom(const BuiltinMtpBasis& basis, const std::vector<MtpNeighbor>& neighbors,
                              BuiltinMtpScratch& scratch, double* out_row);

// The radial functions g (funcs x basis, one neighbour species' channels) at distance r within
// [min_dist, max_dist], and d g / d r into `slopes` when it is not null.
void builtin_radial_functions(const BuiltinMtpBasis& basis, double r, BuiltinMtpScratch& scratch, double* radial,
                              double* slopes);

// The tensors of the neighbours within [min_dist, max_dist]; when `radial` is not null, it holds the radial
// functions of neighbour i at radial + i * funcs x basis (and `slopes` their derivatives).
void accumulate_builtin_tensors(const BuiltinMtpBasis& basis, const std::vector<MtpNeighbor>& neighbors,
                                BuiltinMtpScratch& scratch, double* radial, double* slopes);

// scratch.weighted = the tensors times their components' multiplicities.
void weigh_builtin_tensors(const BuiltinMtpBasis& basis, BuiltinMtpScratch& scratch);

// The row from the accumulated tensors; fills scratch.weighted on the way.
void builtin_features(const BuiltinMtpBasis& basis, BuiltinMtpScratch& scratch, double* out_row);

// ---- MLIP-2 basis: Chebyshev radial basis, basic moments, products and the output mapping.

struct Mlip2Scratch {
    std::vector<double> moments;
    std::vector<double> basis;         // radial basis values
    std::vector<double> basis_slopes;  // their derivatives along the Chebyshev argument
    std::vector<double> radial;        // radial function values
    std::vector<double> powers;        // 3 x (max power + 1): x/r, y/r, z/r powers
};

// The radial functions f_mu (mu < radial_funcs_count) of a neighbour into `radial`, and d f_mu / d r into
// `slopes` when it is not null; false, writing nothing, for a neighbour beyond max_dist.
bool mlip2_radial_functions(const OfficialMtpModel& model, int32_t centre_species, const MtpNeighbor& n,
                            Mlip2Scratch& scratch, double* radial, double* slopes);

// Largest a + b + c over the basic moments.
int32_t mlip2_max_power(const OfficialMtpModel& model);

void compute_mlip2_atom(const OfficialMtpModel& model, int32_t max_power, int32_t centre_species,
                        const std::vector<MtpNeighbor>& neighbors, Mlip2Scratch& scratch, double* out_row);

}  // namespace korvex
