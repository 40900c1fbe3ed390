#pragma once
// SO3 power spectrum: a Gaussian neighbour density expanded in orthonormalised polynomial radial
// functions and spherical harmonics, the radial integrals done by Chebyshev-Gauss quadrature.
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/gradients.hpp"
#include "core/neighbor_list.hpp"
#include "descriptors/pyxtal/pyxtal_parameters.hpp"
#include "math/solid_harmonics.hpp"

namespace korvex {

// Quadrature nodes rho_k and the matrix G[n][k] of the orthonormal radial functions g_n weighted for
// the rule. The Gaussian exp(-alpha rho_k^2) of the rule's weight is left out of G: the expansion
// folds it into the Bessel factor as exp(-alpha (r - rho_k)^2), which never overflows.
struct So3RadialTable {
    int32_t n_max = 0;
    int32_t nodes = 0;
    std::vector<double> radii;   // rho_k
    std::vector<double> table;   // [n][k]
};

So3RadialTable so3_radial_table(int32_t n_max, int32_t l_max, double cutoff);

// exp(-x) i_0(x) ... exp(-x) i_l_max(x) for x > 0, as the shared scaled_modified_spherical_bessel_i but
// cheaper where most quadrature nodes lie: upward recurrence where it keeps every digit (x >= l_max^2 / 4:
// relative error below 2e-14, checked against high-precision values up to degree 100), else the series of
// the two highest degrees and downward recurrence for x <= 20, else the shared evaluation.
void so3_scaled_bessel_i(int32_t l_max, double x, double* out);

// Per-thread scratch of the SO3 expansion of one atom at a time.
class So3Workspace {
public:
    So3Workspace(const PyxtalParameters& params, const So3RadialTable& radial);

    // Writes the power spectrum of batch atom `atom`, whose entries are those of row `local` of its
    // structure's list, to row; a cancel stops it between groups of neighbours.
    void compute_atom(const StructureBatch& batch, const NeighborList& list, int64_t local, int64_t atom, double* row,
                      const ComputeControl* control);

    // The gradient road's kernels (core/gradients.hpp): the row, bitwise as compute_atom writes it, and the
    // blocks d row / d d_k of the centre's entries, or their contraction with dL/d row.
    void jacobian(const StructureBatch& batch, const GradientCentre& centre, double* row, double* pair_derivatives);
    void backward(const StructureBatch& batch, const GradientCentre& centre, const double* dl_dx,
                  double* pair_gradients);

private:
    // Keeps the entries [begin, end) of the centre inside the cutoff.
    void gather(const StructureBatch& batch, const NeighborList& list, int64_t begin, int64_t end, int64_t atom);
    // Bessel factors and radial integrals of one distance; with slopes also their derivatives in r.
    void radial_terms(double r, bool slopes);
    // Adds the kept neighbour e to the coefficients; with `amplitudes`, also stores its radial amplitudes
    // u[n][l] and their slopes du/dr[n][l] there (2 n_max (l_max + 1) values).
    void add_neighbor(int64_t entry, double* amplitudes = nullptr);
    // Coefficients of every entry of the centre at once, with the harmonics' gradients and the amplitudes.
    void expand_with_slopes(const StructureBatch& batch, const GradientCentre& centre);
    void power_spectrum(double* row) const;

    const PyxtalParameters& params_;
    const So3RadialTable& radial_;
    int32_t degrees_;     // l_max + 1
    int32_t harmonics_;   // (l_max + 1)^2
    HarmonicTables harmonic_tables_;
    std::vector<double> degree_factor_;   // 4 pi sqrt(2 sqrt(2) pi / sqrt(2l + 1))
    // The current block of neighbours: unit vectors, distances and signed atomic numbers.
    std::vector<double> x_, y_, z_, ones_, r_, charge_;
    std::vector<double> harmonic_rows_;   // [index][neighbour]
    std::vector<double> bessel_;          // [k][l] of one neighbour
    std::vector<double> radial_integral_; // [n][l] of one neighbour
    // Expansion in real harmonics: the power spectrum, a sum over m of products of coefficients, is
    // the same in the real and the complex basis, which differ by a unitary transformation per degree.
    std::vector<double> coefficients_;    // [n][l^2 + l + m]
    // Derivatives only: kept entries' positions in the centre's list, harmonic gradients [axis][index][entry],
    // radial slopes, amplitudes per entry, and per-entry contractions with the coefficients.
    std::vector<int64_t> entry_;
    std::vector<double> harmonic_gradient_rows_;
    std::vector<double> bessel_slope_;     // [k][l]
    std::vector<double> radial_slope_;     // [n][l]
    std::vector<double> amplitudes_;       // [entry][u or du/dr][n][l]
    std::vector<double> projection_;       // [n][l]: sum_m Y_lm c[n][lm], or the same with dL/dc
    std::vector<double> projection_gradient_;  // [n][l][axis]: sum_m grad Y_lm c[n][lm]
    std::vector<double> coefficient_weights_;  // dL/dc[n][lm]
};

}  // namespace korvex
