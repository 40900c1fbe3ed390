#pragma once
// SO4 bispectrum: the neighbour density mapped onto the 3-sphere, expanded in Wigner U matrices built
// from Cayley-Klein parameters, and coupled by Clebsch-Gordan coefficients into invariants B(j1, j2, j).
// Angular indices are doubled (j = 2 x angular momentum).
#include <complex>
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/gradients.hpp"
#include "core/neighbor_list.hpp"
#include "descriptors/pyxtal/pyxtal_parameters.hpp"

namespace korvex {

struct So4Triple {
    int32_t j1, j2, j;
};

// J of the SO4 kinds: twojmax (clamped at 0) for the explicit kind, 2 l_max for the others.
int32_t so4_twojmax(const PyxtalParameters& params);

// The (j1, j2, j) of one row, in row order.
std::vector<So4Triple> so4_triples(int32_t twojmax, int32_t diagonal, bool explicit_kind);

// <j1/2 m1-j1/2, j2/2 m2-j2/2 | j/2 m1+m2-(j1+j2)/2>, m1 in 0 .. j1 and m2 in 0 .. j2.
double clebsch_gordan(int32_t j1, int32_t j2, int32_t j, int32_t m1, int32_t m2);

// Offset of block U_j in a U array, and the length of an array holding blocks 0 .. twojmax.
inline int64_t so4_block_offset(int32_t j) { return static_cast<int64_t>(j) * (j + 1) * (2 * j + 1) / 6; }
inline int64_t so4_u_length(int32_t twojmax) { return so4_block_offset(twojmax + 1); }

// U matrices of one neighbour at displacement d, into u (so4_u_length(twojmax) entries);
// twojmax <= kMaxSo4DoubledDegree.
void so4_u_list(const double* d, int32_t twojmax, double pair_cutoff, double rfac0, double rmin0,
                std::complex<double>* u);

// dU/dd_x, dU/dd_y, dU/dd_z of the same neighbour from its U array u, into du (3 so4_u_length(twojmax)
// entries): du[3 k + axis] for element k, on the rows of each block down to its middle row, which mirroring
// completes; the rows below are left unspecified.
void so4_u_gradient(const double* d, int32_t twojmax, double pair_cutoff, double rfac0, double rmin0,
                    const std::complex<double>* u, std::complex<double>* du);

// What every atom shares: the triples and their Clebsch-Gordan tables, built once per call.
struct So4Plan {
    int32_t twojmax = 0;
    std::vector<So4Triple> triples;
    std::vector<int64_t> coupling_offset;   // per triple, into coupling; -1 for odd j1 + j2 + j
    std::vector<double> coupling;           // [m1][m2] per triple
};

So4Plan make_so4_plan(const PyxtalParameters& params);

// Per-thread scratch of the bispectrum of one atom at a time.
class So4Workspace {
public:
    So4Workspace(const PyxtalParameters& params, const So4Plan& plan);

    // Row of batch atom `atom`, whose entries are those of row `local` of its structure's list; a cancel
    // stops it between blocks of neighbours.
    void compute_atom(const StructureBatch& batch, const NeighborList& list, int64_t local, int64_t atom, double* row,
                      const ComputeControl* control);

    // The gradient road's kernels (core/gradients.hpp): the row, bitwise as compute_atom writes it, and the
    // blocks d row / d d_k of the centre's entries, or their contraction with dL/d row.
    void jacobian(const StructureBatch& batch, const GradientCentre& centre, double* row, double* pair_derivatives);
    void backward(const StructureBatch& batch, const GradientCentre& centre, const double* dl_dx,
                  double* pair_gradients);

private:
    // A neighbour entry that adds to the sum: its position in the centre's list, pair cutoff, and the
    // factors w f and w df/dr of its U array.
    struct Entry {
        int64_t index;
        double pair_cutoff, scale, scale_slope;
    };
    // With `entries`, also records the entries that add to the sum, and their U arrays in entry_u_.
    void sum_neighbors(const StructureBatch& batch, const NeighborList& list, int64_t local, int64_t atom,
                       const ComputeControl* control, std::vector<Entry>* entries = nullptr);
    void normalize();
    // B of a triple. With kAdjoint, also adds weight dB/dU to the blocks y1, y2, yj of j1, j2, j, as Y with
    // dB = Re sum conj(Y) dU over the normalised sum U; blocks of equal degree may share one Y.
    template <bool kAdjoint>
    double coupled(size_t triple, double weight, std::complex<double>* y1, std::complex<double>* y2,
                   std::complex<double>* yj) const;
    double invariant(size_t triple) const;
    // The distinct blocks of each triple and their places in triple_adjoints_, once per workspace.
    void plan_triple_adjoints();
    // The derivatives of the term w f U of entries_[ordinal] with respect to its displacement, in entry_gradient_.
    void entry_gradient(const NeighborList& list, int64_t first, size_t ordinal);
    // 4 pi / sqrt(j + 1) with normalize_u, else 1.
    double block_scale(int32_t j) const;

    const PyxtalParameters& params_;
    const So4Plan& plan_;
    PyxtalKind kind_;
    std::vector<std::complex<double>> total_;     // weighted sum of U arrays with the self term
    std::vector<std::complex<double>> neighbor_;  // U array of one neighbour
    // Derivatives only.
    std::vector<int64_t> half_offsets_;                    // of each block's upper half in the folded arrays
    std::vector<Entry> entries_;
    std::vector<std::complex<double>> entry_u_;            // the U array of each of entries_
    std::vector<std::complex<double>> neighbor_gradient_;  // dU/dd of one neighbour, [element][axis]
    // d(w f U)/dd of one neighbour on the blocks' upper halves, interleaved [element][axis][re, im].
    std::vector<double> entry_gradient_;
    std::vector<std::complex<double>> block_adjoint_;      // Y on whole blocks, before folding
    // A distinct block of a triple: its degree and its folded Y in triple_adjoints_.
    struct Segment {
        int32_t j;
        int64_t offset;
    };
    std::vector<Segment> segments_;                        // of triple t: segment_begin_[t] .. segment_begin_[t + 1]
    std::vector<size_t> segment_begin_;
    std::vector<std::complex<double>> triple_adjoints_;    // the Jacobian's folded Y of each triple
    std::vector<std::complex<double>> adjoint_;            // the backward's folded sum of dL/dB Y
};

}  // namespace korvex
